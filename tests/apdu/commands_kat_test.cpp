// Known-answer bytes of every factory operation, which also check the log
// lines and the command table; the factory itself, recognising commands, and
// the arguments a command cannot encode, refused before anything is sent.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/CommandTable.h"
#include "cnslib/apdu/Commands.h"
#include "cnslib/apdu/Factory.h"
#include "tests/apdu/apdu_bytes.h"

using namespace apdutest;
using CNSLib::IFactory;
using I = CNSLib::CommandId;

namespace {

using Builder = std::function<SmartPtr<CNSLib::IApdu>(IFactory&)>;
// One known-answer row holds the factory method name and the command's class name as strings, the
// id the table must list for the command, a callable that asks a factory for it, and the exact
// request bytes that sending it must produce. K builds both names from its own arguments, so the
// descriptor check in the first test compares the table against the method it really calls and the
// enum value it really uses.
struct Kat {
    const char *operation, *className;
    I id;
    Builder build;
    Bytes expected;
};

// Arguments (the factory takes mutable pointers); big is for every limit.
Bytes ac = run(0xA0, 9), sm16 = run(0xB0, 16), sm24 = run(0xC0, 24), key16 = run(0x40, 16), eight = run(0xE0, 8), big(70000, 0x5A);
// The argument buffers are globals passed as raw pointers, so every row that names one reads the
// same bytes. The buffer big holds 70000 bytes, more than the 65536 that is the largest length any
// case here reads from it. With 128 bytes of value128, ChangePrivateRSAModKey sends Lc 82, that is
// 130: the two bytes 81 00 and then the 128 value bytes.
Bytes value128 = run(0x01, 128), value256 = run(0x00, 256), challenge = run(0x01, 8), hash20 = run(0x60, 20), pin4 = Hex("31 32 33 34");
// With padding on, a PIN is filled out with FF bytes. VerifyPIN with the four-byte pin4 and true
// sends Lc 08, the four bytes and then FF FF FF FF; with false it sends Lc 04 and the bare four
// bytes. ChangePIN2 with two five-byte PINs sends Lc 10, each PIN padded to eight.
// UnlockAndChangePIN with false sends puk8 and pin4 back to back under Lc 0C.
Bytes pin5 = Hex("31 32 33 34 35"), pin5b = Hex("36 37 38 39 30"), pin6 = Hex("31 32 33 34 35 36"), puk8 = Hex("38 37 36 35 34 33 32 31");
// RSADecrypt puts one 00 byte ahead of its data, so four bytes give Lc 05, and it ends with 00 00.
// RSAEncrypt sends the same four bytes under Lc 04. That leading byte is why the refusal tests
// reject RSADecrypt at 2100 bytes while UpdateBinary still accepts 2100.
Bytes three = Hex("01 02 03"), two = Hex("01 02"), four = Hex("D0 D1 D2 D3"), name5 = Hex("A0 00 00 00 30"), nameAB = Hex("41 42");
// The last argument of the select rows decides whether Le bytes follow. Select of 3F00 with 4 ends
// in 00 00, and with 0 it ends after the file id; SelectBSO with 3 also sends none. SelectWithPath
// with path and 4 ends in 00 00, and SelectByName with 0 ends right after the five name bytes.
Bytes nameABCD = Hex("41 42 43 44"), path = Hex("3F 00 50 00"), entries = Hex("11 12 13"), joiners = Hex("A1 A2 A3"), seven8 = Hex("07 08");
// GenerateRSAKeyPair sends an eight-byte body with the four-byte exponent and a six-byte body with
// the three-byte one. In the limit tests a null exponent of length 8191 still gives an eight-byte
// body, while length 8192 is refused.
Bytes six = Hex("01 02 03 04 05 06"), exponent3 = Hex("01 00 01"), exponent4 = Hex("00 01 00 01"), abc = Hex("61 62 63");
// The curve buffers feed CreateECCCurveDataFile. There each part becomes its own tag with a
// one-byte length: 90 02, 91 01, 93 02 and 95 01 in the row. The null part of length 0 still
// appears, as the empty field 92 00.
Bytes pubKey = Hex("04 AA BB"), curve4 = Hex("04 05"), curve3 = Hex("03"), curve5 = Hex("06");

// P hands the factory a pointer into the global buffer itself, which its non-const parameters
// require; the null cases pass nullptr directly.
#define P(name) name.data()
// The class of a command is its id with "Apdu" appended.
#define K(op, id, args, bytes) \
    {"get" #op, #id "Apdu", I::id, [](IFactory& f) { return f.get##op args; }, bytes}

// Every factory operation, then the argument variants whose bytes are worth
// pinning down: optional Le, empty and null fields (a null value is sent as
// FF bytes), long-form lengths.
const std::vector<Kat> kRows = {
    K(GetChallengeApdu, GetChallenge, (8), Hex("00 84 00 00 00 00 08")),
    K(CNSCardCreateBinaryEFApdu, CNSCreateBinaryEF, (0x1234, 0x0200, 0x55, P(sm24), P(ac)), Hex("00 E0 00 00 00 00 37 62 35 80 02 02 00 82 03 01 00 00 83 02 12 34 85 01 55 86 09") + ac + Hex("CB 18") + sm24),
    K(CNSCardCreateDFApdu, CNSCardCreateDF, (0x5000, 0, 0x11, nullptr, 0, P(sm24), P(ac)), Hex("00 E0 00 00 00 00 37 62 35 81 02 00 00 82 03 38 00 00 83 02 50 00 85 01 11 86 09") + ac + Hex("CB 18") + sm24),
    K(CNSCardCreatePINApdu, CNSCardCreatePIN, (0x01, 0x03, 0x04, P(pin6), 6, 0x105, true, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 35 83 02 00 01 85 08 02 03 87 03 FF FF 04 05 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 08 31 32 33 34 35 36 FF FF")),
    K(CNSCardCreateChalResDESKeyApdu, CNSCardCreateChalResDESKey, (0x02, 0x11, 0x22, P(key16), 16, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 3D 83 02 00 02 85 08 83 11 82 11 FF FF 22 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 10") + key16),
    K(CNSCardCreateSMKeyApdu, CNSCardCreateSMKey, (0x03, 0x44, P(key16), 16, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 3D 83 02 10 03 85 08 87 0F 44 0F FF FF 00 00 CB 10") + sm16 + Hex("86 09") + ac + Hex("8F 10") + key16),
    K(CNSCardCreateEmptySEApdu, CNSCardCreateEmptySE, (0x05), Hex("00 DA 01 6D 00 00 0F 83 01 05 8F 06 00 00 00 00 00 00 86 02 00 00")),
    K(CNSCardCreateSEApdu, CNSCardCreateSE, (0x06, P(six), P(seven8)), Hex("00 DA 01 6D 00 00 0F 83 01 06 8F 06 01 02 03 04 05 06 86 02 07 08")),
    K(CNSCardChangePINApdu, CNSCardChangePIN, (0x01, P(pin4), 4, true), Hex("00 24 01 81 00 00 08 31 32 33 34 FF FF FF FF")),
    K(CNSCardChangePIN2Apdu, CNSCardChangePIN2, (0x02, P(pin5), 5, P(pin5b), 5, true), Hex("00 24 00 82 00 00 10 31 32 33 34 35 FF FF FF 36 37 38 39 30 FF FF FF")),
    K(CNSCardUnlockAndChangePINApdu, CNSCardUnlockAndChangePIN, (0x03, P(puk8), 8, P(pin4), 4, false), Hex("00 2C 00 83 00 00 0C 38 37 36 35 34 33 32 31 31 32 33 34")),
    K(CNSCardChangeDESKeyApdu, CNSCardChangeDESKey, (0x04, P(key16), 16), Hex("80 24 20 84 00 00 10") + key16),
    K(CNSCardVerifyPINApdu, CNSCardVerifyPIN, (0x01, P(pin4), 4, true), Hex("00 20 00 81 00 00 08 31 32 33 34 FF FF FF FF")),
    K(CNSCardUnlockKeyApdu, CNSCardUnlockKey, (0x05), Hex("00 2C 03 85")),
    K(CNSCardExternalAuthenticateApdu, CNSCardExternalAuthenticate, (0x06, P(eight), 8), Hex("00 82 00 86 00 00 08") + eight),
    K(CNSCardInternalAuthenticateApdu, CNSCardInternalAuthenticate, (0x07, P(challenge), 8, nullptr, 0), Hex("00 88 00 07 00 00 08") + challenge),
    K(CNSCardCreateRecordApdu, CNSCardCreateRecord, (0x2F02, 0x02, 0x0100, 0x20, 0x33, P(sm24), P(ac)), Hex("00 E0 00 00 00 00 37 62 35 80 02 01 00 82 03 02 00 20 83 02 2F 02 85 01 33 86 09") + ac + Hex("CB 18") + sm24),
    K(CNSCardCreateLogicalObjectApdu, CNSCardCreateLogicalObject, (0x09, P(entries), P(joiners), 3, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 32 83 02 00 09 85 08 02 0F 7F 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 05 11 12 A1 13 A2")),
    K(CNSCardCreatePrivateRSAModKeyApdu, CNSCardCreatePrivateRSAModKey, (0x10, 0x77, P(value128), 128, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 AF 83 02 20 10 85 08 22 00 77 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 82 81 00") + value128),
    K(CNSCardCreatePrivateRSAExpKeyApdu, CNSCardCreatePrivateRSAExpKey, (0x11, 0x77, P(value128), 128, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 AF 83 02 21 11 85 08 02 00 77 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 82 81 00") + value128),
    K(CNSCardCreatePublicRSAModKeyApdu, CNSCardCreatePublicRSAModKey, (0x12, 0x77, P(value256), 256, P(sm16), P(ac)), Hex("00 DA 01 6E 00 01 31 83 02 20 12 85 08 21 0F 77 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F FF 01 02 01 00") + value256),
    K(CNSCardCreatePublicRSAExpKeyApdu, CNSCardCreatePublicRSAExpKey, (0x13, 0x77, P(exponent3), 3, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 32 83 02 21 13 85 08 01 0F 77 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 05 04 00 01 00 01")),
    K(CNSCardChangePrivateRSAModKeyApdu, CNSCardChangePrivateRSAModKey, (0x14, P(value128), 128), Hex("90 24 20 94 00 00 82 81 00") + value128),
    K(CNSCardChangePrivateRSAExpKeyApdu, CNSCardChangePrivateRSAExpKey, (0x15, P(three), 3), Hex("90 24 21 95 00 00 05 04 00 01 02 03")),
    K(CNSCardChangePrivateRSAModKey2Apdu, CNSCardChangePrivateRSAModKey2, (0x16, P(value128), 128, nullptr, 0, nullptr, 0, nullptr, 0), Hex("80 25 20 96 00 00 84 E1 82 93 80") + value128),
    K(CNSCardGenerateRSAKeyPairApdu, CNSCardGenerateRSAKeyPair, (0x17, 0x0800, P(exponent4), 4), Hex("00 46 00 00 00 00 08 20 17 08 00 00 00 00 20")),
    K(CNSCardCreateDESKeyApdu, CNSCardCreateDESKey, (0x18, P(key16), 16, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 3D 83 02 20 18 85 08 83 0F 03 00 FF FF 00 00 CB 10") + sm16 + Hex("86 09") + ac + Hex("8F 10") + key16),
    K(CNSCardManageACApdu, CNSCardManageAC, (P(nameABCD), 4, P(sm24), P(ac)), Hex("00 DA 01 6F 00 00 2B 84 04 41 42 43 44 CB 18") + sm24 + Hex("86 09") + ac),
    K(CNSCardManageACBSOApdu, CNSCardManageACBSO, (0x30, 0x19, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 21 83 02 30 19 CB 10") + sm16 + Hex("86 09") + ac),
    K(CNSCardManageSMApdu, CNSCardManageSM, (P(three), 3), Hex("00 DA 01 6F 00 00 05 CB 03 01 02 03")),
    K(CNSCardManageSEApdu, CNSCardManageSE, (0x02), Hex("00 22 F3 02")),
    K(CNSCardSetSEKeyApdu, CNSCardSetSEKey, (0x1A, 0xB683), Hex("00 22 F1 B6 00 00 03 83 01 1A")),
    K(CNSCardRSADecryptApdu, CNSCardRSADecrypt, (P(four), 4), Hex("00 2A 80 86 00 00 05 00 D0 D1 D2 D3 00 00")),
    K(CNSCardRSADecryptSMkeysApdu, CNSCardRSADecryptSMKeys, (P(four), 4), Hex("00 2A B8 86 00 00 05 00 D0 D1 D2 D3")),
    K(CNSCardRSAEncryptApdu, CNSCardRSAEncrypt, (P(four), 4), Hex("00 2A 86 80 00 00 04 D0 D1 D2 D3 00 00")),
    K(CNSCardRSASignApdu, CNSCardRSASign, (0x99, P(hash20), 20), Hex("00 2A 9E 9A 00 00 14") + hash20 + Hex("00 00")),
    K(CNSCardSelectMFApdu, CNSCardSelectMF, (), Hex("00 A4 00 00")),
    K(CNSCardSelectKeyApdu, CNSCardSelectKey, (0x1234), Hex("00 22 F1 81 00 00 04 83 02 12 34")),
    K(CNSCardSelectBSOApdu, CNSCardSelectBSO, (0x0A01, 4), Hex("00 A4 0A 00 00 00 02 0A 01 00 00")),
    K(CNSCardSelectApdu, CNSCardSelect, (0x3F00, 4), Hex("00 A4 00 00 00 00 02 3F 00 00 00")),
    K(CNSCardSelectByNameApdu, CNSCardSelectByName, (P(name5), 5, 0), Hex("00 A4 04 00 00 00 05 A0 00 00 00 30")),
    K(CNSCardSelectWithPathApdu, CNSCardSelectWithPath, (P(path), 4, 4), Hex("00 A4 08 00 00 00 04 3F 00 50 00 00 00")),
    K(CNSCardSelectParentApdu, CNSCardSelectParent, (), Hex("00 A4 03 00")),
    K(CNSCardDeleteFileApdu, CNSCardDeleteFile, (0x2F01), Hex("00 E4 00 00 00 00 02 2F 01")),
    K(CNSCardDeleteBSOApdu, CNSCardDeleteBSO, (0x0A01), Hex("00 E4 0A 00 00 00 02 0A 01")),
    K(CNSCardDeleteDFApdu, CNSCardDeleteDF, (P(three), 3), Hex("00 E4 04 00 00 00 03 01 02 03")),
    K(CNSCardUpdateBinaryApdu, CNSCardUpdateBinary, (1, 0x0010, P(three), 3), Hex("00 D6 00 10 00 00 03 01 02 03 00 02")),
    K(CNSCardReadBinaryApdu, CNSCardReadBinary, (0x0102, 0), Hex("00 B0 01 02 00 00 00")),
    K(CNSCardReadRecordApdu, CNSCardReadRecord, (3, true, 0x20), Hex("00 B2 03 00 00 00 20")),
    K(CNSCardReadRecordNextApdu, CNSCardReadRecordNext, (0x77, 0x10), Hex("00 B2 00 02 00 00 10")),
    K(CNSCardAppendTLVRecordApdu, CNSCardAppendTLVRecord, (0x5F, P(three), 3), Hex("00 E2 00 00 00 00 05 5F 03 01 02 03")),
    K(CNSCardAppendRecordApdu, CNSCardAppendRecord, (P(three), 3), Hex("00 E2 00 00 00 00 03 01 02 03")),
    K(CNSCardUpdateRecordApdu, CNSCardUpdateRecord, (2, P(three), 3), Hex("00 DC 02 04 00 00 03 01 02 03")),
    K(CNSCardEraseRecordApdu, CNSCardEraseRecord, (4), Hex("00 0C 04 04")),
    K(CNSCardGetChallengeApdu, CNSCardGetChallenge, (8), Hex("00 84 00 00 00 00 08")),
    K(CNSCardGetDataApdu, CNSCardGetData, (0x1281), Hex("00 CA 01 81 00 00 00")),
    K(CNSCardPutDataApdu, CNSCardPutData, (0x66, P(three), 3), Hex("00 DA 01 66 00 00 03 01 02 03")),
    K(CNSCardGetSerialNumberApdu, CNSCardGetSerialNumber, (), Hex("00 CA 01 81 00 00 00")),
    K(CNSCardGetChildDFsApdu, CNSCardGetChildDFs, (0x05), Hex("80 16 00 05 00 00 00")),
    K(CNSCardGetChildEFsApdu, CNSCardGetChildEFs, (0x06), Hex("80 16 01 06 00 00 00")),
    K(CNSCardRsaGetKeyData, CNSCardRsaGetKeyData, (0x21, 1), Hex("00 2A 8A 21 00 00 00")),
    K(CardOSResetSecurityStatusApdu, CardOSResetSecurityStatus, (), Hex("80 EA 00 00")),
    K(CNSCardClearSecurityStatusApdu, CNSCardClearSecurityStatus, (0x01, P(two), 2), Hex("80 28 01 00 00 00 02 01 02")),
    K(CNSCardGiveRandomApdu, CNSCardGiveRandom, (P(eight), 8), Hex("80 86 00 00 00 00 08") + eight),
    K(CNSCardEraseCardApdu, CNSCardEraseCard, (), Hex("00 E4 00 00")),
    K(CNSCardActivateApdu, CNSCardActivate, (), Hex("00 44 00 00")),
    K(CNSCardDeactivateApdu, CNSCardDeactivate, (), Hex("00 04 00 00")),
    K(CNSCardHashWithAlgorithmApdu, CNSCardHashWithAlgorithm, (4, P(abc), 3), Hex("80 12 04 80 00 00 03 61 62 63 00 20")),
    K(CNSCardCreateECCCurveDataFileApdu, CNSCardCreateECCCurveDataFile, (0x22, P(two), 2, P(curve3), 1, nullptr, 0, P(curve4), 2, P(curve5), 1, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 3D 83 02 EC 22 85 08 E0 00 E2 00 FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 10 90 02 01 02 91 01 03 92 00 93 02 04 05 95 01 06")),
    K(CNSCardCreatePublicECCKeyApdu, CNSCardCreatePublicECCKey, (0x23, 0x44, P(pubKey), 3, 0x01, 0x02, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 37 83 02 00 23 85 08 E2 44 E2 44 FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 0A 97 03 04 AA BB 89 03 01 EC 02")),
    K(CNSCardCreatePrivateECCKeyApdu, CNSCardCreatePrivateECCKey, (0x24, 0x44, 0x30, P(three), 3, 0x00, 0x01, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 37 83 02 30 24 85 08 E1 44 E2 44 FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 0A 96 03 01 02 03 89 03 00 EC 01")),
    K(CNSCardChangePublicECCKeyApdu, CNSCardChangePublicECCKey, (0x25, P(three), 3), Hex("90 24 00 25 00 00 03 01 02 03")),
    K(CNSCardChangePrivateECCKeyApdu, CNSCardChangePrivateECCKey, (0x26, P(three), 3), Hex("90 24 20 26 00 00 03 01 02 03")),
    K(CNSCardECCGetKeyDataApdu, CNSCardECCGetKeyData, (0x27, 0), Hex("00 2A 8B 27 00 00 00")),
    K(CNSCardECCGetSharedKeyApdu, CNSCardECCGetSharedKey, (P(three), 3), Hex("00 2A 8C 98 00 00 03 01 02 03 00 00")),
    K(CNSCardGenerateECCKeyPairApdu, CNSCardGenerateECCKeyPair, (0x28), Hex("00 46 00 00 00 00 04 20 28 00 00")),
    K(CNSCardCreateBiometricKeyApdu, CNSCardCreateBiometricKey, (0x23, 0x55, P(nameAB), 2, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 33 83 02 00 23 85 08 02 55 EA 55 FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 06 84 02 41 42 81 00")),
    K(CNSCardChangeBiometricKeyApdu, CNSCardChangeBiometricKey, (0x23, 0x02, P(nameAB), 2, nullptr, 0, nullptr, 0), Hex("80 24 00 23 00 00 0D EA 0B 8A 01 02 84 02 41 42 81 00 82 00")),
    K(CNSCardDeleteBiometricFingerApdu, CNSCardDeleteBiometricFinger, (0x23, 0x03), Hex("80 24 00 23 00 00 0B EA 09 8A 01 03 84 00 81 00 82 00")),
    K(CNSCardVerifyBiometricWithTicketApdu, CNSCardVerifyBiometricWithTicket, (0x23, 3, P(two), 2), Hex("80 20 32 23 00 00 02 01 02 00 00")),
    K(CNSCardTestBiometricTicketApdu, CNSCardTestBiometricTicket, (0x23, 3, P(two), 2), Hex("80 20 34 23 00 00 02 01 02")),
    K(CNSCardUseBiometricTicketApdu, CNSCardUseBiometricTicket, (0x23, P(two), 2), Hex("80 20 01 23 00 00 02 01 02")),
    K(CNSCardExtAuthBiometricTicketApdu, CNSCardUseBiometricTicket, (0x23, P(two), 2), Hex("80 20 01 23 00 00 02 01 02")),
    K(CNSCardGetPublicBiometricDataApdu, CNSCardGetPublicBiometricData, (4), Hex("00 2A 8C 82 00 00 03 8A 01 04 00 00")),
    K(CNSCardCreateDESSMKeyApdu, CNSCardCreateDESSMKey, (0x29, 0x44, P(key16), 16, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 3D 83 02 10 29 85 08 87 0F 44 0F FF FF 00 00 CB 10") + sm16 + Hex("86 09") + ac + Hex("8F 10") + key16),
    K(CNSCardSelectApdu, CNSCardSelect, (0x3F00, 0), Hex("00 A4 00 00 00 00 02 3F 00")),
    K(CNSCardSelectBSOApdu, CNSCardSelectBSO, (0x0A01, 3), Hex("00 A4 0A 00 00 00 02 0A 01")),
    K(CNSCardSelectByNameApdu, CNSCardSelectByName, (P(name5), 5, 4), Hex("00 A4 04 00 00 00 05 A0 00 00 00 30 00 00")),
    K(CNSCardUpdateBinaryApdu, CNSCardUpdateBinary, (0, 0x7FFF, P(two), 2), Hex("00 D6 7F FF 00 00 02 01 02")),
    K(CNSCardReadRecordApdu, CNSCardReadRecord, (3, false, 0x0100), Hex("00 B2 03 04 00 01 00")),
    K(CNSCardReadRecordNextApdu, CNSCardReadRecordNext, (0x00, 0x10), Hex("00 B2 00 02 00 00 10")),
    K(CNSCardDeleteFileApdu, CNSCardDeleteFile, (0), Hex("00 E4 00 00")),
    K(CNSCardDeleteDFApdu, CNSCardDeleteDF, (nullptr, 0), Hex("00 E4 00 00")),
    K(CNSCardDeleteDFApdu, CNSCardDeleteDF, (P(three), 0), Hex("00 E4 00 00")),
    K(CNSCardCreateDFApdu, CNSCardCreateDF, (0x5000, 0x1000, 0x11, nullptr, 0, P(sm24), P(ac)), Hex("00 E0 00 00 00 00 39 62 37 81 04 00 00 10 00 82 03 38 00 00 83 02 50 00 85 01 11 86 09") + ac + Hex("CB 18") + sm24),
    K(CNSCardCreateDFApdu, CNSCardCreateDF, (0x5000, 0x1000, 0x11, P(name5), 5, P(sm24), P(ac)), Hex("00 E0 00 00 00 00 40 62 3E 81 04 00 00 10 00 82 03 38 00 00 83 02 50 00 84 05 A0 00 00 00 30 85 01 11 86 09") + ac + Hex("CB 18") + sm24),
    K(CNSCardManageACApdu, CNSCardManageAC, (nullptr, 0, P(sm24), P(ac)), Hex("00 DA 01 6F 00 00 25 CB 18") + sm24 + Hex("86 09") + ac),
    K(CNSCardCreateLogicalObjectApdu, CNSCardCreateLogicalObject, (0x09, P(entries), nullptr, 1, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 2E 83 02 00 09 85 08 02 0F 7F 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 01 11")),
    K(CNSCardGiveRandomApdu, CNSCardGiveRandom, (nullptr, 0), Hex("80 86 00 00 00 00 00")),
    K(CNSCardPutDataApdu, CNSCardPutData, (0x66, nullptr, 0), Hex("00 DA 01 66 00 00 00")),
    K(CNSCardClearSecurityStatusApdu, CNSCardClearSecurityStatus, (0x02, nullptr, 2), Hex("80 28 02 00")),
    K(CNSCardGetChallengeApdu, CNSCardGetChallenge, (65536), Hex("00 84 00 00 00 00 00")),
    K(GetChallengeApdu, GetChallenge, (0), Hex("00 84 00 00 00 00 00")),
    K(CNSCardVerifyPINApdu, CNSCardVerifyPIN, (0x01, nullptr, 0, true), Hex("00 20 00 81")),
    K(CNSCardVerifyPINApdu, CNSCardVerifyPIN, (0x81, P(pin4), 4, false), Hex("00 20 00 81 00 00 04 31 32 33 34")),
    K(CNSCardChangePINApdu, CNSCardChangePIN, (0x01, P(pin4), 0, true), Hex("00 24 01 81")),
    K(CNSCardChangePIN2Apdu, CNSCardChangePIN2, (0x02, nullptr, 5, P(pin5b), 5, true), Hex("00 24 00 82 00 00 08 36 37 38 39 30 FF FF FF")),
    K(CNSCardChangePIN2Apdu, CNSCardChangePIN2, (0x02, nullptr, 0, nullptr, 0, true), Hex("00 24 00 82 00 00 00")),
    K(CNSCardUnlockAndChangePINApdu, CNSCardUnlockAndChangePIN, (0x03, P(puk8), 8, nullptr, 0, true), Hex("00 2C 00 83 00 00 08 38 37 36 35 34 33 32 31")),
    K(CNSCardHashWithAlgorithmApdu, CNSCardHashWithAlgorithm, (1, P(abc), 3), Hex("80 12 01 80 00 00 03 61 62 63 00 14")),
    K(CNSCardHashWithAlgorithmApdu, CNSCardHashWithAlgorithm, (5, P(abc), 3), Hex("80 12 05 80 00 00 03 61 62 63 00 14")),
    K(CNSCardHashWithAlgorithmApdu, CNSCardHashWithAlgorithm, (2, P(abc), 3), Hex("80 12 02 80 00 00 03 61 62 63 00 00")),
    K(CNSCardGenerateRSAKeyPairApdu, CNSCardGenerateRSAKeyPair, (0x17, 0x0400, P(exponent3), 3), Hex("00 46 00 00 00 00 06 20 17 04 00 00 00")),
    K(CNSCardCreatePublicRSAModKeyApdu, CNSCardCreatePublicRSAModKey, (0x12, 0x77, P(value128), 128, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 AF 83 02 20 12 85 08 21 0F 77 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 82 81 00") + value128),
    K(CNSCardCreatePrivateRSAExpKeyApdu, CNSCardCreatePrivateRSAExpKey, (0x11, 0x77, nullptr, 3, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 32 83 02 21 11 85 08 02 00 77 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 05 04 00 FF FF FF")),
    K(CNSCardChangePrivateRSAModKey2Apdu, CNSCardChangePrivateRSAModKey2, (0x16, P(value256), 256, nullptr, 0, nullptr, 0, nullptr, 0), Hex("80 25 20 96 00 01 08 E1 FF 01 04 93 FF 01 00") + value256),
    K(CNSCardChangePrivateRSAModKey2Apdu, CNSCardChangePrivateRSAModKey2, (0x16, nullptr, 0, P(two), 2, nullptr, 3, P(three), 3), Hex("80 25 20 96 00 00 10 E1 0E 91 02 01 02 92 03 FF FF FF 90 03 01 02 03")),
    K(CNSCardRSASignApdu, CNSCardRSASign, (0x00, P(hash20), 20), Hex("00 2A 9E 9A 00 00 14") + hash20 + Hex("00 00")),
    K(CNSCardRSASignApdu, CNSCardRSASign, (0x00, nullptr, 0), Hex("00 2A 9E 9A 00 00 00")),
    K(CNSCardRSADecryptSMkeysApdu, CNSCardRSADecryptSMKeys, (nullptr, 4), Hex("00 2A B8 86 00 00 01 00")),
    K(CNSCardInternalAuthenticateApdu, CNSCardInternalAuthenticate, (0x07, P(challenge), 8, P(two), 2), Hex("00 88 00 07 00 00 0A") + challenge + Hex("01 02")),
    K(CNSCardInternalAuthenticateApdu, CNSCardInternalAuthenticate, (0x07, nullptr, 0, nullptr, 0), Hex("00 88 00 07")),
    K(CNSCardRsaGetKeyData, CNSCardRsaGetKeyData, (0x21, 0), Hex("00 2A 8B 21 00 00 00")),
    K(CNSCardTestBiometricTicketApdu, CNSCardTestBiometricTicket, (0x23, 15, P(two), 2), Hex("80 20 F4 23 00 00 02 01 02")),
    K(CNSCardDeleteBiometricFingerApdu, CNSCardDeleteBiometricFinger, (0x23, 10), Hex("80 24 00 23 00 00 0B EA 09 8A 01 0A 84 00 81 00 82 00")),
    K(CNSCardChangePublicECCKeyApdu, CNSCardChangePublicECCKey, (0x25, nullptr, 3), Hex("90 24 00 25")),
};
#undef K

// Log lines that are not the class name.
std::string expectedLogLine(const std::string& className)
{
    // Six classes log a line other than their own name. Any class not listed here is expected to
    // log its name followed by CR LF, and the descriptor's logLine must hold that same text.
    static const std::map<std::string, std::string> special = {
        {"CNSCardReadRecordNextApdu", "CNSCardReadRecordLastApdu\r\n"}, {"CNSCardCreateLogicalObjectApdu", "CNSCardCreateLogicalORTestObjectApdu\r\n"},
        {"GetChallengeApdu", "Get Challenge\r\n"}, {"CNSCardCreatePrivateECCKeyApdu", "Create Private ECC Key\r\n"},
        {"CNSCardCreatePublicECCKeyApdu", "Create Public ECC Key\r\n"}, {"CNSCardCreateECCCurveDataFileApdu", "Create ECC Curve Data Key\r\n"},
    };
    auto it = special.find(className);
    // Every expected line ends in CR LF, and the first test checks that send appends exactly this
    // many bytes.
    return it != special.end() ? it->second : className + "\r\n";
}

// Reduces descriptors to their ids. A set ignores order and repeats, so the recognition tests
// compare only which commands matched.
std::set<I> idsOf(const std::vector<const CNSLib::CommandDescriptor*>& found)
{
    std::set<I> ids;
    for (const auto* d : found) ids.insert(d->id);
    return ids;
}

// Runs in a process of its own in which nothing has touched the factory:
// many threads released together all ask for it first.
void concurrentFirstUse()
{
    // Sixteen threads widen the window in which two first calls could overlap, and the death test
    // repeats this in five fresh processes.
    const int kThreads = 16;
    // Each thread writes only its own slot, and all joins finish before any slot is read, so the
    // vector needs no lock.
    std::vector<IFactory*> seen(kThreads, nullptr);
    pthread_barrier_t start;
    // The barrier's count equals the thread count, so no thread calls getInstance until all
    // sixteen are waiting; this brings the first calls as close together as possible.
    pthread_barrier_init(&start, nullptr, kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            pthread_barrier_wait(&start);
            seen[i] = IFactory::getInstance();
        });
    for (std::thread& t : threads) t.join();
    pthread_barrier_destroy(&start);
    for (IFactory* f : seen)
        if (f == nullptr || f != seen[0] || dynamic_cast<Factory*>(f) == nullptr) std::exit(1);
    // A call made after all threads have finished must still return the same object. Code 2 marks
    // a mismatch, and 0 is the only code the death test accepts.
    std::exit(IFactory::getInstance() == seen[0] ? 0 : 2);
}

// The refusals, by the class name each error carries.
const char *const Invalid = "InvalidParametersError", *const Missing = "MissingParametersError",
                  *const Failure = "FailureError", *const LeOutOfRange = "LeOutOfRangeError";

// Returns the message of the CNSLib::Error the build throws, which the refusal tables compare with
// the error class names, or "not refused" when the build returns normally. Any other exception
// type escapes to gtest and fails the test.
std::string refusalOf(const Builder& build)
{
    try {
        // The command is only built, never sent, so a refusal has to come from the factory call
        // itself.
        SmartPtr<CNSLib::IApdu> command = build(*IFactory::getInstance());
    } catch (const CNSLib::Error& e) {
        return e.message();
    }
    return "not refused";
}

// Builds the command, sends it with no log buffer and returns the first request the talker
// recorded. The limit tests use it to inspect requests too long to write out as a row.
Bytes sentBy(const Builder& build)
{
    SmartPtr<CNSLib::IApdu> command = build(*IFactory::getInstance());
    ScriptedTalker talker;
    // This is EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_EQ(0, command->send(talker, nullptr, nullptr));
    return talker.requests.at(0);
}

// Expands to two initializers: the call's text, for the failure message, and a lambda making that
// call on the factory. One macro therefore fills both the what and the build field of a case.
#define CALL(call) #call, [](IFactory& f) { return f.call; }

}  // namespace

TEST(CommandKnownAnswers, BytesLogLinesAndDescriptors)
{
    // Collects the id of each row, so the final check can tell whether any command lacks a row.
    std::set<I> ids;
    for (const Kat& row : kRows) {
        // Tags every failure in this iteration with the factory method name, since several rows
        // share one operation.
        SCOPED_TRACE(row.operation);
        ids.insert(row.id);
        SmartPtr<CNSLib::IApdu> command = row.build(*IFactory::getInstance());
        // A null command stops the test here, before the send below would go through it.
        ASSERT_NE(nullptr, command.GetPtr());
        ScriptedTalker talker;
        // The log text starts three bytes in. length is set to 3 before send and must come back as
        // 3 plus the line's size, and the line is read from offset 3. The first three bytes are
        // never written by the test and never checked.
        unsigned char log[128];
        unsigned int length = 3;
        ASSERT_EQ(0, command->send(talker, log, &length, sizeof log));
        // Each command goes out as exactly one request to this talker.
        ASSERT_EQ(1u, talker.requests.size());
        // The bytes are compared as spaced hex, so a mismatch prints both requests readably.
        EXPECT_EQ(SpacedHex(row.expected), SpacedHex(talker.requests[0]));
        const std::string line = expectedLogLine(row.className);
        EXPECT_EQ(3 + line.size(), length);
        // Building the string from a bare char pointer reads up to the first zero byte, so this
        // also requires send to end the log text with a terminator inside the 128 bytes.
        EXPECT_EQ(line, std::string(reinterpret_cast<char*>(log) + 3));
        // Looks the row's id up in the command table; the class name and log line stored there
        // must equal what the command itself produced.
        const CNSLib::CommandDescriptor& entry = CNSLib::commandDescriptor(row.id);  // as the table describes it
        EXPECT_STREQ(row.className, entry.className);
        EXPECT_EQ(line, entry.logLine);
        // The ext-auth operation builds the use-ticket command.
        if (std::string(row.operation) != "getCNSCardExtAuthBiometricTicketApdu") {
            // The ext-auth row's id is CNSCardUseBiometricTicket, whose table entry names the
            // use-ticket method, so that row skips this comparison.
            EXPECT_STREQ(row.operation, entry.factoryOperation);
        }
        // The built object must be one of the typed command classes and must report the row's id,
        // which ties the factory method to the right table entry.
        auto* typed = dynamic_cast<CommandApduBase*>(command.GetPtr());
        ASSERT_NE(nullptr, typed);
        EXPECT_EQ(row.id, typed->descriptor().id);
        // The bytes lead back to the command.
        const Bytes& bytes = row.expected;
        // The known answer is then read back as a command. splitCommand must accept it, lookup by
        // header alone and by the full bytes must both include the row's id, and a command whose
        // table entry allows no body must not carry data.
        const auto size = static_cast<unsigned int>(bytes.size());
        CNSLib::CommandFields fields;
        ASSERT_TRUE(CNSLib::splitCommand(bytes.data(), size, fields));
        EXPECT_EQ(1u, idsOf(CNSLib::findCommands(fields.cla, fields.ins, fields.p1, fields.p2)).count(row.id));
        EXPECT_EQ(1u, idsOf(CNSLib::findCommands(bytes.data(), size)).count(row.id));
        EXPECT_FALSE(entry.body == CNSLib::BodyRule::None && fields.hasData);
    }
    // The distinct ids seen across all rows must number CommandId::Count, so adding an id without
    // a row fails here.
    EXPECT_EQ(static_cast<std::size_t>(I::Count), ids.size());  // every command has a row
}

TEST(FactoryDeathTest, ConcurrentFirstUseYieldsOneInstance)
{
    // "threadsafe" runs the body in a freshly started copy of this program,
    // so the factory is really used there for the first time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each of the five rounds starts a child in which the factory is untouched. The empty pattern
    // accepts any stderr output, so only the exit code decides.
    for (int round = 0; round < 5; ++round) EXPECT_EXIT(concurrentFirstUse(), ::testing::ExitedWithCode(0), "");
}

TEST(CommandTable, RecognisingCommands)
{
    // Every command's own bytes are recognised with the known answers; these
    // are the bytes that fit several commands, or none.
    const struct { const char* apdu; std::set<I> expected; } cases[] = {
        {"00 A4 00 00 02 3F 00", {I::CNSCardSelect}},  // short form
        {"00 E4 00 00", {I::CNSCardDeleteFile, I::CNSCardDeleteDF, I::CNSCardEraseCard}}, {"00 DA 01 66", {}},
        // P1 00 is also the delete-DF command's "no name" form.
        {"00 E4 00 00 00 00 02 2F 01", {I::CNSCardDeleteFile, I::CNSCardDeleteDF}},
        {"00 DA 01 6E 00 00 10 83 02 20 10 85 08 22 00 77 0F FF FF 00 00 86 09", {I::CNSCardCreatePrivateRSAModKey, I::CNSCardPutData}},
        {"00 DA 01 6E 00 00 09 83 02 20 10 85 08 83 0F 03", {I::CNSCardPutData}},  // cut short
        {"00 DA 01 6E 00 00 04 83 02 30 19", {I::CNSCardPutData}}, {"00 DA 01 6E 00 00 03 01 02 03", {I::CNSCardPutData}},
        {"00 DA 01 6D 00 00 0F 83 01 05 8F 06 00 00 00 00 00 00 86 02 00 00", {I::CNSCardCreateEmptySE, I::CNSCardCreateSE, I::CNSCardPutData}},
        {"00 DA 01 6D 00 00 0F 83 01 05 8F 06 00 00 00 00 00 01 86 02 00 00", {I::CNSCardCreateSE, I::CNSCardPutData}},
        {"00 2A 8A 21 00 00 00", {I::CNSCardRsaGetKeyData, I::CNSCardECCGetKeyData}}, {"00 2A 8C 21 00 00 00", {}},
        {"00 20 00 01", {}},  // the reference always has bit 7 set
        {"90 24 20 94 00 00 02 01 02", {I::CNSCardChangePrivateRSAModKey, I::CNSCardChangePrivateECCKey}},
        {"00 46 00 00 00 00 04 20 28 00 00", {I::CNSCardGenerateRSAKeyPair, I::CNSCardGenerateECCKeyPair}}, {"00 D6 80 05 00 00 01 01", {}}, {"FF FF FF FF", {}}, {"00 A4", {}},
    };
    // Each case's bytes are looked up in full, and the matched ids must equal the expected set
    // exactly; an extra match fails just as a missing one does.
    for (const auto& c : cases) {
        const Bytes bytes = Hex(c.apdu);
        EXPECT_EQ(c.expected, idsOf(CNSLib::findCommands(bytes.data(), static_cast<unsigned int>(bytes.size())))) << c.apdu;
    }
    // By header alone, 00 A4 00 00 fits both SelectMF and Select, whose rows send those four bytes
    // without and with a body.
    EXPECT_EQ((std::set<I>{I::CNSCardSelectMF, I::CNSCardSelect}), idsOf(CNSLib::findCommands(0x00, 0xA4, 0x00, 0x00)));
    // An unknown instruction byte yields no candidates at all.
    EXPECT_TRUE(CNSLib::findCommands(0x00, 0xFF, 0x00, 0x00).empty());
}

// The ticket count of the biometric ticket commands sits in the high half of P1.
// TestBiometricTicket with 3 sends P1 34 and with 15 sends F4, and VerifyBiometricWithTicket with
// 3 sends 32, so 16 no longer fits and is refused. In the 4 GiB case the part lengths 0xFFFFFFF0
// and 0x20 total 0x100000010, which does not fit in 32 bits; cut to 32 bits it would read as 0x10.
TEST(CommandRefusals, ArgumentsThatCannotBeEncoded)
{
    // Each case names the error class the factory must throw, the call as text and the call
    // itself.
    const struct { const char* refusal; const char* what; Builder build; } cases[] = {
        // Le and Lc ranges.
        {LeOutOfRange, CALL(getCNSCardGetChallengeApdu(65537))}, {LeOutOfRange, CALL(getCNSCardGetChallengeApdu(0xFFFFFFFFu))},
        {Invalid, CALL(getCNSCardAppendRecordApdu(P(big), 65536))}, {Invalid, CALL(getCNSCardPutDataApdu(1, P(big), 65536))},
        {Invalid, CALL(getCNSCardGiveRandomApdu(P(big), 65536))}, {Invalid, CALL(getCNSCardHashWithAlgorithmApdu(1, P(big), 65536))},
        // Bodies assembled in the 2100-byte work buffer.
        {Invalid, CALL(getCNSCardUpdateBinaryApdu(0, 0, P(big), 2101))}, {Invalid, CALL(getCNSCardUpdateRecordApdu(1, P(big), 2101))},
        {Invalid, CALL(getCNSCardSelectWithPathApdu(P(big), 2101, 0))}, {Invalid, CALL(getCNSCardSelectByNameApdu(P(big), 2101, 4))},
        {Invalid, CALL(getCNSCardRSASignApdu(0, P(big), 2101))}, {Invalid, CALL(getCNSCardRSAEncryptApdu(P(big), 2101))},
        {Invalid, CALL(getCNSCardRSADecryptApdu(P(big), 2100))},  // plus its leading 00
        {Invalid, CALL(getCNSCardRSADecryptSMkeysApdu(P(big), 2100))}, {Invalid, CALL(getCNSCardInternalAuthenticateApdu(1, P(big), 8, P(big), 2093))},
        {Invalid, CALL(getCNSCardCreatePublicRSAModKeyApdu(1, 0, P(big), 2052, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardChangePrivateRSAModKey2Apdu(1, P(big), 2093, nullptr, 0, nullptr, 0, nullptr, 0))},
        // Parts summing past 4 GiB.
        {Invalid, CALL(getCNSCardChangePrivateRSAModKey2Apdu(1, nullptr, 0, nullptr, 0xFFFFFFF0u, nullptr, 0x20, nullptr, 0))},
        // Offsets that P1-P2 cannot carry.
        {Invalid, CALL(getCNSCardUpdateBinaryApdu(1, 0x8005, P(big), 2))}, {Invalid, CALL(getCNSCardUpdateBinaryApdu(0, 0x8000, P(big), 2))},
        // One-byte length fields.
        {Invalid, CALL(getCNSCardAppendTLVRecordApdu(0x5F, P(big), 255))}, {Invalid, CALL(getCNSCardCreateDFApdu(0x5000, 0x1000, 0, P(big), 199, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardCreateDFApdu(0x5000, 0, 0, P(big), 201, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardCreateDFApdu(0x5000, 0, 0, P(big), 300, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardManageACApdu(P(big), 256, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardCreateLogicalObjectApdu(1, P(big), P(big), 0, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardCreateLogicalObjectApdu(1, P(big), P(big), 128, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardCreateDESKeyApdu(1, P(big), 256, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardCreateSMKeyApdu(1, 0, P(big), 256, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardCreateDESSMKeyApdu(1, 0, P(big), 256, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardCreateChalResDESKeyApdu(1, 0, 0, P(big), 256, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardManageSMApdu(P(big), 256))},
        {Invalid, CALL(getCNSCardChangePrivateRSAExpKeyApdu(1, P(big), 255))}, {Invalid, CALL(getCNSCardChangePrivateRSAModKeyApdu(1, P(big), 256))},
        {Invalid, CALL(getCNSCardGenerateRSAKeyPairApdu(1, 0, nullptr, 8192))}, {Invalid, CALL(getCNSCardTestBiometricTicketApdu(1, 16, P(big), 2))},
        {Invalid, CALL(getCNSCardVerifyBiometricWithTicketApdu(1, 16, P(big), 2))},
        // Missing or inconsistent arguments.
        {Missing, CALL(getCNSCardHashWithAlgorithmApdu(1, nullptr, 20))}, {Missing, CALL(getCNSCardHashWithAlgorithmApdu(1, P(big), 0))},
        {Invalid, CALL(getCNSCardInternalAuthenticateApdu(1, P(big), 7, nullptr, 0))},
        {Invalid, CALL(getCNSCardInternalAuthenticateApdu(1, P(big), 9, nullptr, 0))}, {Failure, CALL(getCNSCardVerifyPINApdu(1, P(big), 17, true))},
        {Failure, CALL(getCNSCardChangePIN2Apdu(1, P(big), 4, P(big), 17, false))},
        {Failure, CALL(getCNSCardCreatePINApdu(1, 0, 0, P(big), 17, 0, true, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardVerifyPINApdu(1, nullptr, 4, true))},
        {Invalid, CALL(getCNSCardCreateDFApdu(0x5000, 0, 0, nullptr, 0, P(sm24), nullptr))}, {Invalid, CALL(getCNSCardCreateBinaryEFApdu(1, 2, 0, nullptr, P(ac)))},
        {Invalid, CALL(getCNSCardCreatePINApdu(1, 0, 0, P(big), 4, 0, true, P(sm24), nullptr))},
        {Invalid, CALL(getCNSCardManageACBSOApdu(1, 2, nullptr, P(ac)))}, {Invalid, CALL(getCNSCardCreateSEApdu(1, nullptr, P(big)))},
        {Invalid, CALL(getCNSCardCreateLogicalObjectApdu(1, nullptr, P(big), 2, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardCreateLogicalObjectApdu(1, P(big), nullptr, 2, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardAppendRecordApdu(nullptr, 3))},
        {Invalid, CALL(getCNSCardUpdateBinaryApdu(0, 0, nullptr, 3))}, {Invalid, CALL(getCNSCardSelectWithPathApdu(nullptr, 2, 0))},
        {Invalid, CALL(getCNSCardRSADecryptApdu(nullptr, 4))}, {Invalid, CALL(getCNSCardManageSMApdu(nullptr, 3))},
        {Invalid, CALL(getCNSCardChangePrivateRSAModKey2Apdu(1, P(big), 4, nullptr, 0, nullptr, 0, nullptr, 3))}, {Invalid, CALL(getCNSCardUseBiometricTicketApdu(1, nullptr, 3))},
        // Template size classes.
        {Invalid, CALL(getCNSCardCreateBiometricKeyApdu(1, 0, nullptr, 0, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardCreateBiometricKeyApdu(1, 0, P(big), 33, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardChangeBiometricKeyApdu(1, 2, nullptr, 0, nullptr, 0, nullptr, 0))}, {Invalid, CALL(getCNSCardChangeBiometricKeyApdu(1, 2, P(big), 2, P(big), 10001, nullptr, 0))},
        {Invalid, CALL(getCNSCardCreatePrivateECCKeyApdu(1, 0, 0, P(big), 257, 0, 1, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardCreatePublicECCKeyApdu(1, 0, P(big), 513, 0, 1, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardCreateECCCurveDataFileApdu(1, P(big), 257, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardCreateECCCurveDataFileApdu(1, nullptr, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, P(sm24), P(ac)))},
    };
    // These refusals pair with the next test to give the limits. GetChallenge takes Le up to
    // 65536, sent as 00 00 00, and refuses 65537. AppendRecord takes 65535 data bytes and refuses
    // 65536. The 2100-byte buffer takes UpdateBinary with 2100 but not 2101, RSADecrypt with 2099
    // but not 2100, and InternalAuthenticate with 8 plus 2092 but not 8 plus 2093.
    for (const auto& c : cases) EXPECT_EQ(c.refusal, refusalOf(c.build)) << c.what;
}

TEST(CommandRefusals, ValuesAtTheLimitsGoThrough)
{
    // Each case gives the call, the leading bytes its request must start with, and the request's
    // total size.
    const struct { const char* what; Builder build; const char* head; std::size_t length; } cases[] = {  // the first bytes sent
        {CALL(getCNSCardGetChallengeApdu(65536)), "00 84 00 00 00 00 00", 7}, {CALL(getCNSCardAppendRecordApdu(P(big), 65535)), "00 E2 00 00 00 FF FF 5A", 7 + 65535},
        {CALL(getCNSCardUpdateBinaryApdu(1, 0, P(big), 2100)), "00 D6 00 00 00 08 34 5A", 7 + 2100 + 2}, {CALL(getCNSCardRSADecryptApdu(P(big), 2099)), "00 2A 80 86 00 08 34 00 5A", 7 + 2100 + 2},
        {CALL(getCNSCardInternalAuthenticateApdu(1, P(big), 8, P(big), 2092)), "00 88 00 01 00 08 34", 7 + 2100},
        {CALL(getCNSCardCreatePublicRSAModKeyApdu(1, 0, P(big), 2051, P(sm24), P(ac))), "00 DA 01 6E 00 08 34", 7 + 2100},
        {CALL(getCNSCardChangePrivateRSAModKey2Apdu(1, P(big), 2092, nullptr, 0, nullptr, 0, nullptr, 0)),
         "80 25 20 81 00 08 34 E1 FF 08 30 93 FF 08 2C 5A", 7 + 2100},
        {CALL(getCNSCardUpdateBinaryApdu(0, 0x7FFF, P(big), 1)), "00 D6 7F FF 00 00 01 5A", 8}, {CALL(getCNSCardAppendTLVRecordApdu(0x5F, P(big), 254)), "00 E2 00 00 00 01 00 5F FE 5A", 7 + 256},
        {CALL(getCNSCardCreateDFApdu(0x5000, 0x1000, 0, P(big), 198, P(sm24), P(ac))), "00 E0 00 00 00 01 01 62 FF 81 04", 7 + 257},
        {CALL(getCNSCardManageACApdu(P(big), 255, P(sm24), P(ac))), "00 DA 01 6F 00 01 26 84 FF 5A", 7 + 2 + 255 + 26 + 11},
        {CALL(getCNSCardCreateLogicalObjectApdu(1, P(big), P(big), 127, P(sm24), P(ac))), "00 DA 01 6E 00 01 2A", 7 + 43 + 2 + 253},
        {CALL(getCNSCardCreateDESKeyApdu(1, P(big), 255, P(sm24), P(ac))), "00 DA 01 6E 00 01 2C", 7 + 43 + 2 + 255},
        {CALL(getCNSCardManageSMApdu(P(big), 255)), "00 DA 01 6F 00 01 01 CB FF 5A", 7 + 257}, {CALL(getCNSCardChangePrivateRSAExpKeyApdu(1, P(big), 254)), "90 24 21 81 00 01 00 FF 00 5A", 7 + 256},
        {CALL(getCNSCardGenerateRSAKeyPairApdu(1, 0, nullptr, 8191)), "00 46 00 00 00 00 08 20 01 00 00 00 00 FF F8", 15},
        {CALL(getCNSCardVerifyBiometricWithTicketApdu(1, 15, P(big), 1)), "80 20 F2 01 00 00 01 5A 00 00", 10}, {CALL(getCNSCardVerifyPINApdu(1, P(big), 16, true)), "00 20 00 81 00 00 10 5A", 7 + 16},
        {CALL(getCNSCardCreateBiometricKeyApdu(1, 0, P(big), 32, P(sm24), P(ac))), "00 DA 01 6E 00 00 51", 7 + 43 + 2 + 2 + 32 + 2},
        {CALL(getCNSCardChangeBiometricKeyApdu(1, 2, P(big), 32, P(big), 10000, P(big), 10000)),
         "80 24 00 01 00 4E 51 EA FF 4E 4D 8A 01 02 84 20", 7 + 4 + 3 + 34 + 10004 * 2},
    };
    // As a worked size, ManageAC with a 255-byte name gives the 7 header bytes, then 84 FF and the
    // name (257), the CB 18 block (26) and the 86 09 block (11). That is 301 bytes in all, so Lc
    // is 294, sent as 00 01 26.
    for (const auto& c : cases) {
        const Bytes request = sentBy(c.build), head = Hex(c.head);
        // The assert stops a case before the prefix copy below could run past the end of a short
        // request.
        ASSERT_GE(request.size(), head.size()) << c.what;
        EXPECT_EQ(SpacedHex(head), SpacedHex(Bytes(request.begin(), request.begin() + head.size()))) << c.what;
        // The total size also checks the bytes after the prefix, which are not compared one by
        // one.
        EXPECT_EQ(c.length, request.size()) << c.what;
    }
}

// A value length of 255 would read as the long-form marker, so the long
// form takes over one early, for a key's value and for the key parts.
TEST(CommandRefusals, LengthsAroundTheLongFormMarker)
{
    // Each case picks a builder by kind and a value length n, and gives the bytes expected where
    // the length field begins.
    const struct { int kind; unsigned int n; const char* part; } cases[] = {
        // 0: RSA key value: 8F, length of what follows (n + 1), 00, after 43 bytes of template.
        {0, 252, "8F FE FD 00"}, {0, 253, "8F FF 00 FF FE 00"}, {0, 254, "8F FF 01 00 FF 00"}, {0, 255, "8F FF 01 01 00 00"}, {0, 256, "8F FF 01 02 01 00"},
        // 1: key parts as the tag-93 part, 2: as the tag-90 part: E1 length, tag and part length.
        {1, 252, "E1 FE 93 FC"}, {1, 253, "E1 FF 00 FF 93 FD"}, {1, 254, "E1 FF 01 00 93 FE"},
        {1, 255, "E1 FF 01 03 93 FF 00 FF"}, {2, 254, "E1 FF 01 03 93 01 5A 90 FE"}, {2, 255, "E1 FF 01 06 93 01 5A 90 FF 00 FF"},
    };
    for (const auto& c : cases) {
        const unsigned int n = c.n;
        // Kind 0 puts n bytes into the RSA private modulus key. Kind 1 puts n bytes into the first
        // part of ChangePrivateRSAModKey2, sent under tag 93. Kind 2 puts one byte there and n
        // bytes into the last part, sent under tag 90.
        const Builder builders[] = {
            [n](IFactory& f) { return f.getCNSCardCreatePrivateRSAModKeyApdu(1, 0, P(big), n, P(sm24), P(ac)); },
            [n](IFactory& f) { return f.getCNSCardChangePrivateRSAModKey2Apdu(1, P(big), n, nullptr, 0, nullptr, 0, nullptr, 0); },
            [n](IFactory& f) { return f.getCNSCardChangePrivateRSAModKey2Apdu(1, P(big), 1, nullptr, 0, nullptr, 0, P(big), n); },
        };
        const Bytes request = sentBy(builders[c.kind]), part = Hex(c.part);
        // The RSA key's value field starts after the 7 header bytes and the 43 template bytes,
        // while the ChangePrivateRSAModKey2 body starts with E1 right after the header.
        const std::size_t at = c.kind == 0 ? 7 + 43 : 7;
        // Every expected part is at least four bytes long, so this assert also keeps the read of
        // request[at + 3] below in range.
        ASSERT_GT(request.size(), at + part.size());
        EXPECT_EQ(SpacedHex(part), SpacedHex(Bytes(request.begin() + at, request.begin() + at + part.size()))) << c.kind << "/" << n;
        // Each length covers exactly what follows it.
        const bool isLong = request[at + 1] == 0xFF;
        // The long form is FF followed by a big-endian two-byte length. For kind 0 with n = 253
        // the field is 8F FF 00 FF, and 0x00FF = 255 counts the 253 value bytes plus the two bytes
        // ahead of them.
        const std::size_t length = isLong ? static_cast<std::size_t>(request[at + 2] << 8 | request[at + 3]) : request[at + 1];
        // Removing the tag and length bytes (4 in long form, 2 in short) from what remains after
        // at must leave exactly the stated length, which holds only when the tagged field runs to
        // the end of the request.
        EXPECT_EQ(request.size() - at - (isLong ? 4 : 2), length) << c.kind << "/" << n;
        // Bytes 5 and 6 are the low two bytes of the extended Lc and must equal everything after
        // the 7-byte header, so none of these requests carries an Le.
        EXPECT_EQ(request.size() - 7, static_cast<unsigned int>(request[5] << 8 | request[6]));
    }
}
