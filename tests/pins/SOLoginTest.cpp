// Security-officer login over the simulated personalised card: its
// refusals, by the dialog, and the SO services (PIN verification, the
// unblocking challenge kept for ExtAuth).
#include "tests/pins/PinsKit.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "cnslib/transport/QorTalk.h"

namespace PinsTest {
namespace {

// The login dialog's answer: Len bytes of PIN (the SO PIN, then '1's) and
// Result.
template <int Result, unsigned long Len = 8>
int SoDialog(void* r)
{
    auto& rec = *static_cast<qorVerifyData*>(r);
    std::memset(rec.pin, '1', Len);
    std::memcpy(rec.pin, Card::SoPinValue, std::min(Len, 8ul));
    rec.pinLen = Len;
    rec.result = Result;
    return 0;
}

struct Refusal {
    const char* name;
    std::function<void(Kit&)> setup;
    std::function<CK_RV(Kit&)> call;
    CK_RV expected;
};

class SOLoginRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(SOLoginRefusals, RefusedWithNothingKeptOrVerified)
{
    Kit kit;
    kit.Open();
    GetParam().setup(kit);
    EXPECT_EQ(GetParam().expected, GetParam().call(kit));
    EXPECT_NE(IToken::kLoginSO, kit.token->LoginUser());
    EXPECT_TRUE(kit.NothingVerified());
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
    if (kit.token->LoginUser() == IToken::kLoginNobody) {
        EXPECT_TRUE(kit.token->NothingKept());
    }
}

const Refusal kRefusals[] = {
    {"UserType", [](Kit&) {},
     [](Kit& k) { return Rv([&] { k.token->LoginAsSO(CKU_USER, U("12345"), 5); }); }, CKR_ARGUMENTS_BAD},
    {"UserTypeSecondForm", [](Kit&) {},
     [](Kit& k) { return Rv([&] { k.token->LoginAsSO2(CKU_USER, U("12345"), 5); }); }, CKR_ARGUMENTS_BAD},
    {"WrongPin", [](Kit&) {}, [](Kit& k) { return k.LoginSO("87654321"); }, CKR_PIN_INCORRECT},
    {"Blocked", [](Kit& k) { k.SetTries(CnsLayout::kSoPin, 0); },
     [](Kit& k) { return k.LoginSO(Card::SoPinValue); }, CKR_PIN_LOCKED},
    {"TooLong", [](Kit&) {}, [](Kit& k) { return k.LoginSO("1234567890123456789012345"); }, CKR_PIN_LEN_RANGE},
    {"ReadOnlySession", [](Kit& k) { k.Open(false); },
     [](Kit& k) { return k.LoginSO(Card::SoPinValue); }, CKR_SESSION_READ_ONLY_EXISTS},
    {"UserLoggedIn", [](Kit& k) { ASSERT_EQ(CKR_OK, k.Login(Card::UserPinValue)); },
     [](Kit& k) { return k.LoginSO(Card::SoPinValue); }, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
};
INSTANTIATE_TEST_SUITE_P(Table, SOLoginRefusals, ::testing::ValuesIn(kRefusals), RowName());

struct DialogCase {
    const char* name;
    Dialog::Script script;
    bool second;
    CK_RV expected;
};

class SOLoginDialog : public ::testing::TestWithParam<DialogCase> {};

TEST_P(SOLoginDialog, ResultDecidesAndFailuresKeepNothing)
{
    Dialog dialog;
    dialog.Set(GetParam().script, nullptr, nullptr);
    Kit kit;
    kit.Open();
    EXPECT_EQ(GetParam().expected, kit.LoginSO(nullptr, GetParam().second));
    EXPECT_EQ(1, dialog.Count("qorTestLogins"));
    EXPECT_TRUE(kit.NothingVerified());
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
    if (GetParam().expected == CKR_OK) {
        EXPECT_EQ(IToken::kLoginSO, kit.token->LoginUser());
    } else {
        EXPECT_EQ(IToken::kLoginNobody, kit.token->LoginUser());
        EXPECT_TRUE(kit.token->NothingKept());
        // No card command once the dialog's PIN is refused before use.
        EXPECT_EQ(Card::SoPinTries, kit.Tries(CnsLayout::kSoPin));
    }
}

const DialogCase kDialogCases[] = {
    {"Ok", SoDialog<kQorDialogOk>, false, CKR_OK},
    {"OkSecondForm", SoDialog<kQorDialogOk>, true, CKR_OK},
    {"Cancelled", SoDialog<kQorDialogCancelled>, false, CKR_FUNCTION_CANCELED},
    {"Removed", SoDialog<kQorDialogDeviceRemoved>, false, CKR_DEVICE_REMOVED},
    {"LeftPending", SoDialog<kQorDialogPending>, false, CKR_FUNCTION_FAILED},
    {"Other", SoDialog<9>, true, CKR_FUNCTION_FAILED},
    {"EmptyPin", SoDialog<kQorDialogOk, 0>, false, CKR_FUNCTION_FAILED},
    {"PinAbove24", SoDialog<kQorDialogOk, 25>, false, CKR_PIN_LEN_RANGE},
    {"PinAbove24SecondForm", SoDialog<kQorDialogOk, 25>, true, CKR_PIN_LEN_RANGE},
};
INSTANTIATE_TEST_SUITE_P(Table, SOLoginDialog, ::testing::ValuesIn(kDialogCases), RowName());

TEST(SOLogin, DialogAskingForAChangeIsAcceptedByBothForms)
{
    for (bool second : {false, true}) {
        Dialog dialog;
        dialog.Set(SoDialog<kQorDialogOkChangePin>, nullptr, nullptr);
        Kit kit;
        kit.Open();
        EXPECT_EQ(CKR_OK, kit.LoginSO(nullptr, second)) << second;
        EXPECT_EQ(IToken::kLoginSO, kit.token->LoginUser());
        // The change dialog then ran; without a script it fails, which is
        // reported to the user and leaves the login standing.
        EXPECT_EQ(1, dialog.Count("qorTestSets"));
        EXPECT_EQ(1, dialog.Count("qorTestSetPinErrors"));
    }
}

TEST(SOServices, VerifySOPinChecksLengthAndLeavesNoLogin)
{
    Kit kit;
    EXPECT_EQ(CKR_DATA_LEN_RANGE, Rv([&] { kit.token->VerifySOPin(U("1"), 0); }));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, Rv([&] { kit.token->VerifySOPin(U("12345678901234567"), 17); }));
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->VerifySOPin(U(Card::SoPinValue), 8); }));
    EXPECT_EQ(CKR_PIN_INCORRECT, Rv([&] { kit.token->VerifySOPin(U("00000000"), 8); }));
    EXPECT_EQ(IToken::kLoginNobody, kit.token->LoginUser());
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

// A card that keeps an unblocking challenge file.
struct ChallengeKit : Kit {
    ChallengeKit()
    {
        card.withState([](CardSim::CardState& s) { s.mf->addEF(0x1111, Bytes(8, 0)); });
    }
};

CK_RV Challenge(Kit& kit)
{
    unsigned char challenge[8] = {};
    return Rv([&] { kit.token->GetChallengeForUnblockPIN(challenge, 8); });
}

TEST(SOServices, ChallengeIsKeptByTheTokenNotByAHeldLock)
{
    ChallengeKit kit;
    ASSERT_EQ(CKR_OK, Challenge(kit));
    EXPECT_TRUE(kit.token->ChallengePending());
    EXPECT_EQ(1, kit.token->OpenCardTransactions());
    // Another thread can take the token lock meanwhile.
    auto other = std::async(std::launch::async, [&] {
        kit.token->Lock();
        kit.token->Free();
    });
    EXPECT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(10)));
    // ExtAuth joins the transaction and ends it, whatever the card answers.
    unsigned char cryptogram[8] = {};
    Rv([&] { kit.token->ExtAuth(cryptogram, 8); });
    EXPECT_FALSE(kit.token->ChallengePending());
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

// Each of these ends the pending challenge before it does its own work.
TEST(ChallengeEnders, EndThePendingChallengeFirst)
{
    const struct {
        const char* name;
        CK_RV (*op)(Kit&);
    } rows[] = {
        {"Transaction",
         [](Kit& k) {
             return Rv([&] {
                 k.token->BeginTransaction(nullptr, false, false);
                 k.token->EndTransaction(nullptr, false);
             });
         }},
        {"SOPinInfo",
         [](Kit& k) {
             unsigned char o[2];
             unsigned long n = 2;
             return Rv([&] { k.token->GetSOPINInfo(o, &n); });
         }},
        {"CloseSession",
         [](Kit& k) {
             const CK_SESSION_HANDLE h = k.sessions[0]->GetHandle();
             return Rv([&] { k.token->CloseSession(ISession::GetSession(h), h); });
         }},
        {"Invalidate", [](Kit& k) { return Rv([&] { k.token->Invalidate(7); }); }},
        {"Logout", [](Kit& k) { return k.Logout(); }},
        {"SOLogin", [](Kit& k) { return k.LoginSO(Card::SoPinValue); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ChallengeKit kit;
        kit.Open();
        kit.Open();
        ASSERT_EQ(CKR_OK, Challenge(kit));
        EXPECT_EQ(CKR_OK, r.op(kit));
        EXPECT_FALSE(kit.token->ChallengePending());
        EXPECT_EQ(0, kit.token->OpenCardTransactions());
    }
}

TEST(SOServices, ChallengeThatFailsLeavesNothingPending)
{
    Kit kit;  // no unblocking file on this card
    EXPECT_NE(CKR_OK, Challenge(kit));
    EXPECT_FALSE(kit.token->ChallengePending());
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { kit.token->GetChallengeForUnblockPIN(nullptr, 8); }));
}

TEST(SOServices, DestructionEndsThePendingChallenge)
{
    ChallengeKit kit;
    ASSERT_EQ(CKR_OK, Challenge(kit));
    kit.token.reset();
    // The card transaction was given back: a new one can begin at once
    // (the token closed the reader as it went).
    ASSERT_EQ(0u, QORTalkOpenReader(kit.Talker(), 2, 1));
    EXPECT_EQ(0u, QORTalkBeginTransaction(kit.Talker()));
    EXPECT_EQ(0u, QORTalkEndTransaction(kit.Talker()));
}

}  // namespace
}  // namespace PinsTest
