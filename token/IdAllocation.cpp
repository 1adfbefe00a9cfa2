// Reserving and releasing object ids in the admin files. A reservation
// advances the card's cache counter (so every process re-reads the
// directory) and takes an id: a key's or certificate's from the container
// map, a signature key's from the existence map, any other object's from the
// first free position between 64 and 127 that neither this process's list
// nor the shared directory block holds. A key's card reference follows from
// its id, and the mapping gives some ids the same reference: a key never
// takes an id whose reference another key of its directory holds (the card
// would refuse it, and undoing that would hit the other key), nor a full
// map's container; it takes the first index id whose reference is free.
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <algorithm>

#include "platform/NSEnvServices.h"
#include "platform/ckExcept.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"
#include "token/HashFile.h"
#include "token/MapFile.h"
#include "token/storage/IdAllocation.h"

namespace {

CFSTokenSharedMemory* AreaOf(CBaseToken& token)
{
    CFSSharedMemory* shared = token.GetFSSharedMemory();
    if (shared == nullptr || shared->GetTokenSharedMemeory() == nullptr)
        throw ckeGeneralError();
    return shared->GetTokenSharedMemeory();
}

storage::CMapFile& MapOf(CBaseToken& token)
{
    CMapFile* map = token.GetMapFile();
    if (map == nullptr)
        throw ckeGeneralError();
    return *map;
}

bool IsKeyType(IFileSystem::ObjectType_t type)
{
    return type == IFileSystem::PublicKeyObject || type == IFileSystem::PrivateKeyObject ||
           type == IFileSystem::SecretKeyObject;
}

// The holder of each reference in the directory a new key of the scope
// goes to, by every kind of key the shared directory lists there
// (reservations of this and other processes included); reference 0 is
// never a key's.
using References = std::array<unsigned short, 256>;

References UsedReferences(CBaseToken& token, IObjectId::ObjectScope_t scope)
{
    References used{};
    used[0] = 0xFFFF;
    // The public and the protected directory share one list; bit 15 of an
    // id tells them apart.
    const bool protectedDir = scope == IObjectId::ScopeVeltra;
    CSharedMemoryForDF& df = AreaOf(token)->Directory(scope);
    for (IFileSystem::ObjectType_t type :
         {IFileSystem::PublicKeyObject, IFileSystem::PrivateKeyObject, IFileSystem::SecretKeyObject}) {
        for (const storage::ObjectInfo& info : df[type].m_ids) {
            if (info.m_fid == 0 || (scope != IObjectId::ScopePrivate && ((info.m_fid & 0x8000) != 0) != protectedDir))
                continue;
            ShortFID fid(info.m_fid);
            used[token.WEF2IEF(fid)] = info.m_fid;
        }
    }
    return used;
}

// Whether a key holds the reference an id gives. With ownLeftover, a file
// at the id itself is not counted: a loaded map gives out a container's
// place only when no key of its own is there, so what is there is what a
// cut call left, which is cleared when the new file is made.
bool ReferenceTaken(CBaseToken& token, const References& used, unsigned short id, bool ownLeftover = false)
{
    ShortFID fid(id);
    const unsigned short holder = used[token.WEF2IEF(fid)];
    return holder != 0 && !(ownLeftover && holder == id);
}

std::string HexName(const char* prefix, unsigned int number)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%s%x", prefix, number);
    return text;
}

}  // namespace

IObjectId* CAdminFile::CreateDS(CDsData& entry, const CK_ATTRIBUTE* attr, bool exchangeKey, unsigned short keyBits,
                                bool enterInMapFile)
{
    BaseObjectId* id = entry.GetId();
    if (id == nullptr || !storage::DsEntryClaimable(entry.IsValid(), id->GetId() & 0xFF, keyBits))
        return nullptr;
    if (enterInMapFile) {
        const unsigned short fid = MapOf(m_token).InsertPrivateKey(attr, exchangeKey, keyBits, 1, false);
        const unsigned char container = static_cast<unsigned char>(fid & 31);
        entry.Set(container, true);
        if (m_type == IFileSystem::PrivateKeyObject)
            id->SetFileName(HexName("kss", container));
    } else {
        entry.Set(0xFF, true);
        if (m_type == IFileSystem::PrivateKeyObject)
            id->SetFileName("");
    }
    return id;
}

void CAdminFile::DeleteDS(const IObjectId& id)
{
    for (unsigned i = 0; i < kDsEntries; ++i) {
        if (m_ds[i].GetId() != nullptr && m_ds[i].GetId()->Equal(id))
            m_ds[i].Reset();
    }
}

namespace {

// Claims the first signature entry that suits the key.
IObjectId* ClaimDsEntry(CAdminFile& admin, const CK_ATTRIBUTE* attr, bool exchangeKey, unsigned short keyBits,
                        bool enterInMapFile)
{
    CDsData* entries = admin.GetDSExistMapContents();
    for (unsigned short i = 0; i < admin.GetDSExistMapSize() && i < CAdminFile::kDsEntries; ++i) {
        if (IObjectId* id = admin.CreateDS(entries[i], attr, exchangeKey, keyBits, enterInMapFile))
            return id;
    }
    return nullptr;
}

// The position an id takes in its list and block.
unsigned int PositionOf(const IObjectId& id)
{
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(&id);
    if (base == nullptr)
        throw ckeGeneralError();
    return base->GetId() & 0xFF;
}

// Puts a new id into its scope's list, replacing what stood there.
IObjectId* PlaceInList(CAdminFile::IdList* list, IObjectId* id)
{
    if (list == nullptr) {
        delete id;
        throw ckeGeneralError();
    }
    const unsigned int position = PositionOf(*id);
    if (list->ids[position] != id)
        delete list->ids[position];
    list->ids[position] = id;
    return id;
}

// The container map object at its own position; taken already (another
// process made one), nothing is reserved.
IObjectId* ReserveMapFileObject(CAdminFile& admin, IObjectId::ObjectScope_t scope)
{
    CAdminFile::IdList* list = admin.GetFileContents(scope);
    if (list == nullptr || list->ids[storage::kMapFileObjectPosition] != nullptr)
        return nullptr;
    IObjectId* id = admin.ObjectIdFromIndex(storage::kMapFileObjectPosition, scope);
    // Named now, so that every process finds the map object by its name
    // before the directory is next read from the card.
    if (BaseObjectId* base = dynamic_cast<BaseObjectId*>(id))
        base->SetFileName(storage::kMapFileObjectName);
    return PlaceInList(list, id);
}

// A key or certificate numbered by the container map. None of these cases
// applying: *fallback stays set and nullptr is answered.
IObjectId* ReserveFromMaps(CAdminFile& admin, CBaseToken& token, IObjectId::ObjectScope_t scope,
                           const CK_ATTRIBUTE* first, const CK_ATTRIBUTE* second, bool exchangeKey,
                           unsigned short keyBits, const References* used, bool& fallback)
{
    fallback = false;
    const IFileSystem::ObjectType_t type = admin.Type();
    if (type == IFileSystem::PrivateKeyObject && scope == IObjectId::ScopeDS) {
        IObjectId* id = ClaimDsEntry(admin, first, exchangeKey, keyBits, true);
        // Every entry was looked at and none could take the key.
        fallback = id == nullptr && admin.GetDSExistMapSize() >= CAdminFile::kDsEntries;
        return id;
    }
    if (type == IFileSystem::PrivateKeyObject && scope == IObjectId::ScopePrivate) {
        storage::CMapFile& map = MapOf(token);
        const storage::CMapFile before = map;
        const bool loaded = map.RecordCount() != 0;
        const ShortFID fid(map.InsertPrivateKey(first, exchangeKey, keyBits, 0, false));
        if (used != nullptr && ReferenceTaken(token, *used, static_cast<unsigned short>(fid), loaded)) {
            // The container's key would land on another key: the map
            // stays as it was and the key takes an index id.
            map = before;
            fallback = true;
            return nullptr;
        }
        return PlaceInList(admin.GetFileContents(scope),
                           admin.ObjectIdFromFID(fid, scope, exchangeKey ? "kxs" : "kss", "%s%x"));
    }
    if (type == IFileSystem::X509CertificateObject &&
        (scope == IObjectId::ScopePublic || scope == IObjectId::ScopeVeltra)) {
        const ShortFID fid(MapOf(token).InsertCertificate(first, second, scope == IObjectId::ScopeVeltra, false));
        const char* prefix = (static_cast<unsigned short>(fid) & 0x20) ? "ksc" : "kxc";
        return PlaceInList(admin.GetFileContents(scope), admin.ObjectIdFromFID(fid, scope, prefix, "%s%02x"));
    }
    if (type == IFileSystem::DataObject && scope == IObjectId::ScopeVeltra && second != nullptr &&
        storage::IsMapFileObjectName(second->pValue, second->ulValueLen))
        return ReserveMapFileObject(admin, scope);
    fallback = true;
    return nullptr;
}

// No map number: the first position from 64 that is free both in this
// process's list and in the shared block (another process may have taken
// one this list has not seen yet) and, for a key, whose reference no key
// of its directory holds; a secret key then also looks below 64. Only
// positions up to 127 give an id whose low byte is its position; none free
// answers nullptr.
IObjectId* ReserveFallback(CAdminFile& admin, CBaseToken& token, IObjectId::ObjectScope_t scope,
                           const CK_ATTRIBUTE* first, bool exchangeKey, unsigned short keyBits,
                           const CAdminSharedMemory& block, const References* used)
{
    if (admin.Type() == IFileSystem::PrivateKeyObject && scope == IObjectId::ScopeDS)
        return ClaimDsEntry(admin, first, exchangeKey, keyBits, false);
    CAdminFile::IdList* list = admin.GetFileContents(scope);
    if (list == nullptr)
        return nullptr;
    std::array<bool, CAdminFile::kPositions> occupied{};
    for (unsigned p = 0; p < CAdminFile::kPositions; ++p)
        occupied[p] = list->ids[p] != nullptr || block.m_ids[p].m_fid != 0;
    if (admin.Type() == IFileSystem::DataObject)
        occupied[storage::kMapFileObjectPosition] = true;
    if (used != nullptr) {
        for (unsigned p = 0; p <= storage::kLastAllocatablePosition; ++p)
            occupied[p] = occupied[p] ||
                          ReferenceTaken(token, *used,
                                         storage::IdFromIndex(p, admin.Type(), scope == IObjectId::ScopeVeltra));
    }
    std::optional<unsigned int> free = storage::FindFreePosition(occupied);
    if (!free && admin.Type() == IFileSystem::SecretKeyObject)
        free = storage::FindFreePosition(occupied, 0, storage::kLastSecretKeyLowPosition);
    if (!free)
        return nullptr;
    IObjectId* id = admin.ObjectIdFromIndex(*free, scope);
    if (admin.Type() == IFileSystem::X509CertificateObject && scope != IObjectId::ScopePrivate &&
        token.GetPublicHash() != nullptr)
        token.GetPublicHash()->EraseHashOfObject(*id);
    return PlaceInList(list, id);
}

void RecordInBlock(CAdminSharedMemory& block, const IObjectId& id)
{
    const BaseObjectId& base = dynamic_cast<const BaseObjectId&>(id);
    storage::ObjectInfo& info = block.m_ids[PositionOf(id)];
    info.Reset();
    info.m_fid = base.GetId();
    const std::string name = base.GetFileName();
    const std::size_t n = std::min<std::size_t>(name.size(), storage::kObjectNameMax);
    std::memcpy(info.m_name, name.data(), n);
    info.m_nameLen = static_cast<std::uint8_t>(n);
}

}  // namespace

unsigned long CAdminFile::AdvanceCacheCounterNoLocks(IObjectId::ObjectScope_t scope, CAdminSharedMemory*& block)
{
    const bool ds = scope == IObjectId::ScopeDS;
    if (ds)
        ReadDSExistanceMapNoLocks(false);
    else
        ReadFileContentsNoLocks(scope);
    block = GetSMAdmin(scope, AreaOf(m_token));
    unsigned long counter = 0;
    m_token.ReadCacheCounter(counter, false);
    m_token.IncrementCacheCounter(counter);
    m_token.WriteCacheCounter(counter);
    IdList* list = GetFileContents(scope);
    if (ds) {
        m_dsCacheCounter = counter;
    } else {
        block->m_cacheCounter = static_cast<std::uint32_t>(counter);
        if (list != nullptr)
            list->cacheCounter = counter;
    }
    return counter;
}

IObjectId* CAdminFile::BeginCreateNoLocks(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* first,
                                          const CK_ATTRIBUTE* second, bool exchangeKey, unsigned short keyBits,
                                          unsigned long& newCounter, bool)
{
    const bool ds = scope == IObjectId::ScopeDS;
    CAdminSharedMemory* block = nullptr;
    const unsigned long counter = AdvanceCacheCounterNoLocks(scope, block);

    References used{};
    const bool key = !ds && IsKeyType(m_type);
    if (key)
        used = UsedReferences(m_token, scope);
    IObjectId* id = nullptr;
    bool fallback = true;
    try {
        id = ReserveFromMaps(*this, m_token, scope, first, second, exchangeKey, keyBits, key ? &used : nullptr,
                             fallback);
    } catch (...) {
        // A full map included: the object takes an index id instead.
        id = nullptr;
        fallback = true;
    }
    if (id == nullptr && fallback)
        id = ReserveFallback(*this, m_token, scope, first, exchangeKey, keyBits, *block, key ? &used : nullptr);
    if (id != nullptr && !ds)
        RecordInBlock(*block, *id);
    newCounter = counter;
    return id;
}

void CAdminFile::BeginRemoveNoLocks(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* attr, IObjectId& id,
                                    unsigned long& newCounter)
{
    const bool ds = scope == IObjectId::ScopeDS;
    CAdminSharedMemory* block = nullptr;
    const unsigned long counter = AdvanceCacheCounterNoLocks(scope, block);
    IdList* list = GetFileContents(scope);
    try {
        if (m_type == IFileSystem::PrivateKeyObject)
            MapOf(m_token).DeletePrivateKey(attr);
        else if (m_type == IFileSystem::X509CertificateObject)
            MapOf(m_token).DeleteCertificate(attr);
    } catch (...) {
    }
    const unsigned int position = PositionOf(id);
    if (m_type == IFileSystem::X509CertificateObject) {
        if (scope != IObjectId::ScopePrivate && m_token.GetPublicHash() != nullptr)
            m_token.GetPublicHash()->EraseHashOfObject(id);
        const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(&id);
        NSEnvServices::DeleteObjectFile(base ? base->GetType() : scope, m_token.SerialNumber().c_str(),
                                        position);
    }
    if (ds) {
        if (m_type == IFileSystem::PrivateKeyObject)
            DeleteDS(id);
    } else {
        if (list != nullptr) {
            delete list->ids[position];
            list->ids[position] = nullptr;
        }
        block->m_ids[position].Reset();
    }
    newCounter = counter;
}
