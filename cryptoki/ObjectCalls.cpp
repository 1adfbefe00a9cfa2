#include "cryptoki/ObjectCalls.h"

#include <memory>

#include "cryptoki/Resolve.h"
#include "cryptoki/handles/HandleCollection.h"
#include "objects/Finder.h"
#include "objects/MarkerTemplate.h"
#include "objects/ObjectAccess.h"
#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "token/api/ISession.h"
#include "token/api/IToken.h"
#include "token/api/TokenTransaction.h"

using Resolve::Require;
using Resolve::RequireBuffer;
using Resolve::SessionRef;

namespace {

bool IsTrue(const CK_ATTRIBUTE* entry)
{
    return entry != nullptr && entry->pValue != nullptr && entry->ulValueLen == 1 &&
           *static_cast<const CK_BBOOL*>(entry->pValue) == CK_TRUE;
}

// A template asks for a token object unless CKA_TOKEN is exactly CK_FALSE.
bool AsksForTokenObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    const CK_ATTRIBUTE* entry = CPKCSObject::FindAttributeInTemplate(pTemplate, count, CKA_TOKEN);
    return entry != nullptr && !(entry->pValue != nullptr && entry->ulValueLen == 1 &&
                                 *static_cast<const CK_BBOOL*>(entry->pValue) == CK_FALSE);
}

// Who may make or change which object, by session state:
//   token object      read-write session, token not write protected, and a
//                     login (user or security officer);
//   private object    a user login (also for a session object).
void CheckMayWrite(ISession& session, IToken& token, bool tokenObject, bool privateObject)
{
    if (tokenObject && session.ReadOnly())
        throw ckeSessionReadOnly();
    if (tokenObject && token.IsWriteProtected())
        throw ckeTokenWriteProtected();
    if (tokenObject && !session.UserLogin() && !session.SOLogin())
        throw ckeUserNotLoggedIn();
    if (privateObject && !session.UserLogin())
        throw ckeUserNotLoggedIn();
}

// Gives a new object its handle: in the token's collection for a token
// object, the session's own for a session object.
CK_OBJECT_HANDLE Register(ISession& session, IToken& token, CPKCSObject* object)
{
    std::unique_ptr<CHandleObject> owned(object);
    CHandleCollection& collection = object->IsToken() ? token.ObjectCollection() : session.ObjectCollection();
    CExclusiveLocker hold(collection);
    return collection.AddHandleElementNoLock(std::move(owned));
}

}  // namespace

namespace Calls {

void CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                  CK_OBJECT_HANDLE_PTR phObject)
{
    SessionRef session(hSession);
    IToken& token = session.Token();
    RequireBuffer(pTemplate, ulCount);
    Require(phObject);
    // The marker entry is caller data for the token, wherever it stands.
    CMarkerSplit split = SplitMarkerAttribute(pTemplate, ulCount);
    const CK_ULONG count = static_cast<CK_ULONG>(split.rest.size());
    const bool tokenObject = AsksForTokenObject(split.rest.data(), count);
    CheckMayWrite(*session, token, tokenObject,
                  IsTrue(CPKCSObject::FindAttributeInTemplate(split.rest.data(), count, CKA_PRIVATE)));
    const CK_OBJECT_HANDLE mapFile = tokenObject ? CFinder::FindMapFile(*session) : 0;
    CPKCSObject* object = nullptr;
    CPKCSObject::CreateObject(&token, mapFile, &object, split.rest.data(), count, CPKCSObject::FunctionCreate, 0,
                              CKO_QOR_ANY, CKO_QOR_ANY, split.pData, split.dataLen);
    *phObject = Register(*session, token, object);
}

void DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    SessionRef session(hSession);
    IToken& token = session.Token();
    const CK_OBJECT_HANDLE mapFile = CFinder::FindMapFile(*session);
    CHandleCollection* collection;
    {
        CObjectHold object = CObjectHold::ForRead(hObject);
        CheckMayWrite(*session, token, object->IsToken(), false);
        collection = object->Collection();
        if (object->IsToken()) {
            CTokenTransaction transaction(token, nullptr, true);
            ObjectFactory factory;
            token.DeleteObject(mapFile, factory, object.get());
            transaction.End();
        }
    }
    // g_functionLock is held exclusively: nobody else resolves the handle
    // between giving the object back and deleting it.
    if (collection == nullptr)
        throw ckeObjectHandleInvalid();
    CExclusiveLocker hold(*collection);
    collection->RemoveAndDeleteElementNoLock(hObject);
}

void GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    SessionRef session(hSession);
    Require(pulSize);
    CObjectHold object = CObjectHold::ForRead(hObject);
    *pulSize = object->IsToken() ? session.Token().GetObjectSizeOnToken(object.get()) : object->GetSize();
}

void GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                       CK_ULONG ulCount)
{
    SessionRef session(hSession);
    RequireBuffer(pTemplate, ulCount);
    CObjectHold object = CObjectHold::ForRead(hObject);
    CPKCSObject::ReadKeyPartsIfAsked(object.get(), pTemplate, ulCount);
    const CK_RV rv = object->GetAttributeValues(pTemplate, ulCount);
    if (rv != CKR_OK)
        throw ckExcept(rv, "ckExcept");
}

void SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                       CK_ULONG ulCount, bool second)
{
    SessionRef session(hSession);
    IToken& token = session.Token();
    RequireBuffer(pTemplate, ulCount);
    // Looked up before the object is held: the look-up may add objects to
    // the collection the held object is in.
    const CK_OBJECT_HANDLE mapFile = CFinder::FindMapFile(*session);
    {
        // Whether this session may change the object at all is known from
        // the object as it stands, without the card: checked before the
        // object is taken for update, which already writes the card.
        CObjectHold probe = CObjectHold::ForRead(hObject, false);
        CheckMayWrite(*session, token, probe->IsToken(), false);
    }
    CObjectHold object = CObjectHold::ForUpdate(hObject);
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& entry = pTemplate[i];
        CAttribute* attribute = object->GetAttribute(entry.type);
        if (attribute == nullptr)
            throw ckeAttributeTypeInvalid();
        attribute->ShouldBeEnlarged(entry.ulValueLen);
        if (second && entry.type == CKA_ID)
            continue;
        if (!object->CanModify(attribute, entry.pValue, entry.ulValueLen, session->SOLogin()))
            throw ckeAttributeReadOnly();
    }
    object->CheckForInconsistency(pTemplate, ulCount);
    object->SetAttributes(mapFile, pTemplate, ulCount);
}

void FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, bool strict)
{
    SessionRef session(hSession);
    RequireBuffer(pTemplate, ulCount);
    session->Finder().InitWithMapFile(pTemplate, ulCount, strict);
}

void FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                 CK_ULONG_PTR pulObjectCount)
{
    SessionRef session(hSession);
    Require(pulObjectCount);
    RequireBuffer(phObject, ulMaxObjectCount);
    session->Finder().RequireActive();  // also when no handle is asked for
    CK_ULONG found = 0;
    while (found < ulMaxObjectCount) {
        const CK_OBJECT_HANDLE next = session->Finder().GetNextObjectHandle();
        if (next == 0)
            break;
        phObject[found++] = next;
    }
    *pulObjectCount = found;
}

void FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    SessionRef session(hSession);
    session->Finder().Finish();
}

void GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                 CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    SessionRef session(hSession);
    IToken& token = session.Token();
    Require(pMechanism);
    RequireBuffer(pTemplate, ulCount);
    Require(phKey);
    CheckMayWrite(*session, token, AsksForTokenObject(pTemplate, ulCount),
                  IsTrue(CPKCSObject::FindAttributeInTemplate(pTemplate, ulCount, CKA_PRIVATE)));
    CPKCSObject* key = nullptr;
    CPKCSObject::GenerateSecretKeyObject(&token, &key, pTemplate, ulCount, pMechanism->mechanism);
    *phKey = Register(*session, token, key);
}

void GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicTemplate,
                     CK_ULONG ulPublicCount, CK_ATTRIBUTE_PTR pPrivateTemplate, CK_ULONG ulPrivateCount,
                     CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    SessionRef session(hSession);
    IToken& token = session.Token();
    Require(pMechanism);
    RequireBuffer(pPublicTemplate, ulPublicCount);
    RequireBuffer(pPrivateTemplate, ulPrivateCount);
    Require(phPublicKey);
    Require(phPrivateKey);
    // Caller data comes with the private key's template (else the public
    // one's); the marker entries are no attributes of either key.
    CMarkerSplit pub = SplitMarkerAttribute(pPublicTemplate, ulPublicCount);
    CMarkerSplit priv = SplitMarkerAttribute(pPrivateTemplate, ulPrivateCount);
    unsigned char* pData = priv.pData != nullptr ? priv.pData : pub.pData;
    const CK_ULONG dataLen = priv.pData != nullptr ? priv.dataLen : pub.dataLen;
    // The private key is always a token object.
    CheckMayWrite(*session, token, true, false);
    const CK_OBJECT_HANDLE mapFile = CFinder::FindMapFile(*session);
    CPKCSObject* publicKey = nullptr;
    CPKCSObject* privateKey = nullptr;
    CPKCSObject::GenerateKeyPairObjects(&token, mapFile, &publicKey, &privateKey, pub.rest.data(),
                                        static_cast<CK_ULONG>(pub.rest.size()), priv.rest.data(),
                                        static_cast<CK_ULONG>(priv.rest.size()), pMechanism->mechanism, pData,
                                        dataLen);
    std::unique_ptr<CPKCSObject> keepPrivate(privateKey);
    *phPublicKey = Register(*session, token, publicKey);
    *phPrivateKey = Register(*session, token, keepPrivate.release());
}

}  // namespace Calls
