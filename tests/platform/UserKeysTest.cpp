// Named segments and locks belong to one user: key directory and key files
// only that user can use, keys that carry the user id, and nothing another
// user made (or left open to others) ever used. Run as root, each case works
// as a fresh unprivileged uid in a forked child; root plants what another
// user would have planted.
#include <gtest/gtest.h>

#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "PlatformTestUtil.h"
#include "platform/IpcKey.h"
#include "platform/Lockable.h"
#include "platform/OSServices.h"

using namespace platform_test;
using namespace qor_platform_detail;

namespace {

// A uid no other run uses at the same time, and another one beside it.
uid_t TestUid(int offset)
{
    return static_cast<uid_t>(42000 + (getpid() % 5000) * 4 + offset);
}

// Runs body as uid (and gid) in a child; its exit status.
int AsUser(uid_t uid, const std::function<int()>& body)
{
    return WaitChild(Spawn([&] {
        if (setgid(uid) != 0 || setuid(uid) != 0)
            return 90;
        return body();
    }));
}

std::string DirectoryOf(uid_t uid, unsigned candidate = 0)
{
    std::string path = "/tmp/qor-pkcs11-" + std::to_string(uid);
    return candidate == 0 ? path : path + "~" + std::to_string(candidate);
}

void RemoveTree(const std::string& path)
{
    (void)system(("rm -rf '" + path + "'").c_str());
}

// What root plants at the first candidate of the user's directory (a
// directory, or a link to one the user owns) or of its key file, before the
// user's process starts: owner (0: the user, 1: the other user) and mode.
struct Plant {
    enum Kind { None, Dir, DirLink, File } kind;
    int owner;
    mode_t mode;
};

void Prepare(const Plant& plant, uid_t user, uid_t other, const std::string& name)
{
    const std::string dir = DirectoryOf(user), target = dir + "-target";
    const uid_t owner = plant.owner == 0 ? user : other;
    if (plant.kind == Plant::None)
        return;
    const std::string made = plant.kind == Plant::DirLink ? target : dir;
    const uid_t dirOwner = plant.kind == Plant::Dir ? owner : user;
    mkdir(made.c_str(), 0700);
    chown(made.c_str(), dirOwner, dirOwner);
    if (plant.kind == Plant::Dir)
        chmod(dir.c_str(), plant.mode);
    if (plant.kind == Plant::DirLink)
        symlink(target.c_str(), dir.c_str());
    if (plant.kind != Plant::File)
        return;
    const std::string file = dir + "/" + name;
    if (FILE* f = fopen(file.c_str(), "w"))
        fclose(f);
    chown(file.c_str(), owner, owner);
    chmod(file.c_str(), plant.mode);
}

TEST(UserKeys, WhatAnotherUserPlantedIsPassedOver)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    const struct {
        const char* name;
        Plant plant;
        const char* expectedFile;  // relative to /tmp/qor-pkcs11-<uid>
    } cases[] = {
        {"nothing planted", {Plant::None, 0, 0}, "/key"},
        {"directory of another user", {Plant::Dir, 1, 0700}, "~1/key"},
        {"directory open to all", {Plant::Dir, 0, 0777}, "~1/key"},
        {"directory as a link", {Plant::DirLink, 0, 0700}, "~1/key"},
        {"key file of another user", {Plant::File, 1, 0600}, "/key~1"},
        {"key file open to all", {Plant::File, 0, 0666}, "/key~1"},
    };
    for (const auto& c : cases) {
        const uid_t user = TestUid(0), other = TestUid(1);
        const std::string base = DirectoryOf(user);
        RemoveTree(base);
        RemoveTree(DirectoryOf(user, 1));
        RemoveTree(base + "-target");
        Prepare(c.plant, user, other, "key");
        const std::string expected = base + c.expectedFile;
        const int rc = AsUser(user, [&] {
            const std::string file = KeyFile("key");
            if (file != expected)
                return 1;
            struct stat st;
            if (lstat(UserKeyDirectory().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user ||
                (st.st_mode & 0777) != 0700)
                return 2;
            if (lstat(file.c_str(), &st) != 0 || st.st_uid != user || (st.st_mode & 077) != 0)
                return 3;
            return KeyFile("key") == file ? 0 : 4;  // every process lands on the same one
        });
        EXPECT_EQ(rc, 0) << c.name;
        RemoveTree(base);
        RemoveTree(DirectoryOf(user, 1));
        RemoveTree(base + "-target");
    }
}

// The user's key at the first candidate, found by a process of the user.
key_t FirstKeyOf(uid_t user, const std::string& keyName, int project)
{
    key_t* key = SharedAnonymous<key_t>();
    AsUser(user, [&] {
        *key = UserKey(keyName, project, 0);
        return 0;
    });
    const key_t k = *key;
    FreeShared(key);
    return k;
}

TEST(UserKeys, SegmentsAndSemaphoresOfOthersAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    const struct {
        const char* name;
        bool semaphore;
        bool ownedByOther;
        int mode;
    } cases[] = {
        {"segment of another user", false, true, 0600},
        {"segment of the user open to all", false, false, 0666},
        {"semaphore set of another user", true, true, 0600},
        {"semaphore set of the user open to all", true, false, 0666},
    };
    for (const auto& c : cases) {
        const uid_t user = TestUid(2), other = TestUid(3);
        RemoveTree(DirectoryOf(user));
        const std::string name = UniqueName("qor planted ");
        const key_t key = FirstKeyOf(user, c.semaphore ? SemaphoreKeyName(name) : name,
                                     c.semaphore ? kSemaphoreProjectId : kProjectId);
        const uid_t owner = c.ownedByOther ? other : user;
        const int planted = c.semaphore ? semget(key, 3, IPC_CREAT | IPC_EXCL | 0600)
                                        : shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(planted, 0) << c.name;
        struct semid_ds semDs = {};
        struct shmid_ds shmDs = {};
        for (struct ipc_perm* perm : {&semDs.sem_perm, &shmDs.shm_perm}) {
            perm->uid = perm->gid = owner;
            perm->mode = c.mode;
        }
        ASSERT_EQ(c.semaphore ? semctl(planted, 0, IPC_SET, &semDs) : shmctl(planted, IPC_SET, &shmDs), 0) << c.name;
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
                if (!created)
                    return 5;
                void* p = OSServices::SharedMemoryAddress(id);
                std::memset(p, 1, 4096);
                OSServices::SharedMemoryAddressRelease(p);
                OSServices::SharedMemoryRelease(id);
            }
            return id == planted ? 6 : 0;
        });
        EXPECT_EQ(rc, 0) << c.name;
        c.semaphore ? semctl(planted, 0, IPC_RMID) : shmctl(planted, IPC_RMID, nullptr);
        RemoveTree(DirectoryOf(user));
    }
}

}  // namespace
