// The per-command secure-messaging preparation: what goes to the card before
// the command for each mode, in which order, and what a refusal does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "cardcmd_FakeTalker.h"
#include "cardcmd_Table.h"
#include "cnslib/transport/CardCommandFrame.h"
#include "cnslib/transport/CardCommands.h"

using namespace cardcmd_test;

namespace {

const char kChallenge[] = "0102030405060708";
const char kGetChallenge[] = "00840000000008";
const char kSelectMF[] = "00A40000";

// The GIVE RANDOM request and the random given to the talker must agree,
// hold 8 bytes and no zero byte.
void CheckRandom(const std::string& request, const std::string& event)
{
    ASSERT_EQ(request.rfind("80860000000008", 0), 0u) << request;
    const std::string random = request.substr(14);
    ASSERT_EQ(random.size(), 16u);
    EXPECT_EQ(event, "random " + random);
    for (unsigned char b : Hex(random))
        EXPECT_NE(b, 0) << random;
}

}  // namespace

TEST(CardCommandSecureMessaging, EveryModePreparesInOrder)
{
    for (unsigned mode = 0; mode <= 0x0F; ++mode) {
        SCOPED_TRACE(mode);
        FakeTalker talker;
        talker.smOn = true;  // left on by an earlier command
        if (mode & 0x02)
            talker.answer(std::string(kChallenge) + "9000");
        if (mode & 0x08)
            talker.answer("9000");
        talker.answer("9000");
        unsigned short sw = 0;
        ASSERT_EQ(CNSCardSelectMF(&talker, static_cast<unsigned char>(mode), &sw), 0);
        EXPECT_EQ(sw, 0x9000);

        const auto& ev = talker.events;
        size_t i = 0;
        ASSERT_GT(ev.size(), i);
        EXPECT_EQ(ev[i++], "end");
        if (mode & 0x02) {
            // The challenge is fetched before the random is given.
            ASSERT_GT(ev.size(), i + 1);
            EXPECT_EQ(ev[i++], std::string("tx ") + kGetChallenge);
            EXPECT_EQ(ev[i++], std::string("challenge ") + kChallenge);
        }
        if (mode & 0x08) {
            ASSERT_GT(ev.size(), i + 1);
            CheckRandom(ev[i].substr(3), ev[i + 1]);
            i += 2;
        }
        if (mode != 0) {
            ASSERT_GT(ev.size(), i);
            char start[16];
            std::snprintf(start, sizeof start, "start %02X", mode);
            EXPECT_EQ(ev[i++], start);  // with the flag false
        }
        ASSERT_EQ(ev.size(), i + 1);
        EXPECT_EQ(ev[i], std::string("tx ") + kSelectMF);
        EXPECT_EQ(talker.smOn, mode != 0);
    }
}

TEST(CardCommandSecureMessaging, RefusedChallengeStopsBeforeTheCommand)
{
    for (unsigned char mode : {0x02, 0x03, 0x0A, 0x0B, 0x0F}) {
        SCOPED_TRACE(int(mode));
        FakeTalker talker;
        talker.answer("6D00");
        unsigned short sw = 0;
        EXPECT_EQ(CNSCardSelectMF(&talker, mode, &sw), 0);
        EXPECT_EQ(sw, 0x6D00);
        // No random given, nothing started, the command not sent.
        EXPECT_EQ(talker.events, (std::vector<std::string>{"end", std::string("tx ") + kGetChallenge}));
        EXPECT_FALSE(talker.smOn);
    }
}

TEST(CardCommandSecureMessaging, RefusedRandomLeavesSecureMessagingOnButSendsNothing)
{
    FakeTalker talker;
    talker.answer("6A80");
    unsigned short sw = 0;
    EXPECT_EQ(CNSCardSelectMF(&talker, 0x08, &sw), 0);
    EXPECT_EQ(sw, 0x6A80);
    ASSERT_EQ(talker.events.size(), 4u);
    EXPECT_EQ(talker.events[0], "end");
    CheckRandom(talker.events[1].substr(3), talker.events[2]);
    EXPECT_EQ(talker.events[3], "start 08");
    EXPECT_TRUE(talker.smOn);
    EXPECT_EQ(talker.transmitted().size(), 1u);

    // The next command's preparation ends it again.
    talker.events.clear();
    EXPECT_EQ(CNSCardSelectMF(&talker, 0, &sw), 0);
    EXPECT_EQ(talker.events, (std::vector<std::string>{"end", std::string("tx ") + kSelectMF}));
    EXPECT_FALSE(talker.smOn);
}

TEST(CardCommandSecureMessaging, FailuresDuringPreparation)
{
    struct Case {
        const char* what;
        unsigned char mode;
        std::function<void(FakeTalker&)> script;
        int rc;
        unsigned short sw;
        size_t requests;
    };
    const Case cases[] = {
        {"challenge not transmitted", 0x02, [](FakeTalker& t) { t.fail(0x80100016); }, 18, 0x9000, 1},
        {"random not transmitted", 0x0A,
         [](FakeTalker& t) {
             t.answer(std::string(kChallenge) + "9000");
             t.fail(0x80100016);
         },
         18, 0x9000, 2},
        {"challenge reply without status", 0x02, [](FakeTalker& t) { t.answer("90"); }, 20, 0x9000, 1},
        {"random reply without status", 0x08, [](FakeTalker& t) { t.answer("6A"); }, 20, 0x9000, 1},
        {"reader gone", 0x02,
         [](FakeTalker& t) { t.raise([] { throw CNSLib::ReaderNotOpenError(); }); }, 9, 0x9000, 1},
        {"challenge longer than asked", 0x02,
         [](FakeTalker& t) { t.answer(std::string(kChallenge) + "09 9000"); }, 27, 0x9000, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakeTalker talker;
        k.script(talker);
        unsigned short sw = 0;
        EXPECT_EQ(CNSCardSelectMF(&talker, k.mode, &sw), k.rc);
        EXPECT_EQ(sw, k.sw);
        EXPECT_EQ(talker.requests.size(), k.requests);  // the command itself never went
        EXPECT_FALSE(talker.smOn);
    }
}

TEST(CardCommandSecureMessaging, PrepareChecksItsArguments)
{
    FakeTalker talker;
    unsigned short sw = 0;
    EXPECT_EQ(PrepareSecureMessaging(nullptr, 0x0B, &sw), 16);
    EXPECT_EQ(PrepareSecureMessaging(nullptr, 0x0B, nullptr), 16);
    EXPECT_EQ(PrepareSecureMessaging(&talker, 0x0B, nullptr), 17);
    EXPECT_TRUE(talker.events.empty());
    EXPECT_EQ(PrepareSecureMessaging(&talker, 0, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(talker.events, std::vector<std::string>{"end"});
}

// The two functions outside the frame neither end nor start secure
// messaging: they go out as the talker stands.
TEST(CardCommandSecureMessaging, EraseCardAndGetChallengeLeaveTheTalkerAsItIs)
{
    FakeTalker talker;
    talker.smOn = true;
    talker.smMode = 0x0B;
    unsigned short sw = 0;
    EXPECT_EQ(CNSCardEraseCard(&talker, &sw), 0);
    unsigned char challenge[8];
    unsigned int len = 8;
    talker.answer(std::string(kChallenge) + "9000");
    EXPECT_EQ(QORCardGetChallenge(&talker, challenge, &len, &sw), 0);
    EXPECT_EQ(talker.events,
              (std::vector<std::string>{"tx 00E40000", std::string("tx ") + kGetChallenge}));
    EXPECT_TRUE(talker.smOn);
}

TEST(CardCommandSecureMessaging, CardChallengeTooLongIsRefusedNotOverrun)
{
    // Asked for 8, the card sends 12: only 8 are written, code 27.
    FakeTalker talker;
    talker.answer("0102030405060708 090A0B0C 9000");
    unsigned char buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    unsigned int len = 8;
    unsigned short sw = 0;
    EXPECT_EQ(QORCardGetChallenge(&talker, buffer, &len, &sw), 27);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(ToHex(buffer, 8), kChallenge);
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(buffer[i], 0xEE);
}

TEST(CardCommandSecureMessaging, GetChallengeLengths)
{
    struct Case {
        unsigned int length;
        int rc;
        const char* wire;  // empty: nothing sent
    };
    const Case cases[] = {
        {0, 17, ""},  {256, 17, ""},        {0xFFFFFFFF, 17, ""},
        {1, 0, "00840000000001"}, {255, 0, "008400000000FF"}, {8, 0, kGetChallenge},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.length);
        FakeTalker talker;
        talker.answer("9000");
        std::vector<unsigned char> buffer(300);
        unsigned int len = k.length;
        unsigned short sw = 0;
        EXPECT_EQ(QORCardGetChallenge(&talker, buffer.data(), &len, &sw), k.rc);
        if (*k.wire) {
            EXPECT_EQ(talker.transmitted(), std::vector<std::string>{k.wire});
            EXPECT_EQ(len, 0u);  // the card sent no data
        } else {
            EXPECT_TRUE(talker.events.empty());
            EXPECT_EQ(len, k.length);
        }
    }
    // Fewer bytes than asked: the count received.
    FakeTalker talker;
    talker.answer("AABB 9000");
    unsigned char buffer[8];
    unsigned int len = 8;
    unsigned short sw = 0;
    EXPECT_EQ(QORCardGetChallenge(&talker, buffer, &len, &sw), 0);
    EXPECT_EQ(len, 2u);
    // Copied whatever the status word says.
    talker.answer("CCDD 6A86");
    len = 8;
    EXPECT_EQ(QORCardGetChallenge(&talker, buffer, &len, &sw), 0);
    EXPECT_EQ(sw, 0x6A86);
    EXPECT_EQ(ToHex(buffer, len), "CCDD");
}

// The host random comes from the kernel generator: unaffected by the
// process's rand() state, fresh for every command, never a zero byte.
TEST(CardCommandSecureMessaging, HostRandomIsFreshAndNonZero)
{
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        std::srand(1);  // what a time-seeded rand() would give two calls in one second
        FakeTalker talker;
        unsigned short sw = 0;
        ASSERT_EQ(CNSCardSelectMF(&talker, 0x08, &sw), 0);
        ASSERT_EQ(talker.events.size(), 5u);
        CheckRandom(talker.events[1].substr(3), talker.events[2]);
        seen.insert(talker.events[2]);
    }
    EXPECT_EQ(seen.size(), 16u);
}

TEST(CardCommandSecureMessaging, FillRandomNonZeroNeverYieldsZero)
{
    std::vector<unsigned char> buffer(1 << 16, 0);
    FillRandomNonZero(buffer.size(), buffer.data());
    size_t counts[256] = {};
    for (unsigned char b : buffer)
        ++counts[b];
    EXPECT_EQ(counts[0], 0u);
    // Every other value shows up: the zeros were redrawn, not replaced by a
    // constant.
    for (int v = 1; v < 256; ++v)
        EXPECT_GT(counts[v], 0u) << v;
    FillRandomNonZero(0, nullptr);  // nothing asked, nothing done
}
