#include <gtest/gtest.h>

#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "PlatformTestUtil.h"
#include "platform/IpcKey.h"
#include "platform/OSServices.h"
#include "platform/ckExcept.h"

using namespace platform_test;

namespace {

std::string KeyFileOf(const std::string& name)
{
    return qor_platform_detail::KeyFile(name);
}

// Four processes change one counter in shared memory: no change is lost.
TEST(FetchAndIncrement, CountsEveryChangeOfEveryProcess)
{
    const int rounds = 250;
    long* counter = SharedAnonymous<long>();
    ASSERT_NE(counter, nullptr);
    std::vector<pid_t> pids(4);
    for (pid_t& pid : pids) {
        pid = Spawn([&] {
            for (int r = 0; r < rounds; ++r)
                OSServices::FetchAndIncrement(counter);
            return 0;
        });
    }
    for (pid_t pid : pids)
        EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(*counter, static_cast<long>(pids.size()) * rounds);
    EXPECT_EQ(OSServices::FetchAndIncrement(counter), *counter) << "answers the new value";
    EXPECT_EQ(OSServices::FetchAndDecrement(counter), static_cast<long>(pids.size()) * rounds);
    FreeShared(counter);
    EXPECT_THROW(OSServices::FetchAndIncrement(nullptr), ckeGeneralError);
    EXPECT_THROW(OSServices::FetchAndDecrement(nullptr), ckeGeneralError);
}

// A segment left behind by processes that are gone (nobody attached) is
// taken as new, and made again when it is smaller than asked; one still in
// use is opened as it is, and refused when too small.
TEST(SharedMemory, LeftoverSegmentIsMadeAgain)
{
    const struct { unsigned long leftover; bool attached; unsigned long asked; bool created; bool sameId; bool fails; } cases[] = {
        {4096, false, 4096, true, true, false},
        {4096, false, 2048, true, true, false},
        {1024, false, 4096, true, false, false},
        {4096, true, 4096, false, true, false},
        {1024, true, 4096, false, false, true},
    };
    for (const auto& c : cases) {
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
            EXPECT_EQ(created, c.created) << "leftover " << c.leftover << " asked " << c.asked;
            EXPECT_EQ(id == old, c.sameId) << "leftover " << c.leftover << " asked " << c.asked;
            struct shmid_ds ds;
            ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
            EXPECT_GE(ds.shm_segsz, c.asked);
        }
        if (attachment != nullptr)
            OSServices::SharedMemoryAddressRelease(attachment);
        shmctl(old, IPC_RMID, nullptr);
        if (id >= 0 && id != old)
            shmctl(id, IPC_RMID, nullptr);
        unlink(KeyFileOf(name).c_str());
    }
}

}  // namespace
