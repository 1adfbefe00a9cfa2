// A Cryptoki session as the token and the objects see it: its token, its
// CK_SESSION_INFO, its own collection of session objects and its object
// search. Sessions live in their token's session collection, so a session
// handle resolves through the super collection like any other handle.
#pragma once

#include "cryptoki/handles/HandleCollection.h"
#include "platform/cryptoki.h"

class CFinder;
class IToken;

class ISession : public CHandleObject {
public:
    ~ISession() override {}

    // The session named by handle, with a reference taken on the session
    // collection; anything else: ckeSessionHandleInvalid.
    static ISession* GetSession(CK_SESSION_HANDLE handle);
    // Gives back the reference of GetSession.
    static void ReleaseSession(ISession* session);

    virtual IToken* GetToken() const = 0;
    virtual void SetToken(IToken* token) = 0;
    virtual const CK_SESSION_INFO& GetInfo() const = 0;
    virtual void SetInfo(const CK_SESSION_INFO& info) = 0;
    virtual CK_STATE State() const = 0;
    virtual void SetState(CK_STATE state) = 0;
    virtual bool ReadOnly() const = 0;
    virtual bool ReadWrite() const = 0;
    // Logged in as the user: state CKS_RO_USER_FUNCTIONS or CKS_RW_USER_FUNCTIONS.
    virtual bool UserLogin() const = 0;
    // Logged in as the security officer: state CKS_RW_SO_FUNCTIONS.
    virtual bool SOLogin() const = 0;
    // The session's own objects, registered with the super collection while
    // the session lives.
    virtual CHandleCollection& ObjectCollection() = 0;
    // The session's one object search.
    virtual CFinder& Finder() = 0;
};
