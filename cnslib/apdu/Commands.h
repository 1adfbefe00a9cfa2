// The command classes: one per card command, each building its whole command
// in its constructor. Header bytes, Le rule and log line come from the
// command's descriptor (CommandTable.h); the constructor supplies the
// argument bytes and the data field. A refused argument throws
// CNSLib::InvalidParametersError (the hash command without data:
// CNSLib::MissingParametersError; a PIN longer than 16 bytes:
// CNSLib::FailureError; a challenge Le above 65536: CNSLib::LeOutOfRangeError).
//
// Commands are made through the factory (Factory.h); the classes are public
// so that their bytes can be checked.
#pragma once

#include "cnslib/apdu/Apdu.h"
#include "cnslib/apdu/CommandTable.h"

namespace CNSLib {
namespace body {
class Writer;
}
}  // namespace CNSLib

// What every command class shares: the Le rule and the log line of its
// descriptor.
class CommandApduBase : public Apdu {
public:
    virtual const CNSLib::CommandDescriptor& descriptor() const = 0;
    void printCmd(unsigned char* log, unsigned int* logLen, unsigned int logCapacity) override;

protected:
    // The header: CLA and INS from the descriptor, P1 and P2 by its rules
    // from the argument bytes.
    CommandApduBase(const CNSLib::CommandDescriptor& descriptor, unsigned char p1Argument,
                    unsigned char p2Argument);

    // Adds the Le field as the descriptor's rule says, given the argument it
    // depends on (a length, a response type, a reply flag, an algorithm).
    void applyLe(unsigned int argument = 0);
    // A data field taken straight from the caller (null only with length 0).
    void setBody(const unsigned char* data, unsigned int length) { setOutData(data, length); }
    // The same when there are data; without them the command has no data
    // field.
    void setBodyIfAny(const unsigned char* data, unsigned int length)
    {
        if (data != nullptr && length != 0)
            setOutData(data, length);
    }
    // A data field assembled piece by piece in the work buffer by
    // recipe(writer, arguments...); the IfAny form leaves the field out when
    // the recipe wrote nothing. Defined in CommandBody.h, beside the writer.
    template <class Recipe, class... Arguments>
    void composeBody(Recipe recipe, Arguments&&... arguments);
    template <class Recipe, class... Arguments>
    void composeBodyIfAny(Recipe recipe, Arguments&&... arguments);

private:
    CNSLib::body::Writer workBody();
    void sendBody(const CNSLib::body::Writer& body);
};

template <CNSLib::CommandId Id>
class CommandApdu : public CommandApduBase {
public:
    static const CNSLib::CommandDescriptor& tableEntry() { return CNSLib::commandDescriptor(Id); }
    const CNSLib::CommandDescriptor& descriptor() const final { return tableEntry(); }

protected:
    explicit CommandApdu(unsigned char p1Argument = 0, unsigned char p2Argument = 0)
        : CommandApduBase(tableEntry(), p1Argument, p2Argument)
    {
    }
};

#define QOR_COMMAND_CLASS(Name) class Name##Apdu : public CommandApdu<CNSLib::CommandId::Name>

// ---- selection -------------------------------------------------------------

QOR_COMMAND_CLASS(CNSCardSelectMF) {
public:
    CNSCardSelectMFApdu();
};
QOR_COMMAND_CLASS(CNSCardSelectParent) {
public:
    CNSCardSelectParentApdu();
};
// A response type of 4 asks for the file's control information.
QOR_COMMAND_CLASS(CNSCardSelect) {
public:
    CNSCardSelectApdu(unsigned short fileId, unsigned char responseType);
};
QOR_COMMAND_CLASS(CNSCardSelectBSO) {
public:
    CNSCardSelectBSOApdu(unsigned short objectId, unsigned char responseType);
};
QOR_COMMAND_CLASS(CNSCardSelectKey) {
public:
    explicit CNSCardSelectKeyApdu(unsigned short keyId);
};
QOR_COMMAND_CLASS(CNSCardSelectWithPath) {
public:
    CNSCardSelectWithPathApdu(const unsigned char* path, unsigned int pathLen,
                              unsigned char responseType);
};
QOR_COMMAND_CLASS(CNSCardSelectByName) {
public:
    CNSCardSelectByNameApdu(const unsigned char* name, unsigned int nameLen,
                            unsigned char responseType);
};

// ---- transparent and record files -------------------------------------------

// A length of 0 asks for up to 65536 bytes.
QOR_COMMAND_CLASS(CNSCardReadBinary) {
public:
    CNSCardReadBinaryApdu(unsigned short offset, unsigned short length);
};
// Offsets above 0x7FFF cannot be coded in P1-P2 and are refused. A non-zero
// reply flag adds Le 2.
QOR_COMMAND_CLASS(CNSCardUpdateBinary) {
public:
    CNSCardUpdateBinaryApdu(unsigned char replyFlag, unsigned short offset,
                            const unsigned char* data, unsigned int dataLen);
};
QOR_COMMAND_CLASS(CNSCardReadRecord) {
public:
    CNSCardReadRecordApdu(unsigned char record, bool firstOccurrence, unsigned short length);
};
QOR_COMMAND_CLASS(CNSCardReadRecordNext) {
public:
    CNSCardReadRecordNextApdu(unsigned char unused, unsigned short length);
};
QOR_COMMAND_CLASS(CNSCardUpdateRecord) {
public:
    CNSCardUpdateRecordApdu(unsigned char record, const unsigned char* data,
                            unsigned int dataLen);
};
QOR_COMMAND_CLASS(CNSCardAppendRecord) {
public:
    CNSCardAppendRecordApdu(const unsigned char* data, unsigned int dataLen);
};
// The value's length is one byte: at most 254.
QOR_COMMAND_CLASS(CNSCardAppendTLVRecord) {
public:
    CNSCardAppendTLVRecordApdu(unsigned char tag, const unsigned char* value,
                               unsigned int valueLen);
};
QOR_COMMAND_CLASS(CNSCardEraseRecord) {
public:
    explicit CNSCardEraseRecordApdu(unsigned char record);
};

// ---- data objects, challenge, random and security state ----------------------

QOR_COMMAND_CLASS(CNSCardGetData) {
public:
    explicit CNSCardGetDataApdu(unsigned short number);
};
QOR_COMMAND_CLASS(CNSCardPutData) {
public:
    CNSCardPutDataApdu(unsigned char number, const unsigned char* data, unsigned int dataLen);
};
QOR_COMMAND_CLASS(CNSCardGetSerialNumber) {
public:
    CNSCardGetSerialNumberApdu();
};
QOR_COMMAND_CLASS(CNSCardGetChildEFs) {
public:
    explicit CNSCardGetChildEFsApdu(unsigned char p2);
};
QOR_COMMAND_CLASS(CNSCardGetChildDFs) {
public:
    explicit CNSCardGetChildDFsApdu(unsigned char p2);
};
// 0 and 65536 ask for 65536 bytes; above 65536: CNSLib::LeOutOfRangeError.
QOR_COMMAND_CLASS(CNSCardGetChallenge) {
public:
    explicit CNSCardGetChallengeApdu(unsigned int length);
};
QOR_COMMAND_CLASS(GetChallenge) {
public:
    explicit GetChallengeApdu(unsigned char length);
};
QOR_COMMAND_CLASS(CNSCardGiveRandom) {
public:
    CNSCardGiveRandomApdu(const unsigned char* random, unsigned int count);
};
QOR_COMMAND_CLASS(CNSCardClearSecurityStatus) {
public:
    CNSCardClearSecurityStatusApdu(unsigned char p1, const unsigned char* data,
                                   unsigned int dataLen);
};
QOR_COMMAND_CLASS(CardOSResetSecurityStatus) {
public:
    CardOSResetSecurityStatusApdu();
};

// ---- life cycle and deletion --------------------------------------------------

QOR_COMMAND_CLASS(CNSCardActivate) {
public:
    CNSCardActivateApdu();
};
QOR_COMMAND_CLASS(CNSCardDeactivate) {
public:
    CNSCardDeactivateApdu();
};
QOR_COMMAND_CLASS(CNSCardEraseCard) {
public:
    CNSCardEraseCardApdu();
};
// File id 0 deletes the current file.
QOR_COMMAND_CLASS(CNSCardDeleteFile) {
public:
    explicit CNSCardDeleteFileApdu(unsigned short fileId);
};
QOR_COMMAND_CLASS(CNSCardDeleteBSO) {
public:
    explicit CNSCardDeleteBSOApdu(unsigned short objectId);
};
QOR_COMMAND_CLASS(CNSCardDeleteDF) {
public:
    CNSCardDeleteDFApdu(const unsigned char* name, unsigned int nameLen);
};

// ---- file and object creation, access conditions ------------------------------
// sm: the secure-messaging-condition block (24 bytes for files and DFs, 16 for
// objects); ac: the 9-byte access-condition block. Both are required.

// The FCP template length is one byte: a DF name that makes it exceed 255
// is refused.
QOR_COMMAND_CLASS(CNSCardCreateDF) {
public:
    CNSCardCreateDFApdu(unsigned short fileId, unsigned int size, unsigned char proprietary,
                        const unsigned char* name, unsigned int nameLen, const unsigned char* sm,
                        const unsigned char* ac);
};
QOR_COMMAND_CLASS(CNSCreateBinaryEF) {
public:
    CNSCreateBinaryEFApdu(unsigned short fileId, unsigned short size, unsigned char proprietary,
                          const unsigned char* sm, const unsigned char* ac);
};
QOR_COMMAND_CLASS(CNSCardCreateRecord) {
public:
    CNSCardCreateRecordApdu(unsigned short fileId, unsigned char descriptorByte,
                            unsigned short size, unsigned char recordLength,
                            unsigned char proprietary, const unsigned char* sm,
                            const unsigned char* ac);
};
// n entries (1..127) and n - 1 joiners, interleaved under tag 8F.
QOR_COMMAND_CLASS(CNSCardCreateLogicalObject) {
public:
    CNSCardCreateLogicalObjectApdu(unsigned char objectId, const unsigned char* entries,
                                   const unsigned char* joiners, unsigned short entryCount,
                                   const unsigned char* sm, const unsigned char* ac);
};
// The DF name, when given, is at most 255 bytes.
QOR_COMMAND_CLASS(CNSCardManageAC) {
public:
    CNSCardManageACApdu(const unsigned char* name, unsigned int nameLen, const unsigned char* sm,
                        const unsigned char* ac);
};
QOR_COMMAND_CLASS(CNSCardManageACBSO) {
public:
    CNSCardManageACBSOApdu(unsigned char objectClass, unsigned char objectId,
                           const unsigned char* sm, const unsigned char* ac);
};

// ---- key creation (sm: 16 bytes, ac: 9 bytes) ------------------------------------

// Key lengths are one byte: at most 255.
QOR_COMMAND_CLASS(CNSCardCreateDESKey) {
public:
    CNSCardCreateDESKeyApdu(unsigned char ref, const unsigned char* key, unsigned int keyLen,
                            const unsigned char* sm, const unsigned char* ac);
};
QOR_COMMAND_CLASS(CNSCardCreateDESSMKey) {
public:
    CNSCardCreateDESSMKeyApdu(unsigned char ref, unsigned char descriptorByte,
                              const unsigned char* key, unsigned int keyLen,
                              const unsigned char* sm, const unsigned char* ac);
};
QOR_COMMAND_CLASS(CNSCardCreateSMKey) {
public:
    CNSCardCreateSMKeyApdu(unsigned char ref, unsigned char descriptorByte,
                           const unsigned char* key, unsigned int keyLen, const unsigned char* sm,
                           const unsigned char* ac);
};
QOR_COMMAND_CLASS(CNSCardCreateChalResDESKey) {
public:
    CNSCardCreateChalResDESKeyApdu(unsigned char ref, unsigned char descriptorA,
                                   unsigned char descriptorB, const unsigned char* key,
                                   unsigned int keyLen, const unsigned char* sm,
                                   const unsigned char* ac);
};
// The PIN is padded as Apdu::PinPadding does; descriptorZ's low byte is used.
QOR_COMMAND_CLASS(CNSCardCreatePIN) {
public:
    CNSCardCreatePINApdu(unsigned char ref, unsigned char descriptorA, unsigned char descriptorB,
                         const unsigned char* pin, unsigned int pinLen, unsigned int descriptorZ,
                         bool pad, const unsigned char* sm, const unsigned char* ac);
};
// The RSA creation commands: a null value sends FF bytes in its place.
QOR_COMMAND_CLASS(CNSCardCreatePublicRSAExpKey) {
public:
    CNSCardCreatePublicRSAExpKeyApdu(unsigned char ref, unsigned char descriptorByte,
                                     const unsigned char* value, unsigned int valueLen,
                                     const unsigned char* sm, const unsigned char* ac);
};
QOR_COMMAND_CLASS(CNSCardCreatePublicRSAModKey) {
public:
    CNSCardCreatePublicRSAModKeyApdu(unsigned char ref, unsigned char descriptorByte,
                                     const unsigned char* value, unsigned int valueLen,
                                     const unsigned char* sm, const unsigned char* ac);
};
QOR_COMMAND_CLASS(CNSCardCreatePrivateRSAExpKey) {
public:
    CNSCardCreatePrivateRSAExpKeyApdu(unsigned char ref, unsigned char descriptorByte,
                                      const unsigned char* value, unsigned int valueLen,
                                      const unsigned char* sm, const unsigned char* ac);
};
QOR_COMMAND_CLASS(CNSCardCreatePrivateRSAModKey) {
public:
    CNSCardCreatePrivateRSAModKeyApdu(unsigned char ref, unsigned char descriptorByte,
                                      const unsigned char* value, unsigned int valueLen,
                                      const unsigned char* sm, const unsigned char* ac);
};
QOR_COMMAND_CLASS(CNSCardCreateBiometricKey) {
public:
    CNSCardCreateBiometricKeyApdu(unsigned char ref, unsigned char descriptorByte,
                                  const unsigned char* deviceName, unsigned int deviceNameLen,
                                  const unsigned char* sm, const unsigned char* ac);
};
QOR_COMMAND_CLASS(CNSCardCreatePrivateECCKey) {
public:
    CNSCardCreatePrivateECCKeyApdu(unsigned char ref, unsigned char descriptorByte,
                                   unsigned char objectClass, const unsigned char* key,
                                   unsigned int keyLen, unsigned char curveA,
                                   unsigned short curveB, const unsigned char* sm,
                                   const unsigned char* ac);
};
QOR_COMMAND_CLASS(CNSCardCreatePublicECCKey) {
public:
    CNSCardCreatePublicECCKeyApdu(unsigned char ref, unsigned char descriptorByte,
                                  const unsigned char* key, unsigned int keyLen,
                                  unsigned char curveA, unsigned char curveB,
                                  const unsigned char* sm, const unsigned char* ac);
};
QOR_COMMAND_CLASS(CNSCardCreateECCCurveDataFile) {
public:
    CNSCardCreateECCCurveDataFileApdu(unsigned char ref, const unsigned char* data1,
                                      unsigned int len1, const unsigned char* data2,
                                      unsigned int len2, const unsigned char* data3,
                                      unsigned int len3, const unsigned char* data4,
                                      unsigned int len4, const unsigned char* data5,
                                      unsigned int len5, const unsigned char* sm,
                                      const unsigned char* ac);
};

// ---- key generation and change ---------------------------------------------------

// The exponent bytes are not sent; a length above 3 adds its size in bits.
QOR_COMMAND_CLASS(CNSCardGenerateRSAKeyPair) {
public:
    CNSCardGenerateRSAKeyPairApdu(unsigned char ref, unsigned short parameterWord,
                                  const unsigned char* exponent, unsigned int exponentLen);
};
QOR_COMMAND_CLASS(CNSCardGenerateECCKeyPair) {
public:
    explicit CNSCardGenerateECCKeyPairApdu(unsigned char ref);
};
// The part's length + 1 is one byte: at most 254 bytes (longer moduli go
// through CNSCardChangePrivateRSAModKey2Apdu).
QOR_COMMAND_CLASS(CNSCardChangePrivateRSAExpKey) {
public:
    CNSCardChangePrivateRSAExpKeyApdu(unsigned char ref, const unsigned char* value,
                                      unsigned int valueLen);
};
QOR_COMMAND_CLASS(CNSCardChangePrivateRSAModKey) {
public:
    CNSCardChangePrivateRSAModKeyApdu(unsigned char ref, const unsigned char* value,
                                      unsigned int valueLen);
};
// Parts for tags 93, 91, 92 and 90; a non-empty tag-93 part replaces 91 and
// 92. A null 93, 91 or 92 part sends FF bytes.
QOR_COMMAND_CLASS(CNSCardChangePrivateRSAModKey2) {
public:
    CNSCardChangePrivateRSAModKey2Apdu(unsigned char ref, const unsigned char* part93,
                                       unsigned int len93, const unsigned char* part91,
                                       unsigned int len91, const unsigned char* part92,
                                       unsigned int len92, const unsigned char* part90,
                                       unsigned int len90);
};
QOR_COMMAND_CLASS(CNSCardChangePrivateECCKey) {
public:
    CNSCardChangePrivateECCKeyApdu(unsigned char ref, const unsigned char* data,
                                   unsigned int dataLen);
};
QOR_COMMAND_CLASS(CNSCardChangePublicECCKey) {
public:
    CNSCardChangePublicECCKeyApdu(unsigned char ref, const unsigned char* data,
                                  unsigned int dataLen);
};
QOR_COMMAND_CLASS(CNSCardChangeDESKey) {
public:
    CNSCardChangeDESKeyApdu(unsigned char ref, const unsigned char* data, unsigned int dataLen);
};
QOR_COMMAND_CLASS(CNSCardChangeBiometricKey) {
public:
    CNSCardChangeBiometricKeyApdu(unsigned char ref, unsigned char finger,
                                  const unsigned char* deviceName, unsigned int deviceNameLen,
                                  const unsigned char* privateData, unsigned int privateLen,
                                  const unsigned char* publicData, unsigned int publicLen);
};
// Removes one finger: the biometric key template naming the finger with
// empty device name, private and public data.
QOR_COMMAND_CLASS(CNSCardDeleteBiometricFinger) {
public:
    CNSCardDeleteBiometricFingerApdu(unsigned char ref, unsigned char finger);
};

// ---- cryptographic operations ----------------------------------------------------

QOR_COMMAND_CLASS(CNSCardRSASign) {
public:
    CNSCardRSASignApdu(unsigned char unused, const unsigned char* data, unsigned int dataLen);
};
QOR_COMMAND_CLASS(CNSCardRSAEncrypt) {
public:
    CNSCardRSAEncryptApdu(const unsigned char* data, unsigned int dataLen);
};
QOR_COMMAND_CLASS(CNSCardRSADecrypt) {
public:
    CNSCardRSADecryptApdu(const unsigned char* data, unsigned int dataLen);
};
QOR_COMMAND_CLASS(CNSCardRSADecryptSMKeys) {
public:
    CNSCardRSADecryptSMKeysApdu(const unsigned char* data, unsigned int dataLen);
};
QOR_COMMAND_CLASS(CNSCardECCGetSharedKey) {
public:
    CNSCardECCGetSharedKeyApdu(const unsigned char* data, unsigned int dataLen);
};
// A non-zero selector asks with P1 8A, zero with 8B.
QOR_COMMAND_CLASS(CNSCardRsaGetKeyData) {
public:
    CNSCardRsaGetKeyDataApdu(unsigned char ref, unsigned char selector);
};
QOR_COMMAND_CLASS(CNSCardECCGetKeyData) {
public:
    CNSCardECCGetKeyDataApdu(unsigned char ref, unsigned char selector);
};
QOR_COMMAND_CLASS(CNSCardGetPublicBiometricData) {
public:
    explicit CNSCardGetPublicBiometricDataApdu(unsigned char finger);
};
// Data is required (CNSLib::MissingParametersError).
QOR_COMMAND_CLASS(CNSCardHashWithAlgorithm) {
public:
    CNSCardHashWithAlgorithmApdu(unsigned char algorithm, const unsigned char* data,
                                 unsigned int dataLen);
};

// ---- authentication, PINs and biometric tickets -------------------------------------

// The challenge is 0 or 8 bytes.
QOR_COMMAND_CLASS(CNSCardInternalAuthenticate) {
public:
    CNSCardInternalAuthenticateApdu(unsigned char ref, const unsigned char* challenge,
                                    unsigned int challengeLen, const unsigned char* further,
                                    unsigned int furtherLen);
};
QOR_COMMAND_CLASS(CNSCardExternalAuthenticate) {
public:
    CNSCardExternalAuthenticateApdu(unsigned char ref, const unsigned char* data,
                                    unsigned int dataLen);
};
// An empty PIN sends the bare header (a status query).
QOR_COMMAND_CLASS(CNSCardVerifyPIN) {
public:
    CNSCardVerifyPINApdu(unsigned char ref, const unsigned char* pin, unsigned int pinLen,
                         bool pad);
};
QOR_COMMAND_CLASS(CNSCardChangePIN) {
public:
    CNSCardChangePINApdu(unsigned char ref, const unsigned char* pin, unsigned int pinLen,
                         bool pad);
};
QOR_COMMAND_CLASS(CNSCardChangePIN2) {
public:
    CNSCardChangePIN2Apdu(unsigned char ref, const unsigned char* currentPin,
                          unsigned int currentLen, const unsigned char* newPin,
                          unsigned int newLen, bool pad);
};
QOR_COMMAND_CLASS(CNSCardUnlockAndChangePIN) {
public:
    CNSCardUnlockAndChangePINApdu(unsigned char ref, const unsigned char* unblockingPin,
                                  unsigned int unblockingLen, const unsigned char* newPin,
                                  unsigned int newLen, bool pad);
};
QOR_COMMAND_CLASS(CNSCardUnlockKey) {
public:
    explicit CNSCardUnlockKeyApdu(unsigned char ref);
};
QOR_COMMAND_CLASS(CNSCardUseBiometricTicket) {
public:
    CNSCardUseBiometricTicketApdu(unsigned char ref, const unsigned char* ticket,
                                  unsigned int ticketLen);
};
// Finger numbers go into P1's high nibble: 0..15.
QOR_COMMAND_CLASS(CNSCardTestBiometricTicket) {
public:
    CNSCardTestBiometricTicketApdu(unsigned char ref, unsigned char finger,
                                   const unsigned char* data, unsigned int dataLen);
};
QOR_COMMAND_CLASS(CNSCardVerifyBiometricWithTicket) {
public:
    CNSCardVerifyBiometricWithTicketApdu(unsigned char ref, unsigned char finger,
                                         const unsigned char* data, unsigned int dataLen);
};

// ---- security environments and secure messaging -------------------------------------

QOR_COMMAND_CLASS(CNSCardManageSE) {
public:
    explicit CNSCardManageSEApdu(unsigned char environment);
};
// The template word: control-reference template tag (P2) and key-reference
// tag, e.g. B6 83.
QOR_COMMAND_CLASS(CNSCardSetSEKey) {
public:
    CNSCardSetSEKeyApdu(unsigned char ref, unsigned short templateWord);
};
// At most 255 bytes.
QOR_COMMAND_CLASS(CNSCardManageSM) {
public:
    CNSCardManageSMApdu(const unsigned char* data, unsigned int dataLen);
};
QOR_COMMAND_CLASS(CNSCardCreateSE) {
public:
    CNSCardCreateSEApdu(unsigned char environment, const unsigned char* six,
                        const unsigned char* two);
};
QOR_COMMAND_CLASS(CNSCardCreateEmptySE) {
public:
    explicit CNSCardCreateEmptySEApdu(unsigned char environment);
};

#undef QOR_COMMAND_CLASS
