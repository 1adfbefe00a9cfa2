// Coding of the token-information file (see TokenInfoFile.h).
#include "cns/TokenInfoFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace CnsTokenInfo {

namespace {

// Writes four bytes, least significant first: 0x12345678 becomes 78 56 34 12.
void Put32(unsigned char* p, CK_ULONG value)
{
    // Where CK_ULONG is only 32 bits wide, this test never holds and the value passes unchanged.
    const std::uint32_t v = value > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

CK_ULONG Get32(const unsigned char* p)
{
    std::uint32_t v = 0;
    // Bytes are taken from the last to the first, so the first byte lands lowest: 78 56 34 12
    // gives back 0x12345678.
    for (int i = 3; i >= 0; --i)
        v = v << 8 | p[i];
    // Any number clamped on writing therefore reads back as CK_UNAVAILABLE_INFORMATION, not as its
    // own value.
    return v == 0xFFFFFFFFu ? CK_UNAVAILABLE_INFORMATION : v;
}

// The numbers of the structure in file order, from offset 96.
CK_ULONG CK_TOKEN_INFO::*const kNumbers[] = {
    &CK_TOKEN_INFO::flags,           &CK_TOKEN_INFO::ulMaxSessionCount,   &CK_TOKEN_INFO::ulSessionCount,
    &CK_TOKEN_INFO::ulMaxRwSessionCount, &CK_TOKEN_INFO::ulRwSessionCount, &CK_TOKEN_INFO::ulMaxPinLen,
    &CK_TOKEN_INFO::ulMinPinLen,     &CK_TOKEN_INFO::ulTotalPublicMemory, &CK_TOKEN_INFO::ulFreePublicMemory,
    &CK_TOKEN_INFO::ulTotalPrivateMemory, &CK_TOKEN_INFO::ulFreePrivateMemory,
};
// Eleven numbers of four bytes each follow offset 96: 96 + 44 = 140.
constexpr std::size_t kVersionsOffset = kFlagsOffset + 4 * (sizeof kNumbers / sizeof kNumbers[0]);  // 140
constexpr std::size_t kTimeOffset = kVersionsOffset + 4;                                           // 144
// A number added to kNumbers stops the build here instead of pushing the time past the 160-byte
// image.
static_assert(kTimeOffset + 16 == kImageSize, "the file image ends with the 16 time characters");

}  // namespace

void Encode(const CK_TOKEN_INFO& info, unsigned char out[kImageSize])
{
    // The text fields are copied at their fixed widths; no terminator is added or looked for.
    std::memcpy(out, info.label, 32);
    std::memcpy(out + 32, info.manufacturerID, 32);
    std::memcpy(out + 64, info.model, 16);
    std::memcpy(out + 80, info.serialNumber, 16);
    std::size_t at = kFlagsOffset;
    for (auto field : kNumbers) {
        Put32(out + at, info.*field);
        at += 4;
    }
    out[kVersionsOffset] = info.hardwareVersion.major;
    out[kVersionsOffset + 1] = info.hardwareVersion.minor;
    out[kVersionsOffset + 2] = info.firmwareVersion.major;
    out[kVersionsOffset + 3] = info.firmwareVersion.minor;
    std::memcpy(out + kTimeOffset, info.utcTime, 16);
}

void Decode(const unsigned char* data, std::size_t length, CK_TOKEN_INFO& info)
{
    // A short or null image leaves the missing bytes zero: for a 100-byte read, only flags (bytes
    // 96 to 99) is read, and every later number, both versions and the time come out zero.
    unsigned char image[kImageSize] = {};
    if (data != nullptr)
        std::memcpy(image, data, std::min(length, kImageSize));
    std::memcpy(info.label, image, 32);
    std::memcpy(info.manufacturerID, image + 32, 32);
    std::memcpy(info.model, image + 64, 16);
    std::memcpy(info.serialNumber, image + 80, 16);
    std::size_t at = kFlagsOffset;
    for (auto field : kNumbers) {
        info.*field = Get32(image + at);
        at += 4;
    }
    info.hardwareVersion = {image[kVersionsOffset], image[kVersionsOffset + 1]};
    info.firmwareVersion = {image[kVersionsOffset + 2], image[kVersionsOffset + 3]};
    std::memcpy(info.utcTime, image + kTimeOffset, 16);
}

}  // namespace CnsTokenInfo
