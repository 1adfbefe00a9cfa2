#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "crypto/CryptoRSA.h"
#include "crypto/RsaPublic.h"
#include "crypto/TestHooks.h"
#include "platform/ckExcept.h"
#include "tests/support/CodeOf.h"
#include "tests/support/Hex.h"

using CryptoServices::CCryptoRSA;
using TestSupport::CodeOf;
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

// PKCS#1 v1.5 under the public key from the read-back values, as the PIN
// dialog does it.
Bytes Encrypt(const CCryptoRSA& rsa, const Bytes& message)
{
    const Bytes n = Read(rsa, true), e = Read(rsa, false);
    return CryptoServices::RsaPublicEncrypt(n.data(), n.size(), e.data(), e.size(), message.data(), message.size());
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
    // Badly padded input (a number whose block is no PKCS#1 block) is refused
    // as well: CryptoRSA.AcceptsCiphertextWithoutLeadingZero.
    const struct { const char* name; Bytes cipher; CK_RV code; } cases[] = {
        {"above the modulus", Bytes(bytes, 0xFF), CKR_ENCRYPTED_DATA_INVALID},
        {"longer than the modulus", Bytes(bytes + 1, 0x01), CKR_ENCRYPTED_DATA_LEN_RANGE},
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

// A fixed 512-bit key and a PKCS#1 v1.5 encryption under it whose first
// byte is zero, computed beforehand with the OpenSSL command line.
const char kFixedKeyDer[] =
    "3082013a020100024100ea2758292e520f2c9c7e4ebefc102ef26255208effa3bb1a42df8fe677e3facebdc399fed35d"
    "1710e8a1c11a816642948257d47b77bfd829e4d7115bdcdf47a10203010001024100930c3454604f8e5200d15d9898e9"
    "7ce22118bec2af0e5ee1062029d99d6f21c0e265c4c7b2fc0551da626e8e24752c4181276e9a5802d37e1e46158b20ef"
    "c195022100f86229baae793757a2ea03930d3e482ed89d9775d56d5ced36028814c9ea1837022100f15579e91ef072f4"
    "32709ecac7a3e24bda732689ad29a97d6c4aefca1da502e702200e1f169c447b23c859bcd04336078a770f5db654beb3"
    "9f0ae57d335b6b3761f50220684dde2be06061fea31243bf36bbe121919fb52749fd38b0e9ae15a7505ab23f022014b1"
    "ed9a22a42fe903bbf5f454b3602c4a1f980f8b6beb98c9ac5860a8c2f637";
const char kFixedModulus[] =
    "ea2758292e520f2c9c7e4ebefc102ef26255208effa3bb1a42df8fe677e3facebdc399fed35d1710e8a1c11a816642948257d47b77"
    "bfd829e4d7115bdcdf47a1";
const char kLeadingZeroCipher[] =
    "008f0fb432a9f058b97ff943203bdb7bf438e63e5b6db6bd6f387c52cc4eee237726b5f2e17fa57e80adf05352ad813a48514cd26282"
    "782ea9ce95fb9eee2471";
const char kFixedMessage[] = "fixed ticket 0123456";

// A ciphertext whose leading zero byte was dropped is the same number: both
// forms give the message back.
TEST(CryptoRSA, AcceptsCiphertextWithoutLeadingZero)
{
    CCryptoRSA rsa;
    const Bytes der = TestSupport::Hex(kFixedKeyDer);
    ASSERT_TRUE(qor_test::LoadRsaKey(rsa, der.data(), der.size()));
    EXPECT_EQ(TestSupport::ToHex(Read(rsa, true)), TestSupport::Norm(kFixedModulus));
    const Bytes cipher = TestSupport::Hex(kLeadingZeroCipher), message(kFixedMessage, kFixedMessage + 20);
    ASSERT_EQ(64u, cipher.size());
    ASSERT_EQ(0, cipher[0]);
    const struct { const char* form; Bytes cipher; } forms[] = {
        {"whole", cipher},
        {"leading zero dropped", Bytes(cipher.begin() + 1, cipher.end())},
    };
    for (const auto& f : forms)
        EXPECT_EQ(DecryptInRecord(rsa, f.cipher), message) << f.form;
    // Dropping a byte that is not zero gives another number: refused.
    ExpectRefused(rsa, Bytes(cipher.begin() + 2, cipher.end()), CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_FALSE(qor_test::LoadRsaKey(rsa, der.data(), 20));  // not a key: the one held stays
    EXPECT_EQ(DecryptInRecord(rsa, cipher), message);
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

// Encryption under a public key given by its parts (a leading zero byte of
// the modulus changes nothing) gives the private half the message back;
// what cannot fit is refused.
TEST(RsaPublic, EncryptsForThePrivateHalfAndRefusesWhatCannotFit)
{
    const CCryptoRSA& rsa = KeyOf(1024);
    const Bytes n = Read(rsa, true), e = Read(rsa, false);
    Bytes withZero(n.size() + 1, 0x00);
    std::copy(n.begin(), n.end(), withZero.begin() + 1);
    auto encrypt = [&](const Bytes& modulus, const Bytes& message, Bytes* out) {
        return CodeOf([&] {
            *out = CryptoServices::RsaPublicEncrypt(modulus.data(), modulus.size(), e.data(), e.size(),
                                                    message.data(), message.size());
        });
    };
    const struct { const char* name; const Bytes* modulus; size_t length; CK_RV rv; } rows[] = {
        {"two session keys", &n, 32, CKR_OK},
        {"modulus with a leading zero", &withZero, 32, CKR_OK},
        {"empty message", &n, 0, CKR_OK},
        {"longest message", &n, 117, CKR_OK},
        {"one byte too long", &n, 118, CKR_DATA_LEN_RANGE}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Bytes message = Random(r.length);
        Bytes cryptogram;
        ASSERT_EQ(encrypt(*r.modulus, message, &cryptogram), r.rv);
        if (r.rv != CKR_OK)
            continue;
        ASSERT_EQ(cryptogram.size(), 128u);
        EXPECT_EQ(DecryptInRecord(rsa, cryptogram), message);
    }
    const Bytes m(16, 0x42);
    Bytes out;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] {
                  CryptoServices::RsaPublicEncrypt(nullptr, 128, e.data(), e.size(), m.data(), m.size());
              }));
    EXPECT_EQ(encrypt(Bytes(), m, &out), CKR_GENERAL_ERROR);
}

TEST(RsaPublic, RandomBytesFillTheBuffer)
{
    Bytes a(64, 0), b(64, 0);
    EXPECT_EQ(CKR_OK, CodeOf([&] { CryptoServices::RandomBytes(a.data(), a.size()); }));
    EXPECT_EQ(CKR_OK, CodeOf([&] { CryptoServices::RandomBytes(b.data(), b.size()); }));
    EXPECT_NE(a, b);
    EXPECT_EQ(CKR_OK, CodeOf([&] { CryptoServices::RandomBytes(nullptr, 0); }));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { CryptoServices::RandomBytes(nullptr, 1); }));
}
