// Taking back a creation that failed half way. What the call wrote (the
// working file, the key, a DS key's companion file and existence-map
// entry, the id reservation with its container-map entry) goes again, so a
// card that refuses one write is left as it was before the call; what the
// card will not let go stays for the recovery of the next access.
#include <memory>
#include <string>

#include "objects/PKCSObject.h"
#include "platform/QorVendor.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"
#include "token/MapFile.h"

namespace {

void DeleteQuietly(ICardAPI& api, IFID* file) noexcept
{
    std::unique_ptr<IFID> owned(file);
    try {
        if (owned)
            api.DeleteFile(*owned);
    } catch (...) {
    }
}

}  // namespace

void CBaseToken::DeleteKeyQuietly(ObjectType_t, const BaseObjectId& id, unsigned char keyReference) noexcept
{
    if (m_cardAPI == nullptr)
        return;
    try {
        DeleteQuietly(*m_cardAPI, GetFIDFromObjectId(id, keyReference, true));
    } catch (...) {
    }
}

void CBaseToken::DeleteCompanionQuietly(const BaseObjectId& id) noexcept
{
    if (m_cardAPI == nullptr)
        return;
    try {
        DeleteQuietly(*m_cardAPI, GetHPKCSFID(static_cast<unsigned short>((id.GetId() & 0x7F) | 0x8600), true, ""));
    } catch (...) {
    }
}

void CBaseToken::DeleteDsLeftoversQuietly(const BaseObjectId& id, unsigned char keyReference) noexcept
{
    // Destroying a signature key frees its entry of the existence map but
    // leaves the key (which lets go only after the signature PIN) and its
    // companion file on the card: the entry's next key takes their places.
    DeleteKeyQuietly(PrivateKeyObject, id, keyReference);
    DeleteCompanionQuietly(id);
}

void CBaseToken::TakeBackNoLocks(CAdminFile& admin, ObjectType_t type, const BaseObjectId& id,
                                 unsigned char keyReference, const Written& written) noexcept
{
    if (m_cardAPI == nullptr)
        return;
    try {
        if (written.key)
            DeleteKeyQuietly(type, id, keyReference);
        if (written.file)
            DeleteQuietly(*m_cardAPI, GetFIDFromObjectId(id, id.GetId(), false));
        if (written.companion)
            DeleteCompanionQuietly(id);
    } catch (...) {
    }
    if (!written.reserved)
        return;
    try {
        // The container map knows the object by the file name its id got.
        const std::string name = id.GetFileName();
        CK_ATTRIBUTE fileName{CKA_QOR_FILE_NAME, const_cast<char*>(name.data()), name.size()};
        BaseObjectId released(id);
        unsigned long counter = 0;
        admin.BeginRemoveNoLocks(id.GetType(), name.empty() ? nullptr : &fileName, released, counter);
        if (written.dsMap && type == PrivateKeyObject)
            WriteDsExistenceMap(admin);
    } catch (...) {
    }
}

void CBaseToken::RestoreMapFileObject(IPKCSObject* mapObject, IObjectFactory& factory) noexcept
{
    if (mapObject == nullptr || m_mapFile == nullptr || !m_mapFile->Changed())
        return;
    try {
        unsigned long counter = 0;
        ReadCacheCounter(counter, false);
        UpdateMapFileObject(mapObject, factory, counter, false);
    } catch (...) {
    }
}
