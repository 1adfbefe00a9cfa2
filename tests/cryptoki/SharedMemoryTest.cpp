// The per-reader segment: shared by the reader's processes, its event counter, bounds and mode, removed by the last.
#include "CryptokiFixture.h"

#include <sys/shm.h>

#include "tests/support/CodeOf.h"

namespace CryptokiTest {
namespace {

using TestSupport::CodeOf;

// Each test uses the reader name built from 'S', and TearDown calls RemoveReaderIpc for it after
// every test, passed or failed, so no segment is left for the next test.
class SegmentTest : public ::testing::Test {
protected:
    void TearDown() override { RemoveReaderIpc(reader); }
    const std::string reader = ReaderName('S');
};

TEST_F(SegmentTest, SharedByTwoProcessesAndRemovedByTheLast)
{
    // The id is declared outside the inner scope so the segment can still be queried after the
    // parent's CSharedMemory is destroyed at the closing brace.
    int id;
    {
        CSharedMemory parent(reader);
        id = parent.SegmentId();
        parent.SetInitTokenVersion(7);
        // The child opens the same reader's segment by name and returns 1 if it does not see the
        // parent's 7, so rc 0 shows the data went both ways: the child read the parent's value,
        // then wrote its own.
        const int rc = InChildWithin(std::chrono::seconds(20), [this] {
            CSharedMemory child(reader);
            if (child.GetInitTokenVersion() != 7) return 1;
            child.AdvanceEventCounter();
            child.AdvanceEventCounter();
            child.SetInitTokenVersion(8);
            return 0;
        });
        ASSERT_EQ(rc, 0);
        // The child's detach did not remove what the parent still uses.
        EXPECT_EQ(parent.GetPCSCInfo() & CSharedMemory::kEventCounterMask, 2u);
        EXPECT_EQ(parent.GetInitTokenVersion(), 8);
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
        // Besides the contents, the segment is checked for owner-only read and write permissions
        // and for its expected fixed size.
        EXPECT_EQ(ds.shm_segsz, 72u);
    }
    struct shmid_ds ds;
    // The parent's CSharedMemory has gone out of scope, so IPC_STAT on the old id is expected to
    // fail.
    EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0) << "the last process to detach removes the segment";
}

TEST_F(SegmentTest, CounterWrapsInItsLow24BitsOnly)
{
    CSharedMemory segment(reader);
    auto* raw = static_cast<ReaderSegment*>(shmat(segment.SegmentId(), nullptr, 0));
    ASSERT_NE(raw, reinterpret_cast<ReaderSegment*>(-1));
    // The counter's low 24 bits are set to 0xFFFFFE under a marker high byte 0xAB. The first
    // advance gives 0xFFFFFF and the second wraps to 0, and the high byte must come through
    // unchanged.
    raw->pcscInfo = 0xAB000000u | 0xFFFFFEu;
    EXPECT_EQ(segment.AdvanceEventCounter(), 0xFFFFFFu);
    EXPECT_EQ(segment.AdvanceEventCounter(), 0u);
    EXPECT_EQ(segment.GetPCSCInfo(), 0xAB000000u);
    shmdt(raw);
}

TEST_F(SegmentTest, TicketsAreBoundedAndWipedWhenEmptied)
{
    CSharedMemory segment(reader);
    // Only the first three bytes are non-zero and the rest are zero-initialised, so index 1 holds
    // 2 for the later checks.
    const unsigned char ticket[24] = {1, 2, 3};
    EXPECT_EQ(CodeOf([&] { segment.SetUserPinTicket(ticket); }), CKR_OK);
    EXPECT_EQ(CodeOf([&] { segment.SetUserPinTicket(nullptr); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { segment.SetUserPinTicketLen(24); }), CKR_OK);
    EXPECT_EQ(CodeOf([&] { segment.SetUserPinTicketLen(25); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { segment.SetBioTicketLen(255); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { segment.SetBioTicket(nullptr); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CodeOf([&] { segment.SetBioTicket(ticket); }), CKR_OK);
    EXPECT_EQ(segment.GetUserPinTicketLen(), 24);
    EXPECT_EQ(segment.GetUserPinTicket()[1], 2);
    // A length of 0 also wipes the stored bytes, so index 1 now reads 0 instead of the earlier 2.
    segment.SetUserPinTicketLen(0);
    EXPECT_EQ(segment.GetUserPinTicket()[1], 0);
    segment.SetStartTime();
    EXPECT_NE(*segment.GetStartTime(), 0);
}

}  // namespace
}  // namespace CryptokiTest
