// Objects from templates against the test token: the class table, refusals, paired transactions, nothing left behind.
#include <gtest/gtest.h>

#include <typeinfo>

#include "objects/MarkerTemplate.h"
#include "objects/ObjectClasses.h"
#include "tests/objects/TokenFixture.h"

namespace objtest {
namespace {

// One row of the creation table: the template maker, the code the creation call must end with and,
// for a success, the exact dynamic class expected; a refusal row leaves made at null.
struct CreateCase {
    const char* name;
    // Called once per loop pass, so each run owns a fresh template whose data() pointers stay
    // valid through the call.
    T (*tmpl)();
    CK_RV rv;
    const std::type_info* made;
    // Passed to Create as the class and key type the caller requires. CKO_QOR_ANY leaves both to
    // the template, and only the last two rows set one, each against a template that disagrees
    // with it.
    CK_ULONG cls = CKO_QOR_ANY, keyType = CKO_QOR_ANY;  // imposed by the caller
};

// A certificate whose CKA_CERTIFICATE_TYPE bytes come from the caller, so rows differ only in that
// encoding: U gives a full CK_ULONG, U4 four bytes, Bytes{0, 0} two.
T Cert(Bytes type)
{
    return (T()(CKA_CLASS, U(CKO_CERTIFICATE))(CKA_CERTIFICATE_TYPE, type)(CKA_SUBJECT, B("s"))(CKA_VALUE, B("v")));
}
T RsaPublic(Bytes keyType)
{
    // The modulus and exponent stay the same in every row; only the key type and its width change,
    // so the "EC public key" row carries these parts under CKK_EC.
    return (T()(CKA_CLASS, U(CKO_PUBLIC_KEY))(CKA_KEY_TYPE, keyType)(CKA_MODULUS, Bytes(64, 0xC3))(
        CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}));
}
T Secret(CK_ULONG keyType, size_t len)
{
    // len bytes of 0x11 as the key value; the rows choose len for each key type, for example 8 for
    // DES and 24 for AES.
    return (T()(CKA_CLASS, U(CKO_SECRET_KEY))(CKA_KEY_TYPE, U(keyType))(CKA_VALUE, Bytes(len, 0x11)));
}

const CreateCase kCreateCases[] = {
    {"no class", [] { return T()(CKA_LABEL, B("x")); }, CKR_TEMPLATE_INCOMPLETE, nullptr},
    {"class of 4 bytes", [] { return T()(CKA_CLASS, U4(CKO_DATA)); }, CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
    {"class without value", [] { return T().NoValue(CKA_CLASS, 8); }, CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
    {"unknown class", [] { return T()(CKA_CLASS, U(7)); }, CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
    {"data", [] { return T()(CKA_CLASS, U(CKO_DATA))(CKA_LABEL, B("d")); }, CKR_OK, &typeid(CDataPKCSObject)},
    {"data with a key attribute", [] { return T()(CKA_CLASS, U(CKO_DATA))(CKA_MODULUS, B("m")); },
     CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
    {"certificate without type", [] { return T()(CKA_CLASS, U(CKO_CERTIFICATE)); }, CKR_TEMPLATE_INCOMPLETE, nullptr},
    {"X.509 certificate", [] { return Cert(U(CKC_X_509)); }, CKR_OK, &typeid(CX509CertificatePKCSObject)},
    {"certificate type of 4 bytes", [] { return Cert(U4(CKC_X_509)); }, CKR_OK, &typeid(CX509CertificatePKCSObject)},
    {"certificate type of 2 bytes", [] { return Cert(Bytes{0, 0}); }, CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
    {"certificate type without value",
     [] { return T()(CKA_CLASS, U(CKO_CERTIFICATE)).NoValue(CKA_CERTIFICATE_TYPE, 8); },
     CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
    {"certificate type 5", [] { return Cert(U(5)); }, CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
    {"attribute certificate",
     [] {
         return (T()(CKA_CLASS, U(CKO_CERTIFICATE))(CKA_CERTIFICATE_TYPE, U(CKC_X_509_ATTR_CERT))(
             CKA_OWNER, B("o"))(CKA_VALUE, B("v")));
     },
     CKR_OK, &typeid(CX509AttributeCertificatePKCSObject)},
    {"RSA public key", [] { return RsaPublic(U(CKK_RSA)); }, CKR_OK, &typeid(CRSAPublicKeyPKCSObject)},
    {"key type of 4 bytes", [] { return RsaPublic(U4(CKK_RSA)); }, CKR_OK, &typeid(CRSAPublicKeyPKCSObject)},
    {"key type of 3 bytes", [] { return RsaPublic(Bytes{0, 0, 0}); }, CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
    {"key type without value", [] { return T()(CKA_CLASS, U(CKO_PUBLIC_KEY)).NoValue(CKA_KEY_TYPE, 8); },
     CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
    {"public key without key type", [] { return T()(CKA_CLASS, U(CKO_PUBLIC_KEY)); }, CKR_TEMPLATE_INCOMPLETE, nullptr},
    {"EC public key", [] { return RsaPublic(U(CKK_EC)); }, CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
    {"private key as session object", [] { return T()(CKA_CLASS, U(CKO_PRIVATE_KEY))(CKA_KEY_TYPE, U(CKK_RSA)); },
     CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
    {"DES key", [] { return Secret(CKK_DES, 8); }, CKR_OK, &typeid(CVeltraSecretKeyPKCSObject)},
    {"unknown secret key type", [] { return Secret(0x99, 8); }, CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
    {"AES key with a value length",
     [] { return (Secret(CKK_AES, 16)(CKA_VALUE_LEN, U(16))); }, CKR_TEMPLATE_INCONSISTENT, nullptr},
    {"AES key", [] { return Secret(CKK_AES, 24); }, CKR_OK, &typeid(CVeltraSecretKeyPKCSObject)},
    {"data where a secret key is asked for", [] { return T()(CKA_CLASS, U(CKO_DATA)); }, CKR_TEMPLATE_INCONSISTENT,
     nullptr, CKO_SECRET_KEY},
    {"DES key where AES is asked for", [] { return Secret(CKK_DES, 8); }, CKR_TEMPLATE_INCONSISTENT, nullptr,
     CKO_QOR_ANY, CKK_AES},
};

TEST_F(TokenTest, CreationTable)
{
    for (const CreateCase& c : kCreateCases) {
        // Built inside the loop so its data() array lives until Create returns.
        T tmpl = c.tmpl();
        CPKCSObject* made = nullptr;
        // Create nulls made before the call and returns the code that CodeOf reports.
        const CK_RV rv = Create(tmpl, made, c.cls, c.keyType);
        // Ownership is taken only on success. If a refusal still wrote made, the null check below
        // reports it instead of freeing it.
        std::unique_ptr<CPKCSObject> owned(rv == CKR_OK ? made : nullptr);
        EXPECT_EQ(c.rv, rv) << c.name;
        if (rv != CKR_OK) {
            EXPECT_EQ(nullptr, made) << c.name;
            continue;
        }
        ASSERT_NE(nullptr, made) << c.name;
        // typeid on the dereferenced pointer yields the dynamic class, so a base or sibling class
        // in place of the listed one fails the row.
        EXPECT_EQ(*c.made, typeid(*made)) << c.name;
        // No template sets CKA_TOKEN, so every success is a session object. That is why the card's
        // CreateObject count must still be zero after the loop.
        EXPECT_FALSE(made->IsToken()) << c.name;
        // A created object either holds CKA_LOCAL as CK_FALSE or has no CKA_LOCAL at all.
        EXPECT_TRUE(ValueEqual(made->GetAttribute(CKA_LOCAL), kFalse) || made->GetAttribute(CKA_LOCAL) == nullptr);
    }
    EXPECT_EQ(0u, token->Calls("CreateObject"));
    ExpectClean();
}

// A row of the store table: the token step armed to fail, the code expected, and the transaction
// begins and ends the token must record.
struct StoreCase {
    const char* name;
    Fail fail;
    CK_RV rv;
    unsigned begins, ends;
};

// A token object is stored in one transaction presenting the login, paired with its end. A failing store, begin or end:
// the caller sees the token's code, no object is handed out, nothing is stored, every begun transaction has ended.
TEST_F(TokenTest, FailedStoreLeavesNothingBehind)
{
    const StoreCase cases[] = {
        {"stored", Fail::kCount, CKR_OK, 1, 1},
        {"store fails", Fail::CreateObject, CKR_DEVICE_ERROR, 1, 1},
        {"begin fails", Fail::BeginTransaction, CKR_DEVICE_ERROR, 1, 0},
        {"end fails", Fail::EndTransaction, CKR_DEVICE_ERROR, 1, 1},
    };
    const unsigned char marker[] = {9, 9};
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new token, so call counts, card objects and the armed failure all start
        // afresh. FailNext then arms the row's step to fail with CKR_DEVICE_ERROR.
        token = std::make_unique<TestToken>(slot);
        token->FailNext(c.fail, CKR_DEVICE_ERROR);
        // CKA_TOKEN is the single byte 2, a nonzero value other than CK_TRUE, and the stored row
        // still expects it to make a token object.
        T tmpl = T()(CKA_CLASS, U(CKO_DATA))(CKA_TOKEN, Bytes{2})(CKA_LABEL, B("stored"));
        CPKCSObject* made = nullptr;
        // The two marker bytes travel beside the template, not in it; the stored object must then
        // report HasMarker.
        EXPECT_EQ(c.rv, Create(tmpl, made, CKO_QOR_ANY, CKO_QOR_ANY, marker, 2));
        std::unique_ptr<CPKCSObject> owned(made);
        EXPECT_EQ(c.begins, token->BeginCalls());
        // Worked: "begin fails" records one begin and no end, because only a begun transaction is
        // ended. The other three rows pair one begin with one end, even when the store or the end
        // itself fails.
        EXPECT_EQ(c.ends, token->EndCalls());
        ExpectClean();
        if (c.rv != CKR_OK) {
            EXPECT_EQ(nullptr, made);
            continue;
        }
        ASSERT_NE(nullptr, made);
        EXPECT_TRUE(made->IsToken());
        EXPECT_EQ(token.get(), made->GetToken());
        EXPECT_TRUE(made->HasMarker());
        EXPECT_EQ(1u, token->Calls("CreateObject"));
        // The single transaction presents the login: one begin flag, and it is true.
        EXPECT_EQ(std::vector<bool>{true}, token->BeginLoginFlags());
        // Exactly one object reaches the card.
        EXPECT_EQ(1u, token->CardObjectCount());
    }
}

TEST(MarkerTemplate, TakenOutWhereverItStands)
{
    unsigned char data[] = {1, 2, 3};
    CK_BBOOL yes = CK_TRUE;
    // The marker takes positions 0, 1 and 2 in turn, replacing the entry there, so the split is
    // tried at the start, the middle and the end.
    for (CK_ULONG at = 0; at < 3; ++at) {
        CK_ATTRIBUTE tmpl[3] = {{CKA_TOKEN, &yes, 1}, {CKA_LABEL, data, 2}, {CKA_ID, data, 1}};
        // moved is the type that the marker replaced; it must no longer appear in the rest.
        const CK_ATTRIBUTE_TYPE moved = tmpl[at].type;
        tmpl[at] = {CKA_QOR_MARKER, data, 3};
        CMarkerSplit split = SplitMarkerAttribute(tmpl, 3);
        ASSERT_EQ(2u, split.rest.size());
        for (const CK_ATTRIBUTE& a : split.rest)
            EXPECT_NE(moved, a.type);
        // pData is the caller's own buffer, compared by address, and dataLen is the marker entry's
        // length, 3.
        EXPECT_EQ(data, split.pData);
        EXPECT_EQ(3UL, split.dataLen);
    }
    CK_ATTRIBUTE none[1] = {{CKA_LABEL, data, 1}};
    CMarkerSplit plain = SplitMarkerAttribute(none, 1);
    EXPECT_EQ(1u, plain.rest.size());
    // With no marker, the one entry passes through whole and pData stays null.
    EXPECT_EQ(nullptr, plain.pData);
    // A null template with a nonzero count is refused with CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([] { SplitMarkerAttribute(nullptr, 2); }));
}

}  // namespace
}  // namespace objtest
