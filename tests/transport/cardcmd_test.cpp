// Every exported card-command function: the bytes the card receives (plain
// mode), the reply handed back, the code of each failure class, the arguments
// and blocks refused before anything is sent; and the simulated card, which
// must take each command for its class.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>

#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/CommandTable.h"
#include "cnslib/transport/CardCommands.h"
#include "tests/support/CardKit.h"
#include "tests/support/ScriptedTalker.h"

using namespace TestSupport;

namespace {

// No reply data; reply buffer and length required; both optional (the selections).
enum class ReplyKind { None, Required, Optional };

// One table row: a card-command function adapted to a common call shape, the hex it must put on
// the wire in plain mode, the card's scripted answer and the bytes the caller must get back.
// EveryFunction and FactoryCommandsAreTakenForTheirClass walk the same rows, so a new exported
// function needs a row here to be covered by both.
struct CardCall {
    std::string name;
    ReplyKind reply;
    // Common signature (talker, mode, status word, reply buffer, reply length); the E macro below
    // forwards to the real function and discards whichever of mode, buffer and length that
    // function does not take.
    std::function<int(void*, unsigned char, unsigned short*, unsigned char*, unsigned int*)> call;
    std::string wire, cardReply, expectOut;  // hex: sent in mode 0, answered (status word last), handed back
    // The two challenge rows set 8 because the expected length on the wire (000008) is taken from
    // it, and the argument test below shows QORCardGetChallenge refusing 256.
    unsigned int room = 256;  // the reply length passed in
    // Checked against a 6A82 answer: with it set the reply length comes back as 0, otherwise it
    // stays at room.
    bool anyStatus = false;   // reply data copied whatever the status word
    // CNSCardEraseCard and QORCardGetChallenge take no mode and prepare nothing.
    bool hasMode() const { return name != "CNSCardEraseCard" && name != "QORCardGetChallenge"; }
};

// Fixed bytes passed as argument blocks; the hex strings below spell the same bytes, so expected
// wire strings are built by concatenation.
unsigned char kAc[9] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
// Rows with CB10 send only the first 16 of these bytes (SM16), while CNSCardManageAC and the three
// file creations send all 24 (CB18 + SM24).
unsigned char kSm[24] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB,
                         0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
unsigned char kKey16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
unsigned char kKey8[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
unsigned char k112233[3] = {0x11, 0x22, 0x33}, k010203[3] = {1, 2, 3}, k01020304[4] = {1, 2, 3, 4};
unsigned char k0102[2] = {1, 2}, k0304[2] = {3, 4}, k0405[2] = {4, 5}, kAABB[2] = {0xAA, 0xBB}, k4142[2] = {0x41, 0x42};
unsigned char k01[1] = {1}, k02[1] = {2}, k03[1] = {3}, k04[1] = {4}, k05[1] = {5};
// kPath and kAid appear unchanged after the length field in the selection rows, e.g. 3F001100 for
// CNSCardSelectWithPath.
unsigned char kClassRef[4] = {0, 0, 1, 2}, kPath[4] = {0x3F, 0, 0x11, 0}, kAid[4] = {0xA0, 0, 0, 1};
// With the padding flag true a PIN goes out filled with FF to eight bytes (31323334 becomes
// 31323334FFFFFFFF in CNSCardVerifyPIN); with it false, as in CNSCardChangePIN, only its own four
// bytes are sent.
unsigned char kPin4[4] = {0x31, 0x32, 0x33, 0x34}, kPin5[5] = {0x35, 0x36, 0x37, 0x38, 0x39};
// The eight-byte PUK already fills its field and is sent as is, while 9999 is padded like the
// other PINs.
unsigned char kPuk8[8] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38}, kPin9999[4] = {0x39, 0x39, 0x39, 0x39};
// kSix and kTwo appear unchanged in the CNSCardCreateSE body as 8F06 010203040506 and 8602 0708.
unsigned char kExponent[4] = {1, 0, 1, 0}, kSix[6] = {1, 2, 3, 4, 5, 6}, kTwo[2] = {7, 8};
// With a count of 3, CNSCardCreateLogicalObject sends the five bytes 1112A113A2: all three entries
// and the first two joiners, so A3 never reaches the wire.
unsigned char kEntries[3] = {0x11, 0x12, 0x13}, kJoiners[3] = {0xA1, 0xA2, 0xA3};
// AC, SM16 and SM24 must stay equal to kAc and kSm byte for byte, or every wire string built from
// them fails.
const std::string AC = "A0A1A2A3A4A5A6A7A8", SM16 = "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF";
const std::string SM24 = SM16 + "D0D1D2D3D4D5D6D7";
const std::string K16 = "0102030405060708090A0B0C0D0E0F10", K8 = "1112131415161718";

// One entry per exported function (CNSCardReadRecord twice, by identifier and by number).
#define E(fn, kind, args)                                                                                   \
    #fn, ReplyKind::kind, [](void* t, unsigned char m, unsigned short* sw, unsigned char* out, unsigned int* len) { \
        (void)m, (void)out, (void)len;                                                                      \
        return fn args;                                                                                     \
    }
// Wire strings are grouped by spaces for reading and compared through Norm. Several rows hand back
// less than the card sent: CNSCardReadRecordNext drops the header 0102 of 01024142,
// CNSCardReadRecord by identifier drops 2003 of 2003AABBCC, and rows such as CNSCardRSAEncrypt,
// CNSCardECCGetKeyData and CNSCardGetPublicBiometricData drop the first reply byte.
const std::vector<CardCall> kCalls = {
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
    {E(CNSCardGetChallenge, Required, (t, m, out, len, sw)), "00840000 000008", "0102030405060708 9000", "0102030405060708", 8},
    {E(CNSCardEraseRecord, None, (t, m, 3, sw)), "000C0304", "9000", ""},
    {E(CNSCardUpdateRecord, None, (t, m, 2, k010203, 3, sw)), "00DC0204 000003 010203", "9000", ""},
    {E(CNSCardAppendTLVRecord, None, (t, m, 0x20, k4142, 2, sw)), "00E20000 000004 20024142", "9000", ""},
    {E(CNSCardAppendRecord, None, (t, m, k0102, 2, sw)), "00E20000 000002 0102", "9000", ""},
    {E(CNSCardReadRecordNext, Required, (t, m, 0x01, 0x10, out, len, sw)), "00B20002 000010", "01024142 9000", "4142"},
    {E(CNSCardReadRecord, Required, (t, m, 0x20, true, 3, out, len, sw)), "00B22000 000005", "2003AABBCC 9000", "AABBCC"},
    {E(CNSCardReadRecord, Required, (t, m, 5, false, 20, out, len, sw)), "00B20504 000016", "01020304 9000", "01020304"},
    {E(CNSCardReadBinary, Required, (t, m, 0x0102, 0x20, out, len, sw)), "00B00102 000020", "DEADBEEF 9000", "DEADBEEF"},
    {E(CNSCardUpdateBinary, None, (t, m, 1, 0x0005, k0102, 2, sw)), "00D60005 000002 0102 0002", "9000", ""},
    {E(CNSCardDeleteDF, None, (t, m, k4142, 2, sw)), "00E40400 000002 4142", "9000", ""},
    {E(CNSCardDeleteBSO, None, (t, m, 0x1234, sw)), "00E40A00 000002 1234", "9000", ""},
    {E(CNSCardDeleteFile, None, (t, m, 0x2F01, sw)), "00E40000 000002 2F01", "9000", ""},
    {E(CNSCardSelectParent, None, (t, m, sw)), "00A40300", "9000", ""},
    {E(CNSCardSelectWithPath, Optional, (t, m, kPath, 4, out, len, sw)), "00A40800 000004 3F001100 0000", "6F03820138 9000", "6F03820138"},
    {E(CNSCardSelectByName, Optional, (t, m, kAid, 4, out, len, sw)), "00A40400 000004 A0000001 0000", "6F03820138 9000", "6F03820138"},
    {E(CNSCardSelect, Optional, (t, m, 0x3F00, out, len, sw)), "00A40000 000002 3F00 0000", "6F03820138 9000", "6F03820138"},
    {E(CNSCardSelectBSO, Optional, (t, m, 0x1001, out, len, sw)), "00A40A00 000002 1001 0000", "6F03820138 9000", "6F03820138"},
    {E(CNSCardSelectKey, None, (t, m, 0x0102, sw)), "0022F181 000004 83020102", "9000", ""},
    {E(CNSCardSelectMF, None, (t, m, sw)), "00A40000", "9000", ""},
    {E(QORCardGetChallenge, Required, (t, out, len, sw)), "00840000 000008", "0102030405060708 9000", "0102030405060708", 8, true},
    {E(CNSCardCreateDESKey, None, (t, m, 0x05, kKey16, 16, kSm, kAc, sw)), "00DA016E 00003D 83022005 8508830F0300FFFF0000 CB10" + SM16 + "8609" + AC + "8F10" + K16, "9000", ""},
    {E(CNSCardCreateSMKey, None, (t, m, 0x14, 0x03, kKey16, 16, kSm, kAc, sw)), "00DA016E 00003D 83021014 8508870F030FFFFF0000 CB10" + SM16 + "8609" + AC + "8F10" + K16, "9000", ""},
    {E(CNSCardCreateDESSMKey, None, (t, m, 0x14, 0x03, kKey16, 16, kSm, kAc, sw)), "00DA016E 00003D 83021014 8508870F030FFFFF0000 CB10" + SM16 + "8609" + AC + "8F10" + K16, "9000", ""},
    {E(CNSCardCreateChalResDESKey, None, (t, m, 0x06, 0x11, 0x22, kKey8, 8, kSm, kAc, sw)), "00DA016E 000035 83020006 8508 8311 8211 FFFF 2200 8609" + AC + "CB10" + SM16 + "8F08" + K8, "9000", ""},
    {E(CNSCardChangeDESKey, None, (t, m, 0x05, kKey8, 8, sw)), "80242085 000008" + K8, "9000", ""},
    {E(CNSCardCreatePrivateRSAModKey, None, (t, m, 0x01, 0x44, k01020304, 4, kSm, kAc, sw)), "00DA016E 000033 83022001 85082200440FFFFF0000 8609" + AC + "CB10" + SM16 + "8F0605000102 0304", "9000", ""},
    {E(CNSCardCreatePrivateRSAExpKey, None, (t, m, 0x01, 0x44, k01020304, 4, kSm, kAc, sw)), "00DA016E 000033 83022101 85080200440FFFFF0000 8609" + AC + "CB10" + SM16 + "8F0605000102 0304", "9000", ""},
    {E(CNSCardCreatePublicRSAModKey, None, (t, m, 0x01, 0x44, k01020304, 4, kSm, kAc, sw)), "00DA016E 000033 83022001 8508210F440FFFFF0000 8609" + AC + "CB10" + SM16 + "8F0605000102 0304", "9000", ""},
    {E(CNSCardCreatePublicRSAExpKey, None, (t, m, 0x01, 0x44, k01020304, 4, kSm, kAc, sw)), "00DA016E 000033 83022101 8508010F440FFFFF0000 8609" + AC + "CB10" + SM16 + "8F0605000102 0304", "9000", ""},
    {E(CNSCardChangePrivateRSAModKey, None, (t, m, 0x01, k010203, 3, sw)), "90242081 000005 0400010203", "9000", ""},
    {E(CNSCardChangePrivateRSAExpKey, None, (t, m, 0x01, k010203, 3, sw)), "90242181 000005 0400010203", "9000", ""},
    {E(CNSCardChangePrivateRSAModKey2, None, (t, m, 0x02, nullptr, 0, k0102, 2, k0304, 2, k05, 1, sw)), "80252082 00000D E10B 91020102 92020304 900105", "9000", ""},
    {E(CNSCardGenerateRSAKeyPair, None, (t, m, 0x03, 0x0800, kExponent, 4, sw)), "00460000 000008 2003080000000020", "9000", ""},
    {E(CNSCardRsaGetKeyData, Required, (t, m, 0x10, 0x01, out, len, sw)), "002A8A10 000000", "A1B2C3 9000", "A1B2C3"},
    {E(CNSCardRSASign, Required, (t, m, 0x12, k010203, 3, out, len, sw)), "002A9E9A 000003 010203 0000", "A1B2C3 9000", "A1B2C3"},
    {E(CNSCardRSAEncrypt, Required, (t, m, k0102, 2, out, len, sw)), "002A8680 000002 0102 0000", "00A1B2 9000", "A1B2"},
    {E(CNSCardRSADecrypt, Required, (t, m, k0102, 2, out, len, sw)), "002A8086 000003 000102 0000", "A1B2 9000", "A1B2"},
    {E(CNSCardRSADecryptSMKeys, None, (t, m, k0102, 2, sw)), "002AB886 000003 000102", "9000", ""},
    {E(CNSCardCreateECCCurveDataFile, None, (t, m, 0x01, k01, 1, k02, 1, k03, 1, k04, 1, k05, 1, kSm, kAc, sw)), "00DA016E 00003C 8302EC01 8508E000E200FFFF0000 8609" + AC + "CB10" + SM16 + "8F0F 900101 910102 920103 930104 950105", "9000", ""},
    {E(CNSCardCreatePrivateECCKey, None, (t, m, 0x07, 0x33, 0x31, k010203, 3, 0x00, 0x01, kSm, kAc, sw)), "00DA016E 000037 83023107 8508E133E233FFFF0000 8609" + AC + "CB10" + SM16 + "8F0A 9603010203 890300EC01", "9000", ""},
    {E(CNSCardCreatePublicECCKey, None, (t, m, 0x08, 0x33, k0405, 2, 0x00, 0x01, kSm, kAc, sw)), "00DA016E 000036 83020008 8508E233E233FFFF0000 8609" + AC + "CB10" + SM16 + "8F09 97020405 890300EC01", "9000", ""},
    {E(CNSCardChangePrivateECCKey, None, (t, m, 0x04, k0102, 2, sw)), "90242004 000002 0102", "9000", ""},
    {E(CNSCardChangePublicECCKey, None, (t, m, 0x04, k0102, 2, sw)), "90240004 000002 0102", "9000", ""},
    {E(CNSCardGenerateECCKeyPair, None, (t, m, 0x05, sw)), "00460000 000004 20050000", "9000", ""},
    {E(CNSCardECCGetKeyData, Required, (t, m, 0x10, 0x00, out, len, sw)), "002A8B10 000000", "04A1B2 9000", "A1B2"},
    {E(CNSCardECCGetSharedKey, Required, (t, m, k0102, 2, out, len, sw)), "002A8C98 000002 0102 0000", "00A1B2 9000", "A1B2"},
    {E(CNSCardHashWithAlgorithm, Required, (t, m, 0x04, k0102, 2, out, len, sw)), "80120480 000002 0102 0020", "A1B2 9000", "A1B2", 256, true},
    {E(CNSCardVerifyPIN, None, (t, m, 0x01, kPin4, 4, true, sw)), "00200081 000008 31323334FFFFFFFF", "9000", ""},
    {E(CNSCardChangePIN, None, (t, m, 0x01, kPin4, 4, false, sw)), "00240181 000004 31323334", "9000", ""},
    {E(CNSCardChangePIN2, None, (t, m, 0x01, kPin4, 4, kPin5, 5, true, sw)), "00240081 000010 31323334FFFFFFFF 3536373839FFFFFF", "9000", ""},
    {E(CNSCardUnlockAndChangePIN, None, (t, m, 0x01, kPuk8, 8, kPin9999, 4, true, sw)), "002C0081 000010 3132333435363738 39393939FFFFFFFF", "9000", ""},
    {E(CNSCardUnlockKey, None, (t, m, 0x01, sw)), "002C0381", "9000", ""},
    {E(CNSCardExternalAuthenticate, None, (t, m, 0x02, kKey8, 8, sw)), "00820082 000008" + K8, "9000", ""},
    {E(CNSCardInternalAuthenticate, Required, (t, m, 0x03, kKey8, 8, k0102, 2, out, len, sw)), "00880003 00000A" + K8 + "0102", "A1B2C3 9000", "A1B2C3"},
    {E(CNSCardCreatePIN, None, (t, m, 0x01, 0x33, 0x44, kPin4, 4, 0x155, true, kSm, kAc, sw)), "00DA016E 000035 83020001 8508023387 33FFFF4455 8609" + AC + "CB10" + SM16 + "8F08 31323334FFFFFFFF", "9000", ""},
    {E(CNSCardGetPublicBiometricData, Required, (t, m, 0x23, out, len, sw)), "002A8C82 000003 8A0123 0000", "A1B2C3 9000", "B2C3"},
    {E(CNSCardUseBiometricTicket, None, (t, m, 0x23, k010203, 3, sw)), "80200123 000003 010203", "9000", ""},
    {E(CNSCardExtAuthBiometricTicket, None, (t, m, 0x23, k010203, 3, sw)), "80200123 000003 010203", "9000", ""},
    {E(CNSCardTestBiometricTicket, None, (t, m, 0x23, 0x03, k0102, 2, sw)), "80203423 000002 0102", "9000", ""},
    {E(CNSCardVerifyBiometricWithTicket, Required, (t, m, 0x23, 0x03, k0102, 2, out, len, sw)), "80203223 000002 0102 0000", "A1B2C3 9000", "B2C3"},
    {E(CNSCardDeleteBiometricFinger, None, (t, m, 0x23, 0x01, sw)), "80240023 00000B EA098A0101840081008200", "9000", ""},
    {E(CNSCardChangeBiometricKey, None, (t, m, 0x23, 0x02, k4142, 2, nullptr, 0, nullptr, 0, sw)), "80240023 00000D EA0B8A0102 84024142 8100 8200", "9000", ""},
    {E(CNSCardCreateBiometricKey, None, (t, m, 0x23, 0x44, k4142, 2, kSm, kAc, sw)), "00DA016E 000033 83020023 85080244EA44FFFF0000 8609" + AC + "CB10" + SM16 + "8F06 84024142 8100", "9000", ""},
    {E(CNSCardCreateSE, None, (t, m, 0x01, kSix, kTwo, sw)), "00DA016D 00000F 830101 8F06010203040506 86020708", "9000", ""},
    {E(CNSCardCreateEmptySE, None, (t, m, 0x02, sw)), "00DA016D 00000F 830102 8F06000000000000 86020000", "9000", ""},
    {E(CNSCardSetSEKey, None, (t, m, 0x05, 0xB683, sw)), "0022F1B6 000003 830105", "9000", ""},
    {E(CNSCardManageSE, None, (t, m, 0x03, sw)), "0022F303", "9000", ""},
    {E(CNSCardManageSM, None, (t, m, k010203, 3, sw)), "00DA016F 000005 CB03010203", "9000", ""},
    {E(CNSCardManageAC, None, (t, m, nullptr, 0, kSm, kAc, sw)), "00DA016F 000025 CB18" + SM24 + "8609" + AC, "9000", ""},
    {E(CNSCardManageACBSO, None, (t, m, 0x10, 0x01, kSm, kAc, sw)), "00DA016E 000021 83021001 CB10" + SM16 + "8609" + AC, "9000", ""},
    {E(CNSCardCreateLogicalObject, None, (t, m, 0x07, kEntries, kJoiners, 3, kSm, kAc, sw)), "00DA016E 000032 83020007 8508020F7F0FFFFF0000 8609" + AC + "CB10" + SM16 + "8F05 1112A113A2", "9000", ""},
    {E(CNSCardCreateDF, None, (t, m, 0x5000, 0, 0x01, nullptr, 0, kSm, kAc, sw)), "00E00000 000037 6235 81020000 8203380000 83025000 850101 8609" + AC + "CB18" + SM24, "9000", ""},
    {E(CNSCardCreateBinaryEF, None, (t, m, 0x5001, 0x0100, 0x01, kSm, kAc, sw)), "00E00000 000037 6235 80020100 8203010000 83025001 850101 8609" + AC + "CB18" + SM24, "9000", ""},
    {E(CNSCardCreateRecordFile, None, (t, m, 0x5002, 0x05, 0x0200, 0x20, 0x01, kSm, kAc, sw)), "00E00000 000037 6235 80020200 8203050020 83025002 850101 8609" + AC + "CB18" + SM24, "9000", ""},
};
#undef E

// What one call leaves behind, gathered so each check can compare return code, status word, buffer
// and length together.
struct Outcome {
    int rc;
    unsigned short sw = 0x1234;  // untouched
    Bytes out;                   // the reply buffer, filled with EE beforehand
    unsigned int len;
};

// Runs one row against the given talker with a buffer of room plus 16 bytes and the length set to
// room; mode defaults to 0, plain mode.
Outcome Invoke(const CardCall& c, ScriptedTalker& talker, unsigned int room, unsigned char mode = 0)
{
    Outcome o;
    // The 16 spare EE bytes past room let the hex comparisons catch a function that writes beyond
    // the length it reports or was given.
    o.out.assign(room + 16, 0xEE);
    o.len = room;
    o.rc = c.call(&talker, mode, &o.sw, o.out.data(), &o.len);
    return o;
}

// Shorthand for a fresh talker that answers the one scripted reply, in plain mode.
Outcome Invoke(const CardCall& c, const std::string& reply, unsigned int room)
{
    ScriptedTalker talker;
    talker.answer(reply);
    return Invoke(c, talker, room);
}

// A refusal before anything reaches the card: not even the preparation, nor
// the end of the secure messaging left on, and the status word untouched.
void ExpectRefusedUnsent(const std::function<int(void*, unsigned short*)>& call, int code, const std::string& what)
{
    // Secure messaging is set on beforehand so that a function ending it before refusing would be
    // caught, and the status word starts at a sentinel it must keep.
    ScriptedTalker talker;
    talker.smOn = true;
    unsigned short sw = 0x1234;
    EXPECT_EQ(code, call(&talker, &sw)) << what;
    EXPECT_TRUE(talker.events.empty() && talker.smOn && sw == 0x1234) << what;
}

}  // namespace

// For each row: plain-mode bytes and reply, exact and one-short reply room, a refusal status word,
// null arguments, a failed transmission, a missing status word, each library exception thrown by
// the talker, and a failing secure-messaging start.
TEST(CardCommandFrame, EveryFunction)
{
    // Names must be unique apart from CNSCardReadRecord, which has two rows; the count of 85
    // distinct names pins how many exported functions the table covers.
    std::set<std::string> names;
    for (const CardCall& c : kCalls)
        EXPECT_TRUE(names.insert(c.name).second || c.name == "CNSCardReadRecord");
    EXPECT_EQ(names.size(), 85u);
    // Each exception the talker can throw and the code the function must return for it; a
    // TransmitFailedError and a thrown int both end as 1.
    const std::pair<std::function<void()>, int> errors[] = {
        {[] { throw CNSLib::ReaderNotOpenError(); }, 9},
        {[] { throw CNSLib::NoStatusAvailableError(); }, 20},
        {[] { throw CNSLib::MissingParametersError(); }, 22},
        {[] { throw CNSLib::LeOutOfRangeError(); }, 23},
        {[] { throw CNSLib::SecureMessagingBufferTooSmallError(); }, 39},
        {[] { throw CNSLib::SecureMessagingError(); }, 38},  // a reply MAC that does not verify
        {[] { throw CNSLib::TransmitFailedError(); }, 1},  // not mapped here
        {[] { throw 7; }, 1},
    };
    for (const CardCall& c : kCalls) {
        // The first eight hex digits of the wire (class, instruction, P1, P2) tell the two
        // CNSCardReadRecord rows apart, 00B22000 against 00B20504.
        SCOPED_TRACE(c.name + " [" + c.wire.substr(0, 8) + "]");
        const Bytes want = Hex(c.expectOut);
        // Plain mode (secure messaging left on is ended first): wire bytes, reply, nothing written past it.
        ScriptedTalker talker;
        // Left on, secure messaging must be ended before a plain-mode command, seen as the "end"
        // event; the two functions without a mode prepare nothing, so for them only the
        // transmission is expected.
        talker.smOn = true;
        talker.answer(c.cardReply);
        Outcome o = Invoke(c, talker, c.room);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.sw, 0x9000);
        std::vector<std::string> expected = {"end", "tx " + Norm(c.wire)};
        if (!c.hasMode())
            expected.erase(expected.begin());
        EXPECT_EQ(talker.events, expected);
        if (c.reply != ReplyKind::None) {
            // Reading len + 1 bytes checks the reply and that the byte after it is still EE, e.g.
            // 10011002EE for CNSCardGetChildEFs.
            EXPECT_EQ(ToHex(o.out.data(), o.len + 1), ToHex(want) + "EE");
            // Exactly fitting is accepted; one byte short is 27 with what fits, the length left as it was.
            o = Invoke(c, c.cardReply, static_cast<unsigned int>(want.size()));
            // Room exactly equal to the reply must be accepted in full.
            EXPECT_EQ(ToHex(o.out.data(), o.len), ToHex(want));
            // One byte short must return 27 with what fits copied and len unchanged: for
            // CNSCardReadBinary's DEADBEEF a room of 3 leaves DEADBE followed by the untouched EE.
            const unsigned int room = static_cast<unsigned int>(want.size() - 1);
            o = Invoke(c, c.cardReply, room);
            EXPECT_EQ(o.rc, 27);
            EXPECT_EQ(o.len, room);
            EXPECT_EQ(ToHex(o.out.data(), room + 1), ToHex(want.data(), room) + "EE");
            // CNSCardReadRecordNext and CNSCardReadRecord by identifier (wire 00B22000) strip a
            // record header, and a bare 9000 is a code-26 case for them in CardReplyMends; every
            // other row must report an empty reply as length 0.
            if (c.name != "CNSCardReadRecordNext" && c.wire.rfind("00B22000", 0) != 0) {  // these need a header
                EXPECT_EQ(Invoke(c, "9000", c.room).len, 0u);
            }
        }
        // A refusal comes back in the status word with no reply copied.
        o = Invoke(c, "6A82", c.room);
        // A card refusal is not a function failure: rc stays 0 and the status word carries 6A82.
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.sw, 0x6A82);
        // Packs length and first buffer byte into one comparison: with room 256 and anyStatus
        // false the expected value is 256 * 256 + 0xEE, so nothing was copied and len was left
        // alone; anyStatus rows must report length 0 instead.
        EXPECT_EQ(o.len * 256 + o.out[0], (c.anyStatus ? 0u : c.room) * 256 + 0xEE);
        // No talker: 16 before anything else; no status word or reply room: 17, nothing sent.
        unsigned char out[8];
        unsigned int len = 8;
        // A null talker must win over every other null argument, so all of them are null here and
        // the result is still 16.
        EXPECT_EQ(c.call(nullptr, 0x0B, nullptr, nullptr, nullptr), 16);
        // Mode 0x0B would fetch a challenge and give a random first, so a nothing-sent refusal
        // here shows the status-word check runs before that preparation.
        ExpectRefusedUnsent([&](void* t, unsigned short*) { return c.call(t, 0x0B, nullptr, out, &len); }, 17, "no sw");
        // Only rows with required reply data refuse a null buffer or length; the selections take
        // both as optional.
        if (c.reply == ReplyKind::Required) {
            ExpectRefusedUnsent([&](void* t, unsigned short* sw) { return c.call(t, 0x0B, sw, nullptr, &len); }, 17, "no out");
            ExpectRefusedUnsent([&](void* t, unsigned short* sw) { return c.call(t, 0x0B, sw, out, nullptr); }, 17, "no len");
        }
        // A failed transmission is 18 (the status word as the preparation left it); no status word is 20.
        ScriptedTalker failing;
        // The talker is made to fail the transmission with this code; the function must turn that
        // into 18.
        failing.fail(0x80100016);
        o = Invoke(c, failing, c.room);
        EXPECT_EQ(o.rc, 18);
        // Rows with a mode carry 9000 from their preparation into a failed transmission; the two
        // without a mode leave the sentinel.
        EXPECT_EQ(o.sw, c.hasMode() ? 0x9000 : 0x1234);
        // The reply length is left at room on failure.
        EXPECT_EQ(o.len, c.room);
        // A one-byte answer holds no full status word, which must give 20.
        EXPECT_EQ(Invoke(c, "90", c.room).rc, 20);
        for (const auto& e : errors) {
            ScriptedTalker raising;
            raising.raise(e.first);
            EXPECT_EQ(Invoke(c, raising, c.room).rc, e.second);
        }
        // Mode 0x01 sets neither 0x02 (challenge fetched, as in CardReplyMends) nor 0x08 (random
        // given, as in HostRandomIsFreshAndNonZero), so no request precedes the start; an empty
        // request list shows the throw stopped the function before it sent anything.
        if (c.hasMode()) {  // also when the talker's secure-messaging start throws
            ScriptedTalker sm;
            sm.raiseOnStart = [] { throw CNSLib::SecureMessagingError(); };
            EXPECT_EQ(Invoke(c, sm, c.room, 0x01).rc, 38);
            EXPECT_TRUE(sm.requests.empty());
        }
    }
}

// The simulated card takes the command of every function for the class the
// module built it as, headers that several classes share included; where the
// bytes are those of another class's command too, for that one.
TEST(CardRecognition, FactoryCommandsAreTakenForTheirClass)
{
    // Functions built by a factory operation not named after them; the mapped name is used for the
    // lookup instead.
    const std::map<std::string, std::string> builtAs = {{"CNSCardCreateRecordFile", "CNSCardCreateRecord"},
                                                        {"CNSCardExtAuthBiometricTicket", "CNSCardUseBiometricTicket"},
                                                        {"QORCardGetChallenge", "GetChallenge"}};
    // Functions whose bytes equal another class's command, so the simulated card reports that
    // class; CNSCardCreateDESSMKey's row, for one, has exactly the wire of CNSCardCreateSMKey.
    const std::map<std::string, std::string> sameBytesAs = {
        {"CNSCardGetChallenge", "GetChallengeApdu"},
        {"CNSCardCreateDESSMKey", "CNSCardCreateSMKeyApdu"},
        {"CNSCardAppendTLVRecord", "CNSCardAppendRecordApdu"},
        {"CNSCardDeleteBiometricFinger", "CNSCardChangeBiometricKeyApdu"},
        {"CNSCardECCGetKeyData", "CNSCardRsaGetKeyDataApdu"}};  // 00 2A 8B 10: an RSA part read too
    // Lowercases through unsigned char, since std::tolower on a negative char is undefined.
    auto lower = [](std::string s) {
        for (char& ch : s)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    for (const CardCall& c : kCalls) {
        SCOPED_TRACE(c.name);
        // Lowercased "get" plus the name, e.g. getcnscardselectmf for CNSCardSelectMF; a table
        // entry matches with or without a trailing apdu.
        const std::string op = lower("get" + (builtAs.count(c.name) ? builtAs.at(c.name) : c.name));
        const CNSLib::CommandDescriptor* built = nullptr;
        // built keeps the last matching entry of the table, not the first.
        for (std::size_t i = 0; i < CNSLib::commandCount(); ++i) {
            const std::string factory = lower(CNSLib::commandTable()[i].factoryOperation);
            built = factory == op || factory == op + "apdu" ? &CNSLib::commandTable()[i] : built;
        }
        // Every function must be built by some table entry, or the class comparison below has
        // nothing to compare.
        ASSERT_NE(nullptr, built);
        CardKit k;
        unsigned short sw = 0;
        unsigned char out[300];
        unsigned int len = c.room;
        // Called in plain mode on the simulated card; the return code is not checked, only which
        // class the card took the command for and its status word.
        c.call(k.t(), 0, &sw, out, &len);
        EXPECT_EQ(sameBytesAs.count(c.name) ? sameBytesAs.at(c.name) : built->className, k.lastCommand());
        // 6D00, 6E00 and 6A86 are the ISO 7816 answers for an unsupported instruction, an
        // unsupported class and wrong P1-P2, so none may come back for a command the card
        // recognised.
        EXPECT_TRUE(sw != 0x6D00 && sw != 0x6E00 && sw != 0x6A86) << std::hex << sw;
    }
}

namespace {

// Shared by the argument and block tests; gData holds 4096 bytes, more than the largest length
// passed (2101), so a refused call could not read past it.
unsigned char gAc[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, gSm[24], gData[4096] = {0x31, 0x32, 0x33, 0x34, 0x35}, gOut[4096];
unsigned char gKey[256] = {0x11, 0x22, 0x33}, gEntries[8] = {1, 2}, gJoiners[4] = {0};
// Set inside the call expressions, as &(gOutLen = 256), so each row gives its own reply length in
// one line.
unsigned int gOutLen;

}  // namespace

// Every way to hand a function something it cannot use safely is answered
// 17 with nothing sent, whatever the mode; refusals of the command itself
// keep their codes.
TEST(CardCommandArguments, UnusableArgumentsAre17WithNothingSent)
{
// The expression becomes a lambda body with the talker as t and the status word as sw.
#define CASE(what, code, expr) {what, code, [](void* t, unsigned short* sw) -> int { return expr; }}
    // The first eight rows are argument faults answered 17; the last three are the command's own
    // refusals, 22, 1 and 23, which must also come before anything is sent.
    const struct { const char* what; int code; std::function<int(void*, unsigned short*)> call; } refusals[] = {
        CASE("null data with a length", 17, CNSCardUpdateBinary(t, 0x0B, 0, 0, nullptr, 4, sw)),
        CASE("null key with a length", 17, CNSCardCreateDESKey(t, 0x0B, 1, nullptr, 16, gSm, gAc, sw)),
        CASE("one-byte length of 256", 17, QORCardGetChallenge(t, gOut, &(gOutLen = 256), sw)),
        CASE("body of 2101", 17, CNSCardUpdateBinary(t, 0x0B, 0, 0, gData, 2101, sw)),
        CASE("authentication data of 2093", 17, CNSCardInternalAuthenticate(t, 0x0B, 1, gData, 8, gData, 2093, gOut, &(gOutLen = 64), sw)),
        CASE("biometric name of 33", 17, CNSCardCreateBiometricKey(t, 0x0B, 1, 2, gData, 33, gSm, gAc, sw)),
        CASE("DF name of 256", 17, CNSCardCreateDF(t, 0x0B, 0x5000, 0, 1, gData, 256, gSm, gAc, sw)),
        CASE("FF filler of 2100", 17, CNSCardCreatePrivateRSAModKey(t, 0x0B, 1, 2, nullptr, 2100, gSm, gAc, sw)),
        CASE("hash without data", 22, CNSCardHashWithAlgorithm(t, 0, 1, nullptr, 20, gOut, &(gOutLen = 32), sw)),
        CASE("PIN longer than 16 bytes", 1, CNSCardVerifyPIN(t, 0, 1, gData, 17, false, sw)),
        CASE("expected length above 65536", 23, CNSCardGetChallenge(t, 0, gOut, &(gOutLen = 65537), sw)),
    };
#undef CASE
    // Every row goes through ExpectRefusedUnsent, so each refusal must also keep secure messaging
    // on and the status word at 0x1234.
    for (const auto& r : refusals)
        ExpectRefusedUnsent(r.call, r.code, r.what);
}

// The access-condition, secure-messaging-condition and security-environment
// blocks are read whole by the commands that carry them: a null block is
// refused with 17 before anything is sent, and the same call with both
// blocks present goes out, so the refusal is the block's alone.
TEST(CardCommandBlocks, NullBlockIs17WithNothingSent)
{
    // first and second block: SM conditions and access conditions, or the security environment's 6 and 2 bytes
    using Call = std::function<int(void*, unsigned short*, unsigned char*, unsigned char*)>;
// #fn gives the label; a and b are substituted wherever the argument list places the two blocks.
#define ROW(fn, ...) {#fn, [](void* t, unsigned short* sw, unsigned char* a, unsigned char* b) -> int { return fn(__VA_ARGS__); }}
    // Twenty functions that take the two blocks, each with other arguments that let it succeed, so
    // only the block decides the outcome.
    const std::pair<const char*, Call> rows[] = {
        ROW(CNSCardCreateDESKey, t, 0x0B, 1, gKey, 16, a, b, sw),
        ROW(CNSCardCreateSMKey, t, 0x0B, 1, 2, gKey, 16, a, b, sw),
        ROW(CNSCardCreateDESSMKey, t, 0x0B, 1, 2, gKey, 16, a, b, sw),
        ROW(CNSCardCreateChalResDESKey, t, 0x0B, 1, 2, 3, gKey, 16, a, b, sw),
        ROW(CNSCardCreatePrivateRSAModKey, t, 0x0B, 1, 2, gKey, 128, a, b, sw),
        ROW(CNSCardCreatePrivateRSAExpKey, t, 0x0B, 1, 2, gKey, 128, a, b, sw),
        ROW(CNSCardCreatePublicRSAModKey, t, 0x0B, 1, 2, gKey, 128, a, b, sw),
        ROW(CNSCardCreatePublicRSAExpKey, t, 0x0B, 1, 2, gKey, 3, a, b, sw),
        ROW(CNSCardCreateECCCurveDataFile, t, 0x0B, 1, gKey, 32, gKey, 32, gKey, 32, gKey, 65, gKey, 32, a, b, sw),
        ROW(CNSCardCreatePrivateECCKey, t, 0x0B, 1, 2, 3, gKey, 32, 4, 5, a, b, sw),
        ROW(CNSCardCreatePublicECCKey, t, 0x0B, 1, 2, gKey, 65, 4, 5, a, b, sw),
        ROW(CNSCardCreatePIN, t, 0x0B, 0x10, 1, 2, gKey, 5, 3, true, a, b, sw),
        ROW(CNSCardCreateBiometricKey, t, 0x0B, 1, 2, gKey, 16, a, b, sw),
        ROW(CNSCardCreateSE, t, 0x0B, 1, a, b, sw),
        ROW(CNSCardManageAC, t, 0x0B, gKey, 2, a, b, sw),
        ROW(CNSCardManageACBSO, t, 0x0B, 1, 2, a, b, sw),
        ROW(CNSCardCreateLogicalObject, t, 0x0B, 1, gEntries, gJoiners, 2, a, b, sw),
        ROW(CNSCardCreateDF, t, 0x0B, 0x5000, 512, 1, gKey, 8, a, b, sw),
        ROW(CNSCardCreateBinaryEF, t, 0x0B, 0x5001, 64, 1, a, b, sw),
        ROW(CNSCardCreateRecordFile, t, 0x0B, 0x5002, 2, 64, 16, 1, a, b, sw),
    };
#undef ROW
    // Sized 24 and 9 like kSm and kAc, which also covers the 6- and 2-byte security-environment
    // blocks of CNSCardCreateSE.
    unsigned char first[24] = {0xA1, 0xA2}, second[9] = {0xB1, 0xB2};
    for (const auto& row : rows) {
        // Each block null alone and both null; all three must be refused.
        const struct { const char* which; unsigned char *a, *b; } nulls[] = {{"first", nullptr, second}, {"second", first, nullptr}, {"both", nullptr, nullptr}};
        for (const auto& n : nulls)
            ExpectRefusedUnsent([&](void* t, unsigned short* sw) { return row.second(t, sw, n.a, n.b); }, 17, std::string(row.first) + ", " + n.which + " block null");
        // Both present: prepared and sent (GET CHALLENGE, GIVE RANDOM, the command).
        ScriptedTalker talker;
        unsigned short sw = 0;
        // Mode 0x0B with both blocks present must succeed and send three requests, which shows the
        // refusals above came from the null block and not from the mode or the other arguments.
        EXPECT_EQ(0, row.second(&talker, &sw, first, second)) << row.first;
        EXPECT_EQ(3u, talker.requests.size()) << row.first;
    }
}

// The host random given to the card before a command whose reply carries a
// MAC: from the kernel generator, unaffected by the process's rand() state,
// fresh for every command, never a zero byte.
TEST(CardCommandSecureMessaging, HostRandomIsFreshAndNonZero)
{
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        // Reseeding identically each round means a random taken from rand() would repeat, and the
        // set could not reach 16.
        std::srand(1);  // what a time-seeded rand() would give two calls in one second
        ScriptedTalker talker;
        unsigned short sw = 0;
        // Mode 0x08 gives a random but fetches no challenge.
        ASSERT_EQ(CNSCardSelectMF(&talker, 0x08, &sw), 0);
        ASSERT_EQ(talker.events.size(), 5u);  // end, GIVE RANDOM, random, start, SELECT
        // "tx 80860000000008" is 17 characters, so the rest is the eight-byte random in hex.
        const std::string random = talker.events[1].substr(17);  // GIVE RANDOM, and the same to the talker
        // The random sent in GIVE RANDOM must be the one handed to the talker for checking the
        // reply.
        EXPECT_EQ(talker.events[1] + talker.events[2], "tx 80860000000008" + random + "random " + random);
        for (unsigned char b : Hex(random))
            EXPECT_NE(b, 0) << random;
        seen.insert(random);
    }
    // Sixteen rounds must give sixteen distinct randoms.
    EXPECT_EQ(seen.size(), 16u);
}

// Card replies of the wrong size: a challenge longer than asked (the command
// it prepares is then not sent), records too short for their header.
TEST(CardReplyMends, CardRepliesLongerOrShorterThanAllowed)
{
    using Fn = int (*)(void*, unsigned char*, unsigned int*, unsigned short*);
// Adapts each call to one function-pointer type; out and len are cast to void for calls that take
// neither.
#define CALL(expr) [](void* t, unsigned char* o, unsigned int* l, unsigned short* sw) { return (void)o, (void)l, expr; }
    // Oversized challenges give 27 and records shorter than their header give 26; the preparation
    // row uses mode 0x02, which fetches a challenge before SELECT.
    const struct { const char* name; Fn call; const char *cardReply, *written; int rc; } rows[] = {  // written: the buffer afterwards
        {"challenge of 9 for 8", CALL(QORCardGetChallenge(t, o, l, sw)), "01 02 03 04 05 06 07 08 09 9000", "01 02 03 04 05 06 07 08", 27},
        {"preparation challenge of 9", CALL(CNSCardSelectMF(t, 0x02, sw)), "01 02 03 04 05 06 07 08 09 9000", "", 27},
        {"record of one byte", CALL(CNSCardReadRecord(t, 0, 0x20, true, 3, o, l, sw)), "20 9000", "", 26},
        {"record of no byte", CALL(CNSCardReadRecord(t, 0, 0x20, true, 3, o, l, sw)), "9000", "", 26},
        {"next record of one byte", CALL(CNSCardReadRecordNext(t, 0, 0x01, 0x10, o, l, sw)), "01 9000", "", 26},
        {"next record of no byte", CALL(CNSCardReadRecordNext(t, 0, 0x01, 0x10, o, l, sw)), "9000", "", 26},
    };
#undef CALL
    for (const auto& row : rows) {
        ScriptedTalker talker;
        talker.answer(row.cardReply);
        // Sixteen bytes of EE against a room of 8; want is the expected buffer, padded with EE
        // below to the same size.
        Bytes out(16, 0xEE), want = Hex(row.written);
        // Room of 8: the challenge of 9 fills it and the ninth byte must not be written.
        unsigned int len = 8;
        unsigned short sw = 0;
        // The oversized challenge gives 27, the same code as the one-short room in EveryFunction.
        EXPECT_EQ(row.rc, row.call(&talker, out.data(), &len, &sw)) << row.name;
        EXPECT_EQ(8u, len) << row.name;  // left as it was
        want.resize(out.size(), 0xEE);
        EXPECT_EQ(SpacedHex(want), SpacedHex(out)) << row.name;
        // Only the first command is sent: after a bad challenge the prepared SELECT never goes
        // out.
        EXPECT_EQ(1u, talker.requests.size()) << row.name;
        // The failure leaves secure messaging not started.
        EXPECT_FALSE(talker.smOn) << row.name;
    }
}
