// Handle bits, the owning handle collection, the keyed container, and handle resolution through the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "cryptoki/handles/HandleCollection.h"
#include "cryptoki/handles/ObjectCollection.h"
#include "cryptoki/handles/SuperCollection.h"
#include "tests/support/CodeOf.h"
#include "tests/support/Scopes.h"
#include "tests/support/TestToken.h"

namespace handletest {
namespace {

using TestSupport::CanTakeWithin;
using TestSupport::CodeOf;
// kShort is used to confirm that a thread is still blocked. kDeadline is a generous limit for
// things expected to finish.
constexpr auto kShort = std::chrono::milliseconds(100);
constexpr auto kDeadline = std::chrono::seconds(10);

// An element that counts its own destruction.
struct Counted : CHandleObject {
    // deleted is optional. When it is given, the destructor increments it, so tests count exactly
    // how many elements the collection freed. tag marks each element for checks on iteration
    // order.
    explicit Counted(std::atomic<int>* deleted = nullptr, int tag = 0) : deleted(deleted), tag(tag) {}
    ~Counted() override { if (deleted) ++*deleted; }
    std::atomic<int>* deleted;
    int tag;
};
// This assumes that every element in these tests is a Counted.
int TagOf(CHandleObject* o) { return static_cast<Counted*>(o)->tag; }

// The NoLock methods expect the caller to hold the lock, so Add takes it exclusively and then
// hands the raw pointer's ownership to the collection.
CK_ULONG Add(CHandleCollection& c, CHandleObject* o)
{
    CExclusiveLocker hold(c);
    return c.AddHandleElementNoLock(std::unique_ptr<CHandleObject>(o));
}

// Handles carry tag, collection id and key; the collection walks its elements in key order.
TEST(HandleCollection, AddGivesHandleWithTagIdAndKey)
{
    CHandleCollection c;
    Counted* a = new Counted(nullptr, 10);
    // Keys start at 1 and rise by one for each add, so a gets key 1 and the next element key 2.
    const CK_ULONG ha = Add(c, a), hb = Add(c, new Counted(nullptr, 20));
    Add(c, new Counted(nullptr, 30));
    EXPECT_TRUE(ha == a->GetHandle() && &c == a->Collection() && CHandleObject::Tag(ha) != 0);
    EXPECT_EQ(std::make_pair(CHandleObject::ElementKey(ha), CHandleObject::ElementKey(hb)), std::make_pair(1UL, 2UL));
    EXPECT_EQ(c.Id(), CHandleObject::CollectionId(ha));
    // MakeHandle is the inverse of Tag, CollectionId and ElementKey: rebuilding from a's parts
    // gives back ha.
    EXPECT_EQ(CHandleObject::MakeHandle(CHandleObject::Tag(ha), c.Id(), 1), ha);
    EXPECT_EQ(3UL, c.Size());
    std::vector<int> seen;
    c.ForEach([&](CHandleObject* o) { seen.push_back(TagOf(o)); });
    c.ForEach_NoLock([&](CHandleObject* o) { seen.push_back(TagOf(o)); });
    EXPECT_EQ((std::vector<int>{10, 20, 30, 10, 20, 30}), seen);
    EXPECT_EQ(hb, c.FindIf([](CHandleObject* o) { return TagOf(o) >= 20; }));
    // FindIf returns the handle of the first match in key order (tag 20 for >=20) and 0 when
    // nothing matches.
    EXPECT_EQ(0UL, c.FindIf([](CHandleObject*) { return false; }));
    CSharedLocker hold(c);
    // Handle 0 and key 4 (never added) give nullptr instead of throwing.
    EXPECT_EQ((std::vector<CHandleObject*>{c.GetElementNoLock(ha), c.GetElementNoLock(0), c.GetElementNoLock(ha + 3)}),
              (std::vector<CHandleObject*>{a, nullptr, nullptr}));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { c.AddHandleElementNoLock(nullptr); }));
    // Collection ids are unique among the live collections.
    std::set<CK_ULONG> ids = {c.Id()};
    // 200 collections are alive at once, and each id must be non-zero, no greater than 0xFFF and
    // distinct from all the others.
    std::vector<std::unique_ptr<CHandleCollection>> live(200);
    for (auto& other : live) {
        other = std::make_unique<CHandleCollection>();
        EXPECT_TRUE(other->Id() != 0 && other->Id() <= 0xFFFUL && ids.insert(other->Id()).second) << other->Id();
    }
}

TEST(HandleCollection, KeysNotReusedWhileLiveAndTagMovesOnWrap)
{
    CHandleCollection c;
    std::atomic<int> deleted{0};
    // key 1 stays alive for the whole test, so the wrap-around must skip it.
    const CK_ULONG first = Add(c, new Counted(&deleted));  // key 1 stays alive
    CK_ULONG last = 0;
    {
        CExclusiveLocker hold(c);
        // Cycle through every other key, deleting each at once.
        for (CK_ULONG k = 2; k <= 0xFFFF; ++k) {
            last = c.AddHandleElementNoLock(std::make_unique<Counted>(&deleted));
            c.RemoveAndDeleteElementNoLock(last);
        }
        EXPECT_EQ(0xFFFFUL, CHandleObject::ElementKey(last));
        // The counter wraps: key 1 is alive, so the next element gets key 2 under the next tag.
        const CK_ULONG next = c.AddHandleElementNoLock(std::make_unique<Counted>(&deleted));
        EXPECT_EQ(std::make_tuple(CHandleObject::ElementKey(next), CHandleObject::Tag(next)),
                  std::make_tuple(2UL, CHandleObject::Tag(first) + 1));
        // The old handle with key 2 names nothing, the new one its element.
        EXPECT_TRUE(!c.GetElementNoLock(CHandleObject::MakeHandle(CHandleObject::Tag(first), c.Id(), 2)) &&
                    c.GetElementNoLock(next) && c.GetElementNoLock(first));
    }
    // The loop deleted 0xFFFE elements. first and next are still alive here and are freed only
    // when c is destroyed.
    EXPECT_EQ(0xFFFE, deleted.load());
}

TEST(HandleCollection, FullCollectionRefusesAndDeletesTheNewcomer)
{
    CHandleCollection c;
    std::atomic<int> deleted{0};
    CExclusiveLocker hold(c);
    std::set<CK_ULONG> keys;
    // The loop fills every key from 1 to 0xFFFF.
    for (CK_ULONG k = 1; k <= 0xFFFF; ++k)
        keys.insert(CHandleObject::ElementKey(c.AddHandleElementNoLock(std::make_unique<Counted>())));
    EXPECT_EQ(0xFFFFu, keys.size());
    // A further add is refused with CKR_HOST_MEMORY, and the newcomer is destroyed (deleted
    // becomes 1), so a refused element does not leak.
    EXPECT_EQ(CKR_HOST_MEMORY, CodeOf([&] { c.AddHandleElementNoLock(std::make_unique<Counted>(&deleted)); }));
    EXPECT_EQ(1, deleted.load());
}

// Removal of the collection's own handles, conditional deletion, DeleteAndClear and the destructor free elements.
TEST(HandleCollection, ConditionalDeleteClearAndDestruction)
{
    std::atomic<int> deleted{0};
    auto owned = std::make_unique<CHandleCollection>();
    CHandleCollection& c = *owned;
    CHandleCollection other;
    // h is key 1 with tag 0, foreign belongs to another collection, and tags 1 to 6 follow in c.
    const CK_ULONG h = Add(c, new Counted(&deleted, 0)), foreign = Add(other, new Counted);
    for (int t = 1; t <= 6; ++t) Add(c, new Counted(&deleted, t));
    // The exclusive hold is taken by hand and lasts until Release, covering all the NoLock calls
    // in between.
    c.GetExclusive();
    // The handles tried are 0, a handle from another collection, an unknown key, and h with one
    // tag bit flipped.
    for (CK_ULONG bad : {0UL, foreign, h + 9, h ^ (1UL << CHandleObject::kTagShift)})
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { c.RemoveAndDeleteElementNoLock(bad); })) << std::hex << bad;
    c.RemoveAndDeleteElementNoLock(h);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { c.RemoveAndDeleteElementNoLock(h); }));
    // exchange reads the count and also resets it to 0, so the later totals count only the
    // deletions that follow.
    EXPECT_EQ(1, deleted.exchange(0));
    const auto gone = [&] { return std::make_pair(deleted.load(), c.Size()); };  // deleted, left
    // Of tags 1 to 6, the even ones 2, 4 and 6 are deleted, so the call returns 3 and tags 1, 3
    // and 5 remain.
    EXPECT_EQ(3UL, c.DeleteAndClearCondNoLock([](CHandleObject* o) { return TagOf(o) % 2 == 0; }));
    EXPECT_EQ(gone(), std::make_pair(3, 3UL));
    // A predicate that throws half-way: what it already took is deleted, the rest stays.
    int calls = 0;
    // The predicate throws on its second call. Tag 1 was already taken and is deleted (4 deleted
    // in all), and 2 elements stay. CodeOf maps the exception to CKR_GENERAL_ERROR.
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] {
                  c.DeleteAndClearCondNoLock([&](CHandleObject*) {
                      if (++calls == 2) throw ckeGeneralError();
                      return true;
                  });
              }));
    EXPECT_EQ(gone(), std::make_pair(4, 2UL));
    // The last two go, bringing the total to 6.
    c.DeleteAndClearNoLock();
    EXPECT_EQ(gone(), std::make_pair(6, 0UL));
    c.Release();
    // After Release, the locking DeleteAndClear frees the new element.
    Add(c, new Counted(&deleted)), c.DeleteAndClear();
    EXPECT_EQ(7, deleted.load());
    // Destroying the collection deletes the element it still holds.
    Add(c, new Counted(&deleted)), owned.reset();
    EXPECT_EQ(8, deleted.load());
}

TEST(HandleCollection, DestructionWaitsForHolders)
{
    auto c = std::make_unique<CHandleCollection>();
    CHandleCollection* raw = c.get();
    std::atomic<int> deleted{0};
    Add(*c, new Counted(&deleted));
    std::promise<void> held, letGo;
    // The holder keeps a shared hold until letGo and ends it with ReleaseReference.
    std::thread holder([&] { raw->GetShared(), held.set_value(), letGo.get_future().wait(), raw->ReleaseReference(); });
    held.get_future().wait();
    // Destruction runs on its own thread because it is expected to block while the shared hold is
    // kept.
    auto destroyed = std::async(std::launch::async, [&] { c.reset(); });
    EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(kShort));
    EXPECT_EQ(0, deleted.load());
    letGo.set_value();
    EXPECT_EQ(std::future_status::ready, destroyed.wait_for(kDeadline));
    holder.join();
    EXPECT_EQ(1, deleted.load());
}

TEST(ObjectCollection, KeyedContainerTable)
{
    // The container maps keys to raw pointers, here to ints on the stack.
    CObjectCollection<int> m;
    int a = 1, b = 2;
    m.AddElementByKey(5, &a), m.AddElementByKey(3, &b);
    // A second add for key 5 is refused.
    EXPECT_EQ(CKR_HOST_MEMORY, CodeOf([&] { m.AddElementByKey(5, &b); }));
    EXPECT_TRUE(m.GetElement(5) == &a && m.GetElement(4) == nullptr && m.begin()->first == 3);  // in key order
    // RemoveElement hands back the pointer once, and nullptr for a key already removed.
    EXPECT_EQ((std::vector<int*>{m.RemoveElement(3), m.RemoveElement(3)}), (std::vector<int*>{&b, nullptr}));
    EXPECT_EQ(1UL, m.Size());
    m.Clear();
    EXPECT_TRUE(m.Size() == 0 && a == 1);  // the container never frees what it points to
}

class SuperCollectionTest : public ::testing::Test {
protected:
    // Each test registers m_c and unregisters it in TearDown. m_registry is declared first, so it
    // is built before m_c and destroyed after it.
    void SetUp() override { CSuperCollection::AddHandleCollection(m_c); }
    void TearDown() override { CSuperCollection::RemoveHandleCollection(m_c); }

    TestSupport::RegistryScope m_registry;
    CHandleCollection m_c;
};

TEST_F(SuperCollectionTest, InvalidHandlesTable)
{
    const CK_ULONG h = Add(m_c, new Counted);
    CHandleCollection unregistered;
    const CK_ULONG foreign = Add(unregistered, new Counted);
    // Nothing, a collection not registered, an unknown key, a stale tag, no such collection.
    const CK_ULONG stale = h ^ (3UL << CHandleObject::kTagShift), none = CHandleObject::MakeHandle(1, 0xFFF, 1);
    for (CK_ULONG b : {0UL, foreign, h + 1, stale, none}) {
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::GetObjectByHandleWithRef(b); }))
            << std::hex << b;
        // The variant that takes no locks rejects the same handles.
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::GetObjectByHandleWithRefNoLocks(b); }));
    }
    // A failed resolution leaves no hold behind.
    EXPECT_TRUE(CanTakeWithin(m_c, true, kDeadline));
    // ReleaseObject refuses both null and an object that belongs to no collection.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([] { CSuperCollection::ReleaseObject(nullptr); }));
    Counted loose;
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::ReleaseObject(&loose); }));
}

TEST_F(SuperCollectionTest, RegistryRulesTable)
{
    // Registering the same collection a second time is refused.
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CSuperCollection::AddHandleCollection(m_c); }));  // twice
    CHandleCollection other;
    CSuperCollection::RemoveHandleCollection(other);  // never registered: ignored
    const CK_ULONG h = Add(m_c, new Counted);
    // With the registry deleted and its pointer null, a lookup reports an invalid handle and a
    // registration reports a general error. The registry is rebuilt and m_c re-added so that
    // TearDown still finds it.
    delete CSuperCollection::ms_pCollections;
    CSuperCollection::ms_pCollections = nullptr;
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::GetObjectByHandleWithRef(h); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CSuperCollection::AddHandleCollection(other); }));
    CSuperCollection::ms_pCollections = new CSuperCollection();
    CSuperCollection::AddHandleCollection(m_c);
}

// Two readers hold one element together; a destroyer waits for both, and then the handle answers invalid.
TEST_F(SuperCollectionTest, DestroyWaitsForEveryReader)
{
    std::atomic<int> deleted{0};
    const CK_ULONG h = Add(m_c, new Counted(&deleted));
    std::promise<void> bothHeld[2], letGo[2];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&, i] {
            // Each reader resolves h with a reference, and both hold it before the destroyer
            // starts.
            CHandleObject* o = CSuperCollection::GetObjectByHandleWithRef(h);
            bothHeld[i].set_value(), letGo[i].get_future().wait(), CSuperCollection::ReleaseObject(o);
        });
    for (auto& p : bothHeld) ASSERT_EQ(std::future_status::ready, p.get_future().wait_for(kDeadline));
    // The destroyer takes the exclusive lock and removes h. It must wait until both references
    // have been released.
    auto destroyer = std::async(std::launch::async, [&] { CExclusiveLocker hold(m_c); m_c.RemoveAndDeleteElementNoLock(h); });
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(kShort));
    letGo[0].set_value();
    // One reader has let go, but the other still holds the element, so nothing is deleted yet.
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(kShort));
    EXPECT_EQ(0, deleted.load());
    letGo[1].set_value();
    ASSERT_EQ(std::future_status::ready, destroyer.wait_for(kDeadline));
    for (auto& t : readers) t.join();
    EXPECT_EQ(1, deleted.load());
    // Once deleted, the handle resolves to nothing.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CSuperCollection::GetObjectByHandleWithRef(h); }));
}

// A resolution waiting for a collection then taken out of the registry fails cleanly; the removal waits for it.
TEST_F(SuperCollectionTest, RemovalDuringResolutionFailsIt)
{
    // doomed is registered alongside m_c and is removed during the test.
    CHandleCollection doomed;
    CSuperCollection::AddHandleCollection(doomed);
    const CK_ULONG h = Add(doomed, new Counted);
    // The exclusive hold makes the resolver block inside the lookup.
    doomed.GetExclusive();
    auto resolver = std::async(std::launch::async, [&] {
        return CodeOf([&] { CSuperCollection::ReleaseObject(CSuperCollection::GetObjectByHandleWithRef(h)); });
    });
    EXPECT_EQ(std::future_status::timeout, resolver.wait_for(kShort));
    // The removal must also wait, while the resolver is still blocked on doomed.
    auto remover = std::async(std::launch::async, [&] { CSuperCollection::RemoveHandleCollection(doomed); });
    EXPECT_EQ(std::future_status::timeout, remover.wait_for(kShort));
    // Releasing the hold lets both finish. The test expects the resolver to find doomed gone and
    // answer CKR_OBJECT_HANDLE_INVALID.
    doomed.Release();
    ASSERT_EQ(std::make_pair(resolver.wait_for(kDeadline), remover.wait_for(kDeadline)),
              std::make_pair(std::future_status::ready, std::future_status::ready));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, resolver.get());
    // Afterwards doomed can be taken, so the failed resolution left no hold on it.
    EXPECT_TRUE(CanTakeWithin(doomed, true, kDeadline));
}

}  // namespace
}  // namespace handletest
