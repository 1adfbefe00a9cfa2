// Running out of memory part-way frees what was built, once (the sanitizer build sees a double free); the
// program's operator new fails one chosen allocation and counts the blocks alive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "tests/objects/TokenFixture.h"
#include "objects/ObjectClasses.h"
#include "token/api/ObjectId.h"

using namespace objtest;

namespace {

std::atomic<long> g_countdown{0}, g_live{0};
std::atomic<bool> g_fired{false};

void* Allocate(std::size_t size)
{
    if (g_countdown.load() > 0 && g_countdown.fetch_sub(1) == 1) {
        g_fired = true;
        throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return ++g_live, p;
}

// Fails allocation n (1 = the next) of f, answering whether it fired; no block may be left behind.
bool FailNth(long n, const std::function<void()>& f, const char* name)
{
    const long live = g_live;
    bool threw = false;
    g_fired = false, g_countdown = n;
    try {
        f();
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    g_countdown = 0;
    EXPECT_EQ(g_live.load(), live) << name << ": leak after failing allocation " << n;
    EXPECT_EQ(threw, g_fired.load()) << name << " at allocation " << n;
    return g_fired;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { p ? (--g_live, std::free(p)) : void(); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

// Every allocation of every constructor is made to fail in turn.
TEST(AllocationFailure, EveryAllocationOfEveryClass)
{
#define CLASS(C, token) {#C, [] { C o(token, nullptr); }}
    const struct { const char* name; std::function<void()> build; } makers[] = {
        CLASS(CPKCSObject, false), CLASS(CStoragePKCSObject, false), CLASS(CDataPKCSObject, false),
        CLASS(CX509CertificatePKCSObject, false), CLASS(CX509AttributeCertificatePKCSObject, false),
        CLASS(CRSAPublicKeyPKCSObject, false), CLASS(CECCPublicKeyPKCSObject, false),
        CLASS(CRSAPrivateKeyPKCSObject, true), CLASS(CECCPrivateKeyPKCSObject, true),
        CLASS(CVeltraSecretKeyPKCSObject, false),
        {"heap CVeltraSecretKeyPKCSObject", [] { delete new CVeltraSecretKeyPKCSObject(false, nullptr); }},
        {"CAttributeValueSet", [] { CAttributeValueSet s; }},
    };
#undef CLASS
    for (const auto& m : makers) {
        long n = 1;
        while (n < 10000 && FailNth(n, m.build, m.name))
            ++n;
        EXPECT_TRUE(n > 4 && n < 10000) << m.name << ": at least one failure per attribute";
    }
}

// Decided mend: a growing SetValue makes the new buffer before freeing the old.
TEST(AllocationFailure, AttributeKeepsItsValueWhenGrowingFails)
{
    const unsigned char v[] = {1, 2}, longer[40] = {7};
    CAttribute a(CKA_LABEL, 0x10, v, 2, 4);
    EXPECT_TRUE(FailNth(1, [&] { a.SetValue(longer, sizeof longer); }, "SetValue"));
    EXPECT_EQ(ValueOf(&a), std::vector<unsigned char>({1, 2}));
    EXPECT_EQ(a.GetReservedLen(), 4u);
}

// Decided mend: setters accept what the object already holds, and free what they replace.
TEST(PKCSObject, TokenIdAndVersionDataOwnership)
{
    const long before = g_live;
    {
        CPKCSObject obj(true, nullptr);
        const long bare = g_live;
        auto* first = new BaseObjectId(0x0441, IObjectId::ScopePublic, "");
        obj.SetTokenId(*first);
        obj.SetTokenId(*first);  // the same one again: kept, not freed
        EXPECT_TRUE(g_live == bare + 1 && obj.TokenId() == first);
        auto* second = new BaseObjectId(0x0442, IObjectId::ScopePublic, "");
        obj.SetTokenId(*second);  // the first one is freed
        EXPECT_TRUE(g_live == bare + 1 && obj.TokenId() == second);
        auto* v1 = new BaseObjectVersionData();
        obj.SetVersionData(v1);
        obj.SetVersionData(v1);
        EXPECT_TRUE(g_live == bare + 2 && obj.GetVersionData() == v1);
        obj.SetVersionData(new BaseObjectVersionData());
        EXPECT_EQ(g_live, bare + 2);
        obj.SetVersionData(nullptr);
        EXPECT_EQ(g_live, bare + 1);
        obj.SetVersionData(new BaseObjectVersionData());
    }
    EXPECT_EQ(g_live, before);  // the destructor frees both
}
