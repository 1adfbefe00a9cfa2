#include <gtest/gtest.h>

#include "ObjectsTestSupport.h"
#include "objects/ObjectClasses.h"

using namespace objtest;

namespace {

const int kCreate = 0;
const int kGenerate = 1;
const CK_ULONG kData = CKO_DATA, kPublic = CKO_PUBLIC_KEY, kPrivate = CKO_PRIVATE_KEY, kSecret = CKO_SECRET_KEY,
               kRsa = CKK_RSA, kBits = 1024;
const unsigned char kModulus[4] = {0xC1, 2, 3, 4};
const unsigned char kExponent[3] = {1, 0, 1};

CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE t, const void* p, CK_ULONG len)
{
    CK_ATTRIBUTE a = {t, const_cast<void*>(p), len};
    return a;
}

}  // namespace

class Validator : public ::testing::Test {
protected:
    ValueSetScope m_set;
};

TEST_F(Validator, TakesTemplateValuesAndCountsMatches)
{
    CDataPKCSObject obj(false, nullptr);
    const char label[] = "label";
    const unsigned char value[] = {1, 2, 3};
    CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, label, 5), A(CKA_VALUE, value, 3),
                        A(CKA_TOKEN, &kTrue, 1)};
    EXPECT_EQ(Validate(obj, t, 4, kCreate), 4u);
    EXPECT_EQ(ValueOf(obj.GetAttribute(CKA_LABEL)), std::vector<unsigned char>(label, label + 5));
    EXPECT_EQ(ValueOf(obj.GetAttribute(CKA_VALUE)), std::vector<unsigned char>(value, value + 3));
    EXPECT_TRUE(ValueEqual(obj.GetAttribute(CKA_TOKEN), kTrue));
    EXPECT_TRUE(ValueEqual(obj.GetAttribute(CKA_CLASS), kData));

    // An entry of a type the object lacks is not counted.
    CDataPKCSObject obj2(false, nullptr);
    CK_ATTRIBUTE u[] = {A(CKA_CLASS, &kData, 8), A(CKA_MODULUS, kModulus, 4)};
    EXPECT_EQ(Validate(obj2, u, 2, kCreate), 1u);
}

TEST_F(Validator, DuplicateEntries)
{
    const char ab[] = "ab", ac[] = "ac", abc[] = "abc";
    struct Row {
        const char* first;
        CK_ULONG firstLen;
        const char* second;
        CK_ULONG secondLen;
        CK_RV want;
        CK_ULONG matched;
    } rows[] = {
        {ab, 2, ab, 2, CKR_OK, 3},  // same bytes twice: counted twice
        {ab, 2, ac, 2, CKR_TEMPLATE_INCONSISTENT, 0},
        {ab, 2, abc, 2, CKR_OK, 3},  // the same two bytes
        {ab, 2, abc, 3, CKR_TEMPLATE_INCONSISTENT, 0},
        {nullptr, 0, ab, 0, CKR_OK, 3},
    };
    for (const Row& r : rows) {
        CDataPKCSObject obj(false, nullptr);
        CK_ATTRIBUTE t[] = {A(CKA_LABEL, r.first, r.firstLen), A(CKA_CLASS, &kData, 8),
                            A(CKA_LABEL, r.second, r.secondLen)};
        CK_ULONG matched = 0;
        EXPECT_EQ(CodeOf([&] { matched = Validate(obj, t, 3, kCreate); }), r.want);
        EXPECT_EQ(matched, r.matched);
    }
}

TEST_F(Validator, ModeRules)
{
    const unsigned char modulus[4] = {1, 2, 3, 4};
    struct Row {
        const char* what;
        int kind;  // 0 data, 1 RSA public key, 2 RSA private key, 3 secret key
        std::vector<CK_ATTRIBUTE> t;
        int mode;
        CK_RV want;
    } rows[] = {
        {"data without CKA_CLASS", 0, {A(CKA_LABEL, "x", 1)}, kCreate, CKR_TEMPLATE_INCOMPLETE},
        {"data without CKA_CLASS, generation", 0, {A(CKA_LABEL, "x", 1)}, kGenerate, CKR_OK},
        {"CKA_LOCAL at creation", 3, {A(CKA_CLASS, &kSecret, 8), A(CKA_KEY_TYPE, &kRsa, 8),
                                      A(CKA_VALUE, modulus, 4), A(CKA_LOCAL, &kTrue, 1)},
         kCreate, CKR_TEMPLATE_INCONSISTENT},
        {"CKA_LOCAL at generation", 3, {A(CKA_LOCAL, &kTrue, 1)}, kGenerate, CKR_TEMPLATE_INCONSISTENT},
        {"RSA public created", 1, {A(CKA_CLASS, &kPublic, 8), A(CKA_KEY_TYPE, &kRsa, 8),
                                   A(CKA_MODULUS, kModulus, 4), A(CKA_PUBLIC_EXPONENT, kExponent, 3)},
         kCreate, CKR_OK},
        {"RSA public created without modulus", 1, {A(CKA_CLASS, &kPublic, 8), A(CKA_KEY_TYPE, &kRsa, 8),
                                                   A(CKA_PUBLIC_EXPONENT, kExponent, 3)},
         kCreate, CKR_TEMPLATE_INCOMPLETE},
        {"RSA public created with modulus bits", 1,
         {A(CKA_CLASS, &kPublic, 8), A(CKA_KEY_TYPE, &kRsa, 8), A(CKA_MODULUS, kModulus, 4),
          A(CKA_PUBLIC_EXPONENT, kExponent, 3), A(CKA_MODULUS_BITS, &kBits, 8)},
         kCreate, CKR_TEMPLATE_INCONSISTENT},
        {"RSA public generated", 1, {A(CKA_MODULUS_BITS, &kBits, 8), A(CKA_PUBLIC_EXPONENT, kExponent, 3)},
         kGenerate, CKR_OK},
        {"RSA public generated with modulus", 1,
         {A(CKA_MODULUS_BITS, &kBits, 8), A(CKA_PUBLIC_EXPONENT, kExponent, 3), A(CKA_MODULUS, kModulus, 4)},
         kGenerate, CKR_TEMPLATE_INCONSISTENT},
        {"RSA public generated without bits", 1, {A(CKA_PUBLIC_EXPONENT, kExponent, 3)}, kGenerate,
         CKR_TEMPLATE_INCOMPLETE},
        {"private key created with CKA_ALWAYS_SENSITIVE", 2,
         {A(CKA_CLASS, &kPrivate, 8), A(CKA_KEY_TYPE, &kRsa, 8), A(CKA_MODULUS, kModulus, 4),
          A(CKA_PRIVATE_EXPONENT, kModulus, 4), A(CKA_ALWAYS_SENSITIVE, &kTrue, 1)},
         kCreate, CKR_TEMPLATE_INCONSISTENT},
        {"private key created with CKA_NEVER_EXTRACTABLE", 2,
         {A(CKA_CLASS, &kPrivate, 8), A(CKA_KEY_TYPE, &kRsa, 8), A(CKA_MODULUS, kModulus, 4),
          A(CKA_PRIVATE_EXPONENT, kModulus, 4), A(CKA_NEVER_EXTRACTABLE, &kTrue, 1)},
         kCreate, CKR_TEMPLATE_INCONSISTENT},
        {"private key created with CKA_LOCAL", 2,
         {A(CKA_CLASS, &kPrivate, 8), A(CKA_KEY_TYPE, &kRsa, 8), A(CKA_MODULUS, kModulus, 4),
          A(CKA_PRIVATE_EXPONENT, kModulus, 4), A(CKA_LOCAL, &kFalse, 1)},
         kCreate, CKR_TEMPLATE_INCONSISTENT},
        {"private key generated with CKA_PRIME_1", 2, {A(CKA_PRIME_1, kModulus, 4)}, kGenerate,
         CKR_TEMPLATE_INCONSISTENT},
        {"private key generated", 2, {A(CKA_SIGN, &kTrue, 1)}, kGenerate, CKR_OK},
    };
    for (const Row& r : rows) {
        IPKCSObject* obj = nullptr;
        switch (r.kind) {
        case 0: obj = new CDataPKCSObject(false, nullptr); break;
        case 1: obj = new CRSAPublicKeyPKCSObject(false, nullptr); break;
        case 2: obj = new CRSAPrivateKeyPKCSObject(true, nullptr); break;
        default: obj = new CVeltraSecretKeyPKCSObject(false, nullptr); break;
        }
        EXPECT_EQ(CodeOf([&] { Validate(*obj, r.t.data(), r.t.size(), r.mode); }), r.want) << r.what;
        delete obj;
    }
}

TEST_F(Validator, ReadOnlyAttributeRefused)
{
    // No class of the tree carries the read-only bit; give one to CKA_LABEL.
    CDataPKCSObject obj(false, nullptr);
    obj.GetAttribute(CKA_LABEL)->SetFlags(ATTR_MODIFIABLE | ATTR_READ_ONLY);
    CK_ATTRIBUTE with[] = {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, "x", 1)};
    EXPECT_EQ(CodeOf([&] { Validate(obj, with, 2, kCreate); }), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(CodeOf([&] { Validate(obj, with, 2, kGenerate); }), CKR_ATTRIBUTE_READ_ONLY);
    CK_ATTRIBUTE without[] = {A(CKA_CLASS, &kData, 8)};
    EXPECT_EQ(CodeOf([&] { Validate(obj, without, 1, kCreate); }), CKR_OK);
}

TEST_F(Validator, ValuesOutsideTheSetAndWrongLengths)
{
    const CK_ULONG hwFeature = CKO_HW_FEATURE, ec = CKK_EC;
    struct Row {
        std::vector<CK_ATTRIBUTE> t;
        CK_RV want;
    } rows[] = {
        {{A(CKA_CLASS, &hwFeature, 8)}, CKR_ATTRIBUTE_VALUE_INVALID},
        {{A(CKA_CLASS, &kPublic, 8), A(CKA_KEY_TYPE, &ec, 8), A(CKA_MODULUS, kModulus, 4),
          A(CKA_PUBLIC_EXPONENT, kExponent, 3)},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {{A(CKA_CLASS, &kPublic, 8), A(CKA_KEY_TYPE, &kRsa, 8), A(CKA_MODULUS, kModulus, 4),
          A(CKA_PUBLIC_EXPONENT, kExponent, 3), A(CKA_ENCRYPT, "\1\1", 2)},
         CKR_ATTRIBUTE_VALUE_INVALID},  // fixed one-byte attribute
    };
    for (const Row& r : rows) {
        CRSAPublicKeyPKCSObject obj(false, nullptr);
        EXPECT_EQ(CodeOf([&] { Validate(obj, r.t.data(), r.t.size(), kCreate); }), r.want);
    }
}

TEST_F(Validator, DefaultsTheTemplateDoesNotNameAreChecked)
{
    const CK_ULONG ec = CKK_EC;
    CK_ATTRIBUTE t[] = {A(CKA_MODULUS_BITS, &kBits, 8), A(CKA_PUBLIC_EXPONENT, kExponent, 3)};

    CRSAPublicKeyPKCSObject good(false, nullptr);
    EXPECT_EQ(Validate(good, t, 2, kGenerate), 2u);

    // A default outside the set fails although the template never names it.
    CRSAPublicKeyPKCSObject bad(false, nullptr);
    bad.GetAttribute(CKA_KEY_TYPE)->SetValue(&ec, 8);
    EXPECT_EQ(CodeOf([&] { Validate(bad, t, 2, kGenerate); }), CKR_ATTRIBUTE_VALUE_INVALID);
    // Naming it with an allowed value repairs it.
    CK_ATTRIBUTE u[] = {A(CKA_MODULUS_BITS, &kBits, 8), A(CKA_PUBLIC_EXPONENT, kExponent, 3),
                        A(CKA_KEY_TYPE, &kRsa, 8)};
    EXPECT_EQ(Validate(bad, u, 3, kGenerate), 3u);

    // The default CK_UNAVAILABLE_INFORMATION of CKA_KEY_GEN_MECHANISM passes.
    CVeltraSecretKeyPKCSObject key(false, nullptr);
    EXPECT_EQ(CodeOf([&] { Validate(key, nullptr, 0, kGenerate); }), CKR_OK);
}

// Decided mend: a null value with a non-zero length is refused, before any
// comparison reads it.
TEST_F(Validator, NullValueWithLengthRefused)
{
    struct Row {
        std::vector<CK_ATTRIBUTE> t;
        CK_RV want;
    } rows[] = {
        {{A(CKA_CLASS, &kData, 8), A(CKA_LABEL, nullptr, 4)}, CKR_ATTRIBUTE_VALUE_INVALID},
        {{A(CKA_CLASS, &kData, 8), A(CKA_LABEL, "abcd", 4), A(CKA_LABEL, nullptr, 4)},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {{A(CKA_CLASS, nullptr, 8)}, CKR_ATTRIBUTE_VALUE_INVALID},
        {{A(CKA_CLASS, &kData, 8), A(CKA_LABEL, nullptr, 0)}, CKR_OK},  // an empty value is fine
    };
    for (const Row& r : rows) {
        CDataPKCSObject obj(false, nullptr);
        EXPECT_EQ(CodeOf([&] { Validate(obj, r.t.data(), r.t.size(), kCreate); }), r.want);
    }
    CDataPKCSObject obj(false, nullptr);
    EXPECT_EQ(CodeOf([&] { Validate(obj, nullptr, 2, kCreate); }), CKR_ARGUMENTS_BAD);
}
