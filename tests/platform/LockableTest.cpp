// Every body that waits on a lock runs in a child with a time limit: a lock waiting for ever fails, never hangs.
#include <sys/sem.h>

#include "PlatformTestUtil.h"
#include "platform/IpcKey.h"
#include "platform/Lockable.h"

using namespace platform_test;
using namespace qor_platform_detail;

namespace {

std::string LockKeyFile(const std::string& name) { return KeyFile(SemaphoreKeyName(name)); }

void RemoveNamedLock(const std::string& name)
{
    CLockable probe;
    probe.Init(name.c_str(), CLockable::kWaitForever);
    semctl(probe.SemaphoreId(), 0, IPC_RMID);
    unlink(LockKeyFile(name).c_str());
}

// Checked in an IPC namespace of its own, so that the set is surely made here, not left over.
TEST(CLockableProcesses, NamedLockIsReadableAndWritableByItsOwnerOnly)
{
    const std::string name = UniqueName("qorLockMode");
    const int rc = WaitChild(Spawn([&] {
        if (unshare(CLONE_NEWIPC) != 0) return 77;
        CLockable lock;
        lock.Init(name.c_str(), CLockable::kWaitForever);
        struct semid_ds info {};
        return semctl(lock.SemaphoreId(), 0, IPC_STAT, &info) != 0 ? 1 : (info.sem_perm.mode & 0777) == 0600 ? 0 : 2;
    }));
    unlink(LockKeyFile(name).c_str());
    if (rc == 77) GTEST_SKIP() << "no IPC namespace of its own here";
    EXPECT_EQ(rc, 0);
}

// What another thread can take right now ("S" shared, "E" exclusive), with the lock's own timeout.
std::string OthersCanTake(CLockable& lock)
{
    std::string can;
    std::thread([&] {
        try { CSharedLocker hold(lock); can += "S"; } catch (const ckeCantLock&) {}
        try { CExclusiveLocker hold(lock); can += "E"; } catch (const ckeCantLock&) {}
    }).join();
    return can;
}

// Two shared holders both upgrade: one is refused at once, the other gets it once the refused one lets go.
struct UpgradeRace { std::atomic<int> holding{0}, refused{0}, granted{0}; };

void Upgrade(CLockable& lock, UpgradeRace& race)
{
    CSharedLocker shared(lock);
    for (++race.holding; race.holding.load() < 2;) std::this_thread::yield();
    try {
        CExclusiveLocker exclusive(lock);
        ++race.granted;
    } catch (const ckeLockUpgradeRefused& e) {
        EXPECT_EQ(e.code(), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
        ++race.refused;
    }
}

// Holds the named lock shared; answers once a process (counting in *written) waits for it exclusively.
pid_t WaitingWriter(CLockable& held, const std::string& name, std::atomic<int>* written)
{
    held.Init(name.c_str(), CLockable::kWaitForever);
    held.GetShared();
    const pid_t writer = Spawn([&] {
        CLockable mine;
        mine.Init(name.c_str(), CLockable::kWaitForever);
        CExclusiveLocker hold(mine);
        return ++*written, 0;
    });
    while (qor_test::WaitingExclusive(held) < 1) usleep(1000);
    return writer;
}

TEST(CLockableProcesses, NamedLockRulesHoldAcrossProcesses)
{
    const std::string name = UniqueName("qorLockAcross");
    struct Area { std::atomic<int> written; UpgradeRace race; };
    Area* area = SharedAnonymous<Area>();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(RunBounded([&] {
        CLockable lock;
        const pid_t writer = WaitingWriter(lock, name, &area->written);
        EXPECT_EQ(area->written.load(), 0);
        // A second lock object holds nothing, as another process would not.
        CLockable reader;
        reader.Init(name.c_str(), 0);
        EXPECT_THROW(reader.GetShared(), ckeCantLock);
        lock.GetShared();  // but a holder nests
        lock.Release(), lock.Release();
        EXPECT_EQ(WaitChild(writer), 0);
        EXPECT_EQ(area->written.load(), 1);
        // Under a new name both processes make or open the set at once.
        auto upgrade = [&] {
            CLockable mine;
            mine.Init((name + "u").c_str(), CLockable::kWaitForever);
            Upgrade(mine, area->race);
            return 0;
        };
        const pid_t other = Spawn(upgrade);
        upgrade();
        EXPECT_EQ(WaitChild(other), 0);
        EXPECT_EQ(area->race.refused * 10 + area->race.granted, 11);
    }), 0);
    FreeShared(area);
    RemoveNamedLock(name);
    RemoveNamedLock(name + "u");
}

TEST(CLockableProcesses, WriterKilledWhileWaitingLeavesNoRequest)
{
    const std::string name = UniqueName("qorLockKilled");
    EXPECT_EQ(RunBounded([&] {
        CLockable lock;
        std::atomic<int> written{0};
        const pid_t writer = WaitingWriter(lock, name, &written);
        kill(writer, SIGKILL);
        EXPECT_EQ(WaitChild(writer), -2);
        EXPECT_EQ(qor_test::WaitingExclusive(lock), 0);
        lock.Release();
        CLockable other;
        other.Init(name.c_str(), 0);
        EXPECT_EQ(OthersCanTake(other), "SE");
        EXPECT_EQ(WaitChild(Spawn([&]() -> int {
            CLockable mine;
            mine.Init(name.c_str(), CLockable::kWaitForever);
            mine.GetExclusive(), _exit(0);
        })), 0);
        EXPECT_EQ(OthersCanTake(other), "SE");
    }), 0);
    RemoveNamedLock(name);
}

class LockRules : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override { RemoveNamedLock(m_name); }  // made for the local kind too: no matter
    std::unique_ptr<CLockable> MakeLock(unsigned long timeout = CLockable::kWaitForever)
    {
        auto lock = std::make_unique<CLockable>();
        lock->Init(GetParam() ? m_name.c_str() : nullptr, timeout);
        return lock;
    }
    const std::string m_name = UniqueName("qorLockRules");
};

INSTANTIATE_TEST_SUITE_P(Kinds, LockRules, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Named" : "Local"; });

// Holds given back one by one, what others can take checked after each; a forked child's releases give nothing.
TEST_P(LockRules, WhatOthersCanTakeWhileHeld)
{
    const struct { const char* takes; std::vector<std::string> others; } rows[] = {
        // ESE: the exclusive holder re-enters; SE: an upgrade, then its shared hold again.
        {"", {"SE"}}, {"E", {"", "SE"}}, {"S", {"S", "SE"}}, {"SS", {"S", "S", "SE"}}, {"ESE", {"", "", "", "SE"}},
        {"SE", {"", "S", "SE"}}, {"SSE", {"", "S", "S", "SE"}}};
    EXPECT_EQ(RunBounded([&] {
        for (const auto& row : rows) {
            auto lock = MakeLock(50);
            for (const char* t = row.takes; *t != '\0'; ++t) *t == 'S' ? lock->GetShared() : lock->GetExclusive();
            EXPECT_EQ(WaitChild(Spawn([&] {
                for (size_t i = 0; i < row.others.size(); ++i) lock->Release();
                // Seen before the child's exit undoes its semaphore changes.
                return OthersCanTake(*lock) == (GetParam() ? row.others[0] : "SE") ? 0 : 1;
            })), 0) << row.takes << " released in a child";
            for (size_t released = 0; released < row.others.size(); ++released) {
                if (released > 0) lock->Release();
                EXPECT_EQ(OthersCanTake(*lock), row.others[released]) << row.takes << " released " << released;
            }
        }
    }), 0);
}

TEST_P(LockRules, SecondPendingUpgradeIsRefusedAtOnce)
{
    EXPECT_EQ(RunBounded([&] {
        for (int round = 0; round < 20; ++round) {
            auto lock = MakeLock();
            UpgradeRace race;
            std::thread a([&] { Upgrade(*lock, race); }), b([&] { Upgrade(*lock, race); });
            a.join(), b.join();
            EXPECT_EQ(race.refused * 10 + race.granted, 11);
            EXPECT_EQ(OthersCanTake(*lock), "SE") << "nothing left held";
        }
    }), 0);
}

TEST_P(LockRules, WaitingWriterHoldsBackNewReadersButNotNestedOnes)
{
    EXPECT_EQ(RunBounded([&] {
        auto lock = MakeLock();
        std::atomic<bool> written{false}, readerSawWrite{false}, readerDone{false};
        lock->GetShared();
        std::thread writer([&] { CExclusiveLocker hold(*lock); written = true; });
        while (qor_test::WaitingExclusive(*lock) < 1) usleep(1000);
        lock->GetShared(), lock->Release();
        std::thread reader([&] { CSharedLocker hold(*lock); readerSawWrite = written.load(); readerDone = true; });
        usleep(20000);  // gives the reader the chance to get in wrongly
        EXPECT_FALSE(readerDone.load());
        lock->Release();
        writer.join(), reader.join();
        EXPECT_TRUE(readerSawWrite.load()) << "the new reader went ahead of the waiting writer";
    }), 0);
}

TEST_P(LockRules, StreamOfReadersDoesNotStarveAWriter)
{
    EXPECT_EQ(RunBounded([&] {
        auto lock = MakeLock();
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < 6; ++i)
            readers.emplace_back([&, i] {
                usleep(100 * i);  // staggered, so that the holds overlap
                while (!stop.load()) {
                    CSharedLocker hold(*lock);
                    usleep(500);
                }
            });
        usleep(20000);
        { CExclusiveLocker hold(*lock); stop = true; }
        for (auto& t : readers) t.join();
    }), 0);
}

TEST_P(LockRules, ChildForkedWhileOtherThreadsUseTheLockCanTakeIt)
{
    EXPECT_EQ(RunBounded([&] {
        auto lock = MakeLock();
        std::atomic<bool> stop{false};
        std::atomic<int> started{0};
        std::thread holder([&] {
            CSharedLocker hold(*lock);  // held across every fork below
            for (++started; !stop.load();) usleep(1000);
        });
        std::vector<std::thread> busy;
        for (int i = 0; i < 2; ++i)
            busy.emplace_back([&] { for (++started; !stop.load();) CSharedLocker hold(*lock); });
        while (started.load() < 3) std::this_thread::yield();
        for (int i = 0; i < 40; ++i) {
            // The parent's shared hold is in the named set for every process: the exclusive try is the local kind's.
            EXPECT_EQ(WaitChild(Spawn([&] {
                { CSharedLocker hold(*lock); }
                if (!GetParam()) CExclusiveLocker hold(*lock);
                return 0;
            }), 5), 0) << "fork " << i << " (-1: the child hung)";
        }
        stop = true;
        holder.join();
        for (auto& t : busy) t.join();
    }, 60), 0);
}

}  // namespace
