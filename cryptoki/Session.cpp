/*
 * Registers the session's object collection when built and removes it on destruction.
 */
#include "cryptoki/Session.h"

#include "cryptoki/handles/SuperCollection.h"
#include "platform/ckExcept.h"

CSession::CSession() : m_finder(*this)
{
    CSuperCollection::AddHandleCollection(m_objects);
}

CSession::~CSession()
{
    CSuperCollection::RemoveHandleCollection(m_objects);
}
