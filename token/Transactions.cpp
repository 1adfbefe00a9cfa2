// Token transactions: the token lock of this process plus the card-specific
// token's card transaction, always paired, failures included.
#include "token/BaseToken.h"

#include "objects/PKCSObject.h"
#include "platform/CallNotes.h"
#include "platform/ckExcept.h"
#include "token/api/ISlot.h"

namespace {

// Gives the token lock back when the scope ends, unless kept.
class LockGuard {
public:
    explicit LockGuard(CLockable& lock) : m_lock(lock) { m_lock.Lock(); }
    ~LockGuard()
    {
        if (m_held)
            m_lock.Free();
    }
    void Keep() { m_held = false; }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    CLockable& m_lock;
    bool m_held = true;
};

IObjectId& IdOf(IPKCSObject* object)
{
    IObjectId* id = object->TokenId();
    if (id == nullptr)
        throw ckeObjectHandleInvalid();
    return *id;
}

}  // namespace

void CBaseToken::CheckForTokenAccessibility() const
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (!Valid())
        throw ckeTokenNotRecognized();
}

bool CBaseToken::BeginTransaction(IPKCSObject* object, bool presentCredentials, bool checkPinExpiry)
{
    LockGuard lock(*this);
    const int before = m_cardTransactions;
    try {
        BeginTokenTransaction(presentCredentials, checkPinExpiry);
    } catch (...) {
        // A hook that fails has normally ended what it began; one that left
        // its card transaction counted open gets it ended here, once.
        if (m_cardTransactions > before)
            EndQuietly(presentCredentials);
        if (CallNotes::CardGoneNoted())
            m_slot.CardWentAway();
        throw;
    }
    if (object != nullptr) {
        try {
            SetObjectValidity(object->TokenType(), IdOf(object), 1);
        } catch (...) {
            // The card transaction is open: end it, leaving the card without
            // a verified PIN. The first failure is what the caller sees.
            EndQuietly(presentCredentials);
            throw;
        }
    }
    lock.Keep();
    return true;
}

void CBaseToken::EndQuietly(bool clearPinStatus) noexcept
{
    try {
        EndTokenTransaction(clearPinStatus);
    } catch (...) {
    }
}

void CBaseToken::EndTransaction(IPKCSObject* object, bool clearPinStatus)
{
    // The token lock taken by BeginTransaction is given back on every path;
    // a card that went away during the transaction is gone for the slot.
    struct Release {
        CBaseToken& token;
        ~Release()
        {
            token.Free();
            if (CallNotes::CardGoneNoted())
                token.m_slot.CardWentAway();
        }
    } release{*this};
    if (object != nullptr) {
        try {
            SetObjectValidity(object->TokenType(), IdOf(object), 0);
        } catch (...) {
            EndQuietly(clearPinStatus);
            throw;
        }
    }
    EndTokenTransaction(clearPinStatus);
}

void CBaseToken::AbortTransaction()
{
    // Unlike the plain end, the card's PIN status is left alone; the token
    // lock is given back all the same, so that the token stays usable.
    struct Release {
        CBaseToken& token;
        ~Release()
        {
            token.Free();
            if (CallNotes::CardGoneNoted())
                token.m_slot.CardWentAway();
        }
    } release{*this};
    try {
        AbortTokenTransaction();
    } catch (const ckExcept&) {
        throw ckeFunctionFailed();
    }
}

void CBaseToken::ClearCardLoginState(bool clearPinStatus)
{
    if (clearPinStatus && m_credentialsPresented) {
        if (m_loginUser != kLoginNobody && m_cardAPI != nullptr) {
            try {
                m_cardAPI->InvalidatePIN(m_loginUser);
            } catch (...) {
            }
        }
        m_credentialsPresented = false;
    }
    // Tried even when clearing the PIN failed: the transport key must not
    // stay open past the transaction either.
    try {
        InvalidateTransportationKey();
    } catch (...) {
    }
}
