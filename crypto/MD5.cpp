/*
 * Wraps one OpenSSL digest context for the object's lifetime; Restart sets it up for MD5 at
 * construction and after each MD5_Final, so one object can hash message after message.
 */
#include "crypto/MD5.h"

#include <openssl/evp.h>

#include "crypto/OpenSslGuard.h"
#include "platform/ckExcept.h"

MD5::MD5() : m_ctx(EVP_MD_CTX_new())
{
    if (m_ctx == nullptr)
        throw ckeHostMemory();
    // A throwing constructor runs no destructor, so the context is freed here before rethrowing.
    try {
        Restart();
    } catch (...) {
        EVP_MD_CTX_free(m_ctx);
        throw;
    }
}

MD5::~MD5()
{
    EVP_MD_CTX_free(m_ctx);
}

void MD5::Restart()
{
    CryptoInternal::ErrorQueueMark mark;
    if (EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr) != 1)
        throw ckeGeneralError();
}

void MD5::MD5_Update(const unsigned char* data, unsigned long length)
{
    if (length == 0)
        return;
    if (data == nullptr)
        throw ckeArgumentsBad();
    CryptoInternal::ErrorQueueMark mark;
    if (EVP_DigestUpdate(m_ctx, data, length) != 1)
        throw ckeGeneralError();
}

void MD5::MD5_Final(unsigned char* digest)
{
    // Checked before any state changes, so a null digest keeps the pending data.
    if (digest == nullptr)
        throw ckeArgumentsBad();
    unsigned int written = 0;
    {
        CryptoInternal::ErrorQueueMark mark;
        if (EVP_DigestFinal_ex(m_ctx, digest, &written) != 1 || written != kDigestLength)
            throw ckeGeneralError();
    }
    Restart();
}
