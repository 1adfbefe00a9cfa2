// Reading and writing the integers of card files and shared images: big-endian
// 16- and 32-bit fields, and the 32-bit values the token keeps least
// significant byte first (they go through NSEnvServices::ByteSwap so that a
// big-endian host stores the same bytes as a little-endian one).
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/NSEnvServices.h"

namespace storage {

inline std::uint16_t GetBE16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

inline void PutBE16(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline std::uint32_t GetBE32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

inline void PutBE32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The low 32 bits of v, least significant byte first.
inline void PutLE32(unsigned char* p, unsigned long v)
{
    const unsigned int stored = NSEnvServices::ByteSwap(static_cast<unsigned int>(v & 0xFFFFFFFFUL));
    std::memcpy(p, &stored, 4);
}

inline std::uint32_t GetLE32(const unsigned char* p)
{
    unsigned int stored;
    std::memcpy(&stored, p, 4);
    return NSEnvServices::ByteSwap(stored);
}

}  // namespace storage
