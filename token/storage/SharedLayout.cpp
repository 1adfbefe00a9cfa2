// Shared area layouts and the admin-file steps over them (see SharedLayout.h).
#include "token/storage/SharedLayout.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "platform/ckExcept.h"

namespace storage {

// These asserts fix the shared area's byte layout, so code reading it at these offsets agrees.
// Changing a field's size, order or padding stops the build.
static_assert(std::is_standard_layout<CFSTokenSharedMemory>::value, "shared area must be plain data");
static_assert(sizeof(ObjectInfo) == 20, "ObjectInfo");
static_assert(offsetof(ObjectInfo, m_fid) == 0 && offsetof(ObjectInfo, m_name) == 2 &&
                  offsetof(ObjectInfo, m_nameLen) == 18,
              "ObjectInfo fields");
static_assert(sizeof(CAdminSharedMemory) == 5128, "CAdminSharedMemory");
static_assert(offsetof(CAdminSharedMemory, m_cacheCounter) == 0 &&
                  offsetof(CAdminSharedMemory, m_initedFromCard) == 4 && offsetof(CAdminSharedMemory, m_ids) == 6,
              "CAdminSharedMemory fields");
// 30768 is exactly six 5128-byte blocks, one for each object type BlockIndex knows.
static_assert(sizeof(CSharedMemoryForDF) == 30768, "CSharedMemoryForDF");
static_assert(sizeof(CFSTokenSharedMemory) == kSharedAreaSize, "CFSTokenSharedMemory");
static_assert(offsetof(CFSTokenSharedMemory, m_private) == 4, "private directory");
// The private directory at 4 plus 30768 bytes gives 30772; another 30768 gives the counter mirror
// at 61540.
static_assert(offsetof(CFSTokenSharedMemory, m_public) == 30772, "public directory");
static_assert(offsetof(CFSTokenSharedMemory, m_cacheCounter) == 61540, "counter mirror");
static_assert(offsetof(CFSTokenSharedMemory, m_cacheCounterValid) == 61544, "counter valid");
static_assert(offsetof(CFSTokenSharedMemory, m_pinFreshness) == 61545, "PIN freshness");
static_assert(offsetof(CFSTokenSharedMemory, m_pinFreshnessValid) == 61546, "PIN freshness valid");
// Each cached file image gets 201 bytes (61547 up to its length field at 61748), and the same
// holds for the EEEF and token information images.
static_assert(offsetof(CFSTokenSharedMemory, m_eeee) == 61547, "EEEE image");
static_assert(offsetof(CFSTokenSharedMemory, m_eeeeLength) == 61748, "EEEE length");
static_assert(offsetof(CFSTokenSharedMemory, m_eeeeValid) == 61750, "EEEE valid");
static_assert(offsetof(CFSTokenSharedMemory, m_eeef) == 61751, "EEEF image");
static_assert(offsetof(CFSTokenSharedMemory, m_eeefLength) == 61952, "EEEF length");
static_assert(offsetof(CFSTokenSharedMemory, m_eeefValid) == 61954, "EEEF valid");
static_assert(offsetof(CFSTokenSharedMemory, m_tokenInfo) == 61955, "token information");
static_assert(offsetof(CFSTokenSharedMemory, m_tokenInfoLength) == 62156, "token information length");
static_assert(offsetof(CFSTokenSharedMemory, m_deactivated) == 62158, "deactivated flag");
static_assert(offsetof(CFSTokenSharedMemory, m_tokenInfoValid) == 62159, "token information valid");

namespace {

// Index of each object type's block: 0x200, 0x100, 0x400, 0x500, 0x600, 0x300.
int BlockIndex(unsigned int objectType)
{
    // Only these six exact type values have a block. Anything else gives -1, which operator[]
    // turns into ckeGeneralError and ObjectTypeOfFid into 0.
    switch (objectType) {
    case 0x200: return 0;
    case 0x100: return 1;
    case 0x400: return 2;
    case 0x500: return 3;
    case 0x600: return 4;
    case 0x300: return 5;
    default: return -1;
    }
}

}  // namespace

void ObjectInfo::Reset()
{
    // Zeroing makes m_fid 0, the mark of an empty position that ListFromBlock skips.
    std::memset(this, 0, sizeof(*this));
}

std::string ObjectInfo::Name() const
{
    // The length byte is clamped to kObjectNameMax, so a corrupt length cannot make the string
    // read beyond that many bytes.
    return std::string(reinterpret_cast<const char*>(m_name), std::min<unsigned int>(m_nameLen, kObjectNameMax));
}

void CAdminSharedMemory::Reset()
{
    for (ObjectInfo& info : m_ids)
        info.Reset();
    m_cacheCounter = 0;
    m_initedFromCard = 0;
}

// Sets only the counter and the flag; the recorded positions are left as they are.
void CAdminSharedMemory::InitFromCard(std::uint32_t counter)
{
    m_cacheCounter = counter;
    m_initedFromCard = 1;
}

CAdminSharedMemory& CSharedMemoryForDF::operator[](unsigned int objectType)
{
    const int i = BlockIndex(objectType);
    if (i < 0)
        throw ckeGeneralError();
    return m_blocks[i];
}

const CAdminSharedMemory& CSharedMemoryForDF::operator[](unsigned int objectType) const
{
    // Shares the non-const lookup, so an unknown type throws here too.
    return const_cast<CSharedMemoryForDF&>(*this)[objectType];
}

void CSharedMemoryForDF::Reset()
{
    for (CAdminSharedMemory& block : m_blocks)
        block.Reset();
}

void CSharedMemoryForDF::InitFromCard(std::uint32_t counter)
{
    for (CAdminSharedMemory& block : m_blocks)
        block.InitFromCard(counter);
}

void CFSTokenSharedMemory::InitNew()
{
    // Unlike Reset, this clears every byte, including the counter mirror, the images and the
    // deactivated flag, and then sets the version.
    std::memset(this, 0, sizeof(*this));
    m_version = kSharedAreaVersion;
}

void CFSTokenSharedMemory::Reset()
{
    m_private.Reset();
    m_public.Reset();
    m_cacheCounterValid = 0;
    m_pinFreshnessValid = 0;
    m_eeeeValid = 0;
    m_eeefValid = 0;
    m_tokenInfoValid = 0;
}

unsigned int ObjectTypeOfFid(unsigned short fid)
{
    // Masking keeps bits 8-14: fid 0x8203 gives 0x0200 (block 0), while 0x0705 gives 0x0700, which
    // has no block and answers 0.
    const unsigned int type = (fid & 0x7F00u);
    return BlockIndex(type) < 0 ? 0 : type;
}

bool RecordScannedObject(CSharedMemoryForDF& df, unsigned short fid, const char* name, std::size_t nameLen)
{
    const unsigned int type = ObjectTypeOfFid(fid);
    if (type == 0)
        return false;
    // The position is the fid's low seven bits, so 0x8203 lands in position 3 of the 0x200 block.
    ObjectInfo& info = df[type].m_ids[fid & 0x7F];
    info.Reset();
    info.m_fid = fid;
    // A null name is stored as empty, and a longer name is cut to kObjectNameMax bytes.
    const std::size_t n = name == nullptr ? 0 : std::min<std::size_t>(nameLen, kObjectNameMax);
    if (n != 0)
        std::memcpy(info.m_name, name, n);
    info.m_nameLen = static_cast<std::uint8_t>(n);
    return true;
}

void ApplyDirectoryScan(CSharedMemoryForDF& df, const std::vector<ScannedObject>& found, std::uint32_t counter)
{
    // Clearing first drops positions the scan no longer found. Fids of unknown types are skipped
    // silently, and the counter is set on all six blocks last.
    df.Reset();
    for (const ScannedObject& o : found)
        RecordScannedObject(df, o.fid, o.name.data(), o.name.size());
    df.InitFromCard(counter);
}

std::array<std::optional<ListedObject>, kAdminPositions> ListFromBlock(const CAdminSharedMemory& block)
{
    std::array<std::optional<ListedObject>, kAdminPositions> out;
    for (unsigned int p = 0; p < kAdminPositions; ++p) {
        const ObjectInfo& info = block.m_ids[p];
        // Each result keeps its position index, so empty positions stay as gaps.
        if (info.m_fid != 0)
            out[p] = ListedObject{info.m_fid, info.Name()};
    }
    return out;
}

std::vector<DsMapEntry> ParseDsExistenceMap(const unsigned char* data, unsigned long length)
{
    std::vector<DsMapEntry> out;
    if (data == nullptr)
        return out;
    // The input is capped at the map's full size. A trailing partial entry is padded with zeros,
    // so with 4-byte entries, 6 bytes give two entries and the second has bytes 2-3 as 0.
    length = std::min<unsigned long>(length, kDsMapEntries * kDsMapEntrySize);
    for (unsigned long at = 0; at < length; at += kDsMapEntrySize) {
        unsigned char e[kDsMapEntrySize] = {0, 0, 0, 0};
        std::memcpy(e, data + at, std::min<unsigned long>(kDsMapEntrySize, length - at));
        // Byte 0 of each entry is ignored, bytes 1 and 2 are copied, and any nonzero byte 3 sets
        // the flag.
        out.push_back(DsMapEntry{e[1], e[2], e[3] != 0});
    }
    return out;
}

}  // namespace storage
