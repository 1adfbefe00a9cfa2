// Secure-messaging wire rules written out independently of the module, on
// OpenSSL's EVP triple-DES: the retail MAC (ISO/IEC 9797-1 MAC algorithm 3),
// the 87 cryptogram with its padding indicator, the 81 plain object and the
// expected-length enlargement. Tests compare the module's output with these.
#pragma once

#include <vector>

namespace SmRef {

using Bytes = std::vector<unsigned char>;

// One DES-family block operation; an 8-byte key is single DES, 16 two-key
// and 24 three-key triple DES.
Bytes Block(const Bytes& key, const Bytes& block, bool encrypt);
// CBC over data whose length is a multiple of 8.
Bytes Cbc(const Bytes& key, const Bytes& data, const Bytes& iv, bool encrypt);
// Each part zero-padded to a multiple of 8 on its own, then CBC with single
// DES under the first 8 key bytes, the final block under the whole key.
Bytes RetailMac(const Bytes& key, const std::vector<Bytes>& parts);
// data 80 00.. to the next multiple of 8 (always at least one byte added).
Bytes IsoPad(const Bytes& data);
// Object length: 0-254 one byte, else FF hi lo.
Bytes Len(unsigned n);
Bytes Cat(std::initializer_list<Bytes> parts);

struct Keys {
    Bytes enc, mac, dec, rmac;
    unsigned len = 16;
    static Keys Make(unsigned len);  // four distinct keys of len bytes
    Bytes block() const;             // as SetMasterKeys takes them
};

// The module's command layout: header, then 00 Lc Lc data, then Le Le.
Bytes Command(const Bytes& header4, const Bytes& data, bool withLe, unsigned le);

// A protected command (CNS profile: the expected length is not carried in
// the body). iv: the initial value for the cryptogram (zeros when empty).
Bytes WrapCommand(unsigned char mode, const Keys& keys, const Bytes& challenge, const Bytes& header4,
                  const Bytes& data, int apduCase, unsigned le, const Bytes& iv = Bytes());
// A protected reply for a command with this header (CLA already |0C).
Bytes WrapReply(unsigned char mode, const Keys& keys, const Bytes& random, const Bytes& header4,
                const Bytes& data, unsigned short sw);

}  // namespace SmRef
