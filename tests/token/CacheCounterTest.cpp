// The cache counter: its arithmetic, its bytes in the card file, where a
// read is answered from, the retry behind the transport key, the backup,
// and the shared copies written under the shared area's own lock.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/TokenDouble.h"

namespace TestSupport {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kUpdateBinary = 0xD6;
constexpr uint8_t kReadBinary = 0xB0;

struct IncrementCase {
    unsigned long before;
    unsigned long after;
};

class Increment : public ::testing::TestWithParam<IncrementCase> {};

TEST_P(Increment, HalvesAdvanceWithoutCarry)
{
    TokenKit kit{TokenKit::Unrecognised()};
    unsigned long value = GetParam().before;
    kit.token->IncrementCacheCounter(value);
    EXPECT_EQ(GetParam().after, value);
}

INSTANTIATE_TEST_SUITE_P(Table, Increment,
                         ::testing::Values(IncrementCase{0x00000000, 0x00010001},
                                           IncrementCase{0x00010001, 0x00020002},
                                           IncrementCase{0x0000FFFF, 0x00010000},
                                           IncrementCase{0xFFFF0000, 0x00000001},
                                           IncrementCase{0xFFFFFFFF, 0x00000000},
                                           IncrementCase{0x1234ABCD, 0x1235ABCE},
                                           IncrementCase{0x100000005UL, 0x00010006}));  // bits above 31 dropped

TEST(CacheCounterFile, CounterStoredLeastSignificantByteFirstAtOffsetFour)
{
    TokenKit kit{TokenKit::Unrecognised()};
    kit.SetCounterFile({0xEE, 0xEE, 0xEE, 0x07, 0, 0, 0, 0});
    kit.VerifyUser();
    kit.token->WriteCacheCounter(0x01020304);
    EXPECT_EQ((Bytes{0xEE, 0xEE, 0xEE, 0x07, 0x04, 0x03, 0x02, 0x01}), kit.CounterFile());
    // Read back from the card, not from a mirror.
    kit.token->SetCounterMirror(0, false);
    kit.token->Shared().Area()->m_cacheCounterValid = 0;
    unsigned long value = 0;
    kit.token->ReadCacheCounter(value, true);
    EXPECT_EQ(0x01020304u, value);
}

TEST(CacheCounterFile, PinFreshnessAtOffsetThree)
{
    TokenKit kit{TokenKit::Unrecognised()};
    kit.SetCounterFile({0, 0, 0, 0x2A, 0x01, 0, 0x01, 0});
    unsigned char freshness = 0;
    kit.token->ReadPinFreshness(freshness);
    EXPECT_EQ(0x2A, freshness);
    EXPECT_EQ(1, kit.token->Shared().Area()->m_pinFreshnessValid);
    kit.VerifyUser();
    kit.token->WritePinFreshness(0x00);
    EXPECT_EQ((Bytes{0, 0, 0, 0x00, 0x01, 0, 0x01, 0}), kit.CounterFile());
    // The shared copy answers now: no card read.
    kit.card.clearCommandLog();
    kit.token->ReadPinFreshness(freshness);
    EXPECT_EQ(0, freshness);
    EXPECT_EQ(0u, kit.Count(kReadBinary));
}

TEST(CacheCounterFile, ShortCounterFileIsADeviceError)
{
    TokenKit kit{TokenKit::Unrecognised()};
    kit.SetCounterFile({0, 0, 0, 0, 0x05, 0x06});
    unsigned long value = 77;
    EXPECT_EQ(CKR_DEVICE_ERROR, Rv([&] { kit.token->ReadCacheCounter(value, true); }));
    EXPECT_FALSE(kit.token->CounterHeld());
}

// Where ReadCacheCounter(…, fromCard) takes its answer from.
enum class Source { Token, Shared, Card };

struct SourceCase {
    bool useMemory;
    bool tokenHeld;
    bool sharedHeld;
    bool fromCard;
    Source source;
};

class ReadSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(ReadSource, AnswerAndMirrorsAfter)
{
    const SourceCase c = GetParam();
    TokenKit kit{TokenKit::Unrecognised()};
    kit.SetCounterFile({0, 0, 0, 0, 0x33, 0, 0x33, 0});  // card: 0x00330033
    kit.token->SetUseMemory(c.useMemory);
    kit.token->SetCounterMirror(0x00110011, c.tokenHeld);
    kit.token->Shared().Area()->m_cacheCounter = 0x00220022;
    kit.token->Shared().Area()->m_cacheCounterValid = c.sharedHeld ? 1 : 0;
    kit.card.clearCommandLog();

    unsigned long value = 0;
    kit.token->ReadCacheCounter(value, c.fromCard);
    const unsigned long expected = c.source == Source::Token ? 0x00110011 : c.source == Source::Shared ? 0x00220022
                                                                                                         : 0x00330033;
    EXPECT_EQ(expected, value);
    EXPECT_EQ(c.source == Source::Card ? 1u : 0u, kit.Count(kReadBinary));
    EXPECT_TRUE(kit.token->CounterHeld());
    EXPECT_EQ(expected, kit.token->CounterMirror());
    if (c.source == Source::Card) {
        EXPECT_EQ(1, kit.token->Shared().Area()->m_cacheCounterValid);
        EXPECT_EQ(0x00330033u, kit.token->Shared().Area()->m_cacheCounter);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadSource,
    ::testing::Values(
        // use memory, token held, shared held, from card -> source
        SourceCase{true, true, true, false, Source::Token},   // the token's own copy, even when others moved on
        SourceCase{true, false, true, false, Source::Card},   // never the shared copy while trusting memory
        SourceCase{false, true, true, false, Source::Shared},
        SourceCase{false, false, true, false, Source::Shared},
        SourceCase{false, true, false, false, Source::Card},
        SourceCase{false, false, false, false, Source::Card},
        SourceCase{true, true, true, true, Source::Card},
        SourceCase{false, true, true, true, Source::Card}));

TEST(WriteCacheCounter, RetriedOnceBehindTheSecondTransportKey)
{
    TokenKit kit{TokenKit::Unrecognised()};
    kit.SetCounterFile({0, 0, 0, 0, 0, 0, 0, 0});
    kit.VerifyUser();
    kit.card.injectFault(CardSim::Fault::statusWord(0x6982, kUpdateBinary));
    kit.token->WriteCacheCounter(0x00050005);
    EXPECT_EQ(1, kit.token->calls.secondKeys);
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0x05, 0, 0x05, 0}), kit.CounterFile());
    EXPECT_EQ(0x00050005u, kit.token->Shared().Area()->m_cacheCounter);
}

TEST(WriteCacheCounter, SecondFailurePassesOnAndMirrorsStay)
{
    TokenKit kit{TokenKit::Unrecognised()};
    kit.SetCounterFile({0, 0, 0, 0, 0, 0, 0, 0});
    kit.token->SetCounterMirror(0x00010001, true);
    kit.card.injectFault(CardSim::Fault::statusWord(0x6982, kUpdateBinary));
    kit.card.injectFault(CardSim::Fault::statusWord(0x6982, kUpdateBinary));
    EXPECT_NE(CKR_OK, Rv([&] { kit.token->WriteCacheCounter(0x00020002); }));
    EXPECT_EQ(0x00010001u, kit.token->CounterMirror());
}

TEST(BackupCacheCounter, CreatesAMissingBackupFileAndAnswersTheCounter)
{
    TokenKit kit{TokenKit::Unrecognised()};
    kit.SetCounterFile({0, 0, 0, 0, 0x09, 0, 0x09, 0});
    kit.VerifyUser();
    kit.VerifySo();
    const CnsLayout::Role* backup = CnsLayout::FindRole(17);
    ASSERT_EQ(nullptr, kit.RoleFile(17));  // a personalised card has none yet
    EXPECT_EQ(0x00090009u, kit.token->BackupCacheCounter());
    CardSim::CardFile* file = kit.card.state().find(CnsLayout::FullPath(*backup));
    ASSERT_NE(nullptr, file);
    EXPECT_EQ((Bytes{0x09, 0, 0x09, 0}), file->content);
}

TEST(BackupCacheCounter, ReportsNothingWhenTheCardRefusesEverything)
{
    TokenKit kit{TokenKit::Unrecognised()};
    kit.SetCounterFile({0, 0, 0, 0, 0x09, 0, 0x09, 0});
    // No PIN verified: the backup cannot be written or created.
    unsigned long value = 1;
    EXPECT_EQ(CKR_OK, Rv([&] { value = kit.token->BackupCacheCounter(); }));
    EXPECT_EQ(0x00090009u, value);
}

TEST(MemoryCacheCounter, StartAndEndNeedTheCardAndRunInATransaction)
{
    TokenKit kit{TokenKit::Unrecognised()};
    kit.token->StartUsingMemoryCacheCounter();
    EXPECT_TRUE(kit.token->UseMemory());
    kit.token->EndUsingMemoryCacheCounter();
    EXPECT_FALSE(kit.token->UseMemory());
    EXPECT_EQ(2, kit.token->calls.cardBegins);
    EXPECT_EQ(2, kit.token->calls.cardEnds);
    kit.slot.SetTokenPresent(false);
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, Rv([&] { kit.token->StartUsingMemoryCacheCounter(); }));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, Rv([&] { kit.token->EndUsingMemoryCacheCounter(); }));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, Rv([&] { kit.token->RefreshCacheCounterFromCard(); }));
}

TEST(RefreshCacheCounterFromCard, RereadsTheCardAndEndsItsTransactionAfterAFailedRead)
{
    TokenKit kit{TokenKit::Unrecognised()};
    kit.SetCounterFile({0, 0, 0, 0, 0x44, 0, 0x44, 0});
    kit.token->SetUseMemory(true);
    kit.token->SetCounterMirror(0x00010001, true);
    kit.token->RefreshCacheCounterFromCard();
    EXPECT_EQ(0x00440044u, kit.token->CounterMirror());
    EXPECT_EQ(0x00440044u, kit.token->Shared().Area()->m_cacheCounter);

    kit.SetCounterFile({0, 0});  // too short to read
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->RefreshCacheCounterFromCard(); }));
    EXPECT_EQ(kit.token->calls.cardBegins, kit.token->calls.cardEnds);
    EXPECT_TRUE(TestSupport::CanTakeWithin(*kit.token, true, 2000ms));
}

TEST(SharedCopies, WrittenUnderTheSharedAreasLock)
{
    TokenKit kit{TokenKit::Unrecognised()};
    kit.SetCounterFile({0, 0, 0, 0, 0, 0, 0, 0});
    kit.VerifyUser();
    TokenDouble& token = *kit.token;
    // Another holder of the area's lock keeps the writer out of the shared
    // copy until it lets go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    std::thread holder([&] {
        CLocker hold(kit.token->Shared());
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    auto written = std::async(std::launch::async, [&token] { token.WriteCacheCounter(0x00070007); });
    EXPECT_EQ(std::future_status::timeout, written.wait_for(200ms));
    EXPECT_EQ(0, kit.token->Shared().Area()->m_cacheCounterValid);
    release.set_value();
    holder.join();
    ASSERT_EQ(std::future_status::ready, written.wait_for(5000ms));
    written.get();
    EXPECT_EQ(1, kit.token->Shared().Area()->m_cacheCounterValid);
    EXPECT_EQ(0x00070007u, kit.token->Shared().Area()->m_cacheCounter);
}

}  // namespace
}  // namespace TestSupport
