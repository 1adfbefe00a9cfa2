// How the card recognises commands: every command of the table has a
// handler, every command the factory builds is taken for its own class, and
// random or malformed commands get a status word, never a crash.
#include "tests/support/CardKit.h"

#include "cnslib/apdu/CommandTable.h"

#include <functional>
#include <random>

using CardSim::Bytes;
using namespace TestSupport;
using CNSLib::CommandId;

namespace {

TEST(CardRecognition, FactoryCommandsAreTakenForTheirClass)
{
    static Bytes b8(8, 0x31), b16(16, 0x42), sm16(16, 0), sm24(24, 0), ac = AcAll(0), name = Hex("4142"),
        six(6, 0), two(2, 0), ticket(16, 0x33), pq(128, 0x77);
    struct Row {
        const char* logged;
        std::function<SmartPtr<CNSLib::IApdu>()> command;
    };
#define ROW(logged, call) {logged, [] { return Factory().call; }}
    const Row rows[] = {
        ROW("GetChallengeApdu", getGetChallengeApdu(8)),
        ROW("CNSCreateBinaryEFApdu", getCNSCardCreateBinaryEFApdu(0x2000, 8, 1, sm24.data(), ac.data())),
        ROW("CNSCardCreateDFApdu", getCNSCardCreateDFApdu(0x2100, 0, 1, name.data(), 2, sm24.data(), ac.data())),
        ROW("CNSCardCreatePINApdu", getCNSCardCreatePINApdu(0x20, 3, 0, b8.data(), 4, 0, true, sm16.data(), ac.data())),
        ROW("CNSCardCreateChalResDESKeyApdu", getCNSCardCreateChalResDESKeyApdu(0x21, 3, 0, b16.data(), 16, sm16.data(), ac.data())),
        ROW("CNSCardCreateSMKeyApdu", getCNSCardCreateSMKeyApdu(0x14, 3, b16.data(), 16, sm16.data(), ac.data())),
        ROW("CNSCardCreateEmptySEApdu", getCNSCardCreateEmptySEApdu(1)),
        ROW("CNSCardCreateSEApdu", getCNSCardCreateSEApdu(1, b8.data(), two.data())),
        ROW("CNSCardChangePINApdu", getCNSCardChangePINApdu(0x10, b8.data(), 4, true)),
        ROW("CNSCardChangePIN2Apdu", getCNSCardChangePIN2Apdu(0x10, b8.data(), 4, b8.data(), 4, true)),
        ROW("CNSCardUnlockAndChangePINApdu", getCNSCardUnlockAndChangePINApdu(0x10, b8.data(), 8, b8.data(), 4, true)),
        ROW("CNSCardChangeDESKeyApdu", getCNSCardChangeDESKeyApdu(0x05, b16.data(), 16)),
        ROW("CNSCardVerifyPINApdu", getCNSCardVerifyPINApdu(0x10, b8.data(), 5, true)),
        ROW("CNSCardUnlockKeyApdu", getCNSCardUnlockKeyApdu(0x10)),
        ROW("CNSCardExternalAuthenticateApdu", getCNSCardExternalAuthenticateApdu(0x11, b8.data(), 8)),
        ROW("CNSCardInternalAuthenticateApdu", getCNSCardInternalAuthenticateApdu(0x11, b8.data(), 8, nullptr, 0)),
        ROW("CNSCardCreateRecordApdu", getCNSCardCreateRecordApdu(0x2200, 5, 64, 0, 1, sm24.data(), ac.data())),
        ROW("CNSCardCreateLogicalObjectApdu", getCNSCardCreateLogicalObjectApdu(0x22, name.data(), name.data(), 2, sm16.data(), ac.data())),
        ROW("CNSCardCreatePrivateRSAModKeyApdu", getCNSCardCreatePrivateRSAModKeyApdu(1, 0x0F, nullptr, 64, sm16.data(), ac.data())),
        ROW("CNSCardCreatePrivateRSAExpKeyApdu", getCNSCardCreatePrivateRSAExpKeyApdu(1, 0x0F, nullptr, 64, sm16.data(), ac.data())),
        ROW("CNSCardCreatePublicRSAModKeyApdu", getCNSCardCreatePublicRSAModKeyApdu(1, 0x0F, nullptr, 64, sm16.data(), ac.data())),
        ROW("CNSCardCreatePublicRSAExpKeyApdu", getCNSCardCreatePublicRSAExpKeyApdu(1, 0x0F, nullptr, 3, sm16.data(), ac.data())),
        ROW("CNSCardChangePrivateRSAModKeyApdu", getCNSCardChangePrivateRSAModKeyApdu(1, b16.data(), 16)),
        ROW("CNSCardChangePrivateRSAExpKeyApdu", getCNSCardChangePrivateRSAExpKeyApdu(1, b16.data(), 16)),
        ROW("CNSCardChangePrivateRSAModKey2Apdu", getCNSCardChangePrivateRSAModKey2Apdu(1, pq.data(), 128, nullptr, 0, nullptr, 0, nullptr, 0)),
        ROW("CNSCardGenerateRSAKeyPairApdu", getCNSCardGenerateRSAKeyPairApdu(1, 0x0002, b8.data(), 3)),
        ROW("CNSCardCreateDESKeyApdu", getCNSCardCreateDESKeyApdu(5, b16.data(), 16, sm16.data(), ac.data())),
        ROW("CNSCardManageACApdu", getCNSCardManageACApdu(nullptr, 0, sm24.data(), ac.data())),
        ROW("CNSCardManageACBSOApdu", getCNSCardManageACBSOApdu(0x00, 0x10, sm16.data(), ac.data())),
        ROW("CNSCardManageSMApdu", getCNSCardManageSMApdu(sm24.data(), 24)),
        ROW("CNSCardManageSEApdu", getCNSCardManageSEApdu(0)),
        ROW("CNSCardSetSEKeyApdu", getCNSCardSetSEKeyApdu(0x10, 0xB684)),
        ROW("CNSCardRSADecryptApdu", getCNSCardRSADecryptApdu(b16.data(), 16)),
        ROW("CNSCardRSADecryptSMKeysApdu", getCNSCardRSADecryptSMkeysApdu(nullptr, 0)),
        ROW("CNSCardRSAEncryptApdu", getCNSCardRSAEncryptApdu(b16.data(), 16)),
        ROW("CNSCardRSASignApdu", getCNSCardRSASignApdu(0, b16.data(), 16)),
        ROW("CNSCardSelectMFApdu", getCNSCardSelectMFApdu()),
        ROW("CNSCardSelectKeyApdu", getCNSCardSelectKeyApdu(0x0010)),
        ROW("CNSCardSelectBSOApdu", getCNSCardSelectBSOApdu(0x0010, 4)),
        ROW("CNSCardSelectApdu", getCNSCardSelectApdu(0x1000, 4)),
        ROW("CNSCardSelectByNameApdu", getCNSCardSelectByNameApdu(name.data(), 2, 4)),
        ROW("CNSCardSelectWithPathApdu", getCNSCardSelectWithPathApdu(name.data(), 2, 4)),
        ROW("CNSCardSelectParentApdu", getCNSCardSelectParentApdu()),
        ROW("CNSCardDeleteFileApdu", getCNSCardDeleteFileApdu(0x1000)),
        ROW("CNSCardDeleteBSOApdu", getCNSCardDeleteBSOApdu(0x0011)),
        ROW("CNSCardDeleteDFApdu", getCNSCardDeleteDFApdu(name.data(), 2)),
        ROW("CNSCardUpdateBinaryApdu", getCNSCardUpdateBinaryApdu(0, 0, b8.data(), 8)),
        ROW("CNSCardReadBinaryApdu", getCNSCardReadBinaryApdu(0, 8)),
        ROW("CNSCardReadRecordApdu", getCNSCardReadRecordApdu(1, false, 0)),
        ROW("CNSCardReadRecordNextApdu", getCNSCardReadRecordNextApdu(0, 4)),
        ROW("CNSCardAppendRecordApdu", getCNSCardAppendRecordApdu(b8.data(), 4)),
        ROW("CNSCardUpdateRecordApdu", getCNSCardUpdateRecordApdu(1, b8.data(), 4)),
        ROW("CNSCardEraseRecordApdu", getCNSCardEraseRecordApdu(1)),
        ROW("GetChallengeApdu", getCNSCardGetChallengeApdu(8)),
        ROW("CNSCardGetDataApdu", getCNSCardGetDataApdu(0x0120)),
        ROW("CNSCardPutDataApdu", getCNSCardPutDataApdu(0x42, b8.data(), 4)),
        ROW("CNSCardGetSerialNumberApdu", getCNSCardGetSerialNumberApdu()),
        ROW("CNSCardGetChildDFsApdu", getCNSCardGetChildDFsApdu(0)),
        ROW("CNSCardGetChildEFsApdu", getCNSCardGetChildEFsApdu(0)),
        ROW("CNSCardRsaGetKeyDataApdu", getCNSCardRsaGetKeyData(0x10, 1)),
        ROW("CardOSResetSecurityStatusApdu", getCardOSResetSecurityStatusApdu()),
        ROW("CNSCardClearSecurityStatusApdu", getCNSCardClearSecurityStatusApdu(0, nullptr, 0)),
        ROW("CNSCardGiveRandomApdu", getCNSCardGiveRandomApdu(b8.data(), 8)),
        ROW("CNSCardEraseCardApdu", getCNSCardEraseCardApdu()), ROW("CNSCardActivateApdu", getCNSCardActivateApdu()),
        ROW("CNSCardDeactivateApdu", getCNSCardDeactivateApdu()),
        ROW("CNSCardHashWithAlgorithmApdu", getCNSCardHashWithAlgorithmApdu(1, b8.data(), 8)),
        ROW("CNSCardCreateECCCurveDataFileApdu", getCNSCardCreateECCCurveDataFileApdu(1, b8.data(), 8, b8.data(), 8, b8.data(), 8, b16.data(), 16, b8.data(), 8, sm16.data(), ac.data())),
        ROW("CNSCardCreatePublicECCKeyApdu", getCNSCardCreatePublicECCKeyApdu(2, 0x0F, nullptr, 0, 0, 1, sm16.data(), ac.data())),
        ROW("CNSCardCreatePrivateECCKeyApdu", getCNSCardCreatePrivateECCKeyApdu(2, 0x0F, 0x20, nullptr, 0, 0, 1, sm16.data(), ac.data())),
        ROW("CNSCardChangePublicECCKeyApdu", getCNSCardChangePublicECCKeyApdu(2, b16.data(), 16)),
        ROW("CNSCardChangePrivateECCKeyApdu", getCNSCardChangePrivateECCKeyApdu(2, b16.data(), 16)),
        ROW("CNSCardECCGetKeyDataApdu", getCNSCardECCGetKeyDataApdu(0x02, 1)),
        ROW("CNSCardECCGetSharedKeyApdu", getCNSCardECCGetSharedKeyApdu(b16.data(), 16)),
        ROW("CNSCardGenerateECCKeyPairApdu", getCNSCardGenerateECCKeyPairApdu(2)),
        ROW("CNSCardCreateBiometricKeyApdu", getCNSCardCreateBiometricKeyApdu(0x23, 3, name.data(), 2, sm16.data(), ac.data())),
        ROW("CNSCardChangeBiometricKeyApdu", getCNSCardChangeBiometricKeyApdu(0x23, 1, name.data(), 2, b8.data(), 8, b8.data(), 8)),
        ROW("CNSCardVerifyBiometricWithTicketApdu", getCNSCardVerifyBiometricWithTicketApdu(0x23, 1, b8.data(), 8)),
        ROW("CNSCardTestBiometricTicketApdu", getCNSCardTestBiometricTicketApdu(0x23, 1, ticket.data(), 16)),
        ROW("CNSCardUseBiometricTicketApdu", getCNSCardUseBiometricTicketApdu(0x23, ticket.data(), 16)),
        ROW("CNSCardUseBiometricTicketApdu", getCNSCardExtAuthBiometricTicketApdu(0x23, ticket.data(), 16)),
        ROW("CNSCardGetPublicBiometricDataApdu", getCNSCardGetPublicBiometricDataApdu(1)),
        ROW("CNSCardCreateSMKeyApdu", getCNSCardCreateDESSMKeyApdu(0x15, 3, b16.data(), 16, sm16.data(), ac.data())),
    };
#undef ROW
    for (const Row& r : rows) {
        SCOPED_TRACE(r.logged);
        CardKit k;
        const CardAnswer a = k.send(r.command());
        EXPECT_EQ(a.rv, 0);
        EXPECT_EQ(k.lastCommand(), r.logged);
        EXPECT_NE(a.sw, 0x6D00);
        EXPECT_NE(a.sw, 0x6E00);
        EXPECT_NE(a.sw, 0x6A86);
    }
}

// Every command of the table has a handler; its header with random bodies of
// every length up to a limit, short and extended, whole and cut short,
// always gets a status word.
TEST(CardRecognition, RandomAndMalformedCommandsNeverCrash)
{
    std::mt19937 rng(12345);
    CardSim::Card card;
    card.loadDemoContent(512);
    size_t sent = 0;
    for (size_t i = 0; i < CNSLib::commandCount(); ++i) {
        const CNSLib::CommandDescriptor& d = CNSLib::commandTable()[i];
        EXPECT_TRUE(CardSim::Card::handles(d.id)) << d.className;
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
                ASSERT_GE(reply.size(), 2u) << SpacedHex(cmd);
                ++sent;
            }
            // Now and then the card goes back to a known place.
            if (rng() % 8 == 0)
                card.transmit(Hex("00A4080004 3F00 1100"));
        }
    }
    EXPECT_GT(sent, 5000u);
}

}  // namespace
