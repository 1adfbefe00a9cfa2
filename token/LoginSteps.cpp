// The steps user login, ticket login and logout share.
#include "token/LoginSteps.h"

#include <cstring>
#include <ctime>

#include "platform/OSServices.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/api/ISession.h"

// BeginTokenTransaction runs before m_open is set, so the destructor ends only a transaction that
// was actually begun; if beginning throws, the object was never built and no destructor runs.
CLoginSteps::CardTransaction::CardTransaction(CBaseToken& token, bool present, bool checkExpiry) : m_token(token)
{
    m_token.BeginTokenTransaction(present, checkExpiry);
    m_open = true;
}

CLoginSteps::CardTransaction::~CardTransaction()
{
    // When End has already run, nothing is ended twice. Otherwise the transaction is ended here
    // and any failure is swallowed, because an exception escaping a destructor during unwinding
    // would terminate the process.
    if (!m_open)
        return;
    try {
        m_token.EndTokenTransaction(true);
    } catch (...) {
    }
}

void CLoginSteps::CardTransaction::End()
{
    // m_open is cleared before the call, so a failure here reaches the caller and the destructor
    // does not try to end the transaction again.
    m_open = false;
    m_token.EndTokenTransaction(true);
}

void CLoginSteps::Keep(CBaseToken& t, CBaseToken::ECredential slot, const unsigned char* value, unsigned long length)
{
    // The check comes before Empty, so a rejected value leaves the slot as it was. A zero length
    // with a null value passes and simply empties the slot.
    if (length > kMaxKept || (length != 0 && value == nullptr))
        throw ckePinLenRange();
    // Wiping first means a shorter new value leaves no bytes of a longer old one past its length.
    Empty(t, slot);
    if (length != 0)
        std::memcpy(t.m_credentials[slot], value, length);
    t.m_credentialLengths[slot] = static_cast<std::uint32_t>(length);
}

void CLoginSteps::Empty(CBaseToken& t, CBaseToken::ECredential slot)
{
    // All kCredentialSize bytes are wiped, not only the stored length.
    WipeBytes(t.m_credentials[slot], CBaseToken::kCredentialSize);
    t.m_credentialLengths[slot] = 0;
}

void CLoginSteps::EmptyUserCredentials(CBaseToken& t)
{
    for (auto slot : {CBaseToken::eCredUserPin, CBaseToken::eCredUserTicket, CBaseToken::eCredBioTicket,
                      CBaseToken::eCredDialogTicket})
        Empty(t, slot);
}

void CLoginSteps::EmptySignatureCredentials(CBaseToken& t)
{
    Empty(t, CBaseToken::eCredSignaturePin);
    Empty(t, CBaseToken::eCredSignatureTicket);
}

void CLoginSteps::CheckNobodyElse(CBaseToken& t, CK_USER_TYPE type, bool sameUserPasses)
{
    const unsigned long user = t.m_loginUser;
    // Only SO or user counts as logged in; any other value of m_loginUser lets every login
    // through.
    if (user != IToken::kLoginSO && user != IToken::kLoginUser)
        return;
    // Example: with the user in, an SO login gets ckeUserAnotherAlreadyLoggedIn; a second user
    // login gets ckeUserAlreadyLoggedIn unless sameUserPasses is set.
    if (user != type)
        throw ckeUserAnotherAlreadyLoggedIn();
    if (!sameUserPasses)
        throw ckeUserAlreadyLoggedIn();
}

void CLoginSteps::RequireUserPinInitialized(CBaseToken& t)
{
    // The cached flags are checked first; the card is read only when they lack the bit.
    if (t.m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED)
        return;
    {
        // The inner block makes the transaction end, by End or the destructor, before the final
        // test can throw.
        CardTransaction transaction(t, false, false);
        CK_TOKEN_INFO info;
        std::memset(&info, 0, sizeof info);
        t.ReadTokenInfo(info);
        // Only the flags are taken from the fresh info; the rest of the cached token info is left
        // as it was.
        t.m_tokenInfo.flags = info.flags;
        transaction.End();
    }
    if (!(t.m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED))
        throw ckeUserPinNotInitialized();
}

bool CLoginSteps::AnyReadOnlySession(CBaseToken& t)
{
    bool found = false;
    t.m_sessions.ForEach_NoLock([&](CHandleObject* element) {
        if (CBaseToken::SessionFlagPredicate(element))
            found = true;
    });
    return found;
}

void CLoginSteps::SetSessionStates(CBaseToken& t, CK_STATE readOnly, CK_STATE readWrite)
{
    const CBaseToken::SetSessionStatePredicate set{readOnly, readWrite};
    t.m_sessions.ForEach_NoLock([&](CHandleObject* element) { set(element); });
}

void CLoginSteps::StartLifetime(CBaseToken& t)
{
    // The flag is reset first, so a lifetime of 0 also turns off one left from an earlier login,
    // and m_loginTime is then left untouched.
    t.m_loginLifetimeInForce = false;
    t.m_loginLifetime = t.m_database.GetUnsignedInt(CDataBase::TagTicketLifetime, true);
    if (t.m_loginLifetime != 0) {
        t.m_loginLifetimeInForce = true;
        OSServices::GetTheCurrentTime(&t.m_loginTime);
    }
}

void CLoginSteps::ClearUserOnCard(CBaseToken& t) noexcept
{
    try {
        if (t.m_cardAPI != nullptr)
            t.m_cardAPI->InvalidatePIN(CKU_USER);
    } catch (...) {
    }
}
