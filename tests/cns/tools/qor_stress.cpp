// qor-stress: many processes and threads change the objects of one card at
// once through the module, the way independent applications would.
//
//   qor-stress MODULE PROCESSES THREADS SECONDS [PIN]
//
// Each process loads MODULE, logs the user in and runs THREADS workers,
// each in a read-write session of its own, for SECONDS. Each round a worker
// makes an object of its own (by thread: a public or a private data
// object), relabels it to a label of random length, reads it back
// and destroys it; one worker in four also keeps one public "victim" data
// object alive, and every worker relabels or destroys a victim it finds.
// Every call must answer CKR_OK, except a call on a victim, which may also
// answer CKR_OBJECT_HANDLE_INVALID when another worker destroyed it. The
// objects alive at once stay below what one directory of the card holds.
// Afterwards a fresh process lists the card: every object on it must read.
// Exit status 0 when all held, 1 otherwise; the first unexpected answers
// are printed.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/cryptoki.h"
#include "tests/support/TimeLimit.h"

namespace {

CK_FUNCTION_LIST* g_p11 = nullptr;
std::atomic<unsigned> g_failures{0};
std::atomic<unsigned long> g_calls{0};
std::mutex g_printLock;

CK_FUNCTION_LIST* Load(const char* path)
{
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "qor-stress: cannot load %s: %s\n", path, dlerror());
        return nullptr;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK)
        return nullptr;
    return list;
}

// Counts a call; false (and the answer printed) when rv is not allowed.
bool Expect(CK_RV rv, const char* what, bool victim)
{
    ++g_calls;
    if (rv == CKR_OK || (victim && rv == CKR_OBJECT_HANDLE_INVALID))
        return true;
    if (g_failures++ < 20) {
        std::lock_guard<std::mutex> hold(g_printLock);
        std::fprintf(stderr, "qor-stress[%d]: %s answered 0x%lx\n", int(getpid()), what,
                     static_cast<unsigned long>(rv));
    }
    return false;
}

enum class Kind { PublicData, PrivateData };

CK_OBJECT_HANDLE Make(CK_SESSION_HANDLE session, Kind kind, const std::string& label, size_t valueSize,
                      bool victim)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::string value(valueSize, 'v');
    const char application[] = "qor-stress";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, kind == Kind::PublicData ? &no : &yes, 1},
                           {CKA_APPLICATION, const_cast<char*>(application), sizeof application - 1},
                           {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                           {CKA_VALUE, &value[0], value.size()}};
    CK_OBJECT_HANDLE object = 0;
    if (!Expect(g_p11->C_CreateObject(session, tmpl, 6, &object), victim ? "create victim" : "create", false))
        return 0;
    return object;
}

bool Relabel(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::string& label, bool victim)
{
    CK_ATTRIBUTE change{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
    return Expect(g_p11->C_SetAttributeValue(session, object, &change, 1), victim ? "relabel victim" : "relabel",
                  victim);
}

// The victims on the card as this session finds them.
std::vector<CK_OBJECT_HANDLE> FindVictims(CK_SESSION_HANDLE session)
{
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_CLASS cls = CKO_DATA;
    const char application[] = "qor-stress";
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_APPLICATION, const_cast<char*>(application), sizeof application - 1}};
    if (!Expect(g_p11->C_FindObjectsInit(session, match, 2), "find init", false))
        return found;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    while (Expect(g_p11->C_FindObjects(session, batch, 32, &n), "find", false) && n != 0)
        found.insert(found.end(), batch, batch + n);
    Expect(g_p11->C_FindObjectsFinal(session), "find final", false);
    return found;
}

bool IsVictim(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    char label[8] = {};
    CK_ATTRIBUTE get{CKA_LABEL, label, sizeof label};
    const CK_RV rv = g_p11->C_GetAttributeValue(session, object, &get, 1);
    if (rv == CKR_BUFFER_TOO_SMALL)
        return false;  // only victims' labels are this short
    if (!Expect(rv, "read a found label", true))
        return false;
    return rv == CKR_OK && get.ulValueLen >= 6 && std::memcmp(label, "victim", 6) == 0;
}

// Whether a victim this worker made is still there.
bool Alive(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE victim)
{
    CK_ATTRIBUTE get{CKA_LABEL, nullptr, 0};
    const CK_RV rv = g_p11->C_GetAttributeValue(session, victim, &get, 1);
    return Expect(rv, "look at the victim", true) && rv == CKR_OK;
}

void Worker(CK_SLOT_ID slot, unsigned process, unsigned thread, std::chrono::steady_clock::time_point end)
{
    std::mt19937 random(process * 1000 + thread);
    const Kind kind = thread % 2 == 1 ? Kind::PrivateData : Kind::PublicData;
    const bool keepsVictim = thread % 4 == 3;
    CK_SESSION_HANDLE session = 0;
    if (!Expect(g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                "open session", false))
        return;
    CK_OBJECT_HANDLE victim = 0;
    for (unsigned round = 0; std::chrono::steady_clock::now() < end; ++round) {
        const std::string own = "p" + std::to_string(process) + "t" + std::to_string(thread) + "r" +
                                std::to_string(round);
        const CK_OBJECT_HANDLE mine = Make(session, kind, own, 1 + random() % 400, false);
        if (mine != 0) {
            const std::string label = own + std::string(random() % 120, 'x');
            Relabel(session, mine, label, false);
            char read[256] = {};
            CK_ATTRIBUTE get{CKA_LABEL, read, sizeof read};
            if (Expect(g_p11->C_GetAttributeValue(session, mine, &get, 1), "read back", false) &&
                std::string(read, get.ulValueLen) != label)
                Expect(CKR_GENERAL_ERROR, "read back a different label", false);
        }
        if (keepsVictim && (victim == 0 || !Alive(session, victim)))
            victim = Make(session, Kind::PublicData, "victim", 1 + random() % 100, true);
        // Somebody's victim: relabelled or destroyed.
        std::vector<CK_OBJECT_HANDLE> victims = FindVictims(session);
        if (!victims.empty()) {
            const CK_OBJECT_HANDLE other = victims[random() % victims.size()];
            if (IsVictim(session, other)) {
                if (random() % 2 == 0)
                    Relabel(session, other, "victim" + std::string(random() % 80, 'y'), true);
                else
                    Expect(g_p11->C_DestroyObject(session, other), "destroy a found victim", true);
            }
        }
        if (mine != 0)
            Expect(g_p11->C_DestroyObject(session, mine), "destroy", false);
    }
    if (victim != 0)
        Expect(g_p11->C_DestroyObject(session, victim), "destroy the victim", true);
    Expect(g_p11->C_CloseSession(session), "close session", false);
}

// C_Initialize (the module may lock with the system's mutexes), the first
// slot with a token, a read-write session there and the user logged in.
bool Start(const std::string& pin, CK_SLOT_ID& slot, CK_SESSION_HANDLE& session)
{
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_ULONG count = 1;
    std::string p = pin;
    return Expect(g_p11->C_Initialize(&args), "initialize", false) &&
           Expect(g_p11->C_GetSlotList(CK_TRUE, &slot, &count), "slot list", false) && count == 1 &&
           Expect(g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  "open login session", false) &&
           Expect(g_p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&p[0]), p.size()), "login",
                  false);
}

int RunProcess(unsigned process, unsigned threads, unsigned seconds, const std::string& pin)
{
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE login = 0;
    if (Start(pin, slot, login)) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back(Worker, slot, process, t, end);
        for (std::thread& w : workers)
            w.join();
    }
    Expect(g_p11->C_Finalize(nullptr), "finalize", false);
    std::printf("qor-stress: process %u: %lu calls, %u unexpected answers\n", process, g_calls.load(),
                g_failures.load());
    std::fflush(stdout);
    return g_failures == 0 ? 0 : 1;
}

// A fresh process reads every object on the card.
int CheckCard(const std::string& pin)
{
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    unsigned objects = 0;
    if (Start(pin, slot, session)) {
        CK_OBJECT_HANDLE batch[64];
        CK_ULONG n = 0;
        if (Expect(g_p11->C_FindObjectsInit(session, nullptr, 0), "list init", false)) {
            while (Expect(g_p11->C_FindObjects(session, batch, 64, &n), "list", false) && n != 0) {
                for (CK_ULONG i = 0; i < n; ++i) {
                    CK_ATTRIBUTE get{CKA_LABEL, nullptr, 0};
                    Expect(g_p11->C_GetAttributeValue(session, batch[i], &get, 1), "read a listed object", false);
                    ++objects;
                }
            }
            Expect(g_p11->C_FindObjectsFinal(session), "list final", false);
        }
    }
    Expect(g_p11->C_Finalize(nullptr), "finalize", false);
    std::printf("qor-stress: %u objects on the card afterwards, %u unexpected answers\n", objects,
                g_failures.load());
    return g_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: qor-stress MODULE PROCESSES THREADS SECONDS [PIN]\n");
        return 2;
    }
    const unsigned processes = static_cast<unsigned>(std::atoi(argv[2]));
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[3]));
    const unsigned seconds = static_cast<unsigned>(std::atoi(argv[4]));
    const std::string pin = argc > 5 ? argv[5] : "12345";
    g_p11 = Load(argv[1]);
    if (g_p11 == nullptr || processes == 0 || threads == 0)
        return 2;
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (unsigned p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(RunProcess(p, threads, seconds, pin));
        if (pid > 0)
            children.push_back(pid);
    }
    // A process that hangs is a failure (it is killed), not a hang of the test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 60);
    int failed = children.size() == processes ? 0 : 1;
    for (pid_t pid : children) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        const int status = TestSupport::ExitStatusWithin(pid, left);
        if (status == -1)
            std::fprintf(stderr, "qor-stress: process %d did not end in time\n", int(pid));
        failed |= status != 0;
    }
    const int checked = CheckCard(pin);
    return failed != 0 || checked != 0 ? 1 : 0;
}
