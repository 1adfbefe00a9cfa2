// Secure messaging: the cipher helpers against published vectors, and the
// card's side against the independent host side, host -> card -> host.
#include "tests/support/CardKit.h"

#include "cardsim/Card.h"
#include "cnslib/transport/CardCommands.h"
#include "cardsim/SecureMessaging.h"

#include <gtest/gtest.h>

#include <algorithm>

using CardSim::Bytes;
using CardSim::Card;
using CardSim::HostSecureMessaging;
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

// The module's talker and card-command frame on the card, the test keys
// given to both (the wire format alone, without a session); the frame fetches
// the challenge and gives the random each mode needs.
struct SmKit : CardKit {
    SmKit(const CardSim::Personality& p, uint8_t mode, bool chained = false) : CardKit(p)
    {
        Bytes keys = Card::testSmKeys();
        card().loadSmKeys(keys, 16, chained);
        card().setSmEncryptReplies((mode & 0x04) != 0);
        talker().CNSSetSecureMessagingKeys(keys.data(), 16, 0, chained);
    }
    uint16_t verify(uint8_t ref, std::string pin, uint8_t m)
    {
        unsigned short s = 0;
        EXPECT_EQ(0, CNSCardVerifyPIN(t(), m, ref, reinterpret_cast<unsigned char*>(&pin[0]), unsigned(pin.size()),
                                      true, &s));
        return s;
    }
};

// Every mode, and the 96 object of the expected length, on the card taking
// extended APDUs and on the one taking short ones only (the talker shortens
// the protected command after wrapping it): commands with and without data,
// and the card's refusals, come back through the card's secure messaging.
TEST(SecureMessagingRoundTrip, EveryModeThroughCardAndBack)
{
    std::vector<std::pair<uint8_t, bool>> cases = {{0x12, false}, {0x03, true}, {0x0B, true}};  // true: with 96
    for (uint8_t mode = 0x01; mode <= 0x0F; ++mode)
        cases.push_back({mode, false});
    for (const CardSim::Personality& p : {CardSim::Personality::extended(), CardSim::Personality::shortOnly()}) {
        for (const auto& [mode, lengthObject] : cases) {
            SCOPED_TRACE(p.name + ", mode " + std::to_string(mode) + (lengthObject ? " with 96" : ""));
            SmKit k(p, mode);
            k.talker().CNSSetCnsCieMode(lengthObject ? 0 : 1);
            unsigned short sw = 0;
            unsigned char out[8];
            unsigned int len = sizeof out;
            Bytes data = Hex("A1A2A3");
            EXPECT_EQ(0, CNSCardSelect(k.t(), mode, 0x1000, nullptr, nullptr, &sw));
            EXPECT_EQ(sw, 0x9000);
            EXPECT_EQ(0, CNSCardReadBinary(k.t(), mode, 0, 8, out, &len, &sw));
            EXPECT_EQ(SpacedHex(Bytes(out, out + len)), "00 01 02 03 04 05 06 07");
            EXPECT_EQ(0, CNSCardUpdateBinary(k.t(), mode, 0, 4, data.data(), 3, &sw));
            EXPECT_EQ(sw, 0x9000);
            EXPECT_EQ(k.verify(0x10, "", mode), 0x63C3);  // the bare command asks for the tries
            EXPECT_EQ(k.verify(0x10, "12345", mode), 0x9000);
            EXPECT_EQ(k.verify(0x10, "", mode), 0x9000);
            EXPECT_EQ(0, CNSCardSelect(k.t(), mode, 0x4242, nullptr, nullptr, &sw));
            EXPECT_EQ(sw, 0x6A82);
            len = 3;
            EXPECT_EQ(0, CNSCardReadBinary(k.t(), 0, 4, 3, out, &len, &sw));
            EXPECT_EQ(SpacedHex(Bytes(out, out + len)), "A1 A2 A3");
            // The card saw the update wrapped and logs its plain form.
            const auto log = k.card().commandLog();
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const CardSim::LoggedCommand& e) {
                return e.secureMessaging && e.raw[0] == 0x0C && e.plain.size() > 1 && e.plain[1] == 0xD6;
            }));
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
    SmKit k(CardSim::Personality::extended(), 0x03, true);
    EXPECT_EQ(k.verify(0x10, "12345", 0x03), 0x9000);
    // No fresh challenge: both sides go on from the last cipher block.
    EXPECT_EQ(k.verify(0x11, "87654321", 0x01), 0x9000);
    EXPECT_EQ(k.verify(0x11, "87654321", 0x01), 0x9000);
    EXPECT_EQ(k.card().state().pin(0x11)->triesLeft, 3);
}

}  // namespace
