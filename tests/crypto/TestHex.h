// Hex helpers for the crypto tests' byte vectors.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace CryptoTest {

// Decodes hex digits, skipping spaces.
inline std::vector<unsigned char> Hex(const char* text)
{
    std::vector<unsigned char> out;
    // -1 while no high nibble is pending; a trailing unpaired digit is never written out.
    int high = -1;
    for (const char* p = text; *p != '\0'; ++p) {
        if (std::isspace(static_cast<unsigned char>(*p)))
            continue;
        const int c = std::tolower(static_cast<unsigned char>(*p));
        // Letters count from 10 after lowercasing, so 'B' and 'b' both give 11.
        const int v = c <= '9' ? c - '0' : c - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            // Two digits make one byte: "3f" gives 3 << 4 | 15 = 0x3F.
            out.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string ToHex(const unsigned char* data, size_t length)
{
    // Each byte becomes two lowercase digits, high nibble first: 0xA5 gives "a5".
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    return out;
}

inline std::string ToHex(const std::vector<unsigned char>& data)
{
    return ToHex(data.data(), data.size());
}

inline std::vector<unsigned char> Bytes(const std::string& text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

} // namespace CryptoTest
