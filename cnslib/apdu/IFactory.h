// The command factory: one operation per card command, each returning a new
// command object in a counted handle. Parameters are those of the command
// class's constructor (Commands.h), in the same order. The one instance is
// reached through getInstance; it lives until the module is unloaded.
#pragma once

#include "cnslib/apdu/IApdu.h"
#include "cnslib/apdu/SmartPtr.h"

namespace CNSLib {

// Builds card command objects and returns each one in a counted handle, one operation per command.
// The flow is: get the single instance through getInstance, ask for a command, send it with
// IApdu::send over an IApduTalker, then read status() and the reply range [begin, end). No
// operation takes a talker, so sending is always left to the caller. Byte buffers are passed as a
// pointer with a separate length, except sm, ac and the two CreateSE buffers, which have no length
// parameter. Many operations share the same parameter list, so the method name alone decides which
// command is built.
class IFactory {
public:
    // The destructor is virtual so that deleting through an IFactory pointer, as releaseInstance
    // does for the single instance, runs the concrete factory's destructor.
    virtual ~IFactory() {}

    // The single factory, created on first use (safe from any thread).
    static IFactory* getInstance();
    // Deletes the single factory, for the module's unload, when no command
    // is made any more; a later getInstance makes a new one.
    static void releaseInstance();

    // length is a single byte here, while getCNSCardGetChallengeApdu takes an unsigned int. A
    // caller passing an int is converted modulo 256: 256 becomes 0 and 300 becomes 44.
    virtual SmartPtr<IApdu> getGetChallengeApdu(unsigned char length) = 0;
    // fileId and size are both 16-bit, so an EF size above 65535 cannot be expressed here.
    // getCNSCardCreateDFApdu takes its size as an unsigned int.
    virtual SmartPtr<IApdu> getCNSCardCreateBinaryEFApdu(unsigned short fileId, unsigned short size,
                                                         unsigned char proprietary,
                                                         unsigned char* sm, unsigned char* ac) = 0;
    virtual SmartPtr<IApdu> getCNSCardCreateDFApdu(unsigned short fileId, unsigned int size,
                                                   unsigned char proprietary, unsigned char* name,
                                                   unsigned int nameLen, unsigned char* sm,
                                                   unsigned char* ac) = 0;
    // Unlike the two descriptor bytes, descriptorZ is an unsigned int. The pad flag also appears
    // in ChangePIN, ChangePIN2, UnlockAndChangePIN and VerifyPIN, and in each of them it sits
    // directly after the last PIN length.
    virtual SmartPtr<IApdu> getCNSCardCreatePINApdu(unsigned char ref, unsigned char descriptorA,
                                                    unsigned char descriptorB, unsigned char* pin,
                                                    unsigned int pinLen, unsigned int descriptorZ,
                                                    bool pad, unsigned char* sm,
                                                    unsigned char* ac) = 0;
    virtual SmartPtr<IApdu> getCNSCardCreateChalResDESKeyApdu(
        unsigned char ref, unsigned char descriptorA, unsigned char descriptorB, unsigned char* key,
        unsigned int keyLen, unsigned char* sm, unsigned char* ac) = 0;
    // This has the same parameter list as getCNSCardCreateDESSMKeyApdu, so a call that names the
    // wrong one of the two still compiles.
    virtual SmartPtr<IApdu> getCNSCardCreateSMKeyApdu(unsigned char ref,
                                                      unsigned char descriptorByte,
                                                      unsigned char* key, unsigned int keyLen,
                                                      unsigned char* sm, unsigned char* ac) = 0;
    virtual SmartPtr<IApdu> getCNSCardCreateEmptySEApdu(unsigned char environment) = 0;
    // six and two have no lengths, so the caller must supply buffers as long as the built command
    // reads. getCNSCardCreateEmptySEApdu takes only the environment byte.
    virtual SmartPtr<IApdu> getCNSCardCreateSEApdu(unsigned char environment, unsigned char* six,
                                                   unsigned char* two) = 0;
    virtual SmartPtr<IApdu> getCNSCardChangePINApdu(unsigned char ref, unsigned char* pin,
                                                    unsigned int pinLen, bool pad) = 0;
    // The current value and its length come first and the new value and its length second.
    // Swapping the pairs still compiles because all four have matching types.
    virtual SmartPtr<IApdu> getCNSCardChangePIN2Apdu(unsigned char ref, unsigned char* currentPin,
                                                     unsigned int currentLen, unsigned char* newPin,
                                                     unsigned int newLen, bool pad) = 0;
    // The unblocking value comes before the new one, each with its own length, in the same pattern
    // as getCNSCardChangePIN2Apdu.
    virtual SmartPtr<IApdu> getCNSCardUnlockAndChangePINApdu(unsigned char ref,
                                                             unsigned char* unblockingPin,
                                                             unsigned int unblockingLen,
                                                             unsigned char* newPin,
                                                             unsigned int newLen, bool pad) = 0;
    virtual SmartPtr<IApdu> getCNSCardChangeDESKeyApdu(unsigned char ref, unsigned char* data,
                                                       unsigned int dataLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardVerifyPINApdu(unsigned char ref, unsigned char* pin,
                                                    unsigned int pinLen, bool pad) = 0;
    virtual SmartPtr<IApdu> getCNSCardUnlockKeyApdu(unsigned char ref) = 0;
    virtual SmartPtr<IApdu> getCNSCardExternalAuthenticateApdu(unsigned char ref,
                                                               unsigned char* data,
                                                               unsigned int dataLen) = 0;
    // challenge and further each carry their own length, so either can be given independently of
    // the other.
    virtual SmartPtr<IApdu> getCNSCardInternalAuthenticateApdu(unsigned char ref,
                                                               unsigned char* challenge,
                                                               unsigned int challengeLen,
                                                               unsigned char* further,
                                                               unsigned int furtherLen) = 0;
    // size is 16-bit but recordLength is a single byte, so one record is limited to 0–255 while
    // the file size can reach 65535.
    virtual SmartPtr<IApdu> getCNSCardCreateRecordApdu(unsigned short fileId,
                                                       unsigned char descriptorByte,
                                                       unsigned short size,
                                                       unsigned char recordLength,
                                                       unsigned char proprietary, unsigned char* sm,
                                                       unsigned char* ac) = 0;
    // entries and joiners share one count, entryCount, so both buffers must hold at least that
    // many elements in whatever unit the command uses.
    virtual SmartPtr<IApdu> getCNSCardCreateLogicalObjectApdu(
        unsigned char objectId, unsigned char* entries, unsigned char* joiners,
        unsigned short entryCount, unsigned char* sm, unsigned char* ac) = 0;
    // The four Create RSA operations, private and public, modulus and exponent, have identical
    // parameter lists. Mixing them up compiles without a warning and builds a different command.
    virtual SmartPtr<IApdu> getCNSCardCreatePrivateRSAModKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char* value,
        unsigned int valueLen, unsigned char* sm, unsigned char* ac) = 0;
    virtual SmartPtr<IApdu> getCNSCardCreatePrivateRSAExpKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char* value,
        unsigned int valueLen, unsigned char* sm, unsigned char* ac) = 0;
    virtual SmartPtr<IApdu> getCNSCardCreatePublicRSAModKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char* value,
        unsigned int valueLen, unsigned char* sm, unsigned char* ac) = 0;
    virtual SmartPtr<IApdu> getCNSCardCreatePublicRSAExpKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char* value,
        unsigned int valueLen, unsigned char* sm, unsigned char* ac) = 0;
    // This has the same signature as getCNSCardChangePrivateRSAExpKeyApdu, so only the method name
    // separates the two.
    virtual SmartPtr<IApdu> getCNSCardChangePrivateRSAModKeyApdu(unsigned char ref,
                                                                 unsigned char* value,
                                                                 unsigned int valueLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardChangePrivateRSAExpKeyApdu(unsigned char ref,
                                                                 unsigned char* value,
                                                                 unsigned int valueLen) = 0;
    // The four parts are taken in the order 93, 91, 92, 90, not in numeric order. Passing them
    // sorted would put each buffer in the wrong slot without a compile error.
    virtual SmartPtr<IApdu> getCNSCardChangePrivateRSAModKey2Apdu(
        unsigned char ref, unsigned char* part93, unsigned int len93, unsigned char* part91,
        unsigned int len91, unsigned char* part92, unsigned int len92, unsigned char* part90,
        unsigned int len90) = 0;
    // parameterWord is 16-bit, and the exponent is given as bytes with its own length rather than
    // as a number.
    virtual SmartPtr<IApdu> getCNSCardGenerateRSAKeyPairApdu(unsigned char ref,
                                                             unsigned short parameterWord,
                                                             unsigned char* exponent,
                                                             unsigned int exponentLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardCreateDESKeyApdu(unsigned char ref, unsigned char* key,
                                                       unsigned int keyLen, unsigned char* sm,
                                                       unsigned char* ac) = 0;
    virtual SmartPtr<IApdu> getCNSCardManageACApdu(unsigned char* name, unsigned int nameLen,
                                                   unsigned char* sm, unsigned char* ac) = 0;
    virtual SmartPtr<IApdu> getCNSCardManageACBSOApdu(unsigned char objectClass,
                                                      unsigned char objectId, unsigned char* sm,
                                                      unsigned char* ac) = 0;
    virtual SmartPtr<IApdu> getCNSCardManageSMApdu(unsigned char* data, unsigned int dataLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardManageSEApdu(unsigned char environment) = 0;
    virtual SmartPtr<IApdu> getCNSCardSetSEKeyApdu(unsigned char ref,
                                                   unsigned short templateWord) = 0;
    // RSADecrypt, RSADecryptSMkeys and RSAEncrypt share the (data, dataLen) signature, so choosing
    // the method is what chooses the command.
    virtual SmartPtr<IApdu> getCNSCardRSADecryptApdu(unsigned char* data, unsigned int dataLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardRSADecryptSMkeysApdu(unsigned char* data,
                                                           unsigned int dataLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardRSAEncryptApdu(unsigned char* data, unsigned int dataLen) = 0;
    // The leading byte named unused still takes an argument slot, so callers must pass some value
    // before data.
    virtual SmartPtr<IApdu> getCNSCardRSASignApdu(unsigned char unused, unsigned char* data,
                                                  unsigned int dataLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardSelectMFApdu() = 0;
    virtual SmartPtr<IApdu> getCNSCardSelectKeyApdu(unsigned short keyId) = 0;
    virtual SmartPtr<IApdu> getCNSCardSelectBSOApdu(unsigned short objectId,
                                                    unsigned char responseType) = 0;
    // getCNSCardSelectBSOApdu, getCNSCardSelectApdu, getCNSCardSelectByNameApdu and
    // getCNSCardSelectWithPathApdu all take responseType as their last argument.
    // getCNSCardSelectMFApdu and getCNSCardSelectParentApdu take none.
    virtual SmartPtr<IApdu> getCNSCardSelectApdu(unsigned short fileId,
                                                 unsigned char responseType) = 0;
    virtual SmartPtr<IApdu> getCNSCardSelectByNameApdu(unsigned char* name, unsigned int nameLen,
                                                       unsigned char responseType) = 0;
    virtual SmartPtr<IApdu> getCNSCardSelectWithPathApdu(unsigned char* path, unsigned int pathLen,
                                                         unsigned char responseType) = 0;
    virtual SmartPtr<IApdu> getCNSCardSelectParentApdu() = 0;
    virtual SmartPtr<IApdu> getCNSCardDeleteFileApdu(unsigned short fileId) = 0;
    virtual SmartPtr<IApdu> getCNSCardDeleteBSOApdu(unsigned short objectId) = 0;
    virtual SmartPtr<IApdu> getCNSCardDeleteDFApdu(unsigned char* name, unsigned int nameLen) = 0;
    // replyFlag comes before the 16-bit offset, so the largest offset that can be given is 65535.
    virtual SmartPtr<IApdu> getCNSCardUpdateBinaryApdu(unsigned char replyFlag,
                                                       unsigned short offset, unsigned char* data,
                                                       unsigned int dataLen) = 0;
    // offset and length are both unsigned short. A length computed as the unsigned int 70000 is
    // converted to 4464 (70000 − 65536) at the call, so larger reads must be split by the caller.
    virtual SmartPtr<IApdu> getCNSCardReadBinaryApdu(unsigned short offset,
                                                     unsigned short length) = 0;
    // firstOccurrence sits between the record byte and the 16-bit length, which lets a literal
    // true or false be passed in the middle.
    virtual SmartPtr<IApdu> getCNSCardReadRecordApdu(unsigned char record, bool firstOccurrence,
                                                     unsigned short length) = 0;
    // As in getCNSCardRSASignApdu, the byte named unused must still be passed before length.
    virtual SmartPtr<IApdu> getCNSCardReadRecordNextApdu(unsigned char unused,
                                                         unsigned short length) = 0;
    // A tag byte is passed separately from its value, whereas getCNSCardAppendRecordApdu takes the
    // record bytes as they stand.
    virtual SmartPtr<IApdu> getCNSCardAppendTLVRecordApdu(unsigned char tag, unsigned char* value,
                                                          unsigned int valueLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardAppendRecordApdu(unsigned char* data,
                                                       unsigned int dataLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardUpdateRecordApdu(unsigned char record, unsigned char* data,
                                                       unsigned int dataLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardEraseRecordApdu(unsigned char record) = 0;
    virtual SmartPtr<IApdu> getCNSCardGetChallengeApdu(unsigned int length) = 0;
    // GetData takes a 16-bit number but PutData takes a single byte, so a number above 255 can be
    // read here and not written through getCNSCardPutDataApdu.
    virtual SmartPtr<IApdu> getCNSCardGetDataApdu(unsigned short number) = 0;
    virtual SmartPtr<IApdu> getCNSCardPutDataApdu(unsigned char number, unsigned char* data,
                                                  unsigned int dataLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardGetSerialNumberApdu() = 0;
    virtual SmartPtr<IApdu> getCNSCardGetChildDFsApdu(unsigned char p2) = 0;
    virtual SmartPtr<IApdu> getCNSCardGetChildEFsApdu(unsigned char p2) = 0;
    virtual SmartPtr<IApdu> getCNSCardRsaGetKeyData(unsigned char ref, unsigned char selector) = 0;
    // This operation has no CNSCard prefix but is reached through the instance like the others.
    // getCNSCardClearSecurityStatusApdu takes a p1 byte and data instead.
    virtual SmartPtr<IApdu> getCardOSResetSecurityStatusApdu() = 0;
    virtual SmartPtr<IApdu> getCNSCardClearSecurityStatusApdu(unsigned char p1, unsigned char* data,
                                                              unsigned int dataLen) = 0;
    // count is the length of random, following the same pointer-and-length pattern as the other
    // buffers.
    virtual SmartPtr<IApdu> getCNSCardGiveRandomApdu(unsigned char* random, unsigned int count) = 0;
    // EraseCard, Activate and Deactivate take no arguments, so each returned command is fully
    // fixed by the choice of method.
    virtual SmartPtr<IApdu> getCNSCardEraseCardApdu() = 0;
    virtual SmartPtr<IApdu> getCNSCardActivateApdu() = 0;
    virtual SmartPtr<IApdu> getCNSCardDeactivateApdu() = 0;
    virtual SmartPtr<IApdu> getCNSCardHashWithAlgorithmApdu(unsigned char algorithm,
                                                            unsigned char* data,
                                                            unsigned int dataLen) = 0;
    // The five data buffers are taken in order from data1 to data5, each followed by its length,
    // and then sm and ac, for thirteen arguments in all.
    virtual SmartPtr<IApdu> getCNSCardCreateECCCurveDataFileApdu(
        unsigned char ref, unsigned char* data1, unsigned int len1, unsigned char* data2,
        unsigned int len2, unsigned char* data3, unsigned int len3, unsigned char* data4,
        unsigned int len4, unsigned char* data5, unsigned int len5, unsigned char* sm,
        unsigned char* ac) = 0;
    virtual SmartPtr<IApdu> getCNSCardCreatePublicECCKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char* key, unsigned int keyLen,
        unsigned char curveA, unsigned char curveB, unsigned char* sm, unsigned char* ac) = 0;
    // Compared with getCNSCardCreatePublicECCKeyApdu, the private variant adds objectClass between
    // descriptorByte and key. curveA and curveB keep the same place after keyLen in both.
    virtual SmartPtr<IApdu> getCNSCardCreatePrivateECCKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char objectClass,
        unsigned char* key, unsigned int keyLen, unsigned char curveA, unsigned char curveB,
        unsigned char* sm, unsigned char* ac) = 0;
    // The public and private ECC change operations share the (ref, data, dataLen) list, like their
    // RSA counterparts.
    virtual SmartPtr<IApdu> getCNSCardChangePublicECCKeyApdu(unsigned char ref, unsigned char* data,
                                                             unsigned int dataLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardChangePrivateECCKeyApdu(unsigned char ref,
                                                              unsigned char* data,
                                                              unsigned int dataLen) = 0;
    // This mirrors getCNSCardRsaGetKeyData's (ref, selector) list, but its name carries the Apdu
    // suffix that the RSA one lacks.
    virtual SmartPtr<IApdu> getCNSCardECCGetKeyDataApdu(unsigned char ref,
                                                        unsigned char selector) = 0;
    virtual SmartPtr<IApdu> getCNSCardECCGetSharedKeyApdu(unsigned char* data,
                                                          unsigned int dataLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardGenerateECCKeyPairApdu(unsigned char ref) = 0;
    virtual SmartPtr<IApdu> getCNSCardCreateBiometricKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char* deviceName,
        unsigned int deviceNameLen, unsigned char* sm, unsigned char* ac) = 0;
    // The argument order is deviceName, then the private data, then the public data, each with its
    // own length. Swapping the private and public pairs compiles silently.
    virtual SmartPtr<IApdu> getCNSCardChangeBiometricKeyApdu(
        unsigned char ref, unsigned char finger, unsigned char* deviceName,
        unsigned int deviceNameLen, unsigned char* privateData, unsigned int privateLen,
        unsigned char* publicData, unsigned int publicLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardDeleteBiometricFingerApdu(unsigned char ref,
                                                                unsigned char finger) = 0;
    // VerifyBiometricWithTicket and TestBiometricTicket share the (ref, finger, data, dataLen)
    // list. UseBiometricTicket and ExtAuthBiometricTicket likewise share (ref, ticket, ticketLen).
    virtual SmartPtr<IApdu> getCNSCardVerifyBiometricWithTicketApdu(unsigned char ref,
                                                                    unsigned char finger,
                                                                    unsigned char* data,
                                                                    unsigned int dataLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardTestBiometricTicketApdu(unsigned char ref,
                                                              unsigned char finger,
                                                              unsigned char* data,
                                                              unsigned int dataLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardUseBiometricTicketApdu(unsigned char ref,
                                                             unsigned char* ticket,
                                                             unsigned int ticketLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardExtAuthBiometricTicketApdu(unsigned char ref,
                                                                 unsigned char* ticket,
                                                                 unsigned int ticketLen) = 0;
    virtual SmartPtr<IApdu> getCNSCardGetPublicBiometricDataApdu(unsigned char finger) = 0;
    // This is the final slot, and its parameter list is identical to getCNSCardCreateSMKeyApdu's.
    virtual SmartPtr<IApdu> getCNSCardCreateDESSMKeyApdu(unsigned char ref,
                                                         unsigned char descriptorByte,
                                                         unsigned char* key, unsigned int keyLen,
                                                         unsigned char* sm, unsigned char* ac) = 0;
};

}  // namespace CNSLib
