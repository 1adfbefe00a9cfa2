// Secure messaging: the cipher helpers against published vectors, the host
// side's wire layout, and round trips host -> card -> host.
#include "Hex.h"

#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cardsim/SecureMessaging.h"
#include "cnslib/apdu/CNSErrors.h"

#include <gtest/gtest.h>

using CardSim::Bytes;
using CardSim::Card;
using CardSim::Fault;
using CardSim::HostSecureMessaging;
using CardSim::InProcessTalker;
namespace SmCrypto = CardSim::SmCrypto;
using CardSimTest::hex;
using CardSimTest::swOf;
using CardSimTest::toHex;

namespace {

TEST(SmCrypto, PublishedVectors)
{
    // Single DES: the classic "Now is t" example.
    const Bytes key = hex("0123456789ABCDEF");
    const Bytes plain = hex("4E6F772069732074");
    Bytes out(8);
    SmCrypto::encryptBlock(key.data(), 8, plain.data(), out.data());
    EXPECT_EQ(toHex(out), "3F A4 0E 8A 98 4D 48 15");
    Bytes back(8);
    SmCrypto::decryptBlock(key.data(), 8, out.data(), back.data());
    EXPECT_EQ(back, plain);

    // Retail MAC (ISO/IEC 9797-1 MAC algorithm 3, padding method 1) of
    // "Now is the time for all " under K = 0123..EF, K' = FEDC..10.
    const Bytes macKey = hex("0123456789ABCDEF FEDCBA9876543210");
    const Bytes text(std::begin("Now is the time for all "), std::end("Now is the time for all ") - 1);
    EXPECT_EQ(toHex(SmCrypto::retailMac(macKey, {text})), "A1 C7 2E 74 EA 3F A9 B6");
    // Parts are padded each on its own: two 4-byte parts are two blocks.
    EXPECT_EQ(SmCrypto::retailMac(macKey, {hex("01020304"), hex("05060708")}),
              SmCrypto::retailMac(macKey, {hex("0102030400000000 0506070800000000")}));
}

TEST(SmCrypto, CbcAndPadding)
{
    const Bytes key = hex("00112233445566778899AABBCCDDEEFF");
    const Bytes data = SmCrypto::padIso(hex("0102030405"));
    EXPECT_EQ(toHex(data), "01 02 03 04 05 80 00 00");
    EXPECT_EQ(SmCrypto::padIso(hex("0102030405060708")).size(), 16u);
    const Bytes iv = hex("A0A1A2A3A4A5A6A7");
    const Bytes c = SmCrypto::cbcEncrypt(key, data, iv.data());
    EXPECT_NE(c, SmCrypto::cbcEncrypt(key, data));
    Bytes p = SmCrypto::cbcDecrypt(key, c, iv.data());
    EXPECT_EQ(p, data);
    ASSERT_TRUE(SmCrypto::unpadIso(p));
    EXPECT_EQ(toHex(p), "01 02 03 04 05");
    Bytes zeros(8, 0);
    EXPECT_FALSE(SmCrypto::unpadIso(zeros));
    // Two-key triple DES with equal halves is single DES.
    const Bytes k8 = hex("0123456789ABCDEF");
    Bytes a(8), b(8);
    const Bytes k16 = hex("0123456789ABCDEF 0123456789ABCDEF");
    SmCrypto::encryptBlock(k8.data(), 8, data.data(), a.data());
    SmCrypto::encryptBlock(k16.data(), 16, data.data(), b.data());
    EXPECT_EQ(a, b);
}

HostSecureMessaging host(uint8_t mode, uint8_t cie = 0)
{
    HostSecureMessaging h;
    const Bytes keys = Card::testSmKeys();
    h.setKeys(keys.data(), 16, false);
    h.setChallenge(hex("0102030405060708"));
    h.setRandom(hex("1112131415161718"));
    h.setMode(mode);
    h.setCieMode(cie);
    return h;
}

TEST(HostSecureMessaging, WireLayout)
{
    struct Case {
        const char* name;
        uint8_t mode, cie;
        const char* command;
        int apduCase;
        const char* prefix;  // expected start of the wrapped command
        size_t size;
        const char* suffix;  // expected end (before nothing)
    };
    const Bytes big247(247, 0x5A), big248(248, 0x5A);
    const Case cases[] = {
        {"mode 0", 0x00, 0, "00B00000000004", 2, "00 B0 00 00 00 00 04", 7, ""},
        {"case 1 passes", 0x03, 0, "00440000", 1, "00 44 00 00", 4, ""},
        {"proprietary VERIFY passes", 0x03, 0, "80200081", 1, "80 20 00 81", 4, ""},
        {"VERIFY is wrapped", 0x02, 0, "00200081", 1, "0C 20 00 81 00 00 0A 8E 08", 17, ""},
        {"case 2, enciphered", 0x01, 0, "00B00000000004", 2, "0C B0 00 00 00 00 0B 87 09 01", 20,
         "00 04"},
        {"case 2, 81 object", 0x12, 0, "00B00000000004", 2, "0C B0 00 00 00 00 0C 81 00 8E 08", 21,
         "00 04"},
        {"case 2, MAC only", 0x02, 0, "00B00000000004", 2, "0C B0 00 00 00 00 0A 8E 08", 19,
         "00 04"},
        {"Le for reply MAC", 0x08, 0, "00B00000000020", 2, "0C B0 00 00 00 00 00", 9, "00 2A"},
        {"Le under 0x0B", 0x0B, 0, "00B00000000020", 2, "0C B0 00 00", 30, "00 2A"},
        {"Le under 0x0F", 0x0F, 0, "00B00000000020", 2, "0C B0 00 00", 30, "00 35"},
        {"UPDATE under 0x0B", 0x0B, 0, "00D6000000000501020304 05", 3,
         "0C D6 00 00 00 00 15 87 09 01", 28, ""},
        {"cie Le 240", 0x03, 1, "00B000000000F0", 2, "0C B0 00 00 00 00 18 87 09 01", 33,
         "96 01 F0 8E 08"},
        {"cie Le 241", 0x03, 1, "00B000000000F1", 2, "0C B0 00 00 00 00 18", 33, "00 00"},
        {"cie Le 256", 0x03, 1, "00B00000000100", 2, "0C B0 00 00 00 00 18", 33, "00 00"},
        {"cie Le 300", 0x03, 1, "00B0000000012C", 2, "0C B0 00 00 00 00 19", 34, "00 00"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        HostSecureMessaging h = host(tc.mode, tc.cie);
        const Bytes out = h.wrap(hex(tc.command), tc.apduCase);
        const std::string s = toHex(out);
        EXPECT_EQ(s.substr(0, std::string(tc.prefix).size()), tc.prefix) << s;
        EXPECT_EQ(out.size(), tc.size) << s;
        if (*tc.suffix) {
            const std::string suf = tc.suffix;
            if (std::string(tc.name) == "cie Le 240") {
                EXPECT_NE(s.find(suf), std::string::npos) << s;
                EXPECT_EQ(s.substr(s.size() - 5), "01 00");
            } else {
                ASSERT_GE(s.size(), suf.size());
                EXPECT_EQ(s.substr(s.size() - suf.size()), suf) << s;
            }
        }
    }

    // Length coding of the data objects: one byte up to 254, FF hi lo above.
    Bytes cmd = hex("00D60000 0000F7");
    cmd.insert(cmd.end(), big247.begin(), big247.end());
    const Bytes w247 = host(0x01).wrap(cmd, 3);
    EXPECT_EQ(toHex(Bytes(w247.begin() + 7, w247.begin() + 10)), "87 F9 01");
    cmd = hex("00D60000 0000F8");
    cmd.insert(cmd.end(), big248.begin(), big248.end());
    const Bytes w248 = host(0x01).wrap(cmd, 3);
    EXPECT_EQ(toHex(Bytes(w248.begin() + 7, w248.begin() + 12)), "87 FF 01 01 01");
    for (size_t n : {size_t(254), size_t(255)}) {
        Bytes c = hex("00D60000 00");
        c.push_back(0);
        c.push_back(uint8_t(n));
        c.insert(c.end(), n, 0x33);
        const Bytes w = host(0x02).wrap(c, 3);
        EXPECT_EQ(toHex(Bytes(w.begin() + 7, w.begin() + (n == 254 ? 9 : 11))),
                  n == 254 ? "81 FE" : "81 FF 00 FF");
    }
}

TEST(HostSecureMessaging, ReplyChecks)
{
    // Status-only replies pass under any mode.
    EXPECT_EQ(toHex(host(0x0B).unwrap(hex("6982"))), "69 82");
    // Without reply protection bits a non-81 reply is refused.
    EXPECT_THROW(host(0x03).unwrap(hex("87 09 01 0000000000000000 9000")),
                 CNSLib::SecureMessagingError);
    EXPECT_EQ(toHex(host(0x03).unwrap(hex("81 02 AABB 9000"))), "AA BB 90 00");
    // An object running past the reply is refused, not read.
    EXPECT_THROW(host(0x03).unwrap(hex("81 09 AABB 9000")), CNSLib::SecureMessagingError);
    EXPECT_THROW(host(0x0B).unwrap(hex("81 00 9000")), CNSLib::SecureMessagingError);
}

// One exchange the way the card-command frame prepares it: challenge for a
// command MAC, host random for a reply MAC, then the wrapped command.
Bytes smExchange(InProcessTalker& t, uint8_t mode, const Bytes& command)
{
    t.CNSEndSecureMessaging();
    unsigned char buf[300];
    unsigned long len;
    if (mode & 0x02) {
        unsigned char gc[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        len = sizeof buf;
        EXPECT_EQ(t.transmit(gc, 5, buf, &len, nullptr, nullptr), 0);
        EXPECT_EQ(len, 10u);
        t.CNSSetSecureMessagingChallenge(buf, 8);
    }
    if (mode & 0x08) {
        unsigned char gr[] = {0x80, 0x86, 0x00, 0x00, 0x08, 9, 8, 7, 6, 5, 4, 3, 2};
        len = sizeof buf;
        EXPECT_EQ(t.transmit(gr, sizeof gr, buf, &len, nullptr, nullptr), 0);
        t.CNSSetSecureMessagingRandom(gr + 5, 8);
    }
    t.CNSStartSecureMessaging(mode, false);
    Bytes cmd = command;
    len = sizeof buf;
    const int rv = t.transmit(cmd.data(), unsigned(cmd.size()), buf, &len, nullptr, nullptr);
    EXPECT_EQ(rv, 0);
    return Bytes(buf, buf + (rv == 0 ? len : 0));
}

TEST(SecureMessagingRoundTrip, EveryModeThroughCardAndBack)
{
    struct Case {
        uint8_t mode;
        bool encryptReplies;
        bool lengthObject;  // the expected length travels in a 96 object
    };
    const Case cases[] = {{0x03, false, false}, {0x0B, false, false}, {0x0F, true, false},
                          {0x01, false, false}, {0x02, false, false}, {0x08, false, false},
                          {0x12, false, false}, {0x07, true, false},  {0x03, false, true},
                          {0x0B, false, true}};
    for (const Case& tc : cases) {
        SCOPED_TRACE("mode " + std::to_string(tc.mode) + (tc.lengthObject ? " with 96" : ""));
        Card card;
        card.setSmEncryptReplies(tc.encryptReplies);
        InProcessTalker t(card);
        t.setReaderName(const_cast<char*>("QOR Simulated Reader 00"));
        t.open(2, 1, 1);
        const Bytes keys = Card::testSmKeys();
        t.CNSSetSecureMessagingKeys(const_cast<unsigned char*>(keys.data()), 16, 0, false);
        t.CNSSetCnsCieMode(tc.lengthObject ? 0 : 1);

        EXPECT_EQ(toHex(smExchange(t, tc.mode, hex("00A40000 000002 1000"))), "90 00");
        EXPECT_EQ(toHex(smExchange(t, tc.mode, hex("00B00000 000008"))),
                  "00 01 02 03 04 05 06 07 90 00");
        EXPECT_EQ(toHex(smExchange(t, tc.mode, hex("00D60004 000003 A1A2A3"))), "90 00");
        EXPECT_EQ(toHex(smExchange(t, tc.mode, hex("00200090"))), "63 C3");
        EXPECT_EQ(toHex(smExchange(t, tc.mode, hex("00200090 000008 3132333435FFFFFF"))),
                  "90 00");
        EXPECT_EQ(toHex(smExchange(t, tc.mode, hex("00200090"))), "90 00");
        EXPECT_EQ(toHex(smExchange(t, tc.mode, hex("00A40000 000002 4242"))), "6A 82");
        t.CNSEndSecureMessaging();
        unsigned char rd[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x00};
        unsigned char buf[64];
        unsigned long len = sizeof buf;
        ASSERT_EQ(t.transmit(rd, sizeof rd, buf, &len, nullptr, nullptr), 0);
        unsigned char rb[] = {0x00, 0xB0, 0x00, 0x04, 0x03};
        len = sizeof buf;
        ASSERT_EQ(t.transmit(rb, sizeof rb, buf, &len, nullptr, nullptr), 0);
        EXPECT_EQ(toHex(Bytes(buf, buf + len)), "A1 A2 A3 90 00");

        // The card saw the commands wrapped and logs their plain form.
        bool sawWrappedUpdate = false;
        for (const auto& e : card.commandLog()) {
            if (e.secureMessaging && e.plain == hex("00D60004 000003 A1A2A3")) {
                sawWrappedUpdate = true;
                EXPECT_EQ(e.raw[0], 0x0C);
            }
        }
        EXPECT_TRUE(sawWrappedUpdate);
    }
}

TEST(SecureMessagingRoundTrip, CardRefusesBadCommands)
{
    Card card;
    const Bytes keys = Card::testSmKeys();
    HostSecureMessaging h;
    h.setKeys(keys.data(), 16, false);
    h.setMode(0x03);

    // No challenge fetched: the MAC cannot be checked.
    h.setChallenge(hex("0102030405060708"));
    const Bytes wrapped = h.wrap(hex("00B00000 000004"), 2);
    EXPECT_EQ(toHex(card.transmit(wrapped)), "69 87");

    // A fresh challenge, one bit of the MAC flipped.
    Bytes challenge = card.transmit(hex("0084000008"));
    challenge.resize(8);
    h.setChallenge(challenge);
    Bytes bad = h.wrap(hex("00A40000 000002 1000"), 3);
    bad.back() ^= 0x80;
    EXPECT_EQ(toHex(card.transmit(bad)), "69 88");
    // The challenge was used up by the failed attempt.
    h.setChallenge(challenge);
    EXPECT_EQ(toHex(card.transmit(h.wrap(hex("00A40000 000002 1000"), 3))), "69 87");

    // Other keys on the card.
    challenge = card.transmit(hex("0084000008"));
    challenge.resize(8);
    h.setChallenge(challenge);
    Bytes other = keys;
    other[20] ^= 0x02;  // the command MAC key (bit 0 is parity, ignored by DES)
    card.loadSmKeys(other, 16);
    EXPECT_EQ(toHex(card.transmit(h.wrap(hex("00A40000 000002 1000"), 3))), "69 88");
    EXPECT_THROW(card.loadSmKeys(keys, 8), std::invalid_argument);

    // A garbled object list.
    card.loadSmKeys(keys, 16);
    EXPECT_EQ(toHex(card.transmit(hex("0CB00000 000003 870501 0000"))), "69 88");
}

TEST(SecureMessagingRoundTrip, BadReplyMacIsCaught)
{
    Card card;
    InProcessTalker t(card);
    t.setReaderName(const_cast<char*>("QOR Simulated Reader 00"));
    t.open(2, 1, 1);
    const Bytes keys = Card::testSmKeys();
    t.CNSSetSecureMessagingKeys(const_cast<unsigned char*>(keys.data()), 16, 0, false);
    EXPECT_EQ(toHex(smExchange(t, 0x0B, hex("00A40000 000002 1000"))), "90 00");
    card.injectFault(Fault::badReplyMac(0xB0));
    t.CNSEndSecureMessaging();
    unsigned char buf[64];
    unsigned long len = sizeof buf;
    unsigned char gc[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    ASSERT_EQ(t.transmit(gc, 5, buf, &len, nullptr, nullptr), 0);
    t.CNSSetSecureMessagingChallenge(buf, 8);
    unsigned char gr[] = {0x80, 0x86, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    len = sizeof buf;
    ASSERT_EQ(t.transmit(gr, sizeof gr, buf, &len, nullptr, nullptr), 0);
    t.CNSSetSecureMessagingRandom(gr + 5, 8);
    t.CNSStartSecureMessaging(0x0B, false);
    unsigned char rb[] = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x04};
    len = sizeof buf;
    EXPECT_THROW(t.transmit(rb, sizeof rb, buf, &len, nullptr, nullptr),
                 CNSLib::SecureMessagingError);
}

TEST(SecureMessagingRoundTrip, InitialValueChainsFromTheChallenge)
{
    Card card;
    const Bytes keys = Card::testSmKeys();
    card.loadSmKeys(keys, 16, true);
    InProcessTalker t(card);
    t.setReaderName(const_cast<char*>("QOR Simulated Reader 00"));
    t.open(2, 1, 1);
    t.CNSSetSecureMessagingKeys(const_cast<unsigned char*>(keys.data()), 16, 0, true);
    EXPECT_EQ(toHex(smExchange(t, 0x03, hex("00200090 000008 3132333435FFFFFF"))), "90 00");
    // No fresh challenge: both sides go on from the last cipher block.
    EXPECT_EQ(toHex(smExchange(t, 0x01, hex("00200091 000008 3837363534333231"))), "90 00");
    EXPECT_EQ(toHex(smExchange(t, 0x01, hex("00200091 000008 3837363534333231"))), "90 00");
    EXPECT_EQ(card.state().pin(0x11)->triesLeft, 3);
}

}  // namespace
