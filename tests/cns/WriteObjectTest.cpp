// Objects written to a CNS card through the object layer and the CNS token:
// each object type created and read back by another token instance, changed
// in place and through the backup file, deleted; refused templates leave
// the card untouched.
#include "WriteKit.h"

#include "cardsim/CardCrypto.h"

namespace CnsTest {
namespace {

const CardSim::CardCrypto::RsaKey& Key1024()
{
    static CardSim::CardCrypto::RsaKey key = [] {
        CardSim::CardCrypto::RsaKey k;
        CardSim::CardCrypto::generateRsaKey(1024, {}, k);
        return k;
    }();
    return key;
}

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
    if (kind.type == IFileSystem::PublicKeyObject || kind.type == IFileSystem::PrivateKeyObject)
        EXPECT_EQ(Key1024().n, ValueOf(*found[0], CKA_MODULUS));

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
