// Secure messaging of the simulated card, and a host side to drive it.
//
// Wire format (both directions): data objects 87 (padding indicator 01 and
// a triple-DES CBC cryptogram of the data padded with 80 00..), 81 (plain
// value), 96 (expected length), 8E (8-byte MAC). Lengths are one byte up to
// 254, else FF and two bytes. The command MAC is a retail MAC (single DES
// CBC, the whole key on the last block) over the card challenge, the header
// block CLA INS P1 P2 00 00 00 00 and each data object, every part padded
// with zeros on its own; the reply MAC covers the host random, the same
// header block and the reply's data object. No send-sequence counter.
//
// Written against the wire format alone (OpenSSL's DES), so that it checks
// the module's own secure messaging instead of mirroring it.
#pragma once

#include "cardsim/CardState.h"

#include <cstdint>
#include <vector>

namespace CardSim {

namespace SmCrypto {
// One 8-byte block; the key is 8 (single DES), 16 (two-key) or 24 bytes.
void encryptBlock(const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out);
void decryptBlock(const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out);
// CBC over whole blocks; iv may be null (zeros).
Bytes cbc(const Bytes& key, const Bytes& data, const uint8_t* iv, bool encrypt);
inline Bytes cbcEncrypt(const Bytes& key, const Bytes& data, const uint8_t* iv = nullptr)
{
    return cbc(key, data, iv, true);
}
// Retail MAC over the parts, each padded with zeros to a multiple of 8.
Bytes retailMac(const Bytes& key, const std::vector<Bytes>& parts);
Bytes padIso(const Bytes& data);  // 80 then zeros to a multiple of 8
// Removes 80 00.. padding; false when there is no 80 marker.
bool unpadIso(Bytes& data);
}  // namespace SmCrypto

void appendSmLength(Bytes& out, size_t len);

// The card's half: unwraps commands, wraps replies.
class CardSecureMessaging {
public:
    static bool isWrapped(uint8_t cla) { return (cla & 0x0C) == 0x0C; }

    // What an unwrapped command leaves for wrapping its reply.
    struct Exchange {
        bool wrapped = false;
        Bytes header;  // CLA INS P1 P2 00 00 00 00 as received
        bool replyMac = false;
        Bytes random;
        // The command's protection: CnsLayout::kSmEnciphered for data in a
        // cryptogram, kSmMac for a checked command MAC.
        uint8_t protection = 0;
        bool encipherReply = false;  // reply data in an 87 object instead of 81
    };

    // Unwraps a received command into its plain form. Returns 0x9000 or
    // the status word to answer (6987 missing objects, 6988 bad objects).
    // secretReply: the card sends this command's reply data enciphered
    // whatever the state's setting.
    static uint16_t unwrap(SmState& sm, const Command& wire, Command& plain, Exchange& ex, bool secretReply = false);
    // Wraps the reply of a command that came wrapped.
    static Bytes wrap(const SmState& sm, const Exchange& ex, const Bytes& data, uint16_t sw);
};

// The host's half of wrapping a command, written apart from the module's
// own so that tests can build commands the module would not. Failures throw
// CNSLib::SecureMessagingError or CNSLib::SecureMessagingBufferTooSmallError.
class HostSecureMessaging {
public:
    // Four keys of keyLen (16 or 24) bytes each, read only once the length is good.
    void setKeys(const uint8_t* keys, unsigned keyLen, bool ivFromChallenge);
    void setChallenge(const Bytes& challenge) { m_challenge = challenge; }
    void setMode(uint8_t mode) { m_mode = mode; }

    // Command in the extended layout and its ISO case (1-4); modes 01
    // (enciphered data) and 02 (command MAC).
    Bytes wrap(const Bytes& command, int apduCase);

private:
    Bytes m_keys[4];
    unsigned m_keyLen = 0;
    bool m_ivFromChallenge = false;
    Bytes m_challenge;
    uint8_t m_mode = 0;
};

}  // namespace CardSim
