// The card API all the way through the private pcscd and the vpcd reader to
// the simulated demonstration card: representative cases of the in-process
// suite (tests/cardapi), for the card taking extended APDUs and for the one
// taking short APDUs only.
#include "PcscdEnvironment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cardapi/CnsCardAPI.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/transport/PcscTalker.h"
#include "cnslib/transport/QorTalk.h"
#include "platform/ckExcept.h"
#include "tests/support/TalkerHandle.h"
#include "tests/support/CodeOf.h"

using CardSim::Bytes;
using CardSim::Personality;
using CardSim::SimulatedReader;

namespace {

const CnsLayout::Path kPrivate{CnsLayout::kTokenDF, CnsLayout::kPrivateDF};
constexpr uint16_t kFile = 0x0406;

struct Kind {
    const char* name;
    int slot;
    Personality (*personality)();
};

const Kind kKinds[] = {{"Extended", 0, &Personality::extended},
                       {"ShortOnly", 1, &Personality::shortOnly}};

using TestSupport::Rv;

const unsigned char* U(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

class CardApiPcsc : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        reader = std::make_unique<SimulatedReader>(GetParam().slot, GetParam().personality());
        reader->card().loadDemoContent(1024);
        reader->card().withState([](CardSim::CardState& s) {
            Bytes b(2048);
            for (size_t i = 0; i < b.size(); ++i)
                b[i] = uint8_t(i * 3 + 1);
            s.find(kPrivate)->addEF(kFile, b);
        });
        ASSERT_NO_THROW(reader->insert());
        std::string name = reader->readerName();
        ASSERT_EQ(0u, QORTalkCreateTalker(&name[0], &talker.t));
        ASSERT_EQ(0u, QORTalkOpenReader(talker.t, 2, 1));
        api = std::make_unique<CnsCardAPI>(talker.t);
    }
    void TearDown() override
    {
        api.reset();
        QORTalkCloseReader(talker.t);
    }
    size_t Count(uint8_t ins)
    {
        size_t n = 0;
        for (const auto& c : reader->card().commandLog())
            n += c.plain.size() > 1 && c.plain[1] == ins;
        return n;
    }
    BSOInCNSPathDFFID UserPin() const
    {
        return BSOInCNSPathDFFID(CnsLayout::FindRole(18)->dir, CnsLayout::kUserPin);
    }

    std::unique_ptr<SimulatedReader> reader;
    TestSupport::TalkerHandle talker;
    std::unique_ptr<CnsCardAPI> api;
};

TEST_P(CardApiPcsc, ReadsATwoKilobyteFileInPieces)
{
    reader->card().clearCommandLog();
    Bytes out(2100);
    unsigned short len = static_cast<unsigned short>(out.size());
    api->ReadBinary(FidInCNSPathDFFID(kPrivate, kFile), 0, &len, out.data());
    ASSERT_EQ(len, 2048);
    EXPECT_EQ(
        Bytes(out.begin(), out.begin() + len),
        reader->card().state().find({CnsLayout::kTokenDF, CnsLayout::kPrivateDF, kFile})->content);
    EXPECT_EQ(Count(0xB0), std::string(GetParam().name) == "ShortOnly" ? 8u : 1u);
}

TEST_P(CardApiPcsc, PinVerificationWithTheCardsCounters)
{
    const std::string wrong = "00000", right = CardSim::DemoCard::UserPinValue;
    EXPECT_EQ(CKR_PIN_INCORRECT, Rv([&] { api->VerifyPIN(UserPin(), U(wrong), wrong.size()); }));
    unsigned char tries[2] = {};
    api->GetUserPINRemainingAttempts(tries, 2);
    EXPECT_EQ(tries[0], 2);
    {
        IBaseCardAPI::CSecureMessaging session(*api);
        api->VerifyPIN(UserPin(), U(right), right.size());
    }
    EXPECT_TRUE(reader->card().state().isVerified(CnsLayout::kUserPin));
    api->GetUserPINRemainingAttempts(tries, 2);
    EXPECT_EQ(tries[0], 3);
}

TEST_P(CardApiPcsc, RandomKeysAndAtomicRewrite)
{
    reader->card().clearCommandLog();
    Bytes random(300);
    api->GetRandom(random.size(), random.data());
    EXPECT_EQ(Count(0x84), 3u);
    const std::string right = CardSim::DemoCard::UserPinValue;
    api->VerifyPIN(UserPin(), U(right), right.size());
    const BSOInCNSPathDFFID pub(kPrivate, 0x41), priv(kPrivate, 0x21);
    api->GenerateRSAKeyPair(pub, priv, 128, nullptr, 0, nullptr, 0, nullptr, nullptr);
    Bytes mod(256);
    unsigned long modLen = mod.size();
    api->GetRSAModulus(pub, mod.data(), &modLen);
    EXPECT_EQ(Bytes(mod.begin(), mod.begin() + modLen),
              reader->card().state().find(kPrivate)->object(0x2021)->value);
    Bytes fresh(2048, 0x5C);
    api->UpdateBinaryAtomically(FidInCNSPathDFFID(kPrivate, kFile), 0, 2048, fresh.data());
    EXPECT_EQ(
        reader->card().state().find({CnsLayout::kTokenDF, CnsLayout::kPrivateDF, kFile})->content,
        fresh);
}

// The card pulled during a rewrite, put back, and read by a new talker and
// card API. Short-APDU card: pulled right after the switch (the journal's
// create, its pieces, the switch), the new content is completed from the
// journal. Extended card (one write): pulled before it, the old content.
TEST_P(CardApiPcsc, AnInterruptedRewriteIsCompletedAfterTheCardIsBack)
{
    const std::string right = CardSim::DemoCard::UserPinValue;
    api->VerifyPIN(UserPin(), U(right), right.size());
    const FidInCNSPathDFFID file(kPrivate, kFile);
    const Bytes fresh(2048, 0x3C);
    const unsigned piece = api->WritePiece();
    const bool journalled = 2048 > piece;
    const Bytes old =
        reader->card().state().find({CnsLayout::kTokenDF, CnsLayout::kPrivateDF, kFile})->content;
    reader->card().stopAfterWrites(journalled ? 1 + (2048 + piece - 1) / piece + 1 : 0);
    EXPECT_NE(CKR_OK, Rv([&] { api->UpdateBinaryAtomically(file, 0, 2048, fresh.data()); }));
    api.reset();
    QORTalkCloseReader(talker.t);
    reader->card().clearFaults();
    reader->remove();
    ASSERT_NO_THROW(reader->insert());
    ASSERT_EQ(0u, QORTalkOpenReader(talker.t, 2, 1));
    api = std::make_unique<CnsCardAPI>(talker.t);
    api->VerifyPIN(UserPin(), U(right), right.size());
    Bytes out(2048);
    unsigned short len = 2048;
    api->ReadBinary(file, 0, &len, out.data());
    EXPECT_EQ(out, journalled ? fresh : old);
}

INSTANTIATE_TEST_SUITE_P(Cards, CardApiPcsc, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return i.param.name; });

}  // namespace
