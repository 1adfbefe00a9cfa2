// Every call the talker makes into PC/SC goes through this one table. It
// points at pcsc-lite by default; a test can put its own functions in to
// produce failures that a real pcscd never shows (and must put the defaults
// back afterwards). The table is meant to be swapped only while no talker is
// in use.
#pragma once

#include <PCSC/winscard.h>

namespace CNSLib {

struct PcscFunctions {
    LONG (*EstablishContext)(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);
    LONG (*ReleaseContext)(SCARDCONTEXT context);
    LONG (*ListReaders)(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD readersLen);
    LONG (*Connect)(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                    LPSCARDHANDLE card, LPDWORD activeProtocol);
    LONG (*Reconnect)(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                      LPDWORD activeProtocol);
    LONG (*Disconnect)(SCARDHANDLE card, DWORD disposition);
    LONG (*BeginTransaction)(SCARDHANDLE card);
    LONG (*EndTransaction)(SCARDHANDLE card, DWORD disposition);
    LONG (*Status)(SCARDHANDLE card, LPSTR readerName, LPDWORD readerLen, LPDWORD state, LPDWORD protocol,
                   LPBYTE atr, LPDWORD atrLen);
    LONG (*GetStatusChange)(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count);
    LONG (*Transmit)(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLen,
                     SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLen);
    // Ends a GetStatusChange waiting on the context from another thread
    // (a null entry: nobody can be woken early).
    LONG (*Cancel)(SCARDCONTEXT context);
};

// The table in force.
const PcscFunctions& Pcsc();
// pcsc-lite's own functions.
PcscFunctions DefaultPcscFunctions();
// Replaces the table; returns the one that was in force.
PcscFunctions InstallPcscFunctions(const PcscFunctions& functions);
// Puts pcsc-lite back.
void RestorePcscFunctions();

// Installs a table for the lifetime of the object and puts the previous one back.
class ScopedPcscFunctions {
public:
    explicit ScopedPcscFunctions(const PcscFunctions& functions) : m_previous(InstallPcscFunctions(functions)) {}
    ~ScopedPcscFunctions() { InstallPcscFunctions(m_previous); }
    ScopedPcscFunctions(const ScopedPcscFunctions&) = delete;
    ScopedPcscFunctions& operator=(const ScopedPcscFunctions&) = delete;

private:
    PcscFunctions m_previous;
};

}  // namespace CNSLib
