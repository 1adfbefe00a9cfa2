// The object search: scope by template and login, the token's types, the file-name search, life cycle, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "objects/ObjectClasses.h"
#include "tests/objects/TokenFixture.h"

namespace objtest {
namespace {

using Labels = std::vector<std::string>;

class FinderTest : public TokenTest {
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        token->PutCardObject(Card(IFileSystem::DataObject, 1, IObjectId::ScopePublic, "pubdata"));
        token->PutCardObject(Card(IFileSystem::DataObject, 2, IObjectId::ScopePrivate, "privdata"));
        token->PutCardObject(Card(IFileSystem::DataObject, 3, IObjectId::ScopeVeltra, "prot"));
        token->PutCardObject(Card(IFileSystem::X509CertificateObject, 1, IObjectId::ScopePublic, "cert"));
        token->PutCardObject(Card(IFileSystem::PublicKeyObject, 1, IObjectId::ScopePublic, "pubkey"));
        token->PutCardObject(Card(IFileSystem::PrivateKeyObject, 1, IObjectId::ScopePrivate, "rsakey"));
        TestToken::CardObject ec = Card(IFileSystem::PrivateKeyObject, 2, IObjectId::ScopePrivate, "eckey");
        ec.rsa = false;
        ec.attributes[CKA_KEY_TYPE] = U(CKK_EC);
        token->PutCardObject(ec);
        token->PutCardObject(Card(IFileSystem::PrivateKeyObject, 3, IObjectId::ScopeDS, "dskey"));
        AddSessionObject(T()(CKA_CLASS, U(CKO_DATA))(CKA_LABEL, B("sess")));
    }
};

struct ScopeCase {
    const char* name;
    bool login;
    T (*tmpl)();
    Labels found;
};

const ScopeCase kScopeCases[] = {
    {"public", false, [] { return T(); }, {"pubdata", "prot", "cert", "pubkey", "sess"}},
    {"private refused", false, [] { return T()(CKA_PRIVATE, Bool(true)); }, {}},
    {"DS refused", false, [] { return T()(CKA_ALWAYS_AUTHENTICATE, Bool(true)); }, {}},
    {"not private", false, [] { return T()(CKA_PRIVATE, Bool(false)); }, {"pubdata", "prot", "cert", "pubkey", "sess"}},
    {"session objects", false, [] { return T()(CKA_TOKEN, Bool(false)); }, {"sess"}},
    {"token objects", false, [] { return T()(CKA_TOKEN, Bool(true)); }, {"pubdata", "prot", "cert", "pubkey"}},
    {"token flag 7", false, [] { return T()(CKA_TOKEN, Bytes{7}); }, {}},  // no object holds that value
    {"protected", false, [] { return T()(CKA_QOR_PROTECTED, Bool(true)); }, {"prot"}},
    {"all logged in", true, [] { return T(); },
     {"pubdata", "privdata", "prot", "cert", "pubkey", "rsakey", "eckey", "dskey", "sess"}},
    {"private", true, [] { return T()(CKA_PRIVATE, Bool(true)); }, {"privdata", "rsakey", "eckey"}},
    {"DS key", true, [] { return T()(CKA_ALWAYS_AUTHENTICATE, Bool(true)); }, {"dskey"}},
    {"private keys", true, [] { return T()(CKA_CLASS, U(CKO_PRIVATE_KEY)); }, {"rsakey", "eckey", "dskey"}},
    // Mended: EC keys on the card can be searched for.
    {"EC key", true, [] { return T()(CKA_CLASS, U(CKO_PRIVATE_KEY))(CKA_KEY_TYPE, U(CKK_EC)); }, {"eckey"}},
    {"certificate", true, [] { return T()(CKA_CLASS, U(CKO_CERTIFICATE)); }, {"cert"}},
    {"by label", true, [] { return T()(CKA_LABEL, B("sess")); }, {"sess"}},
};

TEST_F(FinderTest, ScopeTable)
{
    // Each row sets its own login state: run forwards and backwards, so a logged-out row also follows a logged-in one.
    const size_t n = std::size(kScopeCases);
    for (size_t k = 0; k < 2 * n; ++k) {
        const ScopeCase& c = kScopeCases[k < n ? k : 2 * n - 1 - k];
        LogIn(c.login);
        EXPECT_EQ(c.found, Search(c.tmpl())) << c.name;
    }
    ExpectClean();
}

// A certificate template lists only the two certificate types; objects found are made once and kept.
TEST_F(FinderTest, FoundObjectsAreMadeOnceAndKept)
{
    Search(T()(CKA_CLASS, U(CKO_CERTIFICATE)));
    EXPECT_EQ(2u, token->Calls("GetObjectIds"));
    token->ObjectCollection().DeleteAndClear();
    Search(T());
    EXPECT_EQ(4UL, token->ObjectCollection().Size());
    Search(T());
    EXPECT_EQ(4UL, token->ObjectCollection().Size());
    EXPECT_EQ(5u, token->Calls("InitializeObject"));
}

TEST_F(FinderTest, SearchLifeCycle)
{
    CFinder& f = session->Finder();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, CodeOf([&] { f.GetNextObjectHandle(); }));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, CodeOf([&] { f.Finish(); }));
    T first = T()(CKA_TOKEN, Bool(false));
    f.Init(nullptr, 0, first.data(), first.size(), false);
    T second = T();
    EXPECT_EQ(CKR_OPERATION_ACTIVE, CodeOf([&] { f.Init(nullptr, 0, second.data(), second.size(), false); }));
    const CK_OBJECT_HANDLE h = f.GetNextObjectHandle();
    EXPECT_EQ("sess", LabelOf(h));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0UL, f.GetNextObjectHandle());
    f.Finish();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, CodeOf([&] { f.Finish(); }));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { f.Init(nullptr, 0, nullptr, 2, false); }));
    f.Init(nullptr, 0, second.data(), second.size(), false);  // idle again after a refused start
    f.Finish();
    EXPECT_EQ(0UL, CFinder::FindMapFile(*session));
    EXPECT_TRUE(CFinder::ReadMapFile(*session).empty());
}

struct IdFailureCase {
    const char* name;
    Fail fail;
    CK_RV code;
    CK_RV initResult;
};

// Per card id: a failure of making the object drops that id, except the three codes that end the whole search;
// a failure of the listing ends its start. Rows run in turn: the search starts again after any of them.
TEST_F(FinderTest, PerIdFailureTable)
{
    const IdFailureCase cases[] = {
        {"load fails", Fail::ObjectLoad, CKR_DEVICE_ERROR, CKR_OK},
        {"load: PIN expired", Fail::ObjectLoad, CKR_PIN_EXPIRED, CKR_PIN_EXPIRED},
        {"load: PIN changed", Fail::ObjectLoad, CKR_QOR_PIN_HAS_CHANGED, CKR_QOR_PIN_HAS_CHANGED},
        {"load: not logged in", Fail::ObjectLoad, CKR_QOR_USER_NOT_LOGGED_IN_TOKEN, CKR_QOR_USER_NOT_LOGGED_IN_TOKEN},
        {"listing's begin fails", Fail::BeginTransaction, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {"listing fails", Fail::CardRead, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
    };
    for (const IdFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        token->ObjectCollection().DeleteAndClear();
        token->FailNext(c.fail, c.code);
        Labels found;
        const CK_RV rv = CodeOf([&] { found = Search(T()(CKA_CLASS, U(CKO_DATA))); });
        EXPECT_EQ(c.initResult, rv);
        EXPECT_EQ(rv == CKR_OK ? Labels({"prot", "sess"}) : Labels(), found);
        EXPECT_EQ(0, token->OpenTransactions());
        EXPECT_EQ(0u, token->UnpairedEnds());
    }
    EXPECT_EQ(Labels({"pubdata", "prot", "cert", "pubkey", "sess"}), Search(T()));
    ExpectClean();
}

// Mended: an error while reading a live object drops only that handle, even an expired PIN; the id gets a new one.
TEST_F(FinderTest, ErrorOnLiveHandleDropsOnlyThatHandle)
{
    Search(T()(CKA_LABEL, B("pubdata")));
    const CK_ULONG before = token->Calls("InitializeObject");
    token->FailNext(Fail::UpdateTest, CKR_PIN_EXPIRED);
    EXPECT_EQ(Labels{"pubdata"}, Search(T()(CKA_LABEL, B("pubdata"))));
    EXPECT_EQ(before + 1, token->Calls("InitializeObject"));
    ExpectClean();
}

TEST_F(FinderTest, ConcurrentReadersShareOnePosition)
{
    for (int i = 0; i < 200; ++i)
        AddSessionObject(T()(CKA_CLASS, U(CKO_DATA))(CKA_LABEL, B(std::to_string(i))));
    T tmpl = T()(CKA_TOKEN, Bool(false));
    session->Finder().Init(nullptr, 0, tmpl.data(), tmpl.size(), false);
    std::vector<CK_OBJECT_HANDLE> got[2];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] {
            for (CK_OBJECT_HANDLE h; (h = session->Finder().GetNextObjectHandle()) != 0;)
                got[i].push_back(h);
        });
    }
    for (auto& t : readers)
        t.join();
    session->Finder().Finish();
    std::set<CK_OBJECT_HANDLE> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    EXPECT_EQ(201u, got[0].size() + got[1].size());
    EXPECT_EQ(201u, all.size());
}

// --- The file-name search and the container map ------------------------------

class FileNameTest : public FinderTest {
protected:
    void SetUp() override
    {
        FinderTest::SetUp();
        TestToken::CardObject map = Card(IFileSystem::DataObject, 0x7F, IObjectId::ScopePublic, "map");
        map.fileName = "cmapfile";
        map.attributes[CKA_QOR_FILE_NAME] = B("cmapfile");
        map.attributes[CKA_VALUE] = B("MAPDATA");
        token->PutCardObject(map);
        TestToken::CardObject secret = Card(IFileSystem::DataObject, 0x10, IObjectId::ScopePrivate, "secret");
        secret.fileName = "secret";
        token->PutCardObject(secret);
        // A session object with the same file name is never found by name.
        AddSessionObject(T()(CKA_CLASS, U(CKO_DATA))(CKA_QOR_FILE_NAME, B("cmapfile")));
    }
};

// Mended: without a user login the file-name search makes no objects of private ids; the map is found by name only.
TEST_F(FileNameTest, PrivateIdsNeedLogin)
{
    EXPECT_EQ(Labels{"map"}, Search(T()(CKA_QOR_FILE_NAME, B("cmapfile"))));
    EXPECT_EQ(std::vector<unsigned char>(B("MAPDATA")), CFinder::ReadMapFile(*session));
    const unsigned made = token->Calls("InitializeObject");
    EXPECT_EQ(Labels{}, Search(T()(CKA_QOR_FILE_NAME, B("secret"))));
    EXPECT_EQ(made, token->Calls("InitializeObject"));
    LogIn();
    EXPECT_EQ(Labels{"secret"}, Search(T()(CKA_QOR_FILE_NAME, B("secret"))));
    ExpectClean();
}

// Mended: the internal map look-up uses a finder of its own: an open search is neither refused nor ended.
TEST_F(FileNameTest, MapLookUpLeavesOpenSearchAlone)
{
    T tmpl = T()(CKA_TOKEN, Bool(false));
    CFinder& f = session->Finder();
    f.Init(nullptr, 0, tmpl.data(), tmpl.size(), false);
    const CK_OBJECT_HANDLE map = CFinder::FindMapFile(*session);
    EXPECT_EQ("map", LabelOf(map));
    EXPECT_NE(0UL, f.GetNextObjectHandle());
    EXPECT_NE(0UL, f.GetNextObjectHandle());
    EXPECT_EQ(0UL, f.GetNextObjectHandle());
    f.Finish();
}

// Mended: the application's search reads the map first and gives the map object back before it starts.
TEST_F(FileNameTest, InitWithMapFileHoldsNothing)
{
    T tmpl = T()(CKA_LABEL, B("map"));
    session->Finder().InitWithMapFile(tmpl.data(), tmpl.size(), false);
    const CK_OBJECT_HANDLE map = session->Finder().GetNextObjectHandle();
    session->Finder().Finish();
    ASSERT_NE(0UL, map);
    CHandleObject* e = CSuperCollection::GetObjectByHandleWithRefNoLocks(map);
    EXPECT_TRUE(TestSupport::CanTakeWithin(*dynamic_cast<CPKCSObject*>(e), true, std::chrono::seconds(10)));
    ExpectClean();
}

}  // namespace
}  // namespace objtest
