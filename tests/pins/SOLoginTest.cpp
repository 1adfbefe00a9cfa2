// Security-officer login over the simulated personalised card: its
// refusals, by the dialog, and the SO services (PIN verification, the
// unblocking challenge kept for ExtAuth).
#include <chrono>
#include <future>

#include "cnslib/transport/QorTalk.h"
#include "tests/pins/PinsKit.h"

namespace PinsTest {
namespace {

// The login dialog's answer: Len bytes of PIN (the SO PIN, then '1's) and Result.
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
    void (*setup)(Kit&);  // null: none
    CK_USER_TYPE type;    // other than CKU_SO: the token's SO login called with it
    bool second;
    const char* pin;
    CK_RV expected;
};

class SOLoginRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(SOLoginRefusals, RefusedWithNothingKeptOrVerified)
{
    const Refusal& r = GetParam();
    Kit kit;
    kit.Open();
    if (r.setup)
        r.setup(kit);
    EXPECT_EQ(r.expected, r.type == CKU_SO ? kit.LoginSO(r.pin, r.second) : Rv([&] {
        if (r.second)
            kit.token->LoginAsSO2(r.type, U(r.pin), std::strlen(r.pin));
        else
            kit.token->LoginAsSO(r.type, U(r.pin), std::strlen(r.pin));
    }));
    EXPECT_NE(IToken::kLoginSO, kit.token->LoginUser());
    EXPECT_TRUE(kit.CardLeftClean());
    if (kit.token->LoginUser() == IToken::kLoginNobody) {
        EXPECT_TRUE(kit.token->NothingKept());
    }
}

const Refusal kRefusals[] = {
    {"UserType", nullptr, CKU_USER, false, "12345", CKR_ARGUMENTS_BAD},
    {"UserTypeSecondForm", nullptr, CKU_USER, true, "12345", CKR_ARGUMENTS_BAD},
    {"WrongPin", nullptr, CKU_SO, false, "87654321", CKR_PIN_INCORRECT},
    {"Blocked", [](Kit& k) { k.SetTries(CnsLayout::kSoPin, 0); }, CKU_SO, false, Card::SoPinValue, CKR_PIN_LOCKED},
    {"TooLong", nullptr, CKU_SO, false, "1234567890123456789012345", CKR_PIN_LEN_RANGE},
    {"ReadOnlySession", [](Kit& k) { k.Open(false); }, CKU_SO, false, Card::SoPinValue, CKR_SESSION_READ_ONLY_EXISTS},
    {"UserLoggedIn", [](Kit& k) { ASSERT_EQ(CKR_OK, k.Login(Card::UserPinValue)); }, CKU_SO, false, Card::SoPinValue,
     CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
};
INSTANTIATE_TEST_SUITE_P(Table, SOLoginRefusals, ::testing::ValuesIn(kRefusals), RowName());

struct DialogCase { const char* name; Dialog::Script script; bool second; CK_RV expected; };

class SOLoginDialog : public ::testing::TestWithParam<DialogCase> {};

TEST_P(SOLoginDialog, ResultDecidesAndFailuresKeepNothing)
{
    Dialog dialog;
    dialog.Set(GetParam().script, nullptr, nullptr);
    Kit kit;
    kit.Open();
    EXPECT_EQ(GetParam().expected, kit.LoginSO(nullptr, GetParam().second));
    EXPECT_EQ(1, dialog.Count("qorTestLogins"));
    EXPECT_TRUE(kit.CardLeftClean());
    if (GetParam().expected == CKR_OK) {
        EXPECT_EQ(IToken::kLoginSO, kit.token->LoginUser());
    } else {
        EXPECT_TRUE(kit.NobodyKept());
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
    ChallengeKit() { card.withState([](CardSim::CardState& s) { s.mf->addEF(0x1111, Bytes(8, 0)); }); }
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
    // ExtAuth joins the transaction and ends it, refused as the card refuses it.
    unsigned char cryptogram[8] = {};
    EXPECT_NE(CKR_OK, Rv([&] { kit.token->ExtAuth(cryptogram, 8); }));
    EXPECT_FALSE(kit.token->ChallengePending());
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

// Each of these ends the pending challenge before it does its own work.
TEST(ChallengeEnders, EndThePendingChallengeFirst)
{
    const struct { const char* name; CK_RV (*op)(Kit&); } rows[] = {
        {"Transaction", [](Kit& k) { return k.InTransaction(); }},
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

// A challenge that fails (no unblocking file on this card) leaves nothing
// pending; the token going ends a pending one (the token closed the reader
// as it went, and a new card transaction can begin at once).
TEST(SOServices, ChallengeThatFailsLeavesNothingPending)
{
    Kit kit;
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
    ASSERT_EQ(0u, QORTalkOpenReader(kit.Talker(), 2, 1));
    EXPECT_EQ(0u, QORTalkBeginTransaction(kit.Talker()));
    EXPECT_EQ(0u, QORTalkEndTransaction(kit.Talker()));
}

}  // namespace
}  // namespace PinsTest
