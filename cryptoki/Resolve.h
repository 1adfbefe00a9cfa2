// The one place where the C_* bodies turn slot ids and handles into the
// slots, tokens, sessions and objects they name, or into the CK_RV a wrong
// one answers. The callers run inside the call frame.
#pragma once

#include "platform/cryptoki.h"

class CSlot;
class IToken;
class ISession;

namespace Resolve {

// Unknown id: ckeSlotIdInvalid.
CSlot& Slot(CK_SLOT_ID id);
// The slot's token: no card ckeTokenNotPresent; a card without a token
// ckeTokenNotRecognized. A token still being recognised is waited for, in
// 10 ms steps for at most a second.
IToken& Token(CSlot& slot);

// Fails with ckeArgumentsBad for a null pointer.
template <class T>
void Require(T* pointer);
// A (pointer, length) pair: null with a non-zero length is bad.
void RequireBuffer(const void* pointer, CK_ULONG length);

// The session named by a handle, with a reference on it held for the scope
// (so the session is not deleted under the caller); an unknown handle:
// ckeSessionHandleInvalid.
class SessionRef {
public:
    explicit SessionRef(CK_SESSION_HANDLE handle);
    ~SessionRef();
    SessionRef(const SessionRef&) = delete;
    SessionRef& operator=(const SessionRef&) = delete;

    ISession* operator->() const { return m_session; }
    ISession& operator*() const { return *m_session; }
    // The session's token.
    IToken& Token() const;
    // For the token operations that give the reference back themselves.
    ISession* HandOver();
    // Gives the reference back before the scope ends.
    void Release();

private:
    ISession* m_session;
};

}  // namespace Resolve

#include "platform/ckExcept.h"

template <class T>
void Resolve::Require(T* pointer)
{
    if (pointer == nullptr)
        throw ckeArgumentsBad();
}
