// The login frames: a token asking for the PIN dialog (run with g_functionLock given back, the session looked up again,
// the dialog's PIN used), and a ticket login over the CNS token of a personalised simulated card.
#include "CryptokiFixture.h"

#include "cardsim/CnsContent.h"
#include "cryptoki/Module.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/PinDialog.h"
#include "platform/TestHooks.h"

namespace CryptokiTest {
namespace {

// A test token that wants the dialog whenever no PIN is passed, and takes the dialog's PIN from the login record.
class DialogToken : public TestSupport::TestToken {
public:
    using TestToken::TestToken;
    void PreLogin(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record, bool& show) override
    {
        TestToken::PreLogin(type, pin, len, record, show);
        show = pin == nullptr;
    }
    void LoginAsUser(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record) override
    {
        // The function lock was taken again before the token is called.
        functionLockFreeDuringLogin = TestSupport::CanTakeWithin(g_functionLock, false, std::chrono::milliseconds(50));
        TestToken::LoginAsUser(type, pin ? pin : record.pin, pin ? len : record.pinLen, record);
    }
    static inline bool functionLockFreeDuringLogin = true;
};

class DialogLogin : public Initialized {
protected:
    void SetUp() override
    {
        qor_test::SetPinDialogLibraryPath(QOR_TEST_PINDIALOG_PATH);
        SetTokenMaker([](CSlot& slot) -> IToken* { return new DialogToken(slot); });
        Initialized::SetUp();
        ASSERT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    void TearDown() override
    {
        // A probe of g_functionLock left waiting during a login takes and gives it back before finalise deletes it.
        EXPECT_TRUE(TestSupport::LeftBehindTakersFinish());
        Initialized::TearDown(), qor_test::SetPinDialogLibraryPath(nullptr);
    }
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
};

TEST_F(DialogLogin, NullPinRunsTheDialog)
{
    // The stand-in dialog answers the PIN "4321", which this token refuses: the dialog's PIN reached the token.
    EXPECT_EQ(p11->C_Login(h, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);
    EXPECT_FALSE(DialogToken::functionLockFreeDuringLogin) << "the token ran without g_functionLock";
    // The lock is held again and given back once: an exclusive call gets in.
    EXPECT_TRUE(FinishesWithin(std::chrono::seconds(5), [&] {
        EXPECT_EQ(p11->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4), CKR_OK);
    }));
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    // The marker PIN asks for the dialog too, through either login.
    CK_UTF8CHAR marker[] = QOR_PIN_DIALOG_MARKER;
    EXPECT_EQ(p11->C_Login(h, CKU_USER, marker, sizeof marker - 1), CKR_PIN_INCORRECT);
    EXPECT_EQ(C_Login2(h, CKU_USER, marker, sizeof marker - 1), CKR_PIN_INCORRECT);
}

// The caller's ticket text is copied before the CNS token (which may write into what it is given) sees it.
class CnsCardSession : public Uninitialized {};

TEST_F(CnsCardSession, TicketAndRandomArguments)
{
    SetTokenMaker(nullptr);  // the module's own maker: the CNS token
    readers.cardA().loadPersonalisedContent();
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO info;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_TRUE(Eventually([&] { return p11->C_GetTokenInfo(0, &info) == CKR_OK; }));
    ASSERT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_LoginWithTicket(h, nullptr, 10));
    std::string ticket = "FF0A7005313233343580014A";
    EXPECT_EQ(CKR_OK, C_LoginWithTicket(h, reinterpret_cast<CK_UTF8CHAR_PTR>(&ticket[0]), ticket.size()));
    EXPECT_EQ("FF0A7005313233343580014A", ticket);
    CK_SESSION_INFO session;
    ASSERT_EQ(p11->C_GetSessionInfo(h, &session), CKR_OK);
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, session.state);
    CK_BYTE random[40] = {};
    EXPECT_EQ(CKR_OK, p11->C_GenerateRandom(h, random, sizeof random));
}

}  // namespace
}  // namespace CryptokiTest
