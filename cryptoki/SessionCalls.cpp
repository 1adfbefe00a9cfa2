#include "cryptoki/SessionCalls.h"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "cryptoki/Module.h"
#include "cryptoki/Resolve.h"
#include "cryptoki/Session.h"
#include "cryptoki/Slot.h"
#include "platform/PinDialog.h"
#include "platform/Wipe.h"
#include "token/api/IToken.h"

using Resolve::Require;
using Resolve::RequireBuffer;
using Resolve::SessionRef;

namespace {

// The longest PIN a login passes on: the kept-credential room of the token.
constexpr CK_ULONG kMaxPinLen = 24;

bool IsDialogMarker(CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    const CK_ULONG markerLen = sizeof QOR_PIN_DIALOG_MARKER - 1;
    return pin != nullptr && len == markerLen && std::memcmp(pin, QOR_PIN_DIALOG_MARKER, markerLen) == 0;
}

// Gives g_functionLock (held exclusively by the frame) back for its life and
// takes it again at the end, also when the dialog fails.
class FunctionLockGap {
public:
    FunctionLockGap() { g_functionLock.Release(); }
    ~FunctionLockGap() { g_functionLock.GetExclusive(); }
    FunctionLockGap(const FunctionLockGap&) = delete;
    FunctionLockGap& operator=(const FunctionLockGap&) = delete;
};

// A login refused for a reason that also ends the login in force: logs out
// and answers the code the application is given instead.
bool EndsLogin(CK_RV code, CK_RV& answer)
{
    switch (code) {
    case CKR_QOR_PIN_HAS_CHANGED: answer = CKR_PIN_INCORRECT; return true;
    case CKR_QOR_USER_NOT_LOGGED_IN_TOKEN: answer = CKR_USER_NOT_LOGGED_IN; return true;
    case CKR_QOR_DS_PIN_IS_LOCKED: answer = CKR_PIN_LOCKED; return true;
    default: return false;
    }
}

[[noreturn]] void ThrowCode(CK_RV code)
{
    switch (code) {
    case CKR_PIN_INCORRECT: throw ckePinIncorrect();
    case CKR_USER_NOT_LOGGED_IN: throw ckeUserNotLoggedIn();
    default: throw ckePinLocked();
    }
}

// Hands the login record to the dialog library's clean-up on every way out
// of a user login, once the token has prepared the record.
class LoginCleanupGuard {
public:
    LoginCleanupGuard(CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG len, qorVerifyData& record)
        : m_type(type), m_pin(pin), m_len(len), m_record(record)
    {
    }
    ~LoginCleanupGuard()
    {
        try {
            LoginCleanup(m_type, m_pin, m_len, m_record);
        } catch (...) {
        }
    }
    LoginCleanupGuard(const LoginCleanupGuard&) = delete;
    LoginCleanupGuard& operator=(const LoginCleanupGuard&) = delete;

private:
    CK_USER_TYPE m_type;
    CK_UTF8CHAR_PTR m_pin;
    CK_ULONG m_len;
    qorVerifyData& m_record;
};

void UserLogin(std::optional<SessionRef>& session, CK_SESSION_HANDLE hSession, CK_USER_TYPE type,
               CK_UTF8CHAR_PTR pin, CK_ULONG len, Calls::LoginForm form)
{
    const bool first = form == Calls::LoginForm::First;
    qorVerifyData record;
    bool showDialog = false;
    IToken* token = &session->Token();
    if (first)
        token->PreLogin(type, pin, len, record, showDialog);
    else
        token->PreLogin2(type, pin, len, record, showDialog);
    LoginCleanupGuard cleanup(type, pin, len, record);
    if (showDialog && pin == nullptr) {
        // The dialog may take long: other calls and the listeners go on
        // meanwhile, so the session is looked up again afterwards (it may
        // be gone, with its token).
        session.reset();
        {
            FunctionLockGap gap;
            if (first)
                LoginDialog(type, pin, len, record);
            else
                LoginDialog2(type, pin, len, record);
        }
        session.emplace(hSession);
        token = &session->Token();
    }
    try {
        if (first)
            token->LoginAsUser(type, pin, len, record);
        else
            token->LoginAsUser2(type, pin, len, record);
    } catch (const ckExcept& e) {
        CK_RV answer;
        if (!EndsLogin(e.code(), answer))
            throw;
        try {
            token->Logout(session->HandOver());
        } catch (...) {
        }
        ThrowCode(answer);
    }
}

}  // namespace

namespace Calls {

void OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession)
{
    CSlot& slot = Resolve::Slot(slotID);
    Require(phSession);
    IToken& token = Resolve::Token(slot);
    std::unique_ptr<CSession> session(new CSession());
    CSession* opened = session.get();
    // The token owns the session from this call on, also when it fails.
    token.AddSession(session.release(), flags);
    *phSession = opened->GetHandle();
}

void CloseSession(CK_SESSION_HANDLE hSession)
{
    SessionRef session(hSession);
    IToken& token = session.Token();
    token.CloseSession(session.HandOver(), hSession);
}

void CloseAllSessions(CK_SLOT_ID slotID)
{
    IToken& token = Resolve::Token(Resolve::Slot(slotID));
    std::vector<CK_SESSION_HANDLE> handles;
    token.SessionCollection().ForEach([&](CHandleObject* session) { handles.push_back(session->GetHandle()); });
    for (CK_SESSION_HANDLE handle : handles) {
        // Closing the last session of a login drops every handle at once:
        // the remaining ones are then gone already.
        try {
            CloseSession(handle);
        } catch (const ckeSessionHandleInvalid&) {
        } catch (const ckeSessionClosed&) {
        }
    }
}

void Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
           LoginForm form)
{
    std::optional<SessionRef> session;
    session.emplace(hSession);
    RequireBuffer(pPin, ulPinLen);
    const bool so = userType == CKU_SO;
    if (!so && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC)
        throw ckeUserTypeInvalid();
    if (ulPinLen > kMaxPinLen)
        throw ckePinLenRange();
    if (IsDialogMarker(pPin, ulPinLen)) {
        pPin = nullptr;
        ulPinLen = 0;
    }
    if (pPin != nullptr)
        session->Token().CheckPinLength(ulPinLen);
    if (!so) {
        UserLogin(session, hSession, userType, pPin, ulPinLen, form);
    } else if (form == LoginForm::First) {
        session->Token().LoginAsSO(CKU_SO, pPin, ulPinLen);
    } else {
        session->Token().LoginAsSO2(CKU_SO, pPin, ulPinLen);
    }
}

void LoginWithTicket(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pTicket, CK_ULONG ulTicketLen)
{
    SessionRef session(hSession);
    Require(pTicket);
    // The token decodes the text in place: it gets a copy, never the
    // caller's buffer.
    std::vector<unsigned char> text(pTicket, pTicket + ulTicketLen);
    text.push_back(0);
    try {
        session.Token().LoginAsUserWithTicket(0, text.data(), ulTicketLen);
    } catch (...) {
        WipeBytes(text.data(), text.size());
        throw;
    }
    WipeBytes(text.data(), text.size());
}

void Logout(CK_SESSION_HANDLE hSession)
{
    SessionRef session(hSession);
    IToken& token = session.Token();
    // An application is told when there was no login to end.
    if (token.LoginUser() == IToken::kLoginNobody)
        throw ckeUserNotLoggedIn();
    token.Logout(session.HandOver());
}

void Control(CK_SESSION_HANDLE hSession, CK_ULONG operation, CK_BYTE_PTR pInput, CK_ULONG inputLen,
             CK_BYTE_PTR pOutput, CK_ULONG_PTR pOutputLen)
{
    SessionRef session(hSession);
    IToken& token = session.Token();
    RequireBuffer(pInput, inputLen);
    auto output = [&] {
        Require(pOutputLen);
        RequireBuffer(pOutput, *pOutputLen);
    };
    switch (operation) {
    case QOR_CONTROL_SET_USER_MUST_CHANGE: token.SetUserMustChange(); return;
    case QOR_CONTROL_SET_USER_MUST_CHANGE_AFTER_UNLOCK: token.SetUserMustChangeAfterUnlock(pInput, inputLen); return;
    case QOR_CONTROL_SET_USER_HOW_MANY_DAYS: token.SetUserHowManyDays(pInput, inputLen); return;
    case QOR_CONTROL_SET_USER_HOW_MANY_MINUTES: token.SetUserHowManyMinutes(pInput, inputLen); return;
    case QOR_CONTROL_VERIFY_SO_PIN: token.VerifySOPin(pInput, inputLen); return;
    case QOR_CONTROL_SET_PINS_COMPLEXITY: token.SetPINsComplexity(pInput, inputLen); return;
    case QOR_CONTROL_GET_SO_PIN_INFO: output(); token.GetSOPINInfo(pOutput, pOutputLen); return;
    case QOR_CONTROL_GET_VERIFICATION_TYPE: output(); token.GetVerificationType(pOutput, pOutputLen, false); return;
    case QOR_CONTROL_GET_BIO_TICKET: output(); token.GetBioTicket(pOutput, pOutputLen); return;
    case QOR_CONTROL_GET_PINS_COMPLEXITY: output(); token.GetPINsComplexity(pOutput, pOutputLen); return;
    default: throw ckeArgumentsBad();
    }
}

}  // namespace Calls
