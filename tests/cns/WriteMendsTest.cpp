// Mends of the write operations; the token's template helpers.
#include "CnsObjects.h"
#include "WriteKit.h"

#include "tests/support/TimeLimit.h"
#include "token/MapFile.h"

namespace CnsTest {
namespace {

// An EC public key written to the card, then relabelled, is read back by a second token; both the
// label and CKA_EC_PARAMS must survive, which they only do if the rewrite keeps the key type EC.
TEST(WriteMends, EcKeyLabelChangeKeepsItsKeyType)
{
    WriteKit w;
    std::unique_ptr<CPKCSObject> key = NewObjectOfType(IFileSystem::PublicKeyObject, true, w.token.get(), CKK_EC);
    ASSERT_NE(nullptr, key);
    TestSupport::SetULongAttr(*key, CKA_KEY_TYPE, CKK_EC);
    const Bytes params{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    TestSupport::SetAttr(*key, CKA_EC_PARAMS, params);
    TestSupport::SetAttr(*key, CKA_LABEL, BytesOf("ec"));
    const BaseObjectId id(0x0150, IObjectId::ScopePublic, "");
    // Puts the key on the card in its own transaction, so the relabel that follows is an update of
    // an existing record.
    ASSERT_EQ(CKR_OK, InTransaction(*w.token, [&] { WriteObject(*w.token, *key, CKO_PUBLIC_KEY, id, 1); }));
    ASSERT_EQ(CKR_OK, Relabel(*key, "elliptic curve key"));
    // The second token reads from the card, not from the first token's objects in memory.
    auto other = w.Next();
    // Loading with CKK_EC builds the object as an EC key, so its params are parsed.
    auto read = Load(*other.token, IFileSystem::PublicKeyObject, IObjectId::ScopePublic, CKK_EC);
    ASSERT_EQ(1u, read.size());
    EXPECT_EQ("elliptic curve key", TextOf(*read[0], CKA_LABEL));
    EXPECT_EQ(params, ValueOf(*read[0], CKA_EC_PARAMS));
}

// UpdateAttribute must refuse a label record whose image offset lies outside the object's image,
// and then write nothing to the card.
TEST(WriteMends, RecordOutsideTheImageIsNotWritten)
{
    WriteKit w;
    std::unique_ptr<CPKCSObject> object;
    ASSERT_EQ(CKR_OK, w.Create(DataTemplate("label", 1), object));
    CAttribute* label = object->GetAttribute(CKA_LABEL);
    struct Row { CK_ULONG offset; CK_RV expected; };
    // Kept so the last row restores the real offset and shows that the same call writes once when
    // the offset is valid.
    const CK_ULONG good = label->GetImageOffset();
    for (const Row& row : {Row{60000, CKR_GENERAL_ERROR}, Row{0, CKR_GENERAL_ERROR}, Row{good, CKR_OK}}) {
        label->SetImageOffset(row.offset);
        // Reset per row, so the sum below counts only this row's updates.
        w.card.resetCounters();
        EXPECT_EQ(row.expected, InTransaction(*w.token, [&] {
            w.token->UpdateAttribute(object.get(), label, 5, false, false);
        })) << row.offset;
        unsigned updates = 0;
        // Summed over every file: one update for the good offset, zero for 60000 and 0.
        for (const auto& entry : w.card.fileCounters())
            updates += entry.second.update;
        EXPECT_EQ(row.expected == CKR_OK ? 1u : 0u, updates) << row.offset;
    }
}

// Else, with the login state of an invalidated token, the entry would live in memory only.
TEST(WriteMends, ContainerMapIsWrittenWhoeverIsLoggedIn)
{
    // Same write done once as user and once after dropping to nobody; both must reach the card.
    for (bool loggedIn : {true, false}) {
        WriteKit w;
        std::unique_ptr<CPKCSObject> map;
        // An empty data object labelled cmapfile serves as the container map object.
        ASSERT_EQ(CKR_OK, w.Create(DataTemplate("cmapfile", 0), map));
        CK_ATTRIBUTE name{CKA_ID, const_cast<char*>("container"), 9};
        ObjectFactory factory;
        EXPECT_EQ(CKR_OK, InTransaction(*w.token, [&] {
            w.token->GetMapFile()->InsertPrivateKey(&name, true, 1024, 0, false);
            // The insert is only in memory until UpdateMapFileObject writes it.
            EXPECT_TRUE(w.token->GetMapFile()->Changed());
            if (!loggedIn)
                w.token->SetLogin(IToken::kLoginNobody);
            w.token->UpdateMapFileObject(map.get(), factory, 7, false);
            // Emptied in memory, so the check below can only see what reached the card.
            w.token->GetMapFile()->ClearContents();
        }));
        auto other = w.Next();
        auto found = Load(*other.token, IFileSystem::DataObject, IObjectId::ScopePublic);
        ASSERT_EQ(1u, found.size());
        // 90 bytes is the expected value after the one insert, under either login.
        EXPECT_EQ(90u, ValueOf(*found[0], CKA_VALUE).size()) << (loggedIn ? "user" : "nobody");
    }
}

// A map of no whole number of records fails each write and is given back.
TEST(WriteMends, MalformedContainerMapIsGivenBack)
{
    WriteKit w;
    std::unique_ptr<CPKCSObject> made;
    // 50 bytes of 0x01 as the map value.
    ASSERT_EQ(CKR_OK, w.Create(DataTemplate("cmapfile", 50, 0x01), made));
    // Registered in the object collection so the map can be passed by handle.
    const CK_OBJECT_HANDLE map = w.token->ObjectCollection().AddHandleElementNoLock(std::move(made));
    ASSERT_NE(0u, map);
    const std::pair<const char*, Way> rows[] = {{"create", Way::Data}, {"generate", Way::GeneratedPair}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        Objects objects;
        // The pair gets CKA_ID "id" so it is a container needing a map entry; the data object gets
        // none.
        const MakeOptions o{"made", row.second == Way::GeneratedPair ? "id" : "", false, map};
        EXPECT_EQ(CKR_FUNCTION_FAILED, Make(w, row.second, objects, o));
        // Held again at once: the failed call kept neither lock nor reference.
        ASSERT_TRUE(TestSupport::FinishesWithin(std::chrono::seconds(10), [&] {
            IPKCSObject* again = w.token->GetObjectForUpdate(map);
            w.token->ReleaseObjectAfterUpdate(again);
        }));
    }
    // Destroying the token must not block on a lock or reference left by the failed calls.
    EXPECT_TRUE(TestSupport::FinishesWithin(std::chrono::seconds(10), [&] { w.token.reset(); }));
}

// Matching treats a 4-byte and an 8-byte CKA_CLASS of the same value as equal and a null,
// zero-length value as matching anything; byte values must agree in both length and content.
TEST(WriteTemplate, MatchingComparesULongsByTheirLow32Bits)
{
    const CK_ULONG eight = CKO_CERTIFICATE;
    const std::uint32_t four = CKO_CERTIFICATE, other = CKO_DATA;
    const CK_ATTRIBUTE a8{CKA_CLASS, const_cast<CK_ULONG*>(&eight), 8};
    const CK_ATTRIBUTE b4{CKA_CLASS, const_cast<std::uint32_t*>(&four), 4};
    const CK_ATTRIBUTE c4{CKA_CLASS, const_cast<std::uint32_t*>(&other), 4};
    const CK_ATTRIBUTE empty{CKA_CLASS, nullptr, 0};
    const CK_ATTRIBUTE label1{CKA_LABEL, const_cast<char*>("abc"), 3};
    const CK_ATTRIBUTE label2{CKA_LABEL, const_cast<char*>("abd"), 3};
    const CK_ATTRIBUTE label3{CKA_LABEL, const_cast<char*>("ab"), 2};
    struct Row { const CK_ATTRIBUTE* a; const CK_ATTRIBUTE* b; bool match; };
    const Row rows[] = {{&a8, &b4, true},      {&a8, &c4, false},         {&a8, &empty, true},
                        {&label1, &a8, false}, {&label1, &label1, true}, {&label1, &label2, false},
                        {&label1, &label3, false}};
    for (const Row& r : rows)
        EXPECT_EQ(r.match, CBaseToken::Matching(*r.a, *r.b)) << &r - rows;
    const CK_ATTRIBUTE t[] = {label1, a8, label2};
    // The first attribute of the type is returned, although label2 also has CKA_LABEL.
    EXPECT_EQ(&t[0], CBaseToken::FindAttributeInTemplate(t, 3, CKA_LABEL));
    EXPECT_EQ(&t[1], CBaseToken::FindAttributeInTemplate(t, 3, CKA_CLASS));
    EXPECT_EQ(nullptr, CBaseToken::FindAttributeInTemplate(t, 3, CKA_ID));
    // A null template gives null rather than a crash.
    EXPECT_EQ(nullptr, CBaseToken::FindAttributeInTemplate(nullptr, 3, CKA_ID));
}

TEST(WriteTemplate, LoginNeededToFindByFileName)
{
    WriteKit w;
    struct Row { std::string name; bool login; };
    // In these rows, the kxc, ksc, ksp and kxp names and exactly cmapfile need no login; kss, kxs,
    // a cut-down cmapfil, bare ksc, a 17-character name and anything else do.
    const Row rows[] = {{"kxc01", false},          {"ksc00", false},           {"ksp03", false},
                        {"kxp1f", false},          {"kss01", true},            {"kxs02", true},
                        {"cmapfile", false},       {"cmapfil", true},          {"ksc", true},
                        {std::string(17, 'k'), true}, {"something", true}};
    for (const Row& r : rows) {
        CK_ATTRIBUTE a{CKA_QOR_FILE_NAME, const_cast<char*>(r.name.data()), static_cast<CK_ULONG>(r.name.size())};
        EXPECT_EQ(r.login, w.token->IsLoginRequiredInFindByFilename(&a)) << r.name;
    }
    // A missing attribute counts as needing login.
    EXPECT_TRUE(w.token->IsLoginRequiredInFindByFilename(nullptr));
    EXPECT_FALSE(w.token->IsLoginRequiredInGetObjectIds(IFileSystem::PrivateKeyObject, 1));
}

}  // namespace
}  // namespace CnsTest
