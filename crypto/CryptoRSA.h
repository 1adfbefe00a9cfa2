// The token's software RSA key pair. Its public half is handed to the PIN
// dialog, which encrypts tickets under it (PKCS#1 v1.5); Decrypt recovers them.
#pragma once

#include <vector>

struct evp_pkey_st; // OpenSSL's EVP_PKEY

namespace CryptoServices {
class CCryptoRSA;
}

namespace qor_test {
bool LoadRsaKey(CryptoServices::CCryptoRSA& rsa, const unsigned char* der, unsigned long length);
}

namespace CryptoServices {

class CCryptoRSA {
public:
    // Sizes GenKey accepts. The upper bound is what the login records can
    // carry (a 1024-byte modulus).
    static constexpr unsigned int kMinBits = 512;
    static constexpr unsigned int kMaxBits = 8192;

    CCryptoRSA();
    virtual ~CCryptoRSA();
    CCryptoRSA(const CCryptoRSA&) = delete;
    CCryptoRSA& operator=(const CCryptoRSA&) = delete;

    // Generates a new key pair of that many bits, public exponent 65537,
    // replacing any earlier one. Bits outside kMinBits..kMaxBits:
    // ckeKeySizeRange; a generation failure: ckeGeneralError.
    void GenKey(unsigned int bits);

    // Write the modulus / public exponent big-endian, without leading zero
    // bytes, and set *len to the bytes written. With a null out or an *len
    // smaller than needed, *len is set to the size needed and
    // ckeBufferTooSmall is thrown. Null len: ckeArgumentsBad. No key yet:
    // ckeGeneralError.
    void GetModulus(unsigned char* out, unsigned int* len) const;
    void GetPubExp(unsigned char* out, unsigned int* len) const;

    // Decrypts *len bytes at data in place with the private key and removes
    // the PKCS#1 v1.5 encryption padding; *len becomes the message length.
    // Input longer than the modulus, or empty: ckeEncryptedDataLenRange.
    // Input that is not a valid PKCS#1 v1.5 encryption under this key:
    // ckeEncryptedDataInvalid. Null data or len: ckeArgumentsBad. No key
    // yet: ckeGeneralError. On every failure data and *len are unchanged.
    void Decrypt(unsigned char* data, unsigned long* len) const;

private:
    friend bool qor_test::LoadRsaKey(CCryptoRSA&, const unsigned char*, unsigned long);
    // Takes the key over (freed here on failure), replacing the one held.
    void Adopt(evp_pkey_st* key);

    evp_pkey_st* m_key;
    std::vector<unsigned char> m_modulus;
    std::vector<unsigned char> m_pubExp;
};

} // namespace CryptoServices
