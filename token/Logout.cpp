// Presenting the login again, the signature PIN around a signing, and
// logout. Each token transaction ends with the card's verified state
// cleared, so the next one proves the login afresh, once, from the PIN or
// tickets kept in memory.
#include <ctime>

#include "objects/PKCSObject.h"
#include "platform/OSServices.h"
#include "platform/ckExcept.h"
#include "token/LoginSteps.h"
#include "token/api/ISession.h"
#include "token/api/ISlot.h"

using Steps = CLoginSteps;

namespace {

bool LoggedIn(unsigned long user)
{
    // Any other value, such as kLoginNobody, means nobody is logged in.
    return user == IToken::kLoginSO || user == IToken::kLoginUser;
}

// A ticket slot handed to the card for a fresh ticket: the card answers in
// a buffer of the slot's size, and an answer that would not fit is refused.
class TicketExchange {
public:
    // m_n starts at the currently kept length and is the in/out length given to the card; the kept
    // length changes only in Keep.
    TicketExchange(unsigned char* slot, std::uint32_t& length) : m_slot(slot), m_length(length), m_n(length) {}
    unsigned char* Buffer() { return m_slot; }
    unsigned long* Length() { return &m_n; }
    void Keep()
    {
        // An answer longer than kCredentialSize throws ckeGeneralError and leaves the recorded
        // length as it was.
        if (m_n > CBaseToken::kCredentialSize)
            throw ckeGeneralError();
        m_length = static_cast<std::uint32_t>(m_n);
    }

private:
    unsigned char* m_slot;
    std::uint32_t& m_length;
    unsigned long m_n;
};

}  // namespace

// ---- re-verification ----------------------------------------------------------------

void CBaseToken::VerifyToken()
{
    if (m_cardAPI == nullptr)
        throw ckeGeneralError();
    // SO path: with challenge-response the kept PIN goes through external authentication,
    // otherwise through VerifyAndDeriveTicket; either way the card's new ticket replaces the one
    // in the user-ticket slot.
    if (m_loginUser == kLoginSO) {
        IFID* so = GetFileIdObject(eFidSOPin, false);
        if (so == nullptr)
            throw ckeGeneralError();
        TicketExchange ticket(m_credentials[eCredUserTicket], m_credentialLengths[eCredUserTicket]);
        if (m_soChallengeResponse)
            m_cardAPI->ExternalAuthenticateAndDeriveTicket(*so, m_credentials[eCredUserPin],
                                                           m_credentialLengths[eCredUserPin], ticket.Buffer(),
                                                           ticket.Length(), m_pinFreshnessAtLogin);
        else
            m_cardAPI->VerifyAndDeriveTicket(*so, m_credentials[eCredUserPin], m_credentialLengths[eCredUserPin],
                                             ticket.Buffer(), ticket.Length(), false, true, m_pinFreshnessAtLogin);
        ticket.Keep();
        return;
    }
    IFID* user = GetFileIdObject(eFidUserPin, false);
    if (user == nullptr)
        throw ckeGeneralError();
    // User path: a kept PIN is preferred. Without one, the kept ticket is presented with a PIN
    // length of 0 and the fresh ticket replaces it. With neither, only the biometric step below
    // can run.
    if (m_credentialLengths[eCredUserPin] != 0) {
        m_cardAPI->SecureVerifyPIN(*user, m_credentials[eCredUserPin], m_credentialLengths[eCredUserPin]);
    } else if (m_credentialLengths[eCredUserTicket] != 0) {
        TicketExchange ticket(m_credentials[eCredUserTicket], m_credentialLengths[eCredUserTicket]);
        m_cardAPI->VerifyAndDeriveTicket(*user, m_credentials[eCredUserPin], 0, ticket.Buffer(), ticket.Length(),
                                         false, true, m_pinFreshnessAtLogin);
        ticket.Keep();
    }
    // A held biometric ticket is presented in addition to the PIN or ticket step, not instead of
    // it.
    if (m_credentialLengths[eCredBioTicket] != 0) {
        IFID* bio = GetFileIdObject(eFidBiometric, false);
        if (bio == nullptr)
            throw ckeGeneralError();
        m_cardAPI->VerifyBioTicket(*bio, m_credentials[eCredBioTicket], m_credentialLengths[eCredBioTicket]);
    }
}

namespace {

bool LifetimeOver(bool inForce, time_t start, std::uint32_t minutes)
{
    // When inForce is false the lifetime is never over; otherwise the minutes are counted from
    // start.
    return inForce && OSServices::TimeHasElapsed(&start, minutes);
}

}  // namespace

void CBaseToken::VerifyTheToken()
{
    // Credentials the card transaction presented already stay for all of
    // it: verified again here, they would be cleared at the end of this
    // step, under the transaction's later writes.
    if (m_tokenVerified || m_credentialsPresented || !LoggedIn(m_loginUser))
        return;
    // A user whose login lifetime has run out, or whose shared-memory timer has elapsed, is
    // refused with ckeQorPinHasChanged before any card traffic; this applies only while a lifetime
    // is in force.
    if (m_loginUser == kLoginUser && m_loginLifetimeInForce &&
        (LifetimeOver(true, m_loginTime, m_loginLifetime) || SharedMemoryTimeElapsed(true)))
        throw ckeQorPinHasChanged();
    // A flagged expiry is checked against the database again: if the PIN has changed since, the
    // flag clears and verification goes on; otherwise ckePinExpired.
    if (m_loginUser == kLoginUser && m_userPinExpired) {
        m_userPinExpired = m_database.UserPINHasExpired(m_cardVerificationType);
        if (m_userPinExpired)
            throw ckePinExpired();
    }
    VerifyToken();
    // Set only after VerifyToken succeeds, so a failure leaves it false and the next call tries
    // again.
    m_tokenVerified = true;
}

void CBaseToken::UnverifyTheToken()
{
    if (!m_tokenVerified || !LoggedIn(m_loginUser))
        return;
    // The flag is cleared before the card call, so even if InvalidatePIN throws, the next
    // VerifyTheToken verifies afresh.
    m_tokenVerified = false;
    if (m_cardAPI != nullptr)
        m_cardAPI->InvalidatePIN(m_loginUser);
}

void CBaseToken::VerifyPINAfterSMCheck()
{
    // SO logins are left alone here.
    if (m_loginUser != kLoginUser)
        return;
    if (m_userPinExpired) {
        m_userPinExpired = m_database.UserPINHasExpired(m_cardVerificationType);
        if (m_userPinExpired)
            throw ckePinExpired();
    }
    // Unlike VerifyTheToken, an elapsed shared-memory timer counts even without a lifetime in
    // force, and the outcome is a fresh verification rather than an error.
    if ((m_loginLifetimeInForce && LifetimeOver(true, m_loginTime, m_loginLifetime)) || SharedMemoryTimeElapsed(true))
        VerifyToken();
}

// ---- the signature PIN ----------------------------------------------------------------

void CBaseToken::SignInit()
{
    // The counter is raised first; when the returned value exceeds 1 the raise is undone and the
    // call is refused, with ckeFunctionFailed if undoing leaves 0 and ckeOperationActive
    // otherwise.
    if (OSServices::FetchAndIncrement(&m_signingCounter) > 1) {
        const long left = OSServices::FetchAndDecrement(&m_signingCounter);
        if (left == 0)
            throw ckeFunctionFailed();
        throw ckeOperationActive();
    }
}

void CBaseToken::SignFinish()
{
    // A zero counter means no SignInit preceded this call.
    if (m_signingCounter == 0)
        throw ckeOperationNotInitialized();
    OSServices::FetchAndDecrement(&m_signingCounter);
}

void CBaseToken::VerifySignaturePin()
{
    if (!IsDSSupported())
        return;
    // A signature PIN or ticket must be kept. Secure messaging starts before the verify, and
    // ClearSignaturePin ends it.
    if (m_credentialLengths[eCredSignaturePin] == 0 && m_credentialLengths[eCredSignatureTicket] == 0)
        throw ckeUserNotLoggedIn();
    IFID* ds = GetFileIdObject(eFidDsPin, false);
    if (ds == nullptr || m_cardAPI == nullptr)
        throw ckeGeneralError();
    m_cardAPI->StartSecureMessaging();
    // A kept PIN is preferred; otherwise the ticket is presented and the card's fresh ticket
    // replaces it.
    if (m_credentialLengths[eCredSignaturePin] != 0) {
        m_cardAPI->VerifyPIN(*ds, m_credentials[eCredSignaturePin], m_credentialLengths[eCredSignaturePin]);
    } else {
        TicketExchange ticket(m_credentials[eCredSignatureTicket], m_credentialLengths[eCredSignatureTicket]);
        m_cardAPI->VerifyAndDeriveTicket(*ds, m_credentials[eCredSignaturePin], 0, ticket.Buffer(), ticket.Length(),
                                         true, true, m_dsPinFreshness);
        ticket.Keep();
    }
}

void CBaseToken::ClearSignaturePin()
{
    // Cleared even when there is no card API. Secure messaging ends before the DS PIN is
    // invalidated.
    m_signatureDialogOpened = false;
    if (m_cardAPI == nullptr)
        return;
    m_cardAPI->EndSecureMessaging();
    if (!IsDSSupported())
        return;
    IFID* ds = GetFileIdObject(eFidDsPin, false);
    if (ds != nullptr)
        m_cardAPI->InvalidatePINByFID2(GetDsKeysLevel(), *ds);
    // With a policy of 0 the kept signature credentials are wiped after each signing; with any
    // other value they stay for the next one.
    if (OSServices::GetDSVerificationPolicy() == 0)
        Steps::EmptySignatureCredentials(*this);
}

// ---- logout --------------------------------------------------------------------------

void CBaseToken::ClearPIN(CK_USER_TYPE type)
{
    CheckForTokenAccessibility();
    BeginTransaction(nullptr, false, true);
    try {
        // Only a challenge-response SO login is invalidated on the card here. The transaction is
        // ended on both paths, and the failure is then rethrown.
        if (m_soChallengeResponse && type == CKU_SO && m_cardAPI != nullptr)
            m_cardAPI->InvalidatePIN(CKU_SO);
    } catch (...) {
        EndTransaction(nullptr, false);
        throw;
    }
    EndTransaction(nullptr, false);
}

void CBaseToken::Logout(ISession* session)
{
    // A pending unblock challenge ends with the login, card or no card.
    EndPendingChallenge();
    // The login ends in memory whatever the card says: an absent or
    // unrecognised card is reported only after everything is wiped.
    std::exception_ptr failure;
    // failure holds the first exception, from ClearPIN or else from the accessibility check, and
    // is rethrown only after the wipe below.
    try {
        ClearPIN(m_loginUser);
    } catch (...) {
        failure = std::current_exception();
    }
    ISession::ReleaseSession(session);
    try {
        CheckForTokenAccessibility();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    {
        // The three locks are taken in this order and held together, so the wipe, the object
        // deletions and the state reset all happen under all of them.
        CExclusiveLocker sessions(m_sessions);
        CExclusiveLocker objects(m_objects);
        CExclusiveLocker token(*this);
        ClearCurrentPasswords();
        WipeCredentials();
        // Private objects leave the token's collection, each session drops its own objects, and
        // the sessions return to public states.
        m_objects.DeleteAndClearCondNoLock(&CBaseToken::PrivateObjectPredicate);
        m_sessions.ForEach_NoLock([](CHandleObject* element) { DeleteSessionObjectsPredicate(element); });
        Steps::SetSessionStates(*this, CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION);
        m_loginUser = kLoginNobody;
        m_loginLifetimeInForce = false;
        // Cleared so the next login verifies the card afresh.
        m_tokenVerified = false;
    }
    if (failure)
        std::rethrow_exception(failure);
}

void CBaseToken::SetUserToPIN()
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    // The transaction is ended on both the success and the failure path.
    BeginTransaction(nullptr, true, true);
    try {
        m_database.SetCardUserToPIN();
    } catch (...) {
        EndTransaction(nullptr, true);
        throw;
    }
    EndTransaction(nullptr, true);
}
