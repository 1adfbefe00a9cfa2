// The object hash records (see HashRecords.h).
#include "token/storage/HashRecords.h"

#include <algorithm>
#include <cstring>

#include "platform/ckExcept.h"

namespace storage {

// Keeps one in-process hash record per object position, plus one for the container map object,
// each tagged with the cache counter it was loaded at. Set fills a record, and Clear empties its
// number and length. ParseCardHash turns raw card bytes into a CardHash. The token calls
// MarkLoaded after reading the card and IsCurrent before trusting a slot; Read answers the stored
// hash only when its length is the full 20 bytes.
void HashRecord::Set(unsigned int number, const unsigned char* hash, unsigned int length)
{
    if (hash == nullptr || length > kHashLength)
        throw ckeFunctionFailed();
    bytes.fill(0);
    bytes[0] = static_cast<unsigned char>(number);
    bytes[1] = static_cast<unsigned char>(length);
    std::memcpy(bytes.data() + 2, hash, length);
}

CardHash ParseCardHash(const unsigned char* data, unsigned long length)
{
    if (length > kHashRecordSize)
        throw ckeFunctionFailed();
    CardHash out;
    // Up to 22 bytes are accepted, but only the first 20 are taken as the hash.
    const unsigned long n = std::min<unsigned long>(length, kHashLength);
    // Null data or zero bytes give an absent, zero-length result rather than an error.
    if (data == nullptr || n == 0)
        return out;
    std::memcpy(out.hash.data(), data, n);
    out.length = static_cast<unsigned int>(n);
    // The hash counts as present only if some byte is nonzero; bytes past n are still zero from
    // initialisation.
    out.present = std::any_of(out.hash.begin(), out.hash.end(), [](unsigned char b) { return b != 0; });
    return out;
}

// Slots are indexed by HashRecordNumber, so ids 0x0105 and 0x0185 both use slot 5.
HashRecordTable::HashRecordTable() : m_slots(kHashRecordCount + 1) {}

HashRecordTable::Slot& HashRecordTable::SlotOf(unsigned short id, bool mapFile)
{
    return mapFile ? m_mapFile : m_slots[HashRecordNumber(id)];
}

const HashRecordTable::Slot& HashRecordTable::SlotOf(unsigned short id, bool mapFile) const
{
    return mapFile ? m_mapFile : m_slots[HashRecordNumber(id)];
}

HashRecord& HashRecordTable::Record(unsigned short id, bool mapFile)
{
    return SlotOf(id, mapFile).record;
}

const HashRecord& HashRecordTable::Record(unsigned short id, bool mapFile) const
{
    return SlotOf(id, mapFile).record;
}

bool HashRecordTable::IsCurrent(unsigned short id, bool mapFile, std::uint64_t counter) const
{
    const Slot& s = SlotOf(id, mapFile);
    // A slot loaded at a different counter is stale and must be read again from the card.
    return s.loaded && s.counter == counter;
}

void HashRecordTable::MarkLoaded(unsigned short id, bool mapFile, std::uint64_t counter)
{
    Slot& s = SlotOf(id, mapFile);
    s.counter = counter;
    s.loaded = true;
}

unsigned int HashRecordTable::Read(unsigned short id, bool mapFile, unsigned char* hash) const
{
    const HashRecord& r = SlotOf(id, mapFile).record;
    // Nothing is copied unless the record's length is exactly 20, so a partly set record answers
    // 0.
    if (!r.HasHash() || hash == nullptr)
        return 0;
    std::memcpy(hash, r.Hash(), kHashLength);
    return kHashLength;
}

}  // namespace storage
