/*
 * Describes every card command as a constant descriptor and matches raw command bytes back to
 * those descriptors. Each descriptor holds the class and instruction bytes, rules for P1 and P2,
 * the data-field and Le rules, and how the body starts. Compile-time checks make the table hold
 * one entry per CommandId in id order, so a lookup by id is plain array indexing. Recognition has
 * two stages: splitCommand parses the short or extended length fields into CommandFields, then
 * findCommands filters descriptors by header rules, by whether a data field may or must be
 * present, and by bodyMatches against the body prefix. Several descriptors can survive, and they
 * are returned in table order.
 */
#include "cnslib/apdu/CommandTable.h"

#include <cctype>

namespace CNSLib {

namespace {

// A full FF mask means every bit must equal value, so build ignores its argument and matches
// accepts only that one byte.
constexpr ByteRule fixed(unsigned char value)
{
    return ByteRule{0xFF, value};
}
constexpr ByteRule kArg{0x00, 0x00};       // the whole byte is an argument
// For example, build(0x03) yields 0x83, and matches accepts any byte from 80 to FF.
constexpr ByteRule kRef80{0x80, 0x80};     // key reference with bit 7 set
// For example, build(0x9A) yields 0x1A, because bit 7 is forced to zero; matches accepts 00 to 7F.
constexpr ByteRule kBit7Clear{0x80, 0x00}; // an offset's high byte (0..7F)

using B = BodyRule;
using L = LeRule;

// Expands to the first three fields of a descriptor (id, className, factoryOperation) so each
// entry names its command once; it is undefined again right after the table.
#define CMD(id, cls, op) CommandId::id, cls, op

// Entries must follow CommandId order exactly, which is checked below. After the three CMD fields
// come logLine, cla, ins, p1, p2, body, assembled, le and bodyPrefix. The irregular masks work bit
// by bit: {FB,00} leaves only bit 2 free, so it accepts 00 or 04; {FE,8A} accepts 8A or 8B;
// {0F,02} fixes the low nibble to 2 and takes the high nibble from the argument, so finger 3
// (argument 0x30) builds 0x32. Many entries share one header, such as 00 DA 01 6E, and only their
// bodyPrefix separates them.
constexpr CommandDescriptor kCommands[] = {
    {CMD(GetChallenge, "GetChallengeApdu", "getGetChallengeApdu"), "Get Challenge\r\n",
     0x00, 0x84, fixed(0x00), fixed(0x00), B::None, false, L::Length, ""},
    {CMD(CNSCreateBinaryEF, "CNSCreateBinaryEFApdu", "getCNSCardCreateBinaryEFApdu"),
     "CNSCreateBinaryEFApdu\r\n", 0x00, 0xE0, fixed(0x00), fixed(0x00), B::Always, true, L::None,
     "62 35 80 02 ?? ?? 82 03 01 00 00 83 02 ?? ?? 85 01 ?? 86 09"},
    {CMD(CNSCardCreateDF, "CNSCardCreateDFApdu", "getCNSCardCreateDFApdu"),
     "CNSCardCreateDFApdu\r\n", 0x00, 0xE0, fixed(0x00), fixed(0x00), B::Always, true, L::None,
     "62 ?? 81"},
    {CMD(CNSCardCreatePIN, "CNSCardCreatePINApdu", "getCNSCardCreatePINApdu"),
     "CNSCardCreatePINApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always, true, L::None,
     "83 02 00 ?? 85 08 02 ?? 87 ?? FF FF ?? ?? 86 09"},
    {CMD(CNSCardCreateChalResDESKey, "CNSCardCreateChalResDESKeyApdu",
         "getCNSCardCreateChalResDESKeyApdu"),
     "CNSCardCreateChalResDESKeyApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always, true,
     L::None, "83 02 00 ?? 85 08 83 ?? 82 ?? FF FF ?? 00 86 09"},
    {CMD(CNSCardCreateSMKey, "CNSCardCreateSMKeyApdu", "getCNSCardCreateSMKeyApdu"),
     "CNSCardCreateSMKeyApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always, true, L::None,
     "83 02 10 ?? 85 08 87 0F ?? 0F FF FF 00 00 CB 10"},
    {CMD(CNSCardCreateEmptySE, "CNSCardCreateEmptySEApdu", "getCNSCardCreateEmptySEApdu"),
     "CNSCardCreateEmptySEApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6D), B::Always, true,
     L::None, "83 01 ?? 8F 06 00 00 00 00 00 00 86 02 00 00"},
    {CMD(CNSCardCreateSE, "CNSCardCreateSEApdu", "getCNSCardCreateSEApdu"),
     "CNSCardCreateSEApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6D), B::Always, true, L::None,
     "83 01 ?? 8F 06 ?? ?? ?? ?? ?? ?? 86 02"},
    {CMD(CNSCardChangePIN, "CNSCardChangePINApdu", "getCNSCardChangePINApdu"),
     "CNSCardChangePINApdu\r\n", 0x00, 0x24, fixed(0x01), kRef80, B::Optional, true, L::None,
     ""},
    {CMD(CNSCardChangePIN2, "CNSCardChangePIN2Apdu", "getCNSCardChangePIN2Apdu"),
     "CNSCardChangePIN2Apdu\r\n", 0x00, 0x24, fixed(0x00), kRef80, B::Always, true, L::None, ""},
    {CMD(CNSCardUnlockAndChangePIN, "CNSCardUnlockAndChangePINApdu",
         "getCNSCardUnlockAndChangePINApdu"),
     "CNSCardUnlockAndChangePINApdu\r\n", 0x00, 0x2C, fixed(0x00), kRef80, B::Always, true,
     L::None, ""},
    {CMD(CNSCardChangeDESKey, "CNSCardChangeDESKeyApdu", "getCNSCardChangeDESKeyApdu"),
     "CNSCardChangeDESKeyApdu\r\n", 0x80, 0x24, fixed(0x20), kRef80, B::Optional, false, L::None,
     ""},
    {CMD(CNSCardVerifyPIN, "CNSCardVerifyPINApdu", "getCNSCardVerifyPINApdu"),
     "CNSCardVerifyPINApdu\r\n", 0x00, 0x20, fixed(0x00), kRef80, B::Optional, true, L::None, ""},
    {CMD(CNSCardUnlockKey, "CNSCardUnlockKeyApdu", "getCNSCardUnlockKeyApdu"),
     "CNSCardUnlockKeyApdu\r\n", 0x00, 0x2C, fixed(0x03), kRef80, B::None, false, L::None, ""},
    {CMD(CNSCardExternalAuthenticate, "CNSCardExternalAuthenticateApdu",
         "getCNSCardExternalAuthenticateApdu"),
     "CNSCardExternalAuthenticateApdu\r\n", 0x00, 0x82, fixed(0x00), kRef80, B::Optional, false,
     L::None, ""},
    {CMD(CNSCardInternalAuthenticate, "CNSCardInternalAuthenticateApdu",
         "getCNSCardInternalAuthenticateApdu"),
     "CNSCardInternalAuthenticateApdu\r\n", 0x00, 0x88, fixed(0x00), kArg, B::Optional, true,
     L::None, ""},
    {CMD(CNSCardCreateRecord, "CNSCardCreateRecordApdu", "getCNSCardCreateRecordApdu"),
     "CNSCardCreateRecordApdu\r\n", 0x00, 0xE0, fixed(0x00), fixed(0x00), B::Always, true,
     L::None, "62 35 80 02 ?? ?? 82 03 ?? 00 ?? 83 02 ?? ?? 85 01 ?? 86 09"},
    {CMD(CNSCardCreateLogicalObject, "CNSCardCreateLogicalObjectApdu",
         "getCNSCardCreateLogicalObjectApdu"),
     "CNSCardCreateLogicalORTestObjectApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always,
     true, L::None, "83 02 00 ?? 85 08 02 0F 7F 0F FF FF 00 00 86 09"},
    {CMD(CNSCardCreatePrivateRSAModKey, "CNSCardCreatePrivateRSAModKeyApdu",
         "getCNSCardCreatePrivateRSAModKeyApdu"),
     "CNSCardCreatePrivateRSAModKeyApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always,
     true, L::None, "83 02 20 ?? 85 08 22 00 ?? 0F FF FF 00 00 86 09"},
    {CMD(CNSCardCreatePrivateRSAExpKey, "CNSCardCreatePrivateRSAExpKeyApdu",
         "getCNSCardCreatePrivateRSAExpKeyApdu"),
     "CNSCardCreatePrivateRSAExpKeyApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always,
     true, L::None, "83 02 21 ?? 85 08 02 00 ?? 0F FF FF 00 00 86 09"},
    {CMD(CNSCardCreatePublicRSAModKey, "CNSCardCreatePublicRSAModKeyApdu",
         "getCNSCardCreatePublicRSAModKeyApdu"),
     "CNSCardCreatePublicRSAModKeyApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always,
     true, L::None, "83 02 20 ?? 85 08 21 0F ?? 0F FF FF 00 00 86 09"},
    {CMD(CNSCardCreatePublicRSAExpKey, "CNSCardCreatePublicRSAExpKeyApdu",
         "getCNSCardCreatePublicRSAExpKeyApdu"),
     "CNSCardCreatePublicRSAExpKeyApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always,
     true, L::None, "83 02 21 ?? 85 08 01 0F ?? 0F FF FF 00 00 86 09"},
    {CMD(CNSCardChangePrivateRSAModKey, "CNSCardChangePrivateRSAModKeyApdu",
         "getCNSCardChangePrivateRSAModKeyApdu"),
     "CNSCardChangePrivateRSAModKeyApdu\r\n", 0x90, 0x24, fixed(0x20), kRef80, B::Optional, true,
     L::None, ""},
    {CMD(CNSCardChangePrivateRSAExpKey, "CNSCardChangePrivateRSAExpKeyApdu",
         "getCNSCardChangePrivateRSAExpKeyApdu"),
     "CNSCardChangePrivateRSAExpKeyApdu\r\n", 0x90, 0x24, fixed(0x21), kRef80, B::Optional, true,
     L::None, ""},
    {CMD(CNSCardChangePrivateRSAModKey2, "CNSCardChangePrivateRSAModKey2Apdu",
         "getCNSCardChangePrivateRSAModKey2Apdu"),
     "CNSCardChangePrivateRSAModKey2Apdu\r\n", 0x80, 0x25, fixed(0x20), kRef80, B::Always, true,
     L::None, "E1"},
    {CMD(CNSCardGenerateRSAKeyPair, "CNSCardGenerateRSAKeyPairApdu",
         "getCNSCardGenerateRSAKeyPairApdu"),
     "CNSCardGenerateRSAKeyPairApdu\r\n", 0x00, 0x46, fixed(0x00), fixed(0x00), B::Always, true,
     L::None, "20"},
    {CMD(CNSCardCreateDESKey, "CNSCardCreateDESKeyApdu", "getCNSCardCreateDESKeyApdu"),
     "CNSCardCreateDESKeyApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always, true,
     L::None, "83 02 20 ?? 85 08 83 0F 03 00 FF FF 00 00 CB 10"},
    {CMD(CNSCardManageAC, "CNSCardManageACApdu", "getCNSCardManageACApdu"),
     "CNSCardManageACApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6F), B::Always, true, L::None,
     ""},
    {CMD(CNSCardManageACBSO, "CNSCardManageACBSOApdu", "getCNSCardManageACBSOApdu"),
     "CNSCardManageACBSOApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always, true,
     L::None, "83 02 ?? ?? CB 10"},
    {CMD(CNSCardManageSM, "CNSCardManageSMApdu", "getCNSCardManageSMApdu"),
     "CNSCardManageSMApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6F), B::Always, true, L::None,
     "CB"},
    {CMD(CNSCardManageSE, "CNSCardManageSEApdu", "getCNSCardManageSEApdu"),
     "CNSCardManageSEApdu\r\n", 0x00, 0x22, fixed(0xF3), kArg, B::None, false, L::None, ""},
    {CMD(CNSCardSetSEKey, "CNSCardSetSEKeyApdu", "getCNSCardSetSEKeyApdu"),
     "CNSCardSetSEKeyApdu\r\n", 0x00, 0x22, fixed(0xF1), kArg, B::Always, true, L::None, "?? 01"},
    {CMD(CNSCardRSADecrypt, "CNSCardRSADecryptApdu", "getCNSCardRSADecryptApdu"),
     "CNSCardRSADecryptApdu\r\n", 0x00, 0x2A, fixed(0x80), fixed(0x86), B::Always, true,
     L::Response, "00"},
    {CMD(CNSCardRSADecryptSMKeys, "CNSCardRSADecryptSMKeysApdu",
         "getCNSCardRSADecryptSMkeysApdu"),
     "CNSCardRSADecryptSMKeysApdu\r\n", 0x00, 0x2A, fixed(0xB8), fixed(0x86), B::Always, true,
     L::None, "00"},
    {CMD(CNSCardRSAEncrypt, "CNSCardRSAEncryptApdu", "getCNSCardRSAEncryptApdu"),
     "CNSCardRSAEncryptApdu\r\n", 0x00, 0x2A, fixed(0x86), fixed(0x80), B::Always, true,
     L::Response, ""},
    {CMD(CNSCardRSASign, "CNSCardRSASignApdu", "getCNSCardRSASignApdu"),
     "CNSCardRSASignApdu\r\n", 0x00, 0x2A, fixed(0x9E), fixed(0x9A), B::Optional, true,
     L::Response, ""},
    {CMD(CNSCardSelectMF, "CNSCardSelectMFApdu", "getCNSCardSelectMFApdu"),
     "CNSCardSelectMFApdu\r\n", 0x00, 0xA4, fixed(0x00), fixed(0x00), B::None, false, L::None,
     ""},
    {CMD(CNSCardSelectKey, "CNSCardSelectKeyApdu", "getCNSCardSelectKeyApdu"),
     "CNSCardSelectKeyApdu\r\n", 0x00, 0x22, fixed(0xF1), fixed(0x81), B::Always, true, L::None,
     "83 02"},
    {CMD(CNSCardSelectBSO, "CNSCardSelectBSOApdu", "getCNSCardSelectBSOApdu"),
     "CNSCardSelectBSOApdu\r\n", 0x00, 0xA4, fixed(0x0A), fixed(0x00), B::Always, true,
     L::ResponseIfAsked, ""},
    {CMD(CNSCardSelect, "CNSCardSelectApdu", "getCNSCardSelectApdu"), "CNSCardSelectApdu\r\n",
     0x00, 0xA4, fixed(0x00), fixed(0x00), B::Always, true, L::ResponseIfAsked, ""},
    {CMD(CNSCardSelectByName, "CNSCardSelectByNameApdu", "getCNSCardSelectByNameApdu"),
     "CNSCardSelectByNameApdu\r\n", 0x00, 0xA4, fixed(0x04), fixed(0x00), B::Always, true,
     L::ResponseIfAsked, ""},
    {CMD(CNSCardSelectWithPath, "CNSCardSelectWithPathApdu", "getCNSCardSelectWithPathApdu"),
     "CNSCardSelectWithPathApdu\r\n", 0x00, 0xA4, fixed(0x08), fixed(0x00), B::Always, true,
     L::ResponseIfAsked, ""},
    {CMD(CNSCardSelectParent, "CNSCardSelectParentApdu", "getCNSCardSelectParentApdu"),
     "CNSCardSelectParentApdu\r\n", 0x00, 0xA4, fixed(0x03), fixed(0x00), B::None, false,
     L::None, ""},
    {CMD(CNSCardDeleteFile, "CNSCardDeleteFileApdu", "getCNSCardDeleteFileApdu"),
     "CNSCardDeleteFileApdu\r\n", 0x00, 0xE4, fixed(0x00), fixed(0x00), B::Optional, true,
     L::None, ""},
    {CMD(CNSCardDeleteBSO, "CNSCardDeleteBSOApdu", "getCNSCardDeleteBSOApdu"),
     "CNSCardDeleteBSOApdu\r\n", 0x00, 0xE4, fixed(0x0A), fixed(0x00), B::Always, true, L::None,
     ""},
    // P1 04 with a DF name, 00 without.
    {CMD(CNSCardDeleteDF, "CNSCardDeleteDFApdu", "getCNSCardDeleteDFApdu"),
     "CNSCardDeleteDFApdu\r\n", 0x00, 0xE4, ByteRule{0xFB, 0x00}, fixed(0x00), B::Optional,
     false, L::None, ""},
    {CMD(CNSCardUpdateBinary, "CNSCardUpdateBinaryApdu", "getCNSCardUpdateBinaryApdu"),
     "CNSCardUpdateBinaryApdu\r\n", 0x00, 0xD6, kBit7Clear, kArg, B::Always, true,
     L::TwoIfAsked, ""},
    {CMD(CNSCardReadBinary, "CNSCardReadBinaryApdu", "getCNSCardReadBinaryApdu"),
     "CNSCardReadBinaryApdu\r\n", 0x00, 0xB0, kArg, kArg, B::None, false, L::Length, ""},
    // P2 00 for the first occurrence, 04 for the record number.
    {CMD(CNSCardReadRecord, "CNSCardReadRecordApdu", "getCNSCardReadRecordApdu"),
     "CNSCardReadRecordApdu\r\n", 0x00, 0xB2, kArg, ByteRule{0xFB, 0x00}, B::None, false,
     L::Length, ""},
    {CMD(CNSCardReadRecordNext, "CNSCardReadRecordNextApdu", "getCNSCardReadRecordNextApdu"),
     "CNSCardReadRecordLastApdu\r\n", 0x00, 0xB2, fixed(0x00), fixed(0x02), B::None, false,
     L::Length, ""},
    {CMD(CNSCardAppendTLVRecord, "CNSCardAppendTLVRecordApdu", "getCNSCardAppendTLVRecordApdu"),
     "CNSCardAppendTLVRecordApdu\r\n", 0x00, 0xE2, fixed(0x00), fixed(0x00), B::Always, true,
     L::None, ""},
    {CMD(CNSCardAppendRecord, "CNSCardAppendRecordApdu", "getCNSCardAppendRecordApdu"),
     "CNSCardAppendRecordApdu\r\n", 0x00, 0xE2, fixed(0x00), fixed(0x00), B::Always, false,
     L::None, ""},
    {CMD(CNSCardUpdateRecord, "CNSCardUpdateRecordApdu", "getCNSCardUpdateRecordApdu"),
     "CNSCardUpdateRecordApdu\r\n", 0x00, 0xDC, kArg, fixed(0x04), B::Always, true, L::None, ""},
    {CMD(CNSCardEraseRecord, "CNSCardEraseRecordApdu", "getCNSCardEraseRecordApdu"),
     "CNSCardEraseRecordApdu\r\n", 0x00, 0x0C, kArg, fixed(0x04), B::None, false, L::None, ""},
    {CMD(CNSCardGetChallenge, "CNSCardGetChallengeApdu", "getCNSCardGetChallengeApdu"),
     "CNSCardGetChallengeApdu\r\n", 0x00, 0x84, fixed(0x00), fixed(0x00), B::None, false,
     L::Length, ""},
    {CMD(CNSCardGetData, "CNSCardGetDataApdu", "getCNSCardGetDataApdu"),
     "CNSCardGetDataApdu\r\n", 0x00, 0xCA, fixed(0x01), kArg, B::None, false, L::Response, ""},
    {CMD(CNSCardPutData, "CNSCardPutDataApdu", "getCNSCardPutDataApdu"),
     "CNSCardPutDataApdu\r\n", 0x00, 0xDA, fixed(0x01), kArg, B::Always, false, L::None, ""},
    {CMD(CNSCardGetSerialNumber, "CNSCardGetSerialNumberApdu", "getCNSCardGetSerialNumberApdu"),
     "CNSCardGetSerialNumberApdu\r\n", 0x00, 0xCA, fixed(0x01), fixed(0x81), B::None, false,
     L::Response, ""},
    {CMD(CNSCardGetChildDFs, "CNSCardGetChildDFsApdu", "getCNSCardGetChildDFsApdu"),
     "CNSCardGetChildDFsApdu\r\n", 0x80, 0x16, fixed(0x00), kArg, B::None, false, L::Response,
     ""},
    {CMD(CNSCardGetChildEFs, "CNSCardGetChildEFsApdu", "getCNSCardGetChildEFsApdu"),
     "CNSCardGetChildEFsApdu\r\n", 0x80, 0x16, fixed(0x01), kArg, B::None, false, L::Response,
     ""},
    // P1 8A when the selector flag is set, 8B when not.
    {CMD(CNSCardRsaGetKeyData, "CNSCardRsaGetKeyDataApdu", "getCNSCardRsaGetKeyData"),
     "CNSCardRsaGetKeyDataApdu\r\n", 0x00, 0x2A, ByteRule{0xFE, 0x8A}, kArg, B::None, false,
     L::Response, ""},
    {CMD(CardOSResetSecurityStatus, "CardOSResetSecurityStatusApdu",
         "getCardOSResetSecurityStatusApdu"),
     "CardOSResetSecurityStatusApdu\r\n", 0x80, 0xEA, fixed(0x00), fixed(0x00), B::None, false,
     L::None, ""},
    {CMD(CNSCardClearSecurityStatus, "CNSCardClearSecurityStatusApdu",
         "getCNSCardClearSecurityStatusApdu"),
     "CNSCardClearSecurityStatusApdu\r\n", 0x80, 0x28, kArg, fixed(0x00), B::Optional, false,
     L::None, ""},
    {CMD(CNSCardGiveRandom, "CNSCardGiveRandomApdu", "getCNSCardGiveRandomApdu"),
     "CNSCardGiveRandomApdu\r\n", 0x80, 0x86, fixed(0x00), fixed(0x00), B::Always, false,
     L::None, ""},
    {CMD(CNSCardEraseCard, "CNSCardEraseCardApdu", "getCNSCardEraseCardApdu"),
     "CNSCardEraseCardApdu\r\n", 0x00, 0xE4, fixed(0x00), fixed(0x00), B::None, false, L::None,
     ""},
    {CMD(CNSCardActivate, "CNSCardActivateApdu", "getCNSCardActivateApdu"),
     "CNSCardActivateApdu\r\n", 0x00, 0x44, fixed(0x00), fixed(0x00), B::None, false, L::None,
     ""},
    {CMD(CNSCardDeactivate, "CNSCardDeactivateApdu", "getCNSCardDeactivateApdu"),
     "CNSCardDeactivateApdu\r\n", 0x00, 0x04, fixed(0x00), fixed(0x00), B::None, false, L::None,
     ""},
    {CMD(CNSCardHashWithAlgorithm, "CNSCardHashWithAlgorithmApdu",
         "getCNSCardHashWithAlgorithmApdu"),
     "CNSCardHashWithAlgorithmApdu\r\n", 0x80, 0x12, kArg, fixed(0x80), B::Always, false,
     L::ByAlgorithm, ""},
    {CMD(CNSCardCreateECCCurveDataFile, "CNSCardCreateECCCurveDataFileApdu",
         "getCNSCardCreateECCCurveDataFileApdu"),
     "Create ECC Curve Data Key\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always, true,
     L::None, "83 02 EC ?? 85 08 E0 00 E2 00 FF FF 00 00 86 09"},
    {CMD(CNSCardCreatePublicECCKey, "CNSCardCreatePublicECCKeyApdu",
         "getCNSCardCreatePublicECCKeyApdu"),
     "Create Public ECC Key\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always, true, L::None,
     "83 02 00 ?? 85 08 E2 ?? E2 ?? FF FF 00 00 86 09"},
    {CMD(CNSCardCreatePrivateECCKey, "CNSCardCreatePrivateECCKeyApdu",
         "getCNSCardCreatePrivateECCKeyApdu"),
     "Create Private ECC Key\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always, true,
     L::None, "83 02 ?? ?? 85 08 E1 ?? E2 ?? FF FF 00 00 86 09"},
    {CMD(CNSCardChangePublicECCKey, "CNSCardChangePublicECCKeyApdu",
         "getCNSCardChangePublicECCKeyApdu"),
     "CNSCardChangePublicECCKeyApdu\r\n", 0x90, 0x24, fixed(0x00), kArg, B::Optional, false,
     L::None, ""},
    {CMD(CNSCardChangePrivateECCKey, "CNSCardChangePrivateECCKeyApdu",
         "getCNSCardChangePrivateECCKeyApdu"),
     "CNSCardChangePrivateECCKeyApdu\r\n", 0x90, 0x24, fixed(0x20), kArg, B::Optional, false,
     L::None, ""},
    {CMD(CNSCardECCGetKeyData, "CNSCardECCGetKeyDataApdu", "getCNSCardECCGetKeyDataApdu"),
     "CNSCardECCGetKeyDataApdu\r\n", 0x00, 0x2A, ByteRule{0xFE, 0x8A}, kArg, B::None, false,
     L::Response, ""},
    {CMD(CNSCardECCGetSharedKey, "CNSCardECCGetSharedKeyApdu", "getCNSCardECCGetSharedKeyApdu"),
     "CNSCardECCGetSharedKeyApdu\r\n", 0x00, 0x2A, fixed(0x8C), fixed(0x98), B::Optional, false,
     L::Response, ""},
    {CMD(CNSCardGenerateECCKeyPair, "CNSCardGenerateECCKeyPairApdu",
         "getCNSCardGenerateECCKeyPairApdu"),
     "CNSCardGenerateECCKeyPairApdu\r\n", 0x00, 0x46, fixed(0x00), fixed(0x00), B::Always, true,
     L::None, "20 ?? 00 00"},
    {CMD(CNSCardCreateBiometricKey, "CNSCardCreateBiometricKeyApdu",
         "getCNSCardCreateBiometricKeyApdu"),
     "CNSCardCreateBiometricKeyApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always, true,
     L::None, "83 02 00 ?? 85 08 02 ?? EA ?? FF FF 00 00 86 09"},
    {CMD(CNSCardChangeBiometricKey, "CNSCardChangeBiometricKeyApdu",
         "getCNSCardChangeBiometricKeyApdu"),
     "CNSCardChangeBiometricKeyApdu\r\n", 0x80, 0x24, fixed(0x00), kArg, B::Always, false,
     L::None, "EA"},
    {CMD(CNSCardDeleteBiometricFinger, "CNSCardDeleteBiometricFingerApdu",
         "getCNSCardDeleteBiometricFingerApdu"),
     "CNSCardDeleteBiometricFingerApdu\r\n", 0x80, 0x24, fixed(0x00), kArg, B::Always, false,
     L::None, "EA 09 8A 01 ?? 84 00 81 00 82 00"},
    // P1 is the finger number times 16, plus 2.
    {CMD(CNSCardVerifyBiometricWithTicket, "CNSCardVerifyBiometricWithTicketApdu",
         "getCNSCardVerifyBiometricWithTicketApdu"),
     "CNSCardVerifyBiometricWithTicketApdu\r\n", 0x80, 0x20, ByteRule{0x0F, 0x02}, kArg,
     B::Always, false, L::Response, ""},
    // P1 is the finger number times 16, plus 4.
    {CMD(CNSCardTestBiometricTicket, "CNSCardTestBiometricTicketApdu",
         "getCNSCardTestBiometricTicketApdu"),
     "CNSCardTestBiometricTicketApdu\r\n", 0x80, 0x20, ByteRule{0x0F, 0x04}, kArg, B::Always,
     false, L::None, ""},
    {CMD(CNSCardUseBiometricTicket, "CNSCardUseBiometricTicketApdu",
         "getCNSCardUseBiometricTicketApdu"),
     "CNSCardUseBiometricTicketApdu\r\n", 0x80, 0x20, fixed(0x01), kArg, B::Always, false,
     L::None, ""},
    {CMD(CNSCardGetPublicBiometricData, "CNSCardGetPublicBiometricDataApdu",
         "getCNSCardGetPublicBiometricDataApdu"),
     "CNSCardGetPublicBiometricDataApdu\r\n", 0x00, 0x2A, fixed(0x8C), fixed(0x82), B::Always,
     true, L::Response, "8A 01"},
    {CMD(CNSCardCreateDESSMKey, "CNSCardCreateDESSMKeyApdu", "getCNSCardCreateDESSMKeyApdu"),
     "CNSCardCreateDESSMKeyApdu\r\n", 0x00, 0xDA, fixed(0x01), fixed(0x6E), B::Always, true,
     L::None, "83 02 10 ?? 85 08 87 0F ?? 0F FF FF 00 00 CB 10"},
};

#undef CMD

// Derived from the array itself rather than from the enum, so the assertion below catches an entry
// that was dropped or added without a matching CommandId.
constexpr std::size_t kCount = sizeof kCommands / sizeof kCommands[0];
static_assert(kCount == static_cast<std::size_t>(CommandId::Count),
              "one descriptor per command id");

// Runs at compile time inside static_assert; if two entries are swapped, the build fails instead
// of commandDescriptor silently returning the wrong command.
constexpr bool inIdOrder()
{
    for (std::size_t i = 0; i < kCount; ++i)
        if (static_cast<std::size_t>(kCommands[i].id) != i)
            return false;
    return true;
}
static_assert(inIdOrder(), "descriptors are indexed by command id");

// Converts one hexadecimal character to 0..15 and returns -1 for anything else; it is only applied
// to bodyPrefix characters.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // The cast to unsigned char is needed because passing a negative char to toupper is undefined
    // behaviour; lowercase a to f are accepted through this step.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// Points at the first of commandCount() entries. The array has static storage, so the pointer
// stays valid for the whole program.
const CommandDescriptor* commandTable()
{
    return kCommands;
}

std::size_t commandCount()
{
    return kCount;
}

// Direct indexing depends on the id-order assertion above; id must be below CommandId::Count,
// since Count itself has no entry.
const CommandDescriptor& commandDescriptor(CommandId id)
{
    return kCommands[static_cast<std::size_t>(id)];
}

// CLA and INS are compared exactly, while P1 and P2 go through ByteRule::matches so that argument
// bits are ignored; for example, VerifyPIN accepts P2 81 or 85 through kRef80.
bool headerMatches(const CommandDescriptor& command, unsigned char cla, unsigned char ins,
                   unsigned char p1, unsigned char p2)
{
    return command.cla == cla && command.ins == ins && command.p1.matches(p1) &&
           command.p2.matches(p2);
}

// Walks bodyPrefix one token at a time, each token being two characters that stand for one data
// byte, and compares the tokens with the data from its first byte onwards. Extra data after the
// prefix is not examined.
bool bodyMatches(const CommandDescriptor& command, const unsigned char* data, unsigned int length)
{
    const char* p = command.bodyPrefix;
    unsigned int index = 0;
    // Spaces are only separators and consume no data byte.
    while (*p != '\0') {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // This test is reached only while a token remains, so an empty prefix returns true even
        // for null or empty data, while data shorter than the prefix fails.
        if (index >= length || data == nullptr)
            return false;
        if (p[0] != '?') {
            // For example, the token "CB" gives (12 << 4) | 11 = 0xCB, which is compared with the
            // data byte.
            const int value = (hexDigit(p[0]) << 4) | hexDigit(p[1]);
            if (data[index] != value)
                return false;
        }
        ++index;
        // Relies on every token being exactly two characters; a one-character token would throw
        // the walk out of step.
        p += 2;
    }
    return true;
}

// Header-only lookup: the body is not examined, so a shared header such as 00 DA 01 6E returns
// every key-creation entry.
std::vector<const CommandDescriptor*> findCommands(unsigned char cla, unsigned char ins,
                                                   unsigned char p1, unsigned char p2)
{
    std::vector<const CommandDescriptor*> found;
    for (const CommandDescriptor& command : kCommands)
        if (headerMatches(command, cla, ins, p1, p2))
            found.push_back(&command);
    return found;
}

bool splitCommand(const unsigned char* apdu, unsigned int length, CommandFields& fields)
{
    // Any APDU needs at least the four header bytes CLA, INS, P1 and P2.
    if (apdu == nullptr || length < 4)
        return false;
    // Value-initialised, so data is null and every flag is false until set. The caller's fields
    // are written only on success and stay unchanged when the function returns false.
    CommandFields f{};
    f.cla = apdu[0];
    f.ins = apdu[1];
    f.p1 = apdu[2];
    f.p2 = apdu[3];
    // Header only: no data field and no Le.
    if (length == 4) {
        fields = f;
        return true;
    }
    // Exactly five bytes means byte 4 can only be a short Le.
    if (length == 5) {  // short Le
        f.hasLe = true;
        // A zero Le byte asks for the maximum of 256; for example, 10 asks for 16.
        f.le = apdu[4] == 0 ? 256 : apdu[4];
        fields = f;
        return true;
    }
    // When more than five bytes follow and byte 4 is non-zero, byte 4 is a short Lc; a zero byte 4
    // instead marks the extended form, handled below.
    if (apdu[4] != 0) {  // short Lc
        const unsigned int lc = apdu[4];
        // The data may be followed by a single Le byte; for example, with Lc 3 the command must be
        // 8 bytes long, or 9 with Le, and any other length is refused.
        if (length != 5 + lc && length != 6 + lc)
            return false;
        f.hasData = true;
        f.data = apdu + 5;
        f.dataLength = lc;
        // The only byte left after the data is the short Le.
        if (length == 6 + lc) {
            f.hasLe = true;
            f.le = apdu[5 + lc] == 0 ? 256 : apdu[5 + lc];
        }
        fields = f;
        return true;
    }
    // Byte 4 is zero and more than five bytes are present, so the three-byte length form is in
    // use.
    f.extended = true;
    // Six bytes cannot hold the two-byte length after the zero marker.
    if (length < 7)
        return false;
    // Bytes 5 and 6 form a big-endian value that is Le when nothing follows and Lc otherwise.
    const unsigned int field = (static_cast<unsigned int>(apdu[5]) << 8) | apdu[6];
    if (length == 7) {  // extended Le alone
        f.hasLe = true;
        // For example, 00 00 means 65536 and 01 00 means 256.
        f.le = field == 0 ? 0x10000 : field;
        fields = f;
        return true;
    }
    // The extended Lc is followed by the data and then either nothing or a two-byte Le; for
    // example, with field 3 the command must be 10 bytes long, or 12 with Le.
    if (length != 7 + field && length != 9 + field)
        return false;
    f.hasData = true;
    f.data = apdu + 7;
    f.dataLength = field;
    if (length == 9 + field) {
        // The extended Le comes straight after the data, big-endian, with no leading zero byte.
        const unsigned int le = (static_cast<unsigned int>(apdu[7 + field]) << 8) | apdu[8 + field];
        f.hasLe = true;
        f.le = le == 0 ? 0x10000 : le;
    }
    fields = f;
    return true;
}

// Full recognition: the APDU is split, then each descriptor must pass the header rules, the body
// rule and the body prefix.
std::vector<const CommandDescriptor*> findCommands(const unsigned char* apdu, unsigned int length)
{
    std::vector<const CommandDescriptor*> found;
    CommandFields fields;
    // Bytes that do not form one well-formed command yield an empty result rather than a guess.
    if (!splitCommand(apdu, length, fields))
        return found;
    for (const CommandDescriptor& command : kCommands) {
        if (!headerMatches(command, fields.cla, fields.ins, fields.p1, fields.p2))
            continue;
        // A command that never carries data cannot have produced a data field.
        if (command.body == BodyRule::None && fields.hasData)
            continue;
        // An empty data field looks like Le 65536 (00 00 00); with neither,
        // there was no data field.
        if (command.body == BodyRule::Always && !fields.hasData && !fields.hasLe)
            continue;
        // A non-empty prefix requires data that matches it, so an Optional-body entry with a
        // prefix is rejected when no data is sent. For example, 00 DA 01 6E with data 83 02 20 01
        // 85 08 22 00 ... is told apart from the DES key and public modulus key entries by its
        // seventh byte, 22.
        if (command.bodyPrefix[0] != '\0' &&
            !(fields.hasData && bodyMatches(command, fields.data, fields.dataLength)))
            continue;
        // The results point into the static table, so they remain valid after the vector is
        // destroyed.
        found.push_back(&command);
    }
    return found;
}

}  // namespace CNSLib
