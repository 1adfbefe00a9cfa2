// Locks with shared and exclusive holds, and the scope objects that hold them.
//
// A CLockable is either process-local (Init with no name) or named, in which
// case every process that initialises a lock of the same name shares one
// System V semaphore set. Both kinds follow the same rules, within a process
// and, for a named lock, between processes:
//  - any number of shared holds, or one exclusive hold that waits for all of
//    them;
//  - re-entry: the thread holding the lock exclusively may take it again,
//    shared or exclusive (token operations re-enter the token lock); each
//    take is given back by one Release;
//  - nesting: a thread that already holds shared holds gets another one at
//    once, even while an exclusive request waits;
//  - no writer starvation: a thread holding none of the lock that asks for a
//    shared hold waits while an exclusive request is waiting, so a stream of
//    readers cannot keep a login or a token rebuild out for ever;
//  - upgrade: a thread holding shared holds may ask for the lock exclusively;
//    it waits until every other holder has left, its own shared holds stay
//    and come back into force when the exclusive hold is released. Only one
//    upgrade may wait at a time: when a second holder of shared holds asks for
//    an upgrade while one is pending, that second request is refused at once
//    with ckeLockUpgradeRefused (two upgrades would otherwise wait for each
//    other for ever). The refused caller should give back its holds (unwind)
//    so that the pending upgrade can go through. For a named lock the rule
//    holds across processes: one upgrade may be pending in the whole system.
//  - a take that waits longer than the lock's timeout throws ckeCantLock.
// A thread's holds are counted per CLockable object: a thread holding one
// object of a name shared counts as holding none of a second object of the
// same name, and would queue behind a waiting writer there.
//
// A named lock's holds are given back by the kernel when its process dies
// (SEM_UNDO); a waiting exclusive request is withdrawn the same way.
//
// Fork: the internal mutexes of every lock are taken around fork() and made
// fresh in the child, so a child never inherits a mutex that another parent
// thread was holding. A forked child holds nothing of what its parent held:
// its releases of its parent's holds do nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/ForkSafe.h"
#include "platform/ckExcept.h"

// A second upgrade of a lock while another one is pending (see above). Its
// code is CKR_FUNCTION_FAILED: the call may be tried again.
class ckeLockUpgradeRefused : public ckExcept {
public:
    ckeLockUpgradeRefused() : ckExcept(CKR_FUNCTION_FAILED, "ckeLockUpgradeRefused") {}
};

class CLockable;
namespace qor_test {
// Test hook: exclusive requests now waiting for the lock (for a named lock,
// in every process).
int WaitingExclusive(CLockable& lock);
}  // namespace qor_test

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
    // calling user's System V semaphore set of that name (keyed as
    // platform/IpcKey.h says), created 0600 when missing. timeout: milliseconds a take may
    // wait, or all ones for no limit; a take that times out throws
    // ckeCantLock. Failures throw ckeGeneralError; so does Init of a lock
    // that is held.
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
    // The System V semaphore set id of a named lock, -1 otherwise.
    int SemaphoreId() const { return m_semId; }

private:
    enum class Kind { None, Local, Named };
    using Clock = std::chrono::steady_clock;
    friend int qor_test::WaitingExclusive(CLockable&);

    Clock::time_point Deadline() const;
    bool Forever() const;
    // Waits on the condition until ready() or the deadline; false on timeout.
    template <class Ready>
    bool WaitLocal(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Ready ready);
    void TakeSharedNamed(bool holdsAlready, Clock::time_point deadline);
    void TakeExclusiveNamed(int amount, bool upgrade, Clock::time_point deadline);
    void GiveBackNamed(int amount);
    void ReleaseEverythingHeld();
    // In a forked child: fresh mutex and condition, no holds, no waiters.
    void ResetInChild();

    Kind m_kind = Kind::None;
    unsigned long m_timeout = kWaitForever;
    int m_semId = -1;

    // Bookkeeping of this process's holds, guarded by m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::thread::id m_owner;               // thread holding it exclusively
    int m_depth = 0;                       // nested takes by the owner
    int m_ownerAmount = 0;                 // semaphore units of the exclusive hold
    std::unordered_map<std::thread::id, int> m_shared;  // shared holds per thread
    int m_sharedTotal = 0;                 // sum of m_shared
    int m_exclusiveWaiters = 0;            // process-local: waiting exclusive requests
    std::thread::id m_upgrader;            // process-local: the pending upgrade

    // Last, so that it is registered after the mutex exists and leaves the
    // fork list before the mutex goes.
    static const CForkSafe::Hooks kForkHooks;
    CForkSafe m_forkSafe;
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
