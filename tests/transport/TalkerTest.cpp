// The talker over a scripted PC/SC (each call's failures, odd probe replies, calls and their order), its exports;
// secure messaging against the simulated card's own half; every short read under every mode; the log wiped.
#include <PCSC/winscard.h>
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <sstream>
#include "cardsim/Card.h"
#include "cardsim/CardState.h"
#include "cardsim/SecureMessaging.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/transport/CNSSM.h"
#include "cnslib/transport/CardCommands.h"
#include "cnslib/transport/PcscApi.h"
#include "cnslib/transport/PcscTalker.h"
#include "cnslib/transport/QorTalk.h"
#include "tests/apdu/apdu_bytes.h"
#include "tests/support/CardKit.h"
#include "tests/support/RowName.h"
#include "tests/support/TalkerHandle.h"
using CardSim::CardSecureMessaging;
using CNSLib::CNSSM;
using CNSLib::PcscTalker;
using namespace TestSupport;
using namespace apdutest;
namespace Sm = CardSim::SmCrypto;
namespace {
using UL = unsigned long;
// arg1: share mode / disposition / timeout; arg2: protocols / initialisation
struct Call {
    std::string name; UL arg1 = 0, arg2 = 0;
    bool operator==(const Call& o) const { return name == o.name && arg1 == o.arg1 && arg2 == o.arg2; }
};
void PrintTo(const Call& c, std::ostream* os) { *os << c.name << "(" << c.arg1 << ", " << c.arg2 << ")"; }
const SCARDHANDLE kCard = 0x5678;
struct State {
    std::map<std::string, std::deque<LONG>> results;  // per function, in order; then SCARD_S_SUCCESS
    DWORD connectProtocol = SCARD_PROTOCOL_T1, reconnectProtocol = SCARD_PROTOCOL_T1;
    std::string readers = std::string("Reader A") + '\0' + "Reader B" + '\0' + '\0';
    Bytes atr = Hex("3B 8E 80 01 80 31 80 66 B0 84 0C 01 6E 01 83 00 90 00 1C");
    std::function<LONG(SCARD_READERSTATE&, DWORD timeout)> onStatusChange;  // else a time-out
    // Card model: the answers to the probes, then everything else (default 90 00).
    Bytes probe0120 = Hex("6A 88"), selectMf = Hex("90 00"), reply0118 = Hex("97 02 04 00 90 00");
    std::function<Bytes(const Bytes&)> onApdu;
    std::vector<Call> calls;
    std::vector<Bytes> sent;  // every transmitted command, probes included
    std::string connected;    // the reader name of the last Connect
    LONG next(const std::string& name)
    {
        auto& q = results[name];
        return q.empty() ? LONG(SCARD_S_SUCCESS) : [&q] { const LONG rv = q.front(); return q.pop_front(), rv; }();
    }
    std::string callNames() const
    {
        std::string names;
        for (const Call& c : calls) names += (names.empty() ? "" : " ") + c.name;
        return names;
    }
};
State& Fake() { static State state; return state; }
LONG Hit(const char* name, UL a1 = 0, UL a2 = 0) { return Fake().calls.push_back({name, a1, a2}), Fake().next(name); }
CNSLib::PcscFunctions Functions()
{
    CNSLib::PcscFunctions f{};
    f.EstablishContext = [](DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
        const LONG rv = Hit("EstablishContext");
        return *context = rv == SCARD_S_SUCCESS ? 0x1234 : 0, rv;
    };
    f.ReleaseContext = [](SCARDCONTEXT) { return Hit("ReleaseContext"); };
    f.ListReaders = [](SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD len) {
        const LONG rv = Hit("ListReaders");
        const std::string& list = Fake().readers;  // the callers' buffers hold it
        if (rv == SCARD_S_SUCCESS && readers) std::memcpy(readers, list.data(), list.size());
        return *len = list.size(), rv;
    };
    f.Connect = [](SCARDCONTEXT, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card, LPDWORD protocol) {
        Fake().connected = reader;
        const LONG rv = Hit("Connect", share, protocols);
        *protocol = Fake().connectProtocol;
        return *card = rv == SCARD_S_SUCCESS ? kCard : 0, rv;
    };
    f.Reconnect = [](SCARDHANDLE, DWORD share, DWORD, DWORD init, LPDWORD protocol) {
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
        *state = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
        return *protocol = SCARD_PROTOCOL_T1, rv;
    };
    f.GetStatusChange = [](SCARDCONTEXT, DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
        Hit("GetStatusChange", timeout, count);
        return Fake().onStatusChange ? Fake().onStatusChange(states[0], timeout) : LONG(SCARD_E_TIMEOUT);
    };
    f.Transmit = [](SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE send, DWORD sendLen, SCARD_IO_REQUEST*,
                    LPBYTE recv, LPDWORD recvLen) {
        State& s = Fake();
        const Bytes cmd(send, send + sendLen);
        s.sent.push_back(cmd);
        const LONG rv = Hit("Transmit");
        if (rv != SCARD_S_SUCCESS) return rv;
        const Bytes reply = cmd == Hex("00 CA 01 20 02") ? s.probe0120 : cmd == Hex("00 A4 00 00 02 3F 00") ? s.selectMf
                            : cmd == Hex("00 CA 01 18 00") ? s.reply0118 : s.onApdu ? s.onApdu(cmd) : Hex("90 00");
        if (reply.size() > *recvLen) return LONG(SCARD_E_INSUFFICIENT_BUFFER);
        std::memcpy(recv, reply.data(), *recvLen = reply.size());
        return rv;
    };
    return f;
}
// Commands or replies, one hex byte a word ("256*05": 256 bytes 05), " | " between them.
std::vector<Bytes> Wire(const std::string& text)
{
    std::vector<Bytes> out(1);
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        const size_t star = w.find('*'), count = star == w.npos ? 1 : std::stoul(w);  // "n*xx": n bytes xx
        if (w == "|") out.emplace_back(); else out.back().insert(out.back().end(), count, Hex(w.substr(star + 1))[0]);
    }
    return out;
}
const std::vector<Bytes> kProbes = {Hex("00 CA 01 20 02"), Hex("00 A4 00 00 02 3F 00"), Hex("00 CA 01 18 00")};
// Installs the fake for one test and puts pcsc-lite back afterwards.
class Talker : public ::testing::Test {
protected:
    void SetUp() override { Fake() = State(), m_saved = CNSLib::InstallPcscFunctions(Functions()); }
    void TearDown() override { h.reset(), CNSLib::InstallPcscFunctions(m_saved); }  // the talker goes first
    State& fake() { return Fake(); }
    void Forget() { fake().calls.clear(), fake().sent.clear(); }
    // A fresh fake (set up by `setup`) and a talker for "Reader A", opened unless told otherwise.
    void Fresh(bool open = true, std::function<void()> setup = nullptr)
    {
        h = std::make_unique<TalkerHandle>(), Fake() = State();
        if (setup) setup();
        char name[] = "Reader A";
        ASSERT_EQ(0u, QORTalkCreateTalker(name, &h->t));
        openCode = open ? QORTalkOpenReader(h->t, 2, 1) : 0, Forget();
    }
    unsigned int Send(const Bytes& cmd, unsigned long capacity = 300) { return h->transmit(cmd, reply, capacity); }
    std::string Log(unsigned int len = 2000)
    {
        std::string out(len, '\0');
        EXPECT_EQ(0u, QORTalkRetrieveLogBufferContents(h->t, reinterpret_cast<unsigned char*>(&out[0]), &len));
        return out.substr(0, len);
    }
    PcscTalker* pcsc() const { return h->pcsc(); }
    // The talker's connection as the probes left it: protocol, short commands, buffer size.
    std::tuple<int, bool, unsigned> Link() const
    {
        return {pcsc()->getActiveProtocol(), pcsc()->IsUsingShortApdus(), pcsc()->GetCommBufferSize()};
    }
    std::unique_ptr<TalkerHandle> h;
    unsigned int openCode = 0;
    Bytes reply;
private:
    CNSLib::PcscFunctions m_saved;
};

TEST_F(Talker, OpenAndWhatTheProbesDecide)
{
    Fresh(false);
    ASSERT_EQ(0u, QORTalkOpenReader(h->t, 2, 1));  // shared, T=1
    EXPECT_EQ("EstablishContext Connect Transmit BeginTransaction Transmit Transmit EndTransaction", fake().callNames());
    EXPECT_EQ(fake().calls[1], (Call{"Connect", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1}));
    EXPECT_EQ(kProbes, fake().sent);
    EXPECT_EQ(6u, QORTalkOpenReader(h->t, 2, 1));  // already open
    EXPECT_EQ(6u, QORTalkOpenReader2(h->t, 2, 1, 1));
    // Opened again without fail-if-open: the old connection closed, the probes plain whatever SM was left on.
    Bytes keys(64, 0x11);
    ASSERT_EQ(0u, CNSTalkSetSecureMessagingKeys(h->t, keys.data(), 16, 1, 0, false));
    pcsc()->CNSStartSecureMessaging(0x0B, false), Forget();
    ASSERT_EQ(0u, QORTalkOpenReader2(h->t, 2, 0, 0));
    EXPECT_EQ(std::make_pair(fake().calls.at(0).name, fake().calls.at(1).arg1),
              std::make_pair(std::string("Disconnect"), UL(SCARD_SHARE_EXCLUSIVE)));
    EXPECT_EQ(kProbes, fake().sent);
    EXPECT_EQ((std::vector<unsigned>{unsigned(pcsc()->CNSGetSMMode()), CNSTalkEndSecureMessaging(h->t),
                                     unsigned(pcsc()->CNSGetSMMode())}), (std::vector<unsigned>{0x0B, 0, 0}));
    const struct { const char* name; std::function<void()> setup; unsigned int code; int protocol; bool shortApdus; unsigned bufferSize; } rows[] = {
        {"context", [] { Fake().results["EstablishContext"] = {LONG(SCARD_E_NO_SERVICE)}; }, 2, 0, false, 0},
        {"connect", [] { Fake().results["Connect"] = {static_cast<LONG>(SCARD_E_NO_SMARTCARD)}; }, 7, 0, false, 0},
        {"protocol", [] { Fake().connectProtocol = 0; }, 8, 0, false, 0},
        {"probe transaction", [] { Fake().results["BeginTransaction"] = {LONG(SCARD_E_SHARING_VIOLATION)}; }, 1, 0, false, 0},
        {"T=0", [] { Fake().connectProtocol = SCARD_PROTOCOL_T0; }, 0, 1, false, 0x400},
        {"6D 00: short", [] { Fake().probe0120 = Hex("6D 00"); }, 0, 2, true, 0x400},
        {"probe failed: short", [] { Fake().results["Transmit"] = {LONG(SCARD_E_NOT_TRANSACTED)}; }, 0, 2, true, 0x400},
        {"97 after an object", [] { Fake().reply0118 = Hex("01 01 AA 97 02 01 00 90 00"); }, 0, 2, false, 0x100},
        // The stale SELECT reply behind a short GET DATA reply is not read.
        {"short reply 1", [] { Fake().selectMf = Hex("01 00 97 02 12 34 90 00"), Fake().reply0118 = Hex("01 00 97"); }, 0, 2, false, 0},
    };
    for (const auto& row : rows) {
        Fresh(true, row.setup);
        EXPECT_EQ(row.code, openCode) << row.name;
        // A refused connect leaves no handle; a connected card keeps its own for the close.
        if (row.code != 0)
            EXPECT_EQ(row.code == 2 || row.code == 7 ? 0 : kCard, pcsc()->getCardHandle()) << row.name;
        else
            EXPECT_EQ(Link(), std::make_tuple(row.protocol, row.shortApdus, row.bufferSize)) << row.name;
    }
}

TEST_F(Talker, ReconnectResetCloseAndTransactions)
{
    Fresh(false);
    EXPECT_EQ(1u, QORTalkResetReader(h->t, 0, 0, 0));  // not open
    ASSERT_EQ(0u, QORTalkOpenReader(h->t, 2, 1));
    fake().calls.clear(), fake().reconnectProtocol = SCARD_PROTOCOL_T0;
    EXPECT_EQ(0u, QORTalkResetReader(h->t, 0, 0, 0));  // cold: exclusive, unpowered, the new protocol taken
    EXPECT_EQ(fake().calls.at(0), (Call{"Reconnect", SCARD_SHARE_EXCLUSIVE, SCARD_UNPOWER_CARD}));
    EXPECT_EQ(1, pcsc()->getActiveProtocol());
    fake().results["Reconnect"] = {static_cast<LONG>(SCARD_E_NO_SMARTCARD)};
    EXPECT_EQ(35u, QORTalkReopenReader(h->t, 3, 1));
    fake().reconnectProtocol = 0x10;
    EXPECT_EQ(8u, QORTalkReopenReader(h->t, 3, 1));
    // Close takes a removed card or a handle PC/SC forgot, disconnect-and-reset does not; others keep the handle.
    const LONG removed = static_cast<LONG>(SCARD_W_REMOVED_CARD), failed = static_cast<LONG>(SCARD_E_INVALID_VALUE);
    const struct { unsigned int (*call)(void*); UL disposition; LONG result; unsigned int code; } closes[] = {
        {QORTalkCloseReader, SCARD_LEAVE_CARD, removed, 0}, {QORTalkCloseReader, SCARD_LEAVE_CARD, failed, 10},
        {QORTalkCloseReader, SCARD_LEAVE_CARD, LONG(SCARD_E_INVALID_HANDLE), 0},
        {QORTalkDisconnectAndResetReader, SCARD_RESET_CARD, removed, 10}};
    for (const auto& row : closes) {
        SCOPED_TRACE(row.result);
        Fresh(), fake().results["Disconnect"] = {row.result};
        EXPECT_EQ(row.code, row.call(h->t));
        EXPECT_EQ(row.disposition, fake().calls[0].arg1);
        EXPECT_EQ(row.code == 0 ? 0 : kCard, pcsc()->getCardHandle());
    }
    // After the reader was lost close is refused, but the destructor gives the handles back.
    Fresh();
    EXPECT_EQ(0u, QORTalkSetReaderAsDisconnected(h->t));
    EXPECT_EQ(1u, QORTalkCloseReader(h->t));
    EXPECT_TRUE(fake().calls.empty());
    h.reset();
    EXPECT_EQ(fake().calls, (std::vector<Call>{{"Disconnect", SCARD_LEAVE_CARD}, {"ReleaseContext"}}));
    // Begin retries once after a reset and ends what it began.
    const LONG reset = static_cast<LONG>(SCARD_W_RESET_CARD), sharing = static_cast<LONG>(SCARD_E_SHARING_VIOLATION);
    const struct { const char* name; std::deque<LONG> begin, status, reconnect; unsigned int code; const char* calls; } rows[] = {
        {"reset at begin", {reset}, {}, {}, 0, "BeginTransaction Reconnect BeginTransaction"},
        {"reset at begin, retry refused", {reset, sharing}, {}, {}, 32, "BeginTransaction Reconnect BeginTransaction"},
        {"reset at begin, reconnect fails", {reset}, {}, {sharing}, 32, "BeginTransaction Reconnect"},
        {"card gone at begin", {removed}, {}, {}, 32, "BeginTransaction"},
        {"no reset: begin alone", {}, {reset}, {}, 0, "BeginTransaction"},
    };
    Fresh();
    for (const auto& row : rows) {
        fake().results = {{"BeginTransaction", row.begin}, {"Status", row.status}, {"Reconnect", row.reconnect}},
        fake().calls.clear();
        EXPECT_EQ(row.code, QORTalkBeginTransaction(h->t)) << row.name;
        EXPECT_EQ(row.calls, fake().callNames()) << row.name;
    }
}

TEST_F(Talker, TransmitFormsFailuresAndTheLog)
{
    const struct { const char *in, *sentShort; } forms[] = {  // nullptr: refused, nothing sent
        {"00 B0 00 00 00 00 80", "00 B0 00 00 80"},
        {"00 B0 00 00 00 01 80", "00 B0 00 00 00"},  // Le 384: as much as a short command can ask
        {"00 88 00 00 00 00 03 01 02 03 01 2C", "00 88 00 00 03 01 02 03 00"},
        {"00 B0 00 00 10", "00 B0 00 00 10"},            // a short command is never changed
        {"00 88 00 00 00 00 00 05", nullptr},              // malformed extended command
        // More than 255 data bytes: in parts, class bit 0x10 on all but the last, which carries the Le.
        {"00 D6 00 00 00 01 00 256*05", "10 D6 00 00 FF 255*05 | 00 D6 00 00 01 05"},
        {"80 25 20 81 00 01 F5 501*07 02 10", "90 25 20 81 FF 255*07 | 80 25 20 81 F6 246*07 00"},
        {"90 24 20 81 00 01 00 256*05", nullptr},  // a class with that bit set cannot mark its parts
    };
    for (const auto& row : forms) {
        Fresh();
        const Bytes in = Wire(row.in)[0];
        EXPECT_EQ((std::pair<unsigned, std::vector<Bytes>>{Send(in), fake().sent}), std::make_pair(0u, Wire(row.in)))
            << row.in;  // extended mode: sent as given
        pcsc()->UseShortApdus(), fake().sent.clear();
        EXPECT_EQ(row.sentShort ? 0u : 1u, Send(in)) << row.in;
        EXPECT_EQ(row.sentShort ? Wire(row.sentShort) : std::vector<Bytes>{}, fake().sent) << row.in;
    }
    // Short mode: the card's answers in turn, the commands it got, what the caller gets (nullptr: refused).
    const struct { const char *cmd, *answers, *sent, *got; } held[] = {
        {"00 D6 00 00 00 01 00 256*05", "6A 80", "10 D6 00 00 FF 255*05", "6A 80"},  // an error ends the chain
        {"00 B0 00 00 00 01 80", "AA 61 02 | BB CC 90 00", "00 B0 00 00 00 | 00 C0 00 00 02", "AA BB CC 90 00"},
        {"00 B0 00 00 00 01 80", "61 00 | 256*AA 61 01 | BB 62 82", "00 B0 00 00 00 | 00 C0 00 00 00 | 00 C0 00 00 01",
         "256*AA BB 62 82"},
        {"00 B0 00 00 00 01 80", "AA 61 02 | 69 85", "00 B0 00 00 00 | 00 C0 00 00 02", "69 85"},  // its word alone
        {"00 B0 00 00 00 01 80", "AA 61 02 | BB CC DD 90 00", "00 B0 00 00 00 | 00 C0 00 00 02", nullptr},  // more
        {"00 B0 00 00 00 01 80", "AA 61 02 | 61 02", "00 B0 00 00 00 | 00 C0 00 00 02", nullptr},  // none of it
        {"00 B0 00 00 00 01 80", "AA 61 00 | 256*BB 61 00 | 256*CC 90 00",
         "00 B0 00 00 00 | 00 C0 00 00 00 | 00 C0 00 00 00", nullptr},  // more than the caller's 300 bytes
    };
    for (const auto& row : held) {
        Fresh(), pcsc()->UseShortApdus();
        const std::vector<Bytes> answers = Wire(row.answers);
        size_t next = 0;
        fake().onApdu = [&](const Bytes&) { return answers.at(next++); };
        EXPECT_EQ(row.got ? 0u : 1u, Send(Wire(row.cmd)[0])) << row.answers;
        EXPECT_EQ(Wire(row.sent), fake().sent) << row.answers;
        EXPECT_EQ(row.got ? SpacedHex(Wire(row.got)[0]) : "", SpacedHex(reply)) << row.answers;
    }
    // resent nullptr: no resend; twice: 6C again, returned after one resend
    const struct { const char *cmd, *resent; bool twice; } resends[] = {
        {"00 B0 00 00 00", "00 B0 00 00 10", false},
        {"00 D6 00 00 00 00 02 01 02", nullptr, false},  // no Le to correct
        {"00 B0 00 00 00", "00 B0 00 00 10", true},
    };
    for (const auto& row : resends) {
        Fresh();
        int answered = 0;
        fake().onApdu = [&](const Bytes&) { return answered++ == 0 || row.twice ? Hex("6C 10") : Hex("AA BB 90 00"); };
        EXPECT_EQ(0u, Send(Hex(row.cmd), 4)) << row.cmd;  // the resend gets the caller's full capacity back
        EXPECT_EQ(std::make_tuple(fake().sent.size(), SpacedHex(fake().sent.back()), SpacedHex(reply)),
                  std::make_tuple(size_t(row.resent ? 2 : 1), std::string(row.resent ? row.resent : row.cmd),
                                  std::string(row.resent && !row.twice ? "AA BB 90 00" : "6C 10"))) << row.cmd;
    }
    Fresh();
    ASSERT_EQ(0u, QORTalkSetLogBuffer(h->t, 1000));
    fake().onApdu = [](const Bytes&) { return Hex("61 10"); };  // more data: returned and logged
    EXPECT_EQ(0u, Send(Hex("00 B0 00 00 00")));
    EXPECT_EQ("61 10", SpacedHex(reply));
    EXPECT_EQ(std::string("C-APDU\t00 B0 00 00 00 \r\nC-APDU\t61 10 \r\nERROR :\t") + "\x61\x10", Log());
    EXPECT_EQ("", Log());  // reading empties it
    fake().results["Transmit"] = {static_cast<LONG>(SCARD_E_NOT_TRANSACTED)};  // a PC/SC failure is 18
    EXPECT_EQ(18u, Send(Hex("00 84 00 00 08")));
    EXPECT_EQ(std::string("C-APDU\t00 84 00 00 08 \r\nERROR: \t\x80\x10\x00\x16\r\n", 38), Log());
    fake().onApdu = [](const Bytes&) { return Bytes(40, 0x11); };
    EXPECT_EQ(18u, Send(Hex("00 84 00 00 08"), 20));  // reply larger than the caller's buffer
    EXPECT_EQ(36u, QORTalkSetMaxTransmitLength(h->t, 1000, 149));
    // A full log keeps its start and marks the end, inside even the smallest buffer.
    for (unsigned int size : {1u, 12u, 20u, 21u, 100u}) {
        Fresh();
        ASSERT_EQ(0u, QORTalkSetLogBuffer(h->t, size));
        for (int i = 0; i < 3; ++i) ASSERT_EQ(0u, Send(Hex("00 B0 00 00 00 00 10")));
        unsigned int need = 0;
        EXPECT_EQ((std::pair<unsigned, unsigned>{QORTalkRetrieveLogBufferContents(h->t, nullptr, &need), need}),
                  std::make_pair(0u, size));
        std::vector<unsigned char> tmp(size);
        EXPECT_EQ(41u, QORTalkRetrieveLogBufferContents(h->t, tmp.data(), &(need = size - 1))) << size;
        // Every piece (a tag, a byte, a line end) that fit whole, zeros after, the marker 20 bytes before the end.
        std::string full, expected(size, '\0');
        for (int i = 0; i < 3; ++i) full += "C-APDU\t00 B0 00 00 00 00 10 \r\nC-APDU\t90 00 \r\n";
        for (size_t end = 1; end < size && end <= full.size(); ++end)
            if (full[end - 1] == '\t' || full[end - 1] == ' ' || full[end - 1] == '\n')
                expected.replace(0, end, full.substr(0, end));
        const unsigned int at = size >= 20 ? size - 20 : 0;
        expected.replace(at, std::min(12u, size - at), std::string("END OF FILE", 12).substr(0, size - at));
        EXPECT_EQ(expected, Log(size)) << size;
    }
}

TEST_F(Talker, SecureMessagingOnTheWire)
{
    const Bytes challenge = Hex("01 23 45 67 89 AB CD EF"), random = Hex("11 22 33 44 55 66 77 88");
    const Bytes keys = CardSim::Card::testSmKeys();  // four keys of 16 bytes
    auto start = [&](unsigned char mode) {
        Bytes block = keys, c = challenge, r = random;
        ASSERT_EQ(0u, CNSTalkSetSecureMessagingKeys(h->t, block.data(), 16, 1, 0, false));
        pcsc()->CNSSetSecureMessagingChallenge(c.data(), 8), pcsc()->CNSSetSecureMessagingRandom(r.data(), 8);
        pcsc()->CNSStartSecureMessaging(mode, false);
    };
    Fresh(), start(0x0F);
    // Keys, challenge or random of a length the talker cannot hold are refused and change nothing.
    Bytes big(4 * 272, 0x5A);
    for (unsigned int bad : {0u, 8u, 32u, 272u})
        EXPECT_EQ(1u, CNSTalkSetSecureMessagingKeys(h->t, big.data(), bad, 1, 0, false)) << bad;
    EXPECT_THROW(pcsc()->CNSSetSecureMessagingChallenge(big.data(), 129), CNSLib::SecureMessagingError);
    EXPECT_THROW(pcsc()->CNSSetSecureMessagingRandom(big.data(), 129), CNSLib::SecureMessagingError);
    // The card's reply, enciphered and under a MAC over the random (the wrapped command: CNSSM's tests).
    CardSim::SmState card;
    card.keyLen = 16, card.encryptReplies = true;
    for (unsigned k = 0; k < 4; ++k) card.keys[k].assign(keys.begin() + k * 16, keys.begin() + (k + 1) * 16);
    CardSim::CardSecureMessaging::Exchange ex;
    ex.wrapped = ex.replyMac = true, ex.header = Hex("0C D6 00 00 00 00 00 00"), ex.random = random;
    Bytes answer = CardSim::CardSecureMessaging::wrap(card, ex, Hex("AA BB"), 0x9000);
    fake().onApdu = [&](const Bytes&) { return answer; };
    ASSERT_EQ(0u, QORTalkSetLogBuffer(h->t, 2000));
    const Bytes cmd = Hex("00 D6 00 00 00 00 05 D1 D2 D3 D4 D5");
    ASSERT_EQ(0u, Send(cmd));
    ASSERT_EQ(1u, fake().sent.size());
    EXPECT_EQ(SpacedHex(Bytes{fake().sent[0][0]}) + " | " + SpacedHex(reply), "0C | AA BB 90 00");
    const std::string logged = "C-APDU\t" + SpacedHex(cmd) + " \r\n    SM\t" + SpacedHex(fake().sent[0]) + " \r\n    SM\t";
    EXPECT_EQ(logged + SpacedHex(answer) + " \r\nC-APDU\tAA BB 90 00 \r\n", Log());
    EXPECT_EQ(39u, Send(cmd, 3));       // too large for the caller
    answer[answer.size() - 3] ^= 0x01;  // a reply MAC that does not verify
    EXPECT_EQ(38u, Send(cmd));
    EXPECT_NO_THROW(pcsc()->CNSSetSecureMessagingChallenge(big.data(), 128));  // the longest still taken
    EXPECT_NO_THROW(pcsc()->CNSSetSecureMessagingRandom(big.data(), 128));
    fake().onApdu = nullptr, pcsc()->UseShortApdus();
    start(0x01), fake().sent.clear();  // a protected body above 255 bytes goes in parts, all but the last with 0x10
    const Bytes update = Hex("00 D6 00 00 00");
    EXPECT_EQ(0u, Send(update + Hex("00 FA") + Bytes(250, 1)));
    ASSERT_EQ(2u, fake().sent.size());
    EXPECT_EQ("1C D6 00 00 FF 87 FF 01 01 01", SpacedHex(Bytes(fake().sent[0].begin(), fake().sent[0].begin() + 10)));
    EXPECT_EQ("0C D6 00 00 06", SpacedHex(Bytes(fake().sent[1].begin(), fake().sent[1].begin() + 5)));
    ASSERT_EQ(0u, QORTalkSetMaxTransmitLength(h->t, 150, 150));  // protected command above the limit: 39
    start(0x03);
    EXPECT_EQ(39u, Send(update + Hex("00 8C") + Bytes(140, 1)));
}

// The exported functions' failures are driven above; before any of them a null talker is 16, an argument 17.
TEST(TalkerExports, NullArgumentsAre16Or17WithoutCallingTheTalker)
{
    UL ulen = 8;
    EXPECT_EQ((std::vector<unsigned>{QORTalkTransmit(nullptr, nullptr, 0, nullptr, nullptr),  // the talker tested first
                                     QORTalkSetReaderAsDisconnected(nullptr), QORTalkSetLogBuffer(nullptr, 100),
                                     QORTalkGetPCSCCardContext(nullptr, &ulen), QORTalkGetPCSCCardHandle(nullptr, &ulen),
                                     CNSTalkEndSecureMessaging(nullptr)}),
              std::vector<unsigned>(6, 16u));
    void* created = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(17u, QORTalkCreateTalker(nullptr, &created));
    EXPECT_EQ(nullptr, created);
    ScriptedTalker talker;
    void* t = static_cast<CNSLib::IApduTalker*>(&talker);
    unsigned char buf[8], cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned int len = sizeof buf;
    EXPECT_EQ(17u, QORTalkTransmit(t, nullptr, 5, buf, &ulen));
    for (unsigned int n = 0; n < 4; ++n)  // shorter than a header
        EXPECT_EQ(17u, QORTalkTransmit(t, cmd, n, buf, &(ulen = sizeof buf))) << n;
    EXPECT_EQ((std::vector<unsigned>{QORTalkGetATR(t, nullptr, &len), QORTalkGetCardStatus(t, nullptr),
                                     QORTalkWaitForCardEvent(t, nullptr, 10, nullptr),
                                     QORTalkRetrieveLogBufferContents(t, buf, nullptr),
                                     CNSTalkSetSecureMessagingKeys(t, nullptr, 16, 1, 0, false),
                                     QORTalkListReaders(nullptr, nullptr)}),
              std::vector<unsigned>(6, 17u));
    EXPECT_TRUE(talker.operations.empty() && talker.requests.empty());
    EXPECT_EQ((std::pair<unsigned, UL>{QORTalkGetPCSCCardHandle(t, &ulen), ulen}), std::make_pair(0u, 0ul));
}

TEST_F(Talker, LongReaderNameAndLongestAtrAreKeptWhole)
{
    const std::string name(300, 'R');
    std::string seen;
    fake().atr = Bytes(33, 0x3B);
    fake().onStatusChange = [&](SCARD_READERSTATE& s, DWORD) {
        seen = s.szReader, std::memcpy(s.rgbAtr, Fake().atr.data(), s.cbAtr = 33);
        return s.dwEventState = SCARD_STATE_PRESENT | SCARD_STATE_CHANGED, LONG(SCARD_S_SUCCESS);
    };
    TalkerHandle t(name);
    ASSERT_EQ(0u, QORTalkOpenReader(t.t, 2, 1));  // the probes' status holds a 33-byte ATR
    EXPECT_EQ(name, fake().connected);
    unsigned char atr[40];
    unsigned int len = 33, status = 0, event = 0;
    EXPECT_EQ((std::tuple<unsigned, std::string, Bytes>{QORTalkGetATR(t.t, atr, &len), seen, Bytes(atr, atr + len)}),
              std::make_tuple(0u, name, fake().atr));
    EXPECT_EQ(12u, QORTalkGetATR(t.t, atr, &(len = 32)));
    EXPECT_EQ(0u, QORTalkGetCardStatus(t.t, &status));
    fake().results["Status"] = {static_cast<LONG>(SCARD_E_NO_SMARTCARD)};
    EXPECT_EQ(30u, QORTalkGetCardStatus(t.t, &status));
    seen.clear();
    EXPECT_EQ((std::pair<unsigned, std::string>{QORTalkWaitForCardEvent(t.t, &event, 0, nullptr), seen}),
              std::make_pair(0u, name));
    UL counter = 0;
    for (LONG gone : {LONG(SCARD_E_NO_SERVICE), LONG(SCARD_E_INVALID_HANDLE)}) {  // the latter: pcscd restarted
        fake().onStatusChange = [gone](SCARD_READERSTATE&, DWORD) { return gone; };
        EXPECT_EQ(42u, QORTalkWaitForCardEventAndGetPCSCEventCounter(t.t, &event, 0, &counter)) << std::hex << gone;
    }
    // A reader list whose last name lacks its NUL (a whole list comes through pcscd in TalkerPcsc).
    std::vector<char> list(32, 'x');
    unsigned int listLength = 32;
    fake().readers = std::string("Reader A") + '\0' + "Trunc";
    EXPECT_EQ((std::tuple<unsigned, unsigned, std::string>{QORTalkListReaders(list.data(), &listLength), listLength,
                                                           list.data()}), std::make_tuple(0u, 9u, "Reader A"));
}
const Bytes kChallenge = Hex("01 23 45 67 89 AB CD EF");
const Bytes kRandom = Hex("F1 E2 D3 C4 B5 A6 97 88");
unsigned char CaseOf(const Bytes& cmd)
{
    return cmd.size() <= 7 ? (cmd.size() == 4 ? 1 : 2) : ((cmd[5] << 8) | cmd[6]) + 7u < cmd.size() ? 4 : 3;
}
std::string Tail(const Bytes& b, size_t n) { return SpacedHex(Bytes(b.end() - n, b.end())); }
// The module's engine and the card's state under the same four distinct keys (command and reply, cipher and MAC).
struct Engine {
    CNSSM sm;
    CardSim::SmState card;
    explicit Engine(unsigned char mode, unsigned keyLen = 16)
    {
        Bytes block = run(0x10, 4 * keyLen), c = kChallenge, r = kRandom;
        sm.SetMasterKeys(block.data(), keyLen, false), sm.SetCnsCieMode(true), sm.SetSMMode(mode);
        sm.SetChallenge(c.data(), 8), sm.SetRandom(r.data(), 8);
        card.keyLen = keyLen, card.encryptReplies = (mode & 0x04) != 0;
        for (unsigned k = 0; k < 4; ++k) card.keys[k].assign(block.begin() + k * keyLen, block.begin() + (k + 1) * keyLen);
    }
    Bytes Wrap(const Bytes& cmd, unsigned capacity = 70000)
    {
        Bytes out(capacity);
        unsigned int len = capacity;
        sm.EncryptApdu(Exact(cmd).get(), static_cast<unsigned>(cmd.size()), out.data(), &len, CaseOf(cmd));
        return out.resize(len), out;
    }
    Bytes Unwrap(const Bytes& reply, unsigned capacity = 70000)
    {
        Bytes out(capacity, 0xEE);
        unsigned int len = capacity;
        try {
            sm.DecryptApdu(0, Exact(reply).get(), static_cast<unsigned>(reply.size()), out.data(), &len);
        } catch (...) {
            EXPECT_EQ(Bytes(capacity, 0xEE), out);  // nothing written before a refusal
            throw;
        }
        return out.resize(len), out;
    }
    // The card's protected reply to a command with this header (CLA already |0C).
    Bytes Reply(unsigned char mode, const Bytes& header4, const Bytes& data, uint16_t sw = 0x9000) const
    {
        CardSecureMessaging::Exchange ex;
        ex.wrapped = true, ex.header = header4 + Bytes(4, 0), ex.replyMac = (mode & 0x08) != 0, ex.random = kRandom;
        return CardSecureMessaging::wrap(card, ex, data, sw);
    }
};
const Bytes kReadHeader = Hex("0C B0 00 00");

TEST(CNSSM, WrapAndUnwrapMatchTheWireRulesForEveryModeAndKeyLength)
{
    // Header, data, Le (none: -1): cases 1 to 4, lengths in one and three bytes.
    const struct { const char* header; size_t dataLen; long le; } commands[] = {
        {"00 20 00 81", 0, -1}, {"00 B0 00 00", 0, 5},  {"00 B0 00 00", 0, 256}, {"00 B0 00 00", 0, 0},
        {"00 D6 00 00", 8, -1}, {"84 D6 00 00", 300, -1}, {"00 2A 80 86", 5, 32},
    };
    for (unsigned keyLen : {16u, 24u}) {
        for (unsigned char mode = 0x01; mode <= 0x0F; ++mode) {
            for (const auto& c : commands) {
                SCOPED_TRACE(std::string(c.header) + " " + std::to_string(c.dataLen) + " mode " + std::to_string(mode) + " key " + std::to_string(keyLen));
                Engine e(mode, keyLen);
                const Bytes header = Hex(c.header), data = run(0xD0, c.dataLen);
                const auto two = [](size_t v) { return Bytes{static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; };
                const Bytes cmd = header + (c.dataLen || c.le >= 0 ? Bytes{0} : Bytes()) + (c.dataLen ? two(c.dataLen) + data : Bytes()) +
                                  (c.le >= 0 ? two(size_t(c.le)) : Bytes());
                CardSim::Command wire, plain;
                uint16_t sw = 0;
                ASSERT_TRUE(CardSim::parseCommand(e.Wrap(cmd), wire, sw));
                EXPECT_EQ(header[0] | 0x0C, wire.cla);
                e.card.challenge = kChallenge, e.card.challengeValid = true;
                CardSecureMessaging::Exchange ex;
                ASSERT_EQ(0x9000, CardSecureMessaging::unwrap(e.card, wire, plain, ex));
                // The card checked the MAC and deciphered the data as the mode asks.
                EXPECT_EQ(mode & (CnsLayout::kSmEnciphered | CnsLayout::kSmMac), ex.protection);
                const Bytes sent = {static_cast<unsigned char>(header[0] & ~0x0C), header[1], header[2], header[3]};
                EXPECT_EQ(SpacedHex(sent + data), SpacedHex(Bytes{plain.cla, plain.ins, plain.p1, plain.p2} + plain.data));
                EXPECT_EQ(c.le >= 0, plain.hasLe);  // Le kept where asked for, and only there
            }
            for (size_t n : {0u, 1u, 8u, 20u, 300u}) {
                Engine e(mode, keyLen);
                e.Wrap(Hex("00 B0 00 00 00 00 00"));
                EXPECT_EQ(SpacedHex(run(0x40, n) + Hex("90 00")), SpacedHex(e.Unwrap(e.Reply(mode, kReadHeader, run(0x40, n)))))
                    << "mode " << int(mode) << " key " << keyLen << " data " << n;
            }
        }
    }
}

TEST(CNSSM, ProfileExamples)
{
    EXPECT_EQ(Hex("00 D6 00 00 00 00 02 01 02"), Engine(0).Wrap(Hex("00 D6 00 00 00 00 02 01 02")));
    // Four-byte commands pass, but for VERIFY and RESET RETRY COUNTER with CLA 00.
    Engine e(0x0B);
    EXPECT_EQ((std::vector<Bytes>{e.Wrap(Hex("00 44 00 00")), e.Wrap(Hex("80 20 00 81"))}),
              (std::vector<Bytes>{Hex("00 44 00 00"), Hex("80 20 00 81")}));
    EXPECT_EQ((Bytes{e.Wrap(Hex("00 20 00 81"))[0], e.Wrap(Hex("00 2C 00 81"))[0]}), (Bytes{0x0C, 0x0C}));
    for (unsigned mode = 0; mode <= 0xFF; ++mode) {  // a refusal alone passes, and a success after a plain command
        Engine m(static_cast<unsigned char>(mode));
        m.Wrap(Hex(mode & 1 ? "00 20 00 81" : "00 44 00 00"));
        EXPECT_EQ(Hex(mode & 1 ? "6A 82" : "90 00"), m.Unwrap(Hex(mode & 1 ? "6A 82" : "90 00")));
    }
    Engine update(0x0B);  // UPDATE BINARY with 5 data bytes
    const Bytes out = update.Wrap(Hex("00 D6 00 00 00 00 05 D1 D2 D3 D4 D5"));
    ASSERT_EQ(28u, out.size());
    EXPECT_EQ("0C D6 00 00 00 00 15 87 09 01", SpacedHex(Bytes(out.begin(), out.begin() + 10)));
    EXPECT_EQ("8E 08", SpacedHex(Bytes(out.begin() + 18, out.begin() + 20)));
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(update.sm.LastMac(), update.sm.LastMac() + 8));
    // The expected length enlarged for the cryptogram and the MAC is capped at 65536.
    EXPECT_EQ("00 00", Tail(Engine(0x0F).Wrap(Hex("00 B0 00 00 00 FF FA")), 2));
    EXPECT_EQ("FF ED", Tail(Engine(0x0F).Wrap(Hex("00 B0 00 00 00 FF DC")), 2));
    // Bit 0x10 puts an empty 81 object under the MAC (without it the MAC ends at the header).
    Engine with81(0x12);
    const Bytes mac = Sm::retailMac(with81.card.keys[1], {kChallenge, Hex("0C B0 00 00 00 00 00 00"), Hex("81 00")});
    EXPECT_EQ(SpacedHex(Hex("0C B0 00 00 00 00 0C 81 00 8E 08") + mac + Hex("00 10")),
              SpacedHex(with81.Wrap(Hex("00 B0 00 00 00 00 10"))));
}

TEST(CNSSM, MalformedRepliesAreRefusedAndNothingIsWritten)
{
    Engine e(0x0F);
    e.Wrap(Hex("00 B0 00 00 00 00 05"));
    const Bytes good = e.Reply(0x0F, kReadHeader, Hex("D1 D2 D3 D4 D5"));
    Bytes flipped = good, wrongIndicator = good;
    flipped[flipped.size() - 5] ^= 0x01, wrongIndicator[2] = 0x02;
    const Bytes cipher(good.begin() + 3, good.begin() + 11);
    const Bytes noMarker = Sm::cbcEncrypt(e.card.keys[2], Bytes(8, 0));
    const std::pair<unsigned char, Bytes> rows[] = {
        {0x0F, flipped},                                                     // a MAC one bit off
        {0x0F, wrongIndicator},                                              // indicator not 01
        {0x0F, Hex("81 02 AA BB") + Bytes(good.begin() + 11, good.end())},   // 81 where 87 is due
        {0x04, Hex("87 00 90 00")},                                          // 87 of length 0
        {0x04, Hex("87 20 01") + cipher + Hex("90 00")},                     // running past the reply
        {0x04, Hex("87 FF 01 00 90 00")},                                    // likewise, in three length bytes
        {0x04, Hex("87 FF 01 90 00")},                                       // its length cut off
        {0x04, Hex("87 04 01 AA BB CC 90 00")},                              // not whole blocks
        {0x04, Hex("87 09 01") + noMarker + Hex("90 00")},                   // without its 80 marker
        {0x0B, Hex("81 05 AA 90 00")},                                       // 81 past the reply
        {0x0B, Hex("81 90 00")},                                             // a tag alone
        {0x08, Hex("81 01 AA 90 00")},                                       // 8E missing
        {0x08, Hex("81 01 AA 8E 08 01 02 03 04 90 00")},                     // 8E cut short
        {0x08, Hex("81 01 AA 8E 04 01 02 03 04 90 00")},                     // 8E of length 4
        {0x08, Hex("99 01 AA 90 00")},                                       // another tag
        {0x08, Hex("90 00")}, {0x0B, Hex("61 10")},                          // a success without its MAC
    };
    for (const auto& row : rows) {
        e.sm.SetSMMode(row.first);
        EXPECT_THROW(e.Unwrap(row.second, 64), CNSLib::SecureMessagingError) << SpacedHex(row.second);
    }
    // Output capacity is always checked, the length needed given back.
    Engine cap(0x0F);
    const Bytes cmd = Hex("00 D6 00 00 00 00 05 D1 D2 D3 D4 D5");
    const unsigned wrappedLen = static_cast<unsigned>(cap.Wrap(cmd).size());
    Bytes out(wrappedLen);
    unsigned int len = wrappedLen - 1;
    EXPECT_THROW(cap.sm.EncryptApdu(cmd.data(), static_cast<unsigned>(cmd.size()), out.data(), &len, 3),
                 CNSLib::SecureMessagingBufferTooSmallError);
    EXPECT_EQ(std::make_pair(len, cap.Wrap(cmd, wrappedLen).size()), std::make_pair(wrappedLen, size_t(wrappedLen)));
    // Reply: 5 data bytes and the status word need 7.
    cap.Wrap(Hex("00 B0 00 00 00 00 05"));
    const Bytes reply = cap.Reply(0x0F, kReadHeader, run(0xD0, 5));
    EXPECT_THROW(cap.sm.DecryptApdu(0, reply.data(), static_cast<unsigned>(reply.size()), out.data(), &(len = 6)),
                 CNSLib::SecureMessagingBufferTooSmallError);
    EXPECT_EQ(std::make_pair(len, cap.Unwrap(reply, 7).size()), std::make_pair(7u, size_t(7)));
    Engine off(0);  // pass-through is checked too
    EXPECT_THROW(off.Unwrap(Hex("01 02 03 90 00"), 4), CNSLib::SecureMessagingBufferTooSmallError);
    EXPECT_THROW(off.Wrap(Hex("00 D6 00 00 00 00 01 AA"), 7), CNSLib::SecureMessagingBufferTooSmallError);
    EXPECT_THROW(Engine(0x01).Wrap(Hex("00 D6 00 00 00 FF FA") + Bytes(65530, 1)),
                 CNSLib::SecureMessagingBufferTooSmallError);  // bodies beyond sixteen bits
}
void ArmSecureMessaging(TestSupport::CardKit& k)
{
    CardSim::Bytes keys = CardSim::Card::testSmKeys();
    k.card().loadSmKeys(keys, 16);
    k.talker().CNSSetSecureMessagingKeys(keys.data(), 16, 0, false), k.talker().CNSSetCnsCieMode(1);
}
struct CardKind { const char* name; CardSim::Personality (*personality)(); bool shortApdus; };
class EveryShortRead : public ::testing::TestWithParam<CardKind> {};

TEST_P(EveryShortRead, UnderEveryModeGivesExactlyWhatWasAsked)
{
    const CardSim::Bytes content = TestSupport::Pattern(300, 5);
    TestSupport::CardKit k(GetParam().personality(), [&](CardSim::Card& c) { c.withState([&](CardSim::CardState& s) { s.mf->addEF(0x2E01, content); }); });
    ASSERT_EQ(GetParam().shortApdus, k.talker().IsUsingShortApdus());
    ArmSecureMessaging(k);
    unsigned short sw = 0;
    ASSERT_EQ(0, CNSCardSelect(k.t(), 0, 0x2E01, nullptr, nullptr, &sw));
    ASSERT_EQ(0x9000, sw);
    int failures = 0;
    // Every combination of the four protection bits, and two with the empty-81 bit.
    for (unsigned char mode : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x12, 0x1B}) {
        k.card().setSmEncryptReplies((mode & 0x04) != 0);
        for (unsigned short n = 1; n <= 255; ++n) {
            const unsigned short offset = n % 29;
            std::vector<unsigned char> out(256, 0xEE);
            unsigned int len = n;
            const int rc = CNSCardReadBinary(k.t(), mode, offset, n, out.data(), &len, &(sw = 0));
            const bool ok = rc == 0 && sw == 0x9000 && len == n &&
                            std::equal(out.begin(), out.begin() + n, content.begin() + offset) && out[n] == 0xEE;
            if (!ok && ++failures <= 20)
                ADD_FAILURE() << "mode " << std::hex << int(mode) << std::dec << ", " << n << " bytes: rc " << rc << ", sw " << std::hex << sw << std::dec << ", length " << len;
        }
    }
    EXPECT_EQ(0, failures);
}

INSTANTIATE_TEST_SUITE_P(Cards, EveryShortRead,
                         ::testing::Values(CardKind{"ShortOnly", &CardSim::Personality::shortOnly, true},
                                           CardKind{"Extended", &CardSim::Personality::extended, false}),
                         TestSupport::RowName());
using Seen = std::vector<std::pair<std::size_t, bool>>;  // each wipe: its size, whether all its bytes were zero
Seen g_seen;
void Observe(const unsigned char* bytes, std::size_t size)
{
    g_seen.push_back({size, std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; })});
}
struct LogWipe : ::testing::Test {
    void SetUp() override { g_seen.clear(), CNSLib::PcscTalker::SetLogWipeObserver(&Observe); }
    void TearDown() override { CNSLib::PcscTalker::SetLogWipeObserver(nullptr); }
};
// A 4000-byte log that has seen a VERIFY with the user PIN, plain and under SM; returns the bytes logged.
unsigned int VerifyLogged(TestSupport::CardKit& k)
{
    ArmSecureMessaging(k), k.talker().setLogBuffer(4000);
    unsigned char pin[] = {'1', '2', '3', '4', '5'};
    unsigned short sw = 0;
    for (unsigned char mode : {0x00, 0x0B})
        EXPECT_EQ((std::pair<int, int>{CNSCardVerifyPIN(k.t(), mode, 0x10, pin, sizeof pin, true, &sw), sw}),
                  std::make_pair(0, 0x9000));
    unsigned int length = 0;
    return k.talker().getLogBuffer(nullptr, &length), length;
}

TEST_F(LogWipe, EveryWayTheLogIsGivenUpLeavesItsStorageZero)
{
    using Kit = std::unique_ptr<TestSupport::CardKit>;
    const struct { const char* name; void (*giveUp)(Kit&); bool wholeBuffer; } rows[] = {  // else the part read
        {"read out", [](Kit& t) {
             std::vector<unsigned char> out(4000);
             unsigned int len = 4000;
             t->talker().getLogBuffer(out.data(), &len);
             const std::string text(out.begin(), out.begin() + len);
             EXPECT_NE(std::string::npos, text.find("31 32 33 34 35 FF FF FF")) << text;  // the PIN was there
         }, false},
        {"replaced by a larger one", [](Kit& t) { t->talker().setLogBuffer(8000); }, true},
        {"replaced by a smaller one", [](Kit& t) { t->talker().setLogBuffer(100); }, true},
        {"turned off", [](Kit& t) { t->talker().setLogBuffer(0); }, true},
        {"talker destroyed", [](Kit& t) { t.reset(); }, true},
    };
    for (const auto& row : rows) {
        auto talker = std::make_unique<TestSupport::CardKit>();
        const unsigned int logged = VerifyLogged(*talker);
        ASSERT_GT(logged, 100u) << row.name;
        g_seen.clear(), row.giveUp(talker);
        EXPECT_EQ(g_seen, (Seen{{row.wholeBuffer ? 4000u : logged, true}})) << row.name;
        g_seen.clear(), talker.reset();
        // After a read-out the empty log still goes whole when the talker does.
        if (!row.wholeBuffer) { EXPECT_EQ(g_seen, (Seen{{4000u, true}})) << row.name; }
    }
}
}  // namespace
