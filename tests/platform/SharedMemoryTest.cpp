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

// The primitives the reader segment is built on; two processes sharing it
// are the segment's own tests. A second creation opens the same segment,
// attachments are counted, and a segment made again starts zeroed.
TEST(SharedMemory, SeenAcrossProcessesAndRemovedByTheLastOneOut)
{
    const std::string name = UniqueName("qor shm test ");
    bool created = false;
    const int id = OSServices::SharedMemoryCreate(name.c_str(), 4096, created);
    EXPECT_TRUE(created);
    struct stat st;
    EXPECT_EQ(stat(KeyFileOf(name).c_str(), &st), 0) << "blanks become '_' in the key file";
    char* first = static_cast<char*>(OSServices::SharedMemoryAddress(id));
    std::strcpy(first, "written once");
    EXPECT_EQ(OSServices::SharedMemoryCreate(name.c_str(), 4096, created), id);
    EXPECT_FALSE(created);
    char* second = static_cast<char*>(OSServices::SharedMemoryAddress(id));
    EXPECT_STREQ(second, "written once");
    EXPECT_EQ(OSServices::SharedMemoryGetNumAttached(id), 2u);
    OSServices::SharedMemoryAddressRelease(first);
    EXPECT_EQ(OSServices::SharedMemoryGetNumAttached(id), 1u);
    OSServices::SharedMemoryAddressRelease(second);
    EXPECT_EQ(OSServices::SharedMemoryGetNumAttached(id), 0u);
    OSServices::SharedMemoryRelease(id);
    EXPECT_THROW(OSServices::SharedMemoryGetNumAttached(id), ckeGeneralError);
    EXPECT_THROW(OSServices::SharedMemoryRelease(id), ckeGeneralError);

    const int again = OSServices::SharedMemoryCreate(name.c_str(), 4096, created);
    EXPECT_TRUE(created);
    char* fresh = static_cast<char*>(OSServices::SharedMemoryAddress(again));
    EXPECT_EQ(fresh[0], 0) << "a new segment starts zeroed";
    OSServices::SharedMemoryAddressRelease(fresh);
    OSServices::SharedMemoryRelease(again);
    unlink(KeyFileOf(name).c_str());
}

TEST(FetchAndIncrement, CountsEveryChangeOfEveryProcess)
{
    const struct { int children; int rounds; } cases[] = {{1, 100}, {4, 250}};
    for (const auto& c : cases) {
        long* counter = SharedAnonymous<long>();
        ASSERT_NE(counter, nullptr);
        std::vector<pid_t> pids(c.children);
        for (int i = 0; i < c.children; ++i) {
            pids[i] = Spawn([&] {
                for (int r = 0; r < c.rounds; ++r)
                    OSServices::FetchAndIncrement(counter);
                return 0;
            });
        }
        for (pid_t pid : pids)
            EXPECT_EQ(WaitChild(pid), 0);
        EXPECT_EQ(*counter, static_cast<long>(c.children) * c.rounds);
        EXPECT_EQ(OSServices::FetchAndIncrement(counter), *counter) << "answers the new value";
        EXPECT_EQ(OSServices::FetchAndDecrement(counter), static_cast<long>(c.children) * c.rounds);
        FreeShared(counter);
    }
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
