#include <gtest/gtest.h>

#include <sched.h>
#include <sys/sem.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <atomic>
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

struct CounterArea { volatile long counter; std::atomic<int> flag; };

TEST(CLockableProcesses, NamedLockExcludesOtherProcesses)
{
    const int children = 4, rounds = 200;
    const std::string name = UniqueName("qorLockExcl");
    CounterArea* area = SharedAnonymous<CounterArea>();
    ASSERT_NE(area, nullptr);
    std::vector<pid_t> pids(children);
    for (pid_t& pid : pids) {
        RunInChild([&] {
            CLockable lock;  // every child creates or opens the semaphore itself
            lock.Init(name.c_str(), CLockable::kWaitForever);
            for (int r = 0; r < rounds; ++r) {
                CLocker hold(lock);
                long v = area->counter;
                sched_yield();
                area->counter = v + 1;
            }
            return 0;
        }, &pid);
    }
    for (pid_t pid : pids)
        EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(area->counter, static_cast<long>(children) * rounds);
    FreeShared(area);
    RemoveNamedLock(name);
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

// Whether another holder could take the named lock exclusively right now.
bool OthersCanTakeExclusive(const std::string& name)
{
    bool taken = false;
    std::thread([&] {
        CLockable other;
        other.Init(name.c_str(), 0);
        try {
            other.GetExclusive();
            taken = true;
            other.Release();
        } catch (const ckeCantLock&) {
        }
    }).join();
    return taken;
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
    EXPECT_TRUE(OthersCanTakeExclusive(name));
    RemoveNamedLock(name);
}

// A forked child inherits the record of its parent's holds but not the holds
// themselves: its releases must give nothing back.
TEST(CLockableProcesses, ForkedChildDoesNotGiveBackItsParentsHold)
{
    for (bool exclusive : {true, false}) {
        const std::string name = UniqueName("qorLockFork");
        auto lock = std::make_unique<CLockable>();
        lock->Init(name.c_str(), 0);
        exclusive ? lock->GetExclusive() : lock->GetShared();
        const int semId = lock->SemaphoreId();
        const int held = semctl(semId, 0, GETVAL);
        EXPECT_EQ(RunInChild([&] {
            lock->Release();
            lock->Release();
            lock.reset();
            return semctl(semId, 0, GETVAL) == held ? 0 : 1;
        }), 0) << "exclusive " << exclusive;
        EXPECT_EQ(semctl(semId, 0, GETVAL), held);
        lock->Release();
        EXPECT_TRUE(OthersCanTakeExclusive(name));
        RemoveNamedLock(name);
    }
}

// The token takes its lock again from inside operations that hold it.
TEST(CLockable, ExclusiveHolderMayTakeItAgain)
{
    FunctionLock lock;
    CExclusiveLocker outer(lock);
    CSharedLocker inner(lock);
    CLocker innermost(lock);
}

}  // namespace
