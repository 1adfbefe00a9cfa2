#include <gtest/gtest.h>

#include <sched.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PlatformTestUtil.h"
#include "platform/Lockable.h"
#include "platform/ckExcept.h"

using namespace platform_test;

namespace {

// Removes a named lock's semaphore and its key file.
void RemoveNamedLock(const std::string& name)
{
    CLockable probe;
    probe.Init(name.c_str(), CLockable::kWaitForever);
    semctl(probe.SemaphoreId(), 0, IPC_RMID);
    unlink(("/tmp/Sem" + name).c_str());
}

// Tries to take the lock exclusively from another thread without waiting.
bool OtherThreadCanTakeExclusive(const char* name)
{
    bool taken = false;
    std::thread t([&] {
        CLockable probe;
        probe.Init(name, 0);
        try {
            probe.GetExclusive();
            taken = true;
            probe.Release();
        } catch (const ckeCantLock&) {
        }
    });
    t.join();
    return taken;
}

bool OtherThreadCanTakeShared(CLockable& lock)
{
    bool taken = false;
    std::thread t([&] {
        try {
            lock.GetShared();
            taken = true;
            lock.Release();
        } catch (const ckeCantLock&) {
        }
    });
    t.join();
    return taken;
}

// Runs each thread-level case on a process-local and on a named lock. For a
// named lock "another holder" is probed through a second CLockable of the
// same name, i.e. through the semaphore itself.
class LockKinds : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam())
            m_name = UniqueName("qorLockTest");
    }
    void TearDown() override
    {
        if (GetParam())
            RemoveNamedLock(m_name);
    }
    const char* Name() const { return GetParam() ? m_name.c_str() : nullptr; }
    // The lock under test with a try-only timeout, so that a wrong answer
    // shows as ckeCantLock instead of a hang.
    void InitTry(CLockable& lock) { lock.Init(Name(), 0); }

    bool OthersCanTakeExclusive(CLockable& lock)
    {
        if (GetParam())
            return OtherThreadCanTakeExclusive(m_name.c_str());
        bool taken = false;
        std::thread t([&] {
            try {
                lock.GetExclusive();
                taken = true;
                lock.Release();
            } catch (const ckeCantLock&) {
            }
        });
        t.join();
        return taken;
    }

    std::string m_name;
};

TEST_P(LockKinds, SharedHoldsCoexistAndKeepExclusiveOut)
{
    CLockable lock;
    InitTry(lock);
    lock.GetShared();
    EXPECT_TRUE(OtherThreadCanTakeShared(lock));
    EXPECT_FALSE(OthersCanTakeExclusive(lock));
    lock.Release();
    EXPECT_TRUE(OthersCanTakeExclusive(lock));
}

TEST_P(LockKinds, ExclusiveHolderReentersAndEachTakeIsGivenBack)
{
    CLockable lock;
    InitTry(lock);
    lock.GetExclusive();
    lock.Lock();        // the token lock taken again from inside
    lock.GetShared();   // a shared take by the owner nests as well
    EXPECT_FALSE(OtherThreadCanTakeShared(lock));
    lock.Release();
    lock.Free();
    EXPECT_FALSE(OthersCanTakeExclusive(lock));
    lock.Release();
    EXPECT_TRUE(OthersCanTakeExclusive(lock));
    EXPECT_TRUE(OtherThreadCanTakeShared(lock));
}

TEST_P(LockKinds, SoleSharedHolderMayTakeItExclusively)
{
    CLockable lock;
    InitTry(lock);
    lock.GetShared();
    lock.GetExclusive();
    EXPECT_FALSE(OtherThreadCanTakeShared(lock));
    lock.Release();     // the exclusive hold goes first
    EXPECT_TRUE(OtherThreadCanTakeShared(lock));
    EXPECT_FALSE(OthersCanTakeExclusive(lock));
    lock.Release();
    EXPECT_TRUE(OthersCanTakeExclusive(lock));
}

TEST_P(LockKinds, ReleaseWithoutHoldChangesNothing)
{
    CLockable lock;
    InitTry(lock);
    lock.Release();
    lock.Release();
    lock.GetShared();
    EXPECT_FALSE(OthersCanTakeExclusive(lock));
    lock.Release();
    lock.Release();
    EXPECT_TRUE(OthersCanTakeExclusive(lock));
}

TEST_P(LockKinds, ScopeHoldersGiveTheLockBack)
{
    CLockable lock;
    InitTry(lock);
    {
        CLocker hold(lock);
        EXPECT_FALSE(OtherThreadCanTakeShared(lock));
    }
    {
        CExclusiveLocker hold(&lock);
        EXPECT_FALSE(OtherThreadCanTakeShared(lock));
    }
    {
        CSharedLocker hold(lock);
        EXPECT_FALSE(OthersCanTakeExclusive(lock));
        EXPECT_TRUE(OtherThreadCanTakeShared(lock));
    }
    EXPECT_TRUE(OthersCanTakeExclusive(lock));
    CLocker none(static_cast<CLockable*>(nullptr));
}

TEST_P(LockKinds, ExclusiveWaitsForEverySharedHolder)
{
    CLockable lock;
    lock.Init(Name(), CLockable::kWaitForever);
    lock.GetShared();
    std::atomic<bool> started{false}, acquired{false};
    std::thread writer([&] {
        started = true;
        lock.GetExclusive();
        acquired = true;
        lock.Release();
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load());
    lock.Release();
    writer.join();
    EXPECT_TRUE(acquired.load());
}

TEST_P(LockKinds, InitOfAHeldLockIsRefused)
{
    CLockable lock;
    InitTry(lock);
    lock.GetShared();
    EXPECT_THROW(lock.Init(Name(), 0), ckeGeneralError);
    lock.Release();
    EXPECT_NO_THROW(lock.Init(Name(), 0));
}

INSTANTIATE_TEST_SUITE_P(Platform, LockKinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Named" : "Local";
                         });

// Only a named lock outlives its object, so only it can be probed after the
// object is gone.
TEST(NamedLock, DestructionGivesBackWhatIsStillHeld)
{
    const std::string name = UniqueName("qorLockTest");
    auto lock = std::make_unique<CLockable>();
    lock->Init(name.c_str(), 0);
    lock->GetExclusive();
    EXPECT_FALSE(OtherThreadCanTakeExclusive(name.c_str()));
    lock.reset();
    EXPECT_TRUE(OtherThreadCanTakeExclusive(name.c_str()));
    RemoveNamedLock(name);
}

TEST(CLockable, UninitialisedLockRefusesHolds)
{
    CLockable lock;
    EXPECT_FALSE(lock.IsInitialized());
    EXPECT_THROW(lock.GetShared(), ckeGeneralError);
    EXPECT_THROW(lock.GetExclusive(), ckeGeneralError);
    EXPECT_THROW(lock.Lock(), ckeGeneralError);
    EXPECT_NO_THROW(lock.Release());
}

TEST(CLockable, FunctionLockIsReadyAndReentrant)
{
    FunctionLock lock;
    EXPECT_TRUE(lock.IsInitialized());
    EXPECT_FALSE(lock.IsNamed());
    CExclusiveLocker outer(lock);
    CSharedLocker inner(lock);
    CLocker innermost(lock);
}

TEST(CLockable, NameThatCannotBeAKeyFileFails)
{
    CLockable lock;
    EXPECT_THROW(lock.Init("no/such/directory", 0), ckeGeneralError);
    EXPECT_FALSE(lock.IsInitialized());
}

// --- Across processes --------------------------------------------------------

struct CounterArea {
    volatile long counter;
    std::atomic<int> flag;
};

TEST(CLockableProcesses, NamedLockExcludesOtherProcesses)
{
    struct Case { int children; int rounds; };
    const Case cases[] = {{2, 300}, {4, 200}};
    for (const Case& c : cases) {
        const std::string name = UniqueName("qorLockExcl");
        CounterArea* area = SharedAnonymous<CounterArea>();
        ASSERT_NE(area, nullptr);
        std::vector<pid_t> pids(c.children);
        for (int i = 0; i < c.children; ++i) {
            RunInChild([&] {
                // Every child creates or opens the semaphore itself.
                CLockable lock;
                lock.Init(name.c_str(), CLockable::kWaitForever);
                for (int r = 0; r < c.rounds; ++r) {
                    CLocker hold(lock);
                    long v = area->counter;
                    sched_yield();
                    area->counter = v + 1;
                }
                return 0;
            }, &pids[i]);
        }
        for (pid_t pid : pids)
            EXPECT_EQ(WaitChild(pid), 0);
        EXPECT_EQ(area->counter, static_cast<long>(c.children) * c.rounds)
            << c.children << " children";
        FreeShared(area);
        RemoveNamedLock(name);
    }
}

TEST(CLockableProcesses, ExclusiveHoldWaitsForSharedHoldOfAnotherProcess)
{
    const std::string name = UniqueName("qorLockShared");
    CounterArea* area = SharedAnonymous<CounterArea>();
    ASSERT_NE(area, nullptr);
    CLockable lock;
    lock.Init(name.c_str(), CLockable::kWaitForever);
    lock.GetShared();

    pid_t pid;
    RunInChild([&] {
        CLockable mine;
        mine.Init(name.c_str(), CLockable::kWaitForever);
        mine.GetExclusive();
        area->flag = 1;
        mine.Release();
        return 0;
    }, &pid);

    // Wait until the child is blocked on the semaphore itself.
    while (semctl(lock.SemaphoreId(), 0, GETNCNT) < 1)
        usleep(1000);
    EXPECT_EQ(area->flag.load(), 0);
    lock.Release();
    EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(area->flag.load(), 1);
    FreeShared(area);
    RemoveNamedLock(name);
}

TEST(CLockableProcesses, HoldOfAProcessThatDiedIsGivenBack)
{
    const std::string name = UniqueName("qorLockDead");
    EXPECT_EQ(RunInChild([&] {
        CLockable lock;
        lock.Init(name.c_str(), CLockable::kWaitForever);
        lock.GetExclusive();
        _exit(0);  // dies holding it
        return 1;
    }), 0);
    EXPECT_TRUE(OtherThreadCanTakeExclusive(name.c_str()));
    RemoveNamedLock(name);
}

TEST(CLockableProcesses, ForkedChildDoesNotGiveBackItsParentsHold)
{
    struct Case { bool named; bool exclusive; };
    const Case cases[] = {{true, true}, {true, false}, {false, true}};
    for (const Case& c : cases) {
        const std::string name = UniqueName("qorLockFork");
        auto lock = std::make_unique<CLockable>();
        lock->Init(c.named ? name.c_str() : nullptr, 0);
        if (c.exclusive)
            lock->GetExclusive();
        else
            lock->GetShared();
        const int semId = lock->SemaphoreId();
        const int held = c.named ? semctl(semId, 0, GETVAL) : 0;

        EXPECT_EQ(RunInChild([&] {
            // The child holds nothing: its releases and the destruction of
            // its copy give nothing back.
            lock->Release();
            lock->Release();
            lock.reset();
            if (!c.named)
                return 0;
            if (semctl(semId, 0, GETVAL) != held)
                return 1;
            CLockable mine;
            mine.Init(name.c_str(), 0);
            try {
                mine.GetExclusive();
                return 2;  // the parent's hold was lost
            } catch (const ckeCantLock&) {
            }
            return 0;
        }), 0) << "named " << c.named << " exclusive " << c.exclusive;

        if (c.named) {
            EXPECT_EQ(semctl(semId, 0, GETVAL), held);
        }
        lock->Release();
        if (c.named) {
            EXPECT_TRUE(OtherThreadCanTakeExclusive(name.c_str()));
            RemoveNamedLock(name);
        }
    }
}

}  // namespace
