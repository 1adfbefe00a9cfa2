/*
 * Scripted PC/SC functions for tests: each one records its call in a single process-wide State,
 * takes its result from a per-function queue (success once that queue is empty), and answers
 * transmitted commands from three fixed probe replies or a test hook. Functions() gathers them
 * into the talker's PC/SC table. FakePcscTest::SetUp resets the State and installs that table,
 * keeping the previous table for TearDown. OpenTalker must run after SetUp: it creates and opens a
 * talker on "Reader A", then clears the logs so the test sees only its own traffic.
 */
#include "FakePcsc.h"

#include <algorithm>
#include <cstring>

#include "cnslib/transport/QorTalk.h"

namespace FakePcsc {

State& Fake()
{
    // Built on first use and shared by every function here; SetUp assigns a fresh State to clear
    // it between tests.
    static State state;
    return state;
}

LONG State::next(const std::string& name)
{
    // find leaves results unchanged for a name never scripted. For example, with
    // results["Connect"] = {SCARD_E_NO_SMARTCARD}, the first Connect returns that error and every
    // later one returns success.
    auto it = results.find(name);
    if (it == results.end() || it->second.empty())
        return SCARD_S_SUCCESS;
    LONG rv = it->second.front();
    it->second.pop_front();
    return rv;
}

int State::count(const std::string& name) const
{
    // Matches on the name alone, whatever the arguments were.
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.name == name; }));
}

std::vector<Bytes> State::sentAfterProbes() const
{
    std::vector<Bytes> out;
    for (const Bytes& b : sent) {
        // These three commands are dropped wherever they occur in the log, not only at its start;
        // the remaining commands keep their order.
        const bool probe = b == Hex("00 CA 01 20 02") || b == Hex("00 A4 00 00 02 3F 00") ||
                           b == Hex("00 CA 01 18 00");
        if (!probe)
            out.push_back(b);
    }
    return out;
}

namespace {

void Record(const char* name, unsigned long a1 = 0, unsigned long a2 = 0)
{
    // a1 and a2 hold whichever arguments the caller chooses to keep (see Call); both are 0 when it
    // passes none.
    Fake().calls.push_back(Call{name, a1, a2});
}

LONG EstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    Record("EstablishContext");
    // The context is written on success only; on failure the caller gets 0.
    LONG rv = Fake().next("EstablishContext");
    *context = rv == SCARD_S_SUCCESS ? Fake().contextValue : 0;
    return rv;
}

LONG ReleaseContext(SCARDCONTEXT)
{
    Record("ReleaseContext");
    return Fake().next("ReleaseContext");
}

LONG ListReaders(SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD len)
{
    Record("ListReaders");
    LONG rv = Fake().next("ListReaders");
    if (rv != SCARD_S_SUCCESS)
        return rv;
    const std::string& list = Fake().readers;
    // A null buffer is a length query: only *len is set. The length includes every NUL, so the
    // default list is 19 bytes.
    if (readers != nullptr) {
        if (*len < list.size())
            return SCARD_E_INSUFFICIENT_BUFFER;
        std::memcpy(readers, list.data(), list.size());
    }
    *len = list.size();
    return SCARD_S_SUCCESS;
}

LONG Connect(SCARDCONTEXT, LPCSTR, DWORD share, DWORD protocols, LPSCARDHANDLE card, LPDWORD protocol)
{
    Record("Connect", share, protocols);
    // The protocol is written even when the queued result is a failure.
    LONG rv = Fake().next("Connect");
    *card = rv == SCARD_S_SUCCESS ? Fake().cardValue : 0;
    *protocol = Fake().connectProtocol;
    return rv;
}

LONG Reconnect(SCARDHANDLE, DWORD share, DWORD protocols, DWORD init, LPDWORD protocol)
{
    // Records share and init but not protocols, and writes the protocol before the result is read,
    // so a failing Reconnect still reports it.
    Record("Reconnect", share, init);
    (void)protocols;
    *protocol = Fake().reconnectProtocol;
    return Fake().next("Reconnect");
}

LONG Disconnect(SCARDHANDLE, DWORD disposition)
{
    Record("Disconnect", disposition);
    return Fake().next("Disconnect");
}

LONG BeginTransaction(SCARDHANDLE)
{
    Record("BeginTransaction");
    return Fake().next("BeginTransaction");
}

LONG EndTransaction(SCARDHANDLE, DWORD disposition)
{
    Record("EndTransaction", disposition);
    return Fake().next("EndTransaction");
}

LONG Status(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD state, LPDWORD protocol, LPBYTE atr, LPDWORD atrLen)
{
    Record("Status");
    LONG rv = Fake().next("Status");
    if (rv != SCARD_S_SUCCESS)
        return rv;
    // A buffer too small for the ATR is refused before anything is copied, and *atrLen keeps its
    // value.
    if (Fake().atr.size() > *atrLen)
        return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(atr, Fake().atr.data(), Fake().atr.size());
    *atrLen = Fake().atr.size();
    *state = Fake().cardState;
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG GetStatusChange(SCARDCONTEXT, DWORD timeout, SCARD_READERSTATE* states, DWORD count)
{
    Record("GetStatusChange", timeout, count);
    // A hook takes over completely: the queue for GetStatusChange is not consumed, and only the
    // first reader state is handled, whatever count is.
    if (Fake().onStatusChange)
        return Fake().onStatusChange(states[0], timeout);
    LONG rv = Fake().next("GetStatusChange");
    SCARD_READERSTATE& s = states[0];
    s.dwEventState = Fake().readerState;
    // Compared without the CHANGED bit. If current is EMPTY and readerState is PRESENT, CHANGED is
    // set and the queued result is returned; if they match, a success becomes SCARD_E_TIMEOUT
    // while a queued error passes through.
    if ((s.dwCurrentState & ~static_cast<DWORD>(SCARD_STATE_CHANGED)) !=
        (Fake().readerState & ~static_cast<DWORD>(SCARD_STATE_CHANGED)))
        s.dwEventState |= SCARD_STATE_CHANGED;
    else if (rv == SCARD_S_SUCCESS)
        rv = SCARD_E_TIMEOUT;
    // cbAtr reports the full ATR size even though the copy is clipped to rgbAtr.
    s.cbAtr = Fake().atr.size();
    std::memcpy(s.rgbAtr, Fake().atr.data(), std::min<size_t>(Fake().atr.size(), sizeof s.rgbAtr));
    return rv;
}

LONG Transmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE send, DWORD sendLen, SCARD_IO_REQUEST*, LPBYTE recv,
              LPDWORD recvLen)
{
    Record("Transmit");
    Bytes cmd(send, send + sendLen);
    // Logged before the queued result is read, so failed transmissions still show up in sent.
    Fake().sent.push_back(cmd);
    LONG rv = Fake().next("Transmit");
    if (rv != SCARD_S_SUCCESS)
        return rv;
    Bytes reply;
    // The fixed replies are matched first, so onApdu never sees the three probe commands.
    if (cmd == Hex("00 CA 01 20 02"))
        reply = Fake().probe0120;
    else if (cmd == Hex("00 A4 00 00 02 3F 00"))
        reply = Fake().selectMf;
    else if (cmd == Hex("00 CA 01 18 00"))
        reply = Fake().reply0118;
    else if (Fake().onApdu)
        reply = Fake().onApdu(cmd);
    else
        reply = Hex("90 00");
    // *recvLen is left unchanged when the reply does not fit.
    if (reply.size() > *recvLen)
        return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(recv, reply.data(), reply.size());
    *recvLen = reply.size();
    return SCARD_S_SUCCESS;
}

}  // namespace

CNSLib::PcscFunctions Functions()
{
    CNSLib::PcscFunctions f;
    f.EstablishContext = EstablishContext;
    f.ReleaseContext = ReleaseContext;
    f.ListReaders = ListReaders;
    f.Connect = Connect;
    f.Reconnect = Reconnect;
    f.Disconnect = Disconnect;
    f.BeginTransaction = BeginTransaction;
    f.EndTransaction = EndTransaction;
    f.Status = Status;
    f.GetStatusChange = GetStatusChange;
    f.Transmit = Transmit;
    return f;
}

void FakePcscTest::SetUp()
{
    // The State is reset before the table is installed, so no calls or scripted results carry over
    // from an earlier test.
    Fake() = State();
    m_saved = CNSLib::InstallPcscFunctions(Functions());
}

void FakePcscTest::TearDown()
{
    CNSLib::InstallPcscFunctions(m_saved);
}

void* FakePcscTest::OpenTalker()
{
    void* talker = nullptr;
    char name[] = "Reader A";
    EXPECT_EQ(0u, QORTalkCreateTalker(name, &talker));
    EXPECT_EQ(0u, QORTalkOpenReader(talker, 2, 1));
    // Clearing after the open drops the context, connect and probe traffic from calls and sent.
    Fake().calls.clear();
    Fake().sent.clear();
    return talker;
}

}  // namespace FakePcsc
