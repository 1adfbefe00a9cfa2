// How the card recognises commands: from the command table, every command
// the factory builds is taken for its own class; malformed and random
// commands get a status word, never a crash; secure messaging carries a
// command of each family; the demonstration card works end to end.
#include "CardKit.h"

#include "cnslib/apdu/CommandTable.h"
#include "cnslib/apdu/SelectResponse.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <random>

using CardSim::Bytes;
using namespace CardSimTest;
using CNSLib::CommandId;

namespace {

TEST(CardRecognition, EveryCommandOfTheTableHasAHandler)
{
    for (size_t i = 0; i < CNSLib::commandCount(); ++i) {
        const CNSLib::CommandDescriptor& d = CNSLib::commandTable()[i];
        EXPECT_TRUE(CardSim::Card::handles(d.id)) << d.className;
    }
}

// Each factory command, sent to a fresh card, is logged under its class (or
// the class that shares its bytes) and is not refused as unknown.
TEST(CardRecognition, FactoryCommandsAreTakenForTheirClass)
{
    static Bytes b8(8, 0x31), b16(16, 0x42), sm16(16, 0), sm24(24, 0), ac = acAll(0), name = hex("4142"),
        six(6, 0), two(2, 0), ticket(16, 0x33), pq(128, 0x77);
    using Build = std::function<SmartPtr<CNSLib::IApdu>()>;
    struct Row {
        const char* logged;
        Build command;
    };
    const Row rows[] = {
        {"GetChallengeApdu", [] { return F().getGetChallengeApdu(8); }},
        {"CNSCreateBinaryEFApdu", [] { return F().getCNSCardCreateBinaryEFApdu(0x2000, 8, 1, sm24.data(), ac.data()); }},
        {"CNSCardCreateDFApdu", [] { return F().getCNSCardCreateDFApdu(0x2100, 0, 1, name.data(), 2, sm24.data(), ac.data()); }},
        {"CNSCardCreatePINApdu", [] { return F().getCNSCardCreatePINApdu(0x20, 3, 0, b8.data(), 4, 0, true, sm16.data(), ac.data()); }},
        {"CNSCardCreateChalResDESKeyApdu", [] { return F().getCNSCardCreateChalResDESKeyApdu(0x21, 3, 0, b16.data(), 16, sm16.data(), ac.data()); }},
        {"CNSCardCreateSMKeyApdu", [] { return F().getCNSCardCreateSMKeyApdu(0x14, 3, b16.data(), 16, sm16.data(), ac.data()); }},
        {"CNSCardCreateEmptySEApdu", [] { return F().getCNSCardCreateEmptySEApdu(1); }},
        {"CNSCardCreateSEApdu", [] { return F().getCNSCardCreateSEApdu(1, b8.data(), two.data()); }},
        {"CNSCardChangePINApdu", [] { return F().getCNSCardChangePINApdu(0x10, b8.data(), 4, true); }},
        {"CNSCardChangePIN2Apdu", [] { return F().getCNSCardChangePIN2Apdu(0x10, b8.data(), 4, b8.data(), 4, true); }},
        {"CNSCardUnlockAndChangePINApdu", [] { return F().getCNSCardUnlockAndChangePINApdu(0x10, b8.data(), 8, b8.data(), 4, true); }},
        {"CNSCardChangeDESKeyApdu", [] { return F().getCNSCardChangeDESKeyApdu(0x05, b16.data(), 16); }},
        {"CNSCardVerifyPINApdu", [] { return F().getCNSCardVerifyPINApdu(0x10, b8.data(), 5, true); }},
        {"CNSCardUnlockKeyApdu", [] { return F().getCNSCardUnlockKeyApdu(0x10); }},
        {"CNSCardExternalAuthenticateApdu", [] { return F().getCNSCardExternalAuthenticateApdu(0x11, b8.data(), 8); }},
        {"CNSCardInternalAuthenticateApdu", [] { return F().getCNSCardInternalAuthenticateApdu(0x11, b8.data(), 8, nullptr, 0); }},
        {"CNSCardCreateRecordApdu", [] { return F().getCNSCardCreateRecordApdu(0x2200, 5, 64, 0, 1, sm24.data(), ac.data()); }},
        {"CNSCardCreateLogicalObjectApdu",
         [] { return F().getCNSCardCreateLogicalObjectApdu(0x22, name.data(), name.data(), 2, sm16.data(), ac.data()); }},
        {"CNSCardCreatePrivateRSAModKeyApdu", [] { return F().getCNSCardCreatePrivateRSAModKeyApdu(1, 0x0F, nullptr, 64, sm16.data(), ac.data()); }},
        {"CNSCardCreatePrivateRSAExpKeyApdu", [] { return F().getCNSCardCreatePrivateRSAExpKeyApdu(1, 0x0F, nullptr, 64, sm16.data(), ac.data()); }},
        {"CNSCardCreatePublicRSAModKeyApdu", [] { return F().getCNSCardCreatePublicRSAModKeyApdu(1, 0x0F, nullptr, 64, sm16.data(), ac.data()); }},
        {"CNSCardCreatePublicRSAExpKeyApdu", [] { return F().getCNSCardCreatePublicRSAExpKeyApdu(1, 0x0F, nullptr, 3, sm16.data(), ac.data()); }},
        {"CNSCardChangePrivateRSAModKeyApdu", [] { return F().getCNSCardChangePrivateRSAModKeyApdu(1, b16.data(), 16); }},
        {"CNSCardChangePrivateRSAExpKeyApdu", [] { return F().getCNSCardChangePrivateRSAExpKeyApdu(1, b16.data(), 16); }},
        {"CNSCardChangePrivateRSAModKey2Apdu", [] { return F().getCNSCardChangePrivateRSAModKey2Apdu(1, pq.data(), 128, nullptr, 0, nullptr, 0, nullptr, 0); }},
        {"CNSCardGenerateRSAKeyPairApdu", [] { return F().getCNSCardGenerateRSAKeyPairApdu(1, 0x0002, b8.data(), 3); }},
        {"CNSCardCreateDESKeyApdu", [] { return F().getCNSCardCreateDESKeyApdu(5, b16.data(), 16, sm16.data(), ac.data()); }},
        {"CNSCardManageACApdu", [] { return F().getCNSCardManageACApdu(nullptr, 0, sm24.data(), ac.data()); }},
        {"CNSCardManageACBSOApdu", [] { return F().getCNSCardManageACBSOApdu(0x00, 0x10, sm16.data(), ac.data()); }},
        {"CNSCardManageSMApdu", [] { return F().getCNSCardManageSMApdu(sm24.data(), 24); }},
        {"CNSCardManageSEApdu", [] { return F().getCNSCardManageSEApdu(0); }},
        {"CNSCardSetSEKeyApdu", [] { return F().getCNSCardSetSEKeyApdu(0x10, 0xB684); }},
        {"CNSCardRSADecryptApdu", [] { return F().getCNSCardRSADecryptApdu(b16.data(), 16); }},
        {"CNSCardRSADecryptSMKeysApdu", [] { return F().getCNSCardRSADecryptSMkeysApdu(nullptr, 0); }},
        {"CNSCardRSAEncryptApdu", [] { return F().getCNSCardRSAEncryptApdu(b16.data(), 16); }},
        {"CNSCardRSASignApdu", [] { return F().getCNSCardRSASignApdu(0, b16.data(), 16); }},
        {"CNSCardSelectMFApdu", [] { return F().getCNSCardSelectMFApdu(); }},
        {"CNSCardSelectKeyApdu", [] { return F().getCNSCardSelectKeyApdu(0x0010); }},
        {"CNSCardSelectBSOApdu", [] { return F().getCNSCardSelectBSOApdu(0x0010, 4); }},
        {"CNSCardSelectApdu", [] { return F().getCNSCardSelectApdu(0x1000, 4); }},
        {"CNSCardSelectByNameApdu", [] { return F().getCNSCardSelectByNameApdu(name.data(), 2, 4); }},
        {"CNSCardSelectWithPathApdu", [] { return F().getCNSCardSelectWithPathApdu(name.data(), 2, 4); }},
        {"CNSCardSelectParentApdu", [] { return F().getCNSCardSelectParentApdu(); }},
        {"CNSCardDeleteFileApdu", [] { return F().getCNSCardDeleteFileApdu(0x1000); }},
        {"CNSCardDeleteBSOApdu", [] { return F().getCNSCardDeleteBSOApdu(0x0011); }},
        {"CNSCardDeleteDFApdu", [] { return F().getCNSCardDeleteDFApdu(name.data(), 2); }},
        {"CNSCardUpdateBinaryApdu", [] { return F().getCNSCardUpdateBinaryApdu(0, 0, b8.data(), 8); }},
        {"CNSCardReadBinaryApdu", [] { return F().getCNSCardReadBinaryApdu(0, 8); }},
        {"CNSCardReadRecordApdu", [] { return F().getCNSCardReadRecordApdu(1, false, 0); }},
        {"CNSCardReadRecordNextApdu", [] { return F().getCNSCardReadRecordNextApdu(0, 4); }},
        {"CNSCardAppendRecordApdu", [] { return F().getCNSCardAppendRecordApdu(b8.data(), 4); }},
        {"CNSCardUpdateRecordApdu", [] { return F().getCNSCardUpdateRecordApdu(1, b8.data(), 4); }},
        {"CNSCardEraseRecordApdu", [] { return F().getCNSCardEraseRecordApdu(1); }},
        {"GetChallengeApdu", [] { return F().getCNSCardGetChallengeApdu(8); }},
        {"CNSCardGetDataApdu", [] { return F().getCNSCardGetDataApdu(0x0120); }},
        {"CNSCardPutDataApdu", [] { return F().getCNSCardPutDataApdu(0x42, b8.data(), 4); }},
        {"CNSCardGetSerialNumberApdu", [] { return F().getCNSCardGetSerialNumberApdu(); }},
        {"CNSCardGetChildDFsApdu", [] { return F().getCNSCardGetChildDFsApdu(0); }},
        {"CNSCardGetChildEFsApdu", [] { return F().getCNSCardGetChildEFsApdu(0); }},
        {"CNSCardRsaGetKeyDataApdu", [] { return F().getCNSCardRsaGetKeyData(0x10, 1); }},
        {"CardOSResetSecurityStatusApdu", [] { return F().getCardOSResetSecurityStatusApdu(); }},
        {"CNSCardClearSecurityStatusApdu", [] { return F().getCNSCardClearSecurityStatusApdu(0, nullptr, 0); }},
        {"CNSCardGiveRandomApdu", [] { return F().getCNSCardGiveRandomApdu(b8.data(), 8); }},
        {"CNSCardEraseCardApdu", [] { return F().getCNSCardEraseCardApdu(); }},
        {"CNSCardActivateApdu", [] { return F().getCNSCardActivateApdu(); }},
        {"CNSCardDeactivateApdu", [] { return F().getCNSCardDeactivateApdu(); }},
        {"CNSCardHashWithAlgorithmApdu", [] { return F().getCNSCardHashWithAlgorithmApdu(1, b8.data(), 8); }},
        {"CNSCardCreateECCCurveDataFileApdu", [] { return F().getCNSCardCreateECCCurveDataFileApdu(1, b8.data(), 8, b8.data(), 8, b8.data(), 8, b16.data(), 16, b8.data(), 8, sm16.data(), ac.data()); }},
        {"CNSCardCreatePublicECCKeyApdu", [] { return F().getCNSCardCreatePublicECCKeyApdu(2, 0x0F, nullptr, 0, 0, 1, sm16.data(), ac.data()); }},
        {"CNSCardCreatePrivateECCKeyApdu", [] { return F().getCNSCardCreatePrivateECCKeyApdu(2, 0x0F, 0x20, nullptr, 0, 0, 1, sm16.data(), ac.data()); }},
        {"CNSCardChangePublicECCKeyApdu", [] { return F().getCNSCardChangePublicECCKeyApdu(2, b16.data(), 16); }},
        {"CNSCardChangePrivateECCKeyApdu", [] { return F().getCNSCardChangePrivateECCKeyApdu(2, b16.data(), 16); }},
        {"CNSCardECCGetKeyDataApdu", [] { return F().getCNSCardECCGetKeyDataApdu(0x02, 1); }},
        {"CNSCardECCGetSharedKeyApdu", [] { return F().getCNSCardECCGetSharedKeyApdu(b16.data(), 16); }},
        {"CNSCardGenerateECCKeyPairApdu", [] { return F().getCNSCardGenerateECCKeyPairApdu(2); }},
        {"CNSCardCreateBiometricKeyApdu", [] { return F().getCNSCardCreateBiometricKeyApdu(0x23, 3, name.data(), 2, sm16.data(), ac.data()); }},
        {"CNSCardChangeBiometricKeyApdu", [] { return F().getCNSCardChangeBiometricKeyApdu(0x23, 1, name.data(), 2, b8.data(), 8, b8.data(), 8); }},
        {"CNSCardVerifyBiometricWithTicketApdu", [] { return F().getCNSCardVerifyBiometricWithTicketApdu(0x23, 1, b8.data(), 8); }},
        {"CNSCardTestBiometricTicketApdu", [] { return F().getCNSCardTestBiometricTicketApdu(0x23, 1, ticket.data(), 16); }},
        {"CNSCardUseBiometricTicketApdu", [] { return F().getCNSCardUseBiometricTicketApdu(0x23, ticket.data(), 16); }},
        {"CNSCardUseBiometricTicketApdu", [] { return F().getCNSCardExtAuthBiometricTicketApdu(0x23, ticket.data(), 16); }},
        {"CNSCardGetPublicBiometricDataApdu", [] { return F().getCNSCardGetPublicBiometricDataApdu(1); }},
        {"CNSCardCreateSMKeyApdu", [] { return F().getCNSCardCreateDESSMKeyApdu(0x15, 3, b16.data(), 16, sm16.data(), ac.data()); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.logged);
        CardKit k;
        const Answer a = k.send(r.command());
        EXPECT_EQ(a.rv, 0);
        EXPECT_EQ(k.lastCommand(), r.logged);
        EXPECT_NE(a.sw, 0x6D00);
        EXPECT_NE(a.sw, 0x6E00);
        EXPECT_NE(a.sw, 0x6A86);
    }
}

// Every header of the table with random bodies of every length up to a
// limit, short and extended, whole and cut short: always a status word.
TEST(CardRecognition, RandomAndMalformedCommandsNeverCrash)
{
    std::mt19937 rng(12345);
    CardSim::Card card;
    card.loadDemoContent(512);
    size_t sent = 0;
    for (size_t i = 0; i < CNSLib::commandCount(); ++i) {
        const CNSLib::CommandDescriptor& d = CNSLib::commandTable()[i];
        for (unsigned len = 0; len < 48; len += 3) {
            Bytes body(len);
            for (auto& b : body)
                b = uint8_t(rng());
            // Half of them start as the table says the body starts.
            if (len && (len % 2)) {
                const char* p = d.bodyPrefix;
                for (size_t at = 0; *p && at < body.size();) {
                    if (*p == ' ') {
                        ++p;
                        continue;
                    }
                    if (*p != '?')
                        body[at] = uint8_t(std::stoi(std::string(p, 2), nullptr, 16));
                    ++at;
                    p += 2;
                }
            }
            const uint8_t p1 = d.p1.build(uint8_t(rng())), p2 = d.p2.build(uint8_t(rng()));
            Bytes ext{d.cla, d.ins, p1, p2, 0x00, uint8_t(len >> 8), uint8_t(len)};
            ext.insert(ext.end(), body.begin(), body.end());
            ext.push_back(0x00);
            ext.push_back(0x00);
            Bytes shortForm{d.cla, d.ins, p1, p2, uint8_t(len)};
            shortForm.insert(shortForm.end(), body.begin(), body.end());
            for (const Bytes& cmd : {ext, shortForm, Bytes(ext.begin(), ext.end() - 3),
                                     Bytes(ext.begin(), ext.begin() + std::min<size_t>(ext.size(), 6))}) {
                const Bytes reply = card.transmit(cmd);
                ASSERT_GE(reply.size(), 2u) << toHex(cmd);
                ++sent;
            }
            // Now and then the card goes back to a known place.
            if (rng() % 8 == 0)
                card.transmit(hex("00A4080004 3F00 1100"));
        }
    }
    EXPECT_GT(sent, 5000u);
}

TEST(CardRecognition, SecureMessagingOnACommandOfEachFamily)
{
    struct Row {
        const char* what;
        std::function<Answer(CardKit&, uint8_t)> run;
        uint16_t sw;
    };
    static Bytes pin = {'1', '2', '3', '4', '5'}, rec = hex("01 02 4142"), ac = acAll(0),
                 sm24(24, 0), sm16(16, 0), key(16, 0x24);
    const Row rows[] = {
        {"select with control information",
         [](CardKit& k, uint8_t m) { return k.send(F().getCNSCardSelectApdu(0x1100, 4), m); }, 0x9000},
        {"read binary",
         [](CardKit& k, uint8_t m) {
             k.select(0x1000);
             return k.send(F().getCNSCardReadBinaryApdu(8, 8), m);
         },
         0x9000},
        {"verify PIN",
         [](CardKit& k, uint8_t m) {
             return k.send(F().getCNSCardVerifyPINApdu(0x10, pin.data(), 5, true), m);
         },
         0x9000},
        {"create and append a record",
         [](CardKit& k, uint8_t m) {
             Answer a = k.send(F().getCNSCardCreateRecordApdu(0x2300, 5, 64, 0, 1, sm24.data(), ac.data()), m);
             return a.sw == 0x9000 ? k.send(F().getCNSCardAppendRecordApdu(rec.data(), 4), m) : a;
         },
         0x9000},
        {"create a key",
         [](CardKit& k, uint8_t m) {
             return k.send(F().getCNSCardCreateDESKeyApdu(7, key.data(), 16, sm16.data(), ac.data()), m);
         },
         0x9000},
        {"get data", [](CardKit& k, uint8_t m) { return k.send(F().getCNSCardGetSerialNumberApdu(), m); },
         0x9000},
        {"hash", [](CardKit& k, uint8_t m) { return k.send(F().getCNSCardHashWithAlgorithmApdu(4, key.data(), 16), m); },
         0x9000},
        {"unknown object",
         [](CardKit& k, uint8_t m) { return k.send(F().getCNSCardSelectBSOApdu(0x0077, 4), m); }, 0x6A88},
    };
    for (const Row& r : rows) {
        Bytes plainData;
        {
            CardKit k;
            const Answer a = r.run(k, 0);
            EXPECT_EQ(a.sw, r.sw) << r.what;
            plainData = a.data;
        }
        for (uint8_t mode : {0x01, 0x02, 0x03, 0x04, 0x08, 0x0B, 0x0F}) {
            SCOPED_TRACE(std::string(r.what) + " mode " + std::to_string(mode));
            CardKit k;
            const Answer a = r.run(k, mode);
            EXPECT_EQ(a.rv, 0);
            EXPECT_EQ(a.sw, r.sw);
            if (r.sw == 0x9000 && r.what != std::string("hash") && r.what != std::string("read binary")) {
                EXPECT_EQ(a.data.size(), plainData.size());
            }
            const auto log = k.card.commandLog();
            ASSERT_FALSE(log.empty());
            EXPECT_TRUE(log.back().secureMessaging);
            EXPECT_FALSE(log.back().command.empty());
        }
    }
}

TEST(CardRecognition, DemonstrationCard)
{
    using namespace CardSim;
    CardKit k;
    k.card.loadDemoContent(1024);
    k.talker.reset(true, 2, 1);
    Bytes appName(DemoCard::AppName, DemoCard::AppName + 12);
    Answer app = k.send(F().getCNSCardSelectByNameApdu(appName.data(), 12, 4));
    ASSERT_EQ(app.sw, 0x9000);
    EXPECT_EQ(CNSLib::SelectDFResponseStruct(app.data.data(), unsigned(app.data.size())).fid,
              DemoCard::AppDF);

    // The certificate reads freely and parses.
    ASSERT_EQ(k.select(DemoCard::CertificateEF), 0x9000);
    Answer cert = k.send(F().getCNSCardReadBinaryApdu(0, 0));
    ASSERT_EQ(cert.sw, 0x9000);
    const unsigned char* p = cert.data.data();
    X509* x = d2i_X509(nullptr, &p, long(cert.data.size()));
    ASSERT_NE(x, nullptr);
    EVP_PKEY* certKey = X509_get0_pubkey(x);

    // Signing needs the user PIN; the power-on environment names the key.
    Bytes info = CardCrypto::digestInfoPrefix(4);
    info.resize(info.size() + 32, 0x5C);
    EXPECT_EQ(k.sw(F().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size()))), 0x6982);
    EXPECT_EQ(k.verify(DemoCard::UserPin, DemoCard::UserPinValue), 0x9000);
    Answer sig = k.send(F().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size())));
    ASSERT_EQ(sig.sw, 0x9000);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(certKey, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig.data.data(), sig.data.size(), info.data(), info.size()), 1);
    X509_free(x);

    // The label record, the unblocking PIN, and the SO's say over the DF.
    EXPECT_EQ(k.select(DemoCard::LabelsEF), 0x9000);
    EXPECT_EQ(k.send(F().getCNSCardReadRecordApdu(0x01, true, 0)).sw, 0x9000);
    for (int i = 0; i < 3; ++i)
        k.verify(DemoCard::UserPin, "00000");
    EXPECT_EQ(k.verify(DemoCard::UserPin, DemoCard::UserPinValue), 0x6983);
    Bytes puk(DemoCard::UnblockPinValue, DemoCard::UnblockPinValue + 8), fresh = {'5', '4', '3', '2', '1'};
    EXPECT_EQ(k.sw(F().getCNSCardUnlockAndChangePINApdu(DemoCard::UserPin, puk.data(), 8, fresh.data(), 5, true)),
              0x9000);
    EXPECT_EQ(k.verify(DemoCard::UserPin, "54321"), 0x9000);
    Bytes sm24(24, 0), ac = acAll(0);
    EXPECT_EQ(k.sw(F().getCNSCardCreateBinaryEFApdu(0x1103, 4, 1, sm24.data(), ac.data())), 0x6982);
    EXPECT_EQ(k.verify(DemoCard::SoPin, DemoCard::SoPinValue), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardCreateBinaryEFApdu(0x1103, 4, 1, sm24.data(), ac.data())), 0x9000);
}

}  // namespace
