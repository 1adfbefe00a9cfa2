// Byte strings written and read as hex in the tests of several suites.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace TestSupport {

using Bytes = std::vector<unsigned char>;

// "00 A4 0a" -> bytes: hex digits of either case, taken in pairs; anything else (blanks, separators) is skipped.
inline Bytes Hex(const std::string& text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) high = v;
        else out.push_back(static_cast<unsigned char>(high << 4 | v)), high = -1;
    }
    return out;
}

// Upper-case digits, between the bytes the given separator: "00A4", "00 A4".
inline std::string ToHex(const unsigned char* data, std::size_t count, const char* separator = "")
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += (i != 0 ? separator : "") + std::string{kDigits[data[i] >> 4], kDigits[data[i] & 0x0F]};
    return out;
}

inline std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }
inline std::string SpacedHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size(), " "); }
// The compact form of a hex text, for comparing with ToHex.
inline std::string Norm(const std::string& text) { return ToHex(Hex(text)); }

}  // namespace TestSupport
