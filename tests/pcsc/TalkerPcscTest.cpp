// The PC/SC talker through its exported functions against the private pcscd
// with the vpcd virtual readers and simulated cards in them.
#include "PcscdEnvironment.h"

#include <gtest/gtest.h>
#include <winscard.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cnslib/transport/PcscApi.h"
#include "cnslib/transport/PcscTalker.h"
#include "cnslib/transport/QorTalk.h"
#include "tests/support/CardKit.h"
#include "tests/support/TalkerHandle.h"

using CardSim::Bytes;
using CardSim::SimulatedReader;

namespace {

using Talker = TestSupport::TalkerHandle;

// pcsc-lite underneath, with the results of the transaction calls noted.
std::vector<std::pair<std::string, LONG>> g_seen;

// Records each call's name and pcsc-lite's result in g_seen, then returns that result unchanged,
// so the talker behaves exactly as it would with the default functions.
LONG Note(const char* call, LONG rv)
{
    g_seen.emplace_back(call, rv);
    return rv;
}
// These wrappers have the same signatures as the PcscFunctions entries they replace and forward to
// the default functions, adding only the note.
LONG SeenBegin(SCARDHANDLE c) { return Note("BeginTransaction", CNSLib::DefaultPcscFunctions().BeginTransaction(c)); }
LONG SeenStatus(SCARDHANDLE c, LPSTR n, LPDWORD nl, LPDWORD s, LPDWORD p, LPBYTE a, LPDWORD al)
{
    return Note("Status", CNSLib::DefaultPcscFunctions().Status(c, n, nl, s, p, a, al));
}
LONG SeenReconnect(SCARDHANDLE c, DWORD s, DWORD p, DWORD i, LPDWORD ap)
{
    return Note("Reconnect", CNSLib::DefaultPcscFunctions().Reconnect(c, s, p, i, ap));
}

TEST(TalkerPcsc, ListsBothVirtualReaders)
{
    // Asking with a null buffer only reports the size needed; the second call fills a buffer of
    // that size and gives back one less than the size.
    unsigned int size = 0;
    ASSERT_EQ(0u, QORTalkListReaders(nullptr, &size));
    std::vector<char> buf(size);
    unsigned int len = size;
    ASSERT_EQ(0u, QORTalkListReaders(buf.data(), &len));
    EXPECT_EQ(size - 1, len);
    const std::string all(buf.data(), len);
    // Each name is searched with its trailing NUL (17 characters plus one), so it must match a
    // whole entry of the list, not a prefix of a longer name.
    EXPECT_NE(std::string::npos, all.find(std::string("Virtual PCD 00 00\0", 18)));
    EXPECT_NE(std::string::npos, all.find(std::string("Virtual PCD 00 01\0", 18)));
    // A buffer one byte short answers 4 and sets len to the full size needed.
    len = size - 1;
    EXPECT_EQ(4u, QORTalkListReaders(buf.data(), &len));
    EXPECT_EQ(size, len);
}

TEST(TalkerPcsc, TransactionsRecoverFromAResetByAnotherClient)
{
    SimulatedReader reader(0);
    reader.insert();
    Talker first(reader.readerName()), second(reader.readerName());
    ASSERT_EQ(0u, QORTalkOpenReader(first.t, 2, 1));
    ASSERT_EQ(0u, QORTalkOpenReader(second.t, 2, 1));

    ASSERT_EQ(0u, QORTalkBeginTransaction(first.t));
    Bytes reply;
    EXPECT_EQ(0u, first.transmit({0x00, 0x84, 0x00, 0x00, 0x08}, reply));
    EXPECT_EQ(0u, QORTalkEndTransaction(first.t));

    // The second talker resets the card, so the first talker's next call finds its handle stale.
    ASSERT_EQ(0u, QORTalkResetReader(second.t, 1, 0, 1));
    // A copy of the default table with three entries swapped; the scope around it covers only the
    // inner block, so the transmit after it goes through the defaults again.
    CNSLib::PcscFunctions noted = CNSLib::DefaultPcscFunctions();
    noted.BeginTransaction = SeenBegin;
    noted.Status = SeenStatus;
    noted.Reconnect = SeenReconnect;
    // Cleared here, so the checks below see only the calls made by this BeginTransaction.
    g_seen.clear();
    {
        CNSLib::ScopedPcscFunctions scope(noted);
        EXPECT_EQ(0u, QORTalkBeginTransaction(first.t));
    }
    // pcsc-lite tells of the reset by the other client; the talker reconnects.
    EXPECT_TRUE(std::find(g_seen.begin(), g_seen.end(),
                          std::make_pair(std::string("Reconnect"), LONG(SCARD_S_SUCCESS))) != g_seen.end());
    EXPECT_TRUE(std::any_of(g_seen.begin(), g_seen.end(), [](const std::pair<std::string, LONG>& p) {
        return p.second == LONG(SCARD_W_RESET_CARD);
    }));
    EXPECT_EQ(0u, first.transmit({0x00, 0x84, 0x00, 0x00, 0x08}, reply));
    EXPECT_EQ(0x9000, TestSupport::SwOf(reply));
    EXPECT_EQ(0u, QORTalkEndTransaction(first.t));
    EXPECT_EQ(33u, QORTalkEndTransaction(first.t));  // nothing left to end
}

TEST(TalkerPcsc, CardRemovalAndInsertionAreEvents)
{
    SimulatedReader reader(0);
    reader.insert();
    Talker talker(reader.readerName());
    ASSERT_EQ(0u, QORTalkOpenReader(talker.t, 2, 1));

    // The event is preset to 7 so that a call leaving it untouched can be told apart from one that
    // reports 0 or 1.
    unsigned int event = 7;
    unsigned long counter = 0;
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(talker.t, &event, 1000, &counter));
    EXPECT_EQ(1u, event);
    event = 7;
    // With no change within 50 ms the wait answers 14 and the event keeps the last state, card
    // present.
    EXPECT_EQ(14u, QORTalkWaitForCardEvent(talker.t, &event, 50, &counter));
    EXPECT_EQ(1u, event);
    const unsigned long before = counter;

    // Removal is an event 0 with a changed counter; a transmit afterwards answers 18.
    reader.remove();
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(talker.t, &event, 10000, &counter));
    EXPECT_EQ(0u, event);
    EXPECT_NE(before, counter);
    Bytes reply;
    EXPECT_EQ(18u, talker.transmit({0x00, 0x84, 0x00, 0x00, 0x08}, reply));
    EXPECT_EQ(0u, QORTalkCloseReader(talker.t));  // a removed card still closes

    reader.insert();
    EXPECT_EQ(0u, QORTalkWaitForCardEventAndGetPCSCEventCounter(talker.t, &event, 10000, &counter));
    EXPECT_EQ(1u, event);
    // The counter from this call is expected with its low 16 bits clear.
    EXPECT_EQ(0u, counter & 0xFFFF);
    ASSERT_EQ(0u, QORTalkOpenReader(talker.t, 2, 1));
    EXPECT_EQ(0u, talker.transmit({0x00, 0x84, 0x00, 0x00, 0x08}, reply));
    EXPECT_EQ(0x9000, TestSupport::SwOf(reply));
}

// Runs last in this file: the daemon is stopped and started again.
TEST(TalkerPcsc, ServiceDownIs42AndAFreshContextFollowsItsReturn)
{
    // No card is inserted: the wait only needs the reader and a card context.
    Talker talker(CardSim::PcscdFixture::readerName(0));
    unsigned int event = 7;
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(talker.t, &event, 1000, nullptr));
    ASSERT_NE(0, talker.pcsc()->getCardContext());

    // With the daemon stopped the wait answers 42, leaves the event at 7 and drops the card
    // context to 0.
    QorTest::pcscd().stop();
    event = 7;
    EXPECT_EQ(42u, QORTalkWaitForCardEvent(talker.t, &event, 1000, nullptr));
    EXPECT_EQ(7u, event);
    EXPECT_EQ(0, talker.pcsc()->getCardContext());
    // Still down: the same answer at once, never a "no event" to loop on.
    EXPECT_EQ(42u, QORTalkWaitForCardEvent(talker.t, &event, 1000, nullptr));

    // After the restart the same talker gets a new context on its own, without being reopened.
    QorTest::pcscd().start();
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(talker.t, &event, 1000, nullptr));
    EXPECT_EQ(0u, event);  // no card in the reader
    EXPECT_NE(0, talker.pcsc()->getCardContext());
}

}  // namespace
