/*
 * Checks the DES engine (QorDes) in ECB mode with one, two and three keys. Run chooses a member
 * function pointer by direction and key count, Encrypt and Decrypt fix the direction, and every
 * call builds a fresh engine. The tests cover known-answer rows into a separate buffer and in
 * place, triple DES rebuilt from chained single-DES calls, refused lengths and null pointers, and
 * concurrency. Keys are held as Bytes and passed as char pointers through C. The lock test holds
 * Des::s_lock directly, so it expects each engine operation to take that static mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

#include "crypto/Des.h"
#include "platform/ckExcept.h"
#include "tests/support/Hex.h"

using TestSupport::Hex;
using TestSupport::Norm;
using TestSupport::ToHex;

// The build stops unless QorDes and Des are one type, which lets the lock test hold Des::s_lock
// while it calls through QorDes.
static_assert(std::is_same<QorDes, Des>::value, "QorDes names the DES engine");

namespace {

typedef std::vector<unsigned char> Bytes;

// Gives a vector's storage as char*, the type the engine takes for keys and data; an empty unused
// key is never read, because the key count selects a call that does not take it.
char* C(Bytes& b)
{
    return reinterpret_cast<char*>(b.data());
}

// keys: 1 (single DES), 2 (two-key) or 3 (three-key triple DES).
void Run(bool encrypt, int keys, Bytes& k1, Bytes& k2, Bytes& k3, char* in, int len, char* out)
{
    // A new engine per call means no state can carry from one Run to the next.
    QorDes des;
    // Any key count other than 1 or 2 falls to the three-key path, so a count of 0 would also run
    // three-key triple DES.
    switch (keys) {
    case 1:
        (des.*(encrypt ? &QorDes::DesEncryptECB : &QorDes::DesDecryptECB))(C(k1), in, len, out);
        break;
    case 2:
        (des.*(encrypt ? &QorDes::DesEncrypt2ECB : &QorDes::DesDecrypt2ECB))(C(k1), C(k2), in, len,
                                                                             out);
        break;
    default:
        (des.*(encrypt ? &QorDes::DesEncrypt3ECB : &QorDes::DesDecrypt3ECB))(C(k1), C(k2), C(k3), in,
                                                                             len, out);
        break;
    }
}

void Encrypt(int keys, Bytes& k1, Bytes& k2, Bytes& k3, char* in, int len, char* out)
{
    Run(true, keys, k1, k2, k3, in, len, out);
}

void Decrypt(int keys, Bytes& k1, Bytes& k2, Bytes& k3, char* in, int len, char* out)
{
    Run(false, keys, k1, k2, k3, in, len, out);
}

// One known-answer case: a key count, hex keys (empty when unused), and plaintext and ciphertext
// as groups of 16 hex digits, each group one 8-byte block.
struct KnownAnswer {
    const char* name;
    int keys;
    const char* k1;
    const char* k2;
    const char* k3;
    const char* plain;
    const char* cipher;
};

// In every row plain and cipher must be the same length, a whole number of blocks, because one len
// taken from plain is used for both directions.
const KnownAnswer kKnownAnswers[] = {
    // Single DES, the classic worked example and the FIPS 81 ECB sample.
    {"des-worked-example", 1, "133457799BBCDFF1", "", "",
     "0123456789ABCDEF", "85E813540F0AB405"},
    {"des-fips81-ecb", 1, "0123456789ABCDEF", "", "",
     "4E6F772069732074 68652074696D6520 666F7220616C6C20",
     "3FA40E8A984D4815 6A271787AB8883F9 893D51EC4B563B53"},
    // Three-key triple DES, the SP 800-67 example.
    {"tdes3-sp800-67", 3, "0123456789ABCDEF", "23456789ABCDEF01", "456789ABCDEF0123",
     "5468652071756663 6B2062726F776E20 666F78206A756D70",
     "A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900"},
    // Equal keys reduce triple DES to single DES.
    {"tdes2-equal-keys", 2, "133457799BBCDFF1", "133457799BBCDFF1", "",
     "0123456789ABCDEF", "85E813540F0AB405"},
    {"tdes3-equal-keys", 3, "0123456789ABCDEF", "0123456789ABCDEF", "0123456789ABCDEF",
     "4E6F772069732074 68652074696D6520 666F7220616C6C20",
     "3FA40E8A984D4815 6A271787AB8883F9 893D51EC4B563B53"},
    // Two-key triple DES, and the same keys given as three keys K1,K2,K1.
    {"tdes2", 2, "0123456789ABCDEF", "FEDCBA9876543210", "",
     "0123456789ABCDEF 4E6F772069732074", "1A4D672DCA6CB335 D80A0D8B2BAE5E4E"},
    {"tdes3-as-two-key", 3, "0123456789ABCDEF", "FEDCBA9876543210", "0123456789ABCDEF",
     "0123456789ABCDEF 4E6F772069732074", "1A4D672DCA6CB335 D80A0D8B2BAE5E4E"},
};

} // namespace

// For each row, encrypts into a separate buffer and checks the input is untouched, decrypts back,
// then repeats both directions with one buffer as input and output.
TEST(Des, KnownAnswersSeparateAndInPlace)
{
    for (const KnownAnswer& row : kKnownAnswers) {
        SCOPED_TRACE(row.name);
        Bytes k1 = Hex(row.k1), k2 = Hex(row.k2), k3 = Hex(row.k3);
        const Bytes plain = Hex(row.plain), cipher = Hex(row.cipher);
        // The three-block rows give 24; the single-block rows give 8.
        const int len = static_cast<int>(plain.size());

        // in is a copy, so the later comparison with plain shows whether encryption wrote to its
        // input.
        Bytes in = plain, out(plain.size(), 0);
        Encrypt(row.keys, k1, k2, k3, C(in), len, C(out));
        // Hex strings are compared rather than bytes so a failure prints readable values.
        EXPECT_EQ(ToHex(out), ToHex(cipher));
        EXPECT_EQ(in, plain) << "input left alone";

        in = cipher;
        Decrypt(row.keys, k1, k2, k3, C(in), len, C(out));
        EXPECT_EQ(ToHex(out), ToHex(plain));

        // Passing the same pointer as input and output requires the engine to handle a fully
        // overlapping buffer.
        Bytes buf = plain;
        Encrypt(row.keys, k1, k2, k3, C(buf), len, C(buf));
        EXPECT_EQ(ToHex(buf), ToHex(cipher)) << "in place";
        Decrypt(row.keys, k1, k2, k3, C(buf), len, C(buf));
        EXPECT_EQ(ToHex(buf), ToHex(plain)) << "in place";
    }
}

// Triple DES must apply its keys in the documented order: E k1, D k2, E k3
// (k3 = k1 for two keys), and the reverse for decryption.
TEST(Des, TripleDesIsTheCompositionOfSingleDes)
{
    // Three distinct keys mean any swap of key order or roles changes the result.
    Bytes k1 = Hex("0123456789ABCDEF"), k2 = Hex("FEDCBA9876543210"), k3 = Hex("89ABCDEF01234567");
    Bytes data;
    // 64 bytes is 8 blocks; the cast wraps i * 37 + 11 modulo 256, so the blocks differ from one
    // another.
    for (int i = 0; i < 64; ++i)
        data.push_back(static_cast<unsigned char>(i * 37 + 11));
    const int len = static_cast<int>(data.size());
    QorDes des;

    // last is the key for the third step: k1 for two keys (K1, K2, K1) and k3 for three.
    struct Case { const char* name; int keys; Bytes* last; };
    const Case cases[] = {{"two-key", 2, &k1}, {"three-key", 3, &k3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes step = data;
        // The reference is built by hand with single DES in place: encrypt under k1, decrypt under
        // k2, encrypt under last.
        des.DesEncryptECB(C(k1), C(step), len, C(step));
        des.DesDecryptECB(C(k2), C(step), len, C(step));
        des.DesEncryptECB(C(*c.last), C(step), len, C(step));
        Bytes triple(data.size());
        Bytes in = data;
        // The input is a copy so the engine call cannot disturb data, which the later checks still
        // need.
        Encrypt(c.keys, k1, k2, k3, C(in), len, C(triple));
        EXPECT_EQ(ToHex(triple), ToHex(step));

        // Undoing the reference in reverse order (decrypt last, encrypt k2, decrypt k1) must give
        // the data back.
        Bytes back = triple;
        des.DesDecryptECB(C(*c.last), C(back), len, C(back));
        des.DesEncryptECB(C(k2), C(back), len, C(back));
        des.DesDecryptECB(C(k1), C(back), len, C(back));
        EXPECT_EQ(back, data);
        Bytes dec(data.size());
        // Decrypting the engine's own output must give the same data as the hand-built inverse.
        Decrypt(c.keys, k1, k2, k3, C(triple), len, C(dec));
        EXPECT_EQ(dec, data);
    }
}

// A length that is not a whole number of blocks is refused and nothing is
// written; length 0 does nothing.
TEST(Des, RefusesPartialBlocksWithoutWriting)
{
    Bytes k1 = Hex("0123456789ABCDEF"), k2 = Hex("FEDCBA9876543210"), k3 = Hex("89ABCDEF01234567");
    // Negative lengths and lengths on both sides of a block boundary; 9, for example, is one block
    // plus one byte.
    const int lengths[] = {-8, -1, 1, 7, 9, 15, 23};
    for (int keys = 1; keys <= 3; ++keys) {
        for (int len : lengths) {
            SCOPED_TRACE(testing::Message() << "keys " << keys << " length " << len);
            // in and out hold distinct fill patterns, so any write by a refused call shows in the
            // checks after both calls.
            Bytes in(32, 0x11), out(32, 0xAA);
            try {
                // Encryption must throw ckExcept; returning normally is recorded by ADD_FAILURE,
                // and any other exception type escapes and fails the test.
                Encrypt(keys, k1, k2, k3, C(in), len, C(out));
                ADD_FAILURE() << "encryption accepted";
            } catch (const ckExcept& e) {
                // The cast gives both sides of the comparison the same type; decryption reports a
                // different code, CKR_ENCRYPTED_DATA_LEN_RANGE.
                EXPECT_EQ(e.code(), static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
            }
            try {
                Decrypt(keys, k1, k2, k3, C(in), len, C(out));
                ADD_FAILURE() << "decryption accepted";
            } catch (const ckExcept& e) {
                EXPECT_EQ(e.code(), static_cast<CK_RV>(CKR_ENCRYPTED_DATA_LEN_RANGE));
            }
            EXPECT_EQ(out, Bytes(32, 0xAA));
            EXPECT_EQ(in, Bytes(32, 0x11));
        }
        Bytes out(8, 0xAA);
        // With length 0 even a null input is accepted, and nothing may be written to out.
        Encrypt(keys, k1, k2, k3, nullptr, 0, C(out));
        Decrypt(keys, k1, k2, k3, nullptr, 0, C(out));
        EXPECT_EQ(out, Bytes(8, 0xAA));
    }
}

// A null key, input or output each throws ckeArgumentsBad; the two-key case passes a null second
// key and the three-key case a null third key.
TEST(Des, NullBuffersAreRefused)
{
    Bytes key = Hex("0123456789ABCDEF"), buf(8, 0);
    QorDes des;
    EXPECT_THROW(des.DesEncryptECB(nullptr, C(buf), 8, C(buf)), ckeArgumentsBad);
    EXPECT_THROW(des.DesEncryptECB(C(key), nullptr, 8, C(buf)), ckeArgumentsBad);
    EXPECT_THROW(des.DesDecryptECB(C(key), C(buf), 8, nullptr), ckeArgumentsBad);
    EXPECT_THROW(des.DesEncrypt2ECB(C(key), nullptr, C(buf), 8, C(buf)), ckeArgumentsBad);
    EXPECT_THROW(des.DesDecrypt3ECB(C(key), C(key), nullptr, C(buf), 8, C(buf)), ckeArgumentsBad);
}

// While the test holds the engine's mutex, a worker's encryption must not finish within 50 ms;
// once the lock is released it must complete with the right answer.
TEST(Des, OperationsWaitForTheEngineLock)
{
    Bytes key = Hex("133457799BBCDFF1"), buf = Hex("0123456789ABCDEF");
    std::atomic<bool> done(false);
    std::thread worker;
    {
        // The guard's scope ends before join; joining inside it would deadlock, since the worker
        // can never get the lock.
        std::lock_guard<std::mutex> hold(Des::s_lock);
        worker = std::thread([&] {
            QorDes des;
            des.DesEncryptECB(C(key), C(buf), 8, C(buf));
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load());
    }
    worker.join();
    EXPECT_TRUE(done.load());
    // The key and block are the first known-answer row, so waiting on the lock must not alter the
    // result.
    EXPECT_EQ(ToHex(buf), Norm("85e813540f0ab405"));
}

// Four threads, each with its own engine, run the three-key vector 500 times, even threads
// encrypting and odd ones decrypting, to show concurrent engines do not corrupt each other.
TEST(Des, ConcurrentEnginesGiveCorrectResults)
{
    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures, t] {
            Bytes k1 = Hex("0123456789ABCDEF"), k2 = Hex("23456789ABCDEF01"), k3 = Hex("456789ABCDEF0123");
            const Bytes plain = Hex("5468652071756663 6B2062726F776E20 666F78206A756D70");
            const Bytes cipher = Hex("A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900");
            QorDes des;
            for (int i = 0; i < 500; ++i) {
                Bytes buf = plain;
                if (t % 2 == 0) {
                    des.DesEncrypt3ECB(C(k1), C(k2), C(k3), C(buf), 24, C(buf));
                    // The comparison yields 0 or 1, added atomically, so failures counts wrong
                    // results across all threads.
                    failures += buf != cipher;
                } else {
                    buf = cipher;
                    des.DesDecrypt3ECB(C(k1), C(k2), C(k3), C(buf), 24, C(buf));
                    failures += buf != plain;
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}
