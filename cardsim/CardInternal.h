// Helpers shared by the card's command handlers (not part of the card's API).
#pragma once

#include "cardsim/CardCrypto.h"
#include "cardsim/CardState.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace CardSim {

struct Personality;

namespace Internal {

// Content builders' common parts (CardContent.cpp): a new empty MF in s;
// the card's own data objects for its personality; an access block with
// the rules given, every other operation under `others`.
void newMF(CardState& s);
void addCardObjects(CardState& s, const Personality& p);
// The key-transport key (Card::keyTransportKey) into the MF of s, under
// CnsLayout::kKeyTransportKey (CardSession.cpp).
void addKeyTransportKey(CardState& s);
AccessBlock block(std::initializer_list<std::pair<AC::Index, AccessRule>> rules,
                  AccessRule others = AccessRule::always());

// A file is usable when it and every DF above it are active.
inline bool usable(const CardFile* f)
{
    for (; f; f = f->parent)
        if (!f->active)
            return false;
    return true;
}

inline Bytes withStatus(const Bytes& data, uint16_t sw)
{
    Bytes out = data;
    out.push_back(uint8_t(sw >> 8));
    out.push_back(uint8_t(sw));
    return out;
}

inline Bytes bytesOf(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

inline void put16(Bytes& out, size_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

inline uint16_t get16(const Bytes& b, size_t at)
{
    return uint16_t(b[at] << 8 | b[at + 1]);
}

// One tag-length-value of a command body. Lengths are one byte up to 254,
// else FF and two bytes, as the commands code them.
using Tlv = std::pair<uint8_t, Bytes>;

// Splits a body into its elements; false when an element runs past the end.
inline bool splitTlv(const uint8_t* p, size_t n, std::vector<Tlv>& out)
{
    size_t pos = 0;
    while (pos < n) {
        const uint8_t tag = p[pos++];
        if (pos >= n)
            return false;
        size_t len = p[pos++];
        if (len == 0xFF) {
            if (pos + 2 > n)
                return false;
            len = size_t(p[pos]) << 8 | p[pos + 1];
            pos += 2;
        }
        if (len > n - pos)
            return false;
        out.emplace_back(tag, Bytes(p + pos, p + pos + len));
        pos += len;
    }
    return true;
}

inline bool splitTlv(const Bytes& b, std::vector<Tlv>& out)
{
    return splitTlv(b.data(), b.size(), out);
}

inline const Bytes* findTlv(const std::vector<Tlv>& items, uint8_t tag)
{
    for (const Tlv& t : items)
        if (t.first == tag)
            return &t.second;
    return nullptr;
}

// Appends tag, length (one byte; FF hi lo above 254) and value.
inline void appendTlv(Bytes& out, uint8_t tag, const Bytes& value)
{
    out.push_back(tag);
    if (value.size() < 0xFF) {
        out.push_back(uint8_t(value.size()));
    } else {
        out.push_back(0xFF);
        put16(out, value.size());
    }
    out.insert(out.end(), value.begin(), value.end());
}

// Keeps on a key's modulus object what the card knows of the key beyond the
// modulus: the public exponent and the CRT parts.
inline void keepRsaParts(SecurityObject& mod, const CardCrypto::RsaKey& key)
{
    mod.rsaPublicExponent = key.e;
    mod.rsaP = key.p;
    mod.rsaQ = key.q;
    mod.rsaDP = key.dp;
    mod.rsaDQ = key.dq;
    mod.rsaQInv = key.qinv;
}

}  // namespace Internal
}  // namespace CardSim
