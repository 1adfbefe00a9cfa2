// Our OpenSSL wrappers: known answers for every cipher and digest, the PIN dialog's RSA key, their refusals.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <memory>
#include <openssl/err.h>
#include "crypto/AES.h"
#include "crypto/CryptoRSA.h"
#include "crypto/Des.h"
#include "crypto/DesContext.h"
#include "crypto/MD5.h"
#include "crypto/RsaPublic.h"
#include "crypto/SHA1.h"
#include "crypto/SHA2.h"
#include "crypto/TestHooks.h"
#include "platform/ckExcept.h"
#include "tests/support/CodeOf.h"
#include "tests/support/Hex.h"

using namespace CryptoServices;
using namespace TestSupport;

namespace {

// Four 16-byte blocks shared by the SP 800-38A rows; each space marks a block boundary.
const char* const kSp800Plain = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                                "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* const kIv = "000102030405060708090a0b0c0d0e0f";
// Keys shared by the SP 800-38A rows, one per AES key size.
const char* const kK128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kK192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* const kK256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// One per key size and mode: FIPS-197 appendix C, SP 800-38A F.1 (ECB) and F.2 (CBC).
const struct AesVector { bool cbc; const char* key; const char* iv; const char* plain; const char* cipher; } kAes[] = {
    {false, "000102030405060708090a0b0c0d0e0f1011121314151617", "", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {false, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {false, kK128, "", kSp800Plain, "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
                                    "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
    {true, kK128, kIv, kSp800Plain, "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
                                    "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {true, kK192, kIv, kSp800Plain, "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
                                    "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {true, kK256, kIv, kSp800Plain, "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
                                    "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"}};
// Picks one of the four AES calls; iv is a reference because the CBC calls leave the last
// ciphertext block in it.
void AesRun(const AES& aes, bool enc, bool cbc, Bytes& iv, const unsigned char* in, size_t n, unsigned char* out)
{
    cbc ? (enc ? aes.EncryptCBC(iv.data(), in, n, out) : aes.DecryptCBC(iv.data(), in, n, out))
        : (enc ? aes.EncryptECB(in, n, out) : aes.DecryptECB(in, n, out));
}
// A char view of a byte buffer, for the QorDes and DES helpers that take char pointers.
char* C(Bytes& b) { return reinterpret_cast<char*>(b.data()); }
// keys: 1 (single DES), 2 (two-key) or 3 (three-key triple DES).
void DesRun(bool enc, int keys, Bytes& k1, Bytes& k2, Bytes& k3, char* in, int len, char* out)
{
    // A fresh QorDes for each call, so no state carries from one run to the next.
    QorDes des;
    // A pointer-to-member chooses the encrypt or the decrypt method with the same argument list,
    // so the call itself is written once per key count.
    if (keys == 1)
        (des.*(enc ? &QorDes::DesEncryptECB : &QorDes::DesDecryptECB))(C(k1), in, len, out);
    else if (keys == 2)
        (des.*(enc ? &QorDes::DesEncrypt2ECB : &QorDes::DesDecrypt2ECB))(C(k1), C(k2), in, len, out);
    else
        (des.*(enc ? &QorDes::DesEncrypt3ECB : &QorDes::DesDecrypt3ECB))(C(k1), C(k2), C(k3), in, len, out);
}
// FIPS 81 single DES, SP 800-67 three-key, and two-key (three keys K1,K2,K1).
const struct DesVector { int keys; const char *k1, *k2, *k3, *plain, *cipher; } kDes[] = {
    {1, "0123456789ABCDEF", "", "", "4E6F772069732074 68652074696D6520 666F7220616C6C20",
     "3FA40E8A984D4815 6A271787AB8883F9 893D51EC4B563B53"},
    {3, "0123456789ABCDEF", "23456789ABCDEF01", "456789ABCDEF0123",
     "5468652071756663 6B2062726F776E20 666F78206A756D70", "A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900"},
    {2, "0123456789ABCDEF", "FEDCBA9876543210", "", "0123456789ABCDEF 4E6F772069732074",
     "1A4D672DCA6CB335 D80A0D8B2BAE5E4E"}};

// Whole in place, then into another buffer in two calls: the IV carries the CBC chain.
TEST(Aes, KnownAnswersSeparateInPartsAndInPlace)
{
    // Each row runs twice: first == 0 does the whole message in place, and first == 16 splits it,
    // one block and then the rest, into the separate buffer out.
    for (const AesVector& v : kAes) {
        SCOPED_TRACE(v.cipher);
        const Bytes key = Hex(v.key), plain = Hex(v.plain), cipher = Hex(v.cipher);
        const AES aes(key.data(), static_cast<unsigned int>(key.size()));
        const size_t n = plain.size();
        // For the 16-byte FIPS-197 rows with first == 16, the second call gets zero length, which
        // the refusal checks below show is accepted.
        for (size_t first : {0, 16}) {
            Bytes buf = plain, out(n);
            // Encryption runs first; the assign at the end of this loop makes its output the input
            // that decryption turns back into plaintext.
            for (bool enc : {true, false}) {
                // The IV is reset on each pass because the CBC calls update it.
                Bytes iv = Hex(v.iv);
                unsigned char* dst = first == 0 ? buf.data() : out.data();
                AesRun(aes, enc, v.cbc, iv, buf.data(), first, dst);
                AesRun(aes, enc, v.cbc, iv, buf.data() + first, n - first, dst + first);
                EXPECT_EQ(ToHex(dst, n), ToHex(enc ? cipher : plain)) << first;
                // The IV is checked only after CBC encryption, where it must equal the last 16
                // ciphertext bytes.
                EXPECT_TRUE(!v.cbc || !enc || ToHex(iv) == ToHex(cipher.data() + n - 16, 16)) << first;
                buf.assign(dst, dst + n);
            }
        }
    }
    // 0x42 fills a buffer long enough for any key length tried.
    const Bytes big(64, 0x42);  // bad key lengths and partial blocks are refused with nothing written, the IV unchanged
    // Lengths on each side of 16, 24 and 32, plus zero and 64, are all refused.
    for (unsigned int len : {0u, 8u, 15u, 17u, 23u, 25u, 31u, 33u, 64u})
        EXPECT_THROW(AES(big.data(), len), ckeKeySizeRange) << len;
    EXPECT_THROW(AES(nullptr, 16), ckeKeySizeRange);
    const AES aes(big.data(), 32);
    for (int cbc = 0; cbc < 2; ++cbc)
        for (unsigned long len : {1ul, 15ul, 17ul, 31ul, 47ul, 0ul}) {
            Bytes in(64, 0x11), out(64, 0xAA), iv(16, 0x55);
            for (bool enc : {true, false})
                EXPECT_EQ(CodeOf([&] { AesRun(aes, enc, cbc, iv, len ? in.data() : nullptr, len, out.data()); }),
                          !len ? CKR_OK : enc ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE);
            // Both buffers are checked as hex: 64 bytes of AA give 128 'A's, and 16 bytes of 55
            // give 32 '5's, so nothing was written to either.
            EXPECT_EQ(ToHex(out) + ToHex(iv), std::string(128, 'A') + std::string(32, '5')) << cbc << " " << len;
        }
    Bytes buf(16, 0);
    // With a whole block, a null input, output or IV pointer is refused as bad arguments.
    EXPECT_THROW(aes.EncryptECB(nullptr, 16, buf.data()), ckeArgumentsBad);
    EXPECT_THROW(aes.DecryptECB(buf.data(), 16, nullptr), ckeArgumentsBad);
    EXPECT_THROW(aes.EncryptCBC(nullptr, buf.data(), 16, buf.data()), ckeArgumentsBad);
}

// Each DES row encrypts into a separate buffer and then in place, decrypting back into in each
// time.
TEST(Des, KnownAnswersSeparateAndInPlace)
{
    for (const DesVector& v : kDes) {
        Bytes k1 = Hex(v.k1), k2 = Hex(v.k2), k3 = Hex(v.k3), in = Hex(v.plain), out(in.size());
        const int n = static_cast<int>(in.size());
        // The second dst is in itself, so encryption and decryption both run in place.
        for (char* dst : {C(out), C(in)}) {
            DesRun(true, v.keys, k1, k2, k3, C(in), n, dst);
            EXPECT_EQ(ToHex(reinterpret_cast<unsigned char*>(dst), n), Norm(v.cipher)) << v.cipher;
            // With a separate output, the input must still hold the plaintext afterwards.
            EXPECT_TRUE(dst == C(in) || ToHex(in) == Norm(v.plain)) << "input left alone";
            // Decrypting back into in also restores the plaintext for the in-place pass that
            // follows.
            DesRun(false, v.keys, k1, k2, k3, dst, n, C(in));
            EXPECT_EQ(ToHex(in), Norm(v.plain)) << v.cipher;
        }
    }
    // Partial blocks are refused with nothing written.
    Bytes k1 = Hex("0123456789ABCDEF"), k2 = Hex("FEDCBA9876543210"), k3 = Hex("89ABCDEF01234567"), none;
    // Negative lengths, lengths that are not multiples of 8, and zero with a null input, for each
    // key count.
    for (int keys = 1; keys <= 3; ++keys)
        for (int len : {-8, -1, 1, 7, 9, 15, 23, 0}) {
            Bytes in(32, 0x11), out(32, 0xAA);
            for (bool enc : {true, false})
                EXPECT_EQ(CodeOf([&] { DesRun(enc, keys, k1, k2, k3, len ? C(in) : nullptr, len, C(out)); }),
                          !len ? CKR_OK : enc ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE);
            // out must still be all AA and in all 11, so a refused call writes nothing.
            EXPECT_EQ(ToHex(out) + ToHex(in), std::string(64, 'A') + std::string(64, '1')) << keys << " keys, " << len;
        }
    Bytes buf(8, 0);
    // Each call replaces one argument with null or with a key from the empty vector, and each is
    // refused as bad arguments.
    EXPECT_THROW(DesRun(true, 1, none, k2, k3, C(buf), 8, C(buf)), ckeArgumentsBad);
    EXPECT_THROW(DesRun(true, 2, k1, k2, k3, nullptr, 8, C(buf)), ckeArgumentsBad);
    EXPECT_THROW(DesRun(false, 3, k1, k2, none, C(buf), 8, nullptr), ckeArgumentsBad);
}

// The keyed context from one 8-, 16- or 24-byte key, block by block as secure messaging uses it.
TEST(DesContext, KnownAnswersBlockByBlockAndBadKeys)
{
    // Builds one key from the row's parts: 8 bytes for single DES, 16 for two keys and 24 for
    // three.
    for (const DesVector& v : kDes) {
        const Bytes key = Hex(std::string(v.k1) + v.k2 + (v.keys == 3 ? v.k3 : ""));
        Bytes buf = Hex(v.plain), back(buf.size());
        DesContext enc(key.data(), unsigned(key.size()), true), dec(key.data(), unsigned(key.size()), false);
        // Encrypts in place one 8-byte block per call; decryption below then takes the whole
        // buffer in one call, so both ways must give the same result.
        for (size_t i = 0; i < buf.size(); i += 8) enc.run(buf.data() + i, 8, buf.data() + i);
        EXPECT_EQ(ToHex(buf), Norm(v.cipher)) << v.cipher;
        dec.run(buf.data(), unsigned(buf.size()), back.data());
        EXPECT_EQ(ToHex(back), Norm(v.plain)) << v.cipher;
        // Seven bytes are refused even on a context that has already run.
        EXPECT_EQ(CodeOf([&] { enc.run(buf.data(), 7, buf.data()); }), CKR_DATA_LEN_RANGE);
    }
    const Bytes big(32, 0x42);
    // Only 8, 16 and 24 bytes make a context; the rest are refused as bad arguments, not as a key
    // size error.
    for (unsigned int len : {0u, 7u, 9u, 15u, 17u, 23u, 25u, 32u})
        EXPECT_THROW(DesContext(big.data(), len, true), ckeArgumentsBad) << len;
    EXPECT_THROW(DesContext(nullptr, 16, true), ckeArgumentsBad);
    const unsigned char mac[8] = {1, 2, 3, 4, 5, 6, 7, 8}, other[8] = {1, 2, 3, 4, 5, 6, 7, 9};
    // The third call compares only the first seven bytes, where mac and other agree, so it reports
    // equal.
    EXPECT_EQ(std::vector<bool>({ConstantTimeEqual(mac, mac, 8), ConstantTimeEqual(mac, other, 8),
                                 ConstantTimeEqual(mac, other, 7)}), std::vector<bool>({true, false, true}));
}

// The signature shared by each SHA class's ComputeDigest, so the table can hold all four.
typedef void (*DigestFn)(const unsigned char*, unsigned long, unsigned char*);
// FIPS 180 examples (a million 'a' is MD5's multi-block case below).
const struct ShaVector { const char* name; DigestFn fn; const char* message; const char* digest; } kShaVectors[] = {
    {"SHA-1", &SHA1::ComputeDigest, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-1", &SHA1::ComputeDigest, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA-256", &SHA256::ComputeDigest, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA-256", &SHA256::ComputeDigest, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA-384", &SHA384::ComputeDigest, "abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
                                               "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"SHA-384", &SHA384::ComputeDigest, "", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be0743"
                                            "4c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {"SHA-512", &SHA512::ComputeDigest, "abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                               "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"SHA-512", &SHA512::ComputeDigest, "", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                                            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"}};
// RFC 1321 test suite.
const struct Md5Vector { const char* message; const char* digest; } kMd5Vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"}, {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"}};
// The digest and the four bytes after it, which stay EE.
std::string Md5Final(MD5& md5) { Bytes out(20, 0xEE); return md5.MD5_Final(out.data()), ToHex(out); }

// Each digest is written at its own length and not a byte further.
TEST(Sha, KnownAnswersAndNullArguments)
{
    // For each row, the digest must be right and the 8 guard bytes after it must still be EE.
    for (const ShaVector& v : kShaVectors) {
        SCOPED_TRACE(testing::Message() << v.name << " of \"" << v.message << "\"");
        // The digest length comes from the expected hex; for example, 40 hex digits give 20 bytes,
        // and a buffer of 28.
        const size_t length = Norm(v.digest).size() / 2, n = std::strlen(v.message);
        std::vector<unsigned char> out(length + 8, 0xEE);
        v.fn(reinterpret_cast<const unsigned char*>(v.message), n, out.data());
        EXPECT_EQ(ToHex(out.data(), length + 8), Norm(v.digest) + std::string(16, 'E')) << "nothing past the digest";
        // Null-argument checks run only on the empty-message rows, where a null input with zero
        // length must give the same digest.
        if (n == 0) {  // no data is the empty message
            v.fn(nullptr, 0, out.data());
            EXPECT_EQ(ToHex(out.data(), length), Norm(v.digest));
            // A null input with a non-zero length, or a null output, is refused.
            EXPECT_THROW(v.fn(nullptr, 3, out.data()), ckeArgumentsBad);
            EXPECT_THROW(v.fn(reinterpret_cast<const unsigned char*>("abc"), 3, nullptr), ckeArgumentsBad);
        }
    }
}

// Split at every point (whole included), and again on the same object after a Final.
TEST(Md5, KnownAnswersWholeAndSplit)
{
    // One MD5 object serves every message, so each Final must leave it ready for the next message.
    MD5 md5;
    for (const Md5Vector& v : kMd5Vectors) {
        SCOPED_TRACE(v.message);
        const std::string m = v.message;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(m.data());
        // Cuts run from 0 to the full length inclusive, so either update may be empty; the
        // 80-character message gives 81 splits.
        for (size_t cut = 0; cut <= m.size(); ++cut) {
            md5.MD5_Update(p, cut);
            md5.MD5_Update(p + cut, m.size() - cut);
            EXPECT_EQ(Md5Final(md5), Norm(v.digest) + "EEEEEEEE") << "cut at " << cut;
        }
    }
    const std::vector<unsigned char> piece(1000, 'a');
    // A thousand updates of a thousand 'a' bytes reach the million-byte case across many blocks.
    for (int i = 0; i < 1000; ++i) md5.MD5_Update(piece.data(), piece.size());
    EXPECT_EQ(Md5Final(md5), Norm("7707d6ae4e027c70eea2a935c2296f21EEEEEEEE")) << "a million 'a'";
    // Refused null arguments change nothing.
    md5.MD5_Update(reinterpret_cast<const unsigned char*>("ab"), 2), md5.MD5_Update(nullptr, 0);
    EXPECT_THROW(md5.MD5_Update(nullptr, 1), ckeArgumentsBad);
    EXPECT_THROW(md5.MD5_Final(nullptr), ckeArgumentsBad);
    // After the refusals, adding "c" must give the digest of "abc", which shows the refused calls
    // left the state alone.
    md5.MD5_Update(reinterpret_cast<const unsigned char*>("c"), 1);
    EXPECT_EQ(Md5Final(md5), Norm("900150983cd24fb0d6963f7d28e17f72EEEEEEEE"));
}

// Key generation is slow; each size is made once for the whole program.
CCryptoRSA& KeyOf(unsigned int bits)
{
    // A unique_ptr per size keeps each key at a fixed address, so the returned reference stays
    // valid for the whole program.
    static std::map<unsigned int, std::unique_ptr<CCryptoRSA>> keys;
    std::unique_ptr<CCryptoRSA>& key = keys[bits];
    // For a new size, the comma expression creates the object, generates the key and then yields
    // it.
    return key ? *key : (key.reset(new CCryptoRSA()), key->GenKey(bits), *key);
}
Bytes Read(const CCryptoRSA& rsa, bool modulus)
{
    Bytes out(1024);
    unsigned int len = 1024;
    // The conditional runs first, then out is cut to the length the read reported.
    return modulus ? rsa.GetModulus(out.data(), &len) : rsa.GetPubExp(out.data(), &len), out.resize(len), out;
}
// PKCS#1 v1.5 under a public key given by its parts or read back from a key, as the PIN dialog does it.
Bytes Encrypt(const Bytes& n, const Bytes& e, const Bytes& m)
{ return RsaPublicEncrypt(n.data(), n.size(), e.data(), e.size(), m.data(), m.size()); }
Bytes Encrypt(const CCryptoRSA& rsa, const Bytes& m) { return Encrypt(Read(rsa, true), Read(rsa, false), m); }
// For n == 0 the buffer may have no storage, and RandomBytes accepts a null pointer with a zero
// length, as the last test checks.
Bytes Random(size_t n) { Bytes out(n); return RandomBytes(out.data(), n), out; }
// Decrypt in a buffer as large as the login record's, as the login code does.
Bytes DecryptInRecord(const CCryptoRSA& rsa, const Bytes& cipher)
{
    Bytes buf = cipher;
    unsigned long len = cipher.size();
    // Decrypt takes len as the ciphertext length, writes the plaintext over the buffer and sets
    // len to its length.
    return buf.resize(1024, 0), rsa.Decrypt(buf.data(), &len), buf.resize(len), buf;
}
// The failure expected, the buffer and its length left as they were.
void ExpectRefused(const CCryptoRSA& rsa, const Bytes& cipher, CK_RV code)
{
    Bytes buf = cipher;
    // The guard byte is not in len, so Decrypt is handed only the ciphertext bytes.
    buf.push_back(0x77);  // never a null buffer, and a guard byte
    unsigned long len = cipher.size();
    EXPECT_EQ(CodeOf([&] { rsa.Decrypt(buf.data(), &len); }), code);
    // Both the bytes before the guard and the length must be unchanged.
    EXPECT_EQ(std::make_tuple(Bytes(buf.begin(), buf.end() - 1), len), std::make_tuple(cipher, cipher.size()));
}
class CryptoRSASizes : public testing::TestWithParam<unsigned int> {};
// Every test in the suite runs once for a 1024-bit key and once for a 2048-bit key.
INSTANTIATE_TEST_SUITE_P(Bits, CryptoRSASizes, testing::Values(1024u, 2048u));

// Too small a buffer (or none: the size query) reports the size and writes nothing.
TEST_P(CryptoRSASizes, ReadBackDecryptionAndRefusals)
{
    // The modulus length in bytes: 128 for 1024 bits.
    const unsigned int bytes = GetParam() / 8;
    const CCryptoRSA& rsa = KeyOf(GetParam());
    // Capacities just below, at and above the value's length, plus a null output that asks only
    // for the size. For a 1024-bit key, capacity 127 gives CKR_BUFFER_TOO_SMALL and len 128.
    const struct { bool modulus; bool nullOut; unsigned int capacity; } cases[] = {
        {true, true, 1024}, {true, false, 0}, {true, false, bytes - 1}, {true, false, bytes}, {true, false, 1024},
        {false, true, 8}, {false, false, 2}, {false, false, 3}, {false, false, 8}};
    for (const auto& c : cases) {
        const unsigned int want = c.modulus ? bytes : 3;
        const bool fits = !c.nullOut && c.capacity >= want;
        Bytes out(1024, 0xAA);
        unsigned int len = c.capacity;
        unsigned char* dst = c.nullOut ? nullptr : out.data();
        EXPECT_EQ(CodeOf([&] { c.modulus ? rsa.GetModulus(dst, &len) : rsa.GetPubExp(dst, &len); }),
                  fits ? CKR_OK : CKR_BUFFER_TOO_SMALL);
        // The required length is reported whether or not the value fits, and the byte just past it
        // is never written.
        EXPECT_EQ(std::make_pair(len, out[want]), std::make_pair(want, (unsigned char)0xAA))
            << c.modulus << " capacity " << c.capacity;
        // Written: full-length, big-endian and odd, or 010001.
        EXPECT_TRUE(!fits ? out == Bytes(1024, 0xAA) : c.modulus ? (out[0] & 0x80) && (out[bytes - 1] & 1)
                                                                  : ToHex(out.data(), 3) == "010001");
    }
    EXPECT_THROW(rsa.GetModulus(nullptr, nullptr), ckeArgumentsBad);
    EXPECT_THROW(rsa.GetPubExp(nullptr, nullptr), ckeArgumentsBad);
    // The lengths include empty, one byte, and bytes - 11, the longest a PKCS#1 v1.5 block holds
    // after its 11 bytes of padding overhead.
    for (size_t n : {size_t(20), size_t(0), size_t(1), size_t(64), size_t(bytes - 11)}) {
        const Bytes message = Random(n), cipher = Encrypt(rsa, message);
        // Every ciphertext is exactly the modulus length.
        EXPECT_EQ(std::make_pair(cipher.size(), DecryptInRecord(rsa, cipher)), std::make_pair(size_t(bytes), message));
    }
    // Refusals leave the buffer and the caller's OpenSSL error queue alone (bad padding: the leading-zero test).
    const struct { const char* name; Bytes cipher; CK_RV code; } refused[] = {{"above the modulus", Bytes(bytes, 0xFF),
        CKR_ENCRYPTED_DATA_INVALID}, {"empty", Bytes(), CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"longer than the modulus", Bytes(bytes + 1, 0x01), CKR_ENCRYPTED_DATA_LEN_RANGE}};
    // A marker error is pushed first, so that a refusal which added to the queue or cleared it
    // would change the last error.
    ERR_raise(ERR_LIB_USER, 42);
    const unsigned long before = ERR_peek_last_error();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        ExpectRefused(rsa, c.cipher, c.code);
        EXPECT_EQ(ERR_peek_last_error(), before);
    }
    // Clears the marker so it does not reach later tests.
    ERR_clear_error();
}

// A fixed 512-bit key and a PKCS#1 v1.5 encryption under it whose first byte is zero.
const char kFixedKeyDer[] =
    "3082013a020100024100ea2758292e520f2c9c7e4ebefc102ef26255208effa3bb1a42df8fe677e3facebdc399fed35d"
    "1710e8a1c11a816642948257d47b77bfd829e4d7115bdcdf47a10203010001024100930c3454604f8e5200d15d9898e9"
    "7ce22118bec2af0e5ee1062029d99d6f21c0e265c4c7b2fc0551da626e8e24752c4181276e9a5802d37e1e46158b20ef"
    "c195022100f86229baae793757a2ea03930d3e482ed89d9775d56d5ced36028814c9ea1837022100f15579e91ef072f4"
    "32709ecac7a3e24bda732689ad29a97d6c4aefca1da502e702200e1f169c447b23c859bcd04336078a770f5db654beb3"
    "9f0ae57d335b6b3761f50220684dde2be06061fea31243bf36bbe121919fb52749fd38b0e9ae15a7505ab23f022014b1"
    "ed9a22a42fe903bbf5f454b3602c4a1f980f8b6beb98c9ac5860a8c2f637";
// The modulus that the key in kFixedKeyDer must read back as.
const char kFixedModulus[] =
    "ea2758292e520f2c9c7e4ebefc102ef26255208effa3bb1a42df8fe677e3facebdc399fed35d1710e8a1c11a816642948257d47b77"
    "bfd829e4d7115bdcdf47a1";
const char kLeadingZeroCipher[] =
    "008f0fb432a9f058b97ff943203bdb7bf438e63e5b6db6bd6f387c52cc4eee237726b5f2e17fa57e80adf05352ad813a48514cd26282"
    "782ea9ce95fb9eee2471";
// Exactly 20 characters; the message is taken without its terminating NUL.
const char kFixedMessage[] = "fixed ticket 0123456";

TEST(CryptoRSA, AcceptsCiphertextWithoutLeadingZero)
{
    CCryptoRSA rsa;
    const Bytes der = Hex(kFixedKeyDer);
    ASSERT_TRUE(qor_test::LoadRsaKey(rsa, der.data(), der.size()));
    EXPECT_EQ(ToHex(Read(rsa, true)), Norm(kFixedModulus));
    const Bytes cipher = Hex(kLeadingZeroCipher), message(kFixedMessage, kFixedMessage + 20);
    // The leading zero makes the ciphertext as a number shorter than the modulus, so dropping that
    // byte leaves the same value in 63 bytes.
    ASSERT_EQ(0, cipher[0]);
    EXPECT_EQ(DecryptInRecord(rsa, cipher), message) << "whole";
    EXPECT_EQ(DecryptInRecord(rsa, Bytes(cipher.begin() + 1, cipher.end())), message) << "leading zero dropped";
    // The second byte is not zero, so dropping two bytes gives a different number, and its block
    // fails the padding check.
    ExpectRefused(rsa, Bytes(cipher.begin() + 2, cipher.end()), CKR_ENCRYPTED_DATA_INVALID);  // a non-zero byte gone
    // Twenty bytes are not a whole key, so loading fails, and the next line shows the earlier key
    // is still used.
    EXPECT_FALSE(qor_test::LoadRsaKey(rsa, der.data(), 20));  // not a key: the one held stays
    EXPECT_EQ(DecryptInRecord(rsa, cipher), message);
}

// A second GenKey replaces the key; the old one is freed (ASan's leak check).
TEST(CryptoRSA, RefusesBadSizesAndUseBeforeGenKeyAndReplacesKeys)
{
    CCryptoRSA rsa;
    // Sizes below kMinBits, above kMaxBits and far above are all refused.
    for (unsigned int bits : {0u, 256u, CCryptoRSA::kMinBits - 1, CCryptoRSA::kMaxBits + 1, 1u << 20})
        EXPECT_THROW(rsa.GenKey(bits), ckeKeySizeRange) << bits;
    unsigned char buf[256];
    unsigned int len = sizeof buf;
    unsigned long dlen = 128;
    // Before any GenKey there is no key, so reads and decryption fail with a general error.
    EXPECT_THROW(rsa.GetModulus(buf, &len), ckeGeneralError);
    EXPECT_THROW(rsa.GetPubExp(buf, &len), ckeGeneralError);
    EXPECT_THROW(rsa.Decrypt(buf, &dlen), ckeGeneralError);
    // Null arguments are reported as bad arguments, even though there is still no key.
    EXPECT_THROW(rsa.Decrypt(nullptr, &dlen), ckeArgumentsBad);
    EXPECT_THROW(rsa.Decrypt(buf, nullptr), ckeArgumentsBad);
    rsa.GenKey(CCryptoRSA::kMinBits);
    const Bytes first = Read(rsa, true), ticket = Random(20);
    rsa.GenKey(CCryptoRSA::kMinBits);
    // The second key has the same length but a different modulus, which shows it replaced the
    // first.
    EXPECT_TRUE(first.size() == CCryptoRSA::kMinBits / 8 && first != Read(rsa, true));
    // The round trip uses the new key, so the ticket drawn before the second GenKey still
    // decrypts.
    EXPECT_EQ(DecryptInRecord(rsa, Encrypt(rsa, ticket)), ticket);
}

// A public key given by its parts: a leading zero byte of the modulus changes nothing.
TEST(RsaPublic, EncryptsForThePrivateHalfAndRefusesWhatCannotFit)
{
    // Reuses the 1024-bit key that the parameterised suite already generated.
    const CCryptoRSA& rsa = KeyOf(1024);
    // withZero is the same modulus with a zero byte put in front.
    const Bytes n = Read(rsa, true), e = Read(rsa, false), withZero = Hex("00" + ToHex(n)), m(16, 0x42);
    // For a 128-byte modulus, 117 = 128 - 11 is the longest message, and 118 is refused.
    const struct { const char* name; const Bytes* modulus; size_t length; CK_RV rv; } rows[] = {
        {"two session keys", &n, 32, CKR_OK}, {"modulus with a leading zero", &withZero, 32, CKR_OK},
        {"empty message", &n, 0, CKR_OK}, {"longest message", &n, 117, CKR_OK},
        {"one byte too long", &n, 118, CKR_DATA_LEN_RANGE}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Bytes message = Random(r.length);
        Bytes cryptogram;
        // ASSERT stops at the first row whose code differs, so later rows cannot report misleading
        // results.
        ASSERT_EQ(CodeOf([&] { cryptogram = Encrypt(*r.modulus, e, message); }), r.rv);
        // Only accepted rows are checked: 128 bytes even for the modulus with the zero prefix, and
        // decryption gives the message back.
        EXPECT_TRUE(r.rv != CKR_OK || (cryptogram.size() == 128u && DecryptInRecord(rsa, cryptogram) == message));
    }
    EXPECT_EQ(CKR_ARGUMENTS_BAD,
              CodeOf([&] { RsaPublicEncrypt(nullptr, 128, e.data(), e.size(), m.data(), m.size()); }));
    // An empty modulus gives a general error rather than a bad-argument code.
    EXPECT_EQ(CodeOf([&] { Encrypt(Bytes(), e, m); }), CKR_GENERAL_ERROR);
    Bytes a(64, 0), b(64, 0);  // the random bytes that make the session keys fill their buffer
    for (Bytes* x : {&a, &b}) EXPECT_EQ(CKR_OK, CodeOf([&] { RandomBytes(x->data(), x->size()); }));
    // Two 64-byte draws must differ, so each call really fills its buffer.
    EXPECT_NE(a, b);
    // A null buffer is accepted only with a zero length.
    EXPECT_EQ(std::make_pair(CKR_OK, CKR_ARGUMENTS_BAD),
              std::make_pair(CodeOf([&] { RandomBytes(nullptr, 0); }), CodeOf([&] { RandomBytes(nullptr, 1); })));
}

}  // namespace
