// User-PIN initialisation and unblocking by the security officer over the
// simulated personalised card: the decision by card state and arguments,
// the dialog's answers, the must-change rule after an unblock; and a
// finger's enrolment on the biometric card: the initialisation dialog
// captures it, the dialog library's card initialisation writes it in the
// module's transaction, the fingers enrolled before go only once the new
// one is on the card, and the login dialog verifies the new finger.
#include "cardsim/CardState.h"
#include "cnslib/transport/PcscApi.h"
#include "tests/pins/BioCardCommands.h"
#include "tests/pins/PinsKit.h"

namespace PinsTest {
namespace {

template <int Result, unsigned long Len>
int InitDialog(void* r)
{
    auto& rec = *static_cast<qorInitPINData*>(r);
    std::memset(rec.newPin, '8', sizeof rec.newPin);
    std::memcpy(rec.newPin, "97531", 5);
    rec.newPinLen = Len;
    rec.result = Result;
    return 0;
}

struct InitCase {
    const char* name;
    uint8_t userTries;       // the user PIN's tries before
    const char* pin;         // null: none given
    Dialog::Script dialog;   // the initialisation dialog's answer
    CK_RV expected;
    const char* pinAfter;
    int dialogs;             // initialisation dialogs run
};

class PinInitTable : public ::testing::TestWithParam<InitCase> {};

TEST_P(PinInitTable, DecidesByCardStateAndArguments)
{
    Dialog dialog;
    dialog.Set(nullptr, GetParam().dialog, nullptr);
    Kit kit;
    kit.SetTries(CnsLayout::kUserPin, GetParam().userTries);
    ASSERT_EQ(CKR_OK, kit.AsSo());
    EXPECT_EQ(GetParam().expected, kit.InitPIN(GetParam().pin));
    EXPECT_EQ(GetParam().pinAfter, kit.PinValue(CnsLayout::kUserPin));
    EXPECT_EQ(GetParam().dialogs, dialog.Count("qorTestInits"));
    EXPECT_TRUE(kit.CardLeftClean());
    if (GetParam().expected == CKR_OK) {
        EXPECT_EQ(Card::UserPinTries, kit.Tries(CnsLayout::kUserPin));
        EXPECT_TRUE(kit.token->CachedFlags() & CKF_USER_PIN_INITIALIZED);
    } else {
        EXPECT_EQ(GetParam().userTries, kit.Tries(CnsLayout::kUserPin));
        EXPECT_EQ(0u, kit.HistoryRecords());
    }
}

const InitCase kInitCases[] = {
    {"PinGiven", 3, "24685", nullptr, CKR_OK, "24685", 0},
    {"BlockedPinGiven", 0, "24685", nullptr, CKR_OK, "24685", 0},
    {"BlockedDialog", 0, nullptr, InitDialog<0, 5>, CKR_OK, "97531", 1},
    {"NothingBlockedNoPin", 3, nullptr, InitDialog<0, 5>, CKR_ARGUMENTS_BAD, Card::UserPinValue, 0},
    {"DialogCancelled", 0, nullptr, InitDialog<1, 5>, CKR_FUNCTION_CANCELED, Card::UserPinValue, 1},
    {"DialogRemoved", 0, nullptr, InitDialog<4, 5>, CKR_DEVICE_REMOVED, Card::UserPinValue, 1},
    {"DialogOther", 0, nullptr, InitDialog<5, 5>, CKR_FUNCTION_FAILED, Card::UserPinValue, 1},
    {"DialogAbove64", 0, nullptr, InitDialog<0, 65>, CKR_PIN_LEN_RANGE, Card::UserPinValue, 1},
    {"DialogAbove24", 0, nullptr, InitDialog<0, 25>, CKR_PIN_LEN_RANGE, Card::UserPinValue, 1},
    {"RuleBroken", 0, "12", nullptr, CKR_PIN_LEN_RANGE, Card::UserPinValue, 0},
    {"Above24", 0, "1234567890123456789012345", nullptr, CKR_PIN_LEN_RANGE, Card::UserPinValue, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, PinInitTable, ::testing::ValuesIn(kInitCases), RowName());

TEST(PinInit, UnblockedPinLogsInAndTheMustChangeRuleApplies)
{
    for (bool mustChange : {false, true}) {
        Kit kit;
        kit.SetTries(CnsLayout::kUserPin, 0);
        ASSERT_EQ(CKR_OK, kit.AsSo());
        unsigned char rule = mustChange ? 1 : 0;
        ASSERT_EQ(CKR_OK, Rv([&] { kit.token->SetUserMustChangeAfterUnlock(&rule, 1); }));
        ASSERT_EQ(CKR_OK, kit.InitPIN("86420"));
        bool marked = false;
        EXPECT_EQ(CKR_OK, Rv([&] {
                      kit.token->BeginTransaction(nullptr, false, false);
                      marked = kit.token->DataBase().CheckIfUserPINMustBeChanged();
                      kit.token->EndTransaction(nullptr, false);
                  }));
        EXPECT_EQ(mustChange, marked);
        EXPECT_EQ(CKR_OK, kit.Logout());
        EXPECT_EQ(CKR_OK, kit.Login("86420"));
    }
}

TEST(PinInit, WithoutTheSecurityOfficerTheCardRefuses)
{
    Kit kit;
    kit.SetTries(CnsLayout::kUserPin, 0);
    EXPECT_NE(CKR_OK, kit.InitPIN("24685"));
    EXPECT_EQ(Card::UserPinValue, kit.PinValue(CnsLayout::kUserPin));
    EXPECT_EQ(0, kit.Tries(CnsLayout::kUserPin));
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

TEST(PinInit, FingerprintCardWithoutCaptureRunsOneRoundAndStops)
{
    // A card asking for PIN or fingerprint, both usable: with a PIN given
    // and no dialog the PIN is set and no finger is asked for.
    Dialog dialog;
    Kit kit(Kit::Biometric());
    ASSERT_EQ(CKR_OK, kit.AsSo());
    EXPECT_EQ(CKR_OK, kit.InitPIN("24685"));
    EXPECT_EQ("24685", kit.PinValue(CnsLayout::kUserPin));
    EXPECT_EQ(0, dialog.Count("qorTestInits"));
    EXPECT_EQ(1, dialog.Count("qorTestInitCleanups"));
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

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
