// The card's keys through factory-built commands, checked against OpenSSL:
// RSA keys created from their parts, generated on the card and loaded in CRT
// form; signing, deciphering and enciphering; key read-out; hashing on the
// card; secret and secure-messaging keys; security environments; ECC keys
// and key agreement; session keys deciphered into secure messaging.
#include "CardKit.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

using CardSim::Bytes;
using namespace CardSimTest;

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

Bytes sm16(16, 0);

Bytes param(EVP_PKEY* key, const char* name, size_t width = 0)
{
    BIGNUM* v = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &v), 1) << name;
    Bytes out(width ? width : size_t(BN_num_bytes(v)));
    BN_bn2binpad(v, out.data(), int(out.size()));
    BN_free(v);
    return out;
}

PkeyPtr rsaKey(unsigned bits)
{
    return PkeyPtr(EVP_RSA_gen(bits), &EVP_PKEY_free);
}

// A public key from the modulus and exponent the card gave back.
PkeyPtr publicKey(const Bytes& n, const Bytes& e)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), int(e.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return PkeyPtr(key, &EVP_PKEY_free);
}

bool verifySha256(EVP_PKEY* key, const Bytes& msg, const Bytes& sig)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

Bytes sha256(const Bytes& msg)
{
    Bytes out(32);
    unsigned int len = 0;
    EVP_Digest(msg.data(), msg.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// The DigestInfo of msg's SHA-256: what a host gives the card to sign.
Bytes sha256Info(const Bytes& msg)
{
    Bytes info = CardSim::CardCrypto::digestInfoPrefix(4);
    const Bytes digest = sha256(msg);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

// The card signs msg's DigestInfo with its key ref and pub verifies it.
void expectSignsSha256(CardKit& k, uint8_t ref, EVP_PKEY* pub, const Bytes& msg)
{
    Bytes info = sha256Info(msg);
    ASSERT_EQ(k.sw(F().getCNSCardSetSEKeyApdu(ref, 0xB684)), 0x9000);
    Answer sig = k.send(F().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size())));
    ASSERT_EQ(sig.sw, 0x9000);
    EXPECT_TRUE(verifySha256(pub, msg, sig.data));
}

// The public RSA operation without padding (what a raw signature recovers to).
Bytes rawPublic(EVP_PKEY* key, const Bytes& in)
{
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    EVP_PKEY_verify_recover(ctx.get(), nullptr, &len, in.data(), in.size());
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, in.data(), in.size()), 1);
    out.resize(len);
    return out;
}

Bytes pkcs1(EVP_PKEY* key, const Bytes& in, bool encrypt)
{
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
    size_t len = 0;
    encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    if (encrypt)
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in.data(), in.size());
    else
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size());
    Bytes out(len);
    const int rv = encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                           : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size());
    EXPECT_EQ(rv, 1);
    out.resize(len);
    return out;
}

// The card with RSA key 01 (private, used after PIN 10) and 02 (its public
// half) created part by part in DF 1100 from a key OpenSSL made.
class RsaCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(key);
        n = param(key.get(), OSSL_PKEY_PARAM_RSA_N);
        e = param(key.get(), OSSL_PKEY_PARAM_RSA_E);
        d = param(key.get(), OSSL_PKEY_PARAM_RSA_D);
        ASSERT_EQ(k.select(0x1100), 0x9000);
        Bytes priv = acAll(0), pub = acAll(0);
        priv[8] = 0x10;  // use after PIN 10
        ASSERT_EQ(k.sw(F().getCNSCardCreatePrivateRSAModKeyApdu(1, 0x0F, n.data(), unsigned(n.size()),
                                                                sm16.data(), priv.data())),
                  0x9000);
        EXPECT_EQ(k.lastCommand(), "CNSCardCreatePrivateRSAModKeyApdu");
        ASSERT_EQ(k.sw(F().getCNSCardCreatePrivateRSAExpKeyApdu(1, 0x0F, d.data(), unsigned(d.size()),
                                                                sm16.data(), priv.data())),
                  0x9000);
        EXPECT_EQ(k.lastCommand(), "CNSCardCreatePrivateRSAExpKeyApdu");
        ASSERT_EQ(k.sw(F().getCNSCardCreatePublicRSAModKeyApdu(2, 0x0F, n.data(), unsigned(n.size()),
                                                               sm16.data(), pub.data())),
                  0x9000);
        ASSERT_EQ(k.sw(F().getCNSCardCreatePublicRSAExpKeyApdu(2, 0x0F, e.data(), unsigned(e.size()),
                                                               sm16.data(), pub.data())),
                  0x9000);
        EXPECT_EQ(k.lastCommand(), "CNSCardCreatePublicRSAExpKeyApdu");
    }

    // Reads the modulus and exponent of a key back from the card.
    PkeyPtr readBack(uint16_t keyRef)
    {
        EXPECT_EQ(k.sw(F().getCNSCardSelectKeyApdu(keyRef)), 0x9000);
        Answer mod = k.send(F().getCNSCardRsaGetKeyData(0x10, 1));
        Answer exp = k.send(F().getCNSCardRsaGetKeyData(0x11, 1));
        EXPECT_EQ(mod.sw, 0x9000);
        EXPECT_EQ(exp.sw, 0x9000);
        EXPECT_EQ(k.lastCommand(), "CNSCardRsaGetKeyDataApdu");
        return publicKey(mod.data, exp.data);
    }

    static PkeyPtr key;
    Bytes n, e, d;
    CardKit k;
};

PkeyPtr RsaCard::key = rsaKey(1024);

TEST_F(RsaCard, SignDecipherEncipherAgainstOpenSsl)
{
    const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    Bytes info = sha256Info(msg);

    // Nothing to sign with before the environment names a key.
    EXPECT_EQ(k.sw(F().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size()))), 0x6985);
    ASSERT_EQ(k.sw(F().getCNSCardSetSEKeyApdu(1, 0xB684)), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size()))), 0x6982);
    ASSERT_EQ(k.verify(0x10, "12345"), 0x9000);
    Answer sig = k.send(F().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size())));
    ASSERT_EQ(sig.sw, 0x9000);
    EXPECT_EQ(sig.data.size(), 128u);

    PkeyPtr pub = readBack(2);
    ASSERT_TRUE(pub);
    EXPECT_EQ(param(pub.get(), OSSL_PKEY_PARAM_RSA_N), n);
    EXPECT_TRUE(verifySha256(pub.get(), msg, sig.data));

    // A block as long as the modulus is signed raw.
    Bytes block(128, 0x00);
    block[1] = 0x42;
    block[127] = 0x17;
    Answer raw = k.send(F().getCNSCardRSASignApdu(0, block.data(), 128));
    ASSERT_EQ(raw.sw, 0x9000);
    EXPECT_EQ(toHex(rawPublic(pub.get(), raw.data)), toHex(block));
    Bytes tooLong(120, 0x55);  // more than a block can pad
    EXPECT_EQ(k.sw(F().getCNSCardRSASignApdu(0, tooLong.data(), 120)), 0x6A80);

    // Deciphering what OpenSSL enciphered with the public half.
    ASSERT_EQ(k.sw(F().getCNSCardSetSEKeyApdu(1, 0xB884)), 0x9000);
    const Bytes secret = {'t', 'o', 'p', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    Bytes c = pkcs1(pub.get(), secret, true);
    Answer plain = k.send(F().getCNSCardRSADecryptApdu(c.data(), unsigned(c.size())));
    ASSERT_EQ(plain.sw, 0x9000);
    EXPECT_EQ(plain.data, secret);
    Bytes shortCryptogram(c.begin(), c.end() - 1);
    EXPECT_EQ(k.sw(F().getCNSCardRSADecryptApdu(shortCryptogram.data(), 127)), 0x6A80);

    // Enciphering on the card: 00 and the cryptogram, which OpenSSL opens.
    Answer enc = k.send(F().getCNSCardRSAEncryptApdu(const_cast<uint8_t*>(secret.data()), 10));
    ASSERT_EQ(enc.sw, 0x9000);
    ASSERT_EQ(enc.data.size(), 129u);
    EXPECT_EQ(enc.data[0], 0x00);
    EXPECT_EQ(pkcs1(key.get(), Bytes(enc.data.begin() + 1, enc.data.end()), false), secret);

    // INTERNAL AUTHENTICATE with the RSA key: a PKCS#1 signature of the data.
    Bytes challenge = hex("0102030405060708");
    Answer ia = k.send(F().getCNSCardInternalAuthenticateApdu(1, challenge.data(), 8, nullptr, 0));
    ASSERT_EQ(ia.sw, 0x9000);
    const Bytes recovered = rawPublic(pub.get(), ia.data);
    EXPECT_EQ(toHex(Bytes(recovered.end() - 8, recovered.end())), toHex(challenge));
    EXPECT_EQ(recovered[1], 0x01);  // block type 1
}

TEST_F(RsaCard, HashOnTheCardThenSignWithoutData)
{
    const Bytes msg(300, 0x61);
    Bytes data = msg;
    Answer h = k.send(F().getCNSCardHashWithAlgorithmApdu(4, data.data(), unsigned(data.size())));
    ASSERT_EQ(h.sw, 0x9000);
    EXPECT_EQ(h.data, sha256(msg));
    EXPECT_EQ(k.sw(F().getCNSCardHashWithAlgorithmApdu(9, data.data(), 4)), 0x6A86);
    Bytes abc = {'a', 'b', 'c'};
    Answer sha1 = k.send(F().getCNSCardHashWithAlgorithmApdu(1, abc.data(), 3));
    EXPECT_EQ(toHex(sha1.data), "A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50 C2 6C 9C D0 D8 9D");
    ASSERT_EQ(k.send(F().getCNSCardHashWithAlgorithmApdu(4, data.data(), unsigned(data.size()))).sw,
              0x9000);

    ASSERT_EQ(k.sw(F().getCNSCardSetSEKeyApdu(1, 0xB684)), 0x9000);
    ASSERT_EQ(k.verify(0x10, "12345"), 0x9000);
    Answer sig = k.send(F().getCNSCardRSASignApdu(0, nullptr, 0));
    ASSERT_EQ(sig.sw, 0x9000);
    EXPECT_TRUE(verifySha256(key.get(), msg, sig.data));
    // The hash is used once.
    EXPECT_EQ(k.sw(F().getCNSCardRSASignApdu(0, nullptr, 0)), 0x6985);
}

TEST_F(RsaCard, SecurityEnvironments)
{
    Bytes keys = hex("2001 2001 0000"), cond = hex("0000");
    Bytes info = CardSim::CardCrypto::digestInfoPrefix(4);
    info.resize(info.size() + 32, 0x33);
    ASSERT_EQ(k.verify(0x10, "12345"), 0x9000);
    ASSERT_EQ(k.sw(F().getCNSCardCreateSEApdu(1, keys.data(), cond.data())), 0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardCreateSEApdu");
    ASSERT_EQ(k.sw(F().getCNSCardCreateEmptySEApdu(2)), 0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardCreateEmptySEApdu");
    struct Row {
        uint8_t environment;
        uint16_t manageSw;
        uint16_t signSw;
    };
    const Row rows[] = {{1, 0x9000, 0x9000}, {2, 0x9000, 0x6985}, {1, 0x9000, 0x9000},
                        {0, 0x9000, 0x6985}, {9, 0x6A88, 0x6985}};
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.environment));
        EXPECT_EQ(k.sw(F().getCNSCardManageSEApdu(r.environment)), r.manageSw);
        EXPECT_EQ(k.sw(F().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size()))), r.signSw);
    }
}

TEST_F(RsaCard, SessionKeysDecipheredIntoSecureMessaging)
{
    ASSERT_EQ(k.sw(F().getCNSCardSetSEKeyApdu(1, 0xB884)), 0x9000);
    ASSERT_EQ(k.verify(0x10, "12345"), 0x9000);
    Bytes session;
    for (int i = 0; i < 64; ++i)
        session.push_back(uint8_t(0xA0 + i));
    PkeyPtr pub = readBack(2);
    Bytes c = pkcs1(pub.get(), session, true);
    ASSERT_EQ(k.sw(F().getCNSCardRSADecryptSMkeysApdu(c.data(), unsigned(c.size()))), 0x9000);
    EXPECT_TRUE(k.card.state().sm.sessionKeys);

    // The card now speaks with the session keys only.
    EXPECT_EQ(k.sw(F().getCNSCardSelectApdu(0x1101, 0x0C), 0x03), 0x6988);
    k.talker.CNSSetSecureMessagingKeys(session.data(), 16, 0, false);
    EXPECT_EQ(k.sw(F().getCNSCardSelectApdu(0x1101, 0x0C), 0x0B), 0x9000);
    // The empty form ends the session: the card's own keys again.
    EXPECT_EQ(k.sw(F().getCNSCardRSADecryptSMkeysApdu(nullptr, 0)), 0x9000);
    EXPECT_FALSE(k.card.state().sm.sessionKeys);
    Bytes own = CardSim::Card::testSmKeys();
    k.talker.CNSSetSecureMessagingKeys(own.data(), 16, 0, false);
    EXPECT_EQ(k.sw(F().getCNSCardSelectApdu(0x1101, 0x0C), 0x0B), 0x9000);
    Bytes wrongSize(40, 1);
    Bytes c2 = pkcs1(pub.get(), wrongSize, true);
    EXPECT_EQ(k.sw(F().getCNSCardRSADecryptSMkeysApdu(c2.data(), unsigned(c2.size()))), 0x6A80);
}

TEST(CardKeys, GeneratedKeyPair)
{
    CardKit k;
    ASSERT_EQ(k.select(0x1100), 0x9000);
    Bytes ac = acAll(0), e = hex("010001");
    // Room for the key: parts created without values (all FF).
    ASSERT_EQ(k.sw(F().getCNSCardGenerateRSAKeyPairApdu(3, 0x0004, e.data(), 3)), 0x6A88);
    ASSERT_EQ(k.sw(F().getCNSCardCreatePrivateRSAModKeyApdu(3, 0x0F, nullptr, 128, sm16.data(), ac.data())),
              0x9000);
    ASSERT_EQ(k.sw(F().getCNSCardCreatePrivateRSAExpKeyApdu(3, 0x0F, nullptr, 128, sm16.data(), ac.data())),
              0x9000);
    ASSERT_EQ(k.sw(F().getCNSCardCreatePublicRSAModKeyApdu(4, 0x0F, nullptr, 128, sm16.data(), ac.data())),
              0x9000);
    ASSERT_EQ(k.sw(F().getCNSCardCreatePublicRSAExpKeyApdu(4, 0x0F, e.data(), 3, sm16.data(), ac.data())),
              0x9000);
    ASSERT_EQ(k.sw(F().getCNSCardGenerateRSAKeyPairApdu(3, 0x0004, e.data(), 3)), 0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardGenerateRSAKeyPairApdu");

    ASSERT_EQ(k.sw(F().getCNSCardSelectKeyApdu(4)), 0x9000);
    Answer mod = k.send(F().getCNSCardRsaGetKeyData(0x10, 0));
    Answer exp = k.send(F().getCNSCardRsaGetKeyData(0x11, 0));
    ASSERT_EQ(mod.data.size(), 128u);
    EXPECT_EQ(toHex(exp.data), "01 00 01");
    PkeyPtr pub = publicKey(mod.data, exp.data);

    const Bytes msg = {'g', 'e', 'n'};
    ASSERT_NO_FATAL_FAILURE(expectSignsSha256(k, 3, pub.get(), msg));
}

TEST(CardKeys, PrivateKeyInCrtForm)
{
    PkeyPtr key = rsaKey(1024);
    CardKit k;
    ASSERT_EQ(k.select(0x1100), 0x9000);
    Bytes ac = acAll(0);
    ASSERT_EQ(k.sw(F().getCNSCardCreatePrivateRSAModKeyApdu(5, 0x0F, nullptr, 128, sm16.data(), ac.data())),
              0x9000);
    ASSERT_EQ(k.sw(F().getCNSCardCreatePrivateRSAExpKeyApdu(5, 0x0F, nullptr, 128, sm16.data(), ac.data())),
              0x9000);
    Bytes pq = param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, 64);
    const Bytes q = param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, 64);
    pq.insert(pq.end(), q.begin(), q.end());
    Bytes crt = param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, 64);
    for (const char* name : {OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        const Bytes part = param(key.get(), name, 64);
        crt.insert(crt.end(), part.begin(), part.end());
    }
    ASSERT_EQ(k.sw(F().getCNSCardChangePrivateRSAModKey2Apdu(5, pq.data(), 128, nullptr, 0, nullptr, 0,
                                                             crt.data(), 192)),
              0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardChangePrivateRSAModKey2Apdu");
    EXPECT_EQ(k.card.state().objectAnywhere(0x2005)->value, param(key.get(), OSSL_PKEY_PARAM_RSA_N));

    const Bytes msg = {'c', 'r', 't'};
    ASSERT_NO_FATAL_FAILURE(expectSignsSha256(k, 5, key.get(), msg));

    // Replacing the parts one by one.
    Bytes d = param(key.get(), OSSL_PKEY_PARAM_RSA_D, 128);
    EXPECT_EQ(k.sw(F().getCNSCardChangePrivateRSAExpKeyApdu(5, d.data(), 128)), 0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardChangePrivateRSAExpKeyApdu");
    Bytes n = param(key.get(), OSSL_PKEY_PARAM_RSA_N);
    EXPECT_EQ(k.sw(F().getCNSCardChangePrivateRSAModKeyApdu(5, n.data(), 128)), 0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardChangePrivateRSAModKeyApdu");
    EXPECT_EQ(k.sw(F().getCNSCardChangePrivateRSAModKeyApdu(6, n.data(), 128)), 0x6A88);
}

TEST(CardKeys, SecretAndSecureMessagingKeys)
{
    CardKit k;
    Bytes ac = acAll(0), key1 = hex("00112233445566778899AABBCCDDEEFF"),
          key2 = hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0"), bad = hex("01020304050607");
    struct Row {
        const char* what;
        std::function<SmartPtr<CNSLib::IApdu>()> command;
        uint16_t sw;
        const char* logged;
    };
    const Row rows[] = {
        {"DES key", [&] { return F().getCNSCardCreateDESKeyApdu(6, key1.data(), 16, sm16.data(), ac.data()); },
         0x9000, "CNSCardCreateDESKeyApdu"},
        {"same id", [&] { return F().getCNSCardCreateDESKeyApdu(6, key1.data(), 16, sm16.data(), ac.data()); },
         0x6A89, "CNSCardCreateDESKeyApdu"},
        {"7-byte key", [&] { return F().getCNSCardCreateDESKeyApdu(7, bad.data(), 7, sm16.data(), ac.data()); },
         0x6A80, "CNSCardCreateDESKeyApdu"},
        {"SM key", [&] { return F().getCNSCardCreateSMKeyApdu(0x14, 0x03, key1.data(), 16, sm16.data(), ac.data()); },
         0x9000, "CNSCardCreateSMKeyApdu"},
        {"the same command by its other name",
         [&] { return F().getCNSCardCreateDESSMKeyApdu(0x15, 0x82, key1.data(), 16, sm16.data(), ac.data()); },
         0x9000, "CNSCardCreateSMKeyApdu"},
        {"change the DES key", [&] { return F().getCNSCardChangeDESKeyApdu(6, key2.data(), 16); }, 0x9000,
         "CNSCardChangeDESKeyApdu"},
        {"change an SM key", [&] { return F().getCNSCardChangeDESKeyApdu(0x14, key2.data(), 16); }, 0x9000,
         "CNSCardChangeDESKeyApdu"},
        {"change without a key", [&] { return F().getCNSCardChangeDESKeyApdu(6, nullptr, 0); }, 0x6700,
         "CNSCardChangeDESKeyApdu"},
        {"change a missing key", [&] { return F().getCNSCardChangeDESKeyApdu(9, key2.data(), 16); }, 0x6A88,
         "CNSCardChangeDESKeyApdu"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(k.sw(r.command()), r.sw);
        EXPECT_EQ(k.lastCommand(), r.logged);
    }
    EXPECT_EQ(k.card.state().objectAnywhere(0x1014)->kind, CardSim::SecurityObject::Kind::SmKey);
    EXPECT_EQ(k.card.state().objectAnywhere(0x1014)->value, key2);
    Bytes challenge = hex("A0A1A2A3A4A5A6A7");
    Answer ia = k.send(F().getCNSCardInternalAuthenticateApdu(6, challenge.data(), 8, nullptr, 0));
    EXPECT_EQ(toHex(ia.data), toHex(tdes(key2, challenge)));
}

// NIST P-256.
const char* kP =
    "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
const char* kA =
    "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC";
const char* kB =
    "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B";
const char* kG =
    "04 6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
const char* kN =
    "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

TEST(CardKeys, EllipticCurveKeysAndAgreement)
{
    CardKit k;
    ASSERT_EQ(k.select(0x1100), 0x9000);
    Bytes ac = acAll(0), p = hex(kP), a = hex(kA), b = hex(kB), g = hex(kG), n = hex(kN);
    ASSERT_EQ(k.sw(F().getCNSCardCreateECCCurveDataFileApdu(0x01, p.data(), 32, a.data(), 32, b.data(), 32,
                                                            g.data(), 65, n.data(), 32, sm16.data(),
                                                            ac.data())),
              0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardCreateECCCurveDataFileApdu");
    ASSERT_EQ(k.sw(F().getCNSCardCreatePrivateECCKeyApdu(0x07, 0x0F, 0x20, nullptr, 0, 0x00, 0x01,
                                                         sm16.data(), ac.data())),
              0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardCreatePrivateECCKeyApdu");
    ASSERT_EQ(k.sw(F().getCNSCardCreatePublicECCKeyApdu(0x07, 0x0F, nullptr, 0, 0x00, 0x01,
                                                        sm16.data(), ac.data())),
              0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardCreatePublicECCKeyApdu");
    EXPECT_EQ(k.sw(F().getCNSCardECCGetKeyDataApdu(0x07, 1)), 0x6A88);  // nothing generated yet
    ASSERT_EQ(k.sw(F().getCNSCardGenerateECCKeyPairApdu(0x07)), 0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardGenerateECCKeyPairApdu");
    Answer point = k.send(F().getCNSCardECCGetKeyDataApdu(0x07, 1));
    EXPECT_EQ(k.lastCommand(), "CNSCardECCGetKeyDataApdu");
    ASSERT_EQ(point.data.size(), 65u);
    EXPECT_EQ(point.data[0], 0x04);

    // Agreement with a key OpenSSL made on the same curve.
    PkeyPtr peer(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    ASSERT_TRUE(peer);
    Bytes peerPoint(65);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer.get(), OSSL_PKEY_PARAM_PUB_KEY, peerPoint.data(), 65,
                                              &len),
              1);
    ASSERT_EQ(k.sw(F().getCNSCardSetSEKeyApdu(0x07, 0xB884)), 0x9000);
    Answer shared = k.send(F().getCNSCardECCGetSharedKeyApdu(peerPoint.data(), 65));
    ASSERT_EQ(shared.sw, 0x9000);
    ASSERT_EQ(shared.data.size(), 33u);

    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data.data(), 65);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    CtxPtr fromData(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* cardPub = nullptr;
    EVP_PKEY_fromdata_init(fromData.get());
    ASSERT_EQ(EVP_PKEY_fromdata(fromData.get(), &cardPub, EVP_PKEY_PUBLIC_KEY, params), 1);
    PkeyPtr cardKey(cardPub, &EVP_PKEY_free);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    CtxPtr derive(EVP_PKEY_CTX_new(peer.get(), nullptr), &EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_derive_init(derive.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(derive.get(), cardKey.get()), 1);
    Bytes expected(32);
    len = 32;
    ASSERT_EQ(EVP_PKEY_derive(derive.get(), expected.data(), &len), 1);
    EXPECT_EQ(toHex(Bytes(shared.data.begin() + 1, shared.data.end())), toHex(expected));

    // A point off the curve is refused.
    Bytes offCurve = peerPoint;
    offCurve[40] ^= 0x01;
    EXPECT_EQ(k.sw(F().getCNSCardECCGetSharedKeyApdu(offCurve.data(), 65)), 0x6A80);
    // Replacing the public key.
    EXPECT_EQ(k.sw(F().getCNSCardChangePublicECCKeyApdu(0x07, peerPoint.data(), 65)), 0x9000);
    EXPECT_EQ(toHex(k.send(F().getCNSCardECCGetKeyDataApdu(0x07, 1)).data), toHex(peerPoint));
    Bytes scalar(32, 0x01);
    EXPECT_EQ(k.sw(F().getCNSCardChangePrivateECCKeyApdu(0x07, scalar.data(), 32)), 0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardChangePrivateECCKeyApdu");
}

}  // namespace
