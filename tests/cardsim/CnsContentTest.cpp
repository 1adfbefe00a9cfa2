// The personalised CNS card through commands built by the module's factory:
// what its PINs open. Its PIN values and files are read by the token's and
// the clients' tests over these cards.
#include "tests/support/CardKit.h"

#include "cardsim/CnsContent.h"
#include "cns/layout/CnsLayout.h"

#include <cstring>

using CardSim::Bytes;
using CardSim::CardState;
using CardSim::SecurityObject;
using namespace TestSupport;
namespace CnsCard = CardSim::CnsCard;

namespace {

// An object directory takes new files after the user PIN only, and a key in
// it with the user PIN's reference must not stand in for the PIN. The
// signature application answers to its own PIN (presented wrapped) or the
// user PIN, never to the SO PIN alone.
TEST(CnsContent, DirectoriesTakeFilesAfterTheirPinOnly)
{
    const struct {
        const char* name;
        CnsLayout::Path dir;
        uint16_t fid;
        bool keyWithThePinsReference, signatureApp;
        uint8_t ref;
        const char* value;
    } rows[] = {
        {"AnObjectDirectoryTakesObjectsAfterTheUserPinOnly", CnsLayout::ScopeDir(1), 0x0401, false, false,
         CnsLayout::kUserPin, CnsCard::UserPinValue},
        {"AKeySharingThePinsReferenceDoesNotShadowThePin", CnsLayout::ScopeDir(1), 0x0401, true, false,
         CnsLayout::kUserPin, CnsCard::UserPinValue},
        {"TheSignatureApplicationTakesKeysAfterItsOwnPin", {CnsLayout::kTokenDF, CnsLayout::kDsDF}, 0x8601, false,
         true, CnsLayout::kDsPin, CnsCard::DsPinValue},
        {"TheSignatureApplicationTakesKeysAfterTheUserPin", {CnsLayout::kTokenDF, CnsLayout::kDsDF}, 0x8601, false,
         true, CnsLayout::kUserPin, CnsCard::UserPinValue},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CardKit k;
        k.card().loadPersonalisedContent();
        k.card().withState([&](CardState& s) {
            auto key = std::make_unique<SecurityObject>();
            key->id = uint16_t(0x2000 | CnsLayout::kUserPin);
            key->kind = SecurityObject::Kind::RsaModulus;
            key->value = Bytes(128, 0xA5);
            if (r.keyWithThePinsReference)
                s.find(r.dir)->addObject(std::move(key));
            if (r.signatureApp) {
                EXPECT_EQ(s.find(CnsLayout::FullPath(*CnsLayout::FindRole(15)))->content,
                          CnsLayout::InitialDsExistenceMap());
            }
        });
        auto enter = [&] {
            for (uint16_t f : r.dir)
                ASSERT_EQ(k.select(f), 0x9000);
        };
        Bytes ac = AcAll(0x00), sm(24, 0);
        auto create = [&] { return k.sw(Factory().getCNSCardCreateBinaryEFApdu(r.fid, 16, 1, sm.data(), ac.data())); };
        enter();
        if (r.signatureApp) {
            ASSERT_EQ(k.verify(CnsLayout::kSoPin, CnsCard::SoPinValue), 0x9000);
        }
        EXPECT_EQ(create(), 0x6982);
        if (r.signatureApp) {
            ASSERT_EQ(k.openSession(), 0x9000);
            enter();
        }
        const bool wrapped = r.ref == CnsLayout::kDsPin;
        ASSERT_EQ(wrapped ? k.verifyWrapped(r.ref, r.value) : k.verify(r.ref, r.value), 0x9000);
        EXPECT_EQ(create(), 0x9000);
    }
}

// The biometric card's finger: a wrong sample costs a try, the right one
// gives a ticket that a later session presents instead.
TEST(CnsContent, TheBiometricCardsFingerGivesATicket)
{
    CardKit k;
    k.card().loadContent("personalised-bio");
    ASSERT_EQ(k.select(CnsLayout::kTokenDF), 0x9000);
    auto finger = [&](Bytes sample) {
        return k.send(Factory().getCNSCardVerifyBiometricWithTicketApdu(CnsLayout::kBiometric, 1, sample.data(),
                                                                        unsigned(sample.size())));
    };
    EXPECT_EQ(finger(Bytes(8, 0x30)).sw, 0x63C2);
    const char* sample = CnsCard::FingerSample;
    const CardAnswer issued = finger(Bytes(sample, sample + std::strlen(sample)));
    ASSERT_EQ(issued.sw, 0x9000);
    ASSERT_EQ(issued.data.size(), 21u);  // a leading byte, then the 20-byte ticket
    Bytes ticket(issued.data.begin() + 1, issued.data.end());
    ASSERT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(0, nullptr, 0)), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardUseBiometricTicketApdu(CnsLayout::kBiometric, ticket.data(),
                                                              unsigned(ticket.size()))),
              0x9000);
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kBiometric));
}

}  // namespace
