// A scripted PC/SC for the talker tests: it stands in for pcsc-lite through
// the talker's PC/SC table, records every call, and answers APDUs with a
// small card model (the connection probes, then a test's own handler).
#pragma once

#include <PCSC/winscard.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cnslib/transport/PcscApi.h"
#include "tests/support/Hex.h"

namespace FakePcsc {

using TestSupport::Bytes;
using TestSupport::Hex;
using TestSupport::SpacedHex;

struct Call {
    std::string name;
    unsigned long arg1 = 0;  // share mode / disposition / timeout
    unsigned long arg2 = 0;  // protocols / initialisation
};

struct State {
    // Results handed out in order, per function name ("EstablishContext",
    // "ReleaseContext", "ListReaders", "Connect", "Reconnect", "Disconnect",
    // "BeginTransaction", "EndTransaction", "Status", "GetStatusChange",
    // "Transmit"); an empty queue answers SCARD_S_SUCCESS.
    std::map<std::string, std::deque<LONG>> results;

    SCARDCONTEXT contextValue = 0x1234;
    SCARDHANDLE cardValue = 0x5678;
    DWORD connectProtocol = SCARD_PROTOCOL_T1;
    DWORD reconnectProtocol = SCARD_PROTOCOL_T1;
    std::string readers = std::string("Reader A") + '\0' + "Reader B" + '\0' + '\0';
    Bytes atr = Hex("3B 8E 80 01 80 31 80 66 B0 84 0C 01 6E 01 83 00 90 00 1C");
    DWORD cardState = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;

    // GetStatusChange: the state the reader is in and the result to give.
    DWORD readerState = SCARD_STATE_PRESENT;
    std::function<LONG(SCARD_READERSTATE&, DWORD timeout)> onStatusChange;

    // Card model.
    Bytes probe0120 = Hex("6A 88");           // answer to GET DATA 0x0120
    Bytes selectMf = Hex("90 00");            // answer to SELECT 3F00
    Bytes reply0118 = Hex("97 02 04 00 90 00"); // answer to GET DATA 0x0118
    std::function<Bytes(const Bytes&)> onApdu;  // everything else; default 90 00

    std::vector<Call> calls;
    std::vector<Bytes> sent;  // every transmitted command, probes included

    LONG next(const std::string& name);
    int count(const std::string& name) const;
    std::vector<Bytes> sentAfterProbes() const;  // without the three probe commands
};

State& Fake();
CNSLib::PcscFunctions Functions();

// Installs the fake for one test and puts pcsc-lite back afterwards.
class FakePcscTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    State& fake() { return Fake(); }
    // A talker created for "Reader A" and opened; the call log is cleared.
    void* OpenTalker();

private:
    CNSLib::PcscFunctions m_saved;
};

}  // namespace FakePcsc
