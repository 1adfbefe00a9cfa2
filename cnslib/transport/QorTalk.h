// The exported talker functions: one plain C function per talker operation.
// A talker handle is a CNSLib::IApduTalker* passed as void* (the creation
// functions hand out a PC/SC talker; tests may pass any other talker). The
// functions never throw; each returns one of the codes below (0 = success).
#pragma once

#include <initializer_list>

#include "platform/Export.h"

namespace CNSLib {

// One numbering for the talker and the card-command functions.
enum TalkerCode : unsigned int {
    kTalkOk = 0,
    kTalkFailure = 1,
    kTalkEstablishContextFailed = 2,
    kTalkListReadersFailed = 3,
    kTalkListReadersBufferTooShort = 4,
    kTalkFreeMemoryFailed = 5,
    kTalkReaderAlreadyOpen = 6,
    kTalkReaderConnectFailed = 7,
    kTalkUndefinedProtocol = 8,
    kTalkReaderNotOpen = 9,
    kTalkReaderDisconnectFailed = 10,
    kTalkGetATRFailed = 11,
    kTalkGetATRBufferTooShort = 12,
    kTalkWaitForCardEventFailed = 13,
    kTalkWaitForCardEventTimeout = 14,
    kTalkNullTalker = 16,
    kTalkMissingArgument = 17,
    kTalkTransmitFailed = 18,
    kTalkNoStatusAvailable = 20,
    kTalkMissingParameters = 22,
    kTalkLeOutOfRange = 23,
    kTalkKeyIdOutOfRange = 24,
    kTalkBadRecord = 26,
    kTalkReplyTooLong = 27,
    kTalkReaderNameAlreadySet = 28,
    kTalkReaderNameNotSet = 29,
    kTalkCardStatusFailed = 30,
    kTalkNoReadersAvailable = 31,
    kTalkBeginTransactionFailed = 32,
    kTalkEndTransactionFailed = 33,
    kTalkReaderDisconnected = 34,
    kTalkReaderReconnectFailed = 35,
    kTalkIllegalMaxTransmitSize = 36,
    kTalkWaitForCardEventInvalidHandle = 37,
    kTalkSecureMessaging = 38,
    kTalkSecureMessagingBufferTooSmall = 39,
    kTalkLogInvalidParams = 40,
    kTalkLogBufferTooShort = 41,
    kTalkServiceDown = 42,
    kTalkHibernating = 43,
};

class Error;
// The code of a card-library error class in the shared numbering (a
// TransactionError gives 32, the code for beginning); 1 for a class that has
// no code of its own.
unsigned int CodeOfError(const Error& error);
// The same when it is one of listed, otherwise 1: each function reports only
// the codes it documents.
unsigned int CodeOfError(const Error& error, std::initializer_list<unsigned int> listed);

}  // namespace CNSLib

// Creating and destroying. On failure *talker stays null.
QOR_EXPORT unsigned int QORTalkCreateTalker(char* readerName, void** talker);
QOR_EXPORT unsigned int QORTalkCreateTalkerWithVC(char* readerName, void** talker);
QOR_EXPORT unsigned int QORTalkCreateTalker2(void* context, void* card, void** talker);
QOR_EXPORT unsigned int QORTalkDestroyTalker(void* talker);

// Connection.
QOR_EXPORT unsigned int QORTalkOpenReader(void* talker, unsigned char first, unsigned char shared);
QOR_EXPORT unsigned int QORTalkOpenReader2(void* talker, unsigned char first, unsigned char shared,
                                           unsigned char failIfOpen);
QOR_EXPORT unsigned int QORTalkReopenReader(void* talker, unsigned char first, unsigned char shared);
QOR_EXPORT unsigned int QORTalkResetReader(void* talker, unsigned char warm, unsigned char second,
                                           unsigned char shared);
QOR_EXPORT unsigned int QORTalkCloseReader(void* talker);
QOR_EXPORT unsigned int QORTalkDisconnectAndResetReader(void* talker);
QOR_EXPORT unsigned int QORTalkSetReaderAsDisconnected(void* talker);

// Transactions, transmission, limits and log.
QOR_EXPORT unsigned int QORTalkBeginTransaction(void* talker);
QOR_EXPORT unsigned int QORTalkEndTransaction(void* talker);
// *replyLength: capacity in, reply length (status word included) out.
QOR_EXPORT unsigned int QORTalkTransmit(void* talker, unsigned char* command, unsigned int commandLength,
                                        unsigned char* reply, unsigned long* replyLength);
QOR_EXPORT unsigned int QORTalkSetMaxTransmitLength(void* talker, unsigned int maxRequest, unsigned int maxReply);
QOR_EXPORT unsigned int QORTalkSetLogBuffer(void* talker, unsigned int size);
// A null buffer asks for the length without emptying the log.
QOR_EXPORT unsigned int QORTalkRetrieveLogBufferContents(void* talker, unsigned char* buffer, unsigned int* length);

// Card and reader information.
QOR_EXPORT unsigned int QORTalkGetATR(void* talker, unsigned char* atr, unsigned int* length);
QOR_EXPORT unsigned int QORTalkGetCardStatus(void* talker, unsigned int* status);
// *event: 1 card present, 0 none (also on time-out, code 14). counter is optional.
QOR_EXPORT unsigned int QORTalkWaitForCardEvent(void* talker, unsigned int* event, unsigned int timeoutMs,
                                                unsigned long* counter);
QOR_EXPORT unsigned int QORTalkWaitForCardEventAndGetPCSCEventCounter(void* talker, unsigned int* event,
                                                                      unsigned int timeoutMs,
                                                                      unsigned long* counter);
// A null buffer asks for the size of the list (final NUL included).
QOR_EXPORT unsigned int QORTalkListReaders(char* buffer, unsigned int* length);
QOR_EXPORT unsigned int QORTalkGetPCSCCardContext(void* talker, unsigned long* context);
QOR_EXPORT unsigned int QORTalkGetPCSCCardHandle(void* talker, unsigned long* handle);
QOR_EXPORT unsigned int QORTalkIsInVCMode(unsigned char* inVCMode);

// Secure messaging.
QOR_EXPORT unsigned int CNSTalkSetSecureMessagingKeys(void* talker, unsigned char* keys, unsigned int keyLength,
                                                      unsigned char cnsMode, unsigned int reserved,
                                                      bool ivFromChallenge);
QOR_EXPORT unsigned int CNSTalkEndSecureMessaging(void* talker);
