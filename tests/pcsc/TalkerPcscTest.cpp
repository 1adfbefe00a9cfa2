// The PC/SC talker through its exported functions against the private pcscd
// with the vpcd virtual readers and simulated cards in them.
#include "PcscdEnvironment.h"

#include <gtest/gtest.h>
#include <winscard.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cnslib/transport/PcscApi.h"
#include "cnslib/transport/PcscTalker.h"
#include "cnslib/transport/QorTalk.h"
#include "tests/support/TalkerHandle.h"

using CardSim::Bytes;
using CardSim::Fault;
using CardSim::Personality;
using CardSim::SimulatedReader;

namespace {

// A talker for one reader, destroyed at the end of the scope.
using Talker = TestSupport::TalkerHandle;

// pcsc-lite underneath, with the results of the transaction calls noted.
std::vector<std::pair<std::string, LONG>> g_seen;

LONG SeenBegin(SCARDHANDLE card)
{
    LONG rv = CNSLib::DefaultPcscFunctions().BeginTransaction(card);
    g_seen.emplace_back("BeginTransaction", rv);
    return rv;
}

LONG SeenStatus(SCARDHANDLE card, LPSTR name, LPDWORD nameLen, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                LPDWORD atrLen)
{
    LONG rv = CNSLib::DefaultPcscFunctions().Status(card, name, nameLen, state, protocol, atr, atrLen);
    g_seen.emplace_back("Status", rv);
    return rv;
}

LONG SeenReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init, LPDWORD protocol)
{
    LONG rv = CNSLib::DefaultPcscFunctions().Reconnect(card, share, protocols, init, protocol);
    g_seen.emplace_back("Reconnect", rv);
    return rv;
}

uint16_t Sw(const Bytes& reply)
{
    return reply.size() < 2 ? 0 : uint16_t(reply[reply.size() - 2] << 8 | reply.back());
}

TEST(TalkerPcsc, ListsBothVirtualReaders)
{
    unsigned int size = 0;
    ASSERT_EQ(0u, QORTalkListReaders(nullptr, &size));
    std::vector<char> buf(size);
    unsigned int len = size;
    ASSERT_EQ(0u, QORTalkListReaders(buf.data(), &len));
    EXPECT_EQ(size - 1, len);
    std::vector<std::string> names;
    for (const char* p = buf.data(); *p; p += std::strlen(p) + 1)
        names.push_back(p);
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "Virtual PCD 00 00"));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "Virtual PCD 00 01"));

    len = size - 1;
    EXPECT_EQ(4u, QORTalkListReaders(buf.data(), &len));
    EXPECT_EQ(size, len);
}

TEST(TalkerPcsc, OpenFindsTheFormAndBufferSizeOfEachPersonality)
{
    struct Row {
        int slot;
        Personality personality;
        bool shortApdus;
        unsigned int commBuffer;
    };
    const Row rows[] = {
        {0, Personality::extended(), false, 0x0800},
        {1, Personality::shortOnly(), true, 0x0100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.personality.name);
        SimulatedReader reader(row.slot, row.personality);
        reader.insert();
        Talker talker(reader.readerName());
        ASSERT_EQ(0u, QORTalkOpenReader(talker.t, 2, 1));
        EXPECT_EQ(row.shortApdus, talker.pcsc()->IsUsingShortApdus());
        EXPECT_EQ(row.commBuffer, talker.pcsc()->GetCommBufferSize());
        EXPECT_EQ(2, talker.pcsc()->getActiveProtocol());
        EXPECT_EQ(6u, QORTalkOpenReader(talker.t, 2, 1));

        unsigned char atr[MAX_ATR_SIZE];
        unsigned int atrLen = sizeof atr;
        ASSERT_EQ(0u, QORTalkGetATR(talker.t, atr, &atrLen));
        EXPECT_EQ(row.personality.atr, Bytes(atr, atr + atrLen));

        unsigned int status = 0;
        ASSERT_EQ(0u, QORTalkGetCardStatus(talker.t, &status));
        EXPECT_NE(0u, status & SCARD_PRESENT);
        EXPECT_NE(0u, status & SCARD_POWERED);

        // Select by path and read 300 bytes, in the extended form the command
        // classes build; a short-only card is asked for as much as a short
        // command can ask (Le 00).
        Bytes reply;
        ASSERT_EQ(0u, talker.transmit({0x00, 0x20, 0x00, 0x90, 0x00, 0x00, 0x08, '1', '2', '3', '4', '5', 0xFF,
                                       0xFF, 0xFF},
                                      reply));
        EXPECT_EQ(0x9000, Sw(reply));
        ASSERT_EQ(0u, talker.transmit({0x00, 0xA4, 0x08, 0x00, 0x00, 0x00, 0x04, 0x11, 0x00, 0x11, 0x02}, reply));
        EXPECT_EQ(0x9000, Sw(reply));
        reader.card().clearCommandLog();
        ASSERT_EQ(0u, talker.transmit({0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x2C}, reply));
        EXPECT_EQ(row.shortApdus ? 258u : 302u, reply.size());
        EXPECT_EQ(0x9000, Sw(reply));
        const auto log = reader.card().commandLog();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(row.shortApdus ? Bytes({0x00, 0xB0, 0x00, 0x00, 0x00})
                                 : Bytes({0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x2C}),
                  log[0].raw);
        EXPECT_EQ(0u, QORTalkCloseReader(talker.t));
    }
}

TEST(TalkerPcsc, GetAtrNeedsNoConnection)
{
    SimulatedReader reader(0, Personality::extended());
    reader.insert();
    Talker talker(reader.readerName());
    unsigned char atr[MAX_ATR_SIZE];
    unsigned int atrLen = sizeof atr;
    ASSERT_EQ(0u, QORTalkGetATR(talker.t, atr, &atrLen));
    EXPECT_EQ(Personality::extended().atr, Bytes(atr, atr + atrLen));
    atrLen = 2;
    EXPECT_EQ(12u, QORTalkGetATR(talker.t, atr, &atrLen));
    EXPECT_EQ(2u, atrLen);
}

TEST(TalkerPcsc, WrongLengthIsAskedAgainOnce)
{
    SimulatedReader reader(0, Personality::extended());
    reader.insert();
    Talker talker(reader.readerName());
    ASSERT_EQ(0u, QORTalkOpenReader(talker.t, 2, 1));
    reader.card().clearCommandLog();
    reader.card().injectFault(Fault::wrongLength(0x10));
    Bytes reply;
    ASSERT_EQ(0u, talker.transmit({0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x08}, reply));
    EXPECT_EQ(18u, reply.size());
    EXPECT_EQ(0x9000, Sw(reply));
    const auto log = reader.card().commandLog();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(Bytes({0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x10}), log[1].raw);

    // 61xx is handed back as it came, with no GET RESPONSE.
    reader.card().clearCommandLog();
    reader.card().injectFault(Fault::moreData());
    ASSERT_EQ(0u, talker.transmit({0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x08}, reply));
    EXPECT_EQ(0x6108, Sw(reply));
    EXPECT_EQ(1u, reader.card().commandLog().size());
}

TEST(TalkerPcsc, TransactionsRecoverFromAResetByAnotherClient)
{
    SimulatedReader reader(0, Personality::extended());
    reader.insert();
    Talker first(reader.readerName());
    Talker second(reader.readerName());
    ASSERT_EQ(0u, QORTalkOpenReader(first.t, 2, 1));
    ASSERT_EQ(0u, QORTalkOpenReader(second.t, 2, 1));

    ASSERT_EQ(0u, QORTalkBeginTransaction(first.t));
    Bytes reply;
    EXPECT_EQ(0u, first.transmit({0x00, 0x84, 0x00, 0x00, 0x08}, reply));
    EXPECT_EQ(0u, QORTalkEndTransaction(first.t));

    ASSERT_EQ(0u, QORTalkResetReader(second.t, 1, 0, 1));
    CNSLib::PcscFunctions noted = CNSLib::DefaultPcscFunctions();
    noted.BeginTransaction = SeenBegin;
    noted.Status = SeenStatus;
    noted.Reconnect = SeenReconnect;
    g_seen.clear();
    {
        CNSLib::ScopedPcscFunctions scope(noted);
        EXPECT_EQ(0u, QORTalkBeginTransaction(first.t));
    }
    // pcsc-lite tells of the reset by the other client; the talker reconnects.
    ASSERT_GE(g_seen.size(), 2u);
    EXPECT_TRUE(std::find(g_seen.begin(), g_seen.end(),
                          std::make_pair(std::string("Reconnect"), LONG(SCARD_S_SUCCESS))) != g_seen.end());
    const bool resetSeen =
        std::find_if(g_seen.begin(), g_seen.end(), [](const std::pair<std::string, LONG>& p) {
            return p.second == LONG(SCARD_W_RESET_CARD);
        }) != g_seen.end();
    EXPECT_TRUE(resetSeen);
    for (const auto& p : g_seen)
        std::printf("[ info ] %s: 0x%08lX\n", p.first.c_str(), static_cast<unsigned long>(p.second));
    EXPECT_EQ(0u, first.transmit({0x00, 0x84, 0x00, 0x00, 0x08}, reply));
    EXPECT_EQ(0x9000, Sw(reply));
    EXPECT_EQ(0u, QORTalkEndTransaction(first.t));
    EXPECT_EQ(33u, QORTalkEndTransaction(first.t));  // nothing left to end
}

TEST(TalkerPcsc, CardRemovalAndInsertionAreEvents)
{
    SimulatedReader reader(0, Personality::extended());
    reader.insert();
    Talker talker(reader.readerName());
    ASSERT_EQ(0u, QORTalkOpenReader(talker.t, 2, 1));

    unsigned int event = 7;
    unsigned long counter = 0;
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(talker.t, &event, 1000, &counter));
    EXPECT_EQ(1u, event);
    event = 7;
    EXPECT_EQ(14u, QORTalkWaitForCardEvent(talker.t, &event, 50, &counter));
    EXPECT_EQ(1u, event);
    const unsigned long before = counter;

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
    EXPECT_EQ(0u, counter & 0xFFFF);
    ASSERT_EQ(0u, QORTalkOpenReader(talker.t, 2, 1));
    EXPECT_EQ(0u, talker.transmit({0x00, 0x84, 0x00, 0x00, 0x08}, reply));
    EXPECT_EQ(0x9000, Sw(reply));
}

// The module's secure messaging against the simulated card's own, through
// pcscd: enciphered command, command MAC, reply MAC and enciphered reply.
TEST(TalkerPcsc, SecureMessagingEndToEnd)
{
    for (unsigned char mode : {0x0B, 0x0F}) {
        SCOPED_TRACE(int(mode));
        SimulatedReader reader(0, Personality::extended());
        reader.card().setSmEncryptReplies((mode & 0x04) != 0);
        reader.insert();
        Talker talker(reader.readerName());
        ASSERT_EQ(0u, QORTalkOpenReader(talker.t, 2, 1));
        Bytes keys = CardSim::Card::testSmKeys();
        ASSERT_EQ(0u, CNSTalkSetSecureMessagingKeys(talker.t, keys.data(), 16, 1, 0, false));
        Bytes reply;
        ASSERT_EQ(0u, talker.transmit({0x00, 0xA4, 0x00, 0x00, 0x00, 0x00, 0x02, 0x10, 0x00}, reply));

        // One protected exchange the way the card-command frame prepares it.
        auto protectedExchange = [&](Bytes cmd, Bytes& out) {
            talker.pcsc()->CNSEndSecureMessaging();
            Bytes challenge;
            EXPECT_EQ(0u, talker.transmit({0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x08}, challenge));
            EXPECT_EQ(10u, challenge.size());
            talker.pcsc()->CNSSetSecureMessagingChallenge(challenge.data(), 8);
            Bytes random = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
            Bytes give = {0x80, 0x86, 0x00, 0x00, 0x00, 0x00, 0x08};
            give.insert(give.end(), random.begin(), random.end());
            Bytes ok;
            EXPECT_EQ(0u, talker.transmit(give, ok));
            EXPECT_EQ(0x9000, Sw(ok));
            talker.pcsc()->CNSSetSecureMessagingRandom(random.data(), 8);
            talker.pcsc()->CNSStartSecureMessaging(mode, false);
            return talker.transmit(cmd, out);
        };

        reader.card().clearCommandLog();
        ASSERT_EQ(0u, protectedExchange({0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x20}, reply));
        ASSERT_EQ(34u, reply.size());
        for (unsigned i = 0; i < 32; ++i)
            EXPECT_EQ(i, reply[i]);
        EXPECT_EQ(0x9000, Sw(reply));
        const auto log = reader.card().commandLog();
        ASSERT_EQ(3u, log.size());
        EXPECT_TRUE(log[2].secureMessaging);
        EXPECT_EQ(0x0C, log[2].raw[0]);

        // Enciphered and MAC'ed data written, read back in plain.
        ASSERT_EQ(0u, protectedExchange({0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x03, 0xA1, 0xA2, 0xA3}, reply));
        EXPECT_EQ(0x9000, Sw(reply));
        talker.pcsc()->CNSEndSecureMessaging();
        ASSERT_EQ(0u, talker.transmit({0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x04}, reply));
        EXPECT_EQ(Bytes({0xA1, 0xA2, 0xA3, 0x03, 0x90, 0x00}), reply);

        // A reply MAC that does not verify is refused.
        reader.card().injectFault(Fault::badReplyMac(0xB0));
        EXPECT_EQ(38u, protectedExchange({0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x20}, reply));
        EXPECT_EQ(0u, CNSTalkEndSecureMessaging(talker.t));
    }
}

// Runs last in this file: the daemon is stopped and started again.
TEST(TalkerPcsc, ServiceDownIs42AndAFreshContextFollowsItsReturn)
{
    Talker talker(CardSim::PcscdFixture::readerName(0));
    unsigned int event = 7;
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(talker.t, &event, 1000, nullptr));
    const long oldContext = talker.pcsc()->getCardContext();
    ASSERT_NE(0, oldContext);

    QorTest::pcscd().stop();
    event = 7;
    EXPECT_EQ(42u, QORTalkWaitForCardEvent(talker.t, &event, 1000, nullptr));
    EXPECT_EQ(7u, event);
    EXPECT_EQ(0, talker.pcsc()->getCardContext());
    // Still down: the same answer at once, never a "no event" to loop on.
    EXPECT_EQ(42u, QORTalkWaitForCardEvent(talker.t, &event, 1000, nullptr));

    QorTest::pcscd().start();
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(talker.t, &event, 1000, nullptr));
    EXPECT_EQ(0u, event);  // no card in the reader
    EXPECT_NE(0, talker.pcsc()->getCardContext());
}

}  // namespace
