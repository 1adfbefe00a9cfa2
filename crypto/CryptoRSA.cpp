/*
 * Keeps one RSA key pair as an OpenSSL EVP_PKEY plus cached big-endian copies of its modulus and
 * public exponent. GenKey and the test loader both hand a new key to Adopt, which reads both
 * numbers before replacing anything, so the key and its cached numbers always change together.
 * Every OpenSSL call runs under an ErrorQueueMark, so failures surface only as exceptions.
 */
#include "crypto/CryptoRSA.h"

#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include "crypto/OpenSslGuard.h"
#include "platform/ckExcept.h"

namespace CryptoServices {

namespace {

std::vector<unsigned char> ReadBigEndian(EVP_PKEY* key, const char* name)
{
    // The BIGNUM returned is owned here; BN_num_bytes is its minimal length, so the bytes carry no
    // leading zeros.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 || bn == nullptr)
        throw ckeGeneralError();
    std::vector<unsigned char> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

void CopyOut(const std::vector<unsigned char>& value, unsigned char* out, unsigned int* len)
{
    if (len == nullptr)
        throw ckeArgumentsBad();
    // Empty means no key has been adopted yet, and that is answered with ckeGeneralError.
    if (value.empty())
        throw ckeGeneralError();
    const unsigned int needed = static_cast<unsigned int>(value.size());
    // A 2048-bit modulus needs 256 bytes: an *len of 128 becomes 256 and ckeBufferTooSmall
    // follows.
    if (out == nullptr || *len < needed) {
        *len = needed;
        throw ckeBufferTooSmall();
    }
    std::memcpy(out, value.data(), needed);
    *len = needed;
}

} // namespace

CCryptoRSA::CCryptoRSA() : m_key(nullptr)
{
}

CCryptoRSA::~CCryptoRSA()
{
    EVP_PKEY_free(m_key);
}

void CCryptoRSA::GenKey(unsigned int bits)
{
    if (bits < kMinBits || bits > kMaxBits)
        throw ckeKeySizeRange();

    CryptoInternal::ErrorQueueMark mark;
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    const bool ok = ctx != nullptr
        && EVP_PKEY_keygen_init(ctx) == 1
        && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1
        && EVP_PKEY_generate(ctx, &key) == 1;
    // The context is freed on both paths; on failure key may still be null, which EVP_PKEY_free
    // accepts.
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(key);
        throw ckeGeneralError();
    }

    Adopt(key);
}

void CCryptoRSA::Adopt(EVP_PKEY* key)
{
    std::vector<unsigned char> modulus;
    std::vector<unsigned char> pubExp;
    // Both numbers are read before any member changes, so a failure frees only the new key.
    try {
        modulus = ReadBigEndian(key, OSSL_PKEY_PARAM_RSA_N);
        pubExp = ReadBigEndian(key, OSSL_PKEY_PARAM_RSA_E);
    } catch (...) {
        EVP_PKEY_free(key);
        throw;
    }
    // Nothing from here on can throw.
    EVP_PKEY_free(m_key);
    m_key = key;
    m_modulus.swap(modulus);
    m_pubExp.swap(pubExp);
}

void CCryptoRSA::GetModulus(unsigned char* out, unsigned int* len) const
{
    CopyOut(m_modulus, out, len);
}

void CCryptoRSA::GetPubExp(unsigned char* out, unsigned int* len) const
{
    CopyOut(m_pubExp, out, len);
}

void CCryptoRSA::Decrypt(unsigned char* data, unsigned long* len) const
{
    if (data == nullptr || len == nullptr)
        throw ckeArgumentsBad();
    if (m_key == nullptr)
        throw ckeGeneralError();
    const size_t modulusLength = m_modulus.size();
    // With a 2048-bit key, an *len of 256 is accepted and 257 is refused.
    if (*len == 0 || *len > modulusLength)
        throw ckeEncryptedDataLenRange();

    CryptoInternal::ErrorQueueMark mark;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_key, nullptr);
    // Newer OpenSSL releases answer a badly padded input with a random
    // message instead of an error (implicit rejection). The caller must be
    // told that the input is bad, so ask for the error; releases that do not
    // know the parameter ignore it.
    unsigned int implicitRejection = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint("implicit-rejection", &implicitRejection),
        OSSL_PARAM_construct_end(),
    };
    // A message is never longer than the modulus, so this buffer is always large enough.
    std::vector<unsigned char> plain(modulusLength);
    size_t plainLength = plain.size();
    // ready separates a setup failure (ckeGeneralError) from an input that does not decrypt
    // (ckeEncryptedDataInvalid).
    const bool ready = ctx != nullptr
        && EVP_PKEY_decrypt_init(ctx) == 1
        && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1
        && EVP_PKEY_CTX_set_params(ctx, params) == 1;
    // The message is written over the input, which the caller sized to *len
    // bytes; a shortened input (leading zeros dropped) must not make room
    // for more than that.
    const bool decrypted = ready
        && EVP_PKEY_decrypt(ctx, plain.data(), &plainLength, data, *len) == 1
        && plainLength <= *len;
    EVP_PKEY_CTX_free(ctx);
    // data and *len change only after full success.
    if (decrypted) {
        std::memcpy(data, plain.data(), plainLength);
        *len = plainLength;
    }
    // Wiped before either throw, so the plaintext copy never outlives the call.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ready)
        throw ckeGeneralError();
    if (!decrypted)
        throw ckeEncryptedDataInvalid();
}

} // namespace CryptoServices

namespace qor_test {

bool LoadRsaKey(CryptoServices::CCryptoRSA& rsa, const unsigned char* der, unsigned long length)
{
    CryptoInternal::ErrorQueueMark mark;
    // d2i_AutoPrivateKey advances the pointer it is given, so it works on a copy.
    const unsigned char* p = der;
    EVP_PKEY* key = der == nullptr ? nullptr : d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(length));
    // A key that is not RSA is freed here, and rsa keeps its old key.
    if (key == nullptr || EVP_PKEY_is_a(key, "RSA") != 1) {
        EVP_PKEY_free(key);
        return false;
    }
    rsa.Adopt(key);
    return true;
}

} // namespace qor_test
