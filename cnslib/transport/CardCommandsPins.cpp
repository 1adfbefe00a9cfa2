// Card-command functions for PINs, authentication, biometric keys and
// tickets, security environments, secure-messaging and access-condition
// management, and the creation of DFs, EFs and logical objects.
#include "cnslib/transport/CardCommandFrame.h"
#include "cnslib/transport/CardCommands.h"

using namespace CNSLib;
using namespace CNSLib::CardFrame;

namespace {

bool Blocks(const unsigned char* smConditions, const unsigned char* accessConditions)
{
    return smConditions != nullptr && accessConditions != nullptr;
}

}  // namespace

QOR_EXPORT int CNSCardVerifyPIN(void* talker, unsigned char smMode, unsigned char pinRef,
                                unsigned char* pin, unsigned int pinLength, bool pad,
                                unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(pin, pinLength),
               [&](IFactory& f) { return f.getCNSCardVerifyPINApdu(pinRef, pin, pinLength, pad); },
               NoReply());
}

QOR_EXPORT int CNSCardChangePIN(void* talker, unsigned char smMode, unsigned char pinRef,
                                unsigned char* newPin, unsigned int newPinLength, bool pad,
                                unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(newPin, newPinLength),
               [&](IFactory& f) {
                   return f.getCNSCardChangePINApdu(pinRef, newPin, newPinLength, pad);
               },
               NoReply());
}

QOR_EXPORT int CNSCardChangePIN2(void* talker, unsigned char smMode, unsigned char pinRef,
                                 unsigned char* oldPin, unsigned int oldPinLength,
                                 unsigned char* newPin, unsigned int newPinLength, bool pad,
                                 unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(oldPin, oldPinLength) && Present(newPin, newPinLength),
               [&](IFactory& f) {
                   return f.getCNSCardChangePIN2Apdu(pinRef, oldPin, oldPinLength, newPin,
                                                     newPinLength, pad);
               },
               NoReply());
}

QOR_EXPORT int CNSCardUnlockAndChangePIN(void* talker, unsigned char smMode,
                                         unsigned char pinRef, unsigned char* unblockingCode,
                                         unsigned int unblockingCodeLength,
                                         unsigned char* newPin, unsigned int newPinLength,
                                         bool pad, unsigned short* sw)
{
    return Run(talker, smMode, sw,
               Present(unblockingCode, unblockingCodeLength) && Present(newPin, newPinLength),
               [&](IFactory& f) {
                   return f.getCNSCardUnlockAndChangePINApdu(pinRef, unblockingCode,
                                                             unblockingCodeLength, newPin,
                                                             newPinLength, pad);
               },
               NoReply());
}

QOR_EXPORT int CNSCardUnlockKey(void* talker, unsigned char smMode, unsigned char reference,
                                unsigned short* sw)
{
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardUnlockKeyApdu(reference); }, NoReply());
}

QOR_EXPORT int CNSCardExternalAuthenticate(void* talker, unsigned char smMode,
                                           unsigned char keyRef, unsigned char* data,
                                           unsigned int length, unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(data, length),
               [&](IFactory& f) {
                   return f.getCNSCardExternalAuthenticateApdu(keyRef, data, length);
               },
               NoReply());
}

QOR_EXPORT int CNSCardInternalAuthenticate(void* talker, unsigned char smMode,
                                           unsigned char keyRef, unsigned char* challenge,
                                           unsigned int challengeLength, unsigned char* data,
                                           unsigned int dataLength, unsigned char* reply,
                                           unsigned int* replyLength, unsigned short* sw)
{
    return Run(talker, smMode, sw,
               reply != nullptr && replyLength != nullptr &&
                   Present(challenge, challengeLength) && Present(data, dataLength),
               [&](IFactory& f) {
                   return f.getCNSCardInternalAuthenticateApdu(keyRef, challenge, challengeLength,
                                                               data, dataLength);
               },
               DataReply{reply, replyLength});
}

QOR_EXPORT int CNSCardCreatePIN(void* talker, unsigned char smMode, unsigned char pinRef,
                                unsigned char attributeA, unsigned char attributeB,
                                unsigned char* pin, unsigned int pinLength,
                                unsigned int attributeZ, bool pad, unsigned char* smConditions,
                                unsigned char* accessConditions, unsigned short* sw)
{
    return Run(talker, smMode, sw,
               Present(pin, pinLength) && Blocks(smConditions, accessConditions),
               [&](IFactory& f) {
                   return f.getCNSCardCreatePINApdu(pinRef, attributeA, attributeB, pin,
                                                    pinLength, attributeZ, pad, smConditions,
                                                    accessConditions);
               },
               NoReply());
}

QOR_EXPORT int CNSCardGetPublicBiometricData(void* talker, unsigned char smMode,
                                             unsigned char bioRef, unsigned char* reply,
                                             unsigned int* replyLength, unsigned short* sw)
{
    return Run(talker, smMode, sw, reply != nullptr && replyLength != nullptr,
               [&](IFactory& f) { return f.getCNSCardGetPublicBiometricDataApdu(bioRef); },
               DataReply{reply, replyLength, true});
}

QOR_EXPORT int CNSCardUseBiometricTicket(void* talker, unsigned char smMode,
                                         unsigned char bioRef, unsigned char* ticket,
                                         unsigned int ticketLength, unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(ticket, ticketLength),
               [&](IFactory& f) {
                   return f.getCNSCardUseBiometricTicketApdu(bioRef, ticket, ticketLength);
               },
               NoReply());
}

QOR_EXPORT int CNSCardExtAuthBiometricTicket(void* talker, unsigned char smMode,
                                             unsigned char bioRef, unsigned char* ticket,
                                             unsigned int ticketLength, unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(ticket, ticketLength),
               [&](IFactory& f) {
                   return f.getCNSCardExtAuthBiometricTicketApdu(bioRef, ticket, ticketLength);
               },
               NoReply());
}

QOR_EXPORT int CNSCardTestBiometricTicket(void* talker, unsigned char smMode,
                                          unsigned char bioRef, unsigned char secondRef,
                                          unsigned char* ticket, unsigned int ticketLength,
                                          unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(ticket, ticketLength),
               [&](IFactory& f) {
                   return f.getCNSCardTestBiometricTicketApdu(bioRef, secondRef, ticket,
                                                              ticketLength);
               },
               NoReply());
}

QOR_EXPORT int CNSCardVerifyBiometricWithTicket(void* talker, unsigned char smMode,
                                                unsigned char bioRef, unsigned char secondRef,
                                                unsigned char* data, unsigned int length,
                                                unsigned char* reply, unsigned int* replyLength,
                                                unsigned short* sw)
{
    return Run(talker, smMode, sw,
               reply != nullptr && replyLength != nullptr && Present(data, length),
               [&](IFactory& f) {
                   return f.getCNSCardVerifyBiometricWithTicketApdu(bioRef, secondRef, data,
                                                                    length);
               },
               DataReply{reply, replyLength, true});
}

QOR_EXPORT int CNSCardDeleteBiometricFinger(void* talker, unsigned char smMode,
                                            unsigned char bioRef, unsigned char finger,
                                            unsigned short* sw)
{
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardDeleteBiometricFingerApdu(bioRef, finger); },
               NoReply());
}

QOR_EXPORT int CNSCardChangeBiometricKey(void* talker, unsigned char smMode,
                                         unsigned char bioRef, unsigned char finger,
                                         unsigned char* deviceName, unsigned int deviceNameLength,
                                         unsigned char* privateData, unsigned int privateLength,
                                         unsigned char* publicData, unsigned int publicLength,
                                         unsigned short* sw)
{
    return Run(talker, smMode, sw,
               Present(deviceName, deviceNameLength) && Present(privateData, privateLength) &&
                   Present(publicData, publicLength),
               [&](IFactory& f) {
                   return f.getCNSCardChangeBiometricKeyApdu(bioRef, finger, deviceName,
                                                             deviceNameLength, privateData,
                                                             privateLength, publicData,
                                                             publicLength);
               },
               NoReply());
}

QOR_EXPORT int CNSCardCreateBiometricKey(void* talker, unsigned char smMode,
                                         unsigned char bioRef, unsigned char attribute,
                                         unsigned char* algorithmData,
                                         unsigned int algorithmDataLength,
                                         unsigned char* smConditions,
                                         unsigned char* accessConditions, unsigned short* sw)
{
    return Run(talker, smMode, sw,
               Present(algorithmData, algorithmDataLength) &&
                   Blocks(smConditions, accessConditions),
               [&](IFactory& f) {
                   return f.getCNSCardCreateBiometricKeyApdu(bioRef, attribute, algorithmData,
                                                             algorithmDataLength, smConditions,
                                                             accessConditions);
               },
               NoReply());
}

QOR_EXPORT int CNSCardCreateSE(void* talker, unsigned char smMode, unsigned char seNumber,
                               unsigned char* block6, unsigned char* block2, unsigned short* sw)
{
    return Run(talker, smMode, sw, block6 != nullptr && block2 != nullptr,
               [&](IFactory& f) { return f.getCNSCardCreateSEApdu(seNumber, block6, block2); },
               NoReply());
}

QOR_EXPORT int CNSCardCreateEmptySE(void* talker, unsigned char smMode, unsigned char seNumber,
                                    unsigned short* sw)
{
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardCreateEmptySEApdu(seNumber); }, NoReply());
}

QOR_EXPORT int CNSCardSetSEKey(void* talker, unsigned char smMode, unsigned char keyRef,
                               unsigned short templateWord, unsigned short* sw)
{
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardSetSEKeyApdu(keyRef, templateWord); },
               NoReply());
}

QOR_EXPORT int CNSCardManageSE(void* talker, unsigned char smMode, unsigned char seNumber,
                               unsigned short* sw)
{
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardManageSEApdu(seNumber); }, NoReply());
}

QOR_EXPORT int CNSCardManageSM(void* talker, unsigned char smMode, unsigned char* data,
                               unsigned int length, unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(data, length),
               [&](IFactory& f) { return f.getCNSCardManageSMApdu(data, length); }, NoReply());
}

QOR_EXPORT int CNSCardManageAC(void* talker, unsigned char smMode, unsigned char* objectId,
                               unsigned int objectIdLength, unsigned char* smConditions24,
                               unsigned char* accessConditions, unsigned short* sw)
{
    return Run(talker, smMode, sw,
               Present(objectId, objectIdLength) && Blocks(smConditions24, accessConditions),
               [&](IFactory& f) {
                   return f.getCNSCardManageACApdu(objectId, objectIdLength, smConditions24,
                                                   accessConditions);
               },
               NoReply());
}

QOR_EXPORT int CNSCardManageACBSO(void* talker, unsigned char smMode, unsigned char bsoClass,
                                  unsigned char bsoId, unsigned char* smConditions,
                                  unsigned char* accessConditions, unsigned short* sw)
{
    return Run(talker, smMode, sw, Blocks(smConditions, accessConditions),
               [&](IFactory& f) {
                   return f.getCNSCardManageACBSOApdu(bsoClass, bsoId, smConditions,
                                                      accessConditions);
               },
               NoReply());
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
    return Run(talker, smMode, sw, present,
               [&](IFactory& f) {
                   return f.getCNSCardCreateLogicalObjectApdu(objectNumber, entries, joiners,
                                                              entryCount, smConditions,
                                                              accessConditions);
               },
               NoReply());
}

QOR_EXPORT int CNSCardCreateDF(void* talker, unsigned char smMode, unsigned short fileId,
                               unsigned int size, unsigned char proprietary,
                               unsigned char* dfName, unsigned int dfNameLength,
                               unsigned char* smConditions24, unsigned char* accessConditions,
                               unsigned short* sw)
{
    return Run(talker, smMode, sw,
               Present(dfName, dfNameLength) && Blocks(smConditions24, accessConditions),
               [&](IFactory& f) {
                   return f.getCNSCardCreateDFApdu(fileId, size, proprietary, dfName,
                                                   dfNameLength, smConditions24,
                                                   accessConditions);
               },
               NoReply());
}

QOR_EXPORT int CNSCardCreateBinaryEF(void* talker, unsigned char smMode, unsigned short fileId,
                                     unsigned short size, unsigned char proprietary,
                                     unsigned char* smConditions24,
                                     unsigned char* accessConditions, unsigned short* sw)
{
    return Run(talker, smMode, sw, Blocks(smConditions24, accessConditions),
               [&](IFactory& f) {
                   return f.getCNSCardCreateBinaryEFApdu(fileId, size, proprietary, smConditions24,
                                                         accessConditions);
               },
               NoReply());
}

QOR_EXPORT int CNSCardCreateRecordFile(void* talker, unsigned char smMode, unsigned short fileId,
                                       unsigned char fileDescriptor, unsigned short size,
                                       unsigned char recordLength, unsigned char proprietary,
                                       unsigned char* smConditions24,
                                       unsigned char* accessConditions, unsigned short* sw)
{
    return Run(talker, smMode, sw, Blocks(smConditions24, accessConditions),
               [&](IFactory& f) {
                   return f.getCNSCardCreateRecordApdu(fileId, fileDescriptor, size, recordLength,
                                                       proprietary, smConditions24,
                                                       accessConditions);
               },
               NoReply());
}
