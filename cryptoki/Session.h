// A Cryptoki session: its token, its CK_SESSION_INFO, its own collection of
// session objects (registered with the handle registry while the session
// lives, so their handles resolve) and its object search. Sessions are owned
// by their token's session collection.
#pragma once

#include <memory>

#include "cryptoki/handles/HandleCollection.h"
#include "objects/Finder.h"
#include "token/api/ISession.h"

class CSession : public ISession {
public:
    // Registers the object collection (the registry must exist).
    CSession();
    // Takes the object collection out of the registry, then deletes the
    // session objects.
    ~CSession() override;

    IToken* GetToken() const override { return m_token; }
    void SetToken(IToken* token) override { m_token = token; }
    const CK_SESSION_INFO& GetInfo() const override { return m_info; }
    void SetInfo(const CK_SESSION_INFO& info) override { m_info = info; }
    CK_STATE State() const override { return m_info.state; }
    void SetState(CK_STATE state) override { m_info.state = state; }
    bool ReadOnly() const override { return (m_info.flags & CKF_RW_SESSION) == 0; }
    bool ReadWrite() const override { return !ReadOnly(); }
    bool UserLogin() const override
    {
        return m_info.state == CKS_RO_USER_FUNCTIONS || m_info.state == CKS_RW_USER_FUNCTIONS;
    }
    bool SOLogin() const override { return m_info.state == CKS_RW_SO_FUNCTIONS; }
    CHandleCollection& ObjectCollection() override { return m_objects; }
    CFinder& Finder() override { return m_finder; }

private:
    IToken* m_token = nullptr;
    CK_SESSION_INFO m_info = {};
    CHandleCollection m_objects;
    CFinder m_finder;
};
