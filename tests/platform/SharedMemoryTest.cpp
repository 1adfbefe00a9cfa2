// Segments, counters and the keys of named segments and locks: nothing another user made or left open is used.
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cstring>

#include "PlatformTestUtil.h"
#include "platform/IpcKey.h"
#include "platform/Lockable.h"
#include "platform/OSServices.h"

using namespace platform_test;
using namespace qor_platform_detail;

namespace {

TEST(FetchAndIncrement, CountsEveryChangeOfEveryProcess)
{
    long* counter = SharedAnonymous<long>();
    ASSERT_NE(counter, nullptr);
    pid_t pids[4];
    for (pid_t& pid : pids)
        pid = Spawn([&] {
            for (int r = 0; r < 250; ++r) OSServices::FetchAndIncrement(counter);
            return 0;
        });
    for (pid_t pid : pids) EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(*counter, 1000);
    EXPECT_EQ(OSServices::FetchAndIncrement(counter), *counter) << "answers the new value";
    EXPECT_EQ(OSServices::FetchAndDecrement(counter), 1000);
    FreeShared(counter);
    EXPECT_THROW(OSServices::FetchAndIncrement(nullptr), ckeGeneralError);
    EXPECT_THROW(OSServices::FetchAndDecrement(nullptr), ckeGeneralError);
}

// A segment nobody uses is taken as new (made again when too small); one in use is opened, refused when too small.
TEST(SharedMemory, LeftoverSegmentIsMadeAgain)
{
    const struct { unsigned long leftover; bool attached; unsigned long asked; bool created, sameId, fails; } rows[] = {
        {4096, false, 4096, true, true, false}, {4096, false, 2048, true, true, false},
        {1024, false, 4096, true, false, false}, {4096, true, 4096, false, true, false},
        {1024, true, 4096, false, false, true}};
    for (const auto& c : rows) {
        SCOPED_TRACE(testing::Message() << "leftover " << c.leftover << " asked " << c.asked);
        const std::string name = UniqueName("qor shm leftover ");
        bool created = false;
        const int old = OSServices::SharedMemoryCreate(name.c_str(), c.leftover, created);
        ASSERT_TRUE(created);
        void* attachment = c.attached ? OSServices::SharedMemoryAddress(old) : nullptr;
        int id = -1;
        created = !c.created;
        if (c.fails) {
            EXPECT_THROW(OSServices::SharedMemoryCreate(name.c_str(), c.asked, created), ckeGeneralError);
        } else {
            id = OSServices::SharedMemoryCreate(name.c_str(), c.asked, created);
            EXPECT_EQ(created, c.created);
            EXPECT_EQ(id == old, c.sameId);
            struct shmid_ds ds;
            ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
            EXPECT_GE(ds.shm_segsz, c.asked);
        }
        if (attachment != nullptr) OSServices::SharedMemoryAddressRelease(attachment);
        shmctl(old, IPC_RMID, nullptr);
        shmctl(id != old ? id : -1, IPC_RMID, nullptr);
        unlink(KeyFile(name).c_str());
    }
}

// A uid no other run uses at the same time, and others beside it.
uid_t TestUid(int offset) { return static_cast<uid_t>(42000 + (getpid() % 5000) * 4 + offset); }

int AsUser(uid_t uid, const std::function<int()>& body)
{
    return WaitChild(Spawn([&] { return setgid(uid) != 0 || setuid(uid) != 0 ? 90 : body(); }));
}

// The user's key directory, its numbered candidates and a link target beside it.
void RemoveDirectories(uid_t uid)
{
    const std::string base = "/tmp/qor-pkcs11-" + std::to_string(uid);
    (void)!system(("rm -rf '" + base + "' '" + base + "'~* '" + base + "-target'").c_str());
}

// What root plants at the first candidate of the user's ($U) key directory ($D) or key file before the
// user's process starts: a directory or key file of another user ($O) or open to all, a link; then IPC.
TEST(UserKeys, WhatAnotherUserPlantedIsPassedOver)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    const std::string mine = "mkdir -m 700 $D && chown $U:$U $D";
    const struct { const char* name; std::string plant; const char* expectedFile; } cases[] = {
        {"nothing planted", "true", "/key"},
        {"directory of another user", "mkdir -m 700 $D && chown $O:$O $D", "~1/key"},
        {"every candidate up to ~11 another user's", "for n in '' ~1 ~2 ~3 ~4 ~5 ~6 ~7 ~8 ~9 ~10 ~11; do "
         "mkdir -m 700 $D$n && chown $O:$O $D$n || exit 1; done", "~12/key"},
        {"directory open to all", mine + " && chmod 777 $D", "~1/key"},
        {"directory as a link", "mkdir -m 700 $D-target && chown $U:$U $D-target && ln -s $D-target $D", "~1/key"},
        {"key file of another user", mine + " && touch $D/key && chown $O:$O $D/key && chmod 600 $D/key", "/key~1"},
        {"key file open to all", mine + " && touch $D/key && chown $U:$U $D/key && chmod 666 $D/key", "/key~1"}};
    const uid_t user = TestUid(0), other = TestUid(1);
    const std::string base = "/tmp/qor-pkcs11-" + std::to_string(user);
    for (const auto& c : cases) {
        RemoveDirectories(user);
        const std::string vars = "D=" + base + " U=" + std::to_string(user) + " O=" + std::to_string(other) + "; ";
        ASSERT_EQ(system((vars + c.plant).c_str()), 0) << c.name;
        const int rc = AsUser(user, [&] {
            const std::string file = KeyFile("key");
            if (file != base + c.expectedFile) return 1;
            struct stat st;
            if (lstat(UserKeyDirectory().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user ||
                (st.st_mode & 0777) != 0700)
                return 2;
            if (lstat(file.c_str(), &st) != 0 || st.st_uid != user || (st.st_mode & 077) != 0) return 3;
            return KeyFile("key") == file ? 0 : 4;  // every process lands on the same one
        });
        EXPECT_EQ(rc, 0) << c.name;
    }
    RemoveDirectories(user);
    // A segment or semaphore set made under the user's key by another user, or by the user but open to all.
    const struct { const char* name; bool semaphore; bool byOther; int mode; } ipc[] = {
        {"segment of another user", false, true, 0600}, {"segment of the user open to all", false, false, 0666},
        {"semaphore set of another user", true, true, 0600},
        {"semaphore set of the user open to all", true, false, 0666}};
    key_t* key = SharedAnonymous<key_t>();
    int* planted = SharedAnonymous<int>();
    ASSERT_TRUE(key && planted);
    for (const auto& c : ipc) {
        RemoveDirectories(user);
        const std::string name = UniqueName("qor planted ");
        AsUser(user, [&] {
            *key = c.semaphore ? UserKey(SemaphoreKeyName(name), kSemaphoreProjectId, 0) : UserKey(name, kProjectId, 0);
            return 0;
        });
        ASSERT_EQ(AsUser(c.byOther ? other : user, [&] {  // its creator and owner alike
            *planted = c.semaphore ? semget(*key, 3, IPC_CREAT | IPC_EXCL | c.mode)
                                   : shmget(*key, 4096, IPC_CREAT | IPC_EXCL | c.mode);
            return *planted < 0;
        }), 0) << c.name;
        const int rc = AsUser(user, [&] {
            int id = -1;
            if (c.semaphore) {
                CLockable lock;
                lock.Init(name.c_str(), 2000);
                id = lock.SemaphoreId();
                CLocker hold(lock);  // and it works
                RemoveUsersIpc(name, true);
            } else {
                bool created = false;
                id = OSServices::SharedMemoryCreate(name.c_str(), 4096, created);
                if (!created) return 5;
                void* p = std::memset(OSServices::SharedMemoryAddress(id), 1, 4096);
                OSServices::SharedMemoryAddressRelease(p);
                OSServices::SharedMemoryRelease(id);
            }
            return id == *planted ? 6 : 0;
        });
        EXPECT_EQ(rc, 0) << c.name;
        c.semaphore ? semctl(*planted, 0, IPC_RMID) : shmctl(*planted, IPC_RMID, nullptr);
    }
    FreeShared(key);
    FreeShared(planted);
    RemoveDirectories(user);
}

}  // namespace
