// The in-process talker: what a caller of the talker interface sees of the
// simulated card, without pcscd; and the simulated PC/SC beneath it.
#include "Hex.h"

#include "cardsim/InProcessTalker.h"
#include "cardsim/SimulatedPcsc.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/transport/PcscApi.h"

#include <gtest/gtest.h>
#include <pcsclite.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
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

// Mutable because setReaderName takes a non-const char pointer; a talker built without a name is
// listed under this name, as ReadersAndConnection checks, so every test here that passes no name
// connects to it.
char kReader[] = "QOR Simulated Reader 00";

// The transmit return code with the bytes the call wrote; reply stays empty whenever rv is
// nonzero.
struct Exchange {
    int rv;
    Bytes reply;
};

// Passes capacity as the in/out length and keeps only the first len bytes on success, none on
// failure, so stale buffer contents never reach a test; 600 leaves room for the longest reply used
// here.
Exchange send(InProcessTalker& t, Bytes cmd, unsigned long capacity = 600)
{
    std::vector<unsigned char> buf(capacity);
    unsigned long len = capacity;
    const int rv = t.transmit(cmd.data(), unsigned(cmd.size()), buf.data(), &len, nullptr, nullptr);
    return {rv, Bytes(buf.begin(), buf.begin() + (rv == 0 ? len : 0))};
}

// What open's probes decide for the connection: whether extended commands are rewritten in short
// form, and the card's buffer size.
TEST(InProcessTalker, ProbesDecideTheApduForm)
{
    struct Case {
        Personality personality;
        bool shortApdus;
        unsigned commBuffer;
        const char* sentRead;  // what the card receives for an extended READ BINARY
    };
    // The extended READ BINARY has Le 00 01 00, that is 256; a short-only card gets it as Le 00,
    // which in short form also means 256, so the same read is asked either way.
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
        // Exactly three commands at open, in this order; no other probe is sent.
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(toHex(log[0].raw), "00 CA 01 20 02");
        EXPECT_EQ(toHex(log[1].raw), "00 A4 00 00 02 3F 00");
        EXPECT_EQ(toHex(log[2].raw), "00 CA 01 18 00");

        card.clearCommandLog();
        // Selects file 1000 with an extended Lc so the read below has a file; its 34-byte reply is
        // the data plus the two status bytes.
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

// The form probe falls back to extended when the card refuses it, and a 0118 object without the
// size tag leaves the buffer size at zero.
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
    // Three probes at open plus one command at reconnect make 4; closing and opening again sends
    // all three probes once more, making 7.
    EXPECT_EQ(card.commandLog().size(), 4u);
    t.close();
    t.open(2, 1, 1);
    EXPECT_EQ(card.commandLog().size(), 7u);
}

// A 6Cxx status is resent at once with the length the card named; a 61xx goes back to the caller
// as it is.
TEST(InProcessTalker, Resends6CxxAndReturns61xx)
{
    Card card;
    InProcessTalker t(card);
    t.setReaderName(kReader);
    t.open(2, 1, 1);
    // Turns on the transmit log with a 4096-byte capacity; without it getLogBuffer has nothing to
    // read.
    t.setLogBuffer(4096);
    send(t, hex("00A4000002 1000"));
    card.clearCommandLog();

    // The next command is answered 6C04, so the retry below asks for exactly four bytes.
    card.injectFault(Fault::wrongLength(0x04));
    Exchange e = send(t, hex("00B0000000"));
    EXPECT_EQ(e.rv, 0);
    // The caller sees only the retried answer, never the 6C04.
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
    // Both command and reply lines carry the C-APDU label with spaced hex, and a status worth
    // reporting adds an ERROR line holding its two raw bytes.
    EXPECT_NE(text.find("C-APDU\t00 B0 00 00 00 \r\nC-APDU\t6C 04 \r\nERROR :\t\x6C\x04"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("C-APDU\t61 04 \r\nERROR :\t\x61\x04"), std::string::npos);
    // Reading the log out empties it, so the next length query gives zero.
    t.getLogBuffer(nullptr, &len);
    EXPECT_EQ(len, 0u);  // read out means emptied
}

// Five exchanges write more than 100 bytes, so the log stops at its capacity.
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
    // One byte short of the stored 100 throws rather than truncating.
    unsigned int small = 99;
    EXPECT_THROW(t.getLogBuffer(buf, &small), CNSLib::GetLogContentsBufferTooShortError);
    len = sizeof buf;
    t.getLogBuffer(buf, &len);
    // The end marker sits at offset 80 and is zero-terminated inside the buffer, which lets
    // std::string stop there.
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
    // A 20-byte reply into a 16-byte buffer fails with insufficient buffer, and send keeps no
    // bytes.
    Exchange e = send(t, hex("0084000008"), 16);
    EXPECT_EQ(e.rv, int(SCARD_E_INSUFFICIENT_BUFFER));

    // A dropped connection is a pulled card.
    card.injectFault(Fault::dropConnection());
    // The failing transmit also marks the card out, so the next transmit reports no card instead
    // of trying again.
    e = send(t, hex("0084000008"));
    EXPECT_EQ(e.rv, int(SCARD_E_NOT_TRANSACTED));
    EXPECT_FALSE(t.cardInserted());
    e = send(t, hex("0084000008"));
    EXPECT_EQ(e.rv, int(SCARD_E_NO_SMARTCARD));
    EXPECT_THROW(t.getCardStatus(), CNSLib::CardStatusFailedError);

    // Back in: the old connection stays stale until reconnected.
    t.insertCard();
    // After insertion the old connection gets removed-card until reconnect opens a fresh one.
    e = send(t, hex("0084000008"));
    EXPECT_EQ(e.rv, int(SCARD_W_REMOVED_CARD));
    t.reconnect(2, 1);
    e = send(t, hex("0084000008"));
    EXPECT_EQ(e.rv, 0);
    // Eight challenge bytes for Le 08 plus the status word make 10.
    EXPECT_EQ(e.reply.size(), 10u);
}

TEST(InProcessTalker, CardEvents)
{
    Card card;
    InProcessTalker t(card);
    unsigned long counter = 0;
    int present = -1;
    // Waiting needs a reader name; the name can be set only once.
    EXPECT_THROW(t.waitForCardEvent(0, &counter, &present, true), CNSLib::ReaderNameNotSetError);
    t.setReaderName(kReader);
    EXPECT_THROW(t.setReaderName(kReader), CNSLib::ReaderNameAlreadySetError);
    // The first wait reports the state at once.
    EXPECT_EQ(t.waitForCardEvent(0, &counter, &present, true), 1);
    EXPECT_EQ(present, 1);
    // No event within 10 ms throws a timeout and leaves present as it was.
    EXPECT_THROW(t.waitForCardEvent(10, &counter, &present, true),
                 CNSLib::WaitForCardEventTimeoutReachedError);
    EXPECT_EQ(present, 1);

    // The removal comes 20 ms into a wait allowed 5000 ms, so the wait returns on the event.
    std::thread puller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        t.removeCard();
    });
    EXPECT_EQ(t.waitForCardEvent(5000, &counter, &present, true), 0);
    puller.join();
    EXPECT_EQ(present, 0);
    // One removal is reported as 1 << 16 with the last argument true; after the insertion, two
    // events are reported as 2 with it false.
    EXPECT_EQ(counter, 1ul << 16);
    t.insertCard();
    EXPECT_EQ(t.waitForCardEvent(5000, &counter, &present, false), 1);
    EXPECT_EQ(counter, 2ul);

    unsigned char atr[64];
    unsigned int atrLen = sizeof atr;
    t.getATR(atr, &atrLen);
    EXPECT_EQ(Bytes(atr, atr + atrLen), Personality::extended().atr);
    // Too short a buffer throws and leaves atrLen at the caller's 4, unlike listReaders, which
    // writes back the length needed.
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
    // The reader list is a multi-string: the name, its terminating zero and a final zero, so
    // strlen + 2 bytes.
    const unsigned size = unsigned(std::strlen(kReader)) + 2;
    EXPECT_EQ(len, size);
    std::vector<unsigned char> buf(size);
    // One byte short throws and writes back the length needed.
    len = size - 1;
    EXPECT_THROW(t.listReaders(buf.data(), &len), CNSLib::ListReadersBufferTooShortError);
    EXPECT_EQ(len, size);
    t.listReaders(buf.data(), &len);
    // After a successful list the length comes back one less than the size, and the buffer reads
    // as the name alone.
    EXPECT_EQ(len, size - 1);
    EXPECT_STREQ(reinterpret_cast<char*>(buf.data()), kReader);

    EXPECT_THROW(t.open(2, 1, 1), CNSLib::ReaderNameNotSetError);
    char other[] = "Another Reader";
    InProcessTalker t2(card);
    t2.setReaderName(other);
    // A name that no simulated reader has cannot be connected.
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
    // 149 is refused and 150 accepted, so the lower bound lies between them; the request limit
    // reads 65535 until it is set.
    EXPECT_THROW(t.setMaxTransmitLength(149, 1000), CNSLib::IllegalMaxTransmitSizeError);
    EXPECT_EQ(t.getMaxRequestSize(), 65535u);
    t.setMaxTransmitLength(150, 150);
    EXPECT_EQ(t.getMaxReplySize(), 150u);
    t.beginTransaction();
    t.endTransaction();
    // An end without a matching begin throws.
    EXPECT_THROW(t.endTransaction(), CNSLib::TransactionError);
    // Once the reader is marked disconnected, both transmit and close throw ReaderDisconnected.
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
    // Eight key bytes are refused, sixteen accepted; the mode stays 0 until messaging starts,
    // reports the mode started, and goes back to 0 at the end.
    EXPECT_THROW(t.CNSSetSecureMessagingKeys(keys.data(), 8, 0, false),
                 CNSLib::SecureMessagingError);
    t.CNSSetSecureMessagingKeys(keys.data(), 16, 0, false);
    EXPECT_EQ(t.CNSGetSMMode(), 0);
    t.CNSStartSecureMessaging(0x0B, false);
    EXPECT_EQ(t.CNSGetSMMode(), 0x0B);
    t.CNSEndSecureMessaging();
    EXPECT_EQ(t.CNSGetSMMode(), 0);
}

// The simulated table is in force only while a reader exists; the last one
// to go puts back whatever table it found.
TEST(SimulatedPcsc, InstalledOnlyWhileAReaderExists)
{
    // An outer table whose EstablishContext gives no-service, so it can be told apart from the
    // simulated one when it comes back.
    CNSLib::PcscFunctions outer = CNSLib::DefaultPcscFunctions();
    outer.EstablishContext = [](DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT) -> LONG {
        return SCARD_E_NO_SERVICE;
    };
    CNSLib::ScopedPcscFunctions scope(outer);
    const CNSLib::PcscFunctions simulated = CardSim::SimulatedPcsc::Functions();

    Card a, b;
    // Building the first talker puts the simulated table in force.
    auto first = std::make_unique<InProcessTalker>(a);
    EXPECT_EQ(CNSLib::Pcsc().Transmit, simulated.Transmit);
    {
        InProcessTalker second(b, "QOR Simulated Reader 01");
        second.setReaderName(const_cast<char*>("QOR Simulated Reader 01"));
        second.open(2, 1, 1);
    }
    // One reader left: still simulated, and the first talker still works.
    EXPECT_EQ(CNSLib::Pcsc().Transmit, simulated.Transmit);
    first->setReaderName(kReader);
    first->open(2, 1, 1);
    EXPECT_EQ(send(*first, hex("0084000008")).rv, 0);
    first.reset();
    // The last talker gone, the table found at install is back, checked on two of its entries.
    EXPECT_EQ(CNSLib::Pcsc().EstablishContext, outer.EstablishContext);
    EXPECT_EQ(CNSLib::Pcsc().Transmit, outer.Transmit);
}

// Two talkers at once, even under one reader name, each reach their own
// card, also from two threads at the same time.
TEST(SimulatedPcsc, TwoTalkersEachDriveTheirOwnCard)
{
    // Both talkers use kReader, yet the differing short-APDU results show each reached its own
    // card.
    Card a(Personality::extended()), b(Personality::shortOnly());
    InProcessTalker ta(a), tb(b);
    ta.setReaderName(kReader);
    tb.setReaderName(kReader);
    ta.open(2, 1, 1);
    tb.open(2, 1, 1);
    EXPECT_FALSE(ta.IsUsingShortApdus());
    EXPECT_TRUE(tb.IsUsingShortApdus());
    a.clearCommandLog();
    b.clearCommandLog();

    // Each card logging exactly 40 commands shows that no command from one thread reached the
    // other card.
    constexpr int kRounds = 40;
    auto drive = [](InProcessTalker* t, std::atomic<int>* ok) {
        for (int i = 0; i < kRounds; ++i)
            if (send(*t, hex("0084000008")).reply.size() == 10)
                ++*ok;
    };
    std::atomic<int> okA{0}, okB{0};
    std::thread runA(drive, &ta, &okA), runB(drive, &tb, &okB);
    runA.join();
    runB.join();
    EXPECT_EQ(okA.load(), kRounds);
    EXPECT_EQ(okB.load(), kRounds);
    EXPECT_EQ(a.commandLog().size(), size_t(kRounds));
    EXPECT_EQ(b.commandLog().size(), size_t(kRounds));

    // Pulling one card is no event for the other reader.
    unsigned long counter = 0;
    int present = -1;
    EXPECT_EQ(tb.waitForCardEvent(0, &counter, &present, true), 1);
    // Removing card a gives tb's reader no event, so a zero-timeout wait times out.
    ta.removeCard();
    EXPECT_THROW(tb.waitForCardEvent(0, &counter, &present, true),
                 CNSLib::WaitForCardEventTimeoutReachedError);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(send(tb, hex("0084000008")).rv, 0);
    EXPECT_EQ(send(ta, hex("0084000008")).rv, int(SCARD_E_NO_SMARTCARD));
}

// A talker of its own (an unbound context) sees every simulated reader.
TEST(SimulatedPcsc, PlainTalkerSeesEveryReader)
{
    Card a(Personality::extended()), b(Personality::shortOnly());
    InProcessTalker ta(a, "Reader A");
    auto tb = std::make_unique<InProcessTalker>(b, "Reader B");
    CNSLib::PcscTalker p;

    unsigned char list[64];
    unsigned int len = sizeof list;
    p.listReaders(list, &len);
    // Both names listed as one multi-string: 8 + 1 + 8 + 1 = 18 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(list), len), std::string("Reader A\0Reader B\0", 18));

    p.setReaderName(const_cast<char*>("Reader B"));
    p.open(2, 1, 1);
    // Connected to Reader B, the plain talker sees the short-only card's form and ATR.
    EXPECT_TRUE(p.IsUsingShortApdus());
    unsigned char atr[MAX_ATR_SIZE];
    unsigned int atrLen = sizeof atr;
    p.getATR(atr, &atrLen);
    EXPECT_EQ(Bytes(atr, atr + atrLen), Personality::shortOnly().atr);
    EXPECT_EQ(p.getCardStatus(), unsigned(SCARD_SPECIFIC));
    b.clearCommandLog();
    unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char reply[16];
    unsigned long replyLen = sizeof reply;
    EXPECT_EQ(p.transmit(cmd, sizeof cmd, reply, &replyLen, nullptr, nullptr), 0);
    // The command reaches card b only.
    EXPECT_EQ(b.commandLog().size(), 1u);
    EXPECT_TRUE(a.commandLog().empty());
    unsigned long counter = 0;
    int present = -1;
    EXPECT_EQ(p.waitForCardEvent(0, &counter, &present, true), 1);

    // The reader goes away under the connection.
    tb.reset();
    replyLen = sizeof reply;
    EXPECT_EQ(p.transmit(cmd, sizeof cmd, reply, &replyLen, nullptr, nullptr),
              int(SCARD_E_READER_UNAVAILABLE));
    EXPECT_THROW(p.waitForCardEvent(0, &counter, &present, true), CNSLib::ReaderDisconnectedError);
    p.close();
}

// A transaction keeps the reader's other connections out until it ends;
// one whose card has left keeps no one out.
TEST(SimulatedPcsc, TransactionsExcludeOtherConnections)
{
    Card card;
    InProcessTalker t(card);
    t.setReaderName(kReader);
    t.open(2, 1, 1);
    CNSLib::PcscTalker other;
    other.setReaderName(kReader);
    other.open(2, 1, 1);

    t.beginTransaction();
    // Transactions nest per connection; depth counts the begins not yet ended.
    t.beginTransaction();
    EXPECT_EQ(t.transactionDepth(), 2u);
    unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char reply[16];
    unsigned long replyLen = sizeof reply;
    EXPECT_EQ(other.transmit(cmd, sizeof cmd, reply, &replyLen, nullptr, nullptr),
              int(SCARD_E_SHARING_VIOLATION));

    std::atomic<bool> began{false};
    std::thread waiter([&] {
        // Blocks until t has ended every nested begin; after 20 ms it must still be waiting.
        other.beginTransaction();
        began = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(began);
    // The first end leaves depth 1, so t still holds the reader and can still transmit.
    t.endTransaction();
    EXPECT_EQ(send(t, hex("0084000008")).rv, 0);  // still its own
    t.endTransaction();
    waiter.join();
    EXPECT_TRUE(began);
    EXPECT_THROW(t.endTransaction(), CNSLib::TransactionError);
    replyLen = sizeof reply;
    EXPECT_EQ(other.transmit(cmd, sizeof cmd, reply, &replyLen, nullptr, nullptr), 0);
    other.endTransaction();
    // The other connection's transaction is not counted in t's depth.
    EXPECT_EQ(t.transactionDepth(), 0u);

    // A card dropped inside a transaction: the transaction is still given
    // back, and no new one starts on a card that is out.
    t.beginTransaction();
    // A card dropped inside a transaction: the transmit fails, the end still succeeds, and
    // beginning anew on the card that is out throws.
    card.injectFault(Fault::dropConnection());
    EXPECT_EQ(send(t, hex("0084000008")).rv, int(SCARD_E_NOT_TRANSACTED));
    t.endTransaction();
    EXPECT_THROW(t.beginTransaction(), CNSLib::TransactionError);

    // Held while the card goes out and in: the stale holder keeps no one
    // out (the other connection would wait for ever otherwise).
    t.insertCard();
    t.reconnect(2, 1);
    t.beginTransaction();
    // t still holds a transaction begun before the card went out and in; other must begin at once,
    // or this test would block for ever.
    t.removeCard();
    t.insertCard();
    other.reconnect(2, 1);
    other.beginTransaction();
    other.endTransaction();
}

// GetStatusChange as the table hands it out: presence, ATR, and the count of
// insertions and removals in the upper 16 bits.
TEST(SimulatedPcsc, StatusChangeCountsCardEvents)
{
    Card card;
    InProcessTalker t(card);
    const CNSLib::PcscFunctions& f = CNSLib::Pcsc();
    SCARDCONTEXT ctx = 0;
    // The context comes from the simulated table, in force while t exists.
    ASSERT_EQ(f.EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);

    SCARD_READERSTATE s;
    std::memset(&s, 0, sizeof s);
    s.szReader = kReader;
    struct Step {
        const char* what;
        std::function<void()> action;
        LONG rv;
        DWORD state;  // expected dwEventState
    };
    const Bytes atr = card.atr();
    // Each step starts from the state the previous one left; the upper 16 bits count insertions
    // and removals since the start: one removal gives 1, an insertion and a removal bring it to 3,
    // the next insertion to 4.
    const Step steps[] = {
        {"unaware", [] {}, SCARD_S_SUCCESS, SCARD_STATE_CHANGED | SCARD_STATE_PRESENT},
        {"nothing new", [] {}, LONG(SCARD_E_TIMEOUT), SCARD_STATE_PRESENT},
        {"pulled", [&] { t.removeCard(); }, SCARD_S_SUCCESS, SCARD_STATE_CHANGED | SCARD_STATE_EMPTY | 1u << 16},
        {"pulled twice", [&] { t.removeCard(); }, LONG(SCARD_E_TIMEOUT), SCARD_STATE_EMPTY | 1u << 16},
        {"in and out unseen", [&] { t.insertCard(); t.removeCard(); }, SCARD_S_SUCCESS,
         SCARD_STATE_CHANGED | SCARD_STATE_EMPTY | 3u << 16},
        {"back", [&] { t.insertCard(); }, SCARD_S_SUCCESS, SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | 4u << 16},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        st.action();
        // A zero timeout with nothing new returns a timeout, as the nothing-new and pulled-twice
        // steps show; a changed count alone makes a change, as in and out unseen does.
        EXPECT_EQ(f.GetStatusChange(ctx, 0, &s, 1), st.rv);
        EXPECT_EQ(s.dwEventState, st.state);
        const bool present = (st.state & SCARD_STATE_PRESENT) != 0;
        // The ATR is filled only while a card is present, and empty otherwise.
        EXPECT_EQ(Bytes(s.rgbAtr, s.rgbAtr + s.cbAtr), present ? atr : Bytes());
        // Feeding back the event state without CHANGED as the current state is how a caller
        // acknowledges what it has seen.
        s.dwCurrentState = s.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
    }

    // A name no reader has.
    s.szReader = "No Such Reader";
    s.dwCurrentState = SCARD_STATE_UNAWARE;
    // An unknown name is no error: the state reports unknown and changed.
    EXPECT_EQ(f.GetStatusChange(ctx, 0, &s, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(s.dwEventState & SCARD_STATE_UNKNOWN);
    EXPECT_TRUE(s.dwEventState & SCARD_STATE_CHANGED);

    // Buffers too short are said so, with the length needed; the
    // allocate-for-me length is refused rather than written through.
    DWORD len = 4;
    char names[64];
    EXPECT_EQ(f.ListReaders(ctx, nullptr, names, &len), LONG(SCARD_E_INSUFFICIENT_BUFFER));
    EXPECT_EQ(len, std::strlen(kReader) + 2);
    len = SCARD_AUTOALLOCATE;
    EXPECT_EQ(f.ListReaders(ctx, nullptr, names, &len), LONG(SCARD_E_UNSUPPORTED_FEATURE));
    // A context can be released once; after that both release and listing reject the handle.
    EXPECT_EQ(f.ReleaseContext(ctx), SCARD_S_SUCCESS);
    EXPECT_EQ(f.ReleaseContext(ctx), LONG(SCARD_E_INVALID_HANDLE));
    len = sizeof names;
    EXPECT_EQ(f.ListReaders(ctx, nullptr, names, &len), LONG(SCARD_E_INVALID_HANDLE));
}

// A warm reset goes to the card through the simulated Reconnect; a reset
// of a card that is gone fails.
TEST(SimulatedPcsc, ResetReachesTheCard)
{
    Card card;
    InProcessTalker t(card);
    t.setReaderName(kReader);
    t.open(2, 1, 1);
    // powerOns counts resets: reset and disconnectAndReset each add one.
    const unsigned before = card.state().powerOns;
    t.reset(true, 2, 1);
    EXPECT_EQ(card.state().powerOns, before + 1);
    t.disconnectAndReset();
    EXPECT_EQ(card.state().powerOns, before + 2);
    // disconnectAndReset leaves the connection closed, so it must be opened again.
    t.open(2, 1, 1);
    t.removeCard();
    // With the card out, neither kind of reset can reach it, and both throw.
    EXPECT_THROW(t.reset(true, 2, 1), CNSLib::ReaderReconnectFailedError);
    EXPECT_THROW(t.disconnectAndReset(), CNSLib::ReaderDisconnectFailedError);
}

}  // namespace
