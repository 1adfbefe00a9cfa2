// The in-process talker: what a caller of the talker interface sees of the
// simulated card, without pcscd.
#include "Hex.h"

#include "cardsim/InProcessTalker.h"
#include "cnslib/apdu/CNSErrors.h"

#include <gtest/gtest.h>
#include <pcsclite.h>

#include <cstring>
#include <string>
#include <thread>

using CardSim::Bytes;
using CardSim::Card;
using CardSim::Fault;
using CardSim::InProcessTalker;
using CardSim::Personality;
using CardSimTest::hex;
using CardSimTest::toHex;

namespace {

char kReader[] = "QOR Simulated Reader 00";

struct Exchange {
    int rv;
    Bytes reply;
};

Exchange send(InProcessTalker& t, Bytes cmd, unsigned long capacity = 600)
{
    std::vector<unsigned char> buf(capacity);
    unsigned long len = capacity;
    const int rv = t.transmit(cmd.data(), unsigned(cmd.size()), buf.data(), &len, nullptr, nullptr);
    return {rv, Bytes(buf.begin(), buf.begin() + (rv == 0 ? len : 0))};
}

TEST(InProcessTalker, ProbesDecideTheApduForm)
{
    struct Case {
        Personality personality;
        bool shortApdus;
        unsigned commBuffer;
        const char* sentRead;  // what the card receives for an extended READ BINARY
    };
    const Case cases[] = {
        {Personality::extended(), false, 0x0800, "00 B0 00 00 00 01 00"},
        {Personality::shortOnly(), true, 0x0100, "00 B0 00 00 00"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.personality.name);
        Card card(tc.personality);
        InProcessTalker t(card);
        t.setReaderName(kReader);
        t.open(2, 1, 1);
        EXPECT_EQ(t.IsUsingShortApdus(), tc.shortApdus);
        EXPECT_EQ(t.GetCommBufferSize(), tc.commBuffer);
        EXPECT_EQ(t.transactionDepth(), 0u);
        // The probes: form probe, then SELECT MF and GET DATA 0118.
        const auto log = card.commandLog();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(toHex(log[0].raw), "00 CA 01 20 02");
        EXPECT_EQ(toHex(log[1].raw), "00 A4 00 00 02 3F 00");
        EXPECT_EQ(toHex(log[2].raw), "00 CA 01 18 00");

        card.clearCommandLog();
        send(t, hex("00A40000 000002 1000"));
        Exchange e = send(t, hex("00B00000 000100"));
        EXPECT_EQ(e.rv, 0);
        EXPECT_EQ(e.reply.size(), 34u);
        EXPECT_EQ(toHex(card.commandLog().back().raw), tc.sentRead);
        // A short command goes unchanged either way.
        send(t, hex("00B0000004"));
        EXPECT_EQ(toHex(card.commandLog().back().raw), "00 B0 00 00 04");
    }
}

TEST(InProcessTalker, ProbeOfACardWithoutSizeObject)
{
    Card card;
    card.withState([](CardSim::CardState& s) {
        s.dataObjects[0x0118] = hex("0102 0304");  // no tag 97
        s.dataObjects.erase(0x0120);                // form probe answered 6A88
    });
    InProcessTalker t(card);
    t.setReaderName(kReader);
    t.open(2, 1, 1);
    EXPECT_FALSE(t.IsUsingShortApdus());  // 6A: bit 0x04 clear
    EXPECT_EQ(t.GetCommBufferSize(), 0u);
    // The size is read once per connection.
    t.reconnect(2, 1);
    EXPECT_EQ(card.commandLog().size(), 4u);
    t.close();
    t.open(2, 1, 1);
    EXPECT_EQ(card.commandLog().size(), 7u);
}

TEST(InProcessTalker, Resends6CxxAndReturns61xx)
{
    Card card;
    InProcessTalker t(card);
    t.setReaderName(kReader);
    t.open(2, 1, 1);
    t.setLogBuffer(4096);
    send(t, hex("00A4000002 1000"));
    card.clearCommandLog();

    card.injectFault(Fault::wrongLength(0x04));
    Exchange e = send(t, hex("00B0000000"));
    EXPECT_EQ(e.rv, 0);
    EXPECT_EQ(toHex(e.reply), "00 01 02 03 90 00");
    auto log = card.commandLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(toHex(log[0].raw), "00 B0 00 00 00");
    EXPECT_EQ(toHex(log[1].raw), "00 B0 00 00 04");

    card.injectFault(Fault::moreData());
    e = send(t, hex("00B0000004"));
    EXPECT_EQ(toHex(e.reply), "61 04");
    EXPECT_EQ(card.commandLog().size(), 3u);  // no GET RESPONSE of its own

    unsigned int len = 0;
    t.getLogBuffer(nullptr, &len);
    std::string text(len, '\0');
    t.getLogBuffer(reinterpret_cast<unsigned char*>(&text[0]), &len);
    EXPECT_NE(text.find("C-APDU\t00 B0 00 00 00 \r\nC-APDU\t6C 04 \r\nERROR :\t\x6C\x04"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("C-APDU\t61 04 \r\nERROR :\t\x61\x04"), std::string::npos);
    t.getLogBuffer(nullptr, &len);
    EXPECT_EQ(len, 0u);  // read out means emptied
}

TEST(InProcessTalker, LogBufferFull)
{
    Card card;
    InProcessTalker t(card);
    t.setReaderName(kReader);
    t.open(2, 1, 1);
    t.setLogBuffer(100);
    for (int i = 0; i < 5; ++i)
        send(t, hex("0084000008"));
    unsigned int len = 0;
    t.getLogBuffer(nullptr, &len);
    EXPECT_EQ(len, 100u);
    unsigned char buf[100];
    unsigned int small = 99;
    EXPECT_THROW(t.getLogBuffer(buf, &small), CNSLib::GetLogContentsBufferTooShortError);
    len = sizeof buf;
    t.getLogBuffer(buf, &len);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 80), "END OF FILE");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), "C-APDU\t");
}

TEST(InProcessTalker, TransportFaults)
{
    Card card;
    InProcessTalker t(card);
    t.setReaderName(kReader);
    t.open(2, 1, 1);

    // A reply longer than the caller's buffer.
    card.injectFault(Fault::overlongReply(20));
    Exchange e = send(t, hex("0084000008"), 16);
    EXPECT_EQ(e.rv, int(SCARD_E_INSUFFICIENT_BUFFER));

    // A dropped connection is a pulled card.
    card.injectFault(Fault::dropConnection());
    e = send(t, hex("0084000008"));
    EXPECT_NE(e.rv, 0);
    EXPECT_FALSE(t.cardInserted());
    e = send(t, hex("0084000008"));
    EXPECT_EQ(e.rv, int(SCARD_E_NO_SMARTCARD));
    EXPECT_THROW(t.getCardStatus(), CNSLib::CardStatusFailedError);

    // Back in: the old connection stays stale until reconnected.
    t.insertCard();
    e = send(t, hex("0084000008"));
    EXPECT_EQ(e.rv, int(SCARD_W_REMOVED_CARD));
    t.reconnect(2, 1);
    e = send(t, hex("0084000008"));
    EXPECT_EQ(e.rv, 0);
    EXPECT_EQ(e.reply.size(), 10u);
}

TEST(InProcessTalker, CardEvents)
{
    Card card;
    InProcessTalker t(card);
    unsigned long counter = 0;
    int present = -1;
    EXPECT_THROW(t.waitForCardEvent(0, &counter, &present, true), CNSLib::ReaderNameNotSetError);
    t.setReaderName(kReader);
    EXPECT_THROW(t.setReaderName(kReader), CNSLib::ReaderNameAlreadySetError);
    // The first wait reports the state at once.
    EXPECT_EQ(t.waitForCardEvent(0, &counter, &present, true), 1);
    EXPECT_EQ(present, 1);
    EXPECT_THROW(t.waitForCardEvent(10, &counter, &present, true),
                 CNSLib::WaitForCardEventTimeoutReachedError);
    EXPECT_EQ(present, 1);

    std::thread puller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        t.removeCard();
    });
    EXPECT_EQ(t.waitForCardEvent(5000, &counter, &present, true), 0);
    puller.join();
    EXPECT_EQ(present, 0);
    EXPECT_EQ(counter, 1ul << 16);
    t.insertCard();
    EXPECT_EQ(t.waitForCardEvent(5000, &counter, &present, false), 1);
    EXPECT_EQ(counter, 2ul);

    unsigned char atr[64];
    unsigned int atrLen = sizeof atr;
    t.getATR(atr, &atrLen);
    EXPECT_EQ(Bytes(atr, atr + atrLen), Personality::extended().atr);
    atrLen = 4;
    EXPECT_THROW(t.getATR(atr, &atrLen), CNSLib::GetATRBufferTooShortError);
    EXPECT_EQ(atrLen, 4u);
}

TEST(InProcessTalker, ReadersAndConnection)
{
    Card card;
    InProcessTalker t(card);
    unsigned int len = 0;
    t.listReaders(nullptr, &len);
    const unsigned size = unsigned(std::strlen(kReader)) + 2;
    EXPECT_EQ(len, size);
    std::vector<unsigned char> buf(size);
    len = size - 1;
    EXPECT_THROW(t.listReaders(buf.data(), &len), CNSLib::ListReadersBufferTooShortError);
    EXPECT_EQ(len, size);
    t.listReaders(buf.data(), &len);
    EXPECT_EQ(len, size - 1);
    EXPECT_STREQ(reinterpret_cast<char*>(buf.data()), kReader);

    EXPECT_THROW(t.open(2, 1, 1), CNSLib::ReaderNameNotSetError);
    char other[] = "Another Reader";
    InProcessTalker t2(card);
    t2.setReaderName(other);
    EXPECT_THROW(t2.open(2, 1, 1), CNSLib::ReaderConnectFailedError);

    t.setReaderName(kReader);
    Bytes cmd = hex("0084000008");
    unsigned char reply[16];
    unsigned long replyLen = sizeof reply;
    EXPECT_THROW(t.transmit(cmd.data(), 5, reply, &replyLen, nullptr, nullptr),
                 CNSLib::ReaderNotOpenError);
    t.open(2, 1, 1);
    EXPECT_THROW(t.open(2, 1, 1), CNSLib::ReaderAlreadyOpenError);
    EXPECT_EQ(t.getActiveProtocol(), 2);
    EXPECT_THROW(t.setMaxTransmitLength(149, 1000), CNSLib::IllegalMaxTransmitSizeError);
    EXPECT_EQ(t.getMaxRequestSize(), 65535u);
    t.setMaxTransmitLength(150, 150);
    EXPECT_EQ(t.getMaxReplySize(), 150u);
    t.beginTransaction();
    t.endTransaction();
    EXPECT_THROW(t.endTransaction(), CNSLib::TransactionError);
    t.SetReaderAsDisconnected();
    EXPECT_THROW(t.transmit(cmd.data(), 5, reply, &replyLen, nullptr, nullptr),
                 CNSLib::ReaderDisconnectedError);
    EXPECT_THROW(t.close(), CNSLib::ReaderDisconnectedError);
}

TEST(InProcessTalker, SecureMessagingModeReporting)
{
    Card card;
    InProcessTalker t(card);
    Bytes keys = Card::testSmKeys();
    EXPECT_THROW(t.CNSSetSecureMessagingKeys(keys.data(), 8, 0, false),
                 CNSLib::SecureMessagingError);
    t.CNSSetSecureMessagingKeys(keys.data(), 16, 0, false);
    EXPECT_EQ(t.CNSGetSMMode(), 0);
    t.CNSStartSecureMessaging(0x0B, false);
    EXPECT_EQ(t.CNSGetSMMode(), 0x0B);
    t.CNSEndSecureMessaging();
    EXPECT_EQ(t.CNSGetSMMode(), 0);
}

}  // namespace
