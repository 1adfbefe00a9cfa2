// Two users (forked children of this root program taking two uids without a passwd entry) share a reader through
// the private pcscd with the shipped module: each works while the other holds it, one killed without C_Finalize
// leaves the other going, a long-running one sees the other's changes and C_InitToken, no id is shared.
#include "PcscdEnvironment.h"

#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>

#include "cardsim/CnsContent.h"
#include "platform/QorVendor.h"
#include "platform/cryptoki.h"
#include "tests/support/TimeLimit.h"

using CardSim::SimulatedReader;

namespace {

// Two uids no account has, distinct for each run so that runs side by side never share a key directory.
const uid_t kUserA = 42000 + static_cast<uid_t>(getpid() % 4000) * 2;
const uid_t kUserB = kUserA + 1;
CK_UTF8CHAR kPin[] = "12345";

// Loaded by root before any fork: the users need not be able to read the build directory.
CK_FUNCTION_LIST* Module()
{
    static CK_FUNCTION_LIST* list = [] {
        CK_FUNCTION_LIST* l = nullptr;
        void* handle = dlopen(QOR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        auto get = handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList")) : nullptr;
        return get != nullptr && get(&l) == CKR_OK ? l : nullptr;
    }();
    return list;
}

bool Eventually(const std::function<bool()>& cond) { return TestSupport::Eventually(cond, std::chrono::seconds(15)); }

// A failed check inside a child: its exit status names the check.
void Need(bool ok, int status)
{
    if (!ok)
        throw status;
}

// A forked child as uid (gid the same, no supplementary groups, no home); the body's result is its exit status.
pid_t Spawn(uid_t uid, const std::function<int()>& body)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    int rc = 99;
    if (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0) {
        unsetenv("HOME");
        try {
            rc = body();
        } catch (int status) {
            rc = status;
        } catch (...) {
            rc = 98;
        }
    }
    _exit(rc);
}

int Wait(pid_t pid, int seconds = 90) { return TestSupport::ExitStatusWithin(pid, std::chrono::seconds(seconds)); }

// One-byte steps between the parent and a child; Receive gives -1 when none came in time (a failed child).
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { (void)!pipe(fd); }
    ~Pipe() { close(fd[0]), close(fd[1]); }
    void Send() { (void)!write(fd[1], "\1", 1); }
    int Receive() { return TestSupport::ReadByteWithin(fd[0], std::chrono::seconds(90)); }
};

struct User {
    CK_FUNCTION_LIST* p11 = Module();
    CK_SESSION_HANDLE session = 0;
    CK_RV Start()  // C_Initialize, the token, a read-write session, the user PIN
    {
        CK_RV rv = p11->C_Initialize(nullptr);
        if (rv != CKR_OK)
            return rv;
        CK_TOKEN_INFO info;
        if (!Eventually([&] { return p11->C_GetTokenInfo(0, &info) == CKR_OK; }))
            return CKR_TOKEN_NOT_PRESENT;
        rv = p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        return rv == CKR_OK ? Login() : rv;
    }
    CK_RV Login() { return p11->C_Login(session, CKU_USER, kPin, 5); }
    CK_RV Create(const std::string& label, CK_OBJECT_HANDLE* handle)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        char value[] = "shared by two users";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_VALUE, value, sizeof value - 1}};
        return p11->C_CreateObject(session, t, 5, handle);
    }
    std::string Text(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr)
    {
        char buf[64] = {};
        CK_ATTRIBUTE a{type, buf, sizeof buf};
        const CK_RV got = p11->C_GetAttributeValue(session, h, &a, 1);
        if (rv != nullptr)
            *rv = got;
        return got == CKR_OK ? std::string(buf, a.ulValueLen) : std::string();
    }
    // Every public data object but the container map, by label. rv: the first failure.
    std::map<std::string, CK_OBJECT_HANDLE> List(CK_RV* rv)
    {
        std::map<std::string, CK_OBJECT_HANDLE> out;
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
        CK_OBJECT_HANDLE found[32];
        CK_ULONG n = 0;
        *rv = p11->C_FindObjectsInit(session, t, 1);
        if (*rv == CKR_OK) {
            *rv = p11->C_FindObjects(session, found, 32, &n);
            const CK_RV final = p11->C_FindObjectsFinal(session);
            *rv = *rv == CKR_OK ? final : *rv;
        }
        for (CK_ULONG i = 0; i < n && *rv == CKR_OK; ++i) {
            const std::string label = Text(found[i], CKA_LABEL, rv);
            if (label != "cmapfile" && Text(found[i], CKA_QOR_FILE_NAME) != "cmapfile")
                out[label] = found[i];
        }
        return out;
    }
    std::set<std::string> Labels(CK_RV* rv)
    {
        std::set<std::string> labels;
        for (const auto& entry : List(rv))
            labels.insert(entry.first);
        return labels;
    }
    CK_OBJECT_HANDLE Find(const std::string& label)
    {
        CK_RV rv = CKR_OK;
        return List(&rv)[label];  // CK_INVALID_HANDLE when there is none
    }
};

void RemoveDirectories()
{
    for (uid_t uid : {kUserA, kUserB}) {
        const std::string dir = "/tmp/qor-pkcs11-" + std::to_string(uid);
        (void)!system(("rm -rf '" + dir + "' '" + dir + "~1'").c_str());
    }
}

TEST(MultiUser, TwoUsersShareOneReader)
{
    ASSERT_EQ(geteuid(), 0u) << "needs root to act as two users";
    ASSERT_NE(Module(), nullptr);
    RemoveDirectories();
    SimulatedReader reader(0);
    reader.card().loadPersonalisedContent();
    reader.insert();
    // User A's long-running process: a step per byte from the parent, a byte back when done (none: see its status).
    Pipe toA, fromA;
    const pid_t a = Spawn(kUserA, [&]() -> int {
        User u;
        Need(u.Start() == CKR_OK, 10);
        CK_OBJECT_HANDLE keep = 0, change = 0, gone = 0;
        Need(u.Create("A-keep", &keep) == CKR_OK && u.Create("A-change", &change) == CKR_OK &&
                 u.Create("A-delete", &gone) == CKR_OK,
             11);
        fromA.Send();
        // B has added, changed and deleted, and holds its module still.
        toA.Receive();
        CK_RV rv = CKR_OK;
        const std::set<std::string> seen = u.Labels(&rv);
        Need(rv == CKR_OK, 20);
        Need(seen == std::set<std::string>{"A-keep", "A-changed", "B-new"}, 21);
        CK_RV old = CKR_OK;
        u.Text(gone, CKA_LABEL, &old);
        Need(old == CKR_OBJECT_HANDLE_INVALID, 22);
        const std::string changed = u.Text(change, CKA_LABEL, &old);
        Need(old == CKR_OBJECT_HANDLE_INVALID || (old == CKR_OK && changed == "A-changed"), 23);
        Need(u.p11->C_Logout(u.session) == CKR_OK && u.Login() == CKR_OK, 24);
        fromA.Send();
        // B was killed without C_Finalize: A goes on.
        toA.Receive();
        CK_OBJECT_HANDLE after;
        Need(u.Create("A-after", &after) == CKR_OK, 30);
        Need(u.Find("A-after") != CK_INVALID_HANDLE, 31);
        fromA.Send();
        // B's C_InitToken: the next call finds the card made anew.
        toA.Receive();
        Need(u.Labels(&rv).count("A-keep") == 0 && rv == CKR_DEVICE_REMOVED, 40);
        CK_SESSION_INFO info;
        Need(Eventually([&] { return u.p11->C_GetSessionInfo(u.session, &info) == CKR_SESSION_HANDLE_INVALID; }),
             41);
        CK_TOKEN_INFO token;
        Need(Eventually([&] {
                 return u.p11->C_GetTokenInfo(0, &token) == CKR_OK &&
                        std::string(reinterpret_cast<char*>(token.label), 10) == "Made by B ";
             }),
             42);
        Need(u.p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &u.session) == CKR_OK, 43);
        Need(u.Labels(&rv).empty() && rv == CKR_OK, 44);
        Need(u.p11->C_Finalize(nullptr) == CKR_OK, 45);
        fromA.Send();
        return 0;
    });
    ASSERT_EQ(fromA.Receive(), 1) << "user A's start, status " << Wait(a, 1);
    // User B while A holds the module: initialise, list, log in, add, change, delete; then it stays until killed.
    Pipe fromB;
    const pid_t b = Spawn(kUserB, [&]() -> int {
        User u;
        Need(u.Start() == CKR_OK, 50);
        CK_RV rv = CKR_OK;
        Need(u.Labels(&rv) == std::set<std::string>{"A-keep", "A-change", "A-delete"} && rv == CKR_OK, 51);
        CK_OBJECT_HANDLE fresh;
        Need(u.Create("B-new", &fresh) == CKR_OK, 52);
        const char label[] = "A-changed";
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label), sizeof label - 1};
        Need(u.p11->C_SetAttributeValue(u.session, u.Find("A-change"), &a, 1) == CKR_OK, 53);
        Need(u.p11->C_DestroyObject(u.session, u.Find("A-delete")) == CKR_OK, 54);
        fromB.Send();
        for (;;)
            pause();
    });
    ASSERT_EQ(fromB.Receive(), 1) << "user B's changes, status " << Wait(b, 1);
    toA.Send();
    ASSERT_EQ(fromA.Receive(), 1) << "user A sees B's changes, status " << Wait(a, 1);
    // B dies without C_Finalize.
    kill(b, SIGKILL);
    EXPECT_EQ(Wait(b), -2);
    toA.Send();
    ASSERT_EQ(fromA.Receive(), 1) << "user A after B was killed, status " << Wait(a, 1);
    // B again, over what the killed process left; then its C_InitToken.
    EXPECT_EQ(Wait(Spawn(kUserB, [&]() -> int {
                  User u;
                  Need(u.Start() == CKR_OK, 70);
                  CK_RV rv = CKR_OK;
                  Need(u.Labels(&rv).count("A-after") == 1 && rv == CKR_OK, 71);
                  CK_OBJECT_HANDLE h;
                  Need(u.Create("B-after", &h) == CKR_OK, 72);
                  // Two objects given one id would have left one label.
                  Need(u.Labels(&rv) == std::set<std::string>{"A-keep", "A-changed", "B-new", "A-after", "B-after"},
                       73);
                  Need(u.p11->C_CloseAllSessions(0) == CKR_OK, 74);
                  CK_UTF8CHAR label[33] = "Made by B                       ", so[] = "12345678";
                  Need(u.p11->C_InitToken(0, so, 8, label) == CKR_OK, 75);
                  return u.p11->C_Finalize(nullptr) == CKR_OK ? 0 : 76;
              })),
              0);
    toA.Send();
    EXPECT_EQ(fromA.Receive(), 1);
    EXPECT_EQ(Wait(a), 0);
    RemoveDirectories();
}

}  // namespace
