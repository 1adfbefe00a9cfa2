// Shared and exclusive locks: process-local ones on a mutex and a condition,
// named ones on a System V semaphore set; their state is reset in a forked
// child.
#include "platform/Lockable.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>

#include "platform/IpcKey.h"

namespace {

// The semaphores of a named lock's set.
//  - capacity: a shared hold takes one unit, an exclusive hold every unit
//    not already taken by the caller's own shared holds. kCapacity stays
//    below the kernel's per-semaphore limits (SEMVMX and SEMAEM, 32767).
//  - gate: the number of exclusive requests waiting; a shared take by a
//    thread holding nothing waits for it to be zero.
//  - upgrade: one token, held by the one pending upgrade.
constexpr unsigned short kCapacitySem = 0;
constexpr unsigned short kGateSem = 1;
constexpr unsigned short kUpgradeSem = 2;
constexpr int kSemCount = 3;
constexpr int kCapacity = 10000;

// How long a process waits for another one to finish creating a set.
constexpr int kCreationWaitMs = 5000;

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Runs the operations, all or none; false when the deadline passed first.
bool SemRun(int semId, struct sembuf* ops, size_t count, bool forever,
            std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        int rc;
        if (forever) {
            rc = semop(semId, ops, count);
        } else {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0)
                left = std::chrono::nanoseconds(0);
            struct timespec ts;
            ts.tv_sec = static_cast<time_t>(left.count() / 1000000000LL);
            ts.tv_nsec = static_cast<long>(left.count() % 1000000000LL);
            rc = semtimedop(semId, ops, count, &ts);
        }
        if (rc == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return false;
        throw ckeGeneralError();
    }
}

// Operations that only give back never wait.
void SemGive(int semId, unsigned short sem, int amount)
{
    struct sembuf op = {sem, static_cast<short>(amount), SEM_UNDO};
    while (semop(semId, &op, 1) != 0 && errno == EINTR) {
    }
}

// Waits until the creator of the set has given it its first values (its
// first semop sets sem_otime). False when the set went away meanwhile.
bool WaitUntilReady(int id)
{
    for (int waited = 0; waited < kCreationWaitMs; ++waited) {
        struct semid_ds ds = {};
        union semun arg;
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) != 0) {
            if (errno == EINVAL || errno == EIDRM)
                return false;
            throw ckeGeneralError();
        }
        if (ds.sem_otime != 0)
            return true;
        usleep(1000);
    }
    throw ckeGeneralError();
}

// Creates or opens the set at one key; -1 when the key holds a set that is
// not the calling user's own.
int SemaphoreAt(key_t key)
{
    for (int round = 0; round < 100; ++round) {
        int id = semget(key, kSemCount, IPC_CREAT | IPC_EXCL | 0600);
        if (id >= 0) {
            struct sembuf ops[2] = {{kCapacitySem, kCapacity, 0}, {kUpgradeSem, 1, 0}};
            if (semop(id, ops, 2) != 0)
                throw ckeGeneralError();
            return id;
        }
        if (errno != EEXIST)
            throw ckeGeneralError();
        id = semget(key, kSemCount, 0);
        if (id < 0) {
            if (errno == ENOENT)
                continue;  // removed in between: create it again
            if (errno == EACCES || errno == EINVAL)
                return -1;  // another user's, or of another layout
            throw ckeGeneralError();
        }
        struct semid_ds ds = {};
        union semun arg;
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) != 0) {
            if (errno == EINVAL || errno == EIDRM)
                continue;
            if (errno == EACCES)
                return -1;
            throw ckeGeneralError();
        }
        // A set another user made, or may change, could hold this user's
        // processes for ever or let them in together.
        if (!qor_platform_detail::IsUsersOwn(ds.sem_perm) || ds.sem_nsems != kSemCount)
            return -1;
        if (WaitUntilReady(id))
            return id;
    }
    throw ckeGeneralError();
}

int OpenNamedSemaphore(const std::string& name)
{
    using namespace qor_platform_detail;
    for (unsigned attempt = 0; attempt < kCandidates; ++attempt) {
        const int id = SemaphoreAt(UserKey(SemaphoreKeyName(name), kSemaphoreProjectId, attempt));
        if (id >= 0)
            return id;
    }
    throw ckeGeneralError();
}

bool IsForever(unsigned long timeout)
{
    return timeout == ~0UL || timeout == 0xFFFFFFFFUL;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fork

const CForkSafe::Hooks CLockable::kForkHooks = {
    [](void* lock) { static_cast<CLockable*>(lock)->m_mutex.lock(); },
    [](void* lock) { static_cast<CLockable*>(lock)->m_mutex.unlock(); },
    [](void* lock) { static_cast<CLockable*>(lock)->ResetInChild(); },
};

void CLockable::ResetInChild()
{
    // The old mutex is held by Prepare and the old condition may count
    // waiters that do not exist in the child: both are replaced, not
    // destroyed.
    new (&m_mutex) std::mutex();
    new (&m_cond) std::condition_variable();
    m_owner = std::thread::id();
    m_depth = 0;
    m_ownerAmount = 0;
    m_shared.clear();
    m_sharedTotal = 0;
    m_exclusiveWaiters = 0;
    m_upgrader = std::thread::id();
}

// ---------------------------------------------------------------------------

CLockable::CLockable() : m_forkSafe(this, kForkHooks)
{
}

CLockable::~CLockable()
{
    ReleaseEverythingHeld();
}

void CLockable::Init(const char* name, unsigned long timeout)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_owner != std::thread::id() || m_sharedTotal != 0)
            throw ckeGeneralError();
    }
    int semId = -1;
    if (name != nullptr)
        semId = OpenNamedSemaphore(name);

    std::lock_guard<std::mutex> guard(m_mutex);
    m_timeout = timeout;
    m_semId = semId;
    m_kind = name != nullptr ? Kind::Named : Kind::Local;
}

bool CLockable::Forever() const
{
    return IsForever(m_timeout);
}

CLockable::Clock::time_point CLockable::Deadline() const
{
    if (Forever())
        return Clock::time_point::max();
    const unsigned long ms = m_timeout > static_cast<unsigned long>(INT_MAX) ? INT_MAX : m_timeout;
    return Clock::now() + std::chrono::milliseconds(static_cast<long long>(ms));
}

template <class Ready>
bool CLockable::WaitLocal(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Ready ready)
{
    if (Forever()) {
        m_cond.wait(lock, ready);
        return true;
    }
    return m_cond.wait_until(lock, deadline, ready);
}

void CLockable::TakeSharedNamed(bool holdsAlready, Clock::time_point deadline)
{
    // SEM_UNDO gives the hold back should the process die holding it.
    struct sembuf ops[2] = {{kCapacitySem, -1, SEM_UNDO}, {kGateSem, 0, 0}};
    if (!SemRun(m_semId, ops, holdsAlready ? 1 : 2, Forever(), deadline))
        throw ckeCantLock();
}

void CLockable::TakeExclusiveNamed(int amount, bool upgrade, Clock::time_point deadline)
{
    if (upgrade) {
        struct sembuf token = {kUpgradeSem, -1, static_cast<short>(SEM_UNDO | IPC_NOWAIT)};
        if (!SemRun(m_semId, &token, 1, true, deadline))
            throw ckeLockUpgradeRefused();
    }
    // Announce the request at the gate, so that new readers queue behind it,
    // then take the capacity and leave the gate in one step.
    SemGive(m_semId, kGateSem, 1);
    struct sembuf ops[2] = {{kCapacitySem, static_cast<short>(-amount), SEM_UNDO},
                            {kGateSem, -1, SEM_UNDO}};
    bool taken = false;
    try {
        taken = SemRun(m_semId, ops, 2, Forever(), deadline);
    } catch (...) {
    }
    if (!taken)
        SemGive(m_semId, kGateSem, -1);
    if (upgrade)
        SemGive(m_semId, kUpgradeSem, 1);
    if (!taken)
        throw ckeCantLock();
}

void CLockable::GiveBackNamed(int amount)
{
    if (amount > 0)
        SemGive(m_semId, kCapacitySem, amount);
}

void CLockable::GetShared()
{
    if (m_kind == Kind::None)
        throw ckeGeneralError();
    const std::thread::id me = std::this_thread::get_id();
    const Clock::time_point deadline = Deadline();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_owner == me) {
        ++m_depth;
        return;
    }
    auto it = m_shared.find(me);
    const bool holdsAlready = it != m_shared.end();
    if (m_kind == Kind::Local) {
        // A thread that holds shared holds nests at once: no exclusive hold
        // can be granted while it holds them.
        if (!holdsAlready &&
            !WaitLocal(lock, deadline, [&] { return m_owner == std::thread::id() && m_exclusiveWaiters == 0; }))
            throw ckeCantLock();
    } else {
        lock.unlock();
        TakeSharedNamed(holdsAlready, deadline);
        lock.lock();
    }
    ++m_shared[me];
    ++m_sharedTotal;
}

void CLockable::GetExclusive()
{
    if (m_kind == Kind::None)
        throw ckeGeneralError();
    const std::thread::id me = std::this_thread::get_id();
    const Clock::time_point deadline = Deadline();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_owner == me) {
        ++m_depth;
        return;
    }
    auto it = m_shared.find(me);
    const int mine = it != m_shared.end() ? it->second : 0;
    if (m_kind == Kind::Local) {
        if (mine > 0) {
            if (m_upgrader != std::thread::id())
                throw ckeLockUpgradeRefused();
            m_upgrader = me;
        }
        ++m_exclusiveWaiters;
        const bool taken = WaitLocal(lock, deadline, [&] {
            return m_owner == std::thread::id() && m_sharedTotal == mine;
        });
        --m_exclusiveWaiters;
        if (mine > 0)
            m_upgrader = std::thread::id();
        if (!taken) {
            // Readers held back by this request may go on.
            m_cond.notify_all();
            throw ckeCantLock();
        }
        m_ownerAmount = 0;
    } else {
        lock.unlock();
        TakeExclusiveNamed(kCapacity - mine, mine > 0, deadline);
        lock.lock();
        m_ownerAmount = kCapacity - mine;
    }
    m_owner = me;
    m_depth = 1;
}

void CLockable::Release()
{
    if (m_kind == Kind::None)
        return;
    const std::thread::id me = std::this_thread::get_id();
    const Kind kind = m_kind;
    const int semId = m_semId;
    int amount = 0;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_owner == me) {
            if (--m_depth > 0)
                return;
            amount = m_ownerAmount;
            m_owner = std::thread::id();
            m_ownerAmount = 0;
        } else {
            auto it = m_shared.find(me);
            if (it == m_shared.end())
                return;
            if (--it->second == 0)
                m_shared.erase(it);
            --m_sharedTotal;
            amount = 1;
        }
        if (kind == Kind::Local)
            m_cond.notify_all();
    }
    // The last holder's release may be what lets another thread delete this
    // lock, so nothing of it is read once the mutex is given back.
    if (kind == Kind::Named && amount > 0)
        SemGive(semId, kCapacitySem, amount);
}

void CLockable::ReleaseEverythingHeld()
{
    int amount = 0;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        amount = m_ownerAmount + m_sharedTotal;
        m_owner = std::thread::id();
        m_depth = 0;
        m_ownerAmount = 0;
        m_shared.clear();
        m_sharedTotal = 0;
    }
    if (m_kind == Kind::Named)
        GiveBackNamed(amount);
}

int qor_test::WaitingExclusive(CLockable& lock)
{
    if (lock.m_kind == CLockable::Kind::Named)
        return semctl(lock.m_semId, kGateSem, GETVAL);
    std::lock_guard<std::mutex> guard(lock.m_mutex);
    return lock.m_exclusiveWaiters;
}
