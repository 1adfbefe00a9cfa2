/*
 * Tests BaseObjectId alone: how the scope given at construction becomes the scope it reports,
 * which of the four scope predicates answer true, and the two bytes ToChar gives. The first table
 * pairs a 16-bit id and a requested scope with the expected scope and predicate answers. The
 * second compares one identifier against variants that each differ in a single field, in both
 * directions. Copy assignment, and a heap copy deleted through IObjectId, close the test.
 */
#include <gtest/gtest.h>

#include "token/api/ObjectId.h"

// The top bit makes an identifier Veltra unless its scope is DS; ToChar is
// high byte first.
TEST(ObjectId, ScopeBytesAndEquality)
{
    typedef IObjectId I;
    const struct { unsigned short id; I::ObjectScope_t scope, want; bool isPrivate, isPublic, isVeltra, isDS; } rows[] = {
        {0x0441, I::ScopePrivate, I::ScopePrivate, true, false, false, false},
        {0x0441, I::ScopePublic, I::ScopePublic, false, true, false, false},
        {0x8441, I::ScopePublic, I::ScopeVeltra, false, false, true, false},
        {0x8441, I::ScopePrivate, I::ScopeVeltra, false, false, true, false},
        {0x8441, I::ScopeDS, I::ScopeDS, false, false, false, true},
        {0x0201, I::ScopeVeltra, I::ScopeVeltra, false, false, true, false},
        {0x00FF, I::ScopeAll, I::ScopeAll, false, false, false, false},
    };
    for (const auto& r : rows) {
        // Every failure inside the loop carries the row index.
        SCOPED_TRACE(testing::Message() << "row " << &r - rows);
        BaseObjectId id(r.id, r.scope, "kss1");
        EXPECT_EQ(static_cast<unsigned short>(id), r.id);
        EXPECT_EQ(id.GetType(), r.want);
        EXPECT_EQ(id.IsPrivate(), r.isPrivate);
        EXPECT_EQ(id.IsPublic(), r.isPublic);
        EXPECT_EQ(id.IsVeltra(), r.isVeltra);
        EXPECT_EQ(id.IsDS(), r.isDS);
        // ToChar is big-endian: for 0x8441, byte 0 is 0x84 and byte 1 is 0x41.
        EXPECT_EQ(id.ToChar()[0], r.id >> 8);
        EXPECT_EQ(id.ToChar()[1], r.id & 0xFF);
    }

    const BaseObjectId base(0x0441, I::ScopePublic, "ksc1");
    const struct { BaseObjectId other; bool want; } eq[] = {
        {BaseObjectId(0x0441, I::ScopePublic, "ksc1"), true}, {BaseObjectId(0x0441, I::ScopePublic, "ksc2"), false},
        {BaseObjectId(0x0441, I::ScopePublic, "ksc1 "), false}, {BaseObjectId(0x0441, I::ScopePublic, ""), false},
        {BaseObjectId(0x0441, I::ScopePrivate, "ksc1"), false}, {BaseObjectId(0x0442, I::ScopePublic, "ksc1"), false},
    };
    for (const auto& r : eq) {
        EXPECT_EQ(base.Equal(r.other), r.want) << "row " << &r - eq;
        EXPECT_EQ(r.other.Equal(base), r.want) << "row " << &r - eq;
    }
    BaseObjectId c(0x0101, I::ScopePrivate, "");
    c = base;
    EXPECT_TRUE(c.Equal(base));
    IObjectId* heap = new BaseObjectId(c);  // deleted through the interface
    EXPECT_TRUE(heap->Equal(base));
    delete heap;
}
