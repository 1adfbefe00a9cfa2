// The token shared area across real processes: one segment per reader, set
// up once, what one process writes or scans seen by the other, the segment
// removed by the last process to leave.
#include <gtest/gtest.h>

#include <sys/shm.h>

#include "tests/support/TimeLimit.h"
#include "tests/support/TokenDouble.h"

namespace TestSupport {
namespace {

using namespace std::chrono_literals;

int InChild(std::function<int()> child)
{
    return InChildWithin(std::chrono::seconds(10), child, 1);
}

bool SegmentExists(int id)
{
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0;
}

// The child attaches the segment, finds it set up (not zeroed again) and
// writes its change; its leaving keeps the segment, the last one removes it.
TEST(SharedArea, TwoProcessesShareOneSegmentSetUpOnce)
{
    const std::string reader = UniqueName("TokKit fork");
    int id = -1;
    {
        CFSSharedMemory parent(reader, storage::kSharedAreaTag);
        ASSERT_NE(nullptr, parent.Area());
        id = parent.SegmentId();
        EXPECT_EQ(storage::kSharedAreaVersion, parent.Area()->m_version);
        parent.Area()->m_cacheCounter = 0x00090009;
        parent.Area()->m_cacheCounterValid = 1;
        EXPECT_EQ(0, InChild([&reader] {
                      CFSSharedMemory child(reader, storage::kSharedAreaTag);
                      CFSTokenSharedMemory* area = child.Area();
                      if (area->m_version != storage::kSharedAreaVersion || area->m_cacheCounterValid != 1 ||
                          area->m_cacheCounter != 0x00090009)
                          return 2;
                      CLocker hold(child);
                      area->m_pinFreshness = 0x33;
                      area->m_pinFreshnessValid = 1;
                      return 0;
                  }));
        EXPECT_EQ(1, parent.Area()->m_pinFreshnessValid);
        EXPECT_EQ(0x33, parent.Area()->m_pinFreshness);
        EXPECT_TRUE(SegmentExists(id));
    }
    EXPECT_FALSE(SegmentExists(id));
    CFSSharedMemory again(reader, storage::kSharedAreaTag);
    EXPECT_EQ(0, again.Area()->m_cacheCounterValid);
}

TEST(SharedArea, ACounterWrittenInOneProcessIsReadInTheOther)
{
    TokenKit kit;
    kit.SetCounterFile({0, 0, 0, 0, 0x01, 0, 0x01, 0});
    kit.VerifyUser();
    kit.token->WriteCacheCounter(0x00020002);
    // The other process (its own token over its copy of the card) reads
    // the shared copy, not the card.
    const int rc = InChild([&kit] {
        auto other = kit.SecondToken();
        kit.card.clearCommandLog();
        unsigned long value = 0;
        other->ReadCacheCounter(value, false);
        if (!kit.card.commandLog().empty())
            return 2;
        return value == 0x00020002 ? 0 : 3;
    });
    EXPECT_EQ(0, rc);
}

TEST(SharedArea, AnotherProcessListsWhatOneProcessScannedWithoutScanningAgain)
{
    TokenKit kit;
    kit.PutFile(IObjectId::ScopePublic, 0x0441, Bytes(16, 0));
    kit.PutFile(IObjectId::ScopePublic, 0x0442, Bytes(16, 0));
    kit.token->SetUseMemory(true);
    kit.token->SetCounterMirror(8, true);
    kit.token->Admin(IFileSystem::X509CertificateObject).ReadFileContentsNoLocks(IObjectId::ScopePublic);
    ASSERT_LT(0u, kit.Scans());
    const int rc = InChild([&kit] {
        auto other = kit.SecondToken();
        other->SetUseMemory(true);
        other->SetCounterMirror(8, true);
        kit.card.clearCommandLog();
        std::vector<IObjectId*> ids =
            other->Admin(IFileSystem::X509CertificateObject).GetIdListNoLocks(IObjectId::ScopePublic, false);
        const size_t n = ids.size();
        for (IObjectId* id : ids)
            delete id;
        if (kit.Scans() != 0)
            return 2;
        return n == 2 ? 0 : 3;
    });
    EXPECT_EQ(0, rc);
}

TEST(SharedArea, AWriterInAnotherProcessWaitsForTheAreaLock)
{
    const std::string reader = UniqueName("TokKit lock");
    CFSSharedMemory parent(reader, storage::kSharedAreaTag);
    parent.Lock();
    const pid_t pid = fork();
    if (pid == 0) {
        CFSSharedMemory child(reader, storage::kSharedAreaTag);  // waits for the parent's hold
        CLocker hold(child);
        child.Area()->m_pinFreshness = 0x44;
        child.Area()->m_pinFreshnessValid = 1;
        _exit(0);
    }
    // The child is seen queued for the lock, and kept out while it is held.
    EXPECT_TRUE(Eventually([&parent] { return qor_test::WaitingExclusive(parent) > 0; }));
    EXPECT_EQ(0, parent.Area()->m_pinFreshnessValid);
    parent.Free();
    EXPECT_EQ(0, ExitStatusWithin(pid, 10s)) << "the child did not finish in time";
    EXPECT_EQ(0x44, parent.Area()->m_pinFreshness);
}

}  // namespace
}  // namespace TestSupport
