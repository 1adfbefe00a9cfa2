// Lengths and lifetimes that once went wrong: long reader names and ATRs, a lost reader's handles, a reset
// at the start of a transaction, headless commands.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakePcsc.h"
#include "tests/support/ScriptedTalker.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/transport/QorTalk.h"
#include "tests/support/TalkerHandle.h"

using namespace FakePcsc;
using TestSupport::TalkerHandle;

class Mends : public FakePcscTest {};

// A 300-character reader name and a 33-byte ATR must pass through open, ATR, status and event
// calls without being cut short; the fake records the name each status probe was given.
TEST_F(Mends, LongReaderNameAndLongestAtrAreKeptWhole)
{
    const std::string name(300, 'R');
    std::string seen;
    fake().atr = Bytes(33, 0x3B);
    fake().onStatusChange = [&](SCARD_READERSTATE& s, DWORD) {
        seen = s.szReader;
        std::memcpy(s.rgbAtr, Fake().atr.data(), s.cbAtr = 33);
        s.dwEventState = SCARD_STATE_PRESENT | SCARD_STATE_CHANGED;
        return LONG(SCARD_S_SUCCESS);
    };
    TalkerHandle h(name);
    // Opening connects by the full name, and the fake's status probes hand back all 33 ATR bytes.
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));  // the probes' status holds a 33-byte ATR
    EXPECT_EQ(name, fake().connected);
    unsigned char atr[40];
    // len starts at 33, so the buffer room given matches the ATR length exactly, even though atr
    // can hold 40.
    unsigned int len = 33, status = 0, event = 0;
    EXPECT_EQ(0u, QORTalkGetATR(h.t, atr, &len));
    EXPECT_EQ(name, seen);
    EXPECT_EQ(fake().atr, Bytes(atr, atr + len));
    EXPECT_EQ(0u, QORTalkGetCardStatus(h.t, &status));
    // Clearing seen proves the event wait makes its own status probe with the whole name, rather
    // than reusing the earlier one.
    seen.clear();
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(h.t, &event, 0, nullptr));
    EXPECT_EQ(name, seen);
}

// Once the reader is marked lost, an explicit close returns 1 and touches PC/SC not at all, yet
// leaving the scope must still disconnect and release the context.
TEST_F(Mends, DestructorGivesOwnHandlesBackAfterTheReaderWasLost)
{
    {
        TalkerHandle h("Reader A");
        ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
        QORTalkSetReaderAsDisconnected(h.t);
        fake().calls.clear();
        EXPECT_EQ(1u, QORTalkCloseReader(h.t));  // refused: the reader is gone
        EXPECT_TRUE(fake().calls.empty());
    }
    EXPECT_EQ("Disconnect ReleaseContext", fake().callNames());
    // The first recorded call is Disconnect, and its disposition must be SCARD_LEAVE_CARD.
    EXPECT_EQ(static_cast<unsigned long>(SCARD_LEAVE_CARD), fake().calls[0].arg1);
}

TEST_F(Mends, BeginTransactionRetriesOnceAfterAResetAndEndsWhatItBegan)
{
    const LONG reset = static_cast<LONG>(SCARD_W_RESET_CARD), removed = static_cast<LONG>(SCARD_W_REMOVED_CARD),
               sharing = static_cast<LONG>(SCARD_E_SHARING_VIOLATION);
    // Each row queues results per PC/SC call, used one per call in order; once a queue is empty
    // the call succeeds, so {reset} fails only the first BeginTransaction. A failed begin yields
    // 32, and EndTransaction appears only when a begin had succeeded.
    const struct {
        const char* name;
        std::vector<LONG> begin, status, reconnect;
        unsigned int code;
        const char* calls;
    } rows[] = {
        {"reset at begin", {reset}, {}, {}, 0, "BeginTransaction Reconnect BeginTransaction Status"},
        {"reset at begin, retry refused", {reset, sharing}, {}, {}, 32, "BeginTransaction Reconnect BeginTransaction"},
        {"reset at begin, reconnect fails", {reset}, {}, {sharing}, 32, "BeginTransaction Reconnect"},
        {"card gone after begin", {}, {removed}, {}, 32, "BeginTransaction Status EndTransaction"},
        {"reset later, no reconnect", {}, {reset}, {sharing}, 32, "BeginTransaction Status Reconnect EndTransaction"},
    };
    TalkerHandle h("Reader A");
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
    for (const auto& row : rows) {
        fake().results["BeginTransaction"].assign(row.begin.begin(), row.begin.end());
        fake().results["Status"].assign(row.status.begin(), row.status.end());
        fake().results["Reconnect"].assign(row.reconnect.begin(), row.reconnect.end());
        // Calls are cleared per row so each expected sequence covers only that row's transaction.
        fake().calls.clear();
        EXPECT_EQ(row.code, QORTalkBeginTransaction(h.t)) << row.name;
        EXPECT_EQ(row.calls, fake().callNames()) << row.name;
    }
}

// Both the PC/SC talker and a scripted talker must reject commands under the 4-byte CLA INS P1 P2
// header with 17 and send nothing.
TEST_F(Mends, CommandsShorterThanAHeaderAre17AndNothingIsSent)
{
    TalkerHandle h("Reader A");
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
    fake().sent.clear();
    TestSupport::ScriptedTalker recording;
    void* const talkers[] = {h.t, static_cast<CNSLib::IApduTalker*>(&recording)};
    unsigned char cmd[4] = {0x00, 0xA4, 0x00, 0x00}, reply[16];
    unsigned long room;
    for (unsigned int n = 0; n <= 4; ++n) {
        for (void* t : talkers)
            EXPECT_EQ(n < 4 ? 17u : 0u, QORTalkTransmit(t, cmd, n, reply, &(room = sizeof reply))) << n;
        // Counts accumulate over the loop, so only n = 4 adds the single sent command.
        EXPECT_EQ(n < 4 ? 0u : 1u, fake().sent.size()) << n;
        EXPECT_EQ(n < 4 ? 0u : 1u, recording.requests.size()) << n;
    }
}
