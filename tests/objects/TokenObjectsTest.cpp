// Objects against the test token: creation, generation, changes, the search, objects by handle and their card check.
#include <future>
#include <set>
#include <thread>
#include <typeinfo>

#include "tests/objects/TokenFixture.h"

namespace objtest {
namespace {

// kShort bounds waits that are expected to time out; kLong bounds waits that are expected to
// succeed.
constexpr auto kShort = std::chrono::milliseconds(100);
constexpr auto kLong = std::chrono::seconds(10);
using F = IFileSystem;
using I = IObjectId;

// t lets the attribute certificate row put CKA_OWNER where an X.509 certificate has CKA_SUBJECT.
T Cert(Bytes type, CK_ATTRIBUTE_TYPE t = CKA_SUBJECT)
{
    return Cls(CKO_CERTIFICATE)(CKA_CERTIFICATE_TYPE, type)(t, B("s"))(CKA_VALUE, B("v"));
}
T RsaPublic(Bytes type)
{
    return Cls(CKO_PUBLIC_KEY)(CKA_KEY_TYPE, type)(CKA_MODULUS, Bytes(64, 0xC3))(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
}
T Secret(CK_ULONG type, size_t len) { return Cls(CKO_SECRET_KEY)(CKA_KEY_TYPE, U(type))(CKA_VALUE, Bytes(len, 0x11)); }

// cls, keyType: imposed by the caller.
const struct { const char* name; T tmpl; CK_RV rv; const std::type_info* made = nullptr;
               // made stays null for rows that must fail; CKO_QOR_ANY in cls or keyType means the
               // caller imposes nothing.
               CK_ULONG cls = CKO_QOR_ANY, keyType = CKO_QOR_ANY; } kCreateCases[] = {
    {"no class", T()(CKA_LABEL, B("x")), CKR_TEMPLATE_INCOMPLETE},
    {"class of 4 bytes", T()(CKA_CLASS, U4(CKO_DATA)), CKR_ATTRIBUTE_VALUE_INVALID},
    {"class without value", T().NoValue(CKA_CLASS, 8), CKR_ATTRIBUTE_VALUE_INVALID},
    {"unknown class", Cls(7), CKR_ATTRIBUTE_VALUE_INVALID},
    {"data", Cls(CKO_DATA)(CKA_LABEL, B("d")), CKR_OK, &typeid(CDataPKCSObject)},
    {"data with a key attribute", Cls(CKO_DATA)(CKA_MODULUS, B("m")), CKR_ATTRIBUTE_TYPE_INVALID},
    {"certificate without type", Cls(CKO_CERTIFICATE), CKR_TEMPLATE_INCOMPLETE},
    {"X.509 certificate", Cert(U(CKC_X_509)), CKR_OK, &typeid(CX509CertificatePKCSObject)},
    {"certificate type of 4 bytes", Cert(U4(CKC_X_509)), CKR_OK, &typeid(CX509CertificatePKCSObject)},
    {"certificate type of 2 bytes", Cert(Bytes{0, 0}), CKR_ATTRIBUTE_VALUE_INVALID},
    {"certificate type without value", Cls(CKO_CERTIFICATE).NoValue(CKA_CERTIFICATE_TYPE, 8),
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"certificate type 5", Cert(U(5)), CKR_ATTRIBUTE_VALUE_INVALID},
    {"attribute certificate", Cert(U(CKC_X_509_ATTR_CERT), CKA_OWNER), CKR_OK,
     &typeid(CX509AttributeCertificatePKCSObject)},
    {"RSA public key", RsaPublic(U(CKK_RSA)), CKR_OK, &typeid(CRSAPublicKeyPKCSObject)},
    {"key type of 4 bytes", RsaPublic(U4(CKK_RSA)), CKR_OK, &typeid(CRSAPublicKeyPKCSObject)},
    {"key type of 3 bytes", RsaPublic(Bytes{0, 0, 0}), CKR_ATTRIBUTE_VALUE_INVALID},
    {"key type without value", Cls(CKO_PUBLIC_KEY).NoValue(CKA_KEY_TYPE, 8), CKR_ATTRIBUTE_VALUE_INVALID},
    {"public key without key type", Cls(CKO_PUBLIC_KEY), CKR_TEMPLATE_INCOMPLETE},
    {"EC public key", RsaPublic(U(CKK_EC)), CKR_ATTRIBUTE_VALUE_INVALID},
    {"private key as session object", Cls(CKO_PRIVATE_KEY)(CKA_KEY_TYPE, U(CKK_RSA)), CKR_ATTRIBUTE_VALUE_INVALID},
    {"DES key", Secret(CKK_DES, 8), CKR_OK, &typeid(CVeltraSecretKeyPKCSObject)},
    {"unknown secret key type", Secret(0x99, 8), CKR_ATTRIBUTE_VALUE_INVALID},
    {"AES key with a value length", Secret(CKK_AES, 16)(CKA_VALUE_LEN, U(16)), CKR_TEMPLATE_INCONSISTENT},
    {"AES key", Secret(CKK_AES, 24), CKR_OK, &typeid(CVeltraSecretKeyPKCSObject)},
    {"data where a secret key is asked for", Cls(CKO_DATA), CKR_TEMPLATE_INCONSISTENT, nullptr, CKO_SECRET_KEY},
    {"DES key where AES is asked for", Secret(CKK_DES, 8), CKR_TEMPLATE_INCONSISTENT, nullptr, CKO_QOR_ANY, CKK_AES},
};

TEST_F(TokenTest, CreationTable)
{
    for (const auto& c : kCreateCases) {
        CPKCSObject* made = nullptr;
        const CK_RV rv = Create(c.tmpl, made, c.cls, c.keyType);
        // Ownership is taken only on success; a failing row must not have handed anything out,
        // which the next check confirms.
        std::unique_ptr<CPKCSObject> owned(rv == CKR_OK ? made : nullptr);
        // The code and whether an object came back are compared as one pair, so a mismatch shows
        // both.
        EXPECT_EQ(Values({long(c.rv), made != nullptr}), Values({long(rv), rv == CKR_OK})) << c.name;
        if (owned == nullptr) continue;
        EXPECT_EQ(*c.made, typeid(*made)) << c.name;
        EXPECT_FALSE(made->IsToken()) << c.name;
        // Created objects have CKA_LOCAL false or no CKA_LOCAL at all.
        EXPECT_TRUE(Is(made, CKA_LOCAL, kFalse) || made->GetAttribute(CKA_LOCAL) == nullptr);
    }
    // No row sets CKA_TOKEN, so every created object is a session object and the card is never
    // asked to store one.
    EXPECT_EQ(0u, token->Calls("CreateObject"));
    ExpectClean();
}

// Stored in one transaction presenting the login; a failing store, begin or end hands out and leaves nothing.
TEST_F(TokenTest, FailedStoreLeavesNothingBehind)
{
    // Fail::kCount arms no failure, as its use after each access below also shows; begins and ends
    // are the transaction calls expected on the token.
    const struct { const char* name; Fail fail; CK_RV rv; unsigned begins, ends; } cases[] = {
        {"stored", Fail::kCount, CKR_OK, 1, 1}, {"store fails", Fail::CreateObject, CKR_DEVICE_ERROR, 1, 1},
        {"begin fails", Fail::BeginTransaction, CKR_DEVICE_ERROR, 1, 0},
        {"end fails", Fail::EndTransaction, CKR_DEVICE_ERROR, 1, 1},
    };
    const unsigned char marker[] = {9, 9};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh token so call counts and card objects start from zero.
        token = std::make_unique<TestToken>(slot);
        token->FailNext(c.fail, CKR_DEVICE_ERROR);
        CPKCSObject* made = nullptr;
        // A one-byte CKA_TOKEN of 2 still makes a token object, as the checks below expect.
        const T tmpl = Cls(CKO_DATA)(CKA_TOKEN, Bytes{2})(CKA_LABEL, B("stored"));
        EXPECT_EQ(c.rv, Create(tmpl, made, CKO_QOR_ANY, CKO_QOR_ANY, marker, 2));
        std::unique_ptr<CPKCSObject> owned(made);
        // A failed begin is counted with no end; a failed end still counts as the one end.
        EXPECT_EQ(Values({long(token->BeginCalls()), long(token->EndCalls())}), Values({c.begins, c.ends}));
        ExpectClean();
        EXPECT_EQ(c.rv == CKR_OK, made != nullptr);
        if (made == nullptr) continue;
        EXPECT_TRUE(made->IsToken() && made->HasMarker() && made->GetToken() == token.get());
        EXPECT_EQ(Values({long(token->Calls("CreateObject")), long(token->CardObjectCount())}), Values({1, 1}));
        // Exactly one transaction was begun, and it presented the login.
        EXPECT_EQ(std::vector<bool>{true}, token->BeginLoginFlags());
    }
}

// A null answer never reaches a caller as an object: a card id with a key type the factory refuses is an error.
TEST_F(TokenTest, ExistingObjectWithUnknownKeyTypeIsGeneralError)
{
    token->PutCardObject(Card(F::PrivateKeyObject, 1, I::ScopePublic, "k"));
    BaseObjectId id(F::PrivateKeyObject | 1, I::ScopePublic, "");
    CPKCSObject* made = nullptr;
    // The object collection is held exclusively for the call, as creation of an existing object
    // expects.
    CExclusiveLocker hold(token->ObjectCollection());
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] {
                  // CKK_DES is the key type the factory refuses for a private key here.
                  CPKCSObject::CreateExistingObject(token.get(), &made, F::PrivateKeyObject, id, CKK_DES, true);
              }));
    EXPECT_EQ(nullptr, made);
    // Nothing joined the collection and no object was initialised from the card.
    EXPECT_EQ(Values({long(token->ObjectCollection().Size()), long(token->Calls("InitializeObject"))}), Values({0, 0}));
}

T Aes(CK_ULONG len) { return T()(CKA_KEY_TYPE, U(CKK_AES))(CKA_VALUE_LEN, U(len)); }

// valueLen is the expected CKA_VALUE length of the key made; it stays 0 on failing rows.
const struct { const char* name; CK_MECHANISM_TYPE mechanism; T tmpl; CK_RV rv; CK_ULONG valueLen = 0; } kSecret[] = {
    {"DES", CKM_DES_KEY_GEN, T()(CKA_LABEL, B("d")), CKR_OK, 8}, {"two-key DES", CKM_DES2_KEY_GEN, T(), CKR_OK, 16},
    {"three-key DES", CKM_DES3_KEY_GEN, T()(CKA_KEY_TYPE, U(CKK_DES3)), CKR_OK, 24},
    {"sensitive, not extractable", CKM_DES3_KEY_GEN,
     T()(CKA_SENSITIVE, Bool(true))(CKA_EXTRACTABLE, Bool(false)), CKR_OK, 24},
    {"AES 32", CKM_AES_KEY_GEN, Aes(32), CKR_OK, 32}, {"AES 16", CKM_AES_KEY_GEN, Aes(16), CKR_OK, 16},
    {"AES key type of 4 bytes", CKM_AES_KEY_GEN, T()(CKA_KEY_TYPE, U4(CKK_AES))(CKA_VALUE_LEN, U(24)), CKR_OK, 24},
    {"AES without length", CKM_AES_KEY_GEN, T()(CKA_KEY_TYPE, U(CKK_AES)), CKR_TEMPLATE_INCONSISTENT},
    // An AES length the cipher lacks is refused by the size check before a key is made; none is inconsistent.
    {"AES 24", CKM_AES_KEY_GEN, Aes(24), CKR_OK, 24}, {"AES 20", CKM_AES_KEY_GEN, Aes(20), CKR_KEY_SIZE_RANGE},
    {"AES 8", CKM_AES_KEY_GEN, Aes(8), CKR_KEY_SIZE_RANGE}, {"AES 0", CKM_AES_KEY_GEN, Aes(0), CKR_KEY_SIZE_RANGE},
    {"AES 64", CKM_AES_KEY_GEN, Aes(64), CKR_KEY_SIZE_RANGE},
    {"AES no template", CKM_AES_KEY_GEN, T(), CKR_TEMPLATE_INCONSISTENT},
    {"AES length without key type", CKM_AES_KEY_GEN, T()(CKA_VALUE_LEN, U(16)), CKR_OK, 16},
    {"AES 20 without key type", CKM_AES_KEY_GEN, T()(CKA_VALUE_LEN, U(20)), CKR_KEY_SIZE_RANGE},
    {"key type against mechanism", CKM_DES_KEY_GEN, T()(CKA_KEY_TYPE, U(CKK_AES)), CKR_TEMPLATE_INCONSISTENT},
    {"RSA mechanism", CKM_RSA_PKCS_KEY_PAIR_GEN, T(), CKR_MECHANISM_INVALID},
    {"value given", CKM_DES_KEY_GEN, T()(CKA_VALUE, Bytes(8, 1)), CKR_TEMPLATE_INCONSISTENT},
};

TEST_F(TokenTest, SecretKeyGenerationTable)
{
    for (const auto& c : kSecret) {
        for (bool onToken : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << " token " << onToken);
            CPKCSObject* made = nullptr;
            // Calling the const row's template appends CKA_TOKEN to a copy, so each row runs once
            // as a session key and once as a token key.
            const CK_RV rv = GenerateSecret(c.tmpl(CKA_TOKEN, Bool(onToken)), made, c.mechanism);
            std::unique_ptr<CPKCSObject> owned(made);
            EXPECT_EQ(Values({long(c.rv), made != nullptr}), Values({long(rv), rv == CKR_OK}));
            if (made == nullptr) continue;
            ASSERT_NE(nullptr, made->GetAttribute(CKA_VALUE));
            EXPECT_EQ(c.valueLen, made->GetAttribute(CKA_VALUE)->ulValueLen);
            // CKA_LOCAL is true only for the key generated on the token.
            EXPECT_TRUE(Is(made, CKA_CLASS, CK_ULONG(CKO_SECRET_KEY)) && Is(made, CKA_LOCAL, onToken ? kTrue : kFalse));
            // The generation mechanism is checked on token keys only.
            EXPECT_TRUE(!onToken || Is(made, CKA_KEY_GEN_MECHANISM, c.mechanism));
            // The "always" and "never" flags follow what the key was made as.
            EXPECT_TRUE(Is(made, CKA_ALWAYS_SENSITIVE, Is(made, CKA_SENSITIVE, kTrue) ? kTrue : kFalse));
            EXPECT_TRUE(Is(made, CKA_NEVER_EXTRACTABLE, Is(made, CKA_EXTRACTABLE, kTrue) ? kFalse : kTrue));
        }
    }
    ExpectClean();
}

// Both keys made, the public one on the token or not; a wrong mechanism, session private key or card failure: none.
TEST_F(TokenTest, KeyPairGeneration)
{
    // Both outputs are nulled first, so a failing call shows that neither key was handed out.
    auto pair = [&](T pub, T priv, CK_MECHANISM_TYPE mechanism, CPKCSObject*& p, CPKCSObject*& q) {
        p = q = nullptr;
        return CodeOf([&] {
            CPKCSObject::GenerateKeyPairObjects(token.get(), 0, &p, &q, pub.data(), pub.size(), priv.data(),
                                                priv.size(), mechanism, nullptr, 0);
        });
    };
    // 1024 modulus bits give the 128-byte modulus checked below.
    auto pub = [](bool onToken) {
        return T()(CKA_TOKEN, Bool(onToken))(CKA_MODULUS_BITS, U(1024))(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
    };
    CPKCSObject *p, *q;
    for (bool publicOnToken : {false, true}) {
        // The private key always goes on the token; a session private key is refused further down.
        T priv = T()(CKA_TOKEN, Bool(true))(CKA_SENSITIVE, Bool(true))(CKA_LABEL, B("pair"));
        ASSERT_EQ(CKR_OK, pair(pub(publicOnToken), priv, CKM_RSA_PKCS_KEY_PAIR_GEN, p, q));
        std::unique_ptr<CPKCSObject> op(p), oq(q);
        ASSERT_TRUE(p != nullptr && q != nullptr);
        EXPECT_TRUE(Is(p, CKA_CLASS, CK_ULONG(CKO_PUBLIC_KEY)) && Is(q, CKA_CLASS, CK_ULONG(CKO_PRIVATE_KEY)));
        EXPECT_TRUE(Is(q, CKA_KEY_TYPE, CK_ULONG(CKK_RSA)) && Is(p, CKA_LOCAL, publicOnToken ? kTrue : kFalse));
        EXPECT_TRUE(Is(q, CKA_KEY_GEN_MECHANISM, CK_ULONG(CKM_RSA_PKCS_KEY_PAIR_GEN)));
        EXPECT_EQ(128UL, q->GetAttribute(CKA_MODULUS)->ulValueLen);
    }
    // Three card objects: one private key from the first pass, a public and a private key from the
    // second.
    EXPECT_EQ(3u, token->CardObjectCount());
    EXPECT_EQ(CKR_MECHANISM_INVALID, pair(pub(false), T()(CKA_LABEL, B("x")), CKM_DES_KEY_GEN, p, q));
    // A private-key template without CKA_TOKEN asks for a session private key, which is refused.
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, pair(pub(false), T()(CKA_LABEL, B("x")), CKM_RSA_PKCS_KEY_PAIR_GEN, p, q));
    token->FailNext(Fail::GenerateKeyPair, CKR_DEVICE_MEMORY);
    EXPECT_EQ(CKR_DEVICE_MEMORY, pair(pub(false), T()(CKA_TOKEN, Bool(true)), CKM_RSA_PKCS_KEY_PAIR_GEN, p, q));
    EXPECT_TRUE(p == nullptr && q == nullptr);
    // A secret key the card or its transaction refuses leaves nothing either.
    for (Fail f : {Fail::GenerateSecretKey, Fail::BeginTransaction}) {
        token->FailNext(f, CKR_DEVICE_MEMORY);
        EXPECT_TRUE(GenerateSecret(T()(CKA_TOKEN, Bool(true)), p, CKM_DES_KEY_GEN) == CKR_DEVICE_MEMORY && !p);
    }
    // None of the failures above left a card object behind.
    EXPECT_EQ(3u, token->CardObjectCount());
    ExpectClean();
}

// A session object changes without the card; a change the card refuses leaves the object and its handle as they were.
TEST_F(TokenTest, AttributeChanges)
{
    // One session object and one card object; the card object's handle comes from a search, which
    // makes it.
    const CK_OBJECT_HANDLE session = AddSessionObject(Cls(CKO_DATA)(CKA_LABEL, B("old")));
    token->PutCardObject(Card(F::DataObject, 1, I::ScopePublic, "before"));
    const CK_OBJECT_HANDLE h = FirstFound(T()(CKA_LABEL, B("before")));
    // Begins counted before the rows, so a session-object row can be shown to start no card
    // transaction.
    const unsigned long begins = token->BeginCalls();
    // Rows run in order on the same two objects: after "new" is taken, both "lost" rows are
    // refused whole, so the label stays "new".
    struct { CK_OBJECT_HANDLE h; T change; CK_RV want; bool cardFails; } rows[] = {
        {session, T()(CKA_LABEL, B("new")), CKR_OK, false},
        {session, T()(CKA_MODULUS, B("m")), CKR_ATTRIBUTE_TYPE_INVALID, false},
        // A refused entry after a good one: the good one is not taken either.
        {session, T()(CKA_LABEL, B("lost")).NoValue(CKA_APPLICATION, 4), CKR_ATTRIBUTE_VALUE_INVALID, false},
        {session, T()(CKA_LABEL, B("lost"))(CKA_PRIVATE, Bytes(2)), CKR_ATTRIBUTE_VALUE_INVALID, false},
        {h, T()(CKA_LABEL, B("after")), CKR_OK, false}, {h, T()(CKA_LABEL, B("lost")), CKR_DEVICE_ERROR, true},
    };
    for (auto& r : rows) {
        CObjectHold o = CObjectHold::ForUpdate(r.h);
        // The failure is armed after the update hold is taken, so only the card write of the
        // change fails.
        if (r.cardFails) token->FailNext(Fail::SetAttributes);
        EXPECT_EQ(r.want, CodeOf([&] { o->SetAttributes(0, r.change.data(), r.change.size()); }));
        EXPECT_TRUE(r.h != session || begins == token->BeginCalls()) << "a session object needs no card";
    }
    // The card copy kept the accepted label; the refused one never reached it.
    EXPECT_EQ(B("after"), token->FindCardObject(F::DataObject | 1)->attributes.at(CKA_LABEL));
    // The checked read still accepts the card object after the refused change.
    EXPECT_EQ(CKR_OK, CodeOf([&] { CObjectHold::ForRead(h, true); }));
    EXPECT_EQ(Labels({LabelOf(session), LabelOf(h)}), Labels({"new", "after"}));
    ExpectClean();
}

class FinderTest : public TokenTest {
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        // Eight card objects in every scope; SetUp then adds the session object "sess".
        const struct { F::ObjectType_t type; unsigned n; I::ObjectScope_t scope; const char* label; } put[] = {
            {F::DataObject, 1, I::ScopePublic, "pubdata"}, {F::DataObject, 2, I::ScopePrivate, "privdata"},
            {F::DataObject, 3, I::ScopeVeltra, "prot"}, {F::X509CertificateObject, 1, I::ScopePublic, "cert"},
            {F::PublicKeyObject, 1, I::ScopePublic, "pubkey"}, {F::PrivateKeyObject, 1, I::ScopePrivate, "rsakey"},
            {F::PrivateKeyObject, 2, I::ScopePrivate, "eckey"}, {F::PrivateKeyObject, 3, I::ScopeDS, "dskey"}};
        for (const auto& p : put) {
            TestToken::CardObject c = Card(p.type, p.n, p.scope, p.label);
            // eckey is marked as a non-RSA key and given the EC key type.
            if (std::string(p.label) == "eckey") c.rsa = false, c.attributes[CKA_KEY_TYPE] = U(CKK_EC);
            token->PutCardObject(c);
        }
        AddSessionObject(Cls(CKO_DATA)(CKA_LABEL, B("sess")));
    }
};

// Labels appear in search order: card objects in the order put, then the session object.
const struct { const char* name; bool login; T tmpl; Labels found; } kScopeCases[] = {
    {"public", false, T(), {"pubdata", "prot", "cert", "pubkey", "sess"}},
    {"private refused", false, T()(CKA_PRIVATE, Bool(true)), {}},
    {"DS refused", false, T()(CKA_ALWAYS_AUTHENTICATE, Bool(true)), {}},
    {"not private", false, T()(CKA_PRIVATE, Bool(false)), {"pubdata", "prot", "cert", "pubkey", "sess"}},
    {"session objects", false, T()(CKA_TOKEN, Bool(false)), {"sess"}},
    {"token objects", false, T()(CKA_TOKEN, Bool(true)), {"pubdata", "prot", "cert", "pubkey"}},
    {"token flag 7", false, T()(CKA_TOKEN, Bytes{7}), {}},  // no object holds that value
    {"protected", false, T()(CKA_QOR_PROTECTED, Bool(true)), {"prot"}},
    {"all logged in", true, T(),
     {"pubdata", "privdata", "prot", "cert", "pubkey", "rsakey", "eckey", "dskey", "sess"}},
    {"private", true, T()(CKA_PRIVATE, Bool(true)), {"privdata", "rsakey", "eckey"}},
    {"DS key", true, T()(CKA_ALWAYS_AUTHENTICATE, Bool(true)), {"dskey"}},
    {"private keys", true, Cls(CKO_PRIVATE_KEY), {"rsakey", "eckey", "dskey"}},
    // Mended: EC keys on the card can be searched for.
    {"EC key", true, Cls(CKO_PRIVATE_KEY)(CKA_KEY_TYPE, U(CKK_EC)), {"eckey"}},
    {"certificate", true, Cls(CKO_CERTIFICATE), {"cert"}}, {"by label", true, T()(CKA_LABEL, B("sess")), {"sess"}},
};

TEST_F(FinderTest, ScopeTable)
{
    // Each row sets its own login state: run forwards and backwards, so a logged-out row also follows a logged-in one.
    const size_t n = std::size(kScopeCases);
    // The second half runs the table backwards: with n = 15, k = 15 gives row 14 and k = 29 gives
    // row 0.
    for (size_t k = 0; k < 2 * n; ++k) {
        const auto& c = kScopeCases[k < n ? k : 2 * n - 1 - k];
        // Each row sets its own login, so a row never depends on the one before.
        LogIn(c.login);
        EXPECT_EQ(c.found, Search(c.tmpl)) << c.name;
    }
    ExpectClean();
}

// A certificate template lists only the certificate types; objects found are made once; the search's states.
TEST_F(FinderTest, SearchLifeCycle)
{
    Search(Cls(CKO_CERTIFICATE));
    // A certificate template brings two id listings, one per certificate type, where a template
    // without class lists more.
    EXPECT_EQ(2u, token->Calls("GetObjectIds"));
    // Emptying the collection makes the next search load each object again.
    token->ObjectCollection().DeleteAndClear();
    for (int i = 0; i < 2; ++i) {
        Search(T());
        // Without a login four token objects are visible, and the second search reuses them
        // instead of adding more.
        EXPECT_EQ(4UL, token->ObjectCollection().Size());
    }
    // Five loads: the certificate from the first search plus the four from the first full search;
    // the second full search loads none.
    EXPECT_EQ(5u, token->Calls("InitializeObject"));
    CFinder& f = session->Finder();
    // An idle finder refuses both the next handle and Finish.
    EXPECT_EQ(Codes({CodeOf([&] { f.GetNextObjectHandle(); }), CodeOf([&] { f.Finish(); })}),
              Codes(2, CKR_OPERATION_NOT_INITIALIZED));
    T first = T()(CKA_TOKEN, Bool(false)), second;
    f.Init(nullptr, 0, first.data(), first.size(), false);
    // A second Init while a search is open is refused and leaves that search running.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, CodeOf([&] { f.Init(nullptr, 0, second.data(), second.size(), false); }));
    EXPECT_EQ("sess", LabelOf(f.GetNextObjectHandle()));
    // After the last handle the finder keeps answering 0 until Finish.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0UL, f.GetNextObjectHandle());
    f.Finish();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, CodeOf([&] { f.Finish(); }));
    // A null template with a count of 2 is refused, and the finder stays idle, as the following
    // Init shows.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { f.Init(nullptr, 0, nullptr, 2, false); }));
    f.Init(nullptr, 0, second.data(), second.size(), false);  // idle again after a refused start
    f.Finish();
    // No card object here carries a file name, so there is no map: handle 0 and empty map data.
    EXPECT_TRUE(CFinder::FindMapFile(*session) == 0 && CFinder::ReadMapFile(*session).empty());
}

// A failed object drops its id, but for three codes that end the search, as a failed listing does; rows run in turn.
TEST_F(FinderTest, PerIdFailureTable)
{
    // initResult CKR_OK means the failed object is dropped and the search goes on; any other value
    // ends the search with that code.
    const struct { const char* name; Fail fail; CK_RV code, initResult; } cases[] = {
        {"load fails", Fail::ObjectLoad, CKR_DEVICE_ERROR, CKR_OK},
        {"load: PIN expired", Fail::ObjectLoad, CKR_PIN_EXPIRED, CKR_PIN_EXPIRED},
        {"load: PIN changed", Fail::ObjectLoad, CKR_QOR_PIN_HAS_CHANGED, CKR_QOR_PIN_HAS_CHANGED},
        {"load: not logged in", Fail::ObjectLoad, CKR_QOR_USER_NOT_LOGGED_IN_TOKEN, CKR_QOR_USER_NOT_LOGGED_IN_TOKEN},
        {"listing's begin fails", Fail::BeginTransaction, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {"listing fails", Fail::CardRead, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token->ObjectCollection().DeleteAndClear();
        // Arms one failure for the next matching call on the token.
        token->FailNext(c.fail, c.code);
        Labels found;
        const CK_RV rv = CodeOf([&] { found = Search(Cls(CKO_DATA)); });
        EXPECT_EQ(c.initResult, rv);
        // Without a login the data objects are pubdata, prot and sess; the failing load drops
        // pubdata, so prot and sess remain.
        EXPECT_EQ(rv == CKR_OK ? Labels({"prot", "sess"}) : Labels(), found);
        ExpectTransactionsPaired();
    }
    // A later full search finds pubdata again, so a dropped id is not lost for good.
    EXPECT_EQ(Labels({"pubdata", "prot", "cert", "pubkey", "sess"}), Search(T()));
    ExpectClean();
}

// Mended: an error while reading a live object drops only that handle, even an expired PIN; the id gets a new one.
TEST_F(FinderTest, ErrorOnLiveHandleDropsOnlyThatHandle)
{
    // The first search makes the object for pubdata, which the next search meets as a live handle.
    Search(T()(CKA_LABEL, B("pubdata")));
    const CK_ULONG before = token->Calls("InitializeObject");
    token->FailNext(Fail::UpdateTest, CKR_PIN_EXPIRED);
    EXPECT_EQ(Labels{"pubdata"}, Search(T()(CKA_LABEL, B("pubdata"))));
    // Exactly one new object was made for the id after its live handle was dropped.
    EXPECT_EQ(before + 1, token->Calls("InitializeObject"));
    ExpectClean();
}

TEST_F(FinderTest, ConcurrentReadersShareOnePosition)
{
    T tmpl = T()(CKA_TOKEN, Bool(false));
    // 200 more session objects plus the "sess" from SetUp: 201 in all.
    for (int i = 0; i < 200; ++i) AddSessionObject(Cls(CKO_DATA)(CKA_LABEL, B(std::to_string(i))));
    session->Finder().Init(nullptr, 0, tmpl.data(), tmpl.size(), false);
    std::vector<CK_OBJECT_HANDLE> got[2];
    auto read = [&](int i) {
        for (CK_OBJECT_HANDLE h; (h = session->Finder().GetNextObjectHandle()) != 0;) got[i].push_back(h);
    };
    // Both threads pull from the same open search.
    std::thread first(read, 0), second(read, 1);
    first.join();
    second.join();
    session->Finder().Finish();
    std::set<CK_OBJECT_HANDLE> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    // The total equals the count of distinct handles, so no handle went to both threads; 201 shows
    // none was missed.
    EXPECT_EQ(Values({long(got[0].size() + got[1].size()), long(all.size())}), Values({201, 201}));
}

// The file-name search and the container map.
class FileNameTest : public FinderTest {
protected:
    void SetUp() override
    {
        FinderTest::SetUp();
        // A public data object that carries the file name "cmapfile" and the map data.
        TestToken::CardObject map = Card(F::DataObject, 0x7F, I::ScopePublic, "map");
        map.fileName = "cmapfile";
        map.attributes[CKA_QOR_FILE_NAME] = B("cmapfile");
        map.attributes[CKA_VALUE] = B("MAPDATA");
        token->PutCardObject(map);
        // A private object whose file name is "secret".
        TestToken::CardObject secret = Card(F::DataObject, 0x10, I::ScopePrivate, "secret");
        secret.fileName = "secret";
        token->PutCardObject(secret);
        // A session object with the same file name is never found by name.
        AddSessionObject(Cls(CKO_DATA)(CKA_QOR_FILE_NAME, B("cmapfile")));
    }
};

// Mended: without a user login the file-name search makes no objects of private ids; the map is found by name only.
TEST_F(FileNameTest, PrivateIdsNeedLogin)
{
    // Only the card object is found by the file name, and its data is what ReadMapFile returns.
    EXPECT_EQ(Labels{"map"}, Search(T()(CKA_QOR_FILE_NAME, B("cmapfile"))));
    EXPECT_EQ(B("MAPDATA"), CFinder::ReadMapFile(*session));
    const unsigned made = token->Calls("InitializeObject");
    // Without a login the private object's name finds nothing, and no object was loaded for it.
    EXPECT_EQ(Labels{}, Search(T()(CKA_QOR_FILE_NAME, B("secret"))));
    EXPECT_EQ(made, token->Calls("InitializeObject"));
    LogIn();
    // Logged in, the same search finds it.
    EXPECT_EQ(Labels{"secret"}, Search(T()(CKA_QOR_FILE_NAME, B("secret"))));
    ExpectClean();
}

// Mended: the internal map look-up uses a finder of its own: an open search is neither refused nor ended.
TEST_F(FileNameTest, MapLookUpLeavesOpenSearchAlone)
{
    T tmpl = T()(CKA_TOKEN, Bool(false));
    CFinder& f = session->Finder();
    // A search of session objects is left open while the map is looked up.
    f.Init(nullptr, 0, tmpl.data(), tmpl.size(), false);
    EXPECT_EQ("map", LabelOf(CFinder::FindMapFile(*session)));
    // The open search still gives its two session objects, "sess" and the one with the file name,
    // then ends.
    EXPECT_TRUE(f.GetNextObjectHandle() != 0 && f.GetNextObjectHandle() != 0 && f.GetNextObjectHandle() == 0);
    f.Finish();
}

// Mended: the application's search reads the map first and gives the map object back before it starts.
TEST_F(FileNameTest, InitWithMapFileHoldsNothing)
{
    T tmpl = T()(CKA_LABEL, B("map"));
    // Starts the application's search through the map; the map object itself matches the label
    // template.
    session->Finder().InitWithMapFile(tmpl.data(), tmpl.size(), false);
    const CK_OBJECT_HANDLE map = session->Finder().GetNextObjectHandle();
    session->Finder().Finish();
    ASSERT_NE(0UL, map);
    CHandleObject* e = CSuperCollection::GetObjectByHandleWithRefNoLocks(map);
    // Once the search has finished, the map object can be taken exclusively, so nothing is left
    // held on it.
    EXPECT_TRUE(CanTakeWithin(*dynamic_cast<CPKCSObject*>(e), true, kLong));
    ExpectClean();
}

class AccessTest : public TokenTest {
protected:
    // A token object made by a search (private ones need the login).
    CK_OBJECT_HANDLE TokenObject(I::ObjectScope_t scope, const std::string& label)
    {
        // ++m_next gives each object its own card id; the search makes the token object and yields
        // its handle.
        token->PutCardObject(Card(F::DataObject, ++m_next, scope, label));
        return FirstFound(T()(CKA_LABEL, B(label)));
    }
    unsigned short LastId() const { return static_cast<unsigned short>(F::DataObject | m_next); }
    // The last token object's card copy, at a new version as another process leaves it.
    TestToken::CardObject Touched()
    {
        TestToken::CardObject c = *token->FindCardObject(LastId());
        // The comma operator bumps the version, then returns the copy; storing it makes the
        // checked read see a change.
        return ++c.version, c;
    }

    // Nothing is held on the object or its collection any more.
    void ExpectFree(CK_OBJECT_HANDLE h, CLockable& collection)
    {
        // Both the collection and the object can be taken exclusively again, so no hold is left.
        EXPECT_TRUE(CanTakeWithin(collection, true, kLong));
        CHandleObject* e = CSuperCollection::GetObjectByHandleWithRefNoLocks(h);
        EXPECT_TRUE(CanTakeWithin(*dynamic_cast<CPKCSObject*>(e), true, kLong));
    }

    unsigned m_next = 0;
};

// The update test and the reread share a transaction unless the reread presents the PIN (a changed private object).
TEST_F(AccessTest, CardChangesAreReread)
{
    // Logged in so the private rows are found and can be reread.
    LogIn();
    // loginFlags lists, for each transaction the checked read begins, whether it presented the
    // PIN: only a changed private object needs a second one that does.
    const struct { const char* name; I::ObjectScope_t scope; bool changed; std::vector<bool> loginFlags; } cases[] = {
        {"public", I::ScopePublic, false, {false}}, {"public changed", I::ScopePublic, true, {false}},
        {"private", I::ScopePrivate, false, {false}}, {"private changed", I::ScopePrivate, true, {false, true}},
    };
    for (const auto& c : cases) {
        const CK_OBJECT_HANDLE h = TokenObject(c.scope, "r" + std::to_string(m_next));
        if (c.changed) token->PutCardObject(Touched());
        // Only the flags of this read are compared, not those of the search that made the object.
        const size_t before = token->BeginLoginFlags().size();
        CPKCSObject::ReleaseObject(CPKCSObject::GetObjectForRead(h, true));
        const std::vector<bool>& flags = token->BeginLoginFlags();
        EXPECT_EQ(c.loginFlags, std::vector<bool>(flags.begin() + before, flags.end())) << c.name;
    }
    // A card change is reread at the next checked read; an object gone from the card is invalid, a search remakes it.
    const CK_OBJECT_HANDLE h = TokenObject(I::ScopePublic, "v1");
    TestToken::CardObject changed = Touched();
    changed.attributes[CKA_LABEL] = B("v2");
    token->PutCardObject(changed);
    // An unchecked read still shows the loaded label.
    EXPECT_EQ("v1", LabelOf(h));  // read without the check
    EXPECT_EQ(B("v2"), ValueOf(CObjectHold::ForRead(h, true)->GetAttribute(CKA_LABEL)));
    // Forget removes the card copy, so the next checked read finds the object gone.
    token->Forget(LastId());
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CObjectHold::ForRead(h, true); }));
    // The card copy comes back, and a search makes a fresh object for it.
    token->PutCardObject(changed);
    EXPECT_EQ(Labels{"v2"}, Search(T()(CKA_LABEL, B("v2"))));
    // The old object was invalid: the search dropped it, its handle is gone.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CObjectHold::ForRead(h, false); }));
    ExpectClean();
}

// Whatever fails in a token object's check: an invalid handle (or expired PIN), transactions ended, nothing held.
TEST_F(AccessTest, FailedCheckGivesEverythingBack)
{
    // seen is what the caller gets: most failures become an invalid handle, while an expired PIN
    // passes through unchanged.
    const struct { const char* name; Fail fail; CK_RV code, seen; } cases[] = {
        {"update test fails", Fail::UpdateTest, CKR_DEVICE_ERROR, CKR_OBJECT_HANDLE_INVALID},
        {"refresh fails", Fail::ObjectRefresh, CKR_DEVICE_ERROR, CKR_OBJECT_HANDLE_INVALID},
        {"begin fails", Fail::BeginTransaction, CKR_DEVICE_ERROR, CKR_OBJECT_HANDLE_INVALID},
        {"begin: PIN changed", Fail::BeginTransaction, CKR_QOR_PIN_HAS_CHANGED, CKR_OBJECT_HANDLE_INVALID},
        {"refresh: PIN expired", Fail::ObjectRefresh, CKR_PIN_EXPIRED, CKR_PIN_EXPIRED},
        {"begin: PIN expired", Fail::BeginTransaction, CKR_PIN_EXPIRED, CKR_PIN_EXPIRED},
    };
    const CK_OBJECT_HANDLE h = TokenObject(I::ScopePublic, "f");
    for (const auto& c : cases) {
        // Each failure is tried for reading, an operation and an update, each with its matching
        // release.
        for (int kind = 0; kind < 3; ++kind) {
            token->FailNext(c.fail, c.code);
            const CK_RV rv = CodeOf([&] {
                if (kind == 0)
                    CPKCSObject::ReleaseObject(CPKCSObject::GetObjectForRead(h, true));
                else if (kind == 1)
                    CPKCSObject::ReleaseObjectAfterOperation(CPKCSObject::GetObjectForOperation(h));
                else
                    CPKCSObject::ReleaseObjectAfterUpdate(CPKCSObject::GetObjectForUpdate(h));
            });
            // Clears a failure that this kind of access never reached, so it cannot fire in a
            // later row.
            token->FailNext(Fail::kCount);
            // Only reading runs the update test.
            EXPECT_EQ(kind > 0 && c.fail == Fail::UpdateTest ? CKR_OK : c.seen, rv) << c.name << ", kind " << kind;
            ExpectTransactionsPaired();
        }
    }
    ExpectFree(h, token->ObjectCollection());
}

// A token object without its token: the failure gives back hold and collection reference, so a destroy never waits.
TEST_F(AccessTest, TokenObjectWithoutTokenGivesHoldsBack)
{
    // A handle collection that belongs to no token, registered so its handles can be looked up.
    CHandleCollection orphans;
    CSuperCollection::AddHandleCollection(orphans);
    CK_OBJECT_HANDLE h;
    {
        CExclusiveLocker hold(orphans);
        // A token object made with no token.
        h = orphans.AddHandleElementNoLock(std::make_unique<CDataPKCSObject>(true, nullptr));
    }
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CPKCSObject::GetObjectForRead(h, true); }));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CPKCSObject::GetObjectForOperation(h); }));
    ExpectFree(h, orphans);
    // Released after an operation without a token: refused, holds given back.
    CPKCSObject* o = CPKCSObject::GetObjectForRead(h, false);
    // Takes the exclusive hold an operation would leave and drops the read hold, so the release
    // below runs on what an operation hands back.
    o->GetExclusive();
    o->Release();
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CPKCSObject::ReleaseObjectAfterOperation(o); }));
    ExpectFree(h, orphans);
    // Unregistered before the local collection goes out of scope.
    CSuperCollection::RemoveHandleCollection(orphans);
}

// Readers share an object, an operation excludes them; only a token object's operation keeps a card transaction.
TEST_F(AccessTest, OperationKeepsTransactionAndExcludesReaders)
{
    const CK_OBJECT_HANDLE s = AddSessionObject(Cls(CKO_DATA));
    // Two reads of a session object give the same object.
    EXPECT_EQ(CObjectHold::ForRead(s).get(), CObjectHold::ForRead(s).get());
    // The temporary operation hold lives to the end of this statement, so a shared take cannot
    // succeed during it.
    EXPECT_FALSE(CanTakeWithin(*CObjectHold::ForOperation(s), false, kShort));
    // The left-behind take attempt finishes, and a session object began no card transaction.
    EXPECT_TRUE(LeftBehindTakersFinish(kLong) && token->BeginCalls() == 0);
    ExpectFree(s, session->ObjectCollection());
    const CK_OBJECT_HANDLE h = TokenObject(I::ScopePublic, "op");
    CPKCSObject* o = CPKCSObject::GetObjectForOperation(h);
    // A token object's operation keeps one card transaction open and excludes shared takes.
    EXPECT_TRUE(token->OpenTransactions() == 1 && !CanTakeWithin(*o, false, kShort));
    // A reader started while the operation is held stays blocked.
    auto reader = std::async(std::launch::async, [&] { CObjectHold::ForRead(h, false); });
    EXPECT_EQ(std::future_status::timeout, reader.wait_for(kShort));
    // Releasing the operation ends the transaction and lets the reader through.
    CPKCSObject::ReleaseObjectAfterOperation(o);
    EXPECT_TRUE(reader.wait_for(kLong) == std::future_status::ready && LeftBehindTakersFinish(kLong));
    ExpectClean();
}

// Two threads read one object; a third destroys it, waiting for both; then the handle is invalid.
TEST_F(AccessTest, TwoReadersAndADestroyer)
{
    const CK_OBJECT_HANDLE h = TokenObject(I::ScopePublic, "shared");
    std::promise<void> held[2], letGo[2];
    auto read = [&](int i) {
        // Each reader keeps its hold until it is told to let go.
        CObjectHold o = CObjectHold::ForRead(h, true);
        held[i].set_value();
        letGo[i].get_future().wait();
    };
    std::thread first(read, 0), second(read, 1);
    // Both readers hold the object before the destroyer starts.
    for (auto& p : held) ASSERT_EQ(std::future_status::ready, p.get_future().wait_for(kLong));
    // The destroyer holds the collection exclusively while removing, and cannot finish while
    // either reader holds the object.
    auto destroyer = std::async(std::launch::async, [&] {
        CExclusiveLocker hold(token->ObjectCollection());
        token->ObjectCollection().RemoveAndDeleteElementNoLock(h);
    });
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(kShort));
    letGo[0].set_value();
    // One reader still holds the object, so the destroyer keeps waiting.
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(kShort));
    letGo[1].set_value();
    EXPECT_EQ(std::future_status::ready, destroyer.wait_for(kLong));
    first.join();
    second.join();
    // After the destroy the handle is invalid.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CObjectHold::ForRead(h, true); }));
    ExpectClean();
}

}  // namespace
}  // namespace objtest
