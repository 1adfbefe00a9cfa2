// The card API through the private pcscd to a card pulled in the middle of a
// rewrite and put back. The rest of the card API is tested in process
// (tests/cardapi); what a real reader adds is the card going away.
#include "PcscdEnvironment.h"

#include <gtest/gtest.h>

#include "tests/support/CardKit.h"

using CardSim::Bytes;
using TestSupport::CardKit;

namespace {

const CnsLayout::Path kPrivate{CnsLayout::kTokenDF, CnsLayout::kPrivateDF};
constexpr uint16_t kFile = 0x0406;

struct Kind {
    const char* name;
    int slot;
    CardSim::Personality (*personality)();
};

class CardApiPcsc : public ::testing::TestWithParam<Kind> {};

// Short-APDU card: pulled right after the switch (the journal's create, its
// pieces, the switch), the new content is completed from the journal by the
// next card API. Extended card (one write): pulled before it, the old content.
TEST_P(CardApiPcsc, AnInterruptedRewriteIsCompletedAfterTheCardIsBack)
{
    const Bytes old = TestSupport::Pattern(2048, 1), fresh(2048, 0x3C);
    CardKit k(
        GetParam().personality(),
        [&](CardSim::Card& c) {
            c.loadDemoContent(1024);
            c.withState([&](CardSim::CardState& s) { s.find(kPrivate)->addEF(kFile, old); });
        },
        TestSupport::Road::Pcscd, GetParam().slot);
    ASSERT_NO_THROW(k.verifyUser());
    const FidInCNSPathDFFID file(kPrivate, kFile);
    const unsigned piece = k.api().WritePiece();
    const bool journalled = 2048 > piece;
    k.card().stopAfterWrites(journalled ? 1 + (2048 + piece - 1) / piece + 1 : 0);
    EXPECT_NE(CKR_OK, TestSupport::Rv([&] { k.api().UpdateBinaryAtomically(file, 0, 2048, fresh.data()); }));
    ASSERT_NO_THROW(k.connect());
    ASSERT_NO_THROW(k.verifyUser());
    Bytes out(2048);
    unsigned short len = 2048;
    ASSERT_EQ(CKR_OK, TestSupport::Rv([&] { k.api().ReadBinary(file, 0, &len, out.data()); }));
    EXPECT_EQ(out, journalled ? fresh : old);
}

INSTANTIATE_TEST_SUITE_P(Cards, CardApiPcsc,
                         ::testing::Values(Kind{"Extended", 0, &CardSim::Personality::extended},
                                           Kind{"ShortOnly", 1, &CardSim::Personality::shortOnly}),
                         [](const ::testing::TestParamInfo<Kind>& i) { return i.param.name; });

}  // namespace
