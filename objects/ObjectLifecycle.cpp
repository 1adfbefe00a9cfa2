// The object side of creating, destroying and changing objects for a
// session: which collection a new object joins, the order of holds when an
// object goes, and the checks before its attributes change.
#include "cryptoki/handles/HandleCollection.h"
#include "objects/Finder.h"
#include "objects/ObjectAccess.h"
#include "objects/ObjectFactory.h"
#include "platform/ckExcept.h"
#include "token/api/ISession.h"
#include "token/api/IToken.h"
#include "token/api/TokenTransaction.h"

CK_OBJECT_HANDLE CPKCSObject::Register(ISession& session, std::unique_ptr<CPKCSObject> object)
{
    if (!object)
        throw ckeArgumentsBad();
    CHandleCollection* collection = &session.ObjectCollection();
    if (object->IsToken()) {
        IToken* token = session.GetToken();
        if (token == nullptr)
            throw ckeTokenNotPresent();
        collection = &token->ObjectCollection();
    }
    CExclusiveLocker hold(*collection);
    return collection->AddHandleElementNoLock(std::move(object));
}

void CPKCSObject::DestroyObject(ISession& session, CK_OBJECT_HANDLE handle)
{
    CHandleCollection* collection;
    bool onCard;
    {
        // Read first, so that a stale token object answers an invalid handle.
        CObjectHold object = CObjectHold::ForRead(handle, true);
        collection = object->Collection();
        onCard = object->IsToken();
    }
    // The look-up runs before the collection is taken: it may make objects.
    const CK_OBJECT_HANDLE hMapFile = onCard ? CFinder::FindMapFile(session) : 0;
    // Every reference is given back above: the exclusive hold now waits for
    // the other holders only, and nobody holds the object when it is freed.
    CExclusiveLocker hold(*collection);
    CPKCSObject* object = dynamic_cast<CPKCSObject*>(collection->GetElementNoLock(handle));
    if (object == nullptr)
        throw ckeObjectHandleInvalid();
    if (onCard) {
        IToken* token = object->GetToken();
        if (token == nullptr)
            throw ckeObjectHandleInvalid();
        ObjectFactory factory;
        CTokenTransaction transaction(*token, nullptr, true);
        token->DeleteObject(hMapFile, factory, object);
        transaction.End();
    }
    collection->RemoveAndDeleteElementNoLock(handle);
}

void CPKCSObject::CheckAttributeChanges(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, bool soSession,
                                        bool skipIdCheck)
{
    if (pTemplate == nullptr && count != 0)
        throw ckeArgumentsBad();
    for (CK_ULONG i = 0; i < count; ++i) {
        CAttribute* attr = GetAttribute(pTemplate[i].type);
        if (attr == nullptr)
            throw ckeAttributeTypeInvalid();
        attr->ShouldBeEnlarged(pTemplate[i].ulValueLen);  // a fixed length refuses any other
        if (!(skipIdCheck && pTemplate[i].type == CKA_ID))
            CanModify(attr, pTemplate[i].pValue, pTemplate[i].ulValueLen, soSession);
    }
    CheckForInconsistency(pTemplate, count);
}

void CPKCSObject::ChangeAttributes(ISession& session, CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* pTemplate,
                                   CK_ULONG count, bool skipIdCheck)
{
    const CK_OBJECT_HANDLE hMapFile = CFinder::FindMapFile(session);
    CObjectHold object = CObjectHold::ForUpdate(handle);
    object->CheckAttributeChanges(pTemplate, count, session.SOLogin(), skipIdCheck);
    object->SetAttributes(hMapFile, pTemplate, count);
}
