// The object hash cache (see HashFile.h).
#include "token/HashFile.h"

#include <memory>

#include "platform/OSServices.h"
#include "platform/ckExcept.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"

namespace {

// The byte offset of the hash inside each object's card file, shared by the read and write paths.
constexpr unsigned short kHashOffset = 12;

// Throws for any id that is not a BaseObjectId. Every caller here is inside a catch-all, so this
// ends as an empty or cleared record.
const BaseObjectId& Base(const IObjectId& id)
{
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(&id);
    if (base == nullptr)
        throw ckeGeneralError();
    return *base;
}

// Bits 0 or 1 of the registry mask enable the public scope, and bit 2 enables the private scope.
// Other scopes are never enabled. For example, mask 0x4 enables only private objects.
bool EnabledFor(IObjectId::ObjectScope_t scope)
{
    const unsigned long mask = OSServices::GetPKCSRegistryValue();
    if (scope == IObjectId::ScopePublic)
        return (mask & 0x3) != 0;
    if (scope == IObjectId::ScopePrivate)
        return (mask & 0x4) != 0;
    return false;
}

}  // namespace

// Only the storage layout's record size and count are accepted. Enablement is read from the
// registry once, here, and never changes afterwards.
CHashFile::CHashFile(CBaseToken& token, unsigned int recordSize, unsigned int recordCount,
                     IObjectId::ObjectScope_t scope)
    : m_token(token), m_scope(scope), m_enabled(EnabledFor(scope))
{
    if (recordSize != storage::kHashRecordSize || recordCount != storage::kHashRecordCount)
        throw ckeArgumentsBad();
}

CHashFile::~CHashFile() = default;

unsigned int CHashFile::RecordNumber(IObjectId& id)
{
    return storage::HashRecordNumber(Base(id).GetId());
}

bool CHashFile::IsMapFile(IObjectId& id)
{
    return m_token.IsMapfile(id);
}

IFID* CHashFile::FileOf(IObjectId& id)
{
    const BaseObjectId& base = Base(id);
    return m_token.GetFIDFromObjectId(base, base.GetId(), false);
}

unsigned long CHashFile::TokenCounter()
{
    unsigned long counter = 0;
    m_token.ReadCacheCounter(counter, false);
    return counter;
}

// Without a length pointer nothing is touched. Otherwise the length is 0 when the cache is
// disabled or hash is null. Any failure below is swallowed, and whatever the in-memory record
// holds is returned.
void CHashFile::ReadHashValue(IObjectId& id, unsigned char* hash, unsigned int* hashLength)
{
    if (hashLength == nullptr)
        return;
    *hashLength = 0;
    if (!m_enabled || hash == nullptr)
        return;
    bool mapFile = false;
    unsigned short number = 0;
    try {
        number = Base(id).GetId();
        mapFile = IsMapFile(id);
        const unsigned long counter = TokenCounter();
        CFSSharedMemory* shared = m_token.GetFSSharedMemory();
        if (shared == nullptr || shared->GetTokenSharedMemeory() == nullptr)
            throw ckeGeneralError();
        CFSTokenSharedMemory& area = *shared->GetTokenSharedMemeory();
        // The directory block says whether the object is still there and
        // whether the directory changed since the record was read.
        const CAdminSharedMemory& block = mapFile ? area.m_public[IFileSystem::DataObject]
                                                  : area.Directory(m_scope)[IFileSystem::X509CertificateObject];
        // A record counts as current only if all four hold: it was marked loaded at this token
        // counter, the directory block was filled from the card, the block's counter matches, and
        // the object's slot in the block has a nonzero fid.
        const bool current = m_records.IsCurrent(number, mapFile, counter) && block.m_initedFromCard &&
                             block.m_cacheCounter == counter &&
                             block.m_ids[storage::HashRecordNumber(number)].m_fid != 0;
        if (!current) {
            // RefreshFromCard handles its own failures by erasing, so MarkLoaded runs even when
            // the card held no hash. Later reads then skip the card until the counter moves.
            RefreshFromCard(id);
            m_records.MarkLoaded(number, mapFile, counter);
        }
    } catch (...) {
    }
    *hashLength = m_records.Read(number, mapFile, hash);
}

// A null hash or a length other than kHashLength skips the card write. PutHash then only clears
// the in-memory record.
void CHashFile::WriteHashOfObject(IObjectId& id, const unsigned char* hash, unsigned int hashLength)
{
    if (!m_enabled)
        return;
    PutHash(id, hash, hash != nullptr && hashLength == storage::kHashLength);
}

void CHashFile::EraseHashOfObject(IObjectId& id)
{
    if (!m_enabled)
        return;
    PutHash(id, nullptr, true);
}

// The card is written first, with zeros standing in for a null hash. Only after that does the
// memory record take the hash or clear, and it is marked loaded at the counter read after the
// write. Any failure, including a refused length, leaves the in-memory record empty.
void CHashFile::PutHash(IObjectId& id, const unsigned char* hash, bool accepted)
{
    bool mapFile = false;
    unsigned short number = 0;
    try {
        number = Base(id).GetId();
        mapFile = IsMapFile(id);
        if (!accepted)
            throw ckeFunctionFailed();
        static const unsigned char kZeros[storage::kHashLength] = {};
        std::unique_ptr<IFID> file(FileOf(id));
        m_token.CardAPI()->UpdateBinary(*file, kHashOffset, storage::kHashLength, hash ? hash : kZeros, false);
        const unsigned long counter = TokenCounter();
        if (hash)
            m_records.Record(number, mapFile).Set(storage::HashRecordNumber(number), hash, storage::kHashLength);
        else
            m_records.Record(number, mapFile).Clear();
        m_records.MarkLoaded(number, mapFile, counter);
    } catch (...) {
        m_records.Record(number, mapFile).Clear();
    }
}

// The record is cleared before the read, so a failed read never leaves stale bytes. If no hash is
// found, or any step throws, EraseHashOfObject zeroes the card copy too, provided the cache is
// enabled.
void CHashFile::RefreshFromCard(IObjectId& id)
{
    bool mapFile = false;
    unsigned short number = 0;
    try {
        number = Base(id).GetId();
        mapFile = IsMapFile(id);
        m_records.Record(number, mapFile).Clear();
        unsigned char bytes[storage::kHashRecordSize] = {};
        unsigned short length = storage::kHashLength;
        std::unique_ptr<IFID> file(FileOf(id));
        m_token.CardAPI()->ReadBinary(*file, kHashOffset, &length, bytes);
        const storage::CardHash found = storage::ParseCardHash(bytes, length);
        if (!found.present)
            throw ckeFunctionFailed();
        m_records.Record(number, mapFile).Set(storage::HashRecordNumber(number), found.hash.data(), found.length);
    } catch (...) {
        EraseHashOfObject(id);
    }
}
