// A scripted PC/SC standing in for pcsc-lite through the talker's PC/SC
// table: it records every call and answers APDUs with a small card model.
#pragma once

#include <PCSC/winscard.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cnslib/transport/PcscApi.h"
#include "tests/support/Hex.h"

namespace FakePcsc {

using namespace TestSupport;

// One recorded PC/SC call: its name and up to two of its arguments, each 0 when the function keeps
// fewer.
struct Call {
    std::string name;
    unsigned long arg1 = 0;  // share mode / disposition / timeout
    unsigned long arg2 = 0;  // protocols / initialisation
};

struct State {
    // Each call takes the front of its function's queue; an empty or absent queue yields success.
    std::map<std::string, std::deque<LONG>> results;  // per function, in order; then SCARD_S_SUCCESS
    SCARDCONTEXT contextValue = 0x1234;
    SCARDHANDLE cardValue = 0x5678;
    DWORD connectProtocol = SCARD_PROTOCOL_T1, reconnectProtocol = SCARD_PROTOCOL_T1;
    // A multi-string: each name ends in NUL and the list ends in a second NUL, so its size counts
    // every terminator.
    std::string readers = std::string("Reader A") + '\0' + "Reader B" + '\0' + '\0';
    Bytes atr = Hex("3B 8E 80 01 80 31 80 66 B0 84 0C 01 6E 01 83 00 90 00 1C");
    std::function<LONG(SCARD_READERSTATE&, DWORD timeout)> onStatusChange;  // else a time-out
    // Card model: the answers to the probes, then everything else (default 90 00).
    Bytes probe0120 = Hex("6A 88"), selectMf = Hex("90 00"), reply0118 = Hex("97 02 04 00 90 00");
    // Answers every command other than the three probes; when it is empty those commands get 90
    // 00.
    std::function<Bytes(const Bytes&)> onApdu;
    std::vector<Call> calls;
    std::vector<Bytes> sent;  // every transmitted command, probes included
    std::string connected;    // the reader name of the last Connect

    LONG next(const std::string& name)
    {
        // operator[] adds an empty queue for a name never scripted; the comma expression pops only
        // when the queue holds a result.
        auto& q = results[name];
        const LONG rv = q.empty() ? SCARD_S_SUCCESS : q.front();
        return q.empty() ? rv : (q.pop_front(), rv);
    }
    // The calls' names in order, blank-separated.
    std::string callNames() const
    {
        // For example, "EstablishContext ListReaders Connect".
        std::string names;
        for (const Call& c : calls)
            names += (names.empty() ? "" : " ") + c.name;
        return names;
    }
};

inline State& Fake()
{
    static State state;
    return state;
}

// Records the call, then consumes that function's next scripted result; every entry in the table
// uses it except GetStatusChange.
inline LONG Hit(const char* name, unsigned long a1 = 0, unsigned long a2 = 0)
{
    Fake().calls.push_back(Call{name, a1, a2});
    return Fake().next(name);
}

inline CNSLib::PcscFunctions Functions()
{
    CNSLib::PcscFunctions f;
    f.EstablishContext = [](DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
        const LONG rv = Hit("EstablishContext");
        // The comma expression stores the context (0 on failure) and then returns rv.
        return *context = rv == SCARD_S_SUCCESS ? Fake().contextValue : 0, rv;
    };
    f.ReleaseContext = [](SCARDCONTEXT) { return Hit("ReleaseContext"); };
    f.ListReaders = [](SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD len) {
        const LONG rv = Hit("ListReaders");
        const std::string& list = Fake().readers;
        // The list is copied only on success into a non-null buffer; otherwise *len is still set
        // to the list size, even when rv is a failure.
        if (rv == SCARD_S_SUCCESS && readers && *len < list.size())
            return LONG(SCARD_E_INSUFFICIENT_BUFFER);
        if (rv == SCARD_S_SUCCESS && readers)
            std::memcpy(readers, list.data(), list.size());
        return *len = list.size(), rv;
    };
    f.Connect = [](SCARDCONTEXT, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card, LPDWORD protocol) {
        // Stored before the result is known, so a failing Connect still names its reader here.
        Fake().connected = reader;
        const LONG rv = Hit("Connect", share, protocols);
        *protocol = Fake().connectProtocol;
        return *card = rv == SCARD_S_SUCCESS ? Fake().cardValue : 0, rv;
    };
    f.Reconnect = [](SCARDHANDLE, DWORD share, DWORD, DWORD init, LPDWORD protocol) {
        // The protocol is written first, then the call is recorded and its queued result returned.
        return *protocol = Fake().reconnectProtocol, Hit("Reconnect", share, init);
    };
    f.Disconnect = [](SCARDHANDLE, DWORD disposition) { return Hit("Disconnect", disposition); };
    f.BeginTransaction = [](SCARDHANDLE) { return Hit("BeginTransaction"); };
    f.EndTransaction = [](SCARDHANDLE, DWORD disposition) { return Hit("EndTransaction", disposition); };
    f.Status = [](SCARDHANDLE, LPSTR, LPDWORD, LPDWORD state, LPDWORD protocol, LPBYTE atr, LPDWORD atrLen) {
        const LONG rv = Hit("Status");
        if (rv != SCARD_S_SUCCESS || Fake().atr.size() > *atrLen)
            return rv != SCARD_S_SUCCESS ? rv : LONG(SCARD_E_INSUFFICIENT_BUFFER);
        std::memcpy(atr, Fake().atr.data(), *atrLen = Fake().atr.size());
        *state = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE, *protocol = SCARD_PROTOCOL_T1;
        return rv;
    };
    f.GetStatusChange = [](SCARDCONTEXT, DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
        // Recorded directly rather than through Hit, so no queued result is consumed; with no hook
        // every wait times out and states is left unchanged.
        Fake().calls.push_back(Call{"GetStatusChange", timeout, count});
        return Fake().onStatusChange ? Fake().onStatusChange(states[0], timeout) : LONG(SCARD_E_TIMEOUT);
    };
    f.Transmit = [](SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE send, DWORD sendLen, SCARD_IO_REQUEST*,
                    LPBYTE recv, LPDWORD recvLen) {
        const Bytes cmd(send, send + sendLen);
        Fake().sent.push_back(cmd);
        const LONG rv = Hit("Transmit");
        if (rv != SCARD_S_SUCCESS)
            return rv;
        State& s = Fake();
        // The probes are matched before onApdu, so the hook never receives them.
        const Bytes reply = cmd == Hex("00 CA 01 20 02")         ? s.probe0120
                            : cmd == Hex("00 A4 00 00 02 3F 00") ? s.selectMf
                            : cmd == Hex("00 CA 01 18 00")       ? s.reply0118
                            : s.onApdu                           ? s.onApdu(cmd)
                                                                 : Hex("90 00");
        if (reply.size() > *recvLen)
            return LONG(SCARD_E_INSUFFICIENT_BUFFER);
        // *recvLen is set to the reply size inside the copy call.
        std::memcpy(recv, reply.data(), *recvLen = reply.size());
        return rv;
    };
    return f;
}

// Installs the fake for one test and puts pcsc-lite back afterwards.
class FakePcscTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears calls, logs, hooks and scripted results left by an earlier test.
        Fake() = State();
        m_saved = CNSLib::InstallPcscFunctions(Functions());
    }
    void TearDown() override { CNSLib::InstallPcscFunctions(m_saved); }
    // The same shared State that every faked function writes to.
    State& fake() { return Fake(); }

private:
    // The table that was in place before SetUp; TearDown installs it again.
    CNSLib::PcscFunctions m_saved;
};

}  // namespace FakePcsc
