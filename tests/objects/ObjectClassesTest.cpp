#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <typeinfo>

#include "tests/objects/TokenFixture.h"
#include "objects/ObjectClasses.h"

using namespace objtest;

namespace {

const Bytes Yes{1}, No{0};

}  // namespace

// What a class carries beyond its defaults: every type is one the value set
// knows, only the RSA private key's modulus and public exponent stay out of
// the image, and a bare object is consistent.
TEST(ObjectClasses, EveryLeafKnowsItsTypesAndItsImage)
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
}

TEST(ObjectClasses, CertificateCanModify)
{
    // trusted: the certificate's CKA_TRUSTED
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
        for (bool so : {false, true})
            EXPECT_EQ(CodeOf([&] {
                          cert.CanModify(cert.GetAttribute(r.type), r.nullValue ? nullptr : r.value.data(),
                                         r.value.size(), so);
                      }),
                      r.want)
                << std::hex << r.type;
    }
    CX509CertificatePKCSObject cert(false, nullptr);
    EXPECT_EQ(CodeOf([&] { cert.CanModify(nullptr, "x", 1, false); }), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST(ObjectClasses, KeyCanModifyAndCanExtract)
{
    CRSAPrivateKeyPKCSObject priv(true, nullptr);
    const struct { CK_ATTRIBUTE_TYPE type; const CK_BBOOL* value; CK_RV want; } mods[] = {
        {CKA_SENSITIVE, &kTrue, CKR_OK}, {CKA_SENSITIVE, &kFalse, CKR_ATTRIBUTE_READ_ONLY},
        {CKA_EXTRACTABLE, &kFalse, CKR_OK}, {CKA_EXTRACTABLE, &kTrue, CKR_ATTRIBUTE_READ_ONLY}};
    for (const auto& m : mods)
        EXPECT_EQ(CodeOf([&] { priv.CanModify(priv.GetAttribute(m.type), m.value, 1, false); }), m.want)
            << "row " << &m - mods;

    const struct { CK_ATTRIBUTE_TYPE type; Bytes sensitive, extractable; CK_RV want; } rows[] = {
        {CKA_PRIVATE_EXPONENT, Yes, Yes, CKR_ATTRIBUTE_SENSITIVE},  // the defaults
        {CKA_PRIME_1, Yes, Yes, CKR_ATTRIBUTE_SENSITIVE}, {CKA_COEFFICIENT, No, No, CKR_ATTRIBUTE_SENSITIVE},
        {CKA_PRIVATE_EXPONENT, No, Yes, CKR_OK},
        {CKA_MODULUS, Yes, No, CKR_OK},  // not sensitive
        {CKA_PUBLIC_EXPONENT, Yes, No, CKR_OK},
    };
    for (const auto& r : rows) {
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

TEST(ObjectClasses, SecretKeyConsistency)
{
    const unsigned char key[32] = {0};
    const CK_ULONG des = CKK_DES, des2 = CKK_DES2, des3 = CKK_DES3, aes = CKK_AES, vendor = CKK_QOR_VENDOR;
    const CK_ULONG len8 = 8, len16 = 16, len32 = 32, len16High = 0x0000000100000010UL;
    const unsigned int len16Short = 16;
    auto A = [](CK_ATTRIBUTE_TYPE t, const void* p, CK_ULONG n) { return CK_ATTRIBUTE{t, const_cast<void*>(p), n}; };
    const struct { std::vector<CK_ATTRIBUTE> t; CK_RV want; } rows[] = {
        {{}, CKR_OK}, {{A(CKA_VALUE, key, 12)}, CKR_KEY_SIZE_RANGE}, {{A(CKA_VALUE, key, 8)}, CKR_OK},
        {{A(CKA_VALUE, key, 40)}, CKR_KEY_SIZE_RANGE},
        {{A(CKA_VALUE, key, 16), A(CKA_KEY_TYPE, &des, 8)}, CKR_TEMPLATE_INCONSISTENT},
        {{A(CKA_VALUE, key, 16), A(CKA_KEY_TYPE, &des2, 8)}, CKR_OK},
        {{A(CKA_VALUE, key, 16), A(CKA_KEY_TYPE, &des3, 8)}, CKR_TEMPLATE_INCONSISTENT},
        {{A(CKA_VALUE, key, 24), A(CKA_KEY_TYPE, &des3, 8)}, CKR_OK},
        {{A(CKA_VALUE, key, 32), A(CKA_KEY_TYPE, &aes, 8)}, CKR_OK},
        {{A(CKA_VALUE, key, 8), A(CKA_KEY_TYPE, &aes, 8)}, CKR_TEMPLATE_INCONSISTENT},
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
