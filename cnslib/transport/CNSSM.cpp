/*
 * Wraps command APDUs into protected form and unwraps protected replies using triple-DES
 * encryption and retail MACs. The expected call order is SetMasterKeys, then SetChallenge and
 * SetRandom, then SetSMMode, all before EncryptApdu. EncryptApdu chains its MAC over the
 * challenge, the padded header, the body and any 96 object. It saves the header and sets
 * m_lastWrapped, both of which the following DecryptApdu relies on. DecryptApdu checks the reply
 * MAC over the random, that saved header and the first object, then decrypts and strips the
 * padding. All cipher work goes through des_CBC and BlockCipher.
 */
#include "cnslib/transport/CNSSM.h"

#include <cstring>
#include <optional>
#include <vector>

#include "cnslib/apdu/CNSErrors.h"
#include "crypto/DesContext.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"

namespace CNSLib {

namespace {

// Plain text of commands and replies (PINs, keys) lives only in WipedBytes,
// so it does not outlive the call.
void AppendLength(WipedBytes& out, unsigned int len)
{
    // Values of 255 and above take the long form because a first byte of FF marks it. For example,
    // 200 gives C8 and 300 gives FF 01 2C.
    if (len <= 254) {
        out.push_back(static_cast<unsigned char>(len));
    } else {
        out.push_back(0xFF);
        out.push_back(SecByteOfInt(len));
        out.push_back(LoByteOfInt(len));
    }
}

}  // namespace

void memxor8(unsigned char* a, const unsigned char* b)
{
    // XORs b into a in place. Both must hold at least eight bytes.
    for (int i = 0; i < 8; ++i)
        a[i] ^= b[i];
}

unsigned short stlv_getLength(const unsigned char* p)
{
    // Decodes the long form with the high byte first, so FF 01 2C gives 300.
    if (p[0] == 0xFF)
        return static_cast<unsigned short>((p[1] << 8) | p[2]);
    return p[0];
}

unsigned int stlv_getLengthBytes(const unsigned char* p)
{
    return p[0] == 0xFF ? 3 : 1;
}

const unsigned char* stlv_skipLength(const unsigned char* p)
{
    return p + stlv_getLengthBytes(p);
}

// The challenge and random lengths default to 8 over zeroed buffers. A MAC computed before
// SetChallenge or SetRandom therefore chains over eight zero bytes.
CNSSM::CNSSM()
    : m_keyLen(24), m_challengeLen(8), m_randomLen(8), m_smMode(0), m_ivFromChallenge(false), m_cieMode(0),
      m_lastWrapped(false)
{
    std::memset(m_cmdEncKey, 0, sizeof m_cmdEncKey);
    std::memset(m_cmdMacKey, 0, sizeof m_cmdMacKey);
    std::memset(m_respDecKey, 0, sizeof m_respDecKey);
    std::memset(m_respMacKey, 0, sizeof m_respMacKey);
    std::memset(m_mac, 0, sizeof m_mac);
    std::memset(m_header, 0, sizeof m_header);
    std::memset(m_challenge, 0, sizeof m_challenge);
    std::memset(m_random, 0, sizeof m_random);
}

CNSSM::~CNSSM()
{
    // Only the four keys are wiped when the object is destroyed.
    WipeBytes(m_cmdEncKey);
    WipeBytes(m_cmdMacKey);
    WipeBytes(m_respDecKey);
    WipeBytes(m_respMacKey);
}

void CNSSM::SetMasterKeys(const unsigned char* keys, unsigned int keyLen, bool ivFromChallenge)
{
    // keys must hold four keys back to back: 64 bytes for 16-byte keys or 96 bytes for 24-byte
    // keys.
    if (keyLen != 16 && keyLen != 24)
        throw SecureMessagingError();
    if (keys == nullptr)
        throw InvalidParametersError();
    m_keyLen = static_cast<unsigned char>(keyLen);
    // With 16-byte keys the slices are bytes 0-15, 16-31, 32-47 and 48-63.
    std::memcpy(m_cmdEncKey, keys, keyLen);
    std::memcpy(m_cmdMacKey, keys + keyLen, keyLen);
    std::memcpy(m_respDecKey, keys + 2 * keyLen, keyLen);
    std::memcpy(m_respMacKey, keys + 3 * keyLen, keyLen);
    // The MAC chain is reset so the new keys start from a zero value.
    std::memset(m_mac, 0, sizeof m_mac);
    m_ivFromChallenge = ivFromChallenge;
}

namespace {

// The card's challenge or the host's random, kept for the MAC and IV of the
// next command.
void StoreFresh(unsigned char (&to)[CNSSM::kMaxChallenge], unsigned char& toLen,
                const unsigned char* data, unsigned int len)
{
    // The bound of 128 fits both the buffer and the unsigned char length.
    if (len > CNSSM::kMaxChallenge)
        throw SecureMessagingError();
    if (data == nullptr && len != 0)
        throw InvalidParametersError();
    if (len != 0)
        std::memcpy(to, data, len);
    toLen = static_cast<unsigned char>(len);
}

}  // namespace

void CNSSM::SetChallenge(const unsigned char* data, unsigned int len)
{
    StoreFresh(m_challenge, m_challengeLen, data, len);
}

void CNSSM::SetRandom(const unsigned char* data, unsigned int len)
{
    StoreFresh(m_random, m_randomLen, data, len);
}

namespace {

// A key made ready once per key and direction for a whole operation, so the
// schedule is built once rather than for every block. The crypto layer's
// failures are this library's.
class BlockCipher {
public:
    // Any length other than 16 or 24 is run as 8, meaning single DES. des_CBC uses this to build
    // the single-DES MAC chain from the first key half.
    BlockCipher(const unsigned char* key, unsigned char keyLen, bool encrypt)
    try : m_des(key, keyLen == 16 || keyLen == 24 ? keyLen : 8, encrypt) {
    } catch (const ckExcept&) {
        throw FailureError();
    }
    void run(unsigned char* block, unsigned int len)
    {
        try {
            m_des.run(block, len, block);
        } catch (const ckExcept&) {
            throw FailureError();
        }
    }

private:
    DesContext m_des;
};

}  // namespace

void CNSSM::des_CBC(int op, const unsigned char* key, unsigned char keyLen, unsigned char* data, unsigned int len,
                    bool pad, unsigned char* iv)
{
    // Input without padding must already be whole blocks.
    if (!pad && len % 8 != 0)
        throw SecureMessagingError();
    const bool mac = op == kMacPart || op == kMacFinal;
    // A MAC over whole blocks gets no extra block. An 8-byte header with pad set stays one block,
    // while a 13-byte body becomes two blocks with the tail zero-filled.
    if (mac && len % 8 == 0)
        pad = false;

    unsigned char chain[8] = {0};
    if (iv != nullptr)
        std::memcpy(chain, iv, 8);

    // For example, len 13 gives 2 blocks, and len 0 with encryption padding gives 1. A MAC over 0
    // bytes gives 0 blocks and returns early, leaving iv unchanged.
    const unsigned int blocks = len / 8 + ((len % 8 != 0 || pad) ? 1 : 0);
    if (blocks == 0)
        return;
    // The MAC chain runs single DES under the first key half; only the final
    // block of kMacFinal, and every block of kEncrypt/kDecrypt, use the whole key.
    const bool chainBlocks = mac && (op == kMacPart || blocks > 1);
    const bool wholeKeyBlocks = !mac || op == kMacFinal;
    // Each key schedule is built only if some block will use it.
    std::optional<BlockCipher> single;
    std::optional<BlockCipher> whole;
    if (chainBlocks)
        single.emplace(key, 8, true);
    if (wholeKeyBlocks)
        whole.emplace(key, keyLen, op != kDecrypt);

    for (unsigned int i = 0; i < blocks; ++i) {
        const unsigned int off = i * 8;
        // avail is 0 for a padding block that lies wholly past len.
        const unsigned int avail = off < len ? len - off : 0;
        unsigned char block[8] = {0};
        if (avail >= 8) {
            std::memcpy(block, data + off, 8);
        } else {
            std::memcpy(block, data + off, avail);
            if (!mac)
                block[avail] = 0x80;
        }
        const bool last = i + 1 == blocks;
        if (op == kDecrypt) {
            // The ciphertext is kept before deciphering because it becomes the next chaining
            // value.
            unsigned char cipher[8];
            std::memcpy(cipher, block, 8);
            whole->run(block, 8);
            memxor8(block, chain);
            std::memcpy(chain, cipher, 8);
        } else {
            memxor8(block, chain);
            if (op == kEncrypt || (op == kMacFinal && last))
                whole->run(block, 8);
            else
                single->run(block, 8);
            std::memcpy(chain, block, 8);
        }
        // MAC operations never write to data, which is why DecryptApdu can pass the reply through
        // a const_cast.
        if (!mac)
            std::memcpy(data + off, block, 8);
    }
    // Writing the chain back lets consecutive kMacPart calls continue one MAC.
    if (iv != nullptr)
        std::memcpy(iv, chain, 8);
}

void CNSSM::des_ECB(int op, const unsigned char* key, unsigned char keyLen, unsigned char* data, unsigned int len)
{
    if (len % 8 != 0)
        throw SecureMessagingError();
    if (len == 0)
        return;
    // The whole buffer is processed in one call under one schedule, with no chaining.
    BlockCipher(key, keyLen, op == kEncrypt).run(data, len);
}

bool CNSSM::PassesThrough(const unsigned char* apdu, unsigned int apduLen) const
{
    if (m_smMode == 0)
        return true;
    // Only header-only commands may pass unprotected. CLA 00 commands with INS 20 or 2C are
    // wrapped even then.
    if (apduLen == 4 && apdu != nullptr) {
        const bool verifyOrReset = apdu[0] == 0x00 && (apdu[1] == 0x20 || apdu[1] == 0x2C);
        return !verifyOrReset;
    }
    return false;
}

void CNSSM::EncryptApdu(const unsigned char* apdu, unsigned int apduLen, unsigned char* out, unsigned int* outLen,
                        unsigned char apduCase)
{
    if (apdu == nullptr || out == nullptr || outLen == nullptr)
        throw InvalidParametersError();

    // This is cleared first so that any throw below leaves the command counted as unwrapped.
    m_lastWrapped = false;
    if (PassesThrough(apdu, apduLen)) {
        // If the buffer is too small, the needed size goes into *outLen and then the call throws.
        // All the buffer checks follow this pattern.
        if (apduLen > *outLen) {
            *outLen = apduLen;
            throw SecureMessagingBufferTooSmallError();
        }
        std::memmove(out, apdu, apduLen);
        *outLen = apduLen;
        return;
    }

    // Only the extended layout is understood; a command whose lengths do not
    // add up is refused rather than read past its end.
    unsigned int dataLen = 0;
    bool layoutOk = false;
    switch (apduCase) {
    case 1:
        layoutOk = apduLen == 4;
        break;
    case 2:
        layoutOk = apduLen == 7 && apdu[4] == 0;
        break;
    case 3:
    case 4:
        // Lc is read from bytes 5-6. For case 4 with Lc 0x0010 the length must be 7 + 16 + 2 = 25.
        if (apduLen >= 7 && apdu[4] == 0) {
            dataLen = (static_cast<unsigned int>(apdu[5]) << 8) | apdu[6];
            layoutOk = apduLen == 7 + dataLen + (apduCase == 4 ? 2u : 0u);
        }
        break;
    default:
        break;
    }
    if (!layoutOk)
        throw SecureMessagingError();
    // In cases 1 and 2 dataLen stays 0, so nothing is read through this pointer.
    const unsigned char* data = apdu + 7;
    const bool withMac = (m_smMode & kCommandMac) != 0;
    const bool withLe = apduCase == 2 || apduCase == 4;

    std::memset(m_mac, 0, sizeof m_mac);
    // The header is zero-filled to eight bytes so it forms exactly one MAC block.
    unsigned char header[8] = {static_cast<unsigned char>(apdu[0] | 0x0C), apdu[1], apdu[2], apdu[3], 0, 0, 0, 0};
    // The header is saved only when a reply MAC is expected, because DecryptApdu chains over it.
    if (m_smMode & kReplyMac)
        std::memcpy(m_header, header, sizeof header);

    if (withMac) {
        // The challenge goes in unpadded, so its length must be a multiple of 8 or des_CBC throws.
        des_CBC(kMacPart, m_cmdMacKey, m_keyLen, m_challenge, m_challengeLen, false, m_mac);
        // The header is the final MAC block only when nothing follows it. For example, case 1 with
        // no encryption or 81 flags closes the MAC on the header itself.
        const bool more = (m_smMode & (kEncryptCommand | kEmpty81 | kEmpty81Alt)) != 0 || apduCase == 3 ||
                          apduCase == 4 || (apduCase == 2 && m_cieMode == 1);
        des_CBC(more ? kMacPart : kMacFinal, m_cmdMacKey, m_keyLen, header, sizeof header, true, m_mac);
    }

    // Reserved once for the common case; a reallocation wipes what it leaves.
    WipedBytes body;
    body.reserve(dataLen + 48);
    if (m_smMode & kEncryptCommand) {
        // At least one padding byte is always added: 16 data bytes give 24, and 0 give 8.
        const unsigned int padded = (dataLen / 8 + 1) * 8;
        // The five extra bytes are the 87 tag, a three-byte length and the 01 indicator.
        if (padded + 5 > kMaxBody) {
            *outLen = 7 + padded + 5 + (withLe ? 2 : 0);
            throw SecureMessagingBufferTooSmallError();
        }
        WipedBytes crypt(padded);
        if (dataLen != 0)
            std::memcpy(crypt.data(), data, dataLen);
        crypt[dataLen] = 0x80;
        // Padding is already in place, so pad is false. When the IV comes from the challenge,
        // des_CBC also writes the last cipher block back over the first eight challenge bytes.
        des_CBC(kEncrypt, m_cmdEncKey, m_keyLen, crypt.data(), padded, false,
                m_ivFromChallenge ? m_challenge : nullptr);
        body.push_back(0x87);
        // The length counts the indicator byte, so 16 data bytes give a length of 25.
        AppendLength(body, padded + 1);
        body.push_back(0x01);
        body.insert(body.end(), crypt.begin(), crypt.end());
    } else if (withMac && (apduCase == 3 || apduCase == 4 || (m_smMode & (kEmpty81 | kEmpty81Alt)))) {
        body.push_back(0x81);
        AppendLength(body, dataLen);
        body.insert(body.end(), data, data + dataLen);
    } else {
        body.assign(data, data + dataLen);
    }

    // In CIE mode with Le, the MAC stays open so that the 96 object becomes its final block.
    if (withMac && !body.empty()) {
        const bool open = m_cieMode != 0 && withLe;
        des_CBC(open ? kMacPart : kMacFinal, m_cmdMacKey, m_keyLen, body.data(), body.size(), true, m_mac);
    }

    unsigned int le = 0;
    if (withLe) {
        le = apduCase == 2 ? ((static_cast<unsigned int>(apdu[5]) << 8) | apdu[6])
                           : ((static_cast<unsigned int>(apdu[apduLen - 2]) << 8) | apdu[apduLen - 1]);
        // The 96 object carries Le in one byte up to 256, otherwise in two. For example, 300 gives
        // 96 02 01 2C. The Le actually sent is then 256 or 65536, and both encode as two bytes.
        if (m_cieMode == 1 && (m_smMode & (kEncryptCommand | kCommandMac))) {
            unsigned char obj[4] = {0x96, 0x01, LoByteOfInt(le), 0};
            unsigned int objLen = 3;
            if (le > 256) {
                obj[1] = 0x02;
                obj[2] = SecByteOfInt(le);
                obj[3] = LoByteOfInt(le);
                objLen = 4;
            }
            body.insert(body.end(), obj, obj + objLen);
            if (withMac)
                des_CBC(kMacFinal, m_cmdMacKey, m_keyLen, obj, objLen, true, m_mac);
            le = le > 240 ? 65536 : 256;
        } else if (le != 0 && le != 256) {
            if (m_smMode & kEncryptedReply)
                le = ((le + 8) & ~7u) + 3;
            if (m_smMode & kReplyMac)
                le += 10;
            if (le > 65536)
                le = 65536;
        }
    }

    if (withMac) {
        body.push_back(0x8E);
        body.push_back(0x08);
        body.insert(body.end(), m_mac, m_mac + 8);
    }

    // The body is checked against kMaxBody because its length must fit the two-byte L field.
    const unsigned int total = 7 + static_cast<unsigned int>(body.size()) + (withLe ? 2 : 0);
    if (body.size() > kMaxBody || total > *outLen) {
        *outLen = total;
        throw SecureMessagingBufferTooSmallError();
    }
    out[0] = header[0];
    out[1] = header[1];
    out[2] = header[2];
    out[3] = header[3];
    out[4] = 0x00;
    out[5] = SecByteOfInt(static_cast<unsigned int>(body.size()));
    out[6] = LoByteOfInt(static_cast<unsigned int>(body.size()));
    if (!body.empty())
        std::memcpy(out + 7, body.data(), body.size());
    if (withLe) {
        out[total - 2] = SecByteOfInt(le);
        out[total - 1] = LoByteOfInt(le);
    }
    *outLen = total;
    // This is set only after the command has been written out in full.
    m_lastWrapped = true;
}

void CNSSM::DecryptApdu(unsigned char, const unsigned char* reply, unsigned int replyLen, unsigned char* out,
                        unsigned int* outLen)
{
    if (reply == nullptr || out == nullptr || outLen == nullptr)
        throw InvalidParametersError();

    if (m_smMode == 0 || replyLen <= 2) {
        // Anyone on the link can answer a bare 90 00. After a wrapped command
        // whose reply owes a MAC only a refusal may come without one.
        if ((m_smMode & kReplyMac) && m_lastWrapped && replyLen == 2 && (reply[0] == 0x90 || reply[0] == 0x61))
            throw SecureMessagingError();
        if (replyLen > *outLen) {
            *outLen = replyLen;
            throw SecureMessagingBufferTooSmallError();
        }
        std::memmove(out, reply, replyLen);
        *outLen = replyLen;
        return;
    }

    // Every object must lie before the status word.
    const unsigned int end = replyLen - 2;
    const bool encrypted = (m_smMode & kEncryptedReply) != 0;
    // At least a tag and one length byte must come before the status word.
    if (reply[0] != (encrypted ? 0x87 : 0x81) || end < 2)
        throw SecureMessagingError();
    const unsigned int lenBytes = stlv_getLengthBytes(reply + 1);
    // The length bytes must lie before the status word before stlv_getLength reads them.
    if (1 + lenBytes > end)
        throw SecureMessagingError();
    const unsigned int valueLen = stlv_getLength(reply + 1);
    const unsigned int valueStart = 1 + lenBytes;
    // For 81 03 aa bb cc 8E 08 (eight MAC bytes) 90 00, end is 15, objEnd is 5, and 5 + 10 fits
    // within end.
    const unsigned int objEnd = valueStart + valueLen;
    if (objEnd > end)
        throw SecureMessagingError();

    const unsigned char* value = reply + valueStart;
    unsigned int dataLen = valueLen;
    if (encrypted) {
        // The padding-indicator byte must be 01, and the cryptogram after it must be whole blocks.
        if (valueLen == 0 || value[0] != 0x01)
            throw SecureMessagingError();
        ++value;
        dataLen = valueLen - 1;
        if (dataLen % 8 != 0)
            throw SecureMessagingError();
    }

    // The reply MAC chains the host random, then the saved header, then the tag, length and value
    // of the first object. The checksum must follow that object directly and is compared in
    // constant time.
    if (m_smMode & kReplyMac) {
        std::memset(m_mac, 0, sizeof m_mac);
        des_CBC(kMacPart, m_respMacKey, m_keyLen, m_random, m_randomLen, false, m_mac);
        des_CBC(kMacPart, m_respMacKey, m_keyLen, m_header, sizeof m_header, false, m_mac);
        des_CBC(kMacFinal, m_respMacKey, m_keyLen, const_cast<unsigned char*>(reply), objEnd, true, m_mac);
        if (objEnd + 10 > end || reply[objEnd] != 0x8E || reply[objEnd + 1] != 0x08 ||
            !ConstantTimeEqual(reply + objEnd + 2, m_mac, 8))
            throw SecureMessagingError();
    }

    // The plaintext is kept only in wiped storage.
    WipedBytes plain(dataLen);
    unsigned int plainLen = dataLen;
    if (dataLen != 0)
        std::memcpy(plain.data(), value, dataLen);
    if (encrypted && dataLen != 0) {
        des_CBC(kDecrypt, m_respDecKey, m_keyLen, plain.data(), dataLen, false, nullptr);
        // Trailing zeros are stripped and then a final 80 is required. For example, aa bb 80 00 00
        // 00 00 00 gives 2 data bytes.
        while (plainLen > 0 && plain[plainLen - 1] == 0x00)
            --plainLen;
        if (plainLen == 0 || plain[plainLen - 1] != 0x80)
            throw SecureMessagingError();
        --plainLen;
    }

    // The output is the recovered data followed by the reply's two status bytes.
    const unsigned int needed = plainLen + 2;
    if (needed > *outLen) {
        *outLen = needed;
        throw SecureMessagingBufferTooSmallError();
    }
    const unsigned char sw1 = reply[replyLen - 2];
    const unsigned char sw2 = reply[replyLen - 1];
    if (plainLen != 0)
        std::memmove(out, plain.data(), plainLen);
    out[needed - 2] = sw1;
    out[needed - 1] = sw2;
    *outLen = needed;
}

}  // namespace CNSLib
