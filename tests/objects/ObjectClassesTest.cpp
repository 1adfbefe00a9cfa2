// Objects without a token: attributes, value set, modify and extract rules, classes, validator, factory, matching;
// out of memory part-way, what was built is freed once: operator new fails a chosen allocation, counts live blocks.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <typeinfo>

#include "objects/MarkerTemplate.h"
#include "platform/Logger.h"
#include "tests/objects/TokenFixture.h"
#include "tests/support/EnvScope.h"
#include "token/api/ObjectId.h"

namespace {

// g_countdown counts down to the allocation that is made to fail (0: none); g_live counts the
// blocks the replacement operator new has handed out and not yet taken back.
std::atomic<long> g_countdown{0}, g_live{0};
// Set when the planned allocation actually failed, so a caller can tell "no failure happened" from
// "a failure was absorbed".
std::atomic<bool> g_fired{false};

// Every new and new[] in the program goes through here once the global operators below replace the
// standard ones.
void* Allocate(std::size_t size)
{
    // Only armed countdowns are touched; fetch_sub returns the old value, so the call that sees 1
    // fails. With n = 3 the calls see 3, 2 and 1, the third fails, and the countdown then rests at
    // 0.
    const bool fail = g_countdown.load() > 0 && g_countdown.fetch_sub(1) == 1;
    // One byte extra so a zero-size request never reaches malloc(0), which may return null and
    // would then look like a failure.
    void* p = fail ? (g_fired = true, nullptr) : std::malloc(size + 1);
    // A success is counted as live; a null, planned or real, becomes the bad_alloc that operator
    // new must throw.
    return p ? (++g_live, p) : throw std::bad_alloc();
}

// Fails allocation n (1 = the next) of f, answering whether it fired; no block may be left behind.
bool FailNth(long n, const std::function<void()>& f, const char* name)
{
    // Live count before f, so anything f allocates and does not free shows up as a difference.
    const long live = g_live;
    bool threw = false;
    // The countdown is set last, so the flag reset itself cannot consume an allocation.
    g_fired = false, g_countdown = n;
    try {
        f();
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    // Disarmed before the expectations, whose messages allocate.
    g_countdown = 0;
    EXPECT_EQ(g_live.load(), live) << name << ": leak after failing allocation " << n;
    // A planned failure that fired must also have reached the caller as bad_alloc, and no
    // bad_alloc may arise without one.
    EXPECT_EQ(threw, g_fired.load()) << name << " at allocation " << n;
    // False means f made fewer than n allocations, which ends the search loop of the allocation
    // test.
    return g_fired;
}

}  // namespace

// Replaces the global allocation functions for the whole test program, so every test here also
// keeps the live count.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// Deleting null changes nothing; every other block lowers the live count before it is freed.
void operator delete(void* p) noexcept { p ? (--g_live, std::free(p)) : void(); }
void operator delete[](void* p) noexcept { operator delete(p); }
// The sized and array forms forward to the plain delete so each block is counted down exactly
// once.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace objtest {
namespace {

using Lens = std::vector<CK_ULONG>;
// One-byte CK_TRUE and CK_FALSE images for attribute values and for comparing with ValueOf.
const Bytes Yes{1}, No{0};
// The two validation modes passed to Validate: creating an object or generating a key.
const int kCreate = 0, kGenerate = 1;
// Held as CK_ULONG so their addresses serve as eight-byte attribute values.
const CK_ULONG kData = CKO_DATA, kPublic = CKO_PUBLIC_KEY, kPrivate = CKO_PRIVATE_KEY, kSecret = CKO_SECRET_KEY,
               kRsa = CKK_RSA, kBits = 1024, kEc = CKK_EC;
// Stand-alone bytes for modulus, private exponent and public exponent entries; only their lengths
// and presence matter to the validator rows.
const unsigned char kModulus[4] = {0xC1, 2, 3, 4}, kExponent[3] = {1, 0, 1};

// Builds a session object (or a token object when token is true) of class C; the instantiations
// fit the Maker pointer type so tables can list classes.
template <class C, bool token = false> CPKCSObject* New() { return new C(token, nullptr); }
using Maker = CPKCSObject* (*)();

// An object of that class that takes attributes of the test's making.
template <class Base>
struct Extra : Base {
    using Base::Base;
    // Exposes the protected AddAttribute so a test can give an object attributes its class does
    // not define.
    void Add(CAttribute* a) { this->AddAttribute(a); }
};

// Construction and SetValue copy the value and keep or raise the reserved length; fixed lengths; CK_ULONG values.
TEST(Attribute, LengthsAndValues)
{
    const unsigned char v[] = {1, 2, 3, 4, 5};
    // Columns: source pointer, length, reserved room, expected room, expected bytes and whether
    // the buffer stays null. The room becomes the larger of the reserved room and the length:
    // reserved 2 with 5 bytes gives 5.
    const struct { const void* p; CK_ULONG len, reserved, wantReserved; Bytes want; bool nullBuffer; } rows[] = {
        {nullptr, 0, 32, 32, {}, true},  // empty: no buffer, reserved kept
        {v, 0, 32, 32, {}, true},        // length 0 ignores the pointer
        {v, 3, 32, 32, {1, 2, 3}, false}, {v, 5, 2, 5, {1, 2, 3, 4, 5}, false},  // longer than reserved raises it
        {nullptr, 4, 0, 4, {0, 0, 0, 0}, false},                                  // no source: zero-filled
    };
    for (const auto& r : rows) {
        // The row index comes from the pointer difference inside the array.
        SCOPED_TRACE(testing::Message() << "row " << &r - rows);
        // The 0x10 flags mark an ordinary modifiable attribute; they play no part in length
        // handling.
        CAttribute a(CKA_LABEL, 0x10, r.p, r.len, r.reserved);
        EXPECT_EQ(Lens({a.ulValueLen, a.GetReservedLen()}), Lens({r.len, r.wantReserved}));
        EXPECT_EQ(a.pValue == nullptr, r.nullBuffer);
        EXPECT_EQ(ValueOf(&a), r.want);
        // A nonempty value must live in the attribute's own buffer, not point at the caller's
        // array.
        EXPECT_TRUE(r.len == 0 || a.pValue != r.p) << "a copy of its own";
    }
    // SetValue shorter, exactly the room, longer (raised), emptied.
    const unsigned char longer[70] = {9};
    // Each row starts with room 64. Shrinking to 4 or emptying keeps 64, 64 fits exactly, 65
    // raises it to 65, and an empty attribute given 70 bytes reaches 70.
    const struct { CK_ULONG initialLen, newLen, wantReserved; } sets[] = {
        {10, 4, 64}, {10, 64, 64}, {10, 65, 65}, {10, 0, 64}, {0, 70, 70}};
    for (const auto& r : sets) {
        CAttribute a(CKA_LABEL, 0x10, longer, r.initialLen, 64);
        a.SetValue(longer, r.newLen);
        EXPECT_EQ(Lens({a.ulValueLen, a.GetReservedLen()}), Lens({r.newLen, r.wantReserved})) << &r - sets;
        EXPECT_EQ(ValueOf(&a), Bytes(longer, longer + r.newLen)) << &r - sets;
    }
    // From its own buffer.
    CAttribute a(CKA_LABEL, 0x10, v, 4, 8);
    // Copies from the attribute's own buffer: first the whole value onto itself, then an
    // overlapping slice starting one byte in, which must give {2, 3}.
    a.SetValue(a.pValue, 4);
    a.SetValue(static_cast<unsigned char*>(a.pValue) + 1, 2);
    EXPECT_EQ(ValueOf(&a), Bytes({2, 3}));
    // Fixed lengths: emptying is accepted; the CK_ULONG-valued types accept any length.
    const unsigned char w[16] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A fixed attribute takes only its exact reserved length or an empty value; CKA_SENSITIVE of 2
    // bytes and a 4-byte start date are refused. The CK_ULONG-valued types such as class, key type
    // and value length accept any length.
    const struct { CK_ATTRIBUTE_TYPE type; CK_ULONG reserved, len; CK_RV want; } fixedRows[] = {
        {CKA_SENSITIVE, 1, 1, CKR_OK}, {CKA_SENSITIVE, 1, 2, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_SENSITIVE, 1, 0, CKR_OK}, {CKA_START_DATE, 8, 8, CKR_OK},
        {CKA_START_DATE, 8, 4, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_QOR_IMAGE_DATA, 20, 16, CKR_ATTRIBUTE_VALUE_INVALID}, {CKA_CLASS, 8, 4, CKR_OK}, {CKA_CLASS, 8, 3, CKR_OK},
        {CKA_CERTIFICATE_TYPE, 8, 16, CKR_OK}, {CKA_KEY_TYPE, 8, 2, CKR_OK}, {CKA_MODULUS_BITS, 8, 5, CKR_OK},
        {CKA_VALUE_LEN, 8, 1, CKR_OK}, {CKA_KEY_GEN_MECHANISM, 8, 12, CKR_OK}};
    for (const auto& r : fixedRows) {
        // Every fixed attribute starts as the single byte CK_TRUE, which a refused SetValue must
        // leave in place.
        CFixedAttribute f(r.type, 0x10, &kTrue, 1, r.reserved);
        EXPECT_EQ(CodeOf([&] { f.SetValue(w, r.len); }), r.want) << std::hex << r.type << " len " << r.len;
        // Fixed attributes never grow their room, even for the rows whose types accept any length.
        EXPECT_EQ(f.GetReservedLen(), r.reserved);  // never changed
        EXPECT_EQ(ValueOf(&f), r.want == CKR_OK ? Bytes(w, w + r.len) : Bytes({1}));  // else the previous value
    }
    // Decided mend: a null value with a length is refused and leaves the value; a null empty value empties it.
    const struct { bool fixed; CK_ATTRIBUTE_TYPE type; CK_ULONG reserved, len; } nullRows[] = {
        {false, CKA_LABEL, 64, 1}, {false, CKA_LABEL, 64, 2}, {true, CKA_CLASS, 8, 8}, {true, CKA_START_DATE, 8, 8}};
    for (const auto& r : nullRows) {
        std::unique_ptr<CAttribute> n(r.fixed ? new CFixedAttribute(r.type, 0, w, 2, r.reserved)
                                              : new CAttribute(r.type, 0, w, 2, r.reserved));
        EXPECT_EQ(CodeOf([&] { n->SetValue(nullptr, r.len); }), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(ValueOf(n.get()), Bytes({1, 2}));
        // A null pointer with length 0 is the accepted way to empty an attribute.
        EXPECT_TRUE(CodeOf([&] { n->SetValue(nullptr, 0); }) == CKR_OK && n->ulValueLen == 0);
    }
    // Decided mend: one reader for every CK_ULONG value: eight bytes as they are, four zero-extended, else refused.
    const unsigned char eight[8] = {0x21, 0, 0, 0x80, 1, 0, 0, 0};
    const struct { const void* p; CK_ULONG len; bool ok; CK_ULONG want; } ulongs[] = {
        {eight, 8, true, 0x0000000180000021UL}, {eight, 4, true, 0x80000021UL}, {eight, 3, false, 0},
        {eight, 5, false, 0}, {eight, 0, false, 0}, {nullptr, 8, false, 0}, {nullptr, 4, false, 0}};
    for (const auto& r : ulongs) {
        CK_ATTRIBUTE u = A(CKA_KEY_TYPE, r.p, r.len);
        // 77 marks "untouched": a refused read must not write out.
        CK_ULONG out = 77;
        EXPECT_EQ(ReadULongValue(&u, out), r.ok) << r.len;
        EXPECT_EQ(out, r.ok ? r.want : 77u);
    }
    CK_ULONG out = 0;
    // No attribute at all is refused like a bad length.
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
    for (const auto& r : rows)
        EXPECT_EQ(IPKCSObject::CheckAttributeValue(&r.a), r.want) << std::hex << r.a.type << " " << r.a.ulValueLen;
    EXPECT_FALSE(IPKCSObject::CheckAttributeValue(nullptr));
    // Removes the set so the check runs with none installed, then installs a new empty one for the
    // rest of the test.
    delete IPKCSObject::ms_valueSet;
    IPKCSObject::ms_valueSet = nullptr;
    EXPECT_FALSE(IPKCSObject::CheckAttributeValue(&rows[0].a)) << "no set admits nothing";
    IPKCSObject::ms_valueSet = new CAttributeValueSet();
    // Decided mend: matching compares 32 bits only when both sides hold 4 bytes or more.
    const CK_ULONG two = 2, three = 3, twoHigh = 0x0000000500000002UL;
    const std::uint32_t two32 = 2;
    const unsigned char twoShort[3] = {2, 0, 0}, twoFive[5] = {2, 0, 0, 0, 7};
    // Differing types never match. For CKA_CLASS a null empty side matches anything, yet a zero
    // length with a non-null pointer does not. A 4-byte class matches an 8-byte one by its low 32
    // bits, and a 3-byte side never matches. Five value-length bytes match 4 by their low 32 bits,
    // while CKA_MODULUS_BITS of 4 and 8 bytes does not match. Labels compare length and bytes, and
    // two empty labels match.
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
        {A(CKA_LABEL, "ab", 2), A(CKA_LABEL, "ac", 2), false}, {A(CKA_LABEL, "ab", 0), A(CKA_LABEL, "ac", 0), true},
    };
    // Each pair is compared in the order listed.
    for (const auto& r : pairs) EXPECT_EQ(Matching(r.a, r.b), r.want) << "row " << &r - pairs;
}

TEST(PKCSObject, CanModifyAndCanExtract)
{
    const unsigned char one = 1, zero = 0, two = 2, four[4] = {1, 0, 0, 0};
    // The flag bits in play: 0x10 allows change, 0x04 forbids it, 0x20 permits only the one byte
    // CK_TRUE, 0x40 only the one byte CK_FALSE, and 0x01 plays no part in modifying. With 0x70 a
    // one-byte CK_TRUE passes and CK_FALSE is refused. 0x20 without 0x10 is refused, as are a
    // four-byte true value and a null value.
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
        {0x01 | 0x10, "k", 1, true, CKR_OK},
    };
    for (const auto& r : rows) {
        CStoragePKCSObject obj(false, nullptr);
        // Turns the object's own CKA_MODIFIABLE off, which forbids every change whatever the
        // attribute's flags say.
        if (!r.objectModifiable) obj.GetAttribute(CKA_MODIFIABLE)->SetValue(&kFalse, 1);
        CAttribute attr(CKA_APPLICATION, r.flags, nullptr, 0, 0);
        // The same answer is required for an ordinary user and for the security officer: none of
        // these rules depends on that flag.
        for (bool so : {false, true})
            EXPECT_EQ(CodeOf([&] { obj.CanModify(&attr, r.p, r.len, so); }), r.want) << std::hex << "flags " << r.flags;
    }
    CStoragePKCSObject obj(false, nullptr);
    // No attribute, i.e. a type the object lacks, is reported as an invalid type rather than as
    // read-only.
    EXPECT_EQ(CodeOf([&] { obj.CanModify(nullptr, "a", 1, false); }), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(CodeOf([&] { obj.CanModify(obj.GetAttribute(CKA_LABEL), "a", 1, false); }), CKR_OK);
    // CKA_TOKEN as the storage class defines it cannot be changed after creation.
    EXPECT_EQ(CodeOf([&] { obj.CanModify(obj.GetAttribute(CKA_TOKEN), &kTrue, 1, false); }), CKR_ATTRIBUTE_READ_ONLY);
    // An object without CKA_MODIFIABLE is modifiable.
    CPKCSObject bare(false, nullptr);
    // A plain CPKCSObject has no CKA_MODIFIABLE, and its absence counts as modifiable.
    EXPECT_EQ(CodeOf([&] { bare.CanModify(bare.GetAttribute(CKA_QOR_FILE_NAME), "f", 1, false); }), CKR_OK);
    // CanExtract: a sensitive attribute goes out only when CKA_SENSITIVE is CK_FALSE and CKA_EXTRACTABLE is not.
    const Bytes none{}, twoBytes{0, 0};
    const struct { CK_ULONG flags; bool hasSensitive; Bytes sensitive; bool hasExtractable; Bytes extractable;
                   // Rows flagged 0x01 are sensitive attributes. They go out only when
                   // CKA_SENSITIVE is present and exactly CK_FALSE and CKA_EXTRACTABLE is absent
                   // or anything but exactly CK_FALSE. A missing or two-byte CKA_SENSITIVE keeps
                   // them in.
                   CK_RV want; } extracts[] = {
        {0x10, true, Yes, true, No, CKR_OK},  // not a sensitive attribute
        {0x01, true, Yes, true, Yes, CKR_ATTRIBUTE_SENSITIVE}, {0x01, true, No, true, No, CKR_ATTRIBUTE_SENSITIVE},
        {0x01, true, No, true, Yes, CKR_OK}, {0x01, true, No, false, none, CKR_OK},
        {0x01, false, none, true, Yes, CKR_ATTRIBUTE_SENSITIVE},  // CKA_SENSITIVE missing
        {0x01, true, twoBytes, true, Yes, CKR_ATTRIBUTE_SENSITIVE},
        {0x01, true, No, true, twoBytes, CKR_OK},  // only exactly CK_FALSE forbids
    };
    for (const auto& r : extracts) {
        // Extra lets each row add only the CKA_SENSITIVE and CKA_EXTRACTABLE entries it wants.
        Extra<CStoragePKCSObject> e(false, nullptr);
        if (r.hasSensitive) e.Add(new CAttribute(CKA_SENSITIVE, 0, r.sensitive.data(), r.sensitive.size(), 1));
        if (r.hasExtractable) e.Add(new CAttribute(CKA_EXTRACTABLE, 0, r.extractable.data(), r.extractable.size(), 1));
        CAttribute attr(CKA_PRIVATE_EXPONENT, r.flags, nullptr, 0, 0);
        EXPECT_EQ(CodeOf([&] { e.CanExtract(&attr); }), r.want) << "row " << &r - extracts;
    }
    // A missing attribute is an invalid type for extraction as well.
    EXPECT_EQ(CodeOf([&] { obj.CanExtract(nullptr); }), CKR_ATTRIBUTE_TYPE_INVALID);
    // A trusted certificate changes nothing; keys' own sensitive attributes.
    const struct { Bytes trusted; CK_ATTRIBUTE_TYPE type; Bytes value; bool nullValue; CK_RV want; } certRows[] = {
        {Yes, CKA_LABEL, {'x'}, false, CKR_ATTRIBUTE_READ_ONLY},  // trusted: nothing changes
        {Yes, CKA_TRUSTED, No, false, CKR_ATTRIBUTE_READ_ONLY}, {No, CKA_LABEL, {'x'}, false, CKR_OK},
        {No, CKA_TRUSTED, No, false, CKR_OK}, {No, CKA_TRUSTED, Yes, false, CKR_ATTRIBUTE_READ_ONLY},
        {No, CKA_TRUSTED, {0, 0}, false, CKR_ATTRIBUTE_READ_ONLY}, {No, CKA_TRUSTED, No, true, CKR_ATTRIBUTE_READ_ONLY},
        {No, CKA_ID, {1, 2}, false, CKR_OK}, {No, CKA_VALUE, {1}, false, CKR_ATTRIBUTE_READ_ONLY},  // 0x100: fixed
        {No, CKA_CERTIFICATE_TYPE, Bytes(8, 0), false, CKR_ATTRIBUTE_READ_ONLY},
        {{}, CKA_LABEL, {'x'}, false, CKR_OK},  // empty CKA_TRUSTED is not CK_TRUE
    };
    for (const auto& r : certRows) {
        CX509CertificatePKCSObject cert(false, nullptr);
        cert.GetAttribute(CKA_TRUSTED)->SetValue(r.trusted.data(), r.trusted.size());
        // nullValue keeps the row's length but passes no bytes, so a non-empty length arrives with
        // a null pointer.
        const void* value = r.nullValue ? nullptr : r.value.data();
        for (bool so : {false, true})
            EXPECT_EQ(CodeOf([&] { cert.CanModify(cert.GetAttribute(r.type), value, r.value.size(), so); }), r.want)
                << std::hex << r.type;
    }
    CX509CertificatePKCSObject cert(false, nullptr);
    EXPECT_EQ(CodeOf([&] { cert.CanModify(nullptr, "x", 1, false); }), CKR_ATTRIBUTE_TYPE_INVALID);
    // Keys: the sensitive and extractable flags move one way only.
    CRSAPrivateKeyPKCSObject priv(true, nullptr);
    // CKA_SENSITIVE may be raised to CK_TRUE but never lowered; CKA_EXTRACTABLE may be lowered to
    // CK_FALSE but never raised.
    const struct { CK_ATTRIBUTE_TYPE type; const CK_BBOOL* value; CK_RV want; } mods[] = {
        {CKA_SENSITIVE, &kTrue, CKR_OK}, {CKA_SENSITIVE, &kFalse, CKR_ATTRIBUTE_READ_ONLY},
        {CKA_EXTRACTABLE, &kFalse, CKR_OK}, {CKA_EXTRACTABLE, &kTrue, CKR_ATTRIBUTE_READ_ONLY}};
    for (const auto& m : mods)
        EXPECT_EQ(CodeOf([&] { priv.CanModify(priv.GetAttribute(m.type), m.value, 1, false); }), m.want) << &m - mods;
    // The private exponent, prime and coefficient count as sensitive; modulus and public exponent
    // do not. Even with CKA_SENSITIVE CK_FALSE, CKA_EXTRACTABLE CK_FALSE keeps the coefficient in.
    const struct { CK_ATTRIBUTE_TYPE type; Bytes sensitive, extractable; CK_RV want; } keyExtracts[] = {
        {CKA_PRIVATE_EXPONENT, Yes, Yes, CKR_ATTRIBUTE_SENSITIVE},  // the defaults
        {CKA_PRIME_1, Yes, Yes, CKR_ATTRIBUTE_SENSITIVE}, {CKA_COEFFICIENT, No, No, CKR_ATTRIBUTE_SENSITIVE},
        {CKA_PRIVATE_EXPONENT, No, Yes, CKR_OK}, {CKA_MODULUS, Yes, No, CKR_OK},  // not sensitive
        {CKA_PUBLIC_EXPONENT, Yes, No, CKR_OK},
    };
    for (const auto& r : keyExtracts) {
        CRSAPrivateKeyPKCSObject key(true, nullptr);
        // Only the first byte of each row value is written, giving a one-byte flag.
        key.GetAttribute(CKA_SENSITIVE)->SetValue(r.sensitive.data(), 1);
        key.GetAttribute(CKA_EXTRACTABLE)->SetValue(r.extractable.data(), 1);
        EXPECT_EQ(CodeOf([&] { key.CanExtract(key.GetAttribute(r.type)); }), r.want) << std::hex << r.type;
    }
    // A secret key is not sensitive by default, so its value may be read.
    CVeltraSecretKeyPKCSObject secret(false, nullptr);
    // The default secret key lets its value out; turning CKA_SENSITIVE on keeps it in.
    EXPECT_EQ(CodeOf([&] { secret.CanExtract(secret.GetAttribute(CKA_VALUE)); }), CKR_OK);
    secret.GetAttribute(CKA_SENSITIVE)->SetValue(&kTrue, 1);
    EXPECT_EQ(CodeOf([&] { secret.CanExtract(secret.GetAttribute(CKA_VALUE)); }), CKR_ATTRIBUTE_SENSITIVE);
    // Every step of the modification check is a line of its own in the trace: the next trace never runs on after it.
    TempDir dir;
    // The logger writes to the file the environment variable names, in a directory that exists
    // only for this test.
    const std::string path = dir.path() + "/trace";
    {
        EnvScope env("QOR_PKCS_LOG_FILENAME", path.c_str());
        CLogger logger;
        // The global logger points at the local one only while it lives, and is cleared before the
        // block ends and destroys it.
        g_logger = &logger;
        const unsigned char one = 1;
        CStoragePKCSObject traced(false, nullptr);
        // Flags 0x30, set to CK_TRUE, lead CanModify through every step to the OK answer.
        CAttribute toTrue(CKA_APPLICATION, 0x30, nullptr, 0, 0);
        EXPECT_EQ(CodeOf([&] { traced.CanModify(&toTrue, &one, 1, false); }), CKR_OK);
        QOR_TRACE_LINE("next");
        g_logger = nullptr;
    }
    // Read after the block, once the logger and the environment scope have both ended.
    std::ifstream text(path);
    Labels lines, want = {"CPKCSObject::CanModify"};
    // Keeps each line after its first "] ", dropping the prefix before the traced text.
    for (std::string line; std::getline(text, line);) lines.push_back(line.substr(line.find("] ") + 2));
    // The entry line, then steps 1 to 8, then the marker line: anything that ran on would merge
    // two of these into one line.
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
        {false, 0, 0x10000, 0, CKR_GENERAL_ERROR}, {false, 10, 0x10000, 0, CKR_GENERAL_ERROR},
    };
    for (const auto& r : rows) {
        // Only rows that add an attribute use Extra<CPKCSObject>, so the cast below always meets
        // that class.
        std::unique_ptr<CPKCSObject> obj(r.storage ? New<CStoragePKCSObject>() : New<Extra<CPKCSObject>>());
        if (r.valueLen >= 0) {
            auto* attr = new CAttribute(CKA_APPLICATION, 0x10, ten.data(), r.valueLen, 0);
            // Room set after construction, so it can be made smaller than the value, as the room-0
            // rows need.
            attr->SetReservedLen(r.reserved);
            static_cast<Extra<CPKCSObject>*>(obj.get())->Add(attr);
        }
        // Stays 0 when GetSize throws, which the failure rows expect.
        CK_ULONG size = 0;
        EXPECT_EQ(CodeOf([&] { size = obj->GetSize(); }), r.rv) << "value " << r.valueLen << " room " << r.reserved;
        EXPECT_EQ(size, r.size) << "value " << r.valueLen << " room " << r.reserved;
    }
}

// Every class's types are in the value set, only an RSA private key keeps its public parts out of the image.
TEST(ObjectClasses, TypesImageAndConsistency)
{
    ValueSetScope set;
    // Every concrete object class the tests build.
    const Maker leaves[] = {
        New<CDataPKCSObject>, New<CX509CertificatePKCSObject>, New<CX509AttributeCertificatePKCSObject>,
        New<CRSAPublicKeyPKCSObject>, New<CECCPublicKeyPKCSObject>, New<CRSAPrivateKeyPKCSObject>,
        New<CECCPrivateKeyPKCSObject>, New<CVeltraSecretKeyPKCSObject>,
    };
    for (const auto& make : leaves) {
        std::unique_ptr<CPKCSObject> obj(make());
        const CPKCSObject& leaf = *obj;
        SCOPED_TRACE(typeid(leaf).name());
        // Only the RSA private key is allowed attributes outside the image.
        const bool rsaPrivate = dynamic_cast<CRSAPrivateKeyPKCSObject*>(obj.get()) != nullptr;
        for (const auto& entry : *obj) {
            // An empty value of each type: only the type's admission to the set is tested here.
            const CK_ATTRIBUTE probe = {entry.second->type, nullptr, 0};
            EXPECT_TRUE(IPKCSObject::CheckAttributeValue(&probe)) << std::hex << probe.type;
            const bool outOfImage = rsaPrivate && (probe.type == CKA_MODULUS || probe.type == CKA_PUBLIC_EXPONENT);
            EXPECT_EQ(entry.second->IsStoredInImage(), !outOfImage) << std::hex << probe.type;
        }
        // Only the secret-key class reports itself as an AES key object.
        EXPECT_EQ(obj->IsAESKeyObject(), dynamic_cast<CVeltraSecretKeyPKCSObject*>(obj.get()) != nullptr);
        // An empty template is consistent for every class.
        EXPECT_TRUE(obj->CheckForInconsistency(nullptr, 0));
    }
    // A secret key's value, key type and value length must agree.
    const unsigned char key[32] = {0};
    const CK_ULONG des = CKK_DES, des2 = CKK_DES2, des3 = CKK_DES3, aes = CKK_AES, vendor = CKK_QOR_VENDOR;
    const CK_ULONG len8 = 8, len16 = 16, len32 = 32, len16High = 0x0000000100000010UL;
    const unsigned int len16Short = 16;
    // On a secret key CKA_VALUE must be 8, 16, 24 or 32 bytes (12 and 40 are out of range). A key
    // type ties it further: DES 8, two-key DES 16, three-key DES 24, AES not 8, others free. A
    // 4-byte key type is inconsistent and a null one invalid. CKA_VALUE_LEN of 8 or with high bits
    // set (0x0000000100000010) is out of range and a 4-byte one is inconsistent. With two key
    // types the first decides.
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
        {{A(CKA_VALUE, key, 16), A(CKA_KEY_TYPE, &des2, 8), A(CKA_KEY_TYPE, &des, 8)}, CKR_OK},  // first entry
    };
    for (const auto& r : rows) {
        // A fresh key per row, so no row sees values from an earlier one.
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
    const auto data = New<CDataPKCSObject>, rsaPublic = New<CRSAPublicKeyPKCSObject>,
               rsaPrivate = New<CRSAPrivateKeyPKCSObject, true>, secret = New<CVeltraSecretKeyPKCSObject>;
    // A data object generated without a class passes. CKA_LOCAL is refused in both modes. An RSA
    // public key needs modulus and exponent when created but modulus bits and no modulus when
    // generated, and a private key refuses CKA_ALWAYS_SENSITIVE at creation and primes at
    // generation. A two-byte boolean and a null value with a length are refused, while a null
    // empty label passes.
    const struct { const char* what; Maker make; std::vector<CK_ATTRIBUTE> t; int mode; CK_RV want; } rows[] = {
        {"data without class, generated", data, {A(CKA_LABEL, "x", 1)}, kGenerate, CKR_OK},
        {"CKA_LOCAL at creation", secret,
         {A(CKA_CLASS, &kSecret, 8), A(CKA_KEY_TYPE, &kRsa, 8), A(CKA_VALUE, kModulus, 4), A(CKA_LOCAL, &kTrue, 1)},
         kCreate, CKR_TEMPLATE_INCONSISTENT},
        {"CKA_LOCAL at generation", secret, {A(CKA_LOCAL, &kTrue, 1)}, kGenerate, CKR_TEMPLATE_INCONSISTENT},
        {"public created", rsaPublic, {pub[0], pub[1], mod, exp}, kCreate, CKR_OK},
        {"public created without modulus", rsaPublic, {pub[0], pub[1], exp}, kCreate, CKR_TEMPLATE_INCOMPLETE},
        {"public created with bits", rsaPublic, {pub[0], pub[1], mod, exp, bits}, kCreate, CKR_TEMPLATE_INCONSISTENT},
        {"public generated", rsaPublic, {bits, exp}, kGenerate, CKR_OK},
        {"public generated with modulus", rsaPublic, {bits, exp, mod}, kGenerate, CKR_TEMPLATE_INCONSISTENT},
        {"public generated without bits", rsaPublic, {exp}, kGenerate, CKR_TEMPLATE_INCOMPLETE},
        {"private created always sensitive", rsaPrivate,
         {priv[0], priv[1], priv[2], priv[3], A(CKA_ALWAYS_SENSITIVE, &kTrue, 1)}, kCreate, CKR_TEMPLATE_INCONSISTENT},
        {"private generated with prime", rsaPrivate, {A(CKA_PRIME_1, kModulus, 4)}, kGenerate,
         CKR_TEMPLATE_INCONSISTENT},
        {"private generated", rsaPrivate, {A(CKA_SIGN, &kTrue, 1)}, kGenerate, CKR_OK},
        {"two-byte boolean", rsaPublic, {pub[0], pub[1], mod, exp, A(CKA_ENCRYPT, "\1\1", 2)}, kCreate,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"null label with length", data, {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, nullptr, 4)}, kCreate,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"null duplicate with length", data,
         {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, "abcd", 4), A(CKA_LABEL, nullptr, 4)}, kCreate,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"null class with length", data, {A(CKA_CLASS, nullptr, 8)}, kCreate, CKR_ATTRIBUTE_VALUE_INVALID},
        {"empty label", data, {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, nullptr, 0)}, kCreate, CKR_OK},
    };
    for (const auto& r : rows) {
        std::unique_ptr<IPKCSObject> obj(r.make());
        // Validate returns the count of matched entries and reports refusal as a thrown code.
        EXPECT_EQ(CodeOf([&] { Validate(*obj, r.t.data(), r.t.size(), r.mode); }), r.want) << r.what;
    }
    CDataPKCSObject obj(false, nullptr);
    // A null template with a nonzero count is refused before any entry is read.
    EXPECT_EQ(CodeOf([&] { Validate(obj, nullptr, 2, kCreate); }), CKR_ARGUMENTS_BAD);
    // Defaults the template does not name are checked against the set too.
    CK_ATTRIBUTE gen[] = {bits, exp, A(CKA_KEY_TYPE, &kRsa, 8)};
    CRSAPublicKeyPKCSObject key(false, nullptr);
    // Only the first two entries are passed, so the key type stays the object's default, which
    // passes.
    EXPECT_EQ(Validate(key, gen, 2, kGenerate), 2u);
    // Changes the default to CKK_EC, which the value set does not admit, so the same two entries
    // now fail on that default.
    key.GetAttribute(CKA_KEY_TYPE)->SetValue(&kEc, 8);
    EXPECT_EQ(CodeOf([&] { Validate(key, gen, 2, kGenerate); }), CKR_ATTRIBUTE_VALUE_INVALID);
    // Passing the third entry sets the key type to RSA, which is admitted, and counts it.
    EXPECT_EQ(Validate(key, gen, 3, kGenerate), 3u) << "naming it with an allowed value repairs it";
    // The default CK_UNAVAILABLE_INFORMATION of CKA_KEY_GEN_MECHANISM passes.
    CVeltraSecretKeyPKCSObject secretKey(false, nullptr);
    EXPECT_EQ(CodeOf([&] { Validate(secretKey, nullptr, 0, kGenerate); }), CKR_OK);
    // Matches counted (a type the object lacks is not); the same type twice, the same bytes, counted twice.
    const struct { const char* first; CK_ULONG firstLen; const char* second; CK_ULONG secondLen; CK_RV want; } dups[] =
    {
        {"ab", 2, "ab", 2, CKR_OK}, {"ab", 2, "ac", 2, CKR_TEMPLATE_INCONSISTENT}, {"ab", 2, "abc", 2, CKR_OK},
        {"ab", 2, "abc", 3, CKR_TEMPLATE_INCONSISTENT}, {nullptr, 0, "ab", 0, CKR_OK}};
    for (const auto& r : dups) {
        CDataPKCSObject d(false, nullptr);
        const CK_ATTRIBUTE t[] = {A(CKA_LABEL, r.first, r.firstLen), A(CKA_CLASS, &kData, 8), A(CKA_TOKEN, &kTrue, 1),
                                  A(CKA_LABEL, r.second, r.secondLen), A(CKA_MODULUS, kModulus, 4)};
        CK_ULONG matched = 0;
        EXPECT_EQ(CodeOf([&] { matched = Validate(d, t, 5, kCreate); }), r.want) << "row " << &r - dups;
        // On refusal the assignment never ran, so matched stays 0.
        EXPECT_EQ(matched, r.want == CKR_OK ? 4u : 0u) << "row " << &r - dups;
        const Bytes label(r.second, r.second + r.secondLen);
        // After success the second label is the one held, and class and token carry the template
        // values.
        EXPECT_TRUE(r.want != CKR_OK || (ValueOf(d.GetAttribute(CKA_LABEL)) == label && Is(&d, CKA_TOKEN, kTrue) &&
                                         Is(&d, CKA_CLASS, kData)));
    }
}

TEST(ObjectFactory, ClassTable)
{
    using F = IFileSystem;
    // The object type picks the class; the key type decides only among public and private keys.
    // Secret keys, certificates and data objects ignore it, and DES for a public key, AES for a
    // private key, NoObjectType and an unknown type give no object.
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
        {static_cast<F::ObjectType_t>(0x700), CKK_RSA, nullptr},
    };
    ValueSetScope values;
    ObjectFactory factory;
    for (const auto& c : cases) {
        std::unique_ptr<IPKCSObject> made(factory.GetNewObject(c.type, nullptr, c.keyType));
        if (c.made == nullptr) {
            EXPECT_EQ(nullptr, made) << std::hex << c.type << " " << c.keyType;
            // The throwing form turns the same null into CKR_GENERAL_ERROR.
            EXPECT_EQ(CKR_GENERAL_ERROR,
                      CodeOf([&] { ObjectFactory::NewObjectOrThrow(factory, c.type, nullptr, c.keyType); }));
            continue;
        }
        ASSERT_NE(nullptr, made);
        const IPKCSObject& madeRef = *made;
        EXPECT_EQ(*c.made, typeid(madeRef));
        // Every object made by the factory is a token object that remembers the type it was made
        // for.
        EXPECT_TRUE(made->IsToken() && c.type == made->TokenType());
        // CKA_CLASS exists but is left empty.
        EXPECT_TRUE(made->GetAttribute(CKA_CLASS) != nullptr && made->GetAttribute(CKA_CLASS)->ulValueLen == 0);
    }
}

// The top bit makes an identifier Veltra unless its scope is DS; ToChar is high byte first.
TEST(ObjectId, ScopeBytesAndEquality)
{
    typedef IObjectId I;
    // private, public, Veltra, DS
    const struct { unsigned short id; I::ObjectScope_t scope, want; std::vector<bool> is; } rows[] = {
        {0x0441, I::ScopePrivate, I::ScopePrivate, {true, false, false, false}},
        {0x0441, I::ScopePublic, I::ScopePublic, {false, true, false, false}},
        {0x8441, I::ScopePublic, I::ScopeVeltra, {false, false, true, false}},
        {0x8441, I::ScopePrivate, I::ScopeVeltra, {false, false, true, false}},
        {0x8441, I::ScopeDS, I::ScopeDS, {false, false, false, true}},
        {0x0201, I::ScopeVeltra, I::ScopeVeltra, {false, false, true, false}},
        {0x00FF, I::ScopeAll, I::ScopeAll, {false, false, false, false}},
    };
    for (const auto& r : rows) {
        BaseObjectId id(r.id, r.scope, "kss1");
        // The identifier converts back unchanged, and ToChar yields the high byte first: 0x8441
        // gives 0x84, then 0x41.
        EXPECT_EQ(Values({static_cast<unsigned short>(id), id.GetType(), id.ToChar()[0], id.ToChar()[1]}),
                  Values({r.id, r.want, r.id >> 8, r.id & 0xFF})) << "row " << &r - rows;
        EXPECT_EQ(std::vector<bool>({id.IsPrivate(), id.IsPublic(), id.IsVeltra(), id.IsDS()}), r.is) << &r - rows;
    }
    const BaseObjectId base(0x0441, I::ScopePublic, "ksc1");
    // Equal needs the same number, scope and text; a trailing space or an empty text already
    // differs. Each pair is compared both ways.
    const struct { BaseObjectId other; bool want; } eq[] = {
        {BaseObjectId(0x0441, I::ScopePublic, "ksc1"), true}, {BaseObjectId(0x0441, I::ScopePublic, "ksc2"), false},
        {BaseObjectId(0x0441, I::ScopePublic, "ksc1 "), false}, {BaseObjectId(0x0441, I::ScopePublic, ""), false},
        {BaseObjectId(0x0441, I::ScopePrivate, "ksc1"), false}, {BaseObjectId(0x0442, I::ScopePublic, "ksc1"), false},
    };
    for (const auto& r : eq)
        EXPECT_EQ(Values({base.Equal(r.other), r.other.Equal(base)}), Values({r.want, r.want})) << "row " << &r - eq;
    BaseObjectId c(0x0101, I::ScopePrivate, "");
    // Assignment copies number, scope and text, making c equal to base.
    c = base;
    EXPECT_TRUE(c.Equal(base));
    // Held and destroyed through the interface pointer by unique_ptr.
    std::unique_ptr<IObjectId> heap(new BaseObjectId(c));  // deleted through the interface
    EXPECT_TRUE(heap->Equal(base));
}

TEST(TemplateMatchType, Table)
{
    ValueSetScope values;
    using FS = IFileSystem;
    // Templates held by value in each row instead of built by a function; copied below so data()
    // points into a modifiable local.
    const struct { const char* name; FS::ObjectType_t type; T tmpl; bool accepted; } cases[] = {
        {"empty", FS::DataObject, T(), true},
        {"certificate class", FS::X509CertificateObject, T()(CKA_CLASS, U(CKO_CERTIFICATE)), true},
        {"attribute cert", FS::X509AttributeCertificateObject, T()(CKA_CLASS, U(CKO_CERTIFICATE)), true},
        {"certificate class, data", FS::DataObject, T()(CKA_CLASS, U(CKO_CERTIFICATE)), false},
        {"public key class", FS::PublicKeyObject, T()(CKA_CLASS, U(CKO_PUBLIC_KEY)), true},
        {"private class, public type", FS::PublicKeyObject, T()(CKA_CLASS, U(CKO_PRIVATE_KEY)), false},
        {"secret class", FS::SecretKeyObject, T()(CKA_CLASS, U(CKO_SECRET_KEY)), true},
        {"data attribute on a key", FS::PublicKeyObject, T()(CKA_APPLICATION, B("a")), false},
        {"key attribute on data", FS::DataObject, T()(CKA_MODULUS, B("m")), false},
        {"value length on data", FS::DataObject, T()(CKA_VALUE_LEN, U(16)), true},
        {"class of 4 bytes", FS::DataObject, T()(CKA_CLASS, U4(CKO_DATA)), true},
        // Mended: a class of a size no CK_ULONG has suits no type.
        {"class of 2 bytes", FS::DataObject, T()(CKA_CLASS, Bytes{0, 0}), false},
        {"class without value", FS::DataObject, T().NoValue(CKA_CLASS, 8), false},
        // Mended: EC keys are searchable.
        {"EC private key", FS::PrivateKeyObject, T()(CKA_CLASS, U(CKO_PRIVATE_KEY))(CKA_KEY_TYPE, U(CKK_EC)), true},
        {"EC parameters on a public key", FS::PublicKeyObject, T()(CKA_EC_PARAMS, B("p")), true},
        {"EC key type on data", FS::DataObject, T()(CKA_KEY_TYPE, U(CKK_EC)), false},
        {"RSA modulus on a private key", FS::PrivateKeyObject, T()(CKA_MODULUS, B("m")), true},
    };
    for (const auto& c : cases) {
        T tmpl = c.tmpl;
        EXPECT_EQ(c.accepted, CPKCSObject::TemplateMatchType(c.type, tmpl.data(), tmpl.size())) << c.name;
    }
}

// A few objects in a collection, so that they have handles.
class MatcherTest : public ::testing::Test {
protected:
    // Adds any collection element under the exclusive lock, including ones that are no PKCS
    // object.
    CK_OBJECT_HANDLE Put(std::unique_ptr<CHandleObject> o)
    {
        CExclusiveLocker hold(m_objects);
        return m_objects.AddHandleElementNoLock(std::move(o));
    }
    // Sets several attributes in order; an empty value is passed as a null pointer with length 0.
    static void Set(CPKCSObject& o, std::initializer_list<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> values)
    {
        for (const auto& [type, v] : values) o.GetAttribute(type)->SetValue(v.empty() ? nullptr : v.data(), v.size());
    }
    bool Matches(CK_OBJECT_HANDLE h, T tmpl, bool strict)
    {
        std::vector<CK_OBJECT_HANDLE> results;
        // Loose or strict as asked; a match writes the handle into results.
        CFinder::CMatcher matcher(results, tmpl.data(), tmpl.size(), strict);
        CSharedLocker hold(m_objects);
        // The lookup and the match both run under the shared lock.
        const bool matched = matcher(m_objects.GetElementNoLock(h));
        EXPECT_EQ(matched ? 1u : 0u, results.size());
        return matched;
    }

    ValueSetScope m_values;
    CHandleCollection m_objects;
};

TEST_F(MatcherTest, MatchingTable)
{
    auto cert = std::make_unique<CX509CertificatePKCSObject>(false, nullptr);
    const Bytes subject{'s', 'u', 'b', 0};
    // The protected certificate: ID with the marker text, label "abcd", subject with its trailing
    // 0 byte.
    Set(*cert, {{CKA_ID, B("abc#QORARCH#")}, {CKA_LABEL, B("abcd")}, {CKA_SUBJECT, subject},
                {CKA_QOR_PROTECTED, Bool(true)}});
    const CK_OBJECT_HANDLE h = Put(std::move(cert));
    auto plainCert = std::make_unique<CX509CertificatePKCSObject>(false, nullptr);
    // No protection flag and no marker in its ID, so only exact matches succeed on this one.
    Set(*plainCert, {{CKA_SUBJECT, subject}, {CKA_ID, B("abcdef")}});
    const CK_OBJECT_HANDLE plain = Put(std::move(plainCert));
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
        {"plain: ID prefix", T()(CKA_ID, B("abc")), false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.loose, Matches(c.plain ? plain : h, c.tmpl, false)) << c.name;
        EXPECT_EQ(c.strict, Matches(c.plain ? plain : h, c.tmpl, true)) << c.name;
    }
    // An element of the collection that is no object never matches.
    EXPECT_FALSE(Matches(Put(std::make_unique<CHandleObject>()), T(), false));
}

TEST_F(MatcherTest, SecretKeyValueLength)
{
    auto key = std::make_unique<CVeltraSecretKeyPKCSObject>(false, nullptr);
    key->SetAESKeyObjectValueLen(16);
    const CK_OBJECT_HANDLE h = Put(std::move(key));
    const T len16 = T()(CKA_VALUE_LEN, U(16)), len24 = T()(CKA_VALUE_LEN, U(24));
    // Length 16 matches loosely, 24 does not, and 16 fails strictly.
    EXPECT_EQ(std::vector<bool>({Matches(h, len16, false), Matches(h, len24, false), Matches(h, len16, true)}),
              std::vector<bool>({true, false, false}));
    // Mended: an entry without a value is never read, and never matches.
    EXPECT_FALSE(Matches(h, T().NoValue(CKA_VALUE_LEN, 8), false));
}

TEST_F(MatcherTest, AttributeReadTable)
{
    auto key = std::make_unique<CVeltraSecretKeyPKCSObject>(false, nullptr);
    // A sensitive secret key with a three-byte label and a 16-byte value.
    Set(*key, {{CKA_LABEL, B("lbl")}, {CKA_VALUE, Bytes(16, 0x42)}, {CKA_SENSITIVE, Bool(true)}});
    key->SetMarker(true);
    CPKCSObject& k = *key;
    Put(std::move(key));
    unsigned char big[32], small[2], flag[1];
    CK_ATTRIBUTE entries[] = {
        {CKA_LABEL, big, sizeof big},         // copied
        {CKA_LABEL, nullptr, 0},              // size query
        {CKA_LABEL, small, sizeof small},     // too short
        {CKA_VALUE, big, sizeof big},         // sensitive
        {CKA_MODULUS, big, sizeof big},       // the class lacks it
        {CKA_QOR_MARKER, flag, sizeof flag},  // the marker flag
    };
    // One call over all six entries; the too-small buffer decides the overall code.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, k.GetAttributeValues(entries, 6));
    const CK_ULONG none = CK_UNAVAILABLE_INFORMATION;
    Lens lengths;
    for (const CK_ATTRIBUTE& e : entries) lengths.push_back(e.ulValueLen);
    // 3 for the two label entries, CK_UNAVAILABLE_INFORMATION for the short buffer, the sensitive
    // value and the missing type, 1 for the marker.
    EXPECT_EQ(lengths, Lens({3, 3, none, none, none, 1}));
    EXPECT_TRUE(Bytes(big, big + 3) == B("lbl") && flag[0] == CK_TRUE);
    // One failing entry: its own code.
    CK_ATTRIBUTE sensitive[] = {{CKA_VALUE, big, sizeof big}};
    CK_ATTRIBUTE unknown[] = {{CKA_LABEL, nullptr, 0}, {CKA_MODULUS, nullptr, 0}};
    // A braced list evaluates its elements left to right, so unknown[0] is read only after the
    // call that fills it.
    EXPECT_EQ(Lens({k.GetAttributeValues(sensitive, 1), k.GetAttributeValues(unknown, 2), unknown[0].ulValueLen,
                    k.GetAttributeValues(nullptr, 1), k.GetAttributeValues(nullptr, 0)}),
              Lens({CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, 3, CKR_ARGUMENTS_BAD, CKR_OK}));
}

TEST(MarkerTemplate, TakenOutWhereverItStands)
{
    unsigned char data[] = {1, 2, 3};
    // The marker replaces each of the three entries in turn.
    for (CK_ULONG at = 0; at < 3; ++at) {
        CK_ATTRIBUTE tmpl[3] = {A(CKA_TOKEN, &kTrue, 1), {CKA_LABEL, data, 2}, {CKA_ID, data, 1}};
        const CK_ATTRIBUTE_TYPE moved = tmpl[at].type;
        // The marker entry's value points at data with length 3, which the split must report back.
        tmpl[at] = {CKA_QOR_MARKER, data, 3};
        CMarkerSplit split = SplitMarkerAttribute(tmpl, 3);
        ASSERT_EQ(2u, split.rest.size());
        // The two entries left are the ones not overwritten, in whatever order the split keeps
        // them.
        EXPECT_TRUE(moved != split.rest[0].type && moved != split.rest[1].type);
        EXPECT_TRUE(split.pData == data && split.dataLen == 3);
    }
    CK_ATTRIBUTE none[1] = {{CKA_LABEL, data, 1}};
    CMarkerSplit plain = SplitMarkerAttribute(none, 1);
    // Without a marker everything stays in rest and no marker data is reported.
    EXPECT_TRUE(plain.rest.size() == 1 && plain.pData == nullptr);
    // A null template with a nonzero count is refused.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([] { SplitMarkerAttribute(nullptr, 2); }));
}

// Every allocation of every constructor is made to fail in turn.
TEST(AllocationFailure, EveryAllocationOfEveryClass)
{
// Names the class and builds one object of it on the stack inside the lambda; it is destroyed when
// the lambda returns.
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
        // Fails allocation 1, then 2, and so on while each failure still fires. The loop stops at
        // the first n beyond the constructor's allocation count, or at the 10000 guard.
        while (n < 10000 && FailNth(n, m.build, m.name))
            ++n;
        // n above 4 means at least four allocations were each failed and cleaned up; reaching
        // 10000 would mean the failures never stopped firing.
        EXPECT_TRUE(n > 4 && n < 10000) << m.name << ": at least one failure per attribute";
    }
}

// Decided mend: a growing SetValue makes the new buffer before freeing the old.
TEST(AllocationFailure, AttributeKeepsItsValueWhenGrowingFails)
{
    const unsigned char v[] = {1, 2}, longer[40] = {7};
    // A room of 4 bytes holding two, so 40 bytes need a new buffer.
    CAttribute a(CKA_LABEL, 0x10, v, 2, 4);
    // The first allocation, the growing buffer, fails; SetValue must throw and report it.
    EXPECT_TRUE(FailNth(1, [&] { a.SetValue(longer, sizeof longer); }, "SetValue"));
    // The old value and room survive the failed growth.
    EXPECT_TRUE(ValueOf(&a) == Bytes({1, 2}) && a.GetReservedLen() == 4u);
}

// Decided mend: setters accept what the object already holds, and free what they replace.
TEST(PKCSObject, TokenIdAndVersionDataOwnership)
{
    // Live blocks before the object, so the final check shows everything it took was given back.
    const long before = g_live;
    {
        CPKCSObject obj(true, nullptr);
        // Counted after construction, so only the identifiers and version data given below are
        // measured.
        const long bare = g_live;
        auto* first = new BaseObjectId(0x0441, IObjectId::ScopePublic, "");
        // The object takes the heap identifier over: the live count stays one above the bare
        // object.
        obj.SetTokenId(*first);
        obj.SetTokenId(*first);  // the same one again: kept, not freed
        // Passing the held identifier again keeps it and frees nothing.
        EXPECT_TRUE(g_live == bare + 1 && obj.TokenId() == first);
        auto* second = new BaseObjectId(0x0442, IObjectId::ScopePublic, "");
        // Replacing it frees the first one, so the count stays at one extra.
        obj.SetTokenId(*second);  // the first one is freed
        EXPECT_TRUE(g_live == bare + 1 && obj.TokenId() == second);
        auto* v1 = new BaseObjectVersionData();
        obj.SetVersionData(v1);
        obj.SetVersionData(v1);
        // The same version data twice is kept once, giving two extra blocks.
        EXPECT_TRUE(g_live == bare + 2 && obj.GetVersionData() == v1);
        obj.SetVersionData(new BaseObjectVersionData());
        EXPECT_EQ(g_live, bare + 2);  // live counts compared without a vector, which would count itself
        // A null version data frees the held one and leaves only the identifier.
        obj.SetVersionData(nullptr);
        EXPECT_EQ(g_live, bare + 1);
        // Left for the destructor, which must free it together with the identifier.
        obj.SetVersionData(new BaseObjectVersionData());
    }
    // Back to the starting count once the object is gone.
    EXPECT_EQ(g_live, before);  // the destructor frees both
}

}  // namespace
}  // namespace objtest
