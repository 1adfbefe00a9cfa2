/*
 * Checks how attribute values are held and judged. CAttribute keeps its own copy of a value in a
 * buffer whose reserved length never shrinks. CFixedAttribute refuses lengths that do not suit its
 * type. ReadULongValue reads a CK_ULONG from 4 or 8 bytes. CheckAttributeValue and Matching decide
 * what the static value set admits and when two template entries agree. Most cases are table rows
 * run in one loop, and the trace or streamed message names the row that fails.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "objects/Attribute.h"
#include "tests/objects/TokenFixture.h"

using namespace objtest;

namespace {

// CK_ATTRIBUTE holds a non-const pointer, so the const is cast away; the tests only read through
// it.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const void* p, CK_ULONG len) { return {t, const_cast<void*>(p), len}; }
using Lens = std::vector<CK_ULONG>;

}  // namespace

// Construction and SetValue copy the value and keep or raise the reserved length.
TEST(Attribute, ReservedLength)
{
    const unsigned char v[] = {1, 2, 3, 4, 5};
    // Row {v, 5, 2, 5}: five bytes do not fit the 2 reserved, so the reserved length becomes 5,
    // while {v, 3, 32, 32} keeps 32 because three bytes fit.
    const struct { const void* p; CK_ULONG len, reserved, wantReserved; Bytes want; bool nullBuffer; } rows[] = {
        {nullptr, 0, 32, 32, {}, true},           // empty: no buffer, reserved kept
        {v, 0, 32, 32, {}, true},                 // length 0 ignores the pointer
        {v, 3, 32, 32, {1, 2, 3}, false},
        {v, 5, 2, 5, {1, 2, 3, 4, 5}, false},     // longer than reserved raises it
        {nullptr, 4, 0, 4, {0, 0, 0, 0}, false},  // no source: zero-filled
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &r - rows);
        CAttribute a(CKA_LABEL, 0x10, r.p, r.len, r.reserved);
        EXPECT_EQ(Lens({a.ulValueLen, a.GetReservedLen()}), Lens({r.len, r.wantReserved}));
        EXPECT_EQ(a.pValue == nullptr, r.nullBuffer);
        EXPECT_EQ(ValueOf(&a), r.want);
        // A non-empty value must sit in a buffer other than the source, so the caller's array can
        // change without touching the attribute.
        EXPECT_TRUE(r.len == 0 || a.pValue != r.p) << "a copy of its own";
    }
    // SetValue shorter, exactly the room, longer (raised), emptied.
    const unsigned char longer[70] = {9};
    // All rows start with 64 reserved: new lengths up to 64 keep it, 65 raises it to 65, emptying
    // does not shrink it, and an empty start grows straight to 70.
    const struct { CK_ULONG initialLen, newLen, wantReserved; } sets[] = {
        {10, 4, 64}, {10, 64, 64}, {10, 65, 65}, {10, 0, 64}, {0, 70, 70}};
    for (const auto& r : sets) {
        SCOPED_TRACE(testing::Message() << "set " << &r - sets);
        CAttribute a(CKA_LABEL, 0x10, longer, r.initialLen, 64);
        // The source's first byte is 9 and the rest are zero, so the check below compares the
        // first newLen bytes of it.
        a.SetValue(longer, r.newLen);
        EXPECT_EQ(Lens({a.ulValueLen, a.GetReservedLen()}), Lens({r.newLen, r.wantReserved}));
        EXPECT_EQ(ValueOf(&a), Bytes(longer, longer + r.newLen));
    }
    // From its own buffer.
    CAttribute a(CKA_LABEL, 0x10, v, 4, 8);
    // The source is the attribute's own buffer, first whole and then shifted by one, so SetValue
    // must copy the old bytes correctly even where they overlap its target; from {1, 2, 3, 4}, two
    // bytes at offset 1 give {2, 3}.
    a.SetValue(a.pValue, 4);
    a.SetValue(static_cast<unsigned char*>(a.pValue) + 1, 2);
    EXPECT_EQ(ValueOf(&a), Bytes({2, 3}));
}

TEST(Attribute, FixedLengthRules)
{
    const unsigned char v[16] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Emptying is accepted; the CK_ULONG-valued types accept any length.
    const struct { CK_ATTRIBUTE_TYPE type; CK_ULONG reserved, len; CK_RV want; } rows[] = {
        {CKA_SENSITIVE, 1, 1, CKR_OK}, {CKA_SENSITIVE, 1, 2, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_SENSITIVE, 1, 0, CKR_OK},
        {CKA_START_DATE, 8, 8, CKR_OK}, {CKA_START_DATE, 8, 4, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_QOR_IMAGE_DATA, 20, 16, CKR_ATTRIBUTE_VALUE_INVALID}, {CKA_CLASS, 8, 4, CKR_OK}, {CKA_CLASS, 8, 3, CKR_OK},
        {CKA_CERTIFICATE_TYPE, 8, 16, CKR_OK}, {CKA_KEY_TYPE, 8, 2, CKR_OK}, {CKA_MODULUS_BITS, 8, 5, CKR_OK},
        {CKA_VALUE_LEN, 8, 1, CKR_OK}, {CKA_KEY_GEN_MECHANISM, 8, 12, CKR_OK}};
    for (const auto& r : rows) {
        const CK_BBOOL old = CK_TRUE;
        // Each attribute starts as the single byte CK_TRUE, so a refused SetValue shows as that
        // byte remaining.
        CFixedAttribute a(r.type, 0x10, &old, 1, r.reserved);
        // Booleans take one byte, the date type exactly its 8 bytes, the image-data type refuses
        // 16 against 20 reserved, and the CK_ULONG types take any length, even 16 against 8.
        EXPECT_EQ(CodeOf([&] { a.SetValue(v, r.len); }), r.want) << std::hex << r.type << " len " << r.len;
        EXPECT_EQ(a.GetReservedLen(), r.reserved);  // never changed
        EXPECT_EQ(ValueOf(&a), r.want == CKR_OK ? Bytes(v, v + r.len) : Bytes({1}));  // else the previous value
    }
    // Decided mend: a null value with a length is refused and leaves the value; a null empty value empties it.
    const unsigned char two[] = {1, 2};
    const struct { bool fixed; CK_ATTRIBUTE_TYPE type; CK_ULONG reserved, len; } nullRows[] = {
        {false, CKA_LABEL, 64, 1}, {false, CKA_LABEL, 64, 2}, {true, CKA_CLASS, 8, 8}, {true, CKA_START_DATE, 8, 8}};
    for (const auto& r : nullRows) {
        CAttribute* a = r.fixed ? new CFixedAttribute(r.type, 0, two, 2, r.reserved)
                                : new CAttribute(r.type, 0, two, 2, r.reserved);
        // A null source with a length is refused even when the length fits, as 8 does for the
        // CK_ULONG and date rows.
        EXPECT_EQ(CodeOf([&] { a->SetValue(nullptr, r.len); }), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(ValueOf(a), Bytes({1, 2}));
        EXPECT_EQ(CodeOf([&] { a->SetValue(nullptr, 0); }), CKR_OK);
        EXPECT_EQ(a->ulValueLen, 0u);
        delete a;
    }
}

// Decided mend: one reader for every CK_ULONG value.
TEST(Attribute, ReadULongValue)
{
    // The expected values assume a little-endian host with an 8-byte CK_ULONG: four bytes give
    // 0x80000021, zero-extended despite the top bit, and eight add 1 << 32.
    const unsigned char eight[8] = {0x21, 0, 0, 0x80, 1, 0, 0, 0};
    // Eight bytes as they are, four zero-extended, anything else refused.
    const struct { const void* p; CK_ULONG len; bool ok; CK_ULONG want; } rows[] = {
        {eight, 8, true, 0x0000000180000021UL}, {eight, 4, true, 0x80000021UL}, {eight, 3, false, 0},
        {eight, 5, false, 0}, {eight, 0, false, 0}, {nullptr, 8, false, 0}, {nullptr, 4, false, 0}};
    for (const auto& r : rows) {
        CK_ATTRIBUTE a = {CKA_KEY_TYPE, const_cast<void*>(r.p), r.len};
        CK_ULONG out = 77;
        EXPECT_EQ(ReadULongValue(&a, out), r.ok) << r.len;
        EXPECT_EQ(out, r.ok ? r.want : 77u);
    }
    CK_ULONG out = 0;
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
        {Attr(CKA_CLASS, &secretKey, 8), true}, {Attr(CKA_CLASS, &hwFeature, 8), false},
        {Attr(CKA_CLASS, &vendorClass, 8), true}, {Attr(CKA_CLASS, &class2, 4), true},
        {Attr(CKA_CLASS, &highBits, 8), true}, {Attr(CKA_CLASS, threeBytes, 3), false},
        {Attr(CKA_CLASS, nullptr, 0), true}, {Attr(CKA_KEY_TYPE, &ec, 8), false}, {Attr(CKA_KEY_TYPE, &aes, 8), true},
        {Attr(CKA_KEY_TYPE, &vendorKey, 8), true}, {Attr(CKA_CERTIFICATE_TYPE, &cert2, 8), false},
        {Attr(CKA_LABEL, label, 8), true}, {Attr(CKA_QOR_FILE_NAME, label, 8), true},
        {Attr(CKA_HW_FEATURE_TYPE, nullptr, 0), false}, {Attr(CKA_EC_POINT, label, 3), true},
        {Attr(CKA_ALLOWED_MECHANISMS, label, 3), false}};
    for (const auto& r : rows)
        EXPECT_EQ(IPKCSObject::CheckAttributeValue(&r.a), r.want) << std::hex << r.a.type << " " << r.a.ulValueLen;
    EXPECT_FALSE(IPKCSObject::CheckAttributeValue(nullptr));
    // With the set removed, a value admitted above is refused; a fresh set is then installed, so
    // the static pointer is non-null again.
    delete IPKCSObject::ms_valueSet;
    IPKCSObject::ms_valueSet = nullptr;
    EXPECT_FALSE(IPKCSObject::CheckAttributeValue(&rows[0].a)) << "no set admits nothing";
    IPKCSObject::ms_valueSet = new CAttributeValueSet();
    // Decided mend: matching compares 32 bits only when both sides hold 4 bytes or more.
    const CK_ULONG two = 2, three = 3, twoHigh = 0x0000000500000002UL;
    const std::uint32_t two32 = 2;
    const unsigned char twoShort[3] = {2, 0, 0}, twoFive[5] = {2, 0, 0, 0, 7};
    const unsigned char ab[] = {'a', 'b'}, abc[] = {'a', 'b', 'c'}, ac[] = {'a', 'c'};
    // A null pointer with length 0 matches anything, but a zero length with a non-null pointer
    // does not for CKA_CLASS, while two empty labels match. twoHigh equals 2 by its low 32 bits,
    // and 5 bytes against 4 match for CKA_VALUE_LEN. CKA_MODULUS_BITS with 4 against 8 bytes
    // holding 2 is expected not to match.
    const struct { CK_ATTRIBUTE a, b; bool want; } pairs[] = {
        {Attr(CKA_CLASS, &two, 8), Attr(CKA_KEY_TYPE, &two32, 4), false},  // types differ
        {Attr(CKA_CLASS, nullptr, 0), Attr(CKA_CLASS, &two32, 4), true},
        {Attr(CKA_CLASS, &two, 8), Attr(CKA_CLASS, nullptr, 0), true},
        {Attr(CKA_CLASS, &two, 8), Attr(CKA_CLASS, &two32, 4), true},
        {Attr(CKA_CLASS, &two32, 4), Attr(CKA_CLASS, &two32, 4), true},
        {Attr(CKA_CLASS, &twoHigh, 8), Attr(CKA_CLASS, &two32, 4), true},
        {Attr(CKA_CLASS, &three, 8), Attr(CKA_CLASS, &two32, 4), false},
        {Attr(CKA_CLASS, twoShort, 3), Attr(CKA_CLASS, &two32, 4), false},
        {Attr(CKA_CLASS, &two, 8), Attr(CKA_CLASS, twoShort, 3), false},
        {Attr(CKA_CLASS, &two, 8), Attr(CKA_CLASS, twoShort, 0), false},
        {Attr(CKA_VALUE_LEN, twoFive, 5), Attr(CKA_VALUE_LEN, &two32, 4), true},
        {Attr(CKA_MODULUS_BITS, &two32, 4), Attr(CKA_MODULUS_BITS, &two, 8), false},
        {Attr(CKA_LABEL, ab, 2), Attr(CKA_LABEL, ab, 2), true},
        {Attr(CKA_LABEL, ab, 2), Attr(CKA_LABEL, abc, 3), false},
        {Attr(CKA_LABEL, ab, 2), Attr(CKA_LABEL, ac, 2), false},
        {Attr(CKA_LABEL, ab, 0), Attr(CKA_LABEL, ac, 0), true},
    };
    for (const auto& r : pairs)
        EXPECT_EQ(Matching(r.a, r.b), r.want) << "row " << &r - pairs;
}

