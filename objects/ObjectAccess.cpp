// Obtaining an object by handle for reading, for a card operation or for an
// update, checked against the card, and giving it back.
#include "cryptoki/handles/SuperCollection.h"
#include "objects/PKCSObject.h"
#include "platform/ckExcept.h"
#include "token/api/ISharedMemory.h"
#include "token/api/ISlot.h"
#include "token/api/IToken.h"
#include "token/api/TokenTransaction.h"

namespace {

// The object named by handle with a reference on its collection; a handle
// of anything else (a session) gives the reference back.
CPKCSObject* Resolve(CK_OBJECT_HANDLE handle)
{
    return CSuperCollection::GetTypedObjectWithRef<CPKCSObject, ckeObjectHandleInvalid>(handle);
}

// Gives back the object's hold and the collection reference, dropping any
// error of either.
void GiveBack(CPKCSObject* object)
{
    try {
        object->Release();
    } catch (...) {
    }
    try {
        CSuperCollection::ReleaseObject(object);
    } catch (...) {
    }
}

// Called from a catch block once the object's hold is held: gives every
// hold back and throws what the caller may see.
[[noreturn]] void FailAccess(CPKCSObject* object)
{
    GiveBack(object);
    try {
        throw;
    } catch (const ckExcept& e) {
        if (e.code() == CKR_PIN_EXPIRED)
            throw ckePinExpired();
    } catch (...) {
    }
    throw ckeObjectHandleInvalid();
}

IToken& UsableToken(CPKCSObject* object)
{
    IToken* token = object->GetToken();
    if (!object->IsValid() || token == nullptr)
        throw ckeObjectHandleInvalid();
    return *token;
}

// Checks a token object against the card; the update test decides whether
// the rereading transaction presents the user's PIN.
void RefreshForRead(CPKCSObject* object)
{
    IToken& token = UsableToken(object);
    CLockable& segment = token.Slot().SharedMemory();
    {
        // Without a login to present, the check and the reread share one
        // transaction: every transaction that opens reads the card's
        // counter, so one fewer is one look at the card fewer.
        CTokenTransaction transaction(token, nullptr, false);
        bool login;
        {
            CLocker hold(segment);
            login = token.ShouldObjectBeUpdatedFromToken(object) && token.IsPrivateId(object->TokenId());
            if (!login)
                token.CheckAndUpdateObjectFromToken(object, false);
        }
        transaction.End();
        if (!login)
            return;
    }
    CTokenTransaction transaction(token, nullptr, true);
    {
        CLocker hold(segment);
        token.CheckAndUpdateObjectFromToken(object, false);
    }
    transaction.End();
}

CPKCSObject* GetObjectForUse(CK_OBJECT_HANDLE handle, bool update)
{
    CPKCSObject* object = Resolve(handle);
    try {
        object->GetExclusive();
    } catch (...) {
        CSuperCollection::ReleaseObject(object);
        throw;
    }
    try {
        if (object->IsToken()) {
            IToken& token = UsableToken(object);
            CTokenTransaction transaction(token, nullptr, true);
            {
                CLocker hold(token.Slot().SharedMemory());
                token.CheckAndUpdateObjectFromToken(object, update);
                token.CompleteKeyParts(object);
            }
            transaction.Keep();  // ended by the release after the caller's card work
        }
    } catch (...) {
        FailAccess(object);
    }
    return object;
}

void ReleaseAfterUse(CPKCSObject* object)
{
    if (object == nullptr)
        throw ckeObjectHandleInvalid();
    if (object->IsToken()) {
        IToken* token = object->GetToken();
        if (token == nullptr) {
            GiveBack(object);
            throw ckeObjectHandleInvalid();
        }
        try {
            token->EndTransaction(nullptr, true);
        } catch (...) {
        }
    }
    try {
        object->Release();
    } catch (...) {
    }
    CSuperCollection::ReleaseObject(object);
}

}  // namespace

void CPKCSObject::ReadKeyPartsIfAsked(CPKCSObject* object, const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    if (!object->KeyPartsPending() || (FindAttributeInTemplate(pTemplate, count, CKA_MODULUS) == nullptr &&
                                       FindAttributeInTemplate(pTemplate, count, CKA_PUBLIC_EXPONENT) == nullptr))
        return;
    // Readers of one object share its hold: the token lock the transaction
    // takes lets one of them read the parts, the others find them read.
    IToken& token = UsableToken(object);
    CTokenTransaction transaction(token, nullptr, true);
    {
        CLocker hold(token.Slot().SharedMemory());
        token.CompleteKeyParts(object);
    }
    transaction.End();
}

CPKCSObject* CPKCSObject::GetObjectForRead(CK_OBJECT_HANDLE handle, bool refresh)
{
    CPKCSObject* object = Resolve(handle);
    try {
        object->GetShared();
    } catch (...) {
        CSuperCollection::ReleaseObject(object);
        throw;
    }
    try {
        if (object->IsToken() && refresh)
            RefreshForRead(object);
    } catch (...) {
        FailAccess(object);
    }
    return object;
}

CPKCSObject* CPKCSObject::GetObjectForOperation(CK_OBJECT_HANDLE handle)
{
    return GetObjectForUse(handle, false);
}

CPKCSObject* CPKCSObject::GetObjectForUpdate(CK_OBJECT_HANDLE handle)
{
    return GetObjectForUse(handle, true);
}

void CPKCSObject::ReleaseObject(CPKCSObject* object)
{
    if (object == nullptr)
        throw ckeObjectHandleInvalid();
    try {
        object->Release();
    } catch (...) {
    }
    CSuperCollection::ReleaseObject(object);
}

void CPKCSObject::ReleaseObjectAfterOperation(CPKCSObject* object)
{
    ReleaseAfterUse(object);
}

void CPKCSObject::ReleaseObjectAfterUpdate(CPKCSObject* object)
{
    ReleaseAfterUse(object);
}
