#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "ObjectsTestSupport.h"

using namespace objtest;

namespace {

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const void* p, CK_ULONG len)
{
    CK_ATTRIBUTE a = {t, const_cast<void*>(p), len};
    return a;
}

}  // namespace

TEST(AttributeValueSet, HoldsTheSixtyFourEntries)
{
    CAttributeValueSet set;
    EXPECT_EQ(set.size(), 64u);

    std::map<CK_ATTRIBUTE_TYPE, std::vector<CK_ULONG>> listed;
    size_t anyValue = 0;
    for (const CK_ATTRIBUTE& e : set) {
        if (e.pValue == nullptr) {
            EXPECT_EQ(e.ulValueLen, 0u);
            ++anyValue;
        } else {
            EXPECT_EQ(e.ulValueLen, 4u);
            CK_ULONG v;
            std::memcpy(&v, e.pValue, sizeof v);  // an 8-byte CK_ULONG behind it
            listed[e.type].push_back(v);
        }
    }
    EXPECT_EQ(anyValue, 49u);
    // Equal-length values are ordered by their bytes, not their numbers.
    EXPECT_EQ(listed[CKA_CLASS][1], 0x80000000UL);
    for (auto& l : listed)
        std::sort(l.second.begin(), l.second.end());
    EXPECT_EQ(listed[CKA_CLASS], (std::vector<CK_ULONG>{0, 1, 2, 3, 4, 0x80000000UL}));
    EXPECT_EQ(listed[CKA_CERTIFICATE_TYPE], (std::vector<CK_ULONG>{0, 1, 0x80000000UL}));
    EXPECT_EQ(listed[CKA_KEY_TYPE], (std::vector<CK_ULONG>{0, 0x13, 0x14, 0x15, 0x1F, 0x80000021UL}));
    EXPECT_EQ(listed.size(), 3u);

    // Walked in the set's order: by type, value-less entry first, then values.
    const CK_ATTRIBUTE* prev = nullptr;
    for (const CK_ATTRIBUTE& e : set) {
        if (prev != nullptr) {
            EXPECT_LT(CompCkAttrib(*prev, e), 0);
        }
        prev = &e;
    }
}

TEST(AttributeValueSet, CheckAttributeValue)
{
    ValueSetScope scope;
    const CK_ULONG secretKey = CKO_SECRET_KEY, hwFeature = CKO_HW_FEATURE, ec = CKK_EC, cert2 = 2,
                   vendorClass = CKO_VENDOR_DEFINED, vendorKey = CKK_QOR_VENDOR, aes = CKK_AES;
    const std::uint32_t class2 = 2;
    const unsigned char threeBytes[3] = {2, 0, 0};
    const CK_ULONG highBits = 0x0000000100000002UL;  // low 32 bits: 2
    const char label[] = "anything";
    struct Row {
        CK_ATTRIBUTE a;
        bool want;
    } rows[] = {
        {Attr(CKA_CLASS, &secretKey, 8), true},
        {Attr(CKA_CLASS, &hwFeature, 8), false},
        {Attr(CKA_CLASS, &vendorClass, 8), true},
        {Attr(CKA_CLASS, &class2, 4), true},
        {Attr(CKA_CLASS, &highBits, 8), true},  // compared by the low 32 bits
        {Attr(CKA_CLASS, threeBytes, 3), false},
        {Attr(CKA_CLASS, nullptr, 0), true},     // no value: matches its type
        {Attr(CKA_KEY_TYPE, &ec, 8), false},
        {Attr(CKA_KEY_TYPE, &aes, 8), true},
        {Attr(CKA_KEY_TYPE, &vendorKey, 8), true},
        {Attr(CKA_CERTIFICATE_TYPE, &cert2, 8), false},
        {Attr(CKA_LABEL, label, 8), true},
        {Attr(CKA_QOR_FILE_NAME, label, 8), true},
        {Attr(CKA_HW_FEATURE_TYPE, nullptr, 0), false},  // type outside the set
        {Attr(CKA_EC_POINT, label, 3), true},
        {Attr(CKA_ALLOWED_MECHANISMS, label, 3), false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(IPKCSObject::CheckAttributeValue(&r.a), r.want) << std::hex << r.a.type << " " << r.a.ulValueLen;
    EXPECT_FALSE(IPKCSObject::CheckAttributeValue(nullptr));
}

TEST(AttributeValueSet, NoSetAdmitsNothing)
{
    const CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    ASSERT_EQ(IPKCSObject::ms_valueSet, nullptr);
    EXPECT_FALSE(IPKCSObject::CheckAttributeValue(&label));
}

TEST(AttributeValueSet, CompCkAttribOrder)
{
    const unsigned char ab[] = {'a', 'b'}, ac[] = {'a', 'c'}, abc[] = {'a', 'b', 'c'};
    struct Row {
        CK_ATTRIBUTE a, b;
        int want;
    } rows[] = {
        {Attr(1, nullptr, 0), Attr(2, nullptr, 0), -1},  // by type first
        {Attr(3, ab, 2), Attr(2, ab, 2), 1},
        {Attr(3, nullptr, 0), Attr(3, ab, 2), -1},  // value-less first
        {Attr(3, ab, 2), Attr(3, nullptr, 0), 1},
        {Attr(3, nullptr, 0), Attr(3, nullptr, 5), 0},  // two value-less are equal
        {Attr(3, abc, 3), Attr(3, ac, 2), 1},           // shorter first
        {Attr(3, ab, 2), Attr(3, ac, 2), -1},           // then bytes
        {Attr(3, ac, 2), Attr(3, ab, 2), 1},
        {Attr(3, ab, 2), Attr(3, ab, 2), 0},
        {Attr(3, ab, 0), Attr(3, ac, 0), 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CompCkAttrib(r.a, r.b), r.want);
        EXPECT_EQ(r.a == r.b, r.want == 0);
        EXPECT_EQ(r.a != r.b, r.want != 0);
        EXPECT_EQ(r.a < r.b, r.want < 0);
    }
}

// Decided mend: 32-bit comparison only when both sides hold 4 bytes or more.
TEST(AttributeValueSet, Matching)
{
    const CK_ULONG two = 2, three = 3, twoHigh = 0x0000000500000002UL;
    const std::uint32_t two32 = 2;
    const unsigned char twoShort[3] = {2, 0, 0}, twoFive[5] = {2, 0, 0, 0, 7};
    const unsigned char ab[] = {'a', 'b'}, abc[] = {'a', 'b', 'c'}, ac[] = {'a', 'c'};
    struct Row {
        CK_ATTRIBUTE a, b;
        bool want;
    } rows[] = {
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
    int i = 0;
    for (const Row& r : rows)
        EXPECT_EQ(Matching(r.a, r.b), r.want) << "row " << i++;
}

TEST(AttributeValueSet, ValueEqual)
{
    const CK_BBOOL t = CK_TRUE;
    const CK_ULONG ul = 0x1F;
    const int i4 = 0x1F;
    const char cns[5] = "CNS0";
    CK_ATTRIBUTE boolAttr = Attr(CKA_TOKEN, &t, 1);
    CK_ATTRIBUTE ulAttr = Attr(CKA_KEY_TYPE, &ul, 8);
    CK_ATTRIBUTE intAttr = Attr(CKA_KEY_TYPE, &i4, 4);
    CK_ATTRIBUTE textAttr = Attr(CKA_LABEL, cns, 5);
    CK_ATTRIBUTE nullAttr = Attr(CKA_TOKEN, nullptr, 1);
    const char cnsWant[5] = "CNS0", other[5] = "CNS1";

    EXPECT_TRUE(ValueEqual(&boolAttr, (unsigned char)1));
    EXPECT_FALSE(ValueEqual(&boolAttr, (unsigned char)0));
    EXPECT_FALSE(ValueEqual(&ulAttr, (unsigned char)0x1F));  // length differs
    EXPECT_TRUE(ValueEqual(&ulAttr, 0x1FUL));
    EXPECT_FALSE(ValueEqual(&intAttr, 0x1FUL));
    EXPECT_TRUE(ValueEqual(&intAttr, 0x1F));
    EXPECT_TRUE(ValueEqual(&textAttr, cnsWant));
    EXPECT_FALSE(ValueEqual(&textAttr, other));
    EXPECT_FALSE(ValueEqual(&nullAttr, (unsigned char)1));  // never reads a null value
    EXPECT_FALSE(ValueEqual(static_cast<const CK_ATTRIBUTE*>(nullptr), (unsigned char)1));
}

TEST(AttributeValueSet, FindAttributeInTemplate)
{
    const CK_ULONG a = 1, b = 2;
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_LABEL, "x", 1), Attr(CKA_CLASS, &a, 8), Attr(CKA_CLASS, &b, 8)};
    EXPECT_EQ(CPKCSObject::FindAttributeInTemplate(tmpl, 3, CKA_CLASS), &tmpl[1]);  // the first one
    EXPECT_EQ(CPKCSObject::FindAttributeInTemplate(tmpl, 3, CKA_LABEL), &tmpl[0]);
    EXPECT_EQ(CPKCSObject::FindAttributeInTemplate(tmpl, 3, CKA_TOKEN), nullptr);
    EXPECT_EQ(CPKCSObject::FindAttributeInTemplate(tmpl, 0, CKA_LABEL), nullptr);
    EXPECT_EQ(CPKCSObject::FindAttributeInTemplate(nullptr, 3, CKA_LABEL), nullptr);
}
