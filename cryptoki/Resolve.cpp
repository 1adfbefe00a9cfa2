/*
 * Turns slot ids, session handles and pointer arguments into slots, tokens and held sessions, or
 * throws the matching cke exception; SessionRef takes a session reference when built and gives it
 * back on Release, on HandOver's receiver, or at destruction.
 */
#include "cryptoki/Resolve.h"

#include "cryptoki/Module.h"
#include "cryptoki/SlotVector.h"
#include "platform/OSServices.h"
#include "token/api/ISession.h"
#include "token/api/ISlot.h"
#include "token/api/IToken.h"

namespace Resolve {

CSlot& Slot(CK_SLOT_ID id)
{
    return Module::Slots().Slot(id);
}

IToken& Token(CSlot& slot)
{
    if (!slot.TokenPresent())
        throw ckeTokenNotPresent();
    IToken* token = slot.Token();
    if (token == nullptr)
        throw ckeTokenNotRecognized();
    // At most 100 waits of 10 ms; a token still in recognition after them is returned as it is.
    for (int step = 0; step < 100 && token->InTokenRecognition(); ++step)
        OSServices::sleep(10);
    return *token;
}

void RequireBuffer(const void* pointer, CK_ULONG length)
{
    if (pointer == nullptr && length != 0)
        throw ckeArgumentsBad();
}

SessionRef::SessionRef(CK_SESSION_HANDLE handle) : m_session(ISession::GetSession(handle))
{
}

SessionRef::~SessionRef()
{
    // Errors of the release are swallowed, as the destructor may run while an exception unwinds.
    try {
        Release();
    } catch (...) {
    }
}

IToken& SessionRef::Token() const
{
    if (m_session == nullptr || m_session->GetToken() == nullptr)
        throw ckeSessionHandleInvalid();
    IToken& token = *m_session->GetToken();
    // The card of a session is gone: the session goes with the token as
    // soon as the slot follows its card events.
    if (!token.Slot().TokenPresent())
        throw ckeSessionHandleInvalid();
    return token;
}

ISession* SessionRef::HandOver()
{
    ISession* session = m_session;
    m_session = nullptr;
    return session;
}

void SessionRef::Release()
{
    if (m_session != nullptr)
        ISession::ReleaseSession(HandOver());
}

}  // namespace Resolve
