// Thin exported wrappers over PC/SC. Each takes pcsc-lite's arguments plus a
// trailing flag that is kept for compatibility and not read, and returns the
// PC/SC result. They call through the talker's PC/SC table (PcscApi.h).
#pragma once

#include <PCSC/winscard.h>

#include "platform/Export.h"

// Stores the context in *context whatever the result.
QOR_EXPORT long qorSCardEstablishContext(unsigned long scope, const void* reserved1, const void* reserved2,
                                         long* context, bool unused = false);
QOR_EXPORT long qorSCardReleaseContext(long context, bool unused = false);
QOR_EXPORT long qorSCardListReaders(long context, const char* groups, char* readers, unsigned long* len,
                                    bool unused = false);
// shareFlag non-zero connects shared, zero exclusive. Stores the handle in
// *card whatever the result.
QOR_EXPORT long qorSCardConnect(long context, const char* reader, unsigned long shareFlag, unsigned long protocols,
                                long* card, unsigned long* activeProtocol, bool unused = false);
// Reconnects without resetting the card; the fourth argument is not read.
QOR_EXPORT long qorSCardReconnect(long card, unsigned long shareFlag, unsigned long protocols, long* unusedCard,
                                  unsigned long* activeProtocol, bool unused = false);
QOR_EXPORT long qorSCardDisconnect(long card, unsigned long disposition, bool unused = false);
QOR_EXPORT long qorSCardBeginTransaction(long card, bool unused = false);
QOR_EXPORT long qorSCardEndTransaction(long card, unsigned long disposition, bool unused = false);
QOR_EXPORT long qorSCardGetStatusChange(long context, unsigned long timeout, SCARD_READERSTATE* states,
                                        unsigned long count, bool unused = false);
QOR_EXPORT long qorSCardTransmit(long card, const SCARD_IO_REQUEST* sendPci, const unsigned char* cmd,
                                 unsigned long cmdLen, SCARD_IO_REQUEST* recvPci, unsigned char* reply,
                                 unsigned long* replyLen, bool unused = false);
// Kept for compatibility: they call nothing and change nothing.
QOR_EXPORT long qorSCardFreeMemory(long context, const void* memory, bool unused = false);
QOR_EXPORT long qorSCardGetAttrib(long card, unsigned long attrId, unsigned char* attr, unsigned long* attrLen,
                                  bool unused = false);
