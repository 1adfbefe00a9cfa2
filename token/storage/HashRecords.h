// The process's copy of the object hashes the card keeps at offset 12 of
// each object file: fixed-size records (number, hash length, hash), one per
// position (the id's low 7 bits) plus one for the container map object, each
// with the token cache counter it was checked at. No card access here: the
// token reads and writes the card and tells this table what it found.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace storage {

constexpr unsigned int kHashRecordSize = 22;
constexpr unsigned int kHashRecordCount = 128;
constexpr unsigned int kHashLength = kHashRecordSize - 2;

// Record of an object id: positions wrap at 128, so ids with the same low
// seven bits share one record.
inline unsigned int HashRecordNumber(unsigned short id)
{
    return id & 127u;
}

// One record as it is kept: record number, hash length (zero when there is
// none), then the 20 hash bytes.
struct HashRecord {
    std::array<unsigned char, kHashRecordSize> bytes{};

    unsigned char Number() const { return bytes[0]; }
    unsigned char Length() const { return bytes[1]; }
    const unsigned char* Hash() const { return bytes.data() + 2; }
    // A usable hash: its length is exactly the room of the record.
    bool HasHash() const { return bytes[1] != 0 && bytes[1] == kHashLength; }
    void Set(unsigned int number, const unsigned char* hash, unsigned int length);
    // Clears number and length; the hash bytes are no longer meaningful.
    void Clear() { bytes[0] = bytes[1] = 0; }
};

// What reading offset 12 of an object file gave: the hash, or nothing when
// the card holds only zeros there. More bytes than a record holds:
// ckeFunctionFailed.
struct CardHash {
    bool present = false;
    unsigned int length = 0;
    std::array<unsigned char, kHashLength> hash{};
};
CardHash ParseCardHash(const unsigned char* data, unsigned long length);

class HashRecordTable {
public:
    HashRecordTable();

    // The record for an id, or the separate record of the container map object.
    HashRecord& Record(unsigned short id, bool mapFile);
    const HashRecord& Record(unsigned short id, bool mapFile) const;

    // Trusted while loaded at the token cache counter now in force.
    bool IsCurrent(unsigned short id, bool mapFile, std::uint64_t counter) const;
    void MarkLoaded(unsigned short id, bool mapFile, std::uint64_t counter);

    // The stored hash when usable: copies kHashLength bytes and answers that
    // length, else 0.
    unsigned int Read(unsigned short id, bool mapFile, unsigned char* hash) const;

private:
    struct Slot {
        HashRecord record;
        std::uint64_t counter = 0;
        bool loaded = false;
    };
    Slot& SlotOf(unsigned short id, bool mapFile);
    const Slot& SlotOf(unsigned short id, bool mapFile) const;

    std::vector<Slot> m_slots;  // kHashRecordCount + 1 records, as the token kept them
    Slot m_mapFile;
};

}  // namespace storage
