// Card-command functions for PINs, authentication, biometric keys and
// tickets, security environments, the commands that manage SM and access
// conditions, and those creating DFs, EFs and logical objects.
#include "cnslib/transport/CardCommandFrame.h"
#include "cnslib/transport/CardCommands.h"

using namespace CNSLib;
using namespace CNSLib::CardFrame;

// Returns Send's int unchanged. Like every function in this file, it gives Send or Fetch the
// talker, smMode and sw first (sw is its own last parameter but goes third there). Then come a
// flag computed from its pointer arguments, the IFactory member that builds the APDU, and the
// remaining arguments in parameter order.
QOR_EXPORT int CNSCardVerifyPIN(void* talker, unsigned char smMode, unsigned char pinRef,
                                unsigned char* pin, unsigned int pinLength, bool pad,
                                unsigned short* sw)
{
    // The flag comes from Present on the PIN and its length alone; pinRef and pad are forwarded
    // without any test here.
    return Send(talker, smMode, sw, Present(pin, pinLength), &IFactory::getCNSCardVerifyPINApdu,
                pinRef, pin, pinLength, pad);
}

// Carries only the new PIN; CNSCardChangePIN2 below is the form that sends the old PIN as well.
QOR_EXPORT int CNSCardChangePIN(void* talker, unsigned char smMode, unsigned char pinRef,
                                unsigned char* newPin, unsigned int newPinLength, bool pad,
                                unsigned short* sw)
{
    return Send(talker, smMode, sw, Present(newPin, newPinLength),
                &IFactory::getCNSCardChangePINApdu, pinRef, newPin, newPinLength, pad);
}

QOR_EXPORT int CNSCardChangePIN2(void* talker, unsigned char smMode, unsigned char pinRef,
                                 unsigned char* oldPin, unsigned int oldPinLength,
                                 unsigned char* newPin, unsigned int newPinLength, bool pad,
                                 unsigned short* sw)
{
    // The two Present results are joined with &&, so the flag is true only when both the old and
    // the new PIN buffers pass.
    return Send(talker, smMode, sw, Present(oldPin, oldPinLength) && Present(newPin, newPinLength),
                &IFactory::getCNSCardChangePIN2Apdu, pinRef, oldPin, oldPinLength, newPin,
                newPinLength, pad);
}

QOR_EXPORT int CNSCardUnlockAndChangePIN(void* talker, unsigned char smMode,
                                         unsigned char pinRef, unsigned char* unblockingCode,
                                         unsigned int unblockingCodeLength,
                                         unsigned char* newPin, unsigned int newPinLength,
                                         bool pad, unsigned short* sw)
{
    // Same && joining as CNSCardChangePIN2, with the unblocking code in the place of the old PIN;
    // both buffers with their lengths follow pinRef.
    return Send(talker, smMode, sw,
                Present(unblockingCode, unblockingCodeLength) && Present(newPin, newPinLength),
                &IFactory::getCNSCardUnlockAndChangePINApdu, pinRef, unblockingCode,
                unblockingCodeLength, newPin, newPinLength, pad);
}

QOR_EXPORT int CNSCardUnlockKey(void* talker, unsigned char smMode, unsigned char reference,
                                unsigned short* sw)
{
    // The only command argument is the one-byte reference, so there is no buffer to test and the
    // flag is the constant true.
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardUnlockKeyApdu, reference);
}

QOR_EXPORT int CNSCardExternalAuthenticate(void* talker, unsigned char smMode,
                                           unsigned char keyRef, unsigned char* data,
                                           unsigned int length, unsigned short* sw)
{
    // data and length are tested together by Present and then forwarded unchanged after keyRef.
    return Send(talker, smMode, sw, Present(data, length),
                &IFactory::getCNSCardExternalAuthenticateApdu, keyRef, data, length);
}

QOR_EXPORT int CNSCardInternalAuthenticate(void* talker, unsigned char smMode,
                                           unsigned char keyRef, unsigned char* challenge,
                                           unsigned int challengeLength, unsigned char* data,
                                           unsigned int dataLength, unsigned char* reply,
                                           unsigned int* replyLength, unsigned short* sw)
{
    // A reply is wanted, so this goes through Fetch: reply and replyLength travel together in a
    // DataReply placed between the flag and the IFactory member. Unlike the two biometric Fetch
    // calls below, this DataReply is built without a third value of true. The flag covers
    // challenge and data only, not the reply buffer.
    return Fetch(talker, smMode, sw,
                 Present(challenge, challengeLength) && Present(data, dataLength),
                 DataReply{reply, replyLength}, &IFactory::getCNSCardInternalAuthenticateApdu,
                 keyRef, challenge, challengeLength, data, dataLength);
}

QOR_EXPORT int CNSCardCreatePIN(void* talker, unsigned char smMode, unsigned char pinRef,
                                unsigned char attributeA, unsigned char attributeB,
                                unsigned char* pin, unsigned int pinLength,
                                unsigned int attributeZ, bool pad, unsigned char* smConditions,
                                unsigned char* accessConditions, unsigned short* sw)
{
    // The PIN must pass Present and the two condition blocks must pass Blocks, which is given only
    // the pointers, so how many bytes they hold is not checked in this file. attributeA,
    // attributeB, attributeZ and pad go through unexamined.
    return Send(talker, smMode, sw,
                Present(pin, pinLength) && Blocks(smConditions, accessConditions),
                &IFactory::getCNSCardCreatePINApdu, pinRef, attributeA, attributeB, pin, pinLength,
                attributeZ, pad, smConditions, accessConditions);
}

QOR_EXPORT int CNSCardGetPublicBiometricData(void* talker, unsigned char smMode,
                                             unsigned char bioRef, unsigned char* reply,
                                             unsigned int* replyLength, unsigned short* sw)
{
    // Only bioRef goes into the command, so the flag is the constant true. The DataReply is built
    // with true as its third value, as in CNSCardVerifyBiometricWithTicket.
    return Fetch(talker, smMode, sw, true, DataReply{reply, replyLength, true},
                 &IFactory::getCNSCardGetPublicBiometricDataApdu, bioRef);
}

QOR_EXPORT int CNSCardUseBiometricTicket(void* talker, unsigned char smMode,
                                         unsigned char bioRef, unsigned char* ticket,
                                         unsigned int ticketLength, unsigned short* sw)
{
    // The ticket and its length are the only thing tested; bioRef is forwarded as given.
    return Send(talker, smMode, sw, Present(ticket, ticketLength),
                &IFactory::getCNSCardUseBiometricTicketApdu, bioRef, ticket, ticketLength);
}

QOR_EXPORT int CNSCardExtAuthBiometricTicket(void* talker, unsigned char smMode,
                                             unsigned char bioRef, unsigned char* ticket,
                                             unsigned int ticketLength, unsigned short* sw)
{
    // Same arguments and the same test as CNSCardUseBiometricTicket; only the IFactory member
    // differs.
    return Send(talker, smMode, sw, Present(ticket, ticketLength),
                &IFactory::getCNSCardExtAuthBiometricTicketApdu, bioRef, ticket, ticketLength);
}

QOR_EXPORT int CNSCardTestBiometricTicket(void* talker, unsigned char smMode,
                                          unsigned char bioRef, unsigned char secondRef,
                                          unsigned char* ticket, unsigned int ticketLength,
                                          unsigned short* sw)
{
    // secondRef goes between bioRef and the ticket, and the flag still covers the ticket alone.
    return Send(talker, smMode, sw, Present(ticket, ticketLength),
                &IFactory::getCNSCardTestBiometricTicketApdu, bioRef, secondRef, ticket,
                ticketLength);
}

QOR_EXPORT int CNSCardVerifyBiometricWithTicket(void* talker, unsigned char smMode,
                                                unsigned char bioRef, unsigned char secondRef,
                                                unsigned char* data, unsigned int length,
                                                unsigned char* reply, unsigned int* replyLength,
                                                unsigned short* sw)
{
    // The flag tests the data buffer only; the reply buffer and its length travel in a DataReply
    // built with true as its third value.
    return Fetch(talker, smMode, sw, Present(data, length), DataReply{reply, replyLength, true},
                 &IFactory::getCNSCardVerifyBiometricWithTicketApdu, bioRef, secondRef, data,
                 length);
}

QOR_EXPORT int CNSCardDeleteBiometricFinger(void* talker, unsigned char smMode,
                                            unsigned char bioRef, unsigned char finger,
                                            unsigned short* sw)
{
    // bioRef and finger are both single bytes, so the flag is the constant true.
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardDeleteBiometricFingerApdu, bioRef,
                finger);
}

QOR_EXPORT int CNSCardChangeBiometricKey(void* talker, unsigned char smMode,
                                         unsigned char bioRef, unsigned char finger,
                                         unsigned char* deviceName, unsigned int deviceNameLength,
                                         unsigned char* privateData, unsigned int privateLength,
                                         unsigned char* publicData, unsigned int publicLength,
                                         unsigned short* sw)
{
    // All three buffers (device name, private data, public data) must pass Present for the flag to
    // be true. Their lengths are forwarded right after each pointer, in that same order.
    return Send(talker, smMode, sw,
                Present(deviceName, deviceNameLength) && Present(privateData, privateLength) &&
                    Present(publicData, publicLength),
                &IFactory::getCNSCardChangeBiometricKeyApdu, bioRef, finger, deviceName,
                deviceNameLength, privateData, privateLength, publicData, publicLength);
}

QOR_EXPORT int CNSCardCreateBiometricKey(void* talker, unsigned char smMode,
                                         unsigned char bioRef, unsigned char attribute,
                                         unsigned char* algorithmData,
                                         unsigned int algorithmDataLength,
                                         unsigned char* smConditions,
                                         unsigned char* accessConditions, unsigned short* sw)
{
    // algorithmData must pass Present and both condition blocks must pass Blocks; attribute is
    // forwarded as given.
    return Send(talker, smMode, sw,
                Present(algorithmData, algorithmDataLength) &&
                    Blocks(smConditions, accessConditions),
                &IFactory::getCNSCardCreateBiometricKeyApdu, bioRef, attribute, algorithmData,
                algorithmDataLength, smConditions, accessConditions);
}

QOR_EXPORT int CNSCardCreateSE(void* talker, unsigned char smMode, unsigned char seNumber,
                               unsigned char* block6, unsigned char* block2, unsigned short* sw)
{
    // No lengths come with block6 and block2, so the flag only compares both pointers with
    // nullptr. How many bytes they must hold is not checked here.
    return Send(talker, smMode, sw, block6 != nullptr && block2 != nullptr,
                &IFactory::getCNSCardCreateSEApdu, seNumber, block6, block2);
}

QOR_EXPORT int CNSCardCreateEmptySE(void* talker, unsigned char smMode, unsigned char seNumber,
                                    unsigned short* sw)
{
    // seNumber is the only argument, so the flag is the constant true.
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardCreateEmptySEApdu, seNumber);
}

QOR_EXPORT int CNSCardSetSEKey(void* talker, unsigned char smMode, unsigned char keyRef,
                               unsigned short templateWord, unsigned short* sw)
{
    // keyRef and the 16-bit templateWord are passed by value, leaving nothing to test, so the flag
    // is true.
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardSetSEKeyApdu, keyRef, templateWord);
}

QOR_EXPORT int CNSCardManageSE(void* talker, unsigned char smMode, unsigned char seNumber,
                               unsigned short* sw)
{
    // seNumber alone goes into the command; there is no buffer to test.
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardManageSEApdu, seNumber);
}

QOR_EXPORT int CNSCardManageSM(void* talker, unsigned char smMode, unsigned char* data,
                               unsigned int length, unsigned short* sw)
{
    // data and length are the only command arguments, and Present on them alone makes the flag.
    return Send(talker, smMode, sw, Present(data, length), &IFactory::getCNSCardManageSMApdu, data,
                length);
}

QOR_EXPORT int CNSCardManageAC(void* talker, unsigned char smMode, unsigned char* objectId,
                               unsigned int objectIdLength, unsigned char* smConditions24,
                               unsigned char* accessConditions, unsigned short* sw)
{
    // objectId must pass Present, and then smConditions24 and accessConditions must pass Blocks.
    return Send(talker, smMode, sw,
                Present(objectId, objectIdLength) && Blocks(smConditions24, accessConditions),
                &IFactory::getCNSCardManageACApdu, objectId, objectIdLength, smConditions24,
                accessConditions);
}

QOR_EXPORT int CNSCardManageACBSO(void* talker, unsigned char smMode, unsigned char bsoClass,
                                  unsigned char bsoId, unsigned char* smConditions,
                                  unsigned char* accessConditions, unsigned short* sw)
{
    // bsoClass and bsoId are bytes, so the flag rests on Blocks alone.
    return Send(talker, smMode, sw, Blocks(smConditions, accessConditions),
                &IFactory::getCNSCardManageACBSOApdu, bsoClass, bsoId, smConditions,
                accessConditions);
}

QOR_EXPORT int CNSCardCreateLogicalObject(void* talker, unsigned char smMode,
                                          unsigned char objectNumber, unsigned char* entries,
                                          unsigned char* joiners, unsigned short entryCount,
                                          unsigned char* smConditions,
                                          unsigned char* accessConditions, unsigned short* sw)
{
    // entryCount entries and entryCount - 1 joiners are read.
    const bool present = Present(entries, entryCount) &&
                         (entryCount < 2 || joiners != nullptr) &&
                         Blocks(smConditions, accessConditions);
    // For example, with entryCount 1 the middle term is true whatever joiners holds, so a null
    // joiners is accepted. With entryCount 3 a null joiners makes present false, and Send still
    // receives the call with that flag.
    return Send(talker, smMode, sw, present, &IFactory::getCNSCardCreateLogicalObjectApdu,
                objectNumber, entries, joiners, entryCount, smConditions, accessConditions);
}

QOR_EXPORT int CNSCardCreateDF(void* talker, unsigned char smMode, unsigned short fileId,
                               unsigned int size, unsigned char proprietary,
                               unsigned char* dfName, unsigned int dfNameLength,
                               unsigned char* smConditions24, unsigned char* accessConditions,
                               unsigned short* sw)
{
    // dfName must pass Present and the blocks must pass Blocks. fileId, size and proprietary are
    // forwarded unchecked; size is an unsigned int here, unlike the unsigned short size of
    // CNSCardCreateBinaryEF.
    return Send(talker, smMode, sw,
                Present(dfName, dfNameLength) && Blocks(smConditions24, accessConditions),
                &IFactory::getCNSCardCreateDFApdu, fileId, size, proprietary, dfName, dfNameLength,
                smConditions24, accessConditions);
}

QOR_EXPORT int CNSCardCreateBinaryEF(void* talker, unsigned char smMode, unsigned short fileId,
                                     unsigned short size, unsigned char proprietary,
                                     unsigned char* smConditions24,
                                     unsigned char* accessConditions, unsigned short* sw)
{
    // No name or data buffer is passed, so the flag rests on Blocks alone; fileId, size and
    // proprietary go through as given.
    return Send(talker, smMode, sw, Blocks(smConditions24, accessConditions),
                &IFactory::getCNSCardCreateBinaryEFApdu, fileId, size, proprietary, smConditions24,
                accessConditions);
}

QOR_EXPORT int CNSCardCreateRecordFile(void* talker, unsigned char smMode, unsigned short fileId,
                                       unsigned char fileDescriptor, unsigned short size,
                                       unsigned char recordLength, unsigned char proprietary,
                                       unsigned char* smConditions24,
                                       unsigned char* accessConditions, unsigned short* sw)
{
    // Built by getCNSCardCreateRecordApdu, and the flag again rests on Blocks alone.
    // fileDescriptor, size, recordLength and proprietary are forwarded in parameter order without
    // any range test here.
    return Send(talker, smMode, sw, Blocks(smConditions24, accessConditions),
                &IFactory::getCNSCardCreateRecordApdu, fileId, fileDescriptor, size, recordLength,
                proprietary, smConditions24, accessConditions);
}
