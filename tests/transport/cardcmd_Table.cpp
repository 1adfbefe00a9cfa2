/*
 * Builds, once, the table of card-command calls for the transport tests. Each entry pairs a
 * captureless lambda that calls one exported command with fixed arguments with three hex strings:
 * the bytes that must go out, the card's scripted answer, and the bytes expected back. The byte
 * arrays below are those fixed arguments, and AC, SM16, SM24, K16 and K8 spell the same bytes so
 * the expected strings can be assembled by concatenation. AllCardCalls caches Build's result in a
 * function-local static, and ExportedCardFunctionNames derives the list of distinct names from it,
 * in table order.
 */
#include "cardcmd_Table.h"

#include "cnslib/transport/CardCommands.h"

namespace cardcmd_test {

namespace {

// kAc reaches the card as the TLV 86 09 followed by AC, an 11-byte group present in every entry
// that passes kAc.
unsigned char kAc[9] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
// The key, biometric-key, logical-object and ManageACBSO entries expect only the first 16 bytes,
// as CB 10 + SM16. CreateDF, CreateBinaryEF, CreateRecordFile and ManageAC expect all 24, as CB 18
// + SM24.
unsigned char kSm[24] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB,
                         0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
// kKey16 appears as 8F 10 + K16. CreateDESKey's data length 0x3D = 61 is 4 (83 02 ..) + 10 (85 08
// ..) + 18 (CB 10 + SM16) + 11 (86 09 + AC) + 18 (8F 10 + K16).
unsigned char kKey16[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                            0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
// kKey8 follows the header bare in ChangeDESKey and ExternalAuthenticate, with length 000008. It
// appears as 8F 08 + K8 in CreateChalResDESKey, where 4 + 10 + 11 + 18 + 10 = 53 = 0x35.
// InternalAuthenticate appends k0102 to it, giving length 0x0A = 10.
unsigned char kKey8[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
// GiveRandom sends these three bytes after length 000003, with no trailer.
unsigned char k112233[3] = {0x11, 0x22, 0x33};
unsigned char k010203[3] = {0x01, 0x02, 0x03};
unsigned char k01020304[4] = {0x01, 0x02, 0x03, 0x04};
// RSAEncrypt sends these two bytes as given, with length 000002. RSADecrypt and RSADecryptSMKeys
// instead expect 00 placed in front of them, so the length becomes 000003 and the data 000102.
unsigned char k0102[2] = {0x01, 0x02};
// In ChangePrivateRSAModKey2, E1 0B wraps 91 02 0102, 92 02 0304 and 90 01 05, which is 4 + 4 + 3
// = 11 bytes. With the E1 0B header the data is 13 = 0x0D. The null, zero-length first component
// adds no TLV.
unsigned char k0304[2] = {0x03, 0x04};
// CreatePublicECCKey puts these bytes into 97 02 0405 and follows them with the 5-byte 89 03
// group, so 8F 09 holds 4 + 5 = 9 bytes.
unsigned char k0405[2] = {0x04, 0x05};
unsigned char k05[1] = {0x05};
// In CreateECCCurveDataFile, each of these one-byte values becomes a 3-byte TLV under tags 90, 91,
// 92, 93 and 95. So 8F 0F holds 5 × 3 = 15 bytes, and the whole data length is 4 + 10 + 11 + 18 +
// 17 = 60 = 0x3C.
unsigned char k01[1] = {0x01}, k02[1] = {0x02}, k03[1] = {0x03}, k04[1] = {0x04};
unsigned char kAABB[2] = {0xAA, 0xBB};
// AppendTLVRecord wraps these bytes as tag 20, length 02, so two input bytes send four. DeleteDF
// sends them bare. CreateBiometricKey carries them as 84 02 4142.
unsigned char k4142[2] = {0x41, 0x42};
unsigned char kClassRef[4] = {0x00, 0x00, 0x01, 0x02};
// The path goes out after length 000004 and is followed by 0000 in the expected wire. kAid in
// SelectByName and the two-byte identifiers in Select and SelectBSO are expected the same way.
unsigned char kPath[4] = {0x3F, 0x00, 0x11, 0x00};
unsigned char kAid[4] = {0xA0, 0x00, 0x00, 0x01};
// With its boolean argument true, VerifyPIN expects these four bytes followed by four FF, length
// 8. ChangePIN, called with false, sends the four bytes unchanged. CreatePIN pads them to 8 inside
// 8F 08.
unsigned char kPin4[4] = {0x31, 0x32, 0x33, 0x34};
// ChangePIN2 with true expects each PIN padded to 8 bytes, so 4 + 5 input bytes become 16 = 0x10:
// 31323334 FFFFFFFF, then 3536373839 FFFFFF.
unsigned char kPin5[5] = {0x35, 0x36, 0x37, 0x38, 0x39};
// UnlockAndChangePIN expects the 8-byte PUK unchanged and kPin9999 padded with four FF, again 16 =
// 0x10 bytes.
unsigned char kPuk8[8] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
unsigned char kPin9999[4] = {0x39, 0x39, 0x39, 0x39};
unsigned char kExponent[4] = {0x01, 0x00, 0x01, 0x00};
// kSix and kTwo fill CreateSE's 8F 06 and 86 02 TLVs. With 83 01 01 in front, the data is 3 + 8 +
// 4 = 15 = 0x0F, the same length CreateEmptySE expects with zero-filled values.
unsigned char kSix[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
unsigned char kTwo[2] = {0x07, 0x08};
// CreateLogicalObject expects entries and joiners interleaved as 11 12 A1 13 A2 inside 8F 05. Its
// data length 0x32 = 50 is 4 + 10 + 11 + 18 + 7.
unsigned char kEntries[3] = {0x11, 0x12, 0x13};
unsigned char kJoiners[3] = {0xA1, 0xA2, 0xA3};

// These strings must stay byte-for-byte equal to the arrays above, since the arrays are what the
// calls send and the strings are what the entries expect.
const std::string AC = "A0A1A2A3A4A5A6A7A8";
const std::string SM16 = "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF";
// The first 16 bytes of kSm, then the remaining 8.
const std::string SM24 = SM16 + "D0D1D2D3D4D5D6D7";
const std::string K16 = "0102030405060708090A0B0C0D0E0F10";
const std::string K8 = "1112131415161718";

// Wraps a call expression in a captureless lambda with the parameter list of CardCall::call, so
// the expression can name t, m, sw, out and len. The void casts keep entries that never use m, out
// or len free of unused-parameter warnings.
#define CALL(expr)                                                                           \
    [](void* t, unsigned char m, unsigned short* sw, unsigned char* out,                     \
       unsigned int* len) -> int {                                                           \
        (void)m;                                                                             \
        (void)out;                                                                           \
        (void)len;                                                                           \
        return expr;                                                                         \
    }

using R = ReplyKind;

// Returns the table by value. In each wire string, the first four bytes are the command header.
// The next three give the data length, or the expected reply length when no data follows, e.g.
// 00840000 000008 for an 8-byte challenge. Spaces only split groups.
std::vector<CardCall> Build()
{
    // Entry fields, in order: name; a flag that is false only for CNSCardEraseCard and
    // QORCardGetChallenge, the two calls without m; the reply kind; the call; the wire; the card
    // reply, with status word last; the expected output; and optionally room and anyStatus. For
    // example, ReadRecord by identifier 0x20 for 3 bytes expects length 000005 and hands back only
    // AABBCC from 20 03 AABBCC. By number 5 for 20 bytes, it expects 0x16 = 22.
    std::vector<CardCall> calls = {
        // ---- files, records, data and selection ----
        {"CNSCardEraseCard", false, R::None, CALL(CNSCardEraseCard(t, sw)), "00E40000", "9000", ""},
        {"CNSCardDeactivate", true, R::None, CALL(CNSCardDeactivate(t, m, sw)), "00040000", "9000", ""},
        {"CNSCardActivate", true, R::None, CALL(CNSCardActivate(t, m, sw)), "00440000", "9000", ""},
        {"CNSCardGiveRandom", true, R::None, CALL(CNSCardGiveRandom(t, m, k112233, 3, sw)),
         "80860000 000003 112233", "9000", ""},
        {"CNSCardClearSecurityStatus", true, R::None,
         CALL(CNSCardClearSecurityStatus(t, m, 0x01, kClassRef, 4, sw)),
         "80280100 000004 00000102", "9000", ""},
        {"CardOSResetSecurityStatus", true, R::None, CALL(CardOSResetSecurityStatus(t, m, sw)),
         "80EA0000", "9000", ""},
        {"CNSCardGetChildEFs", true, R::Required, CALL(CNSCardGetChildEFs(t, m, 0x05, out, len, sw)),
         "80160105 000000", "10011002 9000", "10011002"},
        {"CNSCardGetChildDFs", true, R::Required, CALL(CNSCardGetChildDFs(t, m, 0x05, out, len, sw)),
         "80160005 000000", "1100 9000", "1100"},
        {"CNSCardGetSerialNumber", true, R::Required, CALL(CNSCardGetSerialNumber(t, m, out, len, sw)),
         "00CA0181 000000", "5153494D 9000", "5153494D"},
        {"CNSCardPutData", true, R::None, CALL(CNSCardPutData(t, m, 0x16, kAABB, 2, sw)),
         "00DA0116 000002 AABB", "9000", ""},
        {"CNSCardGetData", true, R::Required, CALL(CNSCardGetData(t, m, 0x0118, out, len, sw)),
         "00CA0118 000000", "010101 9000", "010101"},
        {"CNSCardGetChallenge", true, R::Required, CALL(CNSCardGetChallenge(t, m, out, len, sw)),
         "00840000 000008", "0102030405060708 9000", "0102030405060708", 8},
        {"CNSCardEraseRecord", true, R::None, CALL(CNSCardEraseRecord(t, m, 3, sw)), "000C0304", "9000", ""},
        {"CNSCardUpdateRecord", true, R::None, CALL(CNSCardUpdateRecord(t, m, 2, k010203, 3, sw)),
         "00DC0204 000003 010203", "9000", ""},
        {"CNSCardAppendTLVRecord", true, R::None, CALL(CNSCardAppendTLVRecord(t, m, 0x20, k4142, 2, sw)),
         "00E20000 000004 20024142", "9000", ""},
        {"CNSCardAppendRecord", true, R::None, CALL(CNSCardAppendRecord(t, m, k0102, 2, sw)),
         "00E20000 000002 0102", "9000", ""},
        {"CNSCardReadRecordNext", true, R::Required,
         CALL(CNSCardReadRecordNext(t, m, 0x01, 0x10, out, len, sw)), "00B20002 000010",
         "01024142 9000", "4142"},
        {"CNSCardReadRecord", true, R::Required,
         CALL(CNSCardReadRecord(t, m, 0x20, true, 3, out, len, sw)), "00B22000 000005",
         "2003AABBCC 9000", "AABBCC"},
        {"CNSCardReadRecord", true, R::Required,
         CALL(CNSCardReadRecord(t, m, 5, false, 20, out, len, sw)), "00B20504 000016",
         "01020304 9000", "01020304"},
        {"CNSCardReadBinary", true, R::Required,
         CALL(CNSCardReadBinary(t, m, 0x0102, 0x20, out, len, sw)), "00B00102 000020",
         "DEADBEEF 9000", "DEADBEEF"},
        {"CNSCardUpdateBinary", true, R::None, CALL(CNSCardUpdateBinary(t, m, 1, 0x0005, k0102, 2, sw)),
         "00D60005 000002 0102 0002", "9000", ""},
        {"CNSCardDeleteDF", true, R::None, CALL(CNSCardDeleteDF(t, m, k4142, 2, sw)),
         "00E40400 000002 4142", "9000", ""},
        {"CNSCardDeleteBSO", true, R::None, CALL(CNSCardDeleteBSO(t, m, 0x1234, sw)),
         "00E40A00 000002 1234", "9000", ""},
        {"CNSCardDeleteFile", true, R::None, CALL(CNSCardDeleteFile(t, m, 0x2F01, sw)),
         "00E40000 000002 2F01", "9000", ""},
        {"CNSCardSelectParent", true, R::None, CALL(CNSCardSelectParent(t, m, sw)), "00A40300", "9000", ""},
        {"CNSCardSelectWithPath", true, R::Optional,
         CALL(CNSCardSelectWithPath(t, m, kPath, 4, out, len, sw)), "00A40800 000004 3F001100 0000",
         "6F03820138 9000", "6F03820138"},
        {"CNSCardSelectByName", true, R::Optional,
         CALL(CNSCardSelectByName(t, m, kAid, 4, out, len, sw)), "00A40400 000004 A0000001 0000",
         "6F03820138 9000", "6F03820138"},
        {"CNSCardSelect", true, R::Optional, CALL(CNSCardSelect(t, m, 0x3F00, out, len, sw)),
         "00A40000 000002 3F00 0000", "6F03820138 9000", "6F03820138"},
        {"CNSCardSelectBSO", true, R::Optional, CALL(CNSCardSelectBSO(t, m, 0x1001, out, len, sw)),
         "00A40A00 000002 1001 0000", "6F03820138 9000", "6F03820138"},
        {"CNSCardSelectKey", true, R::None, CALL(CNSCardSelectKey(t, m, 0x0102, sw)),
         "0022F181 000004 83020102", "9000", ""},
        {"CNSCardSelectMF", true, R::None, CALL(CNSCardSelectMF(t, m, sw)), "00A40000", "9000", ""},
        {"QORCardGetChallenge", false, R::Required, CALL(QORCardGetChallenge(t, out, len, sw)),
         "00840000 000008", "0102030405060708 9000", "0102030405060708", 8, true},

        // ---- keys and cryptography ----
        {"CNSCardCreateDESKey", true, R::None,
         CALL(CNSCardCreateDESKey(t, m, 0x05, kKey16, 16, kSm, kAc, sw)),
         "00DA016E 00003D 83022005 8508830F0300FFFF0000 CB10" + SM16 + "8609" + AC + "8F10" + K16,
         "9000", ""},
        {"CNSCardCreateSMKey", true, R::None,
         CALL(CNSCardCreateSMKey(t, m, 0x14, 0x03, kKey16, 16, kSm, kAc, sw)),
         "00DA016E 00003D 83021014 8508870F030FFFFF0000 CB10" + SM16 + "8609" + AC + "8F10" + K16,
         "9000", ""},
        {"CNSCardCreateDESSMKey", true, R::None,
         CALL(CNSCardCreateDESSMKey(t, m, 0x14, 0x03, kKey16, 16, kSm, kAc, sw)),
         "00DA016E 00003D 83021014 8508870F030FFFFF0000 CB10" + SM16 + "8609" + AC + "8F10" + K16,
         "9000", ""},
        {"CNSCardCreateChalResDESKey", true, R::None,
         CALL(CNSCardCreateChalResDESKey(t, m, 0x06, 0x11, 0x22, kKey8, 8, kSm, kAc, sw)),
         "00DA016E 000035 83020006 8508 8311 8211 FFFF 2200 8609" + AC + "CB10" + SM16 + "8F08" + K8,
         "9000", ""},
        {"CNSCardChangeDESKey", true, R::None, CALL(CNSCardChangeDESKey(t, m, 0x05, kKey8, 8, sw)),
         "80242085 000008" + K8, "9000", ""},
        {"CNSCardCreatePrivateRSAModKey", true, R::None,
         CALL(CNSCardCreatePrivateRSAModKey(t, m, 0x01, 0x44, k01020304, 4, kSm, kAc, sw)),
         "00DA016E 000033 83022001 85082200440FFFFF0000 8609" + AC + "CB10" + SM16 + "8F0605000102 0304",
         "9000", ""},
        {"CNSCardCreatePrivateRSAExpKey", true, R::None,
         CALL(CNSCardCreatePrivateRSAExpKey(t, m, 0x01, 0x44, k01020304, 4, kSm, kAc, sw)),
         "00DA016E 000033 83022101 85080200440FFFFF0000 8609" + AC + "CB10" + SM16 + "8F0605000102 0304",
         "9000", ""},
        {"CNSCardCreatePublicRSAModKey", true, R::None,
         CALL(CNSCardCreatePublicRSAModKey(t, m, 0x01, 0x44, k01020304, 4, kSm, kAc, sw)),
         "00DA016E 000033 83022001 8508210F440FFFFF0000 8609" + AC + "CB10" + SM16 + "8F0605000102 0304",
         "9000", ""},
        {"CNSCardCreatePublicRSAExpKey", true, R::None,
         CALL(CNSCardCreatePublicRSAExpKey(t, m, 0x01, 0x44, k01020304, 4, kSm, kAc, sw)),
         "00DA016E 000033 83022101 8508010F440FFFFF0000 8609" + AC + "CB10" + SM16 + "8F0605000102 0304",
         "9000", ""},
        {"CNSCardChangePrivateRSAModKey", true, R::None,
         CALL(CNSCardChangePrivateRSAModKey(t, m, 0x01, k010203, 3, sw)),
         "90242081 000005 0400010203", "9000", ""},
        {"CNSCardChangePrivateRSAExpKey", true, R::None,
         CALL(CNSCardChangePrivateRSAExpKey(t, m, 0x01, k010203, 3, sw)),
         "90242181 000005 0400010203", "9000", ""},
        {"CNSCardChangePrivateRSAModKey2", true, R::None,
         CALL(CNSCardChangePrivateRSAModKey2(t, m, 0x02, nullptr, 0, k0102, 2, k0304, 2, k05, 1, sw)),
         "80252082 00000D E10B 91020102 92020304 900105", "9000", ""},
        {"CNSCardGenerateRSAKeyPair", true, R::None,
         CALL(CNSCardGenerateRSAKeyPair(t, m, 0x03, 0x0800, kExponent, 4, sw)),
         "00460000 000008 2003080000000020", "9000", ""},
        {"CNSCardRsaGetKeyData", true, R::Required, CALL(CNSCardRsaGetKeyData(t, m, 0x10, 0x01, out, len, sw)),
         "002A8A10 000000", "A1B2C3 9000", "A1B2C3"},
        {"CNSCardRSASign", true, R::Required, CALL(CNSCardRSASign(t, m, 0x12, k010203, 3, out, len, sw)),
         "002A9E9A 000003 010203 0000", "A1B2C3 9000", "A1B2C3"},
        {"CNSCardRSAEncrypt", true, R::Required, CALL(CNSCardRSAEncrypt(t, m, k0102, 2, out, len, sw)),
         "002A8680 000002 0102 0000", "00A1B2 9000", "A1B2"},
        {"CNSCardRSADecrypt", true, R::Required, CALL(CNSCardRSADecrypt(t, m, k0102, 2, out, len, sw)),
         "002A8086 000003 000102 0000", "A1B2 9000", "A1B2"},
        {"CNSCardRSADecryptSMKeys", true, R::None, CALL(CNSCardRSADecryptSMKeys(t, m, k0102, 2, sw)),
         "002AB886 000003 000102", "9000", ""},
        {"CNSCardCreateECCCurveDataFile", true, R::None,
         CALL(CNSCardCreateECCCurveDataFile(t, m, 0x01, k01, 1, k02, 1, k03, 1, k04, 1, k05, 1, kSm,
                                            kAc, sw)),
         "00DA016E 00003C 8302EC01 8508E000E200FFFF0000 8609" + AC + "CB10" + SM16 +
             "8F0F 900101 910102 920103 930104 950105",
         "9000", ""},
        {"CNSCardCreatePrivateECCKey", true, R::None,
         CALL(CNSCardCreatePrivateECCKey(t, m, 0x07, 0x33, 0x31, k010203, 3, 0x00, 0x01, kSm, kAc, sw)),
         "00DA016E 000037 83023107 8508E133E233FFFF0000 8609" + AC + "CB10" + SM16 +
             "8F0A 9603010203 890300EC01",
         "9000", ""},
        {"CNSCardCreatePublicECCKey", true, R::None,
         CALL(CNSCardCreatePublicECCKey(t, m, 0x08, 0x33, k0405, 2, 0x00, 0x01, kSm, kAc, sw)),
         "00DA016E 000036 83020008 8508E233E233FFFF0000 8609" + AC + "CB10" + SM16 +
             "8F09 97020405 890300EC01",
         "9000", ""},
        {"CNSCardChangePrivateECCKey", true, R::None,
         CALL(CNSCardChangePrivateECCKey(t, m, 0x04, k0102, 2, sw)), "90242004 000002 0102", "9000", ""},
        {"CNSCardChangePublicECCKey", true, R::None,
         CALL(CNSCardChangePublicECCKey(t, m, 0x04, k0102, 2, sw)), "90240004 000002 0102", "9000", ""},
        {"CNSCardGenerateECCKeyPair", true, R::None, CALL(CNSCardGenerateECCKeyPair(t, m, 0x05, sw)),
         "00460000 000004 20050000", "9000", ""},
        {"CNSCardECCGetKeyData", true, R::Required, CALL(CNSCardECCGetKeyData(t, m, 0x10, 0x00, out, len, sw)),
         "002A8B10 000000", "04A1B2 9000", "A1B2"},
        {"CNSCardECCGetSharedKey", true, R::Required,
         CALL(CNSCardECCGetSharedKey(t, m, k0102, 2, out, len, sw)), "002A8C98 000002 0102 0000",
         "00A1B2 9000", "A1B2"},
        {"CNSCardHashWithAlgorithm", true, R::Required,
         CALL(CNSCardHashWithAlgorithm(t, m, 0x04, k0102, 2, out, len, sw)),
         "80120480 000002 0102 0020", "A1B2 9000", "A1B2", 256, true},

        // ---- PINs, authentication, biometrics, SE, creation ----
        {"CNSCardVerifyPIN", true, R::None, CALL(CNSCardVerifyPIN(t, m, 0x01, kPin4, 4, true, sw)),
         "00200081 000008 31323334FFFFFFFF", "9000", ""},
        {"CNSCardChangePIN", true, R::None, CALL(CNSCardChangePIN(t, m, 0x01, kPin4, 4, false, sw)),
         "00240181 000004 31323334", "9000", ""},
        {"CNSCardChangePIN2", true, R::None,
         CALL(CNSCardChangePIN2(t, m, 0x01, kPin4, 4, kPin5, 5, true, sw)),
         "00240081 000010 31323334FFFFFFFF 3536373839FFFFFF", "9000", ""},
        {"CNSCardUnlockAndChangePIN", true, R::None,
         CALL(CNSCardUnlockAndChangePIN(t, m, 0x01, kPuk8, 8, kPin9999, 4, true, sw)),
         "002C0081 000010 3132333435363738 39393939FFFFFFFF", "9000", ""},
        {"CNSCardUnlockKey", true, R::None, CALL(CNSCardUnlockKey(t, m, 0x01, sw)), "002C0381", "9000", ""},
        {"CNSCardExternalAuthenticate", true, R::None,
         CALL(CNSCardExternalAuthenticate(t, m, 0x02, kKey8, 8, sw)), "00820082 000008" + K8, "9000", ""},
        {"CNSCardInternalAuthenticate", true, R::Required,
         CALL(CNSCardInternalAuthenticate(t, m, 0x03, kKey8, 8, k0102, 2, out, len, sw)),
         "00880003 00000A" + K8 + "0102", "A1B2C3 9000", "A1B2C3"},
        {"CNSCardCreatePIN", true, R::None,
         CALL(CNSCardCreatePIN(t, m, 0x01, 0x33, 0x44, kPin4, 4, 0x155, true, kSm, kAc, sw)),
         "00DA016E 000035 83020001 8508023387 33FFFF4455 8609" + AC + "CB10" + SM16 +
             "8F08 31323334FFFFFFFF",
         "9000", ""},
        {"CNSCardGetPublicBiometricData", true, R::Required,
         CALL(CNSCardGetPublicBiometricData(t, m, 0x23, out, len, sw)), "002A8C82 000003 8A0123 0000",
         "A1B2C3 9000", "B2C3"},
        {"CNSCardUseBiometricTicket", true, R::None,
         CALL(CNSCardUseBiometricTicket(t, m, 0x23, k010203, 3, sw)), "80200123 000003 010203", "9000", ""},
        {"CNSCardExtAuthBiometricTicket", true, R::None,
         CALL(CNSCardExtAuthBiometricTicket(t, m, 0x23, k010203, 3, sw)), "80200123 000003 010203", "9000",
         ""},
        {"CNSCardTestBiometricTicket", true, R::None,
         CALL(CNSCardTestBiometricTicket(t, m, 0x23, 0x03, k0102, 2, sw)), "80203423 000002 0102", "9000", ""},
        {"CNSCardVerifyBiometricWithTicket", true, R::Required,
         CALL(CNSCardVerifyBiometricWithTicket(t, m, 0x23, 0x03, k0102, 2, out, len, sw)),
         "80203223 000002 0102 0000", "A1B2C3 9000", "B2C3"},
        {"CNSCardDeleteBiometricFinger", true, R::None,
         CALL(CNSCardDeleteBiometricFinger(t, m, 0x23, 0x01, sw)), "80240023 00000B EA098A0101840081008200",
         "9000", ""},
        {"CNSCardChangeBiometricKey", true, R::None,
         CALL(CNSCardChangeBiometricKey(t, m, 0x23, 0x02, k4142, 2, nullptr, 0, nullptr, 0, sw)),
         "80240023 00000D EA0B8A0102 84024142 8100 8200", "9000", ""},
        {"CNSCardCreateBiometricKey", true, R::None,
         CALL(CNSCardCreateBiometricKey(t, m, 0x23, 0x44, k4142, 2, kSm, kAc, sw)),
         "00DA016E 000033 83020023 85080244EA44FFFF0000 8609" + AC + "CB10" + SM16 + "8F06 84024142 8100",
         "9000", ""},
        {"CNSCardCreateSE", true, R::None, CALL(CNSCardCreateSE(t, m, 0x01, kSix, kTwo, sw)),
         "00DA016D 00000F 830101 8F06010203040506 86020708", "9000", ""},
        {"CNSCardCreateEmptySE", true, R::None, CALL(CNSCardCreateEmptySE(t, m, 0x02, sw)),
         "00DA016D 00000F 830102 8F06000000000000 86020000", "9000", ""},
        {"CNSCardSetSEKey", true, R::None, CALL(CNSCardSetSEKey(t, m, 0x05, 0xB683, sw)),
         "0022F1B6 000003 830105", "9000", ""},
        {"CNSCardManageSE", true, R::None, CALL(CNSCardManageSE(t, m, 0x03, sw)), "0022F303", "9000", ""},
        {"CNSCardManageSM", true, R::None, CALL(CNSCardManageSM(t, m, k010203, 3, sw)),
         "00DA016F 000005 CB03010203", "9000", ""},
        {"CNSCardManageAC", true, R::None, CALL(CNSCardManageAC(t, m, nullptr, 0, kSm, kAc, sw)),
         "00DA016F 000025 CB18" + SM24 + "8609" + AC, "9000", ""},
        {"CNSCardManageACBSO", true, R::None, CALL(CNSCardManageACBSO(t, m, 0x10, 0x01, kSm, kAc, sw)),
         "00DA016E 000021 83021001 CB10" + SM16 + "8609" + AC, "9000", ""},
        {"CNSCardCreateLogicalObject", true, R::None,
         CALL(CNSCardCreateLogicalObject(t, m, 0x07, kEntries, kJoiners, 3, kSm, kAc, sw)),
         "00DA016E 000032 83020007 8508020F7F0FFFFF0000 8609" + AC + "CB10" + SM16 + "8F05 1112A113A2",
         "9000", ""},
        {"CNSCardCreateDF", true, R::None,
         CALL(CNSCardCreateDF(t, m, 0x5000, 0, 0x01, nullptr, 0, kSm, kAc, sw)),
         "00E00000 000037 6235 81020000 8203380000 83025000 850101 8609" + AC + "CB18" + SM24, "9000",
         ""},
        {"CNSCardCreateBinaryEF", true, R::None,
         CALL(CNSCardCreateBinaryEF(t, m, 0x5001, 0x0100, 0x01, kSm, kAc, sw)),
         "00E00000 000037 6235 80020100 8203010000 83025001 850101 8609" + AC + "CB18" + SM24, "9000",
         ""},
        {"CNSCardCreateRecordFile", true, R::None,
         CALL(CNSCardCreateRecordFile(t, m, 0x5002, 0x05, 0x0200, 0x20, 0x01, kSm, kAc, sw)),
         "00E00000 000037 6235 80020200 8203050020 83025002 850101 8609" + AC + "CB18" + SM24, "9000",
         ""},
    };
    // Several entries expect the reply trimmed. RSAEncrypt and ECCGetSharedKey drop a leading 00
    // (00A1B2 becomes A1B2), and ECCGetKeyData drops a leading 04. The two biometric reads drop
    // their first byte, and ReadRecordNext drops its first two.
    return calls;
}

}  // namespace

// Build runs only on the first call, and initialization of the function-local static is
// thread-safe. Later calls return the same vector, so references to it and its lambdas stay valid
// for the rest of the program.
const std::vector<CardCall>& AllCardCalls()
{
    static const std::vector<CardCall> calls = Build();
    return calls;
}

// Names come out in table order with adjacent repeats dropped, so the two neighbouring
// CNSCardReadRecord entries give one name. The same name placed apart in the table would be listed
// twice.
const std::vector<std::string>& ExportedCardFunctionNames()
{
    // The lambda runs once, during the first call, and reads AllCardCalls, building that table
    // first if needed.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const CardCall& c : AllCardCalls())
            if (out.empty() || out.back() != c.name)
                out.push_back(c.name);
        return out;
    }();
    return names;
}

}  // namespace cardcmd_test
