// A session for tests with its own registered object collection and finder; AddSession gives it to the token.
#pragma once

#include "cryptoki/handles/SuperCollection.h"
#include "objects/Finder.h"
#include "token/api/ISession.h"

namespace TestSupport {

// The constructor registers the session's own object collection with CSuperCollection and the
// destructor removes it, so handles of the objects it holds resolve only while the session lives.
class TestSession : public ISession {
public:
    // Starts as a serial read-write public session with slot id 0; TestToken::AddSession replaces
    // the whole info with the token's slot id and a state from the login.
    TestSession() : m_info{0, CKS_RW_PUBLIC_SESSION, CKF_SERIAL_SESSION | CKF_RW_SESSION, 0}, m_finder(*this)
    { CSuperCollection::AddHandleCollection(m_objects); }
    ~TestSession() override { CSuperCollection::RemoveHandleCollection(m_objects); }

    IToken* GetToken() const override { return m_token; } void SetToken(IToken* token) override { m_token = token; }
    const CK_SESSION_INFO& GetInfo() const override { return m_info; }
    void SetInfo(const CK_SESSION_INFO& info) override { m_info = info; }
    CK_STATE State() const override { return m_info.state; }
    void SetState(CK_STATE state) override { m_info.state = state; }
    // Judged from the flags, not the state, so SetState never changes whether a session counts as
    // read-only.
    bool ReadOnly() const override { return (m_info.flags & CKF_RW_SESSION) == 0; }
    bool ReadWrite() const override { return !ReadOnly(); }
    bool UserLogin() const override { return State() == CKS_RO_USER_FUNCTIONS || State() == CKS_RW_USER_FUNCTIONS; }
    // Only the read-write SO state counts; there is no read-only SO state.
    bool SOLogin() const override { return m_info.state == CKS_RW_SO_FUNCTIONS; }
    CHandleCollection& ObjectCollection() override { return m_objects; } CFinder& Finder() override { return m_finder; }

private:
    IToken* m_token = nullptr;
    CK_SESSION_INFO m_info;
    CHandleCollection m_objects;
    // Declared after m_objects and built from *this, so the collection exists before the finder
    // does.
    CFinder m_finder;
};

}  // namespace TestSupport
