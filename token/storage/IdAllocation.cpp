// Object id allocation choices (see IdAllocation.h).
#include "token/storage/IdAllocation.h"

#include <cstring>

namespace storage {

// Makes the small, card-free decisions of id allocation. FindFreePosition scans a list of occupied
// flags for the first open position in a range. IdFromIndex and IndexOfId convert between a
// position and a 16-bit id, and LowSecretKeyReference gives a low-placed secret key its own
// reference. DsEntryClaimable checks whether a digital-signature entry suits a key size.
std::optional<unsigned int> FindFreePosition(const std::array<bool, 256>& occupied, unsigned int first,
                                             unsigned int last)
{
    // A range reaching past the 256 flags stops at the end of the array.
    for (unsigned int p = first; p <= last && p < occupied.size(); ++p) {
        if (!occupied[p])
            return p;
    }
    return std::nullopt;
}

unsigned char LowSecretKeyReference(unsigned short fileId)
{
    const unsigned int position = fileId & 0xFF;
    // The 0x7F00 mask ignores the protected-directory bit, so both 0x0305 and 0x8305 give position
    // 5 and reference 0x7F - 5 = 0x7A. Position 62 gives 0x41.
    if ((fileId & 0x7F00) != 0x0300 || position > kLastSecretKeyLowPosition)
        return 0;
    return static_cast<unsigned char>(0x7F - position);
}

bool IsMapFileObjectName(const void* value, unsigned long length)
{
    return value != nullptr && length == sizeof kMapFileObjectName - 1 &&
           std::memcmp(value, kMapFileObjectName, length) == 0;
}

unsigned short IdFromIndex(unsigned int index, unsigned int objectType, bool protectedDir)
{
    // Example: index 5 of class 0x0300 in the protected directory gives 0x8305.
    unsigned int id = (index & 0xFF) | (objectType & 0x7F00);
    if (protectedDir)
        id |= 0x8000;
    return static_cast<unsigned short>(id);
}

bool DsEntryClaimable(bool valid, unsigned int entryId, unsigned int keyBits)
{
    // An entry in use, or one with id 0, is never claimable, whatever the key size.
    if (valid || entryId == 0)
        return false;
    if (keyBits == 1024)
        return entryId < 32;
    if (keyBits == 2048)
        return entryId > 32;
    // Key sizes other than 1024 and 2048 bits never claim an entry.
    return false;
}

}  // namespace storage
