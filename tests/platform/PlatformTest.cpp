// The platform: locks, the trace, OS services, the PIN-dialog glue, shared memory and the keys of named segments.
// Every body that waits on a lock runs in a child with a time limit: a lock waiting for ever fails, never hangs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include "platform/IpcKey.h"
#include "platform/Lockable.h"
#include "platform/Logger.h"
#include "platform/NSEnvServices.h"
#include "platform/OSServices.h"
#include "platform/PinDialog.h"
#include "platform/TestHooks.h"
#include "platform/ckExcept.h"
#include "tests/support/CodeOf.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TimeLimit.h"
#include "tests/support/pindialog/DialogLibrary.h"
using namespace qor_platform_detail;
namespace {
using TestSupport::EnvScope;
using TestSupport::TempDir;
// Reads the whole file into a string; a file that cannot be opened gives an empty string, which
// the tests use as "never written".
std::string ReadFile(const std::string& p) { std::stringstream s; return (s << std::ifstream(p).rdbuf()), s.str(); }
// The process id plus a counter keeps names apart across concurrent runs and across calls within
// one run.
std::string UniqueName(const std::string& base)
{
    static std::atomic<int> counter{0};
    return base + std::to_string(getpid()) + "_" + std::to_string(counter++);
}
// A forked child leaving with body's result (255: it threw) through _exit: no test framework runs twice.
pid_t Spawn(const std::function<int()>& body)
{
    // Flushing before the fork keeps stdio buffers from being written once by the parent and again
    // by the child.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int rc = 255;
        // Any exception from the body leaves the exit code at 255.
        try { rc = body(); } catch (...) {}
        // _exit skips atexit handlers and static destructors, so the test framework's shutdown
        // never runs in the child.
        _exit(rc);
    }
    return pid;
}
// A child's exit status, with a generous limit (-1: it hung, -2: a signal ended it).
int WaitChild(pid_t pid, int seconds = 60) { return TestSupport::ExitStatusWithin(pid, std::chrono::seconds(seconds)); }
// A test body in a child with a time limit (0 passed, 1 failed, 255 threw, -1 hung), its own forks killed.
int RunBounded(const std::function<void()>& body, int seconds = 20)
{
    // The child makes itself a process-group leader, and the parent sets the same group too, so
    // the group exists whichever side runs first; a failed expectation in the child exits with 1.
    const pid_t pid = Spawn([&] { setpgid(0, 0), body(); return ::testing::Test::HasFailure() ? 1 : 0; });
    setpgid(pid, pid);
    const int rc = WaitChild(pid, seconds);
    // The negative pid signals the whole group, so grandchildren the body forked die as well, even
    // when the child hung.
    return kill(-pid, SIGKILL), rc;
}
template <class T> T* SharedAnonymous()
{
    // A shared anonymous mapping is seen by forked children, so counters placed here add up across
    // processes; construction happens in place, and nullptr marks a failed mapping.
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T();
}
// Only unmaps, with no destructor call; the types placed here are atomics and plain integers.
template <class T> void FreeShared(T* p) { if (p != nullptr) munmap(p, sizeof(T)); }
std::unique_ptr<CLockable> Named(const std::string& name, unsigned long timeout = CLockable::kWaitForever)
{
    auto lock = std::make_unique<CLockable>();
    // An empty name gives Init a null name, which is the local, unnamed kind in LockRules.
    lock->Init(name.empty() ? nullptr : name.c_str(), timeout);
    return lock;
}
std::string LockKeyFile(const std::string& name) { return KeyFile(SemaphoreKeyName(name)); }
void RemoveNamedLock(const std::string& name)
{
    // Named opens the lock only to learn its semaphore set id; the set is removed and the key file
    // behind its key is unlinked.
    semctl(Named(name)->SemaphoreId(), 0, IPC_RMID), unlink(LockKeyFile(name).c_str());
}
// Checked in an IPC namespace of its own, so that the set is surely made here, not left over.
TEST(CLockableProcesses, NamedLockIsReadableAndWritableByItsOwnerOnly)
{
    const std::string name = UniqueName("qorLockMode");
    const int rc = WaitChild(Spawn([&] {
        // A new IPC namespace needs privilege; 77 marks it as unavailable and turns into a skip
        // rather than a failure.
        if (unshare(CLONE_NEWIPC) != 0) return 77;
        struct semid_ds info {};
        const int got = semctl(Named(name)->SemaphoreId(), 0, IPC_STAT, &info);
        // 1: IPC_STAT failed; 2: the permission bits are not 0600; 0: only the owner can read and
        // write.
        return got != 0 ? 1 : (info.sem_perm.mode & 0777) == 0600 ? 0 : 2;
    }));
    // The key file lives in the file system, outside the IPC namespace, so the parent still
    // removes it.
    unlink(LockKeyFile(name).c_str());
    if (rc == 77) GTEST_SKIP() << "no IPC namespace of its own here";
    EXPECT_EQ(rc, 0);
}
// What another thread can take right now ("S" shared, "E" exclusive), with the lock's own timeout.
std::string OthersCanTake(CLockable& lock)
{
    std::string can;
    // A fresh thread holds nothing of the caller's, so its attempts are not nested and see only
    // what others hold; each one gives up after the lock's own timeout with ckeCantLock.
    std::thread([&] {
        // The shared hold ends with its scope before the exclusive attempt, so "S" cannot keep "E"
        // out.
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
    // Each contender holds shared, then waits until both do, so both upgrades meet while the other
    // still holds shared.
    for (++race.holding; race.holding.load() < 2;) std::this_thread::yield();
    try {
        CExclusiveLocker exclusive(lock);
        ++race.granted;
    } catch (const ckeLockUpgradeRefused& e) {
        // The refused side leaves the function next and drops its shared hold, which is what lets
        // the granted upgrade finish.
        ++race.refused;
        EXPECT_EQ(e.code(), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
    }
}
// Holds the named lock shared; answers once a process (counting in *written) waits for it exclusively.
pid_t WaitingWriter(CLockable& held, const std::string& name, std::atomic<int>* written)
{
    // The lock is taken shared before the writer starts, so the writer must wait.
    held.Init(name.c_str(), CLockable::kWaitForever), held.GetShared();
    // The child uses its own lock object on the same name, as another process would, and counts
    // only after it holds the lock exclusively.
    const pid_t writer = Spawn([&] { auto mine = Named(name); CExclusiveLocker hold(*mine); return ++*written, 0; });
    while (qor_test::WaitingExclusive(held) < 1) usleep(1000);
    return writer;
}
TEST(CLockableProcesses, NamedLockRulesHoldAcrossProcesses)
{
    const std::string name = UniqueName("qorLockAcross");
    // Placed in shared memory so that the writer child's count and the upgrade counters reach the
    // parent.
    struct Area { std::atomic<int> written; UpgradeRace race; };
    Area* area = SharedAnonymous<Area>();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(RunBounded([&] {
        CLockable lock;
        const pid_t writer = WaitingWriter(lock, name, &area->written);
        EXPECT_EQ(area->written.load(), 0);
        // A second lock object holds nothing, as another process would not.
        EXPECT_THROW(Named(name, 0)->GetShared(), ckeCantLock);
        // The holder's nested shared take still succeeds despite the waiting writer; the two
        // releases drop it and the first hold, letting the writer in.
        lock.GetShared(), lock.Release(), lock.Release();  // but a holder nests
        // The writer exits 0 and has counted once, so it got in only after the last release.
        EXPECT_EQ((std::pair<int, int>{WaitChild(writer), area->written.load()}), std::make_pair(0, 1));
        // Under a new name both processes make or open the set at once.
        auto upgrade = [&] { return Upgrade(*Named(name + "u"), area->race), 0; };
        const pid_t other = Spawn(upgrade);
        upgrade();
        EXPECT_EQ(WaitChild(other), 0);
        // 11 means one upgrade refused and one granted.
        EXPECT_EQ(area->race.refused * 10 + area->race.granted, 11);
    }), 0);
    FreeShared(area);
    for (const std::string& n : {name, name + "u"}) RemoveNamedLock(n);
}
TEST(CLockableProcesses, WriterKilledWhileWaitingLeavesNoRequest)
{
    const std::string name = UniqueName("qorLockKilled");
    EXPECT_EQ(RunBounded([&] {
        CLockable lock;
        std::atomic<int> written{0};
        const pid_t writer = WaitingWriter(lock, name, &written);
        // The writer dies while queued for the exclusive hold.
        kill(writer, SIGKILL);
        // -2 is a signal ending the child; a waiting count back at 0 shows the dead writer's
        // request did not stay behind.
        EXPECT_EQ((std::pair<int, int>{WaitChild(writer), qor_test::WaitingExclusive(lock)}), std::make_pair(-2, 0));
        lock.Release();
        auto other = Named(name, 0);
        EXPECT_EQ(OthersCanTake(*other), "SE");
        // The child exits holding the lock exclusively and never releases it; the check below
        // shows the hold did not outlive the process.
        EXPECT_EQ(WaitChild(Spawn([&]() -> int { Named(name)->GetExclusive(), _exit(0); })), 0);
        EXPECT_EQ(OthersCanTake(*other), "SE");
    }), 0);
    RemoveNamedLock(name);
}
// The parameter picks the kind: true for a named lock, false for the local one.
struct LockRules : ::testing::TestWithParam<bool> {
    // RemoveNamedLock opens the lock by name to find its set, so a set under m_name is removed
    // after every run, whichever kind the test used.
    void TearDown() override { RemoveNamedLock(m_name); }  // made for the local kind too: no matter
    // A short timeout makes OthersCanTake fail fast instead of waiting for ever on a held lock.
    auto MakeLock(unsigned long timeout = CLockable::kWaitForever) { return Named(GetParam() ? m_name : "", timeout); }
    const std::string m_name = UniqueName("qorLockRules");
};
INSTANTIATE_TEST_SUITE_P(Kinds, LockRules, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Named" : "Local"; });
// Holds given back one by one, what others can take checked after each; a forked child's releases give nothing.
TEST_P(LockRules, WhatOthersCanTakeWhileHeld)
{
    // takes lists the holds taken in order; others[i] is what another thread can take after i
    // releases, e.g. "SS" gives "S", "S", then "SE" once both are released.
    const struct { const char* takes; std::vector<std::string> others; } rows[] = {
        // ESE: the exclusive holder re-enters; SE: an upgrade, then its shared hold again.
        {"", {"SE"}}, {"E", {"", "SE"}}, {"S", {"S", "SE"}}, {"SS", {"S", "S", "SE"}}, {"ESE", {"", "", "", "SE"}},
        {"SE", {"", "S", "SE"}}, {"SSE", {"", "S", "S", "SE"}}};
    EXPECT_EQ(RunBounded([&] {
        for (const auto& row : rows) {
            auto lock = MakeLock(50);
            // Each 'S' takes the lock shared and each 'E' exclusively, in the row's order.
            for (const char* t = row.takes; *t != '\0'; ++t) *t == 'S' ? lock->GetShared() : lock->GetExclusive();
            EXPECT_EQ(WaitChild(Spawn([&] {
                // The child releases as many times as the row has entries; for the local kind this
                // frees the child's copy, so it must see "SE", while the named set still holds the
                // parent's holds, so it must see others[0].
                for (size_t i = 0; i < row.others.size(); ++i) lock->Release();
                // Seen before the child's exit undoes its semaphore changes.
                return OthersCanTake(*lock) == (GetParam() ? row.others[0] : "SE") ? 0 : 1;
            })), 0) << row.takes << " released in a child";
            for (size_t released = 0; released < row.others.size(); ++released) {
                // The first check is made before any release, so others[0] is what the holds leave
                // open.
                if (released > 0) lock->Release();
                EXPECT_EQ(OthersCanTake(*lock), row.others[released]) << row.takes << " released " << released;
            }
        }
    }), 0);
}
TEST_P(LockRules, SecondPendingUpgradeIsRefusedAtOnce)
{
    EXPECT_EQ(RunBounded([&] {
        // Twenty rounds, since which thread is refused and when depends on scheduling.
        for (int round = 0; round < 20; ++round) {
            auto lock = MakeLock();
            UpgradeRace race;
            // Two threads on the same lock object share one hold count, unlike the process race
            // above.
            std::thread a([&] { Upgrade(*lock, race); }), b([&] { Upgrade(*lock, race); });
            a.join(), b.join();
            EXPECT_EQ(race.refused * 10 + race.granted, 11);
            // Both holds end with their threads, so nothing may remain held afterwards.
            EXPECT_EQ(OthersCanTake(*lock), "SE") << "nothing left held";
        }
    }), 0);
}
TEST_P(LockRules, WaitingWriterHoldsBackNewReadersButNotNestedOnes)
{
    EXPECT_EQ(RunBounded([&] {
        auto lock = MakeLock();
        std::atomic<bool> written{false}, readerSawWrite{false}, readerDone{false};
        // The main thread's shared hold keeps the writer waiting.
        lock->GetShared();
        std::thread writer([&] { CExclusiveLocker hold(*lock); written = true; });
        while (qor_test::WaitingExclusive(*lock) < 1) usleep(1000);
        // A nested shared take by the holder succeeds while the writer waits; the release gives
        // back only the nested hold.
        lock->GetShared(), lock->Release();
        // A new reader must queue behind the waiting writer, so by the time it gets in, written is
        // already true.
        std::thread reader([&] { CSharedLocker hold(*lock); readerSawWrite = written.load(); readerDone = true; });
        usleep(20000);  // gives the reader the chance to get in wrongly
        EXPECT_FALSE(readerDone.load());
        // Releasing the last shared hold lets the writer in, then the reader.
        lock->Release(), writer.join(), reader.join();
        EXPECT_TRUE(readerSawWrite.load()) << "the new reader went ahead of the waiting writer";
    }), 0);
}
TEST_P(LockRules, StreamOfReadersDoesNotStarveAWriter)
{
    EXPECT_EQ(RunBounded([&] {
        auto lock = MakeLock();
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        // Six readers with overlapping holds leave no moment where the lock is free unless waiting
        // readers are held back.
        for (int i = 0; i < 6; ++i)
            readers.emplace_back([&, i] {
                usleep(100 * i);  // staggered, so that the holds overlap
                while (!stop.load()) { CSharedLocker hold(*lock); usleep(500); }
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
            // This hold spans every fork, so each child starts with the lock held shared by
            // another thread.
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
                // For the local kind, the child must also take the lock exclusively, so it
                // inherits none of the other threads' holds.
                if (!GetParam()) CExclusiveLocker hold(*lock);
                return 0;
            }), 5), 0) << "fork " << i << " (-1: the child hung)";
        }
        stop = true, holder.join();
        for (auto& t : busy) t.join();
    }, 60), 0);
}
// The process and thread id in brackets, in the form the logger puts before each traced line.
std::string Tag() { return "[" + std::to_string(getpid()) + ":" + std::to_string(gettid()) + "] "; }
struct InstalledLogger {
    // Traces go through the global while this object lives.
    InstalledLogger() { g_logger = &logger; }
    // Clearing the global keeps later code from tracing through a logger that is gone.
    ~InstalledLogger() { g_logger = nullptr; }
    CLogger logger;
};
TEST(Logger, TraceStatementsGoToTheNamedFileAndFollowItsName)
{
    TempDir dir;
    const std::string first = dir.path() + "/first.log", second = dir.path() + "/second.log";
    InstalledLogger installed;
    EnvScope env("QOR_PKCS_LOG_FILENAME", nullptr);  // set below as a user would, put back at the end
    // Round 0 runs with the variable unset, round 1 with it empty; neither opens a file, so both
    // writes are discarded.
    for (int round = 0; round < 2; ++round) {  // unset, then empty
        QOR_TRACE_LINE("discarded " << 42);
        installed.logger << "also discarded";
        EXPECT_EQ(installed.logger.CurrentFileName(), "") << round;
        setenv("QOR_PKCS_LOG_FILENAME", "", 1);
    }
    setenv("QOR_PKCS_LOG_FILENAME", first.c_str(), 1);
    // QOR_TRACE adds no newline, so the next line's tag follows ")" directly in the expected file;
    // 0x1A prints as "1a".
    QOR_TRACE("\n==> C_Logout - Start (hSession =" << std::hex << 0x1Au << ")");
    // 10 is printed in decimal, so std::hex from the previous statement does not carry over.
    QOR_TRACE_LINE(" after " << 10);  // no hexadecimal left over from before
    // Streaming g_loggerpid writes the same tag a trace line starts with.
    installed.logger << g_loggerpid << "<== C_Logout - End\n";
    // The next trace goes to the new name, with no reopening step in between.
    setenv("QOR_PKCS_LOG_FILENAME", second.c_str(), 1);
    QOR_TRACE_LINE("in the second file");
    // Constructing the exception traces its code, here a0, into the file that is current at that
    // moment.
    EXPECT_THROW(throw ckePinIncorrect(), ckExcept);  // traces its code
    EXPECT_THROW(throw ckeQorPinHasChanged(), ckExcept);
    // Going back to the first name appends to it rather than starting it afresh.
    setenv("QOR_PKCS_LOG_FILENAME", first.c_str(), 1);
    QOR_TRACE_LINE("back in the first");
    const std::string tag = Tag();
    EXPECT_EQ(ReadFile(first), tag + "\n==> C_Logout - Start (hSession =1a)" + tag + " after 10\n" + tag +
                                   "<== C_Logout - End\n" + tag + "back in the first\n");
    EXPECT_EQ(ReadFile(second), tag + "in the second file\n" + tag + " ***** ckExcept - code = a0\n" + tag +
                                    " ***** ckExcept - code = 8000000f\n");
}
// Only a file the logger makes gets its mode; a link (even dangling) or a FIFO is refused.
TEST(Logger, TraceFileModeAndWhatIsRefused)
{
    TempDir dir;
    const std::string path = dir.path() + "/trace.log", target = dir.path() + "/target.log";
    // Shell steps on the trace file $P and a target $T a link may point to.
    const struct { const char* setup; bool written; mode_t mode; } cases[] = {{"true", true, 0744},
        {"touch $P && chmod 600 $P", true, 0600}, {"touch $T && ln -s $T $P", false, 0}, {"ln -s $T $P", false, 0},
        {"mkfifo $P", false, 0}};
    EXPECT_EQ(RunBounded([&] {  // in a child with a time limit: opening a FIFO for writing could block
        // With umask 077, a mode set only through open would lose its group and other bits, so
        // 0744 shows the mode is set regardless.
        umask(077);  // the logger's mode must not depend on it
        for (const auto& c : cases) {
            // Both names are removed first, so each case starts from nothing.
            const std::string vars = "P=" + path + " T=" + target + "; rm -f $P $T && ";
            ASSERT_EQ(system((vars + c.setup).c_str()), 0) << c.setup;
            EnvScope env("QOR_PKCS_LOG_FILENAME", path.c_str());
            InstalledLogger installed;
            QOR_TRACE_LINE("a line");
            // A refused path leaves the current file name empty.
            EXPECT_EQ(installed.logger.CurrentFileName(), c.written ? path : "") << c.setup;
            struct stat st;  // nothing written through a link
            // When the trace is refused, the link target must be empty or missing, which ReadFile
            // gives as "".
            EXPECT_EQ(ReadFile(c.written ? path : target), c.written ? Tag() + "a line\n" : "") << c.setup;
            // lstat looks at the path itself, not at what a link points to.
            EXPECT_TRUE(!c.written || (lstat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == c.mode)) << c.setup;
        }
    }), 0);
}
TEST(Logger, ChildForkedDuringAWriteCanTrace)
{
    TempDir dir;
    const std::string path = dir.path() + "/fork.log";
    EnvScope env("QOR_PKCS_LOG_FILENAME", path.c_str());
    EXPECT_EQ(RunBounded([&] {
        InstalledLogger installed;
        std::atomic<bool> stop{false};
        // This thread traces without pause, so each fork below lands during a write.
        std::thread writer([&] { while (!stop.load()) QOR_TRACE_LINE("from the parent's other thread"); });
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(WaitChild(Spawn([&] { QOR_TRACE_LINE("from child " << i); return 0; }), 5), 0)
                << "fork " << i << " (-1: the child hung)";
        stop = true, writer.join();
    }, 60), 0);
    // The last child's line in the file shows that children traced to the file, not just that they
    // exited.
    EXPECT_NE(ReadFile(path).find("from child 39\n"), std::string::npos);
}
// The cache mask also needs HOME, and is read once per process: found, it is kept; unset, looked at again.
TEST(OSServicesEnvironment, NumericGettersUnsetSetAndMalformed)
{
    // A null value means the variable is unset while the getter runs.
    struct Case { const char* variable; const char* value; std::function<long()> get; long expected; };
    auto creation = [] { return static_cast<long>(OSServices::GetDSCreationPolicy()); };
    auto synch = [] { return OSServices::GetDSSynchOption(); };
    auto verification = [] { return static_cast<long>(OSServices::GetDSVerificationPolicy()); };
    auto autoPin = [] { return static_cast<long>(OSServices::UseP11AutoPIN(false)); };
    // The mask is read once per process, so the cache is reset before each read to see the current
    // value.
    auto mask = [] { return qor_test::ResetCachedSettings(), static_cast<long>(OSServices::GetPKCSRegistryValue()); };
    const char *const kMask = "QOR_PKCS_CACHE_CERT", *const kAuto = "UseP11AutoPIN";
    const char *kMade = "DS_CREATION_POLICY", *kSynch = "DS_SYNCH_POLICY", *kVer = "DS_VERIFICATION_POLICY";
    // Leading digits count ("2x" is 2, "3junk" is 3), a leading space is accepted, text gives 0,
    // an oversized number saturates at LONG_MAX, and "-1" as a mask gives 0; UseP11AutoPIN answers
    // 0 only when unset, empty or "0", so "00" and "false" give 1.
    const Case cases[] = {{kMade, nullptr, creation, 0}, {kMade, "1", creation, 1}, {kMade, "2", creation, 2},
        {kMade, "abc", creation, 0}, {kMade, "2x", creation, 2}, {kMade, "", creation, 0},
        {kSynch, nullptr, synch, 0}, {kSynch, "1", synch, 1}, {kSynch, " 1", synch, 1}, {kSynch, "yes", synch, 0},
        {kSynch, "99999999999999999999999", synch, LONG_MAX}, {kVer, nullptr, verification, 0},
        {kVer, "2", verification, 2}, {kVer, "two", verification, 0}, {kAuto, nullptr, autoPin, 0},
        {kAuto, "", autoPin, 0}, {kAuto, "0", autoPin, 0}, {kAuto, "1", autoPin, 1}, {kAuto, "n", autoPin, 1},
        {kAuto, "00", autoPin, 1}, {kAuto, "false", autoPin, 1}, {kMask, nullptr, mask, 0}, {kMask, "5", mask, 5},
        {kMask, "abc", mask, 0}, {kMask, "-1", mask, 0}, {kMask, "3junk", mask, 3}};
    // The mask needs HOME; a HOME that does not exist is enough for it to be read.
    EnvScope home("HOME", "/nonexistent-home");
    for (const Case& c : cases) {
        EnvScope env(c.variable, c.value);
        EXPECT_EQ(c.get(), c.expected) << c.variable << "=" << (c.value ? c.value : "(unset)");
    }
    {
        EnvScope noHome("HOME", nullptr), five(kMask, "5");
        // With HOME unset, the mask reads 0 even though it is set to 5.
        EXPECT_EQ(mask(), 0) << "no HOME";
    }
    qor_test::ResetCachedSettings();
    EnvScope unset(kMask, nullptr);
    // The cache was just reset and the variable is unset, so this read finds nothing to keep.
    EXPECT_EQ(OSServices::GetPKCSRegistryValue(), 0u);
    EnvScope later(kMask, "4");
    // The earlier unset read left nothing cached, so the new value 4 is picked up.
    EXPECT_EQ(OSServices::GetPKCSRegistryValue(), 4u) << "an unset value is looked at again";
    EnvScope changed(kMask, "1");
    // Once 4 has been found, a later change to 1 is ignored until the cache is reset.
    EXPECT_EQ(OSServices::GetPKCSRegistryValue(), 4u) << "a value found is kept";
    // Resetting again keeps the cached 4 from leaking into later tests.
    qor_test::ResetCachedSettings();
}
time_t LocalTime(int year, int month, int day, int hour, int minute)
{
    struct tm t = {};
    t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day, t.tm_hour = hour, t.tm_min = minute;
    // A negative tm_isdst lets mktime decide whether daylight saving applies, so the wall-clock
    // time given is the one returned.
    t.tm_isdst = -1;
    return mktime(&t);
}
// The eight ASCII digits YYYYMMDD are copied straight into CK_DATE's year, month and day fields.
CK_DATE Date(const char* digits) { CK_DATE d; return std::memcpy(&d, digits, 8), d; }
// After a time: more than the minutes; a moment or a day: not after now (days from its start); unreadable: passed.
TEST(FixedClock, TimeHasElapsedBoundaries)
{
    const time_t start = LocalTime(2024, 6, 1, 12, 0), moment = LocalTime(2024, 6, 1, 13, 45);
    const time_t dayStart = LocalTime(2024, 6, 1, 0, 0);
    const CK_DATE date = Date("20240601");
    const unsigned char hour[2] = {'1', '3'}, minute[2] = {'4', '5'};
    enum Form { Since, Moment, Days };
    // Since: exactly 10 minutes after the start (offset 600) has not elapsed, 601 seconds has; a
    // clock before the start has not; Moment: 13:45 plus 30 minutes elapses at offset 1800, not
    // 1799; UINT_MAX minutes never elapses; Days: 3 days from the day's start elapse at 259200
    // seconds.
    const struct { Form form; long offset; unsigned int amount; bool expected; } cases[] = {
        {Since, 0, 0, false}, {Since, 1, 0, true}, {Since, 600, 10, false}, {Since, 601, 10, true},
        {Since, 599, 10, false}, {Since, -60, 0, false},
        {Moment, 0, 0, true}, {Moment, -1, 0, false}, {Moment, 30 * 60 - 1, 30, false}, {Moment, 30 * 60, 30, true},
        {Moment, 0, UINT_MAX, false},
        {Days, 0, 0, true}, {Days, -1, 0, false}, {Days, 3 * 86400 - 1, 3, false}, {Days, 3 * 86400, 3, true},
        {Days, 12 * 3600, 1, false}};
    for (const auto& c : cases) {
        // The fixed clock is set relative to the start each form measures from.
        qor_test::SetClock((c.form == Since ? start : c.form == Moment ? moment : dayStart) + c.offset);
        const bool got = c.form == Since    ? OSServices::TimeHasElapsed(&start, c.amount)
                         : c.form == Moment ? OSServices::TimeHasElapsed(date, hour, minute, c.amount)
                                            : OSServices::TimeHasElapsed(date, c.amount);
        EXPECT_EQ(got, c.expected) << "form " << c.form << " offset " << c.offset << " amount " << c.amount;
    }
    // A null start time counts as elapsed.
    EXPECT_TRUE(OSServices::TimeHasElapsed(static_cast<const time_t*>(nullptr), 10));
    const unsigned char badHour[2] = {'2', '5'}, badDigit[2] = {'x', '1'};
    // An hour of 25 or a non-digit makes the moment unreadable, so it counts as elapsed even with
    // a huge allowance.
    for (const unsigned char* h : {badHour, badDigit}) EXPECT_TRUE(OSServices::TimeHasElapsed(date, h, minute, 100000));
    // Month 13, a date with dashes, and all-zero bytes are unreadable dates and count as elapsed
    // in the same way.
    EXPECT_TRUE(OSServices::TimeHasElapsed(Date("20241301"), hour, minute, 100000));
    EXPECT_TRUE(OSServices::TimeHasElapsed(Date("2024-6-1"), hour, minute, 100000));
    EXPECT_TRUE(OSServices::TimeHasElapsed(Date("\0\0\0\0\0\0\0"), 30));
    // Later tests see the real clock again.
    qor_test::ClearClock();
}
// The copies never write past the room they are given, cutting a longer count or string.
TEST(OSServicesText, CopiesStayInsideTheDestination)
{
    const char source[] = "0123456789ABCDEF";
    // copied is the smaller of room and count, e.g. room 8 with count 9 copies 8.
    const struct { unsigned long room; unsigned long count; unsigned long copied; } copies[] = {
        {8, 4, 4}, {8, 8, 8}, {8, 9, 8}, {8, 16, 8}, {0, 5, 0}, {8, 0, 0}, {1, 16, 1}};
    for (const auto& c : copies) {
        // Eight '#' bytes past the room show any write beyond it.
        std::vector<char> dest(c.room + 8, '#'), want = dest;
        std::copy(source, source + c.copied, want.begin());
        EXPECT_EQ(OSServices::memcpyQOR(dest.data(), c.room, source, c.count), dest.data());
        EXPECT_EQ(dest, want) << "room " << c.room << " count " << c.count;
    }
    char one = '#';
    // A null source leaves the destination untouched and still returns it.
    EXPECT_EQ(OSServices::memcpyQOR(&one, 1, nullptr, 1), &one);
    EXPECT_EQ(one, '#');
    // A null destination is answered with null.
    EXPECT_EQ(OSServices::memcpyQOR(nullptr, 1, source, 1), nullptr);
    const struct { unsigned long room; const char* src; const char* expected; } strings[] = {
        {8, "abc", "abc"}, {4, "abc", "abc"}, {3, "abc", "ab"}, {2, "abc", "a"},
        {1, "abc", ""}, {8, "", ""}, {8, nullptr, ""}, {0, "abc", nullptr}};  // null: nothing written
    for (const auto& c : strings) {
        std::vector<char> dest(c.room + 8, '#'), want = dest;
        // The expected bytes include the terminating NUL.
        if (c.expected != nullptr) std::copy(c.expected, c.expected + std::strlen(c.expected) + 1, want.begin());
        EXPECT_EQ(OSServices::strcpyQOR(dest.data(), c.room, c.src), dest.data());
        EXPECT_EQ(dest, want) << "room " << c.room;
    }
}
// Text widened to 4-byte characters: refused unwritten when they do not fit; the wide NUL only if it fits.
TEST(OSServicesText, AsciiToUnicodeRoom)
{
    const struct { const char* text; unsigned long len; uint32_t room; CK_RV rv; uint32_t out; bool nul; } cases[] = {
        {"abc", 3, 16, CKR_OK, 12, true},        {"abc", 3, 80, CKR_OK, 12, true},
        {"abc", 3, 12, CKR_OK, 12, false},       {"abc", 3, 11, CKR_BUFFER_TOO_SMALL, 11, false},
        {"abc", 3, 4, CKR_BUFFER_TOO_SMALL, 4, false}, {"abc", 3, 0, CKR_BUFFER_TOO_SMALL, 0, false},
        {"ab\0cd", 5, 16, CKR_OK, 8, true},      {"a", 0, 16, CKR_FUNCTION_FAILED, 16, false},
        {nullptr, 3, 16, CKR_FUNCTION_FAILED, 16, false}};
    for (const auto& c : cases) {
        std::vector<unsigned char> out(c.room + 8, 0xEE);
        uint32_t length = c.room;
        const CK_RV rv = TestSupport::CodeOf([&] { OSServices::AsciiToUnicode(c.text, c.len, out.data(), &length); });
        EXPECT_EQ(std::make_pair(rv, length), std::make_pair(c.rv, c.out)) << "room " << c.room;
        std::vector<unsigned char> want(out.size(), 0xEE);
        // Each character sits in the first byte of its 4-byte slot with three zero bytes after it;
        // the 4 zero bytes of the wide NUL follow only when nul is set.
        for (size_t i = 0; rv == CKR_OK && i < c.out + (c.nul ? 4 : 0); ++i)
            want[i] = i < c.out && i % 4 == 0 ? static_cast<unsigned char>(c.text[i / 4]) : 0;
        EXPECT_EQ(out, want) << "room " << c.room;
    }
    uint32_t length = 16;
    // A null output buffer or a null length pointer is refused with ckeFunctionFailed, not left to
    // crash.
    EXPECT_THROW(OSServices::AsciiToUnicode("abc", 3, nullptr, &length), ckeFunctionFailed);
    unsigned char out[16];
    EXPECT_THROW(OSServices::AsciiToUnicode("abc", 3, out, nullptr), ckeFunctionFailed);
}
// The built-in PIN policy, byte for byte (version 11, 152 bytes).
TEST(OSServicesPolicy, PinComplexityDefaults)
{
    std::vector<unsigned char> expected(kPINsComplexitySize, 0);
    // version, PIN verification, user PIN 4-10 long with 10 tries, SO PIN 4-10 with 3, history, matcher, finger
    const struct { size_t offset; uint32_t value; size_t width; } fields[] = {{0, 11, 4}, {4, 1, 1}, {6, 10, 2},
        {8, 4, 2}, {24, 10, 2}, {28, 10, 2}, {30, 4, 2}, {44, 3, 2}, {72, 1, 1}, {76, 214748, 4}, {80, 1, 1}};
    for (const auto& f : fields)
        for (size_t i = 0; i < f.width; ++i) expected[f.offset + i] = static_cast<unsigned char>(f.value >> (8 * i));
    // Every byte from offset 85 to the end is 0xFF.
    std::fill(expected.begin() + 85, expected.end(), 0xFF);  // no repetition or run limit, DS block and values unset
    PINsComplexityStruct policy;
    // Prefilling with 0x5A makes every byte the policy leaves alone, padding included, show as a
    // mismatch.
    std::memset(&policy, 0x5A, sizeof policy);
    OSServices::GetRegistryPinComplexity(policy);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&policy);
    for (size_t i = 0; i < kPINsComplexitySize; ++i) EXPECT_EQ(bytes[i], expected[i]) << "offset " << i;
}
// Cache files go aside and are renamed in, in directories only the user enters; reads keep to the buffer and directory.
TEST(ObjectCache, WritesGoThroughATemporaryFileAndRename)
{
    TempDir home;
    // Both HOME and the mask are set, and the reset below makes the new mask the one read.
    EnvScope homeEnv("HOME", home.path().c_str()), mask("QOR_PKCS_CACHE_CERT", "5");  // both scopes written
    qor_test::ResetCachedSettings();
    // The call below with 1, "SN" and 0x0210 writes this file.
    const std::string dir = home.path() + "/.qor/certs", file = dir + "/SN_1_0210";
    const std::string first(100, 0x11), second(50, 0x22);
    auto write = [](const std::string& b) {
        NSEnvServices::WriteObjectToFile(1, "SN", 0x0210, reinterpret_cast<const unsigned char*>(b.data()), b.size());
    };
    write(first);
    struct stat st;
    for (const std::string& d : {home.path() + "/.qor", dir})
        EXPECT_TRUE(stat(d.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700u) << d;
    EXPECT_TRUE(stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600u);
    // A second name for the first file: a write in place would change it.
    const std::string keep = home.path() + "/kept";
    // A hard link shares the file's contents, so it sees any rewrite in place but not a new file
    // renamed over the name.
    ASSERT_EQ(link(file.c_str(), keep.c_str()), 0);
    write(second);
    EXPECT_EQ(ReadFile(file), second);
    EXPECT_EQ(ReadFile(keep), first) << "the old file was rewritten in place";
    // A link planted at the file's name is replaced by the new file.
    const std::string target = home.path() + "/target";
    std::ofstream(target).close(), unlink(file.c_str());
    // The cache name now points at the target; the write must replace the link with a regular
    // file, leaving the target empty.
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    write(first);
    EXPECT_TRUE(lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    EXPECT_EQ(std::make_pair(ReadFile(target), ReadFile(file)), std::make_pair(std::string(), first)) << "a link";
    std::string names;  // nothing but the cache file is left in the directory
    DIR* d = opendir(dir.c_str());
    // Names starting with '.' are skipped, so "." and ".." do not count; any temporary file left
    // behind would show up here.
    for (struct dirent* e; d && (e = readdir(d));) names += e->d_name[0] != '.' ? e->d_name + std::string(" ") : "";
    d && closedir(d);
    EXPECT_EQ(names, "SN_1_0210 ");
    std::vector<unsigned char> image(300);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i);
    NSEnvServices::WriteObjectToFile(2, "SN", 0x0410, image.data(), image.size());
    // A read gives the smaller of the room and the 300 stored bytes.
    const struct { unsigned short room, expected; } cases[] = {{10, 10}, {300, 300}, {1000, 300}, {0, 0}};
    for (const auto& c : cases) {
        std::vector<unsigned char> buffer(c.room + 16, 0xEE);
        unsigned short length = c.room;
        NSEnvServices::ReadObjectFromFile(2, "SN", 0x0410, buffer.data(), &length);
        EXPECT_EQ(length, c.expected) << "room " << c.room;
        EXPECT_EQ(std::memcmp(buffer.data(), image.data(), c.expected), 0);
        // The 16 bytes past the room must still be 0xEE.
        EXPECT_EQ(std::count(buffer.begin() + c.room, buffer.end(), 0xEE), 16) << "written past, room " << c.room;
    }
    unsigned short length = 10;
    // A missing file gives a length of 0.
    EXPECT_EQ((NSEnvServices::ReadObjectFromFile(2, "SN", 0x0411, image.data(), &length), length), 0) << "no such file";
    // A null length pointer must be handled without a crash.
    NSEnvServices::ReadObjectFromFile(2, "SN", 0x0410, image.data(), nullptr);
    NSEnvServices::WriteObjectToFile(2, "../../escaped", 0x0401, image.data(), 1);
    EXPECT_EQ(ReadFile(home.path() + "/escaped_2_0401"), "");
    // Each of the six characters of "../../" becomes '_', so the file stays inside the cache
    // directory rather than landing in HOME.
    EXPECT_EQ(ReadFile(dir + "/______escaped_2_0401"), std::string(1, '\0'));
    // Reading with the same name finds the same file, so its 1 byte comes back.
    EXPECT_EQ((NSEnvServices::ReadObjectFromFile(2, "../../escaped", 0x0401, image.data(), &(length = 10)), length), 1);
    // The cached mask from this test does not carry into later tests.
    qor_test::ResetCachedSettings();
}
// The answer the dialog stub hands back, set per case.
struct Answer { int result; int verified; uint32_t sw; } g_answer;
int g_resultSeen = 0;
std::string g_seen;
// Records what it was handed, then answers with the chosen values, the PIN "4321" and one byte in
// the fingerprint table, returning 1.
int AnswerLogin(void* p)
{
    qorVerifyData& r = *static_cast<qorVerifyData*>(p);
    g_resultSeen = r.result;
    g_seen = std::string(reinterpret_cast<const char*>(r.tokenLabel), 15) + "|" + r.readerName + "|" +
             std::to_string(r.cardContext) + "|" + std::to_string(r.fingerData[3][0]);
    r.result = g_answer.result, r.dialogVerified = g_answer.verified, r.dialogStatusWord = g_answer.sw;
    std::memcpy(r.pin, "4321", 4), r.pinLen = 4, r.fingerData[9][9999] = 0x5A;
    return 1;
}
struct DialogLibrary : ::testing::Test {
    // AnswerLogin is in place before each test body runs.
    void SetUp() override { m_library.Set(&AnswerLogin); }
    TestSupport::DialogLibrary m_library;
};
// The record crosses intact both ways, the fingerprint table included; every entry reaches its own.
TEST_F(DialogLibrary, LoginRecordCrossesIntact)
{
    qorVerifyData data;
    std::memcpy(data.tokenLabel, "CNS token label                 ", 32);
    std::strcpy(data.readerName, "Reader 00 00");
    // 0x0102030405060708 and 0xC3 print in the expected string as 72623859790382856 and 195.
    data.cardContext = 0x0102030405060708L, data.fingerData[3][0] = 0xC3;
    EXPECT_EQ(qorLogin(data), 1);
    EXPECT_EQ(g_seen, "CNS token label|Reader 00 00|72623859790382856|195");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.pin), data.pinLen), "4321");
    EXPECT_EQ(data.fingerData[9][9999], 0x5A);
    qorInitPINData init;
    // The other seven entries each answer 0, so their sum must be 0.
    EXPECT_EQ(qorLoginCleanup(data) + qorInitPIN(init) + qorInitCleanup(init) + qorSetPIN(init) + qorSetPinError() +
                  qorVerifyError() + qorVerifyFailedError(), 0);
    // Each entry is called exactly once, login included.
    for (const char* calls : {"qorTestLogins", "qorTestCleanups", "qorTestInits", "qorTestInitCleanups", "qorTestSets",
                              "qorTestSetPinErrors", "qorTestVerifyErrors", "qorTestVerifyFailedErrors"})
        EXPECT_EQ(m_library.Count(calls), 1) << calls;
}
TEST_F(DialogLibrary, ResultCodesBecomeExceptions)
{
    // Result 2 is the preset left as it was; the status word counts only when verified.
    const struct { int result; int verified; uint32_t sw; CK_RV expected; } cases[] = {{0, 0, 0, CKR_OK},
        {3, 0, 0, CKR_OK}, {1, 0, 0, CKR_FUNCTION_CANCELED}, {4, 0, 0, CKR_DEVICE_REMOVED},
        {2, 0, 0, CKR_FUNCTION_FAILED}, {5, 0, 0x63C0, CKR_FUNCTION_FAILED}, {5, 1, 0x63C0, CKR_PIN_LOCKED},
        {5, 1, 0x6300, CKR_PIN_INCORRECT}, {5, 1, 0x63C1, CKR_PIN_INCORRECT}, {5, 1, 0x63CF, CKR_PIN_INCORRECT},
        {5, 1, 0x63D0, CKR_FUNCTION_FAILED}, {5, 1, 0x9000, CKR_FUNCTION_FAILED}, {2, 1, 0x6300, CKR_PIN_INCORRECT},
        {-1, 1, 0x6983, CKR_FUNCTION_FAILED}, {1, 1, 0x63C0, CKR_FUNCTION_CANCELED}};
    for (const auto& c : cases) {
        // The first and second dialog forms must agree on every case.
        for (auto dialog : {LoginDialog, LoginDialog2}) {
            g_answer = {c.result, c.verified, c.sw};
            qorVerifyData data;
            EXPECT_EQ(TestSupport::CodeOf([&] { dialog(CKU_USER, nullptr, 0, data); }), c.expected)
                << "result " << c.result << " verified " << c.verified << " sw " << std::hex << c.sw
                << (dialog == LoginDialog ? "" : " second form");
            // The record's result was 2 on entry to the stub in every case.
            EXPECT_EQ(g_resultSeen, 2) << "result preset to 2 before the dialog";
        }
    }
}
TEST(PinDialogMissing, EveryEntryAnswersZeroAndTheLoginDialogFails)
{
    // No library can be loaded from this path.
    qor_test::SetPinDialogLibraryPath("/nonexistent-dir/libQorPinDialog.so");
    qorVerifyData verify;
    qorInitPINData init;
    EXPECT_EQ(qorLogin(verify) + qorLoginCleanup(verify) + qorInitPIN(init) + qorInitCleanup(init) + qorSetPIN(init) +
                  qorSetPinError() + qorVerifyError() + qorVerifyFailedError(), 0);
    // No dialog and no PIN: nothing was collected.
    EXPECT_THROW(LoginDialog(CKU_USER, nullptr, 0, verify), ckeFunctionFailed);
    // The preset 2 is still there, since no dialog ran.
    EXPECT_EQ(verify.result, 2);
    CK_UTF8CHAR pin[] = {'1'};
    // A PIN handed in needs no dialog.
    EXPECT_NO_THROW(LoginDialog(CKU_USER, pin, 1, verify));
    EXPECT_NO_THROW(LoginCleanup(CKU_USER, nullptr, 0, verify));
    // The default library comes back for later tests.
    qor_test::SetPinDialogLibraryPath(nullptr);
}
// The login record's wipe is LoginRecordTickets.RecordWipesItsSecretsWhenItGoes.
TEST(PinDialogRecords, ConstructionZeroesAndDestructionWipesThePin)
{
    alignas(qorVerifyData) unsigned char storage[sizeof(qorVerifyData)];
    // Any byte the constructor leaves alone keeps 0xA5 and fails the check.
    std::memset(storage, 0xA5, sizeof storage);
    qorVerifyData* data = new (storage) qorVerifyData();
    for (size_t i = sizeof(void*); i < sizeof storage; ++i) ASSERT_EQ(storage[i], 0) << "offset " << i;
    // The end of each fingerprint row must be zero as well.
    for (int f = 0; f < kQorFingerCount; ++f) ASSERT_EQ(data->fingerData[f][kQorFingerDataSize - 1], 0);
    data->~qorVerifyData();
    alignas(qorInitPINData) unsigned char initStorage[sizeof(qorInitPINData)];
    qorInitPINData* held = new (initStorage) qorInitPINData();
    std::memcpy(held->newPin, "1111", 4), std::memcpy(held->oldPin, "2222", 4);
    held->~qorInitPINData();
    // The wipe leaves zeros in both PINs, read from the storage after destruction.
    for (const unsigned char* pin : {held->newPin, held->oldPin})
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pin), 4), std::string(4, '\0'));
}
TEST(FetchAndIncrement, CountsEveryChangeOfEveryProcess)
{
    // The counter lives in shared memory, so four processes adding 250 each must reach exactly
    // 1000 if no increment is lost.
    long* counter = SharedAnonymous<long>();
    ASSERT_NE(counter, nullptr);
    pid_t pids[4];
    for (pid_t& pid : pids)
        pid = Spawn([&] { for (int r = 0; r < 250; ++r) OSServices::FetchAndIncrement(counter); return 0; });
    for (pid_t pid : pids) EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(*counter, 1000);
    EXPECT_EQ(OSServices::FetchAndIncrement(counter), *counter) << "answers the new value";
    // After 1001, a decrement answers 1000, the value after the change.
    EXPECT_EQ(OSServices::FetchAndDecrement(counter), 1000);
    FreeShared(counter);
    // A null counter is refused with ckeGeneralError.
    EXPECT_THROW(OSServices::FetchAndIncrement(nullptr), ckeGeneralError);
    EXPECT_THROW(OSServices::FetchAndDecrement(nullptr), ckeGeneralError);
}
// A segment nobody uses is taken as new (made again when too small); one in use is opened, refused when too small.
TEST(SharedMemory, LeftoverSegmentIsMadeAgain)
{
    const struct { unsigned long leftover; bool attached; unsigned long asked; bool created, sameId, fails; } rows[] = {
        {4096, false, 4096, true, true, false}, {4096, false, 2048, true, true, false},
        {1024, false, 4096, true, false, false}, {4096, true, 4096, false, true, false},
        {1024, true, 4096, false, false, true}};
    for (const auto& c : rows) {
        SCOPED_TRACE(testing::Message() << "leftover " << c.leftover << " asked " << c.asked);
        const std::string name = UniqueName("qor shm leftover ");
        bool created = false;
        const int old = OSServices::SharedMemoryCreate(name.c_str(), c.leftover, created);
        ASSERT_TRUE(created);
        // Attaching the leftover segment is what makes it count as in use.
        void* attachment = c.attached ? OSServices::SharedMemoryAddress(old) : nullptr;
        int id = -1;
        // Starting created at the opposite of the expected value shows the call writes it.
        created = !c.created;
        if (c.fails) {
            EXPECT_THROW(OSServices::SharedMemoryCreate(name.c_str(), c.asked, created), ckeGeneralError);
        } else {
            id = OSServices::SharedMemoryCreate(name.c_str(), c.asked, created);
            EXPECT_EQ(std::vector<bool>({created, id == old}), std::vector<bool>({c.created, c.sameId}));
            struct shmid_ds ds;
            EXPECT_TRUE(shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz >= c.asked);
        }
        if (attachment != nullptr) OSServices::SharedMemoryAddressRelease(attachment);
        // An id equal to old is turned into -1, so the same segment is not removed twice.
        shmctl(old, IPC_RMID, nullptr), shmctl(id != old ? id : -1, IPC_RMID, nullptr), unlink(KeyFile(name).c_str());
    }
}
// A uid no other run uses at the same time, and others beside it.
uid_t TestUid(int offset) { return static_cast<uid_t>(42000 + (getpid() % 5000) * 4 + offset); }
int AsUser(uid_t uid, const std::function<int()>& body)
{
    // The group changes first, since after setuid the process may no longer change it; 90 means
    // the switch failed.
    return WaitChild(Spawn([&] { return setgid(uid) != 0 || setuid(uid) != 0 ? 90 : body(); }));
}
// The user's key directory, its numbered candidates and a link target beside it.
void RemoveDirectories(uid_t uid)
{
    const std::string base = "/tmp/qor-pkcs11-" + std::to_string(uid);
    (void)!system(("rm -rf '" + base + "' '" + base + "'~* '" + base + "-target'").c_str());
}
// What root plants at the first candidate of the user's ($U) key directory ($D) or key file before the
// user's process starts: a directory or key file of another user ($O) or open to all, a link; then IPC.
TEST(UserKeys, WhatAnotherUserPlantedIsPassedOver)
{
    // Only root can plant files and IPC objects as one uid and then act as another.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    const std::string mine = "mkdir -m 700 $D && chown $U:$U $D";
    // expectedFile is relative to the base directory: a bad directory moves on to the next
    // numbered one (~1, or ~12 after eleven), while a bad key file moves on to key~1 inside the
    // same directory.
    const struct { const char* name; std::string plant; const char* expectedFile; } cases[] = {
        {"nothing planted", "true", "/key"},
        {"directory of another user", "mkdir -m 700 $D && chown $O:$O $D", "~1/key"},
        {"every candidate up to ~11 another user's", "for n in '' ~1 ~2 ~3 ~4 ~5 ~6 ~7 ~8 ~9 ~10 ~11; do "
         "mkdir -m 700 $D$n && chown $O:$O $D$n || exit 1; done", "~12/key"},
        {"directory open to all", mine + " && chmod 777 $D", "~1/key"},
        {"directory as a link", "mkdir -m 700 $D-target && chown $U:$U $D-target && ln -s $D-target $D", "~1/key"},
        {"key file of another user", mine + " && touch $D/key && chown $O:$O $D/key && chmod 600 $D/key", "/key~1"},
        {"key file open to all", mine + " && touch $D/key && chown $U:$U $D/key && chmod 666 $D/key", "/key~1"}};
    const uid_t user = TestUid(0), other = TestUid(1);
    const std::string base = "/tmp/qor-pkcs11-" + std::to_string(user);
    for (const auto& c : cases) {
        RemoveDirectories(user);
        const std::string vars = "D=" + base + " U=" + std::to_string(user) + " O=" + std::to_string(other) + "; ";
        ASSERT_EQ(system((vars + c.plant).c_str()), 0) << c.name;
        EXPECT_EQ(AsUser(user, [&] {
            const std::string file = KeyFile("key");
            // 1: wrong key file; 2: the key directory is not a real 0700 directory of the user; 3:
            // the key file is not the user's or is open to group or others; 4: a second lookup
            // lands on a different file.
            if (file != base + c.expectedFile) return 1;
            struct stat st;
            if (lstat(UserKeyDirectory().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user ||
                (st.st_mode & 0777) != 0700) return 2;
            if (lstat(file.c_str(), &st) != 0 || st.st_uid != user || (st.st_mode & 077) != 0) return 3;
            return KeyFile("key") == file ? 0 : 4;  // every process lands on the same one
        }), 0) << c.name;
    }
    RemoveDirectories(user);
    // A segment or semaphore set made under the user's key by another user, or by the user but open to all.
    const struct { const char* name; bool semaphore; bool byOther; int mode; } ipc[] = {
        {"segment of another user", false, true, 0600}, {"segment of the user open to all", false, false, 0666},
        {"semaphore set of another user", true, true, 0600},
        {"semaphore set of the user open to all", true, false, 0666}};
    key_t* key = SharedAnonymous<key_t>();
    // Both live in shared memory, so the key computed in one child and the id planted in another
    // reach the parent and the later children.
    int* planted = SharedAnonymous<int>();
    ASSERT_TRUE(key && planted);
    for (const auto& c : ipc) {
        RemoveDirectories(user);
        const std::string name = UniqueName("qor planted ");
        AsUser(user, [&] {
            *key = c.semaphore ? UserKey(SemaphoreKeyName(name), kSemaphoreProjectId, 0) : UserKey(name, kProjectId, 0);
            return 0;
        });
        ASSERT_EQ(AsUser(c.byOther ? other : user, [&] {  // its creator and owner alike
            *planted = c.semaphore ? semget(*key, 3, IPC_CREAT | IPC_EXCL | c.mode)
                                   : shmget(*key, 4096, IPC_CREAT | IPC_EXCL | c.mode);
            // A failed creation gives 1 and fails the assertion.
            return *planted < 0;
        }), 0) << c.name;
        EXPECT_EQ(AsUser(user, [&] {
            int id = -1;
            if (c.semaphore) {
                // A 2-second timeout makes a lock that cannot be taken fail instead of hang.
                auto lock = Named(name, 2000);
                id = lock->SemaphoreId();
                CLocker hold(*lock);  // and it works
                // Removes only the user's own set; the planted one is removed by the parent below.
                RemoveUsersIpc(name, true);
            } else {
                bool created = false;
                id = OSServices::SharedMemoryCreate(name.c_str(), 4096, created);
                if (!created) return 5;
                // Writing through the attachment shows the segment is usable.
                OSServices::SharedMemoryAddressRelease(std::memset(OSServices::SharedMemoryAddress(id), 1, 4096));
                OSServices::SharedMemoryRelease(id);
            }
            // Landing on the planted id gives 6, since the planted object must have been passed
            // over.
            return id == *planted ? 6 : 0;
        }), 0) << c.name;
        // The parent removes each planted object before the next case.
        c.semaphore ? semctl(*planted, 0, IPC_RMID) : shmctl(*planted, IPC_RMID, nullptr);
    }
    FreeShared(key), FreeShared(planted), RemoveDirectories(user);
}
}  // namespace
