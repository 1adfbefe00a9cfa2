// The card command set as data: one descriptor per command class, giving what
// its command looks like on the wire. The command classes build their header
// and log line from it; a card that has to recognise commands (the simulated
// card) looks them up by their bytes.
#pragma once

#include <cstddef>
#include <vector>

namespace CNSLib {

// One value per command class, in the order of the factory's operations;
// each is the class name without "Apdu".
enum class CommandId : unsigned char {
    GetChallenge,
    CNSCreateBinaryEF,
    CNSCardCreateDF,
    CNSCardCreatePIN,
    CNSCardCreateChalResDESKey,
    CNSCardCreateSMKey,
    CNSCardCreateEmptySE,
    CNSCardCreateSE,
    CNSCardChangePIN,
    CNSCardChangePIN2,
    CNSCardUnlockAndChangePIN,
    CNSCardChangeDESKey,
    CNSCardVerifyPIN,
    CNSCardUnlockKey,
    CNSCardExternalAuthenticate,
    CNSCardInternalAuthenticate,
    CNSCardCreateRecord,
    CNSCardCreateLogicalObject,
    CNSCardCreatePrivateRSAModKey,
    CNSCardCreatePrivateRSAExpKey,
    CNSCardCreatePublicRSAModKey,
    CNSCardCreatePublicRSAExpKey,
    CNSCardChangePrivateRSAModKey,
    CNSCardChangePrivateRSAExpKey,
    CNSCardChangePrivateRSAModKey2,
    CNSCardGenerateRSAKeyPair,
    CNSCardCreateDESKey,
    CNSCardManageAC,
    CNSCardManageACBSO,
    CNSCardManageSM,
    CNSCardManageSE,
    CNSCardSetSEKey,
    CNSCardRSADecrypt,
    CNSCardRSADecryptSMKeys,
    CNSCardRSAEncrypt,
    CNSCardRSASign,
    CNSCardSelectMF,
    CNSCardSelectKey,
    CNSCardSelectBSO,
    CNSCardSelect,
    CNSCardSelectByName,
    CNSCardSelectWithPath,
    CNSCardSelectParent,
    CNSCardDeleteFile,
    CNSCardDeleteBSO,
    CNSCardDeleteDF,
    CNSCardUpdateBinary,
    CNSCardReadBinary,
    CNSCardReadRecord,
    CNSCardReadRecordNext,
    CNSCardAppendTLVRecord,
    CNSCardAppendRecord,
    CNSCardUpdateRecord,
    CNSCardEraseRecord,
    CNSCardGetChallenge,
    CNSCardGetData,
    CNSCardPutData,
    CNSCardGetSerialNumber,
    CNSCardGetChildDFs,
    CNSCardGetChildEFs,
    CNSCardRsaGetKeyData,
    CardOSResetSecurityStatus,
    CNSCardClearSecurityStatus,
    CNSCardGiveRandom,
    CNSCardEraseCard,
    CNSCardActivate,
    CNSCardDeactivate,
    CNSCardHashWithAlgorithm,
    CNSCardCreateECCCurveDataFile,
    CNSCardCreatePublicECCKey,
    CNSCardCreatePrivateECCKey,
    CNSCardChangePublicECCKey,
    CNSCardChangePrivateECCKey,
    CNSCardECCGetKeyData,
    CNSCardECCGetSharedKey,
    CNSCardGenerateECCKeyPair,
    CNSCardCreateBiometricKey,
    CNSCardChangeBiometricKey,
    CNSCardDeleteBiometricFinger,
    CNSCardVerifyBiometricWithTicket,
    CNSCardTestBiometricTicket,
    CNSCardUseBiometricTicket,
    CNSCardGetPublicBiometricData,
    CNSCardCreateDESSMKey,
    Count
};

// A header byte: the bits in mask are fixed to value, the others come from
// the command's arguments. A byte taken whole from an argument has mask 00;
// a constant byte has mask FF; a key reference with bit 7 set (ref|80) has
// mask 80, value 80.
struct ByteRule {
    unsigned char mask;
    unsigned char value;

    constexpr unsigned char build(unsigned char argument) const
    {
        return static_cast<unsigned char>((argument & ~mask) | (value & mask));
    }
    constexpr bool matches(unsigned char byte) const { return (byte & mask) == value; }
};

// Whether the command carries a data field (Lc and data).
enum class BodyRule : unsigned char {
    None,      // never
    Optional,  // only for some arguments (an absent PIN, name or value)
    Always,    // always, possibly empty (00 00 00 in the extended form)
};

// How the Le field is chosen.
enum class LeRule : unsigned char {
    None,             // no Le
    Length,           // Le from the caller's length argument (0 asks for 65536)
    Response,         // Le 00 00: any length up to 65536
    ResponseIfAsked,  // Le 00 00 when the response-type argument is 4, else none
    TwoIfAsked,       // Le 2 when the reply flag is non-zero, else none
    ByAlgorithm,      // Le 20 for algorithms 1 and 5, 32 for 4, else 00 00
};

struct CommandDescriptor {
    CommandId id;
    const char* className;         // "CNSCardSelectApdu"
    const char* factoryOperation;  // "getCNSCardSelectApdu"; the biometric external
                                   // authentication builds CNSCardUseBiometricTicketApdu too
    const char* logLine;           // what printCmd writes, CR LF included
    unsigned char cla;
    unsigned char ins;
    ByteRule p1;
    ByteRule p2;
    BodyRule body;
    // The body is assembled in the command's 2100-byte work buffer, so it is
    // refused when longer; other bodies are limited only by the 65535-byte Lc.
    bool assembled;
    LeRule le;
    // How every data field of the command starts, as hexadecimal bytes with
    // "??" for a byte taken from the arguments; "" when nothing is fixed.
    const char* bodyPrefix;
};

// The descriptors, commandCount() of them, indexed by CommandId.
const CommandDescriptor* commandTable();
std::size_t commandCount();
const CommandDescriptor& commandDescriptor(CommandId id);

bool headerMatches(const CommandDescriptor& command, unsigned char cla, unsigned char ins,
                   unsigned char p1, unsigned char p2);
// True when the data field starts as bodyPrefix says (always true for an
// empty prefix).
bool bodyMatches(const CommandDescriptor& command, const unsigned char* data, unsigned int length);

// Every command whose header rules accept these four bytes, in table order.
// Several commands share a header (00 DA 01 6E creates every kind of key
// object, 00 E4 00 00 deletes or erases); their bodies tell them apart.
std::vector<const CommandDescriptor*> findCommands(unsigned char cla, unsigned char ins,
                                                   unsigned char p1, unsigned char p2);

// The parts of one command APDU, extended or short form.
struct CommandFields {
    unsigned char cla;
    unsigned char ins;
    unsigned char p1;
    unsigned char p2;
    bool extended;              // length fields in the three-byte form
    bool hasData;
    const unsigned char* data;  // into the caller's bytes; null without data
    unsigned int dataLength;
    bool hasLe;
    unsigned int le;            // 1..65536 (a zero field is the largest value)
};

// Splits a command as the library sends it (extended form) or as the talker
// passes it to a card that takes only short APDUs. A 7-byte extended command
// 00 00 00 after the header is read as Le 65536, as the talker reads it.
// Returns false for bytes that are not one well-formed command.
bool splitCommand(const unsigned char* apdu, unsigned int length, CommandFields& fields);

// Every command that could have produced these bytes: header rules, data field
// present or absent as the body rule allows, and the body prefix.
std::vector<const CommandDescriptor*> findCommands(const unsigned char* apdu, unsigned int length);

}  // namespace CNSLib
