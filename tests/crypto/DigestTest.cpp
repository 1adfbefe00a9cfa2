/*
 * Known-answer and argument checks for the one-shot SHA-1, SHA-256, SHA-384 and SHA-512 functions
 * and for the incremental MD5 class. Each SHA variant is wrapped in an Algorithm record holding
 * its digest function and length, so one loop covers the whole table. Output buffers are longer
 * than the digest and filled with 0xEE, so a write past the digest length is caught. MD5 is fed
 * through MD5_Update and read with MD5_Final, and one object is reused across Finals, so the tests
 * expect Final to leave it ready for a new message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/MD5.h"
#include "crypto/SHA1.h"
#include "crypto/SHA2.h"
#include "platform/ckExcept.h"
#include "tests/support/Hex.h"

using TestSupport::Norm;
using TestSupport::ToHex;

namespace {

// The shape shared by the ComputeDigest functions: data pointer, data length in bytes, and an
// output buffer of the digest's length.
typedef void (*DigestFn)(const unsigned char*, unsigned long, unsigned char*);

struct Algorithm {
    const char* name;
    DigestFn fn;
    // Digest size in bytes, used to size output buffers and to bound what is compared.
    unsigned int length;
};

const Algorithm kSha1 = {"SHA-1", &SHA1::ComputeDigest, SHA1::kDigestLength};
const Algorithm kSha256 = {"SHA-256", &SHA256::ComputeDigest, SHA256::kDigestLength};
const Algorithm kSha384 = {"SHA-384", &SHA384::ComputeDigest, SHA384::kDigestLength};
const Algorithm kSha512 = {"SHA-512", &SHA512::ComputeDigest, SHA512::kDigestLength};

const std::string kAbc = "abc";
const std::string kEmpty;
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
    "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
// The million-byte message is built once at static initialisation and shared by the SHA rows that
// use it.
const std::string kMillionA(1000000, 'a');

// Rows point to shared Algorithm and message objects, so the long messages are stored once.
struct ShaVector {
    const Algorithm* algorithm;
    const std::string* message;
    const char* digest;
};

// FIPS 180 examples.
const ShaVector kShaVectors[] = {
    {&kSha1, &kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {&kSha1, &kEmpty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {&kSha1, &k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {&kSha1, &kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {&kSha256, &kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {&kSha256, &kEmpty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {&kSha256, &k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {&kSha256, &kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {&kSha384, &kAbc, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
                      "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {&kSha384, &kEmpty, "38b060a751ac96384cd9327eb1b1e36a21fdb71114be0743"
                        "4c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {&kSha384, &k896, "09330c33f71147e83d192fc782cd1b4753111b173b3b05d2"
                      "2fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {&kSha384, &kMillionA, "9d0e1809716474cb086e834e310a4a1ced149e9c00f24852"
                           "7972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {&kSha512, &kAbc, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {&kSha512, &kEmpty, "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                        "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {&kSha512, &k896, "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
                      "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {&kSha512, &kMillionA, "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
                           "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

} // namespace

// Each digest is written at its own length and not a byte further.
TEST(Sha, KnownAnswers)
{
    for (const ShaVector& v : kShaVectors) {
        const Algorithm& a = *v.algorithm;
        SCOPED_TRACE(testing::Message() << a.name << " of " << v.message->size() << " bytes");
        // Eight spare bytes of 0xEE follow the digest area.
        std::vector<unsigned char> out(a.length + 8, 0xEE);
        a.fn(reinterpret_cast<const unsigned char*>(v.message->data()), v.message->size(), out.data());
        EXPECT_EQ(ToHex(out.data(), a.length), Norm(v.digest));
        // The spare bytes must still hold 0xEE, so the function wrote no more than its digest
        // length.
        EXPECT_EQ(std::vector<unsigned char>(out.begin() + a.length, out.end()),
                  std::vector<unsigned char>(8, 0xEE));
    }
}

TEST(Sha, NullArguments)
{
    const Algorithm* all[] = {&kSha1, &kSha256, &kSha384, &kSha512};
    for (const Algorithm* a : all) {
        SCOPED_TRACE(a->name);
        // 64 bytes is the largest digest here (SHA-512), so this buffer fits all four.
        unsigned char out[64];
        std::vector<unsigned char> empty(a->length);
        // The reference is the digest of a real, non-null empty string.
        a->fn(reinterpret_cast<const unsigned char*>(""), 0, empty.data());
        // A null pointer with length 0 must digest as the empty message.
        a->fn(nullptr, 0, out);
        EXPECT_EQ(ToHex(out, a->length), ToHex(empty)) << "no data is the empty message";
        // Null data with a non-zero length, or a null output, must throw.
        EXPECT_THROW(a->fn(nullptr, 3, out), ckeArgumentsBad);
        EXPECT_THROW(a->fn(reinterpret_cast<const unsigned char*>("abc"), 3, nullptr), ckeArgumentsBad);
    }
}

namespace {

struct Md5Vector {
    const char* message;
    const char* digest;
};

// RFC 1321 test suite.
const Md5Vector kMd5Vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Finishes md5 into a buffer with four 0xEE bytes past the digest, checks they are untouched, and
// returns the digest as hex; a failed check is recorded against the calling test.
std::string Md5Final(MD5& md5)
{
    std::vector<unsigned char> out(MD5::kDigestLength + 4, 0xEE);
    md5.MD5_Final(out.data());
    EXPECT_EQ(std::vector<unsigned char>(out.begin() + MD5::kDigestLength, out.end()),
              std::vector<unsigned char>(4, 0xEE));
    return ToHex(out.data(), MD5::kDigestLength);
}

} // namespace

// Whole, split at every point, and again on the same object after a Final.
TEST(Md5, KnownAnswersWholeAndSplit)
{
    // One object serves every vector and every split, so each check also requires the previous
    // Final to have reset its state.
    MD5 md5;
    for (const Md5Vector& v : kMd5Vectors) {
        SCOPED_TRACE(v.message);
        const std::string text = v.message;
        const std::vector<unsigned char> m(text.begin(), text.end());
        md5.MD5_Update(m.data(), m.size());
        EXPECT_EQ(Md5Final(md5), Norm(v.digest));
        // cut runs from 0 to the full size, so an empty first or second Update is included; "abc"
        // is tried as ""+"abc", "a"+"bc", "ab"+"c" and "abc"+"".
        for (size_t cut = 0; cut <= m.size(); ++cut) {
            md5.MD5_Update(m.data(), cut);
            md5.MD5_Update(m.data() + cut, m.size() - cut);
            EXPECT_EQ(Md5Final(md5), Norm(v.digest)) << "cut at " << cut;
        }
    }
}

// 1000 updates of 1000 bytes make one million 'a's, crossing block boundaries in the middle of
// updates.
TEST(Md5, MillionAInPieces)
{
    MD5 md5;
    const std::vector<unsigned char> piece(1000, 'a');
    for (int i = 0; i < 1000; ++i)
        md5.MD5_Update(piece.data(), piece.size());
    EXPECT_EQ(Md5Final(md5), Norm("7707d6ae4e027c70eea2a935c2296f21"));
}

// After "ab", an empty null update and two refused calls, adding "c" must give the digest of
// "abc", so refused calls leave the state alone.
TEST(Md5, NullArgumentsChangeNothing)
{
    MD5 md5;
    md5.MD5_Update(reinterpret_cast<const unsigned char*>("ab"), 2);
    md5.MD5_Update(nullptr, 0);
    EXPECT_THROW(md5.MD5_Update(nullptr, 1), ckeArgumentsBad);
    EXPECT_THROW(md5.MD5_Final(nullptr), ckeArgumentsBad);
    md5.MD5_Update(reinterpret_cast<const unsigned char*>("c"), 1);
    EXPECT_EQ(Md5Final(md5), Norm("900150983cd24fb0d6963f7d28e17f72"));
}
