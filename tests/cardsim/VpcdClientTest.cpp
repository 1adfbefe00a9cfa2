// The vpcd front end against a stand-in for vpcd: a local TCP listener that
// speaks vpcd's framing. No pcscd needed.
#include "tests/support/CardKit.h"

#include "cardsim/VpcdClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using CardSim::Bytes;
using CardSim::Card;
using CardSim::Personality;
using CardSim::VpcdClient;

using namespace TestSupport;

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
    const std::string atr = SpacedHex(Personality::shortOnly().atr);
    const Step steps[] = {
        {"01", nullptr},  // power on
        {"04", atr.c_str()}, {"00A4000002 1000", "9000"}, {"00B0000002", "0001 9000"},
        {"02", nullptr},  // reset: selection back at the MF
        {"00B0000002", "6986"},
        {"00", nullptr},  // power off
        {"04", atr.c_str()},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.send);
        vpcd.send(Hex(st.send));
        if (st.reply) {
            Bytes msg;
            ASSERT_TRUE(vpcd.receive(msg));
            EXPECT_EQ(SpacedHex(msg), SpacedHex(Hex(st.reply)));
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

}  // namespace
