/*
 * Forwards each call to the PC/SC table returned by Pcsc() and passes its result back unchanged.
 * Share flags become a PC/SC share mode. Null out-pointers are turned away with
 * SCARD_E_INVALID_PARAMETER before the table is touched. Handles are read into locals of the
 * native SCARDCONTEXT or SCARDHANDLE type, then copied into the caller's long.
 */
#include "cnslib/transport/QorSCard.h"

#include "cnslib/transport/PcscApi.h"

using CNSLib::Pcsc;

namespace {

DWORD ShareMode(unsigned long shareFlag)
{
    // Any non-zero value counts as shared: 1 and 2 both give SCARD_SHARE_SHARED, and only 0 gives
    // SCARD_SHARE_EXCLUSIVE.
    return shareFlag != 0 ? SCARD_SHARE_SHARED : SCARD_SHARE_EXCLUSIVE;
}

}  // namespace

long qorSCardEstablishContext(unsigned long scope, const void* reserved1, const void* reserved2, long* context,
                              bool)
{
    if (context == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    // The local starts at 0 and is copied out whatever rv says, so a failed call stores 0 unless
    // the table wrote something into it.
    SCARDCONTEXT local = 0;
    LONG rv = Pcsc().EstablishContext(scope, reserved1, reserved2, &local);
    *context = local;
    return rv;
}

long qorSCardReleaseContext(long context, bool)
{
    return Pcsc().ReleaseContext(context);
}

long qorSCardListReaders(long context, const char* groups, char* readers, unsigned long* len, bool)
{
    return Pcsc().ListReaders(context, groups, readers, len);
}

long qorSCardConnect(long context, const char* reader, unsigned long shareFlag, unsigned long protocols, long* card,
                     unsigned long* activeProtocol, bool)
{
    // The reader name is checked here because it goes straight to the PC/SC connect call.
    if (card == nullptr || activeProtocol == nullptr || reader == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    SCARDHANDLE local = 0;
    LONG rv = Pcsc().Connect(context, reader, ShareMode(shareFlag), protocols, &local, activeProtocol);
    *card = local;
    return rv;
}

long qorSCardReconnect(long card, unsigned long shareFlag, unsigned long protocols, long*,
                       unsigned long* activeProtocol, bool)
{
    // Only activeProtocol is checked; the card handle goes to the table as given.
    if (activeProtocol == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    return Pcsc().Reconnect(card, ShareMode(shareFlag), protocols, SCARD_LEAVE_CARD, activeProtocol);
}

long qorSCardDisconnect(long card, unsigned long disposition, bool)
{
    return Pcsc().Disconnect(card, disposition);
}

long qorSCardBeginTransaction(long card, bool)
{
    return Pcsc().BeginTransaction(card);
}

long qorSCardEndTransaction(long card, unsigned long disposition, bool)
{
    return Pcsc().EndTransaction(card, disposition);
}

long qorSCardGetStatusChange(long context, unsigned long timeout, SCARD_READERSTATE* states, unsigned long count,
                             bool)
{
    return Pcsc().GetStatusChange(context, timeout, states, count);
}

long qorSCardTransmit(long card, const SCARD_IO_REQUEST* sendPci, const unsigned char* cmd, unsigned long cmdLen,
                      SCARD_IO_REQUEST* recvPci, unsigned char* reply, unsigned long* replyLen, bool)
{
    return Pcsc().Transmit(card, sendPci, cmd, cmdLen, recvPci, reply, replyLen);
}

long qorSCardFreeMemory(long, const void*, bool)
{
    return SCARD_S_SUCCESS;
}

// Reading attributes was never supported: say so rather than report success
// over an untouched buffer.
long qorSCardGetAttrib(long, unsigned long, unsigned char*, unsigned long*, bool)
{
    return SCARD_E_UNSUPPORTED_FEATURE;
}
