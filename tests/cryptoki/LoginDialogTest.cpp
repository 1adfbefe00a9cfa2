// A login whose token asks for the PIN dialog: the dialog runs (through the
// stand-in dialog library) with g_functionLock given back, the session is
// looked up again afterwards, and the PIN the dialog gave is used.
#include "CryptokiFixture.h"

#include <cstring>

#include "cryptoki/Module.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/PinDialog.h"
#include "platform/TestHooks.h"

namespace CryptokiTest {
namespace {

// A test token that wants the dialog whenever no PIN is passed, and takes
// the dialog's PIN from the login record.
class DialogToken : public TestSupport::TestToken {
public:
    using TestToken::TestToken;
    void PreLogin(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record,
                  bool& showDialog) override
    {
        TestToken::PreLogin(type, pin, len, record, showDialog);
        showDialog = pin == nullptr;
    }
    void LoginAsUser(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record) override
    {
        // The function lock was taken again before the token is called.
        functionLockFreeDuringLogin = TestSupport::CanTakeWithin(g_functionLock, false, std::chrono::milliseconds(50));
        if (pin == nullptr)
            TestToken::LoginAsUser(type, record.pin, record.pinLen, record);
        else
            TestToken::LoginAsUser(type, pin, len, record);
    }
    static bool functionLockFreeDuringLogin;
};
bool DialogToken::functionLockFreeDuringLogin = true;

IToken* MakeDialogToken(CSlot& slot)
{
    return new DialogToken(slot);
}

class DialogLogin : public Initialized {
protected:
    void SetUp() override
    {
        qor_test::SetPinDialogLibraryPath(QOR_TEST_PINDIALOG_PATH);
        SetTokenMaker(MakeDialogToken);
        Initialized::SetUp();
        ASSERT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    void TearDown() override
    {
        // A probe of g_functionLock left waiting during a login has taken it
        // and given it back before finalise deletes the lock.
        EXPECT_TRUE(TestSupport::LeftBehindTakersFinish());
        Initialized::TearDown();
        SetTokenMaker(nullptr);
        qor_test::SetPinDialogLibraryPath(nullptr);
    }
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
};

TEST_F(DialogLogin, NullPinRunsTheDialog)
{
    // The stand-in dialog answers the PIN "4321", which this token refuses:
    // the dialog's PIN reached the token.
    EXPECT_EQ(p11->C_Login(h, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);
    EXPECT_FALSE(DialogToken::functionLockFreeDuringLogin) << "the token ran without g_functionLock";
    // The lock is held again and given back once: an exclusive call gets in.
    EXPECT_TRUE(FinishesWithin(std::chrono::seconds(5), [&] {
        EXPECT_EQ(p11->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4), CKR_OK);
    }));
}

TEST_F(DialogLogin, MarkerPinRunsTheDialogToo)
{
    CK_UTF8CHAR marker[] = QOR_PIN_DIALOG_MARKER;
    EXPECT_EQ(p11->C_Login(h, CKU_USER, marker, sizeof marker - 1), CKR_PIN_INCORRECT);
    EXPECT_EQ(C_Login2(h, CKU_USER, marker, sizeof marker - 1), CKR_PIN_INCORRECT);
}

}  // namespace
}  // namespace CryptokiTest
