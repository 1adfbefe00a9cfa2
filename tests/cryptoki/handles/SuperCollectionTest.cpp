// Handle resolution through the registry: references, invalid handles,
// destroyers waiting for readers, and removal while a resolution waits.
#include <gtest/gtest.h>

#include <thread>

#include "tests/cryptoki/handles/HandleTestSupport.h"
#include "tests/support/TestToken.h"

namespace handletest {
namespace {

using TestSupport::CanTakeWithin;
// Bounds waits the test expects to time out. It is kept short because every such wait adds its
// full length to the run.
constexpr auto kShort = std::chrono::milliseconds(100);
// Bounds waits that must succeed. It is generous so that a slow machine does not turn a pass into
// a failure.
constexpr auto kLong = std::chrono::milliseconds(10000);

// Registers m_c with the registry for each test and unregisters it afterwards, so each test starts
// with exactly one registered collection.
class SuperCollectionTest : public ::testing::Test {
protected:
    void SetUp() override { CSuperCollection::AddHandleCollection(m_c); }
    void TearDown() override { CSuperCollection::RemoveHandleCollection(m_c); }

    // Declared before m_c, so the registry exists before the collection is built and is deleted
    // only after m_c is destroyed, since members are destroyed in reverse order.
    RegistryScope m_registry;
    CHandleCollection m_c;
};

TEST_F(SuperCollectionTest, ResolvesWithReferenceAndReleases)
{
    Counted* e = new Counted;
    const CK_ULONG h = Add(m_c, e);
    // The resolution takes a shared hold on the owning collection, and that hold lasts until
    // ReleaseObject.
    CHandleObject* got = CSuperCollection::GetObjectByHandleWithRef(h);
    EXPECT_EQ(e, got);
    // The reference is a shared hold: other readers pass, a destroyer waits.
    EXPECT_TRUE(CanTakeWithin(m_c, false, kLong));
    // The exclusive take must still be blocked after kShort, because the reference taken above has
    // not been released yet.
    EXPECT_FALSE(CanTakeWithin(m_c, true, kShort));
    CSuperCollection::ReleaseObject(got);
    EXPECT_TRUE(TestSupport::LeftBehindTakersFinish(kLong));
    EXPECT_TRUE(CanTakeWithin(m_c, true, kLong));
    // After the release, the lock-free variant still finds the same element, so releasing drops
    // only the hold and not the element.
    EXPECT_EQ(e, CSuperCollection::GetObjectByHandleWithRefNoLocks(h));
}

TEST_F(SuperCollectionTest, InvalidHandlesTable)
{
    const CK_ULONG h = Add(m_c, new Counted);
    CHandleCollection unregistered;
    const CK_ULONG foreign = Add(unregistered, new Counted);
    // Each entry misses in a different way. The XOR with 3 shifted by kTagShift keeps the key of h
    // but changes its tag bits, and MakeHandle names a collection that was never registered.
    const CK_ULONG bad[] = {
        0,
        foreign,                                         // collection not registered
        h + 1,                                           // unknown key
        h ^ (3UL << CHandleObject::kTagShift),           // stale tag
        CHandleObject::MakeHandle(1, 0xFFF, 1),          // no such collection
    };
    for (CK_ULONG b : bad) {
        // Both variants must refuse each entry. The hex handle is printed on failure so the
        // failing row can be identified.
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::GetObjectByHandleWithRef(b); }))
            << std::hex << b;
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::GetObjectByHandleWithRefNoLocks(b); }));
    }
    // A failed resolution leaves no hold behind.
    EXPECT_TRUE(CanTakeWithin(m_c, true, kLong));
    // Releasing must refuse a null pointer and an object that never came out of a registered
    // collection.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([] { CSuperCollection::ReleaseObject(nullptr); }));
    Counted loose;
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::ReleaseObject(&loose); }));
}

TEST_F(SuperCollectionTest, DestroyedElementAnswersInvalid)
{
    const CK_ULONG h = Add(m_c, new Counted);
    {
        CExclusiveLocker hold(m_c);
        // The element is removed under the collection's exclusive lock, which is the lock the
        // NoLock call requires.
        m_c.RemoveAndDeleteElementNoLock(h);
    }
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::GetObjectByHandleWithRef(h); }));
}

TEST_F(SuperCollectionTest, RegistryRulesTable)
{
    // Registering the same collection a second time is refused with CKR_GENERAL_ERROR.
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CSuperCollection::AddHandleCollection(m_c); }));  // twice
    CHandleCollection other;
    CSuperCollection::RemoveHandleCollection(other);  // never registered: ignored
    const CK_ULONG h = Add(m_c, new Counted);
    // With the registry gone, resolving a handle answers invalid, while registering answers
    // CKR_GENERAL_ERROR.
    delete CSuperCollection::ms_pCollections;
    CSuperCollection::ms_pCollections = nullptr;
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::GetObjectByHandleWithRef(h); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CSuperCollection::AddHandleCollection(other); }));
    // Rebuilds the registry and registers m_c again, so TearDown and the registry's destructor
    // find the state they expect.
    CSuperCollection::ms_pCollections = new CSuperCollection();
    CSuperCollection::AddHandleCollection(m_c);
}

TEST_F(SuperCollectionTest, TypedReferenceRefusesOtherKinds)
{
    const CK_ULONG counted = Add(m_c, new Counted);
    const CK_ULONG other = Add(m_c, new Other);
    // The typed reference refuses both an element of the wrong class and an unknown handle. It
    // uses the error its second template argument names, not CKR_OBJECT_HANDLE_INVALID.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID,
              CodeOf([&] { CHandleRef<Counted, ckeSessionHandleInvalid> ref(other); }));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID,
              CodeOf([&] { CHandleRef<Counted, ckeSessionHandleInvalid> ref(counted + 7); }));
    // A typed reference whose construction threw leaves no shared hold behind.
    EXPECT_TRUE(CanTakeWithin(m_c, true, kLong));
    {
        CHandleRef<Counted, ckeSessionHandleInvalid> ref(counted);
        EXPECT_EQ(counted, ref->GetHandle());
        // While the reference is alive, a destroyer is blocked; leaving the scope releases the
        // hold.
        EXPECT_FALSE(CanTakeWithin(m_c, true, kShort));
    }
    EXPECT_TRUE(TestSupport::LeftBehindTakersFinish(kLong));
    EXPECT_TRUE(CanTakeWithin(m_c, true, kLong));
}

// Two readers hold one element together; a destroyer waits for both, and
// afterwards the handle answers invalid.
TEST_F(SuperCollectionTest, DestroyWaitsForEveryReader)
{
    std::atomic<int> deleted{0};
    // Every deletion of the element increments deleted. This shows when destruction happens and
    // that it happens only once.
    const CK_ULONG h = Add(m_c, new Counted(&deleted));
    std::promise<void> bothHeld[2], letGo[2];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] {
            CHandleObject* o = CSuperCollection::GetObjectByHandleWithRef(h);
            bothHeld[i].set_value();
            letGo[i].get_future().wait();
            CSuperCollection::ReleaseObject(o);
        });
    }
    // Each reader signals only after its resolution returned, so both shared holds exist before
    // the destroyer starts.
    for (auto& p : bothHeld)
        ASSERT_EQ(std::future_status::ready, p.get_future().wait_for(kDeadline));
    auto destroyer = std::async(std::launch::async, [&] {
        CExclusiveLocker hold(m_c);
        m_c.RemoveAndDeleteElementNoLock(h);
    });
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(kShort));
    letGo[0].set_value();
    // With one reader still holding the element, the destroyer keeps waiting and the element is
    // not yet deleted.
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(kShort));
    EXPECT_EQ(0, deleted.load());
    letGo[1].set_value();
    // The second release lets the destroyer run, and then deleted reaches exactly 1.
    ASSERT_EQ(std::future_status::ready, destroyer.wait_for(kDeadline));
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(1, deleted.load());
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::GetObjectByHandleWithRef(h); }));
}

// A resolution waiting for a collection that is then taken out of the
// registry fails cleanly, and the removal waits for it.
TEST_F(SuperCollectionTest, RemovalDuringResolutionFailsIt)
{
    CHandleCollection doomed;
    // doomed is registered here and unregistered by the remover below, so TearDown only has to
    // handle m_c.
    CSuperCollection::AddHandleCollection(doomed);
    const CK_ULONG h = Add(doomed, new Counted);
    // The test thread holds doomed exclusively, so the resolver stays blocked until the Release
    // below.
    doomed.GetExclusive();
    auto resolver = std::async(std::launch::async, [&] {
        return CodeOf([&] {
            CHandleObject* o = CSuperCollection::GetObjectByHandleWithRef(h);
            CSuperCollection::ReleaseObject(o);
        });
    });
    EXPECT_EQ(std::future_status::timeout, resolver.wait_for(kShort));
    // The remover also stays blocked, because it waits for the resolver, which is still waiting on
    // the collection.
    auto remover = std::async(std::launch::async, [&] { CSuperCollection::RemoveHandleCollection(doomed); });
    EXPECT_EQ(std::future_status::timeout, remover.wait_for(kShort));
    // Once released, the resolver is expected to find its collection taken out of the registry and
    // fail with CKR_OBJECT_HANDLE_INVALID. The remover then finishes.
    doomed.Release();
    ASSERT_EQ(std::future_status::ready, resolver.wait_for(kDeadline));
    ASSERT_EQ(std::future_status::ready, remover.wait_for(kDeadline));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, resolver.get());
    // The failed resolution took no hold, so doomed can be taken exclusively again.
    EXPECT_TRUE(CanTakeWithin(doomed, true, kLong));
}

}  // namespace
}  // namespace handletest
