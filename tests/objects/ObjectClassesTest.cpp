#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "tests/objects/TokenFixture.h"
#include "objects/ObjectClasses.h"

using namespace objtest;

namespace {

const Bytes Yes{1}, No{0};
const int kCreate = 0, kGenerate = 1;
const CK_ULONG kData = CKO_DATA, kPublic = CKO_PUBLIC_KEY, kPrivate = CKO_PRIVATE_KEY, kSecret = CKO_SECRET_KEY,
               kRsa = CKK_RSA, kBits = 1024, kEc = CKK_EC;
const unsigned char kModulus[4] = {0xC1, 2, 3, 4}, kExponent[3] = {1, 0, 1};

CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE t, const void* p, CK_ULONG len) { return {t, const_cast<void*>(p), len}; }

}  // namespace

// Every type of every class is one the value set knows, only the RSA private key's modulus and public exponent
// stay out of the image, and a bare object is consistent.
TEST(ObjectClasses, TypesImageAndConsistency)
{
    ValueSetScope set;
    const std::function<CPKCSObject*()> leaves[] = {
        [] { return new CDataPKCSObject(false, nullptr); },
        [] { return new CX509CertificatePKCSObject(false, nullptr); },
        [] { return new CX509AttributeCertificatePKCSObject(false, nullptr); },
        [] { return new CRSAPublicKeyPKCSObject(false, nullptr); },
        [] { return new CECCPublicKeyPKCSObject(false, nullptr); },
        [] { return new CRSAPrivateKeyPKCSObject(false, nullptr); },
        [] { return new CECCPrivateKeyPKCSObject(false, nullptr); },
        [] { return new CVeltraSecretKeyPKCSObject(false, nullptr); },
    };
    for (const auto& make : leaves) {
        std::unique_ptr<CPKCSObject> obj(make());
        const CPKCSObject& leaf = *obj;
        SCOPED_TRACE(typeid(leaf).name());
        const bool rsaPrivate = dynamic_cast<CRSAPrivateKeyPKCSObject*>(obj.get()) != nullptr;
        for (const auto& entry : *obj) {
            const CK_ATTRIBUTE probe = {entry.second->type, nullptr, 0};
            EXPECT_TRUE(IPKCSObject::CheckAttributeValue(&probe)) << std::hex << probe.type;
            const bool outOfImage = rsaPrivate && (probe.type == CKA_MODULUS || probe.type == CKA_PUBLIC_EXPONENT);
            EXPECT_EQ(entry.second->IsStoredInImage(), !outOfImage) << std::hex << probe.type;
        }
        EXPECT_EQ(obj->IsAESKeyObject(), dynamic_cast<CVeltraSecretKeyPKCSObject*>(obj.get()) != nullptr);
        EXPECT_TRUE(obj->CheckForInconsistency(nullptr, 0));
    }
    // A secret key's value, key type and value length must agree.
    const unsigned char key[32] = {0};
    const CK_ULONG des = CKK_DES, des2 = CKK_DES2, des3 = CKK_DES3, aes = CKK_AES, vendor = CKK_QOR_VENDOR;
    const CK_ULONG len8 = 8, len16 = 16, len32 = 32, len16High = 0x0000000100000010UL;
    const unsigned int len16Short = 16;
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
        {{A(CKA_VALUE_LEN, &len16, 8)}, CKR_OK},
        {{A(CKA_VALUE_LEN, &len32, 8)}, CKR_OK}, {{A(CKA_VALUE_LEN, &len8, 8)}, CKR_KEY_SIZE_RANGE},
        {{A(CKA_VALUE_LEN, &len16Short, 4)}, CKR_TEMPLATE_INCONSISTENT},
        {{A(CKA_VALUE_LEN, &len16High, 8)}, CKR_KEY_SIZE_RANGE},  // the whole CK_ULONG counts
        {{A(CKA_VALUE_LEN, nullptr, 8)}, CKR_ATTRIBUTE_VALUE_INVALID},
        {{A(CKA_VALUE, key, 16), A(CKA_KEY_TYPE, &aes, 8), A(CKA_VALUE_LEN, &len8, 8)}, CKR_KEY_SIZE_RANGE},
        {{A(CKA_VALUE, key, 16), A(CKA_KEY_TYPE, &des2, 8), A(CKA_KEY_TYPE, &des, 8)}, CKR_OK},  // first entry
    };
    for (const auto& r : rows) {
        CVeltraSecretKeyPKCSObject k(false, nullptr);
        EXPECT_EQ(CodeOf([&] { k.CheckForInconsistency(r.t.data(), r.t.size()); }), r.want) << "row " << &r - rows;
    }
}

// A trusted certificate changes nothing; keys' own sensitive attributes.
TEST(ObjectClasses, CanModifyAndCanExtract)
{
    const struct { Bytes trusted; CK_ATTRIBUTE_TYPE type; Bytes value; bool nullValue; CK_RV want; } rows[] = {
        {Yes, CKA_LABEL, {'x'}, false, CKR_ATTRIBUTE_READ_ONLY},  // trusted: nothing changes
        {Yes, CKA_TRUSTED, No, false, CKR_ATTRIBUTE_READ_ONLY}, {No, CKA_LABEL, {'x'}, false, CKR_OK},
        {No, CKA_TRUSTED, No, false, CKR_OK}, {No, CKA_TRUSTED, Yes, false, CKR_ATTRIBUTE_READ_ONLY},
        {No, CKA_TRUSTED, {0, 0}, false, CKR_ATTRIBUTE_READ_ONLY}, {No, CKA_TRUSTED, No, true, CKR_ATTRIBUTE_READ_ONLY},
        {No, CKA_ID, {1, 2}, false, CKR_OK},
        {No, CKA_VALUE, {1}, false, CKR_ATTRIBUTE_READ_ONLY},  // 0x100: not modifiable
        {No, CKA_CERTIFICATE_TYPE, Bytes(8, 0), false, CKR_ATTRIBUTE_READ_ONLY},
        {{}, CKA_LABEL, {'x'}, false, CKR_OK},  // empty CKA_TRUSTED is not CK_TRUE
    };
    for (const auto& r : rows) {
        CX509CertificatePKCSObject cert(false, nullptr);
        cert.GetAttribute(CKA_TRUSTED)->SetValue(r.trusted.data(), r.trusted.size());
        const void* value = r.nullValue ? nullptr : r.value.data();
        for (bool so : {false, true})
            EXPECT_EQ(CodeOf([&] { cert.CanModify(cert.GetAttribute(r.type), value, r.value.size(), so); }), r.want)
                << std::hex << r.type;
    }
    CX509CertificatePKCSObject cert(false, nullptr);
    EXPECT_EQ(CodeOf([&] { cert.CanModify(nullptr, "x", 1, false); }), CKR_ATTRIBUTE_TYPE_INVALID);
    // Keys: the sensitive and extractable flags move one way only.
    CRSAPrivateKeyPKCSObject priv(true, nullptr);
    const struct { CK_ATTRIBUTE_TYPE type; const CK_BBOOL* value; CK_RV want; } mods[] = {
        {CKA_SENSITIVE, &kTrue, CKR_OK}, {CKA_SENSITIVE, &kFalse, CKR_ATTRIBUTE_READ_ONLY},
        {CKA_EXTRACTABLE, &kFalse, CKR_OK}, {CKA_EXTRACTABLE, &kTrue, CKR_ATTRIBUTE_READ_ONLY}};
    for (const auto& m : mods)
        EXPECT_EQ(CodeOf([&] { priv.CanModify(priv.GetAttribute(m.type), m.value, 1, false); }), m.want)
            << "row " << &m - mods;
    const struct { CK_ATTRIBUTE_TYPE type; Bytes sensitive, extractable; CK_RV want; } extracts[] = {
        {CKA_PRIVATE_EXPONENT, Yes, Yes, CKR_ATTRIBUTE_SENSITIVE},  // the defaults
        {CKA_PRIME_1, Yes, Yes, CKR_ATTRIBUTE_SENSITIVE}, {CKA_COEFFICIENT, No, No, CKR_ATTRIBUTE_SENSITIVE},
        {CKA_PRIVATE_EXPONENT, No, Yes, CKR_OK},
        {CKA_MODULUS, Yes, No, CKR_OK},  // not sensitive
        {CKA_PUBLIC_EXPONENT, Yes, No, CKR_OK},
    };
    for (const auto& r : extracts) {
        CRSAPrivateKeyPKCSObject key(true, nullptr);
        key.GetAttribute(CKA_SENSITIVE)->SetValue(r.sensitive.data(), 1);
        key.GetAttribute(CKA_EXTRACTABLE)->SetValue(r.extractable.data(), 1);
        EXPECT_EQ(CodeOf([&] { key.CanExtract(key.GetAttribute(r.type)); }), r.want) << std::hex << r.type;
    }
    // A secret key is not sensitive by default, so its value may be read.
    CVeltraSecretKeyPKCSObject secret(false, nullptr);
    EXPECT_EQ(CodeOf([&] { secret.CanExtract(secret.GetAttribute(CKA_VALUE)); }), CKR_OK);
    secret.GetAttribute(CKA_SENSITIVE)->SetValue(&kTrue, 1);
    EXPECT_EQ(CodeOf([&] { secret.CanExtract(secret.GetAttribute(CKA_VALUE)); }), CKR_ATTRIBUTE_SENSITIVE);
}

// Values taken and matches counted (not a type the object lacks); the same type twice must carry the same bytes
// (and is then counted twice).
TEST(Validator, DuplicateEntries)
{
    ValueSetScope set;
    const struct { const char* first; CK_ULONG firstLen; const char* second; CK_ULONG secondLen; CK_RV want; } rows[] =
    {
        {"ab", 2, "ab", 2, CKR_OK}, {"ab", 2, "ac", 2, CKR_TEMPLATE_INCONSISTENT}, {"ab", 2, "abc", 2, CKR_OK},
        {"ab", 2, "abc", 3, CKR_TEMPLATE_INCONSISTENT}, {nullptr, 0, "ab", 0, CKR_OK}};
    for (const auto& r : rows) {
        CDataPKCSObject obj(false, nullptr);
        const CK_ATTRIBUTE t[] = {A(CKA_LABEL, r.first, r.firstLen), A(CKA_CLASS, &kData, 8), A(CKA_TOKEN, &kTrue, 1),
                                  A(CKA_LABEL, r.second, r.secondLen), A(CKA_MODULUS, kModulus, 4)};
        CK_ULONG matched = 0;
        EXPECT_EQ(CodeOf([&] { matched = Validate(obj, t, 5, kCreate); }), r.want) << "row " << &r - rows;
        EXPECT_EQ(matched, r.want == CKR_OK ? 4u : 0u) << "row " << &r - rows;
        if (r.want == CKR_OK) {
            EXPECT_EQ(ValueOf(obj.GetAttribute(CKA_LABEL)), Bytes(r.second, r.second + r.secondLen));
            EXPECT_TRUE(ValueEqual(obj.GetAttribute(CKA_TOKEN), kTrue));
            EXPECT_TRUE(ValueEqual(obj.GetAttribute(CKA_CLASS), kData));
        }
    }
}

// What creation and generation each require and forbid, fixed lengths, and (decided mend) a null value with a
// length; a missing class or one outside the allowed set: TokenTest.CreationTable.
TEST(Validator, ModeRules)
{
    ValueSetScope set;
    const CK_ATTRIBUTE pub[] = {A(CKA_CLASS, &kPublic, 8), A(CKA_KEY_TYPE, &kRsa, 8)};
    const CK_ATTRIBUTE priv[] = {A(CKA_CLASS, &kPrivate, 8), A(CKA_KEY_TYPE, &kRsa, 8), A(CKA_MODULUS, kModulus, 4),
                                 A(CKA_PRIVATE_EXPONENT, kModulus, 4)};
    const CK_ATTRIBUTE mod = A(CKA_MODULUS, kModulus, 4), exp = A(CKA_PUBLIC_EXPONENT, kExponent, 3),
                       bits = A(CKA_MODULUS_BITS, &kBits, 8);
    enum Kind { Data, RsaPublic, RsaPrivate, Secret };
    const struct { const char* what; Kind kind; std::vector<CK_ATTRIBUTE> t; int mode; CK_RV want; } rows[] = {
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
        {"private generated with prime", RsaPrivate, {A(CKA_PRIME_1, kModulus, 4)}, kGenerate,
         CKR_TEMPLATE_INCONSISTENT},
        {"private generated", RsaPrivate, {A(CKA_SIGN, &kTrue, 1)}, kGenerate, CKR_OK},
        {"two-byte boolean", RsaPublic, {pub[0], pub[1], mod, exp, A(CKA_ENCRYPT, "\1\1", 2)}, kCreate,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"null label with length", Data, {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, nullptr, 4)}, kCreate,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"null duplicate with length", Data,
         {A(CKA_CLASS, &kData, 8), A(CKA_LABEL, "abcd", 4), A(CKA_LABEL, nullptr, 4)}, kCreate,
         CKR_ATTRIBUTE_VALUE_INVALID},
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
        EXPECT_EQ(CodeOf([&] { Validate(*obj, r.t.data(), r.t.size(), r.mode); }), r.want) << r.what;
    }
    CDataPKCSObject obj(false, nullptr);
    EXPECT_EQ(CodeOf([&] { Validate(obj, nullptr, 2, kCreate); }), CKR_ARGUMENTS_BAD);
    // Defaults the template does not name are checked against the set too.
    CK_ATTRIBUTE gen[] = {A(CKA_MODULUS_BITS, &kBits, 8), A(CKA_PUBLIC_EXPONENT, kExponent, 3),
                          A(CKA_KEY_TYPE, &kRsa, 8)};
    CRSAPublicKeyPKCSObject key(false, nullptr);
    EXPECT_EQ(Validate(key, gen, 2, kGenerate), 2u);
    key.GetAttribute(CKA_KEY_TYPE)->SetValue(&kEc, 8);
    EXPECT_EQ(CodeOf([&] { Validate(key, gen, 2, kGenerate); }), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Validate(key, gen, 3, kGenerate), 3u) << "naming it with an allowed value repairs it";
    // The default CK_UNAVAILABLE_INFORMATION of CKA_KEY_GEN_MECHANISM passes.
    CVeltraSecretKeyPKCSObject secret(false, nullptr);
    EXPECT_EQ(CodeOf([&] { Validate(secret, nullptr, 0, kGenerate); }), CKR_OK);
}

