#include "platform/Lockable.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>

#include "platform/IpcKey.h"
#include "platform/ckExcept.h"

namespace {

// Capacity of a lock: a shared hold takes one unit, an exclusive hold all the
// units not already held by the caller's own shared holds. It stays below
// the kernel's per-semaphore limits (SEMVMX and SEMAEM, 32767).
constexpr int kCapacity = 10000;

// How long a process waits for another one to finish creating a semaphore.
constexpr int kCreationWaitMs = 5000;

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Bumped in every forked child, so that a lock tells a fork by comparing a
// counter instead of asking the kernel for its process id on every take.
std::atomic<unsigned> g_forkGeneration{0};

unsigned ForkGeneration()
{
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); });
        return true;
    }();
    (void)registered;
    return g_forkGeneration.load();
}

bool IsForever(unsigned long timeout)
{
    return timeout == ~0UL || timeout == 0xFFFFFFFFUL;
}

int OpenNamedSemaphore(const std::string& name)
{
    const key_t key = qor_platform_detail::KeyForFile("/tmp/Sem" + name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
        if (id >= 0) {
            // The first semop sets sem_otime, which tells the other processes
            // that the semaphore is ready.
            struct sembuf op = {0, kCapacity, 0};
            if (semop(id, &op, 1) != 0)
                throw ckeGeneralError();
            return id;
        }
        if (errno != EEXIST)
            throw ckeGeneralError();
        id = semget(key, 1, 0);
        if (id < 0) {
            if (errno == ENOENT)
                continue;  // removed in between: create it again
            throw ckeGeneralError();
        }
        for (int waited = 0; waited < kCreationWaitMs; ++waited) {
            struct semid_ds ds = {};
            union semun arg;
            arg.buf = &ds;
            if (semctl(id, 0, IPC_STAT, arg) != 0) {
                if (errno == EINVAL || errno == EIDRM)
                    break;  // removed in between: start over
                throw ckeGeneralError();
            }
            if (ds.sem_otime != 0)
                return id;
            usleep(1000);
        }
    }
    throw ckeGeneralError();
}

}  // namespace

CLockable::CLockable() : m_forkGeneration(ForkGeneration())
{
}

CLockable::~CLockable()
{
    ReleaseEverythingHeld();
}

void CLockable::ForgetHoldsOfParentLocked()
{
    const unsigned generation = g_forkGeneration.load();
    if (m_forkGeneration == generation)
        return;
    m_forkGeneration = generation;
    m_owner = std::thread::id();
    m_depth = 0;
    m_ownerAmount = 0;
    m_shared.clear();
    m_localValue = kCapacity;
}

void CLockable::Init(const char* name, unsigned long timeout)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ForgetHoldsOfParentLocked();
        if (m_owner != std::thread::id() || !m_shared.empty())
            throw ckeGeneralError();
    }
    int semId = -1;
    if (name != nullptr)
        semId = OpenNamedSemaphore(name);

    std::lock_guard<std::mutex> guard(m_mutex);
    m_timeout = timeout;
    m_semId = semId;
    m_kind = name != nullptr ? Kind::Named : Kind::Local;
    m_localValue = kCapacity;
}

bool CLockable::Acquire(int amount)
{
    const bool forever = IsForever(m_timeout);
    std::chrono::steady_clock::time_point deadline;
    if (!forever)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(
            m_timeout > static_cast<unsigned long>(INT_MAX) ? INT_MAX : m_timeout));

    if (m_kind == Kind::Local) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto ready = [&] { return m_localValue >= amount; };
        if (forever)
            m_cond.wait(lock, ready);
        else if (!m_cond.wait_until(lock, deadline, ready))
            return false;
        m_localValue -= amount;
        return true;
    }

    // SEM_UNDO gives the hold back should the process die holding it.
    struct sembuf op = {0, static_cast<short>(-amount), SEM_UNDO};
    for (;;) {
        int rc;
        if (forever) {
            rc = semop(m_semId, &op, 1);
        } else {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0)
                left = std::chrono::nanoseconds(0);
            struct timespec ts;
            ts.tv_sec = static_cast<time_t>(left.count() / 1000000000LL);
            ts.tv_nsec = static_cast<long>(left.count() % 1000000000LL);
            rc = semtimedop(m_semId, &op, 1, &ts);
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

void CLockable::GiveBack(int amount)
{
    if (amount <= 0)
        return;
    if (m_kind == Kind::Local) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_localValue += amount;
        }
        m_cond.notify_all();
        return;
    }
    struct sembuf op = {0, static_cast<short>(amount), SEM_UNDO};
    while (semop(m_semId, &op, 1) != 0 && errno == EINTR) {
    }
}

void CLockable::GetShared()
{
    if (m_kind == Kind::None)
        throw ckeGeneralError();
    const std::thread::id me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ForgetHoldsOfParentLocked();
        if (m_owner == me) {
            ++m_depth;
            return;
        }
    }
    if (!Acquire(1))
        throw ckeCantLock();
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_shared[me];
}

void CLockable::GetExclusive()
{
    if (m_kind == Kind::None)
        throw ckeGeneralError();
    const std::thread::id me = std::this_thread::get_id();
    int mine = 0;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ForgetHoldsOfParentLocked();
        if (m_owner == me) {
            ++m_depth;
            return;
        }
        auto it = m_shared.find(me);
        if (it != m_shared.end())
            mine = it->second;
    }
    const int amount = kCapacity - mine;
    if (!Acquire(amount))
        throw ckeCantLock();
    std::lock_guard<std::mutex> guard(m_mutex);
    m_owner = me;
    m_depth = 1;
    m_ownerAmount = amount;
}

void CLockable::Release()
{
    if (m_kind == Kind::None)
        return;
    const std::thread::id me = std::this_thread::get_id();
    int amount = 0;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ForgetHoldsOfParentLocked();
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
            amount = 1;
        }
    }
    GiveBack(amount);
}

void CLockable::ReleaseEverythingHeld()
{
    int amount = 0;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ForgetHoldsOfParentLocked();
        if (m_owner != std::thread::id())
            amount += m_ownerAmount;
        for (const auto& entry : m_shared)
            amount += entry.second;
        m_owner = std::thread::id();
        m_depth = 0;
        m_ownerAmount = 0;
        m_shared.clear();
    }
    if (m_kind == Kind::Named)
        GiveBack(amount);
}
