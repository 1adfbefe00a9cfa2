// Admin files: each process's lists of object identifiers, rebuilt from the
// shared directory blocks whenever the card's cache counter moved, and the
// DS entries read from the DS existence-map file.
#include "token/AdminFile.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/Logger.h"
#include "platform/ckExcept.h"
#include "token/BaseToken.h"
#include "token/api/ISharedMemory.h"
#include "token/api/ISlot.h"

namespace {

// The whole existence map is read in one ReadBinary of this many bytes.
constexpr unsigned short kDsMapReadLength = storage::kDsMapEntries * storage::kDsMapEntrySize;

// Ids in the Veltra scope live in the public directory and list, so both scopes map to one cache.
IObjectId::ObjectScope_t ListScope(IObjectId::ObjectScope_t scope)
{
    return scope == IObjectId::ScopeVeltra ? IObjectId::ScopePublic : scope;
}

}  // namespace

// Each DS entry is told which admin file it belongs to.
CAdminFile::CAdminFile(CBaseToken& token, IFileSystem::ObjectType_t type) : m_token(token), m_type(type)
{
    for (CDsData& entry : m_ds)
        entry.SetParent(this);
}

CAdminFile::~CAdminFile()
{
    ClearList(m_public);
    ClearList(m_private);
}

// Each owned id is deleted and its slot nulled, so a later delete of the same slot does nothing;
// clearing inited forces the next read to rebuild the list.
void CAdminFile::ClearList(IdList& list)
{
    for (IObjectId*& id : list.ids) {
        delete id;
        id = nullptr;
    }
    list.inited = false;
    list.cacheCounter = 0;
}

// Drops both lists and every DS entry, so the next read of each rebuilds from the card state.
void CAdminFile::Reset()
{
    ClearList(m_public);
    ClearList(m_private);
    m_dsInited = false;
    m_dsCacheCounter = 0;
    for (CDsData& entry : m_ds)
        entry.Reset();
    m_dsCount = 0;
}

// Veltra shares the public list; any other scope gives null.
CAdminFile::IdList* CAdminFile::GetFileContents(IObjectId::ObjectScope_t scope)
{
    switch (scope) {
    case IObjectId::ScopePrivate:
        return &m_private;
    case IObjectId::ScopePublic:
    case IObjectId::ScopeVeltra:
        return &m_public;
    default:
        return nullptr;
    }
}

// Picks this object type's block inside the scope's directory in the shared area; a null area
// throws.
CAdminSharedMemory* CAdminFile::GetSMAdmin(IObjectId::ObjectScope_t scope, CFSTokenSharedMemory* area)
{
    if (area == nullptr)
        throw ckeGeneralError();
    return &area->Directory(scope)[m_type];
}

// The low 24 bits of the PC/SC info stored in shared memory must match the slot's version; a
// mismatch is reported as a removed device.
void CAdminFile::CheckCardNotReplaced()
{
    ISlot& slot = m_token.Slot();
    if ((slot.SharedMemory().GetPCSCInfo() & 0xFFFFFF) != (slot.Version() & 0xFFFFFF))
        throw ckeDeviceRemoved();
}

// Keeps two caches in step. The shared directory block for this type is rescanned when it was
// never filled from the card or carries another counter; then this process's own list is rebuilt
// from that block when its counter differs.
void CAdminFile::ReadFileContentsNoLocks(IObjectId::ObjectScope_t scope)
{
    CheckCardNotReplaced();
    scope = ListScope(scope);
    CFSSharedMemory* shared = m_token.GetFSSharedMemory();
    if (shared == nullptr || shared->Area() == nullptr)
        throw ckeGeneralError();
    CSharedMemoryForDF& df = shared->Area()->Directory(scope);
    unsigned long counter = 0;
    m_token.ReadCacheCounter(counter, false);
    // The shared block stores the counter in 32 bits, while the process list compares the full
    // value.
    const std::uint32_t card = static_cast<std::uint32_t>(counter);

    const CAdminSharedMemory& block = df[m_type];
    if (!block.m_initedFromCard || block.m_cacheCounter != card) {
        // The whole directory is reset before the rescan, and InitFromCard then gets the counter
        // that the test above compares, so later reads with an unchanged counter skip the rescan.
        df.Reset();
        GetAdminIdsInDir(scope, df);
        df.InitFromCard(card);
    }

    IdList& list = *GetFileContents(scope);
    if (list.inited && list.cacheCounter == counter)
        return;
    // Every position is replaced and the old id deleted, so entries of deleted files disappear and
    // new ones appear.
    for (unsigned p = 0; p < kPositions; ++p) {
        const storage::ObjectInfo& info = df[m_type].m_ids[p];
        // A position the rescan found empty loses its entry: the file is gone.
        IObjectId* fresh = info.m_fid != 0 ? ObjectIdFromObjectInfo(info, scope) : nullptr;
        delete list.ids[p];
        list.ids[p] = fresh;
    }
    list.cacheCounter = counter;
    list.inited = true;
}

// force skips both the card check and the counter test, so the map is always reread.
void CAdminFile::ReadDSExistanceMapNoLocks(bool force)
{
    if (!force)
        CheckCardNotReplaced();
    unsigned long counter = 0;
    m_token.ReadCacheCounter(counter, false);
    if (!force && m_dsInited && m_dsCacheCounter == counter)
        return;
    for (CDsData& entry : m_ds)
        entry.Reset();
    m_dsCount = GetDSFromCard();
    m_dsCacheCounter = counter;
    m_dsInited = true;
}

// Any failure is swallowed: missing card access or file gives 0, and an exception returns only the
// entries filled before it.
unsigned short CAdminFile::GetDSFromCard()
{
    unsigned short count = 0;
    try {
        ICardAPI* api = m_token.CardAPI();
        IFID* file = m_token.GetFileIdObject(CBaseToken::eFidDsExistenceMap, false);
        if (api == nullptr || file == nullptr)
            return 0;
        unsigned char data[kDsMapReadLength] = {};
        unsigned short length = sizeof data;
        api->ReadBinary(*file, 0, &length, data);
        // The reported length is clamped to the buffer, so the parser never sees more bytes than
        // were read.
        const unsigned short got = std::min<unsigned short>(length, sizeof data);
        for (const storage::DsMapEntry& e : storage::ParseDsExistenceMap(data, got)) {
            std::string name;
            if (m_type == IFileSystem::PrivateKeyObject) {
                char text[8];
                // Only private keys get a name: "kss" followed by the container number in hex, for
                // example container 10 gives "kssa". The 8-byte buffer cuts anything longer.
                std::snprintf(text, sizeof text, "%s%x", "kss", e.container);
                name = text;
            }
            m_ds[count].Set(new BaseObjectId(e.id, IObjectId::ScopeDS, name), e.container, e.valid);
            ++count;
        }
    } catch (...) {
    }
    return count;
}

// Returns new clones that the caller owns, in this order: protected ids, public ones, private ones
// and valid DS entries. If anything throws, the clones made so far are deleted before the
// exception goes on. For example, private keys listed with ScopePrivate and withDS get protected
// ids, the private list and the valid DS entries.
std::vector<IObjectId*> CAdminFile::GetIdListNoLocks(IObjectId::ObjectScope_t scope, bool withDS)
{
    std::vector<IObjectId*> out;
    try {
        auto take = [&](IdList& list, auto wanted) {
            for (IObjectId* id : list.ids)
                if (id != nullptr && wanted(*id))
                    out.push_back(ObjectIdClone(*id));
        };
        const bool certs = m_type == IFileSystem::X509CertificateObject;
        const bool keysOrCerts = m_type == IFileSystem::PrivateKeyObject || certs;
        const bool privateOrAll = scope == IObjectId::ScopePrivate || scope == IObjectId::ScopeAll;
        // Protected-directory ids come with the public list, and also with
        // private listings of keys and certificates.
        const bool protectedIds = scope == IObjectId::ScopeVeltra || (privateOrAll && keysOrCerts) ||
                                  (scope == IObjectId::ScopePublic && certs);
        if (protectedIds) {
            ReadFileContentsNoLocks(IObjectId::ScopePublic);
            take(m_public, [](const IObjectId& id) { return id.IsVeltra(); });
        }
        if (scope == IObjectId::ScopePublic || scope == IObjectId::ScopeAll) {
            ReadFileContentsNoLocks(IObjectId::ScopePublic);
            take(m_public, [](const IObjectId& id) { return !id.IsVeltra(); });
        }
        if (scope == IObjectId::ScopePrivate || scope == IObjectId::ScopeAll) {
            ReadFileContentsNoLocks(IObjectId::ScopePrivate);
            take(m_private, [](const IObjectId&) { return true; });
        }
        // Only private keys live in the signature application: the other
        // types' listings have no use for its map.
        if (withDS && (privateOrAll || scope == IObjectId::ScopeDS) && m_type == IFileSystem::PrivateKeyObject) {
            ReadDSExistanceMapNoLocks(false);
            for (unsigned i = 0; i < m_dsCount; ++i)
                if (m_ds[i].GetId() != nullptr && m_ds[i].IsValid())
                    out.push_back(ObjectIdClone(*m_ds[i].GetId()));
        }
    } catch (...) {
        for (IObjectId* id : out)
            delete id;
        throw;
    }
    return out;
}

// Only file names beginning with "ksc" or "kxc" are looked up; any other name gives an empty list.
// The match runs over the whole public list, Veltra ids included.
std::vector<IObjectId*> CAdminFile::GetCertIdListNoLocks(const std::string& fileName)
{
    std::vector<IObjectId*> out;
    if (fileName.compare(0, 3, "ksc") != 0 && fileName.compare(0, 3, "kxc") != 0)
        return out;
    ReadFileContentsNoLocks(IObjectId::ScopePublic);
    try {
        for (IObjectId* id : m_public.ids) {
            const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(id);
            if (base != nullptr && base->GetFileName() == fileName)
                out.push_back(ObjectIdClone(*base));
        }
    } catch (...) {
        for (IObjectId* id : out)
            delete id;
        throw;
    }
    return out;
}

// Only BaseObjectId can be copied; any other kind of id throws.
IObjectId* CAdminFile::ObjectIdClone(const IObjectId& id)
{
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(&id);
    if (base == nullptr)
        throw ckeGeneralError();
    return new BaseObjectId(*base);
}

// The low byte of the index is combined with the type value, and Veltra ids also get bit 15; for
// example, index 0x105 keeps only 0x05.
IObjectId* CAdminFile::ObjectIdFromIndex(unsigned int index, IObjectId::ObjectScope_t scope)
{
    unsigned int id = (index & 0xFF) | static_cast<unsigned int>(m_type);
    if (scope == IObjectId::ScopeVeltra)
        id |= 0x8000;
    return new BaseObjectId(static_cast<unsigned short>(id), scope, std::string());
}

IObjectId* CAdminFile::ObjectIdFromObjectInfo(const storage::ObjectInfo& info, IObjectId::ObjectScope_t scope)
{
    return new BaseObjectId(info.m_fid, scope, info.Name());
}

// Only a ShortFID is accepted. A name is made only when both prefix and format are given, from the
// prefix and the low 5 bits of the id (0 to 31).
IObjectId* CAdminFile::ObjectIdFromFID(const IFID& fid, IObjectId::ObjectScope_t scope, const char* prefix,
                                       const char* format)
{
    const ShortFID* shortFid = dynamic_cast<const ShortFID*>(&fid);
    if (shortFid == nullptr)
        throw ckeGeneralError();
    const unsigned short id = static_cast<unsigned short>(*shortFid);
    std::string name;
    if (prefix != nullptr && format != nullptr) {
        char text[16];  // at most 15 characters
        std::snprintf(text, sizeof text, format, prefix, static_cast<unsigned>(id & 31));
        name = text;
    }
    return new BaseObjectId(id, scope, name);
}

// Returns only the low byte, so the type bits and the Veltra bit added by ObjectIdFromIndex are
// dropped.
unsigned int CAdminFile::ObjectIdToIndex(const IObjectId& id)
{
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(&id);
    if (base == nullptr)
        throw ckeGeneralError();
    return base->GetId() & 0xFF;
}

// Logs only the counter and the from-card flag; the second parameter is ignored.
void CAdminFile::PrintAdmin(CAdminSharedMemory* admin, char*)
{
    if (admin == nullptr || g_debuglogger == nullptr)
        return;
    *g_debuglogger << " CAdminFile::PrintAdmin - begin" << " admin->m_cacheCounter = " << admin->m_cacheCounter
                   << " admin->m_initedFromCard = " << admin->m_initedFromCard;
}

// Logs only the scope number, and only when a debug logger exists.
void CAdminFile::PrintFileContents(IObjectId::ObjectScope_t scope)
{
    if (g_debuglogger != nullptr)
        *g_debuglogger << " CAdminFile::PrintFileContents - begin" << static_cast<int>(scope);
}
