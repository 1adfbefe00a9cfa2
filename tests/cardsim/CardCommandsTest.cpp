// The card model: raw commands in, replies out, over the default content (MF
// with EF 1000 of bytes 00..1F; DF 1100 "QOR-SIM-APP-01" with EFs 1101 and
// 1102 behind PIN 10); faults; random and malformed commands; the per-file
// command counters. PINs, tries and access conditions: CardSecurityTest.
#include "tests/support/CardKit.h"

#include "cardsim/Card.h"
#include "cnslib/apdu/CommandTable.h"

#include <random>

using CardSim::Bytes;
using CardSim::Card;
using CardSim::Fault;
using CardSim::FileCounters;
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

// Every command of the table has a handler; its header with random bodies of
// every length up to a limit, short and extended, whole and cut short,
// always gets a status word.
TEST(CardRecognition, RandomAndMalformedCommandsNeverCrash)
{
    std::mt19937 rng(12345);
    CardSim::Card card;
    card.loadDemoContent(512);
    size_t sent = 0;
    for (size_t i = 0; i < CNSLib::commandCount(); ++i) {
        const CNSLib::CommandDescriptor& d = CNSLib::commandTable()[i];
        EXPECT_TRUE(CardSim::Card::handles(d.id)) << d.className;
        for (unsigned len = 0; len < 48; len += 3) {
            Bytes body(len);
            for (auto& b : body)
                b = uint8_t(rng());
            // Half of them start as the table says the body starts.
            if (len && (len % 2)) {
                const char* p = d.bodyPrefix;
                for (size_t at = 0; *p && at < body.size();) {
                    if (*p == ' ') {
                        ++p;
                        continue;
                    }
                    if (*p != '?')
                        body[at] = uint8_t(std::stoi(std::string(p, 2), nullptr, 16));
                    ++at;
                    p += 2;
                }
            }
            const uint8_t p1 = d.p1.build(uint8_t(rng())), p2 = d.p2.build(uint8_t(rng()));
            Bytes ext{d.cla, d.ins, p1, p2, 0x00, uint8_t(len >> 8), uint8_t(len)};
            ext.insert(ext.end(), body.begin(), body.end());
            ext.push_back(0x00);
            ext.push_back(0x00);
            Bytes shortForm{d.cla, d.ins, p1, p2, uint8_t(len)};
            shortForm.insert(shortForm.end(), body.begin(), body.end());
            for (const Bytes& cmd : {ext, shortForm, Bytes(ext.begin(), ext.end() - 3),
                                     Bytes(ext.begin(), ext.begin() + std::min<size_t>(ext.size(), 6))}) {
                const Bytes reply = card.transmit(cmd);
                ASSERT_GE(reply.size(), 2u) << SpacedHex(cmd);
                ++sent;
            }
            // Now and then the card goes back to a known place.
            if (rng() % 8 == 0)
                card.transmit(Hex("00A4080004 3F00 1100"));
        }
    }
    EXPECT_GT(sent, 5000u);
}

// Per-file command counters: each command counts once for the file it acted
// on, by kind, refused ones included; the text dump lists only files touched.
TEST(CardCounters, EachCommandCountsForTheFileItActedOn)
{
    CardKit k;  // the test content
    k.card().resetCounters();
    k.card().clearCommandLog();
    Bytes data(3, 0x41);
    ASSERT_EQ(k.select(0x1100), 0x9000);
    ASSERT_EQ(k.select(0x1101), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardReadBinaryApdu(0, 4)), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardReadBinaryApdu(4, 4)), 0x9000);
    // Refused for want of PIN 10: still an update of 1101.
    ASSERT_EQ(k.sw(Factory().getCNSCardUpdateBinaryApdu(0, 0, data.data(), 3)), 0x6982);
    ASSERT_EQ(k.select(0x1102), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardReadBinaryApdu(0, 4)), 0x6982);
    // A security object is no file: VERIFY counts for none.
    ASSERT_EQ(k.verify(0x10, "12345"), 0x9000);

    EXPECT_EQ(k.card().countersText(),
              "3F00/1100 select=1 read=0 update=0 create=0 remove=0 other=0\n"
              "3F00/1100/1101 select=1 read=2 update=1 create=0 remove=0 other=0\n"
              "3F00/1100/1102 select=1 read=1 update=0 create=0 remove=0 other=0\n"
              "commands 8\n");
    EXPECT_EQ(k.card().fileCounters(0x1101), (FileCounters{1, 2, 1, 0, 0, 0}));  // found by its id
    EXPECT_EQ(k.card().fileCounters(CardSim::FilePath{0x1000}), FileCounters{});  // never touched
    EXPECT_EQ(k.card().commandCount(), k.card().commandLog().size());

    k.card().resetCounters();
    EXPECT_TRUE(k.card().fileCounters().empty());
    EXPECT_EQ(k.card().commandCount(), 0u);
}

TEST(CardCounters, CreationDeletionAndLifeCycleAreCountedApart)
{
    CardKit k;
    ASSERT_EQ(k.select(0x1100), 0x9000);
    k.card().resetCounters();
    Bytes ac = AcAll(0x00), sm(24, 0);
    ASSERT_EQ(k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x1234, 16, 1, sm.data(), ac.data())), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardDeactivateApdu()), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardActivateApdu()), 0x9000);
    ASSERT_EQ(k.select(0x1100), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardDeleteFileApdu(0x1234)), 0x9000);
    EXPECT_EQ(k.card().fileCounters({0x1100, 0x1234}), (FileCounters{0, 0, 0, 1, 1, 2}));
    // Selecting the MF counts for the MF, found by its id too.
    ASSERT_EQ(k.select(0x3F00), 0x9000);
    EXPECT_EQ(k.card().fileCounters(0x3F00), (FileCounters{1, 0, 0, 0, 0, 0}));
}

}  // namespace
