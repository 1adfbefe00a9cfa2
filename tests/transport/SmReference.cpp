/*
 * Builds secure-messaging commands and replies from first principles, for tests to compare with
 * the module's output. Block and Cbc run DES-EDE through OpenSSL EVP with padding off, after
 * Ede3Key has widened the key to 24 bytes. RetailMac and IsoPad sit on these ciphers, and Len and
 * Command lay out lengths and plain commands. WrapCommand and WrapReply put them together into 87
 * or 81 objects followed by an 8E MAC.
 */
#include "SmReference.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace SmRef {

namespace {

// An 8-byte key is repeated three times, and a 16-byte key gets its first 8 bytes appended as K1
// K2 K1. Either way EVP_des_ede3 gets the 24 bytes it reads, and a key of any other length passes
// through unchanged.
Bytes Ede3Key(const Bytes& key)
{
    Bytes k;
    if (key.size() == 8)
        k = Cat({key, key, key});
    else if (key.size() == 16)
        k = Cat({key, Bytes(key.begin(), key.begin() + 8)});
    else
        k = key;
    return k;
}

}  // namespace

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Block(const Bytes& key, const Bytes& block, bool encrypt)
{
    const Bytes k = Ede3Key(key);
    Bytes out(8);
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Encrypts or decrypts exactly one 8-byte ECB block, so block must hold at least 8 bytes. Any
    // failing EVP step, or output other than 8 bytes, frees the context and throws.
    if (!ctx || EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, k.data(), nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 || EVP_CipherUpdate(ctx, out.data(), &len, block.data(), 8) != 1 ||
        len != 8) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("EVP DES failed");
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Bytes Cbc(const Bytes& key, const Bytes& data, const Bytes& iv, bool encrypt)
{
    const Bytes k = Ede3Key(key);
    // Leaves 8 spare bytes for EVP's final step, then trims the output to what was actually
    // written. An empty iv means eight zero bytes; otherwise only the first 8 bytes of iv are
    // used.
    Bytes out(data.size() + 8);
    int len = 0, fin = 0;
    Bytes v = iv.empty() ? Bytes(8, 0) : Bytes(iv.begin(), iv.begin() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, k.data(), v.data(), encrypt);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(len + fin);
    return out;
}

Bytes RetailMac(const Bytes& key, const std::vector<Bytes>& parts)
{
    Bytes msg;
    // Each part is zero-padded to a multiple of 8 on its own, through a by-value copy. For
    // example, parts of 8, 8 and 11 bytes make a 32-byte message.
    for (Bytes p : parts) {
        while (p.size() % 8 != 0)
            p.push_back(0);
        msg.insert(msg.end(), p.begin(), p.end());
    }
    const Bytes k1(key.begin(), key.begin() + 8);
    Bytes chain(8, 0);
    for (size_t off = 0; off < msg.size(); off += 8) {
        Bytes x(8);
        for (int i = 0; i < 8; ++i)
            x[i] = msg[off + i] ^ chain[i];
        // Every block but the last goes through k1 alone; tripled by Ede3Key, that is single DES.
        // The last block uses the full key. An empty message returns eight zero bytes.
        chain = off + 8 == msg.size() ? Block(key, x, true) : Block(k1, x, true);
    }
    return chain;
}

Bytes IsoPad(const Bytes& data)
{
    Bytes out = data;
    out.push_back(0x80);
    // 0x80 is always added, so 5 data bytes pad to 8 and 8 data bytes pad to 16.
    while (out.size() % 8 != 0)
        out.push_back(0);
    return out;
}

Bytes Len(unsigned n)
{
    // Up to 254 fits in one byte; 300, for example, becomes FF 01 2C.
    if (n <= 254)
        return Bytes{static_cast<unsigned char>(n)};
    return Bytes{0xFF, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

Keys Keys::Make(unsigned len)
{
    Keys k;
    k.len = len;
    for (unsigned i = 0; i < len; ++i) {
        k.enc.push_back(static_cast<unsigned char>(0x10 + i * 7));
        k.mac.push_back(static_cast<unsigned char>(0x31 + i * 11));
        k.dec.push_back(static_cast<unsigned char>(0x52 + i * 13));
        k.rmac.push_back(static_cast<unsigned char>(0x73 + i * 17));
    }
    return k;
}

Bytes Keys::block() const
{
    return Cat({enc, mac, dec, rmac});
}

Bytes Command(const Bytes& header4, const Bytes& data, bool withLe, unsigned le)
{
    Bytes out = header4;
    // Uses the extended form, 00 followed by a two-byte Lc. With no data but an Le, the lone 00
    // opens the extended Le, so an Le of 256 adds 00 01 00.
    if (!data.empty()) {
        out.push_back(0);
        out.push_back(static_cast<unsigned char>(data.size() >> 8));
        out.push_back(static_cast<unsigned char>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    } else if (withLe) {
        out.push_back(0);
    }
    if (withLe) {
        out.push_back(static_cast<unsigned char>(le >> 8));
        out.push_back(static_cast<unsigned char>(le));
    }
    return out;
}

Bytes WrapCommand(unsigned char mode, const Keys& keys, const Bytes& challenge, const Bytes& header4,
                  const Bytes& data, int apduCase, unsigned le, const Bytes& iv)
{
    const Bytes header = {static_cast<unsigned char>(header4[0] | 0x0C), header4[1], header4[2], header4[3]};
    Bytes body;
    // Bit 0x01 encrypts the padded data into an 87 object whose length also counts the 01
    // indicator. Bit 0x02 alone wraps plain data in 81, but only for case 3 or 4 commands, or when
    // bit 0x10 or 0x40 is set.
    if (mode & 0x01) {
        const Bytes crypt = Cbc(keys.enc, IsoPad(data), iv, true);
        body = Cat({{0x87}, Len(static_cast<unsigned>(crypt.size()) + 1), {0x01}, crypt});
    } else if ((mode & 0x02) && (apduCase >= 3 || (mode & 0x50))) {
        body = Cat({{0x81}, Len(static_cast<unsigned>(data.size())), data});
    } else {
        body = data;
    }
    const bool withLe = apduCase == 2 || apduCase == 4;
    // An Le of 0 or 256 passes through unchanged. Bit 0x04 rounds le up past the next multiple of
    // 8 and adds 3, and bit 0x08 adds 10. For example, le 20 under mode 0x0C becomes 27 and then
    // 37.
    if (withLe && le != 0 && le != 256) {
        if (mode & 0x04)
            le = ((le + 8) / 8) * 8 + 3;
        if (mode & 0x08)
            le += 10;
        if (le > 65536)
            le = 65536;
    }
    if (mode & 0x02) {
        // The MAC covers the challenge, the protected header padded with four zero bytes, and the
        // body when it is not empty.
        std::vector<Bytes> parts = {challenge, Cat({header, Bytes(4, 0)})};
        if (!body.empty())
            parts.push_back(body);
        body = Cat({body, {0x8E, 0x08}, RetailMac(keys.mac, parts)});
    }
    Bytes out = Cat({header, {0x00, static_cast<unsigned char>(body.size() >> 8),
                              static_cast<unsigned char>(body.size())},
                     body});
    if (withLe) {
        out.push_back(static_cast<unsigned char>(le >> 8));
        out.push_back(static_cast<unsigned char>(le));
    }
    return out;
}

Bytes WrapReply(unsigned char mode, const Keys& keys, const Bytes& random, const Bytes& header4, const Bytes& data,
                unsigned short sw)
{
    Bytes obj;
    // The reply's data are encrypted with the dec key and a zero IV. With bit 0x08 the MAC covers
    // random, header4 as passed with no 0x0C OR, and the object. The status word comes last and is
    // not covered by the MAC.
    if (mode & 0x04) {
        const Bytes crypt = Cbc(keys.dec, IsoPad(data), Bytes(), true);
        obj = Cat({{0x87}, Len(static_cast<unsigned>(crypt.size()) + 1), {0x01}, crypt});
    } else {
        obj = Cat({{0x81}, Len(static_cast<unsigned>(data.size())), data});
    }
    Bytes out = obj;
    if (mode & 0x08) {
        const Bytes mac = RetailMac(keys.rmac, {random, Cat({header4, Bytes(4, 0)}), obj});
        out = Cat({out, {0x8E, 0x08}, mac});
    }
    out.push_back(static_cast<unsigned char>(sw >> 8));
    out.push_back(static_cast<unsigned char>(sw));
    return out;
}

}  // namespace SmRef
