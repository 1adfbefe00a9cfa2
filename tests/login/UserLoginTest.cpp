// User login over the simulated card: what the card hears, what the token
// keeps, and what every failure leaves behind.
#include "LoginKit.h"

namespace LoginTest {
namespace {

using CardSim::CnsCard::UserPinValue;

TEST(UserLogin, OneVerifyAndOneClearAndNothingLeftVerified)
{
    Kit kit;
    kit.Open();
    ASSERT_EQ(CKR_OK, kit.Login(UserPinValue));
    const Kit::Log login = kit.TakeLog();
    EXPECT_EQ(1u, login.verifies);
    EXPECT_EQ(1u, login.clears);
    EXPECT_TRUE(kit.NothingVerified());
    EXPECT_EQ(IToken::kLoginUser, kit.token->LoginUser());
    EXPECT_EQ(UserPinValue, kit.token->Kept(CBaseToken::eCredUserPin));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, kit.sessions[0]->State());

    // Each later transaction presents the kept PIN once and clears it once.
    for (int i = 0; i < 2; ++i) {
        kit.token->BeginTransaction(nullptr, true, true);
        EXPECT_FALSE(kit.NothingVerified());
        kit.token->EndTransaction(nullptr, true);
        const Kit::Log t = kit.TakeLog();
        EXPECT_EQ(1u, t.verifies);
        EXPECT_EQ(1u, t.clears);
        EXPECT_TRUE(kit.NothingVerified());
    }
}

TEST(UserLogin, ReadOnlySessionGetsReadOnlyUserState)
{
    Kit kit;
    kit.Open(false);
    kit.Open(true);
    ASSERT_EQ(CKR_OK, kit.Login(UserPinValue));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, kit.sessions[0]->State());
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, kit.sessions[1]->State());
}

// Wrong PINs count down on the card, show in the token flags, and leave
// nobody logged in with nothing kept.
TEST(UserLogin, WrongPinsCountDownToLocked)
{
    struct Row {
        CK_RV rv;
        uint8_t triesAfter;
        CK_FLAGS flag;
    };
    const Row rows[] = {{CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW},
                        {CKR_PIN_INCORRECT, 1, CKF_USER_PIN_FINAL_TRY},
                        {CKR_PIN_LOCKED, 0, CKF_USER_PIN_LOCKED}};
    Kit kit;
    kit.Open();
    for (const Row& r : rows) {
        const CK_RV rv = kit.Login("99999");
        EXPECT_TRUE(rv == r.rv || (r.rv == CKR_PIN_LOCKED && rv == CKR_PIN_INCORRECT)) << std::hex << rv;
        EXPECT_EQ(r.triesAfter, kit.Tries(CnsLayout::kUserPin));
        EXPECT_EQ(IToken::kLoginNobody, kit.token->LoginUser());
        EXPECT_TRUE(kit.token->NothingKept());
        EXPECT_TRUE(kit.NothingVerified());
        CK_TOKEN_INFO info;
        kit.token->GetInfo(&info);
        EXPECT_EQ(r.flag, info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED));
    }
    // Blocked: refused before any PIN goes to the card.
    kit.TakeLog();
    EXPECT_EQ(CKR_PIN_LOCKED, kit.Login(UserPinValue));
    EXPECT_EQ(0u, kit.TakeLog().verifies);
}

TEST(UserLogin, RightPinAfterAWrongOneResetsTheCounter)
{
    Kit kit;
    kit.Open();
    EXPECT_EQ(CKR_PIN_INCORRECT, kit.Login("54321"));
    EXPECT_EQ(CKR_OK, kit.Login(UserPinValue));
    EXPECT_EQ(3, kit.Tries(CnsLayout::kUserPin));
}

TEST(UserLogin, SecondLoginRules)
{
    Kit kit;
    kit.Open();
    ASSERT_EQ(CKR_OK, kit.Login(UserPinValue));
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, kit.Login(UserPinValue));
    // The second form verifies again and keeps the login.
    kit.TakeLog();
    EXPECT_EQ(CKR_OK, kit.Login(UserPinValue, CKU_USER, true));
    EXPECT_EQ(1u, kit.TakeLog().verifies);
    EXPECT_EQ(IToken::kLoginUser, kit.token->LoginUser());
}

// Argument rules of the token's login operations.
TEST(UserLogin, UserTypes)
{
    struct Row {
        CK_USER_TYPE type;
        bool second;
        CK_RV rv;
    };
    const Row rows[] = {{CKU_SO, false, CKR_USER_TYPE_INVALID}, {CKU_SO, true, CKR_USER_TYPE_INVALID},
                        {7, false, CKR_ARGUMENTS_BAD},          {CKU_CONTEXT_SPECIFIC, true, CKR_ARGUMENTS_BAD}};
    for (const Row& r : rows) {
        Kit kit;
        kit.Open();
        qorVerifyData record;
        unsigned char pin[] = "12345678";
        const CK_RV rv = Rv([&] {
            if (r.second)
                kit.token->LoginAsUser2(r.type, pin, 8, record);
            else
                kit.token->LoginAsUser(r.type, pin, 8, record);
        });
        EXPECT_EQ(r.rv, rv) << r.type << r.second;
        EXPECT_EQ(0u, kit.TakeLog().verifies);
        EXPECT_EQ(IToken::kLoginNobody, kit.token->LoginUser());
    }
}

TEST(UserLogin, ExpiredPinLogsInButRefusesTheNextTransaction)
{
    CardSim::CnsCard::PersonalisedOptions options;
    options.userMustChange = true;
    Kit kit(options);
    kit.Open();
    ASSERT_EQ(CKR_OK, kit.Login(UserPinValue));
    EXPECT_TRUE(kit.token->PinExpiredFlag());
    EXPECT_EQ(CKR_PIN_EXPIRED, Rv([&] { kit.token->BeginTransaction(nullptr, true, true); }));
    EXPECT_TRUE(kit.NothingVerified());
    // Without the expiry check the kept PIN still serves.
    kit.token->BeginTransaction(nullptr, true, false);
    kit.token->EndTransaction(nullptr, true);
    CK_TOKEN_INFO info;
    kit.token->GetInfo(&info);
    EXPECT_TRUE(info.flags & CKF_USER_PIN_TO_BE_CHANGED);
}

// A card fault at each step after the PIN went through: nobody logged in,
// nothing kept, nothing verified.
TEST(UserLogin, EveryCardFailureLeavesNothing)
{
    // INS of the command that fails: CLEAR SECURITY STATUS. (The PIN
    // freshness is read with the card's counter when the transaction
    // opens, before the PIN: no READ BINARY follows the PIN any more.)
    const uint8_t failing[] = {0x28};
    for (uint8_t ins : failing) {
        Kit kit;
        kit.Open();
        qorVerifyData record;
        bool show = false;
        unsigned char pin[] = "12345";
        kit.token->PreLogin(CKU_USER, pin, 5, record, show);
        kit.card.injectFault(CardSim::Fault::statusWord(0x6F00, ins));
        EXPECT_NE(CKR_OK, Rv([&] { kit.token->LoginAsUser(CKU_USER, pin, 5, record); })) << int(ins);
        EXPECT_EQ(IToken::kLoginNobody, kit.token->LoginUser());
        EXPECT_TRUE(kit.token->NothingKept());
        EXPECT_TRUE(kit.NothingVerified()) << int(ins);
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, kit.sessions[0]->State());
    }
}

// The card's counter is read when a transaction opens; a card that will not
// give it is passed over (the token keeps trusting its copies), so the login
// still goes through.
TEST(UserLogin, CounterUnreadableWhenTheTransactionOpensIsPassedOver)
{
    Kit kit;
    kit.Open();
    kit.card.injectFault(CardSim::Fault::statusWord(0x6F00, 0xB0));
    EXPECT_EQ(CKR_OK, kit.Login(UserPinValue));
    EXPECT_EQ(0u, kit.card.pendingFaults());  // the read was refused
    EXPECT_EQ(IToken::kLoginUser, kit.token->LoginUser());
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, kit.sessions[0]->State());
}

TEST(Logout, WipesAndMakesSessionsPublic)
{
    Kit kit;
    kit.Open(false);
    kit.Open(true);
    ASSERT_EQ(CKR_OK, kit.Login(UserPinValue));
    EXPECT_EQ(CKR_OK, kit.Logout());
    EXPECT_EQ(IToken::kLoginNobody, kit.token->LoginUser());
    EXPECT_TRUE(kit.token->NothingKept());
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, kit.sessions[0]->State());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, kit.sessions[1]->State());
    // Nothing is presented any more.
    kit.TakeLog();
    kit.token->BeginTransaction(nullptr, true, true);
    kit.token->EndTransaction(nullptr, true);
    EXPECT_EQ(0u, kit.TakeLog().verifies);
}

TEST(Logout, CardGoneStillWipesThenReports)
{
    Kit kit;
    kit.Open();
    ASSERT_EQ(CKR_OK, kit.Login(UserPinValue));
    kit.slot.SetTokenPresent(false);
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, kit.Logout());
    EXPECT_EQ(IToken::kLoginNobody, kit.token->LoginUser());
    EXPECT_TRUE(kit.token->NothingKept());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, kit.sessions[0]->State());
}

TEST(Signing, OneSigningAtATime)
{
    Kit kit;
    kit.token->SignInit();
    EXPECT_EQ(CKR_OPERATION_ACTIVE, Rv([&] { kit.token->SignInit(); }));
    EXPECT_EQ(1, kit.token->SigningCounter());
    kit.token->SignFinish();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, Rv([&] { kit.token->SignFinish(); }));
}

TEST(Signing, ContextSpecificLoginKeepsTheSignaturePinOnly)
{
    Kit kit;
    kit.Open();
    ASSERT_EQ(CKR_OK, kit.Login(UserPinValue));
    kit.TakeLog();
    ASSERT_EQ(CKR_OK, kit.Login(CardSim::CnsCard::DsPinValue, CKU_CONTEXT_SPECIFIC));
    EXPECT_EQ(CardSim::CnsCard::DsPinValue, kit.token->Kept(CBaseToken::eCredSignaturePin));
    EXPECT_EQ(IToken::kLoginUser, kit.token->LoginUser());
    EXPECT_TRUE(kit.NothingVerified());
}

// The signature PIN a context-specific login kept is presented in a
// secure-messaging session the token opens itself (the card refuses it in
// plain), and cleared again: the card's status, the session, the kept PIN.
TEST(Signing, SignaturePinIsPresentedWrappedThenCleared)
{
    Kit kit;
    kit.Open();
    ASSERT_EQ(CKR_OK, kit.Login(UserPinValue));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Rv([&] { kit.token->VerifySignaturePin(); }));
    ASSERT_EQ(CKR_OK, kit.Login(CardSim::CnsCard::DsPinValue, CKU_CONTEXT_SPECIFIC));
    kit.card.clearCommandLog();
    ASSERT_EQ(CKR_OK, Rv([&] { kit.token->VerifySignaturePin(); }));
    EXPECT_TRUE(kit.card.state().isVerified(CnsLayout::kDsPin));
    EXPECT_EQ(1, kit.token->Api().SecureMessagingDepth());
    size_t wrappedVerifies = 0;
    for (const auto& c : kit.card.commandLog())
        wrappedVerifies += c.plain.size() > 5 && c.plain[1] == 0x20 && c.secureMessaging;
    EXPECT_EQ(1u, wrappedVerifies);
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->ClearSignaturePin(); }));
    EXPECT_FALSE(kit.card.state().isVerified(CnsLayout::kDsPin));
    EXPECT_EQ(0, kit.token->Api().SecureMessagingDepth());
    EXPECT_FALSE(kit.card.state().sm.sessionKeys);
    EXPECT_EQ("", kit.token->Kept(CBaseToken::eCredSignaturePin));
}

TEST(Signing, BlockedSignaturePinRefusesTheSignatureLogin)
{
    Kit kit;
    kit.Open();
    ASSERT_EQ(CKR_OK, kit.Login(UserPinValue));
    kit.SetTries(CnsLayout::kDsPin, 0);
    EXPECT_EQ(CKR_QOR_DS_PIN_IS_LOCKED, kit.Login(CardSim::CnsCard::DsPinValue, CKU_CONTEXT_SPECIFIC));
}

}  // namespace
}  // namespace LoginTest
