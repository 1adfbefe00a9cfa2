// The card's cryptography. Secure messaging: the cipher helpers against
// published vectors, the card's side against the module's talker and the
// independent host side. The card's RSA key, created part by part from a key
// OpenSSL made, checked against OpenSSL: signing, deciphering, enciphering
// and key read-out.
#include "tests/support/CardKit.h"

#include "cardsim/Card.h"
#include "cardsim/SecureMessaging.h"
#include "cnslib/transport/CardCommands.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

using CardSim::Bytes;
using CardSim::Card;
using CardSim::HostSecureMessaging;
namespace SmCrypto = CardSim::SmCrypto;

using namespace TestSupport;

namespace {

TEST(SmCrypto, PublishedVectors)
{
    // Single DES: the classic "Now is t" example.
    const Bytes key = Hex("0123456789ABCDEF");
    const Bytes plain = Hex("4E6F772069732074");
    Bytes out(8);
    SmCrypto::encryptBlock(key.data(), 8, plain.data(), out.data());
    EXPECT_EQ(SpacedHex(out), "3F A4 0E 8A 98 4D 48 15");
    Bytes back(8);
    SmCrypto::decryptBlock(key.data(), 8, out.data(), back.data());
    EXPECT_EQ(back, plain);

    // Retail MAC (ISO/IEC 9797-1 MAC algorithm 3, padding method 1) of
    // "Now is the time for all " under K = 0123..EF, K' = FEDC..10.
    const Bytes macKey = Hex("0123456789ABCDEF FEDCBA9876543210");
    const Bytes text(std::begin("Now is the time for all "), std::end("Now is the time for all ") - 1);
    EXPECT_EQ(SpacedHex(SmCrypto::retailMac(macKey, {text})), "A1 C7 2E 74 EA 3F A9 B6");
}

// The module's talker and card-command frame on the card, the test keys
// given to both (the wire format alone, without a session); the frame fetches
// the challenge and gives the random each mode needs.
struct SmKit : CardKit {
    SmKit(const CardSim::Personality& p, uint8_t mode, bool chained = false) : CardKit(p)
    {
        Bytes keys = Card::testSmKeys();
        card().loadSmKeys(keys, 16, chained);
        card().setSmEncryptReplies((mode & 0x04) != 0);
        talker().CNSSetSecureMessagingKeys(keys.data(), 16, 0, chained);
    }
    uint16_t verify(uint8_t ref, std::string pin, uint8_t m)
    {
        unsigned short s = 0;
        EXPECT_EQ(0, CNSCardVerifyPIN(t(), m, ref, reinterpret_cast<unsigned char*>(&pin[0]), unsigned(pin.size()),
                                      true, &s));
        return s;
    }
};

// Every mode, and the 96 object of the expected length, on the card taking
// extended APDUs and on the one taking short ones only (the talker shortens
// the protected command after wrapping it): commands with and without data,
// and the card's refusals, come back through the card's secure messaging.
TEST(SecureMessagingRoundTrip, EveryModeThroughCardAndBack)
{
    std::vector<std::pair<uint8_t, bool>> cases = {{0x12, false}, {0x03, true}, {0x0B, true}};  // true: with 96
    for (uint8_t mode = 0x01; mode <= 0x0F; ++mode)
        cases.push_back({mode, false});
    for (const CardSim::Personality& p : {CardSim::Personality::extended(), CardSim::Personality::shortOnly()}) {
        for (const auto& [mode, lengthObject] : cases) {
            SCOPED_TRACE(p.name + ", mode " + std::to_string(mode) + (lengthObject ? " with 96" : ""));
            SmKit k(p, mode);
            k.talker().CNSSetCnsCieMode(lengthObject ? 0 : 1);
            unsigned short sw = 0;
            unsigned char out[8];
            unsigned int len = sizeof out;
            Bytes data = Hex("A1A2A3");
            EXPECT_EQ(0, CNSCardSelect(k.t(), mode, 0x1000, nullptr, nullptr, &sw));
            EXPECT_EQ(sw, 0x9000);
            EXPECT_EQ(0, CNSCardReadBinary(k.t(), mode, 0, 8, out, &len, &sw));
            EXPECT_EQ(SpacedHex(Bytes(out, out + len)), "00 01 02 03 04 05 06 07");
            EXPECT_EQ(0, CNSCardUpdateBinary(k.t(), mode, 0, 4, data.data(), 3, &sw));
            EXPECT_EQ(sw, 0x9000);
            EXPECT_EQ(k.verify(0x10, "", mode), 0x63C3);  // the bare command asks for the tries
            EXPECT_EQ(k.verify(0x10, "12345", mode), 0x9000);
            EXPECT_EQ(k.verify(0x10, "", mode), 0x9000);
            EXPECT_EQ(0, CNSCardSelect(k.t(), mode, 0x4242, nullptr, nullptr, &sw));
            EXPECT_EQ(sw, 0x6A82);
            len = 3;
            EXPECT_EQ(0, CNSCardReadBinary(k.t(), 0, 4, 3, out, &len, &sw));
            EXPECT_EQ(SpacedHex(Bytes(out, out + len)), "A1 A2 A3");
            // The card saw the update wrapped and logs its plain form.
            const auto log = k.card().commandLog();
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const CardSim::LoggedCommand& e) {
                return e.secureMessaging && e.raw[0] == 0x0C && e.plain.size() > 1 && e.plain[1] == 0xD6;
            }));
        }
    }
}

TEST(SecureMessagingRoundTrip, CardRefusesBadCommands)
{
    Card card;
    const Bytes keys = Card::testSmKeys();
    card.loadSmKeys(keys, 16);
    HostSecureMessaging h;
    h.setKeys(keys.data(), 16, false);
    h.setMode(0x03);

    // No challenge fetched: the MAC cannot be checked.
    h.setChallenge(Hex("0102030405060708"));
    const Bytes wrapped = h.wrap(Hex("00B00000 000004"), 2);
    EXPECT_EQ(SpacedHex(card.transmit(wrapped)), "69 87");

    // A fresh challenge, one bit of the MAC flipped.
    Bytes challenge = card.transmit(Hex("0084000008"));
    challenge.resize(8);
    h.setChallenge(challenge);
    Bytes bad = h.wrap(Hex("00A40000 000002 1000"), 3);
    bad.back() ^= 0x80;
    EXPECT_EQ(SpacedHex(card.transmit(bad)), "69 88");
    // The challenge was used up by the failed attempt.
    h.setChallenge(challenge);
    EXPECT_EQ(SpacedHex(card.transmit(h.wrap(Hex("00A40000 000002 1000"), 3))), "69 87");

    // A garbled object list.
    EXPECT_EQ(SpacedHex(card.transmit(Hex("0CB00000 000003 870501 0000"))), "69 88");
}

TEST(SecureMessagingRoundTrip, InitialValueChainsFromTheChallenge)
{
    SmKit k(CardSim::Personality::extended(), 0x03, true);
    EXPECT_EQ(k.verify(0x10, "12345", 0x03), 0x9000);
    // No fresh challenge: both sides go on from the last cipher block.
    EXPECT_EQ(k.verify(0x11, "87654321", 0x01), 0x9000);
    EXPECT_EQ(k.verify(0x11, "87654321", 0x01), 0x9000);
    EXPECT_EQ(k.card().state().pin(0x11)->triesLeft, 3);
}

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
