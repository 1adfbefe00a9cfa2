// Reads of every length a short command can ask for, under every secure-
// messaging mode, on a card that takes short APDUs only and on one that takes
// extended ones: the protected reply is larger than the plain one (objects,
// padding, MAC), and the Le the card sees can be wider than the one asked
// for, yet the caller gets exactly the bytes it asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cnslib/transport/CardCommands.h"
#include "tests/support/CardKit.h"

namespace {

struct CardKind {
    const char* name;
    CardSim::Personality (*personality)();
    bool shortApdus;
};

class EveryShortRead : public ::testing::TestWithParam<CardKind> {};

TEST_P(EveryShortRead, UnderEveryModeGivesExactlyWhatWasAsked)
{
    CardSim::Bytes content(300);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<unsigned char>(i * 13 + 5);
    TestSupport::CardKit k(GetParam().personality(), [&](CardSim::Card& c) { c.withState([&](CardSim::CardState& s) { s.mf->addEF(0x2E01, content); }); });
    ASSERT_EQ(GetParam().shortApdus, k.talker().IsUsingShortApdus());
    // The talker's wrapping alone: the same test keys on both sides.
    CardSim::Bytes keys = CardSim::Card::testSmKeys();
    k.card().loadSmKeys(keys, 16);
    k.talker().CNSSetSecureMessagingKeys(keys.data(), 16, 0, false);
    k.talker().CNSSetCnsCieMode(1);
    unsigned short sw = 0;
    ASSERT_EQ(0, CNSCardSelect(k.t(), 0, 0x2E01, nullptr, nullptr, &sw));
    ASSERT_EQ(0x9000, sw);
    int failures = 0;
    // Every combination of the four protection bits, and two with the empty-81 bit.
    for (unsigned char mode : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x12, 0x1B}) {
        k.card().setSmEncryptReplies((mode & 0x04) != 0);
        for (unsigned short n = 1; n <= 255; ++n) {
            const unsigned short offset = n % 29;
            unsigned char out[256];
            std::fill(out, out + sizeof out, 0xEE);
            unsigned int len = n;
            sw = 0;
            const int rc = CNSCardReadBinary(k.t(), mode, offset, n, out, &len, &sw);
            const bool ok = rc == 0 && sw == 0x9000 && len == n && std::equal(out, out + n, content.begin() + offset) && out[n] == 0xEE;
            if (!ok && ++failures <= 20)
                ADD_FAILURE() << "mode " << std::hex << int(mode) << std::dec << ", " << n << " bytes: rc " << rc << ", sw " << std::hex << sw << std::dec << ", length " << len;
        }
    }
    EXPECT_EQ(0, failures);
}

INSTANTIATE_TEST_SUITE_P(Cards, EveryShortRead,
                         ::testing::Values(CardKind{"ShortOnly", &CardSim::Personality::shortOnly, true},
                                           CardKind{"Extended", &CardSim::Personality::extended, false}),
                         [](const ::testing::TestParamInfo<CardKind>& info) { return std::string(info.param.name); });

}  // namespace
