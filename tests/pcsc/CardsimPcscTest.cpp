// The simulated card behind the real pcscd and the vpcd reader, reached with
// plain pcsc-lite calls.
#include "PcscdEnvironment.h"

#include <gtest/gtest.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using CardSim::Bytes;
using CardSim::Fault;
using CardSim::Personality;
using CardSim::SimulatedReader;

namespace {

// One PC/SC context and card connection, T=1.
class Connection {
public:
    // Connects only if the context was established, so rv holds the first failing call's code; the
    // connection is shared and offers T=1 only, and a test reads protocol to confirm what pcscd
    // picked.
    explicit Connection(const std::string& reader)
    {
        rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
        if (rv == SCARD_S_SUCCESS)
            rv = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                              &protocol);
    }
    // Each handle is released only when nonzero, so a Connection whose context or connect failed
    // can still be destroyed; the card is left as it is, not reset or powered down.
    ~Connection()
    {
        if (card)
            SCardDisconnect(card, SCARD_LEAVE_CARD);
        if (ctx)
            SCardReleaseContext(ctx);
    }

    LONG transmit(const Bytes& cmd, Bytes& reply)
    {
        // Sized for the largest extended reply, so a 300-byte read plus its status word fits in
        // one call.
        std::vector<BYTE> buf(MAX_BUFFER_SIZE_EXTENDED);
        DWORD len = DWORD(buf.size());
        LONG r = SCardTransmit(card, SCARD_PCI_T1, cmd.data(), DWORD(cmd.size()), nullptr,
                               buf.data(), &len);
        // On failure len is not trusted and the reply is left empty, so sw() of it gives 0.
        reply.assign(buf.begin(), buf.begin() + (r == SCARD_S_SUCCESS ? len : 0));
        return r;
    }

    // The reply of a command that must go through.
    Bytes exchange(const Bytes& cmd)
    {
        Bytes reply;
        LONG r = transmit(cmd, reply);
        // EXPECT rather than ASSERT: a failed transmit marks the test failed but returns an empty
        // reply and lets the test go on.
        EXPECT_EQ(r, SCARD_S_SUCCESS) << pcsc_stringify_error(r);
        return reply;
    }

    SCARDCONTEXT ctx = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG rv = 0;
};

uint16_t sw(const Bytes& reply)
{
    // The status word is the last two bytes, high byte first: a reply ending 0x90 0x00 gives
    // 0x9000, and a reply shorter than two bytes gives 0.
    return reply.size() < 2 ? 0 : uint16_t(reply[reply.size() - 2] << 8 | reply.back());
}

TEST(CardsimPcsc, BothVpcdReadersListed)
{
    const auto readers = CardSim::PcscdFixture::listReaders();
    EXPECT_NE(std::find(readers.begin(), readers.end(), "Virtual PCD 00 00"), readers.end());
    EXPECT_NE(std::find(readers.begin(), readers.end(), "Virtual PCD 00 01"), readers.end());
    EXPECT_TRUE(QorTest::pcscd().running());
}

TEST(CardsimPcsc, ConnectT1AndExchangeThroughPcscd)
{
    SimulatedReader reader(0);
    reader.insert();
    Connection c(reader.readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcsc_stringify_error(c.rv);
    EXPECT_EQ(c.protocol, DWORD(SCARD_PROTOCOL_T1));

    // The ATR pcscd reports is the personality's.
    BYTE atr[MAX_ATR_SIZE];
    // No name buffer is passed, so the reader name is not returned; atrLen goes in as the buffer's
    // size and comes back as the ATR's length.
    DWORD atrLen = sizeof atr, state = 0, proto = 0, nameLen = 0;
    ASSERT_EQ(SCardStatus(c.card, nullptr, &nameLen, &state, &proto, atr, &atrLen),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + atrLen), Personality::extended().atr);

    // Clearing the log after the connect leaves exactly the three commands below, so log[2] is the
    // READ BINARY.
    reader.card().clearCommandLog();
    EXPECT_EQ(c.exchange({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(c.exchange({0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x00}), (Bytes{0x90, 0x00}));
    Bytes r = c.exchange({0x00, 0xB0, 0x00, 0x04, 0x04});
    EXPECT_EQ(r, (Bytes{0x04, 0x05, 0x06, 0x07, 0x90, 0x00}));

    const auto log = reader.card().commandLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].raw, (Bytes{0x00, 0xB0, 0x00, 0x04, 0x04}));
    EXPECT_EQ(log[2].reply, r);
}

TEST(CardsimPcsc, PersonalitiesAnswerTheConnectionProbes)
{
    struct Case {
        int slot;
        Personality personality;
        uint8_t formByte;  // first byte of data object 0x0120
        uint16_t commBuffer;
    };
    const Case cases[] = {
        {0, Personality::extended(), 0x00, 0x0800},
        {1, Personality::shortOnly(), 0x04, 0x0100},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.personality.name);
        SimulatedReader reader(tc.slot, tc.personality);
        reader.insert();
        Connection c(reader.readerName());
        ASSERT_EQ(c.rv, SCARD_S_SUCCESS);
        Bytes form = c.exchange({0x00, 0xCA, 0x01, 0x20, 0x02});
        // Le 2 asks for two data bytes, so the reply is those two plus the status word.
        ASSERT_EQ(form.size(), 4u);
        EXPECT_EQ(form[0], tc.formByte);
        EXPECT_EQ(c.exchange({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}), (Bytes{0x90, 0x00}));
        // Le 00 asks for the whole object; its TLVs are walked below for tag 0x97.
        Bytes buf = c.exchange({0x00, 0xCA, 0x01, 0x18, 0x00});
        uint16_t size = 0;
        // Each step skips tag, length byte and value (2 + length); i + 3 < size keeps both value
        // bytes that are read in range.
        for (size_t i = 0; i + 3 < buf.size(); i += 2u + buf[i + 1]) {
            if (buf[i] == 0x97) {
                size = uint16_t(buf[i + 2] << 8 | buf[i + 3]);
                break;
            }
        }
        // The tag 0x97 value is read as a big-endian buffer size: 0x0800 (2048) for the extended
        // card, 0x0100 (256) for the short-only one.
        EXPECT_EQ(size, tc.commBuffer);
    }
}

TEST(CardsimPcsc, ExtendedApdusTravelOnlyToTheExtendedCard)
{
    SimulatedReader ext(0, Personality::extended());
    SimulatedReader shrt(1, Personality::shortOnly());
    ext.insert();
    shrt.insert();
    const Bytes selectBig{0x00, 0xA4, 0x08, 0x00, 0x04, 0x11, 0x00, 0x11, 0x02};
    const Bytes verify{0x00, 0x20, 0x00, 0x90, 0x08, '1', '2', '3', '4', '5', 0xFF, 0xFF, 0xFF};
    // Lc is absent and the extended Le is 00 01 2C, 300 bytes, so the extended card answers 300
    // data bytes plus the status word, 302 in all.
    const Bytes readAll{0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x2C};  // 300 bytes, extended Le

    Connection ce(ext.readerName());
    ASSERT_EQ(ce.rv, SCARD_S_SUCCESS);
    EXPECT_EQ(sw(ce.exchange(selectBig)), 0x9000);
    EXPECT_EQ(sw(ce.exchange(verify)), 0x9000);
    Bytes r = ce.exchange(readAll);
    ASSERT_EQ(r.size(), 302u);
    EXPECT_EQ(sw(r), 0x9000);

    Connection cs(shrt.readerName());
    ASSERT_EQ(cs.rv, SCARD_S_SUCCESS);
    EXPECT_EQ(sw(cs.exchange(selectBig)), 0x9000);
    EXPECT_EQ(sw(cs.exchange(verify)), 0x9000);
    // The short-only card refuses the extended Le with 6700 yet still returns that status through
    // pcscd.
    EXPECT_EQ(cs.exchange(readAll), (Bytes{0x67, 0x00}));
    // A short Le of 00 asks for up to 256 bytes: 256 data bytes plus the status word make 258.
    r = cs.exchange({0x00, 0xB0, 0x00, 0x00, 0x00});  // short Le 00: up to 256
    ASSERT_EQ(r.size(), 258u);
    EXPECT_EQ(sw(r), 0x9000);
}

TEST(CardsimPcsc, RemovalAndInsertionReachPcscd)
{
    SimulatedReader reader(0);
    reader.insert();
    {
        Connection c(reader.readerName());
        ASSERT_EQ(c.rv, SCARD_S_SUCCESS);
        EXPECT_EQ(sw(c.exchange({0x00, 0x84, 0x00, 0x00, 0x08})), 0x9000);
        reader.remove();
        Bytes reply;
        // The connection opened before the removal can no longer transmit.
        EXPECT_NE(c.transmit({0x00, 0x84, 0x00, 0x00, 0x08}, reply), SCARD_S_SUCCESS);
    }
    {
        Connection c(reader.readerName());
        // With the card out a new connect must fail.
        EXPECT_NE(c.rv, SCARD_S_SUCCESS);  // no card
    }
    // Read before inserting, so a higher count afterwards shows the card was powered on again.
    const uint32_t powerOns = reader.card().state().powerOns;
    reader.insert();
    Connection c(reader.readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS);
    EXPECT_GT(reader.card().state().powerOns, powerOns);
    EXPECT_EQ(sw(c.exchange({0x00, 0x84, 0x00, 0x00, 0x08})), 0x9000);
}

TEST(CardsimPcsc, FaultsReachTheApplication)
{
    SimulatedReader reader(0);
    reader.insert();
    Connection c(reader.readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS);
    const Bytes challenge{0x00, 0x84, 0x00, 0x00, 0x08};

    reader.card().injectFault(Fault::wrongLength(0x10));
    // The injected fault answers one command with 6C10 instead of the challenge.
    EXPECT_EQ(c.exchange(challenge), (Bytes{0x6C, 0x10}));

    reader.card().injectFault(Fault::statusWord(0x6D00));
    EXPECT_EQ(c.exchange(challenge), (Bytes{0x6D, 0x00}));

    reader.card().injectFault(Fault::moreData());
    // 6108 announces 8 bytes; GET RESPONSE with Le 8 returns them and 9000, 10 bytes in all.
    EXPECT_EQ(c.exchange(challenge), (Bytes{0x61, 0x08}));
    Bytes rest = c.exchange({0x00, 0xC0, 0x00, 0x00, 0x08});
    EXPECT_EQ(rest.size(), 10u);
    EXPECT_EQ(sw(rest), 0x9000);

    reader.card().injectFault(Fault::overlongReply(4));
    // The 8 challenge bytes, 4 extra bytes and the status word make 14.
    EXPECT_EQ(c.exchange(challenge).size(), 14u);

    reader.card().injectFault(Fault::delay(100));
    // A delayed reply still arrives whole.
    EXPECT_EQ(sw(c.exchange(challenge)), 0x9000);

    // A card that drops the connection mid-command is a pulled card. vpcd
    // hands pcscd an empty reply for it, which pcscd passes on as success.
    reader.card().injectFault(Fault::dropConnection());
    Bytes reply;
    const LONG r = c.transmit(challenge, reply);
    // Either outcome is accepted; the print records which one this pcscd gave.
    EXPECT_TRUE(r != SCARD_S_SUCCESS || reply.empty()) << reply.size() << " bytes";
    std::printf("[ info ] transmit to a card that dropped the connection: %s (0x%08lX), "
                "%zu reply bytes\n",
                pcsc_stringify_error(r), static_cast<unsigned long>(r), reply.size());
    // waitForCard with false waits for pcscd to report the reader empty, and the simulated reader
    // then counts itself removed.
    EXPECT_TRUE(CardSim::PcscdFixture::waitForCard(reader.readerName(), false));
    EXPECT_FALSE(reader.inserted());
}

TEST(CardsimPcsc, RoundTripTimeThroughVpcd)
{
    SimulatedReader reader(0);
    reader.insert();
    Connection c(reader.readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS);
    const Bytes challenge{0x00, 0x84, 0x00, 0x00, 0x08};
    // Left out of the timing, so the first exchange's cost does not weigh on the average.
    c.exchange(challenge);  // warm up
    constexpr int kCount = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(sw(c.exchange(challenge)), 0x9000);
    // Elapsed microseconds over all kCount exchanges, divided by kCount: the mean round trip.
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
        kCount;
    // Printed only as information; the test's sole pass condition is that each challenge answers
    // 9000.
    std::printf("[ info ] round trip per APDU through pcscd and vpcd: %.0f us\n", us);
    ::testing::Test::RecordProperty("round_trip_us", int(us));
}

}  // namespace
