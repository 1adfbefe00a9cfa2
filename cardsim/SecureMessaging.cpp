#include "cardsim/SecureMessaging.h"

#include "cnslib/apdu/CNSErrors.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace CardSim {

namespace SmCrypto {

namespace {

// Single DES is only in OpenSSL's legacy provider; triple DES with three
// equal keys is the same cipher and needs nothing beyond the default one.
void expandKey(const uint8_t* key, unsigned keyLen, uint8_t out[24])
{
    switch (keyLen) {
    case 8:
        std::memcpy(out, key, 8);
        std::memcpy(out + 8, key, 8);
        std::memcpy(out + 16, key, 8);
        break;
    case 16:
        std::memcpy(out, key, 16);
        std::memcpy(out + 16, key, 8);
        break;
    case 24:
        std::memcpy(out, key, 24);
        break;
    default:
        throw std::invalid_argument("DES key length");
    }
}

void ecb(const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out, bool encrypt)
{
    uint8_t k[24];
    expandKey(key, keyLen, k);
    ERR_set_mark();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free);
    int len = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, k, nullptr,
                                       encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_CipherUpdate(ctx.get(), out, &len, in, 8) == 1 && len == 8;
    ERR_pop_to_mark();
    OPENSSL_cleanse(k, sizeof k);
    if (!ok)
        throw std::runtime_error("DES block operation failed");
}

// CBC over whole blocks; the chain starts from iv (null: zeros).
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
            uint8_t plain[8];
            ecb(key.data(), unsigned(key.size()), &data[i], plain, false);
            for (int j = 0; j < 8; ++j)
                out[i + j] = plain[j] ^ chain[j];
            std::memcpy(chain, &data[i], 8);
        }
    }
    return out;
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

Bytes cbcEncrypt(const Bytes& key, const Bytes& data, const uint8_t* iv)
{
    return cbc(key, data, iv, true);
}

Bytes cbcDecrypt(const Bytes& key, const Bytes& data, const uint8_t* iv)
{
    return cbc(key, data, iv, false);
}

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

Bytes padIso(const Bytes& data)
{
    Bytes out = data;
    out.push_back(0x80);
    while (out.size() % 8)
        out.push_back(0);
    return out;
}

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

bool readSmLength(const Bytes& in, size_t& pos, size_t& len)
{
    if (pos >= in.size())
        return false;
    if (in[pos] != 0xFF) {
        len = in[pos++];
        return true;
    }
    if (pos + 3 > in.size())
        return false;
    len = (size_t(in[pos + 1]) << 8) | in[pos + 2];
    pos += 3;
    return true;
}

namespace {

struct DataObject {
    uint8_t tag = 0;
    Bytes encoded;  // tag, length and value as received (what the MAC covers)
    Bytes value;
};

// Splits a body into data objects; false when it does not parse whole.
bool splitObjects(const Bytes& body, std::vector<DataObject>& out)
{
    size_t pos = 0;
    while (pos < body.size()) {
        DataObject dobj;
        const size_t start = pos;
        dobj.tag = body[pos++];
        size_t len = 0;
        if (!readSmLength(body, pos, len) || pos + len > body.size())
            return false;
        dobj.value.assign(body.begin() + pos, body.begin() + pos + len);
        pos += len;
        dobj.encoded.assign(body.begin() + start, body.begin() + pos);
        out.push_back(std::move(dobj));
    }
    return true;
}

bool isSmTag(uint8_t tag)
{
    return tag == 0x87 || tag == 0x81 || tag == 0x96 || tag == 0x97 || tag == 0x8E;
}

}  // namespace

uint16_t CardSecureMessaging::unwrap(SmState& sm, const Command& wire, Command& plain, Exchange& ex)
{
    ex = Exchange();
    ex.wrapped = true;
    ex.header = {wire.cla, wire.ins, wire.p1, wire.p2, 0, 0, 0, 0};
    // A fresh host random makes this exchange's reply carry a MAC.
    ex.replyMac = sm.randomValid;
    ex.random = sm.random;
    sm.randomValid = false;
    const bool challengeFresh = sm.challengeValid;
    sm.challengeValid = false;

    plain = Command();
    plain.cla = uint8_t(wire.cla & ~0x0C);
    plain.ins = wire.ins;
    plain.p1 = wire.p1;
    plain.p2 = wire.p2;

    if (sm.keyLen == 0)
        return SW::SmIncorrect;

    std::vector<DataObject> objects;
    const bool asObjects = !wire.data.empty() && isSmTag(wire.data[0]);
    if (asObjects && !splitObjects(wire.data, objects))
        return SW::SmIncorrect;
    if (!asObjects)
        plain.data = wire.data;  // a reply-only mode sends the data as they are

    const DataObject* mac = nullptr;
    const DataObject* body = nullptr;
    const DataObject* expected = nullptr;
    std::vector<Bytes> macParts;
    for (const DataObject& d : objects) {
        if (mac)
            return SW::SmIncorrect;  // nothing may follow the MAC
        switch (d.tag) {
        case 0x87:
        case 0x81:
            if (body || expected)
                return SW::SmIncorrect;
            body = &d;
            macParts.push_back(d.encoded);
            break;
        case 0x96:
        case 0x97:
            if (expected)
                return SW::SmIncorrect;
            expected = &d;
            macParts.push_back(d.encoded);
            break;
        case 0x8E:
            mac = &d;
            break;
        default:
            return SW::SmIncorrect;
        }
    }

    if (mac) {
        if (mac->value.size() != 8)
            return SW::SmIncorrect;
        if (!challengeFresh || sm.challenge.empty() || sm.challenge.size() % 8)
            return SW::SmMissing;
        std::vector<Bytes> parts{sm.challenge, ex.header};
        parts.insert(parts.end(), macParts.begin(), macParts.end());
        if (SmCrypto::retailMac(sm.keys[1], parts) != mac->value)
            return SW::SmIncorrect;
    }

    if (body && body->tag == 0x81) {
        plain.data = body->value;
    } else if (body) {
        if (body->value.empty() || body->value[0] != 0x01)
            return SW::SmIncorrect;
        Bytes cipher(body->value.begin() + 1, body->value.end());
        if (cipher.empty() || cipher.size() % 8)
            return SW::SmIncorrect;
        const bool useChallenge = sm.ivFromChallenge && sm.challenge.size() >= 8;
        Bytes data = SmCrypto::cbcDecrypt(sm.keys[0], cipher,
                                          useChallenge ? sm.challenge.data() : nullptr);
        if (useChallenge)  // the host chains the next IV from this cryptogram
            std::copy(cipher.end() - 8, cipher.end(), sm.challenge.begin());
        if (!SmCrypto::unpadIso(data))
            return SW::SmIncorrect;
        plain.data = std::move(data);
    }

    // Expected length: from the 96/97 object, else undo the enlargement the
    // host applied for the reply's objects (exact unless replies are
    // enciphered, where a multiple of 8 is assumed).
    if (expected) {
        uint32_t ne = 0;
        for (uint8_t b : expected->value)
            ne = (ne << 8) | b;
        const uint32_t wildcard = expected->value.size() <= 1 ? 256u : 65536u;
        plain.hasLe = true;
        plain.ne = ne ? ne : wildcard;
    } else if (wire.hasLe) {
        uint32_t ne = wire.ne;
        if (ne != 256 && ne != 65536) {
            if (ex.replyMac && ne > 10)
                ne -= 10;
            if (sm.encryptReplies && ne > 11)
                ne = ((ne - 3) & ~7u) - 8;
            if (ne == 0)
                ne = 1;
        }
        plain.hasLe = true;
        plain.ne = ne;
    }
    plain.extended = wire.extended;
    plain.apduCase = plain.data.empty() ? (plain.hasLe ? 2 : 1) : (plain.hasLe ? 4 : 3);
    return SW::OK;
}

Bytes CardSecureMessaging::wrap(const SmState& sm, const Exchange& ex, const Bytes& data, uint16_t sw)
{
    const bool success = sw == SW::OK || (sw >> 8) == 0x62 || (sw >> 8) == 0x63;
    Bytes out;
    if (success && (!data.empty() || ex.replyMac)) {
        Bytes dobj;
        if (sm.encryptReplies) {
            Bytes cipher = SmCrypto::cbcEncrypt(sm.keys[2], SmCrypto::padIso(data));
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
    for (unsigned i = 0; i < 4; ++i)
        m_keys[i].assign(keys + i * keyLen, keys + (i + 1) * keyLen);
    m_keyLen = keyLen;
    m_ivFromChallenge = ivFromChallenge;
}

Bytes HostSecureMessaging::wrap(const Bytes& cmd, int apduCase)
{
    if (m_mode == 0)
        return cmd;
    if (cmd.size() < 4)
        throw CNSLib::SecureMessagingError();
    if (cmd.size() == 4 && !(cmd[0] == 0x00 && (cmd[1] == 0x20 || cmd[1] == 0x2C)))
        return cmd;
    if (m_keyLen == 0)
        throw CNSLib::SecureMessagingError();

    const uint8_t cla = uint8_t(cmd[0] | 0x0C);
    const Bytes header{cla, cmd[1], cmd[2], cmd[3], 0, 0, 0, 0};
    size_t dataLen = cmd.size() > 7 ? (size_t(cmd[5]) << 8 | cmd[6]) : 0;
    if (dataLen && 7 + dataLen > cmd.size())
        throw CNSLib::SecureMessagingError();
    const Bytes data(cmd.begin() + (dataLen ? 7 : 0), cmd.begin() + (dataLen ? 7 + dataLen : 0));
    if (m_mode & 0x08)
        m_header = header;

    std::vector<Bytes> macParts;
    if (m_mode & 0x02) {
        if (m_challenge.size() % 8)
            throw CNSLib::SecureMessagingError();
        macParts.push_back(m_challenge);
        macParts.push_back(header);
    }

    Bytes body;
    if (m_mode & 0x01) {
        const bool useChallenge = m_ivFromChallenge && m_challenge.size() >= 8;
        Bytes cipher = SmCrypto::cbcEncrypt(m_keys[0], SmCrypto::padIso(data),
                                            useChallenge ? m_challenge.data() : nullptr);
        if (useChallenge)
            std::copy(cipher.end() - 8, cipher.end(), m_challenge.begin());
        body.push_back(0x87);
        appendSmLength(body, cipher.size() + 1);
        body.push_back(0x01);
        body.insert(body.end(), cipher.begin(), cipher.end());
    } else if ((m_mode & 0x02) && (apduCase == 3 || apduCase == 4 || (m_mode & 0x50))) {
        body.push_back(0x81);
        appendSmLength(body, data.size());
        body.insert(body.end(), data.begin(), data.end());
    } else {
        body = data;
    }
    if ((m_mode & 0x02) && !body.empty())
        macParts.push_back(body);

    bool hasLe = apduCase == 2 || apduCase == 4;
    uint32_t le = 0;
    if (hasLe) {
        if (cmd.size() < 2)
            throw CNSLib::SecureMessagingError();
        const size_t at = apduCase == 2 ? 5 : cmd.size() - 2;
        if (at + 2 > cmd.size())
            throw CNSLib::SecureMessagingError();
        le = (uint32_t(cmd[at]) << 8) | cmd[at + 1];
        if (m_cie == 1 && (m_mode & 0x03)) {
            Bytes expected{0x96};
            if (le <= 256) {
                expected.push_back(0x01);
                expected.push_back(uint8_t(le));
            } else {
                expected.push_back(0x02);
                expected.push_back(uint8_t(le >> 8));
                expected.push_back(uint8_t(le));
            }
            body.insert(body.end(), expected.begin(), expected.end());
            if (m_mode & 0x02)
                macParts.push_back(expected);
            le = le > 240 ? 0 : 256;
        } else if (le != 0 && le != 256) {
            if (m_mode & 0x04)
                le = ((le + 8) & ~7u) + 3;
            if (m_mode & 0x08)
                le += 10;
        }
    }
    if (m_mode & 0x02) {
        Bytes mac = SmCrypto::retailMac(m_keys[1], macParts);
        body.push_back(0x8E);
        body.push_back(0x08);
        body.insert(body.end(), mac.begin(), mac.end());
    }
    if (body.size() > 0xFFFF)
        throw CNSLib::SecureMessagingBufferTooSmallError();

    Bytes out{cla, cmd[1], cmd[2], cmd[3], 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    if (hasLe) {
        out.push_back(uint8_t(le >> 8));
        out.push_back(uint8_t(le));
    }
    return out;
}

Bytes HostSecureMessaging::unwrap(const Bytes& reply)
{
    if (m_mode == 0 || reply.size() <= 2)
        return reply;
    const uint8_t want = (m_mode & 0x04) ? 0x87 : 0x81;
    const size_t end = reply.size() - 2;
    if (reply[0] != want)
        throw CNSLib::SecureMessagingError();
    size_t pos = 1, len = 0;
    if (!readSmLength(reply, pos, len) || pos + len > end)
        throw CNSLib::SecureMessagingError();
    const Bytes dobj(reply.begin(), reply.begin() + pos + len);
    Bytes value(reply.begin() + pos, reply.begin() + pos + len);
    pos += len;
    if (m_mode & 0x08) {
        if (pos + 10 > end || reply[pos] != 0x8E || reply[pos + 1] != 8)
            throw CNSLib::SecureMessagingError();
        const Bytes mac(reply.begin() + pos + 2, reply.begin() + pos + 10);
        if (SmCrypto::retailMac(m_keys[3], {m_random, m_header, dobj}) != mac)
            throw CNSLib::SecureMessagingError();
    }
    Bytes data;
    if (want == 0x87) {
        if (value.empty() || value[0] != 0x01)
            throw CNSLib::SecureMessagingError();
        Bytes cipher(value.begin() + 1, value.end());
        if (!cipher.empty()) {
            if (cipher.size() % 8)
                throw CNSLib::SecureMessagingError();
            data = SmCrypto::cbcDecrypt(m_keys[2], cipher);
            if (!SmCrypto::unpadIso(data))
                throw CNSLib::SecureMessagingError();
        }
    } else {
        data = std::move(value);
    }
    data.push_back(reply[end]);
    data.push_back(reply[end + 1]);
    return data;
}

}  // namespace CardSim
