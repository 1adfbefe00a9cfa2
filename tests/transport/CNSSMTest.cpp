// Secure messaging in every mode and key length against the simulated card's own half (written apart from the
// module); the profile's fixed cases; every malformed reply refused without a read past its end. Over the simulated
// card with the same test keys on both sides: every short read under every mode, on short-only and extended cards,
// gives exactly what was asked; the talker's log (a PIN here) is left zero however its bytes are given up.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cardsim/CardState.h"
#include "cardsim/SecureMessaging.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/transport/CNSSM.h"
#include "cnslib/transport/CardCommands.h"
#include "tests/apdu/apdu_bytes.h"
#include "tests/support/CardKit.h"
#include "tests/support/RowName.h"

using CardSim::CardSecureMessaging;
using CNSLib::CNSSM;
using namespace apdutest;
namespace Sm = CardSim::SmCrypto;

namespace {

const Bytes kChallenge = Hex("01 23 45 67 89 AB CD EF");
const Bytes kRandom = Hex("F1 E2 D3 C4 B5 A6 97 88");

unsigned char CaseOf(const Bytes& cmd)
{
    return cmd.size() <= 7 ? (cmd.size() == 4 ? 1 : 2) : ((cmd[5] << 8) | cmd[6]) + 7u < cmd.size() ? 4 : 3;
}

std::string Tail(const Bytes& b, size_t n) { return SpacedHex(Bytes(b.end() - n, b.end())); }

// The module's engine and the card's state under the same four distinct keys (command and reply, cipher and MAC).
struct Engine {
    CNSSM sm;
    CardSim::SmState card;

    explicit Engine(unsigned char mode, unsigned keyLen = 16)
    {
        Bytes block = run(0x10, 4 * keyLen), c = kChallenge, r = kRandom;
        sm.SetMasterKeys(block.data(), keyLen, false);
        sm.SetCnsCieMode(true);
        sm.SetChallenge(c.data(), 8);
        sm.SetRandom(r.data(), 8);
        sm.SetSMMode(mode);
        card.keyLen = keyLen, card.encryptReplies = (mode & 0x04) != 0;
        for (unsigned k = 0; k < 4; ++k) card.keys[k].assign(block.begin() + k * keyLen, block.begin() + (k + 1) * keyLen);
    }
    Bytes Wrap(const Bytes& cmd, unsigned capacity = 70000)
    {
        Bytes out(capacity);
        unsigned int len = capacity;
        sm.EncryptApdu(Exact(cmd).get(), static_cast<unsigned>(cmd.size()), out.data(), &len, CaseOf(cmd));
        out.resize(len);
        return out;
    }
    Bytes Unwrap(const Bytes& reply, unsigned capacity = 70000)
    {
        Bytes out(capacity, 0xEE);
        unsigned int len = capacity;
        try {
            sm.DecryptApdu(0, Exact(reply).get(), static_cast<unsigned>(reply.size()), out.data(), &len);
        } catch (...) {
            EXPECT_EQ(Bytes(capacity, 0xEE), out);  // nothing written before a refusal
            throw;
        }
        out.resize(len);
        return out;
    }
    // The card's protected reply to a command with this header (CLA already |0C).
    Bytes Reply(unsigned char mode, const Bytes& header4, const Bytes& data, uint16_t sw = 0x9000) const
    {
        CardSecureMessaging::Exchange ex;
        ex.wrapped = true, ex.header = header4 + Bytes(4, 0), ex.replyMac = (mode & 0x08) != 0, ex.random = kRandom;
        return CardSecureMessaging::wrap(card, ex, data, sw);
    }
};

const Bytes kReadHeader = Hex("0C B0 00 00");

}  // namespace

TEST(CNSSM, WrapAndUnwrapMatchTheWireRulesForEveryModeAndKeyLength)
{
    // Header, data, Le (none: -1): cases 1 to 4, lengths in one and three bytes.
    const struct { const char* header; size_t dataLen; long le; } commands[] = {
        {"00 20 00 81", 0, -1}, {"00 B0 00 00", 0, 5},  {"00 B0 00 00", 0, 256}, {"00 B0 00 00", 0, 0},
        {"00 D6 00 00", 8, -1}, {"84 D6 00 00", 300, -1}, {"00 2A 80 86", 5, 32},
    };
    for (unsigned keyLen : {16u, 24u}) {
        for (unsigned char mode = 0x01; mode <= 0x0F; ++mode) {
            for (const auto& c : commands) {
                SCOPED_TRACE(std::string(c.header) + " " + std::to_string(c.dataLen) + " mode " + std::to_string(mode) + " key " + std::to_string(keyLen));
                Engine e(mode, keyLen);
                const Bytes header = Hex(c.header), data = run(0xD0, c.dataLen);
                Bytes cmd = header;
                if (c.dataLen || c.le >= 0) cmd.push_back(0);
                if (c.dataLen)
                    cmd = cmd + Bytes{static_cast<unsigned char>(c.dataLen >> 8), static_cast<unsigned char>(c.dataLen)} + data;
                if (c.le >= 0)
                    cmd = cmd + Bytes{static_cast<unsigned char>(c.le >> 8), static_cast<unsigned char>(c.le)};
                CardSim::Command wire, plain;
                uint16_t sw = 0;
                ASSERT_TRUE(CardSim::parseCommand(e.Wrap(cmd), wire, sw));
                EXPECT_EQ(header[0] | 0x0C, wire.cla);
                e.card.challenge = kChallenge, e.card.challengeValid = true;
                CardSecureMessaging::Exchange ex;
                ASSERT_EQ(0x9000, CardSecureMessaging::unwrap(e.card, wire, plain, ex));
                // The card checked the MAC and deciphered the data as the mode asks.
                EXPECT_EQ(mode & (CnsLayout::kSmEnciphered | CnsLayout::kSmMac), ex.protection);
                const Bytes sent = {static_cast<unsigned char>(header[0] & ~0x0C), header[1], header[2], header[3]};
                EXPECT_EQ(SpacedHex(sent + data), SpacedHex(Bytes{plain.cla, plain.ins, plain.p1, plain.p2} + plain.data));
                EXPECT_EQ(c.le >= 0, plain.hasLe);  // Le kept where asked for, and only there
            }
            for (size_t n : {0u, 1u, 8u, 20u, 300u}) {
                Engine e(mode, keyLen);
                e.Wrap(Hex("00 B0 00 00 00 00 00"));
                EXPECT_EQ(SpacedHex(run(0x40, n) + Hex("90 00")), SpacedHex(e.Unwrap(e.Reply(mode, kReadHeader, run(0x40, n)))))
                    << "mode " << int(mode) << " key " << keyLen << " data " << n;
            }
        }
    }
}

TEST(CNSSM, ProfileExamples)
{
    EXPECT_EQ(Hex("00 D6 00 00 00 00 02 01 02"), Engine(0).Wrap(Hex("00 D6 00 00 00 00 02 01 02")));
    // Four-byte commands pass, but for VERIFY and RESET RETRY COUNTER with CLA 00.
    Engine e(0x0B);
    EXPECT_EQ(Hex("00 44 00 00"), e.Wrap(Hex("00 44 00 00")));
    EXPECT_EQ(Hex("80 20 00 81"), e.Wrap(Hex("80 20 00 81")));
    EXPECT_EQ(0x0C, e.Wrap(Hex("00 20 00 81"))[0]);
    EXPECT_EQ(0x0C, e.Wrap(Hex("00 2C 00 81"))[0]);
    for (unsigned mode = 0; mode <= 0xFF; ++mode) {  // a refusal alone passes, and a success after a plain command
        Engine m(static_cast<unsigned char>(mode));
        m.Wrap(Hex(mode & 1 ? "00 20 00 81" : "00 44 00 00"));
        EXPECT_EQ(Hex(mode & 1 ? "6A 82" : "90 00"), m.Unwrap(Hex(mode & 1 ? "6A 82" : "90 00")));
    }
    Engine update(0x0B);  // UPDATE BINARY with 5 data bytes
    const Bytes out = update.Wrap(Hex("00 D6 00 00 00 00 05 D1 D2 D3 D4 D5"));
    ASSERT_EQ(28u, out.size());
    EXPECT_EQ("0C D6 00 00 00 00 15 87 09 01", SpacedHex(Bytes(out.begin(), out.begin() + 10)));
    EXPECT_EQ("8E 08", SpacedHex(Bytes(out.begin() + 18, out.begin() + 20)));
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(update.sm.LastMac(), update.sm.LastMac() + 8));
    // The expected length enlarged for the cryptogram and the MAC is capped at 65536.
    EXPECT_EQ("00 00", Tail(Engine(0x0F).Wrap(Hex("00 B0 00 00 00 FF FA")), 2));
    EXPECT_EQ("FF ED", Tail(Engine(0x0F).Wrap(Hex("00 B0 00 00 00 FF DC")), 2));
    // Bit 0x10 puts an empty 81 object under the MAC (without it the MAC ends at the header).
    Engine with81(0x12);
    const Bytes mac = Sm::retailMac(with81.card.keys[1], {kChallenge, Hex("0C B0 00 00 00 00 00 00"), Hex("81 00")});
    EXPECT_EQ(SpacedHex(Hex("0C B0 00 00 00 00 0C 81 00 8E 08") + mac + Hex("00 10")),
              SpacedHex(with81.Wrap(Hex("00 B0 00 00 00 00 10"))));
}

TEST(CNSSM, MalformedRepliesAreRefusedAndNothingIsWritten)
{
    Engine e(0x0F);
    e.Wrap(Hex("00 B0 00 00 00 00 05"));
    const Bytes good = e.Reply(0x0F, kReadHeader, Hex("D1 D2 D3 D4 D5"));
    Bytes flipped = good, wrongIndicator = good;
    flipped[flipped.size() - 5] ^= 0x01;
    wrongIndicator[2] = 0x02;
    const Bytes cipher(good.begin() + 3, good.begin() + 11);
    const Bytes noMarker = Sm::cbcEncrypt(e.card.keys[2], Bytes(8, 0));
    const std::pair<unsigned char, Bytes> rows[] = {
        {0x0F, flipped},                                                     // a MAC one bit off
        {0x0F, wrongIndicator},                                              // indicator not 01
        {0x0F, Hex("81 02 AA BB") + Bytes(good.begin() + 11, good.end())},   // 81 where 87 is due
        {0x04, Hex("87 00 90 00")},                                          // 87 of length 0
        {0x04, Hex("87 20 01") + cipher + Hex("90 00")},                     // running past the reply
        {0x04, Hex("87 FF 01 00 90 00")},                                    // likewise, in three length bytes
        {0x04, Hex("87 FF 01 90 00")},                                       // its length cut off
        {0x04, Hex("87 04 01 AA BB CC 90 00")},                              // not whole blocks
        {0x04, Hex("87 09 01") + noMarker + Hex("90 00")},                   // without its 80 marker
        {0x0B, Hex("81 05 AA 90 00")},                                       // 81 past the reply
        {0x0B, Hex("81 90 00")},                                             // a tag alone
        {0x08, Hex("81 01 AA 90 00")},                                       // 8E missing
        {0x08, Hex("81 01 AA 8E 08 01 02 03 04 90 00")},                     // 8E cut short
        {0x08, Hex("81 01 AA 8E 04 01 02 03 04 90 00")},                     // 8E of length 4
        {0x08, Hex("99 01 AA 90 00")},                                       // another tag
        {0x08, Hex("90 00")}, {0x0B, Hex("61 10")},                          // a success without its MAC
    };
    for (const auto& row : rows) {
        e.sm.SetSMMode(row.first);
        EXPECT_THROW(e.Unwrap(row.second, 64), CNSLib::SecureMessagingError) << SpacedHex(row.second);
    }
    // Output capacity is always checked, the length needed given back.
    Engine cap(0x0F);
    const Bytes cmd = Hex("00 D6 00 00 00 00 05 D1 D2 D3 D4 D5");
    const unsigned wrappedLen = static_cast<unsigned>(cap.Wrap(cmd).size());
    Bytes out(wrappedLen);
    unsigned int len = wrappedLen - 1;
    EXPECT_THROW(cap.sm.EncryptApdu(cmd.data(), static_cast<unsigned>(cmd.size()), out.data(), &len, 3),
                 CNSLib::SecureMessagingBufferTooSmallError);
    EXPECT_EQ(std::make_pair(len, cap.Wrap(cmd, wrappedLen).size()), std::make_pair(wrappedLen, size_t(wrappedLen)));
    // Reply: 5 data bytes and the status word need 7.
    cap.Wrap(Hex("00 B0 00 00 00 00 05"));
    const Bytes reply = cap.Reply(0x0F, kReadHeader, run(0xD0, 5));
    EXPECT_THROW(cap.sm.DecryptApdu(0, reply.data(), static_cast<unsigned>(reply.size()), out.data(), &(len = 6)),
                 CNSLib::SecureMessagingBufferTooSmallError);
    EXPECT_EQ(7u, len);
    EXPECT_EQ(7u, cap.Unwrap(reply, 7).size());
    Engine off(0);  // pass-through is checked too
    EXPECT_THROW(off.Unwrap(Hex("01 02 03 90 00"), 4), CNSLib::SecureMessagingBufferTooSmallError);
    EXPECT_THROW(off.Wrap(Hex("00 D6 00 00 00 00 01 AA"), 7), CNSLib::SecureMessagingBufferTooSmallError);
    EXPECT_THROW(Engine(0x01).Wrap(Hex("00 D6 00 00 00 FF FA") + Bytes(65530, 1)),
                 CNSLib::SecureMessagingBufferTooSmallError);  // bodies beyond sixteen bits
}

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
            const int rc = CNSCardReadBinary(k.t(), mode, offset, n, out.data(), &len, &(sw = 0));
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
                         TestSupport::RowName());

using Seen = std::vector<std::pair<std::size_t, bool>>;  // each wipe: its size, whether all its bytes were zero
Seen g_seen;

void Observe(const unsigned char* bytes, std::size_t size)
{
    g_seen.push_back({size, std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; })});
}

class LogWipe : public ::testing::Test {
protected:
    void SetUp() override { g_seen.clear(), CNSLib::PcscTalker::SetLogWipeObserver(&Observe); }
    void TearDown() override { CNSLib::PcscTalker::SetLogWipeObserver(nullptr); }
};

// A 4000-byte log that has seen a VERIFY with the user PIN, plain and under SM; returns the bytes logged.
unsigned int VerifyLogged(TestSupport::CardKit& k)
{
    ArmSecureMessaging(k);
    k.talker().setLogBuffer(4000);
    unsigned char pin[] = {'1', '2', '3', '4', '5'};
    unsigned short sw = 0;
    for (unsigned char mode : {0x00, 0x0B}) {
        EXPECT_EQ(0, CNSCardVerifyPIN(k.t(), mode, 0x10, pin, sizeof pin, true, &sw));
        EXPECT_EQ(0x9000, sw);
    }
    unsigned int length = 0;
    return k.talker().getLogBuffer(nullptr, &length), length;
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
        EXPECT_EQ(g_seen, (Seen{{row.wholeBuffer ? 4000u : logged, true}})) << row.name;
        g_seen.clear(), talker.reset();
        // After a read-out the empty log still goes whole when the talker does.
        if (!row.wholeBuffer) { EXPECT_EQ(g_seen, (Seen{{4000u, true}})) << row.name; }
    }
}

}  // namespace
