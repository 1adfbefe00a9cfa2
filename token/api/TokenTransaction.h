// A token transaction held for a scope. EndTransaction runs once, and only
// after a BeginTransaction that returned: a begin that throws has taken
// nothing, so nothing is ended for it.
#pragma once

#include "token/api/IToken.h"

class CTokenTransaction {
public:
    CTokenTransaction(IToken& token, IPKCSObject* object, bool login, bool checkPinExpiry = true)
        : m_token(token), m_object(object), m_login(login)
    {
        m_token.BeginTransaction(m_object, m_login, checkPinExpiry);
        m_open = true;
    }
    // Leaving early (an exception): the transaction is ended and a failure
    // of the end is dropped, so that the first failure is what the caller
    // sees.
    ~CTokenTransaction()
    {
        if (m_open) {
            m_open = false;
            try {
                m_token.EndTransaction(m_object, m_login);
            } catch (...) {
            }
        }
    }
    CTokenTransaction(const CTokenTransaction&) = delete;
    CTokenTransaction& operator=(const CTokenTransaction&) = delete;

    // Ends the transaction now; a failure of the end goes on to the caller.
    void End()
    {
        m_open = false;
        m_token.EndTransaction(m_object, m_login);
    }
    // Leaves the transaction open for a later EndTransaction elsewhere (an
    // object handed out for a card operation).
    void Keep() { m_open = false; }

private:
    IToken& m_token;
    IPKCSObject* m_object;
    bool m_login;
    bool m_open = false;
};

// Runs body inside a token transaction that is ended on every path; on a
// failure of body the transaction is ended first and a failure of that end
// is what the caller sees.
template <class Body>
void InTokenTransaction(IToken& token, bool presentCredentials, Body body)
{
    token.BeginTransaction(nullptr, presentCredentials, true);
    try {
        body();
    } catch (...) {
        token.EndTransaction(nullptr, presentCredentials);
        throw;
    }
    token.EndTransaction(nullptr, presentCredentials);
}
