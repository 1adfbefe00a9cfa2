// A card kept in an image file, through the private pcscd: what a client
// writes outlives the card's removal and comes back with the next card that
// uses the image, and the counters say which files the clients' commands
// reached and which they never read.
#include "PcscdEnvironment.h"

#include <gtest/gtest.h>
#include <winscard.h>

#include <stdlib.h>

#include <string>

#include "tests/support/Hex.h"

using CardSim::Bytes;
using CardSim::SimulatedReader;

namespace {

class Client {
public:
    explicit Client(const std::string& reader)
    {
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_ctx) != SCARD_S_SUCCESS)
            return;
        DWORD proto = 0;
        m_ok = SCardConnect(m_ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &m_card,
                            &proto) == SCARD_S_SUCCESS;
    }
    ~Client()
    {
        if (m_ok)
            SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        if (m_ctx)
            SCardReleaseContext(m_ctx);
    }
    bool ok() const { return m_ok; }
    // The reply in hex, status word included; empty when nothing came back.
    std::string send(const std::string& command)
    {
        const Bytes apdu = TestSupport::Hex(command);
        unsigned char reply[300];
        DWORD len = sizeof reply;
        if (SCardTransmit(m_card, SCARD_PCI_T1, apdu.data(), DWORD(apdu.size()), nullptr, reply,
                          &len) != SCARD_S_SUCCESS)
            return "";
        return TestSupport::SpacedHex(Bytes(reply, reply + len));
    }

private:
    SCARDCONTEXT m_ctx = 0;
    SCARDHANDLE m_card = 0;
    bool m_ok = false;
};

std::string spaced(const std::string& h)
{
    return TestSupport::SpacedHex(TestSupport::Hex(h));
}

TEST(SharedCardPcsc, WhatAClientWroteComesBackWithTheNextCardOfTheImage)
{
    QorTest::pcscd();
    char dir[] = "/tmp/qor-cardimg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string image = std::string(dir) + "/card.img";
    {
        SimulatedReader first(0);
        first.card().loadPersonalisedContent();
        EXPECT_FALSE(first.card().useImage(image));
        ASSERT_NO_THROW(first.insert());
        Client c(first.readerName());
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.send("00A4080004 1100 1001"), spaced("9000"));
        EXPECT_EQ(c.send("0020009108 3132333435363738"), spaced("9000"));  // SO PIN
        EXPECT_EQ(c.send("00D6000004 4C414231"), spaced("9000"));
        ASSERT_NO_THROW(first.remove());
    }
    SimulatedReader second(0);
    EXPECT_TRUE(second.card().useImage(image));
    ASSERT_NO_THROW(second.insert());
    second.card().resetCounters();
    {
        Client c(second.readerName());
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.send("00A4080004 1100 1001"), spaced("9000"));
        EXPECT_EQ(c.send("00B0000004"), spaced("4C414231 9000"));
        // A new card's security status starts empty: the write is refused.
        EXPECT_EQ(c.send("00D6000001 58"), spaced("6982"));
    }
    const CardSim::FileCounters info = second.card().fileCounters({0x1100, 0x1001});
    EXPECT_EQ(info.select, 1u);
    EXPECT_EQ(info.read, 1u);
    EXPECT_EQ(info.update, 1u);
    EXPECT_EQ(second.card().fileCounters(0xEEEE).total(), 0u);  // never read
    ASSERT_NO_THROW(second.remove());
    std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
