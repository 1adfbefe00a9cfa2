// Fingerprint enrolment by the security officer over the simulated biometric
// card: the initialisation dialog captures a finger, the dialog library's
// card initialisation writes it to the card in the module's transaction,
// the fingers enrolled before go only once the new one is on the card, and
// the new finger is verified through the login dialog.
#include "tests/pins/BioCardCommands.h"
#include "tests/pins/PinsKit.h"

#include "cardsim/CardState.h"
#include "cnslib/transport/PcscApi.h"

namespace PinsTest {
namespace {

constexpr int kNewIndex = 4;  // the captured finger: card number 5
const char kNewSample[] = "FINGER-5";

int CaptureFive(void* r)
{
    auto& rec = *static_cast<qorInitPINData*>(r);
    std::memset(rec.fingers, 0, sizeof rec.fingers);
    rec.fingers[kNewIndex] = 1;
    rec.result = 0;
    return 0;
}

// The process's PC/SC: the simulated one while the kit's reader exists.
BioCard::Send On(long handle) { return BioCard::On(CNSLib::Pcsc().Transmit, handle); }

int WriteFive(void* r, int)
{
    const BioCard::Send send = On(static_cast<qorInitPINData*>(r)->cardHandle);
    const bool written = BioCard::SelectTokenApplication(send) &&
                         send(BioCard::WriteFinger(kNewIndex, kNewSample, "PUBLIC-5"), nullptr) == 0x9000;
    return written ? 0 : 1;
}

int RefuseCardInit(void*, int) { return 1; }

// The verification after the enrolment: the card's answer for the finger.
int VerifyFive(void* r)
{
    auto& rec = *static_cast<qorVerifyData*>(r);
    const BioCard::Send send = On(rec.cardHandle);
    const bool selected = BioCard::SelectTokenApplication(send);
    rec.bioStatusWord = selected ? send(BioCard::VerifyFinger(rec.defaultFinger, kNewSample), nullptr) : 0;
    rec.result = 0;
    return 0;
}

struct EnrolCase {
    const char* name;
    int (*cardInit)(void*, int);
    CK_RV expected;
    std::vector<uint8_t> fingersAfter;  // card finger numbers
    int verifications;                  // login dialogs run
};

class FingerEnrol : public ::testing::TestWithParam<EnrolCase> {};

TEST_P(FingerEnrol, ReplacesTheFingersOnlyOnceTheNewOneIsOnTheCard)
{
    const EnrolCase& c = GetParam();
    Dialog dialog;
    dialog.Set(VerifyFive, CaptureFive, nullptr);
    dialog.SetCardInit(c.cardInit);
    Kit kit(Kit::Biometric());
    ASSERT_EQ(CKR_OK, kit.AsSo());
    EXPECT_EQ(c.expected, kit.InitPIN(nullptr));
    std::vector<uint8_t> fingers;
    kit.card.withState([&](CardSim::CardState& s) {
        const CardSim::SecurityObject* o = s.find({CnsLayout::kTokenDF})->object(CnsLayout::kBiometric);
        for (const auto& f : o->fingers)
            fingers.push_back(f.first);
    });
    EXPECT_EQ(c.fingersAfter, fingers);
    EXPECT_EQ(1, dialog.Count("qorTestInits"));
    EXPECT_EQ(1, dialog.Count("qorTestCardInits"));
    EXPECT_EQ(c.verifications, dialog.Count("qorTestLogins"));
    EXPECT_EQ(Card::UserPinValue, kit.PinValue(CnsLayout::kUserPin));  // no PIN step on a finger enrolment
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
    dialog.SetCardInit(nullptr);
}

const EnrolCase kEnrolCases[] = {
    {"Enrolled", WriteFive, CKR_OK, {5}, 1},
    // A card initialisation that fails leaves the earlier finger.
    {"CardInitRefused", RefuseCardInit, CKR_FUNCTION_FAILED, {1}, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, FingerEnrol, ::testing::ValuesIn(kEnrolCases), RowName());

// A card whose operating system does not verify fingers is refused before
// anything is asked of the dialog library's card initialisation.
TEST(FingerEnrol, PinOnlyCardRefusesTheCardInitialisation)
{
    Dialog dialog;
    Kit kit;
    qorInitPINData record;
    bool enrolled[kQorFingerCount] = {};
    EXPECT_EQ(CKR_QOR_BIOMETRIC_NOT_SUPPORTED,
              Rv([&] { kit.token->InitPINInternal(nullptr, 0, 3, record, enrolled, true); }));
    EXPECT_EQ(0, dialog.Count("qorTestCardInits"));
}

}  // namespace
}  // namespace PinsTest
