/*
 * Implements both ends of the DES secure messaging described in the header, on top of OpenSSL's
 * triple-DES in ECB mode: block operations, CBC, retail MAC and ISO padding. The card side runs
 * unwrap() on each wrapped command and hands the filled Exchange to wrap() for that command's
 * reply; unwrap() uses up the state's challenge and host random whether or not it succeeds. When
 * ivFromChallenge is set, both sides keep the CBC chain in the challenge buffer, replacing it with
 * each command cryptogram's last block, so the host's wrap() and the card's unwrap() must see the
 * same commands in the same order.
 */
#include "cardsim/SecureMessaging.h"

#include "cardsim/CardInternal.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cns/layout/CnsLayout.h"
#include "crypto/OpenSslGuard.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace CardSim {

namespace SmCrypto {

namespace {

// Every key length is run as triple DES over a 24-byte key made by repeating the given bytes: a
// 16-byte K1 K2 becomes K1 K2 K1 and an 8-byte K becomes K K K, which equals single DES. Padding
// is switched off so exactly one 8-byte block goes in and comes out.
void ecb(const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out, bool encrypt)
{
    if (keyLen != 8 && keyLen != 16 && keyLen != 24)
        throw std::invalid_argument("DES key length");
    // Single DES is only in OpenSSL's legacy provider; triple DES with the
    // key repeated (K1 K2 K1, or K K K) is the same cipher.
    uint8_t k[24];
    for (unsigned i = 0; i < 24; ++i)
        k[i] = key[i % keyLen];
    bool ok = false;
    {
        CryptoInternal::ErrorQueueMark mark;
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                             &EVP_CIPHER_CTX_free);
        int len = 0;
        ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, k, nullptr,
                                      encrypt ? 1 : 0) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
             EVP_CipherUpdate(ctx.get(), out, &len, in, 8) == 1 && len == 8;
    }
    // The expanded key is wiped before any throw, so it is cleared on failure too.
    OPENSSL_cleanse(k, sizeof k);
    if (!ok)
        throw std::runtime_error("DES block operation failed");
}

}  // namespace

void encryptBlock(const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out)
{
    ecb(key, keyLen, in, out, true);
}

void decryptBlock(const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out)
{
    ecb(key, keyLen, in, out, false);
}

// Each block runs through ecb() on its own, with chain holding the previous ciphertext block (the
// IV, or zeros, at first). Decryption copies the ciphertext into chain only after the output is
// written, so in and out may not share a buffer here; empty data gives empty output.
Bytes cbc(const Bytes& key, const Bytes& data, const uint8_t* iv, bool encrypt)
{
    if (data.size() % 8)
        throw std::invalid_argument("CBC data not a multiple of 8");
    uint8_t chain[8] = {};
    if (iv)
        std::memcpy(chain, iv, 8);
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); i += 8) {
        if (encrypt) {
            for (int j = 0; j < 8; ++j)
                chain[j] ^= data[i + j];
            ecb(key.data(), unsigned(key.size()), chain, chain, true);
            std::memcpy(&out[i], chain, 8);
        } else {
            ecb(key.data(), unsigned(key.size()), &data[i], &out[i], false);
            for (int j = 0; j < 8; ++j)
                out[i + j] ^= chain[j];
            std::memcpy(chain, &data[i], 8);
        }
    }
    return out;
}

// All blocks but the last use only the key's first 8 bytes (single DES); the last uses the whole
// key. Example: an 8-byte challenge, the 8-byte header and a 5-byte object padded to 8 make three
// blocks, two single-DES steps then one triple-DES step. With no bytes at all the loop never runs
// and the result is eight zeros.
Bytes retailMac(const Bytes& key, const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
        while (all.size() % 8)
            all.push_back(0);
    }
    uint8_t chain[8] = {};
    for (size_t i = 0; i < all.size(); i += 8) {
        for (int j = 0; j < 8; ++j)
            chain[j] ^= all[i + j];
        const bool last = i + 8 == all.size();
        encryptBlock(key.data(), last ? unsigned(key.size()) : 8u, chain, chain);
    }
    return Bytes(chain, chain + 8);
}

// At least one byte is always added: 8 bytes of input become 16.
Bytes padIso(const Bytes& data)
{
    Bytes out = data;
    out.push_back(0x80);
    while (out.size() % 8)
        out.push_back(0);
    return out;
}

// Trailing zeros are skipped first; empty or all-zero input has no 80 marker and is refused,
// leaving data unchanged.
bool unpadIso(Bytes& data)
{
    size_t n = data.size();
    while (n > 0 && data[n - 1] == 0)
        --n;
    if (n == 0 || data[n - 1] != 0x80)
        return false;
    data.resize(n - 1);
    return true;
}

}  // namespace SmCrypto

// Example: 254 gives FE; 300 gives FF 01 2C.
void appendSmLength(Bytes& out, size_t len)
{
    if (len <= 254) {
        out.push_back(uint8_t(len));
    } else {
        out.push_back(0xFF);
        out.push_back(uint8_t(len >> 8));
        out.push_back(uint8_t(len));
    }
}

namespace {

bool isSmTag(uint8_t tag)
{
    return tag == 0x87 || tag == 0x81 || tag == 0x96 || tag == 0x97 || tag == 0x8E;
}

// A data object as the MAC covers it: tag, length and value.
Bytes encoded(const Internal::Tlv& t)
{
    Bytes out;
    Internal::appendTlv(out, t.first, t.second);
    return out;
}

}  // namespace

uint16_t CardSecureMessaging::unwrap(SmState& sm, const Command& wire, Command& plain, Exchange& ex, bool secretReply)
{
    ex = Exchange();
    ex.wrapped = true;
    ex.encipherReply = sm.encryptReplies || secretReply;
    ex.header = {wire.cla, wire.ins, wire.p1, wire.p2, 0, 0, 0, 0};
    // A fresh host random makes this exchange's reply carry a MAC.
    ex.replyMac = sm.randomValid;
    ex.random = sm.random;
    sm.randomValid = false;
    // The challenge is single-use: it is marked stale here, before any check that may return
    // early.
    const bool challengeFresh = sm.challengeValid;
    sm.challengeValid = false;

    plain = Command();
    // Clearing bits 0x0C drops the secure-messaging indication from the class byte.
    plain.cla = uint8_t(wire.cla & ~0x0C);
    plain.ins = wire.ins;
    plain.p1 = wire.p1;
    plain.p2 = wire.p2;

    if (sm.keyLen == 0)
        return SW::SmIncorrect;

    std::vector<Internal::Tlv> objects;
    // Only data whose first byte is an SM tag is parsed as objects; anything else passes through
    // as plain data.
    const bool asObjects = !wire.data.empty() && isSmTag(wire.data[0]);
    if (asObjects && !Internal::splitTlv(wire.data, objects))
        return SW::SmIncorrect;
    if (!asObjects)
        plain.data = wire.data;  // a reply-only mode sends the data as they are

    const Internal::Tlv* mac = nullptr;
    const Internal::Tlv* body = nullptr;
    const Internal::Tlv* expected = nullptr;
    std::vector<Bytes> macParts;
    // Accepted order: at most one 87/81 body, then at most one 96/97, then an optional 8E that
    // must be last; a body after a 96/97 or a repeat is refused with 6988.
    for (const Internal::Tlv& d : objects) {
        if (mac)
            return SW::SmIncorrect;  // nothing may follow the MAC
        switch (d.first) {
        case 0x87:
        case 0x81:
            if (body || expected)
                return SW::SmIncorrect;
            body = &d;
            macParts.push_back(encoded(d));
            break;
        case 0x96:
        case 0x97:
            if (expected)
                return SW::SmIncorrect;
            expected = &d;
            macParts.push_back(encoded(d));
            break;
        case 0x8E:
            mac = &d;
            break;
        default:
            return SW::SmIncorrect;
        }
    }

    if (mac) {
        if (mac->second.size() != 8)
            return SW::SmIncorrect;
        // A MAC is checked only against a fresh challenge whose length is a whole number of
        // blocks; otherwise the answer is 6987.
        if (!challengeFresh || sm.challenge.empty() || sm.challenge.size() % 8)
            return SW::SmMissing;
        // The header carries the CLA as received, SM bits included, and the objects are MACed in
        // the order they arrived.
        std::vector<Bytes> parts{sm.challenge, ex.header};
        parts.insert(parts.end(), macParts.begin(), macParts.end());
        if (SmCrypto::retailMac(sm.keys[1], parts) != mac->second)
            return SW::SmIncorrect;
        ex.protection |= CnsLayout::kSmMac;
    }

    if (body && body->first == 0x81) {
        plain.data = body->second;
    } else if (body) {
        if (body->second.empty() || body->second[0] != 0x01)
            return SW::SmIncorrect;
        Bytes cipher(body->second.begin() + 1, body->second.end());
        if (cipher.empty() || cipher.size() % 8)
            return SW::SmIncorrect;
        // Chained from the challenge; before any challenge, from zeros, as
        // the host's chain starts.
        if (sm.ivFromChallenge && sm.challenge.size() < 8)
            sm.challenge.assign(8, 0);
        const bool useChallenge = sm.ivFromChallenge;
        Bytes data = SmCrypto::cbc(sm.keys[0], cipher, useChallenge ? sm.challenge.data() : nullptr, false);
        if (useChallenge)  // the host chains the next IV from this cryptogram
            std::copy(cipher.end() - 8, cipher.end(), sm.challenge.begin());
        if (!SmCrypto::unpadIso(data))
            return SW::SmIncorrect;
        plain.data = std::move(data);
        ex.protection |= CnsLayout::kSmEnciphered;
    }

    // Expected length: from the 96/97 object, else undo the enlargement the
    // host applied for the reply's objects. An enciphered reply's room is a
    // whole number of blocks, so the card fills it: up to 7 bytes more than
    // the host asked for, never less.
    if (expected) {
        uint32_t ne = 0;
        for (uint8_t b : expected->second)
            ne = (ne << 8) | b;
        // Example: a 96 object of 00 means 256 and of 00 00 means 65536.
        const uint32_t wildcard = expected->second.size() <= 1 ? 256u : 65536u;
        plain.hasLe = true;
        plain.ne = ne ? ne : wildcard;
    } else if (wire.hasLe) {
        uint32_t ne = wire.ne;
        if (ne != 256 && ne != 65536) {
            // Worked example with Le 40: the 10 bytes of 8E 08 and its MAC leave 30; enciphering
            // gives ((30 - 3) & ~7) - 1 = 23, which pads to 24 cipher bytes and an 87 object of 27
            // bytes, 37 in all. Below 11 the room is 0 and becomes 1.
            if (ex.replyMac && ne > 10)
                ne -= 10;
            if (ex.encipherReply)
                ne = ne >= 11 ? ((ne - 3) & ~7u) - 1 : 0;
            if (ne == 0)
                ne = 1;
        }
        plain.hasLe = true;
        plain.ne = ne;
    }
    plain.extended = wire.extended;
    return SW::OK;
}

Bytes CardSecureMessaging::wrap(const SmState& sm, const Exchange& ex, const Bytes& data, uint16_t sw)
{
    // Only 9000, 62xx and 63xx replies carry objects; any other status goes back as its two bytes
    // alone.
    const bool success = sw == SW::OK || (sw >> 8) == 0x62 || (sw >> 8) == 0x63;
    Bytes out;
    // With a reply MAC due, an object is built even for empty data: an empty 81, or an 87 holding
    // one padding block.
    if (success && (!data.empty() || ex.replyMac)) {
        Bytes dobj;
        if (sm.encryptReplies || ex.encipherReply) {
            // Replies are enciphered with the third key from a zero IV, never chained from the
            // challenge; the fourth key makes the reply MAC over the host random, the header and
            // this object.
            Bytes cipher = SmCrypto::cbc(sm.keys[2], SmCrypto::padIso(data), nullptr, true);
            dobj.push_back(0x87);
            appendSmLength(dobj, cipher.size() + 1);
            dobj.push_back(0x01);
            dobj.insert(dobj.end(), cipher.begin(), cipher.end());
        } else {
            dobj.push_back(0x81);
            appendSmLength(dobj, data.size());
            dobj.insert(dobj.end(), data.begin(), data.end());
        }
        out = dobj;
        if (ex.replyMac) {
            Bytes mac = SmCrypto::retailMac(sm.keys[3], {ex.random, ex.header, dobj});
            out.push_back(0x8E);
            out.push_back(0x08);
            out.insert(out.end(), mac.begin(), mac.end());
        }
    }
    out.push_back(uint8_t(sw >> 8));
    out.push_back(uint8_t(sw));
    return out;
}

void HostSecureMessaging::setKeys(const uint8_t* keys, unsigned keyLen, bool ivFromChallenge)
{
    if ((keyLen != 16 && keyLen != 24) || !keys)
        throw CNSLib::SecureMessagingError();
    // The keys are read back to back from one buffer of 4 × keyLen bytes.
    for (unsigned i = 0; i < 4; ++i)
        m_keys[i].assign(keys + i * keyLen, keys + (i + 1) * keyLen);
    m_keyLen = keyLen;
    m_ivFromChallenge = ivFromChallenge;
}

Bytes HostSecureMessaging::wrap(const Bytes& cmd, int apduCase)
{
    // Command encipherment (01) and the command MAC (02); case 1 passes as
    // it is unless it is a VERIFY or RESET RETRY COUNTER.
    if (m_mode == 0 || (cmd.size() == 4 && !(cmd[0] == 0x00 && (cmd[1] == 0x20 || cmd[1] == 0x2C))))
        return cmd;
    // A MAC needs a challenge that is a whole number of blocks; an empty one passes this check.
    if (cmd.size() < 4 || m_keyLen == 0 || ((m_mode & 0x02) && m_challenge.size() % 8))
        throw CNSLib::SecureMessagingError();
    const uint8_t cla = uint8_t(cmd[0] | 0x0C);
    const Bytes header{cla, cmd[1], cmd[2], cmd[3], 0, 0, 0, 0};
    // The extended layout is CLA INS P1 P2 00 Lc1 Lc2 data [Le1 Le2]; a command of 7 bytes or
    // fewer is read as having no data.
    const size_t dataLen = cmd.size() > 7 ? (size_t(cmd[5]) << 8 | cmd[6]) : 0;
    if (dataLen && 7 + dataLen > cmd.size())
        throw CNSLib::SecureMessagingError();
    const Bytes data(cmd.begin() + (dataLen ? 7 : 0), cmd.begin() + (dataLen ? 7 + dataLen : 0));
    // The MAC starts from the challenge as fetched, before the cryptogram
    // may take its place as the next initial value.
    const Bytes macChallenge = m_challenge;

    Bytes body;
    if (m_mode & 0x01) {
        // A challenge shorter than a block gives a zero IV and is left as it is.
        const bool useChallenge = m_ivFromChallenge && m_challenge.size() >= 8;
        Bytes cipher = SmCrypto::cbc(m_keys[0], SmCrypto::padIso(data),
                                     useChallenge ? m_challenge.data() : nullptr, true);
        if (useChallenge)
            std::copy(cipher.end() - 8, cipher.end(), m_challenge.begin());
        body.push_back(0x87);
        appendSmLength(body, cipher.size() + 1);
        body.push_back(0x01);
        body.insert(body.end(), cipher.begin(), cipher.end());
    } else if (apduCase == 3 || apduCase == 4) {
        body.push_back(0x81);
        appendSmLength(body, data.size());
        body.insert(body.end(), data.begin(), data.end());
    }
    if (m_mode & 0x02) {
        const Bytes mac = SmCrypto::retailMac(m_keys[1], {macChallenge, header, body});
        body.insert(body.end(), {0x8E, 0x08});
        body.insert(body.end(), mac.begin(), mac.end());
    }
    // The body must fit the two-byte Lc of the extended form.
    if (body.size() > 0xFFFF)
        throw CNSLib::SecureMessagingBufferTooSmallError();
    Bytes out{cla, cmd[1], cmd[2], cmd[3], 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    if (apduCase == 2 || apduCase == 4) {  // Le as it came
        // Example: a case-2 command 00 B0 00 00 00 01 00 has its Le at offset 5; in case 4 Le is
        // the last two bytes.
        const size_t at = apduCase == 2 ? 5 : cmd.size() - 2;
        if (at + 2 > cmd.size())
            throw CNSLib::SecureMessagingError();
        out.insert(out.end(), cmd.begin() + long(at), cmd.begin() + long(at + 2));
    }
    return out;
}

}  // namespace CardSim
