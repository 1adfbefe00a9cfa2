// Secure messaging of one reader talker: wraps command APDUs into the
// protected form (87 cryptogram with padding indicator, 81 plain value,
// 96 expected length, 8E checksum) and unwraps protected replies.
//
// The command MAC is chained from the card challenge, the reply MAC from the
// host random; both are the retail MAC (single-DES CBC under the first key,
// the final block under the whole two- or three-key triple-DES key). There is
// no send-sequence counter. One exchange at a time: the reply is checked
// against the header saved while wrapping its command.
#pragma once

namespace CNSLib {

class CNSSM {
public:
    // Mode bits.
    enum : unsigned char {
        kEncryptCommand = 0x01,
        kCommandMac = 0x02,
        kEncryptedReply = 0x04,
        kReplyMac = 0x08,
        kEmpty81 = 0x10,
        kEmpty81Alt = 0x40,
    };
    // Block-cipher operations of des_CBC.
    enum { kMacPart = 1, kMacFinal = 2, kEncrypt = 3, kDecrypt = 4 };

    static const unsigned int kMaxChallenge = 128;
    static const unsigned int kMaxBody = 65535;

    CNSSM();
    ~CNSSM();
    CNSSM(const CNSSM&) = default;
    CNSSM& operator=(const CNSSM&) = default;

    void SetSMMode(unsigned char mode) { m_smMode = mode; }
    unsigned char GetSMMode() const { return m_smMode; }
    // true (the CNS profile) keeps the expected length out of the protected body.
    void SetCnsCieMode(bool cns) { m_cieMode = cns ? 0 : 1; }

    // Four keys of keyLen bytes (16 or 24): command encryption, command MAC,
    // reply decryption, reply MAC. Throws SecureMessagingError for any other
    // length, changing nothing.
    void SetMasterKeys(const unsigned char* keys, unsigned int keyLen, bool ivFromChallenge);
    // At most 128 bytes each (SecureMessagingError beyond).
    void SetChallenge(const unsigned char* data, unsigned int len);
    void SetRandom(const unsigned char* data, unsigned int len);

    // True when EncryptApdu would send this command unchanged.
    bool PassesThrough(const unsigned char* apdu, unsigned int apduLen) const;

    // Wraps a command given in the extended layout (CLA INS P1 P2 [00 Lc Lc
    // data] [Le Le], or CLA INS P1 P2 00 Le Le); apduCase is its ISO case
    // (1-4). *outLen: capacity in, length out. The protected command is always
    // in the extended layout: CLA|0C INS P1 P2 00 L L body [Le Le].
    void EncryptApdu(const unsigned char* apdu, unsigned int apduLen, unsigned char* out, unsigned int* outLen,
                     unsigned char apduCase);
    // Unwraps a reply (status word last) into data and status word.
    // *outLen: capacity in, length out. apduCase is not needed.
    void DecryptApdu(unsigned char apduCase, const unsigned char* reply, unsigned int replyLen, unsigned char* out,
                     unsigned int* outLen);

    // CBC worker: operations kMacPart/kMacFinal compute a MAC into iv and leave
    // the data alone (zero padding); kEncrypt/kDecrypt work in place under the
    // whole key (80 00.. padding when pad is set, which writes one block past
    // len when len is a multiple of 8: the caller leaves room). iv, when given,
    // is the starting chaining value and receives the final one.
    void des_CBC(int op, const unsigned char* key, unsigned char keyLen, unsigned char* data, unsigned int len,
                 bool pad, unsigned char* iv);
    // ECB in place: op kEncrypt enciphers, any other deciphers; single DES for
    // an 8-byte key, two-key triple DES for 16, three-key otherwise.
    void des_ECB(int op, const unsigned char* key, unsigned char keyLen, unsigned char* data, unsigned int len);

    // Read-only views for diagnostics and tests.
    const unsigned char* LastMac() const { return m_mac; }
    unsigned char KeyLength() const { return m_keyLen; }

private:
    unsigned char m_cmdEncKey[24];
    unsigned char m_cmdMacKey[24];
    unsigned char m_respDecKey[24];
    unsigned char m_respMacKey[24];
    unsigned char m_keyLen;
    unsigned char m_mac[8];
    unsigned char m_header[8];
    unsigned char m_challenge[kMaxChallenge];
    unsigned char m_challengeLen;
    unsigned char m_random[kMaxChallenge];
    unsigned char m_randomLen;
    unsigned char m_smMode;
    bool m_ivFromChallenge;
    unsigned char m_cieMode;
    // Whether the last command went out wrapped (its reply then owes a MAC).
    bool m_lastWrapped;
};

// Byte helpers of the secure-messaging coding.
void memxor8(unsigned char* a, const unsigned char* b);
inline unsigned char LoByteOfInt(unsigned int v) { return static_cast<unsigned char>(v & 0xFF); }
inline unsigned char SecByteOfInt(unsigned int v) { return static_cast<unsigned char>((v >> 8) & 0xFF); }
// Object lengths: 0-254 in one byte, otherwise FF and two bytes high first.
// The readers trust the caller to have checked that the bytes are there.
unsigned short stlv_getLength(const unsigned char* p);
unsigned int stlv_getLengthBytes(const unsigned char* p);
const unsigned char* stlv_skipLength(const unsigned char* p);

}  // namespace CNSLib
