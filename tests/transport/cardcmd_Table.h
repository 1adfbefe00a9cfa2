// Every exported card-command function, called with fixed arguments, with
// the bytes the card must receive for them (plain mode) and a reply.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cnslib/transport/CardCommands.h"

namespace cardcmd_test {

// No reply data; reply buffer and length required; both optional (the selections).
enum class ReplyKind { None, Required, Optional };

// Describes one table row: the exported function's name, how the command treats reply data, a
// lambda calling it with fixed arguments, and the hex the card should receive, answer and have
// handed back. AllCardCalls below builds every row once through the E macro from the byte arrays
// in namespace table. hasMode singles out the two rows whose lambdas never pass m.
struct CardCall {
    // The exact identifier, produced by stringizing in E. hasMode compares against it, so renaming
    // either of its two functions changes that result.
    std::string name;
    // Required rows pass out and len through. Only the four selection rows use Optional.
    ReplyKind reply;
    // Parameters, in order: the handle t, the mode, the status-word output, the reply buffer, and
    // the reply length in and out. E's lambdas cast away whichever of m, out and len their call
    // does not use.
    std::function<int(void*, unsigned char, unsigned short*, unsigned char*, unsigned int*)> call;
    // In wire, the first four bytes are the header and the next three the data or reply length;
    // for example, 80860000 000003 112233 carries three data bytes.
    std::string wire, cardReply, expectOut;  // hex: sent in mode 0, answered (status word last), handed back
    // Only the two challenge rows lower it, to 8, matching the 000008 they expect in the length
    // field. HashWithAlgorithm passes 256 explicitly.
    unsigned int room = 256;  // the reply length passed in
    // Set only for QORCardGetChallenge and CNSCardHashWithAlgorithm.
    bool anyStatus = false;   // reply data copied whatever the status word
    // CNSCardEraseCard and QORCardGetChallenge take no mode and prepare nothing.
    bool hasMode() const { return name != "CNSCardEraseCard" && name != "QORCardGetChallenge"; }
};

namespace table {
// The fixed arguments for the rows below. The strings at the end of this namespace repeat the same
// bytes, so an edit to one must be mirrored in the other.
unsigned char kAc[9] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
// Key, biometric-key and ManageACBSO rows expect only the first 16 bytes (CB 10 + SM16). CreateDF,
// the two EF creations and ManageAC expect all 24 (CB 18 + SM24).
unsigned char kSm[24] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB,
                         0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
unsigned char kKey16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
unsigned char kKey8[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
// ChangePrivateRSAModKey and ChangePrivateRSAExpKey expect two bytes before these three, giving
// length 000005. UpdateRecord and the biometric ticket rows send the three bytes bare.
unsigned char k112233[3] = {0x11, 0x22, 0x33}, k010203[3] = {1, 2, 3}, k01020304[4] = {1, 2, 3, 4};
// AppendTLVRecord wraps k4142 as 20 02 4142, length 4. ChangeBiometricKey nests it in EA 0B, where
// 8A 01 02 + 84 02 4142 + 81 00 + 82 00 = 3 + 4 + 2 + 2 = 11, and 13 = 0x0D with the EA header.
// Each null, zero-length argument still yields an empty 81 or 82 TLV.
unsigned char k0102[2] = {1, 2}, k0304[2] = {3, 4}, k0405[2] = {4, 5}, kAABB[2] = {0xAA, 0xBB}, k4142[2] = {0x41, 0x42};
// CreateECCCurveDataFile turns each byte into a 3-byte TLV under tags 90, 91, 92, 93 and 95. That
// gives 8F 0F with 15 bytes and total data 4 + 10 + 11 + 18 + 17 = 60 = 0x3C.
unsigned char k01[1] = {1}, k02[1] = {2}, k03[1] = {3}, k04[1] = {4}, k05[1] = {5};
// Each selection row expects the data followed by 0000. ClearSecurityStatus sends kClassRef bare
// after 000004.
unsigned char kClassRef[4] = {0, 0, 1, 2}, kPath[4] = {0x3F, 0, 0x11, 0}, kAid[4] = {0xA0, 0, 0, 1};
// With true, VerifyPIN expects kPin4 plus four FF (length 8), and ChangePIN2 pads both PINs to 8,
// so 4 + 5 bytes become 0x10. ChangePIN with false sends the four bytes as they are.
unsigned char kPin4[4] = {0x31, 0x32, 0x33, 0x34}, kPin5[5] = {0x35, 0x36, 0x37, 0x38, 0x39};
// UnlockAndChangePIN expects the PUK unchanged and the new PIN padded to 8 bytes, 16 = 0x10 in
// all.
unsigned char kPuk8[8] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38}, kPin9999[4] = {0x39, 0x39, 0x39, 0x39};
// CreateSE expects 83 01 01, 8F 06 + kSix and 86 02 + kTwo, 3 + 8 + 4 = 15 = 0x0F bytes.
// CreateEmptySE expects the same length with zeros.
unsigned char kExponent[4] = {1, 0, 1, 0}, kSix[6] = {1, 2, 3, 4, 5, 6}, kTwo[2] = {7, 8};
// CreateLogicalObject expects 11 12 A1 13 A2 in 8F 05, making the data 4 + 10 + 11 + 18 + 7 = 50 =
// 0x32.
unsigned char kEntries[3] = {0x11, 0x12, 0x13}, kJoiners[3] = {0xA1, 0xA2, 0xA3};
const std::string AC = "A0A1A2A3A4A5A6A7A8", SM16 = "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF";
// SM16 followed by the last 8 bytes of kSm.
const std::string SM24 = SM16 + "D0D1D2D3D4D5D6D7";
const std::string K16 = "0102030405060708090A0B0C0D0E0F10", K8 = "1112131415161718";
}  // namespace table

// One entry per exported function (CNSCardReadRecord twice, by identifier and by number).
inline const std::vector<CardCall>& AllCardCalls()
{
    using namespace table;
// Expands to the first three initializers of a row; the row supplies the rest. #fn stringizes the
// function token into name. The parentheses around args let an argument list containing commas
// pass as one macro parameter.
#define E(fn, kind, args)                                                                                   \
    #fn, ReplyKind::kind, [](void* t, unsigned char m, unsigned short* sw, unsigned char* out, unsigned int* len) { \
        (void)m, (void)out, (void)len;                                                                      \
        return fn args;                                                                                     \
    }
    // Initialized once on first call. For example, CreateDF's length 0x37 = 55 is 62 35 plus 53
    // content bytes: 4 + 5 + 4 + 3 + 11 (86 09 + AC) + 26 (CB 18 + SM24).
    static const std::vector<CardCall> calls = {
    {E(CNSCardEraseCard, None, (t, sw)), "00E40000", "9000", ""},
    {E(CNSCardDeactivate, None, (t, m, sw)), "00040000", "9000", ""},
    {E(CNSCardActivate, None, (t, m, sw)), "00440000", "9000", ""},
    {E(CNSCardGiveRandom, None, (t, m, k112233, 3, sw)), "80860000 000003 112233", "9000", ""},
    {E(CNSCardClearSecurityStatus, None, (t, m, 0x01, kClassRef, 4, sw)), "80280100 000004 00000102", "9000", ""},
    {E(CardOSResetSecurityStatus, None, (t, m, sw)), "80EA0000", "9000", ""},
    {E(CNSCardGetChildEFs, Required, (t, m, 0x05, out, len, sw)), "80160105 000000", "10011002 9000", "10011002"},
    {E(CNSCardGetChildDFs, Required, (t, m, 0x05, out, len, sw)), "80160005 000000", "1100 9000", "1100"},
    {E(CNSCardGetSerialNumber, Required, (t, m, out, len, sw)), "00CA0181 000000", "5153494D 9000", "5153494D"},
    {E(CNSCardPutData, None, (t, m, 0x16, kAABB, 2, sw)), "00DA0116 000002 AABB", "9000", ""},
    {E(CNSCardGetData, Required, (t, m, 0x0118, out, len, sw)), "00CA0118 000000", "010101 9000", "010101"},
    {E(CNSCardGetChallenge, Required, (t, m, out, len, sw)), "00840000 000008", "0102030405060708 9000",
        "0102030405060708", 8},
    {E(CNSCardEraseRecord, None, (t, m, 3, sw)), "000C0304", "9000", ""},
    {E(CNSCardUpdateRecord, None, (t, m, 2, k010203, 3, sw)), "00DC0204 000003 010203", "9000", ""},
    {E(CNSCardAppendTLVRecord, None, (t, m, 0x20, k4142, 2, sw)), "00E20000 000004 20024142", "9000", ""},
    {E(CNSCardAppendRecord, None, (t, m, k0102, 2, sw)), "00E20000 000002 0102", "9000", ""},
    {E(CNSCardReadRecordNext, Required, (t, m, 0x01, 0x10, out, len, sw)), "00B20002 000010", "01024142 9000",
        "4142"},
    {E(CNSCardReadRecord, Required, (t, m, 0x20, true, 3, out, len, sw)), "00B22000 000005", "2003AABBCC 9000",
        "AABBCC"},
    {E(CNSCardReadRecord, Required, (t, m, 5, false, 20, out, len, sw)), "00B20504 000016", "01020304 9000",
        "01020304"},
    {E(CNSCardReadBinary, Required, (t, m, 0x0102, 0x20, out, len, sw)), "00B00102 000020", "DEADBEEF 9000",
        "DEADBEEF"},
    {E(CNSCardUpdateBinary, None, (t, m, 1, 0x0005, k0102, 2, sw)), "00D60005 000002 0102 0002", "9000", ""},
    {E(CNSCardDeleteDF, None, (t, m, k4142, 2, sw)), "00E40400 000002 4142", "9000", ""},
    {E(CNSCardDeleteBSO, None, (t, m, 0x1234, sw)), "00E40A00 000002 1234", "9000", ""},
    {E(CNSCardDeleteFile, None, (t, m, 0x2F01, sw)), "00E40000 000002 2F01", "9000", ""},
    {E(CNSCardSelectParent, None, (t, m, sw)), "00A40300", "9000", ""},
    {E(CNSCardSelectWithPath, Optional, (t, m, kPath, 4, out, len, sw)), "00A40800 000004 3F001100 0000",
        "6F03820138 9000", "6F03820138"},
    {E(CNSCardSelectByName, Optional, (t, m, kAid, 4, out, len, sw)), "00A40400 000004 A0000001 0000",
        "6F03820138 9000", "6F03820138"},
    {E(CNSCardSelect, Optional, (t, m, 0x3F00, out, len, sw)), "00A40000 000002 3F00 0000", "6F03820138 9000",
        "6F03820138"},
    {E(CNSCardSelectBSO, Optional, (t, m, 0x1001, out, len, sw)), "00A40A00 000002 1001 0000", "6F03820138 9000",
        "6F03820138"},
    {E(CNSCardSelectKey, None, (t, m, 0x0102, sw)), "0022F181 000004 83020102", "9000", ""},
    {E(CNSCardSelectMF, None, (t, m, sw)), "00A40000", "9000", ""},
    {E(QORCardGetChallenge, Required, (t, out, len, sw)), "00840000 000008", "0102030405060708 9000",
        "0102030405060708", 8, true}, 
    {E(CNSCardCreateDESKey, None, (t, m, 0x05, kKey16, 16, kSm, kAc, sw)),
        "00DA016E 00003D 83022005 8508830F0300FFFF0000 CB10" + SM16 + "8609" + AC + "8F10" + K16, "9000", ""},
    {E(CNSCardCreateSMKey, None, (t, m, 0x14, 0x03, kKey16, 16, kSm, kAc, sw)),
        "00DA016E 00003D 83021014 8508870F030FFFFF0000 CB10" + SM16 + "8609" + AC + "8F10" + K16, "9000", ""},
    {E(CNSCardCreateDESSMKey, None, (t, m, 0x14, 0x03, kKey16, 16, kSm, kAc, sw)),
        "00DA016E 00003D 83021014 8508870F030FFFFF0000 CB10" + SM16 + "8609" + AC + "8F10" + K16, "9000", ""},
    {E(CNSCardCreateChalResDESKey, None, (t, m, 0x06, 0x11, 0x22, kKey8, 8, kSm, kAc, sw)),
        "00DA016E 000035 83020006 8508 8311 8211 FFFF 2200 8609" + AC + "CB10" + SM16 + "8F08" + K8, "9000", ""},
    {E(CNSCardChangeDESKey, None, (t, m, 0x05, kKey8, 8, sw)), "80242085 000008" + K8, "9000", ""},
    {E(CNSCardCreatePrivateRSAModKey, None, (t, m, 0x01, 0x44, k01020304, 4, kSm, kAc, sw)),
        "00DA016E 000033 83022001 85082200440FFFFF0000 8609" + AC + "CB10" + SM16 + "8F0605000102 0304", "9000", ""},
    {E(CNSCardCreatePrivateRSAExpKey, None, (t, m, 0x01, 0x44, k01020304, 4, kSm, kAc, sw)),
        "00DA016E 000033 83022101 85080200440FFFFF0000 8609" + AC + "CB10" + SM16 + "8F0605000102 0304", "9000", ""},
    {E(CNSCardCreatePublicRSAModKey, None, (t, m, 0x01, 0x44, k01020304, 4, kSm, kAc, sw)),
        "00DA016E 000033 83022001 8508210F440FFFFF0000 8609" + AC + "CB10" + SM16 + "8F0605000102 0304", "9000", ""},
    {E(CNSCardCreatePublicRSAExpKey, None, (t, m, 0x01, 0x44, k01020304, 4, kSm, kAc, sw)),
        "00DA016E 000033 83022101 8508010F440FFFFF0000 8609" + AC + "CB10" + SM16 + "8F0605000102 0304", "9000", ""},
    {E(CNSCardChangePrivateRSAModKey, None, (t, m, 0x01, k010203, 3, sw)), "90242081 000005 0400010203", "9000", ""},
    {E(CNSCardChangePrivateRSAExpKey, None, (t, m, 0x01, k010203, 3, sw)), "90242181 000005 0400010203", "9000", ""},
    {E(CNSCardChangePrivateRSAModKey2, None, (t, m, 0x02, nullptr, 0, k0102, 2, k0304, 2, k05, 1, sw)),
        "80252082 00000D E10B 91020102 92020304 900105", "9000", ""},
    {E(CNSCardGenerateRSAKeyPair, None, (t, m, 0x03, 0x0800, kExponent, 4, sw)), "00460000 000008 2003080000000020",
        "9000", ""},
    {E(CNSCardRsaGetKeyData, Required, (t, m, 0x10, 0x01, out, len, sw)), "002A8A10 000000", "A1B2C3 9000", "A1B2C3"},
    {E(CNSCardRSASign, Required, (t, m, 0x12, k010203, 3, out, len, sw)), "002A9E9A 000003 010203 0000",
        "A1B2C3 9000", "A1B2C3"},
    {E(CNSCardRSAEncrypt, Required, (t, m, k0102, 2, out, len, sw)), "002A8680 000002 0102 0000", "00A1B2 9000",
        "A1B2"},
    {E(CNSCardRSADecrypt, Required, (t, m, k0102, 2, out, len, sw)), "002A8086 000003 000102 0000", "A1B2 9000",
        "A1B2"},
    {E(CNSCardRSADecryptSMKeys, None, (t, m, k0102, 2, sw)), "002AB886 000003 000102", "9000", ""},
    {E(CNSCardCreateECCCurveDataFile, None, (t, m, 0x01, k01, 1, k02, 1, k03, 1, k04, 1, k05, 1, kSm, kAc, sw)),
        "00DA016E 00003C 8302EC01 8508E000E200FFFF0000 8609" + AC + "CB10" + SM16 +
            "8F0F 900101 910102 920103 930104 950105",
        "9000", ""},
    {E(CNSCardCreatePrivateECCKey, None, (t, m, 0x07, 0x33, 0x31, k010203, 3, 0x00, 0x01, kSm, kAc, sw)),
        "00DA016E 000037 83023107 8508E133E233FFFF0000 8609" + AC + "CB10" + SM16 + "8F0A 9603010203 890300EC01",
        "9000", ""},
    {E(CNSCardCreatePublicECCKey, None, (t, m, 0x08, 0x33, k0405, 2, 0x00, 0x01, kSm, kAc, sw)),
        "00DA016E 000036 83020008 8508E233E233FFFF0000 8609" + AC + "CB10" + SM16 + "8F09 97020405 890300EC01",
        "9000", ""},
    {E(CNSCardChangePrivateECCKey, None, (t, m, 0x04, k0102, 2, sw)), "90242004 000002 0102", "9000", ""},
    {E(CNSCardChangePublicECCKey, None, (t, m, 0x04, k0102, 2, sw)), "90240004 000002 0102", "9000", ""},
    {E(CNSCardGenerateECCKeyPair, None, (t, m, 0x05, sw)), "00460000 000004 20050000", "9000", ""},
    {E(CNSCardECCGetKeyData, Required, (t, m, 0x10, 0x00, out, len, sw)), "002A8B10 000000", "04A1B2 9000", "A1B2"},
    {E(CNSCardECCGetSharedKey, Required, (t, m, k0102, 2, out, len, sw)), "002A8C98 000002 0102 0000", "00A1B2 9000",
        "A1B2"},
    {E(CNSCardHashWithAlgorithm, Required, (t, m, 0x04, k0102, 2, out, len, sw)), "80120480 000002 0102 0020",
        "A1B2 9000", "A1B2", 256, true}, 
    {E(CNSCardVerifyPIN, None, (t, m, 0x01, kPin4, 4, true, sw)), "00200081 000008 31323334FFFFFFFF", "9000", ""},
    {E(CNSCardChangePIN, None, (t, m, 0x01, kPin4, 4, false, sw)), "00240181 000004 31323334", "9000", ""},
    {E(CNSCardChangePIN2, None, (t, m, 0x01, kPin4, 4, kPin5, 5, true, sw)),
        "00240081 000010 31323334FFFFFFFF 3536373839FFFFFF", "9000", ""},
    {E(CNSCardUnlockAndChangePIN, None, (t, m, 0x01, kPuk8, 8, kPin9999, 4, true, sw)),
        "002C0081 000010 3132333435363738 39393939FFFFFFFF", "9000", ""},
    {E(CNSCardUnlockKey, None, (t, m, 0x01, sw)), "002C0381", "9000", ""},
    {E(CNSCardExternalAuthenticate, None, (t, m, 0x02, kKey8, 8, sw)), "00820082 000008" + K8, "9000", ""},
    {E(CNSCardInternalAuthenticate, Required, (t, m, 0x03, kKey8, 8, k0102, 2, out, len, sw)),
        "00880003 00000A" + K8 + "0102", "A1B2C3 9000", "A1B2C3"},
    {E(CNSCardCreatePIN, None, (t, m, 0x01, 0x33, 0x44, kPin4, 4, 0x155, true, kSm, kAc, sw)),
        "00DA016E 000035 83020001 8508023387 33FFFF4455 8609" + AC + "CB10" + SM16 + "8F08 31323334FFFFFFFF", "9000",
        ""},
    {E(CNSCardGetPublicBiometricData, Required, (t, m, 0x23, out, len, sw)), "002A8C82 000003 8A0123 0000",
        "A1B2C3 9000", "B2C3"},
    {E(CNSCardUseBiometricTicket, None, (t, m, 0x23, k010203, 3, sw)), "80200123 000003 010203", "9000", ""},
    {E(CNSCardExtAuthBiometricTicket, None, (t, m, 0x23, k010203, 3, sw)), "80200123 000003 010203", "9000", ""},
    {E(CNSCardTestBiometricTicket, None, (t, m, 0x23, 0x03, k0102, 2, sw)), "80203423 000002 0102", "9000", ""},
    {E(CNSCardVerifyBiometricWithTicket, Required, (t, m, 0x23, 0x03, k0102, 2, out, len, sw)),
        "80203223 000002 0102 0000", "A1B2C3 9000", "B2C3"},
    {E(CNSCardDeleteBiometricFinger, None, (t, m, 0x23, 0x01, sw)), "80240023 00000B EA098A0101840081008200", "9000",
        ""},
    {E(CNSCardChangeBiometricKey, None, (t, m, 0x23, 0x02, k4142, 2, nullptr, 0, nullptr, 0, sw)),
        "80240023 00000D EA0B8A0102 84024142 8100 8200", "9000", ""},
    {E(CNSCardCreateBiometricKey, None, (t, m, 0x23, 0x44, k4142, 2, kSm, kAc, sw)),
        "00DA016E 000033 83020023 85080244EA44FFFF0000 8609" + AC + "CB10" + SM16 + "8F06 84024142 8100", "9000", ""},
    {E(CNSCardCreateSE, None, (t, m, 0x01, kSix, kTwo, sw)), "00DA016D 00000F 830101 8F06010203040506 86020708",
        "9000", ""},
    {E(CNSCardCreateEmptySE, None, (t, m, 0x02, sw)), "00DA016D 00000F 830102 8F06000000000000 86020000", "9000", ""},
    {E(CNSCardSetSEKey, None, (t, m, 0x05, 0xB683, sw)), "0022F1B6 000003 830105", "9000", ""},
    {E(CNSCardManageSE, None, (t, m, 0x03, sw)), "0022F303", "9000", ""},
    {E(CNSCardManageSM, None, (t, m, k010203, 3, sw)), "00DA016F 000005 CB03010203", "9000", ""},
    {E(CNSCardManageAC, None, (t, m, nullptr, 0, kSm, kAc, sw)), "00DA016F 000025 CB18" + SM24 + "8609" + AC, "9000",
        ""},
    {E(CNSCardManageACBSO, None, (t, m, 0x10, 0x01, kSm, kAc, sw)),
        "00DA016E 000021 83021001 CB10" + SM16 + "8609" + AC, "9000", ""},
    {E(CNSCardCreateLogicalObject, None, (t, m, 0x07, kEntries, kJoiners, 3, kSm, kAc, sw)),
        "00DA016E 000032 83020007 8508020F7F0FFFFF0000 8609" + AC + "CB10" + SM16 + "8F05 1112A113A2", "9000", ""},
    {E(CNSCardCreateDF, None, (t, m, 0x5000, 0, 0x01, nullptr, 0, kSm, kAc, sw)),
        "00E00000 000037 6235 81020000 8203380000 83025000 850101 8609" + AC + "CB18" + SM24, "9000", ""},
    {E(CNSCardCreateBinaryEF, None, (t, m, 0x5001, 0x0100, 0x01, kSm, kAc, sw)),
        "00E00000 000037 6235 80020100 8203010000 83025001 850101 8609" + AC + "CB18" + SM24, "9000", ""},
    {E(CNSCardCreateRecordFile, None, (t, m, 0x5002, 0x05, 0x0200, 0x20, 0x01, kSm, kAc, sw)),
        "00E00000 000037 6235 80020200 8203050020 83025002 850101 8609" + AC + "CB18" + SM24, "9000", ""},
    };
#undef E
    // The same vector is returned on every call and lives for the whole program. E is undefined
    // before this point, so the macro does not reach code after this function.
    return calls;
}

}  // namespace cardcmd_test
