#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "AllocFail.h"
#include "ObjectsTestSupport.h"
#include "objects/Attribute.h"

using namespace objtest;
typedef std::vector<unsigned char> Bytes;

TEST(Attribute, ConstructionCopiesValueAndRaisesReservedLength)
{
    const unsigned char v[] = {1, 2, 3, 4, 5};
    struct Row {
        const void* p;
        CK_ULONG len;
        CK_ULONG reserved;
        CK_ULONG wantReserved;
        Bytes want;
        bool nullBuffer;
    } rows[] = {
        {nullptr, 0, 32, 32, {}, true},           // empty: no buffer, reserved kept
        {v, 0, 32, 32, {}, true},                 // length 0 ignores the pointer
        {v, 3, 32, 32, {1, 2, 3}, false},
        {v, 5, 2, 5, {1, 2, 3, 4, 5}, false},     // longer than reserved raises it
        {nullptr, 4, 0, 4, {0, 0, 0, 0}, false},  // no source: zero-filled
    };
    for (const Row& r : rows) {
        CAttribute a(CKA_LABEL, 0x10, r.p, r.len, r.reserved);
        EXPECT_EQ(a.type, CKA_LABEL);
        EXPECT_EQ(a.GetFlags(), 0x10u);
        EXPECT_EQ(a.ulValueLen, r.len);
        EXPECT_EQ(a.GetReservedLen(), r.wantReserved);
        EXPECT_EQ(a.pValue == nullptr, r.nullBuffer);
        EXPECT_EQ(ValueOf(&a), r.want);
        EXPECT_EQ(a.GetImageOffset(), 0u);
        EXPECT_TRUE(a.IsStoredInImage());
        if (r.p != nullptr && r.len != 0) {
            EXPECT_NE(a.pValue, r.p);  // a copy of its own
        }
    }
}

TEST(Attribute, SetValueKeepsOrRaisesReservedLength)
{
    const unsigned char longer[70] = {9};
    struct Row {
        CK_ULONG initialLen;
        CK_ULONG newLen;
        CK_ULONG wantReserved;
    } rows[] = {
        {10, 4, 64},   // shorter: reserved kept
        {10, 64, 64},  // exactly the room
        {10, 65, 65},  // longer: reserved raised
        {10, 0, 64},   // emptied
        {0, 70, 70},
    };
    for (const Row& r : rows) {
        CAttribute a(CKA_LABEL, 0x10, longer, r.initialLen, 64);
        a.SetValue(longer, r.newLen);
        EXPECT_EQ(a.ulValueLen, r.newLen);
        EXPECT_EQ(a.GetReservedLen(), r.wantReserved);
        EXPECT_EQ(ValueOf(&a), Bytes(longer, longer + r.newLen));
    }
}

TEST(Attribute, SetValueFromItsOwnBuffer)
{
    const unsigned char v[] = {1, 2, 3, 4};
    CAttribute a(CKA_LABEL, 0x10, v, 4, 8);
    a.SetValue(a.pValue, 4);
    EXPECT_EQ(ValueOf(&a), Bytes({1, 2, 3, 4}));
    a.SetValue(static_cast<unsigned char*>(a.pValue) + 1, 2);
    EXPECT_EQ(ValueOf(&a), Bytes({2, 3}));
}

TEST(Attribute, FixedLengthRules)
{
    const unsigned char v[16] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Row {
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG reserved;
        CK_ULONG len;
        CK_RV want;
    } rows[] = {
        {CKA_SENSITIVE, 1, 1, CKR_OK},
        {CKA_SENSITIVE, 1, 2, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_SENSITIVE, 1, 0, CKR_OK},  // emptying is accepted
        {CKA_START_DATE, 8, 8, CKR_OK},
        {CKA_START_DATE, 8, 4, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_QOR_IMAGE_DATA, 20, 16, CKR_ATTRIBUTE_VALUE_INVALID},
        // The CK_ULONG-valued types accept any length.
        {CKA_CLASS, 8, 4, CKR_OK},
        {CKA_CLASS, 8, 3, CKR_OK},
        {CKA_CERTIFICATE_TYPE, 8, 16, CKR_OK},
        {CKA_KEY_TYPE, 8, 2, CKR_OK},
        {CKA_MODULUS_BITS, 8, 5, CKR_OK},
        {CKA_VALUE_LEN, 8, 1, CKR_OK},
        {CKA_KEY_GEN_MECHANISM, 8, 12, CKR_OK},
    };
    for (const Row& r : rows) {
        const CK_BBOOL old = CK_TRUE;
        CFixedAttribute a(r.type, 0x10, &old, 1, r.reserved);
        EXPECT_EQ(CodeOf([&] { a.SetValue(v, r.len); }), r.want) << std::hex << r.type << " len " << r.len;
        EXPECT_EQ(a.GetReservedLen(), r.reserved);  // never changed
        if (r.want == CKR_OK) {
            EXPECT_EQ(a.ulValueLen, r.len);
            EXPECT_EQ(ValueOf(&a), Bytes(v, v + r.len));
        } else {
            EXPECT_EQ(ValueOf(&a), Bytes({1}));  // previous value kept
        }
    }
}

TEST(Attribute, ShouldBeEnlarged)
{
    struct Row {
        bool fixed;
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG reserved;
        CK_ULONG newLen;
        CK_RV wantCode;
        bool want;
    } rows[] = {
        {false, CKA_LABEL, 64, 64, CKR_OK, false},
        {false, CKA_LABEL, 64, 65, CKR_OK, true},
        {false, CKA_LABEL, 64, 0, CKR_OK, false},
        {false, CKA_MODULUS_BITS, 8, 1000, CKR_OK, false},
        {false, CKA_VALUE_LEN, 0, 9, CKR_OK, false},
        {true, CKA_SENSITIVE, 1, 1, CKR_OK, false},
        {true, CKA_SENSITIVE, 1, 2, CKR_ATTRIBUTE_VALUE_INVALID, false},
        // SetValue accepts an empty value, this check does not.
        {true, CKA_SENSITIVE, 1, 0, CKR_ATTRIBUTE_VALUE_INVALID, false},
        {true, CKA_CLASS, 8, 4, CKR_OK, false},
        {true, CKA_KEY_GEN_MECHANISM, 8, 100, CKR_OK, false},
    };
    for (const Row& r : rows) {
        CAttribute* a = r.fixed ? new CFixedAttribute(r.type, 0, nullptr, 0, r.reserved)
                                : new CAttribute(r.type, 0, nullptr, 0, r.reserved);
        bool answer = !r.want;
        EXPECT_EQ(CodeOf([&] { answer = a->ShouldBeEnlarged(r.newLen); }), r.wantCode);
        if (r.wantCode == CKR_OK) {
            EXPECT_EQ(answer, r.want) << std::hex << r.type << " " << r.newLen;
        }
        delete a;
    }
}

// Decided mend: one reader for every CK_ULONG value.
TEST(Attribute, ReadULongValue)
{
    const unsigned char eight[8] = {0x21, 0, 0, 0x80, 1, 0, 0, 0};
    struct Row {
        const void* p;
        CK_ULONG len;
        bool ok;
        CK_ULONG want;
    } rows[] = {
        {eight, 8, true, 0x0000000180000021UL},  // as is
        {eight, 4, true, 0x80000021UL},          // zero-extended
        {eight, 3, false, 0},
        {eight, 5, false, 0},
        {eight, 0, false, 0},
        {nullptr, 8, false, 0},
        {nullptr, 4, false, 0},
    };
    for (const Row& r : rows) {
        CK_ATTRIBUTE a = {CKA_KEY_TYPE, const_cast<void*>(r.p), r.len};
        CK_ULONG out = 77;
        EXPECT_EQ(ReadULongValue(&a, out), r.ok) << r.len;
        EXPECT_EQ(out, r.ok ? r.want : 77u);
    }
    CK_ULONG out = 0;
    EXPECT_FALSE(ReadULongValue(nullptr, out));
}

// Decided mend: the new buffer is made before the old one is freed, and a
// null value with a length is refused.
TEST(Attribute, SetValueMend)
{
    const unsigned char v[] = {1, 2};
    const unsigned char longer[40] = {7};
    struct Row {
        bool fixed;
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG reserved;
        CK_ULONG len;
    } nullRows[] = {{false, CKA_LABEL, 64, 1}, {false, CKA_LABEL, 64, 2}, {true, CKA_CLASS, 8, 8},
                    {true, CKA_START_DATE, 8, 8}};
    for (const Row& r : nullRows) {
        CAttribute* a = r.fixed ? new CFixedAttribute(r.type, 0, v, 2, r.reserved)
                                : new CAttribute(r.type, 0, v, 2, r.reserved);
        EXPECT_EQ(CodeOf([&] { a->SetValue(nullptr, r.len); }), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(ValueOf(a), Bytes({1, 2}));
        EXPECT_EQ(CodeOf([&] { a->SetValue(nullptr, 0); }), CKR_OK);
        EXPECT_EQ(a->ulValueLen, 0u);
        delete a;
    }

    // Out of memory while growing: the attribute keeps its value.
    CAttribute a(CKA_LABEL, 0x10, v, 2, 4);
    const long live = allocfail::LiveBlocks();
    allocfail::FailNth(1);
    bool threw = false;
    try {
        a.SetValue(longer, sizeof longer);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    allocfail::Disarm();
    EXPECT_TRUE(threw);
    EXPECT_EQ(allocfail::LiveBlocks(), live);
    EXPECT_EQ(ValueOf(&a), Bytes({1, 2}));
    EXPECT_EQ(a.GetReservedLen(), 4u);
    a.SetValue(longer, sizeof longer);
    EXPECT_EQ(ValueOf(&a), Bytes(longer, longer + sizeof longer));
}
