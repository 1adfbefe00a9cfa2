// The talker over the simulated card with the same test keys on both sides: every short read under every
// secure-messaging mode, on short-only and extended cards, gives exactly what was asked; and the talker's log
// (plain commands, unwrapped replies: a PIN here) is left zero however its bytes are given up.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cnslib/transport/CardCommands.h"
#include "tests/support/CardKit.h"

namespace {

void ArmSecureMessaging(TestSupport::CardKit& k)
{
    CardSim::Bytes keys = CardSim::Card::testSmKeys();
    k.card().loadSmKeys(keys, 16);
    k.talker().CNSSetSecureMessagingKeys(keys.data(), 16, 0, false);
    k.talker().CNSSetCnsCieMode(1);
}

struct CardKind { const char* name; CardSim::Personality (*personality)(); bool shortApdus; };

class EveryShortRead : public ::testing::TestWithParam<CardKind> {};

TEST_P(EveryShortRead, UnderEveryModeGivesExactlyWhatWasAsked)
{
    CardSim::Bytes content(300);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 13 + 5);
    TestSupport::CardKit k(GetParam().personality(), [&](CardSim::Card& c) { c.withState([&](CardSim::CardState& s) { s.mf->addEF(0x2E01, content); }); });
    ASSERT_EQ(GetParam().shortApdus, k.talker().IsUsingShortApdus());
    ArmSecureMessaging(k);
    unsigned short sw = 0;
    ASSERT_EQ(0, CNSCardSelect(k.t(), 0, 0x2E01, nullptr, nullptr, &sw));
    ASSERT_EQ(0x9000, sw);
    int failures = 0;
    // Every combination of the four protection bits, and two with the empty-81 bit.
    for (unsigned char mode : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x12, 0x1B}) {
        k.card().setSmEncryptReplies((mode & 0x04) != 0);
        for (unsigned short n = 1; n <= 255; ++n) {
            const unsigned short offset = n % 29;
            std::vector<unsigned char> out(256, 0xEE);
            unsigned int len = n;
            sw = 0;
            const int rc = CNSCardReadBinary(k.t(), mode, offset, n, out.data(), &len, &sw);
            const bool ok = rc == 0 && sw == 0x9000 && len == n &&
                            std::equal(out.begin(), out.begin() + n, content.begin() + offset) && out[n] == 0xEE;
            if (!ok && ++failures <= 20)
                ADD_FAILURE() << "mode " << std::hex << int(mode) << std::dec << ", " << n << " bytes: rc " << rc << ", sw " << std::hex << sw << std::dec << ", length " << len;
        }
    }
    EXPECT_EQ(0, failures);
}

INSTANTIATE_TEST_SUITE_P(Cards, EveryShortRead,
                         ::testing::Values(CardKind{"ShortOnly", &CardSim::Personality::shortOnly, true},
                                           CardKind{"Extended", &CardSim::Personality::extended, false}),
                         [](const ::testing::TestParamInfo<CardKind>& info) { return std::string(info.param.name); });

struct Seen { std::size_t size; bool allZero; };
std::vector<Seen> g_seen;

void Observe(const unsigned char* bytes, std::size_t size)
{
    bool zero = true;
    for (std::size_t i = 0; i < size; ++i) zero = zero && bytes[i] == 0;
    g_seen.push_back({size, zero});
}

class LogWipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen.clear();
        CNSLib::PcscTalker::SetLogWipeObserver(&Observe);
    }
    void TearDown() override { CNSLib::PcscTalker::SetLogWipeObserver(nullptr); }
};

// A 4000-byte log that has seen a VERIFY with the user PIN, plain and under SM; returns the bytes logged.
unsigned int VerifyLogged(TestSupport::CardKit& k)
{
    ArmSecureMessaging(k);
    CNSLib::PcscTalker& talker = k.talker();
    talker.setLogBuffer(4000);
    unsigned char pin[] = {'1', '2', '3', '4', '5'};
    unsigned short sw = 0;
    for (unsigned char mode : {0x00, 0x0B}) {
        EXPECT_EQ(0, CNSCardVerifyPIN(k.t(), mode, 0x10, pin, sizeof pin, true, &sw));
        EXPECT_EQ(0x9000, sw);
    }
    unsigned int length = 0;
    talker.getLogBuffer(nullptr, &length);
    return length;
}

TEST_F(LogWipe, EveryWayTheLogIsGivenUpLeavesItsStorageZero)
{
    using Kit = std::unique_ptr<TestSupport::CardKit>;
    const struct { const char* name; void (*giveUp)(Kit&); bool wholeBuffer; } rows[] = {  // else the part read
        {"read out", [](Kit& t) {
             std::vector<unsigned char> out(4000);
             unsigned int len = 4000;
             t->talker().getLogBuffer(out.data(), &len);
             const std::string text(out.begin(), out.begin() + len);
             EXPECT_NE(std::string::npos, text.find("31 32 33 34 35 FF FF FF")) << text;  // the PIN was there
         }, false},
        {"replaced by a larger one", [](Kit& t) { t->talker().setLogBuffer(8000); }, true},
        {"replaced by a smaller one", [](Kit& t) { t->talker().setLogBuffer(100); }, true},
        {"turned off", [](Kit& t) { t->talker().setLogBuffer(0); }, true},
        {"talker destroyed", [](Kit& t) { t.reset(); }, true},
    };
    for (const auto& row : rows) {
        auto talker = std::make_unique<TestSupport::CardKit>();
        const unsigned int logged = VerifyLogged(*talker);
        ASSERT_GT(logged, 100u) << row.name;
        g_seen.clear();
        row.giveUp(talker);
        ASSERT_EQ(1u, g_seen.size()) << row.name;
        EXPECT_EQ(row.wholeBuffer ? 4000u : logged, g_seen[0].size) << row.name;
        EXPECT_TRUE(g_seen[0].allZero) << row.name;
        g_seen.clear();
        talker.reset();
        // After a read-out the empty log still goes whole when the talker does.
        if (!row.wholeBuffer) {
            ASSERT_EQ(1u, g_seen.size()) << row.name;
            EXPECT_EQ(4000u, g_seen[0].size);
            EXPECT_TRUE(g_seen[0].allZero);
        }
    }
}

}  // namespace
