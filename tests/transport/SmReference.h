// Secure-messaging wire rules written out apart from the module, on OpenSSL's
// EVP triple-DES; tests compare the module's output with these.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <vector>

#include <openssl/evp.h>

namespace SmRef {

using Bytes = std::vector<unsigned char>;

namespace Sm {
// One block; an 8-byte key is single DES, 16 two-key and 24 three-key triple DES.
inline Bytes Block(const Bytes& key, const Bytes& in, bool encrypt = true)
{
    Bytes k = key, out(16);
    while (k.size() < 24)
        k.insert(k.end(), key.begin(), key.begin() + 8);
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, k.data(), nullptr, encrypt);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), 8);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(8);
    return out;
}
// CBC encryption over whole blocks; iv null: zeros.
inline Bytes cbcEncrypt(const Bytes& key, const Bytes& data, const unsigned char* iv = nullptr)
{
    Bytes out, chain = iv ? Bytes(iv, iv + 8) : Bytes(8, 0);
    for (size_t off = 0; off < data.size(); off += 8) {
        for (int i = 0; i < 8; ++i)
            chain[i] ^= data[off + i];
        chain = Block(key, chain);
        out.insert(out.end(), chain.begin(), chain.end());
    }
    return out;
}
// Retail MAC: parts zero-padded each, single DES CBC, the last block under the whole key.
inline Bytes retailMac(const Bytes& key, const std::vector<Bytes>& parts)
{
    Bytes msg;
    for (Bytes p : parts) {
        p.resize((p.size() + 7) / 8 * 8, 0);
        msg.insert(msg.end(), p.begin(), p.end());
    }
    const Bytes single = cbcEncrypt(Bytes(key.begin(), key.begin() + 8), Bytes(msg.begin(), msg.end() - 8));
    Bytes last(msg.end() - 8, msg.end());
    for (size_t i = 0; i < 8 && !single.empty(); ++i)
        last[i] ^= single[single.size() - 8 + i];
    return Block(key, last);
}
inline Bytes padIso(Bytes data)  // 80 00.. to the next multiple of 8
{
    data.push_back(0x80);
    return data.resize((data.size() + 7) / 8 * 8, 0), data;
}
}  // namespace Sm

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
