// AES in ECB and CBC mode with a 16-, 24- or 32-byte key, no padding.
//
// Lengths are byte counts and must be multiples of 16; any other length is
// refused before anything is written (ckeDataLenRange when encrypting,
// ckeEncryptedDataLenRange when decrypting). Length 0 does nothing. input
// and output may be the same buffer. A null pointer with a non-zero length
// throws ckeArgumentsBad.
#pragma once

#include <cstddef>

class AES {
public:
    static constexpr unsigned int kBlockSize = 16;

    // Keeps a copy of the key, wiped on destruction. A key length other than
    // 16, 24 or 32, or a null key, throws ckeKeySizeRange.
    AES(const unsigned char* key, unsigned int keyLength);
    ~AES();
    AES(const AES&) = delete;
    AES& operator=(const AES&) = delete;

    void EncryptECB(const unsigned char* input, unsigned long length, unsigned char* output) const;
    void DecryptECB(const unsigned char* input, unsigned long length, unsigned char* output) const;

    // iv holds 16 bytes. On return it holds the chaining value for the data
    // that follows (the last ciphertext block), so a message may be processed
    // in several calls; it is left unchanged when the call is refused.
    void EncryptCBC(unsigned char* iv, const unsigned char* input, unsigned long length, unsigned char* output) const;
    void DecryptCBC(unsigned char* iv, const unsigned char* input, unsigned long length, unsigned char* output) const;

private:
    void Run(bool cbc, bool encrypt, unsigned char* iv,
             const unsigned char* input, unsigned long length, unsigned char* output) const;

    unsigned char m_key[32];
    unsigned int m_keyLength;
};
