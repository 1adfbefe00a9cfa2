// Two processes on one card: the card kept in an image file both use, and
// the reader's token shared area between them. A child process changes,
// deletes or leaves alone an object the parent has loaded; the parent's
// next check finds it invalid or merely behind and reloaded. Reservations
// made by both processes in turn never meet. Children are waited for with a
// time limit and killed when they exceed it.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "tests/support/TokenDouble.h"
#include "tests/support/TimeLimit.h"

namespace TestSupport {
namespace {

constexpr unsigned short kWatched = 0x0670;
constexpr unsigned short kOther = 0x0671;

std::string TempPath(const char* what)
{
    return "/tmp/" + UniqueName(what);
}

// Starts body in a child process with its own token over the shared card.
pid_t StartChild(TokenKit& kit, const std::string& image, const std::function<int(TokenDouble&)>& body)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    int code = 1;
    try {
        // The parent's card image descriptor came along with the fork; it is
        // let go at once, so that a lock the parent gives up by closing its
        // copy is really given up.
        kit.card.detachImage();
        CardSim::Card card;
        card.useImage(image);
        TokenKit::Other other = kit.SecondToken(&card);
        code = body(*other);
    } catch (...) {
        code = 2;
    }
    _exit(code);
}

// The child's exit code; -1 when it had to be killed at the time limit.
int WaitChild(pid_t pid)
{
    return TestSupport::ExitStatusWithin(pid, std::chrono::seconds(60));
}

int InChild(TokenKit& kit, const std::string& image, const std::function<int(TokenDouble&)>& body)
{
    return WaitChild(StartChild(kit, image, body));
}

// What a writer does after changing the card: the counter moves on.
unsigned long AdvanceCounter(TokenDouble& token)
{
    unsigned long counter = 0;
    token.ReadCacheCounter(counter, false);
    token.IncrementCacheCounter(counter);
    token.WriteCacheCounter(counter);
    return counter;
}

class TwoProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsigned long counter = 0;
        kit.token->ReadCacheCounter(counter, true);
        kit.PutFile(IObjectId::ScopePublic, kWatched, ImageOf(*kit.token, *LabelledObject(*kit.token, "watched", 0, counter), kWatched));
        kit.PutFile(IObjectId::ScopePublic, kOther, ImageOf(*kit.token, *LabelledObject(*kit.token, "other", 0, counter), kOther));
        watched = NewObject(IFileSystem::DataObject, kit.token.get());
        BaseObjectId id(kWatched, IObjectId::ScopePublic, "");
        kit.token->InitializeObject(watched.get(), IFileSystem::DataObject, id, nullptr, false);
        kit.token->CheckAndUpdateObjectFromToken(watched.get(), false);
        ASSERT_EQ(Text("watched"), ValueOf(*watched, CKA_LABEL));
    }
    void TearDown() override { std::remove(image.c_str()); }

    std::string image = TempPath("tokstore-card-");
    TokenKit kit{TokenKit::UserVerified(image)};
    std::unique_ptr<CPKCSObject> watched;
};

TEST_F(TwoProcessTest, ObjectChangedElsewhereBecomesInvalid)
{
    ASSERT_EQ(0, InChild(kit, image, [](TokenDouble& t) {
                  const unsigned long counter = AdvanceCounter(t);
                  const Bytes changed = ImageOf(t, *LabelledObject(t, "changed", 0, counter), kWatched);
                  const FidInCNSPathDFFID file(CnsLayout::ScopeDir(2), kWatched);
                  t.Api().DeleteFile(file);
                  t.Api().CreateBinary(file, static_cast<unsigned short>(changed.size()),
                                       CEFAccessCondition(CnsLayout::EFAccess(2)));
                  t.Api().UpdateBinary(file, 0, static_cast<unsigned short>(changed.size()), changed.data(), false);
                  return 0;
              }));
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(watched.get()));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Rv([&] { kit.token->CheckAndUpdateObjectFromToken(watched.get(), false); }));
    EXPECT_FALSE(watched->IsValid());
}

TEST_F(TwoProcessTest, ObjectDeletedElsewhereBecomesInvalid)
{
    ASSERT_EQ(0, InChild(kit, image, [](TokenDouble& t) {
                  BaseObjectId id(kWatched, IObjectId::ScopePublic, "");
                  unsigned long counter = 0;
                  t.Admin(IFileSystem::DataObject).BeginRemoveNoLocks(IObjectId::ScopePublic, nullptr, id, counter);
                  t.Api().DeleteFile(FidInCNSPathDFFID(CnsLayout::ScopeDir(2), kWatched));
                  return 0;
              }));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Rv([&] { kit.token->ShouldObjectBeUpdatedFromToken(watched.get()); }));
    EXPECT_FALSE(watched->IsValid());
}

TEST_F(TwoProcessTest, ObjectLeftAloneIsReloadedAndStaysValid)
{
    unsigned long moved = 0;
    ASSERT_EQ(0, InChild(kit, image, [](TokenDouble& t) {
                  AdvanceCounter(t);  // somebody changed something else
                  return 0;
              }));
    kit.token->ReadCacheCounter(moved, false);
    kit.card.resetCounters();
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(watched.get()));
    kit.token->CheckAndUpdateObjectFromToken(watched.get(), false);
    EXPECT_TRUE(watched->IsValid());
    EXPECT_EQ(1u, kit.Reads(IObjectId::ScopePublic, kWatched));
    const auto* version = dynamic_cast<const BaseObjectVersionData*>(watched->GetVersionData());
    ASSERT_NE(nullptr, version);
    EXPECT_EQ(moved, version->GetUpdateCacheCounter());
    EXPECT_FALSE(kit.token->ShouldObjectBeUpdatedFromToken(watched.get()));
}

// Both processes reserve data-object ids in turn, each reservation and its
// file made under one lock, as the card transaction keeps them apart.
TEST_F(TwoProcessTest, ReservationsOfBothProcessesNeverMeet)
{
    const std::string lockPath = TempPath("tokstore-lock-");
    const std::string idsPath = TempPath("tokstore-ids-");
    auto reserveSome = [&](TokenDouble& t) {
        const int lock = open(lockPath.c_str(), O_CREAT | O_RDWR, 0600);
        FILE* out = std::fopen(idsPath.c_str(), "a");
        if (lock < 0 || out == nullptr)
            return 3;
        for (int i = 0; i < 12; ++i) {
            flock(lock, LOCK_EX);
            unsigned long counter = 0;
            IObjectId* id = t.Admin(IFileSystem::DataObject)
                                .BeginCreateNoLocks(IObjectId::ScopePublic, nullptr, nullptr, false, 0, counter, false);
            int rc = 0;
            if (id == nullptr) {
                rc = 4;
            } else {
                const unsigned short value = static_cast<BaseObjectId*>(id)->GetId();
                t.Api().CreateBinary(FidInCNSPathDFFID(CnsLayout::ScopeDir(2), value), 16,
                                     CEFAccessCondition(CnsLayout::EFAccess(2)));
                std::fprintf(out, "%u\n", value);
                std::fflush(out);
            }
            flock(lock, LOCK_UN);
            if (rc != 0)
                return rc;
            usleep(1000);
        }
        std::fclose(out);
        close(lock);
        return 0;
    };
    const pid_t pid = StartChild(kit, image, reserveSome);
    EXPECT_EQ(0, reserveSome(*kit.token));
    EXPECT_EQ(0, WaitChild(pid));

    std::set<unsigned> ids;
    unsigned count = 0;
    FILE* in = std::fopen(idsPath.c_str(), "r");
    ASSERT_NE(nullptr, in);
    unsigned value = 0;
    while (std::fscanf(in, "%u", &value) == 1) {
        ++count;
        EXPECT_TRUE(ids.insert(value).second) << "id 0x" << std::hex << value << " handed out twice";
    }
    std::fclose(in);
    EXPECT_EQ(24u, count);
    std::remove(lockPath.c_str());
    std::remove(idsPath.c_str());
}

}  // namespace
}  // namespace TestSupport
