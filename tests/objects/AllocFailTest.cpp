// Out of memory part-way, what was built is freed once: operator new fails a chosen allocation, counts live blocks.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "tests/objects/TokenFixture.h"

using namespace objtest;

namespace {

std::atomic<long> g_countdown{0}, g_live{0};
std::atomic<bool> g_fired{false};

void* Allocate(std::size_t size)
{
    const bool fail = g_countdown.load() > 0 && g_countdown.fetch_sub(1) == 1;
    void* p = fail ? (g_fired = true, nullptr) : std::malloc(size + 1);
    return p ? (++g_live, p) : throw std::bad_alloc();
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
    EXPECT_TRUE(ValueOf(&a) == Bytes({1, 2}) && a.GetReservedLen() == 4u);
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
        EXPECT_EQ(g_live, bare + 2);  // live counts compared without a vector, which would count itself
        obj.SetVersionData(nullptr);
        EXPECT_EQ(g_live, bare + 1);
        obj.SetVersionData(new BaseObjectVersionData());
    }
    EXPECT_EQ(g_live, before);  // the destructor frees both
}
