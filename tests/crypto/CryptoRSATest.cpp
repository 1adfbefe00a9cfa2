#include <gtest/gtest.h>

#include <map>
#include <memory>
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
typedef std::vector<unsigned char> Bytes;

namespace {

// Key generation is slow; each size is made once for the whole program.
CCryptoRSA& KeyOf(unsigned int bits)
{
    static std::map<unsigned int, std::unique_ptr<CCryptoRSA>> keys;
    std::unique_ptr<CCryptoRSA>& key = keys[bits];
    if (!key)
        key.reset(new CCryptoRSA()), key->GenKey(bits);
    return *key;
}

Bytes Read(const CCryptoRSA& rsa, bool modulus)
{
    Bytes out(1024);
    unsigned int len = static_cast<unsigned int>(out.size());
    modulus ? rsa.GetModulus(out.data(), &len) : rsa.GetPubExp(out.data(), &len);
    out.resize(len);
    return out;
}

// OpenSSL encryption under the public key rebuilt from the read-back values,
// as the PIN dialog does it.
Bytes Encrypt(const CCryptoRSA& rsa, const Bytes& message, int padding = RSA_PKCS1_PADDING)
{
    const Bytes n = Read(rsa, true), e = Read(rsa, false);
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    EXPECT_TRUE(OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be));
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EXPECT_TRUE(EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1);
    EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes out(n.size());
    size_t len = out.size();
    EXPECT_TRUE(EVP_PKEY_encrypt_init(ectx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ectx, padding) == 1 &&
                EVP_PKEY_encrypt(ectx, out.data(), &len, message.data(), message.size()) == 1);
    out.resize(len);
    EVP_PKEY_CTX_free(ectx), EVP_PKEY_CTX_free(ctx), EVP_PKEY_free(key);
    OSSL_PARAM_free(params), OSSL_PARAM_BLD_free(bld), BN_free(bn), BN_free(be);
    return out;
}

Bytes Random(size_t n)
{
    Bytes out(n + 1);  // never a null buffer for RAND_bytes
    return RAND_bytes(out.data(), static_cast<int>(out.size())), out.resize(n), out;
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

// Expects the given failure and the buffer (and its length) left as they were.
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
    EXPECT_EQ(Bytes(buf.begin(), buf.end() - 1), cipher);
    EXPECT_EQ(len, cipher.size());
}

class CryptoRSASizes : public testing::TestWithParam<unsigned int> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Bits, CryptoRSASizes, testing::Values(1024u, 2048u));

// Too small a buffer (or none: the size query) reports the size and writes nothing.
TEST_P(CryptoRSASizes, ModulusAndExponentReadBack)
{
    const unsigned int bytes = GetParam() / 8;
    const CCryptoRSA& rsa = KeyOf(GetParam());
    const struct { bool modulus; bool nullOut; unsigned int capacity; } cases[] = {
        {true, true, 1024}, {true, false, 0}, {true, false, bytes - 1}, {true, false, bytes}, {true, false, 1024},
        {false, true, 8}, {false, false, 2}, {false, false, 3}, {false, false, 8}};
    for (const auto& c : cases) {
        const unsigned int want = c.modulus ? bytes : 3;
        const bool fits = !c.nullOut && c.capacity >= want;
        Bytes out(1024, 0xAA);
        unsigned int len = c.capacity;
        unsigned char* dst = c.nullOut ? nullptr : out.data();
        try {
            c.modulus ? rsa.GetModulus(dst, &len) : rsa.GetPubExp(dst, &len);
            EXPECT_TRUE(fits);
        } catch (const ckeBufferTooSmall&) {
            EXPECT_FALSE(fits);
        }
        EXPECT_EQ(len, want) << c.modulus << " capacity " << c.capacity;
        EXPECT_EQ(out[want], 0xAA);
        if (!fits)
            EXPECT_EQ(out, Bytes(1024, 0xAA));
        else if (c.modulus)
            EXPECT_TRUE((out[0] & 0x80) && (out[bytes - 1] & 1)) << "full-length, big-endian, odd";
        else
            EXPECT_EQ(TestSupport::ToHex(out.data(), 3), "010001");
    }
    EXPECT_THROW(rsa.GetModulus(nullptr, nullptr), ckeArgumentsBad);
    EXPECT_THROW(rsa.GetPubExp(nullptr, nullptr), ckeArgumentsBad);
}

// What the PIN dialog encrypts under the public key comes back, the 20-byte
// ticket above all; anything else is refused with the buffer untouched and
// the caller's OpenSSL error queue as it was.
TEST_P(CryptoRSASizes, DecryptsPkcs1AndRefusesTheRest)
{
    const unsigned int bytes = GetParam() / 8;
    const CCryptoRSA& rsa = KeyOf(GetParam());
    for (size_t n : {size_t(20), size_t(0), size_t(1), size_t(64), size_t(bytes - 11)}) {
        const Bytes message = Random(n), cipher = Encrypt(rsa, message);
        EXPECT_EQ(cipher.size(), bytes);
        EXPECT_EQ(DecryptInRecord(rsa, cipher), message) << n;
    }
    auto block = [bytes](unsigned char lead, unsigned char type, bool separator) {
        Bytes b(bytes, 0x5A);
        b[0] = lead;
        b[1] = type;
        if (separator)
            b[bytes - 21] = 0x00;
        return b;
    };
    const struct { const char* name; Bytes cipher; CK_RV code; } cases[] = {
        {"type 1", Encrypt(rsa, block(0, 1, true), RSA_NO_PADDING), CKR_ENCRYPTED_DATA_INVALID},
        {"no separator", Encrypt(rsa, block(0, 2, false), RSA_NO_PADDING), CKR_ENCRYPTED_DATA_INVALID},
        {"type 3", Encrypt(rsa, block(0, 3, true), RSA_NO_PADDING), CKR_ENCRYPTED_DATA_INVALID},
        {"leading 01", Encrypt(rsa, block(1, 2, true), RSA_NO_PADDING), CKR_ENCRYPTED_DATA_INVALID},
        {"above the modulus", Bytes(bytes, 0xFF), CKR_ENCRYPTED_DATA_INVALID},
        {"longer than the modulus", Bytes(bytes + 1, 0x01), CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"record-sized", Bytes(1024, 0x01), bytes == 1024 ? CKR_ENCRYPTED_DATA_INVALID : CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"empty", Bytes(), CKR_ENCRYPTED_DATA_LEN_RANGE},
    };
    ERR_raise(ERR_LIB_USER, 42);
    const unsigned long before = ERR_peek_last_error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(rsa, c.cipher, c.code);
        EXPECT_EQ(ERR_peek_last_error(), before);
    }
    ERR_clear_error();
}

// A ciphertext whose leading zero byte was dropped is the same number.
TEST(CryptoRSA, AcceptsCiphertextWithoutLeadingZero)
{
    const CCryptoRSA& rsa = KeyOf(1024);
    for (int attempt = 0; attempt < 20000; ++attempt) {
        const Bytes message = Random(20), cipher = Encrypt(rsa, message);
        if (cipher[0] == 0) {
            EXPECT_EQ(DecryptInRecord(rsa, Bytes(cipher.begin() + 1, cipher.end())), message);
            return;
        }
    }
    GTEST_SKIP() << "no ciphertext with a leading zero came up";
}

// A second GenKey replaces the key; the old one is freed (ASan's leak check).
TEST(CryptoRSA, RefusesBadSizesAndUseBeforeGenKeyAndReplacesKeys)
{
    CCryptoRSA rsa;
    for (unsigned int bits : {0u, 256u, CCryptoRSA::kMinBits - 1, CCryptoRSA::kMaxBits + 1, 1u << 20})
        EXPECT_THROW(rsa.GenKey(bits), ckeKeySizeRange) << bits;
    unsigned char buf[256];
    unsigned int len = sizeof buf;
    unsigned long dlen = 128;
    EXPECT_THROW(rsa.GetModulus(buf, &len), ckeGeneralError);
    EXPECT_THROW(rsa.GetPubExp(buf, &len), ckeGeneralError);
    EXPECT_THROW(rsa.Decrypt(buf, &dlen), ckeGeneralError);
    EXPECT_THROW(rsa.Decrypt(nullptr, &dlen), ckeArgumentsBad);
    EXPECT_THROW(rsa.Decrypt(buf, nullptr), ckeArgumentsBad);
    rsa.GenKey(CCryptoRSA::kMinBits);
    const Bytes first = Read(rsa, true);
    rsa.GenKey(CCryptoRSA::kMinBits);
    EXPECT_EQ(first.size(), CCryptoRSA::kMinBits / 8);
    EXPECT_NE(first, Read(rsa, true));
    const Bytes ticket = Random(20);
    EXPECT_EQ(DecryptInRecord(rsa, Encrypt(rsa, ticket)), ticket);
}
