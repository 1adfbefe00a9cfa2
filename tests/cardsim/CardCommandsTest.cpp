// The card model: raw commands in, replies out, over the default content (MF
// with EF 1000 of bytes 00..1F; DF 1100 "QOR-SIM-APP-01" with EF 1101
// written after PIN 10 and EF 1102 of 300 bytes read after PIN 10; PIN 10
// "12345", PIN 11 "87654321" in the MF, three tries each).
#include "Hex.h"

#include "cardsim/Card.h"

#include <gtest/gtest.h>

using CardSim::Bytes;
using CardSim::Card;
using CardSim::Fault;
using CardSim::Personality;
using CardSimTest::hex;
using CardSimTest::swOf;
using CardSimTest::toHex;

namespace {

struct Step {
    const char* command;
    const char* reply;  // exact reply in hex; null: check only status and length
    uint16_t sw;
    int length;  // reply length with status word; -1: not checked
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

const char kPin10[] = "3132333435FFFFFF";

void runScenario(Card& card, const Scenario& sc)
{
    int n = 0;
    for (const Step& st : sc.steps) {
        SCOPED_TRACE(std::string(sc.name) + " step " + std::to_string(n++) + ": " + st.command);
        const Bytes reply = card.transmit(hex(st.command));
        if (st.reply) {
            EXPECT_EQ(toHex(reply), toHex(hex(st.reply)));
        }
        EXPECT_EQ(swOf(reply), st.sw) << toHex(reply);
        if (st.length >= 0) {
            EXPECT_EQ(int(reply.size()), st.length);
        }
    }
}

TEST(CardCommands, Scenarios)
{
    const std::string selectPin10 = std::string("0020009008") + kPin10;
    const Scenario scenarios[] = {
        {"selection",
         {
             {"00A4000002 3F00", "9000", 0x9000, -1},
             {"00A40000", "9000", 0x9000, -1},
             {"00A4000002 1100", "9000", 0x9000, -1},
             {"00A4000002 1101", "9000", 0x9000, -1},
             {"00A4000002 1102", "9000", 0x9000, -1},
             {"00A4000002 4242", "6A82", 0x6A82, -1},
             {"00A40300", "9000", 0x9000, -1},
             {"00A40300", "6A82", 0x6A82, -1},  // the MF has no parent
             {"00A4080004 1100 1101", "9000", 0x9000, -1},
             {"00A4080006 3F00 1100 1102", "9000", 0x9000, -1},
             {"00A4080002 9999", "6A82", 0x6A82, -1},
             {"00A4080003 112233", "6700", 0x6700, -1},
             {"00A404000E 514F522D53494D2D4150502D3031", "9000", 0x9000, -1},
             {"00A4040003 414243", "6A82", 0x6A82, -1},
             {"00A40B0002 0010", "6A86", 0x6A86, -1},
             {"00A40A0002 0010", "9000", 0x9000, -1},  // PIN 10 as a security object
             {"00A40A0002 0099", "6A88", 0x6A88, -1},
             {"00A40000 000002 3F00 0000", nullptr, 0x9000, -1},
             {"00A4000002 1000 00", nullptr, 0x9000, -1},
         }},
        {"transparent files",
         {
             {"00A4000002 1000", "9000", 0x9000, -1},
             {"00B0000404", "04050607 9000", 0x9000, -1},
             {"00B0001C08", "1C1D1E1F 6282", 0x6282, -1},
             {"00B0002100", "6B00", 0x6B00, -1},
             {"00B0000000", nullptr, 0x9000, 34},
             {"00B0 0000 000000", nullptr, 0x9000, 34},  // extended Le 65536: all there is
             {"00B00000", "6700", 0x6700, -1},
             {"00D6001E02 AABB", "9000", 0x9000, -1},
             {"00B0001E02", "AABB 9000", 0x9000, -1},
             {"00D6001F02 AABB", "6700", 0x6700, -1},
             {"00D60000", "6700", 0x6700, -1},
             {"00B0800002", "6A86", 0x6A86, -1},
             {"00A4000002 1100", "9000", 0x9000, -1},
             {"00B0000001", "6986", 0x6986, -1},
         }},
        {"files behind a PIN",
         {
             {"00A4080004 1100 1101", "9000", 0x9000, -1},
             {"00D6000003 414243", "6982", 0x6982, -1},
             {"00200090", "63C3", 0x63C3, -1},
             {selectPin10.c_str(), "9000", 0x9000, -1},
             {"00200090", "9000", 0x9000, -1},
             {"00D6000003 414243", "9000", 0x9000, -1},
             {"00B0000003", "414243 9000", 0x9000, -1},
             {"00A4000002 1102", "9000", 0x9000, -1},
             {"00D6000001 00", "6982", 0x6982, -1},
             {"00B0 0000 000000", nullptr, 0x9000, 302},
             {"00B0 0100 00002C", nullptr, 0x9000, 46},
         }},
        {"PIN try counter",
         {
             {"0020009008 3132333434FFFFFF", "63C2", 0x63C2, -1},
             {selectPin10.c_str(), "9000", 0x9000, -1},  // success restores the tries
             {"0020009008 3132333434FFFFFF", "63C2", 0x63C2, -1},
             {"0020009005 3132333435", "63C1", 0x63C1, -1},  // unpadded: not the PIN
             {"0020009008 0000000000000000", "63C0", 0x63C0, -1},
             {selectPin10.c_str(), "6983", 0x6983, -1},
             {"00200090", "6983", 0x6983, -1},
             {"00200085", "6A88", 0x6A88, -1},
             {"0020019008 3132333435FFFFFF", "6A86", 0x6A86, -1},
             {"0020009108 3837363534333231", "9000", 0x9000, -1},
         }},
        {"challenge, data objects, classes",
         {
             {"0084000008", nullptr, 0x9000, 10},
             {"00840000 00", nullptr, 0x9000, 258},
             {"0084000000 0000", "6700", 0x6700, -1},
             {"0084000108", "6A86", 0x6A86, -1},
             {"00CA012002", "0000 9000", 0x9000, -1},
             {"00CA011800", "010101 97020800 9000", 0x9000, -1},
             {"00CA018100", "5153494D30303031 9000", 0x9000, -1},
             {"00CA019900", "6A88", 0x6A88, -1},
             {"00FF0000", "6D00", 0x6D00, -1},
             {"A0A4000002 3F00", "6E00", 0x6E00, -1},
             {"80860000 08 0102030405060708", "9000", 0x9000, -1},
             {"80860000", "6700", 0x6700, -1},
             {"00C0000008", "6985", 0x6985, -1},
         }},
        {"malformed",
         {
             {"00A4", "6700", 0x6700, -1},
             {"00A4000003 3F00", "6700", 0x6700, -1},
             {"00A4000000 00", "6700", 0x6700, -1},
             {"00A40000 000003 3F00", "6700", 0x6700, -1},
             {"00A40000 000000 3F0011", "6700", 0x6700, -1},
             // An empty Lc field before Le is how a wrapped command without
             // a body arrives: taken as Le alone.
             {"00B00000 000000 0002", "6986", 0x6986, -1},
         }},
    };
    for (const Scenario& sc : scenarios) {
        Card card;
        card.powerOn();
        runScenario(card, sc);
    }
}

TEST(CardCommands, ShortCardRefusesExtendedApdus)
{
    Card card(Personality::shortOnly());
    runScenario(card, {"short card",
                       {
                           {"00CA012002", "0400 9000", 0x9000, -1},
                           {"00CA011800", "010101 97020100 9000", 0x9000, -1},
                           {"00A4000002 1000", "9000", 0x9000, -1},
                           {"00B0 0000 000004", "6700", 0x6700, -1},
                           {"00D60000 000001 55", "6700", 0x6700, -1},
                           {"00B0000004", "00010203 9000", 0x9000, -1},
                       }});
}

TEST(CardCommands, AtrsOfferT1Only)
{
    for (const Personality& p : {Personality::extended(), Personality::shortOnly()}) {
        SCOPED_TRACE(p.name);
        const Bytes& atr = p.atr;
        ASSERT_GE(atr.size(), 7u);
        ASSERT_LE(atr.size(), 32u);  // fits the 32-byte buffers of card status calls
        EXPECT_EQ(atr[0], 0x3B);
        const size_t k = atr[1] & 0x0F;
        EXPECT_EQ(atr[1] & 0xF0, 0x80);  // only TD1 follows T0
        EXPECT_EQ(atr[2], 0x81);         // TD1: TD2 follows, T=1
        EXPECT_EQ(atr[3], 0x31);         // TD2: TA3, TB3 follow, T=1
        EXPECT_EQ(atr.size(), 6 + k + 1);
        uint8_t tck = 0;
        for (size_t i = 1; i < atr.size(); ++i)
            tck ^= atr[i];
        EXPECT_EQ(tck, 0);  // the check byte makes T0..TCK xor to zero
    }
    EXPECT_NE(Personality::extended().atr, Personality::shortOnly().atr);
    EXPECT_EQ(Personality::byName("short").name, "short");
    EXPECT_THROW(Personality::byName("long"), std::invalid_argument);
}

TEST(CardCommands, PowerOnClearsSecurityStatusButNotTries)
{
    Card card;
    EXPECT_EQ(swOf(card.transmit(hex(std::string("0020009008") + kPin10))), 0x9000);
    EXPECT_EQ(swOf(card.transmit(hex("0020009108 0000000000000000"))), 0x63C2);
    EXPECT_TRUE(card.state().isVerified(0x10));
    card.transmit(hex("00A4080004 1100 1101"));
    EXPECT_EQ(card.powerOn(), Personality::extended().atr);
    EXPECT_TRUE(card.state().verified.empty());
    EXPECT_EQ(card.state().currentDF, card.state().mf.get());
    EXPECT_EQ(card.state().currentEF, nullptr);
    EXPECT_EQ(card.state().pin(0x11)->triesLeft, 2);
    EXPECT_EQ(swOf(card.transmit(hex("00200090"))), 0x63C3);
}

TEST(CardCommands, StateIsOpenToTests)
{
    Card card;
    card.withState([](CardSim::CardState& s) {
        CardSim::CardFile* df = s.find({0x1100});
        ASSERT_NE(df, nullptr);
        df->addEF(0x2222, hex("CAFE"), CardSim::AccessRule::never());
        df->addObject(CardSim::SecurityObject::pin(0x12, CardSim::CardState::paddedPin("0000"), 5))
            ->triesLeft = 1;
        s.dataObjects[0x0142] = hex("0102");
    });
    EXPECT_EQ(swOf(card.transmit(hex("00A4080004 1100 2222"))), 0x9000);
    EXPECT_EQ(toHex(card.transmit(hex("00B0000002"))), "69 82");
    EXPECT_EQ(toHex(card.transmit(hex("00200092"))), "63 C1");
    EXPECT_EQ(toHex(card.transmit(hex("00CA014202"))), "01 02 90 00");
}

TEST(CardCommands, CommandLogKeepsEveryCommandAsReceived)
{
    Card card;
    card.transmit(hex("00A4000002 1000"));
    card.transmit(hex("00B0000002"));
    card.transmit(hex("00FF"));
    const auto log = card.commandLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(toHex(log[1].raw), "00 B0 00 00 02");
    EXPECT_EQ(log[1].plain, log[1].raw);
    EXPECT_EQ(toHex(log[1].reply), "00 01 90 00");
    EXPECT_FALSE(log[1].secureMessaging);
    EXPECT_EQ(toHex(log[2].reply), "67 00");
    card.clearCommandLog();
    EXPECT_TRUE(card.commandLog().empty());
}

TEST(CardCommands, FaultsApplyToTheNextMatchingCommand)
{
    struct Case {
        const char* name;
        Fault fault;
        const char* command;
        const char* reply;  // exact, or null for a random reply (checked by size)
        size_t size;
        uint32_t delayMs;
        bool dropped;
    };
    const Case cases[] = {
        {"6Cxx", Fault::wrongLength(0x04), "00B0000008", "6C04", 2, 0, false},
        {"status word", Fault::statusWord(0x6D00), "0084000008", "6D00", 2, 0, false},
        {"61xx", Fault::moreData(), "00B0000008", "6108", 2, 0, false},
        {"over-long", Fault::overlongReply(3), "00B0000002", "0001 EEEEEE 9000", 7, 0, false},
        {"delay", Fault::delay(25), "00B0000002", "0001 9000", 4, 25, false},
        {"drop", Fault::dropConnection(), "00D6000001 55", "", 0, 0, true},
        {"INS filter", Fault::statusWord(0x6F00, 0xB0), "0084000004", nullptr, 6, 0, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Card card;
        card.transmit(hex("00A4000002 1000"));
        card.injectFault(tc.fault);
        CardSim::Response r = card.process(hex(tc.command));
        if (tc.reply) {
            EXPECT_EQ(toHex(r.bytes), toHex(hex(tc.reply)));
        }
        EXPECT_EQ(r.bytes.size(), tc.size);
        EXPECT_EQ(r.delayMs, tc.delayMs);
        EXPECT_EQ(r.dropConnection, tc.dropped);
        // The fault is spent (or still waiting for its INS); the file is
        // untouched by the dropped update.
        const bool waiting = tc.fault.ins >= 0;
        EXPECT_EQ(card.pendingFaults(), waiting ? 1u : 0u);
        EXPECT_EQ(toHex(card.transmit(hex("00B0000001"))), waiting ? "6F 00" : "00 90 00");
    }
}

TEST(CardCommands, GetResponseCollectsWhat61xxKept)
{
    Card card;
    card.transmit(hex("00A4000002 1000"));
    card.injectFault(Fault::moreData());
    EXPECT_EQ(toHex(card.transmit(hex("00B0001C08"))), "61 04");  // 4 bytes, then 6282
    EXPECT_EQ(toHex(card.transmit(hex("00C0000002"))), "1C 1D 61 02");
    EXPECT_EQ(toHex(card.transmit(hex("00C0000002"))), "1E 1F 62 82");
    EXPECT_EQ(toHex(card.transmit(hex("00C0000002"))), "69 85");
}

}  // namespace
