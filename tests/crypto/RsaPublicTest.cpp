// Public-key encryption under a key given by its parts, checked against the
// private half of a key generated here, and the random generator.
#include "crypto/CryptoRSA.h"
#include "crypto/RsaPublic.h"
#include "platform/ckExcept.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Runs f and turns a thrown ckExcept into its code, or CKR_OK when nothing is thrown; exceptions
// of any other type propagate.
CK_RV Rv(const std::function<void()>& f)
{
    try {
        f();
    } catch (const ckExcept& e) {
        return e.code();
    }
    return CKR_OK;
}

TEST(RsaPublic, EncryptsForThePrivateHalfAndRefusesWhatCannotFit)
{
    CryptoServices::CCryptoRSA rsa;
    // A new 1024-bit key is made each run, so only round trips are checked, not fixed cryptograms.
    rsa.GenKey(1024);
    // 128 bytes fits a 1024-bit modulus; the length arguments go in as capacities and, as the
    // resizes rely on, come back as the lengths written.
    Bytes n(128), e(8);
    unsigned int nLen = unsigned(n.size()), eLen = unsigned(e.size());
    rsa.GetModulus(n.data(), &nLen);
    rsa.GetPubExp(e.data(), &eLen);
    n.resize(nLen);
    e.resize(eLen);
    Bytes withZero(n.size() + 1, 0x00);  // a leading zero byte changes nothing
    // The modulus is copied one byte in, after the zero, making a 129-byte buffer.
    std::copy(n.begin(), n.end(), withZero.begin() + 1);

    struct Row {
        const char* name;
        const Bytes* modulus;
        size_t length;
        CK_RV rv;
    } rows[] = {
        {"two session keys", &n, 32, CKR_OK},
        {"modulus with a leading zero", &withZero, 32, CKR_OK},
        {"empty message", &n, 0, CKR_OK},
        {"longest message", &n, 117, CKR_OK},
        {"one byte too long", &n, 118, CKR_DATA_LEN_RANGE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes message(r.length);
        // Bytes i * 13 + 1 wrap modulo 256, giving a varied message with a non-zero first byte.
        for (size_t i = 0; i < message.size(); ++i)
            message[i] = static_cast<unsigned char>(i * 13 + 1);
        Bytes cryptogram;
        EXPECT_EQ(r.rv, Rv([&] {
                      cryptogram = CryptoServices::RsaPublicEncrypt(r.modulus->data(), r.modulus->size(),
                                                                    e.data(), e.size(), message.data(),
                                                                    message.size());
                  }));
        // Refused rows have no cryptogram to decrypt.
        if (r.rv != CKR_OK)
            continue;
        // The cryptogram is 128 bytes even for the 129-byte modulus, since its extra byte is a
        // leading zero.
        ASSERT_EQ(cryptogram.size(), 128u);
        unsigned long len = cryptogram.size();
        // Decrypt works in place: len goes in as the cryptogram size and comes back as the message
        // length, so the prefix of that length must equal the message.
        EXPECT_EQ(CKR_OK, Rv([&] { rsa.Decrypt(cryptogram.data(), &len); }));
        EXPECT_EQ(Bytes(cryptogram.begin(), cryptogram.begin() + long(len)), message);
    }
    // Two encryptions of one message differ (random padding).
    const Bytes m(16, 0x42);
    EXPECT_NE(CryptoServices::RsaPublicEncrypt(n.data(), n.size(), e.data(), e.size(), m.data(), m.size()),
              CryptoServices::RsaPublicEncrypt(n.data(), n.size(), e.data(), e.size(), m.data(), m.size()));
    // A null modulus gives CKR_ARGUMENTS_BAD, while a zero-length modulus gives CKR_GENERAL_ERROR.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] {
                  CryptoServices::RsaPublicEncrypt(nullptr, 128, e.data(), e.size(), m.data(), m.size());
              }));
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] {
                  CryptoServices::RsaPublicEncrypt(n.data(), 0, e.data(), e.size(), m.data(), m.size());
              }));
}

// Two 64-byte draws must differ; a null buffer is accepted for length 0 and refused for length 1.
TEST(RsaPublic, RandomBytesFillTheBuffer)
{
    Bytes a(64, 0), b(64, 0);
    EXPECT_EQ(CKR_OK, Rv([&] { CryptoServices::RandomBytes(a.data(), a.size()); }));
    EXPECT_EQ(CKR_OK, Rv([&] { CryptoServices::RandomBytes(b.data(), b.size()); }));
    EXPECT_NE(a, b);
    EXPECT_EQ(CKR_OK, Rv([&] { CryptoServices::RandomBytes(nullptr, 0); }));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { CryptoServices::RandomBytes(nullptr, 1); }));
}

}  // namespace
