// Lengths and lifetimes that once went wrong: long reader names and ATRs, a lost reader's handles, a reset
// at the start of a transaction, card replies of the wrong size, headless commands.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakePcsc.h"
#include "RecordingTalker.h"
#include "tests/support/ScriptedTalker.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/transport/CardCommands.h"
#include "cnslib/transport/QorTalk.h"
#include "tests/support/TalkerHandle.h"

using namespace FakePcsc;
using TestSupport::TalkerHandle;

class Mends : public FakePcscTest {};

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
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));  // the probes' status holds a 33-byte ATR
    EXPECT_EQ(name, fake().connected);
    unsigned char atr[40];
    unsigned int len = 33, status = 0, event = 0;
    EXPECT_EQ(0u, QORTalkGetATR(h.t, atr, &len));
    EXPECT_EQ(name, seen);
    EXPECT_EQ(fake().atr, Bytes(atr, atr + len));
    EXPECT_EQ(0u, QORTalkGetCardStatus(h.t, &status));
    seen.clear();
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(h.t, &event, 0, nullptr));
    EXPECT_EQ(name, seen);
}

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
    EXPECT_EQ(static_cast<unsigned long>(SCARD_LEAVE_CARD), fake().calls[0].arg1);
}

TEST_F(Mends, BeginTransactionRetriesOnceAfterAResetAndEndsWhatItBegan)
{
    const LONG reset = static_cast<LONG>(SCARD_W_RESET_CARD), removed = static_cast<LONG>(SCARD_W_REMOVED_CARD),
               sharing = static_cast<LONG>(SCARD_E_SHARING_VIOLATION);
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
        fake().calls.clear();
        EXPECT_EQ(row.code, QORTalkBeginTransaction(h.t)) << row.name;
        EXPECT_EQ(row.calls, fake().callNames()) << row.name;
    }
}

TEST(CardReplyMends, CardRepliesLongerOrShorterThanAllowed)
{
    using Fn = int (*)(void*, unsigned char*, unsigned int*, unsigned short*);
#define CALL(expr) [](void* t, unsigned char* o, unsigned int* l, unsigned short* sw) { return (void)o, (void)l, expr; }
    const struct {
        const char* name;
        Fn call;
        const char *cardReply, *written;  // written: the bytes in the buffer afterwards
        int rc;
    } rows[] = {
        {"challenge of 9 for 8", CALL(QORCardGetChallenge(t, o, l, sw)), "01 02 03 04 05 06 07 08 09 9000",
         "01 02 03 04 05 06 07 08", 27},
        {"preparation challenge of 9", CALL(CNSCardSelectMF(t, 0x02, sw)), "01 02 03 04 05 06 07 08 09 9000", "", 27},
        {"record of one byte", CALL(CNSCardReadRecord(t, 0, 0x20, true, 3, o, l, sw)), "20 9000", "", 26},
        {"record of no byte", CALL(CNSCardReadRecord(t, 0, 0x20, true, 3, o, l, sw)), "9000", "", 26},
        {"next record of one byte", CALL(CNSCardReadRecordNext(t, 0, 0x01, 0x10, o, l, sw)), "01 9000", "", 26},
        {"next record of no byte", CALL(CNSCardReadRecordNext(t, 0, 0x01, 0x10, o, l, sw)), "9000", "", 26},
    };
#undef CALL
    for (const auto& row : rows) {
        TestSupport::ScriptedTalker talker;
        talker.answer(row.cardReply);
        Bytes out(16, 0xEE), want = Hex(row.written);
        unsigned int len = 8;
        unsigned short sw = 0;
        EXPECT_EQ(row.rc, row.call(&talker, out.data(), &len, &sw)) << row.name;
        EXPECT_EQ(8u, len) << row.name;  // left as it was
        want.resize(out.size(), 0xEE);
        EXPECT_EQ(SpacedHex(want), SpacedHex(out)) << row.name;
        EXPECT_EQ(1u, talker.requests.size()) << row.name;  // after a bad challenge the command is not sent
        EXPECT_FALSE(talker.smOn) << row.name;
    }
}

TEST_F(Mends, CommandsShorterThanAHeaderAre17AndNothingIsSent)
{
    TalkerHandle h("Reader A");
    ASSERT_EQ(0u, QORTalkOpenReader(h.t, 2, 1));
    fake().sent.clear();
    RecordingTalker recording;
    void* const talkers[] = {h.t, static_cast<CNSLib::IApduTalker*>(&recording)};
    unsigned char cmd[4] = {0x00, 0xA4, 0x00, 0x00}, reply[16];
    unsigned long room;
    for (unsigned int n = 0; n <= 4; ++n) {
        for (void* t : talkers)
            EXPECT_EQ(n < 4 ? 17u : 0u, QORTalkTransmit(t, cmd, n, reply, &(room = sizeof reply))) << n;
        EXPECT_EQ(n < 4 ? 0u : 1u, fake().sent.size()) << n;
        EXPECT_EQ(n < 4 ? 0u : 1u, recording.calls.size()) << n;
    }
}
