// qor-stress MODULE PROCESSES THREADS SECONDS [PIN]: workers make, relabel, read back and destroy data objects
// on one card at once; one in four keeps a "victim" the others relabel or destroy (only a call on a victim may
// answer CKR_OBJECT_HANDLE_INVALID); then a fresh process reads every object. Exit status 0 when all held.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/pins/tools/Driver.h"
#include "tests/support/TimeLimit.h"

namespace {

using Clock = std::chrono::steady_clock;
// Set once in main before any fork. Every child and thread uses the same function list.
CK_FUNCTION_LIST* g_p11 = nullptr;
// Each forked process has its own copy of this counter, so a process's exit status reflects only
// its own calls.
std::atomic<unsigned> g_failures{0};
std::atomic<unsigned long> g_calls{0};
// Not const, because CK_ATTRIBUTE takes a non-const pointer. The templates pass sizeof - 1 so the
// trailing NUL is not stored.
char g_application[] = "qor-stress";

// Counts a call; false (and the answer printed) when rv is not allowed.
bool Expect(CK_RV rv, const char* what, bool victim = false)
{
    ++g_calls;
    if (rv == CKR_OK || (victim && rv == CKR_OBJECT_HANDLE_INVALID)) return true;
    // The post-increment prints only the first 20 unexpected answers but still counts all of them.
    if (g_failures++ < 20)
        std::fprintf(stderr, "qor-stress[%d]: %s answered 0x%lx\n", int(getpid()), what, (unsigned long)rv);
    return false;
}

// A data object of this program's application (0: refused).
CK_OBJECT_HANDLE Make(CK_SESSION_HANDLE session, CK_BBOOL priv, const std::string& label, size_t valueSize)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string value(valueSize, 'v');
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &priv, 1},
                           {CKA_APPLICATION, g_application, sizeof g_application - 1},
                           {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                           {CKA_VALUE, &value[0], value.size()}};
    CK_OBJECT_HANDLE object = 0;
    // A refused create returns 0, which callers treat as "no object" and skip.
    return Expect(g_p11->C_CreateObject(session, tmpl, 6, &object), priv ? "create" : "create public") ? object : 0;
}

bool Relabel(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::string& label, bool victim)
{
    CK_ATTRIBUTE change{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
    const CK_RV rv = g_p11->C_SetAttributeValue(session, object, &change, 1);
    return Expect(rv, victim ? "relabel victim" : "relabel", victim);
}

// Every object a search finds.
std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, CK_ATTRIBUTE* match, CK_ULONG count)
{
    std::vector<CK_OBJECT_HANDLE> found;
    // If init fails, there is no search to finalize, so the function returns an empty list at
    // once.
    if (!Expect(g_p11->C_FindObjectsInit(session, match, count), "find init")) return found;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    // Batches of up to 32 are read until a call answers 0 objects or fails. C_FindObjectsFinal
    // runs in both cases.
    while (Expect(g_p11->C_FindObjects(session, batch, 32, &n), "find") && n != 0)
        found.insert(found.end(), batch, batch + n);
    Expect(g_p11->C_FindObjectsFinal(session), "find final");
    return found;
}

// Whether an object found is a victim (only victims' labels fit 8 bytes).
bool IsVictim(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    char label[8] = {};
    CK_ATTRIBUTE get{CKA_LABEL, label, sizeof label};
    const CK_RV rv = g_p11->C_GetAttributeValue(session, object, &get, 1);
    // A label longer than 8 bytes answers CKR_BUFFER_TOO_SMALL. That is checked first and means
    // "not a victim" without counting a failure. CKR_OBJECT_HANDLE_INVALID is allowed because
    // another thread may have destroyed the object, but only CKR_OK goes on to compare the label.
    return rv != CKR_BUFFER_TOO_SMALL && Expect(rv, "read a victim's label", true) && rv == CKR_OK &&
           get.ulValueLen >= 6 && std::memcmp(label, "victim", 6) == 0;
}

void Worker(CK_SLOT_ID slot, unsigned process, unsigned thread, Clock::time_point end)
{
    // The seed depends only on the process and thread numbers. For example, process 2, thread 3
    // gets seed 2003, so a run's choices repeat.
    std::mt19937 random(process * 1000 + thread);
    // Odd threads make private objects, which works because RunProcess logs the user in before
    // starting the workers.
    const CK_BBOOL priv = thread % 2 == 1 ? CK_TRUE : CK_FALSE;
    CK_SESSION_HANDLE session = 0;
    if (!Expect(g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), "open"))
        return;
    CK_OBJECT_HANDLE victim = 0;
    for (unsigned round = 0; Clock::now() < end; ++round) {
        // The label is unique per process, thread and round, such as "p1t2r7", so no two workers
        // create the same label.
        const auto own = "p" + std::to_string(process) + "t" + std::to_string(thread) + "r" + std::to_string(round);
        const CK_OBJECT_HANDLE mine = Make(session, priv, own, 1 + random() % 400);
        if (mine != 0) {
            // At most 119 extra bytes are added, which stays within the 256-byte buffer used to
            // read the label back.
            const std::string label = own + std::string(random() % 120, 'x');
            Relabel(session, mine, label, false);
            char read[256] = {};
            CK_ATTRIBUTE get{CKA_LABEL, read, sizeof read};
            // A label that differs from what was written is counted as a failure by passing
            // CKR_GENERAL_ERROR, which Expect never allows.
            if (Expect(g_p11->C_GetAttributeValue(session, mine, &get, 1), "read back") &&
                std::string(read, get.ulValueLen) != label)
                Expect(CKR_GENERAL_ERROR, "read back a different label");
        }
        if (thread % 4 == 3) {  // keeps a victim alive
            CK_ATTRIBUTE look{CKA_LABEL, nullptr, 0};
            // A null pValue asks only for the length. With no victim yet, the code acts as if the
            // handle were invalid, so one is made. A destroyed victim, or any other answer, also
            // leads to a new one.
            const CK_RV rv = victim ? g_p11->C_GetAttributeValue(session, victim, &look, 1) : CKR_OBJECT_HANDLE_INVALID;
            if (!Expect(rv, "look at the victim", true) || rv != CKR_OK)
                victim = Make(session, CK_FALSE, "victim", 1 + random() % 100);
        }
        // Somebody's victim: relabelled or destroyed.
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_APPLICATION, g_application, sizeof g_application - 1}};
        // The search matches this program's data objects from all processes: other workers' own
        // objects as well as victims.
        const std::vector<CK_OBJECT_HANDLE> found = Find(session, match, 2);
        const CK_OBJECT_HANDLE other = found.empty() ? 0 : found[random() % found.size()];
        if (other != 0 && IsVictim(session, other)) {
            if (random() % 2 == 0) Relabel(session, other, "victim" + std::string(random() % 80, 'y'), true);
            else Expect(g_p11->C_DestroyObject(session, other), "destroy a found victim", true);
        }
        // Each round destroys its own object. So only victims live beyond a round, and only they
        // may be relabelled or destroyed by others.
        if (mine != 0) Expect(g_p11->C_DestroyObject(session, mine), "destroy");
    }
    if (victim != 0) Expect(g_p11->C_DestroyObject(session, victim), "destroy the victim", true);
    Expect(g_p11->C_CloseSession(session), "close session");
}

// One process (OS locking), the user logged in, the workers; with none, the read.
int RunProcess(unsigned process, unsigned threads, unsigned seconds, const std::string& pin)
{
    CK_C_INITIALIZE_ARGS args{};
    // Lets the library use OS locks, because several worker threads call it at once.
    args.flags = CKF_OS_LOCKING_OK;
    CK_SLOT_ID slot = 0;
    // count starts at 1 as the array's capacity. The run goes on only if exactly one slot with a
    // token is listed.
    CK_ULONG count = 1;
    CK_SESSION_HANDLE login = 0;
    unsigned objects = 0;
    // The chain stops at the first failure, so no workers run. C_Finalize below is still called.
    if (Expect(g_p11->C_Initialize(&args), "initialize") &&
        Expect(g_p11->C_GetSlotList(CK_TRUE, &slot, &count), "slot list") && count == 1 &&
        Expect(g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &login), "open") &&
        Expect(g_p11->C_Login(login, CKU_USER, Driver::U(pin.c_str()), pin.size()), "login")) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) workers.emplace_back(Worker, slot, process, t, end);
        for (std::thread& w : workers) w.join();
        // With no threads, this is the final read: every object the logged-in session finds is
        // listed, and its label length is read. objects counts the reads that succeed.
        for (CK_OBJECT_HANDLE object : threads == 0 ? Find(login, nullptr, 0) : std::vector<CK_OBJECT_HANDLE>()) {
            CK_ATTRIBUTE get{CKA_LABEL, nullptr, 0};
            objects += Expect(g_p11->C_GetAttributeValue(login, object, &get, 1), "read a listed object");
        }
    }
    Expect(g_p11->C_Finalize(nullptr), "finalize");
    std::printf("qor-stress: process %u: %lu calls, %u objects read, %u unexpected answers\n", process,
                g_calls.load(), objects, g_failures.load());
    // Flushed here because the children end with _exit, which does not flush stdio buffers.
    std::fflush(stdout);
    return g_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: qor-stress MODULE PROCESSES THREADS SECONDS [PIN]\n");
        return 2;
    }
    const unsigned processes = unsigned(std::atoi(argv[2])), threads = unsigned(std::atoi(argv[3]));
    const unsigned seconds = unsigned(std::atoi(argv[4]));
    const std::string pin = argc > 5 ? argv[5] : "12345";
    Driver::Module module(argv[1]);
    // A module that fails to load, or zero processes or threads, gives the usage exit status 2.
    if ((g_p11 = module.f) == nullptr || processes == 0 || threads == 0) return 2;
    // Flushing before fork keeps output still buffered in the parent from being written again by
    // each child.
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (unsigned p = 0; p < processes; ++p)
        if (const pid_t pid = fork(); pid == 0) _exit(RunProcess(p, threads, seconds, pin));
        else if (pid > 0) children.push_back(pid);
    // A process that hangs is a failure (it is killed), not a hang of the test.
    const auto limit = Clock::now() + std::chrono::seconds(seconds + 60);
    // A failed fork is not recorded, so fewer children than requested already counts as failure.
    bool failed = children.size() != processes;
    for (pid_t pid : children) {
        // All waits share one deadline: SECONDS plus 60 from now. Later children get only the time
        // that remains.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
        const int status = TestSupport::ExitStatusWithin(pid, left);
        if (status == -1) std::fprintf(stderr, "qor-stress: process %d did not end in time\n", int(pid));
        // A timeout (-1) or any non-zero exit status marks the run as failed.
        failed |= status != 0;
    }
    // The parent's own read pass always runs first, as process number PROCESSES. The exit status
    // is 1 if that pass or any child failed.
    return RunProcess(processes, 0, 0, pin) != 0 || failed ? 1 : 0;
}
