// Objects alone and on the test token; operator new fails a chosen allocation and counts live blocks.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <vector>
#include "objects/AttributeValueSet.h"
#include "objects/MarkerTemplate.h"
#include "objects/ObjectAccess.h"
#include "objects/ObjectClasses.h"
#include "objects/ObjectFactory.h"
#include "objects/Validator.h"
#include "platform/Logger.h"
#include "platform/QorVendor.h"
#include "tests/support/CodeOf.h"
#include "tests/support/EnvScope.h"
#include "tests/support/Scopes.h"
#include "tests/support/TestSession.h"
#include "tests/support/TestToken.h"
#include "token/api/ObjectId.h"

namespace {

// Allocation bookkeeping shared by every test in this file. g_countdown arms a failure, g_live
// counts blocks handed out and not yet freed, and g_fired records that the armed failure happened.
// They are atomic because the threaded tests allocate through the same operator new from several
// threads.
std::atomic<long> g_countdown{0}, g_live{0};
std::atomic<bool> g_fired{false};
// Serves every operator new below. While g_countdown is above zero, each call counts it down, and
// the call that takes it from 1 to 0 fails. So n = 3 lets two allocations through and fails the
// third; after that the count sits at 0 and nothing fails again.
void* Allocate(std::size_t size)
{
    const bool fail = g_countdown.load() > 0 && g_countdown.fetch_sub(1) == 1;
    // One byte more than asked, so a zero-size request still gets a non-null block. malloc may
    // answer null for zero, and a null here would be taken for exhaustion and thrown.
    void* p = fail ? (g_fired = true, nullptr) : std::malloc(size + 1);
    // Only blocks actually handed out are counted, matching operator delete, which skips null. A
    // null from malloc itself also throws std::bad_alloc.
    return p ? (++g_live, p) : throw std::bad_alloc();
}
// Fails allocation n (1 = the next) of f, answering whether it fired; no block may be left behind.
bool FailNth(long n, const std::function<void()>& f, const char* name)
{
    // A snapshot taken before f runs; any difference afterwards is a block that f lost on its
    // failure path.
    const long live = g_live;
    bool threw = false;
    // The fired flag is cleared before the countdown is armed, so no earlier failure can be
    // mistaken for this one.
    g_fired = false, g_countdown = n;
    try { f(); } catch (const std::bad_alloc&) { threw = true; }
    // Disarmed before the checks, so the allocations made by the EXPECT macros cannot be the ones
    // to fail, and later code runs normally.
    g_countdown = 0;
    EXPECT_EQ(g_live.load(), live) << name << ": leak after failing allocation " << n;
    // Flags a bad_alloc that was not the armed one, and also an armed failure that f caught and
    // swallowed.
    EXPECT_EQ(threw, g_fired.load()) << name << " at allocation " << n;
    // Callers loop while this is true. Once n exceeds the number of allocations f makes, the
    // countdown never reaches 1 and this answers false.
    return g_fired;
}

using namespace TestSupport;
using Bytes = std::vector<unsigned char>;
using Labels = std::vector<std::string>;
using Values = std::vector<long>;
using Bools = std::vector<bool>;
constexpr std::chrono::milliseconds kShort{100}, kLong{10000};
using Codes = std::vector<CK_RV>;
using F = IFileSystem;
using I = IObjectId;
// The characters of s, without a terminating NUL.
inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
// U gives the CK_ULONG's bytes in host order, sizeof(CK_ULONG) of them; U4 does the same for a
// 32-bit value. With an 8-byte CK_ULONG, the tables can therefore offer the 4-byte form as a
// separate case.
inline Bytes U(CK_ULONG v) { auto* p = reinterpret_cast<unsigned char*>(&v); return Bytes(p, p + sizeof v); }
inline Bytes U4(std::uint32_t v) { auto* p = reinterpret_cast<unsigned char*>(&v); return Bytes(p, p + 4); }
inline Bytes Bool(bool v) { return Bytes{static_cast<unsigned char>(v ? 1 : 0)}; }
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
// The const_cast only fits CK_ATTRIBUTE's non-const pValue; the buffer stays the caller's and must
// outlive the attribute.
inline CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE t, const void* p, CK_ULONG len) { return {t, const_cast<void*>(p), len}; }
// Whether attribute t of o holds v, as judged by ValueEqual.
template <class V> bool Is(const IPKCSObject* o, CK_ATTRIBUTE_TYPE t, V v) { return ValueEqual(o->GetAttribute(t), v); }
// Runs the validator over every attribute of obj, as object creation does, and answers the matched count.
inline CK_ULONG Validate(IPKCSObject& obj, const CK_ATTRIBUTE* pTemplate, CK_ULONG n, int mode)
{
    // std::for_each hands back its own copy of the functor, so the matched count has to be read
    // from the returned object; a validator kept aside would not see the matches.
    return std::for_each(obj.begin(), obj.end(), CValidatorAndInitiator(pTemplate, n, mode)).MatchedCount();
}
inline Bytes ValueOf(const CK_ATTRIBUTE* a)
{
    // A missing attribute and a null value both read as empty bytes, so callers need no null
    // check.
    const unsigned char* p = a ? static_cast<const unsigned char*>(a->pValue) : nullptr;
    return p ? Bytes(p, p + a->ulValueLen) : Bytes();
}
// Adds o to c under c's lock, as a session adds its objects.
CK_OBJECT_HANDLE Add(CHandleCollection& c, std::unique_ptr<CHandleObject> o)
{
    // The exclusive lock spans the NoLock add and is released on return; the handle answered is
    // the collection's.
    CExclusiveLocker hold(c);
    return c.AddHandleElementNoLock(std::move(o));
}
// A template that owns its values, copied with them: T()(CKA_LABEL, B("x")).NoValue(CKA_ID, 4).
class T {
public:
    // Each call returns a new template with one more entry at the end and leaves the receiver
    // unchanged, so a shared start such as Cls(...) can be extended in different ways.
    T operator()(CK_ATTRIBUTE_TYPE type, const Bytes& value) const { return With(type, value, value.size()); }
    // An entry that states a length but has no bytes; data() gives it a null pValue with that
    // length, the shape the "without value" rows need.
    T NoValue(CK_ATTRIBUTE_TYPE type, CK_ULONG len) const { return With(type, {}, len); }
    // Rebuilds the CK_ATTRIBUTE array from the owned entries on every call. The pointers aim into
    // this object's byte vectors, so the array is valid only while this T lives unchanged. An
    // empty value gets a null pointer whatever its stated length.
    CK_ATTRIBUTE* data()
    {
        m_attrs.clear();
        for (auto& [type, value, len] : m_entries)
            m_attrs.push_back({type, value.empty() ? nullptr : value.data(), len});
        // An empty template yields a null array, so callers pass null with a count of 0.
        return m_attrs.empty() ? nullptr : m_attrs.data();
    }
    // Counts entries, not bytes, and does not need data() to have run.
    CK_ULONG size() const { return CK_ULONG(m_entries.size()); }

private:
    // Copies the whole template, entries included, so T behaves as a value; m_attrs is copied too
    // but is rebuilt by the next data() call.
    T With(CK_ATTRIBUTE_TYPE type, Bytes value, CK_ULONG len) const
    {
        T t = *this;
        return t.m_entries.emplace_back(type, std::move(value), len), t;
    }
    // Each entry is a type, the bytes it owns, and the length to report, which for NoValue entries
    // differs from the byte count.
    std::vector<std::tuple<CK_ATTRIBUTE_TYPE, Bytes, CK_ULONG>> m_entries;
    std::vector<CK_ATTRIBUTE> m_attrs;
};
// A template holding only CKA_CLASS as a full CK_ULONG.
inline T Cls(CK_ULONG cls) { return T()(CKA_CLASS, U(cls)); }
// An object on the card: class, token flag and privacy set from the scope.
inline TestToken::CardObject Card(IFileSystem::ObjectType_t type, unsigned n, IObjectId::ObjectScope_t scope,
                                  const std::string& label)
{
    TestToken::CardObject c;
    // The id is the type bits combined with n, for example F::DataObject | 1, the same value that
    // tests later pass to FindCardObject.
    c.type = type, c.id = static_cast<unsigned short>(type | n), c.scope = scope;
    // Any type other than public key, private key or data is given CKO_CERTIFICATE.
    const CK_ULONG cls = type == F::PublicKeyObject    ? CKO_PUBLIC_KEY
                         : type == F::PrivateKeyObject ? CKO_PRIVATE_KEY
                         : type == F::DataObject ? CKO_DATA : CKO_CERTIFICATE;
    // CKA_PRIVATE is true only for ScopePrivate and ScopeDS.
    c.attributes = {{CKA_CLASS, U(cls)}, {CKA_TOKEN, Bool(true)}, {CKA_LABEL, B(label)},
                    {CKA_PRIVATE, Bool(scope == I::ScopePrivate || scope == I::ScopeDS)}};
    if (type == F::X509CertificateObject) c.attributes[CKA_CERTIFICATE_TYPE] = U(CKC_X_509);
    // Key objects are given CKK_RSA; FinderTest turns one into an EC key afterwards.
    if (type == F::PublicKeyObject || type == F::PrivateKeyObject) c.attributes[CKA_KEY_TYPE] = U(CKK_RSA);
    if (scope == I::ScopeVeltra || scope == I::ScopeDS)
        c.attributes[scope == I::ScopeDS ? CKA_ALWAYS_AUTHENTICATE : CKA_QOR_PROTECTED] = Bool(true);
    return c;
}
class TokenTest : public ::testing::Test {
protected:
    // The fixture's session is handed to the token here, read-write and serial.
    void SetUp() override { token->AddSession(session, CKF_SERIAL_SESSION | CKF_RW_SESSION); }
    void TearDown() override { token.reset(); }
    // Login is set on both sides, the token's user and the session's state, so the two always
    // agree.
    void LogIn(bool in = true)
    {
        token->SetLoginUser(in ? TestToken::kLoginUser : TestToken::kLoginNobody);
        session->SetState(in ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
    }
    // Object creation from a template: the code it ends with; made is nulled first.
    CK_RV Create(T tmpl, CPKCSObject*& made, CK_ULONG cls = CKO_QOR_ANY, CK_ULONG keyType = CKO_QOR_ANY,
                 const unsigned char* marker = nullptr, CK_ULONG markerLen = 0)
    {
        // made is nulled before the call, so a refusal that throws before writing it leaves null
        // for the caller's checks; the comma then yields the code.
        return made = nullptr, CodeOf([&] {
            // Session handle 0 and FunctionCreate; cls and keyType are passed through as the
            // caller's requirement.
            CPKCSObject::CreateObject(token.get(), 0, &made, tmpl.data(), tmpl.size(), CPKCSObject::FunctionCreate, 0,
                                      cls, keyType, const_cast<unsigned char*>(marker), markerLen);
        });
    }
    CK_RV GenerateSecret(T tmpl, CPKCSObject*& made, CK_MECHANISM_TYPE m)
    {
        made = nullptr;
        // Like Create, but through the secret-key generation call with the given mechanism.
        return CodeOf([&] { CPKCSObject::GenerateSecretKeyObject(token.get(), &made, tmpl.data(), tmpl.size(), m); });
    }
    CK_OBJECT_HANDLE AddSessionObject(T tmpl)  // a session object made from a template, added to the session
    {
        CPKCSObject* raw = nullptr;
        // Expected to succeed; the object then passes to the session's collection, which takes
        // ownership.
        EXPECT_EQ(CKR_OK, Create(tmpl, raw));
        return Add(session->ObjectCollection(), std::unique_ptr<CHandleObject>(raw));
    }
    std::string LabelOf(CK_OBJECT_HANDLE h)
    {
        // Read through a hold without the card check (false); a missing label or a null value
        // reads as "".
        const CAttribute* a = CObjectHold::ForRead(h, false)->GetAttribute(CKA_LABEL);
        return a && a->pValue ? std::string(static_cast<char*>(a->pValue), a->ulValueLen) : std::string();
    }
    // A search's handles in order, or the labels of what it finds; the first found.
    std::vector<CK_OBJECT_HANDLE> Handles(T tmpl)
    {
        CFinder& f = session->Finder();
        // Starts with no mechanism and the template. Handles are drawn until 0 and the search is
        // finished before returning, so Search reads labels with no search open.
        f.Init(nullptr, 0, tmpl.data(), tmpl.size(), false);
        std::vector<CK_OBJECT_HANDLE> found;
        for (CK_OBJECT_HANDLE h; (h = f.GetNextObjectHandle()) != 0;) found.push_back(h);
        return f.Finish(), found;
    }
    Labels Search(T tmpl)
    {
        Labels labels;
        for (CK_OBJECT_HANDLE h : Handles(std::move(tmpl))) labels.push_back(LabelOf(h));
        return labels;
    }
    // at(0) throws if the search found nothing.
    CK_OBJECT_HANDLE FirstFound(T tmpl) { return Handles(std::move(tmpl)).at(0); }
    // Transactions all ended, none ended without a begin, no hold left on the token's collections.
    void ExpectTransactionsPaired()
    {
        // Values(2) is {0, 0}: no transaction still open, and no end without a begin.
        EXPECT_EQ(Values({token->OpenTransactions(), long(token->UnpairedEnds())}), Values(2));
    }
    // Nothing is held on the object or its collection any more.
    void ExpectFree(CK_OBJECT_HANDLE h, CLockable& collection)
    {
        // The collection must be takeable exclusively within kLong.
        EXPECT_TRUE(CanTakeWithin(collection, true, kLong));
        auto* o = dynamic_cast<CPKCSObject*>(CSuperCollection::GetObjectByHandleWithRefNoLocks(h));
        // The object itself must also be takeable exclusively, so no read, operation or update
        // hold is left on it.
        EXPECT_TRUE(CanTakeWithin(*o, true, kLong));
    }
    void ExpectClean()
    {
        // Also checks that the token's object collection and the token itself can still be taken
        // exclusively.
        ExpectTransactionsPaired();
        EXPECT_TRUE(CanTakeWithin(token->ObjectCollection(), true, kLong));
        EXPECT_TRUE(CanTakeWithin(*token, true, kLong));
    }
    RegistryScope registry;
    ValueSetScope values;
    TestSlot slot;
    // Built from slot, so slot must stay declared before token; the registry and value-set scopes
    // come first, so the token is made inside them.
    std::unique_ptr<TestToken> token = std::make_unique<TestToken>(slot);
    TestSession* session = new TestSession;  // owned by the token's session collection
};
using Lens = std::vector<CK_ULONG>;
// One-byte CK_TRUE and CK_FALSE values for the tables.
const Bytes Yes{1}, No{0};
// The mode passed to CValidatorAndInitiator: creation or generation.
const int kCreate = 0, kGenerate = 1;
const CK_ULONG kData = CKO_DATA, kPublic = CKO_PUBLIC_KEY, kPrivate = CKO_PRIVATE_KEY, kSecret = CKO_SECRET_KEY,
               kRsa = CKK_RSA, kBits = 1024, kEc = CKK_EC;
const unsigned char kModulus[4] = {0xC1, 2, 3, 4}, kExponent[3] = {1, 0, 1};
// A heap C with the given token flag and no token pointer; Maker is its function type, so tables
// can list classes.
template <class C, bool token = false> CPKCSObject* New() { return new C(token, nullptr); }
using Maker = CPKCSObject* (*)();
// An object of that class that takes attributes of the test's making.
template <class Base> struct Extra : Base { using Base::Base; void Add(CAttribute* a) { this->AddAttribute(a); } };
// Construction and SetValue copy the value and keep or raise the reserved length; fixed lengths; CK_ULONG values.
TEST(Attribute, LengthsAndValues)
{
    const unsigned char v[] = {1, 2, 3, 4, 5};
    const struct { const void* p; CK_ULONG len, reserved, wantReserved; Bytes want; bool null; } rows[] = {
        {nullptr, 0, 32, 32, {}, true},  // empty: no buffer, reserved kept
        {v, 0, 32, 32, {}, true},        // length 0 ignores the pointer
        {v, 3, 32, 32, {1, 2, 3}, false}, {v, 5, 2, 5, {1, 2, 3, 4, 5}, false},  // longer than reserved raises it
        {nullptr, 4, 0, 4, {0, 0, 0, 0}, false}};                                  // no source: zero-filled
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &r - rows);
        // Flags 0x10 and the row's reserved room; the constructor copies len bytes from p.
        CAttribute a(CKA_LABEL, 0x10, r.p, r.len, r.reserved);
        // The null flag is compared as a CK_ULONG 0 or 1 alongside the two lengths.
        EXPECT_EQ(Lens({a.ulValueLen, a.GetReservedLen(), a.pValue == nullptr}), Lens({r.len, r.wantReserved, r.null}));
        EXPECT_EQ(ValueOf(&a), r.want);
        EXPECT_TRUE(r.len == 0 || a.pValue != r.p) << "a copy of its own";
    }
    const unsigned char longer[70] = {9};  // SetValue shorter, exactly the room, longer (raised), emptied
    const struct { CK_ULONG initialLen, newLen, wantReserved; } sets[] = {
        {10, 4, 64}, {10, 64, 64}, {10, 65, 65}, {10, 0, 64}, {0, 70, 70}};
    for (const auto& r : sets) {
        CAttribute a(CKA_LABEL, 0x10, longer, r.initialLen, 64);
        a.SetValue(longer, r.newLen);
        EXPECT_EQ(Lens({a.ulValueLen, a.GetReservedLen()}), Lens({r.newLen, r.wantReserved})) << &r - sets;
        EXPECT_EQ(ValueOf(&a), Bytes(longer, longer + r.newLen)) << &r - sets;
    }
    CAttribute kept(CKA_LABEL, 0x10, v, 2, 4);  // decided mend: a growing SetValue allocates before it frees
    // The first allocation inside the growing SetValue is made to fail; afterwards the value and
    // the room must be exactly those before the call.
    EXPECT_TRUE(FailNth(1, [&] { kept.SetValue(longer, sizeof longer); }, "SetValue"));
    EXPECT_TRUE(ValueOf(&kept) == Bytes({1, 2}) && kept.GetReservedLen() == 4u);
    CAttribute a(CKA_LABEL, 0x10, v, 4, 8);  // from its own buffer
    // Sets from its own buffer, first the whole value onto itself and then an overlapping tail.
    // From {1, 2, 3, 4}, two bytes starting at offset 1 give {2, 3}.
    a.SetValue(a.pValue, 4), a.SetValue(static_cast<unsigned char*>(a.pValue) + 1, 2);
    EXPECT_EQ(ValueOf(&a), Bytes({2, 3}));
    // Fixed lengths: emptying is accepted; the CK_ULONG-valued types accept any length.
    const unsigned char w[16] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A row pairs a type and a reserved room with a proposed length. CKA_SENSITIVE with room 1
    // takes 1 or 0 bytes but refuses 2. CKA_START_DATE with room 8 refuses 4. CKA_QOR_IMAGE_DATA
    // with room 20 refuses 16. The CK_ULONG types take any length.
    const struct { CK_ATTRIBUTE_TYPE type; CK_ULONG reserved, len; CK_RV want; } fixedRows[] = {
        {CKA_SENSITIVE, 1, 1, CKR_OK}, {CKA_SENSITIVE, 1, 2, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_SENSITIVE, 1, 0, CKR_OK}, {CKA_START_DATE, 8, 8, CKR_OK},
        {CKA_START_DATE, 8, 4, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_QOR_IMAGE_DATA, 20, 16, CKR_ATTRIBUTE_VALUE_INVALID}, {CKA_CLASS, 8, 4, CKR_OK}, {CKA_CLASS, 8, 3, CKR_OK},
        {CKA_CERTIFICATE_TYPE, 8, 16, CKR_OK}, {CKA_KEY_TYPE, 8, 2, CKR_OK}, {CKA_MODULUS_BITS, 8, 5, CKR_OK},
        {CKA_VALUE_LEN, 8, 1, CKR_OK}, {CKA_KEY_GEN_MECHANISM, 8, 12, CKR_OK}};
    for (const auto& r : fixedRows) {
        // Starts as the single byte kTrue, so a refused SetValue must leave {1}.
        CFixedAttribute f(r.type, 0x10, &kTrue, 1, r.reserved);
        EXPECT_EQ(CodeOf([&] { f.SetValue(w, r.len); }), r.want) << std::hex << r.type << " len " << r.len;
        EXPECT_EQ(f.GetReservedLen(), r.reserved);  // never changed
        EXPECT_EQ(ValueOf(&f), r.want == CKR_OK ? Bytes(w, w + r.len) : Bytes({1}));  // else the previous value
    }
    // Decided mend: a null value with a length is refused and leaves the value; a null empty value empties it.
    const struct { bool fixed; CK_ATTRIBUTE_TYPE type; CK_ULONG reserved, len; } nullRows[] = {
        {false, CKA_LABEL, 64, 1}, {false, CKA_LABEL, 64, 2}, {true, CKA_CLASS, 8, 8}, {true, CKA_START_DATE, 8, 8}};
    for (const auto& r : nullRows) {
        // Both kinds start with the two bytes {1, 2}, whatever their reserved room.
        std::unique_ptr<CAttribute> n(r.fixed ? new CFixedAttribute(r.type, 0, w, 2, r.reserved)
                                              : new CAttribute(r.type, 0, w, 2, r.reserved));
        EXPECT_EQ(CodeOf([&] { n->SetValue(nullptr, r.len); }), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(ValueOf(n.get()), Bytes({1, 2}));
        EXPECT_TRUE(CodeOf([&] { n->SetValue(nullptr, 0); }) == CKR_OK && n->ulValueLen == 0);
    }
    // Decided mend: one reader for every CK_ULONG value: eight bytes as they are, four zero-extended, else refused.
    const unsigned char eight[8] = {0x21, 0, 0, 0x80, 1, 0, 0, 0};
    const struct { const void* p; CK_ULONG len; bool ok; CK_ULONG want; } ulongs[] = {
        {eight, 8, true, 0x0000000180000021UL}, {eight, 4, true, 0x80000021UL}, {eight, 3, false, 0},
        {eight, 5, false, 0}, {eight, 0, false, 0}, {nullptr, 8, false, 0}, {nullptr, 4, false, 0}};
    for (const auto& r : ulongs) {
        CK_ATTRIBUTE u = A(CKA_KEY_TYPE, r.p, r.len);
        // out starts at 77, so a refused read can be seen to leave it untouched.
        CK_ULONG out = 77;
        // Worked, on a little-endian host: the eight bytes read as 0x0000000180000021, and the
        // first four as 0x80000021. Lengths 3, 5 and 0, or a null pointer, are refused.
        EXPECT_EQ(Values({ReadULongValue(&u, out), long(out)}), Values({r.ok, long(r.ok ? r.want : 77u)})) << r.len;
    }
    CK_ULONG out = 0;
    // A null attribute also reads as refused.
    EXPECT_FALSE(ReadULongValue(nullptr, out));
}
TEST(AttributeValueSet, CheckAttributeValueAndMatching)
{
    ValueSetScope scope;
    const CK_ULONG secretKey = CKO_SECRET_KEY, hwFeature = CKO_HW_FEATURE, ec = CKK_EC, cert2 = 2,
                   vendorClass = CKO_VENDOR_DEFINED, vendorKey = CKK_QOR_VENDOR, aes = CKK_AES;
    const std::uint32_t class2 = 2;
    const unsigned char threeBytes[3] = {2, 0, 0};
    const CK_ULONG highBits = 0x0000000100000002UL;  // low 32 bits: 2
    const char label[] = "anything";
    // Compared by the low 32 bits; no value matches its type; CKA_HW_FEATURE_TYPE is outside the set.
    const struct { CK_ATTRIBUTE a; bool want; } rows[] = {
        {A(CKA_CLASS, &secretKey, 8), true}, {A(CKA_CLASS, &hwFeature, 8), false},
        {A(CKA_CLASS, &vendorClass, 8), true}, {A(CKA_CLASS, &class2, 4), true}, {A(CKA_CLASS, &highBits, 8), true},
        {A(CKA_CLASS, threeBytes, 3), false}, {A(CKA_CLASS, nullptr, 0), true}, {A(CKA_KEY_TYPE, &ec, 8), false},
        {A(CKA_KEY_TYPE, &aes, 8), true}, {A(CKA_KEY_TYPE, &vendorKey, 8), true},
        {A(CKA_CERTIFICATE_TYPE, &cert2, 8), false}, {A(CKA_LABEL, label, 8), true},
        {A(CKA_QOR_FILE_NAME, label, 8), true}, {A(CKA_HW_FEATURE_TYPE, nullptr, 0), false},
        {A(CKA_EC_POINT, label, 3), true}, {A(CKA_ALLOWED_MECHANISMS, label, 3), false}};
    // A null CKA_CLASS of length 0 passes. highBits, whose low 32 bits equal class2, is accepted
    // like the 4-byte class2, while three bytes are refused.
    for (const auto& r : rows)
        EXPECT_EQ(IPKCSObject::CheckAttributeValue(&r.a), r.want) << std::hex << r.a.type << " " << r.a.ulValueLen;
    // A null attribute is never accepted.
    EXPECT_FALSE(IPKCSObject::CheckAttributeValue(nullptr));
    // Deletes and clears the static set through the comma operator; with no set, even an allowed
    // class is refused.
    delete IPKCSObject::ms_valueSet, IPKCSObject::ms_valueSet = nullptr;
    EXPECT_FALSE(IPKCSObject::CheckAttributeValue(&rows[0].a)) << "no set admits nothing";
    // A fresh set is put back for the rest of the test.
    IPKCSObject::ms_valueSet = new CAttributeValueSet();
    // Decided mend: matching compares 32 bits only when both sides hold 4 bytes or more.
    const CK_ULONG two = 2, three = 3, twoHigh = 0x0000000500000002UL;
    const std::uint32_t two32 = 2;
    const unsigned char twoShort[3] = {2, 0, 0}, twoFive[5] = {2, 0, 0, 0, 7};
    const struct { CK_ATTRIBUTE a, b; bool want; } pairs[] = {
        {A(CKA_CLASS, &two, 8), A(CKA_KEY_TYPE, &two32, 4), false},  // types differ
        {A(CKA_CLASS, nullptr, 0), A(CKA_CLASS, &two32, 4), true},
        {A(CKA_CLASS, &two, 8), A(CKA_CLASS, nullptr, 0), true}, {A(CKA_CLASS, &two, 8), A(CKA_CLASS, &two32, 4), true},
        {A(CKA_CLASS, &two32, 4), A(CKA_CLASS, &two32, 4), true},
        {A(CKA_CLASS, &twoHigh, 8), A(CKA_CLASS, &two32, 4), true},
        {A(CKA_CLASS, &three, 8), A(CKA_CLASS, &two32, 4), false},
        {A(CKA_CLASS, twoShort, 3), A(CKA_CLASS, &two32, 4), false},
        {A(CKA_CLASS, &two, 8), A(CKA_CLASS, twoShort, 3), false},
        {A(CKA_CLASS, &two, 8), A(CKA_CLASS, twoShort, 0), false},
        {A(CKA_VALUE_LEN, twoFive, 5), A(CKA_VALUE_LEN, &two32, 4), true},
        {A(CKA_MODULUS_BITS, &two32, 4), A(CKA_MODULUS_BITS, &two, 8), false},
        {A(CKA_LABEL, "ab", 2), A(CKA_LABEL, "ab", 2), true}, {A(CKA_LABEL, "ab", 2), A(CKA_LABEL, "abc", 3), false},
        {A(CKA_LABEL, "ab", 2), A(CKA_LABEL, "ac", 2), false}, {A(CKA_LABEL, "ab", 0), A(CKA_LABEL, "ac", 0), true}};
    // Worked: twoHigh against two32 compares only the low 32 bits, both 2, so it matches. twoShort
    // has 3 bytes, fewer than 4, so it never matches a 4-byte value.
    for (const auto& r : pairs) EXPECT_EQ(Matching(r.a, r.b), r.want) << "row " << &r - pairs;
}
TEST(PKCSObject, CanModifyAndCanExtract)
{
    const unsigned char one = 1, zero = 0, two = 2, four[4] = {1, 0, 0, 0};
    const struct { CK_ULONG flags; const void* p; CK_ULONG len; bool objectModifiable; CK_RV want; } rows[] = {
        {0x10, "abc", 3, true, CKR_OK},                    // CKA_LABEL-like
        {0x00, &one, 1, true, CKR_ATTRIBUTE_READ_ONLY},    // CKA_TOKEN-like
        {0x10, "abc", 3, false, CKR_ATTRIBUTE_READ_ONLY},  // object not modifiable
        {0x14, "abc", 3, true, CKR_ATTRIBUTE_READ_ONLY},   // read-only bit
        {0x04, "abc", 3, true, CKR_ATTRIBUTE_READ_ONLY}, {0x30, &one, 1, true, CKR_OK},  // only to CK_TRUE
        {0x30, &zero, 1, true, CKR_ATTRIBUTE_READ_ONLY}, {0x30, &two, 1, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x30, four, 4, true, CKR_ATTRIBUTE_READ_ONLY}, {0x30, nullptr, 1, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x50, &zero, 1, true, CKR_OK},  // only to CK_FALSE
        {0x50, &one, 1, true, CKR_ATTRIBUTE_READ_ONLY}, {0x50, nullptr, 0, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x70, &one, 1, true, CKR_OK},  // both bits: the CK_TRUE rule wins
        {0x70, &zero, 1, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x20, &one, 1, true, CKR_ATTRIBUTE_READ_ONLY},  // direction without 0x10
        {0x01 | 0x10, "k", 1, true, CKR_OK}};
    for (const auto& r : rows) {
        // A fresh object per row, so one row's CKA_MODIFIABLE change cannot carry into the next.
        CStoragePKCSObject obj(false, nullptr);
        if (!r.objectModifiable) obj.GetAttribute(CKA_MODIFIABLE)->SetValue(&kFalse, 1);
        // The attribute brings only its flags; the proposed value is r.p with r.len.
        CAttribute attr(CKA_APPLICATION, r.flags, nullptr, 0, 0);
        // Each row expects the same answer with and without the SO flag.
        for (bool so : {false, true})
            EXPECT_EQ(CodeOf([&] { obj.CanModify(&attr, r.p, r.len, so); }), r.want) << std::hex << "flags " << r.flags;
    }
    CStoragePKCSObject obj(false, nullptr);
    // With no attribute, CanModify answers CKR_ATTRIBUTE_TYPE_INVALID.
    EXPECT_EQ(CodeOf([&] { obj.CanModify(nullptr, "a", 1, false); }), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(CodeOf([&] { obj.CanModify(obj.GetAttribute(CKA_LABEL), "a", 1, false); }), CKR_OK);
    // The storage object's own attributes: its label may change, its CKA_TOKEN may not.
    EXPECT_EQ(CodeOf([&] { obj.CanModify(obj.GetAttribute(CKA_TOKEN), &kTrue, 1, false); }), CKR_ATTRIBUTE_READ_ONLY);
    CPKCSObject bare(false, nullptr);  // an object without CKA_MODIFIABLE is modifiable
    EXPECT_EQ(CodeOf([&] { bare.CanModify(bare.GetAttribute(CKA_QOR_FILE_NAME), "f", 1, false); }), CKR_OK);
    // CanExtract: a sensitive attribute goes out only when CKA_SENSITIVE is CK_FALSE and CKA_EXTRACTABLE is not.
    const Bytes none{}, twoBytes{0, 0};
    const struct { CK_ULONG flags; bool hasSensitive; Bytes sensitive; bool hasExtractable; Bytes extractable;
                   CK_RV want; } extracts[] = {
        {0x10, true, Yes, true, No, CKR_OK},  // not a sensitive attribute
        {0x01, true, Yes, true, Yes, CKR_ATTRIBUTE_SENSITIVE}, {0x01, true, No, true, No, CKR_ATTRIBUTE_SENSITIVE},
        {0x01, true, No, true, Yes, CKR_OK}, {0x01, true, No, false, none, CKR_OK},
        {0x01, false, none, true, Yes, CKR_ATTRIBUTE_SENSITIVE},  // CKA_SENSITIVE missing
        {0x01, true, twoBytes, true, Yes, CKR_ATTRIBUTE_SENSITIVE},
        {0x01, true, No, true, twoBytes, CKR_OK}};  // only exactly CK_FALSE forbids
    for (const auto& r : extracts) {
        // Extra lets a row give the object CKA_SENSITIVE and CKA_EXTRACTABLE with chosen bytes, or
        // leave either one out.
        Extra<CStoragePKCSObject> e(false, nullptr);
        if (r.hasSensitive) e.Add(new CAttribute(CKA_SENSITIVE, 0, r.sensitive.data(), r.sensitive.size(), 1));
        if (r.hasExtractable) e.Add(new CAttribute(CKA_EXTRACTABLE, 0, r.extractable.data(), r.extractable.size(), 1));
        CAttribute attr(CKA_PRIVATE_EXPONENT, r.flags, nullptr, 0, 0);
        EXPECT_EQ(CodeOf([&] { e.CanExtract(&attr); }), r.want) << "row " << &r - extracts;
    }
    // A null attribute is refused as CKR_ATTRIBUTE_TYPE_INVALID here too.
    EXPECT_EQ(CodeOf([&] { obj.CanExtract(nullptr); }), CKR_ATTRIBUTE_TYPE_INVALID);
    // A trusted certificate changes nothing; keys' own sensitive attributes.
    const struct { Bytes trusted; CK_ATTRIBUTE_TYPE type; Bytes value; bool nullValue; CK_RV want; } certRows[] = {
        {Yes, CKA_LABEL, {'x'}, false, CKR_ATTRIBUTE_READ_ONLY},  // trusted: nothing changes
        {Yes, CKA_TRUSTED, No, false, CKR_ATTRIBUTE_READ_ONLY}, {No, CKA_LABEL, {'x'}, false, CKR_OK},
        {No, CKA_TRUSTED, No, false, CKR_OK}, {No, CKA_TRUSTED, Yes, false, CKR_ATTRIBUTE_READ_ONLY},
        {No, CKA_TRUSTED, {0, 0}, false, CKR_ATTRIBUTE_READ_ONLY}, {No, CKA_TRUSTED, No, true, CKR_ATTRIBUTE_READ_ONLY},
        {No, CKA_ID, {1, 2}, false, CKR_OK}, {No, CKA_VALUE, {1}, false, CKR_ATTRIBUTE_READ_ONLY},  // 0x100: fixed
        {No, CKA_CERTIFICATE_TYPE, Bytes(8, 0), false, CKR_ATTRIBUTE_READ_ONLY},
        {{}, CKA_LABEL, {'x'}, false, CKR_OK}};  // empty CKA_TRUSTED is not CK_TRUE
    for (const auto& r : certRows) {
        CX509CertificatePKCSObject cert(false, nullptr);
        // Each row sets CKA_TRUSTED to its own bytes, and the last row leaves it empty.
        cert.GetAttribute(CKA_TRUSTED)->SetValue(r.trusted.data(), r.trusted.size());
        // nullValue passes a null pointer with the row's length, 1 in the row that uses it.
        const void* value = r.nullValue ? nullptr : r.value.data();
        for (bool so : {false, true})
            EXPECT_EQ(CodeOf([&] { cert.CanModify(cert.GetAttribute(r.type), value, r.value.size(), so); }), r.want)
                << std::hex << r.type;
    }
    CX509CertificatePKCSObject cert(false, nullptr);
    EXPECT_EQ(CodeOf([&] { cert.CanModify(nullptr, "x", 1, false); }), CKR_ATTRIBUTE_TYPE_INVALID);
    CRSAPrivateKeyPKCSObject priv(true, nullptr);  // keys: the sensitive and extractable flags move one way only
    const struct { CK_ATTRIBUTE_TYPE type; const CK_BBOOL* value; CK_RV want; } mods[] = {
        {CKA_SENSITIVE, &kTrue, CKR_OK}, {CKA_SENSITIVE, &kFalse, CKR_ATTRIBUTE_READ_ONLY},
        {CKA_EXTRACTABLE, &kFalse, CKR_OK}, {CKA_EXTRACTABLE, &kTrue, CKR_ATTRIBUTE_READ_ONLY}};
    for (const auto& m : mods)
        EXPECT_EQ(CodeOf([&] { priv.CanModify(priv.GetAttribute(m.type), m.value, 1, false); }), m.want) << &m - mods;
    const struct { CK_ATTRIBUTE_TYPE type; Bytes sensitive, extractable; CK_RV want; } keyExtracts[] = {
        {CKA_PRIVATE_EXPONENT, Yes, Yes, CKR_ATTRIBUTE_SENSITIVE},  // the defaults
        {CKA_PRIME_1, Yes, Yes, CKR_ATTRIBUTE_SENSITIVE}, {CKA_COEFFICIENT, No, No, CKR_ATTRIBUTE_SENSITIVE},
        {CKA_PRIVATE_EXPONENT, No, Yes, CKR_OK}, {CKA_MODULUS, Yes, No, CKR_OK},  // not sensitive
        {CKA_PUBLIC_EXPONENT, Yes, No, CKR_OK}};
    for (const auto& r : keyExtracts) {
        CRSAPrivateKeyPKCSObject key(true, nullptr);
        // A fresh key per row, with one byte taken from each row's Bytes.
        key.GetAttribute(CKA_SENSITIVE)->SetValue(r.sensitive.data(), 1);
        key.GetAttribute(CKA_EXTRACTABLE)->SetValue(r.extractable.data(), 1);
        EXPECT_EQ(CodeOf([&] { key.CanExtract(key.GetAttribute(r.type)); }), r.want) << std::hex << r.type;
    }
    CVeltraSecretKeyPKCSObject secret(false, nullptr);  // not sensitive by default: its value may be read
    EXPECT_EQ(CodeOf([&] { secret.CanExtract(secret.GetAttribute(CKA_VALUE)); }), CKR_OK);
    secret.GetAttribute(CKA_SENSITIVE)->SetValue(&kTrue, 1);
    EXPECT_EQ(CodeOf([&] { secret.CanExtract(secret.GetAttribute(CKA_VALUE)); }), CKR_ATTRIBUTE_SENSITIVE);
    // Every step of the modification check is a line of its own in the trace: the next trace never runs on after it.
    TempDir dir;
    const std::string path = dir.path() + "/trace";
    {
        // The log path is set for the logger made next, and the environment is restored at the end
        // of the block.
        EnvScope env("QOR_PKCS_LOG_FILENAME", path.c_str());
        CLogger logger;
        // g_logger points at the local logger only inside the block and is cleared before that
        // logger is destroyed.
        g_logger = &logger;
        CAttribute toTrue(CKA_APPLICATION, 0x30, nullptr, 0, 0);
        EXPECT_EQ(CodeOf([&] { obj.CanModify(&toTrue, &one, 1, false); }), CKR_OK);
        // A marker line, so the check can see that CanModify's last line ended before the next
        // trace began.
        QOR_TRACE_LINE("next");
        g_logger = nullptr;
    }
    std::ifstream text(path);
    Labels lines, want = {"CPKCSObject::CanModify"};
    // Drops each line's prefix up to and including "] ", keeping only the message.
    for (std::string line; std::getline(text, line);) lines.push_back(line.substr(line.find("] ") + 2));
    // Expected trace: the name line, then steps 1 to 8 each on a line of its own, then "next".
    for (int step = 1; step <= 8; ++step) want.push_back("CPKCSObject::CanModify " + std::to_string(step));
    want.push_back("next");
    EXPECT_EQ(lines, want);
}
// The room an object takes in its image: per attribute five bytes plus the larger of its room and its value.
TEST(PKCSObject, GetSize)
{
    const Bytes ten(10, 7);
    // An attribute added with that value length, then that room (value -1: none added).
    const struct { bool storage; long valueLen, reserved; CK_ULONG size; CK_RV rv; } rows[] = {
        {false, -1, 0, 46, CKR_OK},  // the four defaults: 13 + 6 + 21 + 6
        {true, -1, 0, 133, CKR_OK},  // with the storage attributes: + 6 + 6 + 6 + 69
        {false, 10, 10, 46 + 15, CKR_OK}, {false, 10, 20, 46 + 25, CKR_OK},  // room kept beyond the value
        {false, 10, 0, 46 + 15, CKR_OK},                                       // value longer than the room
        {false, 0, 0, 46 + 5, CKR_OK}, {false, 0, 0xFFFF, 46 + 0xFFFF + 5, CKR_OK},  // the largest room a record holds
        {false, 0, 0x10000, 0, CKR_GENERAL_ERROR}, {false, 10, 0x10000, 0, CKR_GENERAL_ERROR}};
    for (const auto& r : rows) {
        // Storage rows use CStoragePKCSObject; the others use the bare object widened by Extra.
        std::unique_ptr<CPKCSObject> obj(r.storage ? New<CStoragePKCSObject>() : New<Extra<CPKCSObject>>());
        // An attribute of valueLen bytes with no room of its own; its room is then set on its own.
        auto* attr = r.valueLen < 0 ? nullptr : new CAttribute(CKA_APPLICATION, 0x10, ten.data(), r.valueLen, 0);
        // The cast holds only because every row that adds an attribute uses the non-storage
        // Extra<CPKCSObject>.
        if (attr) attr->SetReservedLen(r.reserved), static_cast<Extra<CPKCSObject>*>(obj.get())->Add(attr);
        CK_ULONG size = 0;
        // size stays 0 when GetSize throws, which is why the failing rows expect 0. Worked: value
        // 10 with room 20 adds 5 + 20 = 25 to the defaults' 46, and value 10 with room 0 adds 5 +
        // 10 = 15.
        EXPECT_EQ(Lens({CodeOf([&] { size = obj->GetSize(); }), size}), Lens({r.rv, r.size})) << &r - rows;
    }
}
// Every class's types are in the value set, only an RSA private key keeps its public parts out of the image.
TEST(ObjectClasses, TypesImageAndConsistency)
{
    ValueSetScope set;
    const Maker leaves[] = {
        New<CDataPKCSObject>, New<CX509CertificatePKCSObject>, New<CX509AttributeCertificatePKCSObject>,
        New<CRSAPublicKeyPKCSObject>, New<CECCPublicKeyPKCSObject>, New<CRSAPrivateKeyPKCSObject>,
        New<CECCPrivateKeyPKCSObject>, New<CVeltraSecretKeyPKCSObject>};
    for (const auto& make : leaves) {
        std::unique_ptr<CPKCSObject> obj(make());
        const CPKCSObject& leaf = *obj;
        SCOPED_TRACE(typeid(leaf).name());
        // The RSA private key is the one class whose modulus and public exponent stay out of the
        // image.
        const bool rsaPrivate = dynamic_cast<CRSAPrivateKeyPKCSObject*>(obj.get()) != nullptr;
        for (const auto& entry : *obj) {
            // Each attribute's type is probed with a null, empty value, which the set accepts for
            // any type it allows.
            const CK_ATTRIBUTE probe = {entry.second->type, nullptr, 0};
            EXPECT_TRUE(IPKCSObject::CheckAttributeValue(&probe)) << std::hex << probe.type;
            const bool outOfImage = rsaPrivate && (probe.type == CKA_MODULUS || probe.type == CKA_PUBLIC_EXPONENT);
            EXPECT_EQ(entry.second->IsStoredInImage(), !outOfImage) << std::hex << probe.type;
        }
        // IsAESKeyObject is true exactly for the secret key class.
        EXPECT_EQ(obj->IsAESKeyObject(), dynamic_cast<CVeltraSecretKeyPKCSObject*>(obj.get()) != nullptr);
        // An empty template is consistent for every class.
        EXPECT_TRUE(obj->CheckForInconsistency(nullptr, 0));
    }
    const unsigned char key[32] = {0};  // a secret key's value, key type and value length must agree
    const CK_ULONG des = CKK_DES, des2 = CKK_DES2, des3 = CKK_DES3, aes = CKK_AES, vendor = CKK_QOR_VENDOR;
    const CK_ULONG len8 = 8, len16 = 16, len32 = 32, len16High = 0x0000000100000010UL;
    const unsigned int len16Short = 16;
    // Worked: 16 bytes with CKK_DES is inconsistent and with CKK_DES2 is accepted; 24 bytes with
    // CKK_DES3 is accepted; 8 bytes with CKK_AES is out of range. With no key type, 8 bytes pass
    // while 12 and 40 are out of range.
    const struct { std::vector<CK_ATTRIBUTE> t; CK_RV want; } rows[] = {
        {{}, CKR_OK}, {{A(CKA_VALUE, key, 12)}, CKR_KEY_SIZE_RANGE}, {{A(CKA_VALUE, key, 8)}, CKR_OK},
        {{A(CKA_VALUE, key, 40)}, CKR_KEY_SIZE_RANGE},
        {{A(CKA_VALUE, key, 16), A(CKA_KEY_TYPE, &des, 8)}, CKR_TEMPLATE_INCONSISTENT},
        {{A(CKA_VALUE, key, 16), A(CKA_KEY_TYPE, &des2, 8)}, CKR_OK},
        {{A(CKA_VALUE, key, 16), A(CKA_KEY_TYPE, &des3, 8)}, CKR_TEMPLATE_INCONSISTENT},
        {{A(CKA_VALUE, key, 24), A(CKA_KEY_TYPE, &des3, 8)}, CKR_OK},
        {{A(CKA_VALUE, key, 32), A(CKA_KEY_TYPE, &aes, 8)}, CKR_OK},
        {{A(CKA_VALUE, key, 8), A(CKA_KEY_TYPE, &aes, 8)}, CKR_KEY_SIZE_RANGE},
        {{A(CKA_VALUE, key, 32), A(CKA_KEY_TYPE, &vendor, 8)}, CKR_OK},  // other key types impose nothing
        {{A(CKA_VALUE, key, 16), A(CKA_KEY_TYPE, &des2, 4)}, CKR_TEMPLATE_INCONSISTENT},
        {{A(CKA_VALUE, key, 16), A(CKA_KEY_TYPE, nullptr, 8)}, CKR_ATTRIBUTE_VALUE_INVALID},
        {{A(CKA_KEY_TYPE, &des, 8)}, CKR_OK},  // no CKA_VALUE: the key type is not checked
        {{A(CKA_VALUE_LEN, &len16, 8)}, CKR_OK}, {{A(CKA_VALUE_LEN, &len32, 8)}, CKR_OK},
        {{A(CKA_VALUE_LEN, &len8, 8)}, CKR_KEY_SIZE_RANGE},
        {{A(CKA_VALUE_LEN, &len16Short, 4)}, CKR_TEMPLATE_INCONSISTENT},
        {{A(CKA_VALUE_LEN, &len16High, 8)}, CKR_KEY_SIZE_RANGE},  // the whole CK_ULONG counts
        {{A(CKA_VALUE_LEN, nullptr, 8)}, CKR_ATTRIBUTE_VALUE_INVALID},
        {{A(CKA_VALUE, key, 16), A(CKA_KEY_TYPE, &aes, 8), A(CKA_VALUE_LEN, &len8, 8)}, CKR_KEY_SIZE_RANGE},
        {{A(CKA_VALUE, key, 16), A(CKA_KEY_TYPE, &des2, 8), A(CKA_KEY_TYPE, &des, 8)}, CKR_OK}};  // first entry
    for (const auto& r : rows) {
        CVeltraSecretKeyPKCSObject k(false, nullptr);
        EXPECT_EQ(CodeOf([&] { k.CheckForInconsistency(r.t.data(), r.t.size()); }), r.want) << "row " << &r - rows;
    }
}
// What creation and generation require and forbid, null values, duplicates; a missing class: TokenTest.CreationTable.
TEST(Validator, ModeRules)
{
    ValueSetScope set;
    const CK_ATTRIBUTE pub[] = {A(CKA_CLASS, &kPublic, 8), A(CKA_KEY_TYPE, &kRsa, 8)};
    const CK_ATTRIBUTE priv[] = {A(CKA_CLASS, &kPrivate, 8), A(CKA_KEY_TYPE, &kRsa, 8), A(CKA_MODULUS, kModulus, 4),
                                 A(CKA_PRIVATE_EXPONENT, kModulus, 4)};
    const CK_ATTRIBUTE mod = A(CKA_MODULUS, kModulus, 4), exp = A(CKA_PUBLIC_EXPONENT, kExponent, 3),
                       bits = A(CKA_MODULUS_BITS, &kBits, 8);
    // The private key is made as a token object, the others as session objects.
    const auto data = New<CDataPKCSObject>, rsaPublic = New<CRSAPublicKeyPKCSObject>,
               rsaPrivate = New<CRSAPrivateKeyPKCSObject, true>, secret = New<CVeltraSecretKeyPKCSObject>;
    const CK_RV inconsistent = CKR_TEMPLATE_INCONSISTENT, invalid = CKR_ATTRIBUTE_VALUE_INVALID;
    const struct { const char* what; Maker make; std::vector<CK_ATTRIBUTE> t; int mode; CK_RV want; } rows[] = {
        {"data without class, generated", data, {A(CKA_LABEL, "x", 1)}, kGenerate, CKR_OK},
        {"CKA_LOCAL at creation", secret, {A(CKA_CLASS, &kSecret, 8), A(CKA_KEY_TYPE, &kRsa, 8),
                                           A(CKA_VALUE, kModulus, 4), A(CKA_LOCAL, &kTrue, 1)}, kCreate, inconsistent},
        {"CKA_LOCAL at generation", secret, {A(CKA_LOCAL, &kTrue, 1)}, kGenerate, inconsistent},
        {"public created", rsaPublic, {pub[0], pub[1], mod, exp}, kCreate, CKR_OK},
        {"public created without modulus", rsaPublic, {pub[0], pub[1], exp}, kCreate, CKR_TEMPLATE_INCOMPLETE},
        {"public created with bits", rsaPublic, {pub[0], pub[1], mod, exp, bits}, kCreate, inconsistent},
        {"public generated", rsaPublic, {bits, exp}, kGenerate, CKR_OK},
        {"public generated with modulus", rsaPublic, {bits, exp, mod}, kGenerate, inconsistent},
        {"public generated without bits", rsaPublic, {exp}, kGenerate, CKR_TEMPLATE_INCOMPLETE},
        {"private created always sensitive", rsaPrivate,
         {priv[0], priv[1], priv[2], priv[3], A(CKA_ALWAYS_SENSITIVE, &kTrue, 1)}, kCreate, inconsistent},
        {"private generated with prime", rsaPrivate, {A(CKA_PRIME_1, kModulus, 4)}, kGenerate, inconsistent},
        {"private generated", rsaPrivate, {A(CKA_SIGN, &kTrue, 1)}, kGenerate, CKR_OK},
        {"two-byte boolean", rsaPublic, {pub[0], pub[1], mod, exp, A(CKA_ENCRYPT, "\1\1", 2)}, kCreate, invalid},
        {"null label with length", data, {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, nullptr, 4)}, kCreate, invalid},
        {"null duplicate with length", data,
         {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, "abcd", 4), A(CKA_LABEL, nullptr, 4)}, kCreate, invalid},
        {"null class with length", data, {A(CKA_CLASS, nullptr, 8)}, kCreate, invalid},
        {"empty label", data, {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, nullptr, 0)}, kCreate, CKR_OK},
        {"secret key's default CK_UNAVAILABLE_INFORMATION key-gen mechanism", secret, {}, kGenerate, CKR_OK}};
    for (const auto& r : rows) {
        std::unique_ptr<IPKCSObject> obj(r.make());
        // The object is made fresh for each row, so no earlier row's initiated values carry over.
        EXPECT_EQ(CodeOf([&] { Validate(*obj, r.t.data(), r.t.size(), r.mode); }), r.want) << r.what;
    }
    CDataPKCSObject obj(false, nullptr);
    // A null template with a count of 2 is refused before any attribute is read.
    EXPECT_EQ(CodeOf([&] { Validate(obj, nullptr, 2, kCreate); }), CKR_ARGUMENTS_BAD);
    CK_ATTRIBUTE gen[] = {bits, exp, A(CKA_KEY_TYPE, &kRsa, 8)};  // defaults the template does not name checked too
    CRSAPublicKeyPKCSObject key(false, nullptr);
    // The template holds three entries but the count is 2, so only the bits and the exponent are
    // read: 2 matched.
    EXPECT_EQ(Validate(key, gen, 2, kGenerate), 2u);
    // The key's own CKA_KEY_TYPE becomes CKK_EC. The validator checks it even though the first two
    // template entries never name it.
    key.GetAttribute(CKA_KEY_TYPE)->SetValue(&kEc, 8);
    EXPECT_EQ(CodeOf([&] { Validate(key, gen, 2, kGenerate); }), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Validate(key, gen, 3, kGenerate), 3u) << "naming it with an allowed value repairs it";
    // Matches counted (a type the object lacks is not); the same type twice, the same bytes, counted twice.
    const struct { const char *first, *second; CK_ULONG firstLen, secondLen; CK_RV want; } dups[] = {
        {"ab", "ab", 2, 2, CKR_OK}, {"ab", "ac", 2, 2, CKR_TEMPLATE_INCONSISTENT}, {"ab", "abc", 2, 2, CKR_OK},
        {"ab", "abc", 2, 3, CKR_TEMPLATE_INCONSISTENT}, {nullptr, "ab", 0, 0, CKR_OK}};
    for (const auto& r : dups) {
        CDataPKCSObject d(false, nullptr);
        // Five entries. The data object lacks CKA_MODULUS, so a success counts 4: both labels, the
        // class and the token.
        const CK_ATTRIBUTE t[] = {A(CKA_LABEL, r.first, r.firstLen), A(CKA_CLASS, &kData, 8), A(CKA_TOKEN, &kTrue, 1),
                                  A(CKA_LABEL, r.second, r.secondLen), A(CKA_MODULUS, kModulus, 4)};
        CK_ULONG matched = 0;
        EXPECT_EQ(Lens({CodeOf([&] { matched = Validate(d, t, 5, kCreate); }), matched}),
                  Lens({r.want, r.want == CKR_OK ? 4u : 0u})) << "row " << &r - dups;
        // On success the object holds the second label's bytes, so the later duplicate wins.
        const Bytes label(r.second, r.second + r.secondLen);
        EXPECT_TRUE(r.want != CKR_OK || (ValueOf(d.GetAttribute(CKA_LABEL)) == label && Is(&d, CKA_TOKEN, kTrue) &&
                                         Is(&d, CKA_CLASS, kData)));
    }
}
TEST(ObjectFactory, ClassTable)
{
    // Here too the key type matters only for public and private keys; the rows mirror
    // ObjectFactoryTest.
    const struct { F::ObjectType_t type; CK_ULONG keyType; const std::type_info* made; } cases[] = {
        {F::PublicKeyObject, CKK_RSA, &typeid(CRSAPublicKeyPKCSObject)},
        {F::PublicKeyObject, CKK_EC, &typeid(CECCPublicKeyPKCSObject)},
        {F::PrivateKeyObject, CKK_RSA, &typeid(CRSAPrivateKeyPKCSObject)},
        {F::PrivateKeyObject, CKK_EC, &typeid(CECCPrivateKeyPKCSObject)},
        {F::SecretKeyObject, CKK_RSA, &typeid(CVeltraSecretKeyPKCSObject)},
        {F::SecretKeyObject, CKK_DES3, &typeid(CVeltraSecretKeyPKCSObject)},
        {F::X509CertificateObject, CKK_AES, &typeid(CX509CertificatePKCSObject)},
        {F::X509AttributeCertificateObject, CKK_RSA, &typeid(CX509AttributeCertificatePKCSObject)},
        {F::DataObject, 7, &typeid(CDataPKCSObject)}, {F::PublicKeyObject, CKK_DES, nullptr},  // null: no object
        {F::PrivateKeyObject, CKK_AES, nullptr}, {F::NoObjectType, CKK_RSA, nullptr},
        {static_cast<F::ObjectType_t>(0x700), CKK_RSA, nullptr}};
    ValueSetScope values;
    ObjectFactory factory;
    for (const auto& c : cases) {
        // No token is given; a null answer makes an empty unique_ptr.
        std::unique_ptr<IPKCSObject> made(factory.GetNewObject(c.type, nullptr, c.keyType));
        if (c.made == nullptr) {
            EXPECT_EQ(nullptr, made) << std::hex << c.type << " " << c.keyType;
            EXPECT_EQ(CKR_GENERAL_ERROR,
                      CodeOf([&] { ObjectFactory::NewObjectOrThrow(factory, c.type, nullptr, c.keyType); }));
            continue;
        }
        ASSERT_NE(nullptr, made);
        const IPKCSObject& madeRef = *made;
        EXPECT_EQ(*c.made, typeid(madeRef));
        EXPECT_TRUE(made->IsToken() && c.type == made->TokenType());
        EXPECT_TRUE(made->GetAttribute(CKA_CLASS) != nullptr && made->GetAttribute(CKA_CLASS)->ulValueLen == 0);
    }
}
// The top bit makes an identifier Veltra unless its scope is DS; ToChar is high byte first.
TEST(ObjectId, ScopeBytesAndEquality)
{
    const struct { unsigned short id; I::ObjectScope_t scope, want; Bools is; } rows[] = {  // is: priv, pub, Veltra, DS
        {0x0441, I::ScopePrivate, I::ScopePrivate, {true, false, false, false}},
        {0x0441, I::ScopePublic, I::ScopePublic, {false, true, false, false}},
        {0x8441, I::ScopePublic, I::ScopeVeltra, {false, false, true, false}},
        {0x8441, I::ScopePrivate, I::ScopeVeltra, {false, false, true, false}},
        {0x8441, I::ScopeDS, I::ScopeDS, {false, false, false, true}},
        {0x0201, I::ScopeVeltra, I::ScopeVeltra, {false, false, true, false}},
        {0x00FF, I::ScopeAll, I::ScopeAll, {false, false, false, false}}};
    for (const auto& r : rows) {
        BaseObjectId id(r.id, r.scope, "kss1");
        // Worked: for 0x8441 in ScopeDS, the vector is {0x8441, ScopeDS, 0x84, 0x41}.
        EXPECT_EQ(Values({static_cast<unsigned short>(id), id.GetType(), id.ToChar()[0], id.ToChar()[1]}),
                  Values({r.id, r.want, r.id >> 8, r.id & 0xFF})) << "row " << &r - rows;
        EXPECT_EQ(Bools({id.IsPrivate(), id.IsPublic(), id.IsVeltra(), id.IsDS()}), r.is) << &r - rows;
    }
    const BaseObjectId base(0x0441, I::ScopePublic, "ksc1");
    const struct { BaseObjectId other; bool want; } eq[] = {
        {BaseObjectId(0x0441, I::ScopePublic, "ksc1"), true}, {BaseObjectId(0x0441, I::ScopePublic, "ksc2"), false},
        {BaseObjectId(0x0441, I::ScopePublic, "ksc1 "), false}, {BaseObjectId(0x0441, I::ScopePublic, ""), false},
        {BaseObjectId(0x0441, I::ScopePrivate, "ksc1"), false}, {BaseObjectId(0x0442, I::ScopePublic, "ksc1"), false}};
    for (const auto& r : eq)
        EXPECT_EQ(Values({base.Equal(r.other), r.other.Equal(base)}), Values({r.want, r.want})) << "row " << &r - eq;
    BaseObjectId c(0x0101, I::ScopePrivate, "");
    // Assignment answers the assigned object, which now equals base.
    EXPECT_TRUE((c = base).Equal(base));
    EXPECT_TRUE(std::unique_ptr<IObjectId>(new BaseObjectId(c))->Equal(base));  // deleted through the interface
}
TEST(TemplateMatchType, Table)
{
    ValueSetScope values;
    const struct { const char* name; F::ObjectType_t type; T tmpl; bool accepted; } cases[] = {
        {"empty", F::DataObject, T(), true},
        {"certificate class", F::X509CertificateObject, T()(CKA_CLASS, U(CKO_CERTIFICATE)), true},
        {"attribute cert", F::X509AttributeCertificateObject, T()(CKA_CLASS, U(CKO_CERTIFICATE)), true},
        {"certificate class, data", F::DataObject, T()(CKA_CLASS, U(CKO_CERTIFICATE)), false},
        {"public key class", F::PublicKeyObject, T()(CKA_CLASS, U(CKO_PUBLIC_KEY)), true},
        {"private class, public type", F::PublicKeyObject, T()(CKA_CLASS, U(CKO_PRIVATE_KEY)), false},
        {"secret class", F::SecretKeyObject, T()(CKA_CLASS, U(CKO_SECRET_KEY)), true},
        {"data attribute on a key", F::PublicKeyObject, T()(CKA_APPLICATION, B("a")), false},
        {"key attribute on data", F::DataObject, T()(CKA_MODULUS, B("m")), false},
        {"value length on data", F::DataObject, T()(CKA_VALUE_LEN, U(16)), true},
        {"class of 4 bytes", F::DataObject, T()(CKA_CLASS, U4(CKO_DATA)), true},
        {"class of 2 bytes", F::DataObject, T()(CKA_CLASS, Bytes{0, 0}), false},  // mended: a size no CK_ULONG has
        {"class without value", F::DataObject, T().NoValue(CKA_CLASS, 8), false},
        // Mended: EC keys are searchable.
        {"EC private key", F::PrivateKeyObject, T()(CKA_CLASS, U(CKO_PRIVATE_KEY))(CKA_KEY_TYPE, U(CKK_EC)), true},
        {"EC parameters on a public key", F::PublicKeyObject, T()(CKA_EC_PARAMS, B("p")), true},
        {"EC key type on data", F::DataObject, T()(CKA_KEY_TYPE, U(CKK_EC)), false},
        {"RSA modulus on a private key", F::PrivateKeyObject, T()(CKA_MODULUS, B("m")), true}};
    // Each const row is copied by auto, because T::data() is non-const; the copy owns its own
    // array.
    for (auto c : cases)
        EXPECT_EQ(c.accepted, CPKCSObject::TemplateMatchType(c.type, c.tmpl.data(), c.tmpl.size())) << c.name;
}
// A few objects in a collection, so that they have handles.
class MatcherTest : public ::testing::Test {
protected:
    // o with those values, put in the collection: its handle.
    CK_OBJECT_HANDLE Put(std::unique_ptr<CPKCSObject> o, std::initializer_list<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> v)
    {
        // An empty Bytes sets a null value; GetAttribute(type) must find the attribute on o.
        for (const auto& [type, b] : v) o->GetAttribute(type)->SetValue(b.empty() ? nullptr : b.data(), b.size());
        return Add(m_objects, std::move(o));
    }
    bool Matches(CK_OBJECT_HANDLE h, T tmpl, bool strict)
    {
        std::vector<CK_OBJECT_HANDLE> results;
        // On a match CMatcher appends h to results, which is how the check below counts matches.
        CFinder::CMatcher matcher(results, tmpl.data(), tmpl.size(), strict);
        // A shared lock, because GetElementNoLock expects the caller to hold the collection.
        CSharedLocker hold(m_objects);
        const bool matched = matcher(m_objects.GetElementNoLock(h));
        // The result list grows by exactly one on a match and not at all otherwise.
        EXPECT_EQ(matched ? 1u : 0u, results.size());
        return matched;
    }

    ValueSetScope m_values;
    CHandleCollection m_objects;
};
TEST_F(MatcherTest, MatchingTable)
{
    const Bytes subject{'s', 'u', 'b', 0};
    // The protected certificate with the marked ID and a subject stored with its trailing 0.
    const CK_OBJECT_HANDLE h = Put(std::make_unique<CX509CertificatePKCSObject>(false, nullptr),
        {{CKA_ID, B("abc#QORARCH#")}, {CKA_LABEL, B("abcd")}, {CKA_SUBJECT, subject}, {CKA_QOR_PROTECTED, Bool(true)}});
    // plain has the same subject but neither the protection nor the marker.
    const CK_OBJECT_HANDLE plain = Put(std::make_unique<CX509CertificatePKCSObject>(false, nullptr),
                                       {{CKA_SUBJECT, subject}, {CKA_ID, B("abcdef")}});
    // The loose rules hold only for a protected object whose ID carries the marker (plain: one neither).
    const struct { const char* name; T tmpl; bool loose, strict, plain = false; } cases[] = {
        {"empty template", T(), true, true}, {"equal label", T()(CKA_LABEL, B("abcd")), true, true},
        {"label with its NUL", T()(CKA_LABEL, Bytes{'a', 'b', 'c', 'd', 0}), false, true},
        {"label with NUL, other text", T()(CKA_LABEL, Bytes{'a', 'b', 'c', 'x', 0}), false, false},
        {"ID prefix a", T()(CKA_ID, B("a")), true, false}, {"ID prefix abc", T()(CKA_ID, B("abc")), true, false},
        {"whole ID", T()(CKA_ID, B("abc#QORARCH#")), true, true},
        {"ID not a prefix", T()(CKA_ID, B("abd")), false, false},
        {"subject without the trailing 0", T()(CKA_SUBJECT, B("sub")), true, false},
        {"subject as stored", T()(CKA_SUBJECT, Bytes{'s', 'u', 'b', 0}), true, true},
        {"attribute the class lacks", T()(CKA_MODULUS, B("m")), false, false},
        {"second entry fails", T()(CKA_LABEL, B("abcd"))(CKA_ID, B("zz")), false, false},
        {"plain: subject without the trailing 0", T()(CKA_SUBJECT, B("sub")), false, false, true},
        {"plain: ID prefix", T()(CKA_ID, B("abc")), false, false, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.loose, Matches(c.plain ? plain : h, c.tmpl, false)) << c.name;
        EXPECT_EQ(c.strict, Matches(c.plain ? plain : h, c.tmpl, true)) << c.name;
    }
    // A bare CHandleObject is not a PKCS object, so even the empty template does not match it.
    EXPECT_FALSE(Matches(Add(m_objects, std::make_unique<CHandleObject>()), T(), false));  // an element, no object
}
TEST_F(MatcherTest, SecretKeyValueLength)
{
    auto key = std::make_unique<CVeltraSecretKeyPKCSObject>(false, nullptr);
    // The value length is set directly; the key holds no CKA_VALUE.
    key->SetAESKeyObjectValueLen(16);
    const CK_OBJECT_HANDLE h = Put(std::move(key), {});
    const T len16 = T()(CKA_VALUE_LEN, U(16)), len24 = T()(CKA_VALUE_LEN, U(24));
    // The loose match reads the set length, so 16 matches and 24 does not; the strict match of 16
    // is expected to fail.
    EXPECT_EQ(Bools({Matches(h, len16, false), Matches(h, len24, false), Matches(h, len16, true)}),
              Bools({true, false, false}));
    EXPECT_FALSE(Matches(h, T().NoValue(CKA_VALUE_LEN, 8), false));  // mended: an entry without a value is never read
}
TEST_F(MatcherTest, AttributeReadTable)
{
    auto key = std::make_unique<CVeltraSecretKeyPKCSObject>(false, nullptr);
    // A reference kept before the key moves into the collection, which keeps the object alive for
    // the reads below.
    CPKCSObject& k = *key;
    // With the marker set, CKA_QOR_MARKER reads back as one byte CK_TRUE.
    key->SetMarker(true);
    Put(std::move(key), {{CKA_LABEL, B("lbl")}, {CKA_VALUE, Bytes(16, 0x42)}, {CKA_SENSITIVE, Bool(true)}});
    unsigned char big[32], small[2], flag[1];
    CK_ATTRIBUTE entries[] = {  // copied, size query, too short; sensitive, the class lacks it, the marker flag
        {CKA_LABEL, big, sizeof big}, {CKA_LABEL, nullptr, 0}, {CKA_LABEL, small, sizeof small},
        {CKA_VALUE, big, sizeof big}, {CKA_MODULUS, big, sizeof big}, {CKA_QOR_MARKER, flag, sizeof flag}};
    // One call over all six entries: the overall code is CKR_BUFFER_TOO_SMALL, while each entry
    // still gets its own length.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, k.GetAttributeValues(entries, 6));
    const CK_ULONG none = CK_UNAVAILABLE_INFORMATION;
    Lens lengths;
    for (const CK_ATTRIBUTE& e : entries) lengths.push_back(e.ulValueLen);
    // Copy and size query give 3; the short buffer, the sensitive value and the missing modulus
    // give CK_UNAVAILABLE_INFORMATION; the marker gives 1.
    EXPECT_EQ(lengths, Lens({3, 3, none, none, none, 1}));
    EXPECT_TRUE(Bytes(big, big + 3) == B("lbl") && flag[0] == CK_TRUE);
    CK_ATTRIBUTE sensitive[] = {{CKA_VALUE, big, sizeof big}};  // one failing entry: its own code
    CK_ATTRIBUTE unknown[] = {{CKA_LABEL, nullptr, 0}, {CKA_MODULUS, nullptr, 0}};
    // A lone failing entry answers its own code. In the mixed pair, the size query still sets
    // length 3 while the call answers CKR_ATTRIBUTE_TYPE_INVALID. A null array is refused only
    // when the count is nonzero.
    EXPECT_EQ(Lens({k.GetAttributeValues(sensitive, 1), k.GetAttributeValues(unknown, 2), unknown[0].ulValueLen,
                    k.GetAttributeValues(nullptr, 1), k.GetAttributeValues(nullptr, 0)}),
              Lens({CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, 3, CKR_ARGUMENTS_BAD, CKR_OK}));
}
TEST(MarkerTemplate, TakenOutWhereverItStands)
{
    unsigned char data[] = {1, 2, 3};
    for (CK_ULONG at = 0; at < 3; ++at) {
        // The template is rebuilt each pass, so every pass starts with all three ordinary entries.
        CK_ATTRIBUTE tmpl[3] = {A(CKA_TOKEN, &kTrue, 1), {CKA_LABEL, data, 2}, {CKA_ID, data, 1}};
        const CK_ATTRIBUTE_TYPE moved = tmpl[at].type;
        tmpl[at] = {CKA_QOR_MARKER, data, 3};
        CMarkerSplit split = SplitMarkerAttribute(tmpl, 3);
        ASSERT_EQ(2u, split.rest.size());
        EXPECT_TRUE(moved != split.rest[0].type && moved != split.rest[1].type);
        // pData is the caller's buffer, compared by address, and dataLen is the marker's length,
        // 3.
        EXPECT_TRUE(split.pData == data && split.dataLen == 3);
    }
    CK_ATTRIBUTE none[1] = {{CKA_LABEL, data, 1}};
    CMarkerSplit plain = SplitMarkerAttribute(none, 1);
    EXPECT_TRUE(plain.rest.size() == 1 && plain.pData == nullptr);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([] { SplitMarkerAttribute(nullptr, 2); }));
}
// Every allocation of every constructor is made to fail in turn.
TEST(AllocationFailure, EveryAllocationOfEveryClass)
{
// Names the class and builds it on the stack, so the destructor runs on every path.
#define CLASS(C, token) {#C, [] { C o(token, nullptr); }}
    const struct { const char* name; std::function<void()> build; } makers[] = {
        CLASS(CPKCSObject, false), CLASS(CStoragePKCSObject, false), CLASS(CDataPKCSObject, false),
        CLASS(CX509CertificatePKCSObject, false), CLASS(CX509AttributeCertificatePKCSObject, false),
        CLASS(CRSAPublicKeyPKCSObject, false), CLASS(CECCPublicKeyPKCSObject, false),
        CLASS(CRSAPrivateKeyPKCSObject, true), CLASS(CECCPrivateKeyPKCSObject, true),
        CLASS(CVeltraSecretKeyPKCSObject, false),
        {"heap CVeltraSecretKeyPKCSObject", [] { delete new CVeltraSecretKeyPKCSObject(false, nullptr); }},
        {"CAttributeValueSet", [] { CAttributeValueSet s; }}};
#undef CLASS
    for (const auto& m : makers) {
        long n = 1;
        while (n < 10000 && FailNth(n, m.build, m.name)) ++n;
        // n > 4 means at least four allocations were made to fail; n < 10000 means the loop ended
        // by itself.
        EXPECT_TRUE(n > 4 && n < 10000) << m.name << ": at least one failure per attribute";
    }
}
// Decided mend: setters accept what the object already holds, and free what they replace.
TEST(PKCSObject, TokenIdAndVersionDataOwnership)
{
    const long before = g_live;
    {
        CPKCSObject obj(true, nullptr);
        // The baseline after the object's own attributes are allocated.
        const long bare = g_live;
        auto* first = new BaseObjectId(0x0441, IObjectId::ScopePublic, "");
        // Setting the same id twice keeps it; only its one block is live, and TokenId answers that
        // very pointer.
        obj.SetTokenId(*first), obj.SetTokenId(*first);  // the same one again: kept, not freed
        EXPECT_TRUE(g_live == bare + 1 && obj.TokenId() == first);
        auto* second = new BaseObjectId(0x0442, IObjectId::ScopePublic, "");
        // Replacing the id frees the first one, so the live count is still bare + 1.
        obj.SetTokenId(*second);  // the first one is freed
        EXPECT_TRUE(g_live == bare + 1 && obj.TokenId() == second);
        auto* v1 = new BaseObjectVersionData();
        // The version data follows the same rule: set twice, kept once, and bare + 2 in all.
        obj.SetVersionData(v1), obj.SetVersionData(v1);
        EXPECT_TRUE(g_live == bare + 2 && obj.GetVersionData() == v1);
        // Replacing v1 frees it, so the count stays at bare + 2.
        obj.SetVersionData(new BaseObjectVersionData());
        EXPECT_EQ(g_live, bare + 2);  // live counts compared without a vector, which would count itself
        EXPECT_EQ((obj.SetVersionData(nullptr), g_live.load()), bare + 1);
        // Left for the destructor, together with the second id.
        obj.SetVersionData(new BaseObjectVersionData());
    }
    EXPECT_EQ(g_live, before);  // the destructor frees both
}
T Cert(Bytes type, CK_ATTRIBUTE_TYPE t = CKA_SUBJECT)
{
    // t is CKA_SUBJECT by default; the attribute certificate row passes CKA_OWNER instead.
    return Cls(CKO_CERTIFICATE)(CKA_CERTIFICATE_TYPE, type)(t, B("s"))(CKA_VALUE, B("v"));
}
T RsaPublic(Bytes type)
{
    return Cls(CKO_PUBLIC_KEY)(CKA_KEY_TYPE, type)(CKA_MODULUS, Bytes(64, 0xC3))(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
}
// A secret key with len bytes of value under the given key type.
T Secret(CK_ULONG type, size_t len) { return Cls(CKO_SECRET_KEY)(CKA_KEY_TYPE, U(type))(CKA_VALUE, Bytes(len, 0x11)); }
// cls, keyType: imposed by the caller.
const struct { const char* name; T tmpl; CK_RV rv; const std::type_info* made = nullptr;
               // The rows hold ready-built T values; since kCreateCases is const, each one is
               // copied when passed to Create.
               CK_ULONG cls = CKO_QOR_ANY, keyType = CKO_QOR_ANY; } kCreateCases[] = {
    {"no class", T()(CKA_LABEL, B("x")), CKR_TEMPLATE_INCOMPLETE},
    {"class of 4 bytes", T()(CKA_CLASS, U4(CKO_DATA)), CKR_ATTRIBUTE_VALUE_INVALID},
    {"class without value", T().NoValue(CKA_CLASS, 8), CKR_ATTRIBUTE_VALUE_INVALID},
    {"unknown class", Cls(7), CKR_ATTRIBUTE_VALUE_INVALID},
    {"data", Cls(CKO_DATA)(CKA_LABEL, B("d")), CKR_OK, &typeid(CDataPKCSObject)},
    {"data with a key attribute", Cls(CKO_DATA)(CKA_MODULUS, B("m")), CKR_ATTRIBUTE_TYPE_INVALID},
    {"certificate without type", Cls(CKO_CERTIFICATE), CKR_TEMPLATE_INCOMPLETE},
    {"X.509 certificate", Cert(U(CKC_X_509)), CKR_OK, &typeid(CX509CertificatePKCSObject)},
    {"certificate type of 4 bytes", Cert(U4(CKC_X_509)), CKR_OK, &typeid(CX509CertificatePKCSObject)},
    {"certificate type of 2 bytes", Cert(Bytes{0, 0}), CKR_ATTRIBUTE_VALUE_INVALID},
    {"certificate type, no value", Cls(CKO_CERTIFICATE).NoValue(CKA_CERTIFICATE_TYPE, 8), CKR_ATTRIBUTE_VALUE_INVALID},
    {"certificate type 5", Cert(U(5)), CKR_ATTRIBUTE_VALUE_INVALID},
    {"attribute cert", Cert(U(CKC_X_509_ATTR_CERT), CKA_OWNER), CKR_OK, &typeid(CX509AttributeCertificatePKCSObject)},
    {"RSA public key", RsaPublic(U(CKK_RSA)), CKR_OK, &typeid(CRSAPublicKeyPKCSObject)},
    {"key type of 4 bytes", RsaPublic(U4(CKK_RSA)), CKR_OK, &typeid(CRSAPublicKeyPKCSObject)},
    {"key type of 3 bytes", RsaPublic(Bytes{0, 0, 0}), CKR_ATTRIBUTE_VALUE_INVALID},
    {"key type without value", Cls(CKO_PUBLIC_KEY).NoValue(CKA_KEY_TYPE, 8), CKR_ATTRIBUTE_VALUE_INVALID},
    {"public key without key type", Cls(CKO_PUBLIC_KEY), CKR_TEMPLATE_INCOMPLETE},
    {"EC public key", RsaPublic(U(CKK_EC)), CKR_ATTRIBUTE_VALUE_INVALID},
    {"private key as session object", Cls(CKO_PRIVATE_KEY)(CKA_KEY_TYPE, U(CKK_RSA)), CKR_ATTRIBUTE_VALUE_INVALID},
    {"DES key", Secret(CKK_DES, 8), CKR_OK, &typeid(CVeltraSecretKeyPKCSObject)},
    {"unknown secret key type", Secret(0x99, 8), CKR_ATTRIBUTE_VALUE_INVALID},
    {"AES key with a value length", Secret(CKK_AES, 16)(CKA_VALUE_LEN, U(16)), CKR_TEMPLATE_INCONSISTENT},
    {"AES key", Secret(CKK_AES, 24), CKR_OK, &typeid(CVeltraSecretKeyPKCSObject)},
    {"data where a secret key is asked for", Cls(CKO_DATA), CKR_TEMPLATE_INCONSISTENT, nullptr, CKO_SECRET_KEY},
    {"DES key where AES is asked for", Secret(CKK_DES, 8), CKR_TEMPLATE_INCONSISTENT, nullptr, CKO_QOR_ANY, CKK_AES}};
TEST_F(TokenTest, CreationTable)
{
    for (const auto& c : kCreateCases) {
        CPKCSObject* made = nullptr;
        const CK_RV rv = Create(c.tmpl, made, c.cls, c.keyType);
        std::unique_ptr<CPKCSObject> owned(rv == CKR_OK ? made : nullptr);
        // The code and whether an object came back, compared together: an object must come back
        // exactly on success.
        EXPECT_EQ(Values({long(c.rv), made != nullptr}), Values({long(rv), rv == CKR_OK})) << c.name;
        if (owned == nullptr) continue;
        EXPECT_EQ(*c.made, typeid(*made)) << c.name;
        EXPECT_FALSE(made->IsToken()) << c.name;
        // CKA_LOCAL is CK_FALSE or absent on a created object.
        EXPECT_TRUE(Is(made, CKA_LOCAL, kFalse) || made->GetAttribute(CKA_LOCAL) == nullptr);
    }
    // No template sets CKA_TOKEN, so the card is never asked to create anything.
    EXPECT_EQ(0u, token->Calls("CreateObject"));
    ExpectClean();
}
// Stored in one transaction presenting the login; a failing store, begin or end hands out and leaves nothing.
TEST_F(TokenTest, FailedStoreLeavesNothingBehind)
{
    const struct { const char* name; Fail fail; CK_RV rv; unsigned begins, ends; } cases[] = {
        {"stored", Fail::kCount, CKR_OK, 1, 1}, {"store fails", Fail::CreateObject, CKR_DEVICE_ERROR, 1, 1},
        {"begin fails", Fail::BeginTransaction, CKR_DEVICE_ERROR, 1, 0},
        {"end fails", Fail::EndTransaction, CKR_DEVICE_ERROR, 1, 1}};
    const unsigned char marker[] = {9, 9};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new token per row, so counts, card contents and the armed failure start afresh; then
        // the row's step is armed to fail.
        token = std::make_unique<TestToken>(slot), token->FailNext(c.fail, CKR_DEVICE_ERROR);
        CPKCSObject* made = nullptr;
        // CKA_TOKEN is the single byte 2, which the stored row still expects to give a token
        // object.
        const T tmpl = Cls(CKO_DATA)(CKA_TOKEN, Bytes{2})(CKA_LABEL, B("stored"));
        EXPECT_EQ(c.rv, Create(tmpl, made, CKO_QOR_ANY, CKO_QOR_ANY, marker, 2));
        std::unique_ptr<CPKCSObject> owned(made);
        // Worked: "begin fails" records one begin and no end; the other rows record one of each,
        // even when the store or the end fails.
        EXPECT_EQ(Values({long(token->BeginCalls()), long(token->EndCalls())}), Values({c.begins, c.ends}));
        ExpectClean();
        EXPECT_EQ(c.rv == CKR_OK, made != nullptr);
        if (made == nullptr) continue;
        EXPECT_TRUE(made->IsToken() && made->HasMarker() && made->GetToken() == token.get());
        EXPECT_EQ(Values({long(token->Calls("CreateObject")), long(token->CardObjectCount())}), Values({1, 1}));
        // The one transaction is begun with the login flag set.
        EXPECT_EQ(Bools{true}, token->BeginLoginFlags());
    }
}
// A null answer never reaches a caller as an object: a card id with a key type the factory refuses is an error.
TEST_F(TokenTest, ExistingObjectWithUnknownKeyTypeIsGeneralError)
{
    token->PutCardObject(Card(F::PrivateKeyObject, 1, I::ScopePublic, "k"));
    BaseObjectId id(F::PrivateKeyObject | 1, I::ScopePublic, "");
    CPKCSObject* made = nullptr;
    // The token's collection is held exclusively across the call.
    CExclusiveLocker hold(token->ObjectCollection());
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] {
                  // CKK_DES has no private-key class, so the factory's null becomes a thrown
                  // CKR_GENERAL_ERROR.
                  CPKCSObject::CreateExistingObject(token.get(), &made, F::PrivateKeyObject, id, CKK_DES, true);
              }));
    EXPECT_EQ(nullptr, made);
    // No object joined the collection, and none was initialised.
    EXPECT_EQ(Values({long(token->ObjectCollection().Size()), long(token->Calls("InitializeObject"))}), Values({0, 0}));
}
// An AES key template with the given CKA_VALUE_LEN.
T Aes(CK_ULONG len) { return T()(CKA_KEY_TYPE, U(CKK_AES))(CKA_VALUE_LEN, U(len)); }
// valueLen is the CKA_VALUE size expected on success, 0 for refusals; for example three-key DES
// gives 24 bytes.
const struct { const char* name; CK_MECHANISM_TYPE mechanism; T tmpl; CK_RV rv; CK_ULONG valueLen = 0; } kGen[] = {
    {"DES", CKM_DES_KEY_GEN, T()(CKA_LABEL, B("d")), CKR_OK, 8}, {"two-key DES", CKM_DES2_KEY_GEN, T(), CKR_OK, 16},
    {"three-key DES", CKM_DES3_KEY_GEN, T()(CKA_KEY_TYPE, U(CKK_DES3)), CKR_OK, 24},
    {"sensitive, kept in", CKM_DES3_KEY_GEN, T()(CKA_SENSITIVE, Bool(true))(CKA_EXTRACTABLE, Bool(false)), CKR_OK, 24},
    {"AES 32", CKM_AES_KEY_GEN, Aes(32), CKR_OK, 32}, {"AES 16", CKM_AES_KEY_GEN, Aes(16), CKR_OK, 16},
    {"AES key type of 4 bytes", CKM_AES_KEY_GEN, T()(CKA_KEY_TYPE, U4(CKK_AES))(CKA_VALUE_LEN, U(24)), CKR_OK, 24},
    {"AES without length", CKM_AES_KEY_GEN, T()(CKA_KEY_TYPE, U(CKK_AES)), CKR_TEMPLATE_INCONSISTENT},
    // An AES length the cipher lacks is refused by the size check before a key is made; none is inconsistent.
    {"AES 24", CKM_AES_KEY_GEN, Aes(24), CKR_OK, 24}, {"AES 20", CKM_AES_KEY_GEN, Aes(20), CKR_KEY_SIZE_RANGE},
    {"AES 8", CKM_AES_KEY_GEN, Aes(8), CKR_KEY_SIZE_RANGE}, {"AES 0", CKM_AES_KEY_GEN, Aes(0), CKR_KEY_SIZE_RANGE},
    {"AES 64", CKM_AES_KEY_GEN, Aes(64), CKR_KEY_SIZE_RANGE},
    {"AES no template", CKM_AES_KEY_GEN, T(), CKR_TEMPLATE_INCONSISTENT},
    {"AES length without key type", CKM_AES_KEY_GEN, T()(CKA_VALUE_LEN, U(16)), CKR_OK, 16},
    {"AES 20 without key type", CKM_AES_KEY_GEN, T()(CKA_VALUE_LEN, U(20)), CKR_KEY_SIZE_RANGE},
    {"key type against mechanism", CKM_DES_KEY_GEN, T()(CKA_KEY_TYPE, U(CKK_AES)), CKR_TEMPLATE_INCONSISTENT},
    {"RSA mechanism", CKM_RSA_PKCS_KEY_PAIR_GEN, T(), CKR_MECHANISM_INVALID},
    {"value given", CKM_DES_KEY_GEN, T()(CKA_VALUE, Bytes(8, 1)), CKR_TEMPLATE_INCONSISTENT}};
TEST_F(TokenTest, SecretKeyGenerationTable)
{
    for (const auto& c : kGen) {
        for (bool onToken : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << " token " << onToken);
            CPKCSObject* made = nullptr;
            // Appends CKA_TOKEN to a copy of the row's template; the const row itself is
            // untouched.
            const CK_RV rv = GenerateSecret(c.tmpl(CKA_TOKEN, Bool(onToken)), made, c.mechanism);
            std::unique_ptr<CPKCSObject> owned(made);
            EXPECT_EQ(Values({long(c.rv), made != nullptr}), Values({long(rv), rv == CKR_OK}));
            if (made == nullptr) continue;
            // The generated value has the expected length: 8, 16 or 24 for the DES family, and the
            // requested length for AES.
            EXPECT_EQ(c.valueLen, ValueOf(made->GetAttribute(CKA_VALUE)).size());
            // The class is always secret key; CKA_LOCAL is expected CK_TRUE for a key made on the
            // token and CK_FALSE for a session key.
            EXPECT_TRUE(Is(made, CKA_CLASS, CK_ULONG(CKO_SECRET_KEY)) && Is(made, CKA_LOCAL, onToken ? kTrue : kFalse));
            // The key-gen mechanism is checked only on token keys.
            EXPECT_TRUE(!onToken || Is(made, CKA_KEY_GEN_MECHANISM, c.mechanism));
            // The "always" and "never" flags follow what the key was made as.
            EXPECT_TRUE(Is(made, CKA_ALWAYS_SENSITIVE, Is(made, CKA_SENSITIVE, kTrue) ? kTrue : kFalse));
            EXPECT_TRUE(Is(made, CKA_NEVER_EXTRACTABLE, Is(made, CKA_EXTRACTABLE, kTrue) ? kFalse : kTrue));
        }
    }
    ExpectClean();
}
// Both keys made, the public one on the token or not; a wrong mechanism, session private key or card failure: none.
TEST_F(TokenTest, KeyPairGeneration)
{
    // Nulls both out-pointers, runs the pair generation with the two templates and answers the
    // code.
    auto pair = [&](T pub, T priv, CK_MECHANISM_TYPE mechanism, CPKCSObject*& p, CPKCSObject*& q) {
        p = q = nullptr;
        return CodeOf([&] {
            CPKCSObject::GenerateKeyPairObjects(token.get(), 0, &p, &q, pub.data(), pub.size(), priv.data(),
                                                priv.size(), mechanism, nullptr, 0);
        });
    };
    // A 1024-bit public template with the exponent bytes {1, 0, 1}; onToken sets its CKA_TOKEN.
    auto pub = [](bool onToken) {
        return T()(CKA_TOKEN, Bool(onToken))(CKA_MODULUS_BITS, U(1024))(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
    };
    CPKCSObject *p, *q;
    for (bool publicOnToken : {false, true}) {
        T priv = T()(CKA_TOKEN, Bool(true))(CKA_SENSITIVE, Bool(true))(CKA_LABEL, B("pair"));
        ASSERT_EQ(CKR_OK, pair(pub(publicOnToken), priv, CKM_RSA_PKCS_KEY_PAIR_GEN, p, q));
        std::unique_ptr<CPKCSObject> op(p), oq(q);
        ASSERT_TRUE(p != nullptr && q != nullptr);
        EXPECT_TRUE(Is(p, CKA_CLASS, CK_ULONG(CKO_PUBLIC_KEY)) && Is(q, CKA_CLASS, CK_ULONG(CKO_PRIVATE_KEY)));
        EXPECT_TRUE(Is(q, CKA_KEY_TYPE, CK_ULONG(CKK_RSA)) && Is(p, CKA_LOCAL, publicOnToken ? kTrue : kFalse));
        EXPECT_TRUE(Is(q, CKA_KEY_GEN_MECHANISM, CK_ULONG(CKM_RSA_PKCS_KEY_PAIR_GEN)));
        // Worked: 1024 bits give a 128-byte modulus on the private key.
        EXPECT_EQ(128UL, q->GetAttribute(CKA_MODULUS)->ulValueLen);
    }
    // Three card objects: the private key from each pass, plus the public key from the pass that
    // put it on the token.
    EXPECT_EQ(3u, token->CardObjectCount());
    // A secret-key mechanism is refused for a pair.
    EXPECT_EQ(CKR_MECHANISM_INVALID, pair(pub(false), T()(CKA_LABEL, B("x")), CKM_DES_KEY_GEN, p, q));
    // A private template without CKA_TOKEN is refused, as a session private key is in the creation
    // table.
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, pair(pub(false), T()(CKA_LABEL, B("x")), CKM_RSA_PKCS_KEY_PAIR_GEN, p, q));
    token->FailNext(Fail::GenerateKeyPair, CKR_DEVICE_MEMORY);
    EXPECT_EQ(CKR_DEVICE_MEMORY, pair(pub(false), T()(CKA_TOKEN, Bool(true)), CKM_RSA_PKCS_KEY_PAIR_GEN, p, q));
    // After the card's refusal, neither key is handed out.
    EXPECT_TRUE(p == nullptr && q == nullptr);
    // A secret key the card or its transaction refuses leaves nothing either.
    for (Fail f : {Fail::GenerateSecretKey, Fail::BeginTransaction}) {
        token->FailNext(f, CKR_DEVICE_MEMORY);
        // Code and a null key checked together, once for a failing generation and once for a
        // failing begin.
        EXPECT_TRUE(GenerateSecret(T()(CKA_TOKEN, Bool(true)), p, CKM_DES_KEY_GEN) == CKR_DEVICE_MEMORY && !p);
    }
    // The failures above left the card count unchanged at 3.
    EXPECT_EQ(3u, token->CardObjectCount());
    ExpectClean();
}
// A session object changes without the card; a change the card refuses leaves the object and its handle as they were.
TEST_F(TokenTest, AttributeChanges)
{
    // A session data object labelled "old".
    const CK_OBJECT_HANDLE session = AddSessionObject(Cls(CKO_DATA)(CKA_LABEL, B("old")));
    token->PutCardObject(Card(F::DataObject, 1, I::ScopePublic, "before"));
    // A search makes the card object into a token object with a handle.
    const CK_OBJECT_HANDLE h = FirstFound(T()(CKA_LABEL, B("before")));
    // The begin count before any change, so the session rows can be checked against it.
    const unsigned long begins = token->BeginCalls();
    struct { CK_OBJECT_HANDLE h; T change; CK_RV want; bool cardFails; } rows[] = {
        {session, T()(CKA_LABEL, B("new")), CKR_OK, false},
        {session, T()(CKA_MODULUS, B("m")), CKR_ATTRIBUTE_TYPE_INVALID, false},
        // A refused entry after a good one: the good one is not taken either.
        {session, T()(CKA_LABEL, B("lost")).NoValue(CKA_APPLICATION, 4), CKR_ATTRIBUTE_VALUE_INVALID, false},
        {session, T()(CKA_LABEL, B("lost"))(CKA_PRIVATE, Bytes(2)), CKR_ATTRIBUTE_VALUE_INVALID, false},
        {h, T()(CKA_LABEL, B("after")), CKR_OK, false}, {h, T()(CKA_LABEL, B("lost")), CKR_DEVICE_ERROR, true}};
    for (auto& r : rows) {
        // Each change is applied under an update hold, as a session's change would be.
        CObjectHold o = CObjectHold::ForUpdate(r.h);
        // Only the last row arms the card's SetAttributes step, and it expects CKR_DEVICE_ERROR
        // back.
        if (r.cardFails) token->FailNext(Fail::SetAttributes);
        EXPECT_EQ(r.want, CodeOf([&] { o->SetAttributes(0, r.change.data(), r.change.size()); }));
        EXPECT_TRUE(r.h != session || begins == token->BeginCalls()) << "a session object needs no card";
    }
    // The card copy keeps "after": the refused "lost" never reached it.
    EXPECT_EQ(B("after"), token->FindCardObject(F::DataObject | 1)->attributes.at(CKA_LABEL));
    EXPECT_EQ(CKR_OK, CodeOf([&] { CObjectHold::ForRead(h, true); }));
    // The session object reads "new" though later rows offered "lost", so each refused change left
    // the object as it was.
    EXPECT_EQ(Labels({LabelOf(session), LabelOf(h)}), Labels({"new", "after"}));
    ExpectClean();
}
class FinderTest : public TokenTest {
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        // Eight card objects across every scope, so the search tables can tell them apart by
        // label.
        const struct { F::ObjectType_t type; unsigned n; I::ObjectScope_t scope; const char* label; } put[] = {
            {F::DataObject, 1, I::ScopePublic, "pubdata"}, {F::DataObject, 2, I::ScopePrivate, "privdata"},
            {F::DataObject, 3, I::ScopeVeltra, "prot"}, {F::X509CertificateObject, 1, I::ScopePublic, "cert"},
            {F::PublicKeyObject, 1, I::ScopePublic, "pubkey"}, {F::PrivateKeyObject, 1, I::ScopePrivate, "rsakey"},
            {F::PrivateKeyObject, 2, I::ScopePrivate, "eckey"}, {F::PrivateKeyObject, 3, I::ScopeDS, "dskey"}};
        for (const auto& p : put) {
            TestToken::CardObject c = Card(p.type, p.n, p.scope, p.label);
            // eckey is turned into an EC key on the card copy before it is put.
            if (std::string(p.label) == "eckey") c.rsa = false, c.attributes[CKA_KEY_TYPE] = U(CKK_EC);
            token->PutCardObject(c);
        }
        // One session data object, "sess", which every search that admits session objects finds
        // last.
        AddSessionObject(Cls(CKO_DATA)(CKA_LABEL, B("sess")));
    }
};
// Found labels come in card order, followed by the session object. Logged out, the private and DS
// objects are never listed; prot, in ScopeVeltra, is.
const struct { const char* name; bool login; T tmpl; Labels found; } kScopeCases[] = {
    {"public", false, T(), {"pubdata", "prot", "cert", "pubkey", "sess"}},
    {"private refused", false, T()(CKA_PRIVATE, Bool(true)), {}},
    {"DS refused", false, T()(CKA_ALWAYS_AUTHENTICATE, Bool(true)), {}},
    {"not private", false, T()(CKA_PRIVATE, Bool(false)), {"pubdata", "prot", "cert", "pubkey", "sess"}},
    {"session objects", false, T()(CKA_TOKEN, Bool(false)), {"sess"}},
    {"token objects", false, T()(CKA_TOKEN, Bool(true)), {"pubdata", "prot", "cert", "pubkey"}},
    {"token flag 7", false, T()(CKA_TOKEN, Bytes{7}), {}},  // no object holds that value
    {"protected", false, T()(CKA_QOR_PROTECTED, Bool(true)), {"prot"}},
    {"all logged in", true, T(), {"pubdata", "privdata", "prot", "cert", "pubkey", "rsakey", "eckey", "dskey", "sess"}},
    {"private", true, T()(CKA_PRIVATE, Bool(true)), {"privdata", "rsakey", "eckey"}},
    {"DS key", true, T()(CKA_ALWAYS_AUTHENTICATE, Bool(true)), {"dskey"}},
    {"private keys", true, Cls(CKO_PRIVATE_KEY), {"rsakey", "eckey", "dskey"}},
    {"EC key", true, Cls(CKO_PRIVATE_KEY)(CKA_KEY_TYPE, U(CKK_EC)), {"eckey"}},  // mended: EC keys on the card found
    {"certificate", true, Cls(CKO_CERTIFICATE), {"cert"}}, {"by label", true, T()(CKA_LABEL, B("sess")), {"sess"}}};
TEST_F(FinderTest, ScopeTable)
{
    // Each row sets its own login state: run forwards and backwards, so a logged-out row also follows a logged-in one.
    const size_t n = std::size(kScopeCases);
    // Worked: with n = 15, k runs from 0 to 29; k = 15 visits row 14 and k = 29 visits row 0.
    for (size_t k = 0; k < 2 * n; ++k) {
        const auto& c = kScopeCases[k < n ? k : 2 * n - 1 - k];
        LogIn(c.login);
        EXPECT_EQ(c.found, Search(c.tmpl)) << c.name;
    }
    ExpectClean();
}
// A certificate template lists only the certificate types; objects found are made once; the search's states.
TEST_F(FinderTest, SearchLifeCycle)
{
    // The search runs first, then the count is read: 2 calls, one for each certificate object
    // type.
    EXPECT_EQ(2u, (Search(Cls(CKO_CERTIFICATE)), token->Calls("GetObjectIds")));
    // Empties the token's collection, so the next search must make the objects again.
    token->ObjectCollection().DeleteAndClear();
    // Logged out, four token objects are made, and the second search makes none.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(4UL, (Search(T()), token->ObjectCollection().Size()));
    // Worked: 1 from the certificate search (cert) plus the 4 remade after the clear gives 5.
    EXPECT_EQ(5u, token->Calls("InitializeObject"));
    CFinder& f = session->Finder();
    EXPECT_EQ(Codes({CodeOf([&] { f.GetNextObjectHandle(); }), CodeOf([&] { f.Finish(); })}),
              Codes(2, CKR_OPERATION_NOT_INITIALIZED));
    T first = T()(CKA_TOKEN, Bool(false)), second;
    f.Init(nullptr, 0, first.data(), first.size(), false);
    EXPECT_EQ(CKR_OPERATION_ACTIVE, CodeOf([&] { f.Init(nullptr, 0, second.data(), second.size(), false); }));
    EXPECT_EQ("sess", LabelOf(f.GetNextObjectHandle()));
    // Once exhausted, the search keeps answering 0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0UL, f.GetNextObjectHandle());
    f.Finish();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, CodeOf([&] { f.Finish(); }));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { f.Init(nullptr, 0, nullptr, 2, false); }));
    // After the refused start the finder is idle: a new Init and Finish both succeed.
    f.Init(nullptr, 0, second.data(), second.size(), false), f.Finish();  // idle again after a refused start
    // With no map object on the card, neither map look-up finds anything.
    EXPECT_TRUE(CFinder::FindMapFile(*session) == 0 && CFinder::ReadMapFile(*session).empty());
}
// A failed object drops its id, but for three codes that end the search, as a failed listing does; rows run in turn.
TEST_F(FinderTest, PerIdFailureTable)
{
    const struct { const char* name; Fail fail; CK_RV code, initResult; } cases[] = {
        {"load fails", Fail::ObjectLoad, CKR_DEVICE_ERROR, CKR_OK},
        {"load: PIN expired", Fail::ObjectLoad, CKR_PIN_EXPIRED, CKR_PIN_EXPIRED},
        {"load: PIN changed", Fail::ObjectLoad, CKR_QOR_PIN_HAS_CHANGED, CKR_QOR_PIN_HAS_CHANGED},
        {"load: not logged in", Fail::ObjectLoad, CKR_QOR_USER_NOT_LOGGED_IN_TOKEN, CKR_QOR_USER_NOT_LOGGED_IN_TOKEN},
        {"listing's begin fails", Fail::BeginTransaction, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {"listing fails", Fail::CardRead, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the collection so every id is loaded again, then arms the row's failure.
        token->ObjectCollection().DeleteAndClear(), token->FailNext(c.fail, c.code);
        Labels found;
        // CodeOf catches a search that ends with an error, which leaves found empty.
        const CK_RV rv = CodeOf([&] { found = Search(Cls(CKO_DATA)); });
        EXPECT_EQ(c.initResult, rv);
        // Worked: of the data objects visible logged out (pubdata, prot and sess), a plain device
        // error drops only the first loaded, pubdata.
        EXPECT_EQ(rv == CKR_OK ? Labels({"prot", "sess"}) : Labels(), found);
        ExpectTransactionsPaired();
    }
    // With nothing armed, a full search finds everything visible again.
    EXPECT_EQ(Labels({"pubdata", "prot", "cert", "pubkey", "sess"}), Search(T()));
    ExpectClean();
}
// Mended: an error while reading a live object drops only that handle, even an expired PIN; the id gets a new one.
TEST_F(FinderTest, ErrorOnLiveHandleDropsOnlyThatHandle)
{
    // The search runs first, then the initialisation count is taken as the baseline.
    const CK_ULONG before = (Search(T()(CKA_LABEL, B("pubdata"))), token->Calls("InitializeObject"));
    token->FailNext(Fail::UpdateTest, CKR_PIN_EXPIRED);
    EXPECT_EQ(Labels{"pubdata"}, Search(T()(CKA_LABEL, B("pubdata"))));
    // The failed live object is made again once under a new handle.
    EXPECT_EQ(before + 1, token->Calls("InitializeObject"));
    ExpectClean();
}
TEST_F(FinderTest, ConcurrentReadersShareOnePosition)
{
    T tmpl = T()(CKA_TOKEN, Bool(false));
    // 200 more session objects, so the two readers overlap for a while.
    for (int i = 0; i < 200; ++i) AddSessionObject(Cls(CKO_DATA)(CKA_LABEL, B(std::to_string(i))));
    session->Finder().Init(nullptr, 0, tmpl.data(), tmpl.size(), false);
    std::vector<CK_OBJECT_HANDLE> got[2];
    auto read = [&](int i) {
        for (CK_OBJECT_HANDLE h; (h = session->Finder().GetNextObjectHandle()) != 0;) got[i].push_back(h);
    };
    std::thread first(read, 0), second(read, 1);
    first.join(), second.join(), session->Finder().Finish();
    std::set<CK_OBJECT_HANDLE> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    // 200 plus the fixture's sess give 201 handles in total and 201 distinct ones: none given
    // twice, none lost.
    EXPECT_EQ(Values({long(got[0].size() + got[1].size()), long(all.size())}), Values({201, 201}));
}
// The file-name search and the container map.
class FileNameTest : public FinderTest {
protected:
    void SetUp() override
    {
        FinderTest::SetUp();
        TestToken::CardObject map = Card(F::DataObject, 0x7F, I::ScopePublic, "map");
        // The map is public and carries both the card file name and a CKA_QOR_FILE_NAME attribute,
        // with a value the map read must return.
        map.fileName = "cmapfile", map.attributes[CKA_QOR_FILE_NAME] = B("cmapfile");
        map.attributes[CKA_VALUE] = B("MAPDATA"), token->PutCardObject(map);
        TestToken::CardObject secret = Card(F::DataObject, 0x10, I::ScopePrivate, "secret");
        // A private card object reachable by its file name only after login.
        secret.fileName = "secret", token->PutCardObject(secret);
        AddSessionObject(Cls(CKO_DATA)(CKA_QOR_FILE_NAME, B("cmapfile")));  // never found by the name
    }
};
// Mended: without a user login the file-name search makes no objects of private ids; the map is found by name only.
TEST_F(FileNameTest, PrivateIdsNeedLogin)
{
    EXPECT_EQ(Labels{"map"}, Search(T()(CKA_QOR_FILE_NAME, B("cmapfile"))));
    EXPECT_EQ(B("MAPDATA"), CFinder::ReadMapFile(*session));
    // Initialisations before the private-name search.
    const unsigned made = token->Calls("InitializeObject");
    EXPECT_EQ(Labels{}, Search(T()(CKA_QOR_FILE_NAME, B("secret"))));
    // Logged out, the private id was never made into an object.
    EXPECT_EQ(made, token->Calls("InitializeObject"));
    LogIn();
    EXPECT_EQ(Labels{"secret"}, Search(T()(CKA_QOR_FILE_NAME, B("secret"))));
    ExpectClean();
}
// Mended: the internal map look-up uses a finder of its own: an open search is neither refused nor ended.
TEST_F(FileNameTest, MapLookUpLeavesOpenSearchAlone)
{
    T tmpl = T()(CKA_TOKEN, Bool(false));
    CFinder& f = session->Finder();
    f.Init(nullptr, 0, tmpl.data(), tmpl.size(), false);
    EXPECT_EQ("map", LabelOf(CFinder::FindMapFile(*session)));
    // Two session objects exist (the fixture's sess and the file-name one), so exactly two handles
    // come back before 0.
    EXPECT_TRUE(f.GetNextObjectHandle() != 0 && f.GetNextObjectHandle() != 0 && f.GetNextObjectHandle() == 0);
    f.Finish();
}
// Mended: the application's search reads the map first and gives the map object back before it starts.
TEST_F(FileNameTest, InitWithMapFileHoldsNothing)
{
    T tmpl = T()(CKA_LABEL, B("map"));
    session->Finder().InitWithMapFile(tmpl.data(), tmpl.size(), false);
    const CK_OBJECT_HANDLE map = session->Finder().GetNextObjectHandle();
    session->Finder().Finish();
    ASSERT_NE(0UL, map);
    // Neither the map object nor the token's collection is still held after the search.
    ExpectFree(map, token->ObjectCollection());
    ExpectClean();
}
class AccessTest : public TokenTest {
protected:
    // A token object made by a search (private ones need the login).
    CK_OBJECT_HANDLE TokenObject(I::ObjectScope_t scope, const std::string& label)
    {
        // Ids are DataObject | 1, 2, and so on in turn; the object is made by searching for its
        // label.
        token->PutCardObject(Card(F::DataObject, ++m_next, scope, label));
        return FirstFound(T()(CKA_LABEL, B(label)));
    }
    unsigned short LastId() const { return static_cast<unsigned short>(F::DataObject | m_next); }
    TestToken::CardObject Touched()  // the last token object's card copy, at a new version as another process leaves it
    {
        // The card's current copy of the last object; the returned copy has its version raised by
        // one.
        TestToken::CardObject c = *token->FindCardObject(LastId());
        return ++c.version, c;
    }
    unsigned m_next = 0;
};
// The update test and the reread share a transaction unless the reread presents the PIN (a changed private object).
TEST_F(AccessTest, CardChangesAreReread)
{
    LogIn();
    const struct { const char* name; I::ObjectScope_t scope; bool changed; Bools loginFlags; } cases[] = {
        {"public", I::ScopePublic, false, {false}}, {"public changed", I::ScopePublic, true, {false}},
        {"private", I::ScopePrivate, false, {false}}, {"private changed", I::ScopePrivate, true, {false, true}}};
    for (const auto& c : cases) {
        // The label is built before TokenObject raises m_next, giving r0 to r3; labels must differ
        // because FirstFound takes the first match.
        const CK_OBJECT_HANDLE h = TokenObject(c.scope, "r" + std::to_string(m_next));
        if (c.changed) token->PutCardObject(Touched());
        const size_t before = token->BeginLoginFlags().size();
        CPKCSObject::ReleaseObject(CPKCSObject::GetObjectForRead(h, true));
        const Bools& flags = token->BeginLoginFlags();
        // Only the flags from this read are compared. A changed private object needs a second
        // begin, with the login: {false, true}.
        EXPECT_EQ(c.loginFlags, Bools(flags.begin() + before, flags.end())) << c.name;
    }
    // A card change is reread at the next checked read; an object gone from the card is invalid, a search remakes it.
    const CK_OBJECT_HANDLE h = TokenObject(I::ScopePublic, "v1");
    TestToken::CardObject changed = Touched();
    changed.attributes[CKA_LABEL] = B("v2"), token->PutCardObject(changed);
    // The unchecked read still shows the old label.
    EXPECT_EQ("v1", LabelOf(h));  // read without the check
    EXPECT_EQ(B("v2"), ValueOf(CObjectHold::ForRead(h, true)->GetAttribute(CKA_LABEL)));
    // Removes the object from the card, so the next checked read finds nothing.
    token->Forget(LastId());
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CObjectHold::ForRead(h, true); }));
    token->PutCardObject(changed);
    // Putting the card object back lets a search make a new object for it.
    EXPECT_EQ(Labels{"v2"}, Search(T()(CKA_LABEL, B("v2"))));
    // The old object was invalid: the search dropped it, its handle is gone.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CObjectHold::ForRead(h, false); }));
    ExpectClean();
}
// Whatever fails in a token object's check: an invalid handle (or expired PIN), transactions ended, nothing held.
TEST_F(AccessTest, FailedCheckGivesEverythingBack)
{
    const struct { const char* name; Fail fail; CK_RV code, seen; } cases[] = {
        {"update test fails", Fail::UpdateTest, CKR_DEVICE_ERROR, CKR_OBJECT_HANDLE_INVALID},
        {"refresh fails", Fail::ObjectRefresh, CKR_DEVICE_ERROR, CKR_OBJECT_HANDLE_INVALID},
        {"begin fails", Fail::BeginTransaction, CKR_DEVICE_ERROR, CKR_OBJECT_HANDLE_INVALID},
        {"begin: PIN changed", Fail::BeginTransaction, CKR_QOR_PIN_HAS_CHANGED, CKR_OBJECT_HANDLE_INVALID},
        {"refresh: PIN expired", Fail::ObjectRefresh, CKR_PIN_EXPIRED, CKR_PIN_EXPIRED},
        {"begin: PIN expired", Fail::BeginTransaction, CKR_PIN_EXPIRED, CKR_PIN_EXPIRED}};
    const CK_OBJECT_HANDLE h = TokenObject(I::ScopePublic, "f");
    for (const auto& c : cases) {
        for (int kind = 0; kind < 3; ++kind) {
            token->FailNext(c.fail, c.code);
            const CK_RV rv = CodeOf([&] {
                // Kind 0 is a checked read, kind 1 an operation and kind 2 an update, each
                // followed by its own release.
                kind == 0   ? CPKCSObject::ReleaseObject(CPKCSObject::GetObjectForRead(h, true))
                : kind == 1 ? CPKCSObject::ReleaseObjectAfterOperation(CPKCSObject::GetObjectForOperation(h))
                            : CPKCSObject::ReleaseObjectAfterUpdate(CPKCSObject::GetObjectForUpdate(h));
            });
            // Disarms a failure the kind never reached, such as the update test for kinds 1 and 2,
            // so it cannot hit the next row.
            token->FailNext(Fail::kCount);
            // Only reading runs the update test.
            EXPECT_EQ(kind > 0 && c.fail == Fail::UpdateTest ? CKR_OK : c.seen, rv) << c.name << ", kind " << kind;
            ExpectTransactionsPaired();
        }
    }
    ExpectFree(h, token->ObjectCollection());
}
// A token object without its token: the failure gives back hold and collection reference, so a destroy never waits.
TEST_F(AccessTest, TokenObjectWithoutTokenGivesHoldsBack)
{
    CHandleCollection orphans;
    // Registered so that handles in this collection resolve; it is removed at the end, before
    // orphans goes out of scope.
    CSuperCollection::AddHandleCollection(orphans);
    // A token object with no token pointer.
    const CK_OBJECT_HANDLE h = Add(orphans, std::make_unique<CDataPKCSObject>(true, nullptr));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CPKCSObject::GetObjectForRead(h, true); }));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CPKCSObject::GetObjectForOperation(h); }));
    ExpectFree(h, orphans);
    // Released after an operation without a token: refused, holds given back.
    CPKCSObject* o = CPKCSObject::GetObjectForRead(h, false);
    // The object is left held exclusively, as an operation holds it, before the release that is
    // refused.
    o->GetExclusive(), o->Release();
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CPKCSObject::ReleaseObjectAfterOperation(o); }));
    ExpectFree(h, orphans);
    CSuperCollection::RemoveHandleCollection(orphans);
}
// Readers share an object, an operation excludes them; only a token object's operation keeps a card transaction.
TEST_F(AccessTest, OperationKeepsTransactionAndExcludesReaders)
{
    const CK_OBJECT_HANDLE s = AddSessionObject(Cls(CKO_DATA));
    // Two read holds on one session object give the same pointer: readers share the object.
    EXPECT_EQ(CObjectHold::ForRead(s).get(), CObjectHold::ForRead(s).get());
    // The operation hold lasts until the end of this statement; while it does, the object cannot
    // be taken within kShort.
    EXPECT_FALSE(CanTakeWithin(*CObjectHold::ForOperation(s), false, kShort));
    // Waits for the taker threads left by timed-out CanTakeWithin calls; the session object began
    // no card transaction.
    EXPECT_TRUE(LeftBehindTakersFinish(kLong) && token->BeginCalls() == 0);
    ExpectFree(s, session->ObjectCollection());
    const CK_OBJECT_HANDLE h = TokenObject(I::ScopePublic, "op");
    CPKCSObject* o = CPKCSObject::GetObjectForOperation(h);
    // The token object's operation keeps one transaction open and excludes others.
    EXPECT_TRUE(token->OpenTransactions() == 1 && !CanTakeWithin(*o, false, kShort));
    // A reader started now must block until the operation ends.
    auto reader = std::async(std::launch::async, [&] { CObjectHold::ForRead(h, false); });
    EXPECT_EQ(std::future_status::timeout, reader.wait_for(kShort));
    CPKCSObject::ReleaseObjectAfterOperation(o);
    EXPECT_TRUE(reader.wait_for(kLong) == std::future_status::ready && LeftBehindTakersFinish(kLong));
    ExpectClean();
}
// Two threads read one object; a third destroys it, waiting for both; then the handle is invalid.
TEST_F(AccessTest, TwoReadersAndADestroyer)
{
    const CK_OBJECT_HANDLE h = TokenObject(I::ScopePublic, "shared");
    std::promise<void> held[2], letGo[2];
    auto read = [&](int i) {
        CObjectHold o = CObjectHold::ForRead(h, true);
        held[i].set_value(), letGo[i].get_future().wait();
    };
    std::thread first(read, 0), second(read, 1);
    for (auto& p : held) ASSERT_EQ(std::future_status::ready, p.get_future().wait_for(kLong));
    auto destroyer = std::async(std::launch::async, [&] {
        // The destroyer removes the object under the collection's exclusive lock.
        CExclusiveLocker hold(token->ObjectCollection());
        token->ObjectCollection().RemoveAndDeleteElementNoLock(h);
    });
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(kShort));
    letGo[0].set_value();
    // With one reader still holding the object, the destroyer stays blocked.
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(kShort));
    letGo[1].set_value();
    EXPECT_EQ(std::future_status::ready, destroyer.wait_for(kLong));
    first.join(), second.join();
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CObjectHold::ForRead(h, true); }));
    ExpectClean();
}

}  // namespace

// Every allocation in this test program, gtest's included, goes through Allocate, so g_live counts
// all live blocks and an armed failure can hit any of them.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// Only non-null pointers lower the count and go to std::free, matching the blocks that Allocate
// counted.
void operator delete(void* p) noexcept { p ? (--g_live, std::free(p)) : void(); }
void operator delete[](void* p) noexcept { operator delete(p); }
// The sized and array forms all forward to the one unsized delete, so each freed block is counted
// once.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
