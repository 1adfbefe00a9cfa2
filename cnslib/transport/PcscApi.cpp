/*
 * Holds the one PC/SC function table for the process in a function-local static, filled on first
 * use from the SCard functions of winscard.h. Pcsc reads it, InstallPcscFunctions swaps in a new
 * table and returns the old one, and RestorePcscFunctions refills it with the defaults.
 */
#include "cnslib/transport/PcscApi.h"

namespace CNSLib {

namespace {

PcscFunctions& Table()
{
    // Initialised once, on the first call, from DefaultPcscFunctions; every later call returns the
    // same object.
    static PcscFunctions table = DefaultPcscFunctions();
    return table;
}

}  // namespace

PcscFunctions DefaultPcscFunctions()
{
    PcscFunctions f;
    f.EstablishContext = SCardEstablishContext;
    f.ReleaseContext = SCardReleaseContext;
    f.ListReaders = SCardListReaders;
    f.Connect = SCardConnect;
    f.Reconnect = SCardReconnect;
    f.Disconnect = SCardDisconnect;
    f.BeginTransaction = SCardBeginTransaction;
    f.EndTransaction = SCardEndTransaction;
    f.Status = SCardStatus;
    f.GetStatusChange = SCardGetStatusChange;
    f.Transmit = SCardTransmit;
    f.Cancel = SCardCancel;
    return f;
}

const PcscFunctions& Pcsc()
{
    return Table();
}

PcscFunctions InstallPcscFunctions(const PcscFunctions& functions)
{
    // The copy is taken before the assignment, so the caller gets back the table that was in
    // force.
    PcscFunctions previous = Table();
    Table() = functions;
    return previous;
}

void RestorePcscFunctions()
{
    Table() = DefaultPcscFunctions();
}

}  // namespace CNSLib
