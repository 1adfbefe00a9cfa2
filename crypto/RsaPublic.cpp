/*
 * Builds an OpenSSL public key from raw modulus and exponent bytes, encrypts with it under PKCS#1
 * v1.5, and draws random bytes. Every OpenSSL object is held in a unique_ptr with its matching
 * free function, so each early return or throw releases what was made so far, and every call runs
 * under an ErrorQueueMark.
 */
#include "crypto/RsaPublic.h"

#include <climits>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "crypto/OpenSslGuard.h"
#include "platform/ckExcept.h"

namespace CryptoServices {

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BuildFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamsFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The public key as OpenSSL holds it; null when OpenSSL refuses it.
std::unique_ptr<EVP_PKEY, KeyFree> PublicKey(const unsigned char* n, unsigned long nLen,
                                             const unsigned char* e, unsigned long eLen)
{
    // BN_bin2bn reads big-endian and drops leading zeros; the int casts fit because the caller
    // refuses lengths above INT_MAX / 2.
    std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(n, int(nLen), nullptr));
    std::unique_ptr<BIGNUM, BnFree> be(BN_bin2bn(e, int(eLen), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, BuildFree> build(OSSL_PARAM_BLD_new());
    if (!bn || !be || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return std::unique_ptr<EVP_PKEY, KeyFree>(key);
}

} // namespace

std::vector<unsigned char> RsaPublicEncrypt(const unsigned char* modulus, unsigned long modulusLength,
                                            const unsigned char* exponent,
                                            unsigned long exponentLength,
                                            const unsigned char* message, unsigned long length)
{
    // A null pointer is refused here only with a non-zero length; a null modulus or exponent with
    // length 0 passes and is then refused as an empty key with ckeGeneralError.
    if ((modulus == nullptr && modulusLength != 0) || (exponent == nullptr && exponentLength != 0) ||
        (message == nullptr && length != 0))
        throw ckeArgumentsBad();
    if (modulusLength == 0 || exponentLength == 0 || modulusLength > INT_MAX / 2 ||
        exponentLength > INT_MAX / 2)
        throw ckeGeneralError();
    CryptoInternal::ErrorQueueMark mark;
    std::unique_ptr<EVP_PKEY, KeyFree> key = PublicKey(modulus, modulusLength, exponent, exponentLength);
    if (!key)
        throw ckeGeneralError();
    // size is the modulus length in bytes; with a 2048-bit key it is 256, so messages of up to 245
    // bytes are accepted and 246 gets ckeDataLenRange.
    const int size = EVP_PKEY_get_size(key.get());
    // PKCS#1 v1.5 needs eleven bytes of the block for its padding.
    if (size <= 11 || length > static_cast<unsigned long>(size - 11))
        throw ckeDataLenRange();
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    std::vector<unsigned char> out(static_cast<size_t>(size));
    size_t outLen = out.size();
    // The cryptogram must fill the whole modulus length, so any shorter output is treated as a
    // failure.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, message, length) != 1 || outLen != out.size())
        throw ckeGeneralError();
    return out;
}

void RandomBytes(unsigned char* buffer, unsigned long count)
{
    // A count of 0 returns before the null check, so a null buffer is accepted then.
    if (count == 0)
        return;
    if (buffer == nullptr)
        throw ckeArgumentsBad();
    CryptoInternal::ErrorQueueMark mark;
    // RAND_bytes takes an int count, so large requests go in INT_MAX-sized chunks: INT_MAX + 5
    // bytes take one full call and then one of 5.
    while (count > 0) {
        const int n = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(buffer, n) != 1)
            throw ckeGeneralError();
        buffer += n;
        count -= static_cast<unsigned long>(n);
    }
}

} // namespace CryptoServices
