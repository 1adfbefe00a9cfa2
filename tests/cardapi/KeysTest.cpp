// Keys through the card API: random bytes in GET CHALLENGE pieces, RSA keys
// created in plain and CRT form and generated on the card, secret keys and
// the public-key companion file, each read back from the card's state.
#include "tests/support/CardKit.h"

#include "cardsim/CardCrypto.h"
#include "token/storage/DsKeyFile.h"

using namespace TestSupport;
using CardSim::Bytes;

namespace {

const CnsLayout::Path kPrivate{CnsLayout::kTokenDF, CnsLayout::kPrivateDF};
const CnsLayout::Path kPublic{CnsLayout::kTokenDF, CnsLayout::kPublicDF};
const CnsLayout::Path kCompanion{CnsLayout::kTokenDF, CnsLayout::kPrivateDF, 0x8603};

CardSim::CardCrypto::RsaKey TestKey()
{
    static const CardSim::CardCrypto::RsaKey key = [] {
        // Every CRT part at its full length, so that they join without padding.
        CardSim::CardCrypto::RsaKey k;
        do {
            EXPECT_TRUE(CardSim::CardCrypto::generateRsaKey(1024, {}, k));
        } while (k.p.size() != 64 || k.q.size() != 64 || k.dp.size() != 64 || k.dq.size() != 64 ||
                 k.qinv.size() != 64);
        return k;
    }();
    return key;
}

TEST(Keys, KeyReferenceOfEveryFileClassAndBitPair)
{
    // public keys: n | 40; secret keys: n | 50; private keys by bits 20 and
    // 40 (neither, 40 only, 20 only, both); other classes none.
    const std::pair<unsigned short, unsigned char> rows[] = {
        {0x0100, 0x41}, {0x0105, 0x46}, {0x011F, 0x60}, {0x0160, 0x41}, {0x8100, 0x41}, {0x0300, 0x51},
        {0x030A, 0x5B}, {0x031F, 0x70}, {0x0200, 0x21}, {0x0203, 0x24}, {0x0240, 0x01}, {0x0243, 0x04},
        {0x0220, 0x31}, {0x0223, 0x34}, {0x0260, 0x11}, {0x0263, 0x14}, {0x821F, 0x20}, {0x825F, 0x20},
        {0x0000, 0x00}, {0x0400, 0x00}, {0x0500, 0x00}, {0x0600, 0x00}, {0x7F00, 0x00}, {0x8600, 0x00},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.second, CnsCardAPI::WEF2IEF(r.first)) << std::hex << r.first;
}

TEST(Keys, RandomBytesComeIn128BytePieces)
{
    CardKit k(DemoContent);
    const struct {
        unsigned long length;
        size_t challenges;
    } rows[] = {{0, 0}, {1, 1}, {128, 1}, {129, 2}, {300, 3}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.length);
        k.take();
        Bytes buf(r.length + 1, 0);
        buf[r.length] = 0x5A;
        k.api().GetRandom(r.length, r.length ? buf.data() : nullptr);
        EXPECT_EQ(k.count(0x84), r.challenges);
        EXPECT_EQ(k.take().size(), r.challenges);  // nothing else goes out
        EXPECT_EQ(buf[r.length], 0x5A);
        if (r.length >= 128) {
            EXPECT_NE(std::count(buf.begin(), buf.end() - 1, 0), long(r.length));
        }
    }
}

// Inside a session (as when a secret key's value is drawn) each piece goes
// protected, after a PIN verification left the talker's chain behind.
TEST(Keys, RandomBytesInsideASession)
{
    CardKit k(DemoContent);
    IBaseCardAPI::CSecureMessaging session(k.api());
    k.verifyUser();
    k.take();
    Bytes buf(300);
    ASSERT_EQ(CKR_OK, Rv([&] { k.api().GetRandom(buf.size(), buf.data()); }));
    size_t wrapped = 0;
    for (const auto& c : k.take())
        wrapped += c.secureMessaging && c.plain[1] == 0x84;
    EXPECT_EQ(wrapped, 3u);
}

TEST(Keys, PublicAndPlainPrivateKeysAreCreatedAndReadBack)
{
    CardKit k(DemoContent);
    k.verifyUser();
    const auto key = TestKey();
    const BSOInCNSPathDFFID pub(kPrivate, CnsCardAPI::WEF2IEF(0x0100)), priv(kPrivate, CnsCardAPI::WEF2IEF(0x0200));
    const CIEFAccessCondition pubAc(CnsLayout::KeyAccess(0)), privAc(CnsLayout::KeyAccess(1));
    ASSERT_EQ(CKR_OK, Rv([&] {
                  k.api().CreatePublicRSAKey(pub, key.n.data(), key.n.size(), key.e.data(), key.e.size(), &pubAc);
                  k.api().CreatePrivateRSAKey2(priv, key.n.data(), key.n.size(), key.e.data(), key.e.size(),
                                              key.d.data(), key.d.size(), nullptr, 0, &privAc, false, nullptr, 0);
              }));
    CardSim::CardFile* dir = k.file(kPrivate);
    EXPECT_EQ(dir->object(0x2041)->value, key.n);
    EXPECT_EQ(dir->object(0x2141)->value, key.e);
    EXPECT_EQ(dir->object(0x2021)->value, key.n);
    EXPECT_EQ(dir->object(0x2121)->value, key.d);
    EXPECT_TRUE(dir->object(0x2021)->privateKey);
    EXPECT_TRUE(std::equal(privAc.GetAC(), privAc.GetAC() + 9, dir->object(0x2021)->ac.begin()));

    Bytes mod(600), exp(16);
    unsigned long modLen = mod.size(), expLen = exp.size();
    ASSERT_EQ(CKR_OK, Rv([&] { k.api().GetRSAModulusAndPubExp(pub, mod.data(), &modLen, exp.data(), &expLen); }));
    EXPECT_EQ(Bytes(mod.begin(), mod.begin() + modLen), key.n);
    EXPECT_EQ(Bytes(exp.begin(), exp.begin() + expLen), key.e);
    expLen = exp.size();
    ASSERT_EQ(CKR_OK, Rv([&] { k.api().GetRSAPubExp(priv, exp.data(), &expLen); }));  // found from its key
    EXPECT_EQ(Bytes(exp.begin(), exp.begin() + expLen), key.e);
    modLen = 10;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, Rv([&] { k.api().GetRSAModulus(priv, mod.data(), &modLen); }));
}

TEST(Keys, CrtKeyIsCreatedFromItsParts)
{
    CardKit k(DemoContent);
    k.verifyUser();
    const auto key = TestKey();
    Bytes pq = key.p, crt = key.dp;
    pq.insert(pq.end(), key.q.begin(), key.q.end());
    crt.insert(crt.end(), key.dq.begin(), key.dq.end());
    crt.insert(crt.end(), key.qinv.begin(), key.qinv.end());
    ASSERT_EQ(crt.size(), pq.size() / 2 * 3) << "test key parts of unequal length";
    const BSOInCNSPathDFFID priv(kPrivate, 0x24);
    auto create = [&] {
        k.api().CreatePrivateCRTRSAKey(priv, key.e.data(), key.e.size(), key.n.data(), key.n.size(),
                                      pq.data(), pq.size(), crt.data(), crt.size(), nullptr, 0,
                                      nullptr, false);
    };
    // The parts of a private key reach the card only wrapped: in plain the
    // card refuses them and holds nothing.
    EXPECT_EQ(CKR_DEVICE_ERROR, Rv(create));
    EXPECT_EQ(k.file(kPrivate)->object(0x2024), nullptr);
    {
        IBaseCardAPI::CSecureMessaging session(k.api());
        EXPECT_EQ(CKR_OK, Rv(create));
    }
    const CardSim::SecurityObject* mod = k.file(kPrivate)->object(0x2024);
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(mod->value, key.n);
    EXPECT_EQ(mod->rsaP, key.p);
    EXPECT_EQ(mod->rsaQ, key.q);
    EXPECT_EQ(mod->rsaQInv, key.qinv);
    EXPECT_EQ(k.file(kPrivate)->object(0x2124)->value, key.d);
}

TEST(Keys, KeyPairsAreGeneratedOnTheCard)
{
    CardKit k(DemoContent);
    k.verifyUser();
    const BSOInCNSPathDFFID pub(kPrivate, 0x41), priv(kPrivate, 0x21), priv2(kPrivate, 0x22), pub2(kPublic, 0x42);
    auto generate = [&](const IFID& p, const IFID& q) {
        return Rv([&] { k.api().GenerateRSAKeyPair(p, q, 128, nullptr, 0, nullptr, 0, nullptr, nullptr); });
    };
    k.take();
    ASSERT_EQ(CKR_OK, generate(pub, priv));
    EXPECT_EQ(k.take().size(), 1u + 4 + 1);  // the DF, four key parts, the generation
    CardSim::CardFile* dir = k.file(kPrivate);
    Bytes mod(256);
    unsigned long len = mod.size();
    ASSERT_EQ(CKR_OK, Rv([&] { k.api().GetRSAModulus(priv, mod.data(), &len); }));
    ASSERT_EQ(len, 128u);
    EXPECT_EQ(Bytes(mod.begin(), mod.begin() + 128), dir->object(0x2021)->value);
    EXPECT_EQ(dir->object(0x2041)->value, dir->object(0x2021)->value);
    EXPECT_EQ(dir->object(0x2141)->value, (Bytes{0x01, 0x00, 0x01}));

    // A public key in another DF: the card keeps no public half.
    ASSERT_EQ(CKR_OK, generate(pub2, priv2));
    EXPECT_NE(dir->object(0x2022), nullptr);
    EXPECT_EQ(k.file(kPublic)->object(0x2042), nullptr);
    EXPECT_EQ(dir->object(0x2042), nullptr);
    EXPECT_EQ(CKR_FUNCTION_FAILED, generate(BSOFID(0x41), priv));
    // The key exists already: the card refuses, nothing is half made.
    EXPECT_EQ(CKR_DEVICE_ERROR, generate(pub, priv));
}

TEST(Keys, SecretKeys)
{
    CardKit k(DemoContent);
    k.verifyUser();
    const Bytes des = Pattern(16, 1), aes = Pattern(24, 2);
    const BSOInCNSPathDFFID d(kPrivate, CnsCardAPI::WEF2IEF(0x0301));
    const BSOInCNSPathDFFID a(kPrivate, CnsCardAPI::WEF2IEF(0x0302));
    // A secret key's value reaches the card only wrapped.
    EXPECT_EQ(CKR_DEVICE_ERROR, Rv([&] { k.api().CreateAESKey(a, aes.data(), aes.size(), false); }));
    EXPECT_EQ(k.file(kPrivate)->object(0x2053), nullptr);
    {
        IBaseCardAPI::CSecureMessaging session(k.api());
        EXPECT_EQ(CKR_OK, Rv([&] { k.api().CreateDESKey(d, des.data(), des.size(), false); }));
        EXPECT_EQ(CKR_OK, Rv([&] { k.api().CreateAESKey(a, aes.data(), aes.size(), false); }));
    }
    EXPECT_EQ(k.file(kPrivate)->object(0x2052)->value, des);
    EXPECT_EQ(k.file(kPrivate)->object(0x2053)->value, aes);
    EXPECT_EQ(k.api().GetSymmetricKeyLen(d), 16u);
    EXPECT_EQ(k.api().GetSymmetricKeyLen(a), 24u);
    k.take();
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, Rv([&] { k.api().CreateDESKey(d, des.data(), 7, false); }));
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, Rv([&] { k.api().CreateAESKey(a, aes.data(), 8, false); }));
    EXPECT_TRUE(k.take().empty());
}

// What the token's loader makes of the companion file: read as the loader
// reads it (from offset 0, as much as the file holds) and parsed.
storage::DsKeyFileContents ReadCompanion(CardKit& k, const IFID& file)
{
    const Bytes data = k.read(file, 0xFFFF);
    EXPECT_EQ(data.size(), k.api().GetFileSize(file));
    return storage::ParseDsKeyFile(data.data(), data.size());
}

// The companion file is written, and rewritten in place, in the key-file
// format the token loads digital-signature keys from; whatever the first
// CKA_ID and CKA_LABEL, a rewrite takes an id of 40 bytes and a label of 64.
TEST(Keys, PublicKeyCompanionFileLoadsAfterCreateAndUpdate)
{
    const auto key = TestKey();
    Bytes n2048 = Pattern(256, 3);
    n2048[0] |= 0x80;
    const std::string id40(40, 'I'), label64(64, 'L');
    const struct {
        const char* what;
        std::string id, label, id2, label2;
        Bytes modulus, exponent;
    } rows[] = {
        {"1024-bit", "key-03", "signing key", "key-03", "a longer signing key label", key.n, key.e},
        {"2048-bit", "k", "", "k", "relabelled", n2048, Bytes{0x01, 0x00, 0x01}},
        {"empty id and label", "", "", "", "", key.n, key.e},
        {"empty, then the largest", "", "", id40, label64, key.n, key.e},
        {"one byte each, then the largest", "k", "l", id40, label64, key.n, key.e},
        {"largest already", std::string(40, 'i'), std::string(64, 'l'), id40, label64, key.n, key.e},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        CardKit k(DemoContent);
        k.verifyUser();
        const FidInCNSPathDFFID file(kPrivate, 0x8603);
        k.api().CreateHPKC(file, 0x01020304, U(r.id), r.id.size(), U(r.label), r.label.size(),
                          r.modulus.data(), r.modulus.size(), r.exponent.data(), r.exponent.size(),
                          CEFAccessCondition(CnsLayout::EFAccess(3)), true);
        const Bytes& on = k.file(kCompanion)->content;
        EXPECT_EQ(Bytes(on.begin(), on.begin() + 4), (Bytes{0x00, 0x86, 0x86, 0x03}));
        storage::DsKeyFileContents c = ReadCompanion(k, file);
        EXPECT_EQ(c.id, Bytes(r.id.begin(), r.id.end()));
        EXPECT_EQ(c.label, Bytes(r.label.begin(), r.label.end()));
        EXPECT_EQ(c.modulus, r.modulus);
        EXPECT_EQ(c.publicExponent, r.exponent);
        EXPECT_TRUE(c.counterInFile);
        EXPECT_EQ(c.cacheCounter, 0x01020304u);

        const size_t size = on.size();
        EXPECT_EQ(CKR_OK, Rv([&] {
                      k.api().UpdateHPKCAtomically(file, 7, U(r.id2), r.id2.size(), U(r.label2), r.label2.size(),
                                                  r.modulus.data(), r.modulus.size(), r.exponent.data(),
                                                  r.exponent.size(), nullptr, true);
                  }));
        EXPECT_EQ(on.size(), size);  // the file keeps its size and slack
        c = ReadCompanion(k, file);
        EXPECT_EQ(c.id, Bytes(r.id2.begin(), r.id2.end()));
        EXPECT_EQ(c.label, Bytes(r.label2.begin(), r.label2.end()));
        EXPECT_EQ(c.modulus, r.modulus);
        EXPECT_EQ(c.publicExponent, r.exponent);
        EXPECT_EQ(c.cacheCounter, 7u);
    }
}

// A rewrite that no longer fits the file is refused and leaves it as it was.
TEST(Keys, PublicKeyCompanionRewriteTooLongIsRefused)
{
    CardKit k(DemoContent);
    k.verifyUser();
    const auto key = TestKey();
    const FidInCNSPathDFFID file(kPrivate, 0x8603);
    const std::string id = "key-03", label = "signing key", huge(200, 'x');
    k.api().CreateHPKC(file, 5, U(id), id.size(), U(label), label.size(), key.n.data(),
                      key.n.size(), key.e.data(), key.e.size(),
                      CEFAccessCondition(CnsLayout::EFAccess(3)), true);
    const Bytes before = k.file(kCompanion)->content;
    EXPECT_EQ(CKR_DEVICE_MEMORY, Rv([&] {
                  k.api().UpdateHPKCAtomically(file, 7, U(id), id.size(), U(huge), huge.size(),
                                              key.n.data(), key.n.size(), key.e.data(),
                                              key.e.size(), nullptr, true);
              }));
    EXPECT_EQ(k.file(kCompanion)->content, before);
    EXPECT_EQ(ReadCompanion(k, file).label, Bytes(label.begin(), label.end()));
}

}  // namespace
