// Secret-key and key-pair generation, and attribute changes, against the test token.
#include <gtest/gtest.h>

#include "objects/ObjectClasses.h"
#include "tests/objects/TokenFixture.h"

namespace objtest {
namespace {

// Builds the template most AES rows need: key type AES plus CKA_VALUE_LEN, both as full CK_ULONG
// values, so those rows differ only in the length they ask for.
T Aes(CK_ULONG len) { return T()(CKA_KEY_TYPE, U(CKK_AES))(CKA_VALUE_LEN, U(len)); }

// Each row gives a mechanism, a function that builds a fresh template, the code the generation
// must return and, on success, the CKA_VALUE length expected (0 where the row is refused). The DES
// family needs no length (8, 16, 24 bytes follow from the mechanism). AES needs one: 16, 24 and 32
// succeed, 0, 8, 20 and 64 fail the size check, and no length at all is inconsistent. A
// caller-given CKA_VALUE is always refused.
const struct { const char* name; CK_MECHANISM_TYPE mechanism; T (*tmpl)(); CK_RV rv; CK_ULONG valueLen; } kSecret[] = {
    {"DES", CKM_DES_KEY_GEN, [] { return T()(CKA_LABEL, B("d")); }, CKR_OK, 8},
    {"two-key DES", CKM_DES2_KEY_GEN, [] { return T(); }, CKR_OK, 16},
    {"three-key DES", CKM_DES3_KEY_GEN, [] { return T()(CKA_KEY_TYPE, U(CKK_DES3)); }, CKR_OK, 24},
    {"sensitive, not extractable", CKM_DES3_KEY_GEN,
     [] { return T()(CKA_SENSITIVE, Bool(true))(CKA_EXTRACTABLE, Bool(false)); }, CKR_OK, 24},
    {"AES 32", CKM_AES_KEY_GEN, [] { return Aes(32); }, CKR_OK, 32},
    {"AES 16", CKM_AES_KEY_GEN, [] { return Aes(16); }, CKR_OK, 16},
    {"AES key type of 4 bytes", CKM_AES_KEY_GEN, [] { return T()(CKA_KEY_TYPE, U4(CKK_AES))(CKA_VALUE_LEN, U(24)); },
     CKR_OK, 24},
    {"AES without length", CKM_AES_KEY_GEN, [] { return T()(CKA_KEY_TYPE, U(CKK_AES)); }, CKR_TEMPLATE_INCONSISTENT, 0},
    // An AES length the cipher lacks is refused by the size check before a key is made; none is inconsistent.
    {"AES 24", CKM_AES_KEY_GEN, [] { return Aes(24); }, CKR_OK, 24},
    {"AES 20", CKM_AES_KEY_GEN, [] { return Aes(20); }, CKR_KEY_SIZE_RANGE, 0},
    {"AES 8", CKM_AES_KEY_GEN, [] { return Aes(8); }, CKR_KEY_SIZE_RANGE, 0},
    {"AES 0", CKM_AES_KEY_GEN, [] { return Aes(0); }, CKR_KEY_SIZE_RANGE, 0},
    {"AES 64", CKM_AES_KEY_GEN, [] { return Aes(64); }, CKR_KEY_SIZE_RANGE, 0},
    {"AES no template", CKM_AES_KEY_GEN, [] { return T(); }, CKR_TEMPLATE_INCONSISTENT, 0},
    {"AES length without key type", CKM_AES_KEY_GEN, [] { return T()(CKA_VALUE_LEN, U(16)); }, CKR_OK, 16},
    {"AES 20 without key type", CKM_AES_KEY_GEN, [] { return T()(CKA_VALUE_LEN, U(20)); }, CKR_KEY_SIZE_RANGE, 0},
    {"key type against mechanism", CKM_DES_KEY_GEN, [] { return T()(CKA_KEY_TYPE, U(CKK_AES)); },
     CKR_TEMPLATE_INCONSISTENT, 0},
    {"RSA mechanism", CKM_RSA_PKCS_KEY_PAIR_GEN, [] { return T(); }, CKR_MECHANISM_INVALID, 0},
    {"value given", CKM_DES_KEY_GEN, [] { return T()(CKA_VALUE, Bytes(8, 1)); }, CKR_TEMPLATE_INCONSISTENT, 0},
};

// Every row runs twice, once as a session key and once as a token key, so both creation paths meet
// the same expectations.
TEST_F(TokenTest, SecretKeyGenerationTable)
{
    for (const auto& c : kSecret) {
        for (bool onToken : {false, true}) {
            // Rebuilt on each pass because the CKA_TOKEN entry appended next would otherwise pile
            // up on a shared template.
            T tmpl = c.tmpl();
            // Appended after the row's own entries; no row names CKA_TOKEN itself.
            tmpl(CKA_TOKEN, Bool(onToken));
            CPKCSObject* made = nullptr;
            // GenerateSecret hands the new object back through made and reports failure as a code,
            // so a refused row can be checked without catching anything.
            const CK_RV rv = GenerateSecret(tmpl, made, c.mechanism);
            // Owned at once, before any expectation can return early, so every object made here is
            // freed at the end of the pass; an empty unique_ptr is fine on refusal.
            std::unique_ptr<CPKCSObject> owned(made);
            EXPECT_EQ(c.rv, rv) << c.name << " token " << onToken;
            if (rv != CKR_OK) {
                // A refused generation must leave the out pointer null, not a half-built object.
                EXPECT_EQ(nullptr, made);
                continue;
            }
            const CAttribute* value = made->GetAttribute(CKA_VALUE);
            ASSERT_NE(nullptr, value);
            EXPECT_EQ(c.valueLen, value->ulValueLen) << c.name;
            EXPECT_TRUE(ValueEqual(made->GetAttribute(CKA_CLASS), CK_ULONG(CKO_SECRET_KEY)));
            // CKA_LOCAL is expected to follow the storage choice: CK_TRUE for a token key,
            // CK_FALSE for a session key.
            EXPECT_TRUE(ValueEqual(made->GetAttribute(CKA_LOCAL), onToken ? kTrue : kFalse)) << c.name;
            // The recorded generation mechanism is only demanded of token keys; for a session key
            // the || short-circuits and nothing is read.
            EXPECT_TRUE(!onToken || ValueEqual(made->GetAttribute(CKA_KEY_GEN_MECHANISM), c.mechanism)) << c.name;
            // The "always" and "never" flags follow what the key was made as.
            const bool sensitive = ValueEqual(made->GetAttribute(CKA_SENSITIVE), kTrue);
            const bool extractable = ValueEqual(made->GetAttribute(CKA_EXTRACTABLE), kTrue);
            EXPECT_TRUE(ValueEqual(made->GetAttribute(CKA_ALWAYS_SENSITIVE), sensitive ? kTrue : kFalse)) << c.name;
            // The derived flags mirror the current ones. For the "sensitive, not extractable" row
            // both CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE must read CK_TRUE; for plain
            // DES, where neither flag is set true, both must read CK_FALSE.
            EXPECT_TRUE(ValueEqual(made->GetAttribute(CKA_NEVER_EXTRACTABLE), extractable ? kFalse : kTrue)) << c.name;
        }
    }
    // Runs once, after the whole table, when every object made above has already been freed by its
    // unique_ptr.
    ExpectClean();
}

// Public-key template for a 1024-bit RSA pair with the three-byte public exponent {1, 0, 1}; the
// token flag is the only thing that varies.
T PublicTemplate(bool onToken)
{
    return T()(CKA_TOKEN, Bool(onToken))(CKA_MODULUS_BITS, U(1024))(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
}

// Wraps pair generation so a thrown failure comes back as a CK_RV, mirroring GenerateSecret for
// the pair case.
CK_RV GeneratePair(IToken* token, T& pub, T& priv, CK_MECHANISM_TYPE mechanism, CPKCSObject*& p, CPKCSObject*& q)
{
    // Cleared before the call so a caller can test both pointers for null after a failure, whether
    // or not the callee assigned them.
    p = q = nullptr;
    return CodeOf([&] {
        CPKCSObject::GenerateKeyPairObjects(token, 0, &p, &q, pub.data(), pub.size(), priv.data(), priv.size(),
                                            mechanism, nullptr, 0);
    });
}

// Both keys made, the public one on the token or not; then the refusals: a mechanism of no key pair, a private
// key that is no token object, and card failures that leave nothing.
TEST_F(TokenTest, KeyPairGeneration)
{
    // First pass keeps the public key a session object, the second puts it on the token; the
    // private key is a token object both times.
    for (bool publicOnToken : {false, true}) {
        T pub = PublicTemplate(publicOnToken);
        T priv = T()(CKA_TOKEN, Bool(true))(CKA_SENSITIVE, Bool(true))(CKA_LABEL, B("pair"));
        CPKCSObject *p, *q;
        // ASSERT rather than EXPECT, because the checks that follow dereference p and q.
        ASSERT_EQ(CKR_OK, GeneratePair(token.get(), pub, priv, CKM_RSA_PKCS_KEY_PAIR_GEN, p, q));
        std::unique_ptr<CPKCSObject> op(p), oq(q);
        ASSERT_TRUE(p != nullptr && q != nullptr);
        EXPECT_TRUE(ValueEqual(p->GetAttribute(CKA_CLASS), CK_ULONG(CKO_PUBLIC_KEY)));
        EXPECT_TRUE(ValueEqual(q->GetAttribute(CKA_CLASS), CK_ULONG(CKO_PRIVATE_KEY)));
        EXPECT_TRUE(ValueEqual(q->GetAttribute(CKA_KEY_TYPE), CK_ULONG(CKK_RSA)));
        EXPECT_TRUE(ValueEqual(p->GetAttribute(CKA_LOCAL), publicOnToken ? kTrue : kFalse));
        EXPECT_TRUE(ValueEqual(q->GetAttribute(CKA_KEY_GEN_MECHANISM), CK_ULONG(CKM_RSA_PKCS_KEY_PAIR_GEN)));
        // A 1024-bit modulus is 1024 / 8 = 128 bytes.
        EXPECT_EQ(128UL, q->GetAttribute(CKA_MODULUS)->ulValueLen);
    }
    // One card object from the first pass (only the private key) plus two from the second (both
    // keys) gives 3.
    EXPECT_EQ(3u, token->CardObjectCount());
    // sessionPriv has no CKA_TOKEN entry, so its private key would be a session object; priv asks
    // for a token object and is reused below for the injected card failures.
    T pub = PublicTemplate(false), sessionPriv = T()(CKA_LABEL, B("x")), priv = T()(CKA_TOKEN, Bool(true));
    CPKCSObject *p, *q;
    // A secret-key mechanism cannot make a pair and is refused before anything else.
    EXPECT_EQ(CKR_MECHANISM_INVALID, GeneratePair(token.get(), pub, sessionPriv, CKM_DES_KEY_GEN, p, q));
    // Same call with the pair mechanism: now the private template itself is refused, because that
    // key is not a token object.
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
              GeneratePair(token.get(), pub, sessionPriv, CKM_RSA_PKCS_KEY_PAIR_GEN, p, q));
    // Arms a single failure of the card's pair generation; the code it returns is passed through
    // unchanged.
    token->FailNext(Fail::GenerateKeyPair, CKR_DEVICE_MEMORY);
    EXPECT_EQ(CKR_DEVICE_MEMORY, GeneratePair(token.get(), pub, priv, CKM_RSA_PKCS_KEY_PAIR_GEN, p, q));
    // Neither half of the pair may be handed back after the card refused.
    EXPECT_TRUE(p == nullptr && q == nullptr);
    // A secret key the card or its transaction refuses leaves nothing either.
    for (Fail f : {Fail::GenerateSecretKey, Fail::BeginTransaction}) {
        // First the card's secret-key generation fails, then the transaction begin that comes
        // before it; both must surface as the injected code.
        token->FailNext(f, CKR_DEVICE_MEMORY);
        EXPECT_EQ(CKR_DEVICE_MEMORY, GenerateSecret(priv, p, CKM_DES_KEY_GEN));
        EXPECT_EQ(nullptr, p);
    }
    // Still 3: none of the refused calls above left an object on the card.
    EXPECT_EQ(3u, token->CardObjectCount());
    ExpectClean();
}

// A session object changes without the card; a token object's change goes to the card, and one the card refuses
// leaves the object and its handle as they were.
TEST_F(TokenTest, AttributeChanges)
{
    // A session data object labelled "old"; its handle never involves the card.
    const CK_OBJECT_HANDLE session = AddSessionObject(T()(CKA_CLASS, U(CKO_DATA))(CKA_LABEL, B("old")));
    // Places a public data object with identifier 1 on the card; it gets a handle only once the
    // search below finds it.
    token->PutCardObject(Card(IFileSystem::DataObject, 1, IObjectId::ScopePublic, "before"));
    const CK_OBJECT_HANDLE h = FirstFound(T()(CKA_LABEL, B("before")));
    ASSERT_NE(0UL, h);
    // Snapshot of transaction begins; session rows must not add any.
    const unsigned long begins = token->BeginCalls();
    // Rows run in order on the same two objects, so each row sees what earlier rows left. The two
    // refused session rows pair a valid label with a bad entry (an application entry with no
    // value, a two-byte CKA_PRIVATE) to show a change is taken whole or not at all.
    struct { CK_OBJECT_HANDLE h; T change; CK_RV want; bool cardFails; } rows[] = {
        {session, T()(CKA_LABEL, B("new")), CKR_OK, false},
        {session, T()(CKA_MODULUS, B("m")), CKR_ATTRIBUTE_TYPE_INVALID, false},
        // A refused entry after a good one: the good one is not taken either.
        {session, T()(CKA_LABEL, B("lost")).NoValue(CKA_APPLICATION, 4), CKR_ATTRIBUTE_VALUE_INVALID, false},
        {session, T()(CKA_LABEL, B("lost"))(CKA_PRIVATE, Bytes(2)), CKR_ATTRIBUTE_VALUE_INVALID, false},
        {h, T()(CKA_LABEL, B("after")), CKR_OK, false},
        {h, T()(CKA_LABEL, B("lost")), CKR_DEVICE_ERROR, true},
    };
    for (auto& r : rows) {
        // A fresh update hold per row; it is given back when o goes out of scope at the end of the
        // iteration.
        CObjectHold o = CObjectHold::ForUpdate(r.h);
        // Only the next SetAttributes on the card fails, so the earlier token row succeeds and
        // only the last one is refused.
        if (r.cardFails)
            token->FailNext(Fail::SetAttributes);
        EXPECT_EQ(r.want, CodeOf([&] { o->SetAttributes(0, r.change.data(), r.change.size()); }));
        // For token rows the || short-circuits; only session rows must leave the begin count where
        // it was.
        EXPECT_TRUE(r.h != session || begins == token->BeginCalls()) << "a session object needs no card";
    }
    // Still "new": the "lost" labels of the refused rows were not applied.
    EXPECT_EQ("new", LabelOf(session));
    // The card copy carries the label of the accepted token row, not that of the refused one.
    EXPECT_EQ(B("after"), token->FindCardObject(IFileSystem::DataObject | 1)->attributes.at(CKA_LABEL));
    // A checked read that goes to the card still succeeds, so the refused change left the handle
    // valid.
    EXPECT_EQ(CKR_OK, CodeOf([&] { CObjectHold::ForRead(h, true); }));
    EXPECT_EQ("after", LabelOf(h));
    ExpectClean();
}

}  // namespace
}  // namespace objtest
