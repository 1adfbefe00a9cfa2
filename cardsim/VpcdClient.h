// Plays a simulated card in the vpcd virtual reader: vpcd listens on a TCP
// port per slot, the card connects to it. Every message is a 2-byte
// big-endian length and that many bytes; a 1-byte message from vpcd is a
// control (0 power off, 1 power on, 2 reset, 4 send the ATR), anything else
// is a command APDU to answer. Connecting is inserting the card, closing the
// connection is pulling it.
#pragma once

#include "cardsim/Card.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace CardSim {

class VpcdClient {
public:
    VpcdClient(Card& card, unsigned short port, std::string host = "127.0.0.1");
    ~VpcdClient();
    VpcdClient(const VpcdClient&) = delete;
    VpcdClient& operator=(const VpcdClient&) = delete;

    // Insert: connects (retrying every 50 ms while vpcd is not up, at most
    // timeoutMs) and serves vpcd in a background thread. False on timeout.
    bool connect(unsigned timeoutMs = 10000);
    // Pull the card: closes the connection and stops the thread.
    void disconnect();
    bool connected() const { return m_connected.load(); }

    // For the qor-cardsim program: serves on the calling thread, connecting
    // first (at most connectTimeoutMs each time) and, with reconnect, again
    // after vpcd closed the connection, until requestStop(). False when the
    // first connection timed out.
    bool serve(unsigned connectTimeoutMs = 10000, bool reconnect = true);
    // Async-signal-safe: ends serve() (or the background thread).
    void requestStop();

    uint64_t commandsServed() const { return m_commands.load(); }
    uint64_t controlsServed() const { return m_controls.load(); }

private:
    bool openSocket(unsigned timeoutMs);
    void closeSocket();
    void loop();
    bool handleMessage(const uint8_t* msg, size_t len);
    bool sendMessage(const uint8_t* data, size_t len);

    Card& m_card;
    std::string m_host;
    unsigned short m_port;
    std::atomic<int> m_fd{-1};
    std::mutex m_fdLock;
    std::thread m_thread;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_commands{0};
    std::atomic<uint64_t> m_controls{0};
};

}  // namespace CardSim
