/*
 * Checks the AES class against the FIPS-197 and SP 800-38A known answers, in ECB and CBC mode, for
 * 128-, 192- and 256-bit keys. Each vector runs through the Encrypt and Decrypt helpers, which
 * pick ECB or CBC and hand the CBC calls an IV they update. A CBC message split over two calls
 * shows that the IV carries the chain and ends as the last ciphertext block. The remaining tests
 * show that bad key lengths, partial blocks and null pointers are refused, with the output and the
 * IV left untouched.
 */
#include <gtest/gtest.h>

#include <vector>

#include "crypto/AES.h"
#include "platform/ckExcept.h"
#include "tests/support/Hex.h"

using TestSupport::Hex;
using TestSupport::ToHex;

namespace {

// Buffers are compared through ToHex, so a failing expectation prints both sides as hex.
typedef std::vector<unsigned char> Bytes;

// Four 16-byte blocks shared by every SP 800-38A row; each space marks a block boundary.
const char* const kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* const kSp800Iv = "000102030405060708090a0b0c0d0e0f";
const char* const kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kKey192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* const kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// One known-answer row: cbc picks the mode, and iv is empty for ECB rows, where the ECB calls
// never read it.
struct Vector {
    const char* name;
    bool cbc;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

const Vector kVectors[] = {
    // FIPS-197 appendix C.
    {"fips197-128", false, "000102030405060708090a0b0c0d0e0f", "",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"fips197-192", false, "000102030405060708090a0b0c0d0e0f1011121314151617", "",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"fips197-256", false, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // SP 800-38A F.1 and F.2.
    {"ecb-aes128", false, kKey128, "", kSp800Plain,
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
    {"ecb-aes192", false, kKey192, "", kSp800Plain,
     "bd334f1d6e45f25ff712a214571fa5cc 974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e 9a4b41ba738d6c72fb16691603c18e0e"},
    {"ecb-aes256", false, kKey256, "", kSp800Plain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8 591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d 23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"cbc-aes128", true, kKey128, kSp800Iv, kSp800Plain,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"cbc-aes192", true, kKey192, kSp800Iv, kSp800Plain,
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {"cbc-aes256", true, kKey256, kSp800Iv, kSp800Plain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// The IV is taken by non-const reference because the CBC calls leave the last ciphertext block in
// it, so callers reset it before each fresh run.
void Encrypt(const AES& aes, bool cbc, Bytes& iv, const unsigned char* in, size_t len, unsigned char* out)
{
    if (cbc)
        aes.EncryptCBC(iv.data(), in, len, out);
    else
        aes.EncryptECB(in, len, out);
}

void Decrypt(const AES& aes, bool cbc, Bytes& iv, const unsigned char* in, size_t len, unsigned char* out)
{
    if (cbc)
        aes.DecryptCBC(iv.data(), in, len, out);
    else
        aes.DecryptECB(in, len, out);
}

} // namespace

// Each vector runs twice: once from plain into a separate buffer and back, then in place, where
// input and output are the same buffer.
TEST(Aes, KnownAnswersSeparateAndInPlace)
{
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        const Bytes key = Hex(v.key), plain = Hex(v.plain), cipher = Hex(v.cipher);
        const AES aes(key.data(), static_cast<unsigned int>(key.size()));

        // out is sized from the plaintext; every row's ciphertext is the same length as its
        // plaintext.
        Bytes iv = Hex(v.iv), out(plain.size());
        Encrypt(aes, v.cbc, iv, plain.data(), plain.size(), out.data());
        EXPECT_EQ(ToHex(out), ToHex(cipher));
        // The reset is needed because encryption left the last ciphertext block in iv, and
        // decrypting from it would garble the first block.
        iv = Hex(v.iv);
        Decrypt(aes, v.cbc, iv, cipher.data(), cipher.size(), out.data());
        EXPECT_EQ(ToHex(out), ToHex(plain));

        // A copy, so plain stays the reference for the in-place checks.
        Bytes buf = plain;
        iv = Hex(v.iv);
        Encrypt(aes, v.cbc, iv, buf.data(), buf.size(), buf.data());
        EXPECT_EQ(ToHex(buf), ToHex(cipher)) << "in place";
        iv = Hex(v.iv);
        Decrypt(aes, v.cbc, iv, buf.data(), buf.size(), buf.data());
        EXPECT_EQ(ToHex(buf), ToHex(plain)) << "in place";
    }
}

// A CBC message handled in several calls, the IV carrying the chain from one
// call to the next, gives the same bytes as one call.
TEST(Aes, CbcInPartsChainsThroughTheIv)
{
    const Bytes key = Hex(kKey128), plain = Hex(kSp800Plain);
    const Bytes cipher = Hex("7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
                             "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7");
    const AES aes(key.data(), 16);
    // Splits the 64-byte message after one, two and three blocks, so the second call gets three,
    // two or one block.
    const size_t firstParts[] = {16, 32, 48};
    for (size_t first : firstParts) {
        SCOPED_TRACE(first);
        Bytes iv = Hex(kSp800Iv), out(plain.size());
        aes.EncryptCBC(iv.data(), plain.data(), first, out.data());
        // Continues from the IV that the first call updated, which is what links the two parts.
        aes.EncryptCBC(iv.data(), plain.data() + first, plain.size() - first, out.data() + first);
        EXPECT_EQ(ToHex(out), ToHex(cipher));
        // After both calls the IV equals the final 16 ciphertext bytes, ready for a further part.
        EXPECT_EQ(ToHex(iv), ToHex(cipher.data() + cipher.size() - 16, 16));

        Bytes buf = cipher;
        iv = Hex(kSp800Iv);
        // Working in place, the first call overwrites the ciphertext block the second part chains
        // from, so only the IV still holds it.
        aes.DecryptCBC(iv.data(), buf.data(), first, buf.data());
        aes.DecryptCBC(iv.data(), buf.data() + first, buf.size() - first, buf.data() + first);
        EXPECT_EQ(ToHex(buf), ToHex(plain)) << "in place, in parts";
        EXPECT_EQ(ToHex(iv), ToHex(cipher.data() + cipher.size() - 16, 16));
    }
}

TEST(Aes, RefusesKeyLengths)
{
    const Bytes key(64, 0x42);
    // Lengths on each side of 16, 24 and 32, plus zero and 64; the 64-byte buffer keeps every read
    // in bounds.
    const unsigned int lengths[] = {0, 8, 15, 17, 23, 25, 31, 33, 64};
    for (unsigned int len : lengths) {
        SCOPED_TRACE(len);
        EXPECT_THROW(AES(key.data(), len), ckeKeySizeRange);
    }
    // A null key with a valid length is refused with the same exception type.
    EXPECT_THROW(AES(nullptr, 16), ckeKeySizeRange);
}

// Partial blocks are refused with nothing written and the IV unchanged.
TEST(Aes, RefusesPartialBlocksWithoutWriting)
{
    const Bytes key = Hex(kKey256);
    const AES aes(key.data(), 32);
    // None of these is a multiple of 16, and all fit within the 64-byte buffers.
    const unsigned long lengths[] = {1, 15, 17, 31, 47};
    for (int cbc = 0; cbc < 2; ++cbc) {
        for (unsigned long len : lengths) {
            SCOPED_TRACE(testing::Message() << (cbc ? "CBC " : "ECB ") << len);
            Bytes in(64, 0x11), out(64, 0xAA), iv(16, 0x55);
            // The same bad length gives different exceptions for encryption and decryption.
            EXPECT_THROW(Encrypt(aes, cbc, iv, in.data(), len, out.data()), ckeDataLenRange);
            EXPECT_THROW(Decrypt(aes, cbc, iv, in.data(), len, out.data()), ckeEncryptedDataLenRange);
            EXPECT_EQ(out, Bytes(64, 0xAA));
            EXPECT_EQ(iv, Bytes(16, 0x55));
        }
        Bytes out(16, 0xAA), iv(16, 0x55);
        // A zero length with a null input is accepted and changes neither the output nor the IV.
        Encrypt(aes, cbc, iv, nullptr, 0, out.data());
        Decrypt(aes, cbc, iv, nullptr, 0, out.data());
        EXPECT_EQ(out, Bytes(16, 0xAA));
        EXPECT_EQ(iv, Bytes(16, 0x55));
    }
    Bytes buf(16, 0);
    // With a whole block, a null input, output or IV pointer is refused as bad arguments.
    EXPECT_THROW(aes.EncryptECB(nullptr, 16, buf.data()), ckeArgumentsBad);
    EXPECT_THROW(aes.DecryptECB(buf.data(), 16, nullptr), ckeArgumentsBad);
    EXPECT_THROW(aes.EncryptCBC(nullptr, buf.data(), 16, buf.data()), ckeArgumentsBad);
}
