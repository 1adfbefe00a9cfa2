// Secure messaging: wrapped commands and unwrapped replies compared with the
// wire rules computed on OpenSSL (SmReference), the fixed cases of the
// profile, and every malformed reply refused without a read past its end.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakePcsc.h"
#include "SmReference.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/transport/CNSSM.h"

using CNSLib::CNSSM;
using FakePcsc::Hex;
using FakePcsc::SpacedHex;
using SmRef::Bytes;
using SmRef::Cat;

namespace {

const Bytes kChallenge = Hex("01 23 45 67 89 AB CD EF");
const Bytes kRandom = Hex("F1 E2 D3 C4 B5 A6 97 88");

unsigned char CaseOf(const Bytes& cmd)
{
    if (cmd.size() == 4)
        return 1;
    if (cmd.size() == 7)
        return 2;
    const unsigned lc = (cmd[5] << 8) | cmd[6];
    return lc + 7 < cmd.size() ? 4 : 3;
}

struct Engine {
    CNSSM sm;
    SmRef::Keys keys;

    explicit Engine(unsigned char mode, unsigned keyLen = 16, bool ivFromChallenge = false, bool cns = true)
        : keys(SmRef::Keys::Make(keyLen))
    {
        Bytes block = keys.block();
        sm.SetMasterKeys(block.data(), keyLen, ivFromChallenge);
        sm.SetCnsCieMode(cns);
        Bytes c = kChallenge, r = kRandom;
        sm.SetChallenge(c.data(), static_cast<unsigned>(c.size()));
        sm.SetRandom(r.data(), static_cast<unsigned>(r.size()));
        sm.SetSMMode(mode);
    }

    Bytes Wrap(const Bytes& cmd, unsigned capacity = 70000)
    {
        // Exact-size copies: a read past either end is caught under ASan.
        std::unique_ptr<unsigned char[]> in(new unsigned char[cmd.size()]);
        std::memcpy(in.get(), cmd.data(), cmd.size());
        std::vector<unsigned char> out(capacity);
        unsigned int len = capacity;
        sm.EncryptApdu(in.get(), static_cast<unsigned>(cmd.size()), out.data(), &len, CaseOf(cmd));
        out.resize(len);
        return out;
    }

    Bytes Unwrap(const Bytes& reply, unsigned capacity = 70000)
    {
        std::unique_ptr<unsigned char[]> in(new unsigned char[reply.size()]);
        std::memcpy(in.get(), reply.data(), reply.size());
        std::vector<unsigned char> out(capacity);
        unsigned int len = capacity;
        sm.DecryptApdu(0, in.get(), static_cast<unsigned>(reply.size()), out.data(), &len);
        out.resize(len);
        return out;
    }
};

Bytes Data(size_t n, unsigned char seed = 0xD0)
{
    Bytes d(n);
    for (size_t i = 0; i < n; ++i)
        d[i] = static_cast<unsigned char>(seed + i * 3);
    return d;
}

struct CommandCase {
    const char* name;
    Bytes header;
    Bytes data;
    int apduCase;
    unsigned le;
};

std::vector<CommandCase> Commands()
{
    return {
        {"verify", Hex("00 20 00 81"), Bytes(), 1, 0},
        {"read 32", Hex("00 B0 00 00"), Bytes(), 2, 32},
        {"read 5", Hex("00 B0 00 00"), Bytes(), 2, 5},
        {"read 256", Hex("00 B0 00 00"), Bytes(), 2, 256},
        {"read any", Hex("00 B0 00 00"), Bytes(), 2, 0},
        {"update 1", Hex("00 D6 00 00"), Data(1), 3, 0},
        {"update 5", Hex("00 D6 00 00"), Data(5), 3, 0},
        {"update 8", Hex("00 D6 00 00"), Data(8), 3, 0},
        {"update 16", Hex("00 D6 00 00"), Data(16), 3, 0},
        {"update 300", Hex("84 D6 00 00"), Data(300), 3, 0},
        {"decipher 5 le 32", Hex("00 2A 80 86"), Data(5), 4, 32},
        {"decipher 8 le any", Hex("00 2A 80 86"), Data(8), 4, 0},
    };
}

}  // namespace

TEST(CNSSM, WrappedCommandsMatchTheWireRulesForEveryMode)
{
    for (unsigned keyLen : {16u, 24u}) {
        for (unsigned mode = 0x01; mode <= 0x0F; ++mode) {
            for (const CommandCase& c : Commands()) {
                Engine e(static_cast<unsigned char>(mode), keyLen);
                const Bytes cmd = SmRef::Command(c.header, c.data, c.apduCase == 2 || c.apduCase == 4, c.le);
                const Bytes expected =
                    SmRef::WrapCommand(static_cast<unsigned char>(mode), e.keys, kChallenge, c.header, c.data,
                                       c.apduCase, c.le);
                EXPECT_EQ(SpacedHex(expected), SpacedHex(e.Wrap(cmd)))
                    << c.name << " mode " << mode << " key " << keyLen;
            }
        }
    }
}

TEST(CNSSM, UnwrappedRepliesMatchTheWireRulesForEveryMode)
{
    for (unsigned keyLen : {16u, 24u}) {
        for (unsigned mode = 0x01; mode <= 0x0F; ++mode) {
            for (size_t n : {0u, 1u, 7u, 8u, 20u, 300u}) {
                Engine e(static_cast<unsigned char>(mode), keyLen);
                e.Wrap(SmRef::Command(Hex("00 B0 00 00"), Bytes(), true, 0));
                const Bytes data = Data(n, 0x40);
                const Bytes reply =
                    SmRef::WrapReply(static_cast<unsigned char>(mode), e.keys, kRandom, Hex("0C B0 00 00"), data,
                                     0x9000);
                EXPECT_EQ(SpacedHex(Cat({data, Hex("90 00")})), SpacedHex(e.Unwrap(reply)))
                    << "mode " << mode << " key " << keyLen << " data " << n;
            }
        }
    }
}

TEST(CNSSM, ModeZeroPassesEverythingUnchanged)
{
    Engine e(0);
    const Bytes cmd = Hex("00 D6 00 00 00 00 02 01 02");
    EXPECT_EQ(cmd, e.Wrap(cmd));
    const Bytes reply = Hex("01 02 03 90 00");
    EXPECT_EQ(reply, e.Unwrap(reply));
}

TEST(CNSSM, FourByteCommandsPassUnlessVerifyOrResetRetryCounterWithCla00)
{
    Engine e(0x0B);
    EXPECT_EQ(Hex("00 44 00 00"), e.Wrap(Hex("00 44 00 00")));
    EXPECT_EQ(Hex("80 20 00 81"), e.Wrap(Hex("80 20 00 81")));
    EXPECT_EQ(0x0C, e.Wrap(Hex("00 20 00 81"))[0]);
    EXPECT_EQ(0x0C, e.Wrap(Hex("00 2C 00 81"))[0]);
}

TEST(CNSSM, StatusWordOnlyRepliesPassUnderEveryMode)
{
    for (unsigned mode = 0; mode <= 0xFF; ++mode) {
        Engine e(static_cast<unsigned char>(mode));
        EXPECT_EQ(Hex("6A 82"), e.Unwrap(Hex("6A 82")));
    }
}

TEST(CNSSM, ProfileExamples)
{
    // Mode 0x0B, UPDATE BINARY with 5 data bytes.
    {
        Engine e(0x0B);
        const Bytes out = e.Wrap(Hex("00 D6 00 00 00 00 05 D1 D2 D3 D4 D5"));
        ASSERT_EQ(28u, out.size());
        EXPECT_EQ("0C D6 00 00 00 00 15 87 09 01", SpacedHex(Bytes(out.begin(), out.begin() + 10)));
        EXPECT_EQ("8E 08", SpacedHex(Bytes(out.begin() + 18, out.begin() + 20)));
        EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(e.sm.LastMac(), e.sm.LastMac() + 8));
    }
    // A case-2 command under bit 0x01 carries one enciphered padding block.
    {
        Engine e(0x01);
        const Bytes out = e.Wrap(Hex("00 B0 00 00 00 00 20"));
        const Bytes block = SmRef::Cbc(e.keys.enc, Hex("80 00 00 00 00 00 00 00"), Bytes(), true);
        EXPECT_EQ(SpacedHex(Cat({Hex("0C B0 00 00 00 00 0B 87 09 01"), block, Hex("00 20")})), SpacedHex(out));
    }
    // Expected length enlarged for the cryptogram and the MAC.
    {
        Engine e(0x0F);
        const Bytes out = e.Wrap(Hex("00 B0 00 00 00 00 20"));
        EXPECT_EQ("00 35", SpacedHex(Bytes(out.end() - 2, out.end())));
    }
    {
        Engine e(0x0B);
        const Bytes out = e.Wrap(Hex("00 B0 00 00 00 00 20"));
        EXPECT_EQ("00 2A", SpacedHex(Bytes(out.end() - 2, out.end())));
    }
    // Mode 0x08: the body length bytes travel even for an empty body.
    EXPECT_EQ("0C B0 00 00 00 00 00 00 2A", SpacedHex(Engine(0x08).Wrap(Hex("00 B0 00 00 00 00 20"))));
}

TEST(CNSSM, Empty81ObjectAndWhereTheMacEnds)
{
    const Bytes cmd = Hex("00 B0 00 00 00 00 10");
    Engine with81(0x12);
    const Bytes out = with81.Wrap(cmd);
    const Bytes mac81 = SmRef::RetailMac(with81.keys.mac, {kChallenge, Hex("0C B0 00 00 00 00 00 00"), Hex("81 00")});
    EXPECT_EQ(SpacedHex(Cat({Hex("0C B0 00 00 00 00 0C 81 00 8E 08"), mac81, Hex("00 10")})), SpacedHex(out));

    Engine plain(0x02);
    const Bytes mac = SmRef::RetailMac(plain.keys.mac, {kChallenge, Hex("0C B0 00 00 00 00 00 00")});
    EXPECT_EQ(SpacedHex(Cat({Hex("0C B0 00 00 00 00 0A 8E 08"), mac, Hex("00 10")})), SpacedHex(plain.Wrap(cmd)));
}

TEST(CNSSM, ObjectLengthCoding)
{
    struct Row {
        unsigned char mode;
        size_t dataLen;
        const char* objectStart;
    };
    const Row rows[] = {
        {0x01, 247, "87 F9 01"},
        {0x01, 248, "87 FF 01 01 01"},
        {0x02, 254, "81 FE"},
        {0x02, 255, "81 FF 00 FF"},
    };
    for (const Row& row : rows) {
        Engine e(row.mode);
        const Bytes out = e.Wrap(SmRef::Command(Hex("00 D6 00 00"), Data(row.dataLen), false, 0));
        const Bytes start = Hex(row.objectStart);
        EXPECT_EQ(row.objectStart, SpacedHex(Bytes(out.begin() + 7, out.begin() + 7 + start.size()))) << row.dataLen;
    }
}

TEST(CNSSM, ExpectedLengthObjectOutsideTheCnsProfile)
{
    struct Row {
        unsigned le;
        const char* object;
        const char* sentLe;
    };
    const Row rows[] = {
        {240, "96 01 F0", "01 00"},
        {241, "96 01 F1", "00 00"},
        {256, "96 01 00", "00 00"},
        {300, "96 02 01 2C", "00 00"},
    };
    for (const Row& row : rows) {
        Engine e(0x03, 16, false, false);
        const Bytes out = e.Wrap(SmRef::Command(Hex("00 B0 00 00"), Bytes(), true, row.le));
        // 87 09 01 + 8 cipher bytes, then the 96 object, then 8E 08 + MAC.
        const Bytes object = Hex(row.object);
        const Bytes body(out.begin() + 7, out.end() - 2);
        ASSERT_GE(body.size(), 11u + object.size() + 10u);
        EXPECT_EQ(row.object, SpacedHex(Bytes(body.begin() + 11, body.begin() + 11 + object.size()))) << row.le;
        EXPECT_EQ(row.sentLe, SpacedHex(Bytes(out.end() - 2, out.end()))) << row.le;
        // The MAC runs over the cryptogram object and is completed over the 96 object.
        const Bytes mac = SmRef::RetailMac(
            e.keys.mac, {kChallenge, Hex("0C B0 00 00 00 00 00 00"), Bytes(body.begin(), body.begin() + 11), object});
        EXPECT_EQ(SpacedHex(mac), SpacedHex(Bytes(body.end() - 8, body.end()))) << row.le;
    }
}

TEST(CNSSM, ExpectedLengthIsCappedAt65536)
{
    Engine e(0x0F);
    const Bytes out = e.Wrap(SmRef::Command(Hex("00 B0 00 00"), Bytes(), true, 65530));
    EXPECT_EQ("00 00", SpacedHex(Bytes(out.end() - 2, out.end())));
    const Bytes out2 = e.Wrap(SmRef::Command(Hex("00 B0 00 00"), Bytes(), true, 65500));
    EXPECT_EQ("FF ED", SpacedHex(Bytes(out2.end() - 2, out2.end())));  // 65500 -> 65507 -> 65517: fits
}

TEST(CNSSM, ChallengeAsInitialValueChainsFromTheLastCipherBlock)
{
    for (unsigned char mode : {0x01, 0x03}) {
        Engine e(mode, 16, true);
        const Bytes header = Hex("00 D6 00 00");
        const Bytes d1 = Data(13), d2 = Data(3, 0x20);
        const Bytes first = e.Wrap(SmRef::Command(header, d1, false, 0));
        EXPECT_EQ(SpacedHex(SmRef::WrapCommand(mode, e.keys, kChallenge, header, d1, 3, 0, kChallenge)), SpacedHex(first));
        const Bytes cipher1 = SmRef::Cbc(e.keys.enc, SmRef::IsoPad(d1), kChallenge, true);
        const Bytes iv2(cipher1.end() - 8, cipher1.end());
        const Bytes second = e.Wrap(SmRef::Command(header, d2, false, 0));
        EXPECT_EQ(SpacedHex(SmRef::WrapCommand(mode, e.keys, iv2, header, d2, 3, 0, iv2)), SpacedHex(second))
            << int(mode);
    }
}

TEST(CNSSM, ReplyExampleUnderMode0F)
{
    Engine e(0x0F);
    e.Wrap(Hex("00 B0 00 00 00 00 05"));
    const Bytes reply = SmRef::WrapReply(0x0F, e.keys, kRandom, Hex("0C B0 00 00"), Hex("D1 D2 D3 D4 D5"), 0x9000);
    ASSERT_EQ(23u, reply.size());
    EXPECT_EQ("D1 D2 D3 D4 D5 90 00", SpacedHex(e.Unwrap(reply)));
}

TEST(CNSSM, Empty81WithMacUnwrapsToTheStatusWord)
{
    Engine e(0x0B);
    e.Wrap(Hex("00 B0 00 00 00 00 05"));
    const Bytes reply = SmRef::WrapReply(0x0B, e.keys, kRandom, Hex("0C B0 00 00"), Bytes(), 0x9000);
    EXPECT_EQ("81 00 8E 08", SpacedHex(Bytes(reply.begin(), reply.begin() + 4)));
    EXPECT_EQ("90 00", SpacedHex(e.Unwrap(reply)));
}

TEST(CNSSM, MalformedRepliesAreRefusedAndNothingIsWritten)
{
    Engine e(0x0F);
    e.Wrap(Hex("00 B0 00 00 00 00 05"));
    const Bytes good = SmRef::WrapReply(0x0F, e.keys, kRandom, Hex("0C B0 00 00"), Hex("D1 D2 D3 D4 D5"), 0x9000);

    Bytes flipped = good;
    flipped[flipped.size() - 5] ^= 0x01;
    Bytes wrongIndicator = good;
    wrongIndicator[2] = 0x02;
    const Bytes cipher(good.begin() + 3, good.begin() + 11);
    const Bytes macOnlyZeros = SmRef::Cbc(e.keys.dec, Bytes(8, 0), Bytes(), true);

    struct Row {
        const char* name;
        unsigned char mode;
        Bytes reply;
    };
    const Row rows[] = {
        {"mac differs in one bit", 0x0F, flipped},
        {"indicator not 01", 0x0F, wrongIndicator},
        {"81 where 87 is due", 0x0F, Cat({Hex("81 02 AA BB"), Bytes(good.begin() + 11, good.end())})},
        {"87 of length 0", 0x04, Hex("87 00 90 00")},
        {"87 running past the reply", 0x04, Cat({Hex("87 20 01"), cipher, Hex("90 00")})},
        {"87 length in three bytes past the reply", 0x04, Hex("87 FF 01 00 90 00")},
        {"87 length cut off", 0x04, Hex("87 FF 01 90 00")},
        {"cryptogram not whole blocks", 0x04, Hex("87 04 01 AA BB CC 90 00")},
        {"no 80 marker", 0x04, Cat({Hex("87 09 01"), macOnlyZeros, Hex("90 00")})},
        {"81 running past the reply", 0x0B, Hex("81 05 AA 90 00")},
        {"tag alone", 0x0B, Hex("81 90 00")},
        {"8E missing", 0x08, Hex("81 01 AA 90 00")},
        {"8E cut short", 0x08, Hex("81 01 AA 8E 08 01 02 03 04 90 00")},
        {"8E of length 4", 0x08, Hex("81 01 AA 8E 04 01 02 03 04 90 00")},
        {"other tag", 0x08, Hex("99 01 AA 90 00")},
    };
    for (const Row& row : rows) {
        e.sm.SetSMMode(row.mode);
        std::unique_ptr<unsigned char[]> in(new unsigned char[row.reply.size()]);
        std::memcpy(in.get(), row.reply.data(), row.reply.size());
        unsigned char out[64];
        std::memset(out, 0xEE, sizeof out);
        unsigned int len = sizeof out;
        EXPECT_THROW(e.sm.DecryptApdu(0, in.get(), static_cast<unsigned>(row.reply.size()), out, &len),
                     CNSLib::SecureMessagingError)
            << row.name;
        for (unsigned char c : out)
            ASSERT_EQ(0xEE, c) << row.name;
    }
}

TEST(CNSSM, OutputCapacityIsAlwaysChecked)
{
    Engine e(0x0F);
    const Bytes cmd = Hex("00 D6 00 00 00 00 05 D1 D2 D3 D4 D5");
    const size_t wrappedLen = e.Wrap(cmd).size();
    {
        std::vector<unsigned char> out(wrappedLen - 1);
        unsigned int len = static_cast<unsigned int>(out.size());
        EXPECT_THROW(e.sm.EncryptApdu(cmd.data(), static_cast<unsigned>(cmd.size()), out.data(), &len, 3),
                     CNSLib::SecureMessagingBufferTooSmallError);
        EXPECT_EQ(wrappedLen, len);
    }
    EXPECT_EQ(wrappedLen, e.Wrap(cmd, static_cast<unsigned>(wrappedLen)).size());

    // Reply: 5 data bytes and the status word need 7.
    e.Wrap(Hex("00 B0 00 00 00 00 05"));
    const Bytes reply = SmRef::WrapReply(0x0F, e.keys, kRandom, Hex("0C B0 00 00"), Data(5), 0x9000);
    EXPECT_THROW(e.Unwrap(reply, 6), CNSLib::SecureMessagingBufferTooSmallError);
    {
        std::vector<unsigned char> out(6);
        unsigned int len = 6;
        EXPECT_THROW(e.sm.DecryptApdu(0, reply.data(), static_cast<unsigned>(reply.size()), out.data(), &len),
                     CNSLib::SecureMessagingBufferTooSmallError);
        EXPECT_EQ(7u, len);
    }
    EXPECT_EQ(7u, e.Unwrap(reply, 7).size());

    // Even an empty data part needs room for the status word; pass-through too.
    e.Wrap(Hex("00 B0 00 00 00 00 05"));
    const Bytes empty = SmRef::WrapReply(0x0F, e.keys, kRandom, Hex("0C B0 00 00"), Bytes(), 0x9000);
    EXPECT_THROW(e.Unwrap(empty, 1), CNSLib::SecureMessagingBufferTooSmallError);
    Engine off(0);
    EXPECT_THROW(off.Unwrap(Hex("01 02 03 90 00"), 4), CNSLib::SecureMessagingBufferTooSmallError);
    EXPECT_THROW(off.Wrap(Hex("00 D6 00 00 00 00 01 AA"), 7), CNSLib::SecureMessagingBufferTooSmallError);
}

TEST(CNSSM, BodiesBeyondSixteenBitsAreRefused)
{
    Engine e(0x01);
    const Bytes big = SmRef::Command(Hex("00 D6 00 00"), Bytes(65530, 1), false, 0);
    EXPECT_THROW(e.Wrap(big, 70000), CNSLib::SecureMessagingBufferTooSmallError);
    Engine mac(0x02);
    const Bytes max81 = SmRef::Command(Hex("00 D6 00 00"), Bytes(65535 - 14, 1), false, 0);
    EXPECT_NO_THROW(mac.Wrap(max81, 70000));
    const Bytes over81 = SmRef::Command(Hex("00 D6 00 00"), Bytes(65535 - 13, 1), false, 0);
    EXPECT_THROW(mac.Wrap(over81, 70000), CNSLib::SecureMessagingBufferTooSmallError);
}

TEST(CNSSM, CommandsWhoseLengthsDoNotAddUpAreRefused)
{
    struct Row {
        const char* cmd;
        unsigned char apduCase;
    };
    const Row rows[] = {
        {"00 D6 00 00 00 00 0A 01 02 03", 3},  // Lc 10, 3 data bytes
        {"00 D6 00 00 00 00 01 01 02 03", 3},
        {"00 88 00 00 00 00 0A 01 02 00 10", 4},
        {"00 B0 00 00 10", 2},  // short form
        {"00 B0 00 00 00", 3},
        {"00 A4 04 00 02 3F 00", 3},
        {"00 20 00 81", 7},
    };
    for (const Row& row : rows) {
        Engine e(0x0B);
        const Bytes cmd = Hex(row.cmd);
        std::unique_ptr<unsigned char[]> in(new unsigned char[cmd.size()]);
        std::memcpy(in.get(), cmd.data(), cmd.size());
        unsigned char out[256];
        unsigned int len = sizeof out;
        EXPECT_THROW(e.sm.EncryptApdu(in.get(), static_cast<unsigned>(cmd.size()), out, &len, row.apduCase),
                     CNSLib::SecureMessagingError)
            << row.cmd;
    }
}

TEST(CNSSM, KeysChallengeAndRandomAreValidatedBeforeAnythingIsStored)
{
    Engine e(0x0B, 24);
    unsigned char keys[128] = {0};
    for (unsigned bad : {0u, 8u, 15u, 17u, 32u, 256u + 16u}) {
        EXPECT_THROW(e.sm.SetMasterKeys(keys, bad, false), CNSLib::SecureMessagingError) << bad;
        EXPECT_EQ(24, e.sm.KeyLength()) << bad;
    }
    // The old keys still work.
    const Bytes cmd = Hex("00 D6 00 00 00 00 02 01 02");
    EXPECT_EQ(SpacedHex(SmRef::WrapCommand(0x0B, e.keys, kChallenge, Hex("00 D6 00 00"), Hex("01 02"), 3, 0)),
              SpacedHex(e.Wrap(cmd)));

    unsigned char big[200] = {0};
    EXPECT_THROW(e.sm.SetChallenge(big, 129), CNSLib::SecureMessagingError);
    EXPECT_THROW(e.sm.SetRandom(big, 129), CNSLib::SecureMessagingError);
    EXPECT_NO_THROW(e.sm.SetChallenge(big, 128));

    // A challenge that is not whole blocks cannot start a MAC.
    e.sm.SetChallenge(big, 7);
    EXPECT_THROW(e.Wrap(cmd), CNSLib::SecureMessagingError);
}

TEST(CNSSM, CipherWorkerPadsAWholeBlockWhenAsked)
{
    CNSSM sm;
    const Bytes key = SmRef::Keys::Make(16).enc;
    unsigned char data[16] = {1, 2, 3, 4, 5, 6, 7, 8};
    sm.des_CBC(CNSSM::kEncrypt, key.data(), 16, data, 8, true, nullptr);
    const Bytes expected = SmRef::Cbc(key, Hex("01 02 03 04 05 06 07 08 80 00 00 00 00 00 00 00"), Bytes(), true);
    EXPECT_EQ(SpacedHex(expected), SpacedHex(Bytes(data, data + 16)));

    sm.des_CBC(CNSSM::kDecrypt, key.data(), 16, data, 16, false, nullptr);
    EXPECT_EQ("01 02 03 04 05 06 07 08 80 00 00 00 00 00 00 00", SpacedHex(Bytes(data, data + 16)));

    unsigned char odd[5] = {0};
    EXPECT_THROW(sm.des_CBC(CNSSM::kEncrypt, key.data(), 16, odd, 5, false, nullptr), CNSLib::SecureMessagingError);

    unsigned char block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sm.des_ECB(CNSSM::kEncrypt, key.data(), 16, block, 8);
    EXPECT_EQ(SpacedHex(SmRef::Block(key, Hex("01 02 03 04 05 06 07 08"), true)), SpacedHex(Bytes(block, block + 8)));
}

TEST(CNSSM, LengthHelpers)
{
    const Bytes one = Hex("FE");
    const Bytes three = Hex("FF 01 2C");
    EXPECT_EQ(0xFE, CNSLib::stlv_getLength(one.data()));
    EXPECT_EQ(1u, CNSLib::stlv_getLengthBytes(one.data()));
    EXPECT_EQ(300, CNSLib::stlv_getLength(three.data()));
    EXPECT_EQ(3u, CNSLib::stlv_getLengthBytes(three.data()));
    EXPECT_EQ(three.data() + 3, CNSLib::stlv_skipLength(three.data()));
    EXPECT_EQ(0x34, CNSLib::LoByteOfInt(0x1234));
    EXPECT_EQ(0x12, CNSLib::SecByteOfInt(0x1234));
}
