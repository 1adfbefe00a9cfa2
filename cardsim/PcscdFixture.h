// A private pcscd with the vpcd virtual reader, and simulated cards plugged
// into it, for tests and the demo. Before any thread exists, call
// enterPrivateNamespaces() (root only): the process gets its own mount
// namespace, with a tmpfs on /run/pcscd so pcscd's one fixed socket is
// private, its own network namespace so the vpcd ports never meet another
// run's, and its own System V IPC namespace so the segments and semaphores
// named after the (fixed) reader names never do either. Then start() a PcscdFixture and insert() SimulatedReaders;
// their destructors pull the card and stop the daemon.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/VpcdClient.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace CardSim {

class PcscdFixture {
public:
    struct Options {
        std::string pcscdPath = "/usr/sbin/pcscd";
        std::string driverPath = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
        unsigned startTimeoutMs = 20000;
        bool apduLog = false;   // pcscd -a, for debugging
        std::string logFile;    // pcscd's output; empty: discarded
    };

    // Reader names pcscd gives the two vpcd slots, and their TCP ports.
    static std::string readerName(int slot);  // "Virtual PCD 00 00", "... 00 01"
    static unsigned short port(int slot);     // 35963, 35964

    // Private mount, network and System V IPC namespaces for this process;
    // idempotent.
    // Must run before any thread is started. Throws std::runtime_error.
    static void enterPrivateNamespaces();

    PcscdFixture();
    explicit PcscdFixture(const Options& options);
    ~PcscdFixture();
    PcscdFixture(const PcscdFixture&) = delete;
    PcscdFixture& operator=(const PcscdFixture&) = delete;

    // Starts pcscd --foreground on a private reader configuration and waits
    // until both vpcd readers are listed. Throws std::runtime_error.
    void start();
    // Stops the daemon by its PID (SIGTERM, then SIGKILL after a grace time).
    void stop();
    bool running() const;
    pid_t pid() const { return m_pid; }

    // The readers pcscd lists now (empty on failure).
    static std::vector<std::string> listReaders();
    // Waits until pcscd reports the reader's card present (or absent).
    static bool waitForCard(const std::string& reader, bool present, unsigned timeoutMs = 10000);

private:
    Options m_options;
    pid_t m_pid = -1;
    std::string m_configDir;
};

// A simulated card in one vpcd slot, served by a background thread.
class SimulatedReader {
public:
    explicit SimulatedReader(int slot, const Personality& personality = Personality::extended());
    ~SimulatedReader();
    SimulatedReader(const SimulatedReader&) = delete;
    SimulatedReader& operator=(const SimulatedReader&) = delete;

    // Insertion: connect to vpcd (retrying while it is not up yet) and, when
    // waitForPcscd, wait until pcscd reports the card present. Throws
    // std::runtime_error on timeout.
    void insert(bool waitForPcscd = true);
    // Removal: close the connection; when waitForPcscd, wait until pcscd
    // reports the card absent.
    void remove(bool waitForPcscd = true);

    Card& card() { return *m_card; }
    std::string readerName() const { return PcscdFixture::readerName(m_slot); }

private:
    int m_slot;
    std::unique_ptr<Card> m_card;
    std::unique_ptr<VpcdClient> m_client;
};

}  // namespace CardSim
