/*
 * Checks the keyed collection and the handle collection built over it. Automatic keys start at 1,
 * skip used keys and wrap below a given limit. Handles pack the collection id above the element
 * key. The handle collection deletes what it holds on removal, on DeleteAndClear and in its
 * destructor.
 */
#include <gtest/gtest.h>

#include "ObjectsTestSupport.h"
#include "cryptoki/HandleCollection.h"
#include "objects/ObjectClasses.h"

using namespace objtest;

namespace {

// Counts live Counted objects, so deletion by the collection can be seen.
int g_alive = 0;

class Counted : public CHandleObject {
public:
    Counted() { ++g_alive; }
    ~Counted() override { --g_alive; }
};

}  // namespace

TEST(ObjectCollection, KeyedInsertion)
{
    int a = 1, b = 2;
    CObjectCollection<int> c;
    c.AddElementByKey(5, &a);
    // A duplicate key is refused with CKR_HOST_MEMORY and leaves the first element in place.
    EXPECT_EQ(CodeOf([&] { c.AddElementByKey(5, &b); }), CKR_HOST_MEMORY);
    EXPECT_EQ(c.GetElement(5), &a);
    EXPECT_EQ(c.GetElement(6), nullptr);
    EXPECT_EQ(c.AddElement(&b, 10), 1u);  // automatic keys start at 1
    EXPECT_EQ(c.AddElement(&b, 10), 2u);
    EXPECT_EQ(c.Size(), 3u);
    EXPECT_EQ(c.RemoveElement(5), &a);
    EXPECT_EQ(c.RemoveElement(5), nullptr);
    EXPECT_EQ(c.Size(), 2u);
}

TEST(ObjectCollection, AutomaticKeysWrapAndSkipUsedOnes)
{
    int x = 0;
    CObjectCollection<int> c;
    // With 3 as the limit only keys 1 to 3 are given: 1, then 3 past the taken 2, then full at
    // three entries; freeing 1 lets the search wrap back to it.
    c.AddElementByKey(2, &x);
    EXPECT_EQ(c.AddElement(&x, 3), 1u);
    EXPECT_EQ(c.AddElement(&x, 3), 3u);  // 2 is taken
    EXPECT_EQ(CodeOf([&] { c.AddElement(&x, 3); }), CKR_HOST_MEMORY);  // full
    c.RemoveElement(1);
    EXPECT_EQ(c.AddElement(&x, 3), 1u);  // wrapped
}

TEST(HandleCollection, GivesHandlesAndOwnsElements)
{
    g_alive = 0;
    {
        CHandleCollection coll(0x123);
        EXPECT_EQ(coll.Id(), 0x123u);
        Counted* a = new Counted();
        Counted* b = new Counted();
        const CK_ULONG ha = coll.AddHandleElementNoLock(a);
        const CK_ULONG hb = coll.AddHandleElementNoLock(b);
        // Id 0x123 sits above the 16-bit key, so key 1 gives 0x01230001.
        EXPECT_EQ(ha, 0x01230001u);
        EXPECT_EQ(hb, 0x01230002u);
        EXPECT_EQ(a->GetHandle(), ha);
        EXPECT_EQ(CHandleObject::ElementKey(hb), 2u);
        EXPECT_EQ(CHandleObject::CollectionId(hb), 0x123u);
        EXPECT_EQ(coll.Size(), 2u);

        // A handle from another collection id or with an unused key is refused.
        EXPECT_EQ(CodeOf([&] { coll.RemoveAndDeleteElementNoLock(0x01240001u); }), CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(CodeOf([&] { coll.RemoveAndDeleteElementNoLock(0x01230009u); }), CKR_OBJECT_HANDLE_INVALID);
        coll.RemoveAndDeleteElementNoLock(ha);
        EXPECT_EQ(g_alive, 1);
        EXPECT_EQ(CodeOf([&] { coll.RemoveAndDeleteElementNoLock(ha); }), CKR_OBJECT_HANDLE_INVALID);

        // A PKCS#11 object is a handle object too; the collection deletes it
        // through the virtual destructor.
        CDataPKCSObject* obj = new CDataPKCSObject(false, nullptr);
        // Key 3 follows 2 even though 1 was freed.
        EXPECT_EQ(coll.AddHandleElementNoLock(obj), 0x01230003u);
        EXPECT_EQ(obj->GetHandle(), 0x01230003u);
        coll.DeleteAndClear();
        EXPECT_EQ(coll.Size(), 0u);
        EXPECT_EQ(g_alive, 0);
        coll.AddHandleElementNoLock(new Counted());
    }
    EXPECT_EQ(g_alive, 0);  // the collection's destructor frees what it holds
}
