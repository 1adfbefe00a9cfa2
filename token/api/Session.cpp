// Session look-up by handle: the typed form of the one handle resolver.
#include "token/api/ISession.h"

#include "cryptoki/handles/SuperCollection.h"

ISession* ISession::GetSession(CK_SESSION_HANDLE handle)
{
    return CSuperCollection::GetTypedObjectWithRef<ISession, ckeSessionHandleInvalid>(handle);
}

void ISession::ReleaseSession(ISession* session)
{
    if (session == nullptr)
        throw ckeSessionHandleInvalid();
    CSuperCollection::ReleaseObject(session);
}
