// Slots: the slot list, slot information, C_WaitForSlotEvent and C_Finalize with listeners running; the per-reader
// segment: shared by the reader's processes, its event counter, bounds and mode, removed by the last.
#include "CryptokiFixture.h"

#include <sys/shm.h>

#include <future>
#include <vector>

#include "tests/support/CodeOf.h"

namespace CryptokiTest {
namespace {

using TestSupport::CodeOf;

// Until a card is recognised the slot has no token.
TEST_F(Initialized, SlotListSlotInformationAndAbsentTokens)
{
    // Slot 0's reader has a card and slot 1's has none, so the test expects 2 slots in all and 1
    // with a token present.
    CK_ULONG count = 0, present = 0;
    // Without a count pointer there is nowhere to report the size, so the call is refused.
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &present), CKR_OK);
    EXPECT_EQ(std::make_pair(count, present), std::make_pair(2UL, 1UL));
    std::vector<CK_SLOT_ID> ids(2, 99);
    // A count of 1 is too small for two slots. The call answers CKR_BUFFER_TOO_SMALL, sets count
    // to the 2 it needs and writes nothing, so ids[0] keeps its 99. The next call reuses that
    // count of 2 and succeeds.
    count = 1;
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, ids.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::make_pair(count, ids[0]), std::make_pair(2UL, 99UL));  // nothing written
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, ids.data(), &count), CKR_OK);
    EXPECT_EQ(ids, (std::vector<CK_SLOT_ID>{0, 1}));
    // With tokenPresent set, only slot 0 is listed and count drops from 2 to 1.
    count = 2;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, ids.data(), &count), CKR_OK);
    EXPECT_EQ(std::make_pair(count, ids[0]), std::make_pair(1UL, 0UL));
    CK_SLOT_INFO info;
    EXPECT_EQ(p11->C_GetSlotInfo(0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetSlotInfo(2, &info), CKR_SLOT_ID_INVALID);
    // ~0UL checks that a very large id is rejected and does not wrap around to a valid slot.
    EXPECT_EQ(p11->C_GetSlotInfo(~0UL, &info), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(p11->C_GetSlotInfo(0, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
    const std::string name = ReaderName('A');
    // The description begins with the reader name and is padded with blanks to its full fixed
    // width, as PKCS#11 text fields are, with no terminating NUL.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), name.size()), name);
    EXPECT_EQ(info.slotDescription[sizeof info.slotDescription - 1], ' ');
    ASSERT_EQ(p11->C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    // Following the card through a real pcscd is CryptokiPcscd's.
    CK_SLOT_ID slot = 99;
    int dummy = 0;
    // With CKF_DONT_BLOCK and nothing pending the answer is CKR_NO_EVENT. A non-null reserved
    // pointer or a null slot pointer is refused instead.
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &dummy), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    CK_TOKEN_INFO token;
    CK_SESSION_HANDLE h = 0;
    // Slot 0 has a card but no recognised token, which is reported differently from slot 1 with no
    // card at all. Slot 7 does not exist.
    EXPECT_EQ(p11->C_GetTokenInfo(0, &token), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(p11->C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(p11->C_GetTokenInfo(7, &token), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
}

// A token that cannot be built at first is tried again while the card stays in.
TEST_F(Uninitialized, FailedTokenBuildsAreTriedAgain)
{
    // builds is static so the lambda with no captures can still reach it. The first two builds
    // return nullptr as failures and the third makes a token, so Eventually only succeeds once the
    // slot has been tried again at least twice.
    static std::atomic<int> builds{0};
    SetTokenMaker([](CSlot& slot) -> IToken* { return ++builds < 3 ? nullptr : new TestSupport::TestToken(slot); });
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO info;
    EXPECT_TRUE(Eventually([&] { return p11->C_GetTokenInfo(0, &info) == CKR_OK; }));
}

// C_Finalize ends a blocked C_WaitForSlotEvent ("not initialised") without waiting out the listeners' waits.
TEST_F(Initialized, FinalizeEndsBlockedWaitAndListeners)
{
    // The promise carries the waiter's return code out of its thread, so the main thread can wait
    // on it with a time limit.
    std::promise<CK_RV> result;
    std::future<CK_RV> waited = result.get_future();
    std::thread waiter([&] {
        CK_SLOT_ID slot;
        result.set_value(p11->C_WaitForSlotEvent(0, &slot, nullptr));
    });
    // The pause gives the waiter time to enter its blocking wait (flags 0). Without it C_Finalize
    // could run first, and the test would not cover ending a blocked wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // C_Finalize must return within 5 seconds, so it cannot sit out the listeners' own waits.
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(5), [&] { EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK); }));
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The blocked call ends with not-initialised rather than reporting a slot.
    EXPECT_EQ(waited.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    waiter.join();
}

// Every test here works on reader 'S', and TearDown removes that reader's IPC objects even when an
// assertion fails part-way through.
class SegmentTest : public ::testing::Test {
protected:
    void TearDown() override { RemoveReaderIpc(reader); }
    const std::string reader = ReaderName('S');
};

TEST_F(SegmentTest, SharedByTwoProcessesAndRemovedByTheLast)
{
    // The id must outlive the CSharedMemory object so that removal can be checked after the scope
    // closes.
    int id;
    {
        CSharedMemory parent(reader);
        id = parent.SegmentId();
        parent.SetInitTokenVersion(7);
        // The child fails with 1 unless it sees the parent's 7. It then advances the counter twice
        // (0 to 2) and writes 8, and the parent checks both of these values.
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
        EXPECT_EQ(ds.shm_segsz, 72u);
    }
    struct shmid_ds ds;
    // By now every process has detached, so the id must no longer be found.
    EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0) << "the last process to detach removes the segment";
}

TEST_F(SegmentTest, CounterWrapsInItsLow24BitsOnly)
{
    CSharedMemory segment(reader);
    auto* raw = static_cast<ReaderSegment*>(shmat(segment.SegmentId(), nullptr, 0));
    ASSERT_NE(raw, reinterpret_cast<ReaderSegment*>(-1));
    // Starting at 0xFFFFFE makes the second advance wrap the low 24 bits to 0, while the 0xAB high
    // byte must stay as it was.
    raw->pcscInfo = 0xAB000000u | 0xFFFFFEu;
    EXPECT_EQ(segment.AdvanceEventCounter(), 0xFFFFFFu);
    EXPECT_EQ(segment.AdvanceEventCounter(), 0u);
    EXPECT_EQ(segment.GetPCSCInfo(), 0xAB000000u);
    shmdt(raw);
}

TEST_F(SegmentTest, TicketsAreBoundedAndWipedWhenEmptied)
{
    CSharedMemory segment(reader);
    // Zero-initialisation fills bytes 3 to 23, and byte 1 holds 2.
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
    // Emptying the ticket clears its bytes as well as its length.
    segment.SetUserPinTicketLen(0);
    EXPECT_EQ(segment.GetUserPinTicket()[1], 0);
    segment.SetStartTime();
    EXPECT_NE(*segment.GetStartTime(), 0);
}

}  // namespace
}  // namespace CryptokiTest
