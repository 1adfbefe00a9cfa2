// Processes of one reader: the token shared area they share, and one card kept in an image file both use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/shm.h>

#include <fstream>
#include <set>

#include "tests/support/TimeLimit.h"
#include "tests/support/TokenDouble.h"

namespace TestSupport {
namespace {

using namespace std::chrono_literals;

bool SegmentExists(int id)
{
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0;
}

// The child attaches the segment, finds it set up (not zeroed again) and writes its change under the area's lock,
// a named one (the platform's named locks hold across processes); the last to leave removes the segment.
TEST(SharedArea, TwoProcessesShareOneSegmentSetUpOnce)
{
    const std::string reader = UniqueName("TokKit fork");
    int id = -1;
    {
        CFSSharedMemory parent(reader, storage::kSharedAreaTag);
        ASSERT_NE(nullptr, parent.Area());
        id = parent.SegmentId();
        EXPECT_EQ(storage::kSharedAreaVersion, parent.Area()->m_version);
        parent.Area()->m_cacheCounter = 0x00090009;
        parent.Area()->m_cacheCounterValid = 1;
        EXPECT_EQ(0, InChildWithin(10s, [&reader] {
                      CFSSharedMemory child(reader, storage::kSharedAreaTag);
                      CFSTokenSharedMemory* area = child.Area();
                      if (!child.IsNamed() || area->m_version != storage::kSharedAreaVersion ||
                          area->m_cacheCounterValid != 1 || area->m_cacheCounter != 0x00090009)
                          return 2;
                      CLocker hold(child);
                      area->m_pinFreshness = 0x33;
                      area->m_pinFreshnessValid = 1;
                      return 0;
                  }));
        EXPECT_EQ(1, parent.Area()->m_pinFreshnessValid);
        EXPECT_EQ(0x33, parent.Area()->m_pinFreshness);
        EXPECT_TRUE(SegmentExists(id));
    }
    EXPECT_FALSE(SegmentExists(id));
    CFSSharedMemory again(reader, storage::kSharedAreaTag);
    EXPECT_EQ(0, again.Area()->m_cacheCounterValid);
}

constexpr unsigned short kWatched = 0x0670;

class TwoProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsigned long counter = 0;
        kit.token->ReadCacheCounter(counter, true);
        const auto object = LabelledObject(*kit.token, "watched", 0, counter);
        kit.PutFile(IObjectId::ScopePublic, kWatched, ImageOf(*kit.token, *object, kWatched));
        watched = NewObject(IFileSystem::DataObject, kit.token.get());
        BaseObjectId id(kWatched, IObjectId::ScopePublic, "");
        kit.token->InitializeObject(watched.get(), IFileSystem::DataObject, id, nullptr, false);
        kit.token->CheckAndUpdateObjectFromToken(watched.get(), false);
        ASSERT_EQ(Text("watched"), ValueOf(*watched, CKA_LABEL));
    }
    void TearDown() override { std::remove(image.c_str()); }

    // Starts body in a child process with its own token over the card.
    pid_t StartChild(const std::function<int(TokenDouble&)>& body)
    {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        int code = 2;
        try {
            // The parent's image descriptor came with the fork; let go at
            // once, so that a lock the parent gives up by closing is given up.
            kit.card.detachImage();
            CardSim::Card card;
            card.useImage(image);
            TokenKit::Other other = kit.SecondToken(&card);
            code = body(*other);
        } catch (...) {
        }
        _exit(code);
    }

    std::string image = "/tmp/" + UniqueName("tokstore-card-");
    TokenKit kit{TokenKit::UserVerified(image)};
    std::unique_ptr<CPKCSObject> watched;
};

// The child writes the object again at a later counter: the parent's copy is
// dead. (Deleted or left alone: CounterFollow.WhatTheOtherUserWritesIsSeenAtTheNextTransaction.)
TEST_F(TwoProcessTest, ObjectChangedElsewhereBecomesInvalid)
{
    const auto rewrite = [](TokenDouble& t) {
        unsigned long counter = 0;
        t.ReadCacheCounter(counter, false);
        t.IncrementCacheCounter(counter);
        t.WriteCacheCounter(counter);
        const Bytes changed = ImageOf(t, *LabelledObject(t, "changed", 0, counter), kWatched);
        const FidInCNSPathDFFID file(CnsLayout::ScopeDir(2), kWatched);
        const auto n = static_cast<unsigned short>(changed.size());
        t.Api().DeleteFile(file);
        t.Api().CreateBinary(file, n, CEFAccessCondition(CnsLayout::EFAccess(2)));
        t.Api().UpdateBinary(file, 0, n, changed.data(), false);
        return 0;
    };
    ASSERT_EQ(0, ExitStatusWithin(StartChild(rewrite), 60s));
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(watched.get()));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Rv([&] { kit.token->CheckAndUpdateObjectFromToken(watched.get(), false); }));
    EXPECT_FALSE(watched->IsValid());
}

// Both processes reserve data-object ids in turn, each reservation and its
// file made under one lock, as the card transaction keeps them apart.
TEST_F(TwoProcessTest, ReservationsOfBothProcessesNeverMeet)
{
    const std::string lockPath = "/tmp/" + UniqueName("tokstore-lock-");
    const std::string idsPath = "/tmp/" + UniqueName("tokstore-ids-");
    auto reserveSome = [&](TokenDouble& t) {
        const int lock = open(lockPath.c_str(), O_CREAT | O_RDWR, 0600);
        int rc = lock < 0 ? 3 : 0;
        for (int i = 0; i < 12 && rc == 0; ++i) {
            flock(lock, LOCK_EX);
            unsigned long counter = 0;
            IObjectId* id = t.Admin(IFileSystem::DataObject)
                                .BeginCreateNoLocks(IObjectId::ScopePublic, nullptr, nullptr, false, 0, counter, false);
            if (id == nullptr) {
                rc = 4;
            } else {
                const unsigned short value = static_cast<BaseObjectId*>(id)->GetId();
                t.Api().CreateBinary(FidInCNSPathDFFID(CnsLayout::ScopeDir(2), value), 16,
                                     CEFAccessCondition(CnsLayout::EFAccess(2)));
                std::ofstream(idsPath, std::ios::app) << value << std::endl;
            }
            flock(lock, LOCK_UN);
            usleep(1000);
        }
        close(lock);
        return rc;
    };
    const pid_t pid = StartChild(reserveSome);
    EXPECT_EQ(0, reserveSome(*kit.token));
    EXPECT_EQ(0, ExitStatusWithin(pid, 60s));
    std::set<unsigned> ids;
    unsigned count = 0, value = 0;
    for (std::ifstream in(idsPath); in >> value; ++count)
        EXPECT_TRUE(ids.insert(value).second) << "id 0x" << std::hex << value << " handed out twice";
    EXPECT_EQ(24u, count);
    std::remove(lockPath.c_str());
    std::remove(idsPath.c_str());
}

}  // namespace
}  // namespace TestSupport
