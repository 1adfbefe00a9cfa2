#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <type_traits>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "crypto/CryptoRSA.h"
#include "platform/ckExcept.h"
#include "tests/support/Hex.h"

using CryptoServices::CCryptoRSA;
using TestSupport::ToHex;

static_assert(std::has_virtual_destructor<CCryptoRSA>::value, "deleted through its base");

namespace {

typedef std::vector<unsigned char> Bytes;

// Key generation is slow; each size is made once for the whole program.
CCryptoRSA& KeyOf(unsigned int bits)
{
    static std::map<unsigned int, std::unique_ptr<CCryptoRSA>> keys;
    std::unique_ptr<CCryptoRSA>& key = keys[bits];
    if (!key) {
        key.reset(new CCryptoRSA());
        key->GenKey(bits);
    }
    return *key;
}

Bytes Modulus(const CCryptoRSA& rsa)
{
    Bytes out(1024);
    unsigned int len = static_cast<unsigned int>(out.size());
    rsa.GetModulus(out.data(), &len);
    out.resize(len);
    return out;
}

Bytes PubExp(const CCryptoRSA& rsa)
{
    Bytes out(8);
    unsigned int len = 8;
    rsa.GetPubExp(out.data(), &len);
    out.resize(len);
    return out;
}

// The public key as the PIN dialog would rebuild it from the two values.
struct PublicKey {
    EVP_PKEY* key = nullptr;

    explicit PublicKey(const CCryptoRSA& rsa)
    {
        const Bytes n = Modulus(rsa), e = PubExp(rsa);
        BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
        BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(bn);
        BN_free(be);
    }
    ~PublicKey() { EVP_PKEY_free(key); }

    Bytes Encrypt(const Bytes& message, int padding) const
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, padding), 1);
        Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
        size_t len = out.size();
        EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &len, message.data(), message.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        out.resize(len);
        return out;
    }
};

Bytes Random(size_t n)
{
    Bytes out(n);
    if (n != 0) {
        EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
    }
    return out;
}

// Decrypt in a buffer as large as the login record's, as the login code does.
Bytes DecryptInRecord(const CCryptoRSA& rsa, const Bytes& cipher)
{
    Bytes buf(1024, 0);
    std::copy(cipher.begin(), cipher.end(), buf.begin());
    unsigned long len = cipher.size();
    rsa.Decrypt(buf.data(), &len);
    buf.resize(len);
    return buf;
}

// Expects the given failure and the buffer left as it was.
void ExpectRefused(const CCryptoRSA& rsa, const Bytes& cipher, CK_RV code)
{
    Bytes buf = cipher;
    buf.push_back(0x77); // never a null buffer, and a guard byte
    unsigned long len = cipher.size();
    try {
        rsa.Decrypt(buf.data(), &len);
        ADD_FAILURE() << "accepted";
    } catch (const ckExcept& e) {
        EXPECT_EQ(e.code(), code);
    }
    buf.pop_back();
    EXPECT_EQ(buf, cipher);
    EXPECT_EQ(len, cipher.size());
}

class CryptoRSASizes : public testing::TestWithParam<unsigned int> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Bits, CryptoRSASizes, testing::Values(1024u, 2048u));

TEST_P(CryptoRSASizes, ModulusAndExponentReadBack)
{
    const unsigned int bits = GetParam();
    const unsigned int bytes = bits / 8;
    const CCryptoRSA& rsa = KeyOf(bits);

    struct Case { const char* name; bool nullOut; unsigned int capacity; bool fits; };
    const Case modulusCases[] = {
        {"size query", true, 1024, false},
        {"empty", false, 0, false},
        {"one short", false, bytes - 1, false},
        {"exact", false, bytes, true},
        {"record capacity", false, 1024, true},
    };
    for (const Case& c : modulusCases) {
        SCOPED_TRACE(c.name);
        Bytes out(1024, 0xAA);
        unsigned int len = c.capacity;
        if (c.fits) {
            rsa.GetModulus(out.data(), &len);
            EXPECT_EQ(len, bytes);
            EXPECT_NE(out[0] & 0x80, 0) << "full-length, big-endian";
            EXPECT_EQ(out[bytes - 1] & 1, 1) << "an odd modulus";
            EXPECT_EQ(out[bytes], 0xAA);
        } else {
            EXPECT_THROW(rsa.GetModulus(c.nullOut ? nullptr : out.data(), &len), ckeBufferTooSmall);
            EXPECT_EQ(len, bytes);
            EXPECT_EQ(out, Bytes(1024, 0xAA));
        }
    }

    const Case expCases[] = {
        {"size query", true, 8, false},
        {"two bytes", false, 2, false},
        {"exact", false, 3, true},
        {"record capacity", false, 8, true},
    };
    for (const Case& c : expCases) {
        SCOPED_TRACE(c.name);
        Bytes out(8, 0xAA);
        unsigned int len = c.capacity;
        if (c.fits) {
            rsa.GetPubExp(out.data(), &len);
            EXPECT_EQ(len, 3u);
            EXPECT_EQ(ToHex(out.data(), 3), "010001");
            EXPECT_EQ(out[3], 0xAA);
        } else {
            EXPECT_THROW(rsa.GetPubExp(c.nullOut ? nullptr : out.data(), &len), ckeBufferTooSmall);
            EXPECT_EQ(len, 3u);
            EXPECT_EQ(out, Bytes(8, 0xAA));
        }
    }
    EXPECT_THROW(rsa.GetModulus(nullptr, nullptr), ckeArgumentsBad);
    EXPECT_THROW(rsa.GetPubExp(nullptr, nullptr), ckeArgumentsBad);
}

// What the PIN dialog encrypts under the public key comes back, the 20-byte
// ticket above all.
TEST_P(CryptoRSASizes, DecryptsPkcs1Encryption)
{
    const CCryptoRSA& rsa = KeyOf(GetParam());
    const PublicKey pub(rsa);
    const size_t maxMessage = GetParam() / 8 - 11;
    const size_t lengths[] = {20, 0, 1, 19, 21, 64, maxMessage};
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        const Bytes message = Random(n);
        const Bytes cipher = pub.Encrypt(message, RSA_PKCS1_PADDING);
        EXPECT_EQ(cipher.size(), GetParam() / 8);
        EXPECT_EQ(DecryptInRecord(rsa, cipher), message);
    }
}

TEST_P(CryptoRSASizes, RefusesWhatIsNotAnEncryptionUnderTheKey)
{
    const unsigned int bytes = GetParam() / 8;
    const CCryptoRSA& rsa = KeyOf(GetParam());
    const PublicKey pub(rsa);

    auto block = [bytes](unsigned char type, bool separator) {
        Bytes b(bytes, 0x5A);
        b[0] = 0x00;
        b[1] = type;
        if (separator)
            b[bytes - 21] = 0x00;
        return b;
    };
    // Below the modulus (whose top bit is set) but not starting with 00.
    auto leadingNonZero = [&block]() {
        Bytes b = block(0x02, true);
        b[0] = 0x01;
        return b;
    };
    struct Case { const char* name; Bytes cipher; CK_RV code; };
    const Case cases[] = {
        {"signature padding (type 1)", pub.Encrypt(block(0x01, true), RSA_NO_PADDING),
         CKR_ENCRYPTED_DATA_INVALID},
        {"type 2 without separator", pub.Encrypt(block(0x02, false), RSA_NO_PADDING),
         CKR_ENCRYPTED_DATA_INVALID},
        {"unknown block type 3", pub.Encrypt(block(0x03, true), RSA_NO_PADDING),
         CKR_ENCRYPTED_DATA_INVALID},
        {"leading byte not zero", pub.Encrypt(leadingNonZero(), RSA_NO_PADDING),
         CKR_ENCRYPTED_DATA_INVALID},
        {"value above the modulus", Bytes(bytes, 0xFF), CKR_ENCRYPTED_DATA_INVALID},
        {"longer than the modulus", Bytes(bytes + 1, 0x01), CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"record-sized", Bytes(1024, 0x01), bytes == 1024 ? CKR_ENCRYPTED_DATA_INVALID
                                                          : CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"empty", Bytes(), CKR_ENCRYPTED_DATA_LEN_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(rsa, c.cipher, c.code);
    }
}

// A ciphertext whose leading zero byte was dropped is the same number and
// still decrypts.
TEST(CryptoRSA, AcceptsCiphertextWithoutLeadingZero)
{
    const CCryptoRSA& rsa = KeyOf(1024);
    const PublicKey pub(rsa);
    for (int attempt = 0; attempt < 20000; ++attempt) {
        const Bytes message = Random(20);
        const Bytes cipher = pub.Encrypt(message, RSA_PKCS1_PADDING);
        if (cipher[0] != 0)
            continue;
        EXPECT_EQ(DecryptInRecord(rsa, Bytes(cipher.begin() + 1, cipher.end())), message);
        return;
    }
    GTEST_SKIP() << "no ciphertext with a leading zero came up";
}

TEST(CryptoRSA, NothingBeforeGenKey)
{
    const CCryptoRSA rsa;
    unsigned char buf[256];
    unsigned int len = sizeof buf;
    unsigned long dlen = 128;
    EXPECT_THROW(rsa.GetModulus(buf, &len), ckeGeneralError);
    EXPECT_THROW(rsa.GetPubExp(buf, &len), ckeGeneralError);
    EXPECT_THROW(rsa.Decrypt(buf, &dlen), ckeGeneralError);
    EXPECT_THROW(rsa.Decrypt(nullptr, &dlen), ckeArgumentsBad);
    EXPECT_THROW(rsa.Decrypt(buf, nullptr), ckeArgumentsBad);
}

TEST(CryptoRSA, RefusesKeySizes)
{
    CCryptoRSA rsa;
    const unsigned int sizes[] = {0, 256, CCryptoRSA::kMinBits - 1, CCryptoRSA::kMaxBits + 1, 1u << 20};
    for (unsigned int bits : sizes) {
        SCOPED_TRACE(bits);
        EXPECT_THROW(rsa.GenKey(bits), ckeKeySizeRange);
    }
    unsigned int len = 0;
    EXPECT_THROW(rsa.GetModulus(nullptr, &len), ckeGeneralError) << "still no key";
}

// A second GenKey replaces the key; the old one is freed (ASan's leak check).
TEST(CryptoRSA, GenKeyReplacesTheKey)
{
    CCryptoRSA rsa;
    rsa.GenKey(CCryptoRSA::kMinBits);
    const Bytes first = Modulus(rsa);
    EXPECT_EQ(first.size(), CCryptoRSA::kMinBits / 8);
    rsa.GenKey(CCryptoRSA::kMinBits);
    const Bytes second = Modulus(rsa);
    EXPECT_NE(first, second);

    const PublicKey pub(rsa);
    const Bytes ticket = Random(20);
    EXPECT_EQ(DecryptInRecord(rsa, pub.Encrypt(ticket, RSA_PKCS1_PADDING)), ticket);
}

// A refused decryption leaves nothing on the caller's OpenSSL error queue and
// keeps what was there before.
TEST(CryptoRSA, LeavesTheErrorQueueAsItWas)
{
    const CCryptoRSA& rsa = KeyOf(1024);
    ERR_clear_error();
    ExpectRefused(rsa, Bytes(128, 0xFF), CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_EQ(ERR_peek_error(), 0ul);

    ERR_raise(ERR_LIB_USER, 42);
    const unsigned long before = ERR_peek_last_error();
    ExpectRefused(rsa, Bytes(128, 0xFF), CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_EQ(ERR_peek_last_error(), before);
    ERR_clear_error();
}
