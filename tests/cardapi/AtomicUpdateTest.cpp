// Atomic rewrites interrupted after every write the card serves: the card
// is pulled right after its k-th write, a new card API reads the file back,
// and finds the old content or the new one, never a mixture. Beside them,
// card replies and card states that would otherwise escape as a foreign
// exception or leave a directory stuck: each is a ckExcept, or settled.
#include "tests/support/CardKit.h"

#include "cnslib/apdu/CNSErrors.h"

using namespace TestSupport;
using CardSim::Bytes;

namespace {

const CnsLayout::Path kPrivate{CnsLayout::kTokenDF, CnsLayout::kPrivateDF};
constexpr uint16_t kTarget = 0x0405;
const CnsLayout::Path kJournal{CnsLayout::kTokenDF, CnsLayout::kPrivateDF, CnsLayout::kUpdateJournalEF};

struct AtomicCase {
    const char* card;
    size_t size;  // of the file
    uint16_t offset;
    uint16_t length;
};

bool IsWrite(const CardSim::LoggedCommand& c)
{
    return c.plain.size() > 1 && (c.plain[1] == 0xD6 || c.plain[1] == 0xE0 || c.plain[1] == 0xE4);
}

// The switch: the journal's header written with its committed state.
bool IsSwitch(const CardSim::LoggedCommand& c)
{
    const Bytes& p = c.plain;
    const bool header = (p.size() == 12 && p[4] == 7) || (p.size() == 14 && p[6] == 7);
    return header && p[1] == 0xD6 && p[2] == 0 && p[3] == 0 && p[p.size() - 7] == 0xA5;
}

class AtomicUpdate : public ::testing::TestWithParam<AtomicCase> {};

TEST_P(AtomicUpdate, EveryInterruptionLeavesOldOrNew)
{
    const AtomicCase& c = GetParam();
    const FidInCNSPathDFFID target(kPrivate, kTarget);
    const Bytes oldContent = Pattern(c.size, 1), fresh = Pattern(c.length, 101);
    Bytes newContent = oldContent;
    std::copy(fresh.begin(), fresh.end(), newContent.begin() + c.offset);
    // A kit whose target file holds the old content, the user PIN verified.
    auto withOld = [&] {
        auto k = std::make_unique<CardKit>(CardSim::Personality::byName(c.card), DemoContent);
        k->addEF(kPrivate, kTarget, oldContent);
        k->verifyUser();
        k->take();
        return k;
    };
    auto update = [&](CardKit& k) {
        return Rv([&] { k.api().UpdateBinaryAtomically(target, c.offset, c.length, fresh.data()); });
    };
    // A run without interruption: how many writes, and which one switches.
    size_t writes = 0, switchAt = 0;
    {
        auto k = withOld();
        ASSERT_EQ(CKR_OK, update(*k));
        for (const auto& cmd : k->take()) {
            writes += IsWrite(cmd);
            if (!switchAt && IsWrite(cmd) && IsSwitch(cmd))
                switchAt = writes;
        }
        EXPECT_EQ(k->read(target, c.size), newContent);
    }
    const bool journalled = switchAt != 0;
    EXPECT_EQ(journalled, c.length > (std::string(c.card) == "short" ? 255 : 2048));
    EXPECT_TRUE(journalled || writes == 1u);
    const size_t decisive = journalled ? switchAt : 1;
    for (size_t k = 0; k <= writes; ++k) {
        SCOPED_TRACE("pulled after write " + std::to_string(k) + " of " + std::to_string(writes));
        auto kit = withOld();
        kit->card().stopAfterWrites(unsigned(k));
        EXPECT_EQ(update(*kit) == CKR_OK, k >= writes);
        // The card back in, a new card API; whatever the journal held is
        // settled: a second look changes nothing.
        for (int look = 0; look < 2; ++look) {
            kit->connect();
            EXPECT_EQ(kit->read(target, c.size), k >= decisive ? newContent : oldContent);
        }
        if (const CardSim::CardFile* j = kit->file(kJournal)) {
            EXPECT_EQ(j->content.at(0), 0x00);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, AtomicUpdate,
    ::testing::Values(AtomicCase{"extended", 600, 10, 500}, AtomicCase{"extended", 5000, 100, 4500},
                      AtomicCase{"short", 200, 0, 200}, AtomicCase{"short", 1200, 50, 1000}),
    [](const ::testing::TestParamInfo<AtomicCase>& i) {
        return std::string(i.param.card) + "_" + std::to_string(i.param.length);
    });

// The same card API after its own rewrite failed past the switch: its next
// access to the DF completes the rewrite.
TEST(AtomicUpdateSameApi, AFailedRewriteIsCompletedOnTheNextAccess)
{
    CardKit k(CardSim::Personality::shortOnly(), DemoContent);
    k.addEF(kPrivate, kTarget, Pattern(900, 1));
    k.verifyUser();
    const Bytes fresh = Pattern(900, 50);
    const FidInCNSPathDFFID target(kPrivate, kTarget);
    k.api().UpdateBinaryAtomically(target, 0, 900, fresh.data());  // makes the journal
    const Bytes again = Pattern(900, 77);
    k.card().stopAfterWrites(6);  // the 5 journal pieces and the switch
    EXPECT_EQ(CKR_DEVICE_ERROR,
              Rv([&] { k.api().UpdateBinaryAtomically(target, 0, 900, again.data()); }));
    k.card().clearFaults();
    try {
        k.inProcess().insertCard();
        k.inProcess().reconnect(2, 1);
    } catch (const CNSLib::Error& e) {
        FAIL() << e.message();
    }
    EXPECT_EQ(CKR_OK, k.verify(CardKit::UserPin(), CardSim::DemoCard::UserPinValue));
    EXPECT_EQ(k.read(target, 900), again);
}

// A SELECT answered 9000 without control information.
TEST(Mends, UnrecognisedControlInformationIsADeviceError)
{
    CardKit k(DemoContent);
    const struct {
        const char* what;
        std::function<void()> call;
    } rows[] = {
        {"GetFileSize", [&] { k.api().GetFileSize(CardKit::RoleFile(6)); }},
        {"ReadBinary",
         [&] {
             unsigned char b[8];
             unsigned short n = 8;
             k.api().ReadBinary(CardKit::RoleFile(6), 0, &n, b);
         }},
        {"GetFreeContigMemory", [&] { k.api().GetFreeContigMemory(); }},
        {"CanBeUnlocked", [&] { k.api().CanBeUnlocked(CardKit::UserPin()); }},
    };
    k.read(CardKit::RoleFile(6), 8);  // the DF's journal looked at once
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        k.card().clearFaults();
        k.card().injectFault(CardSim::Fault::statusWord(0x9000, 0xA4));
        if (std::string(r.what) == "CanBeUnlocked")  // its DF first, then the PIN
            k.card().injectFault(CardSim::Fault::statusWord(0x9000, 0xA4));
        EXPECT_EQ(CKR_DEVICE_ERROR, Rv(r.call));
    }
}

TEST(Mends, AnAtomicRewritePastTheEndIsRefusedBeforeTheSwitch)
{
    CardKit k(CardSim::Personality::shortOnly(), DemoContent);
    const Bytes old = Pattern(300, 1);
    k.addEF(kPrivate, 0x0408, old);
    k.verifyUser();
    k.take();
    const Bytes fresh = Pattern(400, 2);
    const FidInCNSPathDFFID file(kPrivate, 0x0408);
    EXPECT_EQ(CKR_DATA_LEN_RANGE,
              Rv([&] { k.api().UpdateBinaryAtomically(file, 0, 400, fresh.data()); }));
    EXPECT_EQ(k.count(0xD6), 0u);
    k.connect();
    EXPECT_EQ(k.read(file, 300), old);
}

TEST(Mends, AJournalWhoseFileIsGoneIsSettled)
{
    CardKit k(CardSim::Personality::shortOnly(), DemoContent);
    k.addEF(kPrivate, 0x0409, Pattern(600, 1));
    k.addEF(kPrivate, 0x040A, Pattern(10, 2));
    k.verifyUser();
    const Bytes fresh = Pattern(600, 3);
    const FidInCNSPathDFFID file(kPrivate, 0x0409);
    // The journal's create, its three pieces and the switch, then the card is pulled.
    k.card().stopAfterWrites(5);
    EXPECT_EQ(CKR_DEVICE_ERROR,
              Rv([&] { k.api().UpdateBinaryAtomically(file, 0, 600, fresh.data()); }));
    ASSERT_NE(k.file(kJournal), nullptr);
    EXPECT_EQ(k.file(kJournal)->content.at(0), 0xA5);
    k.card().withState([&](CardSim::CardState& s) {
        auto& kids = s.find(kPrivate)->children;
        kids.erase(
            std::find_if(kids.begin(), kids.end(), [](const auto& c) { return c->fid == 0x0409; }));
    });
    k.connect();
    EXPECT_EQ(k.read(FidInCNSPathDFFID(kPrivate, 0x040A), 10), Pattern(10, 2));
    EXPECT_EQ(k.file(kJournal)->content.at(0), 0x00);
}

}  // namespace
