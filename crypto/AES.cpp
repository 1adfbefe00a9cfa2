/*
 * Wraps OpenSSL's EVP AES ciphers for block-aligned ECB and CBC without padding. It holds a copy
 * of a 16-, 24- or 32-byte key, which the destructor wipes. All four public methods funnel into
 * Run. Run checks the length and pointers, picks the cipher from the key length, and for CBC
 * writes the chaining value back into the caller's iv, so that chained calls continue one stream.
 */
#include "crypto/AES.h"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/OpenSslGuard.h"
#include "platform/ckExcept.h"

AES::AES(const unsigned char* key, unsigned int keyLength) : m_key{}, m_keyLength(keyLength)
{
    // Any other length, such as 20, throws before anything is copied.
    if (key == nullptr || (keyLength != 16 && keyLength != 24 && keyLength != 32))
        throw ckeKeySizeRange();
    std::memcpy(m_key, key, keyLength);
}

AES::~AES()
{
    // OPENSSL_cleanse wipes the key in a way the compiler does not optimise out, unlike a plain
    // memset.
    OPENSSL_cleanse(m_key, sizeof m_key);
}

void AES::EncryptECB(const unsigned char* input, unsigned long length, unsigned char* output) const
{
    Run(false, true, nullptr, input, length, output);
}

void AES::DecryptECB(const unsigned char* input, unsigned long length, unsigned char* output) const
{
    Run(false, false, nullptr, input, length, output);
}

void AES::EncryptCBC(unsigned char* iv, const unsigned char* input, unsigned long length, unsigned char* output) const
{
    Run(true, true, iv, input, length, output);
}

void AES::DecryptCBC(unsigned char* iv, const unsigned char* input, unsigned long length, unsigned char* output) const
{
    Run(true, false, iv, input, length, output);
}

void AES::Run(bool cbc, bool encrypt, unsigned char* iv,
              const unsigned char* input, unsigned long length, unsigned char* output) const
{
    // The exception depends on the direction: 20 bytes gives ckeDataLenRange when encrypting and
    // ckeEncryptedDataLenRange when decrypting. The INT_MAX bound exists because the length is
    // passed to OpenSSL as an int.
    if (length % kBlockSize != 0 || length > static_cast<unsigned long>(INT_MAX)) {
        if (encrypt)
            throw ckeDataLenRange();
        throw ckeEncryptedDataLenRange();
    }
    // Zero length returns before the pointer checks, so null buffers are accepted and iv is left
    // untouched.
    if (length == 0)
        return;
    if (input == nullptr || output == nullptr || (cbc && iv == nullptr))
        throw ckeArgumentsBad();

    const EVP_CIPHER* cipher = nullptr;
    switch (m_keyLength) {
    case 16: cipher = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb(); break;
    case 24: cipher = cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb(); break;
    // default handles 32, since the constructor only allows 16, 24 or 32.
    default: cipher = cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb(); break;
    }

    // In-place decryption overwrites the last ciphertext block, which is the
    // next chaining value, so take it first.
    unsigned char nextIv[kBlockSize];
    if (cbc && !encrypt)
        std::memcpy(nextIv, input + length - kBlockSize, kBlockSize);

    const bool ok = CryptoInternal::CipherUnpadded(cipher, m_key, cbc ? iv : nullptr, encrypt, input,
                                                   static_cast<int>(length), output);
    if (!ok)
        throw ckeGeneralError();
    if (cbc)
        std::memcpy(iv, encrypt ? output + length - kBlockSize : nextIv, kBlockSize);
}
