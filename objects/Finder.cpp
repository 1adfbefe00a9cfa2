// The object search: scope from the template, token objects by type, the
// session's own objects, the file-name search, and the matching rules.
#include "objects/Finder.h"

#include <cstring>
#include <memory>

#include "objects/AttributeValueSet.h"
#include "objects/ObjectAccess.h"
#include "objects/ObjectFactory.h"
#include "platform/Logger.h"
#include "platform/OSServices.h"
#include "platform/QorVendor.h"
#include "platform/ckExcept.h"
#include "token/api/ISession.h"
#include "token/api/ISharedMemory.h"
#include "token/api/ISlot.h"
#include "token/api/IToken.h"
#include "token/api/ObjectId.h"
#include "token/api/TokenTransaction.h"

namespace {

const CK_BBOOL kFalse = CK_FALSE;
const CK_BBOOL kTrue = CK_TRUE;
const char kIdMarker[] = "#QORARCH#";
const CK_ULONG kIdMarkerLen = 9;
const char kMapFileName[] = "cmapfile";

// Object types in the order a search walks them.
const IFileSystem::ObjectType_t kSearchOrder[] = {
    IFileSystem::DataObject,      IFileSystem::X509CertificateObject, IFileSystem::X509AttributeCertificateObject,
    IFileSystem::PublicKeyObject, IFileSystem::PrivateKeyObject,      IFileSystem::SecretKeyObject};

// Card ids handed over by the token, deleted with the list.
struct IdList {
    std::vector<IObjectId*> ids;
    ~IdList()
    {
        for (IObjectId* id : ids)
            delete id;
    }
};

// The failures that stop a whole search rather than one id.
bool EndsSearch(CK_RV code)
{
    return code == CKR_QOR_PIN_HAS_CHANGED || code == CKR_QOR_USER_NOT_LOGGED_IN_TOKEN || code == CKR_PIN_EXPIRED;
}

bool SameBytes(const void* a, const void* b, CK_ULONG len)
{
    return len == 0 || std::memcmp(a, b, len) == 0;
}

// CKK_EC is no value a new object may take, but the card holds EC keys and
// a search must be able to name them.
bool IsEcKeyType(const CK_ATTRIBUTE& entry)
{
    CK_ULONG kt = 0;
    return entry.type == CKA_KEY_TYPE && ReadULongValue(&entry, kt) && kt == CKK_EC;
}

// What to do with the one live object found or made for a card id.
typedef void (*ObjectAction)(CPKCSObject* object, void* context);

// The key type an object made for a card id gets: private keys are asked
// about (RSA or EC), everything else is made as for RSA.
CK_ULONG KeyTypeForId(IToken& token, IFileSystem::ObjectType_t type, IObjectId& id)
{
    if (type != IFileSystem::PrivateKeyObject)
        return CKK_RSA;
    return token.IsIdOfRSAKey(id) ? CKK_RSA : CKK_EC;
}

// Finds the live object of one card id, or makes it, and applies action to
// it once. An object that cannot be read is passed over (a stale one gets a
// new object); only the failures of listing, making and the first read of
// a new object reach the caller.
void VisitId(IToken& token, IFileSystem::ObjectType_t type, IObjectId& id, bool refresh, bool loadNow,
             ObjectAction action, void* context)
{
    bool found = false;
    for (CK_OBJECT_HANDLE handle : token.GetObjects(type, id)) {
        CPKCSObject* object = nullptr;
        try {
            object = CPKCSObject::GetObjectForRead(handle, refresh);
        } catch (...) {
            continue;
        }
        if (!found) {
            found = true;
            try {
                action(object, context);
            } catch (...) {
                CPKCSObject::ReleaseObject(object);
                throw;
            }
        }
        CPKCSObject::ReleaseObject(object);
    }
    if (found)
        return;
    CK_OBJECT_HANDLE made = 0;
    {
        CExclusiveLocker collection(token.ObjectCollection());
        // An image read at login makes its object without the PIN again.
        CTokenTransaction transaction(token, nullptr, token.IsPrivateId(&id) && !token.HasImageFromLogin(&id));
        {
            CLocker segment(token.Slot().SharedMemory());
            CPKCSObject* object = nullptr;
            CPKCSObject::CreateExistingObject(&token, &object, type, id, KeyTypeForId(token, type, id), loadNow);
            made = object->GetHandle();
        }
        transaction.End();
    }
    // Loaded from the card just now: checking it again would find it as it is.
    CObjectHold object = CObjectHold::ForRead(made, refresh && !loadNow);
    action(object.get(), context);
}

void MatchAction(CPKCSObject* object, void* context)
{
    CFinder::CMatcher& matcher = *static_cast<CFinder::CMatcher*>(context);
    matcher.ReadWhatItCompares(object);
    matcher(object);
}

void AppendAction(CPKCSObject* object, void* context)
{
    static_cast<std::vector<CK_OBJECT_HANDLE>*>(context)->push_back(object->GetHandle());
}

// VisitId under the per-id failure rule.
void VisitIdOrSkip(IToken& token, IFileSystem::ObjectType_t type, IObjectId& id, bool refresh, bool loadNow,
                   ObjectAction action, void* context)
{
    try {
        VisitId(token, type, id, refresh, loadNow, action, context);
    } catch (const ckExcept& e) {
        if (EndsSearch(e.code()))
            throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
    }
}

}  // namespace

// --- Matching ----------------------------------------------------------------

bool CPKCSObject::TemplateMatchType(IFileSystem::ObjectType_t type, const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    // Keys of both kinds are searchable: a key template needs only one of
    // the two prototypes to accept it.
    const bool key = type == IFileSystem::PublicKeyObject || type == IFileSystem::PrivateKeyObject;
    for (CK_ULONG keyType : {CKK_RSA, CKK_EC}) {
        if (keyType == CKK_EC && !key)
            break;
        std::unique_ptr<CPKCSObject> prototype = NewObjectOfType(type, true, nullptr, keyType);
        if (!prototype)
            return false;
        bool accepted = true;
        for (CK_ULONG i = 0; i < count && accepted; ++i) {
            const CK_ATTRIBUTE& entry = pTemplate[i];
            if (prototype->GetAttribute(entry.type) == nullptr && entry.type != CKA_VALUE_LEN &&
                type != IFileSystem::SecretKeyObject) {
                accepted = false;
            } else if (entry.type == CKA_CLASS) {
                CK_ULONG cls = 0;
                if (!ReadULongValue(&entry, cls))
                    accepted = false;  // a class of the wrong size suits nothing
                else if (cls == CKO_DATA)
                    accepted = type == IFileSystem::DataObject;
                else if (cls == CKO_CERTIFICATE)
                    accepted = type == IFileSystem::X509CertificateObject ||
                               type == IFileSystem::X509AttributeCertificateObject;
                else if (cls == CKO_PUBLIC_KEY)
                    accepted = type == IFileSystem::PublicKeyObject;
                else if (cls == CKO_PRIVATE_KEY)
                    accepted = type == IFileSystem::PrivateKeyObject;
                else if (cls == CKO_SECRET_KEY)
                    accepted = type == IFileSystem::SecretKeyObject;
            }
            if (accepted && !IPKCSObject::CheckAttributeValue(&entry) && !(key && IsEcKeyType(entry)))
                accepted = false;
        }
        if (accepted)
            return true;
    }
    return false;
}

bool CFinder::CMatcher::EntryMatches(const IPKCSObject& object, const CK_ATTRIBUTE& entry) const
{
    const CAttribute* attr = object.GetAttribute(entry.type);
    if (attr != nullptr && !(*attr != entry))
        return true;
    const bool values = attr != nullptr && attr->pValue != nullptr && entry.pValue != nullptr;
    if (m_strict) {
        // A label given with its terminating NUL matches the stored label.
        return values && entry.type == CKA_LABEL && entry.ulValueLen >= 1 &&
               static_cast<const unsigned char*>(entry.pValue)[entry.ulValueLen - 1] == 0 &&
               attr->ulValueLen == entry.ulValueLen - 1 && SameBytes(attr->pValue, entry.pValue, attr->ulValueLen);
    }
    if (values && entry.type == CKA_ID && attr->ulValueLen >= kIdMarkerLen &&
        SameBytes(static_cast<const char*>(attr->pValue) + attr->ulValueLen - kIdMarkerLen, kIdMarker,
                  kIdMarkerLen) &&
        attr->ulValueLen >= entry.ulValueLen && SameBytes(attr->pValue, entry.pValue, entry.ulValueLen))
        return true;
    if (values && entry.type == CKA_SUBJECT && attr->ulValueLen != 0 && entry.ulValueLen != 0 &&
        static_cast<const unsigned char*>(attr->pValue)[attr->ulValueLen - 1] == 0 &&
        attr->ulValueLen == entry.ulValueLen + 1 && SameBytes(attr->pValue, entry.pValue, entry.ulValueLen) &&
        !ValueEqual(object.GetAttribute(CKA_QOR_PROTECTED), kFalse))
        return true;
    if (entry.type == CKA_VALUE_LEN && entry.ulValueLen == sizeof(CK_ULONG) && entry.pValue != nullptr &&
        object.IsAESKeyObject()) {
        CK_ULONG wanted = 0;
        return ReadULongValue(&entry, wanted) && wanted == object.GetAESKeyObjectValueLen();
    }
    return false;
}

bool CFinder::CMatcher::operator()(CHandleObject* element)
{
    const IPKCSObject* object = dynamic_cast<const IPKCSObject*>(element);
    if (object == nullptr)
        return false;
    for (CK_ULONG i = 0; i < m_count; ++i) {
        if (!EntryMatches(*object, m_template[i]))
            return false;
    }
    m_results->push_back(element->GetHandle());
    return true;
}

// --- The search --------------------------------------------------------------

CFinder::CFinder(ISession& session) : m_session(session), m_active(0), m_position(0) {}

void CFinder::Init(unsigned char* pMapData, unsigned long mapLen, const CK_ATTRIBUTE* pTemplate, unsigned long count,
                   bool strict)
{
    if (pTemplate == nullptr && count != 0)
        throw ckeArgumentsBad();
    // The counter, the results and the position change under one lock, so a
    // reader on another thread sees either the old search or the new one.
    std::lock_guard<std::mutex> guard(m_positionLock);
    try {
        if (OSServices::FetchAndIncrement(&m_active) >= 2)
            throw ckeOperationActive();
        std::vector<CK_OBJECT_HANDLE> found;
        Find(pMapData, mapLen, pTemplate, count, strict, found);
        m_results.swap(found);
        m_position = 0;
    } catch (...) {
        if (m_active == 0)
            throw ckeFunctionFailed();
        OSServices::FetchAndDecrement(&m_active);
        throw;
    }
}

CK_OBJECT_HANDLE CFinder::GetNextObjectHandle()
{
    std::lock_guard<std::mutex> guard(m_positionLock);
    if (m_active == 0)
        throw ckeOperationNotInitialized();
    return m_position < m_results.size() ? m_results[m_position++] : 0;
}

void CFinder::RequireActive()
{
    std::lock_guard<std::mutex> guard(m_positionLock);
    if (m_active == 0)
        throw ckeOperationNotInitialized();
}

void CFinder::Finish()
{
    std::lock_guard<std::mutex> guard(m_positionLock);
    if (m_active == 0)
        throw ckeOperationNotInitialized();
    OSServices::FetchAndDecrement(&m_active);
}

void CFinder::InitWithMapFile(const CK_ATTRIBUTE* pTemplate, unsigned long count, bool strict)
{
    // Only the search by file name hands the map on: any other search
    // would pay for reading it and never look at it.
    const bool byName = count == 1 && pTemplate != nullptr && pTemplate[0].type == CKA_QOR_FILE_NAME;
    std::vector<unsigned char> map = byName ? ReadMapFile(m_session) : std::vector<unsigned char>();
    Init(map.empty() ? nullptr : map.data(), map.size(), pTemplate, count, strict);
}

CK_OBJECT_HANDLE CFinder::FindMapFile(ISession& session)
{
    CK_ATTRIBUTE name = {CKA_QOR_FILE_NAME, const_cast<char*>(kMapFileName), sizeof kMapFileName - 1};
    CFinder finder(session);
    finder.Init(nullptr, 0, &name, 1, false);
    const CK_OBJECT_HANDLE handle = finder.GetNextObjectHandle();
    finder.Finish();
    return handle;
}

std::vector<unsigned char> CFinder::ReadMapFile(ISession& session)
{
    const CK_OBJECT_HANDLE handle = FindMapFile(session);
    if (handle == 0)
        return std::vector<unsigned char>();
    CObjectHold map = CObjectHold::ForRead(handle, true);
    const CAttribute* value = map->GetAttribute(CKA_VALUE);
    if (value == nullptr || value->pValue == nullptr)
        return std::vector<unsigned char>();
    const unsigned char* p = static_cast<const unsigned char*>(value->pValue);
    return std::vector<unsigned char>(p, p + value->ulValueLen);
}

void CFinder::Find(unsigned char* pMapData, unsigned long mapLen, const CK_ATTRIBUTE* pTemplate, unsigned long count,
                   bool strict, std::vector<CK_OBJECT_HANDLE>& results)
{
    if (count == 1 && pTemplate[0].type == CKA_QOR_FILE_NAME) {
        TokenFindByFilename(pMapData, mapLen, pTemplate, results);
        return;
    }
    bool searchToken = true, searchSession = true;
    if (const CK_ATTRIBUTE* t = CPKCSObject::FindAttributeInTemplate(pTemplate, count, CKA_TOKEN)) {
        if (ValueEqual(t, kFalse))
            searchToken = false;
        else
            searchSession = false;
    }
    const bool user = m_session.UserLogin();
    int scope = 4;
    const CK_ATTRIBUTE* always = CPKCSObject::FindAttributeInTemplate(pTemplate, count, CKA_ALWAYS_AUTHENTICATE);
    if (always != nullptr && !ValueEqual(always, kFalse)) {
        scope = 6;
        if (!user)
            return;
    } else if (ValueEqual(CPKCSObject::FindAttributeInTemplate(pTemplate, count, CKA_QOR_PROTECTED), kTrue)) {
        scope = 3;
    } else {
        if (const CK_ATTRIBUTE* p = CPKCSObject::FindAttributeInTemplate(pTemplate, count, CKA_PRIVATE))
            scope = ValueEqual(p, kFalse) ? 2 : 1;
        if (!user) {
            if (scope == 1)
                return;
            scope = 2;
        }
    }
    IToken* token = m_session.GetToken();
    if (searchToken && token != nullptr) {
        TokenFind(pTemplate, count, scope, strict, results);
        try {
            token->DestroyInvalidObjects();
        } catch (...) {
        }
    }
    if (searchSession)
        m_session.ObjectCollection().ForEach(CMatcher(results, pTemplate, count, strict));
}

void CFinder::TokenFind(const CK_ATTRIBUTE* pTemplate, unsigned long count, int scope, bool strict,
                        std::vector<CK_OBJECT_HANDLE>& results)
{
    QOR_TRACE_LINE("  CFinder::TokenFind - Start");
    IToken& token = *m_session.GetToken();
    constexpr std::size_t kTypes = sizeof kSearchOrder / sizeof kSearchOrder[0];
    bool wanted[kTypes] = {};
    bool login = false;
    for (std::size_t i = 0; i < kTypes; ++i) {
        wanted[i] = CPKCSObject::TemplateMatchType(kSearchOrder[i], pTemplate, count);
        login = login || (wanted[i] && token.IsLoginRequiredInGetObjectIds(kSearchOrder[i], scope) &&
                          (scope == 1 || scope == 4));
    }
    // The ids of every type in one transaction: each transaction that opens
    // looks at the card's counter first.
    IdList lists[kTypes];
    {
        CTokenTransaction transaction(token, nullptr, login);
        {
            CLocker segment(token.Slot().SharedMemory());
            for (std::size_t i = 0; i < kTypes; ++i)
                if (wanted[i])
                    token.GetObjectIds(kSearchOrder[i], lists[i].ids, scope);
        }
        transaction.End();
    }
    QOR_TRACE_LINE("  CFinder::TokenFind - After GetObjectIds");
    CMatcher matcher(results, pTemplate, count, strict);
    for (std::size_t i = 0; i < kTypes; ++i)
        for (IObjectId* id : lists[i].ids)
            VisitIdOrSkip(token, kSearchOrder[i], *id, true, true, &MatchAction, &matcher);
    QOR_TRACE_LINE("  CFinder::TokenFind - End");
}

void CFinder::TokenFindByFilename(unsigned char* pMapData, unsigned long mapLen, const CK_ATTRIBUTE* pTemplate,
                                  std::vector<CK_OBJECT_HANDLE>& results)
{
    IToken* token = m_session.GetToken();
    if (token == nullptr)
        return;
    IdList list;
    IFileSystem::ObjectType_t type = IFileSystem::NoObjectType;
    {
        CTokenTransaction transaction(*token, nullptr, false);
        {
            CLocker segment(token->Slot().SharedMemory());
            token->GetObjectIdsByFilename(pMapData, mapLen, &pTemplate[0], list.ids, type);
        }
        transaction.End();
    }
    // Certificates are taken as they are, without rereading them.
    const bool refresh = type != IFileSystem::X509CertificateObject;
    const bool loadNow = type == IFileSystem::PrivateKeyObject ? true : refresh;
    const bool user = m_session.UserLogin();
    for (IObjectId* id : list.ids) {
        // Private files are for a logged-in user only.
        if (!user && token->IsPrivateId(id))
            continue;
        VisitIdOrSkip(*token, type, *id, refresh, loadNow, &AppendAction, &results);
    }
}
