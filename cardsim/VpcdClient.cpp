/*
 * Serves vpcd over one TCP connection at a time. openSocket connects with retries and stores the
 * descriptor, loop reads framed messages until the peer closes, a read fails or m_stop is set, and
 * handleMessage answers each through sendMessage. connect runs loop on a background thread and
 * serve runs it on the caller's thread. closeSocket at the end of loop clears m_connected, which
 * connect uses to tell a live connection from one that ended.
 */
#include "cardsim/VpcdClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace CardSim {

namespace {

// Without these every exchange waits for the peer's delayed ACK (~40 ms):
// vpcd writes the command in two pieces and so does the card.
void tuneSocket(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool readFull(int fd, uint8_t* buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        // recv may return fewer bytes than asked, hence the loop; a return of 0 (peer closed) or
        // any error other than EINTR ends the read with false.
        ssize_t n = recv(fd, buf + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += size_t(n);
        // The kernel turns quick ACKs off again by itself: re-arm after
        // every read.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    return true;
}

}  // namespace

VpcdClient::VpcdClient(Card& card, unsigned short port, std::string host)
    : m_card(card), m_host(std::move(host)), m_port(port)
{
}

VpcdClient::~VpcdClient()
{
    disconnect();
}

bool VpcdClient::openSocket(unsigned timeoutMs)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    if (inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr) != 1)
        return false;
    // The deadline is checked only between attempts, not during one connect call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            tuneSocket(fd);
            std::lock_guard<std::mutex> g(m_fdLock);
            // Set under m_fdLock, the same lock under which loop and sendMessage copy m_fd.
            m_fd = fd;
            m_connected = true;
            return true;
        }
        ::close(fd);
        if (m_stop || std::chrono::steady_clock::now() >= deadline)
            return false;
        // vpcd is not listening yet (pcscd still starting): try again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void VpcdClient::closeSocket()
{
    std::lock_guard<std::mutex> g(m_fdLock);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_connected = false;
}

bool VpcdClient::connect(unsigned timeoutMs)
{
    // A joinable thread with m_connected still true is a live connection, so connect returns true
    // and does nothing more; otherwise that thread has already run closeSocket and only needs
    // joining.
    if (m_thread.joinable()) {
        if (m_connected)
            return true;
        m_thread.join();  // the previous connection ended by itself
    }
    // An earlier disconnect or requestStop left this set, and loop would exit at once.
    m_stop = false;
    if (!openSocket(timeoutMs))
        return false;
    m_thread = std::thread([this] { loop(); });
    return true;
}

void VpcdClient::disconnect()
{
    m_stop = true;
    {
        std::lock_guard<std::mutex> g(m_fdLock);
        if (m_fd >= 0)
            shutdown(m_fd, SHUT_RDWR);
    }
    // A thread cannot join itself, so the join is skipped when called from the loop thread.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    closeSocket();
}

void VpcdClient::requestStop()
{
    m_stop = true;
    const int fd = m_fd;  // no lock: may run in a signal handler
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

bool VpcdClient::serve(unsigned connectTimeoutMs, bool reconnect)
{
    bool servedOnce = false;
    // Each pass serves one connection. False comes back only when the first connection cannot be
    // opened; a later failed reconnect still returns true.
    while (!m_stop) {
        if (!openSocket(connectTimeoutMs))
            return servedOnce;
        servedOnce = true;
        loop();
        if (!reconnect)
            break;
    }
    return servedOnce;
}

void VpcdClient::loop()
{
    int fd;
    {
        std::lock_guard<std::mutex> g(m_fdLock);
        fd = m_fd;
    }
    std::vector<uint8_t> msg;
    while (!m_stop && fd >= 0) {
        uint8_t hdr[2];
        if (!readFull(fd, hdr, 2))
            break;
        // Big-endian length: header bytes 0x01 0x05 give 261.
        const size_t len = size_t(hdr[0]) << 8 | hdr[1];
        msg.resize(len);
        if (len && !readFull(fd, msg.data(), len))
            break;
        if (!handleMessage(msg.data(), len))
            break;
    }
    closeSocket();
}

bool VpcdClient::handleMessage(const uint8_t* msg, size_t len)
{
    if (len == 0)
        return true;
    if (len == 1) {
        ++m_controls;
        switch (msg[0]) {
        case 0:
            m_card.powerOff();
            return true;
        case 1:
            m_card.powerOn();
            return true;
        case 2:
            m_card.reset();
            return true;
        case 4: {
            const Bytes atr = m_card.atr();
            return sendMessage(atr.data(), atr.size());
        }
        default:
            // Other control codes, such as 3, get no reply.
            return true;
        }
    }
    ++m_commands;
    Response r = m_card.process(Bytes(msg, msg + len));
    // False ends loop, which closes the socket, so vpcd sees the card pulled.
    if (r.dropConnection || r.lost)  // the reader protocol cannot lose a reply and go on
        return false;
    if (r.delayMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
    // The 2-byte length caps a reply at 65535 bytes; a longer one is replaced by status word 6F00.
    if (r.bytes.size() > 0xFFFF) {
        const uint8_t err[2] = {0x6F, 0x00};  // cannot be framed
        return sendMessage(err, 2);
    }
    return sendMessage(r.bytes.data(), r.bytes.size());
}

bool VpcdClient::sendMessage(const uint8_t* data, size_t len)
{
    std::vector<uint8_t> out(len + 2);
    out[0] = uint8_t(len >> 8);
    out[1] = uint8_t(len);
    if (len)
        std::memcpy(out.data() + 2, data, len);
    int fd;
    {
        std::lock_guard<std::mutex> g(m_fdLock);
        fd = m_fd;
    }
    size_t sent = 0;
    while (sent < out.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

}  // namespace CardSim
