// Known-answer bytes of every factory operation, built through the factory
// and sent over a fake talker; the same rows check the log lines, the
// command table's descriptors and the recognition of the bytes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cnslib/apdu/CommandTable.h"
#include "cnslib/apdu/Commands.h"
#include "cnslib/apdu/IFactory.h"
#include "tests/apdu/apdu_fake_talker.h"

using namespace apdutest;
using CNSLib::CommandId;
using CNSLib::IFactory;

namespace {

using Builder = std::function<SmartPtr<CNSLib::IApdu>(IFactory&)>;

struct Kat {
    const char* operation;
    const char* className;
    CommandId id;
    Builder build;
    Bytes expected;
};

// Arguments; the factory takes mutable pointers.
struct Data {
    Bytes ac = run(0xA0, 9);
    Bytes sm16 = run(0xB0, 16);
    Bytes sm24 = run(0xC0, 24);
    Bytes key16 = run(0x40, 16);
    Bytes value128 = run(0x01, 128);
    Bytes value256 = run(0x00, 256);
    Bytes pin4 = Hex("31 32 33 34");
    Bytes pin5 = Hex("31 32 33 34 35");
    Bytes pin5b = Hex("36 37 38 39 30");
    Bytes pin6 = Hex("31 32 33 34 35 36");
    Bytes puk8 = Hex("38 37 36 35 34 33 32 31");
    Bytes three = Hex("01 02 03");
    Bytes two = Hex("01 02");
    Bytes four = Hex("D0 D1 D2 D3");
    Bytes eight = run(0xE0, 8);
    Bytes challenge = run(0x01, 8);
    Bytes hash20 = run(0x60, 20);
    Bytes name5 = Hex("A0 00 00 00 30");
    Bytes nameAB = Hex("41 42");
    Bytes nameABCD = Hex("41 42 43 44");
    Bytes path = Hex("3F 00 50 00");
    Bytes entries = Hex("11 12 13");
    Bytes joiners = Hex("A1 A2 A3");
    Bytes six = Hex("01 02 03 04 05 06");
    Bytes seven8 = Hex("07 08");
    Bytes exponent3 = Hex("01 00 01");
    Bytes exponent4 = Hex("00 01 00 01");
    Bytes abc = Hex("61 62 63");
    Bytes pubKey = Hex("04 AA BB");
    Bytes curve4 = Hex("04 05");
    Bytes curve3 = Hex("03");
    Bytes curve5 = Hex("06");
};

Data& d()
{
    static Data data;
    return data;
}


std::vector<Kat> factoryRows()
{
    Data& x = d();
    const Bytes AC = x.ac, SM = x.sm16, SM24 = x.sm24, K = x.key16;
    return {
        {"getGetChallengeApdu", "GetChallengeApdu", CommandId::GetChallenge,
         [](IFactory& f) { return f.getGetChallengeApdu(8); }, Hex("00 84 00 00 00 00 08")},
        {"getCNSCardCreateBinaryEFApdu", "CNSCreateBinaryEFApdu", CommandId::CNSCreateBinaryEF,
         [](IFactory& f) {
             return f.getCNSCardCreateBinaryEFApdu(0x1234, 0x0200, 0x55, d().sm24.data(),
                                                   d().ac.data());
         },
         Hex("00 E0 00 00 00 00 37 62 35 80 02 02 00 82 03 01 00 00 83 02 12 34 85 01 55 86 09") +
             AC + Hex("CB 18") + SM24},
        {"getCNSCardCreateDFApdu", "CNSCardCreateDFApdu", CommandId::CNSCardCreateDF,
         [](IFactory& f) {
             return f.getCNSCardCreateDFApdu(0x5000, 0, 0x11, nullptr, 0, d().sm24.data(),
                                             d().ac.data());
         },
         Hex("00 E0 00 00 00 00 37 62 35 81 02 00 00 82 03 38 00 00 83 02 50 00 85 01 11 86 09") +
             AC + Hex("CB 18") + SM24},
        {"getCNSCardCreatePINApdu", "CNSCardCreatePINApdu", CommandId::CNSCardCreatePIN,
         [](IFactory& f) {
             return f.getCNSCardCreatePINApdu(0x01, 0x03, 0x04, d().pin6.data(), 6, 0x105, true,
                                              d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 35 83 02 00 01 85 08 02 03 87 03 FF FF 04 05 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F 08 31 32 33 34 35 36 FF FF")},
        {"getCNSCardCreateChalResDESKeyApdu", "CNSCardCreateChalResDESKeyApdu",
         CommandId::CNSCardCreateChalResDESKey,
         [](IFactory& f) {
             return f.getCNSCardCreateChalResDESKeyApdu(0x02, 0x11, 0x22, d().key16.data(), 16,
                                                        d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 3D 83 02 00 02 85 08 83 11 82 11 FF FF 22 00 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F 10") + K},
        {"getCNSCardCreateSMKeyApdu", "CNSCardCreateSMKeyApdu", CommandId::CNSCardCreateSMKey,
         [](IFactory& f) {
             return f.getCNSCardCreateSMKeyApdu(0x03, 0x44, d().key16.data(), 16, d().sm16.data(),
                                                d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 3D 83 02 10 03 85 08 87 0F 44 0F FF FF 00 00 CB 10") + SM +
             Hex("86 09") + AC + Hex("8F 10") + K},
        {"getCNSCardCreateEmptySEApdu", "CNSCardCreateEmptySEApdu", CommandId::CNSCardCreateEmptySE,
         [](IFactory& f) { return f.getCNSCardCreateEmptySEApdu(0x05); },
         Hex("00 DA 01 6D 00 00 0F 83 01 05 8F 06 00 00 00 00 00 00 86 02 00 00")},
        {"getCNSCardCreateSEApdu", "CNSCardCreateSEApdu", CommandId::CNSCardCreateSE,
         [](IFactory& f) {
             return f.getCNSCardCreateSEApdu(0x06, d().six.data(), d().seven8.data());
         },
         Hex("00 DA 01 6D 00 00 0F 83 01 06 8F 06 01 02 03 04 05 06 86 02 07 08")},
        {"getCNSCardChangePINApdu", "CNSCardChangePINApdu", CommandId::CNSCardChangePIN,
         [](IFactory& f) { return f.getCNSCardChangePINApdu(0x01, d().pin4.data(), 4, true); },
         Hex("00 24 01 81 00 00 08 31 32 33 34 FF FF FF FF")},
        {"getCNSCardChangePIN2Apdu", "CNSCardChangePIN2Apdu", CommandId::CNSCardChangePIN2,
         [](IFactory& f) {
             return f.getCNSCardChangePIN2Apdu(0x02, d().pin5.data(), 5, d().pin5b.data(), 5, true);
         },
         Hex("00 24 00 82 00 00 10 31 32 33 34 35 FF FF FF 36 37 38 39 30 FF FF FF")},
        {"getCNSCardUnlockAndChangePINApdu", "CNSCardUnlockAndChangePINApdu",
         CommandId::CNSCardUnlockAndChangePIN,
         [](IFactory& f) {
             return f.getCNSCardUnlockAndChangePINApdu(0x03, d().puk8.data(), 8, d().pin4.data(), 4,
                                                       false);
         },
         Hex("00 2C 00 83 00 00 0C 38 37 36 35 34 33 32 31 31 32 33 34")},
        {"getCNSCardChangeDESKeyApdu", "CNSCardChangeDESKeyApdu", CommandId::CNSCardChangeDESKey,
         [](IFactory& f) { return f.getCNSCardChangeDESKeyApdu(0x04, d().key16.data(), 16); },
         Hex("80 24 20 84 00 00 10") + K},
        {"getCNSCardVerifyPINApdu", "CNSCardVerifyPINApdu", CommandId::CNSCardVerifyPIN,
         [](IFactory& f) { return f.getCNSCardVerifyPINApdu(0x01, d().pin4.data(), 4, true); },
         Hex("00 20 00 81 00 00 08 31 32 33 34 FF FF FF FF")},
        {"getCNSCardUnlockKeyApdu", "CNSCardUnlockKeyApdu", CommandId::CNSCardUnlockKey,
         [](IFactory& f) { return f.getCNSCardUnlockKeyApdu(0x05); }, Hex("00 2C 03 85")},
        {"getCNSCardExternalAuthenticateApdu", "CNSCardExternalAuthenticateApdu",
         CommandId::CNSCardExternalAuthenticate,
         [](IFactory& f) {
             return f.getCNSCardExternalAuthenticateApdu(0x06, d().eight.data(), 8);
         },
         Hex("00 82 00 86 00 00 08") + x.eight},
        {"getCNSCardInternalAuthenticateApdu", "CNSCardInternalAuthenticateApdu",
         CommandId::CNSCardInternalAuthenticate,
         [](IFactory& f) {
             return f.getCNSCardInternalAuthenticateApdu(0x07, d().challenge.data(), 8, nullptr, 0);
         },
         Hex("00 88 00 07 00 00 08") + x.challenge},
        {"getCNSCardCreateRecordApdu", "CNSCardCreateRecordApdu", CommandId::CNSCardCreateRecord,
         [](IFactory& f) {
             return f.getCNSCardCreateRecordApdu(0x2F02, 0x02, 0x0100, 0x20, 0x33, d().sm24.data(),
                                                 d().ac.data());
         },
         Hex("00 E0 00 00 00 00 37 62 35 80 02 01 00 82 03 02 00 20 83 02 2F 02 85 01 33 86 09") +
             AC + Hex("CB 18") + SM24},
        {"getCNSCardCreateLogicalObjectApdu", "CNSCardCreateLogicalObjectApdu",
         CommandId::CNSCardCreateLogicalObject,
         [](IFactory& f) {
             return f.getCNSCardCreateLogicalObjectApdu(
                 0x09, d().entries.data(), d().joiners.data(), 3, d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 32 83 02 00 09 85 08 02 0F 7F 0F FF FF 00 00 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F 05 11 12 A1 13 A2")},
        {"getCNSCardCreatePrivateRSAModKeyApdu", "CNSCardCreatePrivateRSAModKeyApdu",
         CommandId::CNSCardCreatePrivateRSAModKey,
         [](IFactory& f) {
             return f.getCNSCardCreatePrivateRSAModKeyApdu(0x10, 0x77, d().value128.data(), 128,
                                                           d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 AF 83 02 20 10 85 08 22 00 77 0F FF FF 00 00 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F 82 81 00") + x.value128},
        {"getCNSCardCreatePrivateRSAExpKeyApdu", "CNSCardCreatePrivateRSAExpKeyApdu",
         CommandId::CNSCardCreatePrivateRSAExpKey,
         [](IFactory& f) {
             return f.getCNSCardCreatePrivateRSAExpKeyApdu(0x11, 0x77, d().value128.data(), 128,
                                                           d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 AF 83 02 21 11 85 08 02 00 77 0F FF FF 00 00 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F 82 81 00") + x.value128},
        {"getCNSCardCreatePublicRSAModKeyApdu", "CNSCardCreatePublicRSAModKeyApdu",
         CommandId::CNSCardCreatePublicRSAModKey,
         [](IFactory& f) {
             return f.getCNSCardCreatePublicRSAModKeyApdu(0x12, 0x77, d().value256.data(), 256,
                                                          d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 01 31 83 02 20 12 85 08 21 0F 77 0F FF FF 00 00 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F FF 01 02 01 00") + x.value256},
        {"getCNSCardCreatePublicRSAExpKeyApdu", "CNSCardCreatePublicRSAExpKeyApdu",
         CommandId::CNSCardCreatePublicRSAExpKey,
         [](IFactory& f) {
             return f.getCNSCardCreatePublicRSAExpKeyApdu(0x13, 0x77, d().exponent3.data(), 3,
                                                          d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 32 83 02 21 13 85 08 01 0F 77 0F FF FF 00 00 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F 05 04 00 01 00 01")},
        {"getCNSCardChangePrivateRSAModKeyApdu", "CNSCardChangePrivateRSAModKeyApdu",
         CommandId::CNSCardChangePrivateRSAModKey,
         [](IFactory& f) {
             return f.getCNSCardChangePrivateRSAModKeyApdu(0x14, d().value128.data(), 128);
         },
         Hex("90 24 20 94 00 00 82 81 00") + x.value128},
        {"getCNSCardChangePrivateRSAExpKeyApdu", "CNSCardChangePrivateRSAExpKeyApdu",
         CommandId::CNSCardChangePrivateRSAExpKey,
         [](IFactory& f) {
             return f.getCNSCardChangePrivateRSAExpKeyApdu(0x15, d().three.data(), 3);
         },
         Hex("90 24 21 95 00 00 05 04 00 01 02 03")},
        {"getCNSCardChangePrivateRSAModKey2Apdu", "CNSCardChangePrivateRSAModKey2Apdu",
         CommandId::CNSCardChangePrivateRSAModKey2,
         [](IFactory& f) {
             return f.getCNSCardChangePrivateRSAModKey2Apdu(0x16, d().value128.data(), 128, nullptr,
                                                            0, nullptr, 0, nullptr, 0);
         },
         Hex("80 25 20 96 00 00 84 E1 82 93 80") + x.value128},
        {"getCNSCardGenerateRSAKeyPairApdu", "CNSCardGenerateRSAKeyPairApdu",
         CommandId::CNSCardGenerateRSAKeyPair,
         [](IFactory& f) {
             return f.getCNSCardGenerateRSAKeyPairApdu(0x17, 0x0800, d().exponent4.data(), 4);
         },
         Hex("00 46 00 00 00 00 08 20 17 08 00 00 00 00 20")},
        {"getCNSCardCreateDESKeyApdu", "CNSCardCreateDESKeyApdu", CommandId::CNSCardCreateDESKey,
         [](IFactory& f) {
             return f.getCNSCardCreateDESKeyApdu(0x18, d().key16.data(), 16, d().sm16.data(),
                                                 d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 3D 83 02 20 18 85 08 83 0F 03 00 FF FF 00 00 CB 10") + SM +
             Hex("86 09") + AC + Hex("8F 10") + K},
        {"getCNSCardManageACApdu", "CNSCardManageACApdu", CommandId::CNSCardManageAC,
         [](IFactory& f) {
             return f.getCNSCardManageACApdu(d().nameABCD.data(), 4, d().sm24.data(),
                                             d().ac.data());
         },
         Hex("00 DA 01 6F 00 00 2B 84 04 41 42 43 44 CB 18") + SM24 + Hex("86 09") + AC},
        {"getCNSCardManageACBSOApdu", "CNSCardManageACBSOApdu", CommandId::CNSCardManageACBSO,
         [](IFactory& f) {
             return f.getCNSCardManageACBSOApdu(0x30, 0x19, d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 21 83 02 30 19 CB 10") + SM + Hex("86 09") + AC},
        {"getCNSCardManageSMApdu", "CNSCardManageSMApdu", CommandId::CNSCardManageSM,
         [](IFactory& f) { return f.getCNSCardManageSMApdu(d().three.data(), 3); },
         Hex("00 DA 01 6F 00 00 05 CB 03 01 02 03")},
        {"getCNSCardManageSEApdu", "CNSCardManageSEApdu", CommandId::CNSCardManageSE,
         [](IFactory& f) { return f.getCNSCardManageSEApdu(0x02); }, Hex("00 22 F3 02")},
        {"getCNSCardSetSEKeyApdu", "CNSCardSetSEKeyApdu", CommandId::CNSCardSetSEKey,
         [](IFactory& f) { return f.getCNSCardSetSEKeyApdu(0x1A, 0xB683); },
         Hex("00 22 F1 B6 00 00 03 83 01 1A")},
        {"getCNSCardRSADecryptApdu", "CNSCardRSADecryptApdu", CommandId::CNSCardRSADecrypt,
         [](IFactory& f) { return f.getCNSCardRSADecryptApdu(d().four.data(), 4); },
         Hex("00 2A 80 86 00 00 05 00 D0 D1 D2 D3 00 00")},
        {"getCNSCardRSADecryptSMkeysApdu", "CNSCardRSADecryptSMKeysApdu",
         CommandId::CNSCardRSADecryptSMKeys,
         [](IFactory& f) { return f.getCNSCardRSADecryptSMkeysApdu(d().four.data(), 4); },
         Hex("00 2A B8 86 00 00 05 00 D0 D1 D2 D3")},
        {"getCNSCardRSAEncryptApdu", "CNSCardRSAEncryptApdu", CommandId::CNSCardRSAEncrypt,
         [](IFactory& f) { return f.getCNSCardRSAEncryptApdu(d().four.data(), 4); },
         Hex("00 2A 86 80 00 00 04 D0 D1 D2 D3 00 00")},
        {"getCNSCardRSASignApdu", "CNSCardRSASignApdu", CommandId::CNSCardRSASign,
         [](IFactory& f) { return f.getCNSCardRSASignApdu(0x99, d().hash20.data(), 20); },
         Hex("00 2A 9E 9A 00 00 14") + x.hash20 + Hex("00 00")},
        {"getCNSCardSelectMFApdu", "CNSCardSelectMFApdu", CommandId::CNSCardSelectMF,
         [](IFactory& f) { return f.getCNSCardSelectMFApdu(); }, Hex("00 A4 00 00")},
        {"getCNSCardSelectKeyApdu", "CNSCardSelectKeyApdu", CommandId::CNSCardSelectKey,
         [](IFactory& f) { return f.getCNSCardSelectKeyApdu(0x1234); },
         Hex("00 22 F1 81 00 00 04 83 02 12 34")},
        {"getCNSCardSelectBSOApdu", "CNSCardSelectBSOApdu", CommandId::CNSCardSelectBSO,
         [](IFactory& f) { return f.getCNSCardSelectBSOApdu(0x0A01, 4); },
         Hex("00 A4 0A 00 00 00 02 0A 01 00 00")},
        {"getCNSCardSelectApdu", "CNSCardSelectApdu", CommandId::CNSCardSelect,
         [](IFactory& f) { return f.getCNSCardSelectApdu(0x3F00, 4); },
         Hex("00 A4 00 00 00 00 02 3F 00 00 00")},
        {"getCNSCardSelectByNameApdu", "CNSCardSelectByNameApdu", CommandId::CNSCardSelectByName,
         [](IFactory& f) { return f.getCNSCardSelectByNameApdu(d().name5.data(), 5, 0); },
         Hex("00 A4 04 00 00 00 05 A0 00 00 00 30")},
        {"getCNSCardSelectWithPathApdu", "CNSCardSelectWithPathApdu",
         CommandId::CNSCardSelectWithPath,
         [](IFactory& f) { return f.getCNSCardSelectWithPathApdu(d().path.data(), 4, 4); },
         Hex("00 A4 08 00 00 00 04 3F 00 50 00 00 00")},
        {"getCNSCardSelectParentApdu", "CNSCardSelectParentApdu", CommandId::CNSCardSelectParent,
         [](IFactory& f) { return f.getCNSCardSelectParentApdu(); }, Hex("00 A4 03 00")},
        {"getCNSCardDeleteFileApdu", "CNSCardDeleteFileApdu", CommandId::CNSCardDeleteFile,
         [](IFactory& f) { return f.getCNSCardDeleteFileApdu(0x2F01); },
         Hex("00 E4 00 00 00 00 02 2F 01")},
        {"getCNSCardDeleteBSOApdu", "CNSCardDeleteBSOApdu", CommandId::CNSCardDeleteBSO,
         [](IFactory& f) { return f.getCNSCardDeleteBSOApdu(0x0A01); },
         Hex("00 E4 0A 00 00 00 02 0A 01")},
        {"getCNSCardDeleteDFApdu", "CNSCardDeleteDFApdu", CommandId::CNSCardDeleteDF,
         [](IFactory& f) { return f.getCNSCardDeleteDFApdu(d().three.data(), 3); },
         Hex("00 E4 04 00 00 00 03 01 02 03")},
        {"getCNSCardUpdateBinaryApdu", "CNSCardUpdateBinaryApdu", CommandId::CNSCardUpdateBinary,
         [](IFactory& f) { return f.getCNSCardUpdateBinaryApdu(1, 0x0010, d().three.data(), 3); },
         Hex("00 D6 00 10 00 00 03 01 02 03 00 02")},
        {"getCNSCardReadBinaryApdu", "CNSCardReadBinaryApdu", CommandId::CNSCardReadBinary,
         [](IFactory& f) { return f.getCNSCardReadBinaryApdu(0x0102, 0); },
         Hex("00 B0 01 02 00 00 00")},
        {"getCNSCardReadRecordApdu", "CNSCardReadRecordApdu", CommandId::CNSCardReadRecord,
         [](IFactory& f) { return f.getCNSCardReadRecordApdu(3, true, 0x20); },
         Hex("00 B2 03 00 00 00 20")},
        {"getCNSCardReadRecordNextApdu", "CNSCardReadRecordNextApdu",
         CommandId::CNSCardReadRecordNext,
         [](IFactory& f) { return f.getCNSCardReadRecordNextApdu(0x77, 0x10); },
         Hex("00 B2 00 02 00 00 10")},
        {"getCNSCardAppendTLVRecordApdu", "CNSCardAppendTLVRecordApdu",
         CommandId::CNSCardAppendTLVRecord,
         [](IFactory& f) { return f.getCNSCardAppendTLVRecordApdu(0x5F, d().three.data(), 3); },
         Hex("00 E2 00 00 00 00 05 5F 03 01 02 03")},
        {"getCNSCardAppendRecordApdu", "CNSCardAppendRecordApdu", CommandId::CNSCardAppendRecord,
         [](IFactory& f) { return f.getCNSCardAppendRecordApdu(d().three.data(), 3); },
         Hex("00 E2 00 00 00 00 03 01 02 03")},
        {"getCNSCardUpdateRecordApdu", "CNSCardUpdateRecordApdu", CommandId::CNSCardUpdateRecord,
         [](IFactory& f) { return f.getCNSCardUpdateRecordApdu(2, d().three.data(), 3); },
         Hex("00 DC 02 04 00 00 03 01 02 03")},
        {"getCNSCardEraseRecordApdu", "CNSCardEraseRecordApdu", CommandId::CNSCardEraseRecord,
         [](IFactory& f) { return f.getCNSCardEraseRecordApdu(4); }, Hex("00 0C 04 04")},
        {"getCNSCardGetChallengeApdu", "CNSCardGetChallengeApdu", CommandId::CNSCardGetChallenge,
         [](IFactory& f) { return f.getCNSCardGetChallengeApdu(8); }, Hex("00 84 00 00 00 00 08")},
        {"getCNSCardGetDataApdu", "CNSCardGetDataApdu", CommandId::CNSCardGetData,
         [](IFactory& f) { return f.getCNSCardGetDataApdu(0x1281); }, Hex("00 CA 01 81 00 00 00")},
        {"getCNSCardPutDataApdu", "CNSCardPutDataApdu", CommandId::CNSCardPutData,
         [](IFactory& f) { return f.getCNSCardPutDataApdu(0x66, d().three.data(), 3); },
         Hex("00 DA 01 66 00 00 03 01 02 03")},
        {"getCNSCardGetSerialNumberApdu", "CNSCardGetSerialNumberApdu",
         CommandId::CNSCardGetSerialNumber,
         [](IFactory& f) { return f.getCNSCardGetSerialNumberApdu(); },
         Hex("00 CA 01 81 00 00 00")},
        {"getCNSCardGetChildDFsApdu", "CNSCardGetChildDFsApdu", CommandId::CNSCardGetChildDFs,
         [](IFactory& f) { return f.getCNSCardGetChildDFsApdu(0x05); },
         Hex("80 16 00 05 00 00 00")},
        {"getCNSCardGetChildEFsApdu", "CNSCardGetChildEFsApdu", CommandId::CNSCardGetChildEFs,
         [](IFactory& f) { return f.getCNSCardGetChildEFsApdu(0x06); },
         Hex("80 16 01 06 00 00 00")},
        {"getCNSCardRsaGetKeyData", "CNSCardRsaGetKeyDataApdu", CommandId::CNSCardRsaGetKeyData,
         [](IFactory& f) { return f.getCNSCardRsaGetKeyData(0x21, 1); },
         Hex("00 2A 8A 21 00 00 00")},
        {"getCardOSResetSecurityStatusApdu", "CardOSResetSecurityStatusApdu",
         CommandId::CardOSResetSecurityStatus,
         [](IFactory& f) { return f.getCardOSResetSecurityStatusApdu(); }, Hex("80 EA 00 00")},
        {"getCNSCardClearSecurityStatusApdu", "CNSCardClearSecurityStatusApdu",
         CommandId::CNSCardClearSecurityStatus,
         [](IFactory& f) { return f.getCNSCardClearSecurityStatusApdu(0x01, d().two.data(), 2); },
         Hex("80 28 01 00 00 00 02 01 02")},
        {"getCNSCardGiveRandomApdu", "CNSCardGiveRandomApdu", CommandId::CNSCardGiveRandom,
         [](IFactory& f) { return f.getCNSCardGiveRandomApdu(d().eight.data(), 8); },
         Hex("80 86 00 00 00 00 08") + x.eight},
        {"getCNSCardEraseCardApdu", "CNSCardEraseCardApdu", CommandId::CNSCardEraseCard,
         [](IFactory& f) { return f.getCNSCardEraseCardApdu(); }, Hex("00 E4 00 00")},
        {"getCNSCardActivateApdu", "CNSCardActivateApdu", CommandId::CNSCardActivate,
         [](IFactory& f) { return f.getCNSCardActivateApdu(); }, Hex("00 44 00 00")},
        {"getCNSCardDeactivateApdu", "CNSCardDeactivateApdu", CommandId::CNSCardDeactivate,
         [](IFactory& f) { return f.getCNSCardDeactivateApdu(); }, Hex("00 04 00 00")},
        {"getCNSCardHashWithAlgorithmApdu", "CNSCardHashWithAlgorithmApdu",
         CommandId::CNSCardHashWithAlgorithm,
         [](IFactory& f) { return f.getCNSCardHashWithAlgorithmApdu(4, d().abc.data(), 3); },
         Hex("80 12 04 80 00 00 03 61 62 63 00 20")},
        {"getCNSCardCreateECCCurveDataFileApdu", "CNSCardCreateECCCurveDataFileApdu",
         CommandId::CNSCardCreateECCCurveDataFile,
         [](IFactory& f) {
             return f.getCNSCardCreateECCCurveDataFileApdu(
                 0x22, d().two.data(), 2, d().curve3.data(), 1, nullptr, 0, d().curve4.data(), 2,
                 d().curve5.data(), 1, d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 3D 83 02 EC 22 85 08 E0 00 E2 00 FF FF 00 00 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F 10 90 02 01 02 91 01 03 92 00 93 02 04 05 95 01 06")},
        {"getCNSCardCreatePublicECCKeyApdu", "CNSCardCreatePublicECCKeyApdu",
         CommandId::CNSCardCreatePublicECCKey,
         [](IFactory& f) {
             return f.getCNSCardCreatePublicECCKeyApdu(0x23, 0x44, d().pubKey.data(), 3, 0x01, 0x02,
                                                       d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 37 83 02 00 23 85 08 E2 44 E2 44 FF FF 00 00 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F 0A 97 03 04 AA BB 89 03 01 EC 02")},
        {"getCNSCardCreatePrivateECCKeyApdu", "CNSCardCreatePrivateECCKeyApdu",
         CommandId::CNSCardCreatePrivateECCKey,
         [](IFactory& f) {
             return f.getCNSCardCreatePrivateECCKeyApdu(0x24, 0x44, 0x30, d().three.data(), 3, 0x00,
                                                        0x01, d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 37 83 02 30 24 85 08 E1 44 E2 44 FF FF 00 00 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F 0A 96 03 01 02 03 89 03 00 EC 01")},
        {"getCNSCardChangePublicECCKeyApdu", "CNSCardChangePublicECCKeyApdu",
         CommandId::CNSCardChangePublicECCKey,
         [](IFactory& f) { return f.getCNSCardChangePublicECCKeyApdu(0x25, d().three.data(), 3); },
         Hex("90 24 00 25 00 00 03 01 02 03")},
        {"getCNSCardChangePrivateECCKeyApdu", "CNSCardChangePrivateECCKeyApdu",
         CommandId::CNSCardChangePrivateECCKey,
         [](IFactory& f) { return f.getCNSCardChangePrivateECCKeyApdu(0x26, d().three.data(), 3); },
         Hex("90 24 20 26 00 00 03 01 02 03")},
        {"getCNSCardECCGetKeyDataApdu", "CNSCardECCGetKeyDataApdu", CommandId::CNSCardECCGetKeyData,
         [](IFactory& f) { return f.getCNSCardECCGetKeyDataApdu(0x27, 0); },
         Hex("00 2A 8B 27 00 00 00")},
        {"getCNSCardECCGetSharedKeyApdu", "CNSCardECCGetSharedKeyApdu",
         CommandId::CNSCardECCGetSharedKey,
         [](IFactory& f) { return f.getCNSCardECCGetSharedKeyApdu(d().three.data(), 3); },
         Hex("00 2A 8C 98 00 00 03 01 02 03 00 00")},
        {"getCNSCardGenerateECCKeyPairApdu", "CNSCardGenerateECCKeyPairApdu",
         CommandId::CNSCardGenerateECCKeyPair,
         [](IFactory& f) { return f.getCNSCardGenerateECCKeyPairApdu(0x28); },
         Hex("00 46 00 00 00 00 04 20 28 00 00")},
        {"getCNSCardCreateBiometricKeyApdu", "CNSCardCreateBiometricKeyApdu",
         CommandId::CNSCardCreateBiometricKey,
         [](IFactory& f) {
             return f.getCNSCardCreateBiometricKeyApdu(0x23, 0x55, d().nameAB.data(), 2,
                                                       d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 33 83 02 00 23 85 08 02 55 EA 55 FF FF 00 00 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F 06 84 02 41 42 81 00")},
        {"getCNSCardChangeBiometricKeyApdu", "CNSCardChangeBiometricKeyApdu",
         CommandId::CNSCardChangeBiometricKey,
         [](IFactory& f) {
             return f.getCNSCardChangeBiometricKeyApdu(0x23, 0x02, d().nameAB.data(), 2, nullptr, 0,
                                                       nullptr, 0);
         },
         Hex("80 24 00 23 00 00 0D EA 0B 8A 01 02 84 02 41 42 81 00 82 00")},
        {"getCNSCardDeleteBiometricFingerApdu", "CNSCardDeleteBiometricFingerApdu",
         CommandId::CNSCardDeleteBiometricFinger,
         [](IFactory& f) { return f.getCNSCardDeleteBiometricFingerApdu(0x23, 0x03); },
         Hex("80 24 00 23 00 00 0B EA 09 8A 01 03 84 00 81 00 82 00")},
        {"getCNSCardVerifyBiometricWithTicketApdu", "CNSCardVerifyBiometricWithTicketApdu",
         CommandId::CNSCardVerifyBiometricWithTicket,
         [](IFactory& f) {
             return f.getCNSCardVerifyBiometricWithTicketApdu(0x23, 3, d().two.data(), 2);
         },
         Hex("80 20 32 23 00 00 02 01 02 00 00")},
        {"getCNSCardTestBiometricTicketApdu", "CNSCardTestBiometricTicketApdu",
         CommandId::CNSCardTestBiometricTicket,
         [](IFactory& f) {
             return f.getCNSCardTestBiometricTicketApdu(0x23, 3, d().two.data(), 2);
         },
         Hex("80 20 34 23 00 00 02 01 02")},
        {"getCNSCardUseBiometricTicketApdu", "CNSCardUseBiometricTicketApdu",
         CommandId::CNSCardUseBiometricTicket,
         [](IFactory& f) { return f.getCNSCardUseBiometricTicketApdu(0x23, d().two.data(), 2); },
         Hex("80 20 01 23 00 00 02 01 02")},
        {"getCNSCardExtAuthBiometricTicketApdu", "CNSCardUseBiometricTicketApdu",
         CommandId::CNSCardUseBiometricTicket,
         [](IFactory& f) {
             return f.getCNSCardExtAuthBiometricTicketApdu(0x23, d().two.data(), 2);
         },
         Hex("80 20 01 23 00 00 02 01 02")},
        {"getCNSCardGetPublicBiometricDataApdu", "CNSCardGetPublicBiometricDataApdu",
         CommandId::CNSCardGetPublicBiometricData,
         [](IFactory& f) { return f.getCNSCardGetPublicBiometricDataApdu(4); },
         Hex("00 2A 8C 82 00 00 03 8A 01 04 00 00")},
        {"getCNSCardCreateDESSMKeyApdu", "CNSCardCreateDESSMKeyApdu",
         CommandId::CNSCardCreateDESSMKey,
         [](IFactory& f) {
             return f.getCNSCardCreateDESSMKeyApdu(0x29, 0x44, d().key16.data(), 16,
                                                   d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 3D 83 02 10 29 85 08 87 0F 44 0F FF FF 00 00 CB 10") + SM +
             Hex("86 09") + AC + Hex("8F 10") + K},
    };
}

// Further examples: argument variants whose bytes are worth pinning down.
std::vector<Kat> variantRows()
{
    Data& x = d();
    const Bytes AC = x.ac, SM = x.sm16, SM24 = x.sm24;
    return {
        {"getCNSCardSelectApdu", "CNSCardSelectApdu", CommandId::CNSCardSelect,
         [](IFactory& f) { return f.getCNSCardSelectApdu(0x3F00, 0); },
         Hex("00 A4 00 00 00 00 02 3F 00")},
        {"getCNSCardSelectBSOApdu", "CNSCardSelectBSOApdu", CommandId::CNSCardSelectBSO,
         [](IFactory& f) { return f.getCNSCardSelectBSOApdu(0x0A01, 3); },
         Hex("00 A4 0A 00 00 00 02 0A 01")},
        {"getCNSCardSelectByNameApdu", "CNSCardSelectByNameApdu", CommandId::CNSCardSelectByName,
         [](IFactory& f) { return f.getCNSCardSelectByNameApdu(d().name5.data(), 5, 4); },
         Hex("00 A4 04 00 00 00 05 A0 00 00 00 30 00 00")},
        {"getCNSCardUpdateBinaryApdu", "CNSCardUpdateBinaryApdu", CommandId::CNSCardUpdateBinary,
         [](IFactory& f) { return f.getCNSCardUpdateBinaryApdu(0, 0x7FFF, d().two.data(), 2); },
         Hex("00 D6 7F FF 00 00 02 01 02")},
        {"getCNSCardReadRecordApdu", "CNSCardReadRecordApdu", CommandId::CNSCardReadRecord,
         [](IFactory& f) { return f.getCNSCardReadRecordApdu(3, false, 0x0100); },
         Hex("00 B2 03 04 00 01 00")},
        {"getCNSCardReadRecordNextApdu", "CNSCardReadRecordNextApdu",
         CommandId::CNSCardReadRecordNext,
         [](IFactory& f) { return f.getCNSCardReadRecordNextApdu(0x00, 0x10); },
         Hex("00 B2 00 02 00 00 10")},
        {"getCNSCardDeleteFileApdu", "CNSCardDeleteFileApdu", CommandId::CNSCardDeleteFile,
         [](IFactory& f) { return f.getCNSCardDeleteFileApdu(0); }, Hex("00 E4 00 00")},
        {"getCNSCardDeleteDFApdu", "CNSCardDeleteDFApdu", CommandId::CNSCardDeleteDF,
         [](IFactory& f) { return f.getCNSCardDeleteDFApdu(nullptr, 0); }, Hex("00 E4 00 00")},
        {"getCNSCardDeleteDFApdu", "CNSCardDeleteDFApdu", CommandId::CNSCardDeleteDF,
         [](IFactory& f) { return f.getCNSCardDeleteDFApdu(d().three.data(), 0); },
         Hex("00 E4 00 00")},
        {"getCNSCardCreateDFApdu", "CNSCardCreateDFApdu", CommandId::CNSCardCreateDF,
         [](IFactory& f) {
             return f.getCNSCardCreateDFApdu(0x5000, 0x1000, 0x11, nullptr, 0, d().sm24.data(),
                                             d().ac.data());
         },
         Hex("00 E0 00 00 00 00 39 62 37 81 04 00 00 10 00 82 03 38 00 00 83 02 50 00 85 01 11 "
             "86 09") +
             AC + Hex("CB 18") + SM24},
        {"getCNSCardCreateDFApdu", "CNSCardCreateDFApdu", CommandId::CNSCardCreateDF,
         [](IFactory& f) {
             return f.getCNSCardCreateDFApdu(0x5000, 0x1000, 0x11, d().name5.data(), 5,
                                             d().sm24.data(), d().ac.data());
         },
         Hex("00 E0 00 00 00 00 40 62 3E 81 04 00 00 10 00 82 03 38 00 00 83 02 50 00 "
             "84 05 A0 00 00 00 30 85 01 11 86 09") +
             AC + Hex("CB 18") + SM24},
        {"getCNSCardManageACApdu", "CNSCardManageACApdu", CommandId::CNSCardManageAC,
         [](IFactory& f) {
             return f.getCNSCardManageACApdu(nullptr, 0, d().sm24.data(), d().ac.data());
         },
         Hex("00 DA 01 6F 00 00 25 CB 18") + SM24 + Hex("86 09") + AC},
        {"getCNSCardCreateLogicalObjectApdu", "CNSCardCreateLogicalObjectApdu",
         CommandId::CNSCardCreateLogicalObject,
         [](IFactory& f) {
             return f.getCNSCardCreateLogicalObjectApdu(0x09, d().entries.data(), nullptr, 1,
                                                        d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 2E 83 02 00 09 85 08 02 0F 7F 0F FF FF 00 00 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F 01 11")},
        {"getCNSCardGiveRandomApdu", "CNSCardGiveRandomApdu", CommandId::CNSCardGiveRandom,
         [](IFactory& f) { return f.getCNSCardGiveRandomApdu(nullptr, 0); },
         Hex("80 86 00 00 00 00 00")},
        {"getCNSCardPutDataApdu", "CNSCardPutDataApdu", CommandId::CNSCardPutData,
         [](IFactory& f) { return f.getCNSCardPutDataApdu(0x66, nullptr, 0); },
         Hex("00 DA 01 66 00 00 00")},
        {"getCNSCardClearSecurityStatusApdu", "CNSCardClearSecurityStatusApdu",
         CommandId::CNSCardClearSecurityStatus,
         [](IFactory& f) { return f.getCNSCardClearSecurityStatusApdu(0x02, nullptr, 2); },
         Hex("80 28 02 00")},
        {"getCNSCardGetChallengeApdu", "CNSCardGetChallengeApdu", CommandId::CNSCardGetChallenge,
         [](IFactory& f) { return f.getCNSCardGetChallengeApdu(65536); },
         Hex("00 84 00 00 00 00 00")},
        {"getGetChallengeApdu", "GetChallengeApdu", CommandId::GetChallenge,
         [](IFactory& f) { return f.getGetChallengeApdu(0); }, Hex("00 84 00 00 00 00 00")},
        {"getCNSCardVerifyPINApdu", "CNSCardVerifyPINApdu", CommandId::CNSCardVerifyPIN,
         [](IFactory& f) { return f.getCNSCardVerifyPINApdu(0x01, nullptr, 0, true); },
         Hex("00 20 00 81")},
        {"getCNSCardVerifyPINApdu", "CNSCardVerifyPINApdu", CommandId::CNSCardVerifyPIN,
         [](IFactory& f) { return f.getCNSCardVerifyPINApdu(0x81, d().pin4.data(), 4, false); },
         Hex("00 20 00 81 00 00 04 31 32 33 34")},
        {"getCNSCardChangePINApdu", "CNSCardChangePINApdu", CommandId::CNSCardChangePIN,
         [](IFactory& f) { return f.getCNSCardChangePINApdu(0x01, d().pin4.data(), 0, true); },
         Hex("00 24 01 81")},
        {"getCNSCardChangePIN2Apdu", "CNSCardChangePIN2Apdu", CommandId::CNSCardChangePIN2,
         [](IFactory& f) {
             return f.getCNSCardChangePIN2Apdu(0x02, nullptr, 5, d().pin5b.data(), 5, true);
         },
         Hex("00 24 00 82 00 00 08 36 37 38 39 30 FF FF FF")},
        {"getCNSCardChangePIN2Apdu", "CNSCardChangePIN2Apdu", CommandId::CNSCardChangePIN2,
         [](IFactory& f) { return f.getCNSCardChangePIN2Apdu(0x02, nullptr, 0, nullptr, 0, true); },
         Hex("00 24 00 82 00 00 00")},
        {"getCNSCardUnlockAndChangePINApdu", "CNSCardUnlockAndChangePINApdu",
         CommandId::CNSCardUnlockAndChangePIN,
         [](IFactory& f) {
             return f.getCNSCardUnlockAndChangePINApdu(0x03, d().puk8.data(), 8, nullptr, 0, true);
         },
         Hex("00 2C 00 83 00 00 08 38 37 36 35 34 33 32 31")},
        {"getCNSCardHashWithAlgorithmApdu", "CNSCardHashWithAlgorithmApdu",
         CommandId::CNSCardHashWithAlgorithm,
         [](IFactory& f) { return f.getCNSCardHashWithAlgorithmApdu(1, d().abc.data(), 3); },
         Hex("80 12 01 80 00 00 03 61 62 63 00 14")},
        {"getCNSCardHashWithAlgorithmApdu", "CNSCardHashWithAlgorithmApdu",
         CommandId::CNSCardHashWithAlgorithm,
         [](IFactory& f) { return f.getCNSCardHashWithAlgorithmApdu(5, d().abc.data(), 3); },
         Hex("80 12 05 80 00 00 03 61 62 63 00 14")},
        {"getCNSCardHashWithAlgorithmApdu", "CNSCardHashWithAlgorithmApdu",
         CommandId::CNSCardHashWithAlgorithm,
         [](IFactory& f) { return f.getCNSCardHashWithAlgorithmApdu(2, d().abc.data(), 3); },
         Hex("80 12 02 80 00 00 03 61 62 63 00 00")},
        {"getCNSCardGenerateRSAKeyPairApdu", "CNSCardGenerateRSAKeyPairApdu",
         CommandId::CNSCardGenerateRSAKeyPair,
         [](IFactory& f) {
             return f.getCNSCardGenerateRSAKeyPairApdu(0x17, 0x0400, d().exponent3.data(), 3);
         },
         Hex("00 46 00 00 00 00 06 20 17 04 00 00 00")},
        {"getCNSCardCreatePublicRSAModKeyApdu", "CNSCardCreatePublicRSAModKeyApdu",
         CommandId::CNSCardCreatePublicRSAModKey,
         [](IFactory& f) {
             return f.getCNSCardCreatePublicRSAModKeyApdu(0x12, 0x77, d().value128.data(), 128,
                                                          d().sm16.data(), d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 AF 83 02 20 12 85 08 21 0F 77 0F FF FF 00 00 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F 82 81 00") + x.value128},
        // A null value is sent as FF bytes.
        {"getCNSCardCreatePrivateRSAExpKeyApdu", "CNSCardCreatePrivateRSAExpKeyApdu",
         CommandId::CNSCardCreatePrivateRSAExpKey,
         [](IFactory& f) {
             return f.getCNSCardCreatePrivateRSAExpKeyApdu(0x11, 0x77, nullptr, 3, d().sm16.data(),
                                                           d().ac.data());
         },
         Hex("00 DA 01 6E 00 00 32 83 02 21 11 85 08 02 00 77 0F FF FF 00 00 86 09") + AC +
             Hex("CB 10") + SM + Hex("8F 05 04 00 FF FF FF")},
        {"getCNSCardChangePrivateRSAModKey2Apdu", "CNSCardChangePrivateRSAModKey2Apdu",
         CommandId::CNSCardChangePrivateRSAModKey2,
         [](IFactory& f) {
             return f.getCNSCardChangePrivateRSAModKey2Apdu(0x16, d().value256.data(), 256, nullptr,
                                                            0, nullptr, 0, nullptr, 0);
         },
         Hex("80 25 20 96 00 01 08 E1 FF 01 04 93 FF 01 00") + x.value256},
        // Without a tag-93 part, 91 and 92 go (FF bytes for a null part),
        // and the tag-90 part follows.
        {"getCNSCardChangePrivateRSAModKey2Apdu", "CNSCardChangePrivateRSAModKey2Apdu",
         CommandId::CNSCardChangePrivateRSAModKey2,
         [](IFactory& f) {
             return f.getCNSCardChangePrivateRSAModKey2Apdu(0x16, nullptr, 0, d().two.data(), 2,
                                                            nullptr, 3, d().three.data(), 3);
         },
         Hex("80 25 20 96 00 00 10 E1 0E 91 02 01 02 92 03 FF FF FF 90 03 01 02 03")},
        {"getCNSCardRSASignApdu", "CNSCardRSASignApdu", CommandId::CNSCardRSASign,
         [](IFactory& f) { return f.getCNSCardRSASignApdu(0x00, d().hash20.data(), 20); },
         Hex("00 2A 9E 9A 00 00 14") + x.hash20 + Hex("00 00")},
        {"getCNSCardRSASignApdu", "CNSCardRSASignApdu", CommandId::CNSCardRSASign,
         [](IFactory& f) { return f.getCNSCardRSASignApdu(0x00, nullptr, 0); },
         Hex("00 2A 9E 9A 00 00 00")},
        {"getCNSCardRSADecryptSMkeysApdu", "CNSCardRSADecryptSMKeysApdu",
         CommandId::CNSCardRSADecryptSMKeys,
         [](IFactory& f) { return f.getCNSCardRSADecryptSMkeysApdu(nullptr, 4); },
         Hex("00 2A B8 86 00 00 01 00")},
        {"getCNSCardInternalAuthenticateApdu", "CNSCardInternalAuthenticateApdu",
         CommandId::CNSCardInternalAuthenticate,
         [](IFactory& f) {
             return f.getCNSCardInternalAuthenticateApdu(0x07, d().challenge.data(), 8,
                                                         d().two.data(), 2);
         },
         Hex("00 88 00 07 00 00 0A") + x.challenge + Hex("01 02")},
        {"getCNSCardInternalAuthenticateApdu", "CNSCardInternalAuthenticateApdu",
         CommandId::CNSCardInternalAuthenticate,
         [](IFactory& f) {
             return f.getCNSCardInternalAuthenticateApdu(0x07, nullptr, 0, nullptr, 0);
         },
         Hex("00 88 00 07")},
        {"getCNSCardRsaGetKeyData", "CNSCardRsaGetKeyDataApdu", CommandId::CNSCardRsaGetKeyData,
         [](IFactory& f) { return f.getCNSCardRsaGetKeyData(0x21, 0); },
         Hex("00 2A 8B 21 00 00 00")},
        {"getCNSCardTestBiometricTicketApdu", "CNSCardTestBiometricTicketApdu",
         CommandId::CNSCardTestBiometricTicket,
         [](IFactory& f) {
             return f.getCNSCardTestBiometricTicketApdu(0x23, 15, d().two.data(), 2);
         },
         Hex("80 20 F4 23 00 00 02 01 02")},
        {"getCNSCardDeleteBiometricFingerApdu", "CNSCardDeleteBiometricFingerApdu",
         CommandId::CNSCardDeleteBiometricFinger,
         [](IFactory& f) { return f.getCNSCardDeleteBiometricFingerApdu(0x23, 10); },
         Hex("80 24 00 23 00 00 0B EA 09 8A 01 0A 84 00 81 00 82 00")},
        {"getCNSCardChangePublicECCKeyApdu", "CNSCardChangePublicECCKeyApdu",
         CommandId::CNSCardChangePublicECCKey,
         [](IFactory& f) { return f.getCNSCardChangePublicECCKeyApdu(0x25, nullptr, 3); },
         Hex("90 24 00 25")},
    };
}

std::vector<Kat> allRows()
{
    std::vector<Kat> rows = factoryRows();
    for (Kat& row : variantRows()) rows.push_back(std::move(row));
    return rows;
}

// Log lines that are not the class name.
const std::map<std::string, std::string> kSpecialLogLines = {
    {"CNSCardReadRecordNextApdu", "CNSCardReadRecordLastApdu\r\n"},
    {"CNSCardCreateLogicalObjectApdu", "CNSCardCreateLogicalORTestObjectApdu\r\n"},
    {"GetChallengeApdu", "Get Challenge\r\n"},
    {"CNSCardCreatePrivateECCKeyApdu", "Create Private ECC Key\r\n"},
    {"CNSCardCreatePublicECCKeyApdu", "Create Public ECC Key\r\n"},
    {"CNSCardCreateECCCurveDataFileApdu", "Create ECC Curve Data Key\r\n"},
};

std::string expectedLogLine(const std::string& className)
{
    auto it = kSpecialLogLines.find(className);
    return it != kSpecialLogLines.end() ? it->second : className + "\r\n";
}

}  // namespace

TEST(CommandKnownAnswers, EveryOperationSendsItsBytes)
{
    IFactory& factory = *IFactory::getInstance();
    for (const Kat& row : allRows()) {
        SmartPtr<CNSLib::IApdu> command = row.build(factory);
        ASSERT_NE(nullptr, command.GetPtr()) << row.operation;
        FakeTalker talker;
        ASSERT_EQ(0, command->send(talker, nullptr, nullptr)) << row.operation;
        ASSERT_EQ(1u, talker.requests.size());
        EXPECT_EQ(SpacedHex(row.expected), SpacedHex(talker.requests[0]))
            << row.operation << " (" << row.className << ")";
    }
}

TEST(CommandKnownAnswers, EveryOperationIsCovered)
{
    std::set<std::string> operations;
    std::set<CommandId> ids;
    const std::vector<Kat> rows = factoryRows();
    EXPECT_EQ(85u, rows.size());
    for (const Kat& row : rows) {
        operations.insert(row.operation);
        ids.insert(row.id);
    }
    EXPECT_EQ(85u, operations.size());
    EXPECT_EQ(static_cast<std::size_t>(CommandId::Count), ids.size());
    EXPECT_EQ(84u, CNSLib::commandCount());
}

TEST(CommandKnownAnswers, LogLines)
{
    IFactory& factory = *IFactory::getInstance();
    for (const Kat& row : factoryRows()) {
        SmartPtr<CNSLib::IApdu> command = row.build(factory);
        unsigned char log[128];
        unsigned int length = 3;
        FakeTalker talker;
        ASSERT_EQ(0, command->send(talker, log, &length, sizeof log));
        const std::string line = expectedLogLine(row.className);
        EXPECT_EQ(3 + line.size(), length) << row.className;
        EXPECT_EQ(line, std::string(reinterpret_cast<char*>(log) + 3)) << row.className;
    }
}

TEST(CommandKnownAnswers, TableDescribesEachCommand)
{
    IFactory& factory = *IFactory::getInstance();
    for (const Kat& row : allRows()) {
        const CNSLib::CommandDescriptor& entry = CNSLib::commandDescriptor(row.id);
        EXPECT_STREQ(row.className, entry.className);
        EXPECT_EQ(expectedLogLine(row.className), entry.logLine);
        if (std::string(row.operation) != "getCNSCardExtAuthBiometricTicketApdu") {
            EXPECT_STREQ(row.operation, entry.factoryOperation);
        }

        SmartPtr<CNSLib::IApdu> command = row.build(factory);
        auto* typed = dynamic_cast<CommandApduBase*>(command.GetPtr());
        ASSERT_NE(nullptr, typed) << row.operation;
        EXPECT_EQ(row.id, typed->descriptor().id) << row.operation;

        // The bytes lead back to the command.
        const Bytes& bytes = row.expected;
        CNSLib::CommandFields fields;
        ASSERT_TRUE(
            CNSLib::splitCommand(bytes.data(), static_cast<unsigned int>(bytes.size()), fields))
            << row.operation;
        EXPECT_EQ(entry.cla, fields.cla);
        EXPECT_EQ(entry.ins, fields.ins);
        bool byHeader = false;
        for (const auto* found : CNSLib::findCommands(fields.cla, fields.ins, fields.p1, fields.p2))
            byHeader |= found == &entry;
        EXPECT_TRUE(byHeader) << row.operation;
        bool byBytes = false;
        for (const auto* found :
             CNSLib::findCommands(bytes.data(), static_cast<unsigned int>(bytes.size())))
            byBytes |= found == &entry;
        EXPECT_TRUE(byBytes) << row.operation;
        if (entry.body == CNSLib::BodyRule::None) {
            EXPECT_FALSE(fields.hasData) << row.operation;
        }
    }
}

TEST(CommandKnownAnswers, ExtAuthAndUseBuildTheSameCommand)
{
    IFactory& factory = *IFactory::getInstance();
    unsigned char ticket[] = {0x10, 0x20, 0x30};
    SmartPtr<CNSLib::IApdu> a = factory.getCNSCardExtAuthBiometricTicketApdu(0x11, ticket, 3);
    SmartPtr<CNSLib::IApdu> b = factory.getCNSCardUseBiometricTicketApdu(0x11, ticket, 3);
    FakeTalker talker;
    a->send(talker, nullptr, nullptr);
    b->send(talker, nullptr, nullptr);
    EXPECT_EQ(talker.requests[0], talker.requests[1]);
    EXPECT_NE(nullptr, dynamic_cast<CNSCardUseBiometricTicketApdu*>(a.GetPtr()));
}
