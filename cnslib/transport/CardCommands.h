// The exported card-command functions: one plain C function per card command.
//
// Every function takes the talker handle first (a CNSLib::IApduTalker* passed
// as void*), then, except CNSCardEraseCard and QORCardGetChallenge, the
// secure-messaging mode for this one command (0 plain; 0x01 command data
// enciphered, 0x02 command MAC, 0x04 reply data enciphered, 0x08 reply MAC),
// then the command's own parameters, then for commands that return data the
// reply buffer and its length (capacity in, bytes written out), and last the
// status word (SW1 in the high byte).
//
// Return codes (the talker functions share the numbering):
//   0  the exchange took place; whether the card agreed is for the caller to
//      read from the status word
//   1  a failure not listed below
//   9  the reader is not open
//   16 null talker
//   17 a missing or unusable argument (null status word, reply buffer or
//      length; data announced by a length but not given; a null condition
//      or environment block; a length the command cannot encode; a body
//      longer than a command can hold). Nothing has been sent.
//   18 the transmission failed
//   20 the card's reply carried no status word
//   22 required data missing (CNSCardHashWithAlgorithm)
//   23 an expected length the command cannot encode
//   26 a record whose tag or length byte does not match the request
//   27 the reply data do not fit the caller's buffer; the bytes that fit are
//      written and the caller's length is left as it was
//   38 secure messaging failed (a reply that does not decode or verify)
//   39 a secure-messaging buffer was too small
// A status word other than 9000 is not a failure: the function returns 0 and
// copies no reply data (CNSCardHashWithAlgorithm copies whatever came back).
//
// Secure messaging is prepared per command: each function with a mode first
// ends whatever secure messaging the talker had on, fetches a fresh 8-byte
// card challenge for mode bit 0x02 and gives the card 8 fresh non-zero random
// bytes for bit 0x08, then starts secure messaging with the mode. When the
// card refuses that preparation the function returns 0 with the refusal in
// the status word and the command is not sent. Secure messaging stays on in
// the talker after the call until the next command's preparation (or
// CNSTalkEndSecureMessaging) ends it.
//
// Blocks of fixed size: access conditions 9 bytes, secure-messaging
// conditions 16 bytes (keys, PINs and objects) or 24 bytes (DFs, EFs,
// CNSCardManageAC).
//
// No function throws. One talker must not be used by two threads at once.
#pragma once

#include "platform/Export.h"

// ---- files, records, data and selection ------------------------------------------

// No secure-messaging mode: goes out as the talker stands.
QOR_EXPORT int CNSCardEraseCard(void* talker, unsigned short* sw);
QOR_EXPORT int CNSCardDeactivate(void* talker, unsigned char smMode, unsigned short* sw);
QOR_EXPORT int CNSCardActivate(void* talker, unsigned char smMode, unsigned short* sw);
QOR_EXPORT int CNSCardGiveRandom(void* talker, unsigned char smMode, unsigned char* data,
                                 unsigned int length, unsigned short* sw);
// Data are sent with the command only when given, pointer and length both.
QOR_EXPORT int CNSCardClearSecurityStatus(void* talker, unsigned char smMode, unsigned char p1,
                                          unsigned char* data, unsigned int length,
                                          unsigned short* sw);
QOR_EXPORT int CardOSResetSecurityStatus(void* talker, unsigned char smMode, unsigned short* sw);
QOR_EXPORT int CNSCardGetChildEFs(void* talker, unsigned char smMode, unsigned char p2,
                                  unsigned char* reply, unsigned int* replyLength,
                                  unsigned short* sw);
QOR_EXPORT int CNSCardGetChildDFs(void* talker, unsigned char smMode, unsigned char p2,
                                  unsigned char* reply, unsigned int* replyLength,
                                  unsigned short* sw);
QOR_EXPORT int CNSCardGetSerialNumber(void* talker, unsigned char smMode, unsigned char* reply,
                                      unsigned int* replyLength, unsigned short* sw);
QOR_EXPORT int CNSCardPutData(void* talker, unsigned char smMode, unsigned char tag,
                              unsigned char* data, unsigned int length, unsigned short* sw);
// Only the low byte of the tag reaches the card.
QOR_EXPORT int CNSCardGetData(void* talker, unsigned char smMode, unsigned short tag,
                              unsigned char* reply, unsigned int* replyLength, unsigned short* sw);
// *replyLength is both the number of challenge bytes asked for and the room.
QOR_EXPORT int CNSCardGetChallenge(void* talker, unsigned char smMode, unsigned char* reply,
                                   unsigned int* replyLength, unsigned short* sw);
QOR_EXPORT int CNSCardEraseRecord(void* talker, unsigned char smMode, unsigned char record,
                                  unsigned short* sw);
QOR_EXPORT int CNSCardUpdateRecord(void* talker, unsigned char smMode, unsigned char record,
                                   unsigned char* data, unsigned int length, unsigned short* sw);
QOR_EXPORT int CNSCardAppendTLVRecord(void* talker, unsigned char smMode, unsigned char tag,
                                      unsigned char* data, unsigned int length,
                                      unsigned short* sw);
QOR_EXPORT int CNSCardAppendRecord(void* talker, unsigned char smMode, unsigned char* data,
                                   unsigned int length, unsigned short* sw);
// Reads the next record, a tag-length-value whose tag must be the given one;
// only the value is copied. The expected length counts the two header bytes.
QOR_EXPORT int CNSCardReadRecordNext(void* talker, unsigned char smMode, unsigned char tag,
                                     unsigned short expectedLength, unsigned char* reply,
                                     unsigned int* replyLength, unsigned short* sw);
// By identifier: the record's tag must be the identifier and only its value
// is copied. By number: the whole reply is copied. The card is asked for the
// value length plus the two header bytes (0: as much as it has).
QOR_EXPORT int CNSCardReadRecord(void* talker, unsigned char smMode, unsigned char record,
                                 bool byIdentifier, unsigned short valueLength,
                                 unsigned char* reply, unsigned int* replyLength,
                                 unsigned short* sw);
// A length of 0 asks for as much as the card has.
QOR_EXPORT int CNSCardReadBinary(void* talker, unsigned char smMode, unsigned short offset,
                                 unsigned short length, unsigned char* reply,
                                 unsigned int* replyLength, unsigned short* sw);
// A non-zero flag asks the card for two reply bytes.
QOR_EXPORT int CNSCardUpdateBinary(void* talker, unsigned char smMode, unsigned char flag,
                                   unsigned short offset, unsigned char* data,
                                   unsigned int length, unsigned short* sw);
// Without a DF identification, a plain DELETE of the current DF.
QOR_EXPORT int CNSCardDeleteDF(void* talker, unsigned char smMode, unsigned char* dfId,
                               unsigned int length, unsigned short* sw);
QOR_EXPORT int CNSCardDeleteBSO(void* talker, unsigned char smMode, unsigned short bsoId,
                                unsigned short* sw);
// Identifier 0 deletes the current file.
QOR_EXPORT int CNSCardDeleteFile(void* talker, unsigned char smMode, unsigned short fileId,
                                 unsigned short* sw);
QOR_EXPORT int CNSCardSelectParent(void* talker, unsigned char smMode, unsigned short* sw);
// The select functions take an optional reply buffer: with a buffer and a
// non-zero length the card is asked for the file's control information,
// without one it is asked for none.
QOR_EXPORT int CNSCardSelectWithPath(void* talker, unsigned char smMode, unsigned char* path,
                                     unsigned int length, unsigned char* reply,
                                     unsigned int* replyLength, unsigned short* sw);
QOR_EXPORT int CNSCardSelectByName(void* talker, unsigned char smMode, unsigned char* name,
                                   unsigned int length, unsigned char* reply,
                                   unsigned int* replyLength, unsigned short* sw);
QOR_EXPORT int CNSCardSelect(void* talker, unsigned char smMode, unsigned short fileId,
                             unsigned char* reply, unsigned int* replyLength, unsigned short* sw);
QOR_EXPORT int CNSCardSelectBSO(void* talker, unsigned char smMode, unsigned short bsoId,
                                unsigned char* reply, unsigned int* replyLength,
                                unsigned short* sw);
QOR_EXPORT int CNSCardSelectKey(void* talker, unsigned char smMode, unsigned short keyRef,
                                unsigned short* sw);
QOR_EXPORT int CNSCardSelectMF(void* talker, unsigned char smMode, unsigned short* sw);

// GET CHALLENGE of *length bytes (1 to 255), no secure-messaging preparation.
// The reply data are copied whatever the status word; more than *length
// bytes give 27.
QOR_EXPORT int QORCardGetChallenge(void* talker, unsigned char* buffer, unsigned int* length,
                                   unsigned short* sw);

// ---- keys and cryptography ---------------------------------------------------------

QOR_EXPORT int CNSCardCreateDESKey(void* talker, unsigned char smMode, unsigned char keyRef,
                                   unsigned char* key, unsigned int keyLength,
                                   unsigned char* smConditions, unsigned char* accessConditions,
                                   unsigned short* sw);
QOR_EXPORT int CNSCardCreateSMKey(void* talker, unsigned char smMode, unsigned char keyRef,
                                  unsigned char descriptor, unsigned char* key,
                                  unsigned int keyLength, unsigned char* smConditions,
                                  unsigned char* accessConditions, unsigned short* sw);
QOR_EXPORT int CNSCardCreateDESSMKey(void* talker, unsigned char smMode, unsigned char keyRef,
                                     unsigned char descriptor, unsigned char* key,
                                     unsigned int keyLength, unsigned char* smConditions,
                                     unsigned char* accessConditions, unsigned short* sw);
QOR_EXPORT int CNSCardCreateChalResDESKey(void* talker, unsigned char smMode,
                                          unsigned char keyRef, unsigned char descriptorA,
                                          unsigned char descriptorB, unsigned char* key,
                                          unsigned int keyLength, unsigned char* smConditions,
                                          unsigned char* accessConditions, unsigned short* sw);
QOR_EXPORT int CNSCardChangeDESKey(void* talker, unsigned char smMode, unsigned char keyRef,
                                   unsigned char* key, unsigned int keyLength, unsigned short* sw);
// The four RSA part creations: a null value (with its length) creates the
// part as that many FF bytes.
QOR_EXPORT int CNSCardCreatePrivateRSAModKey(void* talker, unsigned char smMode,
                                             unsigned char keyRef, unsigned char descriptor,
                                             unsigned char* value, unsigned int valueLength,
                                             unsigned char* smConditions,
                                             unsigned char* accessConditions, unsigned short* sw);
QOR_EXPORT int CNSCardCreatePrivateRSAExpKey(void* talker, unsigned char smMode,
                                             unsigned char keyRef, unsigned char descriptor,
                                             unsigned char* value, unsigned int valueLength,
                                             unsigned char* smConditions,
                                             unsigned char* accessConditions, unsigned short* sw);
QOR_EXPORT int CNSCardCreatePublicRSAModKey(void* talker, unsigned char smMode,
                                            unsigned char keyRef, unsigned char descriptor,
                                            unsigned char* value, unsigned int valueLength,
                                            unsigned char* smConditions,
                                            unsigned char* accessConditions, unsigned short* sw);
QOR_EXPORT int CNSCardCreatePublicRSAExpKey(void* talker, unsigned char smMode,
                                            unsigned char keyRef, unsigned char descriptor,
                                            unsigned char* value, unsigned int valueLength,
                                            unsigned char* smConditions,
                                            unsigned char* accessConditions, unsigned short* sw);
QOR_EXPORT int CNSCardChangePrivateRSAModKey(void* talker, unsigned char smMode,
                                             unsigned char keyRef, unsigned char* value,
                                             unsigned int valueLength, unsigned short* sw);
QOR_EXPORT int CNSCardChangePrivateRSAExpKey(void* talker, unsigned char smMode,
                                             unsigned char keyRef, unsigned char* value,
                                             unsigned int valueLength, unsigned short* sw);
// Parts for tags 93, 91, 92 and 90; a null 93, 91 or 92 part with a length
// sends FF bytes.
QOR_EXPORT int CNSCardChangePrivateRSAModKey2(void* talker, unsigned char smMode,
                                              unsigned char keyRef, unsigned char* part93,
                                              unsigned int length93, unsigned char* part91,
                                              unsigned int length91, unsigned char* part92,
                                              unsigned int length92, unsigned char* part90,
                                              unsigned int length90, unsigned short* sw);
// Only the exponent's length reaches the card; its bytes are never read.
QOR_EXPORT int CNSCardGenerateRSAKeyPair(void* talker, unsigned char smMode,
                                         unsigned char keyRef, unsigned short parameters,
                                         unsigned char* exponent, unsigned int exponentLength,
                                         unsigned short* sw);
// A non-zero selector reads with P1 8A, zero with 8B.
QOR_EXPORT int CNSCardRsaGetKeyData(void* talker, unsigned char smMode, unsigned char reference,
                                    unsigned char selector, unsigned char* reply,
                                    unsigned int* replyLength, unsigned short* sw);
// The key byte does not reach the card.
QOR_EXPORT int CNSCardRSASign(void* talker, unsigned char smMode, unsigned char key,
                              unsigned char* data, unsigned int length, unsigned char* reply,
                              unsigned int* replyLength, unsigned short* sw);
// The reply's first data byte is dropped.
QOR_EXPORT int CNSCardRSAEncrypt(void* talker, unsigned char smMode, unsigned char* data,
                                 unsigned int length, unsigned char* reply,
                                 unsigned int* replyLength, unsigned short* sw);
QOR_EXPORT int CNSCardRSADecrypt(void* talker, unsigned char smMode, unsigned char* data,
                                 unsigned int length, unsigned char* reply,
                                 unsigned int* replyLength, unsigned short* sw);
// A null or empty cryptogram sends the single byte 00.
QOR_EXPORT int CNSCardRSADecryptSMKeys(void* talker, unsigned char smMode,
                                       unsigned char* cryptogram, unsigned int length,
                                       unsigned short* sw);
// The five curve parts for tags 90, 91, 92, 93 and 95.
QOR_EXPORT int CNSCardCreateECCCurveDataFile(
    void* talker, unsigned char smMode, unsigned char curveRef, unsigned char* part90,
    unsigned int length90, unsigned char* part91, unsigned int length91, unsigned char* part92,
    unsigned int length92, unsigned char* part93, unsigned int length93, unsigned char* part95,
    unsigned int length95, unsigned char* smConditions, unsigned char* accessConditions,
    unsigned short* sw);
QOR_EXPORT int CNSCardCreatePrivateECCKey(void* talker, unsigned char smMode,
                                          unsigned char keyRef, unsigned char descriptor,
                                          unsigned char objectClass, unsigned char* key,
                                          unsigned int keyLength, unsigned char curveA,
                                          unsigned char curveB, unsigned char* smConditions,
                                          unsigned char* accessConditions, unsigned short* sw);
QOR_EXPORT int CNSCardCreatePublicECCKey(void* talker, unsigned char smMode,
                                         unsigned char keyRef, unsigned char descriptor,
                                         unsigned char* key, unsigned int keyLength,
                                         unsigned char curveA, unsigned char curveB,
                                         unsigned char* smConditions,
                                         unsigned char* accessConditions, unsigned short* sw);
QOR_EXPORT int CNSCardChangePrivateECCKey(void* talker, unsigned char smMode,
                                          unsigned char keyRef, unsigned char* value,
                                          unsigned int valueLength, unsigned short* sw);
QOR_EXPORT int CNSCardChangePublicECCKey(void* talker, unsigned char smMode,
                                         unsigned char keyRef, unsigned char* value,
                                         unsigned int valueLength, unsigned short* sw);
QOR_EXPORT int CNSCardGenerateECCKeyPair(void* talker, unsigned char smMode,
                                         unsigned char keyRef, unsigned short* sw);
// The reply's first data byte is dropped.
QOR_EXPORT int CNSCardECCGetKeyData(void* talker, unsigned char smMode, unsigned char reference,
                                    unsigned char selector, unsigned char* reply,
                                    unsigned int* replyLength, unsigned short* sw);
// The reply's first data byte is dropped.
QOR_EXPORT int CNSCardECCGetSharedKey(void* talker, unsigned char smMode, unsigned char* data,
                                      unsigned int length, unsigned char* reply,
                                      unsigned int* replyLength, unsigned short* sw);
// Data are required (22). The reply data are copied whatever the status word.
QOR_EXPORT int CNSCardHashWithAlgorithm(void* talker, unsigned char smMode,
                                        unsigned char algorithm, unsigned char* data,
                                        unsigned int length, unsigned char* reply,
                                        unsigned int* replyLength, unsigned short* sw);

// ---- PINs, authentication, biometrics, security environments, creation ---------------

// PINs of at most 16 bytes (longer: 1). With pad set a PIN shorter than 8
// bytes is filled with FF up to 8. An empty PIN sends the bare command.
QOR_EXPORT int CNSCardVerifyPIN(void* talker, unsigned char smMode, unsigned char pinRef,
                                unsigned char* pin, unsigned int pinLength, bool pad,
                                unsigned short* sw);
QOR_EXPORT int CNSCardChangePIN(void* talker, unsigned char smMode, unsigned char pinRef,
                                unsigned char* newPin, unsigned int newPinLength, bool pad,
                                unsigned short* sw);
// Current (or unblocking) PIN then new PIN; an empty one is left out.
QOR_EXPORT int CNSCardChangePIN2(void* talker, unsigned char smMode, unsigned char pinRef,
                                 unsigned char* oldPin, unsigned int oldPinLength,
                                 unsigned char* newPin, unsigned int newPinLength, bool pad,
                                 unsigned short* sw);
QOR_EXPORT int CNSCardUnlockAndChangePIN(void* talker, unsigned char smMode,
                                         unsigned char pinRef, unsigned char* unblockingCode,
                                         unsigned int unblockingCodeLength,
                                         unsigned char* newPin, unsigned int newPinLength,
                                         bool pad, unsigned short* sw);
QOR_EXPORT int CNSCardUnlockKey(void* talker, unsigned char smMode, unsigned char reference,
                                unsigned short* sw);
QOR_EXPORT int CNSCardExternalAuthenticate(void* talker, unsigned char smMode,
                                           unsigned char keyRef, unsigned char* data,
                                           unsigned int length, unsigned short* sw);
// The challenge is 0 or 8 bytes.
QOR_EXPORT int CNSCardInternalAuthenticate(void* talker, unsigned char smMode,
                                           unsigned char keyRef, unsigned char* challenge,
                                           unsigned int challengeLength, unsigned char* data,
                                           unsigned int dataLength, unsigned char* reply,
                                           unsigned int* replyLength, unsigned short* sw);
// The low byte of attributeZ is used.
QOR_EXPORT int CNSCardCreatePIN(void* talker, unsigned char smMode, unsigned char pinRef,
                                unsigned char attributeA, unsigned char attributeB,
                                unsigned char* pin, unsigned int pinLength,
                                unsigned int attributeZ, bool pad, unsigned char* smConditions,
                                unsigned char* accessConditions, unsigned short* sw);
// The reply's first data byte is dropped.
QOR_EXPORT int CNSCardGetPublicBiometricData(void* talker, unsigned char smMode,
                                             unsigned char bioRef, unsigned char* reply,
                                             unsigned int* replyLength, unsigned short* sw);
QOR_EXPORT int CNSCardUseBiometricTicket(void* talker, unsigned char smMode,
                                         unsigned char bioRef, unsigned char* ticket,
                                         unsigned int ticketLength, unsigned short* sw);
// The same command as CNSCardUseBiometricTicket.
QOR_EXPORT int CNSCardExtAuthBiometricTicket(void* talker, unsigned char smMode,
                                             unsigned char bioRef, unsigned char* ticket,
                                             unsigned int ticketLength, unsigned short* sw);
// The second reference (0 to 15) goes into the high four bits of P1.
QOR_EXPORT int CNSCardTestBiometricTicket(void* talker, unsigned char smMode,
                                          unsigned char bioRef, unsigned char secondRef,
                                          unsigned char* ticket, unsigned int ticketLength,
                                          unsigned short* sw);
// The reply's first data byte is dropped.
QOR_EXPORT int CNSCardVerifyBiometricWithTicket(void* talker, unsigned char smMode,
                                                unsigned char bioRef, unsigned char secondRef,
                                                unsigned char* data, unsigned int length,
                                                unsigned char* reply, unsigned int* replyLength,
                                                unsigned short* sw);
QOR_EXPORT int CNSCardDeleteBiometricFinger(void* talker, unsigned char smMode,
                                            unsigned char bioRef, unsigned char finger,
                                            unsigned short* sw);
QOR_EXPORT int CNSCardChangeBiometricKey(void* talker, unsigned char smMode,
                                         unsigned char bioRef, unsigned char finger,
                                         unsigned char* deviceName, unsigned int deviceNameLength,
                                         unsigned char* privateData, unsigned int privateLength,
                                         unsigned char* publicData, unsigned int publicLength,
                                         unsigned short* sw);
QOR_EXPORT int CNSCardCreateBiometricKey(void* talker, unsigned char smMode,
                                         unsigned char bioRef, unsigned char attribute,
                                         unsigned char* algorithmData,
                                         unsigned int algorithmDataLength,
                                         unsigned char* smConditions,
                                         unsigned char* accessConditions, unsigned short* sw);
// Blocks of exactly 6 bytes (tag 8F) and 2 bytes (tag 86).
QOR_EXPORT int CNSCardCreateSE(void* talker, unsigned char smMode, unsigned char seNumber,
                               unsigned char* block6, unsigned char* block2, unsigned short* sw);
QOR_EXPORT int CNSCardCreateEmptySE(void* talker, unsigned char smMode, unsigned char seNumber,
                                    unsigned short* sw);
// High byte of the template word: the control-reference template tag (P2);
// low byte: the tag that carries the key reference.
QOR_EXPORT int CNSCardSetSEKey(void* talker, unsigned char smMode, unsigned char keyRef,
                               unsigned short templateWord, unsigned short* sw);
QOR_EXPORT int CNSCardManageSE(void* talker, unsigned char smMode, unsigned char seNumber,
                               unsigned short* sw);
QOR_EXPORT int CNSCardManageSM(void* talker, unsigned char smMode, unsigned char* data,
                               unsigned int length, unsigned short* sw);
// Without an object identifier the identifier is left out of the command.
QOR_EXPORT int CNSCardManageAC(void* talker, unsigned char smMode, unsigned char* objectId,
                               unsigned int objectIdLength, unsigned char* smConditions24,
                               unsigned char* accessConditions, unsigned short* sw);
QOR_EXPORT int CNSCardManageACBSO(void* talker, unsigned char smMode, unsigned char bsoClass,
                                  unsigned char bsoId, unsigned char* smConditions,
                                  unsigned char* accessConditions, unsigned short* sw);
// entryCount entries and entryCount - 1 joiners, interleaved.
QOR_EXPORT int CNSCardCreateLogicalObject(void* talker, unsigned char smMode,
                                          unsigned char objectNumber, unsigned char* entries,
                                          unsigned char* joiners, unsigned short entryCount,
                                          unsigned char* smConditions,
                                          unsigned char* accessConditions, unsigned short* sw);
QOR_EXPORT int CNSCardCreateDF(void* talker, unsigned char smMode, unsigned short fileId,
                               unsigned int size, unsigned char proprietary,
                               unsigned char* dfName, unsigned int dfNameLength,
                               unsigned char* smConditions24, unsigned char* accessConditions,
                               unsigned short* sw);
QOR_EXPORT int CNSCardCreateBinaryEF(void* talker, unsigned char smMode, unsigned short fileId,
                                     unsigned short size, unsigned char proprietary,
                                     unsigned char* smConditions24,
                                     unsigned char* accessConditions, unsigned short* sw);
QOR_EXPORT int CNSCardCreateRecordFile(void* talker, unsigned char smMode, unsigned short fileId,
                                       unsigned char fileDescriptor, unsigned short size,
                                       unsigned char recordLength, unsigned char proprietary,
                                       unsigned char* smConditions24,
                                       unsigned char* accessConditions, unsigned short* sw);
