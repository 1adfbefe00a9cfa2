// The card's RSA key, created part by part from a key OpenSSL made, checked
// against OpenSSL: signing, deciphering, enciphering and key read-out.
#include "tests/support/CardKit.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

using CardSim::Bytes;
using namespace TestSupport;

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

Bytes sm16(16, 0);

Bytes param(EVP_PKEY* key, const char* name)
{
    BIGNUM* v = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &v), 1) << name;
    Bytes out(size_t(BN_num_bytes(v)));
    BN_bn2bin(v, out.data());
    BN_free(v);
    return out;
}

bool verifySha256(EVP_PKEY* key, const Bytes& msg, const Bytes& sig)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// The DigestInfo of msg's SHA-256: what a host gives the card to sign.
Bytes sha256Info(const Bytes& msg)
{
    Bytes info = CardSim::CardCrypto::digestInfoPrefix(4);
    info.resize(info.size() + 32);
    unsigned int len = 0;
    EVP_Digest(msg.data(), msg.size(), info.data() + info.size() - 32, &len, EVP_sha256(), nullptr);
    return info;
}

// OpenSSL's RSA: the public operation without padding (recover), or PKCS#1
// enciphering / deciphering.
enum class Op { Recover, Encrypt, Decrypt };
Bytes rsa(EVP_PKEY* key, Op op, const Bytes& in)
{
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
    auto run = op == Op::Recover ? EVP_PKEY_verify_recover : op == Op::Encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    EXPECT_EQ(op == Op::Recover   ? EVP_PKEY_verify_recover_init(ctx.get())
              : op == Op::Encrypt ? EVP_PKEY_encrypt_init(ctx.get())
                                  : EVP_PKEY_decrypt_init(ctx.get()),
              1);
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), op == Op::Recover ? RSA_NO_PADDING : RSA_PKCS1_PADDING);
    size_t len = 0;
    run(ctx.get(), nullptr, &len, in.data(), in.size());
    Bytes out(len);
    EXPECT_EQ(run(ctx.get(), out.data(), &len, in.data(), in.size()), 1);
    out.resize(len);
    return out;
}

// Key 01 (private, used after PIN 10) and 02 (its public half) in DF 1100.
TEST(RsaCard, SignDecipherEncipherAgainstOpenSsl)
{
    const PkeyPtr key(EVP_RSA_gen(1024), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    EVP_PKEY* pub = key.get();
    Bytes n = param(pub, OSSL_PKEY_PARAM_RSA_N), e = param(pub, OSSL_PKEY_PARAM_RSA_E);
    Bytes d = param(pub, OSSL_PKEY_PARAM_RSA_D);
    CardKit k;
    ASSERT_EQ(k.select(0x1100), 0x9000);
    Bytes priv = AcAll(0), open = AcAll(0);
    priv[8] = 0x10;  // use after PIN 10
    for (const auto& part :
         {Factory().getCNSCardCreatePrivateRSAModKeyApdu(1, 0x0F, n.data(), unsigned(n.size()), sm16.data(), priv.data()),
          Factory().getCNSCardCreatePrivateRSAExpKeyApdu(1, 0x0F, d.data(), unsigned(d.size()), sm16.data(), priv.data()),
          Factory().getCNSCardCreatePublicRSAModKeyApdu(2, 0x0F, n.data(), unsigned(n.size()), sm16.data(), open.data()),
          Factory().getCNSCardCreatePublicRSAExpKeyApdu(2, 0x0F, e.data(), unsigned(e.size()), sm16.data(), open.data())})
        ASSERT_EQ(k.sw(part), 0x9000);
    const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    Bytes info = sha256Info(msg);

    // Nothing to sign with before the environment names a key.
    EXPECT_EQ(k.sw(Factory().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size()))), 0x6985);
    ASSERT_EQ(k.sw(Factory().getCNSCardSetSEKeyApdu(1, 0xB684)), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size()))), 0x6982);
    ASSERT_EQ(k.verify(0x10, "12345"), 0x9000);
    CardAnswer sig = k.send(Factory().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size())));
    ASSERT_EQ(sig.sw, 0x9000);
    EXPECT_TRUE(verifySha256(pub, msg, sig.data));

    // The public key as read back from the card is OpenSSL's.
    EXPECT_EQ(k.sw(Factory().getCNSCardSelectKeyApdu(2)), 0x9000);
    EXPECT_EQ(k.send(Factory().getCNSCardRsaGetKeyData(0x10, 1)).data, n);
    EXPECT_EQ(k.send(Factory().getCNSCardRsaGetKeyData(0x11, 1)).data, e);

    // A block as long as the modulus is signed raw.
    Bytes block(128, 0x00);
    block[1] = 0x42;
    block[127] = 0x17;
    CardAnswer raw = k.send(Factory().getCNSCardRSASignApdu(0, block.data(), 128));
    ASSERT_EQ(raw.sw, 0x9000);
    EXPECT_EQ(SpacedHex(rsa(pub, Op::Recover, raw.data)), SpacedHex(block));
    Bytes tooLong(120, 0x55);  // more than a block can pad
    EXPECT_EQ(k.sw(Factory().getCNSCardRSASignApdu(0, tooLong.data(), 120)), 0x6A80);

    // Deciphering what OpenSSL enciphered with the public half.
    ASSERT_EQ(k.sw(Factory().getCNSCardSetSEKeyApdu(1, 0xB884)), 0x9000);
    const Bytes secret = {'t', 'o', 'p', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    Bytes c = rsa(pub, Op::Encrypt, secret);
    CardAnswer plain = k.send(Factory().getCNSCardRSADecryptApdu(c.data(), unsigned(c.size())));
    ASSERT_EQ(plain.sw, 0x9000);
    EXPECT_EQ(plain.data, secret);
    Bytes shortCryptogram(c.begin(), c.end() - 1);
    EXPECT_EQ(k.sw(Factory().getCNSCardRSADecryptApdu(shortCryptogram.data(), 127)), 0x6A80);

    // Enciphering on the card: 00 and the cryptogram, which OpenSSL opens.
    CardAnswer enc = k.send(Factory().getCNSCardRSAEncryptApdu(const_cast<uint8_t*>(secret.data()), 10));
    ASSERT_EQ(enc.sw, 0x9000);
    ASSERT_EQ(enc.data.size(), 129u);
    EXPECT_EQ(enc.data[0], 0x00);
    EXPECT_EQ(rsa(pub, Op::Decrypt, Bytes(enc.data.begin() + 1, enc.data.end())), secret);
}

// Keys of a deactivated DF sign nothing until it is activated again; the
// PINs in it still take VERIFY (their tries can still be used up, and a
// wrong one clears their status).
TEST(DeactivatedApplication, ItsKeysRefuseToWorkUntilActivated)
{
    CardKit k;
    k.card().loadDemoContent(512);
    ASSERT_EQ(k.select(CardSim::DemoCard::AppDF), 0x9000);
    ASSERT_EQ(k.verify(CardSim::DemoCard::UserPin, CardSim::DemoCard::UserPinValue), 0x9000);
    Bytes digest(20, 0x5A);
    auto sign = [&] { return k.sw(Factory().getCNSCardRSASignApdu(0, digest.data(), unsigned(digest.size()))); };
    ASSERT_EQ(sign(), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardDeactivateApdu()), 0x9000);
    EXPECT_EQ(sign(), 0x6985);
    EXPECT_EQ(k.verify(CardSim::DemoCard::UserPin, "00000"), 0x63C2);
    ASSERT_EQ(k.sw(Factory().getCNSCardActivateApdu()), 0x9000);
    ASSERT_EQ(k.verify(CardSim::DemoCard::UserPin, CardSim::DemoCard::UserPinValue), 0x9000);
    EXPECT_EQ(sign(), 0x9000);
}

}  // namespace
