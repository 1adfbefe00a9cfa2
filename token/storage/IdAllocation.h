// The pure choices of object id allocation: which position of an admin list
// an object without a container map number takes, the id that position
// gives, and which digital-signature entry a new key may claim. The card
// format is unchanged: ids are 16-bit, the type's class in the high byte.
#pragma once

#include <array>
#include <optional>

namespace storage {

// Positions below this belong to objects numbered by the container map.
constexpr unsigned int kReservedForMapFileObjects = 64;
// Ids are numbered by the low seven bits of the position; positions above
// this would give an id whose low byte is not its position, so they are
// never handed out.
constexpr unsigned int kLastAllocatablePosition = 127;
// The container map's data object (file name "cmapfile", protected
// directory) has the last data-object position to itself; no other data
// object is given it.
constexpr unsigned int kMapFileObjectPosition = 127;
constexpr const char kMapFileObjectName[] = "cmapfile";

// The first free position from first to last (64 to 127 unless told), or
// none: the caller answers a null id, which becomes ckeDeviceMemory.
std::optional<unsigned int> FindFreePosition(const std::array<bool, 256>& occupied,
                                             unsigned int first = kReservedForMapFileObjects,
                                             unsigned int last = kLastAllocatablePosition);

// Secret keys, which no container numbers, may also take positions below
// 64 once those from 64 up are spent; no card held a secret key there
// before, so such a key has a reference of its own (0x7F down to 0x41),
// where the ordinary mapping gives the secret keys of a directory only 17
// references. Position 63 stays unused.
constexpr unsigned int kLastSecretKeyLowPosition = 62;
// The reference of a secret key at a position below 64, or 0 for any other
// file id (which keeps the ordinary mapping).
unsigned char LowSecretKeyReference(unsigned short fileId);

// Whether a file-name value is the container map object's.
bool IsMapFileObjectName(const void* value, unsigned long length);

// The id of an object at a position of an admin list: position, OR the
// type's class (0x100 ... 0x600), OR 0x8000 in the protected directory.
unsigned short IdFromIndex(unsigned int index, unsigned int objectType, bool protectedDir);

// The position an id names in its admin list.
inline unsigned int IndexOfId(unsigned short id)
{
    return id & 0xFFu;
}

// A digital-signature entry can take a new key when it is not in use and
// its id suits the key size: below 32 for 1024 bits, above 32 for 2048 bits
// (32 itself is never taken). An entry of id 0 names no key and takes none.
bool DsEntryClaimable(bool valid, unsigned int entryId, unsigned int keyBits);

}  // namespace storage
