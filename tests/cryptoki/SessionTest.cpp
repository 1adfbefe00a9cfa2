// Sessions and objects through the frame: slot and argument checks, handle life, login codes, token calls via session
// or slot, who may write what, readers racing a destroyer; the login frames: the PIN dialog run with g_functionLock
// given back, a ticket login over a personalised card.
#include "CryptokiFixture.h"

#include <atomic>
#include <cstring>
#include <set>

#include "cardsim/CnsContent.h"
#include "cryptoki/Module.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/PinDialog.h"
#include "platform/TestHooks.h"

namespace CryptokiTest {
namespace {

// The state a session gets is the token's to decide; the frame resolves the slot and checks the arguments.
TEST_F(WithToken, OpenSessionRefusals)
{
    CK_SESSION_HANDLE h = Open(CKF_SERIAL_SESSION), b = Open(), c = Open();
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ((std::vector<CK_ULONG>{info.slotID, info.state, info.flags}),
              (std::vector<CK_ULONG>{0, CKS_RO_PUBLIC_SESSION, CKF_SERIAL_SESSION}));
    EXPECT_EQ(p11->C_GetSessionInfo(h, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(p11->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11->C_CloseAllSessions(1), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(p11->C_CloseAllSessions(9), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(p11->C_CloseAllSessions(0), CKR_OK);
    for (CK_SESSION_HANDLE gone : {h, b, c}) EXPECT_EQ(p11->C_GetSessionInfo(gone, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Token(0)->SessionCollection().Size(), 0u);
    Token(0)->SetValid(false);
    EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(Token(0)->SessionCollection().Size(), 0u);
}

// Every function that takes a session refuses a handle that names none.
TEST_F(SessionOpen, UnknownSessionHandles)
{
    CK_SESSION_HANDLE closed = Open();
    ASSERT_EQ(p11->C_CloseSession(closed), CKR_OK);
    CK_BYTE buf[16];
    CK_ULONG len = sizeof buf;
    CK_SESSION_INFO info;
#define CALL(expr) {#expr, [&](CK_SESSION_HANDLE x) { return expr; }}
    const std::pair<const char*, std::function<CK_RV(CK_SESSION_HANDLE)>> calls[] = {
        CALL(p11->C_GetSessionInfo(x, &info)), CALL(p11->C_CloseSession(x)), CALL(p11->C_Login(x, CKU_USER, buf, 4)),
        CALL(C_Login2(x, CKU_USER, buf, 4)), CALL(C_LoginWithTicket(x, buf, 4)), CALL(p11->C_Logout(x)),
        CALL(p11->C_InitPIN(x, buf, 4)), CALL(C_InitPIN2(x, buf, 4)), CALL(p11->C_SetPIN(x, buf, 4, buf, 4)),
        CALL(C_SetPIN2(x, buf, 4, buf, 4, CKU_USER)), CALL(p11->C_GenerateRandom(x, buf, 4)),
        CALL(C_Control(x, QOR_CONTROL_GET_SO_PIN_INFO, nullptr, 0, buf, &len)), CALL(C_ActivateDS(x, buf, 4)),
        CALL(C_DeactivateDS(x, buf, 4)), CALL(C_StartUsingMemoryCacheCounter(x)), CALL(C_EndUsingMemoryCacheCounter(x)),
        CALL(p11->C_FindObjectsInit(x, nullptr, 0)), CALL(p11->C_FindObjectsFinal(x)),
        CALL(p11->C_GetAttributeValue(x, 1, nullptr, 0)), CALL(p11->C_DestroyObject(x, 1)),
    };
#undef CALL
    for (const auto& c : calls)
        for (CK_SESSION_HANDLE bad : {CK_SESSION_HANDLE(0), closed, h ^ 0xF0000000UL, CK_SESSION_HANDLE(~0UL)})
            EXPECT_EQ(c.second(bad), CKR_SESSION_HANDLE_INVALID) << c.first << " with 0x" << std::hex << bad;
}

// pin null: a null PIN; tokenFails CKR_OK: the token's login is not made to fail; loggedOut: the failure logged out
struct LoginCase { const char* name; CK_USER_TYPE user; const char* pin; CK_RV tokenFails, expected; bool loggedOut; };

class LoginMatrix : public SessionOpen, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginMatrix, Login)
{
    const LoginCase& c = GetParam();
    TestSupport::TestToken* token = Token(0);
    if (c.tokenFails != CKR_OK) token->FailNext(TestSupport::Fail::Login, c.tokenFails);
    EXPECT_EQ(p11->C_Login(h, c.user, (CK_UTF8CHAR_PTR)c.pin, c.pin ? std::strlen(c.pin) : 4), c.expected);
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
    const CK_STATE loggedIn = c.user == CKU_SO ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
    EXPECT_EQ(info.state, c.expected == CKR_OK ? loggedIn : CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(token->Calls("Logout"), c.loggedOut ? 1u : 0u);
}

const char* const kPin25 = "1234567890123456789012345";
INSTANTIATE_TEST_SUITE_P(
    Sessions, LoginMatrix,
    ::testing::Values(LoginCase{"User", CKU_USER, "1234", CKR_OK, CKR_OK, false},
                      LoginCase{"PinTooLong", CKU_USER, kPin25, CKR_OK, CKR_PIN_LEN_RANGE, false},
                      LoginCase{"SOPinTooLong", CKU_SO, kPin25, CKR_OK, CKR_PIN_LEN_RANGE, false},
                      LoginCase{"NullPinWithLength", CKU_USER, nullptr, CKR_OK, CKR_ARGUMENTS_BAD, false},
                      LoginCase{"BadUserType", 7, "1234", CKR_OK, CKR_USER_TYPE_INVALID, false},
                      LoginCase{"SecurityOfficer", CKU_SO, "87654321", CKR_OK, CKR_OK, false},
                      LoginCase{"PinHasChanged", CKU_USER, "1234", 0x8000000FUL, CKR_PIN_INCORRECT, true},
                      LoginCase{"TokenSaysNotLoggedIn", CKU_USER, "1234", 0x8000000DUL, CKR_USER_NOT_LOGGED_IN, true},
                      LoginCase{"SignaturePinLocked", CKU_USER, "1234", 0x80000015UL, CKR_PIN_LOCKED, true},
                      LoginCase{"OtherTokenFailure", CKU_USER, "1234", CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, false}),
    TestSupport::RowName());

TEST_F(SessionOpen, LoginLogoutAndPins)
{
    CK_UTF8CHAR pin[] = "1234";
    ASSERT_EQ(p11->C_Login(h, CKU_USER, pin, 4), CKR_OK);
    EXPECT_EQ(p11->C_Login(h, CKU_USER, pin, 4), CKR_USER_ALREADY_LOGGED_IN);
    // Only the security officer sets the user PIN; a read-only session cannot change one.
    EXPECT_EQ(p11->C_InitPIN(h, pin, 4), CKR_USER_NOT_LOGGED_IN);
    CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    EXPECT_EQ(p11->C_SetPIN(ro, pin, 4, pin, 4), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(C_SetPIN2(ro, pin, 4, pin, 4, CKU_QOR_DS_PIN), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(p11->C_SetPIN(h, nullptr, 4, pin, 4), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    EXPECT_EQ(p11->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
}

// C_Control, the DS and cache-counter entries and C_GenerateRandom reach the token; the frame checks their arguments.
TEST_F(SessionOpen, ControlReachesTheTokenOperation)
{
    CK_BYTE in[4] = {1, 0, 0, 0}, out[200];
    CK_ULONG outLen = sizeof out;
    const std::vector<std::pair<CK_ULONG, const char*>> ops = {
        {QOR_CONTROL_SET_USER_MUST_CHANGE, "SetUserMustChange"}, {QOR_CONTROL_GET_SO_PIN_INFO, "GetSOPINInfo"},
        {QOR_CONTROL_SET_USER_MUST_CHANGE_AFTER_UNLOCK, "SetUserMustChangeAfterUnlock"},
        {QOR_CONTROL_SET_USER_HOW_MANY_DAYS, "SetUserHowManyDays"}, {QOR_CONTROL_VERIFY_SO_PIN, "VerifySOPin"},
        {QOR_CONTROL_SET_USER_HOW_MANY_MINUTES, "SetUserHowManyMinutes"}, {QOR_CONTROL_GET_BIO_TICKET, "GetBioTicket"},
        {QOR_CONTROL_GET_VERIFICATION_TYPE, "GetVerificationType"},
        {QOR_CONTROL_SET_PINS_COMPLEXITY, "SetPINsComplexity"}, {QOR_CONTROL_GET_PINS_COMPLEXITY, "GetPINsComplexity"},
    };
    for (const auto& op : ops) {
        EXPECT_EQ(C_Control(h, op.first, in, sizeof in, out, &outLen), CKR_OK) << op.second;
        EXPECT_EQ(Token(0)->Calls(op.second), 1u) << op.second;
    }
    EXPECT_EQ(C_Control(h, 0, in, sizeof in, out, &outLen), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Control(h, 11, in, sizeof in, out, &outLen), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Control(h, QOR_CONTROL_GET_BIO_TICKET, nullptr, 0, out, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Control(h, QOR_CONTROL_VERIFY_SO_PIN, nullptr, 4, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_ActivateDS(h, in, 4), CKR_OK);
    EXPECT_EQ(C_DeactivateDS(h, in, 4), CKR_OK);
    EXPECT_EQ(Token(0)->Calls("ActivateDS") + Token(0)->Calls("DeactivateDS"), 2u);
    EXPECT_EQ(C_StartUsingMemoryCacheCounter(h), CKR_OK);
    EXPECT_EQ(C_EndUsingMemoryCacheCounter(h), CKR_OK);
    EXPECT_EQ(p11->C_GenerateRandom(h, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GenerateRandom(h, out, 0), CKR_OK);
    EXPECT_EQ(p11->C_GenerateRandom(h, out, 64), CKR_OK);
    Token(0)->FailNext(TestSupport::Fail::GenerateRandom, CKR_DEVICE_REMOVED);
    EXPECT_EQ(p11->C_GenerateRandom(h, out, 64), CKR_DEVICE_REMOVED);
}

// What the token answers is the token layer's to test; the frame checks the arguments and calls the slot's token.
TEST_F(WithToken, TokenInformationAndMechanisms)
{
    CK_TOKEN_INFO info;
    EXPECT_EQ(p11->C_GetTokenInfo(0, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_GetTokenInfo(0, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 10), "Test token");
    CK_ULONG count = 9;
    EXPECT_EQ(p11->C_GetMechanismList(0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_GetMechanismList(0, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    CK_MECHANISM_INFO mech;
    EXPECT_EQ(p11->C_GetMechanismInfo(0, CKM_SHA256, &mech), CKR_MECHANISM_INVALID);
    EXPECT_EQ(p11->C_GetMechanismInfo(0, CKM_SHA256, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetMechanismInfo(1, CKM_SHA256, &mech), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(WithToken, InitTokenRefusedWhileSessionsAreOpen)
{
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    CK_UTF8CHAR so[] = "87654321";
    EXPECT_EQ(p11->C_InitToken(0, so, 8, nullptr), CKR_ARGUMENTS_BAD);
    CK_SESSION_HANDLE h = Open();
    EXPECT_EQ(p11->C_InitToken(0, so, 8, label), CKR_SESSION_EXISTS);
    ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
    EXPECT_EQ(p11->C_InitToken(0, so, 8, label), CKR_OK);
    EXPECT_EQ(p11->C_InitToken(1, so, 8, label), CKR_TOKEN_NOT_PRESENT);
}

// Threads open, use and close sessions while the card is pulled and put back (the token rebuilt under them): every call
// answers a code that fits the moment, nothing hangs; the first token's session goes with it, new handles are new.
TEST_F(WithToken, SessionsWhileTheTokenIsRebuilt)
{
    const CK_SESSION_HANDLE first = Open();
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    auto worker = [&] {
        const std::set<CK_RV> absent = {CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED};
        while (!stop) {
            CK_SESSION_HANDLE s;
            const CK_RV rv = p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
            if (rv != CKR_OK) {
                unexpected += absent.count(rv) == 0;
                continue;
            }
            CK_SESSION_INFO info;
            CK_BYTE random[8];
            for (CK_RV later : {p11->C_GetSessionInfo(s, &info), p11->C_GenerateRandom(s, random, sizeof random),
                                p11->C_CloseSession(s)})
                unexpected += later != CKR_OK && later != CKR_SESSION_HANDLE_INVALID;
        }
    };
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(30), [&] {
        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i) workers.emplace_back(worker);
        for (int round = 0; round < 3; ++round) {
            readers.a().removeCard();
            Eventually([&] { return Token(0) == nullptr || p11->C_GetTokenInfo(0, nullptr) == CKR_TOKEN_NOT_PRESENT; },
                       std::chrono::seconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            readers.a().insertCard();
            CK_TOKEN_INFO info;
            Eventually([&] { return p11->C_GetTokenInfo(0, &info) == CKR_OK; }, std::chrono::seconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        stop = true;
        for (auto& w : workers) w.join();
    }));
    EXPECT_EQ(unexpected, 0);
    CK_SESSION_INFO info;
    EXPECT_EQ(p11->C_GetSessionInfo(first, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_NE(Open(), first);
}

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

CK_OBJECT_CLASS kData = CKO_DATA;
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// A data object whose label is also its value.
std::vector<CK_ATTRIBUTE> DataTemplate(const char* label, bool token = false)
{
    void* text = const_cast<char*>(label);
    return {{CKA_CLASS, &kData, sizeof kData}, {CKA_TOKEN, token ? &kTrue : &kFalse, 1},
            {CKA_LABEL, text, std::strlen(label)}, {CKA_VALUE, text, std::strlen(label)}};
}

class Objects : public SessionOpen {
protected:
    CK_OBJECT_HANDLE Create(const char* label, bool token = false)
    {
        std::vector<CK_ATTRIBUTE> t = DataTemplate(label, token);
        CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
        EXPECT_EQ(p11->C_CreateObject(h, t.data(), t.size(), &o), CKR_OK) << label;
        return o;
    }
    std::string Label(CK_OBJECT_HANDLE o)
    {
        char buf[64];
        CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof buf};
        const CK_RV rv = p11->C_GetAttributeValue(h, o, &a, 1);
        return rv == CKR_OK ? std::string(buf, a.ulValueLen) : rv == CKR_OBJECT_HANDLE_INVALID ? "<gone>" : "<error>";
    }
    void Login() { ASSERT_EQ(p11->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4), CKR_OK); }
    std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> tmpl)
    {
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(p11->C_FindObjectsInit(h, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()), CKR_OK);
        CK_OBJECT_HANDLE batch[2];
        CK_ULONG n = 0;
        do {
            EXPECT_EQ(p11->C_FindObjects(h, batch, 2, &n), CKR_OK);
            found.insert(found.end(), batch, batch + n);
        } while (n == 2);
        EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
        return found;
    }
};

// Handles naming no object are refused whatever their bits; a new object never gets a destroyed one's handle.
TEST_F(Objects, SessionObjectLifecycleAndUnknownHandles)
{
    CK_OBJECT_HANDLE gone = Create("gone");
    CK_ULONG size = 0;
    EXPECT_TRUE(Label(gone) == "gone" && p11->C_GetObjectSize(h, gone, &size) == CKR_OK && size > 0);
    EXPECT_EQ(p11->C_GetObjectSize(h, gone, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_DestroyObject(h, gone), CKR_OK);
    const CK_OBJECT_HANDLE live = Create("live");
    EXPECT_NE(live, gone);
    char buf[8];
    CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof buf};
    for (CK_OBJECT_HANDLE bad : {CK_OBJECT_HANDLE(0), gone, CK_OBJECT_HANDLE(h), live ^ 0xF0000000UL,
                                 CK_OBJECT_HANDLE(~0UL)}) {
        EXPECT_EQ(p11->C_GetAttributeValue(h, bad, &a, 1), CKR_OBJECT_HANDLE_INVALID) << std::hex << bad;
        EXPECT_EQ(p11->C_SetAttributeValue(h, bad, &a, 1), CKR_OBJECT_HANDLE_INVALID) << std::hex << bad;
        EXPECT_EQ(p11->C_GetObjectSize(h, bad, &size), CKR_OBJECT_HANDLE_INVALID) << std::hex << bad;
        EXPECT_EQ(p11->C_DestroyObject(h, bad), CKR_OBJECT_HANDLE_INVALID) << std::hex << bad;
    }
    // An object handle is no session handle either.
    CK_SESSION_INFO info;
    EXPECT_EQ(p11->C_GetSessionInfo(live, &info), CKR_SESSION_HANDLE_INVALID);
    std::vector<CK_ATTRIBUTE> t = DataTemplate("x");
    EXPECT_EQ(p11->C_CreateObject(h, t.data(), t.size(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_CreateObject(h, nullptr, 2, &gone), CKR_ARGUMENTS_BAD);
}

// Token objects need a read-write session and a login; the marker entry is caller data, read back as one byte.
TEST_F(Objects, TokenObjectRules)
{
    std::vector<CK_ATTRIBUTE> t = DataTemplate("card", true);
    CK_OBJECT_HANDLE o;
    EXPECT_EQ(p11->C_CreateObject(h, t.data(), t.size(), &o), CKR_USER_NOT_LOGGED_IN);
    Login();
    CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    EXPECT_EQ(p11->C_CreateObject(ro, t.data(), t.size(), &o), CKR_SESSION_READ_ONLY);
    unsigned char callerData[] = {1, 2, 3};
    t.insert(t.begin() + 2, CK_ATTRIBUTE{CKA_QOR_MARKER, callerData, sizeof callerData});
    ASSERT_EQ(p11->C_CreateObject(h, t.data(), t.size(), &o), CKR_OK);
    EXPECT_EQ(Token(0)->CardObjectCount(), 1u);
    EXPECT_EQ(Label(o), "card");
    CK_BYTE marker = 0xEE;
    CK_ATTRIBUTE a = {CKA_QOR_MARKER, &marker, 1};
    EXPECT_EQ(p11->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
    EXPECT_TRUE(a.ulValueLen == 1 && marker == 1) << a.ulValueLen;
    ASSERT_EQ(p11->C_DestroyObject(h, o), CKR_OK);
    EXPECT_TRUE(Token(0)->CardObjectCount() == 0 && Token(0)->OpenTransactions() == 0 && Token(0)->UnpairedEnds() == 0);
}

// Attributes set and read; session objects go with their session; a private one needs the login.
TEST_F(Objects, SetAttributeValue)
{
    CK_OBJECT_HANDLE o = Create("old");
    CK_ATTRIBUTE label = {CKA_LABEL, (void*)"renamed", 7};
    ASSERT_EQ(p11->C_SetAttributeValue(h, o, &label, 1), CKR_OK);
    CK_ULONG unknown = 0x7777;
    CK_ATTRIBUTE bogus = {unknown, &unknown, sizeof unknown};
    EXPECT_EQ(C_SetAttributeValue2(h, o, &bogus, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(C_GetAttributeValue2(h, o, &bogus, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(p11->C_GetAttributeValue(h, o, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SetAttributeValue(h, o, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Label(o), "renamed");
    CK_SESSION_HANDLE other = Open();
    std::vector<CK_ATTRIBUTE> theirs = DataTemplate("theirs");
    ASSERT_EQ(p11->C_CreateObject(other, theirs.data(), theirs.size(), &o), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(other), CKR_OK);
    CK_ULONG size;
    EXPECT_EQ(p11->C_GetObjectSize(h, o, &size), CKR_OBJECT_HANDLE_INVALID);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &kData, sizeof kData}, {CKA_TOKEN, &kFalse, 1}, {CKA_PRIVATE, &kTrue, 1}};
    EXPECT_EQ(p11->C_CreateObject(h, t, 3, &o), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Objects, SearchScopeAndState)
{
    const CK_OBJECT_HANDLE a = Create("alpha"), b = Create("beta"), c = Create("gamma");
    EXPECT_EQ(Find({}), (std::vector<CK_OBJECT_HANDLE>{a, b, c}));
    EXPECT_EQ(Find({{CKA_LABEL, (void*)"beta", 4}}), (std::vector<CK_OBJECT_HANDLE>{b}));
    EXPECT_TRUE(Find({{CKA_TOKEN, &kTrue, 1}}).empty());
    CK_OBJECT_HANDLE out[4];
    CK_ULONG n = 9;
    EXPECT_EQ(p11->C_FindObjects(h, out, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_FindObjectsInit2(h, nullptr, 0), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(p11->C_FindObjects(h, out, 4, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_FindObjects(h, nullptr, 4, &n), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_FindObjects(h, out, 2, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    // Destroying looks up the container map with a finder of its own: the application's search goes on where it was.
    ASSERT_EQ(p11->C_DestroyObject(h, a), CKR_OK);
    ASSERT_EQ(p11->C_FindObjects(h, out, 4, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(out[0], c);
    EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
}

TEST_F(Objects, KeyGeneration)
{
    CK_MECHANISM aes = {CKM_AES_KEY_GEN, nullptr, 0}, rsa = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG len16 = 16, bits = 1024, size;
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aesType = CKK_AES;
    CK_ATTRIBUTE keyT[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &aesType, sizeof aesType},
                           {CKA_TOKEN, &kFalse, 1}, {CKA_VALUE_LEN, &len16, sizeof len16}};
    CK_OBJECT_HANDLE key;
    EXPECT_EQ(p11->C_GenerateKey(h, nullptr, keyT, 4, &key), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GenerateKey(h, &aes, keyT, 4, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_GenerateKey(h, &aes, keyT, 4, &key), CKR_OK);
    EXPECT_EQ(p11->C_GetObjectSize(h, key, &size), CKR_OK);
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_PRIVATE, &kTrue, 1}};
    CK_OBJECT_HANDLE pub, priv;
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &rsa, pubT, 3, privT, 2, &pub, &priv), CKR_USER_NOT_LOGGED_IN);
    Login();
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &rsa, pubT, 3, privT, 2, nullptr, &priv), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_GenerateKeyPair(h, &rsa, pubT, 3, privT, 2, &pub, &priv), CKR_OK);
    EXPECT_NE(pub, priv);
    EXPECT_EQ(p11->C_GetObjectSize(h, priv, &size), CKR_OK);
}

// Two threads read an object a third destroys: each read answers the value or an invalid handle, nothing hangs.
TEST_F(Objects, ReadersRaceADestroyer)
{
    for (int round = 0; round < 20; ++round) {
        const CK_OBJECT_HANDLE o = Create("contested");
        std::atomic<bool> bad{false};
        auto reader = [&] {
            for (std::string label; (label = Label(o)) != "<gone>";)
                if (label != "contested") return void(bad = true);
        };
        ASSERT_TRUE(FinishesWithin(std::chrono::seconds(10), [&] {
            std::thread r1(reader), r2(reader);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(p11->C_DestroyObject(h, o), CKR_OK);
            r1.join();
            r2.join();
        }));
        EXPECT_FALSE(bad);
    }
}

}  // namespace
}  // namespace CryptokiTest
