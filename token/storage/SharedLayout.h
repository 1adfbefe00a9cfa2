// Fixed layouts of the token shared area that every process using a reader
// maps: the directory blocks of the admin files (one per object type, per
// directory), the mirrors of the card's counter and PIN freshness, the
// token-database images and the token-information cache. Integers are in
// host order; the static_asserts in SharedLayout.cpp pin every offset, since
// processes built at different times must agree on them.
//
// Also the pure steps of the admin files over those blocks: a directory
// rescan written into a block, a block read back as list entries, and the
// parse of the digital-signature existence map file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace storage {

constexpr char kSharedAreaTag[] = "P11CNSSM5";
constexpr std::uint32_t kSharedAreaVersion = 5;
constexpr unsigned int kAdminPositions = 256;
constexpr unsigned int kObjectNameMax = 16;
constexpr unsigned int kSharedImageSize = 201;

struct ObjectInfo {
    std::uint16_t m_fid;  // 0: position free
    unsigned char m_name[kObjectNameMax];  // not terminated when 16 long
    std::uint8_t m_nameLen;
    std::uint8_t m_pad;

    void Reset();
    // The name as stored, its length bounded to the 16 bytes there are.
    std::string Name() const;
};

struct CAdminSharedMemory {
    std::uint32_t m_cacheCounter;  // counter the block was filled or last changed with
    std::uint8_t m_initedFromCard;
    std::uint8_t m_pad;
    ObjectInfo m_ids[kAdminPositions];  // position = low byte of the id
    std::uint8_t m_pad2[2];

    void Reset();
    void InitFromCard(std::uint32_t counter);
};

// The six blocks of one directory, in the fixed order private key, public
// key, certificate, attribute certificate, data object, secret key.
struct CSharedMemoryForDF {
    CAdminSharedMemory m_blocks[6];

    // The block of an object type (0x100 ... 0x600); any other: ckeGeneralError.
    CAdminSharedMemory& operator[](unsigned int objectType);
    const CAdminSharedMemory& operator[](unsigned int objectType) const;
    void Reset();
    void InitFromCard(std::uint32_t counter);
};

struct CFSTokenSharedMemory {
    std::uint32_t m_version;
    CSharedMemoryForDF m_private;
    CSharedMemoryForDF m_public;  // scopes 2 and 3
    std::uint32_t m_cacheCounter;
    std::uint8_t m_cacheCounterValid;
    std::uint8_t m_pinFreshness;
    std::uint8_t m_pinFreshnessValid;
    std::uint8_t m_eeee[kSharedImageSize];
    std::uint16_t m_eeeeLength;
    std::uint8_t m_eeeeValid;
    std::uint8_t m_eeef[kSharedImageSize];
    std::uint16_t m_eeefLength;
    std::uint8_t m_eeefValid;
    std::uint8_t m_tokenInfo[kSharedImageSize];
    std::uint16_t m_tokenInfoLength;
    std::uint8_t m_deactivated;
    std::uint8_t m_tokenInfoValid;

    // A segment nobody had attached: all zero, then the layout version.
    void InitNew();
    // Forgets every cached part (directory blocks, counter, PIN freshness,
    // database images, token information); lengths, data and version stay.
    void Reset();
    // The private directory for scope 1, the public one for any other.
    CSharedMemoryForDF& Directory(int scope) { return scope == 1 ? m_private : m_public; }
};

constexpr std::size_t kSharedAreaSize = 62160;

// --- Directory scan ---------------------------------------------------------

// The object type a file identifier belongs to (bits 8-14 as the class
// byte), or 0 when it is none of the six.
unsigned int ObjectTypeOfFid(unsigned short fid);

// Records one file or security object found in a directory: in the block of
// its type, at position fid & 0x7F, its identifier and name (at most 16
// bytes kept). Identifiers of no object type are skipped (false).
bool RecordScannedObject(CSharedMemoryForDF& df, unsigned short fid, const char* name, std::size_t nameLen);

struct ScannedObject {
    unsigned short fid;
    std::string name;  // empty for security objects
};

// A whole rescan: every block of the directory emptied, the objects found
// recorded, every block marked filled from the card at counter.
void ApplyDirectoryScan(CSharedMemoryForDF& df, const std::vector<ScannedObject>& found, std::uint32_t counter);

// What a process list holds at one position after a rebuild from a block:
// the id and name of the record, or nothing when the record is free (a file
// that a rescan no longer found is dropped from the list, not kept).
struct ListedObject {
    unsigned short id;
    std::string name;
};
std::array<std::optional<ListedObject>, kAdminPositions> ListFromBlock(const CAdminSharedMemory& block);

// --- Digital-signature existence map ---------------------------------------

constexpr unsigned int kDsMapEntries = 60;
constexpr unsigned int kDsMapEntrySize = 4;

struct DsMapEntry {
    unsigned char id;         // byte 1: the key object's id
    unsigned char container;  // byte 2
    bool valid;               // byte 3 non-zero
};

// One entry per 4 bytes read (a partial last entry reads its missing bytes
// as zero), at most 60.
std::vector<DsMapEntry> ParseDsExistenceMap(const unsigned char* data, unsigned long length);

}  // namespace storage
