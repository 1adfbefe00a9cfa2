/*
 * Each SHA class's ComputeDigest forwards its OpenSSL algorithm and its own kDigestLength to
 * Digest, which hashes the whole input in one EVP_Digest call.
 */
#include "crypto/SHA1.h"
#include "crypto/SHA2.h"

#include <openssl/evp.h>

#include "crypto/OpenSslGuard.h"
#include "platform/ckExcept.h"

namespace {

void Digest(const EVP_MD* md, unsigned int expected,
            const unsigned char* data, unsigned long length, unsigned char* digest)
{
    if (digest == nullptr || (data == nullptr && length != 0))
        throw ckeArgumentsBad();
    // kNothing gives OpenSSL a non-null pointer when data is null, which the check above allows
    // only with length 0, so none of its bytes is read.
    static const unsigned char kNothing = 0;
    CryptoInternal::ErrorQueueMark mark;
    unsigned int written = 0;
    // A digest of unexpected size is treated as a failure.
    if (EVP_Digest(data != nullptr ? data : &kNothing, length, digest, &written, md, nullptr) != 1
        || written != expected)
        throw ckeGeneralError();
}

} // namespace

void SHA1::ComputeDigest(const unsigned char* data, unsigned long length, unsigned char* digest)
{
    Digest(EVP_sha1(), kDigestLength, data, length, digest);
}

void SHA256::ComputeDigest(const unsigned char* data, unsigned long length, unsigned char* digest)
{
    Digest(EVP_sha256(), kDigestLength, data, length, digest);
}

void SHA384::ComputeDigest(const unsigned char* data, unsigned long length, unsigned char* digest)
{
    Digest(EVP_sha384(), kDigestLength, data, length, digest);
}

void SHA512::ComputeDigest(const unsigned char* data, unsigned long length, unsigned char* digest)
{
    Digest(EVP_sha512(), kDigestLength, data, length, digest);
}
