/*
 * Drives Validate over data, RSA and secret key objects to test how a template is checked against
 * an object. The tests cover how many entries match, repeated attribute types, what creation and
 * generation each require or forbid, values outside the allowed set, and object defaults that the
 * template leaves out. Errors come back as CK_RV codes through CodeOf, while successful calls
 * return the count of template entries taken.
 */
#include <gtest/gtest.h>

#include <memory>

#include "tests/objects/TokenFixture.h"
#include "objects/ObjectClasses.h"

using namespace objtest;

namespace {

// The mode is Validate's last argument, and each mode requires and forbids different attributes.
const int kCreate = 0;
const int kGenerate = 1;
// These are CK_ULONG objects so that their addresses can go into templates, always passed with
// length 8.
const CK_ULONG kData = CKO_DATA, kPublic = CKO_PUBLIC_KEY, kPrivate = CKO_PRIVATE_KEY, kSecret = CKO_SECRET_KEY,
               kRsa = CKK_RSA, kBits = 1024, kHwFeature = CKO_HW_FEATURE, kEc = CKK_EC;
const unsigned char kModulus[4] = {0xC1, 2, 3, 4};
const unsigned char kExponent[3] = {1, 0, 1};

// CK_ATTRIBUTE holds a non-const pointer, so the const is cast away to build templates from
// constant data.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE t, const void* p, CK_ULONG len) { return {t, const_cast<void*>(p), len}; }

class Validator : public ::testing::Test {
protected:
    ValueSetScope m_set;
};

}  // namespace

TEST_F(Validator, TakesTemplateValuesAndCountsMatches)
{
    CDataPKCSObject obj(false, nullptr);
    const char label[] = "label";
    CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, label, 5), A(CKA_TOKEN, &kTrue, 1),
                        A(CKA_MODULUS, kModulus, 4)};  // a type the object lacks is not counted
    // Four entries are given, but CKA_MODULUS is not an attribute of a data object, so only three
    // are counted.
    EXPECT_EQ(Validate(obj, t, 4, kCreate), 3u);
    EXPECT_EQ(ValueOf(obj.GetAttribute(CKA_LABEL)), std::vector<unsigned char>(label, label + 5));
    EXPECT_TRUE(ValueEqual(obj.GetAttribute(CKA_TOKEN), kTrue));
    EXPECT_TRUE(ValueEqual(obj.GetAttribute(CKA_CLASS), kData));
}

// The same type twice must carry the same bytes (and is then counted twice).
TEST_F(Validator, DuplicateEntries)
{
    // In the third row only two bytes of "abc" are given, so both values read "ab" and agree. The
    // failing rows expect 0 matches because matched is never assigned when Validate fails. In the
    // last row both lengths are 0, so both values are empty and agree.
    const struct { const char* first; CK_ULONG firstLen; const char* second; CK_ULONG secondLen; CK_RV want; CK_ULONG matched; } rows[] = {
        {"ab", 2, "ab", 2, CKR_OK, 3}, {"ab", 2, "ac", 2, CKR_TEMPLATE_INCONSISTENT, 0}, {"ab", 2, "abc", 2, CKR_OK, 3},
        {"ab", 2, "abc", 3, CKR_TEMPLATE_INCONSISTENT, 0}, {nullptr, 0, "ab", 0, CKR_OK, 3}};
    for (const auto& r : rows) {
        CDataPKCSObject obj(false, nullptr);
        CK_ATTRIBUTE t[] = {A(CKA_LABEL, r.first, r.firstLen), A(CKA_CLASS, &kData, 8), A(CKA_LABEL, r.second, r.secondLen)};
        CK_ULONG matched = 0;
        // The offset &r - rows gives the index of the row in failure messages.
        EXPECT_EQ(CodeOf([&] { matched = Validate(obj, t, 3, kCreate); }), r.want) << "row " << &r - rows;
        EXPECT_EQ(matched, r.matched) << "row " << &r - rows;
    }
}

// What creation and generation each require and forbid, values outside the
// allowed set, fixed lengths, and (decided mend) a null value with a length.
TEST_F(Validator, ModeRules)
{
    // These entries are reused across rows, so each row lists only what it adds or leaves out.
    const CK_ATTRIBUTE pub[] = {A(CKA_CLASS, &kPublic, 8), A(CKA_KEY_TYPE, &kRsa, 8)};
    const CK_ATTRIBUTE priv[] = {A(CKA_CLASS, &kPrivate, 8), A(CKA_KEY_TYPE, &kRsa, 8), A(CKA_MODULUS, kModulus, 4),
                                 A(CKA_PRIVATE_EXPONENT, kModulus, 4)};
    const CK_ATTRIBUTE mod = A(CKA_MODULUS, kModulus, 4), exp = A(CKA_PUBLIC_EXPONENT, kExponent, 3),
                       bits = A(CKA_MODULUS_BITS, &kBits, 8);
    enum Kind { Data, RsaPublic, RsaPrivate, Secret };
    const struct { const char* what; Kind kind; std::vector<CK_ATTRIBUTE> t; int mode; CK_RV want; } rows[] = {
        {"data without class", Data, {A(CKA_LABEL, "x", 1)}, kCreate, CKR_TEMPLATE_INCOMPLETE},
        {"data without class, generated", Data, {A(CKA_LABEL, "x", 1)}, kGenerate, CKR_OK},
        {"CKA_LOCAL at creation", Secret, {A(CKA_CLASS, &kSecret, 8), A(CKA_KEY_TYPE, &kRsa, 8),
                                           A(CKA_VALUE, kModulus, 4), A(CKA_LOCAL, &kTrue, 1)}, kCreate,
         CKR_TEMPLATE_INCONSISTENT},
        {"CKA_LOCAL at generation", Secret, {A(CKA_LOCAL, &kTrue, 1)}, kGenerate, CKR_TEMPLATE_INCONSISTENT},
        {"public created", RsaPublic, {pub[0], pub[1], mod, exp}, kCreate, CKR_OK},
        {"public created without modulus", RsaPublic, {pub[0], pub[1], exp}, kCreate, CKR_TEMPLATE_INCOMPLETE},
        {"public created with bits", RsaPublic, {pub[0], pub[1], mod, exp, bits}, kCreate, CKR_TEMPLATE_INCONSISTENT},
        {"public generated", RsaPublic, {bits, exp}, kGenerate, CKR_OK},
        {"public generated with modulus", RsaPublic, {bits, exp, mod}, kGenerate, CKR_TEMPLATE_INCONSISTENT},
        {"public generated without bits", RsaPublic, {exp}, kGenerate, CKR_TEMPLATE_INCOMPLETE},
        {"private created always sensitive", RsaPrivate,
         {priv[0], priv[1], priv[2], priv[3], A(CKA_ALWAYS_SENSITIVE, &kTrue, 1)}, kCreate, CKR_TEMPLATE_INCONSISTENT},
        {"private generated with prime", RsaPrivate, {A(CKA_PRIME_1, kModulus, 4)}, kGenerate, CKR_TEMPLATE_INCONSISTENT},
        {"private generated", RsaPrivate, {A(CKA_SIGN, &kTrue, 1)}, kGenerate, CKR_OK},
        {"class outside the set", RsaPublic, {A(CKA_CLASS, &kHwFeature, 8)}, kCreate, CKR_ATTRIBUTE_VALUE_INVALID},
        {"key type outside the set", RsaPublic, {pub[0], A(CKA_KEY_TYPE, &kEc, 8), mod, exp}, kCreate,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"two-byte boolean", RsaPublic, {pub[0], pub[1], mod, exp, A(CKA_ENCRYPT, "\1\1", 2)}, kCreate,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"null label with length", Data, {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, nullptr, 4)}, kCreate,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"null duplicate with length", Data, {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, "abcd", 4), A(CKA_LABEL, nullptr, 4)},
         kCreate, CKR_ATTRIBUTE_VALUE_INVALID},
        {"null class with length", Data, {A(CKA_CLASS, nullptr, 8)}, kCreate, CKR_ATTRIBUTE_VALUE_INVALID},
        {"empty label", Data, {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, nullptr, 0)}, kCreate, CKR_OK},
    };
    for (const auto& r : rows) {
        std::unique_ptr<IPKCSObject> obj;
        switch (r.kind) {
        case Data: obj.reset(new CDataPKCSObject(false, nullptr)); break;
        case RsaPublic: obj.reset(new CRSAPublicKeyPKCSObject(false, nullptr)); break;
        case RsaPrivate: obj.reset(new CRSAPrivateKeyPKCSObject(true, nullptr)); break;
        case Secret: obj.reset(new CVeltraSecretKeyPKCSObject(false, nullptr)); break;
        }
        // The vector's size is the entry count, so each row's template is taken in full.
        EXPECT_EQ(CodeOf([&] { Validate(*obj, r.t.data(), r.t.size(), r.mode); }), r.want) << r.what;
    }
    CDataPKCSObject obj(false, nullptr);
    // A null template with a nonzero count is rejected outright.
    EXPECT_EQ(CodeOf([&] { Validate(obj, nullptr, 2, kCreate); }), CKR_ARGUMENTS_BAD);
}

// Defaults the template does not name are checked against the set too.
TEST_F(Validator, DefaultsTheTemplateDoesNotNameAreChecked)
{
    CK_ATTRIBUTE t[] = {A(CKA_MODULUS_BITS, &kBits, 8), A(CKA_PUBLIC_EXPONENT, kExponent, 3), A(CKA_KEY_TYPE, &kRsa, 8)};
    CRSAPublicKeyPKCSObject key(false, nullptr);
    // The count is 2, so the CKA_KEY_TYPE entry is left out and the object's own default key type
    // is checked against the set.
    EXPECT_EQ(Validate(key, t, 2, kGenerate), 2u);
    // Overwriting the default with EC, which is outside the set, makes the same two-entry template
    // fail.
    key.GetAttribute(CKA_KEY_TYPE)->SetValue(&kEc, 8);
    EXPECT_EQ(CodeOf([&] { Validate(key, t, 2, kGenerate); }), CKR_ATTRIBUTE_VALUE_INVALID);
    // With count 3 the template's RSA entry sets the key type back to an allowed value, and all
    // three entries are counted.
    EXPECT_EQ(Validate(key, t, 3, kGenerate), 3u) << "naming it with an allowed value repairs it";
    // The default CK_UNAVAILABLE_INFORMATION of CKA_KEY_GEN_MECHANISM passes.
    CVeltraSecretKeyPKCSObject secret(false, nullptr);
    // A null template with count 0 is accepted, unlike the nonzero count rejected earlier, so only
    // the object's defaults are checked here.
    EXPECT_EQ(CodeOf([&] { Validate(secret, nullptr, 0, kGenerate); }), CKR_OK);
}
