// Arguments the functions refuse before anything reaches the card, and what
// particular functions do with their arguments and replies.
#include <gtest/gtest.h>

#include "cardcmd_FakeTalker.h"
#include "cnslib/transport/CardCommands.h"

using namespace cardcmd_test;

namespace {

unsigned char gAc[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
unsigned char gSm[24] = {0};
unsigned char gData[4096] = {0x5A};
unsigned char gSix[6] = {0};
unsigned char gEntries[3] = {0x11, 0x12, 0x13};
unsigned char gOut[4096];
unsigned int gOutLen;

using Call = std::function<int(void* talker, unsigned short* sw)>;

struct Refusal {
    const char* what;
    Call call;
};

#define REFUSE(what, expr) \
    Refusal { what, [](void* t, unsigned short* sw) -> int { gOutLen = sizeof gOut; return expr; } }

// Every way to hand a function something it cannot use safely: each must be
// answered 17 with nothing sent (not even the preparation), whatever the mode.
const Refusal kRefusals[] = {
    // A null data or PIN pointer with a non-zero length.
    REFUSE("GiveRandom null", CNSCardGiveRandom(t, 0x0B, nullptr, 8, sw)),
    REFUSE("ClearSecurityStatus null", CNSCardClearSecurityStatus(t, 0x0B, 1, nullptr, 4, sw)),
    REFUSE("PutData null", CNSCardPutData(t, 0x0B, 1, nullptr, 4, sw)),
    REFUSE("UpdateRecord null", CNSCardUpdateRecord(t, 0x0B, 1, nullptr, 4, sw)),
    REFUSE("AppendTLVRecord null", CNSCardAppendTLVRecord(t, 0x0B, 1, nullptr, 4, sw)),
    REFUSE("AppendRecord null", CNSCardAppendRecord(t, 0x0B, nullptr, 4, sw)),
    REFUSE("UpdateBinary null", CNSCardUpdateBinary(t, 0x0B, 0, 0, nullptr, 4, sw)),
    REFUSE("DeleteDF null", CNSCardDeleteDF(t, 0x0B, nullptr, 4, sw)),
    REFUSE("SelectWithPath null", CNSCardSelectWithPath(t, 0x0B, nullptr, 4, nullptr, nullptr, sw)),
    REFUSE("SelectByName null", CNSCardSelectByName(t, 0x0B, nullptr, 4, gOut, &gOutLen, sw)),
    REFUSE("CreateDESKey null key", CNSCardCreateDESKey(t, 0x0B, 1, nullptr, 16, gSm, gAc, sw)),
    REFUSE("CreateSMKey null key", CNSCardCreateSMKey(t, 0x0B, 1, 3, nullptr, 16, gSm, gAc, sw)),
    REFUSE("CreateDESSMKey null key", CNSCardCreateDESSMKey(t, 0x0B, 1, 3, nullptr, 16, gSm, gAc, sw)),
    REFUSE("CreateChalResDESKey null key",
           CNSCardCreateChalResDESKey(t, 0x0B, 1, 2, 3, nullptr, 16, gSm, gAc, sw)),
    REFUSE("ChangeDESKey null", CNSCardChangeDESKey(t, 0x0B, 1, nullptr, 16, sw)),
    REFUSE("ChangePrivateRSAModKey null", CNSCardChangePrivateRSAModKey(t, 0x0B, 1, nullptr, 16, sw)),
    REFUSE("ChangePrivateRSAExpKey null", CNSCardChangePrivateRSAExpKey(t, 0x0B, 1, nullptr, 16, sw)),
    REFUSE("ChangePrivateRSAModKey2 null 90",
           CNSCardChangePrivateRSAModKey2(t, 0x0B, 1, gData, 8, nullptr, 0, nullptr, 0, nullptr, 4, sw)),
    REFUSE("RSASign null", CNSCardRSASign(t, 0x0B, 0, nullptr, 4, gOut, &gOutLen, sw)),
    REFUSE("RSAEncrypt null", CNSCardRSAEncrypt(t, 0x0B, nullptr, 4, gOut, &gOutLen, sw)),
    REFUSE("RSADecrypt null", CNSCardRSADecrypt(t, 0x0B, nullptr, 4, gOut, &gOutLen, sw)),
    REFUSE("RSADecryptSMKeys null", CNSCardRSADecryptSMKeys(t, 0x0B, nullptr, 128, sw)),
    REFUSE("CreateECCCurveDataFile null part",
           CNSCardCreateECCCurveDataFile(t, 0x0B, 1, gData, 1, gData, 1, nullptr, 1, gData, 1, gData, 1,
                                         gSm, gAc, sw)),
    REFUSE("CreatePrivateECCKey null key",
           CNSCardCreatePrivateECCKey(t, 0x0B, 1, 2, 3, nullptr, 32, 0, 1, gSm, gAc, sw)),
    REFUSE("CreatePublicECCKey null key",
           CNSCardCreatePublicECCKey(t, 0x0B, 1, 2, nullptr, 64, 0, 1, gSm, gAc, sw)),
    REFUSE("ChangePrivateECCKey null", CNSCardChangePrivateECCKey(t, 0x0B, 1, nullptr, 32, sw)),
    REFUSE("ChangePublicECCKey null", CNSCardChangePublicECCKey(t, 0x0B, 1, nullptr, 64, sw)),
    REFUSE("ECCGetSharedKey null", CNSCardECCGetSharedKey(t, 0x0B, nullptr, 64, gOut, &gOutLen, sw)),
    REFUSE("VerifyPIN null", CNSCardVerifyPIN(t, 0x0B, 1, nullptr, 4, true, sw)),
    REFUSE("ChangePIN null", CNSCardChangePIN(t, 0x0B, 1, nullptr, 4, true, sw)),
    REFUSE("ChangePIN2 null old", CNSCardChangePIN2(t, 0x0B, 1, nullptr, 4, gData, 4, true, sw)),
    REFUSE("ChangePIN2 null new", CNSCardChangePIN2(t, 0x0B, 1, gData, 4, nullptr, 4, true, sw)),
    REFUSE("UnlockAndChangePIN null code",
           CNSCardUnlockAndChangePIN(t, 0x0B, 1, nullptr, 8, gData, 4, true, sw)),
    REFUSE("UnlockAndChangePIN null new",
           CNSCardUnlockAndChangePIN(t, 0x0B, 1, gData, 8, nullptr, 4, true, sw)),
    REFUSE("ExternalAuthenticate null", CNSCardExternalAuthenticate(t, 0x0B, 1, nullptr, 8, sw)),
    REFUSE("InternalAuthenticate null challenge",
           CNSCardInternalAuthenticate(t, 0x0B, 1, nullptr, 8, nullptr, 0, gOut, &gOutLen, sw)),
    REFUSE("InternalAuthenticate null data",
           CNSCardInternalAuthenticate(t, 0x0B, 1, gData, 8, nullptr, 4, gOut, &gOutLen, sw)),
    REFUSE("CreatePIN null PIN",
           CNSCardCreatePIN(t, 0x0B, 1, 2, 3, nullptr, 4, 5, true, gSm, gAc, sw)),
    REFUSE("UseBiometricTicket null", CNSCardUseBiometricTicket(t, 0x0B, 1, nullptr, 8, sw)),
    REFUSE("ExtAuthBiometricTicket null", CNSCardExtAuthBiometricTicket(t, 0x0B, 1, nullptr, 8, sw)),
    REFUSE("TestBiometricTicket null", CNSCardTestBiometricTicket(t, 0x0B, 1, 2, nullptr, 8, sw)),
    REFUSE("VerifyBiometricWithTicket null",
           CNSCardVerifyBiometricWithTicket(t, 0x0B, 1, 2, nullptr, 8, gOut, &gOutLen, sw)),
    REFUSE("ChangeBiometricKey null name",
           CNSCardChangeBiometricKey(t, 0x0B, 1, 2, nullptr, 4, nullptr, 0, nullptr, 0, sw)),
    REFUSE("ChangeBiometricKey null private",
           CNSCardChangeBiometricKey(t, 0x0B, 1, 2, gData, 4, nullptr, 4, nullptr, 0, sw)),
    REFUSE("ChangeBiometricKey null public",
           CNSCardChangeBiometricKey(t, 0x0B, 1, 2, gData, 4, nullptr, 0, nullptr, 4, sw)),
    REFUSE("CreateBiometricKey null name",
           CNSCardCreateBiometricKey(t, 0x0B, 1, 2, nullptr, 20, gSm, gAc, sw)),
    REFUSE("ManageSM null", CNSCardManageSM(t, 0x0B, nullptr, 4, sw)),
    REFUSE("ManageAC null id", CNSCardManageAC(t, 0x0B, nullptr, 4, gSm, gAc, sw)),
    REFUSE("CreateDF null name", CNSCardCreateDF(t, 0x0B, 0x5000, 0, 1, nullptr, 4, gSm, gAc, sw)),
    REFUSE("CreateLogicalObject null entries",
           CNSCardCreateLogicalObject(t, 0x0B, 1, nullptr, gEntries, 3, gSm, gAc, sw)),
    REFUSE("CreateLogicalObject null joiners",
           CNSCardCreateLogicalObject(t, 0x0B, 1, gEntries, nullptr, 3, gSm, gAc, sw)),

    // A null pointer to a block of fixed size.
    REFUSE("CreateDESKey no SM", CNSCardCreateDESKey(t, 0x0B, 1, gData, 16, nullptr, gAc, sw)),
    REFUSE("CreateDESKey no AC", CNSCardCreateDESKey(t, 0x0B, 1, gData, 16, gSm, nullptr, sw)),
    REFUSE("CreateSMKey no AC", CNSCardCreateSMKey(t, 0x0B, 1, 3, gData, 16, gSm, nullptr, sw)),
    REFUSE("CreateDESSMKey no SM", CNSCardCreateDESSMKey(t, 0x0B, 1, 3, gData, 16, nullptr, gAc, sw)),
    REFUSE("CreateChalResDESKey no SM",
           CNSCardCreateChalResDESKey(t, 0x0B, 1, 2, 3, gData, 16, nullptr, gAc, sw)),
    REFUSE("CreatePrivateRSAModKey no AC",
           CNSCardCreatePrivateRSAModKey(t, 0x0B, 1, 2, nullptr, 128, gSm, nullptr, sw)),
    REFUSE("CreatePrivateRSAExpKey no SM",
           CNSCardCreatePrivateRSAExpKey(t, 0x0B, 1, 2, nullptr, 128, nullptr, gAc, sw)),
    REFUSE("CreatePublicRSAModKey no AC",
           CNSCardCreatePublicRSAModKey(t, 0x0B, 1, 2, gData, 128, gSm, nullptr, sw)),
    REFUSE("CreatePublicRSAExpKey no SM",
           CNSCardCreatePublicRSAExpKey(t, 0x0B, 1, 2, gData, 3, nullptr, gAc, sw)),
    REFUSE("CreateECCCurveDataFile no AC",
           CNSCardCreateECCCurveDataFile(t, 0x0B, 1, gData, 1, gData, 1, gData, 1, gData, 1, gData, 1,
                                         gSm, nullptr, sw)),
    REFUSE("CreatePrivateECCKey no SM",
           CNSCardCreatePrivateECCKey(t, 0x0B, 1, 2, 3, gData, 32, 0, 1, nullptr, gAc, sw)),
    REFUSE("CreatePublicECCKey no AC",
           CNSCardCreatePublicECCKey(t, 0x0B, 1, 2, gData, 64, 0, 1, gSm, nullptr, sw)),
    REFUSE("CreatePIN no SM", CNSCardCreatePIN(t, 0x0B, 1, 2, 3, gData, 4, 5, true, nullptr, gAc, sw)),
    REFUSE("CreatePIN no AC", CNSCardCreatePIN(t, 0x0B, 1, 2, 3, gData, 4, 5, true, gSm, nullptr, sw)),
    REFUSE("CreateBiometricKey no AC",
           CNSCardCreateBiometricKey(t, 0x0B, 1, 2, gData, 20, gSm, nullptr, sw)),
    REFUSE("CreateSE no 6-byte block", CNSCardCreateSE(t, 0x0B, 1, nullptr, gSix, sw)),
    REFUSE("CreateSE no 2-byte block", CNSCardCreateSE(t, 0x0B, 1, gSix, nullptr, sw)),
    REFUSE("ManageAC no SM", CNSCardManageAC(t, 0x0B, nullptr, 0, nullptr, gAc, sw)),
    REFUSE("ManageAC no AC", CNSCardManageAC(t, 0x0B, nullptr, 0, gSm, nullptr, sw)),
    REFUSE("ManageACBSO no SM", CNSCardManageACBSO(t, 0x0B, 1, 2, nullptr, gAc, sw)),
    REFUSE("ManageACBSO no AC", CNSCardManageACBSO(t, 0x0B, 1, 2, gSm, nullptr, sw)),
    REFUSE("CreateLogicalObject no SM",
           CNSCardCreateLogicalObject(t, 0x0B, 1, gEntries, gEntries, 3, nullptr, gAc, sw)),
    REFUSE("CreateDF no AC", CNSCardCreateDF(t, 0x0B, 0x5000, 0, 1, nullptr, 0, gSm, nullptr, sw)),
    REFUSE("CreateDF no SM", CNSCardCreateDF(t, 0x0B, 0x5000, 0, 1, nullptr, 0, nullptr, gAc, sw)),
    REFUSE("CreateBinaryEF no AC", CNSCardCreateBinaryEF(t, 0x0B, 0x5001, 16, 1, gSm, nullptr, sw)),
    REFUSE("CreateBinaryEF no SM", CNSCardCreateBinaryEF(t, 0x0B, 0x5001, 16, 1, nullptr, gAc, sw)),
    REFUSE("CreateRecordFile no AC",
           CNSCardCreateRecordFile(t, 0x0B, 0x5002, 5, 16, 8, 1, gSm, nullptr, sw)),
    REFUSE("CreateRecordFile no SM",
           CNSCardCreateRecordFile(t, 0x0B, 0x5002, 5, 16, 8, 1, nullptr, gAc, sw)),

    // A one-byte length field asked to carry more than 255.
    REFUSE("QORCardGetChallenge 256", QORCardGetChallenge(t, gOut, &(gOutLen = 256), sw)),
    REFUSE("AppendTLVRecord 255", CNSCardAppendTLVRecord(t, 0x0B, 1, gData, 255, sw)),
    REFUSE("CreateDESKey 256", CNSCardCreateDESKey(t, 0x0B, 1, gData, 256, gSm, gAc, sw)),
    REFUSE("CreateSMKey 256", CNSCardCreateSMKey(t, 0x0B, 1, 3, gData, 256, gSm, gAc, sw)),
    REFUSE("CreateDESSMKey 256", CNSCardCreateDESSMKey(t, 0x0B, 1, 3, gData, 256, gSm, gAc, sw)),
    REFUSE("CreateChalResDESKey 256",
           CNSCardCreateChalResDESKey(t, 0x0B, 1, 2, 3, gData, 256, gSm, gAc, sw)),
    REFUSE("ChangePrivateRSAModKey 255", CNSCardChangePrivateRSAModKey(t, 0x0B, 1, gData, 255, sw)),
    REFUSE("ChangePrivateRSAExpKey 255", CNSCardChangePrivateRSAExpKey(t, 0x0B, 1, gData, 255, sw)),
    REFUSE("ManageSM 256", CNSCardManageSM(t, 0x0B, gData, 256, sw)),
    REFUSE("ManageAC id 256", CNSCardManageAC(t, 0x0B, gData, 256, gSm, gAc, sw)),
    REFUSE("CreateDF name 256", CNSCardCreateDF(t, 0x0B, 0x5000, 0, 1, gData, 256, gSm, gAc, sw)),

    // A body longer than the 2100 bytes a command assembles it in.
    REFUSE("UpdateBinary 2101", CNSCardUpdateBinary(t, 0x0B, 0, 0, gData, 2101, sw)),
    REFUSE("UpdateRecord 2101", CNSCardUpdateRecord(t, 0x0B, 1, gData, 2101, sw)),
    REFUSE("SelectWithPath 2101", CNSCardSelectWithPath(t, 0x0B, gData, 2101, nullptr, nullptr, sw)),
    REFUSE("SelectByName 2101", CNSCardSelectByName(t, 0x0B, gData, 2101, nullptr, nullptr, sw)),
    REFUSE("CreatePublicRSAModKey 2100",
           CNSCardCreatePublicRSAModKey(t, 0x0B, 1, 2, gData, 2100, gSm, gAc, sw)),
    REFUSE("CreatePrivateRSAModKey FF 2100",
           CNSCardCreatePrivateRSAModKey(t, 0x0B, 1, 2, nullptr, 2100, gSm, gAc, sw)),
    REFUSE("ChangePrivateRSAModKey2 93 part 2100",
           CNSCardChangePrivateRSAModKey2(t, 0x0B, 1, gData, 2100, nullptr, 0, nullptr, 0, nullptr, 0, sw)),
    REFUSE("RSASign 2101", CNSCardRSASign(t, 0x0B, 0, gData, 2101, gOut, &gOutLen, sw)),
    REFUSE("RSAEncrypt 2101", CNSCardRSAEncrypt(t, 0x0B, gData, 2101, gOut, &gOutLen, sw)),
    REFUSE("RSADecrypt 2100", CNSCardRSADecrypt(t, 0x0B, gData, 2100, gOut, &gOutLen, sw)),
    REFUSE("RSADecryptSMKeys 2100", CNSCardRSADecryptSMKeys(t, 0x0B, gData, 2100, sw)),
    REFUSE("InternalAuthenticate 2093",
           CNSCardInternalAuthenticate(t, 0x0B, 1, gData, 8, gData, 2093, gOut, &gOutLen, sw)),

    // Other arguments a command cannot encode.
    REFUSE("InternalAuthenticate challenge of 4",
           CNSCardInternalAuthenticate(t, 0x0B, 1, gData, 4, nullptr, 0, gOut, &gOutLen, sw)),
    REFUSE("CreateBiometricKey empty name",
           CNSCardCreateBiometricKey(t, 0x0B, 1, 2, gData, 0, gSm, gAc, sw)),
    REFUSE("CreateBiometricKey 33-byte name",
           CNSCardCreateBiometricKey(t, 0x0B, 1, 2, gData, 33, gSm, gAc, sw)),
    REFUSE("ChangeBiometricKey empty name",
           CNSCardChangeBiometricKey(t, 0x0B, 1, 2, nullptr, 0, nullptr, 0, nullptr, 0, sw)),
    REFUSE("CreatePrivateECCKey 257", CNSCardCreatePrivateECCKey(t, 0x0B, 1, 2, 3, gData, 257, 0, 1, gSm, gAc, sw)),
    REFUSE("CreatePublicECCKey 513", CNSCardCreatePublicECCKey(t, 0x0B, 1, 2, gData, 513, 0, 1, gSm, gAc, sw)),
    REFUSE("CreateECCCurveDataFile 257 first part",
           CNSCardCreateECCCurveDataFile(t, 0x0B, 1, gData, 257, gData, 1, gData, 1, gData, 1, gData, 1,
                                         gSm, gAc, sw)),
};

}  // namespace

TEST(CardCommandArguments, UnusableArgumentsAre17WithNothingSent)
{
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.what);
        FakeTalker talker;
        talker.smOn = true;
        unsigned short sw = 0x1234;
        EXPECT_EQ(r.call(&talker, &sw), 17);
        EXPECT_TRUE(talker.events.empty()) << talker.events.front();
        EXPECT_EQ(sw, 0x1234);
        EXPECT_TRUE(talker.smOn);
    }
}

TEST(CardCommandArguments, ValuesAtTheLimitsAreSent)
{
    struct Case {
        const char* what;
        Call call;
        size_t wireLength;
    };
    const Case cases[] = {
        {"AppendTLVRecord 254",
         [](void* t, unsigned short* sw) { return CNSCardAppendTLVRecord(t, 0, 1, gData, 254, sw); },
         7 + 256},
        {"CreateDESKey 255",
         [](void* t, unsigned short* sw) { return CNSCardCreateDESKey(t, 0, 1, gData, 255, gSm, gAc, sw); },
         7 + 45 + 255},
        {"ManageSM 255",
         [](void* t, unsigned short* sw) { return CNSCardManageSM(t, 0, gData, 255, sw); }, 7 + 257},
        {"UpdateBinary 2100",
         [](void* t, unsigned short* sw) { return CNSCardUpdateBinary(t, 0, 0, 0, gData, 2100, sw); },
         7 + 2100},
        {"GetChallenge 255",
         [](void* t, unsigned short* sw) {
             gOutLen = 255;
             return QORCardGetChallenge(t, gOut, &gOutLen, sw);
         },
         7},
        // Data handed to a command directly are bounded by the length field only.
        {"PutData 4096",
         [](void* t, unsigned short* sw) { return CNSCardPutData(t, 0, 1, gData, 4096, sw); }, 7 + 4096},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakeTalker talker;
        unsigned short sw = 0;
        EXPECT_EQ(k.call(&talker, &sw), 0);
        ASSERT_EQ(talker.requests.size(), 1u);
        EXPECT_EQ(talker.requests[0].size(), k.wireLength);
    }
}

// The command refuses what it cannot build; nothing is sent.
TEST(CardCommandArguments, CommandRefusalsKeepTheirCodes)
{
    FakeTalker talker;
    unsigned short sw = 0x1234;
    unsigned char out[32];
    unsigned int len = sizeof out;
    // The hash needs data.
    EXPECT_EQ(CNSCardHashWithAlgorithm(&talker, 0, 1, nullptr, 0, out, &len, &sw), 22);
    EXPECT_EQ(CNSCardHashWithAlgorithm(&talker, 0, 1, nullptr, 20, out, &len, &sw), 22);
    EXPECT_EQ(CNSCardHashWithAlgorithm(&talker, 0x0B, 1, gData, 0, out, &len, &sw), 22);
    // A PIN longer than 16 bytes.
    EXPECT_EQ(CNSCardVerifyPIN(&talker, 0, 1, gData, 17, false, &sw), 1);
    EXPECT_EQ(CNSCardChangePIN(&talker, 0, 1, gData, 17, false, &sw), 1);
    EXPECT_EQ(CNSCardChangePIN2(&talker, 0, 1, gData, 4, gData, 17, true, &sw), 1);
    EXPECT_EQ(CNSCardUnlockAndChangePIN(&talker, 0, 1, gData, 17, gData, 4, true, &sw), 1);
    EXPECT_EQ(CNSCardCreatePIN(&talker, 0, 1, 2, 3, gData, 17, 5, true, gSm, gAc, &sw), 1);
    // An expected length above 65536.
    len = 65537;
    std::vector<unsigned char> big(65537);
    EXPECT_EQ(CNSCardGetChallenge(&talker, 0, big.data(), &len, &sw), 23);
    EXPECT_TRUE(talker.events.empty());
    EXPECT_EQ(sw, 0x1234);
}

// ---- what particular functions send -------------------------------------------

TEST(CardCommandArguments, ParticularCommandBytes)
{
    struct Case {
        const char* what;
        Call call;
        const char* wire;
    };
    static unsigned char pin5[5] = {0x31, 0x32, 0x33, 0x34, 0x35};
    static unsigned char key12[1] = {0x12};
    const Case cases[] = {
        {"Select without a buffer asks for no FCI",
         [](void* t, unsigned short* sw) { return CNSCardSelect(t, 0, 0x3F00, nullptr, nullptr, sw); },
         "00A40000 000002 3F00"},
        {"Select with a buffer of length 0 asks for no FCI",
         [](void* t, unsigned short* sw) {
             gOutLen = 0;
             return CNSCardSelect(t, 0, 0x3F00, gOut, &gOutLen, sw);
         },
         "00A40000 000002 3F00"},
        {"Select with a length but no buffer",
         [](void* t, unsigned short* sw) {
             gOutLen = 10;
             return CNSCardSelectBSO(t, 0, 0x1001, nullptr, &gOutLen, sw);
         },
         "00A40A00 000002 1001"},
        {"ReadRecord by number, value length 20, asks for 22",
         [](void* t, unsigned short* sw) {
             return CNSCardReadRecord(t, 0, 5, false, 20, gOut, &gOutLen, sw);
         },
         "00B20504 000016"},
        {"ReadRecord value length 0 asks for all",
         [](void* t, unsigned short* sw) { return CNSCardReadRecord(t, 0, 5, false, 0, gOut, &gOutLen, sw); },
         "00B20504 000000"},
        {"ReadRecord value length 0xFFFF asks for all, not for 1",
         [](void* t, unsigned short* sw) {
             return CNSCardReadRecord(t, 0, 5, false, 0xFFFF, gOut, &gOutLen, sw);
         },
         "00B20504 000000"},
        {"GetData 0x0118 sends 0x18",
         [](void* t, unsigned short* sw) { return CNSCardGetData(t, 0, 0x0018, gOut, &gOutLen, sw); },
         "00CA0118 000000"},
        {"DeleteFile 0: the current file",
         [](void* t, unsigned short* sw) { return CNSCardDeleteFile(t, 0, 0, sw); }, "00E40000"},
        {"DeleteDF without identification",
         [](void* t, unsigned short* sw) { return CNSCardDeleteDF(t, 0, nullptr, 0, sw); }, "00E40000"},
        {"RSADecryptSMKeys empty: 00 alone",
         [](void* t, unsigned short* sw) { return CNSCardRSADecryptSMKeys(t, 0, nullptr, 0, sw); },
         "002AB886 000001 00"},
        {"ChangeDESKey length 0: no body",
         [](void* t, unsigned short* sw) { return CNSCardChangeDESKey(t, 0, 5, gData, 0, sw); },
         "80242085"},
        {"ExternalAuthenticate without data",
         [](void* t, unsigned short* sw) { return CNSCardExternalAuthenticate(t, 0, 2, nullptr, 0, sw); },
         "00820082"},
        {"VerifyPIN empty: a status query",
         [](void* t, unsigned short* sw) { return CNSCardVerifyPIN(t, 0, 1, nullptr, 0, true, sw); },
         "00200081"},
        {"VerifyPIN 5 bytes unpadded",
         [](void* t, unsigned short* sw) { return CNSCardVerifyPIN(t, 0, 1, pin5, 5, false, sw); },
         "00200081 000005 3132333435"},
        {"VerifyPIN 5 bytes padded",
         [](void* t, unsigned short* sw) { return CNSCardVerifyPIN(t, 0, 1, pin5, 5, true, sw); },
         "00200081 000008 3132333435FFFFFF"},
        {"ChangePIN2 without the old PIN",
         [](void* t, unsigned short* sw) { return CNSCardChangePIN2(t, 0, 1, nullptr, 0, pin5, 5, false, sw); },
         "00240081 000005 3132333435"},
        {"InternalAuthenticate without challenge or data",
         [](void* t, unsigned short* sw) {
             return CNSCardInternalAuthenticate(t, 0, 3, nullptr, 0, nullptr, 0, gOut, &gOutLen, sw);
         },
         "00880003"},
        {"CreatePublicRSAModKey null value of 128: FF filler",
         [](void* t, unsigned short* sw) {
             return CNSCardCreatePublicRSAModKey(t, 0, 1, 0x44, nullptr, 128, gSm, gAc, sw);
         },
         nullptr},
        {"RSASign key byte 0x12 changes nothing",
         [](void* t, unsigned short* sw) {
             return CNSCardRSASign(t, 0, key12[0], pin5, 5, gOut, &gOutLen, sw);
         },
         "002A9E9A 000005 3132333435 0000"},
        {"RSASign key byte 0",
         [](void* t, unsigned short* sw) { return CNSCardRSASign(t, 0, 0, pin5, 5, gOut, &gOutLen, sw); },
         "002A9E9A 000005 3132333435 0000"},
        {"RSASign without data",
         [](void* t, unsigned short* sw) { return CNSCardRSASign(t, 0, 0, nullptr, 0, gOut, &gOutLen, sw); },
         "002A9E9A 000000"},
        {"HashWithAlgorithm 2 asks for any length",
         [](void* t, unsigned short* sw) {
             return CNSCardHashWithAlgorithm(t, 0, 2, pin5, 5, gOut, &gOutLen, sw);
         },
         "80120280 000005 3132333435 0000"},
        {"HashWithAlgorithm 1 asks for 20",
         [](void* t, unsigned short* sw) {
             return CNSCardHashWithAlgorithm(t, 0, 1, pin5, 5, gOut, &gOutLen, sw);
         },
         "80120180 000005 3132333435 0014"},
        {"GenerateRSAKeyPair 3-byte exponent, never read",
         [](void* t, unsigned short* sw) { return CNSCardGenerateRSAKeyPair(t, 0, 3, 0x0400, nullptr, 3, sw); },
         "00460000 000006 200304000000"},
        {"ManageAC with an identifier",
         [](void* t, unsigned short* sw) { return CNSCardManageAC(t, 0, pin5, 4, gSm, gAc, sw); },
         nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakeTalker talker;
        unsigned short sw = 0;
        gOutLen = 64;  // the reply room, unless the case sets its own
        EXPECT_EQ(k.call(&talker, &sw), 0);
        ASSERT_EQ(talker.requests.size(), 1u);
        if (k.wire) {
            EXPECT_EQ(ToHex(talker.requests[0]), Norm(k.wire));
        }
    }
    // The two cases without a fixed wire: checked by their shape.
    {
        FakeTalker talker;
        unsigned short sw = 0;
        ASSERT_EQ(CNSCardCreatePublicRSAModKey(&talker, 0, 1, 0x44, nullptr, 128, gSm, gAc, &sw), 0);
        const Bytes& r = talker.requests.at(0);
        ASSERT_EQ(r.size(), 7u + 175);
        EXPECT_EQ(ToHex(r.data() + 7 + 43, 4), "8F828100");
        for (size_t i = 7 + 47; i < r.size(); ++i)
            EXPECT_EQ(r[i], 0xFF) << i;
    }
    {
        FakeTalker talker;
        unsigned short sw = 0;
        ASSERT_EQ(CNSCardManageAC(&talker, 0, gAc, 4, gSm, gAc, &sw), 0);
        const Bytes& r = talker.requests.at(0);
        EXPECT_EQ(ToHex(r.data(), 13), Norm("00DA016F 00002B 8404 01020304"));
    }
}

TEST(CardCommandArguments, SameCommandForSiblingFunctions)
{
    static unsigned char ticket[5] = {1, 2, 3, 4, 5};
    static unsigned char key[16] = {9, 8, 7};
    FakeTalker a, b;
    unsigned short sw = 0;
    ASSERT_EQ(CNSCardUseBiometricTicket(&a, 0, 0x23, ticket, 5, &sw), 0);
    ASSERT_EQ(CNSCardExtAuthBiometricTicket(&b, 0, 0x23, ticket, 5, &sw), 0);
    EXPECT_EQ(a.requests, b.requests);
    FakeTalker c, d;
    ASSERT_EQ(CNSCardCreateSMKey(&c, 0, 0x15, 0x82, key, 16, gSm, gAc, &sw), 0);
    ASSERT_EQ(CNSCardCreateDESSMKey(&d, 0, 0x15, 0x82, key, 16, gSm, gAc, &sw), 0);
    EXPECT_EQ(c.requests, d.requests);
}

// ---- replies -------------------------------------------------------------------

namespace {

struct ReplyCase {
    const char* what;
    std::function<int(void*, unsigned char*, unsigned int*, unsigned short*)> call;
    const char* cardReply;
    unsigned int room;
    int rc;
    const char* out;  // bytes in the buffer afterwards (the first `len`, or `room` on 27)
    int len;          // -1: left as it was
};

std::function<int(void*, unsigned char*, unsigned int*, unsigned short*)> ReadById(unsigned char id)
{
    return [id](void* t, unsigned char* o, unsigned int* l, unsigned short* sw) {
        return CNSCardReadRecord(t, 0, id, true, 3, o, l, sw);
    };
}

std::function<int(void*, unsigned char*, unsigned int*, unsigned short*)> ReadNext(unsigned char tag)
{
    return [tag](void* t, unsigned char* o, unsigned int* l, unsigned short* sw) {
        return CNSCardReadRecordNext(t, 0, tag, 0x10, o, l, sw);
    };
}

}  // namespace

TEST(CardCommandReplies, RecordsAndTrimmedReplies)
{
    auto publicBio = [](void* t, unsigned char* o, unsigned int* l, unsigned short* sw) {
        return CNSCardGetPublicBiometricData(t, 0, 0x23, o, l, sw);
    };
    auto shared = [](void* t, unsigned char* o, unsigned int* l, unsigned short* sw) {
        return CNSCardECCGetSharedKey(t, 0, gData, 4, o, l, sw);
    };
    auto select = [](void* t, unsigned char* o, unsigned int* l, unsigned short* sw) {
        return CNSCardSelect(t, 0, 0x3F00, o, l, sw);
    };
    auto hash = [](void* t, unsigned char* o, unsigned int* l, unsigned short* sw) {
        return CNSCardHashWithAlgorithm(t, 0, 4, gData, 4, o, l, sw);
    };
    const ReplyCase cases[] = {
        {"record by identifier", ReadById(0x20), "2003AABBCC 9000", 16, 0, "AABBCC", 3},
        {"record of another tag", ReadById(0x20), "2103AABBCC 9000", 16, 26, "", -1},
        {"record shorter than announced", ReadById(0x20), "2004AABBCC 9000", 16, 26, "AABBCC", 3},
        {"record longer than announced", ReadById(0x20), "2002AABBCC 9000", 16, 26, "AABBCC", 3},
        {"record that does not fit", ReadById(0x20), "2003AABBCC 9000", 2, 27, "AABB", -1},
        {"record of one byte", ReadById(0x20), "20 9000", 16, 26, "", -1},
        {"record of no byte", ReadById(0x20), "9000", 16, 26, "", -1},
        {"record refused", ReadById(0x20), "6A83", 16, 0, "", -1},
        {"empty record", ReadById(0x20), "2000 9000", 16, 0, "", 0},
        {"next record", ReadNext(0x01), "01024142 9000", 16, 0, "4142", 2},
        {"next record of one byte", ReadNext(0x01), "01 9000", 16, 26, "", -1},
        {"next record of another tag", ReadNext(0x01), "02024142 9000", 16, 26, "", -1},
        {"biometric data without their first byte", publicBio, "A1B2C3 9000", 2, 0, "B2C3", 2},
        {"biometric data one byte short of room", publicBio, "A1B2C3 9000", 1, 27, "B2", -1},
        {"shared key of one byte", shared, "A1 9000", 16, 0, "", 0},
        {"FCI of 30 bytes in 100", select, "6F1C000102030405060708090A0B0C0D0E0F101112131415161718191A1B 9000",
         100, 0, "6F1C000102030405060708090A0B0C0D0E0F101112131415161718191A1B", 30},
        {"FCI of 30 bytes in 10", select, "6F1C000102030405060708090A0B0C0D0E0F101112131415161718191A1B 9000",
         10, 27, "6F1C0001020304050607", -1},
        {"FCI although none was asked for", select, "6F00 9000", 0, 27, "", -1},
        {"hash refused with data", hash, "A1B2 6A80", 16, 0, "A1B2", 2},
    };
    for (const ReplyCase& k : cases) {
        SCOPED_TRACE(k.what);
        FakeTalker talker;
        talker.answer(k.cardReply);
        unsigned char out[128];
        std::memset(out, 0xEE, sizeof out);
        unsigned int len = k.room;
        unsigned short sw = 0;
        EXPECT_EQ(k.call(&talker, out, &len, &sw), k.rc);
        const Bytes want = Hex(k.out);
        EXPECT_EQ(ToHex(out, want.size()), ToHex(want));
        EXPECT_EQ(out[want.size()], 0xEE);
        EXPECT_EQ(len, k.len < 0 ? k.room : static_cast<unsigned int>(k.len));
    }
}

TEST(CardCommandReplies, LargeSignatures)
{
    Bytes reply(256);
    for (size_t i = 0; i < reply.size(); ++i)
        reply[i] = static_cast<unsigned char>(i + 1);
    Bytes withStatus = reply;
    withStatus.push_back(0x90);
    withStatus.push_back(0x00);
    for (unsigned int room : {256u, 255u}) {
        SCOPED_TRACE(room);
        FakeTalker talker;
        talker.answerBytes(withStatus);
        Bytes out(300, 0xEE);
        unsigned int len = room;
        unsigned short sw = 0;
        EXPECT_EQ(CNSCardRSASign(&talker, 0, 0, gData, 32, out.data(), &len, &sw), room == 256 ? 0 : 27);
        EXPECT_EQ(len, room);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + room, reply.begin()));
        EXPECT_EQ(out[room], 0xEE);
    }
    // Encryption: a leading 00 dropped.
    Bytes enc{0x00};
    enc.insert(enc.end(), reply.begin(), reply.begin() + 128);
    enc.push_back(0x90);
    enc.push_back(0x00);
    FakeTalker talker;
    talker.answerBytes(enc);
    Bytes out(300);
    unsigned int len = 128;
    unsigned short sw = 0;
    EXPECT_EQ(CNSCardRSAEncrypt(&talker, 0, gData, 32, out.data(), &len, &sw), 0);
    EXPECT_EQ(len, 128u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 128, reply.begin()));
}
