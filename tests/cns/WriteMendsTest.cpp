// Sound behaviour where the plain reading of the write operations would
// fail: an EC key's label change, a record offset outside the image, the
// container map written back with nobody logged in.
#include "WriteKit.h"

#include "cns/layout/CnsLayout.h"
#include "token/MapFile.h"
#include "tests/support/TimeLimit.h"

namespace CnsTest {
namespace {

constexpr unsigned short kEcKeyFid = 0x0150;

TEST(WriteMends, EcKeyLabelChangeKeepsItsKeyType)
{
    WriteKit w;
    std::unique_ptr<CPKCSObject> key = NewObjectOfType(IFileSystem::PublicKeyObject, true, w.token.get(), CKK_EC);
    ASSERT_NE(nullptr, key);
    const CK_ULONG ec = CKK_EC;
    key->GetAttribute(CKA_KEY_TYPE)->SetValue(&ec, sizeof ec);
    const Bytes params{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    key->GetAttribute(CKA_EC_PARAMS)->SetValue(params.data(), params.size());
    key->GetAttribute(CKA_LABEL)->SetValue("ec", 2);
    const BaseObjectId id(kEcKeyFid, IObjectId::ScopePublic, "");
    {
        CTokenTransaction transaction(*w.token, nullptr, true);
        key->SetTokenId(*new BaseObjectId(id));
        key->SetTokenType(IFileSystem::PublicKeyObject);
        key->SetVersionData(new BaseObjectVersionData(1, 1, true));
        std::unique_ptr<IFID> file(w.token->GetFIDFromObjectId(id));
        w.token->CreateWEFObject(*file, key.get(), false, false);
        transaction.End();
    }
    CK_ATTRIBUTE label{CKA_LABEL, const_cast<char*>("elliptic curve key"), 18};
    ASSERT_EQ(CKR_OK, Rv([&] { key->SetAttributes(0, &label, 1); }));

    TokenOnCard other(w.kit.card, w.kit.slot);
    std::unique_ptr<CPKCSObject> read = NewObjectOfType(IFileSystem::PublicKeyObject, true, other.token.get(), CKK_EC);
    CTokenTransaction transaction(*other.token, nullptr, true);
    BaseObjectId readId(id);
    other.token->InitializeObject(read.get(), IFileSystem::PublicKeyObject, readId, nullptr, true);
    transaction.End();
    EXPECT_EQ(BytesOf("elliptic curve key"), ValueOf(*read, CKA_LABEL));
    EXPECT_EQ(params, ValueOf(*read, CKA_EC_PARAMS));
}

TEST(WriteMends, RecordOutsideTheImageIsNotWritten)
{
    WriteKit w;
    Template t;
    t.ULong(CKA_CLASS, CKO_DATA).Text(CKA_VALUE, "v").Text(CKA_LABEL, "label").Bool(CKA_PRIVATE, false);
    std::unique_ptr<CPKCSObject> object;
    ASSERT_EQ(CKR_OK, w.Create(t, object));
    CAttribute* label = object->GetAttribute(CKA_LABEL);
    struct Row {
        CK_ULONG offset;
        CK_RV expected;
    };
    const CK_ULONG good = label->GetImageOffset();
    for (const Row& row : {Row{60000, CKR_GENERAL_ERROR}, Row{0, CKR_GENERAL_ERROR}, Row{good, CKR_OK}}) {
        label->SetImageOffset(row.offset);
        w.kit.card.resetCounters();
        CTokenTransaction transaction(*w.token, nullptr, true);
        EXPECT_EQ(row.expected, Rv([&] { w.token->UpdateAttribute(object.get(), label, 5, false, false); }))
            << row.offset;
        transaction.End();
        unsigned updates = 0;
        for (const auto& entry : w.kit.card.fileCounters())
            updates += entry.second.update;
        EXPECT_EQ(row.expected == CKR_OK ? 1u : 0u, updates) << row.offset;
    }
}

// The container map object is rewritten whoever is logged in; with the
// login state of an invalidated token the new entry would otherwise live
// in memory only.
TEST(WriteMends, ContainerMapIsWrittenWhoeverIsLoggedIn)
{
    for (bool loggedIn : {true, false}) {
        WriteKit w;
        Template t;
        t.ULong(CKA_CLASS, CKO_DATA).Add(CKA_VALUE, Bytes{}).Text(CKA_LABEL, "cmapfile").Bool(CKA_PRIVATE, false);
        std::unique_ptr<CPKCSObject> map;
        ASSERT_EQ(CKR_OK, w.Create(t, map));
        CK_ATTRIBUTE name{CKA_ID, const_cast<char*>("container"), 9};
        ObjectFactory factory;
        {
            CTokenTransaction transaction(*w.token, nullptr, true);
            w.token->GetMapFile()->InsertPrivateKey(&name, true, 1024, 0, false);
            ASSERT_TRUE(w.token->GetMapFile()->Changed());
            if (!loggedIn)
                w.token->LogOut();
            EXPECT_EQ(CKR_OK, Rv([&] { w.token->UpdateMapFileObject(map.get(), factory, 7, false); }));
            w.token->GetMapFile()->ClearContents();
            transaction.End();
        }
        TokenOnCard other(w.kit.card, w.kit.slot);
        auto found = WriteKit::Load(*other.token, IFileSystem::DataObject, IObjectId::ScopePublic);
        ASSERT_EQ(1u, found.size());
        EXPECT_EQ(90u, ValueOf(*found[0], CKA_VALUE).size()) << (loggedIn ? "user" : "nobody");
    }
}

// A container map object whose value is no whole number of records is
// refused with an error by every write that loads it, and is given back:
// the next hold of it and the token's end do not wait for it.
TEST(WriteMends, MalformedContainerMapIsGivenBack)
{
    WriteKit w;
    Template t;
    t.ULong(CKA_CLASS, CKO_DATA).Add(CKA_VALUE, Bytes(50, 0x01)).Text(CKA_LABEL, "cmapfile").Bool(CKA_PRIVATE, false);
    std::unique_ptr<CPKCSObject> made;
    ASSERT_EQ(CKR_OK, w.Create(t, made));
    const CK_OBJECT_HANDLE map = w.token->ObjectCollection().AddHandleElementNoLock(std::move(made));
    ASSERT_NE(0u, map);

    struct Row {
        const char* name;
        CK_RV (*call)(WriteKit&, CK_OBJECT_HANDLE);
    };
    const Row rows[] = {
        {"create",
         [](WriteKit& k, CK_OBJECT_HANDLE h) {
             Template cert;
             cert.ULong(CKA_CLASS, CKO_DATA).Text(CKA_VALUE, "v").Text(CKA_LABEL, "x").Bool(CKA_PRIVATE, false);
             std::unique_ptr<CPKCSObject> object;
             return k.Create(cert, object, h);
         }},
        {"generate",
         [](WriteKit& k, CK_OBJECT_HANDLE h) {
             Template pub, priv;
             pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).ULong(CKA_MODULUS_BITS, 1024);
             pub.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
             priv.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
             priv.Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, true).Text(CKA_ID, "id");
             CPKCSObject* rawPub = nullptr;
             CPKCSObject* rawPriv = nullptr;
             const CK_RV rv = Rv([&] {
                 CPKCSObject::GenerateKeyPairObjects(k.token.get(), h, &rawPub, &rawPriv, pub.data(), pub.size(),
                                                     priv.data(), priv.size(), CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0);
             });
             delete rawPub;
             delete rawPriv;
             return rv;
         }},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CKR_FUNCTION_FAILED, row.call(w, map)) << row.name;
        // Held again at once: the failed call kept neither lock nor reference.
        ASSERT_TRUE(TestSupport::FinishesWithin(std::chrono::seconds(10), [&] {
            IPKCSObject* again = w.token->GetObjectForUpdate(map);
            w.token->ReleaseObjectAfterUpdate(again);
        })) << row.name;
    }
    EXPECT_TRUE(TestSupport::FinishesWithin(std::chrono::seconds(10), [&] { w.token.reset(); }));
}

}  // namespace
}  // namespace CnsTest
