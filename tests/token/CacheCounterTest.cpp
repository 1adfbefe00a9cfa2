// The cache counter: arithmetic, bytes in the card file, where a read is answered from, retry, backup, shared copy.
#include <gtest/gtest.h>

#include <array>
#include <future>

#include "tests/support/RowName.h"
#include "tests/support/TokenDouble.h"

namespace TestSupport {
namespace {

using namespace std::chrono_literals;

// ISO 7816 instruction bytes, used to aim injected faults at a command and to count commands sent.
constexpr uint8_t kUpdateBinary = 0xD6;
constexpr uint8_t kReadBinary = 0xB0;

class CacheCounter : public ::testing::Test {
protected:
    // Returns 0 if the read never assigns the value.
    unsigned long Read(bool fromCard)
    {
        unsigned long value = 0;
        kit.token->ReadCacheCounter(value, fromCard);
        return value;
    }
    auto* Area() { return kit.token->Shared().Area(); }
    // Each queued fault refuses one UPDATE BINARY with 0x6982, the security status not satisfied
    // word.
    void RefuseUpdates(int times)
    {
        while (times-- > 0)
            kit.card.injectFault(CardSim::Fault::statusWord(0x6982, kUpdateBinary));
    }

    TokenKit kit{TokenKit::Unrecognised()};
};
using SharedCopies = CacheCounter;

// Each half advances on its own, without carry; bits above 31 are dropped.
TEST_F(CacheCounter, HalvesAdvanceWithoutCarry)
{
    // Each 16-bit half gains one and wraps alone. 0x0000FFFF becomes 0x00010000, 0xFFFF0000
    // becomes 0x00000001, and 0x100000005 loses bit 32 to give 0x00000005 and then 0x00010006.
    const unsigned long rows[][2] = {{0x00000000, 0x00010001}, {0x00010001, 0x00020002}, {0x0000FFFF, 0x00010000},
                                     {0xFFFF0000, 0x00000001}, {0xFFFFFFFF, 0x00000000}, {0x1234ABCD, 0x1235ABCE},
                                     {0x100000005UL, 0x00010006}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r[0]);
        unsigned long value = r[0];
        kit.token->IncrementCacheCounter(value);
        EXPECT_EQ(r[1], value);
    }
}

// Read back from the card, not a mirror; a file too short for it is a device error that leaves nothing held.
TEST_F(CacheCounter, CounterStoredLeastSignificantByteFirstAtOffsetFour)
{
    // Byte 3 (0x07) survives the write, and 0x01020304 is stored as 04 03 02 01 at offsets 4 to 7.
    kit.SetCounterFile({0xEE, 0xEE, 0xEE, 0x07, 0, 0, 0, 0});
    kit.VerifyUser();
    kit.token->WriteCacheCounter(0x01020304);
    EXPECT_EQ((Bytes{0xEE, 0xEE, 0xEE, 0x07, 0x04, 0x03, 0x02, 0x01}), kit.CounterFile());
    // Clearing both the token mirror and the shared copy makes the read below reach the card.
    kit.token->SetCounterMirror(0, false);
    Area()->m_cacheCounterValid = 0;
    EXPECT_EQ(0x01020304u, Read(true));
    // A six-byte file cannot hold four bytes at offset 4.
    kit.SetCounterFile({0, 0, 0, 0, 0x05, 0x06});
    kit.token->SetCounterMirror(0, false);
    EXPECT_EQ(CKR_DEVICE_ERROR, Rv([&] { Read(true); }));
    EXPECT_FALSE(kit.token->CounterHeld());
}

// Read from the card into the shared copy, written through; then the shared copy answers without a card read.
TEST_F(CacheCounter, PinFreshnessAtOffsetThree)
{
    kit.SetCounterFile({0, 0, 0, 0x2A, 0x01, 0, 0x01, 0});
    unsigned char freshness = 0;
    kit.token->ReadPinFreshness(freshness);
    EXPECT_EQ(0x2A, freshness);
    EXPECT_EQ(1, Area()->m_pinFreshnessValid);
    kit.VerifyUser();
    // Writing freshness changes only byte 3; the counter bytes stay as they were.
    kit.token->WritePinFreshness(0x00);
    EXPECT_EQ((Bytes{0, 0, 0, 0x00, 0x01, 0, 0x01, 0}), kit.CounterFile());
    kit.card.clearCommandLog();
    kit.token->ReadPinFreshness(freshness);
    EXPECT_EQ(0, freshness);
    EXPECT_EQ(0u, kit.Count(kReadBinary));
}

// The order matches the array indexed by the answer's source.
enum class Source { Token, Shared, Card };

struct SourceCase {
    const char* name;
    bool useMemory, tokenHeld, sharedHeld, fromCard;
    Source source;
};

class ReadSource : public CacheCounter, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ReadSource, AnswerAndMirrorsAfter)
{
    const SourceCase c = GetParam();
    // Card, shared copy and token mirror hold distinct values, so the returned value identifies
    // where the answer came from.
    kit.SetCounterFile({0, 0, 0, 0, 0x33, 0, 0x33, 0});  // card: 0x00330033
    kit.token->SetUseMemory(c.useMemory);
    kit.token->SetCounterMirror(0x00110011, c.tokenHeld);
    Area()->m_cacheCounter = 0x00220022;
    Area()->m_cacheCounterValid = c.sharedHeld ? 1 : 0;
    kit.card.clearCommandLog();
    const unsigned long value = Read(c.fromCard);
    const unsigned long expected = std::array<unsigned long, 3>{0x00110011, 0x00220022, 0x00330033}[int(c.source)];
    EXPECT_EQ(expected, value);
    EXPECT_EQ(c.source == Source::Card ? 1u : 0u, kit.Count(kReadBinary));
    EXPECT_TRUE(kit.token->CounterHeld());
    EXPECT_EQ(expected, kit.token->CounterMirror());
    if (c.source == Source::Card) {
        EXPECT_EQ(1, Area()->m_cacheCounterValid);
        EXPECT_EQ(0x00330033u, Area()->m_cacheCounter);
    }
}

// In memory, a held mirror wins even over a valid shared copy, and an unheld one goes straight to
// the card. Out of memory, a valid shared copy wins over the mirror. fromCard always reads the
// card, and every read leaves the token holding its answer.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadSource,
    ::testing::Values(
        SourceCase{"OwnCopyWhileInMemory", true, true, true, false, Source::Token},  // even when others moved on
        SourceCase{"NeverSharedWhileInMemory", true, false, true, false, Source::Card},
        SourceCase{"SharedOverOwn", false, true, true, false, Source::Shared},
        SourceCase{"Shared", false, false, true, false, Source::Shared},
        SourceCase{"OwnWithoutSharedReadsCard", false, true, false, false, Source::Card},
        SourceCase{"NothingHeld", false, false, false, false, Source::Card},
        SourceCase{"FromCardInMemory", true, true, true, true, Source::Card},
        SourceCase{"FromCard", false, true, true, true, Source::Card}),
    RowName());

// Refused once, the write is retried behind the second transport key; refused twice, it fails, mirrors unchanged.
TEST_F(CacheCounter, WriteRetriedOnceBehindTheSecondTransportKey)
{
    // One refusal is absorbed by retrying after the second transport key. With two refusals the
    // write fails before either the mirror or the shared copy changes.
    kit.SetCounterFile({0, 0, 0, 0, 0, 0, 0, 0});
    kit.VerifyUser();
    RefuseUpdates(1);
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->WriteCacheCounter(0x00050005); }));
    EXPECT_EQ(1, kit.token->calls.secondKeys);
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0x05, 0, 0x05, 0}), kit.CounterFile());
    EXPECT_EQ(0x00050005u, Area()->m_cacheCounter);
    kit.token->SetCounterMirror(0x00010001, true);
    RefuseUpdates(2);
    EXPECT_NE(CKR_OK, Rv([&] { kit.token->WriteCacheCounter(0x00020002); }));
    EXPECT_EQ(0x00010001u, kit.token->CounterMirror());
    EXPECT_EQ(0x00050005u, Area()->m_cacheCounter);
}

// Nothing verified, the backup is refused and the counter still answered; after the PINs a missing file is made.
TEST_F(CacheCounter, BackupCreatesAMissingBackupFileAndAnswersTheCounter)
{
    // Before any verification the backup write is refused, yet the counter read from the card is
    // still returned.
    kit.SetCounterFile({0, 0, 0, 0, 0x09, 0, 0x09, 0});
    unsigned long value = 1;
    EXPECT_EQ(CKR_OK, Rv([&] { value = kit.token->BackupCacheCounter(); }));
    EXPECT_EQ(0x00090009u, value);
    ASSERT_EQ(nullptr, kit.RoleFile(17));  // a personalised card has none yet
    kit.VerifyUser();
    kit.VerifySo();
    EXPECT_EQ(0x00090009u, kit.token->BackupCacheCounter());
    ASSERT_NE(nullptr, kit.RoleFile(17));
    // The backup holds only the four counter bytes, without the leading bytes of the counter file.
    EXPECT_EQ((Bytes{0x09, 0, 0x09, 0}), kit.RoleFile(17)->content);
}

TEST_F(CacheCounter, MemoryCounterStartAndEndNeedTheCardAndRunInATransaction)
{
    kit.token->StartUsingMemoryCacheCounter();
    EXPECT_TRUE(kit.token->UseMemory());
    kit.token->EndUsingMemoryCacheCounter();
    EXPECT_FALSE(kit.token->UseMemory());
    // Each of start and end opens and closes its own card transaction.
    EXPECT_EQ(2, kit.token->calls.cardBegins);
    EXPECT_EQ(2, kit.token->calls.cardEnds);
    kit.slot.SetTokenPresent(false);
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, Rv([&] { kit.token->StartUsingMemoryCacheCounter(); }));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, Rv([&] { kit.token->EndUsingMemoryCacheCounter(); }));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, Rv([&] { kit.token->RefreshCacheCounterFromCard(); }));
}

// A refresh overrides the in-memory mirror and updates the shared copy. A read failing on a
// too-short file still returns OK, and it leaves begins equal to ends, with the token takeable
// again within two seconds.
TEST_F(CacheCounter, RefreshRereadsTheCardAndEndsItsTransactionAfterAFailedRead)
{
    kit.SetCounterFile({0, 0, 0, 0, 0x44, 0, 0x44, 0});
    kit.token->SetUseMemory(true);
    kit.token->SetCounterMirror(0x00010001, true);
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->RefreshCacheCounterFromCard(); }));
    EXPECT_EQ(0x00440044u, kit.token->CounterMirror());
    EXPECT_EQ(0x00440044u, Area()->m_cacheCounter);
    kit.SetCounterFile({0, 0});  // too short to read
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->RefreshCacheCounterFromCard(); }));
    EXPECT_EQ(kit.token->calls.cardBegins, kit.token->calls.cardEnds);
    EXPECT_TRUE(CanTakeWithin(*kit.token, true, 2000ms));
}

// Another holder of the area's lock keeps the writer out of the shared copy until it lets go.
TEST_F(SharedCopies, WrittenUnderTheSharedAreasLock)
{
    // The test holds the shared area's lock. The writer must not finish within 200 ms or mark the
    // shared copy valid, and it must complete within 5 s once the lock is freed.
    kit.SetCounterFile({0, 0, 0, 0, 0, 0, 0, 0});
    kit.VerifyUser();
    TokenDouble& token = *kit.token;
    kit.token->Shared().Lock();
    auto written = std::async(std::launch::async, [&token] { token.WriteCacheCounter(0x00070007); });
    EXPECT_EQ(std::future_status::timeout, written.wait_for(200ms));
    EXPECT_EQ(0, Area()->m_cacheCounterValid);
    kit.token->Shared().Free();
    ASSERT_EQ(std::future_status::ready, written.wait_for(5000ms));
    written.get();
    EXPECT_EQ(1, Area()->m_cacheCounterValid);
    EXPECT_EQ(0x00070007u, Area()->m_cacheCounter);
}

}  // namespace
}  // namespace TestSupport
