/*
 * Checks the static value set and the template matcher apart from the attribute classes.
 * CheckAttributeValue is run over a table of types and values, then with no set installed.
 * Matching is run over pairs of attributes that differ in type, length or content.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/objects/TokenFixture.h"

using namespace objtest;

namespace {

// Casts away const only because CK_ATTRIBUTE's pointer is non-const; nothing writes through it.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const void* p, CK_ULONG len) { return {t, const_cast<void*>(p), len}; }

}  // namespace

TEST(AttributeValueSet, CheckAttributeValue)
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
    // Class, key type and certificate type are judged by value, a 3-byte class is refused, and
    // labels, file names and EC points take any bytes.
    for (const auto& r : rows)
        EXPECT_EQ(IPKCSObject::CheckAttributeValue(&r.a), r.want) << std::hex << r.a.type << " " << r.a.ulValueLen;
    EXPECT_FALSE(IPKCSObject::CheckAttributeValue(nullptr));
    // Deleting the set makes every value refused; the new set put back keeps the pointer non-null
    // for any code that runs later.
    delete IPKCSObject::ms_valueSet;
    IPKCSObject::ms_valueSet = nullptr;
    EXPECT_FALSE(IPKCSObject::CheckAttributeValue(&rows[0].a)) << "no set admits nothing";
    IPKCSObject::ms_valueSet = new CAttributeValueSet();
}

// Decided mend: 32-bit comparison only when both sides hold 4 bytes or more.
TEST(AttributeValueSet, Matching)
{
    const CK_ULONG two = 2, three = 3, twoHigh = 0x0000000500000002UL;
    const std::uint32_t two32 = 2;
    const unsigned char twoShort[3] = {2, 0, 0}, twoFive[5] = {2, 0, 0, 0, 7};
    const unsigned char ab[] = {'a', 'b'}, abc[] = {'a', 'b', 'c'}, ac[] = {'a', 'c'};
    // Length 0 matches anything only with a null pointer: CKA_CLASS of 8 bytes against twoShort
    // with length 0 fails. Two labels of length 0 match, since zero bytes are compared. twoHigh
    // matches two32 because only the low 32 bits count, while 3 bytes against 4 fail.
    const struct { CK_ATTRIBUTE a, b; bool want; } rows[] = {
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
    for (const auto& r : rows)
        EXPECT_EQ(Matching(r.a, r.b), r.want) << "row " << &r - rows;
}
