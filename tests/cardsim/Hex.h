// Hex strings for readable byte vectors in the card tests.
#pragma once

#include "cardsim/CardState.h"

#include <cctype>
#include <stdexcept>
#include <string>

namespace CardSimTest {

// "00 A4 0000" -> {00, A4, 00, 00}; blanks are ignored.
inline CardSim::Bytes hex(const std::string& s)
{
    CardSim::Bytes out;
    int hi = -1;
    for (char ch : s) {
        if (std::isspace(static_cast<unsigned char>(ch)))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(ch)))
            throw std::invalid_argument("bad hex: " + s);
        const int v = std::isdigit(static_cast<unsigned char>(ch))
                          ? ch - '0'
                          : std::toupper(static_cast<unsigned char>(ch)) - 'A' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0)
        throw std::invalid_argument("odd hex: " + s);
    return out;
}

inline std::string toHex(const CardSim::Bytes& b)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i)
            s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

inline uint16_t swOf(const CardSim::Bytes& reply)
{
    return reply.size() < 2 ? 0 : uint16_t(reply[reply.size() - 2] << 8 | reply.back());
}

}  // namespace CardSimTest
