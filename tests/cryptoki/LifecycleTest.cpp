// C_Initialize / C_Finalize argument rules, C_GetInfo, and a process forked after C_Initialize.
#include "CryptokiFixture.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cryptoki/handles/SuperCollection.h"
#include "objects/PKCSObject.h"
#include "platform/Logger.h"

namespace CryptokiTest {
namespace {

CK_RV CreateMutexStub(CK_VOID_PTR_PTR) { return CKR_OK; }
CK_RV MutexStub(CK_VOID_PTR) { return CKR_OK; }

// callbacks: the mutex callbacks given (none, only CreateMutex, or all four)
struct InitCase { const char* name; int callbacks; CK_FLAGS flags; bool reserved; CK_RV expected; };

class InitializeArgs : public Uninitialized, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitializeArgs, Rules)
{
    const InitCase& c = GetParam();
    int dummy = 0;
    CK_C_INITIALIZE_ARGS args = {c.callbacks > 0 ? CreateMutexStub : nullptr, c.callbacks > 1 ? MutexStub : nullptr,
                                 c.callbacks > 1 ? MutexStub : nullptr, c.callbacks > 1 ? MutexStub : nullptr,
                                 c.flags, c.reserved ? &dummy : nullptr};
    EXPECT_EQ(p11->C_Initialize(&args), c.expected);
    // A refused initialisation leaves the module uninitialised.
    CK_INFO info;
    EXPECT_EQ(p11->C_GetInfo(&info), c.expected == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED);
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, InitializeArgs,
    ::testing::Values(InitCase{"NoCallbacks", 0, 0, false, CKR_OK},
                      InitCase{"OsLockingOnly", 0, CKF_OS_LOCKING_OK, false, CKR_OK},
                      InitCase{"CallbacksWithOsLocking", 4, CKF_OS_LOCKING_OK, false, CKR_OK},
                      InitCase{"CallbacksWithoutOsLocking", 4, 0, false, CKR_CANT_LOCK},
                      InitCase{"SomeCallbacksOnly", 1, CKF_OS_LOCKING_OK, false, CKR_ARGUMENTS_BAD},
                      InitCase{"ReservedSet", 0, 0, true, CKR_ARGUMENTS_BAD},
                      // Set by common clients; the module still runs its listeners.
                      InitCase{"ThreadsFlagAccepted", 0,
                               CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK, false, CKR_OK}),
    TestSupport::RowName());

TEST_F(Uninitialized, InitializeFinalizeCycle)
{
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        // The global objects live from initialise to finalise.
        EXPECT_TRUE(IPKCSObject::ms_valueSet && CSuperCollection::ms_pCollections && g_logger);
        EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
        EXPECT_EQ(p11->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
        CK_INFO info;
        ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
        EXPECT_EQ(info.cryptokiVersion.major * 100 + info.cryptokiVersion.minor, 220);
        EXPECT_EQ(info.flags, 0u);
        // Blank padded, never NUL terminated.
        EXPECT_EQ(info.manufacturerID[sizeof info.manufacturerID - 1], ' ');
        EXPECT_EQ(info.libraryDescription[sizeof info.libraryDescription - 1], ' ');
        int dummy = 0;
        EXPECT_EQ(p11->C_Finalize(&dummy), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        EXPECT_TRUE(!IPKCSObject::ms_valueSet && !CSuperCollection::ms_pCollections && !g_logger);
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
}

// A child forked after C_Initialize starts uninitialised and initialises on its own; the parent's module goes on.
TEST_F(Initialized, ForkedChildInitialisesOnItsOwn)
{
    const int rc = InChildWithin(std::chrono::seconds(10), [this] {
        CK_INFO info;
        CK_ULONG count = 0;
        const bool fresh = p11->C_GetInfo(&info) == CKR_CRYPTOKI_NOT_INITIALIZED &&
                           p11->C_Finalize(nullptr) == CKR_CRYPTOKI_NOT_INITIALIZED;
        const bool own = p11->C_Initialize(nullptr) == CKR_OK &&
                         p11->C_GetSlotList(CK_FALSE, nullptr, &count) == CKR_OK && count == 2;
        return !fresh ? 1 : !own ? 3 : p11->C_Finalize(nullptr) == CKR_OK ? 0 : 5;
    });
    EXPECT_EQ(rc, 0);
    // The parent's module and listener still follow its reader.
    readers.a().removeCard();
    CK_SLOT_INFO info;
    EXPECT_TRUE(Eventually([&] { return p11->C_GetSlotInfo(0, &info) == CKR_OK && !(info.flags & CKF_TOKEN_PRESENT); }))
        << "the card's removal";
}

// Forks over and over while the listeners are busy following card events. A child that inherited a lock a listener held
// inside the allocator would hang at its first allocation and be killed at its time limit.
TEST_F(Initialized, ForksWhileListenersWork)
{
    // The test's own thread changes the card, never during a fork (after its first change: its start-up allocates, and
    // a fork then would leave the child an allocator lock no thread of its own holds).
    std::mutex changing;
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::thread changer([&] {
        bool present = true;
        while (!done) {
            {
                std::lock_guard<std::mutex> hold(changing);
                present ? readers.a().removeCard() : readers.a().insertCard();
                present = !present, ++changes;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> hold(changing);
        readers.a().insertCard();
    });
    EXPECT_TRUE(Eventually([&] { return changes.load() > 0; }));
    int failed = 0;
    for (int round = 0; round < 100 && failed == 0; ++round) {
        std::unique_lock<std::mutex> hold(changing);
        const int rc = InChildWithin(std::chrono::seconds(10), [this, round] {
            std::vector<std::string> blocks(64, std::string(200, 'x'));
            if (round % 10 != 0) return blocks.size() == 64 ? 0 : 1;
            CK_ULONG count = 0;
            if (p11->C_Initialize(nullptr) != CKR_OK || p11->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK)
                return 2;
            return p11->C_Finalize(nullptr) == CKR_OK && count == 2 ? 0 : 3;
        });
        EXPECT_EQ(rc, 0) << "round " << round;
        failed += rc != 0;
    }
    done = true;
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(10), [&] { changer.join(); }));
    // The listeners still follow the reader after all those forks.
    CK_SLOT_INFO info;
    EXPECT_TRUE(Eventually([&] { return p11->C_GetSlotInfo(0, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT); }));
}

}  // namespace
}  // namespace CryptokiTest
