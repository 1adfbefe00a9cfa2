// The vpcd front end against a stand-in for vpcd: a local TCP listener that
// speaks vpcd's framing. No pcscd needed.
#include "Hex.h"

#include "cardsim/VpcdClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using CardSim::Bytes;
using CardSim::Card;
using CardSim::Fault;
using CardSim::Personality;
using CardSim::VpcdClient;
using CardSimTest::hex;
using CardSimTest::toHex;

namespace {

// vpcd's side: listens on an ephemeral loopback port, accepts the card.
class FakeVpcd {
public:
    FakeVpcd()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "cannot bind";
        m_port = ntohs(a.sin_port);
    }
    ~FakeVpcd()
    {
        if (m_conn >= 0)
            close(m_conn);
        close(m_listen);
    }
    void listenNow() { ::listen(m_listen, 1); }
    // Closes the port (nothing listens) and opens it again later.
    void reopenAfter(std::chrono::milliseconds delay)
    {
        close(m_listen);
        std::this_thread::sleep_for(delay);
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(m_port);
        ASSERT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        listenNow();
    }
    void accept() { m_conn = ::accept(m_listen, nullptr, nullptr); }
    unsigned short port() const { return m_port; }

    void send(const Bytes& msg)
    {
        Bytes out{uint8_t(msg.size() >> 8), uint8_t(msg.size())};
        out.insert(out.end(), msg.begin(), msg.end());
        ASSERT_EQ(::send(m_conn, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
    }
    // The next framed message; false at end of stream.
    bool receive(Bytes& msg)
    {
        uint8_t hdr[2];
        if (!readFull(hdr, 2))
            return false;
        msg.resize(size_t(hdr[0]) << 8 | hdr[1]);
        return msg.empty() || readFull(msg.data(), msg.size());
    }

private:
    bool readFull(uint8_t* p, size_t n)
    {
        while (n) {
            ssize_t r = recv(m_conn, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    int m_listen = -1;
    int m_conn = -1;
    unsigned short m_port = 0;
};

TEST(VpcdClient, ServesControlsAndCommands)
{
    FakeVpcd vpcd;
    vpcd.listenNow();
    Card card(Personality::shortOnly());
    VpcdClient client(card, vpcd.port());
    ASSERT_TRUE(client.connect(2000));
    vpcd.accept();

    struct Step {
        const char* send;   // message from vpcd
        const char* reply;  // expected answer; null: none
    };
    const std::string atr = toHex(Personality::shortOnly().atr);
    const Step steps[] = {
        {"01", nullptr},  // power on
        {"04", atr.c_str()},
        {"00A4000002 1000", "9000"},
        {"00B0000002", "0001 9000"},
        {"02", nullptr},  // reset: selection back at the MF
        {"00B0000002", "6986"},
        {"00", nullptr},  // power off
        {"04", atr.c_str()},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.send);
        vpcd.send(hex(st.send));
        if (st.reply) {
            Bytes msg;
            ASSERT_TRUE(vpcd.receive(msg));
            EXPECT_EQ(toHex(msg), toHex(hex(st.reply)));
        }
    }
    EXPECT_EQ(client.commandsServed(), 3u);
    EXPECT_EQ(client.controlsServed(), 5u);
    EXPECT_EQ(card.state().powerOns, 2u);

    // Pulling the card closes the connection.
    client.disconnect();
    EXPECT_FALSE(client.connected());
    Bytes msg;
    EXPECT_FALSE(vpcd.receive(msg));
}

TEST(VpcdClient, DroppedConnectionAndDelay)
{
    FakeVpcd vpcd;
    vpcd.listenNow();
    Card card;
    VpcdClient client(card, vpcd.port());
    ASSERT_TRUE(client.connect(2000));
    vpcd.accept();
    card.injectFault(Fault::delay(30));
    const auto start = std::chrono::steady_clock::now();
    vpcd.send(hex("0084000008"));
    Bytes msg;
    ASSERT_TRUE(vpcd.receive(msg));
    EXPECT_EQ(msg.size(), 10u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    card.injectFault(Fault::dropConnection());
    vpcd.send(hex("0084000008"));
    EXPECT_FALSE(vpcd.receive(msg));
    for (int i = 0; i < 200 && client.connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(client.connected());
}

TEST(VpcdClient, WaitsForVpcdToComeUp)
{
    FakeVpcd vpcd;  // bound, not yet listening: connections are refused
    Card card;
    VpcdClient client(card, vpcd.port());
    std::thread later([&] { vpcd.reopenAfter(std::chrono::milliseconds(200)); });
    EXPECT_TRUE(client.connect(5000));
    later.join();
    vpcd.accept();
    vpcd.send(hex("04"));
    Bytes msg;
    ASSERT_TRUE(vpcd.receive(msg));
    EXPECT_EQ(msg, Personality::extended().atr);
}

TEST(VpcdClient, GivesUpWhenVpcdStaysDown)
{
    FakeVpcd vpcd;  // never listens
    Card card;
    VpcdClient client(card, vpcd.port());
    EXPECT_FALSE(client.connect(150));
    EXPECT_FALSE(client.connected());
}

}  // namespace
