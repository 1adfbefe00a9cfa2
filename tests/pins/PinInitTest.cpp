// User-PIN initialisation and unblocking by the security officer over the
// simulated personalised card: the decision by card state and arguments,
// the dialog's answers, the must-change rule after an unblock, and a
// finger's enrolment on the biometric card refused.
#include "cardsim/CardState.h"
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
    bool bySo = true;        // else the card refuses: nobody logged in
};

class PinInitTable : public ::testing::TestWithParam<InitCase> {};

TEST_P(PinInitTable, DecidesByCardStateAndArguments)
{
    Dialog dialog;
    dialog.Set(nullptr, GetParam().dialog, nullptr);
    Kit kit;
    kit.SetTries(CnsLayout::kUserPin, GetParam().userTries);
    ASSERT_EQ(CKR_OK, GetParam().bySo ? kit.AsSo() : CKR_OK);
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
    {"WithoutTheSecurityOfficerTheCardRefuses", 0, "24685", nullptr, CKR_TOKEN_WRITE_PROTECTED, Card::UserPinValue, 0,
     false},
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
        EXPECT_EQ(CKR_OK, kit.InTransaction([&] { marked = kit.token->DataBase().CheckIfUserPINMustBeChanged(); }));
        EXPECT_EQ(mustChange, marked);
        EXPECT_EQ(CKR_OK, kit.Logout());
        EXPECT_EQ(CKR_OK, kit.Login("86420"));
    }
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

// The captured finger's card initialisation refused: nothing goes, the
// earlier finger stays, no login dialog verifies it, no PIN step is made and
// no card transaction is left. (The enrolment that goes through, the
// earlier finger replaced, is the end-to-end test's, through pcscd.)
int CaptureFive(void* r)
{
    auto& rec = *static_cast<qorInitPINData*>(r);
    std::memset(rec.fingers, 0, sizeof rec.fingers);
    rec.fingers[4] = 1;
    rec.result = 0;
    return 0;
}

TEST(FingerEnrol, RefusedCardInitialisationLeavesTheFingersAsTheyWere)
{
    Dialog dialog;
    dialog.Set(nullptr, CaptureFive, nullptr);
    dialog.SetCardInit([](void*, int) { return 1; });
    Kit kit(Kit::Biometric());
    ASSERT_EQ(CKR_OK, kit.AsSo());
    EXPECT_EQ(CKR_FUNCTION_FAILED, kit.InitPIN(nullptr));
    std::vector<uint8_t> fingers;
    kit.card.withState([&](CardSim::CardState& s) {
        for (const auto& f : s.find({CnsLayout::kTokenDF})->object(CnsLayout::kBiometric)->fingers)
            fingers.push_back(f.first);
    });
    EXPECT_EQ(std::vector<uint8_t>{1}, fingers);
    EXPECT_EQ(1, dialog.Count("qorTestInits"));
    EXPECT_EQ(1, dialog.Count("qorTestCardInits"));
    EXPECT_EQ(0, dialog.Count("qorTestLogins"));
    EXPECT_EQ(Card::UserPinValue, kit.PinValue(CnsLayout::kUserPin));
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
    dialog.SetCardInit(nullptr);
}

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
