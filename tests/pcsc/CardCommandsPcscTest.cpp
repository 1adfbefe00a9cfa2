// The exported card-command functions all the way to the card: the private
// pcscd, the vpcd reader and the simulated card checking secure messaging,
// for the card taking extended APDUs and for the one taking short APDUs only.
#include "PcscdEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "cnslib/transport/CardCommands.h"
#include "tests/support/CardKit.h"

using CardSim::Bytes;
using CardSim::LoggedCommand;
using TestSupport::CardKit;

namespace {

// A transparent EF in the MF, free to read and to write.
constexpr unsigned short kScratchEF = 0x1200;
constexpr unsigned char kPinRef = 0x10;  // "12345", three tries

struct CardKind {
    const char* name;
    int slot;
    CardSim::Personality (*personality)();
    bool shortOnly;
};

// "84", "86", "D6 sm": the instruction byte of each logged command and
// whether it came wrapped.
std::vector<std::string> Summary(const std::vector<LoggedCommand>& log)
{
    std::vector<std::string> out;
    for (const LoggedCommand& c : log) {
        char line[16];
        std::snprintf(line, sizeof line, "%02X%s", c.plain.size() > 1 ? c.plain[1] : 0,
                      c.secureMessaging ? " sm" : "");
        out.push_back(line);
    }
    return out;
}

// A command as a short-only card must receive it: header alone, header and
// Le, or a one-byte Lc that accounts for the body (and at most one Le byte).
bool ShortForm(const Bytes& raw)
{
    if (raw.size() <= 5)
        return raw.size() >= 4;
    return raw[4] != 0 && (raw.size() == 5u + raw[4] || raw.size() == 6u + raw[4]);
}

// What the card must have received for one function called with a mode: the
// challenge fetched first for a command MAC, the random given for a reply
// MAC, both in plain, then the command, wrapped for any mode but 0 (or
// nothing of it when the talker refused to send it).
void ExpectPrepared(std::vector<std::string>& expected, unsigned mode, const char* ins, bool sent)
{
    if (mode & 0x02)
        expected.push_back("84");
    if (mode & 0x08)
        expected.push_back("86");
    if (sent)
        expected.push_back(std::string(ins) + (mode ? " sm" : ""));
}

class CardCommandsPcsc : public ::testing::TestWithParam<CardKind> {
protected:
    void SetUp() override
    {
        const CardKind& c = GetParam();
        k = std::make_unique<CardKit>(
            c.personality(),
            [](CardSim::Card& card) {
                card.withState([](CardSim::CardState& s) {
                    s.mf->addEF(kScratchEF, TestSupport::Pattern(512, 1), CardSim::AccessRule::always(),
                                CardSim::AccessRule::always());
                });
            },
            TestSupport::Road::Pcscd, c.slot);
        ASSERT_EQ(c.shortOnly, k->talker().IsUsingShortApdus());
        // The keys come from a session the card API opens, as in use; the
        // tests then send commands in every mode over it.
        ASSERT_NO_THROW(k->api().StartSecureMessaging());
        k->take();
    }
    void* t() { return k->t(); }

    std::unique_ptr<CardKit> k;
};

// Select the EF (with its control information), write into it, read the
// region back, present a wrong PIN and then the right one, in every mode. A
// short-only card gets the wrapped command shortened after the wrapping; a
// protected body longer than one length byte can say cannot be shortened
// and is refused with 1 before anything reaches the card.
TEST_P(CardCommandsPcsc, EveryModeSelectsWritesReadsAndVerifies)
{
    struct Row {
        const char* what;
        unsigned short offset;
        unsigned int length;
        std::vector<unsigned> modes;
        // Modes whose protected UPDATE BINARY body exceeds 255 bytes (bit n
        // for mode n): refused on the short-only card. 240 bytes: enciphered
        // 87 F9 01 + 248 = 251, with 8E 08 + MAC 261; MAC'ed plain 81 F0 +
        // 240 + 10 = 252.
        unsigned refusedOnShort;
    };
    std::vector<unsigned> everyMode;
    for (unsigned m = 0; m < 16; ++m)
        everyMode.push_back(m);
    const Row rows[] = {
        {"4 bytes", 4, 4, everyMode, 0x0000},
        {"240 bytes", 8, 240, {0x02, 0x03, 0x0B, 0x0F}, (1u << 0x03) | (1u << 0x0B) | (1u << 0x0F)},
    };
    const bool shortOnly = GetParam().shortOnly;
    Bytes content = TestSupport::Pattern(512, 1);
    unsigned refusals = 0;

    for (const Row& row : rows) {
        for (unsigned mode : row.modes) {
            SCOPED_TRACE(std::string(row.what) + ", mode " + std::to_string(mode));
            const unsigned char m = static_cast<unsigned char>(mode);
            k->card().setSmEncryptReplies((mode & 0x04) != 0);
            k->take();
            std::vector<std::string> expected;
            unsigned short sw = 0;

            unsigned char fci[256];
            unsigned int fciLength = sizeof fci;
            ASSERT_EQ(0, CNSCardSelect(t(), m, kScratchEF, fci, &fciLength, &sw));
            ASSERT_EQ(0x9000, sw);
            EXPECT_NE(std::string::npos, TestSupport::SpacedHex(Bytes(fci, fci + fciLength)).find("83 02 12 00"));
            ExpectPrepared(expected, mode, "A4", true);

            Bytes data(row.length);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<unsigned char>(mode << 4 ^ i ^ row.length);
            const bool refused = shortOnly && (row.refusedOnShort >> mode & 1) != 0;
            const int written = CNSCardUpdateBinary(t(), m, 0, row.offset, data.data(), row.length, &(sw = 0));
            if (refused) {
                ++refusals;
                EXPECT_EQ(1, written);
            } else {
                ASSERT_EQ(0, written);
                ASSERT_EQ(0x9000, sw);
                std::copy(data.begin(), data.end(), content.begin() + row.offset);
            }
            ExpectPrepared(expected, mode, "D6", !refused);

            // 16 bytes: an expected length the card recovers exactly from
            // the one enlarged for a cryptogram and a MAC.
            unsigned char out[64] = {};
            unsigned int length = sizeof out;
            ASSERT_EQ(0, CNSCardReadBinary(t(), m, row.offset, 16, out, &length, &sw));
            ASSERT_EQ(0x9000, sw);
            ASSERT_EQ(16u, length);
            EXPECT_EQ(Bytes(content.begin() + row.offset, content.begin() + row.offset + 16), Bytes(out, out + 16));
            ExpectPrepared(expected, mode, "B0", true);
            EXPECT_EQ(m, k->talker().CNSGetSMMode());

            unsigned char wrong[] = {'5', '4', '3', '2', '1'}, right[] = {'1', '2', '3', '4', '5'};
            ASSERT_EQ(0, CNSCardVerifyPIN(t(), m, kPinRef, wrong, sizeof wrong, true, &sw));
            EXPECT_EQ(0x63C2, sw);
            ExpectPrepared(expected, mode, "20", true);
            ASSERT_EQ(0, CNSCardVerifyPIN(t(), m, kPinRef, right, sizeof right, true, &sw));
            EXPECT_EQ(0x9000, sw);
            ExpectPrepared(expected, mode, "20", true);

            const std::vector<LoggedCommand> log = k->take();
            EXPECT_EQ(expected, Summary(log));
            for (const LoggedCommand& c : log) {
                SCOPED_TRACE(TestSupport::SpacedHex(c.raw));
                EXPECT_TRUE(!shortOnly || ShortForm(c.raw));
                if (c.secureMessaging) {
                    EXPECT_EQ(0x0C, c.raw[0] & 0x0C);
                    // The extended card gets the protected command as wrapped.
                    EXPECT_TRUE(shortOnly || c.raw.size() <= 7 || c.raw[4] == 0x00);
                } else {
                    EXPECT_EQ(c.plain, c.raw);
                }
            }
        }
    }
    EXPECT_EQ(shortOnly ? 3u : 0u, refusals);
    // What the card holds is what the accepted writes put there.
    Bytes held;
    k->card().withState([&](CardSim::CardState& s) { held = s.mf->child(kScratchEF)->content; });
    EXPECT_EQ(TestSupport::ToHex(content), TestSupport::ToHex(held));
}

// Reads a short command can ask for, into a buffer of exactly that size,
// under the modes the card layer uses and those with enciphered replies: the
// protected reply is larger than the plain one, and on the short-only card
// its Le (n + 10 past 255) goes out as 00, yet the caller gets its n bytes.
TEST_P(CardCommandsPcsc, ShortReadsFitTheirBufferUnderSecureMessaging)
{
    unsigned short sw = 0;
    ASSERT_EQ(0, CNSCardSelect(t(), 0, kScratchEF, nullptr, nullptr, &sw));
    ASSERT_EQ(0x9000, sw);
    const Bytes content = TestSupport::Pattern(512, 1);
    for (unsigned char m : {0x03, 0x0B, 0x0C, 0x0F}) {
        k->card().setSmEncryptReplies((m & 0x04) != 0);
        for (unsigned short n : {1, 9, 240, 245, 246, 250, 255}) {
            SCOPED_TRACE("mode " + std::to_string(m) + ", " + std::to_string(n) + " bytes");
            std::vector<unsigned char> out(n);
            unsigned int length = n;
            ASSERT_EQ(0, CNSCardReadBinary(t(), m, 3, n, out.data(), &length, &(sw = 0)));
            EXPECT_EQ(0x9000, sw);
            EXPECT_EQ(Bytes(content.begin() + 3, content.begin() + 3 + n), Bytes(out.begin(), out.begin() + length));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, CardCommandsPcsc,
                         ::testing::Values(CardKind{"Extended", 0, &CardSim::Personality::extended, false},
                                           CardKind{"ShortOnly", 1, &CardSim::Personality::shortOnly, true}),
                         [](const ::testing::TestParamInfo<CardKind>& info) { return info.param.name; });

}  // namespace
