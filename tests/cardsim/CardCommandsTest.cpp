// The card model: raw commands in, replies out, over the default content (MF
// with EF 1000 of bytes 00..1F; DF 1100 "QOR-SIM-APP-01" with EFs 1101 and
// 1102 behind PIN 10). PINs, tries and access conditions: CardSecurityTest.
#include "tests/support/CardKit.h"

#include "cardsim/Card.h"

#include <gtest/gtest.h>

using CardSim::Bytes;
using CardSim::Card;
using CardSim::Fault;
using CardSim::Personality;

using namespace TestSupport;

namespace {

// reply: the exact reply in hex, or "*" and the status word alone;
// length: of the whole reply, -1 for not checked.
struct Step { const char* command; const char* reply; int length = -1; };

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    Personality personality = Personality::extended();
};

TEST(CardCommands, Scenarios)
{
    const Scenario scenarios[] = {
        {"selection",
         {
             {"00A4000002 3F00", "9000"}, {"00A40000", "9000"}, {"00A4000002 1100", "9000"},
             {"00A4000002 1101", "9000"}, {"00A4000002 1102", "9000"}, {"00A4000002 4242", "6A82"},
             {"00A40300", "9000"},
             {"00A40300", "6A82"},  // the MF has no parent
             {"00A4080004 1100 1101", "9000"}, {"00A4080006 3F00 1100 1102", "9000"},
             {"00A4080002 9999", "6A82"}, {"00A4080003 112233", "6700"},
             {"00A404000E 514F522D53494D2D4150502D3031", "9000"}, {"00A4040003 414243", "6A82"},
             {"00A40B0002 0010", "6A86"},
             {"00A40A0002 0010", "9000"},  // PIN 10 as a security object
             {"00A40A0002 0099", "6A88"}, {"00A40000 000002 3F00 0000", "*9000"},
             {"00A4000002 1000 00", "*9000"},
         }},
        {"transparent files",
         {
             {"00A4000002 1000", "9000"}, {"00B0000404", "04050607 9000"}, {"00B0001C08", "1C1D1E1F 6282"},
             {"00B0002100", "6B00"}, {"00B0000000", "*9000", 34},
             {"00B0 0000 000000", "*9000", 34},  // extended Le 65536: all there is
             {"00B00000", "6700"}, {"00D6001E02 AABB", "9000"}, {"00B0001E02", "AABB 9000"},
             {"00D6001F02 AABB", "6700"}, {"00D60000", "6700"}, {"00B0800002", "6A86"},
             {"00A4000002 1100", "9000"}, {"00B0000001", "6986"},
         }},
        {"challenge, data objects, classes",
         {
             {"0084000008", "*9000", 10}, {"00840000 00", "*9000", 258}, {"0084000000 0000", "6700"},
             {"0084000108", "6A86"}, {"00CA012002", "0000 9000"}, {"00CA011800", "010101 97020800 9000"},
             {"00CA018100", "5153494D30303031 9000"}, {"00CA019900", "6A88"}, {"00FF0000", "6D00"},
             {"A0A4000002 3F00", "6E00"}, {"80860000 08 0102030405060708", "9000"}, {"80860000", "6700"},
             {"00C0000008", "6985"},
         }},
        {"malformed",
         {
             {"00A4", "6700"}, {"00A4000003 3F00", "6700"}, {"00A4000000 00", "6700"},
             {"00A40000 000003 3F00", "6700"}, {"00A40000 000000 3F0011", "6700"},
             // An empty Lc field before Le is how a wrapped command without
             // a body arrives: taken as Le alone.
             {"00B00000 000000 0002", "6986"},
         }},
        {"ShortCardRefusesExtendedApdus",
         {
             {"00CA012002", "0400 9000"}, {"00CA011800", "010101 97020100 9000"}, {"00A4000002 1000", "9000"},
             {"00B0 0000 000004", "6700"}, {"00D60000 000001 55", "6700"}, {"00B0000004", "00010203 9000"},
         },
         Personality::shortOnly()},
    };
    for (const Scenario& sc : scenarios) {
        Card card(sc.personality);
        card.powerOn();
        for (const Step& st : sc.steps) {
            SCOPED_TRACE(std::string(sc.name) + ": " + st.command);
            const Bytes reply = card.transmit(Hex(st.command));
            if (st.reply[0] == '*') {
                EXPECT_EQ(SwOf(reply), std::stoul(st.reply + 1, nullptr, 16)) << SpacedHex(reply);
            } else {
                EXPECT_EQ(SpacedHex(reply), SpacedHex(Hex(st.reply)));
            }
            if (st.length >= 0) {
                EXPECT_EQ(int(reply.size()), st.length);
            }
        }
    }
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
        card.transmit(Hex("00A4000002 1000"));
        card.injectFault(tc.fault);
        CardSim::Response r = card.process(Hex(tc.command));
        if (tc.reply) {
            EXPECT_EQ(SpacedHex(r.bytes), SpacedHex(Hex(tc.reply)));
        }
        EXPECT_EQ(r.bytes.size(), tc.size);
        EXPECT_EQ(r.delayMs, tc.delayMs);
        EXPECT_EQ(r.dropConnection, tc.dropped);
        // The fault is spent (or still waiting for its INS); the file is
        // untouched by the dropped update.
        const bool waiting = tc.fault.ins >= 0;
        EXPECT_EQ(card.pendingFaults(), waiting ? 1u : 0u);
        EXPECT_EQ(SpacedHex(card.transmit(Hex("00B0000001"))), waiting ? "6F 00" : "00 90 00");
    }
}

}  // namespace
