// The one implementation of CNSLib::IFactory. Each operation constructs its
// command class with the caller's arguments; a constructor that refuses its
// arguments throws its CNSLib::Error and no command is returned.
// getCNSCardExtAuthBiometricTicketApdu and getCNSCardUseBiometricTicketApdu
// build the same command.
#pragma once

#include <pthread.h>

#include "cnslib/apdu/IFactory.h"

// Only Factory itself and CNSLib::IFactory, as its friend, can reach the private default
// constructor, and copying and assignment are deleted. Callers therefore get a Factory only
// through IFactory. The class declares no non-static data members, so every Factory object is
// stateless and all shared state lives in the static members at the end.
class Factory : public CNSLib::IFactory {
public:
    // The override keyword means the IFactory destructor is virtual. Deleting a Factory through an
    // IFactory pointer therefore runs this destructor.
    ~Factory() override;

    // The length here is an unsigned char, so it can only express 0 to 255.
    // getCNSCardGetChallengeApdu takes an unsigned int for the same kind of argument; pick that
    // overload when a wider value must be passed unchanged.
    SmartPtr<CNSLib::IApdu> getGetChallengeApdu(unsigned char length) override;
    // The size is an unsigned short, so it is limited to 65535. No length is passed with sm or ac,
    // so how many bytes are read from them is left to the command class they are handed to; the
    // caller must supply buffers at least that long.
    SmartPtr<CNSLib::IApdu> getCNSCardCreateBinaryEFApdu(unsigned short fileId, unsigned short size,
                                                         unsigned char proprietary,
                                                         unsigned char* sm,
                                                         unsigned char* ac) override;
    // Unlike the binary EF variant, size is an unsigned int here. The name buffer travels with its
    // own nameLen, while sm and ac again carry no length.
    SmartPtr<CNSLib::IApdu> getCNSCardCreateDFApdu(unsigned short fileId, unsigned int size,
                                                   unsigned char proprietary, unsigned char* name,
                                                   unsigned int nameLen, unsigned char* sm,
                                                   unsigned char* ac) override;
    // descriptorA and descriptorB are single bytes, but descriptorZ is an unsigned int. Keep the
    // argument order straight, since the three descriptor parameters sit on either side of the pin
    // and pinLen pair. The pad flag is passed straight through to the command.
    SmartPtr<CNSLib::IApdu> getCNSCardCreatePINApdu(unsigned char ref, unsigned char descriptorA,
                                                    unsigned char descriptorB, unsigned char* pin,
                                                    unsigned int pinLen, unsigned int descriptorZ,
                                                    bool pad, unsigned char* sm,
                                                    unsigned char* ac) override;
    SmartPtr<CNSLib::IApdu> getCNSCardCreateChalResDESKeyApdu(
        unsigned char ref, unsigned char descriptorA, unsigned char descriptorB, unsigned char* key,
        unsigned int keyLen, unsigned char* sm, unsigned char* ac) override;
    // Takes a single descriptor byte where the PIN and challenge-response DES key variants take
    // two. Callers switching between them must drop descriptorB.
    SmartPtr<CNSLib::IApdu> getCNSCardCreateSMKeyApdu(unsigned char ref,
                                                      unsigned char descriptorByte,
                                                      unsigned char* key, unsigned int keyLen,
                                                      unsigned char* sm,
                                                      unsigned char* ac) override;
    // Takes only the environment byte. getCNSCardCreateSEApdu is the variant that also carries the
    // six and two buffers.
    SmartPtr<CNSLib::IApdu> getCNSCardCreateEmptySEApdu(unsigned char environment) override;
    // Neither six nor two has a length argument, so their sizes are set by the command class
    // rather than by the caller.
    SmartPtr<CNSLib::IApdu> getCNSCardCreateSEApdu(unsigned char environment, unsigned char* six,
                                                   unsigned char* two) override;
    SmartPtr<CNSLib::IApdu> getCNSCardChangePINApdu(unsigned char ref, unsigned char* pin,
                                                    unsigned int pinLen, bool pad) override;
    // Each PIN keeps its own length, so the current and new PINs may differ in size. One pad flag
    // covers both.
    SmartPtr<CNSLib::IApdu> getCNSCardChangePIN2Apdu(unsigned char ref, unsigned char* currentPin,
                                                     unsigned int currentLen, unsigned char* newPin,
                                                     unsigned int newLen, bool pad) override;
    // Follows the same buffer layout as getCNSCardChangePIN2Apdu, with the unblocking PIN in the
    // first pair and the new PIN in the second.
    SmartPtr<CNSLib::IApdu> getCNSCardUnlockAndChangePINApdu(
        unsigned char ref, unsigned char* unblockingPin, unsigned int unblockingLen,
        unsigned char* newPin, unsigned int newLen, bool pad) override;
    SmartPtr<CNSLib::IApdu> getCNSCardChangeDESKeyApdu(unsigned char ref, unsigned char* data,
                                                       unsigned int dataLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardVerifyPINApdu(unsigned char ref, unsigned char* pin,
                                                    unsigned int pinLen, bool pad) override;
    SmartPtr<CNSLib::IApdu> getCNSCardUnlockKeyApdu(unsigned char ref) override;
    SmartPtr<CNSLib::IApdu> getCNSCardExternalAuthenticateApdu(unsigned char ref,
                                                               unsigned char* data,
                                                               unsigned int dataLen) override;
    // Carries two independent buffers, challenge and further, each with its own length. A caller
    // with no further data still has to pass both of those arguments.
    SmartPtr<CNSLib::IApdu> getCNSCardInternalAuthenticateApdu(unsigned char ref,
                                                               unsigned char* challenge,
                                                               unsigned int challengeLen,
                                                               unsigned char* further,
                                                               unsigned int furtherLen) override;
    // size is an unsigned short (at most 65535) while recordLength is an unsigned char (at most
    // 255). Values above those widths are truncated when the call is made, before the command sees
    // them.
    SmartPtr<CNSLib::IApdu> getCNSCardCreateRecordApdu(unsigned short fileId,
                                                       unsigned char descriptorByte,
                                                       unsigned short size,
                                                       unsigned char recordLength,
                                                       unsigned char proprietary, unsigned char* sm,
                                                       unsigned char* ac) override;
    // entryCount is the only count, an unsigned short, and it is shared by entries and joiners. No
    // separate joiner length exists, so the command decides how much of joiners it reads from that
    // one count.
    SmartPtr<CNSLib::IApdu> getCNSCardCreateLogicalObjectApdu(
        unsigned char objectId, unsigned char* entries, unsigned char* joiners,
        unsigned short entryCount, unsigned char* sm, unsigned char* ac) override;
    // The four create-RSA-key operations share this exact parameter list. Only the operation
    // chosen picks between private and public and between modulus and exponent, so a swapped call
    // still compiles.
    SmartPtr<CNSLib::IApdu> getCNSCardCreatePrivateRSAModKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char* value,
        unsigned int valueLen, unsigned char* sm, unsigned char* ac) override;
    SmartPtr<CNSLib::IApdu> getCNSCardCreatePrivateRSAExpKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char* value,
        unsigned int valueLen, unsigned char* sm, unsigned char* ac) override;
    SmartPtr<CNSLib::IApdu> getCNSCardCreatePublicRSAModKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char* value,
        unsigned int valueLen, unsigned char* sm, unsigned char* ac) override;
    SmartPtr<CNSLib::IApdu> getCNSCardCreatePublicRSAExpKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char* value,
        unsigned int valueLen, unsigned char* sm, unsigned char* ac) override;
    // The change-RSA-key operations drop descriptorByte, sm and ac, taking just the key reference
    // and the value buffer.
    SmartPtr<CNSLib::IApdu> getCNSCardChangePrivateRSAModKeyApdu(unsigned char ref,
                                                                 unsigned char* value,
                                                                 unsigned int valueLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardChangePrivateRSAExpKeyApdu(unsigned char ref,
                                                                 unsigned char* value,
                                                                 unsigned int valueLen) override;
    // The four parts are passed in the order 93, 91, 92, 90, not in numeric order. Each has its
    // own length, and calls that supply them in sorted order will still compile but pair the wrong
    // data.
    SmartPtr<CNSLib::IApdu> getCNSCardChangePrivateRSAModKey2Apdu(
        unsigned char ref, unsigned char* part93, unsigned int len93, unsigned char* part91,
        unsigned int len91, unsigned char* part92, unsigned int len92, unsigned char* part90,
        unsigned int len90) override;
    // parameterWord is 16 bits wide. The exponent buffer carries its own length, so exponents of
    // any size fit the signature.
    SmartPtr<CNSLib::IApdu> getCNSCardGenerateRSAKeyPairApdu(unsigned char ref,
                                                             unsigned short parameterWord,
                                                             unsigned char* exponent,
                                                             unsigned int exponentLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardCreateDESKeyApdu(unsigned char ref, unsigned char* key,
                                                       unsigned int keyLen, unsigned char* sm,
                                                       unsigned char* ac) override;
    // Addresses its target by a name buffer, where getCNSCardManageACBSOApdu addresses an object
    // by class and id bytes. Both take the same sm and ac pair.
    SmartPtr<CNSLib::IApdu> getCNSCardManageACApdu(unsigned char* name, unsigned int nameLen,
                                                   unsigned char* sm, unsigned char* ac) override;
    SmartPtr<CNSLib::IApdu> getCNSCardManageACBSOApdu(unsigned char objectClass,
                                                      unsigned char objectId, unsigned char* sm,
                                                      unsigned char* ac) override;
    SmartPtr<CNSLib::IApdu> getCNSCardManageSMApdu(unsigned char* data,
                                                   unsigned int dataLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardManageSEApdu(unsigned char environment) override;
    // templateWord is an unsigned short, so a 16-bit template value is passed whole.
    SmartPtr<CNSLib::IApdu> getCNSCardSetSEKeyApdu(unsigned char ref,
                                                   unsigned short templateWord) override;
    SmartPtr<CNSLib::IApdu> getCNSCardRSADecryptApdu(unsigned char* data,
                                                     unsigned int dataLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardRSADecryptSMkeysApdu(unsigned char* data,
                                                           unsigned int dataLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardRSAEncryptApdu(unsigned char* data,
                                                     unsigned int dataLen) override;
    // The first parameter is named unused. Callers must still pass a byte for it before the data
    // and its length.
    SmartPtr<CNSLib::IApdu> getCNSCardRSASignApdu(unsigned char unused, unsigned char* data,
                                                  unsigned int dataLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardSelectMFApdu() override;
    SmartPtr<CNSLib::IApdu> getCNSCardSelectKeyApdu(unsigned short keyId) override;
    // Every select variant that takes a target also takes a responseType byte.
    // getCNSCardSelectMFApdu and getCNSCardSelectParentApdu take no arguments at all.
    SmartPtr<CNSLib::IApdu> getCNSCardSelectBSOApdu(unsigned short objectId,
                                                    unsigned char responseType) override;
    SmartPtr<CNSLib::IApdu> getCNSCardSelectApdu(unsigned short fileId,
                                                 unsigned char responseType) override;
    // The name and its length are passed separately, so the name need not be terminated.
    SmartPtr<CNSLib::IApdu> getCNSCardSelectByNameApdu(unsigned char* name, unsigned int nameLen,
                                                       unsigned char responseType) override;
    SmartPtr<CNSLib::IApdu> getCNSCardSelectWithPathApdu(unsigned char* path, unsigned int pathLen,
                                                         unsigned char responseType) override;
    SmartPtr<CNSLib::IApdu> getCNSCardSelectParentApdu() override;
    SmartPtr<CNSLib::IApdu> getCNSCardDeleteFileApdu(unsigned short fileId) override;
    SmartPtr<CNSLib::IApdu> getCNSCardDeleteBSOApdu(unsigned short objectId) override;
    SmartPtr<CNSLib::IApdu> getCNSCardDeleteDFApdu(unsigned char* name,
                                                   unsigned int nameLen) override;
    // offset is limited to 16 bits, but dataLen is an unsigned int. The signature alone does not
    // bound offset plus dataLen.
    SmartPtr<CNSLib::IApdu> getCNSCardUpdateBinaryApdu(unsigned char replyFlag,
                                                       unsigned short offset, unsigned char* data,
                                                       unsigned int dataLen) override;
    // Both offset and length are unsigned short, so a single read is described by values up to
    // 65535.
    SmartPtr<CNSLib::IApdu> getCNSCardReadBinaryApdu(unsigned short offset,
                                                     unsigned short length) override;
    // firstOccurrence is a plain bool forwarded with the record number. length is 16 bits, as in
    // the binary read.
    SmartPtr<CNSLib::IApdu> getCNSCardReadRecordApdu(unsigned char record, bool firstOccurrence,
                                                     unsigned short length) override;
    // Like getCNSCardRSASignApdu, this takes a leading byte named unused that callers must still
    // supply.
    SmartPtr<CNSLib::IApdu> getCNSCardReadRecordNextApdu(unsigned char unused,
                                                         unsigned short length) override;
    // tag is a single byte and value a counted buffer. Multi-byte tags cannot be expressed through
    // this signature.
    SmartPtr<CNSLib::IApdu> getCNSCardAppendTLVRecordApdu(unsigned char tag, unsigned char* value,
                                                          unsigned int valueLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardAppendRecordApdu(unsigned char* data,
                                                       unsigned int dataLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardUpdateRecordApdu(unsigned char record, unsigned char* data,
                                                       unsigned int dataLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardEraseRecordApdu(unsigned char record) override;
    // length is an unsigned int here, against unsigned char in getGetChallengeApdu.
    SmartPtr<CNSLib::IApdu> getCNSCardGetChallengeApdu(unsigned int length) override;
    SmartPtr<CNSLib::IApdu> getCNSCardGetDataApdu(unsigned short number) override;
    // number is a single byte here, while getCNSCardGetDataApdu takes an unsigned short.
    SmartPtr<CNSLib::IApdu> getCNSCardPutDataApdu(unsigned char number, unsigned char* data,
                                                  unsigned int dataLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardGetSerialNumberApdu() override;
    SmartPtr<CNSLib::IApdu> getCNSCardGetChildDFsApdu(unsigned char p2) override;
    SmartPtr<CNSLib::IApdu> getCNSCardGetChildEFsApdu(unsigned char p2) override;
    SmartPtr<CNSLib::IApdu> getCNSCardRsaGetKeyData(unsigned char ref,
                                                    unsigned char selector) override;
    SmartPtr<CNSLib::IApdu> getCardOSResetSecurityStatusApdu() override;
    SmartPtr<CNSLib::IApdu> getCNSCardClearSecurityStatusApdu(unsigned char p1, unsigned char* data,
                                                              unsigned int dataLen) override;
    // count is the only length for the random buffer. The caller must make it match the bytes
    // actually supplied.
    SmartPtr<CNSLib::IApdu> getCNSCardGiveRandomApdu(unsigned char* random,
                                                     unsigned int count) override;
    SmartPtr<CNSLib::IApdu> getCNSCardEraseCardApdu() override;
    SmartPtr<CNSLib::IApdu> getCNSCardActivateApdu() override;
    SmartPtr<CNSLib::IApdu> getCNSCardDeactivateApdu() override;
    SmartPtr<CNSLib::IApdu> getCNSCardHashWithAlgorithmApdu(unsigned char algorithm,
                                                            unsigned char* data,
                                                            unsigned int dataLen) override;
    // Five independent data and length pairs follow the reference, then the sm and ac buffers.
    // Argument position alone decides which data goes into which slot.
    SmartPtr<CNSLib::IApdu> getCNSCardCreateECCCurveDataFileApdu(
        unsigned char ref, unsigned char* data1, unsigned int len1, unsigned char* data2,
        unsigned int len2, unsigned char* data3, unsigned int len3, unsigned char* data4,
        unsigned int len4, unsigned char* data5, unsigned int len5, unsigned char* sm,
        unsigned char* ac) override;
    // curveA and curveB are single bytes passed after the key buffer. The private-key variant
    // below inserts objectClass between descriptorByte and the key.
    SmartPtr<CNSLib::IApdu> getCNSCardCreatePublicECCKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char* key, unsigned int keyLen,
        unsigned char curveA, unsigned char curveB, unsigned char* sm, unsigned char* ac) override;
    SmartPtr<CNSLib::IApdu> getCNSCardCreatePrivateECCKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char objectClass,
        unsigned char* key, unsigned int keyLen, unsigned char curveA, unsigned char curveB,
        unsigned char* sm, unsigned char* ac) override;
    // The change-ECC-key operations take one counted buffer and no sm or ac, mirroring the
    // change-RSA-key operations.
    SmartPtr<CNSLib::IApdu> getCNSCardChangePublicECCKeyApdu(unsigned char ref, unsigned char* data,
                                                             unsigned int dataLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardChangePrivateECCKeyApdu(unsigned char ref,
                                                              unsigned char* data,
                                                              unsigned int dataLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardECCGetKeyDataApdu(unsigned char ref,
                                                        unsigned char selector) override;
    SmartPtr<CNSLib::IApdu> getCNSCardECCGetSharedKeyApdu(unsigned char* data,
                                                          unsigned int dataLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardGenerateECCKeyPairApdu(unsigned char ref) override;
    SmartPtr<CNSLib::IApdu> getCNSCardCreateBiometricKeyApdu(
        unsigned char ref, unsigned char descriptorByte, unsigned char* deviceName,
        unsigned int deviceNameLen, unsigned char* sm, unsigned char* ac) override;
    // Carries three counted buffers, for the device name, private data and public data, plus a
    // finger byte. Each length must match its own buffer.
    SmartPtr<CNSLib::IApdu> getCNSCardChangeBiometricKeyApdu(
        unsigned char ref, unsigned char finger, unsigned char* deviceName,
        unsigned int deviceNameLen, unsigned char* privateData, unsigned int privateLen,
        unsigned char* publicData, unsigned int publicLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardDeleteBiometricFingerApdu(unsigned char ref,
                                                                unsigned char finger) override;
    // The verify and test ticket operations share an identical parameter list. Choosing the right
    // operation is the only thing that tells them apart.
    SmartPtr<CNSLib::IApdu> getCNSCardVerifyBiometricWithTicketApdu(unsigned char ref,
                                                                    unsigned char finger,
                                                                    unsigned char* data,
                                                                    unsigned int dataLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardTestBiometricTicketApdu(unsigned char ref,
                                                              unsigned char finger,
                                                              unsigned char* data,
                                                              unsigned int dataLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardUseBiometricTicketApdu(unsigned char ref,
                                                             unsigned char* ticket,
                                                             unsigned int ticketLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardExtAuthBiometricTicketApdu(unsigned char ref,
                                                                 unsigned char* ticket,
                                                                 unsigned int ticketLen) override;
    SmartPtr<CNSLib::IApdu> getCNSCardGetPublicBiometricDataApdu(unsigned char finger) override;
    // Has the same parameter list as getCNSCardCreateSMKeyApdu, so the operation called is the
    // only difference between the two.
    SmartPtr<CNSLib::IApdu> getCNSCardCreateDESSMKeyApdu(unsigned char ref,
                                                         unsigned char descriptorByte,
                                                         unsigned char* key, unsigned int keyLen,
                                                         unsigned char* sm,
                                                         unsigned char* ac) override;

private:
    // Friendship lets IFactory call the private constructor and reach the static members below.
    friend class CNSLib::IFactory;
    // The defaulted constructor does no work, since the class has no per-object fields to
    // initialise.
    Factory() = default;
    // Deleting copy construction and assignment keeps a second Factory from being made out of an
    // existing one.
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;

    // Being static, fact is shared by every caller rather than held per object. As a non-inline
    // static member it needs exactly one definition in a source file.
    static Factory* fact;
    // Being static, instanceFlag is shared by every caller. Like fact, it needs a single
    // out-of-class definition.
    static bool instanceFlag;
    // Held only while the instance is created.
    static pthread_mutex_t lockHandle;
};
