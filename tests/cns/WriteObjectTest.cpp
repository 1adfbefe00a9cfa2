// Objects written to a CNS card through the object layer and the CNS token:
// each object type created and read back by another token instance, changed
// in place and through the backup file, deleted; refused templates leave
// the card untouched.
#include "WriteKit.h"

#include "cardsim/CardCrypto.h"

namespace CnsTest {
namespace {

// A 1024-bit key (made once with openssl) whose second CRT exponent is one
// byte shorter than half the modulus.
const Bytes kShortN = {
    0xB7, 0x32, 0xED, 0x9F, 0xC0, 0x5E, 0xF5, 0x81, 0x18, 0xCF, 0x77, 0xDB, 0x00, 0xB0, 0x77, 0x70,
    0xD6, 0x78, 0xA3, 0x36, 0x2C, 0xE1, 0x47, 0xFC, 0x41, 0x5E, 0xC6, 0x06, 0x57, 0x6F, 0x09, 0xE2,
    0x04, 0x26, 0xE0, 0xD5, 0xAA, 0x46, 0x74, 0x27, 0xE1, 0x07, 0x10, 0x87, 0x9D, 0x27, 0xC4, 0x5A,
    0x39, 0x6F, 0x1E, 0xBB, 0xFF, 0x93, 0x33, 0xFE, 0x00, 0x46, 0xE2, 0x32, 0xFE, 0x70, 0xE5, 0x50,
    0xB0, 0x59, 0xFF, 0x36, 0x73, 0x65, 0x78, 0xCD, 0xA5, 0x03, 0xB2, 0x18, 0x67, 0xBD, 0xA3, 0x53,
    0x3C, 0xF5, 0x2D, 0x53, 0x7E, 0x52, 0x55, 0x7C, 0x18, 0xCA, 0xD3, 0x01, 0xAD, 0x01, 0x1B, 0xFE,
    0xEA, 0x52, 0xD0, 0x80, 0xFE, 0x32, 0xDC, 0xD3, 0x16, 0xB8, 0x28, 0xD5, 0x21, 0xFB, 0x84, 0x28,
    0x3D, 0x8E, 0x80, 0x19, 0x2D, 0x74, 0xBD, 0x33, 0x49, 0x69, 0x0D, 0xD3, 0xDE, 0x4B, 0x59, 0x73,
};
const Bytes kShortD = {
    0x60, 0xED, 0xC6, 0x42, 0x36, 0xF3, 0x47, 0x2C, 0x15, 0xE7, 0x77, 0x7F, 0xDD, 0x3E, 0x81, 0x03,
    0xA7, 0xC6, 0x4E, 0x7C, 0x94, 0x84, 0x61, 0xA4, 0xFB, 0x25, 0x5C, 0xDA, 0xF0, 0x19, 0xE4, 0xFD,
    0xBB, 0xBA, 0xA2, 0x4D, 0x0A, 0x79, 0x9A, 0x6D, 0x9B, 0x27, 0x34, 0xBC, 0xBC, 0x0E, 0xD5, 0x59,
    0xF3, 0x77, 0x72, 0xA8, 0x7F, 0x91, 0xEF, 0xF9, 0x5D, 0x46, 0x23, 0xDA, 0x5D, 0x3B, 0x78, 0x68,
    0x31, 0xC0, 0x51, 0xE3, 0x91, 0xFD, 0xC1, 0x06, 0xE0, 0x9B, 0x3C, 0x8D, 0x4D, 0xAC, 0xC4, 0x2B,
    0x46, 0x2B, 0xB5, 0xF9, 0x9D, 0x4D, 0x6E, 0xF4, 0x75, 0xCB, 0x42, 0xFE, 0xC2, 0xAE, 0xF1, 0xD2,
    0x92, 0xF4, 0x77, 0x32, 0x6C, 0x48, 0xA5, 0x7F, 0x1C, 0xF1, 0x49, 0x5F, 0xA5, 0x75, 0x22, 0x53,
    0x18, 0x65, 0x86, 0x31, 0x96, 0x05, 0xD0, 0x72, 0xAB, 0xFE, 0xC6, 0x6B, 0xC5, 0xF5, 0x86, 0x11,
};
const Bytes kShortP = {
    0xEC, 0xE0, 0x29, 0xB4, 0x8E, 0xFB, 0x17, 0x63, 0x2F, 0xBB, 0x09, 0x3F, 0x29, 0xE1, 0x00, 0x4E,
    0xF1, 0xCF, 0xCE, 0xE6, 0x2F, 0x91, 0x51, 0xAF, 0xA1, 0x87, 0xB1, 0x90, 0x4C, 0xC2, 0xE8, 0x3A,
    0x95, 0xD6, 0xC2, 0x6C, 0xA6, 0x55, 0x5C, 0x43, 0xF9, 0x09, 0x51, 0x3C, 0xC4, 0xC2, 0xF6, 0x17,
    0xC7, 0x63, 0xB2, 0xC9, 0x2E, 0x98, 0x00, 0x92, 0xB3, 0x34, 0x2D, 0xE4, 0x8D, 0x4B, 0xDD, 0xF9,
};
const Bytes kShortQ = {
    0xC5, 0xFD, 0x5A, 0xC6, 0x9E, 0xB8, 0x19, 0x7C, 0xD0, 0x88, 0xEE, 0xF3, 0xBA, 0xC7, 0x6D, 0x52,
    0x31, 0xDC, 0x1F, 0x63, 0xCF, 0xAE, 0x1E, 0xC8, 0xA4, 0xB6, 0x8A, 0x6F, 0x20, 0x65, 0xFA, 0x2B,
    0x67, 0x4B, 0xB7, 0xEA, 0x47, 0x95, 0xE7, 0xAF, 0x30, 0xEF, 0x39, 0xC0, 0x23, 0x02, 0x43, 0x5C,
    0xEF, 0x63, 0x8C, 0xAE, 0xAA, 0x04, 0x04, 0x77, 0x54, 0x02, 0x39, 0xB2, 0xE0, 0xAE, 0x3D, 0xCB,
};
const Bytes kShortDp = {
    0xE4, 0x26, 0x88, 0xA4, 0xEB, 0x6E, 0x77, 0x39, 0x46, 0x98, 0xDC, 0xB0, 0x24, 0xD3, 0x1D, 0xAB,
    0xEC, 0x06, 0x9F, 0x1E, 0x60, 0xC4, 0x94, 0x2C, 0x18, 0xE6, 0x0C, 0xA5, 0x92, 0xF9, 0xCC, 0x19,
    0xD9, 0x86, 0x8F, 0x9F, 0x7C, 0x9A, 0x0D, 0x13, 0x3F, 0x43, 0xB5, 0x26, 0x55, 0xD1, 0xFE, 0x9C,
    0x2A, 0xA5, 0x21, 0x67, 0xDA, 0xE3, 0xF6, 0xF1, 0x55, 0x7F, 0xB5, 0x90, 0x44, 0x73, 0xC5, 0x69,
};
const Bytes kShortDq = {
    0xF2, 0x11, 0xD1, 0xEB, 0x06, 0x24, 0x11, 0x05, 0x89, 0xF1, 0xE2, 0x36, 0x1D, 0x27, 0xB7, 0x81,
    0xC7, 0x74, 0x5A, 0xEC, 0xAD, 0xFF, 0x35, 0xA4, 0x1B, 0xBF, 0x13, 0x82, 0xCB, 0x19, 0xE3, 0xC5,
    0x2D, 0x86, 0x66, 0x57, 0x0B, 0x2F, 0x3D, 0x15, 0xF5, 0xBE, 0x87, 0xDD, 0x62, 0xF0, 0x61, 0x6C,
    0x3F, 0x44, 0x77, 0xBD, 0x16, 0x21, 0xD3, 0x54, 0x12, 0x62, 0xA6, 0x29, 0x0E, 0x8B, 0xFB,
};
const Bytes kShortQinv = {
    0xB0, 0x6B, 0xE4, 0xD5, 0x02, 0xA4, 0x0C, 0xD3, 0xB7, 0x1B, 0x2C, 0x49, 0xDD, 0x37, 0xD9, 0xB7,
    0xEA, 0x33, 0x58, 0x41, 0x22, 0x0F, 0x14, 0x36, 0x70, 0x8F, 0xCD, 0xEA, 0xD4, 0x74, 0x57, 0x37,
    0x88, 0x6B, 0x40, 0x82, 0x6A, 0x17, 0x13, 0x3A, 0xD5, 0xD1, 0xED, 0x70, 0xEA, 0x76, 0x3F, 0x73,
    0xDE, 0x97, 0x2E, 0xB1, 0x80, 0x8B, 0x39, 0x01, 0xC6, 0x1D, 0x56, 0xFA, 0x45, 0x36, 0x1D, 0x0B,
};

struct Kind {
    const char* name;
    IFileSystem::ObjectType_t type;
    IObjectId::ObjectScope_t scope;
    CK_ULONG keyType;  // for loading
    void (*fill)(Template&);
};

void Certificate(Template& t)
{
    Bytes der;
    CardSim::CardCrypto::selfSignedCertificate(Key1024(), "Write test", der);
    t.ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Add(CKA_VALUE, der);
    t.Bool(CKA_PRIVATE, false).Text(CKA_LABEL, "kind");
    t.Add(CKA_SUBJECT, Bytes{0x30, 0x00});
}

void Data(Template& t)
{
    t.ULong(CKA_CLASS, CKO_DATA).Text(CKA_APPLICATION, "qor").Text(CKA_VALUE, "data value").Text(CKA_LABEL, "kind");
    t.Bool(CKA_PRIVATE, false);
}

void PublicKey(Template& t)
{
    t.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, Key1024().n);
    t.Add(CKA_PUBLIC_EXPONENT, Key1024().e).Text(CKA_LABEL, "kind").Bool(CKA_PRIVATE, false);
}

void PrivateKeyPlain(Template& t)
{
    const auto& k = Key1024();
    t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, k.n);
    t.Add(CKA_PUBLIC_EXPONENT, k.e).Add(CKA_PRIVATE_EXPONENT, k.d).Text(CKA_LABEL, "kind").Bool(CKA_DECRYPT, true);
    t.Bool(CKA_PRIVATE, true);
}

void PrivateKeyCrt(Template& t)
{
    PrivateKeyPlain(t);
    const auto& k = Key1024();
    t.Add(CKA_PRIME_1, k.p).Add(CKA_PRIME_2, k.q).Add(CKA_EXPONENT_1, k.dp).Add(CKA_EXPONENT_2, k.dq);
    t.Add(CKA_COEFFICIENT, k.qinv);
}

void Secret(Template& t, CK_ULONG keyType, size_t length)
{
    t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, keyType).Add(CKA_VALUE, Bytes(length, 0x5C));
    t.Text(CKA_LABEL, "kind").Bool(CKA_PRIVATE, true);
}

const Kind kKinds[] = {
    {"Certificate", IFileSystem::X509CertificateObject, IObjectId::ScopePublic, 0, Certificate},
    {"Data", IFileSystem::DataObject, IObjectId::ScopePublic, 0, Data},
    {"RsaPublic", IFileSystem::PublicKeyObject, IObjectId::ScopePublic, CKK_RSA, PublicKey},
    {"RsaPrivatePlain", IFileSystem::PrivateKeyObject, IObjectId::ScopePrivate, CKK_RSA, PrivateKeyPlain},
    {"RsaPrivateCrt", IFileSystem::PrivateKeyObject, IObjectId::ScopePrivate, CKK_RSA, PrivateKeyCrt},
    {"Aes", IFileSystem::SecretKeyObject, IObjectId::ScopePrivate, CKK_AES, [](Template& t) { Secret(t, CKK_AES, 16); }},
    {"Des", IFileSystem::SecretKeyObject, IObjectId::ScopePrivate, CKK_DES, [](Template& t) { Secret(t, CKK_DES, 8); }},
    {"Des3", IFileSystem::SecretKeyObject, IObjectId::ScopePrivate, CKK_DES3,
     [](Template& t) { Secret(t, CKK_DES3, 24); }},
};

class WriteEachKind : public ::testing::TestWithParam<Kind> {};

TEST_P(WriteEachKind, IsCreatedReadBackChangedAndDeleted)
{
    const Kind& kind = GetParam();
    WriteKit w;
    Template t;
    kind.fill(t);
    std::unique_ptr<CPKCSObject> object;
    w.kit.card.clearCommandLog();
    const CK_RV created = w.Create(t, object);
    if (created != CKR_OK && getenv("WRITE_DEBUG"))
        for (const auto& c : w.kit.card.commandLog()) {
            for (unsigned char b : Bytes(c.plain.begin(), c.plain.begin() + std::min<size_t>(c.plain.size(), 12)))
                fprintf(stderr, "%02X", b);
            fprintf(stderr, " %s -> %02X%02X\n", c.command.c_str(), c.reply.size() > 1 ? c.reply[c.reply.size() - 2] : 0,
                    c.reply.empty() ? 0 : c.reply.back());
        }
    ASSERT_EQ(CKR_OK, created) << kind.name;
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(kind.type, object->TokenType());
    ASSERT_NE(nullptr, object->TokenId());

    // Another token instance finds it with its label.
    TokenOnCard other(w.kit.card, w.kit.slot);
    auto found = WriteKit::Load(*other.token, kind.type, kind.scope, kind.keyType);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(BytesOf("kind"), ValueOf(*found[0], CKA_LABEL));
    if (kind.type == IFileSystem::PublicKeyObject || kind.type == IFileSystem::PrivateKeyObject) {
        EXPECT_EQ(Key1024().n, ValueOf(*found[0], CKA_MODULUS));
    }

    // A label change: the object in memory and on the card follow.
    CK_ATTRIBUTE label{CKA_LABEL, const_cast<char*>("a longer label than before"), 26};
    ASSERT_EQ(CKR_OK, Rv([&] { object->SetAttributes(0, &label, 1); }));
    EXPECT_EQ(BytesOf("a longer label than before"), ValueOf(*object, CKA_LABEL));
    found = WriteKit::Load(*other.token, kind.type, kind.scope, kind.keyType);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(BytesOf("a longer label than before"), ValueOf(*found[0], CKA_LABEL));

    // Deleted: no instance lists it any more.
    ObjectFactory factory;
    ASSERT_EQ(CKR_OK, Rv([&] {
                  CTokenTransaction transaction(*w.token, nullptr, true);
                  w.token->DeleteObject(0, factory, object.get());
                  transaction.End();
              }));
    EXPECT_TRUE(WriteKit::Load(*other.token, kind.type, kind.scope, kind.keyType).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteEachKind, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// A CRT key with a part shorter than half the modulus (one key in 256 has
// one) is taken: the part is padded, not refused.
TEST(WriteObject, CrtKeyWithAShortPartIsTaken)
{
    ASSERT_EQ(63u, kShortDq.size());
    WriteKit w;
    Template t;
    t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, kShortN);
    t.Add(CKA_PUBLIC_EXPONENT, Bytes{0x01, 0x00, 0x01}).Add(CKA_PRIVATE_EXPONENT, kShortD);
    t.Text(CKA_LABEL, "short part").Bool(CKA_DECRYPT, true).Bool(CKA_PRIVATE, true);
    t.Add(CKA_PRIME_1, kShortP).Add(CKA_PRIME_2, kShortQ).Add(CKA_EXPONENT_1, kShortDp);
    t.Add(CKA_EXPONENT_2, kShortDq).Add(CKA_COEFFICIENT, kShortQinv);
    std::unique_ptr<CPKCSObject> object;
    ASSERT_EQ(CKR_OK, w.Create(t, object));
    TokenOnCard other(w.kit.card, w.kit.slot);
    auto found = WriteKit::Load(*other.token, IFileSystem::PrivateKeyObject, IObjectId::ScopePrivate, CKK_RSA);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(kShortN, ValueOf(*found[0], CKA_MODULUS));
}

// Templates the token refuses before it reserves anything: the card's
// directories and counter stay as they were.
TEST(WriteObject, RefusedTemplatesLeaveTheCardUntouched)
{
    struct Row {
        const char* name;
        void (*fill)(Template&);
        CK_RV expected;
    };
    const Row rows[] = {
        {"ExponentOfNineBytes",
         [](Template& t) {
             t.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, Key1024().n);
             t.Add(CKA_PUBLIC_EXPONENT, Bytes(9, 0x01)).Bool(CKA_PRIVATE, false);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"ModulusOf1000Bits",
         [](Template& t) {
             t.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, Bytes(125, 0xC1));
             t.Add(CKA_PUBLIC_EXPONENT, Key1024().e).Bool(CKA_PRIVATE, false);
         },
         CKR_KEY_SIZE_RANGE},
        {"PrivateExponentOfNineBytes",
         [](Template& t) {
             const auto& k = Key1024();
             t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, k.n);
             t.Add(CKA_PUBLIC_EXPONENT, Bytes(9, 1)).Add(CKA_PRIVATE_EXPONENT, k.d).Bool(CKA_DECRYPT, true);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const Row& row : rows) {
        WriteKit w;
        w.kit.card.resetCounters();
        Template t;
        row.fill(t);
        std::unique_ptr<CPKCSObject> object;
        EXPECT_EQ(row.expected, w.Create(t, object)) << row.name;
        EXPECT_EQ(nullptr, object);
        for (const auto& entry : w.kit.card.fileCounters())
            EXPECT_EQ(0u, entry.second.update + entry.second.create) << row.name;
    }
}

}  // namespace
}  // namespace CnsTest
