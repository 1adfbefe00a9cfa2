// The PC/SC talker against a scripted PC/SC: connection and its probes,
// reconnection, disconnection, ATR, status, card events, destruction.
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "FakePcsc.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/transport/PcscTalker.h"
#include "cnslib/transport/QorTalk.h"
#include "tests/support/TalkerHandle.h"

using namespace FakePcsc;
using CNSLib::PcscTalker;

namespace {

// Destroyed while the fake is still installed.
using Handle = TestSupport::TalkerHandle;

// Where service absence is scripted, the talker answers 42 from waits and 2 when the context
// cannot be established.
const LONG kNoService = static_cast<LONG>(SCARD_E_NO_SERVICE);

// Create makes a talker on the reader "Reader A" through the exported function. CallNames lists
// the fake's PC/SC calls in the order they were made.
class Connection : public FakePcscTest {
protected:
    void Create(Handle& h)
    {
        char name[] = "Reader A";
        ASSERT_EQ(0u, QORTalkCreateTalker(name, &h.t));
    }
    std::vector<std::string> CallNames() const
    {
        std::vector<std::string> names;
        for (const Call& c : Fake().calls)
            names.push_back(c.name);
        return names;
    }
};

}  // namespace

// In the expected order the first GET DATA (01 20) goes out before BeginTransaction. Status, the
// SELECT of 3F00 and GET DATA 01 18 follow inside the transaction. The default fake replies give a
// 0x400 buffer, extended APDUs, and T1 mapped to 2.
TEST_F(Connection, OpenConnectsWithT1AndRunsBothProbesInsideATransaction)
{
    Handle h;
    Create(h);
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
    EXPECT_EQ((std::vector<std::string>{"EstablishContext", "Connect", "Transmit", "BeginTransaction", "Status",
                                        "Transmit", "Transmit", "EndTransaction"}),
              CallNames());
    // calls[1] is Connect; a last open argument of 1 asks for shared access, and 0 asks for
    // exclusive.
    EXPECT_EQ(static_cast<unsigned long>(SCARD_SHARE_SHARED), fake().calls[1].arg1);
    EXPECT_EQ(static_cast<unsigned long>(SCARD_PROTOCOL_T1), fake().calls[1].arg2);
    EXPECT_EQ((std::vector<Bytes>{Hex("00 CA 01 20 02"), Hex("00 A4 00 00 02 3F 00"), Hex("00 CA 01 18 00")}),
              fake().sent);
    EXPECT_EQ(0x400u, h.pcsc()->GetCommBufferSize());
    EXPECT_FALSE(h.pcsc()->IsUsingShortApdus());
    EXPECT_EQ(2, h.pcsc()->getActiveProtocol());
}

TEST_F(Connection, OpenExclusiveWhenNotShared)
{
    Handle h;
    Create(h);
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 0));
    EXPECT_EQ(static_cast<unsigned long>(SCARD_SHARE_EXCLUSIVE), fake().calls[1].arg1);
}

TEST_F(Connection, OpenFailures)
{
    struct Row {
        const char* name;
        std::function<void(Handle&)> setup;
        unsigned int code;
    };
    // Each row starts from a fresh fake so no scripted fault carries over. The expected codes are
    // 2 for the context, 7 for Connect, and 8 for an unusable protocol. A reader marked
    // disconnected, or a failing transaction call around the probes, gives 1.
    const Row rows[] = {
        {"context", [](Handle&) { Fake().results["EstablishContext"] = {kNoService}; }, 2},
        {"connect", [](Handle&) { Fake().results["Connect"] = {static_cast<LONG>(SCARD_E_NO_SMARTCARD)}; }, 7},
        {"protocol", [](Handle&) { Fake().connectProtocol = 0; }, 8},
        {"reader lost", [](Handle& h) { QORTalkSetReaderAsDisconnected(h.t); }, 1},
        {"probe transaction",
         [](Handle&) { Fake().results["BeginTransaction"] = {static_cast<LONG>(SCARD_E_SHARING_VIOLATION)}; }, 1},
        {"probe transaction end",
         [](Handle&) { Fake().results["EndTransaction"] = {static_cast<LONG>(SCARD_E_NOT_TRANSACTED)}; }, 1},
    };
    for (const Row& row : rows) {
        Fake() = State();
        Handle h;
        Create(h);
        row.setup(h);
        EXPECT_EQ(row.code, QORTalkOpenReader(h.t, 2, 1)) << row.name;
    }
}

// A failed Connect leaves the card handle at 0, so close then answers 9, the same code it gives
// before any open.
TEST_F(Connection, FailedConnectLeavesNoHandle)
{
    Handle h;
    Create(h);
    fake().results["Connect"] = {static_cast<LONG>(SCARD_E_NO_SMARTCARD)};
    EXPECT_EQ(7u, QORTalkOpenReader(h.t, 2, 1));
    EXPECT_EQ(0, h.pcsc()->getCardHandle());
    EXPECT_EQ(9u, QORTalkCloseReader(h.t));
}

TEST_F(Connection, ProtocolsMapOneToOne)
{
    const struct {
        DWORD pcsc;
        unsigned char mapped;
    } rows[] = {{SCARD_PROTOCOL_T0, 1}, {SCARD_PROTOCOL_T1, 2}, {SCARD_PROTOCOL_RAW, 4}};
    for (const auto& row : rows) {
        Fake() = State();
        fake().connectProtocol = row.pcsc;
        Handle h;
        Create(h);
        ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
        EXPECT_EQ(row.mapped, h.pcsc()->getActiveProtocol());
    }
}

TEST_F(Connection, OpenTwiceWithFailIfOpenKeepsTheHandle)
{
    Handle h;
    Create(h);
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
    // The second open with failIfOpen set returns 6, does not call Connect again, and keeps the
    // first card handle.
    EXPECT_EQ(6u, QORTalkOpenReader(h.t, 2, 1));
    EXPECT_EQ(1, fake().count("Connect"));
    EXPECT_EQ(fake().cardValue, h.pcsc()->getCardHandle());
}

TEST_F(Connection, OpenAgainWithoutFailIfOpenClosesTheReplacedConnection)
{
    Handle h;
    Create(h);
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
    fake().calls.clear();
    // The last argument 0 makes the talker disconnect the old card before connecting again.
    ASSERT_EQ(0u, QORTalkOpenReader2(h.t, 2, 1, 0));
    ASSERT_GE(fake().calls.size(), 2u);
    EXPECT_EQ("Disconnect", fake().calls[0].name);
    EXPECT_EQ("Connect", fake().calls[1].name);
    EXPECT_EQ(3, fake().count("Transmit"));  // the buffer size is read again for the new connection
}

TEST_F(Connection, ApduFormatProbeDecidesShortOrExtended)
{
    struct Row {
        const char* reply;  // nullptr: the probe's transmit fails
        bool shortApdus;
    };
    // If the probe reply's first byte has bit 0x04 set, whether it is a bare status (6D) or a data
    // byte (04), the talker chooses short APDUs. 6A 88, a plain 90 00 and 00 00 90 00 leave
    // extended APDUs on, and a failed transmit falls back to short.
    const Row rows[] = {
        {"6D 00", true},       // 0x6D has bit 0x04
        {"6A 88", false},
        {"90 00", false},
        {"04 00 90 00", true},
        {"00 00 90 00", false},
        {nullptr, true},
    };
    for (const Row& row : rows) {
        Fake() = State();
        if (row.reply)
            fake().probe0120 = Hex(row.reply);
        else
            fake().results["Transmit"] = {static_cast<LONG>(SCARD_E_NOT_TRANSACTED)};
        Handle h;
        Create(h);
        ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
        EXPECT_EQ(row.shortApdus, h.pcsc()->IsUsingShortApdus()) << (row.reply ? row.reply : "failure");
    }
}

TEST_F(Connection, BufferSizeProbeReadsOnlyTheReceivedReply)
{
    struct Row {
        const char* select;
        const char* reply;
        unsigned int size;
    };
    // A 97 object's two-byte value gives the size, and earlier objects are skipped by their
    // lengths. A 97 within another object's length, a cut reply, or no 97 at all gives 0. In rows
    // five and six the SELECT reply holds a whole 97 object, so reading past the short reply would
    // show it. A reply with no status word still gives 0xFFFF.
    const Row rows[] = {
        {"90 00", "97 02 04 00 90 00", 0x400},
        {"90 00", "01 01 AA 97 02 01 00 90 00", 0x100},
        {"90 00", "90 00", 0},
        {"90 00", "01 09 97 02 12 34 90 00", 0},  // the 97 lies inside the first object
        // The stale SELECT reply behind a short GET DATA reply is not read.
        {"01 00 97 02 12 34 90 00", "01 00 97", 0},
        {"01 00 97 02 12 34 90 00", "01 00 97 02 12", 0},
        {"90 00", "97 02 FF FF", 0xFFFF},
    };
    for (const Row& row : rows) {
        Fake() = State();
        fake().selectMf = Hex(row.select);
        fake().reply0118 = Hex(row.reply);
        Handle h;
        Create(h);
        ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
        EXPECT_EQ(row.size, h.pcsc()->GetCommBufferSize()) << row.reply;
    }
}

TEST_F(Connection, BufferSizeIsReadOncePerConnection)
{
    Handle h;
    Create(h);
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
    fake().sent.clear();
    ASSERT_EQ(0u, QORTalkReopenReader(h.t, 3, 1));
    ASSERT_EQ(0u, QORTalkResetReader(h.t, 1, 0, 1));
    // Reopen and warm reset each send only the format probe; the buffer size is read again only
    // after a close and a new open.
    EXPECT_EQ((std::vector<Bytes>{Hex("00 CA 01 20 02"), Hex("00 CA 01 20 02")}), fake().sent);

    ASSERT_EQ(0u, QORTalkCloseReader(h.t));
    fake().sent.clear();
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
    EXPECT_EQ(3u, fake().sent.size());
}

TEST_F(Connection, ProbesGoInPlainWhateverSecureMessagingWasLeftOn)
{
    Handle h;
    Create(h);
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
    unsigned char keys[64];
    std::memset(keys, 0x11, sizeof keys);
    // Loads a 64-byte block of 0x11 with 16-byte keys, then starts mode 0x0B. The later open must
    // still send its probes plain, and the mode must survive it.
    ASSERT_EQ(0u, CNSTalkSetSecureMessagingKeys(h.t, keys, 16, 1, 0, false));
    h.pcsc()->CNSStartSecureMessaging(0x0B, false);
    ASSERT_EQ(0u, QORTalkCloseReader(h.t));
    fake().sent.clear();
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
    EXPECT_EQ((std::vector<Bytes>{Hex("00 CA 01 20 02"), Hex("00 A4 00 00 02 3F 00"), Hex("00 CA 01 18 00")}),
              fake().sent);
    EXPECT_EQ(0x0B, h.pcsc()->CNSGetSMMode());
}

TEST_F(Connection, ReconnectAndReset)
{
    struct Row {
        const char* name;
        std::function<unsigned int(void*)> call;
        unsigned long share;
        unsigned long init;
    };
    // The third argument picks the share mode and the row picks the disposition: leave the card,
    // reset it, or unpower it. Each call gives 1 before the open. After it, the reconnected T0
    // maps to 1, a failed Reconnect gives 35, protocol 0x10 gives 8, and a lost reader gives 1.
    const Row rows[] = {
        {"reopen shared", [](void* t) { return QORTalkReopenReader(t, 3, 1); }, SCARD_SHARE_SHARED,
         SCARD_LEAVE_CARD},
        {"reopen exclusive", [](void* t) { return QORTalkReopenReader(t, 3, 0); }, SCARD_SHARE_EXCLUSIVE,
         SCARD_LEAVE_CARD},
        {"warm reset", [](void* t) { return QORTalkResetReader(t, 1, 0, 1); }, SCARD_SHARE_SHARED,
         SCARD_RESET_CARD},
        {"cold reset", [](void* t) { return QORTalkResetReader(t, 0, 0, 0); }, SCARD_SHARE_EXCLUSIVE,
         SCARD_UNPOWER_CARD},
    };
    for (const Row& row : rows) {
        Fake() = State();
        Handle h;
        Create(h);
        EXPECT_EQ(1u, row.call(h.t)) << row.name << ": not open";
        ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
        fake().calls.clear();
        fake().reconnectProtocol = SCARD_PROTOCOL_T0;
        EXPECT_EQ(0u, row.call(h.t)) << row.name;
        ASSERT_EQ("Reconnect", fake().calls[0].name);
        EXPECT_EQ(row.share, fake().calls[0].arg1) << row.name;
        EXPECT_EQ(row.init, fake().calls[0].arg2) << row.name;
        EXPECT_EQ(1, h.pcsc()->getActiveProtocol());

        fake().results["Reconnect"] = {static_cast<LONG>(SCARD_E_NO_SMARTCARD)};
        EXPECT_EQ(35u, row.call(h.t)) << row.name;
        fake().reconnectProtocol = 0x10;
        EXPECT_EQ(8u, row.call(h.t)) << row.name;
        QORTalkSetReaderAsDisconnected(h.t);
        EXPECT_EQ(1u, row.call(h.t)) << row.name;
    }
}

TEST_F(Connection, CloseAcceptsARemovedCardDisconnectAndResetDoesNot)
{
    struct Row {
        std::function<unsigned int(void*)> call;
        unsigned long disposition;
        LONG result;
        unsigned int code;
    };
    const LONG removed = static_cast<LONG>(SCARD_W_REMOVED_CARD);
    const LONG failed = static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    // Close leaves the card and accepts a removed card as success. Disconnect-and-reset resets the
    // card and maps a removed card to 10, as it does any failure. Both answer 9 before an open.
    const Row rows[] = {
        {QORTalkCloseReader, SCARD_LEAVE_CARD, 0, 0},
        {QORTalkCloseReader, SCARD_LEAVE_CARD, removed, 0},
        {QORTalkCloseReader, SCARD_LEAVE_CARD, failed, 10},
        {QORTalkDisconnectAndResetReader, SCARD_RESET_CARD, 0, 0},
        {QORTalkDisconnectAndResetReader, SCARD_RESET_CARD, removed, 10},
        {QORTalkDisconnectAndResetReader, SCARD_RESET_CARD, failed, 10},
    };
    for (const Row& row : rows) {
        Fake() = State();
        Handle h;
        Create(h);
        EXPECT_EQ(9u, row.call(h.t));
        ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
        fake().calls.clear();
        fake().results["Disconnect"] = {row.result};
        EXPECT_EQ(row.code, row.call(h.t));
        EXPECT_EQ(row.disposition, fake().calls[0].arg1);
        // A failed disconnect keeps the handle; a good one drops it.
        EXPECT_EQ(row.code == 0 ? 0 : fake().cardValue, h.pcsc()->getCardHandle());
        QORTalkSetReaderAsDisconnected(h.t);
        EXPECT_EQ(1u, row.call(h.t));  // reader gone: not mapped here
    }
}

TEST_F(Connection, DestructorGivesOwnHandlesBackEvenAfterTheReaderWasLost)
{
    {
        Handle h;
        Create(h);
        ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
        QORTalkSetReaderAsDisconnected(h.t);
        // The handle's scope ends after the reader is marked lost. Disconnect and ReleaseContext
        // must still each run exactly once.
        fake().calls.clear();
    }
    EXPECT_EQ(1, fake().count("Disconnect"));
    EXPECT_EQ(1, fake().count("ReleaseContext"));
}

TEST_F(Connection, CopyingIsOnlyForUnusedTalkers)
{
    PcscTalker fresh;
    // Copying works only from a talker with no reader name and no log buffer, and assignment also
    // needs a target without a log. Assigning over the connected, named talker disconnects it,
    // releases its context, zeroes its handle and copies the sizes.
    fresh.setMaxTransmitLength(300, 400);
    PcscTalker copy(fresh);
    EXPECT_EQ(300u, copy.getMaxRequestSize());
    EXPECT_EQ(400u, copy.getMaxReplySize());

    PcscTalker named;
    char name[] = "Reader A";
    named.setReaderName(name);
    EXPECT_THROW(PcscTalker{named}, CNSLib::InvalidParametersError);
    PcscTalker target;
    EXPECT_THROW(target = named, CNSLib::InvalidParametersError);

    PcscTalker logged;
    logged.setLogBuffer(100);
    EXPECT_THROW(PcscTalker{logged}, CNSLib::InvalidParametersError);
    EXPECT_THROW(logged = fresh, CNSLib::InvalidParametersError);  // the target must have no log

    // Assigning over a connected talker closes its connection.
    named.open(2, 1, 1);
    fake().calls.clear();
    named = fresh;
    EXPECT_EQ(1, fake().count("Disconnect"));
    EXPECT_EQ(1, fake().count("ReleaseContext"));
    EXPECT_EQ(0, named.getCardHandle());
    EXPECT_EQ(300u, named.getMaxRequestSize());
    EXPECT_NO_THROW(named.setReaderName(name));  // the name went with the connection
}

TEST_F(Connection, ReaderNameIsSetOnce)
{
    PcscTalker talker;
    char name[] = "Reader A";
    talker.setReaderName(name);
    // A second name throws ReaderNameAlreadySetError, and a null name throws
    // InvalidParametersError.
    EXPECT_THROW(talker.setReaderName(name), CNSLib::ReaderNameAlreadySetError);
    EXPECT_THROW(PcscTalker().setReaderName(nullptr), CNSLib::InvalidParametersError);
}

TEST_F(Connection, LongReaderNamesAreNotCut)
{
    std::string name(300, 'R');
    Handle h;
    ASSERT_EQ(0u, QORTalkCreateTalker(&name[0], &h.t));
    std::string seen;
    // The hook records the reader name the fake receives. The 300-character name must reach
    // GetStatusChange whole, both when waiting and when reading the ATR.
    fake().onStatusChange = [&](SCARD_READERSTATE& s, DWORD) {
        seen = s.szReader;
        s.dwEventState = SCARD_STATE_PRESENT | SCARD_STATE_CHANGED;
        return LONG(SCARD_S_SUCCESS);
    };
    unsigned int event = 0;
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(h.t, &event, 0, nullptr));
    EXPECT_EQ(name, seen);
    unsigned char atr[40];
    unsigned int len = sizeof atr;
    seen.clear();
    EXPECT_EQ(0u, QORTalkGetATR(h.t, atr, &len));
    EXPECT_EQ(name, seen);
}

TEST_F(Connection, GetAtrWithoutOpen)
{
    Handle h;
    Create(h);
    const Bytes& atr = fake().atr;
    unsigned char buf[40];
    std::memset(buf, 0xEE, sizeof buf);
    unsigned int len = 30;
    // The ATR comes from GetStatusChange with timeout 0 and no Connect. The buffer is zero-filled
    // up to the given length. A length one byte short gives 12 and leaves len as set, an unknown
    // reader gives 11, and 33 bytes fit.
    EXPECT_EQ(0u, QORTalkGetATR(h.t, buf, &len));
    EXPECT_EQ(atr.size(), len);
    EXPECT_EQ(atr, Bytes(buf, buf + len));
    EXPECT_EQ(0, buf[len]);        // zero-filled up to the size given
    EXPECT_EQ(0xEE, buf[30]);      // and no further
    EXPECT_EQ(0, fake().count("Connect"));
    EXPECT_EQ(0u, fake().calls.back().arg1);  // timeout 0

    len = static_cast<unsigned int>(atr.size()) - 1;
    EXPECT_EQ(12u, QORTalkGetATR(h.t, buf, &len));
    EXPECT_EQ(atr.size() - 1, len);

    fake().results["GetStatusChange"] = {static_cast<LONG>(SCARD_E_UNKNOWN_READER)};
    len = sizeof buf;
    EXPECT_EQ(11u, QORTalkGetATR(h.t, buf, &len));

    fake().atr = Bytes(33, 0x3B);  // the longest valid ATR
    len = 33;
    EXPECT_EQ(0u, QORTalkGetATR(h.t, buf, &len));
    EXPECT_EQ(33u, len);
}

TEST_F(Connection, GetAtrNeedsAContextOnly)
{
    Handle h;
    Create(h);
    fake().results["EstablishContext"] = {kNoService};
    unsigned char buf[40];
    unsigned int len = sizeof buf;
    // The only thing GetATR needs is a context, so a failing EstablishContext gives 2.
    EXPECT_EQ(2u, QORTalkGetATR(h.t, buf, &len));
}

TEST_F(Connection, CardStatus)
{
    Handle h;
    Create(h);
    unsigned int status = 0;
    // Status gives 1 before an open and the fake's card state after it. A 33-byte ATR still
    // succeeds, and a removed card during Status gives 30.
    EXPECT_EQ(1u, QORTalkGetCardStatus(h.t, &status));  // not open: not mapped here
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
    EXPECT_EQ(0u, QORTalkGetCardStatus(h.t, &status));
    EXPECT_EQ(static_cast<unsigned int>(fake().cardState), status);

    fake().atr = Bytes(33, 0x3B);  // fits: the ATR buffer holds 33 bytes
    EXPECT_EQ(0u, QORTalkGetCardStatus(h.t, &status));

    fake().results["Status"] = {static_cast<LONG>(SCARD_W_REMOVED_CARD)};
    EXPECT_EQ(30u, QORTalkGetCardStatus(h.t, &status));
}

// ---------------------------------------------------------------------------
// Card events

TEST_F(Connection, FirstWaitReturnsAtOnceThenTimesOutWithPresence)
{
    Handle h;
    Create(h);
    unsigned int event = 7;
    unsigned long counter = 0;

    // The first wait returns at once with event 1 for present and counter 3, taken from the
    // state's high 16 bits, and passes on the 1000 ms timeout. A wait with no change gives 14 and
    // repeats the presence. The counter variant returns the raw high bits, 4 << 16.
    fake().readerState = SCARD_STATE_PRESENT | (3u << 16);
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(h.t, &event, 1000, &counter));
    EXPECT_EQ(1u, event);
    EXPECT_EQ(3u, counter);
    EXPECT_EQ(1000u, fake().calls.back().arg1);

    event = 7;
    EXPECT_EQ(14u, QORTalkWaitForCardEvent(h.t, &event, 10, &counter));
    EXPECT_EQ(1u, event);
    EXPECT_EQ(3u, counter);

    fake().readerState = SCARD_STATE_EMPTY | (4u << 16);
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(h.t, &event, 10, &counter));
    EXPECT_EQ(0u, event);

    EXPECT_EQ(14u, QORTalkWaitForCardEventAndGetPCSCEventCounter(h.t, &event, 10, &counter));
    EXPECT_EQ(0u, event);
    EXPECT_EQ(4ul << 16, counter);
}

TEST_F(Connection, PlainCounterIsSignExtended)
{
    Handle h;
    Create(h);
    // High bits 0xFFFE are taken as a signed 16-bit count, so the plain counter becomes -2 widened
    // to unsigned long.
    fake().readerState = SCARD_STATE_PRESENT | (0xFFFEul << 16);
    unsigned int event = 0;
    unsigned long counter = 0;
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(h.t, &event, 0, &counter));
    EXPECT_EQ(static_cast<unsigned long>(-2L), counter);
}

TEST_F(Connection, WaitOutcomes)
{
    const LONG timeout = static_cast<LONG>(SCARD_E_TIMEOUT);
    struct Row {
        const char* name;
        DWORD state;
        LONG result;
        unsigned int code;
        bool contextDropped;
    };
    const DWORD unknown = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED;
    const DWORD unavailable = SCARD_STATE_UNAVAILABLE | SCARD_STATE_CHANGED;
    const DWORD present = SCARD_STATE_PRESENT | SCARD_STATE_CHANGED;
    // Service-down results give 42 and release the context once, whatever the state bits are. A
    // timeout, or success with the reader unknown or unavailable, gives 34 and keeps the context.
    // Result 6 gives 37, and other errors give 13. 0x102 and 0x66 count as a timeout and give 14.
    const Row rows[] = {
        {"unknown + no service", unknown, kNoService, 42, true},
        {"unavailable + service stopped", unavailable, static_cast<LONG>(SCARD_E_SERVICE_STOPPED), 42, true},
        {"unknown + cancelled", unknown, static_cast<LONG>(SCARD_E_SYSTEM_CANCELLED), 42, true},
        {"unknown + broken pipe", unknown, 109, 42, true},
        // The service is down whatever the state bits say.
        {"present + no service", present, kNoService, 42, true},
        {"present + comm error", present, static_cast<LONG>(SCARD_F_COMM_ERROR), 42, true},
        {"no bits + service stopped", 0, static_cast<LONG>(SCARD_E_SERVICE_STOPPED), 42, true},
        {"unknown + timeout", unknown, timeout, 34, false},
        {"unavailable + success", unavailable, 0, 34, false},
        {"invalid handle", present, 6, 37, false},
        {"other error", present, static_cast<LONG>(SCARD_E_INVALID_PARAMETER), 13, false},
        {"windows timeout", present, 0x102, 14, false},
        {"timeout 0x66", present, 0x66, 14, false},
    };
    for (const Row& row : rows) {
        Fake() = State();
        Handle h;
        Create(h);
        ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
        fake().onStatusChange = [&](SCARD_READERSTATE& s, DWORD) {
            s.dwEventState = row.state;
            return row.result;
        };
        unsigned int event = 99;
        fake().calls.clear();
        EXPECT_EQ(row.code, QORTalkWaitForCardEvent(h.t, &event, 10, nullptr)) << row.name;
        // Event is written only with code 14, where it is 1 for present; every other code leaves
        // it at 99.
        EXPECT_EQ(row.code == 14 ? 1u : 99u, event) << row.name;
        EXPECT_EQ(row.contextDropped ? 0 : fake().contextValue, h.pcsc()->getCardContext()) << row.name;
        EXPECT_EQ(row.contextDropped ? 1 : 0, fake().count("ReleaseContext")) << row.name;
        // Nothing is latched: once the reader or the service is back, waiting works.
        fake().onStatusChange = nullptr;
        fake().readerState = SCARD_STATE_EMPTY;
        fake().calls.clear();
        EXPECT_EQ(0u, QORTalkWaitForCardEvent(h.t, &event, 10, nullptr)) << row.name;
        // The context is established again only in rows that dropped it.
        EXPECT_EQ(row.contextDropped ? 1 : 0, fake().count("EstablishContext")) << row.name;
    }
}

TEST_F(Connection, ServiceStillDownGives42NotAContextError)
{
    Handle h;
    Create(h);
    // The queued EstablishContext results give 42 while the service is absent, then 2 for the
    // memory error, then 0 once the fake's default success takes over.
    fake().results["EstablishContext"] = {kNoService, static_cast<LONG>(SCARD_E_NO_MEMORY)};
    unsigned int event = 0;
    EXPECT_EQ(42u, QORTalkWaitForCardEvent(h.t, &event, 10, nullptr));
    EXPECT_EQ(2u, QORTalkWaitForCardEvent(h.t, &event, 10, nullptr));
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(h.t, &event, 10, nullptr));
}

TEST_F(Connection, ReaderGoneWaitDeliversTheCounterAndRestartsFromUnaware)
{
    Handle h;
    Create(h);
    DWORD lastCurrent = 0xFFFFFFFF;
    // An unknown reader gives 34 and delivers the counter as raw high bits, 9 << 16. The next wait
    // passes dwCurrentState 0, and the plain call turns the counter into 9.
    fake().onStatusChange = [&](SCARD_READERSTATE& s, DWORD) {
        lastCurrent = s.dwCurrentState;
        s.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED | (9u << 16);
        return static_cast<LONG>(SCARD_E_UNKNOWN_READER);
    };
    unsigned int event = 0;
    unsigned long counter = 0;
    EXPECT_EQ(34u, QORTalkWaitForCardEventAndGetPCSCEventCounter(h.t, &event, 10, &counter));
    EXPECT_EQ(9ul << 16, counter);
    EXPECT_EQ(34u, QORTalkWaitForCardEvent(h.t, &event, 10, &counter));
    EXPECT_EQ(0u, lastCurrent);
    EXPECT_EQ(9u, counter);
}

TEST_F(Connection, AnExceptionInsideTheWaitBecomes13)
{
    Handle h;
    Create(h);
    // Even a thrown non-standard value inside the wait is turned into code 13.
    fake().onStatusChange = [](SCARD_READERSTATE&, DWORD) -> LONG { throw 42; };
    unsigned int event = 0;
    EXPECT_EQ(13u, QORTalkWaitForCardEvent(h.t, &event, 10, nullptr));
}

TEST_F(Connection, WaitOnALostReader)
{
    Handle h;
    Create(h);
    // A reader marked disconnected gives 34 at once, without calling GetStatusChange.
    QORTalkSetReaderAsDisconnected(h.t);
    unsigned int event = 0;
    EXPECT_EQ(34u, QORTalkWaitForCardEvent(h.t, &event, 10, nullptr));
    EXPECT_EQ(0, fake().count("GetStatusChange"));
}
