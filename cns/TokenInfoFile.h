// The token-information file's content: a CK_TOKEN_INFO laid out with
// 32-bit numbers, least significant byte first (label at 0, flags at 96,
// 160 bytes in all); the file's byte 160 (the card type) is not part of
// it. Pure: bytes in, bytes out.
#pragma once

#include <cstddef>

#include "platform/cryptoki.h"

namespace CnsTokenInfo {

constexpr std::size_t kImageSize = 160;
constexpr std::size_t kFlagsOffset = 96;
constexpr std::size_t kCardTypeOffset = 160;

// Writes info into the 160 bytes of out. Numbers that do not fit 32 bits
// (the "unavailable" value) are stored as 0xFFFFFFFF.
void Encode(const CK_TOKEN_INFO& info, unsigned char out[kImageSize]);
// Reads length bytes of a file image (missing bytes read as zero) into
// info; 0xFFFFFFFF reads back as the "unavailable" value.
void Decode(const unsigned char* data, std::size_t length, CK_TOKEN_INFO& info);

}  // namespace CnsTokenInfo
