// Locks with shared and exclusive holds, and the scope objects that hold them.
//
// A CLockable is either process-local (Init with no name) or named, in which
// case every process that initialises a lock of the same name shares one
// System V semaphore. Both kinds behave alike within a process:
//  - any number of shared holds, or one exclusive hold that waits for all of
//    them;
//  - the thread holding the lock exclusively may take it again, shared or
//    exclusive (token operations re-enter the token lock); each take is given
//    back by one Release;
//  - a thread that is the only holder of shared holds may take the lock
//    exclusively (its own shared holds do not block it).
// Shared holds are never held back by a waiting exclusive request, so a thread
// may nest shared holds freely. A forked child holds nothing of what its
// parent held.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

class CLockable {
public:
    // Timeout value meaning "wait without limit" (the all-ones value of
    // either width is accepted).
    static constexpr unsigned long kWaitForever = ~0UL;

    CLockable();
    virtual ~CLockable();
    CLockable(const CLockable&) = delete;
    CLockable& operator=(const CLockable&) = delete;

    // Readies the lock. name null: process-local lock. name given: the
    // System V semaphore keyed by ftok of "/tmp/Sem" + name, created (with
    // its key file) when missing. timeout: milliseconds a take may wait, or
    // all ones for no limit; a take that times out throws ckeCantLock.
    // Failures throw ckeGeneralError; so does Init of a lock that is held.
    void Init(const char* name, unsigned long timeout);

    void GetShared();
    void GetExclusive();
    // Gives back the most recent hold of the calling thread (an exclusive
    // one first); does nothing when the thread holds none.
    void Release();

    void Lock() { GetExclusive(); }
    void Free() { Release(); }

    bool IsInitialized() const { return m_kind != Kind::None; }
    bool IsNamed() const { return m_kind == Kind::Named; }
    // The System V semaphore id of a named lock, -1 otherwise.
    int SemaphoreId() const { return m_semId; }

private:
    enum class Kind { None, Local, Named };

    // Takes `amount` units of the lock's capacity; false on timeout.
    bool Acquire(int amount);
    void GiveBack(int amount);
    void ReleaseEverythingHeld();
    // A forked child inherits this object but none of the holds: forget them
    // (called with m_mutex held).
    void ForgetHoldsOfParentLocked();

    Kind m_kind = Kind::None;
    unsigned long m_timeout = kWaitForever;
    int m_semId = -1;

    // Bookkeeping of this process's holds.
    std::mutex m_mutex;
    unsigned m_forkGeneration;             // process the bookkeeping belongs to
    std::condition_variable m_cond;
    int m_localValue = 0;                  // process-local capacity left
    std::thread::id m_owner;               // thread holding it exclusively
    int m_depth = 0;                       // nested takes by the owner
    int m_ownerAmount = 0;                 // capacity the exclusive hold took
    std::unordered_map<std::thread::id, int> m_shared;  // shared holds per thread
};

// Holds a lock for its own life: taken with Take on construction, given back
// with Release. A null lock is allowed and held by nobody.
template <void (CLockable::*Take)()>
class CLockHolder {
public:
    explicit CLockHolder(CLockable& lock) : m_lock(&lock) { (m_lock->*Take)(); }
    explicit CLockHolder(CLockable* lock) : m_lock(lock) { if (m_lock) (m_lock->*Take)(); }
    ~CLockHolder() { if (m_lock) m_lock->Release(); }
    CLockHolder(const CLockHolder&) = delete;
    CLockHolder& operator=(const CLockHolder&) = delete;

private:
    CLockable* m_lock;
};

using CSharedLocker = CLockHolder<&CLockable::GetShared>;
using CExclusiveLocker = CLockHolder<&CLockable::GetExclusive>;
// Plain Lock/Free is an exclusive hold.
using CLocker = CExclusiveLocker;

// The type of the module's call locks: a process-local lock, ready on
// construction.
class FunctionLock : public CLockable {
public:
    FunctionLock() { Init(nullptr, kWaitForever); }
};
