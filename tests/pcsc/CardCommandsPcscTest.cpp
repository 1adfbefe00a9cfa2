// The exported card-command functions all the way to the card: the private
// pcscd, the vpcd reader and the simulated card checking secure messaging,
// for the card taking extended APDUs and for the one taking short APDUs only.
// Every mode is tested in process, against the card's own secure messaging.
#include "PcscdEnvironment.h"

#include <gtest/gtest.h>

#include <string>

#include "cnslib/transport/CardCommands.h"
#include "tests/support/CardKit.h"

using CardSim::Bytes;

namespace {

struct CardKind {
    const char* name;
    int slot;
    CardSim::Personality (*personality)();
    bool shortOnly;
};

class CardCommandsPcsc : public ::testing::TestWithParam<CardKind> {};

// Reads a short command can ask for, into a buffer of exactly that size,
// under the modes the card layer uses and those with enciphered replies: the
// protected reply is larger than the plain one, and on the short-only card
// its Le (n + 10 past 255) goes out as 00, yet the caller gets its n bytes.
TEST_P(CardCommandsPcsc, ShortReadsFitTheirBufferUnderSecureMessaging)
{
    const Bytes content = TestSupport::Pattern(512, 1);
    TestSupport::CardKit k(
        GetParam().personality(),
        [&](CardSim::Card& card) {
            card.withState([&](CardSim::CardState& s) {
                s.mf->addEF(0x1200, content, CardSim::AccessRule::always(), CardSim::AccessRule::always());
            });
        },
        TestSupport::Road::Pcscd, GetParam().slot);
    ASSERT_EQ(GetParam().shortOnly, k.talker().IsUsingShortApdus());
    // The keys come from a session the card API opens, as in use.
    ASSERT_NO_THROW(k.api().StartSecureMessaging());
    unsigned short sw = 0;
    ASSERT_EQ(0, CNSCardSelect(k.t(), 0, 0x1200, nullptr, nullptr, &sw));
    ASSERT_EQ(0x9000, sw);
    for (unsigned char m : {0x03, 0x0B, 0x0C, 0x0F}) {
        k.card().setSmEncryptReplies((m & 0x04) != 0);
        for (unsigned short n : {1, 9, 240, 245, 246, 250, 255}) {
            SCOPED_TRACE("mode " + std::to_string(m) + ", " + std::to_string(n) + " bytes");
            std::vector<unsigned char> out(n);
            unsigned int length = n;
            ASSERT_EQ(0, CNSCardReadBinary(k.t(), m, 3, n, out.data(), &length, &(sw = 0)));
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
