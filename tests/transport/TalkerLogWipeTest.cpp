// The talker's log holds plain commands and unwrapped replies (a PIN here):
// every way its bytes are given up (read out, the buffer replaced or turned
// off, the talker destroyed) leaves that storage zero before it is reused or
// freed. Watched through the talker's wipe observer, which sees the storage
// itself at that moment.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cnslib/transport/CardCommands.h"
#include "tests/support/CardKit.h"

namespace {

struct Seen { std::size_t size; bool allZero; };
std::vector<Seen> g_seen;

void Observe(const unsigned char* bytes, std::size_t size)
{
    bool zero = true;
    for (std::size_t i = 0; i < size; ++i)
        zero = zero && bytes[i] == 0;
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

// A talker with a 4000-byte log that has seen a VERIFY with the user PIN,
// plain and under secure messaging; returns the bytes logged.
unsigned int VerifyLogged(TestSupport::CardKit& k)
{
    k.card().loadSmKeys(CardSim::Card::testSmKeys(), 16);  // the talker's wrapping alone
    CNSLib::PcscTalker& talker = k.talker();
    CardSim::Bytes keys = CardSim::Card::testSmKeys();
    talker.CNSSetSecureMessagingKeys(keys.data(), 16, 0, false);
    talker.CNSSetCnsCieMode(1);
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
    // wholeBuffer: the whole 4000 bytes seen, else the part read out
    const struct { const char* name; void (*giveUp)(Kit&); bool wholeBuffer; } rows[] = {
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
