// Secure messaging: the cipher helpers against published vectors, and the
// card's side against the independent host side, host -> card -> host.
#include "tests/support/CardKit.h"

#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cardsim/SecureMessaging.h"

#include <gtest/gtest.h>

using CardSim::Bytes;
using CardSim::Card;
using CardSim::HostSecureMessaging;
using CardSim::InProcessTalker;
namespace SmCrypto = CardSim::SmCrypto;

using namespace TestSupport;

namespace {

TEST(SmCrypto, PublishedVectors)
{
    // Single DES: the classic "Now is t" example.
    const Bytes key = Hex("0123456789ABCDEF");
    const Bytes plain = Hex("4E6F772069732074");
    Bytes out(8);
    SmCrypto::encryptBlock(key.data(), 8, plain.data(), out.data());
    EXPECT_EQ(SpacedHex(out), "3F A4 0E 8A 98 4D 48 15");
    Bytes back(8);
    SmCrypto::decryptBlock(key.data(), 8, out.data(), back.data());
    EXPECT_EQ(back, plain);

    // Retail MAC (ISO/IEC 9797-1 MAC algorithm 3, padding method 1) of
    // "Now is the time for all " under K = 0123..EF, K' = FEDC..10.
    const Bytes macKey = Hex("0123456789ABCDEF FEDCBA9876543210");
    const Bytes text(std::begin("Now is the time for all "), std::end("Now is the time for all ") - 1);
    EXPECT_EQ(SpacedHex(SmCrypto::retailMac(macKey, {text})), "A1 C7 2E 74 EA 3F A9 B6");
}

// A talker on the card, the test keys given to both (the wire format alone,
// without a session).
struct SmTalker {
    explicit SmTalker(Card& card, bool chained = false) : t(card)
    {
        t.setReaderName(const_cast<char*>("QOR Simulated Reader 00"));
        t.open(2, 1, 1);
        Bytes keys = Card::testSmKeys();
        if (!chained)  // a chained test loads the card's keys itself
            card.loadSmKeys(keys, 16);
        t.CNSSetSecureMessagingKeys(keys.data(), 16, 0, chained);
    }
    // One exchange the way the card-command frame prepares it: challenge for
    // a command MAC, host random for a reply MAC, then the wrapped command.
    Bytes exchange(uint8_t mode, const Bytes& command)
    {
        t.CNSEndSecureMessaging();
        if (mode & 0x02) {
            Bytes c = plain(Hex("0084000008"));
            EXPECT_EQ(c.size(), 10u);
            t.CNSSetSecureMessagingChallenge(c.data(), 8);
        }
        if (mode & 0x08) {
            Bytes gr = Hex("80860000 08 0908070605040302");
            plain(gr);
            t.CNSSetSecureMessagingRandom(gr.data() + 5, 8);
        }
        t.CNSStartSecureMessaging(mode, false);
        return send(command);
    }
    Bytes plain(const Bytes& command)
    {
        t.CNSEndSecureMessaging();
        return send(command);
    }
    Bytes send(Bytes cmd)
    {
        unsigned char buf[300];
        unsigned long len = sizeof buf;
        const int rv = t.transmit(cmd.data(), unsigned(cmd.size()), buf, &len, nullptr, nullptr);
        EXPECT_EQ(rv, 0);
        return Bytes(buf, buf + (rv == 0 ? len : 0));
    }
    InProcessTalker t;
};

// Every mode, and the 96 object of the expected length, on the card taking
// extended APDUs and on the one taking short ones only (the talker shortens
// the protected command after wrapping it).
TEST(SecureMessagingRoundTrip, EveryModeThroughCardAndBack)
{
    struct Case {
        uint8_t mode;
        bool lengthObject;  // the expected length travels in a 96 object
    };
    std::vector<Case> cases = {{0x12, false}, {0x03, true}, {0x0B, true}};
    for (uint8_t mode = 0x01; mode <= 0x0F; ++mode)
        cases.push_back({mode, false});
    struct Step { const char* command; const char* reply; };
    const Step steps[] = {
        {"00A40000 000002 1000", "90 00"},       {"00B00000 000008", "00 01 02 03 04 05 06 07 90 00"},
        {"00D60004 000003 A1A2A3", "90 00"},     {"00200090", "63 C3"},
        {"00200090 000008 3132333435FFFFFF", "90 00"}, {"00200090", "90 00"},
        {"00A40000 000002 4242", "6A 82"},
    };
    for (const CardSim::Personality& p : {CardSim::Personality::extended(), CardSim::Personality::shortOnly()}) {
        for (const Case& tc : cases) {
            SCOPED_TRACE(p.name + ", mode " + std::to_string(tc.mode) + (tc.lengthObject ? " with 96" : ""));
            Card card(p);
            card.setSmEncryptReplies((tc.mode & 0x04) != 0);
            SmTalker h(card);
            h.t.CNSSetCnsCieMode(tc.lengthObject ? 0 : 1);
            for (const Step& st : steps)
                EXPECT_EQ(SpacedHex(h.exchange(tc.mode, Hex(st.command))), st.reply) << st.command;
            h.plain(Hex("00A40000 02 1000"));
            EXPECT_EQ(SpacedHex(h.plain(Hex("00B0000403"))), "A1 A2 A3 90 00");

            // The card saw the update wrapped and logs its plain form (short
            // on the short card).
            bool sawWrappedUpdate = false;
            const Bytes update = Hex(p.extendedApdus ? "00D60004 000003 A1A2A3" : "00D60004 03 A1A2A3");
            for (const auto& e : card.commandLog()) {
                if (e.secureMessaging && e.plain == update) {
                    sawWrappedUpdate = true;
                    EXPECT_EQ(e.raw[0], 0x0C);
                }
            }
            EXPECT_TRUE(sawWrappedUpdate);
        }
    }
}

TEST(SecureMessagingRoundTrip, CardRefusesBadCommands)
{
    Card card;
    const Bytes keys = Card::testSmKeys();
    card.loadSmKeys(keys, 16);
    HostSecureMessaging h;
    h.setKeys(keys.data(), 16, false);
    h.setMode(0x03);

    // No challenge fetched: the MAC cannot be checked.
    h.setChallenge(Hex("0102030405060708"));
    const Bytes wrapped = h.wrap(Hex("00B00000 000004"), 2);
    EXPECT_EQ(SpacedHex(card.transmit(wrapped)), "69 87");

    // A fresh challenge, one bit of the MAC flipped.
    Bytes challenge = card.transmit(Hex("0084000008"));
    challenge.resize(8);
    h.setChallenge(challenge);
    Bytes bad = h.wrap(Hex("00A40000 000002 1000"), 3);
    bad.back() ^= 0x80;
    EXPECT_EQ(SpacedHex(card.transmit(bad)), "69 88");
    // The challenge was used up by the failed attempt.
    h.setChallenge(challenge);
    EXPECT_EQ(SpacedHex(card.transmit(h.wrap(Hex("00A40000 000002 1000"), 3))), "69 87");

    // A garbled object list.
    EXPECT_EQ(SpacedHex(card.transmit(Hex("0CB00000 000003 870501 0000"))), "69 88");
}

TEST(SecureMessagingRoundTrip, InitialValueChainsFromTheChallenge)
{
    Card card;
    card.loadSmKeys(Card::testSmKeys(), 16, true);
    SmTalker h(card, true);
    EXPECT_EQ(SpacedHex(h.exchange(0x03, Hex("00200090 000008 3132333435FFFFFF"))), "90 00");
    // No fresh challenge: both sides go on from the last cipher block.
    EXPECT_EQ(SpacedHex(h.exchange(0x01, Hex("00200091 000008 3837363534333231"))), "90 00");
    EXPECT_EQ(SpacedHex(h.exchange(0x01, Hex("00200091 000008 3837363534333231"))), "90 00");
    EXPECT_EQ(card.state().pin(0x11)->triesLeft, 3);
}

}  // namespace
