/*
 * Runs a real pcscd as a child process inside private mount, network and IPC namespaces, with one
 * vpcd reader entry, and attaches simulated cards to its two virtual readers.
 * enterPrivateNamespaces must be called once per process before start, which checks the shared
 * g_private flag. start writes a temporary reader configuration, forks and execs pcscd, then polls
 * the reader list until both vpcd readers appear. stop terminates the child and removes the
 * configuration, and the destructor calls it. SimulatedReader pairs a Card with a VpcdClient on
 * its slot's port and can wait for pcscd to see the card arrive or leave.
 */
#include "cardsim/PcscdFixture.h"

#include <winscard.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace CardSim {

namespace {

// Set once this process has entered its private namespaces; start refuses to run until then.
bool g_private = false;

// Throws with the text of the current errno appended to the message.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A new network namespace has its loopback interface down.
void loopbackUp()
{
    // The datagram socket serves only as a handle for the interface ioctls; nothing is sent over
    // it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket for loopback");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that adding UP and RUNNING keeps every other flag as it
    // was.
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        ::close(fd);
        fail("reading loopback flags");
    }
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) {
        ::close(fd);
        fail("bringing loopback up");
    }
    ::close(fd);
}

using Clock = std::chrono::steady_clock;

}  // namespace

std::string PcscdFixture::readerName(int slot)
{
    // Slot 1 gives the second vpcd reader; any other slot number gives the first.
    return slot == 1 ? "Virtual PCD 00 01" : "Virtual PCD 00 00";
}

unsigned short PcscdFixture::port(int slot)
{
    // Slot 1 gets 0x8C7C and every other slot gets 0x8C7B, one port per reader.
    return static_cast<unsigned short>(0x8C7B + (slot == 1 ? 1 : 0));
}

void PcscdFixture::enterPrivateNamespaces()
{
    // A repeat call returns without unsharing again.
    if (g_private)
        return;
    // A private System V IPC namespace too: the readers' names are the same
    // in every process using this fixture, and so are the keys of the
    // segments and semaphores named after them; test programs running side
    // by side must not share those.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC) != 0)
        fail("unshare (mount, network and IPC namespaces; root needed)");
    // Mounts made from here on must not propagate back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("making / private");
    // An existing directory is reused; the tmpfs over it is seen only in the new mount namespace,
    // so this pcscd's socket directory is apart from the host's.
    if (mkdir("/run/pcscd", 0755) != 0 && errno != EEXIST)
        fail("creating /run/pcscd");
    if (mount("tmpfs", "/run/pcscd", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        fail("mounting a tmpfs on /run/pcscd");
    // Brought up inside the new network namespace, so connections to the slot ports on the local
    // host work there.
    loopbackUp();
    // Set only after every step succeeded; a failed step throws and leaves the flag clear.
    g_private = true;
}

PcscdFixture::PcscdFixture() : PcscdFixture(Options()) {}

PcscdFixture::PcscdFixture(const Options& options) : m_options(options) {}

PcscdFixture::~PcscdFixture()
{
    stop();
}

bool PcscdFixture::running() const
{
    return m_pid > 0;
}

void PcscdFixture::start()
{
    // A second start while the child runs does nothing.
    if (running())
        return;
    if (!g_private)
        throw std::runtime_error("pcscd fixture: enterPrivateNamespaces() first");

    // mkdtemp replaces the XXXXXX in place, so the buffer must be writable.
    char dir[] = "/tmp/qor-pcscd-XXXXXX";
    if (!mkdtemp(dir))
        fail("creating the reader configuration directory");
    m_configDir = dir;
    {
        std::ofstream conf(m_configDir + "/vpcd");
        // One vpcd entry whose DEVICENAME and CHANNELID carry slot 0's port in hex (std::hex stays
        // in effect for the second port); start waits below for both names readerName gives.
        conf << "FRIENDLYNAME \"Virtual PCD\"\n"
             << "DEVICENAME   /dev/null:0x" << std::hex << std::uppercase << port(0) << "\n"
             << "LIBPATH      " << m_options.driverPath << "\n"
             << "CHANNELID    0x" << port(0) << "\n";
        // Checked after all writes: a failed open or write leaves the stream failed.
        if (!conf)
            throw std::runtime_error("writing the reader configuration");
    }

    // --foreground keeps pcscd itself as the forked child, so m_pid is the process stop signals
    // and reaps.
    std::vector<std::string> args{m_options.pcscdPath, "--foreground", "-c", m_configDir};
    if (m_options.apduLog)
        args.push_back("--apdu");
    // argv points into args, which stays alive through the fork and the execv.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string logFile = m_options.logFile.empty() ? "/dev/null" : m_options.logFile;

    // Taken before fork so the child can tell whether its parent has already gone.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // Dies with the test program, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect no death signal would ever arrive, so the
        // child quits at once.
        if (getppid() != parent)
            _exit(1);
        // stdout and stderr are appended to the log file or /dev/null, stdin reads /dev/null; a
        // failed open leaves that descriptor as inherited.
        int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (in >= 0)
            dup2(in, 0);
        execv(argv[0], argv.data());
        // Reached only if execv failed; _exit skips the parent's atexit handlers and stream
        // buffers copied into the child.
        _exit(127);
    }
    m_pid = pid;

    // Polls every 50 ms until both readers are listed, pcscd exits, or startTimeoutMs passes.
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_options.startTimeoutMs);
    for (;;) {
        int status = 0;
        // With WNOHANG the pid comes back only if pcscd has already exited; it is cleared so stop
        // does not signal a reaped pid.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("pcscd exited during start-up (status " +
                                     std::to_string(status) + ")");
        }
        // listReaders gives an empty list while pcscd does not yet answer, so early rounds just
        // retry.
        const auto readers = listReaders();
        if (std::find(readers.begin(), readers.end(), readerName(0)) != readers.end() &&
            std::find(readers.begin(), readers.end(), readerName(1)) != readers.end())
            return;
        if (Clock::now() >= deadline) {
            // stop kills the child and removes the configuration before the error is thrown.
            stop();
            throw std::runtime_error("pcscd did not list the vpcd readers in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void PcscdFixture::stop()
{
    if (m_pid > 0) {
        // SIGTERM first, then up to five seconds of polling every 20 ms before SIGKILL and a
        // blocking wait.
        kill(m_pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        // waitpid returns 0 while the child still runs; its pid or an error ends the loop.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
    }
    // Also runs when pcscd never started but the directory was made, as when fork fails.
    if (!m_configDir.empty()) {
        unlink((m_configDir + "/vpcd").c_str());
        rmdir(m_configDir.c_str());
        m_configDir.clear();
    }
}

std::vector<std::string> PcscdFixture::listReaders()
{
    std::vector<std::string> names;
    SCARDCONTEXT ctx = 0;
    // Every failure yields an empty list, which start treats as not ready yet.
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
        return names;
    DWORD len = 0;
    // The first call only asks for the size of the multi-string: names separated by NUL, ending
    // with an empty one.
    if (SCardListReaders(ctx, nullptr, nullptr, &len) == SCARD_S_SUCCESS && len > 0) {
        std::vector<char> buf(len);
        if (SCardListReaders(ctx, nullptr, buf.data(), &len) == SCARD_S_SUCCESS) {
            // Stops at the empty name or at the returned length, whichever comes first.
            for (const char* p = buf.data(); p < buf.data() + len && *p; p += std::strlen(p) + 1)
                names.emplace_back(p);
        }
    }
    SCardReleaseContext(ctx);
    return names;
}

bool PcscdFixture::waitForCard(const std::string& reader, bool present, unsigned timeoutMs)
{
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
        return false;
    // Starting from UNAWARE makes the first status call report the reader's current state at once.
    SCARD_READERSTATE st{};
    st.szReader = reader.c_str();
    st.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ok = false;
    for (;;) {
        // Each wait gets only the time left; a negative remainder ends the loop with false.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0)
            break;
        LONG rv = SCardGetStatusChange(ctx, DWORD(left.count()), &st, 1);
        if (rv == SCARD_S_SUCCESS) {
            const bool isPresent = (st.dwEventState & SCARD_STATE_PRESENT) != 0;
            // A present card counts only when it is not mute, that is when it answered its reset.
            if (isPresent == present && !(st.dwEventState & SCARD_STATE_MUTE)) {
                ok = true;
                break;
            }
            // The reported state becomes the known one without CHANGED, so the next call blocks
            // until something changes again.
            st.dwCurrentState = st.dwEventState & ~SCARD_STATE_CHANGED;
        } else if (rv != SCARD_E_TIMEOUT) {
            // Other errors are retried after a 50 ms pause until the deadline.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    SCardReleaseContext(ctx);
    return ok;
}

// m_client is given a reference to m_card, so m_card must be declared before it to be built first.
SimulatedReader::SimulatedReader(int slot, const Personality& personality)
    : m_slot(slot), m_card(std::make_unique<Card>(personality)),
      m_client(std::make_unique<VpcdClient>(*m_card, PcscdFixture::port(slot)))
{
}

SimulatedReader::~SimulatedReader()
{
    m_client->disconnect();
}

void SimulatedReader::insert(bool waitForPcscd)
{
    if (m_client->connected())
        return;
    // pcscd notices a pulled card only at its next poll: a card pulled just
    // before (by an earlier reader object, say) may still be listed, and a
    // connection made now would reach vpcd's stale socket.
    if (waitForPcscd && !PcscdFixture::waitForCard(readerName(), false))
        throw std::runtime_error("simulated card: pcscd still reports an earlier card");
    if (!m_client->connect(10000))
        throw std::runtime_error("simulated card: vpcd did not accept the connection");
    // Connecting is what pcscd sees as an insertion; waiting for it to report the card present
    // confirms it.
    if (waitForPcscd && !PcscdFixture::waitForCard(readerName(), true))
        throw std::runtime_error("simulated card: pcscd did not report the card present");
}

void SimulatedReader::remove(bool waitForPcscd)
{
    // The client disconnects first, then the optional wait confirms pcscd reports the reader empty
    // before the next insert.
    m_client->disconnect();
    if (waitForPcscd && !PcscdFixture::waitForCard(readerName(), false))
        throw std::runtime_error("simulated card: pcscd did not report the card absent");
}


}  // namespace CardSim
