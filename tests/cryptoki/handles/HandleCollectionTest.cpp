// Handle bits, the owning handle collection and the attribute-map container.
#include <gtest/gtest.h>

#include <set>

#include "cryptoki/handles/ObjectCollection.h"
#include "tests/cryptoki/handles/HandleTestSupport.h"

namespace handletest {
namespace {

struct BitsCase {
    CK_ULONG tag, id, key, handle;
};

TEST(HandleObject, BitsTable)
{
    const BitsCase cases[] = {
        {1, 1, 1, 0x10010001UL},
        {15, 0xFFF, 0xFFFF, 0xFFFFFFFFUL},
        {1, 0x123, 0x4567, 0x11234567UL},
        // Wider inputs are cut to their fields.
        {0x11, 0x1001, 0x10002, 0x10010002UL},
    };
    for (const BitsCase& c : cases) {
        const CK_ULONG h = CHandleObject::MakeHandle(c.tag, c.id, c.key);
        EXPECT_EQ(c.handle, h);
        EXPECT_EQ(c.tag & 0xF, CHandleObject::Tag(h));
        EXPECT_EQ(c.id & 0xFFF, CHandleObject::CollectionId(h));
        EXPECT_EQ(c.key & 0xFFFF, CHandleObject::ElementKey(h));
    }
    Counted fresh;
    EXPECT_EQ(0UL, fresh.GetHandle());
    EXPECT_EQ(nullptr, fresh.Collection());
}

TEST(HandleCollection, AddGivesHandleWithTagIdAndKey)
{
    CHandleCollection c;
    Counted* a = new Counted;
    Counted* b = new Counted;
    const CK_ULONG ha = Add(c, a), hb = Add(c, b);
    EXPECT_EQ(ha, a->GetHandle());
    EXPECT_EQ(&c, a->Collection());
    EXPECT_EQ(1UL, CHandleObject::ElementKey(ha));
    EXPECT_EQ(2UL, CHandleObject::ElementKey(hb));
    EXPECT_EQ(c.Id(), CHandleObject::CollectionId(ha));
    EXPECT_NE(0UL, CHandleObject::Tag(ha));
    EXPECT_EQ(2UL, c.Size());
    CSharedLocker hold(c);
    EXPECT_EQ(a, c.GetElementNoLock(ha));
    EXPECT_EQ(nullptr, c.GetElementNoLock(0));
    EXPECT_EQ(nullptr, c.GetElementNoLock(ha + 2));
}

TEST(HandleCollection, NullElementRefused)
{
    CHandleCollection c;
    CExclusiveLocker hold(c);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { c.AddHandleElementNoLock(nullptr); }));
}

TEST(HandleCollection, KeysNotReusedWhileLiveAndTagMovesOnWrap)
{
    CHandleCollection c;
    std::atomic<int> deleted{0};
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
        // The counter wraps: key 1 is alive, so the next element gets key 2
        // under the next tag.
        const CK_ULONG next = c.AddHandleElementNoLock(std::make_unique<Counted>(&deleted));
        EXPECT_EQ(2UL, CHandleObject::ElementKey(next));
        EXPECT_EQ(CHandleObject::Tag(first) + 1, CHandleObject::Tag(next));
        // The old handle with key 2 names nothing, the new one its element.
        EXPECT_EQ(nullptr, c.GetElementNoLock(CHandleObject::MakeHandle(CHandleObject::Tag(first), c.Id(), 2)));
        EXPECT_NE(nullptr, c.GetElementNoLock(next));
        EXPECT_NE(nullptr, c.GetElementNoLock(first));
    }
    EXPECT_EQ(0xFFFE, deleted.load());
}

TEST(HandleCollection, FullCollectionRefusesAndDeletesTheNewcomer)
{
    CHandleCollection c;
    std::atomic<int> deleted{0};
    CExclusiveLocker hold(c);
    std::set<CK_ULONG> keys;
    for (CK_ULONG k = 1; k <= 0xFFFF; ++k)
        keys.insert(CHandleObject::ElementKey(c.AddHandleElementNoLock(std::make_unique<Counted>())));
    EXPECT_EQ(0xFFFFu, keys.size());
    EXPECT_EQ(CKR_HOST_MEMORY, CodeOf([&] { c.AddHandleElementNoLock(std::make_unique<Counted>(&deleted)); }));
    EXPECT_EQ(1, deleted.load());
}

TEST(HandleCollection, RemoveAndDeleteTable)
{
    CHandleCollection c, other;
    std::atomic<int> deleted{0};
    const CK_ULONG h = Add(c, new Counted(&deleted));
    const CK_ULONG foreign = Add(other, new Counted);
    CExclusiveLocker hold(c);
    const CK_ULONG bad[] = {0, foreign, h + 1, h ^ (1UL << CHandleObject::kTagShift)};
    for (CK_ULONG b : bad)
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { c.RemoveAndDeleteElementNoLock(b); })) << std::hex << b;
    EXPECT_EQ(0, deleted.load());
    c.RemoveAndDeleteElementNoLock(h);
    EXPECT_EQ(1, deleted.load());
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { c.RemoveAndDeleteElementNoLock(h); }));
}

TEST(HandleCollection, WalksInKeyOrderAndFinds)
{
    CHandleCollection c;
    for (int t : {10, 20, 30})
        Add(c, new Counted(nullptr, t));
    std::vector<int> seen;
    c.ForEach([&](CHandleObject* o) { seen.push_back(static_cast<Counted*>(o)->Tag()); });
    EXPECT_EQ((std::vector<int>{10, 20, 30}), seen);
    seen.clear();
    c.ForEach_NoLock([&](CHandleObject* o) { seen.push_back(static_cast<Counted*>(o)->Tag()); });
    EXPECT_EQ(3u, seen.size());
    const CK_ULONG found = c.FindIf([](CHandleObject* o) { return static_cast<Counted*>(o)->Tag() >= 20; });
    EXPECT_EQ(2UL, CHandleObject::ElementKey(found));
    EXPECT_EQ(0UL, c.FindIf([](CHandleObject*) { return false; }));
}

TEST(HandleCollection, ConditionalDeleteAndClear)
{
    CHandleCollection c;
    std::atomic<int> deleted{0};
    for (int t = 1; t <= 6; ++t)
        Add(c, new Counted(&deleted, t));
    CExclusiveLocker hold(c);
    EXPECT_EQ(3UL, c.DeleteAndClearCondNoLock([](CHandleObject* o) { return static_cast<Counted*>(o)->Tag() % 2 == 0; }));
    EXPECT_EQ(3, deleted.load());
    EXPECT_EQ(3UL, c.Size());
    // A predicate that throws half-way: what it already took is deleted,
    // the rest stays.
    int calls = 0;
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] {
                  c.DeleteAndClearCondNoLock([&](CHandleObject*) {
                      if (++calls == 2)
                          throw ckeGeneralError();
                      return true;
                  });
              }));
    EXPECT_EQ(4, deleted.load());
    EXPECT_EQ(2UL, c.Size());
    c.DeleteAndClearNoLock();
    EXPECT_EQ(6, deleted.load());
    EXPECT_EQ(0UL, c.Size());
}

TEST(HandleCollection, DestructionAndDeleteAndClearFreeElements)
{
    std::atomic<int> deleted{0};
    {
        CHandleCollection c;
        Add(c, new Counted(&deleted));
        Add(c, new Counted(&deleted));
        c.DeleteAndClear();
        EXPECT_EQ(2, deleted.load());
        Add(c, new Counted(&deleted));
    }
    EXPECT_EQ(3, deleted.load());
}

TEST(HandleCollection, CollectionIdsUniqueAmongLiveOnes)
{
    std::set<CK_ULONG> ids;
    std::vector<std::unique_ptr<CHandleCollection>> live;
    for (int i = 0; i < 200; ++i) {
        live.push_back(std::make_unique<CHandleCollection>());
        EXPECT_NE(0UL, live.back()->Id());
        EXPECT_LE(live.back()->Id(), 0xFFFUL);
        EXPECT_TRUE(ids.insert(live.back()->Id()).second);
    }
}

TEST(HandleCollection, DestructionWaitsForHolders)
{
    auto c = std::make_unique<CHandleCollection>();
    CHandleCollection* raw = c.get();
    std::atomic<int> deleted{0};
    Add(*c, new Counted(&deleted));
    std::promise<void> held, letGo;
    std::thread holder([&] {
        raw->GetShared();
        held.set_value();
        letGo.get_future().wait();
        raw->ReleaseReference();
    });
    held.get_future().wait();
    auto destroyed = std::async(std::launch::async, [&] { c.reset(); });
    EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(std::chrono::milliseconds(100)));
    EXPECT_EQ(0, deleted.load());
    letGo.set_value();
    EXPECT_EQ(std::future_status::ready, destroyed.wait_for(kDeadline));
    holder.join();
    EXPECT_EQ(1, deleted.load());
}

TEST(ObjectCollection, KeyedContainerTable)
{
    CObjectCollection<int> m;
    int a = 1, b = 2;
    m.AddElementByKey(5, &a);
    m.AddElementByKey(3, &b);
    EXPECT_EQ(CKR_HOST_MEMORY, CodeOf([&] { m.AddElementByKey(5, &b); }));
    EXPECT_EQ(&a, m.GetElement(5));
    EXPECT_EQ(nullptr, m.GetElement(4));
    EXPECT_EQ(3UL, m.begin()->first);  // key order
    EXPECT_EQ(&b, m.RemoveElement(3));
    EXPECT_EQ(nullptr, m.RemoveElement(3));
    EXPECT_EQ(1UL, m.Size());
    m.Clear();
    EXPECT_EQ(0UL, m.Size());
    EXPECT_EQ(1, a);  // the container never frees what it points to
}

}  // namespace
}  // namespace handletest
