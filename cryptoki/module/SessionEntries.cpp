// The token, session, login and PIN functions of Cryptoki and the module's
// vendor functions of the same kind: each runs its body in the call frame.
#include "cryptoki/CallFrame.h"
#include "cryptoki/Resolve.h"
#include "cryptoki/SessionCalls.h"
#include "cryptoki/Slot.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/Export.h"
#include "token/api/ISession.h"
#include "token/api/IToken.h"

using Frame::Hold;
using Frame::Run;
using Resolve::Require;
using Resolve::RequireBuffer;
using Resolve::SessionRef;

namespace {

// Resolves the slot first and then its token. Both resolutions report failure by throwing, so a
// caller's lambda stops there and Run turns the exception into the CK_RV it returns.
IToken& TokenOf(CK_SLOT_ID slotID)
{
    return Resolve::Token(Resolve::Slot(slotID));
}

}  // namespace

QOR_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return Run({"C_GetTokenInfo", "slotID", slotID}, Hold::Shared, [&] {
        // The token is resolved before pInfo is checked, so a bad slot is reported ahead of a null
        // output pointer.
        IToken& token = TokenOf(slotID);
        Require(pInfo);
        token.GetInfo(pInfo);
    });
}

QOR_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    return Run({"C_GetMechanismList", "slotID", slotID}, Hold::Shared, [&] {
        IToken& token = TokenOf(slotID);
        // Only the count pointer is required. pMechanismList goes through as given, so the token
        // decides what a null list means (in Cryptoki, a query for the count alone).
        Require(pulCount);
        token.GetMechanismList(pMechanismList, pulCount);
    });
}

QOR_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    return Run({"C_GetMechanismInfo", "slotID", slotID}, Hold::Shared, [&] {
        IToken& token = TokenOf(slotID);
        Require(pInfo);
        // The mechanism type is not checked here; an unknown type is the token's to reject.
        token.GetMechanismInfo(type, pInfo);
    });
}

QOR_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    return Run({"C_InitToken", "slotID", slotID}, Hold::Exclusive, [&] {
        IToken& token = TokenOf(slotID);
        // The PIN is checked together with its length. The label is only tested for null, because
        // a Cryptoki label has a fixed width and carries no length.
        RequireBuffer(pPin, ulPinLen);
        Require(pLabel);
        // Any open session on the token blocks initialization. This test runs after the argument
        // checks, so bad arguments are reported first even while sessions are open.
        if (token.SessionCollection().Size() != 0)
            throw ckeSessionExists();
        token.Initialize(pPin, ulPinLen, pLabel, nullptr, nullptr);
    });
}

// Checking the slot, the flags and phSession is left to Calls::OpenSession.
QOR_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                               CK_SESSION_HANDLE_PTR phSession)
{
    // Notifications are never sent: pApplication and Notify are not used.
    return Run({"C_OpenSession", "slotID", slotID}, Hold::Exclusive,
               [&] { Calls::OpenSession(slotID, flags, phSession); });
}

QOR_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return Run({"C_CloseSession", "hSession", hSession}, Hold::Exclusive, [&] { Calls::CloseSession(hSession); });
}

QOR_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return Run({"C_CloseAllSessions", "slotID", slotID}, Hold::Exclusive,
               [&] { Calls::CloseAllSessions(slotID); });
}

QOR_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return Run({"C_GetSessionInfo", "hSession", hSession}, Hold::Shared, [&] {
        SessionRef session(hSession);
        // The session is resolved before pInfo is checked, so an unknown handle wins over a null
        // pointer. The info is copied whole into the caller's structure.
        Require(pInfo);
        *pInfo = session->GetInfo();
    });
}

QOR_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    // C_Login and C_Login2 share Calls::Login and differ only in the LoginForm they pass.
    return Run({"C_Login", "hSession", hSession}, Hold::Exclusive,
               [&] { Calls::Login(hSession, userType, pPin, ulPinLen, Calls::LoginForm::First); });
}

QOR_EXPORT CK_RV C_Login2(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return Run({"C_Login2", "hSession", hSession}, Hold::Exclusive,
               [&] { Calls::Login(hSession, userType, pPin, ulPinLen, Calls::LoginForm::Second); });
}

QOR_EXPORT CK_RV C_LoginWithTicket(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pTicket, CK_ULONG ulTicketLen)
{
    return Run({"C_LoginWithTicket", "hSession", hSession}, Hold::Exclusive,
               [&] { Calls::LoginWithTicket(hSession, pTicket, ulTicketLen); });
}

QOR_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return Run({"C_Logout", "hSession", hSession}, Hold::Exclusive, [&] { Calls::Logout(hSession); });
}

namespace {

// C_InitPIN and C_InitPIN2: only the security officer sets the user PIN.
void InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, bool second)
{
    // Order of checks: the session, then the PIN buffer, then the security-officer login, then the
    // PIN length. A null PIN skips the length check because the call carries no PIN to measure.
    SessionRef session(hSession);
    RequireBuffer(pPin, ulPinLen);
    if (!session->SOLogin())
        throw ckeUserNotLoggedIn();
    if (pPin != nullptr)
        session.Token().CheckPinLength(ulPinLen);
    // The flag only picks which token routine sets the PIN; the checks above are the same for both
    // forms.
    if (second)
        session.Token().InitPIN2(pPin, ulPinLen, 0);
    else
        session.Token().InitPIN(pPin, ulPinLen);
}

// C_SetPIN and C_SetPIN2: a read-only session cannot change a PIN. The
// second form names the PIN it changes (pinKind: CKU_USER, or the signature
// application's PIN or PUK); the first changes the logged-in user's.
void SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOld, CK_ULONG oldLen, CK_UTF8CHAR_PTR pNew, CK_ULONG newLen,
            const CK_USER_TYPE* pinKind)
{
    // The session is resolved and both buffers are checked before the read-only test, so a bad
    // pointer is reported even on a read-only session.
    SessionRef session(hSession);
    RequireBuffer(pOld, oldLen);
    RequireBuffer(pNew, newLen);
    if (session->ReadOnly())
        throw ckeSessionReadOnly();
    // Each PIN length is checked only when that PIN is present; a null PIN is handed to the token
    // without a length check.
    if (pOld != nullptr)
        session.Token().CheckPinLength(oldLen);
    if (pNew != nullptr)
        session.Token().CheckPinLength(newLen);
    // A null pinKind marks the first form, which carries no kind, and goes to the token's SetPIN.
    if (pinKind == nullptr) {
        session.Token().SetPIN(pOld, oldLen, pNew, newLen);
        return;
    }
    // The token takes the kind as a byte: a larger value must not wrap
    // onto a kind it knows.
    if (*pinKind > 0xFF)
        throw ckeUserTypeInvalid();
    // For example, a kind of 0x101 would cast to 0x01, which is CKU_USER; the test above rejects
    // it before the cast can happen.
    session.Token().SetPIN2(pOld, oldLen, pNew, newLen, static_cast<unsigned char>(*pinKind));
}

}  // namespace

QOR_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    // C_InitPIN and C_InitPIN2 differ only in the flag they pass to InitPIN.
    return Run({"C_InitPIN", "hSession", hSession}, Hold::Shared, [&] { InitPIN(hSession, pPin, ulPinLen, false); });
}

QOR_EXPORT CK_RV C_InitPIN2(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return Run({"C_InitPIN2", "hSession", hSession}, Hold::Shared, [&] { InitPIN(hSession, pPin, ulPinLen, true); });
}

QOR_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    return Run({"C_SetPIN", "hSession", hSession}, Hold::Shared,
               [&] { SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen, nullptr); });
}

QOR_EXPORT CK_RV C_SetPIN2(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                           CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen, CK_USER_TYPE pinKind)
{
    // The kind is passed by address, so SetPIN can tell this form from C_SetPIN, which passes
    // null.
    return Run({"C_SetPIN2", "hSession", hSession}, Hold::Shared,
               [&] { SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen, &pinKind); });
}

QOR_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    return Run({"C_GenerateRandom", "hSession", hSession}, Hold::Shared, [&] {
        SessionRef session(hSession);
        RequireBuffer(pRandomData, ulRandomLen);
        // The buffer is checked first. A zero length then returns CKR_OK without a call to the
        // token.
        if (ulRandomLen != 0)
            session.Token().GenerateRandom(ulRandomLen, pRandomData);
    });
}

QOR_EXPORT CK_RV C_Control(CK_SESSION_HANDLE hSession, CK_ULONG operation, CK_BYTE_PTR pInput, CK_ULONG inputLen,
                           CK_BYTE_PTR pOutput, CK_ULONG_PTR pOutputLen)
{
    // The operation code and both buffers go to Calls::Control unchecked; choosing the operation
    // and checking the sizes happen there.
    return Run({"C_Control", "hSession", hSession}, Hold::Shared,
               [&] { Calls::Control(hSession, operation, pInput, inputLen, pOutput, pOutputLen); });
}

QOR_EXPORT CK_RV C_ActivateDS(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return Run({"C_ActivateDS", "hSession", hSession}, Hold::Shared, [&] {
        SessionRef session(hSession);
        RequireBuffer(pPin, ulPinLen);
        // The PIN reaches the token after the buffer check alone, with no length check here,
        // unlike InitPIN and SetPIN. The same holds for C_DeactivateDS.
        session.Token().ActivateDS(pPin, ulPinLen);
    });
}

QOR_EXPORT CK_RV C_DeactivateDS(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return Run({"C_DeactivateDS", "hSession", hSession}, Hold::Shared, [&] {
        SessionRef session(hSession);
        RequireBuffer(pPin, ulPinLen);
        session.Token().DeactivateDS(pPin, ulPinLen);
    });
}

QOR_EXPORT CK_RV C_StartUsingMemoryCacheCounter(CK_SESSION_HANDLE hSession)
{
    return Run({"C_StartUsingMemoryCacheCounter", "hSession", hSession}, Hold::Shared,
               [&] { SessionRef(hSession).Token().StartUsingMemoryCacheCounter(); });
}

QOR_EXPORT CK_RV C_EndUsingMemoryCacheCounter(CK_SESSION_HANDLE hSession)
{
    // Nothing here checks that a start came before this end; any pairing of the two calls is up to
    // the token.
    return Run({"C_EndUsingMemoryCacheCounter", "hSession", hSession}, Hold::Shared,
               [&] { SessionRef(hSession).Token().EndUsingMemoryCacheCounter(); });
}
