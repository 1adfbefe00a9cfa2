#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ObjectsTestSupport.h"
#include "objects/ObjectClasses.h"

using namespace objtest;

namespace {

typedef std::vector<unsigned char> Bytes;

struct Expected { CK_ATTRIBUTE_TYPE type; bool fixed; CK_ULONG flags; CK_ULONG reserved; Bytes value; };

const Bytes T{1}, F{0}, NONE{};
const Bytes UNAVAILABLE(8, 0xFF);

// The defaults each level of the tree adds.
const std::vector<Expected> kBase = {
    {CKA_CLASS, true, 0x100, 8, NONE}, {CKA_QOR_PROTECTED, true, 0, 1, F}, {CKA_QOR_FILE_NAME, false, 0x10, 16, NONE},
    {CKA_ALWAYS_AUTHENTICATE, true, 0, 1, F}, {CKA_TOKEN, true, 0, 1, F}, {CKA_PRIVATE, true, 0, 1, F},
    {CKA_MODIFIABLE, true, 0, 1, T}, {CKA_LABEL, false, 0x10, 64, NONE},
};
const std::vector<Expected> kData = {
    {CKA_APPLICATION, false, 0x10, 32, NONE}, {CKA_OBJECT_ID, false, 0x10, 8, NONE},
    {CKA_VALUE, false, 0x10, 100, NONE}, {CKA_QOR_IMAGE_DATA, true, 0x10, 20, NONE},
};
const std::vector<Expected> kCertificate = {
    {CKA_CERTIFICATE_TYPE, true, 0x100, 8, NONE}, {CKA_TRUSTED, true, 0x50, 1, F},
    {CKA_QOR_IMAGE_DATA, true, 0x10, 20, NONE},
};
const std::vector<Expected> kX509 = {
    {CKA_SUBJECT, false, 0x100, 32, NONE}, {CKA_ID, false, 0x10, 32, NONE}, {CKA_ISSUER, false, 0x10, 64, NONE},
    {CKA_SERIAL_NUMBER, false, 0x10, 16, NONE}, {CKA_VALUE, false, 0x100, 100, NONE},
};
const std::vector<Expected> kX509Attr = {
    {CKA_OWNER, false, 0x100, 32, NONE}, {CKA_AC_ISSUER, false, 0x10, 64, NONE},
    {CKA_SERIAL_NUMBER, false, 0x10, 16, NONE}, {CKA_ATTR_TYPES, false, 0x10, 64, NONE},
    {CKA_VALUE, false, 0x100, 100, NONE},
};
const std::vector<Expected> kKey = {
    {CKA_KEY_TYPE, true, 0x100, 8, NONE}, {CKA_ID, false, 0x10, 32, NONE}, {CKA_START_DATE, true, 0x10, 8, NONE},
    {CKA_END_DATE, true, 0x10, 8, NONE}, {CKA_DERIVE, true, 0x10, 1, F}, {CKA_LOCAL, true, 0xA00, 1, F},
    {CKA_KEY_GEN_MECHANISM, true, 0xA00, 8, UNAVAILABLE},
};
const std::vector<Expected> kPublicKey = {
    {CKA_SUBJECT, false, 0x10, 32, NONE}, {CKA_ENCRYPT, true, 0, 1, T}, {CKA_VERIFY, true, 0, 1, T},
    {CKA_VERIFY_RECOVER, true, 0, 1, F}, {CKA_WRAP, true, 0, 1, F}, {CKA_TRUSTED, true, 0x32, 1, F},
};
const std::vector<Expected> kRSAPublic = {
    {CKA_MODULUS, false, 0x900, 0, NONE}, {CKA_MODULUS_BITS, false, 0x600, 8, NONE},
    {CKA_PUBLIC_EXPONENT, false, 0x500, 0, NONE},
};
const std::vector<Expected> kECCPublic = {
    {CKA_EC_PARAMS, false, 0x500, 0, NONE}, {CKA_EC_POINT, false, 0x900, 0, NONE},
};
const std::vector<Expected> kPrivateKey = {
    {CKA_SUBJECT, false, 0x10, 32, NONE}, {CKA_SENSITIVE, true, 0x30, 1, T}, {CKA_DECRYPT, true, 0, 1, T},
    {CKA_SIGN, true, 0, 1, T}, {CKA_SIGN_RECOVER, true, 0, 1, F}, {CKA_UNWRAP, true, 0, 1, F},
    {CKA_EXTRACTABLE, true, 0x50, 1, T}, {CKA_ALWAYS_SENSITIVE, true, 0xA00, 1, T},
    {CKA_NEVER_EXTRACTABLE, true, 0xA00, 1, T},
};
const std::vector<Expected> kRSAPrivate = {
    {CKA_MODULUS, false, 0x900, 0, NONE}, {CKA_PUBLIC_EXPONENT, false, 0x800, 0, NONE},
    {CKA_PRIVATE_EXPONENT, false, 0x901, 0, NONE}, {CKA_PRIME_1, false, 0x801, 0, NONE},
    {CKA_PRIME_2, false, 0x801, 0, NONE}, {CKA_EXPONENT_1, false, 0x801, 0, NONE},
    {CKA_EXPONENT_2, false, 0x801, 0, NONE}, {CKA_COEFFICIENT, false, 0x801, 0, NONE},
};
const std::vector<Expected> kECCPrivate = {
    {CKA_EC_PARAMS, false, 0x900, 0, NONE}, {CKA_VALUE, false, 0x901, 0, NONE},
};
const std::vector<Expected> kSecretKey = {
    {CKA_SENSITIVE, true, 0x30, 1, F}, {CKA_ENCRYPT, true, 0, 1, T}, {CKA_DECRYPT, true, 0, 1, T},
    {CKA_SIGN, true, 0, 1, T}, {CKA_VERIFY, true, 0, 1, T}, {CKA_WRAP, true, 0, 1, F}, {CKA_UNWRAP, true, 0, 1, T},
    {CKA_EXTRACTABLE, true, 0x50, 1, T}, {CKA_ALWAYS_SENSITIVE, true, 0xA00, 1, F},
    {CKA_NEVER_EXTRACTABLE, true, 0xA00, 1, F},
};
const std::vector<Expected> kVeltraSecret = {
    {CKA_VALUE, false, 0x901, 24, NONE},
};

struct Leaf { const char* name; std::function<CPKCSObject*()> make; std::vector<const std::vector<Expected>*> levels; size_t count; };

std::vector<Leaf> Leaves()
{
    return {
        {"data", [] { return new CDataPKCSObject(false, nullptr); }, {&kBase, &kData}, 12},
        {"X.509 certificate", [] { return new CX509CertificatePKCSObject(false, nullptr); },
         {&kBase, &kCertificate, &kX509}, 16},
        {"X.509 attribute certificate", [] { return new CX509AttributeCertificatePKCSObject(false, nullptr); },
         {&kBase, &kCertificate, &kX509Attr}, 16},
        {"RSA public key", [] { return new CRSAPublicKeyPKCSObject(false, nullptr); },
         {&kBase, &kKey, &kPublicKey, &kRSAPublic}, 24},
        {"EC public key", [] { return new CECCPublicKeyPKCSObject(false, nullptr); },
         {&kBase, &kKey, &kPublicKey, &kECCPublic}, 23},
        {"RSA private key", [] { return new CRSAPrivateKeyPKCSObject(false, nullptr); },
         {&kBase, &kKey, &kPrivateKey, &kRSAPrivate}, 32},
        {"EC private key", [] { return new CECCPrivateKeyPKCSObject(false, nullptr); },
         {&kBase, &kKey, &kPrivateKey, &kECCPrivate}, 26},
        {"secret key", [] { return new CVeltraSecretKeyPKCSObject(false, nullptr); },
         {&kBase, &kKey, &kSecretKey, &kVeltraSecret}, 26},
    };
}

}  // namespace

TEST(ObjectClasses, AttributeCountsAndDefaultsOfEveryLeaf)
{
    ValueSetScope set;
    for (const Leaf& leaf : Leaves()) {
        std::unique_ptr<CPKCSObject> obj(leaf.make());
        size_t listed = 0;
        for (const auto* level : leaf.levels) {
            for (const Expected& e : *level) {
                ++listed;
                SCOPED_TRACE(testing::Message() << leaf.name << " " << std::hex << e.type);
                const CAttribute* a = obj->GetAttribute(e.type);
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(dynamic_cast<const CFixedAttribute*>(a) != nullptr, e.fixed);
                EXPECT_EQ(a->GetFlags(), e.flags);
                EXPECT_EQ(a->GetReservedLen(), e.reserved);
                EXPECT_EQ(ValueOf(a), e.value);
                const CK_ATTRIBUTE probe = {e.type, nullptr, 0};
                EXPECT_TRUE(IPKCSObject::CheckAttributeValue(&probe)) << "every type a class carries is in the set";
                // Only the RSA private key's modulus and public exponent stay out of the image.
                const bool outOfImage = std::string(leaf.name) == "RSA private key" &&
                                        (e.type == CKA_MODULUS || e.type == CKA_PUBLIC_EXPONENT);
                EXPECT_EQ(a->IsStoredInImage(), !outOfImage);
            }
        }
        EXPECT_EQ(listed, leaf.count) << leaf.name;
        EXPECT_EQ(static_cast<size_t>(std::distance(obj->begin(), obj->end())), leaf.count) << leaf.name;
        EXPECT_EQ(obj->IsAESKeyObject(), std::string(leaf.name) == "secret key");
        EXPECT_TRUE(obj->CheckForInconsistency(nullptr, 0));
    }
}

TEST(ObjectClasses, CertificateCanModify)
{
    // trusted: the certificate's CKA_TRUSTED
    const struct { Bytes trusted; CK_ATTRIBUTE_TYPE type; Bytes value; bool nullValue; CK_RV want; } rows[] = {
        {T, CKA_LABEL, {'x'}, false, CKR_ATTRIBUTE_READ_ONLY},  // trusted: nothing changes
        {T, CKA_TRUSTED, F, false, CKR_ATTRIBUTE_READ_ONLY}, {F, CKA_LABEL, {'x'}, false, CKR_OK},
        {F, CKA_TRUSTED, F, false, CKR_OK}, {F, CKA_TRUSTED, T, false, CKR_ATTRIBUTE_READ_ONLY},
        {F, CKA_TRUSTED, {0, 0}, false, CKR_ATTRIBUTE_READ_ONLY}, {F, CKA_TRUSTED, F, true, CKR_ATTRIBUTE_READ_ONLY},
        {F, CKA_ID, {1, 2}, false, CKR_OK},
        {F, CKA_VALUE, {1}, false, CKR_ATTRIBUTE_READ_ONLY},  // 0x100: not modifiable
        {F, CKA_CERTIFICATE_TYPE, Bytes(8, 0), false, CKR_ATTRIBUTE_READ_ONLY},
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
        EXPECT_EQ(CodeOf([&] { priv.CanModify(priv.GetAttribute(m.type), m.value, 1, false); }), m.want);

    const struct { CK_ATTRIBUTE_TYPE type; Bytes sensitive, extractable; CK_RV want; } rows[] = {
        {CKA_PRIVATE_EXPONENT, T, T, CKR_ATTRIBUTE_SENSITIVE},  // the defaults
        {CKA_PRIME_1, T, T, CKR_ATTRIBUTE_SENSITIVE}, {CKA_COEFFICIENT, F, F, CKR_ATTRIBUTE_SENSITIVE},
        {CKA_PRIVATE_EXPONENT, F, T, CKR_OK},
        {CKA_MODULUS, T, F, CKR_OK},  // not sensitive
        {CKA_PUBLIC_EXPONENT, T, F, CKR_OK},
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
