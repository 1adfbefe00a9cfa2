// Each command's known bytes, log line, table entry; each sender's reply, codes, refusals; the card takes them all.
#include <gtest/gtest.h>
#include <map>
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/CommandTable.h"
#include "cnslib/apdu/Commands.h"
#include "cnslib/transport/CardCommands.h"
#include "tests/apdu/apdu_bytes.h"
#include "tests/support/CardKit.h"
using namespace apdutest;
using namespace TestSupport;
using CNSLib::IFactory;
using I = CNSLib::CommandId;
namespace {
// No reply data; reply buffer and length required; both optional (the selections).
enum class ReplyKind { None, Required, Optional };
// One row of the table. The K macro fills the first five fields and the E macro the next three
// (name, reply, call); the rest are set by position or keep their defaults. A row with no E part
// has an empty name: its bytes and log line are still checked, but Functions() skips it, so it is
// never run as a sender.
struct Kat {
    // The operation is "get" plus the factory method's name. The className is compared with the
    // log line and with the class the simulated card reports receiving. The expected bytes are
    // both the factory's output and the sender's wire bytes.
    const char *operation, *className; I id; Builder build; Bytes expected;
    // The function sending the same command (none: no name), the card's reply (status word last), what it hands back.
    std::string name = ""; ReplyKind reply = ReplyKind::None;
    // The arguments are the talker, the mode, the status word, the reply buffer and the in/out
    // reply length, and the function returns the result code. A null call means the row only
    // checks bytes.
    std::function<int(void*, unsigned char, unsigned short*, unsigned char*, unsigned int*)> call = nullptr;
    // cardReply is scripted hex with the status word last. expectOut is what lands in the reply
    // buffer, which is not always the whole reply. For example, the RSAEncrypt row's "00A1B2 9000"
    // must give "A1B2", and the ReadRecordNext row's "77024142 9000" must give "4142".
    std::string cardReply = "", expectOut = "";
    // This value becomes the starting *len and sizes the buffer Invoke allocates. The two
    // challenge rows set it to 8, which matches the 8 bytes they ask for.
    unsigned int room = 256;  // the reply length passed in
    // This flag only changes the 6A82 check in EveryFunction. There the length must drop to 0
    // instead of staying at room, while the buffer's first byte must still be untouched.
    bool anyStatus = false;   // reply data copied whatever the status word
    // CNSCardEraseCard and QORCardGetChallenge take no mode and prepare nothing.
    bool hasMode() const { return name != "CNSCardEraseCard" && name != "QORCardGetChallenge"; }
};
// Arguments of the refusal rows.
unsigned char gAc[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, gSm[24], gData[4096] = {0x31, 0x32, 0x33, 0x34, 0x35}, gOut[4096];
// The refusal rows assign this inside the call, as in &(gOutLen = 256). Each row therefore sets
// its own length just before it runs. It is a global because the CASE lambdas capture nothing.
unsigned int gOutLen;
// The blocks a function carries (SM and access conditions, or the SE's 6 and 2 bytes), nulled by the block test.
int gNullBlocks = 0;
// Bit 0 of gNullBlocks nulls the first block. The global is read when the row's lambda runs, not
// when kRows is built, so one table serves both the normal calls and the null-block test.
unsigned char* B1(Bytes& b) { return gNullBlocks & 1 ? nullptr : b.data(); }
// Bit 1 nulls the second block. gNullBlocks values 1, 2 and 3 give first null, second null, and
// both null.
unsigned char* B2(Bytes& b) { return gNullBlocks & 2 ? nullptr : b.data(); }
// The class of a command is its id with "Apdu" appended.
#define K(op, id, args, bytes) "get" #op, #id "Apdu", I::id, [](IFactory& f) { return f.get##op args; }, bytes
// The macro stringizes fn into the name field, so the row's name is exactly the function name that
// carriers and sameBytesAs look up. The (void) casts on m, out and len let rows that ignore some
// of these compile without unused warnings. The comma expression returns the function's code.
#define E(fn, kind, args)                                                                                   \
    #fn, ReplyKind::kind, [](void* t, unsigned char m, unsigned short* sw, unsigned char* out, unsigned int* len) { \
        return (void)m, (void)out, (void)len, fn args; }
// Every factory operation, then argument variants: optional Le, empty and null fields (null sent as FF), long forms.
const std::vector<Kat> kRows = {
    {K(GetChallengeApdu, GetChallenge, (8), Hex("00 84 00 00 00 00 08")), E(QORCardGetChallenge, Required, (t, out, len, sw)), "0102030405060708 9000", "0102030405060708", 8, true},
    {K(CNSCardCreateBinaryEFApdu, CNSCreateBinaryEF, (0x1234, 0x0200, 0x55, P(sm24), P(ac)), Hex("00 E0 00 00 00 00 37 62 35 80 02 02 00 82 03 01 00 00 83 02 12 34 85 01 55 86 09") + ac + Hex("CB 18") + sm24), E(CNSCardCreateBinaryEF, None, (t, m, 0x1234, 0x0200, 0x55, B1(sm24), B2(ac), sw)), "9000", ""},
    {K(CNSCardCreateDFApdu, CNSCardCreateDF, (0x5000, 0, 0x11, nullptr, 0, P(sm24), P(ac)), Hex("00 E0 00 00 00 00 37 62 35 81 02 00 00 82 03 38 00 00 83 02 50 00 85 01 11 86 09") + ac + Hex("CB 18") + sm24), E(CNSCardCreateDF, None, (t, m, 0x5000, 0, 0x11, nullptr, 0, B1(sm24), B2(ac), sw)), "9000", ""},
    {K(CNSCardCreatePINApdu, CNSCardCreatePIN, (0x01, 0x03, 0x04, P(pin6), 6, 0x105, true, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 35 83 02 00 01 85 08 02 03 87 03 FF FF 04 05 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 08 31 32 33 34 35 36 FF FF")), E(CNSCardCreatePIN, None, (t, m, 0x01, 0x03, 0x04, P(pin6), 6, 0x105, true, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardCreateChalResDESKeyApdu, CNSCardCreateChalResDESKey, (0x02, 0x11, 0x22, P(key16), 16, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 3D 83 02 00 02 85 08 83 11 82 11 FF FF 22 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 10") + key16), E(CNSCardCreateChalResDESKey, None, (t, m, 0x02, 0x11, 0x22, P(key16), 16, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardCreateSMKeyApdu, CNSCardCreateSMKey, (0x03, 0x44, P(key16), 16, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 3D 83 02 10 03 85 08 87 0F 44 0F FF FF 00 00 CB 10") + sm16 + Hex("86 09") + ac + Hex("8F 10") + key16), E(CNSCardCreateSMKey, None, (t, m, 0x03, 0x44, P(key16), 16, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardCreateEmptySEApdu, CNSCardCreateEmptySE, (0x05), Hex("00 DA 01 6D 00 00 0F 83 01 05 8F 06 00 00 00 00 00 00 86 02 00 00")), E(CNSCardCreateEmptySE, None, (t, m, 0x05, sw)), "9000", ""},
    {K(CNSCardCreateSEApdu, CNSCardCreateSE, (0x06, P(six), P(seven8)), Hex("00 DA 01 6D 00 00 0F 83 01 06 8F 06 01 02 03 04 05 06 86 02 07 08")), E(CNSCardCreateSE, None, (t, m, 0x06, B1(six), B2(seven8), sw)), "9000", ""},
    {K(CNSCardChangePINApdu, CNSCardChangePIN, (0x01, P(pin4), 4, true), Hex("00 24 01 81 00 00 08 31 32 33 34 FF FF FF FF")), E(CNSCardChangePIN, None, (t, m, 0x01, P(pin4), 4, true, sw)), "9000", ""},
    {K(CNSCardChangePIN2Apdu, CNSCardChangePIN2, (0x02, P(pin5), 5, P(pin5b), 5, true), Hex("00 24 00 82 00 00 10 31 32 33 34 35 FF FF FF 36 37 38 39 30 FF FF FF")), E(CNSCardChangePIN2, None, (t, m, 0x02, P(pin5), 5, P(pin5b), 5, true, sw)), "9000", ""},
    {K(CNSCardUnlockAndChangePINApdu, CNSCardUnlockAndChangePIN, (0x03, P(puk8), 8, P(pin4), 4, false), Hex("00 2C 00 83 00 00 0C 38 37 36 35 34 33 32 31 31 32 33 34")), E(CNSCardUnlockAndChangePIN, None, (t, m, 0x03, P(puk8), 8, P(pin4), 4, false, sw)), "9000", ""},
    {K(CNSCardChangeDESKeyApdu, CNSCardChangeDESKey, (0x04, P(key16), 16), Hex("80 24 20 84 00 00 10") + key16), E(CNSCardChangeDESKey, None, (t, m, 0x04, P(key16), 16, sw)), "9000", ""},
    {K(CNSCardVerifyPINApdu, CNSCardVerifyPIN, (0x01, P(pin4), 4, true), Hex("00 20 00 81 00 00 08 31 32 33 34 FF FF FF FF")), E(CNSCardVerifyPIN, None, (t, m, 0x01, P(pin4), 4, true, sw)), "9000", ""},
    {K(CNSCardUnlockKeyApdu, CNSCardUnlockKey, (0x05), Hex("00 2C 03 85")), E(CNSCardUnlockKey, None, (t, m, 0x05, sw)), "9000", ""},
    {K(CNSCardExternalAuthenticateApdu, CNSCardExternalAuthenticate, (0x06, P(eight), 8), Hex("00 82 00 86 00 00 08") + eight), E(CNSCardExternalAuthenticate, None, (t, m, 0x06, P(eight), 8, sw)), "9000", ""},
    {K(CNSCardInternalAuthenticateApdu, CNSCardInternalAuthenticate, (0x07, P(challenge), 8, nullptr, 0), Hex("00 88 00 07 00 00 08") + challenge), E(CNSCardInternalAuthenticate, Required, (t, m, 0x07, P(challenge), 8, nullptr, 0, out, len, sw)), "A1B2C3 9000", "A1B2C3"},
    {K(CNSCardCreateRecordApdu, CNSCardCreateRecord, (0x2F02, 0x02, 0x0100, 0x20, 0x33, P(sm24), P(ac)), Hex("00 E0 00 00 00 00 37 62 35 80 02 01 00 82 03 02 00 20 83 02 2F 02 85 01 33 86 09") + ac + Hex("CB 18") + sm24), E(CNSCardCreateRecordFile, None, (t, m, 0x2F02, 0x02, 0x0100, 0x20, 0x33, B1(sm24), B2(ac), sw)), "9000", ""},
    {K(CNSCardCreateLogicalObjectApdu, CNSCardCreateLogicalObject, (0x09, P(entries), P(joiners), 3, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 32 83 02 00 09 85 08 02 0F 7F 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 05 11 12 A1 13 A2")), E(CNSCardCreateLogicalObject, None, (t, m, 0x09, P(entries), P(joiners), 3, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardCreatePrivateRSAModKeyApdu, CNSCardCreatePrivateRSAModKey, (0x10, 0x77, P(value128), 128, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 AF 83 02 20 10 85 08 22 00 77 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 82 81 00") + value128), E(CNSCardCreatePrivateRSAModKey, None, (t, m, 0x10, 0x77, P(value128), 128, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardCreatePrivateRSAExpKeyApdu, CNSCardCreatePrivateRSAExpKey, (0x11, 0x77, P(value128), 128, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 AF 83 02 21 11 85 08 02 00 77 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 82 81 00") + value128), E(CNSCardCreatePrivateRSAExpKey, None, (t, m, 0x11, 0x77, P(value128), 128, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardCreatePublicRSAModKeyApdu, CNSCardCreatePublicRSAModKey, (0x12, 0x77, P(value256), 256, P(sm16), P(ac)), Hex("00 DA 01 6E 00 01 31 83 02 20 12 85 08 21 0F 77 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F FF 01 02 01 00") + value256), E(CNSCardCreatePublicRSAModKey, None, (t, m, 0x12, 0x77, P(value256), 256, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardCreatePublicRSAExpKeyApdu, CNSCardCreatePublicRSAExpKey, (0x13, 0x77, P(exponent3), 3, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 32 83 02 21 13 85 08 01 0F 77 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 05 04 00 01 00 01")), E(CNSCardCreatePublicRSAExpKey, None, (t, m, 0x13, 0x77, P(exponent3), 3, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardChangePrivateRSAModKeyApdu, CNSCardChangePrivateRSAModKey, (0x14, P(value128), 128), Hex("90 24 20 94 00 00 82 81 00") + value128), E(CNSCardChangePrivateRSAModKey, None, (t, m, 0x14, P(value128), 128, sw)), "9000", ""},
    {K(CNSCardChangePrivateRSAExpKeyApdu, CNSCardChangePrivateRSAExpKey, (0x15, P(three), 3), Hex("90 24 21 95 00 00 05 04 00 01 02 03")), E(CNSCardChangePrivateRSAExpKey, None, (t, m, 0x15, P(three), 3, sw)), "9000", ""},
    {K(CNSCardChangePrivateRSAModKey2Apdu, CNSCardChangePrivateRSAModKey2, (0x16, P(value128), 128, nullptr, 0, nullptr, 0, nullptr, 0), Hex("80 25 20 96 00 00 84 E1 82 93 80") + value128), E(CNSCardChangePrivateRSAModKey2, None, (t, m, 0x16, P(value128), 128, nullptr, 0, nullptr, 0, nullptr, 0, sw)), "9000", ""},
    {K(CNSCardGenerateRSAKeyPairApdu, CNSCardGenerateRSAKeyPair, (0x17, 0x0800, P(exponent4), 4), Hex("00 46 00 00 00 00 08 20 17 08 00 00 00 00 20")), E(CNSCardGenerateRSAKeyPair, None, (t, m, 0x17, 0x0800, P(exponent4), 4, sw)), "9000", ""},
    {K(CNSCardCreateDESKeyApdu, CNSCardCreateDESKey, (0x18, P(key16), 16, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 3D 83 02 20 18 85 08 83 0F 03 00 FF FF 00 00 CB 10") + sm16 + Hex("86 09") + ac + Hex("8F 10") + key16), E(CNSCardCreateDESKey, None, (t, m, 0x18, P(key16), 16, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardManageACApdu, CNSCardManageAC, (P(nameABCD), 4, P(sm24), P(ac)), Hex("00 DA 01 6F 00 00 2B 84 04 41 42 43 44 CB 18") + sm24 + Hex("86 09") + ac), E(CNSCardManageAC, None, (t, m, P(nameABCD), 4, B1(sm24), B2(ac), sw)), "9000", ""},
    {K(CNSCardManageACBSOApdu, CNSCardManageACBSO, (0x30, 0x19, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 21 83 02 30 19 CB 10") + sm16 + Hex("86 09") + ac), E(CNSCardManageACBSO, None, (t, m, 0x30, 0x19, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardManageSMApdu, CNSCardManageSM, (P(three), 3), Hex("00 DA 01 6F 00 00 05 CB 03 01 02 03")), E(CNSCardManageSM, None, (t, m, P(three), 3, sw)), "9000", ""},
    {K(CNSCardManageSEApdu, CNSCardManageSE, (0x02), Hex("00 22 F3 02")), E(CNSCardManageSE, None, (t, m, 0x02, sw)), "9000", ""},
    {K(CNSCardSetSEKeyApdu, CNSCardSetSEKey, (0x1A, 0xB683), Hex("00 22 F1 B6 00 00 03 83 01 1A")), E(CNSCardSetSEKey, None, (t, m, 0x1A, 0xB683, sw)), "9000", ""},
    {K(CNSCardRSADecryptApdu, CNSCardRSADecrypt, (P(four), 4), Hex("00 2A 80 86 00 00 05 00 D0 D1 D2 D3 00 00")), E(CNSCardRSADecrypt, Required, (t, m, P(four), 4, out, len, sw)), "A1B2 9000", "A1B2"},
    {K(CNSCardRSADecryptSMkeysApdu, CNSCardRSADecryptSMKeys, (P(four), 4), Hex("00 2A B8 86 00 00 05 00 D0 D1 D2 D3")), E(CNSCardRSADecryptSMKeys, None, (t, m, P(four), 4, sw)), "9000", ""},
    {K(CNSCardRSAEncryptApdu, CNSCardRSAEncrypt, (P(four), 4), Hex("00 2A 86 80 00 00 04 D0 D1 D2 D3 00 00")), E(CNSCardRSAEncrypt, Required, (t, m, P(four), 4, out, len, sw)), "00A1B2 9000", "A1B2"},
    {K(CNSCardRSASignApdu, CNSCardRSASign, (0x99, P(hash20), 20), Hex("00 2A 9E 9A 00 00 14") + hash20 + Hex("00 00")), E(CNSCardRSASign, Required, (t, m, 0x99, P(hash20), 20, out, len, sw)), "A1B2C3 9000", "A1B2C3"},
    {K(CNSCardSelectMFApdu, CNSCardSelectMF, (), Hex("00 A4 00 00")), E(CNSCardSelectMF, None, (t, m, sw)), "9000", ""},
    {K(CNSCardSelectKeyApdu, CNSCardSelectKey, (0x1234), Hex("00 22 F1 81 00 00 04 83 02 12 34")), E(CNSCardSelectKey, None, (t, m, 0x1234, sw)), "9000", ""},
    {K(CNSCardSelectBSOApdu, CNSCardSelectBSO, (0x0A01, 4), Hex("00 A4 0A 00 00 00 02 0A 01 00 00")), E(CNSCardSelectBSO, Optional, (t, m, 0x0A01, out, len, sw)), "6F03820138 9000", "6F03820138"},
    {K(CNSCardSelectApdu, CNSCardSelect, (0x3F00, 4), Hex("00 A4 00 00 00 00 02 3F 00 00 00")), E(CNSCardSelect, Optional, (t, m, 0x3F00, out, len, sw)), "6F03820138 9000", "6F03820138"},
    {K(CNSCardSelectByNameApdu, CNSCardSelectByName, (P(name5), 5, 0), Hex("00 A4 04 00 00 00 05 A0 00 00 00 30"))},
    {K(CNSCardSelectByNameApdu, CNSCardSelectByName, (P(name5), 5, 4), Hex("00 A4 04 00 00 00 05 A0 00 00 00 30 00 00")), E(CNSCardSelectByName, Optional, (t, m, P(name5), 5, out, len, sw)), "6F03820138 9000", "6F03820138"},
    {K(CNSCardSelectWithPathApdu, CNSCardSelectWithPath, (P(path), 4, 4), Hex("00 A4 08 00 00 00 04 3F 00 50 00 00 00")), E(CNSCardSelectWithPath, Optional, (t, m, P(path), 4, out, len, sw)), "6F03820138 9000", "6F03820138"},
    {K(CNSCardSelectParentApdu, CNSCardSelectParent, (), Hex("00 A4 03 00")), E(CNSCardSelectParent, None, (t, m, sw)), "9000", ""},
    {K(CNSCardDeleteFileApdu, CNSCardDeleteFile, (0x2F01), Hex("00 E4 00 00 00 00 02 2F 01")), E(CNSCardDeleteFile, None, (t, m, 0x2F01, sw)), "9000", ""},
    {K(CNSCardDeleteBSOApdu, CNSCardDeleteBSO, (0x0A01), Hex("00 E4 0A 00 00 00 02 0A 01")), E(CNSCardDeleteBSO, None, (t, m, 0x0A01, sw)), "9000", ""},
    {K(CNSCardDeleteDFApdu, CNSCardDeleteDF, (P(three), 3), Hex("00 E4 04 00 00 00 03 01 02 03")), E(CNSCardDeleteDF, None, (t, m, P(three), 3, sw)), "9000", ""},
    {K(CNSCardUpdateBinaryApdu, CNSCardUpdateBinary, (1, 0x0010, P(three), 3), Hex("00 D6 00 10 00 00 03 01 02 03 00 02")), E(CNSCardUpdateBinary, None, (t, m, 1, 0x0010, P(three), 3, sw)), "9000", ""},
    {K(CNSCardReadBinaryApdu, CNSCardReadBinary, (0x0102, 0), Hex("00 B0 01 02 00 00 00")), E(CNSCardReadBinary, Required, (t, m, 0x0102, 0, out, len, sw)), "DEADBEEF 9000", "DEADBEEF"},
    {K(CNSCardReadRecordApdu, CNSCardReadRecord, (3, true, 0x20), Hex("00 B2 03 00 00 00 20")), E(CNSCardReadRecord, Required, (t, m, 3, true, 0x1E, out, len, sw)), "0303AABBCC 9000", "AABBCC"},
    {K(CNSCardReadRecordApdu, CNSCardReadRecord, (5, false, 0x16), Hex("00 B2 05 04 00 00 16")), E(CNSCardReadRecord, Required, (t, m, 5, false, 20, out, len, sw)), "01020304 9000", "01020304"},
    {K(CNSCardReadRecordNextApdu, CNSCardReadRecordNext, (0x77, 0x10), Hex("00 B2 00 02 00 00 10")), E(CNSCardReadRecordNext, Required, (t, m, 0x77, 0x10, out, len, sw)), "77024142 9000", "4142"},
    {K(CNSCardAppendTLVRecordApdu, CNSCardAppendTLVRecord, (0x5F, P(three), 3), Hex("00 E2 00 00 00 00 05 5F 03 01 02 03")), E(CNSCardAppendTLVRecord, None, (t, m, 0x5F, P(three), 3, sw)), "9000", ""},
    {K(CNSCardAppendRecordApdu, CNSCardAppendRecord, (P(three), 3), Hex("00 E2 00 00 00 00 03 01 02 03")), E(CNSCardAppendRecord, None, (t, m, P(three), 3, sw)), "9000", ""},
    {K(CNSCardUpdateRecordApdu, CNSCardUpdateRecord, (2, P(three), 3), Hex("00 DC 02 04 00 00 03 01 02 03")), E(CNSCardUpdateRecord, None, (t, m, 2, P(three), 3, sw)), "9000", ""},
    {K(CNSCardEraseRecordApdu, CNSCardEraseRecord, (4), Hex("00 0C 04 04")), E(CNSCardEraseRecord, None, (t, m, 4, sw)), "9000", ""},
    {K(CNSCardGetChallengeApdu, CNSCardGetChallenge, (8), Hex("00 84 00 00 00 00 08")), E(CNSCardGetChallenge, Required, (t, m, out, len, sw)), "0102030405060708 9000", "0102030405060708", 8},
    {K(CNSCardGetDataApdu, CNSCardGetData, (0x1281), Hex("00 CA 01 81 00 00 00")), E(CNSCardGetData, Required, (t, m, 0x1281, out, len, sw)), "010101 9000", "010101"},
    {K(CNSCardPutDataApdu, CNSCardPutData, (0x66, P(three), 3), Hex("00 DA 01 66 00 00 03 01 02 03")), E(CNSCardPutData, None, (t, m, 0x66, P(three), 3, sw)), "9000", ""},
    {K(CNSCardGetSerialNumberApdu, CNSCardGetSerialNumber, (), Hex("00 CA 01 81 00 00 00")), E(CNSCardGetSerialNumber, Required, (t, m, out, len, sw)), "5153494D 9000", "5153494D"},
    {K(CNSCardGetChildDFsApdu, CNSCardGetChildDFs, (0x05), Hex("80 16 00 05 00 00 00")), E(CNSCardGetChildDFs, Required, (t, m, 0x05, out, len, sw)), "1100 9000", "1100"},
    {K(CNSCardGetChildEFsApdu, CNSCardGetChildEFs, (0x06), Hex("80 16 01 06 00 00 00")), E(CNSCardGetChildEFs, Required, (t, m, 0x06, out, len, sw)), "10011002 9000", "10011002"},
    {K(CNSCardRsaGetKeyData, CNSCardRsaGetKeyData, (0x10, 1), Hex("00 2A 8A 10 00 00 00")), E(CNSCardRsaGetKeyData, Required, (t, m, 0x10, 1, out, len, sw)), "A1B2C3 9000", "A1B2C3"},
    {K(CardOSResetSecurityStatusApdu, CardOSResetSecurityStatus, (), Hex("80 EA 00 00")), E(CardOSResetSecurityStatus, None, (t, m, sw)), "9000", ""},
    {K(CNSCardClearSecurityStatusApdu, CNSCardClearSecurityStatus, (0x01, P(two), 2), Hex("80 28 01 00 00 00 02 01 02")), E(CNSCardClearSecurityStatus, None, (t, m, 0x01, P(two), 2, sw)), "9000", ""},
    {K(CNSCardGiveRandomApdu, CNSCardGiveRandom, (P(eight), 8), Hex("80 86 00 00 00 00 08") + eight), E(CNSCardGiveRandom, None, (t, m, P(eight), 8, sw)), "9000", ""},
    {K(CNSCardEraseCardApdu, CNSCardEraseCard, (), Hex("00 E4 00 00")), E(CNSCardEraseCard, None, (t, sw)), "9000", ""},
    {K(CNSCardActivateApdu, CNSCardActivate, (), Hex("00 44 00 00")), E(CNSCardActivate, None, (t, m, sw)), "9000", ""},
    {K(CNSCardDeactivateApdu, CNSCardDeactivate, (), Hex("00 04 00 00")), E(CNSCardDeactivate, None, (t, m, sw)), "9000", ""},
    {K(CNSCardHashWithAlgorithmApdu, CNSCardHashWithAlgorithm, (4, P(abc), 3), Hex("80 12 04 80 00 00 03 61 62 63 00 20")), E(CNSCardHashWithAlgorithm, Required, (t, m, 4, P(abc), 3, out, len, sw)), "A1B2 9000", "A1B2", 256, true},
    {K(CNSCardCreateECCCurveDataFileApdu, CNSCardCreateECCCurveDataFile, (0x22, P(two), 2, P(curve3), 1, nullptr, 0, P(curve4), 2, P(curve5), 1, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 3D 83 02 EC 22 85 08 E0 00 E2 00 FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 10 90 02 01 02 91 01 03 92 00 93 02 04 05 95 01 06")), E(CNSCardCreateECCCurveDataFile, None, (t, m, 0x22, P(two), 2, P(curve3), 1, nullptr, 0, P(curve4), 2, P(curve5), 1, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardCreatePublicECCKeyApdu, CNSCardCreatePublicECCKey, (0x23, 0x44, P(pubKey), 3, 0x01, 0x02, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 37 83 02 00 23 85 08 E2 44 E2 44 FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 0A 97 03 04 AA BB 89 03 01 EC 02")), E(CNSCardCreatePublicECCKey, None, (t, m, 0x23, 0x44, P(pubKey), 3, 0x01, 0x02, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardCreatePrivateECCKeyApdu, CNSCardCreatePrivateECCKey, (0x24, 0x44, 0x30, P(three), 3, 0x00, 0x01, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 37 83 02 30 24 85 08 E1 44 E2 44 FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 0A 96 03 01 02 03 89 03 00 EC 01")), E(CNSCardCreatePrivateECCKey, None, (t, m, 0x24, 0x44, 0x30, P(three), 3, 0x00, 0x01, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardChangePublicECCKeyApdu, CNSCardChangePublicECCKey, (0x25, P(three), 3), Hex("90 24 00 25 00 00 03 01 02 03")), E(CNSCardChangePublicECCKey, None, (t, m, 0x25, P(three), 3, sw)), "9000", ""},
    {K(CNSCardChangePrivateECCKeyApdu, CNSCardChangePrivateECCKey, (0x26, P(three), 3), Hex("90 24 20 26 00 00 03 01 02 03")), E(CNSCardChangePrivateECCKey, None, (t, m, 0x26, P(three), 3, sw)), "9000", ""},
    {K(CNSCardECCGetKeyDataApdu, CNSCardECCGetKeyData, (0x10, 0), Hex("00 2A 8B 10 00 00 00")), E(CNSCardECCGetKeyData, Required, (t, m, 0x10, 0, out, len, sw)), "04A1B2 9000", "A1B2"},
    {K(CNSCardECCGetSharedKeyApdu, CNSCardECCGetSharedKey, (P(three), 3), Hex("00 2A 8C 98 00 00 03 01 02 03 00 00")), E(CNSCardECCGetSharedKey, Required, (t, m, P(three), 3, out, len, sw)), "00A1B2 9000", "A1B2"},
    {K(CNSCardGenerateECCKeyPairApdu, CNSCardGenerateECCKeyPair, (0x28), Hex("00 46 00 00 00 00 04 20 28 00 00")), E(CNSCardGenerateECCKeyPair, None, (t, m, 0x28, sw)), "9000", ""},
    {K(CNSCardCreateBiometricKeyApdu, CNSCardCreateBiometricKey, (0x23, 0x55, P(nameAB), 2, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 33 83 02 00 23 85 08 02 55 EA 55 FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 06 84 02 41 42 81 00")), E(CNSCardCreateBiometricKey, None, (t, m, 0x23, 0x55, P(nameAB), 2, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardChangeBiometricKeyApdu, CNSCardChangeBiometricKey, (0x23, 0x02, P(nameAB), 2, nullptr, 0, nullptr, 0), Hex("80 24 00 23 00 00 0D EA 0B 8A 01 02 84 02 41 42 81 00 82 00")), E(CNSCardChangeBiometricKey, None, (t, m, 0x23, 0x02, P(nameAB), 2, nullptr, 0, nullptr, 0, sw)), "9000", ""},
    {K(CNSCardDeleteBiometricFingerApdu, CNSCardDeleteBiometricFinger, (0x23, 0x03), Hex("80 24 00 23 00 00 0B EA 09 8A 01 03 84 00 81 00 82 00")), E(CNSCardDeleteBiometricFinger, None, (t, m, 0x23, 0x03, sw)), "9000", ""},
    {K(CNSCardVerifyBiometricWithTicketApdu, CNSCardVerifyBiometricWithTicket, (0x23, 3, P(two), 2), Hex("80 20 32 23 00 00 02 01 02 00 00")), E(CNSCardVerifyBiometricWithTicket, Required, (t, m, 0x23, 3, P(two), 2, out, len, sw)), "A1B2C3 9000", "B2C3"},
    {K(CNSCardTestBiometricTicketApdu, CNSCardTestBiometricTicket, (0x23, 3, P(two), 2), Hex("80 20 34 23 00 00 02 01 02")), E(CNSCardTestBiometricTicket, None, (t, m, 0x23, 3, P(two), 2, sw)), "9000", ""},
    {K(CNSCardUseBiometricTicketApdu, CNSCardUseBiometricTicket, (0x23, P(two), 2), Hex("80 20 01 23 00 00 02 01 02")), E(CNSCardUseBiometricTicket, None, (t, m, 0x23, P(two), 2, sw)), "9000", ""},
    {K(CNSCardExtAuthBiometricTicketApdu, CNSCardUseBiometricTicket, (0x23, P(two), 2), Hex("80 20 01 23 00 00 02 01 02")), E(CNSCardExtAuthBiometricTicket, None, (t, m, 0x23, P(two), 2, sw)), "9000", ""},
    {K(CNSCardGetPublicBiometricDataApdu, CNSCardGetPublicBiometricData, (4), Hex("00 2A 8C 82 00 00 03 8A 01 04 00 00")), E(CNSCardGetPublicBiometricData, Required, (t, m, 4, out, len, sw)), "A1B2C3 9000", "B2C3"},
    {K(CNSCardCreateDESSMKeyApdu, CNSCardCreateDESSMKey, (0x29, 0x44, P(key16), 16, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 3D 83 02 10 29 85 08 87 0F 44 0F FF FF 00 00 CB 10") + sm16 + Hex("86 09") + ac + Hex("8F 10") + key16), E(CNSCardCreateDESSMKey, None, (t, m, 0x29, 0x44, P(key16), 16, B1(sm16), B2(ac), sw)), "9000", ""},
    {K(CNSCardSelectApdu, CNSCardSelect, (0x3F00, 0), Hex("00 A4 00 00 00 00 02 3F 00"))},
    {K(CNSCardSelectBSOApdu, CNSCardSelectBSO, (0x0A01, 3), Hex("00 A4 0A 00 00 00 02 0A 01"))},
    {K(CNSCardSelectByNameApdu, CNSCardSelectByName, (P(name5), 5, 4), Hex("00 A4 04 00 00 00 05 A0 00 00 00 30 00 00"))},
    {K(CNSCardUpdateBinaryApdu, CNSCardUpdateBinary, (0, 0x7FFF, P(two), 2), Hex("00 D6 7F FF 00 00 02 01 02"))},
    {K(CNSCardReadRecordApdu, CNSCardReadRecord, (3, false, 0x0100), Hex("00 B2 03 04 00 01 00"))},
    {K(CNSCardReadRecordNextApdu, CNSCardReadRecordNext, (0x00, 0x10), Hex("00 B2 00 02 00 00 10"))},
    {K(CNSCardDeleteFileApdu, CNSCardDeleteFile, (0), Hex("00 E4 00 00"))},
    {K(CNSCardDeleteDFApdu, CNSCardDeleteDF, (nullptr, 0), Hex("00 E4 00 00"))},
    {K(CNSCardDeleteDFApdu, CNSCardDeleteDF, (P(three), 0), Hex("00 E4 00 00"))},
    {K(CNSCardCreateDFApdu, CNSCardCreateDF, (0x5000, 0x1000, 0x11, nullptr, 0, P(sm24), P(ac)), Hex("00 E0 00 00 00 00 39 62 37 81 04 00 00 10 00 82 03 38 00 00 83 02 50 00 85 01 11 86 09") + ac + Hex("CB 18") + sm24)},
    {K(CNSCardCreateDFApdu, CNSCardCreateDF, (0x5000, 0x1000, 0x11, P(name5), 5, P(sm24), P(ac)), Hex("00 E0 00 00 00 00 40 62 3E 81 04 00 00 10 00 82 03 38 00 00 83 02 50 00 84 05 A0 00 00 00 30 85 01 11 86 09") + ac + Hex("CB 18") + sm24)},
    {K(CNSCardManageACApdu, CNSCardManageAC, (nullptr, 0, P(sm24), P(ac)), Hex("00 DA 01 6F 00 00 25 CB 18") + sm24 + Hex("86 09") + ac)},
    {K(CNSCardCreateLogicalObjectApdu, CNSCardCreateLogicalObject, (0x09, P(entries), nullptr, 1, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 2E 83 02 00 09 85 08 02 0F 7F 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 01 11"))},
    {K(CNSCardGiveRandomApdu, CNSCardGiveRandom, (nullptr, 0), Hex("80 86 00 00 00 00 00"))},
    {K(CNSCardPutDataApdu, CNSCardPutData, (0x66, nullptr, 0), Hex("00 DA 01 66 00 00 00"))},
    {K(CNSCardClearSecurityStatusApdu, CNSCardClearSecurityStatus, (0x02, nullptr, 2), Hex("80 28 02 00"))},
    {K(CNSCardGetChallengeApdu, CNSCardGetChallenge, (65536), Hex("00 84 00 00 00 00 00"))},
    {K(GetChallengeApdu, GetChallenge, (0), Hex("00 84 00 00 00 00 00"))},
    {K(CNSCardVerifyPINApdu, CNSCardVerifyPIN, (0x01, nullptr, 0, true), Hex("00 20 00 81"))},
    {K(CNSCardVerifyPINApdu, CNSCardVerifyPIN, (0x81, P(pin4), 4, false), Hex("00 20 00 81 00 00 04 31 32 33 34"))},
    {K(CNSCardChangePINApdu, CNSCardChangePIN, (0x01, P(pin4), 0, true), Hex("00 24 01 81"))},
    {K(CNSCardChangePIN2Apdu, CNSCardChangePIN2, (0x02, nullptr, 5, P(pin5b), 5, true), Hex("00 24 00 82 00 00 08 36 37 38 39 30 FF FF FF"))},
    {K(CNSCardChangePIN2Apdu, CNSCardChangePIN2, (0x02, nullptr, 0, nullptr, 0, true), Hex("00 24 00 82 00 00 00"))},
    {K(CNSCardUnlockAndChangePINApdu, CNSCardUnlockAndChangePIN, (0x03, P(puk8), 8, nullptr, 0, true), Hex("00 2C 00 83 00 00 08 38 37 36 35 34 33 32 31"))},
    {K(CNSCardHashWithAlgorithmApdu, CNSCardHashWithAlgorithm, (1, P(abc), 3), Hex("80 12 01 80 00 00 03 61 62 63 00 14"))},
    {K(CNSCardHashWithAlgorithmApdu, CNSCardHashWithAlgorithm, (5, P(abc), 3), Hex("80 12 05 80 00 00 03 61 62 63 00 14"))},
    {K(CNSCardHashWithAlgorithmApdu, CNSCardHashWithAlgorithm, (2, P(abc), 3), Hex("80 12 02 80 00 00 03 61 62 63 00 00"))},
    {K(CNSCardGenerateRSAKeyPairApdu, CNSCardGenerateRSAKeyPair, (0x17, 0x0400, P(exponent3), 3), Hex("00 46 00 00 00 00 06 20 17 04 00 00 00"))},
    {K(CNSCardCreatePublicRSAModKeyApdu, CNSCardCreatePublicRSAModKey, (0x12, 0x77, P(value128), 128, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 AF 83 02 20 12 85 08 21 0F 77 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 82 81 00") + value128)},
    {K(CNSCardCreatePrivateRSAExpKeyApdu, CNSCardCreatePrivateRSAExpKey, (0x11, 0x77, nullptr, 3, P(sm16), P(ac)), Hex("00 DA 01 6E 00 00 32 83 02 21 11 85 08 02 00 77 0F FF FF 00 00 86 09") + ac + Hex("CB 10") + sm16 + Hex("8F 05 04 00 FF FF FF"))},
    {K(CNSCardChangePrivateRSAModKey2Apdu, CNSCardChangePrivateRSAModKey2, (0x16, P(value256), 256, nullptr, 0, nullptr, 0, nullptr, 0), Hex("80 25 20 96 00 01 08 E1 FF 01 04 93 FF 01 00") + value256)},
    {K(CNSCardChangePrivateRSAModKey2Apdu, CNSCardChangePrivateRSAModKey2, (0x16, nullptr, 0, P(two), 2, nullptr, 3, P(three), 3), Hex("80 25 20 96 00 00 10 E1 0E 91 02 01 02 92 03 FF FF FF 90 03 01 02 03"))},
    {K(CNSCardRSASignApdu, CNSCardRSASign, (0x00, P(hash20), 20), Hex("00 2A 9E 9A 00 00 14") + hash20 + Hex("00 00"))},
    {K(CNSCardRSASignApdu, CNSCardRSASign, (0x00, nullptr, 0), Hex("00 2A 9E 9A 00 00 00"))},
    {K(CNSCardRSADecryptSMkeysApdu, CNSCardRSADecryptSMKeys, (nullptr, 4), Hex("00 2A B8 86 00 00 01 00"))},
    {K(CNSCardInternalAuthenticateApdu, CNSCardInternalAuthenticate, (0x07, P(challenge), 8, P(two), 2), Hex("00 88 00 07 00 00 0A") + challenge + Hex("01 02"))},
    {K(CNSCardInternalAuthenticateApdu, CNSCardInternalAuthenticate, (0x07, nullptr, 0, nullptr, 0), Hex("00 88 00 07"))},
    {K(CNSCardRsaGetKeyData, CNSCardRsaGetKeyData, (0x21, 0), Hex("00 2A 8B 21 00 00 00"))},
    {K(CNSCardTestBiometricTicketApdu, CNSCardTestBiometricTicket, (0x23, 15, P(two), 2), Hex("80 20 F4 23 00 00 02 01 02"))},
    {K(CNSCardDeleteBiometricFingerApdu, CNSCardDeleteBiometricFinger, (0x23, 10), Hex("80 24 00 23 00 00 0B EA 09 8A 01 0A 84 00 81 00 82 00"))},
    {K(CNSCardChangePublicECCKeyApdu, CNSCardChangePublicECCKey, (0x25, nullptr, 3), Hex("90 24 00 25"))},
};
#undef K
#undef E
// Log lines that are not the class name.
std::string expectedLogLine(const std::string& className)
{
    // The map is keyed by class name and built once. A class not listed here must log its own name
    // followed by CRLF.
    static const std::map<std::string, std::string> special = {
        {"CNSCardReadRecordNextApdu", "CNSCardReadRecordLastApdu\r\n"}, {"CNSCardCreateLogicalObjectApdu", "CNSCardCreateLogicalORTestObjectApdu\r\n"},
        {"GetChallengeApdu", "Get Challenge\r\n"}, {"CNSCardCreatePrivateECCKeyApdu", "Create Private ECC Key\r\n"},
        {"CNSCardCreatePublicECCKeyApdu", "Create Public ECC Key\r\n"}, {"CNSCardCreateECCCurveDataFileApdu", "Create ECC Curve Data Key\r\n"},
    };
    // For example, "CNSCardSelectMFApdu" gives "CNSCardSelectMFApdu\r\n", while "GetChallengeApdu"
    // gives "Get Challenge\r\n". count() is checked before at(), so an unknown name never throws.
    return special.count(className) ? special.at(className) : className + "\r\n";
}
// The result holds references into kRows, which is a namespace-scope constant, so they stay valid
// for the whole test run. reference_wrapper is used because a vector cannot hold plain references.
std::vector<std::reference_wrapper<const Kat>> Functions()
{
    std::vector<std::reference_wrapper<const Kat>> out;
    // Rows with no E part are left out here. These are the argument-variant rows near the end of
    // the table, such as the duplicate selections and the null or empty field forms.
    for (const Kat& row : kRows) if (!row.name.empty()) out.push_back(row);
    return out;
}
// The code, status word and length a call answers, the reply buffer (filled with EE first).
struct Outcome {
    // out is room+16 bytes of EE, so any write past the reported length shows up as a changed EE.
    // sw starts at 0x1234 so that a status word the call never touched can be told apart from one
    // it set.
    int rc; unsigned short sw; Bytes out; unsigned int len;
    // Packing the values into a tuple or pair lets one EXPECT_EQ compare the code, status word and
    // length together and print all of them on a mismatch.
    std::tuple<int, unsigned, unsigned> codes() const { return {rc, sw, len}; }
    std::pair<int, unsigned> rcSw() const { return {rc, sw}; }
};
// Runs a row's sender against a caller-supplied talker, so the caller can script failures or
// exceptions first. The mode defaults to 0, which is plain mode.
Outcome Invoke(const Kat& c, ScriptedTalker& talker, unsigned int room, unsigned char mode = 0)
{
    // The length starts at room, so a call that leaves the length alone still reads as room.
    Outcome o{0, 0x1234, Bytes(room + 16, 0xEE), room};
    // The comma operator stores rc before o is returned by value. Because of this, the Outcome
    // holds the code, status word, length and buffer as the call left them.
    return o.rc = c.call(&talker, mode, &o.sw, o.out.data(), &o.len), o;
}
// This overload uses a fresh talker scripted with one reply. The talker is local, but the Outcome
// is a copy, so nothing dangles.
Outcome Invoke(const Kat& c, const std::string& reply, unsigned int room)
{
    // A new talker per call keeps earlier requests and events from leaking into later checks.
    ScriptedTalker talker;
    return talker.answer(reply), Invoke(c, talker, room);
}
// A refusal before anything reaches the card (not even the preparation or the end of SM); the status word untouched.
void ExpectRefusedUnsent(const std::function<int(void*, unsigned short*)>& call, int code, const std::string& what)
{
    // The talker is checked afterwards for any event, so the call must not even end secure
    // messaging.
    ScriptedTalker talker;
    unsigned short sw = 0x1234;
    // Secure messaging is switched on before the talker is handed over. If the function ended it
    // as a first step, smOn would then read false. The comma expression passes the same talker
    // after setting the flag.
    EXPECT_EQ(code, call(&(talker.smOn = true, talker), &sw)) << what;
    // All three must hold together: nothing recorded, secure messaging still on, and the sentinel
    // status word untouched.
    EXPECT_TRUE(talker.events.empty() && talker.smOn && sw == 0x1234) << what;
}
}  // namespace

// For every row, including the variant rows with no sender, this test does four things. It builds
// the command through the factory singleton, sends it, and checks the single request's bytes. It
// checks the log line appended after a three-byte prefix. It checks the descriptor's id. Finally
// it checks that the expected bytes lead back to that id through the command table.
TEST(CommandKnownAnswers, BytesLogLinesAndDescriptors)
{
    // This set collects distinct ids. Repeated rows for the same command count once.
    std::set<I> ids;
    for (const Kat& row : kRows) {
        // The operation name identifies which row failed. Several rows share one, so it narrows
        // the search to that command's rows.
        SCOPED_TRACE(row.operation);
        ids.insert(row.id);
        // The builder calls the factory method with the row's arguments. A null result would mean
        // the factory refused those arguments.
        SmartPtr<CNSLib::IApdu> command = row.build(*IFactory::getInstance());
        ASSERT_NE(nullptr, command.GetPtr());
        ScriptedTalker talker;
        unsigned char log[128];
        // Logging starts at offset 3, so send must append its line after existing content and
        // advance the length. The first three bytes are never read.
        unsigned int length = 3;
        // The last argument is the log's capacity, 128 bytes. A zero return is required before any
        // further check.
        ASSERT_EQ(0, command->send(talker, log, &length, sizeof log));
        // Exactly one request must go out, and it must equal the expected bytes. A command that
        // sent extra or split requests would fail here.
        EXPECT_EQ(talker.requests, std::vector<Bytes>{row.expected});
        const std::string line = expectedLogLine(row.className);
        // The string is read from log+3 up to the first zero byte, so this also requires send to
        // terminate the line. The length must equal 3 plus the line's size.
        EXPECT_EQ(std::make_pair(size_t(length), std::string(reinterpret_cast<char*>(log) + 3)),
                  std::make_pair(3 + line.size(), line));
        // Only CommandApduBase exposes descriptor(), so the command must derive from it.
        auto* typed = dynamic_cast<CommandApduBase*>(command.GetPtr());
        ASSERT_NE(nullptr, typed);
        EXPECT_EQ(row.id, typed->descriptor().id);
        // The lookup runs from the wire bytes, not from the id, so a row whose header matches some
        // other table entry shows up as a mismatch.
        const Bytes& bytes = row.expected;  // leads back to the command
        const auto size = static_cast<unsigned int>(bytes.size());
        CNSLib::CommandFields fields;
        // Splitting yields CLA, INS, P1, P2 and whether a data field is present. Bytes that cannot
        // be split fail here.
        ASSERT_TRUE(CNSLib::splitCommand(bytes.data(), size, fields));
        // The lookup is made by header alone, and the row's id must be among the candidates. The
        // same header can belong to several commands, for example GET DATA and the serial number
        // read.
        EXPECT_EQ(1u, idsOf(CNSLib::findCommands(fields.cla, fields.ins, fields.p1, fields.p2)).count(row.id));
        // The same check is repeated with the whole byte string, which the table may narrow using
        // the body.
        EXPECT_EQ(1u, idsOf(CNSLib::findCommands(bytes.data(), size)).count(row.id));
        // A descriptor that allows no body must not match bytes that carry data.
        EXPECT_FALSE(CNSLib::commandDescriptor(row.id).body == CNSLib::BodyRule::None && fields.hasData);
    }
    // Because ids come from the enum and the set drops duplicates, adding a CommandId without any
    // row makes the sizes differ.
    EXPECT_EQ(static_cast<std::size_t>(I::Count), ids.size());  // every command has a row
}

// For each sender, this test checks the following, in order. Plain-mode wire bytes and the reply
// copy, including exact and one-short buffers. A card refusal. Null-argument codes. A failed
// transmission and a short reply. The mapping of thrown library errors. A throwing
// secure-messaging start. Acceptance by the simulated card. Finally, every reply-MAC mode in a
// session, plus a bare reply to a wrapped command.
TEST(CardCommandFrame, EveryFunction)
{
    // GET DATA of 00 CA 01 81 is the serial number's object; 00 2A 8B 10 reads an RSA part too.
    const std::map<std::string, std::string> sameBytesAs = {
        {"CNSCardGetChallenge", "GetChallengeApdu"}, {"CNSCardGetData", "CNSCardGetSerialNumberApdu"},
        {"CNSCardCreateDESSMKey", "CNSCardCreateSMKeyApdu"}, {"CNSCardAppendTLVRecord", "CNSCardAppendRecordApdu"},
        {"CNSCardDeleteBiometricFinger", "CNSCardChangeBiometricKeyApdu"}, {"CNSCardECCGetKeyData", "CNSCardRsaGetKeyDataApdu"}};
    // A reply MAC that does not verify is 38; a failed transmission thrown is not mapped here.
    const std::pair<std::function<void()>, int> errors[] = {
        {[] { throw CNSLib::ReaderNotOpenError(); }, 9}, {[] { throw CNSLib::SecureMessagingBufferTooSmallError(); }, 39},
        {[] { throw CNSLib::SecureMessagingError(); }, 38}, {[] { throw CNSLib::TransmitFailedError(); }, 1}, {[] { throw 7; }, 1}};
    // Each row with a sender is run once. ReadRecord has two such rows, which differ only in their
    // bytes.
    for (const Kat& c : Functions()) {
        // The first four bytes in hex are added to the trace so the two ReadRecord rows can be
        // told apart. They differ in P2, 00 versus 04.
        SCOPED_TRACE(c.name + " [" + ToHex(c.expected).substr(0, 8) + "]");
        // want is the expected buffer content, decoded once from expectOut. It can be empty for
        // functions that return no data.
        const Bytes want = Hex(c.expectOut);
        // Plain mode (secure messaging left on is ended first): wire bytes, reply, nothing written past it.
        ScriptedTalker talker;
        // Secure messaging is switched on first so that a function with a mode shows an "end"
        // event before its transmit.
        talker.smOn = true, talker.answer(c.cardReply);
        Outcome o = Invoke(c, talker, c.room);
        // In plain mode every row's reply ends in 9000. The call must return 0 and pass 9000
        // through.
        EXPECT_EQ(o.rcSw(), std::make_pair(0, 0x9000u));
        const std::string tx = "tx " + ToHex(c.expected);
        // The two functions without a mode never touch secure messaging, so their only event is
        // the transmit.
        EXPECT_EQ(talker.events, (c.hasMode() ? std::vector<std::string>{"end", tx} : std::vector<std::string>{tx}));
        if (c.reply != ReplyKind::None) {
            // One byte past the length is read and must still be EE. For the RSADecrypt row this
            // is "A1B2" with length 2, followed by "EE".
            EXPECT_EQ(ToHex(o.out.data(), o.len + 1), ToHex(want) + "EE");
            // Exactly fitting is accepted; one byte short is 27 with what fits, the length left as it was.
            o = Invoke(c, c.cardReply, static_cast<unsigned int>(want.size()));
            EXPECT_EQ(ToHex(o.out.data(), o.len), ToHex(want));
            // For a reply such as A1B2C3 the room here is 2. The expected result is code 27,
            // length still 2, and buffer A1B2 followed by EE: what fits is copied, and nothing
            // more.
            const unsigned int room = static_cast<unsigned int>(want.size() - 1);
            o = Invoke(c, c.cardReply, room);
            EXPECT_EQ(std::make_pair(o.rc, o.len), std::make_pair(27, room));
            EXPECT_EQ(ToHex(o.out.data(), room + 1), ToHex(want.data(), room) + "EE");
            // Records but by number need a header.
            EXPECT_TRUE((c.expected[1] == 0xB2 && c.expected[3] != 0x04) || Invoke(c, "9000", c.room).len == 0u);
        }
        // A refusal comes back in the status word with no reply copied.
        o = Invoke(c, "6A82", c.room);
        EXPECT_EQ(o.rcSw(), std::make_pair(0, 0x6A82u));
        // The length and first byte are packed into one number so both are compared in one check.
        // With room 256 the expectation is 256*256+0xEE. For an anyStatus row such as the 8-byte
        // challenge it is 0*256+0xEE.
        EXPECT_EQ(o.len * 256 + o.out[0], (c.anyStatus ? 0u : c.room) * 256 + 0xEE);
        // No talker: 16 before anything else; no status word or reply room: 17, nothing sent.
        unsigned char out[8];
        unsigned int len = 8;
        // With no talker the code is 16 even though every other pointer is null too. This shows
        // the talker is checked before anything else.
        EXPECT_EQ(c.call(nullptr, 0x0B, nullptr, nullptr, nullptr), 16);
        // A null status word gives 17 regardless of the reply kind.
        ExpectRefusedUnsent([&](void* t, unsigned short*) { return c.call(t, 0x0B, nullptr, out, &len); }, 17, "no sw");
        // Only functions whose reply is required refuse a null buffer or a null length. The
        // selections (Optional) are allowed to omit both.
        if (c.reply == ReplyKind::Required) {
            ExpectRefusedUnsent([&](void* t, unsigned short* sw) { return c.call(t, 0x0B, sw, nullptr, &len); }, 17, "no out");
            ExpectRefusedUnsent([&](void* t, unsigned short* sw) { return c.call(t, 0x0B, sw, out, nullptr); }, 17, "no len");
        }
        // A failed transmission is 18 (the status word as the preparation left it); no status word is 20.
        ScriptedTalker failing;
        // The talker is scripted to fail with this code on transmit.
        failing.fail(0x80100016);
        // For functions with a mode, the status word after a failed transmit is 9000, as left by
        // the preparation step. For the two functions without a mode it stays at the sentinel. In
        // both cases the length stays at room.
        EXPECT_EQ(Invoke(c, failing, c.room).codes(), std::make_tuple(18, c.hasMode() ? 0x9000u : 0x1234u, c.room));
        // A one-byte reply is too short to hold a status word, so the code is 20.
        EXPECT_EQ(Invoke(c, "90", c.room).rc, 20);
        // Each thrown error must map to its own code. A thrown int, which is not a library error,
        // maps to 1, the same as a failed transmit.
        for (const auto& e : errors) {
            ScriptedTalker raising;
            // The comma expression arms the talker to throw before passing it to Invoke.
            EXPECT_EQ(Invoke(c, (raising.raise(e.first), raising), c.room).rc, e.second);
        }
        // Mode 0x01 makes the function start secure messaging. A start that throws must give 38
        // before any request is sent.
        if (c.hasMode()) {  // also when the talker's secure-messaging start throws
            ScriptedTalker sm;
            sm.raiseOnStart = [] { throw CNSLib::SecureMessagingError(); };
            EXPECT_EQ(Invoke(c, sm, c.room, 0x01).rc, 38);
            EXPECT_TRUE(sm.requests.empty());
        }
        // The simulated card takes the command for the class it was built as (or the class sharing its bytes).
        CardKit k;
        unsigned short cardSw = 0;
        unsigned char cardOut[300];
        // The length is set to the row's room, because some functions require a reply buffer and a
        // length.
        unsigned int cardLength = c.room;
        EXPECT_EQ(0, c.call(k.t(), 0, &cardSw, cardOut, &cardLength));
        // Functions whose bytes equal another class's bytes are reported as that class. For
        // example, CNSCardGetData with 0x1281 sends the same bytes as the serial number read.
        EXPECT_EQ(sameBytesAs.count(c.name) ? sameBytesAs.at(c.name) : c.className, k.lastCommand());
        // The card must not answer with any of these three status words. They are printed in hex
        // on failure.
        EXPECT_TRUE(cardSw != 0x6D00 && cardSw != 0x6E00 && cardSw != 0x6A86) << std::hex << cardSw;
        // The session part needs a mode, so the two functions without one stop here.
        if (!c.hasMode()) continue;
        // In a session, under every mode asking a reply MAC, successes carry one; a wrapped command's success
        // stripped of it is refused, nothing taken from the reply.
        CardKit fresh;
        // The session is started once through the kit's API and then reused for all the modes
        // below.
        fresh.api().StartSecureMessaging();
        // Random bytes and file contents the card sends enciphered in a session, whatever the mode asks.
        const bool secret = c.name == "CNSCardGetChallenge" || c.name == "CNSCardReadBinary";
        for (unsigned char mode = secret ? 0x0C : 0x08; mode <= 0x0F; ++mode) {
            // Bit 0x04 of the mode decides whether the card enciphers its replies. The length is
            // reset on each pass because the previous call may have changed it.
            fresh.card().setSmEncryptReplies(mode & 0x04), cardLength = c.room;
            EXPECT_EQ(0, c.call(fresh.t(), mode, &cardSw, cardOut, &cardLength)) << int(mode);
        }
        // The bare-reply fault is armed. The length and first byte are reset so that a refused
        // reply can be shown to leave them untouched.
        fresh.card().injectFault(CardSim::Fault::bareReply()), cardLength = c.room, cardOut[0] = 0xEE;
        const int rc = c.call(fresh.t(), 0x0B, &cardSw, cardOut, &cardLength);
        // The fault is only used up when the command went out wrapped. If it is still pending, the
        // command travelled plain, and the unwrapped reply is accepted with code 0.
        const bool wrapped = fresh.card().pendingFaults() == 0;  // a case-1 command other than a PIN's travels plain
        // A wrapped command whose reply comes back without a MAC must return 38.
        EXPECT_EQ(rc, wrapped ? 38 : 0);
        // When the reply was refused, the length must still be room and the buffer's first byte
        // must still be EE.
        EXPECT_TRUE(!wrapped || (cardLength == c.room && cardOut[0] == 0xEE));
    }
}

// What a function cannot use safely is 17 with nothing sent; the factory's own refusals keep their codes.
TEST(CardCommandArguments, UnusableArgumentsAre17WithNothingSent)
{
// Each CASE is a captureless lambda, so it can only use globals such as gSm, gAc, gData, gOut and
// gOutLen. Each row gives a description, the expected code, and the call.
#define CASE(what, code, expr) {what, code, [](void* t, unsigned short* sw) -> int { return expr; }}
    // Five of the rows must give 17. The hash, PIN and expected-length rows keep the factory's own
    // codes: 22, 1 and 23. In every row, nothing may be sent and secure messaging must stay on.
    const struct { const char* what; int code; std::function<int(void*, unsigned short*)> call; } refusals[] = {
        CASE("null data with a length", 17, CNSCardUpdateBinary(t, 0x0B, 0, 0, nullptr, 4, sw)),
        CASE("null key with a length", 17, CNSCardCreateDESKey(t, 0x0B, 1, nullptr, 16, gSm, gAc, sw)),
        CASE("one-byte length of 256", 17, QORCardGetChallenge(t, gOut, &(gOutLen = 256), sw)),
        CASE("body of 2101", 17, CNSCardUpdateBinary(t, 0x0B, 0, 0, gData, 2101, sw)),
        CASE("FF filler of 2100", 17, CNSCardCreatePrivateRSAModKey(t, 0x0B, 1, 2, nullptr, 2100, gSm, gAc, sw)),
        CASE("hash without data", 22, CNSCardHashWithAlgorithm(t, 0, 1, nullptr, 20, gOut, &(gOutLen = 32), sw)),
        CASE("PIN longer than 16 bytes", 1, CNSCardVerifyPIN(t, 0, 1, gData, 17, false, sw)),
        CASE("expected length above 65536", 23, CNSCardGetChallenge(t, 0, gOut, &(gOutLen = 65537), sw)),
    };
#undef CASE
    // The description is passed along so a failing row can be identified.
    for (const auto& r : refusals) ExpectRefusedUnsent(r.call, r.code, r.what);
}

// A null condition or SE block is 17 before anything is sent; the same call with both blocks goes out.
TEST(CardCommandBlocks, NullBlockIs17WithNothingSent)
{
    // These are the functions that take two blocks: SM and access conditions, or the SE's two
    // blocks. The list is compared by name with the rows from Functions().
    const std::set<std::string> carriers = {"CNSCardCreateDESKey", "CNSCardCreateSMKey", "CNSCardCreateDESSMKey", "CNSCardCreateChalResDESKey",
        "CNSCardCreatePrivateRSAModKey", "CNSCardCreatePrivateRSAExpKey", "CNSCardCreatePublicRSAModKey", "CNSCardCreatePublicRSAExpKey",
        "CNSCardCreateECCCurveDataFile", "CNSCardCreatePrivateECCKey", "CNSCardCreatePublicECCKey", "CNSCardCreatePIN", "CNSCardCreateBiometricKey",
        "CNSCardCreateSE", "CNSCardManageAC", "CNSCardManageACBSO", "CNSCardCreateLogicalObject", "CNSCardCreateDF", "CNSCardCreateBinaryEF",
        "CNSCardCreateRecordFile"};
    // This counts the carriers actually found. If one is renamed or loses its E part, the final
    // check catches it.
    std::size_t seen = 0;
    unsigned char out[8];
    unsigned int len = 8;
    for (const Kat& c : Functions()) {
        if (!carriers.count(c.name)) continue;
        ++seen;
        // The blocks are nulled in turn: first only the first, then only the second, then both.
        // Each case must give 17 with nothing sent.
        for (gNullBlocks = 1; gNullBlocks <= 3; ++gNullBlocks)
            ExpectRefusedUnsent([&](void* t, unsigned short* sw) { return c.call(t, 0x0B, sw, out, &len); }, 17, c.name);
        // The global is reset before the positive call and before any later test reads the table.
        gNullBlocks = 0;
        ScriptedTalker talker;
        // Mode 0x0B with both blocks present must succeed against a plain scripted talker.
        EXPECT_EQ(0, Invoke(c, talker, c.room, 0x0B).rc) << c.name;
        EXPECT_EQ(3u, talker.requests.size()) << c.name;  // GET CHALLENGE, GIVE RANDOM, the command
    }
    EXPECT_EQ(carriers.size(), seen);
}

// The host random before a command whose reply has a MAC: from the kernel, not rand(), fresh each time, no zero byte.
TEST(CardCommandFrame, HostRandomAndCardRepliesOfTheWrongSize)
{
    // Collects each run's random as hex. Sixteen distinct values are required at the end.
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        // The seed is reset on every pass. If the random came from rand(), all 16 runs would
        // produce the same bytes and the set would hold just one.
        std::srand(1);  // what a time-seeded rand() would give two calls in one second
        ScriptedTalker talker;
        unsigned short sw = 0;
        // Mode 0x08 is enough to make SelectMF send a host random before the command.
        ASSERT_EQ(CNSCardSelectMF(&talker, 0x08, &sw), 0);
        ASSERT_EQ(talker.events.size(), 5u);  // end, GIVE RANDOM, random, start, SELECT
        // events[1] is "tx 80860000000008" followed by the random, 17 characters before it, so
        // substr(17) leaves the random alone.
        const std::string random = talker.events[1].substr(17);  // GIVE RANDOM, and the same to the talker
        // The GIVE RANDOM bytes and the random handed to the talker must be the same.
        EXPECT_EQ(talker.events[1] + talker.events[2], "tx 80860000000008" + random + "random " + random);
        // Each random byte must be non-zero.
        for (unsigned char b : Hex(random)) EXPECT_NE(b, 0) << random;
        seen.insert(random);
    }
    EXPECT_EQ(seen.size(), 16u);
    // A challenge longer than asked (the command it prepares is not sent); records too short for their header.
    using Fn = int (*)(void*, unsigned char*, unsigned int*, unsigned short*);
// A captureless lambda that ignores the buffer or length when a row's call does not use them.
#define CALL(expr) [](void* t, unsigned char* o, unsigned int* l, unsigned short* sw) { return (void)o, (void)l, expr; }
    // For each row: its name, the call, the card's scripted reply, the buffer content expected
    // afterwards, and the expected code.
    const struct { const char* name; Fn call; const char *cardReply, *written; int rc; } rows[] = {  // written: the buffer afterwards
        {"challenge of 9 for 8", CALL(QORCardGetChallenge(t, o, l, sw)), "01 02 03 04 05 06 07 08 09 9000", "01 02 03 04 05 06 07 08", 27},
        {"preparation challenge of 9", CALL(CNSCardSelectMF(t, 0x02, sw)), "01 02 03 04 05 06 07 08 09 9000", "", 27},
        {"record of one byte", CALL(CNSCardReadRecord(t, 0, 0x20, true, 3, o, l, sw)), "20 9000", "", 26},
        {"record of no byte", CALL(CNSCardReadRecord(t, 0, 0x20, true, 3, o, l, sw)), "9000", "", 26},
        {"next record of one byte", CALL(CNSCardReadRecordNext(t, 0, 0x01, 0x10, o, l, sw)), "01 9000", "", 26},
        {"next record of no byte", CALL(CNSCardReadRecordNext(t, 0, 0x01, 0x10, o, l, sw)), "9000", "", 26},
    };
#undef CALL
    // Each row runs against a fresh talker that has only that row's reply scripted.
    for (const auto& row : rows) {
        ScriptedTalker talker;
        talker.answer(row.cardReply);
        // want is padded with EE to the buffer's 16 bytes, so the whole buffer is compared and
        // bytes written past the expected content are caught.
        Bytes out(16, 0xEE), want = Hex(row.written);
        // The length must still be 8 after every failing row, including the over-long challenge
        // that stops after 8 bytes.
        unsigned int len = 8;  // left as it was
        unsigned short sw = 0;
        // Comparing the code and the length as a pair shows both values when a row fails.
        EXPECT_EQ((std::pair<int, unsigned>{row.call(&talker, out.data(), &len, &sw), len}), std::make_pair(row.rc, 8u))
            << row.name;
        want.resize(out.size(), 0xEE);
        EXPECT_EQ(SpacedHex(want), SpacedHex(out)) << row.name;
        // Exactly one request must go out and secure messaging must not be left on. For the
        // preparation row this means the command after the challenge is never sent.
        EXPECT_TRUE(talker.requests.size() == 1 && !talker.smOn) << row.name;
    }
}
