// Steps that user login, ticket login and logout share. Internal to the
// generic token: a friend of CBaseToken, so it reaches the login state
// without widening the token's interface.
#pragma once

#include "token/BaseToken.h"

class CLoginSteps {
public:
    using Token = CBaseToken;

    // The longest PIN or ticket the token keeps.
    static constexpr unsigned long kMaxKept = CBaseToken::kCredentialSize;

    // A card transaction of the token (the token lock is the caller's):
    // begun by the constructor, ended by End or, failing that, by the
    // destructor, which then drops any failure of ending. A login's own
    // transactions present no kept credentials: the login verifies for
    // itself, so the card hears one VERIFY per transaction.
    class CardTransaction {
    public:
        explicit CardTransaction(CBaseToken& token, bool present = false, bool checkExpiry = false);
        ~CardTransaction();
        void End();
        CardTransaction(const CardTransaction&) = delete;
        CardTransaction& operator=(const CardTransaction&) = delete;

    private:
        CBaseToken& m_token;
        bool m_open = false;
    };

    // Puts a value in a kept-credential slot; longer than the slot:
    // ckePinLenRange (nothing kept).
    static void Keep(CBaseToken& t, CBaseToken::ECredential slot, const unsigned char* value, unsigned long length);
    static void Empty(CBaseToken& t, CBaseToken::ECredential slot);
    // The user's four: PIN, user ticket, biometric ticket, dialog ticket.
    static void EmptyUserCredentials(CBaseToken& t);
    static void EmptySignatureCredentials(CBaseToken& t);
    static bool Held(const CBaseToken& t, CBaseToken::ECredential slot) { return t.m_credentialLengths[slot] != 0; }

    // Who may log in now: somebody already in with another type is refused;
    // with sameUserPasses the same user logging in again is not.
    static void CheckNobodyElse(CBaseToken& t, CK_USER_TYPE type, bool sameUserPasses);
    // The user PIN is initialised; the flags are read from the card again
    // (in a card transaction) before ckeUserPinNotInitialized.
    static void RequireUserPinInitialized(CBaseToken& t);
    static bool AnyReadOnlySession(CBaseToken& t);
    static void SetSessionStates(CBaseToken& t, CK_STATE readOnly, CK_STATE readWrite);

    // The login lifetime of the token database: starts now when non-zero.
    static void StartLifetime(CBaseToken& t);
    // The card's verified state of the user PIN, cleared; failures dropped.
    static void ClearUserOnCard(CBaseToken& t) noexcept;

    // The two halves of a user login (Login.cpp) and the ticket login
    // (Tickets.cpp).
    class UserLogin;
    class TicketLogin;
};
