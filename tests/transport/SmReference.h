// Secure-messaging wire rules written out apart from the module; tests
// compare the module's output with these.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "cardsim/SecureMessaging.h"

namespace SmRef {

using Bytes = std::vector<unsigned char>;

// The cipher steps of the simulated card, checked on their own against
// published vectors.
namespace Sm = CardSim::SmCrypto;

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes Be16(size_t n) { return {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)}; }

// A tagged object: tag, length (one byte up to 254, else FF hi lo), value.
inline Bytes Obj(unsigned char tag, const Bytes& value, bool indicator = false)
{
    const size_t n = value.size() + (indicator ? 1 : 0);
    const Bytes len = n <= 254 ? Bytes{static_cast<unsigned char>(n)} : Cat({{0xFF}, Be16(n)});
    return Cat({{tag}, len, indicator ? Bytes{0x01} : Bytes(), value});
}

struct Keys {
    Bytes enc, mac, dec, rmac;
    unsigned len = 16;
    static Keys Make(unsigned len)  // four distinct keys of len bytes
    {
        Keys k{Bytes(len), Bytes(len), Bytes(len), Bytes(len), len};
        for (unsigned i = 0; i < len; ++i)
            k.enc[i] = 0x10 + i * 7, k.mac[i] = 0x31 + i * 11, k.dec[i] = 0x52 + i * 13, k.rmac[i] = 0x73 + i * 17;
        return k;
    }
    Bytes block() const { return Cat({enc, mac, dec, rmac}); }  // as SetMasterKeys takes them
};

// The module's command layout: header, then 00 Lc Lc data, then Le Le.
inline Bytes Command(const Bytes& header4, const Bytes& data, bool withLe, unsigned le)
{
    Bytes out = header4;
    if (!data.empty() || withLe)
        out.push_back(0);
    if (!data.empty())
        out = Cat({out, Be16(data.size()), data});
    return withLe ? Cat({out, Be16(le)}) : out;
}

// A protected command (CNS profile: no 96 object); iv: for the cryptogram, zeros when empty.
inline Bytes WrapCommand(unsigned char mode, const Keys& keys, const Bytes& challenge, const Bytes& header4,
                         const Bytes& data, int apduCase, unsigned le, const Bytes& iv = Bytes())
{
    const Bytes header = {static_cast<unsigned char>(header4[0] | 0x0C), header4[1], header4[2], header4[3]};
    Bytes body = data;
    if (mode & 0x01)
        body = Obj(0x87, Sm::cbcEncrypt(keys.enc, Sm::padIso(data), iv.empty() ? nullptr : iv.data()), true);
    else if ((mode & 0x02) && (apduCase >= 3 || (mode & 0x50)))
        body = Obj(0x81, data);
    const bool withLe = apduCase == 2 || apduCase == 4;
    if (withLe && le != 0 && le != 256)  // room for the cryptogram and the MAC, capped at 65536
        le = std::min(65536u, ((mode & 0x04) ? (le + 8) / 8 * 8 + 3 : le) + ((mode & 0x08) ? 10 : 0));
    if (mode & 0x02) {
        std::vector<Bytes> parts = {challenge, Cat({header, Bytes(4, 0)})};
        if (!body.empty())
            parts.push_back(body);
        body = Cat({body, {0x8E, 0x08}, Sm::retailMac(keys.mac, parts)});
    }
    const Bytes out = Cat({header, {0}, Be16(body.size()), body});
    return withLe ? Cat({out, Be16(le)}) : out;
}

// A protected reply for a command with this header (CLA already |0C).
inline Bytes WrapReply(unsigned char mode, const Keys& keys, const Bytes& random, const Bytes& header4,
                       const Bytes& data, unsigned short sw)
{
    Bytes out = (mode & 0x04) ? Obj(0x87, Sm::cbcEncrypt(keys.dec, Sm::padIso(data)), true) : Obj(0x81, data);
    if (mode & 0x08)
        out = Cat({out, {0x8E, 0x08}, Sm::retailMac(keys.rmac, {random, Cat({header4, Bytes(4, 0)}), out})});
    return Cat({out, Be16(sw)});
}

}  // namespace SmRef
