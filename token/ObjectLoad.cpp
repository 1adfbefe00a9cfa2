// Listing what the card holds: the ids of a type's objects, the loaded
// objects of one id, objects prepared to be loaded now or on first use, and
// an image taken from the host cache when the card's hash vouches for it.
#include <cstring>
#include <memory>
#include <vector>

#include "objects/PKCSObject.h"
#include "platform/NSEnvServices.h"
#include "platform/ckExcept.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"
#include "token/HashFile.h"
#include "token/storage/ObjectImage.h"

namespace {

const BaseObjectId& Base(const IObjectId& id)
{
    // Only a BaseObjectId is accepted; any other id type throws ckeGeneralError.
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(&id);
    if (base == nullptr)
        throw ckeGeneralError();
    return *base;
}

}  // namespace

void CBaseToken::GetObjectIds(ObjectType_t type, std::vector<IObjectId*>& ids, int scope)
{
    CheckForTokenAccessibility();
    // Only these five scopes are accepted; any other throws before the admin file is touched.
    if (scope != IObjectId::ScopePrivate && scope != IObjectId::ScopePublic && scope != IObjectId::ScopeVeltra &&
        scope != IObjectId::ScopeAll && scope != IObjectId::ScopeDS)
        throw ckeGeneralError();
    CAdminFile* admin = GetAdmin(type);
    if (admin == nullptr)
        throw ckeGeneralError();
    std::vector<IObjectId*> listed =
        admin->GetIdListNoLocks(static_cast<IObjectId::ObjectScope_t>(scope), IsDSSupported());
    // Every listed id is wrapped, so filtered-out ids are deleted; the kept ones are released into
    // ids, and the caller owns them.
    std::vector<std::unique_ptr<IObjectId>> owned(listed.begin(), listed.end());
    for (auto& id : owned) {
        bool keep = true;
        // Veltra scope keeps only Veltra ids; public scope keeps public ids plus Veltra X.509
        // certificates; the other scopes keep everything the admin file listed.
        if (scope == IObjectId::ScopeVeltra)
            keep = id->IsVeltra();
        else if (scope == IObjectId::ScopePublic)
            keep = id->IsPublic() || (id->IsVeltra() && type == X509CertificateObject);
        if (keep) {
            ids.push_back(id.get());
            id.release();
        }
    }
}

std::vector<CK_OBJECT_HANDLE> CBaseToken::GetObjects(ObjectType_t type, IObjectId& id)
{
    CheckForTokenAccessibility();
    std::vector<CK_OBJECT_HANDLE> handles;
    m_objects.ForEach([&](CHandleObject* element) {
        IPKCSObject* object = dynamic_cast<IPKCSObject*>(element);
        // Only valid objects of the type whose token id equals id are returned, in the
        // collection's order.
        if (object != nullptr && object->IsValid() && object->TokenType() == type && object->TokenId() != nullptr &&
            object->TokenId()->Equal(id))
            handles.push_back(element->GetHandle());
    });
    return handles;
}

void CBaseToken::InitializeObject(IPKCSObject* object, ObjectType_t type, IObjectId& id, unsigned long*,
                                  bool loadNow)
{
    if (object == nullptr)
        throw ckeGeneralError();
    // loadNow reads the object at once and stamps it with the counter the load returned. Otherwise
    // it stays lazy: no attributes, the current card counter, and a new copy of the id, so its
    // first use reads it.
    if (loadNow) {
        unsigned long counter = 0;
        InitializeObjectNoTokenVersionChange(object, type, id, &counter);
        BaseObjectVersionData* version = dynamic_cast<BaseObjectVersionData*>(object->GetVersionData());
        if (version == nullptr)
            throw ckeFunctionFailed();
        version->SetUpdateCacheCounter(counter);
        return;
    }
    const BaseObjectId& base = Base(id);
    object->SetAttribInited(false);
    unsigned long counter = 0;
    ReadCacheCounter(counter, false);
    object->SetVersionData(new BaseObjectVersionData(counter, 0, false));
    object->SetIsToken(true);
    object->SetTokenType(type);
    object->SetTokenId(*new BaseObjectId(base));
    object->SetIsPublic(IsPublicId(&id));
}

void CBaseToken::InitializeObjectFromFile(IObjectId::ObjectScope_t scope, ObjectType_t, IObjectId& id,
                                          unsigned char* buffer, unsigned short* length, unsigned char* hash,
                                          unsigned int* hashLength)
{
    // *length is the buffer's room on entry and the image length on success; any failure sets it
    // to 0 before rethrowing.
    if (length == nullptr)
        throw ckeArgumentsBad();
    const unsigned short room = *length;
    try {
        if (buffer == nullptr || hash == nullptr || hashLength == nullptr)
            throw ckeGeneralError();
        const BaseObjectId& base = Base(id);
        // Only non-private ids get their hash from the public hash file; for private ids the
        // caller's hash and hashLength are used, and a hashLength of 0 is refused.
        if (!id.IsPrivate()) {
            *hashLength = 0;
            if (m_publicHash != nullptr)
                m_publicHash->ReadHashValue(id, hash, hashLength);
        }
        if (*hashLength == 0)
            throw ckeGeneralError();
        unsigned short read = room;
        NSEnvServices::ReadObjectFromFile(scope, m_serialNumber.c_str(), base.GetId(), buffer, &read);
        // An empty read or one longer than the room is refused.
        if (read == 0 || read > room)
            throw ckeGeneralError();
        unsigned char computed[storage::kImageHashLength] = {};
        // The image is accepted only when the first *hashLength bytes of the computed hash match
        // the given hash.
        if (!storage::ComputeImageHash(buffer, read, computed, static_cast<unsigned short>(*hashLength)) ||
            std::memcmp(computed, hash, *hashLength) != 0)
            throw ckeGeneralError();
        *length = read;
    } catch (...) {
        *length = 0;
        throw;
    }
}
