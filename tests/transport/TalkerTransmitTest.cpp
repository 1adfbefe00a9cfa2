// The PC/SC talker's sending half against a scripted PC/SC: short-form
// conversion, the 6Cxx resend, transactions, the log buffer, transmit
// limits and secure messaging on the wire.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakePcsc.h"
#include "SmReference.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/transport/PcscTalker.h"
#include "cnslib/transport/QorTalk.h"
#include "tests/support/TalkerHandle.h"

using namespace FakePcsc;
using CNSLib::PcscTalker;

namespace {

// Fixture that gives each test a freshly opened talker over the scripted PC/SC fake; `h` carries
// the talker handle and the `m_reply` field keeps the last reply, so helpers and tests share both.
class Transmit : public FakePcscTest {
protected:
    void SetUp() override
    {
        FakePcscTest::SetUp();
        h.t = OpenTalker();
    }
    // The talker is destroyed before the base tear-down, so its last PC/SC calls still reach a
    // live fake; nulling the handle keeps a stale pointer from being reused.
    void TearDown() override
    {
        QORTalkDestroyTalker(h.t);
        h.t = nullptr;
        FakePcscTest::TearDown();
    }
    // Sends a command; returns the code and leaves the reply in m_reply.
    unsigned int Send(Bytes cmd, unsigned long capacity = 300)
    {
        // Capacity is the caller's reply buffer size in bytes; 300 leaves room for any reply these
        // tests script unless a test passes a smaller one.
        return h.transmit(cmd, m_reply, capacity);
    }
    // Uses the two-call pattern: a null buffer only reports the length without emptying the log,
    // then the second call copies and empties it; the string is cut to the length that call
    // reports.
    std::string Log()
    {
        unsigned int len = 0;
        EXPECT_EQ(0u, QORTalkRetrieveLogBufferContents(h.t, nullptr, &len));
        std::string out(len, '\0');
        EXPECT_EQ(0u, QORTalkRetrieveLogBufferContents(h.t, reinterpret_cast<unsigned char*>(&out[0]), &len));
        out.resize(len);
        return out;
    }

    // Wraps the talker handle and gives access to the underlying PcscTalker through `pcsc()`.
    TestSupport::TalkerHandle h;
    Bytes m_reply;
};

}  // namespace

// Each row pairs a command with the case ApduCase must give; "00 B0 00 00 00 01 00" is extended
// with Le 0x0100, so case 2, while a six-byte command fits neither form and is treated as case 3.
TEST(ApduCase, FromLengthAndFormWithoutReadingPastTheCommand)
{
    struct Row {
        const char* apdu;
        unsigned char apduCase;
    };
    const Row rows[] = {
        {"00 44 00 00", 1},
        {"00 B0 00 00 00", 2},
        {"00 B0 00 00 10", 2},
        {"00 A4 00 00 02 3F 00", 3},
        {"00 A4 00 00 02 3F 00 00", 4},
        {"00 B0 00 00 00 01 00", 2},
        {"00 D6 00 00 00 00 03 01 02 03", 3},
        {"00 88 00 00 00 00 03 01 02 03 00 10", 4},
        {"00 B0 00 00 00 01", 3},  // neither form: taken as data-only
        {"00 B0 00 00 05 01", 3},
    };
    for (const Row& row : rows) {
        const Bytes b = Hex(row.apdu);
        // An exact-size heap copy, so that a read past the end is caught.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[b.size()]);
        std::memcpy(exact.get(), b.data(), b.size());
        // The size is passed exactly, so ApduCase may look only inside these bytes; the row text
        // is streamed to name a failing row.
        EXPECT_EQ(row.apduCase, PcscTalker::ApduCase(exact.get(), static_cast<unsigned int>(b.size()))) << row.apdu;
    }
}

// Each row is sent twice: first in normal mode, where it must reach the card unchanged, then in
// short mode, where extended forms become short ones and any Le above 256 (0x0180, 0x012C, or
// 0x0000 meaning 65536) becomes 00.
TEST_F(Transmit, ShortFormConversion)
{
    struct Row {
        const char* in;
        const char* sentShort;  // nullptr: refused, nothing sent
    };
    const Row rows[] = {
        {"00 B0 00 00 00 01 00", "00 B0 00 00 00"},
        {"00 B0 00 00 00 00 80", "00 B0 00 00 80"},
        {"00 B0 00 00 00 01 80", "00 B0 00 00 00"},  // Le 384: as much as a short command can ask
        {"00 B0 00 00 00 00 00", "00 B0 00 00 00"},  // Le 65536
        {"00 D6 00 00 00 00 03 01 02 03", "00 D6 00 00 03 01 02 03"},
        {"00 88 00 00 00 00 03 01 02 03 00 10", "00 88 00 00 03 01 02 03 10"},
        {"00 88 00 00 00 00 03 01 02 03 00 00", "00 88 00 00 03 01 02 03 00"},
        {"00 88 00 00 00 00 03 01 02 03 01 2C", "00 88 00 00 03 01 02 03 00"},
        {"00 A4 04 00 02 3F 00", "00 A4 04 00 02 3F 00"},  // already short
        {"00 84 00 00 08", "00 84 00 00 08"},
        {"00 A4 00 00 02 3F 00 00", "00 A4 00 00 02 3F 00 00"},
        {"00 44 00 00", "00 44 00 00"},
        {"00 88 00 00 00 00 00 05", nullptr},  // malformed extended command
    };
    for (const Row& row : rows) {
        // The normal pass must come first, because once short mode is on it stays on for this
        // talker.
        for (bool shortMode : {false, true}) {
            if (shortMode)
                h.pcsc()->UseShortApdus();
            fake().sent.clear();
            const unsigned int code = Send(Hex(row.in));
            if (!shortMode) {
                EXPECT_EQ(0u, code) << row.in;
                ASSERT_EQ(1u, fake().sent.size());
                EXPECT_EQ(SpacedHex(Hex(row.in)), SpacedHex(fake().sent[0]));
            } else if (row.sentShort == nullptr) {
                // In short mode a command that cannot be rewritten is refused with code 1 before
                // anything reaches the card.
                EXPECT_EQ(1u, code) << row.in;
                EXPECT_TRUE(fake().sent.empty());
            } else {
                EXPECT_EQ(0u, code) << row.in;
                ASSERT_EQ(1u, fake().sent.size());
                EXPECT_EQ(row.sentShort, SpacedHex(fake().sent[0])) << row.in;
            }
        }
        // Nothing clears short mode but a new probe: start each row afresh.
        QORTalkDestroyTalker(h.t);
        h.t = OpenTalker();
    }
}

// A one-byte Lc holds at most 255, so 256 data bytes are refused with code 1 and nothing is sent.
// With 255 bytes and an Le, the short command is 4 header + 1 Lc + 255 data + 1 Le = 261 bytes,
// and byte 4 is the Lc 0xFF.
TEST_F(Transmit, ShortModeRefusesMoreThan255DataBytes)
{
    h.pcsc()->UseShortApdus();
    Bytes data(256, 0x5A);
    fake().sent.clear();
    EXPECT_EQ(1u, Send(SmRef::Command(Hex("00 D6 00 00"), data, false, 0)));
    EXPECT_TRUE(fake().sent.empty());
    Bytes data255(255, 0x5A);
    EXPECT_EQ(0u, Send(SmRef::Command(Hex("00 D6 00 00"), data255, true, 0)));
    ASSERT_EQ(1u, fake().sent.size());
    EXPECT_EQ(255 + 6u, fake().sent[0].size());
    EXPECT_EQ(0xFF, fake().sent[0][4]);
}

// A 6C xx reply makes the talker resend once with Le set to xx, here 0x10, keeping the command's
// form. A short Le becomes one byte 10, and any extended Le, even 01 80, becomes 00 10. Commands
// without an Le (cases 1 and 3) get the 6C reply back unchanged.
TEST_F(Transmit, WrongLengthIsAskedAgainOnceWithTheWholeLeRewritten)
{
    struct Row {
        const char* cmd;
        const char* resent;  // nullptr: no resend
    };
    const Row rows[] = {
        {"00 B0 00 00 00", "00 B0 00 00 10"},
        {"00 B0 00 00 00 00 00", "00 B0 00 00 00 00 10"},
        {"00 B0 00 00 00 01 80", "00 B0 00 00 00 00 10"},
        {"00 88 00 00 00 00 02 01 02 00 00", "00 88 00 00 00 00 02 01 02 00 10"},
        {"00 A4 00 00 02 3F 00 00", "00 A4 00 00 02 3F 00 10"},
        {"00 D6 00 00 00 00 02 01 02", nullptr},  // no Le to correct
        {"00 44 00 00", nullptr},
    };
    for (const Row& row : rows) {
        int answered = 0;
        // The first answer asks for Le 0x10; every later one is a normal two-byte reply.
        fake().onApdu = [&](const Bytes&) { return answered++ == 0 ? Hex("6C 10") : Hex("AA BB 90 00"); };
        fake().sent.clear();
        EXPECT_EQ(0u, Send(Hex(row.cmd))) << row.cmd;
        if (row.resent) {
            ASSERT_EQ(2u, fake().sent.size()) << row.cmd;
            EXPECT_EQ(row.resent, SpacedHex(fake().sent[1])) << row.cmd;
            EXPECT_EQ("AA BB 90 00", SpacedHex(m_reply)) << row.cmd;
        } else {
            EXPECT_EQ(1u, fake().sent.size()) << row.cmd;
            EXPECT_EQ("6C 10", SpacedHex(m_reply)) << row.cmd;
        }
    }
}

// Even when the resend draws 6C again, there is no third send: the second 6C 10 goes back to the
// caller with code 0.
TEST_F(Transmit, WrongLengthTwiceIsReturnedAfterOneResend)
{
    fake().onApdu = [](const Bytes&) { return Hex("6C 10"); };
    fake().sent.clear();
    EXPECT_EQ(0u, Send(Hex("00 B0 00 00 00")));
    EXPECT_EQ(2u, fake().sent.size());
    EXPECT_EQ("6C 10", SpacedHex(m_reply));
}

// The buffer of 6 fits exactly 4 data bytes plus the status word. The two-byte 6C 04 reply must
// not shrink the size used for the resend, or the final reply would not fit.
TEST_F(Transmit, ResendGetsTheCallersFullCapacityBack)
{
    int answered = 0;
    fake().onApdu = [&](const Bytes&) { return answered++ == 0 ? Hex("6C 04") : Hex("01 02 03 04 90 00"); };
    EXPECT_EQ(0u, Send(Hex("00 B0 00 00 00"), 6));
    EXPECT_EQ("01 02 03 04 90 00", SpacedHex(m_reply));
}

// A 61 xx reply is not followed up: one command goes out, the reply is handed back, and the log
// gets an ERROR line ending with the two raw status bytes.
TEST_F(Transmit, MoreDataIsReturnedAndLogged)
{
    ASSERT_EQ(0u, QORTalkSetLogBuffer(h.t, 1000));
    fake().onApdu = [](const Bytes&) { return Hex("61 10"); };
    fake().sent.clear();
    EXPECT_EQ(0u, Send(Hex("00 B0 00 00 00")));
    EXPECT_EQ(1u, fake().sent.size());
    EXPECT_EQ("61 10", SpacedHex(m_reply));
    // The reply line is labelled C-APDU just like the command line; the ERROR line carries bytes,
    // not hex text.
    EXPECT_EQ(std::string("C-APDU\t00 B0 00 00 00 \r\nC-APDU\t61 10 \r\nERROR :\t") + "\x61\x10", Log());
}

// A failing PC/SC transmit maps to code 18. The log's ERROR line holds the PC/SC result as four
// raw bytes, most significant first.
TEST_F(Transmit, PcscFailureIs18AndLogged)
{
    ASSERT_EQ(0u, QORTalkSetLogBuffer(h.t, 1000));
    fake().results["Transmit"] = {static_cast<LONG>(SCARD_E_NOT_TRANSACTED)};
    EXPECT_EQ(18u, Send(Hex("00 84 00 00 08")));
    // The explicit length 38 is needed because the literal contains a NUL byte, which would
    // otherwise end the string early.
    EXPECT_EQ(std::string("C-APDU\t00 84 00 00 08 \r\nERROR: \t\x80\x10\x00\x16\r\n", 38), Log());

    fake().onApdu = [](const Bytes&) { return Bytes(40, 0x11); };
    // A reply of 40 bytes for a 20-byte buffer is also reported as 18.
    EXPECT_EQ(18u, Send(Hex("00 84 00 00 08"), 20));  // reply larger than the caller's buffer
}

// With the reader closed, transmit and both transaction calls give 9. After reopening and marking
// the reader disconnected, the same three calls give 1.
TEST_F(Transmit, NotOpenOrReaderLost)
{
    ASSERT_EQ(0u, QORTalkCloseReader(h.t));
    EXPECT_EQ(9u, Send(Hex("00 84 00 00 08")));
    EXPECT_EQ(9u, QORTalkBeginTransaction(h.t));
    EXPECT_EQ(9u, QORTalkEndTransaction(h.t));
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
    QORTalkSetReaderAsDisconnected(h.t);
    EXPECT_EQ(1u, Send(Hex("00 84 00 00 08")));
    EXPECT_EQ(1u, QORTalkBeginTransaction(h.t));
    EXPECT_EQ(1u, QORTalkEndTransaction(h.t));
}

// The PcscTalker transmit is called directly with log pointers; it must leave logLen at 0 and
// every 0xCC byte untouched. A 3-byte command, shorter than a header, throws FailureError.
TEST_F(Transmit, DirectTransmitNeverWritesTheCallersLogArguments)
{
    unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char reply[20];
    unsigned long len = sizeof reply;
    unsigned char log[64];
    std::memset(log, 0xCC, sizeof log);
    unsigned int logLen = 0;
    EXPECT_EQ(0, h.pcsc()->transmit(cmd, sizeof cmd, reply, &len, log, &logLen));
    EXPECT_EQ(0u, logLen);
    for (unsigned char c : log)
        EXPECT_EQ(0xCC, c);
    EXPECT_THROW(h.pcsc()->transmit(cmd, 3, reply, &len, nullptr, nullptr), CNSLib::FailureError);
}

// ---------------------------------------------------------------------------
// Transactions

TEST_F(Transmit, Transactions)
{
    const LONG reset = static_cast<LONG>(SCARD_W_RESET_CARD);
    const LONG removed = static_cast<LONG>(SCARD_W_REMOVED_CARD);
    const LONG sharing = static_cast<LONG>(SCARD_E_SHARING_VIOLATION);
    struct Row {
        const char* name;
        std::vector<LONG> begin, status, reconnect;
        unsigned int code;
        std::vector<std::string> calls;
    };
    // Each row scripts the results of BeginTransaction, Status and Reconnect, then lists the calls
    // expected. A reset seen by Status is cured by Reconnect alone. A reset seen by
    // BeginTransaction gets a Reconnect and a second BeginTransaction. A failure after a
    // successful begin adds EndTransaction and gives 32; a failure before any begin succeeds adds
    // no EndTransaction.
    const Row rows[] = {
        {"plain", {}, {}, {}, 0, {"BeginTransaction", "Status"}},
        {"begin refused", {sharing}, {}, {}, 32, {"BeginTransaction"}},
        {"reset seen by status", {}, {reset}, {}, 0, {"BeginTransaction", "Status", "Reconnect"}},
        {"reset, reconnect fails", {}, {reset}, {sharing}, 32,
         {"BeginTransaction", "Status", "Reconnect", "EndTransaction"}},
        {"card gone", {}, {removed}, {}, 32, {"BeginTransaction", "Status", "EndTransaction"}},
        {"reset seen by begin", {reset}, {}, {}, 0, {"BeginTransaction", "Reconnect", "BeginTransaction", "Status"}},
        {"reset seen by begin, reconnect fails", {reset}, {}, {sharing}, 32, {"BeginTransaction", "Reconnect"}},
        {"reset seen by begin, begin fails again", {reset, sharing}, {}, {}, 32,
         {"BeginTransaction", "Reconnect", "BeginTransaction"}},
    };
    for (const Row& row : rows) {
        // Results are used in order, one per call; an empty list lets the call succeed, as the
        // "plain" row shows.
        fake().results["BeginTransaction"].assign(row.begin.begin(), row.begin.end());
        fake().results["Status"].assign(row.status.begin(), row.status.end());
        fake().results["Reconnect"].assign(row.reconnect.begin(), row.reconnect.end());
        fake().reconnectProtocol = SCARD_PROTOCOL_T0;
        fake().calls.clear();
        EXPECT_EQ(row.code, QORTalkBeginTransaction(h.t)) << row.name;
        std::vector<std::string> names;
        for (const Call& c : fake().calls)
            names.push_back(c.name);
        EXPECT_EQ(row.calls, names) << row.name;
        // Every Reconnect must ask for shared access and leave the card as it is, so it neither
        // resets nor powers down the card.
        for (const Call& c : fake().calls) {
            if (c.name == "Reconnect") {
                EXPECT_EQ(static_cast<unsigned long>(SCARD_SHARE_SHARED), c.arg1) << row.name;
                EXPECT_EQ(static_cast<unsigned long>(SCARD_LEAVE_CARD), c.arg2) << row.name;
            }
        }
        // Clearing the scripts keeps one row's results from reaching the next row.
        fake().results.clear();
    }
}

// After a reset seen by Status, the talker takes the protocol that Reconnect reports: T0, which
// reads back as 1.
TEST_F(Transmit, ReconnectAfterResetTakesTheReportedProtocol)
{
    fake().results["Status"] = {static_cast<LONG>(SCARD_W_RESET_CARD)};
    fake().reconnectProtocol = SCARD_PROTOCOL_T0;
    EXPECT_EQ(0u, QORTalkBeginTransaction(h.t));
    EXPECT_EQ(1, h.pcsc()->getActiveProtocol());
}

// EndTransaction passes SCARD_LEAVE_CARD, recorded as arg1 of the last call; a PC/SC failure maps
// to 33.
TEST_F(Transmit, EndTransaction)
{
    EXPECT_EQ(0u, QORTalkEndTransaction(h.t));
    EXPECT_EQ(static_cast<unsigned long>(SCARD_LEAVE_CARD), fake().calls.back().arg1);
    fake().results["EndTransaction"] = {static_cast<LONG>(SCARD_E_NOT_TRANSACTED)};
    EXPECT_EQ(33u, QORTalkEndTransaction(h.t));
}

// ---------------------------------------------------------------------------
// Limits

TEST_F(Transmit, MaxTransmitLength)
{
    // 150 is the lowest value accepted on either side; 149 on either side gives 36 and leaves both
    // limits at 150.
    EXPECT_EQ(0u, QORTalkSetMaxTransmitLength(h.t, 150, 150));
    EXPECT_EQ(36u, QORTalkSetMaxTransmitLength(h.t, 149, 1000));
    EXPECT_EQ(36u, QORTalkSetMaxTransmitLength(h.t, 1000, 149));
    EXPECT_EQ(150u, h.pcsc()->getMaxRequestSize());
    EXPECT_EQ(150u, h.pcsc()->getMaxReplySize());
}

// ---------------------------------------------------------------------------
// Log buffer

TEST_F(Transmit, LogLinesOfAPlainExchange)
{
    // Each line is a tag, a tab, every byte as two hex digits plus a space, then CRLF.
    ASSERT_EQ(0u, QORTalkSetLogBuffer(h.t, 1000));
    fake().onApdu = [](const Bytes&) { return Hex("0A 1B 90 00"); };
    ASSERT_EQ(0u, Send(Hex("00 B0 00 00 02")));
    EXPECT_EQ("C-APDU\t00 B0 00 00 02 \r\nC-APDU\t0A 1B 90 00 \r\n", Log());
    EXPECT_EQ("", Log());  // reading empties it
}

// A 100-byte log fills up. The lines add up to 30 + 15 + 42 = 87 bytes; the next line's tag
// reaches 94 and "90 " reaches 97; "00 " would reach 100, so it is dropped.
TEST_F(Transmit, FullLogKeepsItsStartAndMarksTheEnd)
{
    ASSERT_EQ(0u, QORTalkSetLogBuffer(h.t, 100));
    const Bytes first = Hex("00 B0 00 00 00 00 10");
    const Bytes second = Hex("00 D6 00 00 00 00 04 01 02 03 04");
    ASSERT_EQ(0u, Send(first));
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(0u, Send(second));

    // What the log should hold: every piece that fit whole, zeros after the
    // last one, the marker at offset 80.
    std::vector<std::string> pieces;
    // Each appended piece is modelled separately, since the talker stops at the first piece that
    // does not fit.
    auto line = [&](const Bytes& b) {
        pieces.push_back("C-APDU\t");
        for (unsigned char c : b) {
            char item[4];
            std::snprintf(item, sizeof item, "%02X ", c);
            pieces.push_back(item);
        }
        pieces.push_back("\r\n");
    };
    line(first);
    line(Hex("90 00"));
    for (int i = 0; i < 5; ++i) {
        line(second);
        line(Hex("90 00"));
    }
    std::string expected(100, '\0');
    size_t used = 0;
    // A piece is kept only if at least one byte stays free after it; in the trace above used ends
    // at 97, so bytes 97 to 99 stay zero.
    for (const std::string& p : pieces) {
        if (used + p.size() >= 100)
            break;
        expected.replace(used, p.size(), p);
        used += p.size();
    }
    // The marker is 11 characters plus its NUL, written at offset 80, which is the size minus 20.
    expected.replace(80, 12, std::string("END OF FILE", 12));

    unsigned int len = 0;
    // The length query reports all 100 bytes. A 99-byte buffer is refused with 41 and leaves the
    // log intact, so the next full read still returns everything.
    ASSERT_EQ(0u, QORTalkRetrieveLogBufferContents(h.t, nullptr, &len));
    EXPECT_EQ(100u, len);
    std::vector<unsigned char> log(100);
    len = 99;
    EXPECT_EQ(41u, QORTalkRetrieveLogBufferContents(h.t, log.data(), &len));
    EXPECT_EQ(99u, len);
    len = 100;
    ASSERT_EQ(0u, QORTalkRetrieveLogBufferContents(h.t, log.data(), &len));
    EXPECT_EQ(100u, len);
    EXPECT_EQ(expected, std::string(log.begin(), log.end()));
    // 97 < 99: there is free space after the last piece that the marker does not cover.
    EXPECT_LT(used, 100u - 1);  // something after the last append was left as allocated
    len = 100;
    ASSERT_EQ(0u, QORTalkRetrieveLogBufferContents(h.t, log.data(), &len));
    EXPECT_EQ(0u, len);
}

TEST_F(Transmit, TinyLogBuffersKeepTheMarkerInside)
{
    // Each logged line is 30 bytes, larger than all of these sizes, so each one fills the log.
    // Below 20 the marker starts at 0 and is cut to fit: size 5 holds "END O", size 21 puts the
    // whole marker at offset 1.
    for (unsigned int size : {1u, 5u, 12u, 19u, 20u, 21u}) {
        ASSERT_EQ(0u, QORTalkSetLogBuffer(h.t, size));
        ASSERT_EQ(0u, Send(Hex("00 B0 00 00 00 00 10")));
        std::vector<unsigned char> log(size);
        unsigned int len = size;
        ASSERT_EQ(0u, QORTalkRetrieveLogBufferContents(h.t, log.data(), &len));
        EXPECT_EQ(size, len);
        const unsigned int offset = size >= 20 ? size - 20 : 0;
        const std::string marker("END OF FILE", 12);
        EXPECT_EQ(marker.substr(0, size - offset), std::string(log.begin() + offset, log.end()).substr(0, 12))
            << size;
    }
}

// Size 0 turns logging off; afterwards the query reports 0 even though len came in as 77.
TEST_F(Transmit, LogOffWritesNothing)
{
    ASSERT_EQ(0u, QORTalkSetLogBuffer(h.t, 100));
    ASSERT_EQ(0u, QORTalkSetLogBuffer(h.t, 0));
    ASSERT_EQ(0u, Send(Hex("00 84 00 00 08")));
    unsigned int len = 77;
    ASSERT_EQ(0u, QORTalkRetrieveLogBufferContents(h.t, nullptr, &len));
    EXPECT_EQ(0u, len);
}

// A null length pointer is rejected with GetLogContentsInvalidParamsError.
TEST_F(Transmit, LogAskedWithoutALengthArgument)
{
    EXPECT_THROW(h.pcsc()->getLogBuffer(nullptr, nullptr), CNSLib::GetLogContentsInvalidParamsError);
}

// ---------------------------------------------------------------------------
// Secure messaging on the wire

namespace {

// A fixed challenge and random make the talker's protected bytes match the reference wrapping
// exactly.
const Bytes kChallenge = Hex("01 23 45 67 89 AB CD EF");
const Bytes kRandom = Hex("11 22 33 44 55 66 77 88");

}  // namespace

class TransmitSm : public Transmit {
protected:
    // Keys must be set before the start call. The challenge and random are copied first because
    // the setters take non-const pointers.
    void Start(unsigned char mode)
    {
        Bytes block = keys.block();
        ASSERT_EQ(0u, CNSTalkSetSecureMessagingKeys(h.t, block.data(), keys.len, 1, 0, false));
        Bytes c = kChallenge, r = kRandom;
        h.pcsc()->CNSSetSecureMessagingChallenge(c.data(), 8);
        h.pcsc()->CNSSetSecureMessagingRandom(r.data(), 8);
        h.pcsc()->CNSStartSecureMessaging(mode, false);
    }
    // 16-byte keys; a test with 8-byte keys shows they are refused.
    SmRef::Keys keys = SmRef::Keys::Make(16);
};

// In mode 0x0F the bytes sent must equal the reference wrap of the case-3 command. The reference
// reply carries AA BB and 9000 and must come back unwrapped, and the mode must read 0x0F
// afterwards.
TEST_F(TransmitSm, ProtectedExchangeAndItsLog)
{
    Start(0x0F);
    const Bytes data = Hex("D1 D2 D3 D4 D5");
    const Bytes header = Hex("00 D6 00 00");
    const Bytes expected = SmRef::WrapCommand(0x0F, keys, kChallenge, header, data, 3, 0);
    const Bytes reply = SmRef::WrapReply(0x0F, keys, kRandom, Hex("0C D6 00 00"), Hex("AA BB"), 0x9000);
    fake().onApdu = [&](const Bytes&) { return reply; };
    ASSERT_EQ(0u, QORTalkSetLogBuffer(h.t, 2000));
    fake().sent.clear();
    ASSERT_EQ(0u, Send(SmRef::Command(header, data, false, 0)));
    ASSERT_EQ(1u, fake().sent.size());
    EXPECT_EQ(SpacedHex(expected), SpacedHex(fake().sent[0]));
    EXPECT_EQ("AA BB 90 00", SpacedHex(m_reply));
    EXPECT_EQ(0x0F, h.pcsc()->CNSGetSMMode());

    const std::string log = Log();
    const std::string lines[] = {
        "C-APDU\t00 D6 00 00 00 00 05 D1 D2 D3 D4 D5 \r\n",
        "    SM\t" + SpacedHex(expected) + " \r\n",
        "    SM\t" + SpacedHex(reply) + " \r\n",
        "C-APDU\tAA BB 90 00 \r\n",
    };
    EXPECT_EQ(lines[0] + lines[1] + lines[2] + lines[3], log);

    // A reply MAC that does not verify: 38, nothing handed out.
    Bytes bad = reply;
    // The flipped byte is the last one before the two status bytes, so the reply changes only
    // there.
    bad[bad.size() - 3] ^= 0x01;
    fake().onApdu = [&](const Bytes&) { return bad; };
    EXPECT_EQ(38u, Send(SmRef::Command(header, data, false, 0)));

    // Ended: the mode reads 0 and commands go in plain.
    ASSERT_EQ(0u, CNSTalkEndSecureMessaging(h.t));
    EXPECT_EQ(0, h.pcsc()->CNSGetSMMode());
    fake().onApdu = nullptr;
    fake().sent.clear();
    ASSERT_EQ(0u, Send(SmRef::Command(header, data, false, 0)));
    EXPECT_EQ(SpacedHex(SmRef::Command(header, data, false, 0)), SpacedHex(fake().sent[0]));
}

// The unwrapped reply is 10 data bytes plus 2 status bytes; an 11-byte buffer gives 39 with len
// set to the 12 needed.
TEST_F(TransmitSm, ReplyTooLargeForTheCallerIs39WithTheNeededLength)
{
    Start(0x0B);
    const Bytes reply = SmRef::WrapReply(0x0B, keys, kRandom, Hex("0C B0 00 00"), Bytes(10, 0x42), 0x9000);
    fake().onApdu = [&](const Bytes&) { return reply; };
    Bytes cmd = SmRef::Command(Hex("00 B0 00 00"), Bytes(), true, 10);
    unsigned char out[11];
    unsigned long len = sizeof out;
    EXPECT_EQ(39u, QORTalkTransmit(h.t, cmd.data(), static_cast<unsigned int>(cmd.size()), out, &len));
    EXPECT_EQ(12u, len);
}

// The plain command is 4 + 3 + 140 = 147 bytes, within the 150 limit; the check applies to the
// protected command, which is refused with 39 before anything is sent.
TEST_F(TransmitSm, ProtectedCommandLargerThanTheLimitIs39)
{
    ASSERT_EQ(0u, QORTalkSetMaxTransmitLength(h.t, 150, 150));
    Start(0x03);
    fake().sent.clear();
    EXPECT_EQ(39u, Send(SmRef::Command(Hex("00 D6 00 00"), Bytes(140, 1), false, 0)));
    EXPECT_TRUE(fake().sent.empty());
}

// Each row is wrapped by the reference in extended form, then shortened by hand. The header is
// kept, the two-byte Lc at offsets 5 and 6 becomes one byte, and the body follows from offset 7.
// This shows the talker wraps first and shortens after.
TEST_F(TransmitSm, ShortModeWrapsFirstAndShortensTheProtectedCommand)
{
    h.pcsc()->UseShortApdus();
    struct Row {
        unsigned char mode;
        Bytes header;
        Bytes data;
        int apduCase;
        unsigned le;
    };
    const Row rows[] = {
        {0x01, Hex("00 D6 00 00"), Hex("D1 D2 D3 D4 D5"), 3, 0},
        {0x0B, Hex("00 D6 00 00"), Hex("D1 D2 D3 D4 D5"), 3, 0},
        {0x0B, Hex("00 B0 00 00"), Bytes(), 2, 32},
        {0x0F, Hex("00 88 00 00"), Bytes(20, 7), 4, 0},
        {0x08, Hex("00 B0 00 00"), Bytes(), 2, 32},  // empty body: no Lc at all
        {0x0A, Hex("00 20 00 81"), Bytes(), 1, 0},
    };
    for (const Row& row : rows) {
        Start(row.mode);
        const Bytes ext = SmRef::WrapCommand(row.mode, keys, kChallenge, row.header, row.data, row.apduCase, row.le);
        const unsigned bodyLen = (ext[5] << 8) | ext[6];
        const bool withLe = row.apduCase == 2 || row.apduCase == 4;
        Bytes expected(ext.begin(), ext.begin() + 4);
        if (bodyLen) {
            expected.push_back(static_cast<unsigned char>(bodyLen));
            expected.insert(expected.end(), ext.begin() + 7, ext.begin() + 7 + bodyLen);
        }
        // A nonzero high byte in the extended Le means more than 255, which the short form writes
        // as 00; otherwise the low byte is used.
        if (withLe)
            expected.push_back(ext[ext.size() - 2] ? 0 : ext.back());
        fake().sent.clear();
        fake().onApdu = [](const Bytes&) { return Hex("90 00"); };
        ASSERT_EQ(0u, Send(SmRef::Command(row.header, row.data, withLe, row.le))) << int(row.mode);
        ASSERT_EQ(1u, fake().sent.size());
        EXPECT_EQ(SpacedHex(expected), SpacedHex(fake().sent[0])) << int(row.mode);
    }

    // A protected body above 255 bytes does not fit: refused, nothing sent.
    Start(0x01);
    fake().sent.clear();
    EXPECT_EQ(1u, Send(SmRef::Command(Hex("00 D6 00 00"), Bytes(250, 1), false, 0)));
    EXPECT_TRUE(fake().sent.empty());
}

// Key length 8 is refused with code 1. The challenge and random setters throw SecureMessagingError
// above 128 bytes, while exactly 128 is accepted.
TEST_F(TransmitSm, KeysOfAWrongLengthAreRefused)
{
    unsigned char keys8[32] = {0};
    EXPECT_EQ(1u, CNSTalkSetSecureMessagingKeys(h.t, keys8, 8, 1, 0, false));
    unsigned char big[200] = {0};
    EXPECT_THROW(h.pcsc()->CNSSetSecureMessagingChallenge(big, 129), CNSLib::SecureMessagingError);
    EXPECT_THROW(h.pcsc()->CNSSetSecureMessagingRandom(big, 129), CNSLib::SecureMessagingError);
    EXPECT_NO_THROW(h.pcsc()->CNSSetSecureMessagingRandom(big, 128));
}
