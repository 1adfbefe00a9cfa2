#include <gtest/gtest.h>

#include "token/ObjectId.h"

namespace {

// Another identifier class: never equal to a BaseObjectId.
class OtherId : public IObjectId {
public:
    bool IsPrivate() const override { return false; }
    bool IsPublic() const override { return true; }
    bool IsVeltra() const override { return false; }
    bool IsDS() const override { return false; }
    const unsigned char* ToChar() const override { return nullptr; }
};

}  // namespace

TEST(ObjectId, ConstructionAndScope)
{
    struct Row {
        unsigned short id;
        IObjectId::ObjectScope_t scope;
        IObjectId::ObjectScope_t want;
        bool isPrivate, isPublic, isVeltra, isDS;
    } rows[] = {
        {0x0441, IObjectId::ScopePrivate, IObjectId::ScopePrivate, true, false, false, false},
        {0x0441, IObjectId::ScopePublic, IObjectId::ScopePublic, false, true, false, false},
        {0x8441, IObjectId::ScopePublic, IObjectId::ScopeVeltra, false, false, true, false},   // top bit
        {0x8441, IObjectId::ScopePrivate, IObjectId::ScopeVeltra, false, false, true, false},
        {0x8441, IObjectId::ScopeDS, IObjectId::ScopeDS, false, false, false, true},          // DS keeps 6
        {0x0201, IObjectId::ScopeDS, IObjectId::ScopeDS, false, false, false, true},
        {0x0201, IObjectId::ScopeVeltra, IObjectId::ScopeVeltra, false, false, true, false},
        {0x0201, IObjectId::ScopeAll, IObjectId::ScopeAll, false, false, false, false},
    };
    for (const Row& r : rows) {
        BaseObjectId id(r.id, r.scope, "kss1");
        EXPECT_EQ(id.GetId(), r.id);
        EXPECT_EQ(static_cast<unsigned short>(id), r.id);
        EXPECT_EQ(id.GetType(), r.want) << std::hex << r.id << " " << r.scope;
        EXPECT_EQ(id.IsPrivate(), r.isPrivate);
        EXPECT_EQ(id.IsPublic(), r.isPublic);
        EXPECT_EQ(id.IsVeltra(), r.isVeltra);
        EXPECT_EQ(id.IsDS(), r.isDS);
        EXPECT_EQ(id.GetFileName(), "kss1");
    }
}

TEST(ObjectId, ToCharHighByteFirst)
{
    struct Row {
        unsigned short id;
        unsigned char hi, lo;
    } rows[] = {{0x0441, 0x04, 0x41}, {0x8000, 0x80, 0x00}, {0x00FF, 0x00, 0xFF}, {0x867F, 0x86, 0x7F}};
    for (const Row& r : rows) {
        BaseObjectId id(r.id, IObjectId::ScopePublic, "");
        const unsigned char* p = id.ToChar();
        EXPECT_EQ(p[0], r.hi);
        EXPECT_EQ(p[1], r.lo);
    }
}

TEST(ObjectId, Equality)
{
    const BaseObjectId base(0x0441, IObjectId::ScopePublic, "ksc1");
    struct Row {
        BaseObjectId other;
        bool want;
    } rows[] = {
        {BaseObjectId(0x0441, IObjectId::ScopePublic, "ksc1"), true},
        {BaseObjectId(0x0441, IObjectId::ScopePublic, "ksc2"), false},  // file names differ
        {BaseObjectId(0x0441, IObjectId::ScopePublic, "ksc1 "), false},
        {BaseObjectId(0x0441, IObjectId::ScopePublic, ""), false},
        {BaseObjectId(0x0441, IObjectId::ScopePrivate, "ksc1"), false},
        {BaseObjectId(0x0442, IObjectId::ScopePublic, "ksc1"), false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(base.Equal(r.other), r.want);
        EXPECT_EQ(r.other.Equal(base), r.want);
    }
    OtherId other;
    EXPECT_FALSE(base.Equal(other));
    EXPECT_FALSE(other.Equal(base));  // the interface's own answer
    EXPECT_FALSE(other.Equal(other));
}

TEST(ObjectId, CopyAndAssign)
{
    BaseObjectId a(0x8441, IObjectId::ScopePublic, "kxs3");
    BaseObjectId b(a);
    EXPECT_TRUE(b.Equal(a));
    EXPECT_EQ(b.GetType(), IObjectId::ScopeVeltra);
    BaseObjectId c(0x0101, IObjectId::ScopePrivate, "");
    c = a;
    EXPECT_TRUE(c.Equal(a));
    c.SetFileName("other");
    EXPECT_FALSE(c.Equal(a));
    EXPECT_EQ(a.GetFileName(), "kxs3");
    IObjectId* heap = new BaseObjectId(a);  // deleted through the interface
    EXPECT_TRUE(heap->Equal(a));
    delete heap;
}

TEST(ObjectVersionData, Construction)
{
    BaseObjectVersionData empty;
    EXPECT_EQ(empty.GetCacheCounter(), 0u);
    EXPECT_EQ(empty.GetUpdateCacheCounter(), 0u);
    EXPECT_FALSE(empty.IsCacheCounterInFile());
    // The second number is the update counter, the flag comes last.
    BaseObjectVersionData v(0x01020304UL, 77, true);
    BaseObjectVersionData copy(v);
    EXPECT_EQ(copy.GetCacheCounter(), 0x01020304u);
    EXPECT_EQ(copy.GetUpdateCacheCounter(), 77u);
    EXPECT_TRUE(copy.IsCacheCounterInFile());
}
