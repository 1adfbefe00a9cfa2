/*
 * Wraps OpenSSL for the simulated card: RSA key completion, generation, signing, decryption and
 * encryption, digests with their DigestInfo prefixes, ECC key generation and key agreement on
 * explicit prime curves, X.509 certificate creation and name extraction, and DES through SmCrypto.
 * Keys travel as big-endian byte strings and are turned into EVP_PKEY objects from parameter
 * builders on every call, with nothing cached between calls. Failures come back as a false return,
 * except in randomBytes, which throws. Most public functions hold a CryptoInternal::ErrorQueueMark
 * for the length of the call.
 */
#include "cardsim/CardCrypto.h"

#include "cardsim/SecureMessaging.h"
#include "crypto/OpenSslGuard.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace CardSim {
namespace CardCrypto {

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;

// Reads b as an unsigned big-endian integer, so an empty vector gives zero. The result is null if
// allocation fails, and BN_clear_free zeroes the value when it is freed.
BnPtr bn(const Bytes& b)
{
    return BnPtr(BN_bin2bn(b.data(), int(b.size()), nullptr), &BN_clear_free);
}

BnPtr newBn()
{
    return BnPtr(BN_new(), &BN_clear_free);
}

// Gives the minimal big-endian form: leading zero bytes are dropped, so 0x00FF yields FF, and zero
// yields an empty vector.
Bytes bytesOf(const BIGNUM* v)
{
    Bytes out(size_t(BN_num_bytes(v)));
    if (!out.empty())
        BN_bn2bin(v, out.data());
    return out;
}

// Left-pads to width bytes, so 0x1234 at width 4 is 00 00 12 34. A value wider than width makes
// BN_bn2binpad fail, and an empty vector is returned.
Bytes bytesOf(const BIGNUM* v, size_t width)
{
    Bytes out(width);
    if (BN_bn2binpad(v, out.data(), int(width)) < 0)
        return {};
    return out;
}

// Empty and all-zero byte strings both count as absent, which is how completeRsaKey decides which
// key parts to fill.
bool hasValue(const Bytes& b)
{
    for (uint8_t x : b)
        if (x)
            return true;
    return false;
}

// Needs n and e, plus d for a private key. The five CRT values are added only when all of them are
// present; otherwise the private key is built from n, e and d alone.
PkeyPtr rsaPkey(const RsaKey& k, bool withPrivate)
{
    PkeyPtr none(nullptr, &EVP_PKEY_free);
    if (k.n.empty() || k.e.empty() || (withPrivate && k.d.empty()))
        return none;
    BldPtr bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    // The builder keeps pointers to the pushed BIGNUMs until OSSL_PARAM_BLD_to_param, so keep
    // holds them alive until then.
    std::vector<BnPtr> keep;
    auto push = [&](const char* name, const Bytes& v) {
        keep.push_back(bn(v));
        return keep.back() && OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get()) == 1;
    };
    bool ok = bld && push(OSSL_PKEY_PARAM_RSA_N, k.n) && push(OSSL_PKEY_PARAM_RSA_E, k.e);
    if (ok && withPrivate) {
        ok = push(OSSL_PKEY_PARAM_RSA_D, k.d);
        if (ok && !k.p.empty() && !k.q.empty() && !k.dp.empty() && !k.dq.empty() &&
            !k.qinv.empty())
            ok = push(OSSL_PKEY_PARAM_RSA_FACTOR1, k.p) && push(OSSL_PKEY_PARAM_RSA_FACTOR2, k.q) &&
                 push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp) &&
                 push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq) &&
                 push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qinv);
    }
    if (!ok)
        return none;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* out = nullptr;
    // withPrivate selects a full key pair; otherwise only a public key is built.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &out, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return none;
    return PkeyPtr(out, &EVP_PKEY_free);
}

// Returns an empty vector when the key lacks the parameter, for example D on a public key.
Bytes getBn(EVP_PKEY* key, const char* name)
{
    BIGNUM* v = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &v) != 1)
        return {};
    BnPtr hold(v, &BN_clear_free);
    return bytesOf(v);
}

// Asks OpenSSL for the output size first, then runs the operation and trims the result to the
// length actually written. For a decryption, that is the message left once padding is removed.
bool rsaPrivateOp(const RsaKey& key, const Bytes& in, int padding, bool sign, Bytes& out)
{
    CryptoInternal::ErrorQueueMark mark;
    PkeyPtr pkey = rsaPkey(key, true);
    if (!pkey)
        return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr), &EVP_PKEY_CTX_free);
    if (!ctx)
        return false;
    const int init = sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
        return false;
    size_t len = 0;
    const int sized = sign ? EVP_PKEY_sign(ctx.get(), nullptr, &len, in.data(), in.size())
                           : EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size());
    if (sized != 1)
        return false;
    out.assign(len, 0);
    const int done = sign ? EVP_PKEY_sign(ctx.get(), out.data(), &len, in.data(), in.size())
                          : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size());
    if (done != 1)
        return false;
    out.resize(len);
    return true;
}

// Parameters of a prime curve, for building keys on it.
bool pushCurve(OSSL_PARAM_BLD* bld, const EccCurve& c, std::vector<BnPtr>& keep)
{
    if (c.p.empty() || c.a.empty() || c.b.empty() || c.generator.empty() || c.order.empty())
        return false;
    auto push = [&](const char* name, const Bytes& v) {
        keep.push_back(bn(v));
        return keep.back() && OSSL_PARAM_BLD_push_BN(bld, name, keep.back().get()) == 1;
    };
    // The cofactor is always pushed as 1 rather than taken from c. The generator goes in as an
    // encoded point octet string, while p, a, b and order go in as integers.
    static const BIGNUM* one = BN_value_one();
    return OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_FIELD_TYPE, SN_X9_62_prime_field,
                                           0) == 1 &&
           push(OSSL_PKEY_PARAM_EC_P, c.p) && push(OSSL_PKEY_PARAM_EC_A, c.a) &&
           push(OSSL_PKEY_PARAM_EC_B, c.b) &&
           OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_EC_GENERATOR, c.generator.data(),
                                            c.generator.size()) == 1 &&
           push(OSSL_PKEY_PARAM_EC_ORDER, c.order) &&
           OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_COFACTOR, one) == 1;
}

// The selection follows the inputs: curve parameters only when neither is given, a key pair
// whenever priv is given, and a public key when only pub is.
PkeyPtr eccPkey(const EccCurve& curve, const Bytes* priv, const Bytes* pub)
{
    PkeyPtr none(nullptr, &EVP_PKEY_free);
    BldPtr bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    std::vector<BnPtr> keep;
    if (!bld || !pushCurve(bld.get(), curve, keep))
        return none;
    int selection = EVP_PKEY_KEY_PARAMETERS;
    if (priv) {
        keep.push_back(bn(*priv));
        if (!keep.back() ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, keep.back().get()) != 1)
            return none;
        selection = EVP_PKEY_KEYPAIR;
    }
    if (pub) {
        if (OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub->data(),
                                             pub->size()) != 1)
            return none;
        if (!priv)
            selection = EVP_PKEY_PUBLIC_KEY;
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* out = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &out, selection, params.get()) != 1)
        return none;
    return PkeyPtr(out, &EVP_PKEY_free);
}

}  // namespace

// n = 0 returns an empty vector without calling RAND_bytes. A RAND_bytes failure throws instead of
// returning short output.
Bytes randomBytes(size_t n)
{
    Bytes out(n);
    if (n && RAND_bytes(out.data(), int(n)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

// Fills whatever the key lacks from what it has, treating all-zero parts as missing. With p = 61,
// q = 53 and e = 17: n = 3233, phi = 60 * 52 = 3120, d = 17^-1 mod 3120 = 2753, dP = 2753 mod 60 =
// 53, dQ = 2753 mod 52 = 49 and qInv = 53^-1 mod 61 = 38. Returns true only when a modulus and a
// public exponent are in place at the end.
bool completeRsaKey(RsaKey& k)
{
    CryptoInternal::ErrorQueueMark mark;
    CtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
    if (!ctx)
        return false;
    const bool factors = hasValue(k.p) && hasValue(k.q);
    // The modulus is computed from the factors only when it is missing.
    if (factors && !hasValue(k.n)) {
        BnPtr n = newBn(), p = bn(k.p), q = bn(k.q);
        if (!n || !p || !q || BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1)
            return false;
        k.n = bytesOf(n.get());
    }
    if (!hasValue(k.n))
        return false;
    if (!factors && !hasValue(k.e) && hasValue(k.d)) {
        // A key given as modulus and private exponent: the public exponent
        // is one of the usual ones, found by a round trip.
        BnPtr n = bn(k.n), d = bn(k.d), x = newBn(), y = newBn(), z = newBn();
        // The test value is x = 2 and y = 2^d mod n; a candidate e is accepted when y^e mod n
        // gives 2 again.
        if (!n || !d || !x || !y || !z || BN_set_word(x.get(), 2) != 1 ||
            BN_mod_exp(y.get(), x.get(), d.get(), n.get(), ctx.get()) != 1)
            return false;
        // Candidates are tried in this order and the first match wins. If none matches, e stays
        // empty and the function returns false, since no factors are present.
        for (unsigned long e : {65537ul, 3ul, 17ul, 257ul}) {
            BnPtr eb = newBn();
            if (eb && BN_set_word(eb.get(), e) == 1 &&
                BN_mod_exp(z.get(), y.get(), eb.get(), n.get(), ctx.get()) == 1 &&
                BN_cmp(z.get(), x.get()) == 0) {
                k.e = bytesOf(eb.get());
                break;
            }
        }
    }
    BnPtr one(BN_new(), &BN_clear_free);
    if (!one || BN_one(one.get()) != 1)
        return false;
    if (factors) {
        BnPtr p = bn(k.p), q = bn(k.q), p1 = newBn(), q1 = newBn();
        if (!p || !q || !p1 || !q1 || BN_sub(p1.get(), p.get(), one.get()) != 1 ||
            BN_sub(q1.get(), q.get(), one.get()) != 1)
            return false;
        // The public exponent from dP (it is below p - 1 for any usual key).
        if (!hasValue(k.e) && hasValue(k.dp)) {
            // Here e is dP^-1 mod (p - 1): in the example above dP = 53, and 53 * 17 = 901 = 15 *
            // 60 + 1, so e = 17.
            BnPtr dp = bn(k.dp), e = newBn();
            if (!dp || !e || !BN_mod_inverse(e.get(), dp.get(), p1.get(), ctx.get()))
                return false;
            k.e = bytesOf(e.get());
        }
        if (!hasValue(k.e))
            return false;
        if (!hasValue(k.d)) {
            // d uses phi = (p - 1)(q - 1). BN_mod_inverse returns null when e shares a factor with
            // phi, and the call then fails.
            BnPtr phi = newBn(), e = bn(k.e), d = newBn();
            if (!phi || !e || !d || BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
                !BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()))
                return false;
            k.d = bytesOf(d.get());
        }
        // dP, dQ and qInv are always computed from d, but nonzero values already present are kept.
        BnPtr d = bn(k.d), dp = newBn(), dq = newBn(), qinv = newBn();
        if (!d || !dp || !dq || !qinv || BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) != 1 ||
            BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) != 1 ||
            !BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()))
            return false;
        if (!hasValue(k.dp))
            k.dp = bytesOf(dp.get());
        if (!hasValue(k.dq))
            k.dq = bytesOf(dq.get());
        if (!hasValue(k.qinv))
            k.qinv = bytesOf(qinv.get());
    }
    return hasValue(k.e);
}

bool generateRsaKey(unsigned bits, const Bytes& e, RsaKey& out)
{
    CryptoInternal::ErrorQueueMark mark;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    // An empty e means the exponent 01 00 01, which is 65537. out receives every component even
    // when the width check below returns false.
    BnPtr exponent = bn(e.empty() ? Bytes{0x01, 0x00, 0x01} : e);
    EVP_PKEY* key = nullptr;
    if (!ctx || !exponent || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), int(bits)) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return false;
    PkeyPtr hold(key, &EVP_PKEY_free);
    out.n = getBn(key, OSSL_PKEY_PARAM_RSA_N);
    out.e = getBn(key, OSSL_PKEY_PARAM_RSA_E);
    out.d = getBn(key, OSSL_PKEY_PARAM_RSA_D);
    out.p = getBn(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    out.q = getBn(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    out.dp = getBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    out.dq = getBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    out.qinv = getBn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // The modulus keeps its full width even when the top byte came out small.
    return out.n.size() * 8 == bits && !out.d.empty();
}

bool rsaSign(const RsaKey& key, const Bytes& data, Bytes& signature)
{
    // For equal-length vectors, > compares byte by byte from the front, which matches comparing
    // the big-endian numbers.
    if (data.size() == key.n.size()) {
        // A block the host padded itself: it must be below the modulus.
        if (data > key.n)
            return false;
        return rsaPrivateOp(key, data, RSA_NO_PADDING, true, signature);
    }
    // No digest is set on the context, so the caller passes the digest, with any DigestInfo
    // prefix, as data, and PKCS#1 v1.5 padding is applied to it as given.
    return rsaPrivateOp(key, data, RSA_PKCS1_PADDING, true, signature);
}

bool rsaDecrypt(const RsaKey& key, const Bytes& cryptogram, Bytes& plain)
{
    // The cryptogram must be exactly the modulus length; the result is the PKCS#1 v1.5 payload.
    if (cryptogram.size() != key.n.size())
        return false;
    return rsaPrivateOp(key, cryptogram, RSA_PKCS1_PADDING, false, plain);
}

bool rsaEncrypt(const RsaKey& key, const Bytes& plain, Bytes& cryptogram)
{
    CryptoInternal::ErrorQueueMark mark;
    // Only n and e are used; d is not needed.
    PkeyPtr pkey = rsaPkey(key, false);
    if (!pkey)
        return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr), &EVP_PKEY_CTX_free);
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) != 1)
        return false;
    cryptogram.assign(len, 0);
    if (EVP_PKEY_encrypt(ctx.get(), cryptogram.data(), &len, plain.data(), plain.size()) != 1)
        return false;
    cryptogram.resize(len);
    return true;
}

// Maps the card's hash algorithm numbers to OpenSSL digest names, using the same numbering as
// digestInfoPrefix. An unknown number gives null.
const char* hashName(uint8_t algorithm)
{
    switch (algorithm) {
    case 1:
        return "SHA1";
    case 2:
        return "MD5";
    case 3:
        return "SHA384";
    case 4:
        return "SHA256";
    case 5:
        return "RIPEMD160";
    case 6:
        return "SHA512";
    default:
        return nullptr;
    }
}

// An unknown algorithm, or a digest the loaded providers cannot fetch, returns false.
bool hash(uint8_t algorithm, const Bytes& data, Bytes& digest)
{
    const char* name = hashName(algorithm);
    if (!name)
        return false;
    CryptoInternal::ErrorQueueMark mark;
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr),
                                                       &EVP_MD_free);
    if (!md)
        return false;
    unsigned int len = 0;
    // The digest is written into an EVP_MAX_MD_SIZE buffer and then trimmed to its real length,
    // which is 32 bytes for algorithm 4.
    digest.assign(EVP_MAX_MD_SIZE, 0);
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, md.get(), nullptr) != 1)
        return false;
    digest.resize(len);
    return true;
}

// Returns the DER prefix to place before a digest from hash() of the same algorithm number, giving
// the data that rsaSign pads. An unknown number yields an empty prefix.
Bytes digestInfoPrefix(uint8_t algorithm)
{
    switch (algorithm) {
    case 1:
        return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04,
                0x14};
    case 2:
        return {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05,
                0x05, 0x00, 0x04, 0x10};
    case 3:
        return {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                0x02, 0x05, 0x00, 0x04, 0x30};
    case 4:
        return {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                0x01, 0x05, 0x00, 0x04, 0x20};
    case 5:
        return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x24, 0x03, 0x02, 0x01, 0x05, 0x00, 0x04,
                0x14};
    case 6:
        return {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                0x03, 0x05, 0x00, 0x04, 0x40};
    default:
        return {};
    }
}

// A parameters-only key serves as the template for generation. The public point is copied in the
// encoding OpenSSL reports.
bool generateEccKey(const EccCurve& curve, Bytes& privateKey, Bytes& publicPoint)
{
    CryptoInternal::ErrorQueueMark mark;
    PkeyPtr params = eccPkey(curve, nullptr, nullptr);
    if (!params)
        return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return false;
    PkeyPtr hold(key, &EVP_PKEY_free);
    BIGNUM* priv = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1)
        return false;
    BnPtr privHold(priv, &BN_clear_free);
    BnPtr order = bn(curve.order);
    // The private scalar is padded to the byte length of the curve order, so a 32-byte order
    // always gives 32 bytes even when the scalar's top byte is zero.
    privateKey = bytesOf(priv, size_t(BN_num_bytes(order.get())));
    size_t len = 0;
    // The first call only reports the encoded point's length.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1)
        return false;
    publicPoint.assign(len, 0);
    return EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(), len,
                                           &len) == 1 &&
           !privateKey.empty();
}

// Builds our key from the private scalar alone and the peer's key from its encoded point, both on
// the same curve. The secret's length is queried first, then the secret is written and trimmed.
bool eccAgree(const EccCurve& curve, const Bytes& privateKey, const Bytes& peerPoint,
              Bytes& secret)
{
    CryptoInternal::ErrorQueueMark mark;
    PkeyPtr mine = eccPkey(curve, &privateKey, nullptr);
    PkeyPtr peer = eccPkey(curve, nullptr, &peerPoint);
    if (!mine || !peer)
        return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr), &EVP_PKEY_CTX_free);
    size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        return false;
    secret.assign(len, 0);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1)
        return false;
    secret.resize(len);
    return true;
}

bool selfSignedCertificate(const RsaKey& key, const std::string& cn, Bytes& der)
{
    // Subject and issuer are the same key and name, so the certificate is signed with the key it
    // certifies.
    return issuedCertificate(key, cn, key, cn, der);
}

// Needs the subject's n and e and the issuer's private key. The certificate is X.509 version 3
// (stored as 2), has an 8-byte random serial, and is signed with SHA-256. It is valid from now for
// 10 * 365 days, which is 315,360,000 seconds.
bool issuedCertificate(const RsaKey& subject, const std::string& cn, const RsaKey& issuer,
                       const std::string& issuerCn, Bytes& der)
{
    CryptoInternal::ErrorQueueMark mark;
    PkeyPtr subjectKey = rsaPkey(subject, false);
    PkeyPtr issuerKey = rsaPkey(issuer, true);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!subjectKey || !issuerKey || !cert)
        return false;
    auto addCn = [](X509_NAME* name, const std::string& text) {
        return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(text.c_str()), -1, -1, 0) == 1;
    };
    const Bytes serial = randomBytes(8);
    BnPtr serialBn = bn(serial);
    // bn() reads the serial as unsigned, so the encoded serial is never negative.
    ASN1_INTEGER* sn = serialBn ? BN_to_ASN1_INTEGER(serialBn.get(), nullptr) : nullptr;
    const bool ok = sn && X509_set_version(cert.get(), 2) == 1 && X509_set_serialNumber(cert.get(), sn) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
                    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) &&
                    addCn(X509_get_subject_name(cert.get()), cn) &&
                    addCn(X509_get_issuer_name(cert.get()), issuerCn) &&
                    X509_set_pubkey(cert.get(), subjectKey.get()) == 1 &&
                    X509_sign(cert.get(), issuerKey.get(), EVP_sha256()) > 0;
    // X509_set_serialNumber stores its own copy, so sn is freed here on both success and failure.
    ASN1_INTEGER_free(sn);
    if (!ok)
        return false;
    // The first i2d_X509 call only measures. The second writes and advances p, and it must produce
    // the measured length.
    const int len = i2d_X509(cert.get(), nullptr);
    if (len <= 0)
        return false;
    der.assign(size_t(len), 0);
    unsigned char* p = der.data();
    return i2d_X509(cert.get(), &p) == len;
}

// Returns the DER encodings of the subject name, the issuer name and the serial INTEGER. d2i_X509
// advances its own pointer p, not der.
bool certificateNames(const Bytes& der, Bytes& subject, Bytes& issuer, Bytes& serial)
{
    CryptoInternal::ErrorQueueMark mark;
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long(der.size())), &X509_free);
    if (!cert)
        return false;
    // Measures with a null output first, then writes into out and checks that the written length
    // matches.
    auto encode = [](auto* field, auto i2d, Bytes& out) {
        const int len = i2d(field, nullptr);
        if (len <= 0)
            return false;
        out.assign(size_t(len), 0);
        unsigned char* o = out.data();
        return i2d(field, &o) == len;
    };
    return encode(X509_get_subject_name(cert.get()), i2d_X509_NAME, subject) &&
           encode(X509_get_issuer_name(cert.get()), i2d_X509_NAME, issuer) &&
           encode(X509_get_serialNumber(cert.get()), i2d_ASN1_INTEGER, serial);
}

bool desEncrypt(const Bytes& key, const Bytes& data, Bytes& out)
{
    // Accepts single, double or triple length keys (8, 16 or 24 bytes) and data that is already a
    // multiple of 8 bytes, so no padding is added. An exception from SmCrypto::cbcEncrypt becomes
    // a false return.
    if ((key.size() != 8 && key.size() != 16 && key.size() != 24) || data.size() % 8)
        return false;
    try {
        out = SmCrypto::cbcEncrypt(key, data);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace CardCrypto
}  // namespace CardSim
