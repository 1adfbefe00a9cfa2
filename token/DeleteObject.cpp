// Removing an object from the card, writing the container map back into
// its data object, and the two questions the object search asks before it
// looks at the card without a login.
#include <cstring>
#include <memory>
#include <vector>

#include "objects/PKCSObject.h"
#include "platform/ckExcept.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"
#include "token/WriteSteps.h"

using namespace writes;

namespace {

constexpr unsigned kDsMapImageSize = 1000;

void DeleteQuietly(ICardAPI& api, IFID* file)
{
    std::unique_ptr<IFID> owned(file);
    try {
        api.DeleteFile(*owned);
    } catch (...) {
    }
}

}  // namespace

void CBaseToken::DeleteObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* object)
{
    CheckForTokenAccessibility();
    if (object == nullptr)
        throw ckeArgumentsBad();
    const ObjectType_t type = object->TokenType();
    if (type == 0 || type % 16 != 0 || type > 0x700)
        throw ckeArgumentsBad();
    CAdminFile* admin = GetAdmin(type);
    if (admin == nullptr)
        throw ckeGeneralError();
    ConfirmCardCounter();
    MapObjectHold map(*this, hMapFile, false);
    const BaseObjectId* tokenId = dynamic_cast<const BaseObjectId*>(object->TokenId());
    if (tokenId == nullptr)
        throw ckeGeneralError();
    BaseObjectId id(*tokenId);
    const bool ds = id.IsDS();
    unsigned long cacheCounter = 0;
    {
        SegmentLock segment(m_slot);
        if (object->IsVeltraProtected())
            RecoverVeltraObjectUpdating();
        else if (object->IsPrivate())
            RecoverPrivateObjectUpdating();
        else
            RecoverPublicObjectUpdating();
        const IObjectId::ObjectScope_t scope = ScopeOf(*object, ds);
        if (type == PrivateKeyObject)
            FinishKeysWaitingOn(*admin, id);
        admin->BeginRemoveNoLocks(scope, Raw(object->GetAttribute(CKA_QOR_FILE_NAME)), id, cacheCounter);
        const bool dsPrivateKey = ds && type == PrivateKeyObject;
        if (!dsPrivateKey)
            SetObjectValidity(type, id, 1);
        ShortFID fileFid(id.GetId());
        const unsigned char keyReference = WEF2IEF(fileFid);
        if (!ds && (type == PublicKeyObject || type == PrivateKeyObject || type == SecretKeyObject))
            DeleteKeyQuietly(type, id, keyReference);
        if (!ds)
            DeleteQuietly(*m_cardAPI, GetFIDFromObjectId(id, id.GetId(), false));
        if (dsPrivateKey)
            WriteDsExistenceMap(*admin);
    }
    UpdateMapFileObject(map.Get(), factory, cacheCounter, false);
}

void CBaseToken::WriteDsExistenceMap(CAdminFile& admin)
{
    const unsigned short count = admin.GetDSExistMapSize();
    if (count * 4u > kDsMapImageSize)
        throw ckeGeneralError();
    std::vector<unsigned char> image(kDsMapImageSize, 0);
    const CDsData* entries = admin.GetDSExistMapContents();
    for (unsigned short i = 0; i < count; ++i) {
        const CDsData& e = entries[i];
        image[4 * i + 1] = e.GetId() != nullptr ? static_cast<unsigned char>(e.GetId()->GetId()) : 0;
        image[4 * i + 2] = e.GetContainerId();
        image[4 * i + 3] = e.IsValid() ? 1 : 0;
    }
    IFID* map = GetFileIdObject(eFidDsExistenceMap, false);
    if (map == nullptr)
        throw ckeGeneralError();
    if (count != 0)
        m_cardAPI->UpdateBinary(*map, 0, static_cast<unsigned short>(4 * count), image.data(), false);
}

void CBaseToken::UpdateMapFileObject(IPKCSObject* mapObject, IObjectFactory& factory, unsigned long cacheCounter,
                                     bool incrementCounter)
{
    // The container map is written whoever is logged in: a change made
    // while the login state reads "nobody" (after an invalidation, or by a
    // process that never logged in) would otherwise stay only in memory and
    // the map object on the card would lose the entry.
    if (m_mapFile == nullptr || !m_mapFile->Changed())
        return;
    if (mapObject == nullptr) {
        // The card has no map object yet: the first container makes it, or
        // the next key would be numbered into the same container again.
        if (m_mapFile->GetNumOfValidEntries() != 0)
            CreateMapFileObject(factory);
        return;
    }
    if (incrementCounter) {
        IncrementCacheCounter(cacheCounter);
        WriteCacheCounter(cacheCounter);
    }
    if (m_mapFile->Changed()) {
        std::uint32_t size = m_mapFile->GetSizeInBytes();
        std::vector<unsigned char> image(size);
        m_mapFile->GetData(image.data(), &size);
        CK_ATTRIBUTE value{CKA_VALUE, image.data(), size};
        SetAttributes(mapObject, 0, &value, 1, factory);
    }
    BaseObjectVersionData* version = dynamic_cast<BaseObjectVersionData*>(mapObject->GetVersionData());
    if (version != nullptr)
        version->SetUpdateCacheCounter(cacheCounter);
}

bool CBaseToken::IsLoginRequiredInFindByFilename(const CK_ATTRIBUTE* fileName)
{
    if (fileName == nullptr || fileName->pValue == nullptr || fileName->ulValueLen < 4 || fileName->ulValueLen > 16)
        return true;
    char name[17] = {};
    std::memcpy(name, fileName->pValue, fileName->ulValueLen);
    for (const char* prefix : {"ksc", "kxc", "ksp", "kxp"})
        if (std::strncmp(name, prefix, 3) == 0)
            return false;
    if (std::strncmp(name, "kss", 3) == 0 || std::strncmp(name, "kxs", 3) == 0)
        return true;
    if (fileName->ulValueLen < 8)
        return true;
    return std::memcmp(name, "cmapfile", 8) != 0;
}

bool CBaseToken::IsLoginRequiredInGetObjectIds(ObjectType_t, int)
{
    return false;
}
