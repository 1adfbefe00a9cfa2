// The personalised CNS card: every PIN with its value and try counter, and
// what the PINs open, through commands built by the module's factory. Where the files are and what they hold is checked against the
// module's own personalisation and read by the token's tests over these cards.
#include "tests/support/CardKit.h"

#include "cardsim/CnsContent.h"
#include "cns/layout/CnsLayout.h"

#include <cstring>

using CardSim::Bytes;
using CardSim::CardFile;
using CardSim::CardState;
using CardSim::SecurityObject;
using namespace TestSupport;
namespace CnsCard = CardSim::CnsCard;

namespace {

class PersonalisedCard : public ::testing::Test {
protected:
    void SetUp() override { k.card().loadPersonalisedContent(); }
    CardKit k;
};

// Every PIN of the card with its documented value: a wrong value costs one
// try, the right one is accepted and gives them back.
TEST_F(PersonalisedCard, EveryPinTakesItsDocumentedValue)
{
    struct Row {
        uint16_t dir;  // 0: the MF
        uint8_t ref;
        const char* value;
        uint8_t tries;
    } rows[] = {
        {0, CnsLayout::kSoPin, CnsCard::SoPinValue, CnsCard::SoPinTries},
        {0, CnsLayout::kTransportKey, CnsLayout::kTransportKeyValue, CnsCard::TransportKeyTries},
        {0, CnsLayout::kTransportKey2, CnsLayout::kTransportKey2Value, CnsCard::TransportKeyTries},
        {CnsLayout::kTokenDF, CnsLayout::kUserPin, CnsCard::UserPinValue, CnsCard::UserPinTries},
        {CnsLayout::kTokenDF, CnsLayout::kUserPuk, CnsCard::UserPukValue, CnsCard::PukTries},
        {CnsLayout::kDsDF, CnsLayout::kDsPin, CnsCard::DsPinValue, CnsCard::UserPinTries},
        {CnsLayout::kDsDF, CnsLayout::kDsPuk, CnsCard::DsPukValue, CnsCard::PukTries},
        {CnsLayout::kDsDF, CnsLayout::kDsActivatePin, CnsCard::DsActivatePinValue, 3},
        {CnsLayout::kDsDF, CnsLayout::kDsDeactivatePin, CnsCard::DsDeactivatePinValue, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ref);
        // The signature application's PINs take their values only wrapped:
        // in plain they are refused without costing a try.
        const bool wrapped = r.dir == CnsLayout::kDsDF;
        ASSERT_EQ(k.select(r.dir ? CnsLayout::kTokenDF : 0x3F00), 0x9000);
        if (wrapped) {
            ASSERT_EQ(k.select(r.dir), 0x9000);
            EXPECT_EQ(k.verify(r.ref, r.value), 0x6987);
            ASSERT_EQ(k.openSession(), 0x9000);
            ASSERT_EQ(k.select(CnsLayout::kTokenDF), 0x9000);
            ASSERT_EQ(k.select(r.dir), 0x9000);
        }
        auto verify = [&](const std::string& v) { return wrapped ? k.verifyWrapped(r.ref, v) : k.verify(r.ref, v); };
        EXPECT_EQ(verify("9999"), 0x63C0 | (r.tries - 1));
        EXPECT_EQ(verify(r.value), 0x9000);
        EXPECT_EQ(k.sw(Factory().getCNSCardVerifyPINApdu(r.ref, nullptr, 0, false)), 0x9000);
    }
}

// An object directory takes new files after the user PIN only; a key in it
// whose reference is the user PIN's must not stand in for the PIN when the
// directory's conditions are checked.
TEST(CnsContent, AnObjectDirectoryTakesObjectsAfterTheUserPinOnly)
{
    for (const bool keyWithThePinsReference : {false, true}) {
        SCOPED_TRACE(keyWithThePinsReference ? "AKeySharingThePinsReferenceDoesNotShadowThePin" : "plain");
        CardKit k;
        k.card().loadPersonalisedContent();
        const CnsLayout::Path priv = CnsLayout::ScopeDir(1);
        k.card().withState([&](CardState& s) {
            auto key = std::make_unique<SecurityObject>();
            key->id = uint16_t(0x2000 | CnsLayout::kUserPin);
            key->kind = SecurityObject::Kind::RsaModulus;
            key->value = Bytes(128, 0xA5);
            if (keyWithThePinsReference)
                s.find(priv)->addObject(std::move(key));
        });
        ASSERT_EQ(k.select(priv[0]), 0x9000);
        ASSERT_EQ(k.select(priv[1]), 0x9000);
        Bytes ac = AcAll(0x00), sm(24, 0);
        auto create = [&] { return k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x0401, 16, 1, sm.data(), ac.data())); };
        EXPECT_EQ(create(), 0x6982);
        ASSERT_EQ(k.verify(CnsLayout::kUserPin, CnsCard::UserPinValue), 0x9000);
        EXPECT_EQ(create(), 0x9000);
    }
}

// The signature application sits in the token application: what goes in it
// answers to its own PIN or to the user PIN, never to the SO PIN alone; its
// existence map offers its key references.
TEST(CnsContent, TheSignatureApplicationTakesKeysAfterItsOwnPin)
{
    struct Row {
        const char* name;
        uint8_t ref;
        const char* value;
        bool wrapped;
    } rows[] = {{"signature PIN", CnsLayout::kDsPin, CnsCard::DsPinValue, true},
                {"user PIN", CnsLayout::kUserPin, CnsCard::UserPinValue, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CardKit k;
        k.card().loadPersonalisedContent();
        ASSERT_EQ(k.select(CnsLayout::kTokenDF), 0x9000);
        ASSERT_EQ(k.select(CnsLayout::kDsDF), 0x9000);
        Bytes ac = AcAll(0x00), sm(24, 0);
        auto create = [&] {
            return k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x8601, 16, 1, sm.data(), ac.data()));
        };
        ASSERT_EQ(k.verify(CnsLayout::kSoPin, CnsCard::SoPinValue), 0x9000);
        EXPECT_EQ(create(), 0x6982);
        ASSERT_EQ(k.openSession(), 0x9000);
        ASSERT_EQ(k.select(CnsLayout::kTokenDF), 0x9000);
        ASSERT_EQ(k.select(CnsLayout::kDsDF), 0x9000);
        ASSERT_EQ(r.wrapped ? k.verifyWrapped(r.ref, r.value) : k.verify(r.ref, r.value), 0x9000);
        EXPECT_EQ(create(), 0x9000);
    }
    CardKit k;
    k.card().loadPersonalisedContent();
    k.card().withState([](CardState& s) {
        const CardFile* map = s.find(CnsLayout::FullPath(*CnsLayout::FindRole(15)));
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->content, CnsLayout::InitialDsExistenceMap());
        EXPECT_EQ(Bytes(map->content.begin(), map->content.begin() + 12),
                  (Bytes{0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x03, 0, 0}));
    });
}

// The biometric card's finger: a wrong sample costs a try, the right one
// gives a ticket that a later session presents instead.
TEST(CnsContent, TheBiometricCardsFingerGivesATicket)
{
    CardKit k;
    k.card().loadContent("personalised-bio");
    ASSERT_EQ(k.select(CnsLayout::kTokenDF), 0x9000);
    Bytes sample(CnsCard::FingerSample, CnsCard::FingerSample + std::strlen(CnsCard::FingerSample));
    Bytes wrong(8, 0x30);
    EXPECT_EQ(k.sw(Factory().getCNSCardVerifyBiometricWithTicketApdu(CnsLayout::kBiometric, 1, wrong.data(),
                                                               unsigned(wrong.size()))),
              0x63C2);
    const CardAnswer issued = k.send(Factory().getCNSCardVerifyBiometricWithTicketApdu(
        CnsLayout::kBiometric, 1, sample.data(), unsigned(sample.size())));
    ASSERT_EQ(issued.sw, 0x9000);
    ASSERT_EQ(issued.data.size(), 21u);  // a leading byte, then the 20-byte ticket
    Bytes ticket(issued.data.begin() + 1, issued.data.end());
    ASSERT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(0, nullptr, 0)), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardUseBiometricTicketApdu(CnsLayout::kBiometric, ticket.data(),
                                                        unsigned(ticket.size()))),
              0x9000);
    k.card().withState([](CardState& s) { EXPECT_TRUE(s.isVerified(CnsLayout::kBiometric)); });
}

}  // namespace
