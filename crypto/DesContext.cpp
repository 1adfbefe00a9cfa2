// The keyed DES context over OpenSSL's DES-EDE3 in ECB mode.
#include "crypto/DesContext.h"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/ckExcept.h"

DesContext::DesContext(const unsigned char* key, unsigned int keyLen, bool encrypt) : m_ctx(nullptr)
{
    if (key == nullptr || (keyLen != 8 && keyLen != 16 && keyLen != 24))
        throw ckeArgumentsBad();
    // Every variant runs as DES-EDE3: single DES as K,K,K and two-key triple
    // DES as K1,K2,K1. That keeps single DES in the default provider, so
    // nothing has to load OpenSSL's legacy one.
    unsigned char full[24];
    std::memcpy(full, key, 8);
    std::memcpy(full + 8, keyLen >= 16 ? key + 8 : key, 8);
    std::memcpy(full + 16, keyLen == 24 ? key + 16 : key, 8);
    // Failures become exceptions; nothing is left on the caller's error queue.
    ERR_set_mark();
    m_ctx = EVP_CIPHER_CTX_new();
    const bool ok = m_ctx != nullptr &&
                    EVP_CipherInit_ex(m_ctx, EVP_des_ede3_ecb(), nullptr, full, nullptr, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(m_ctx, 0) == 1;
    OPENSSL_cleanse(full, sizeof full);
    ERR_pop_to_mark();
    if (!ok) {
        EVP_CIPHER_CTX_free(m_ctx);
        throw ckeGeneralError();
    }
}

DesContext::~DesContext()
{
    EVP_CIPHER_CTX_free(m_ctx);  // clears the key schedule
}

void DesContext::run(const unsigned char* input, unsigned int length, unsigned char* output)
{
    if (length % 8 != 0 || length > static_cast<unsigned int>(INT_MAX))
        throw ckeDataLenRange();
    if (length == 0)
        return;
    if (input == nullptr || output == nullptr)
        throw ckeArgumentsBad();
    int written = 0;
    ERR_set_mark();
    const bool ok = EVP_CipherUpdate(m_ctx, output, &written, input, static_cast<int>(length)) == 1 &&
                    written == static_cast<int>(length);
    ERR_pop_to_mark();
    if (!ok)
        throw ckeGeneralError();
}

bool ConstantTimeEqual(const void* a, const void* b, unsigned int n)
{
    return CRYPTO_memcmp(a, b, n) == 0;
}
