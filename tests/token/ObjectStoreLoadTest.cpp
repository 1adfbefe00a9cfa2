// Loading objects from known object images on the card: every class, the
// version data from the file's end, the directory scan, a private key
// completed from its card key; objects checked, listed and taken by handle.
#include <gtest/gtest.h>

#include "tests/support/RowName.h"
#include "tests/support/TokenDouble.h"
#include "token/storage/ObjectImage.h"

namespace TestSupport {
namespace {

struct LoadCase {
    const char* name;
    IFileSystem::ObjectType_t type;
    CK_OBJECT_CLASS cls;
    IObjectId::ObjectScope_t scope;
    unsigned short id;
    CK_ULONG keyType;
};

class LoadTest : public ::testing::TestWithParam<LoadCase> {
protected:
    TokenKit kit{TokenKit::UserVerified()};
};

// An object of the case's class with a few attributes of known value.
std::unique_ptr<CPKCSObject> Sample(TokenDouble& token, const LoadCase& c)
{
    auto object = NewObject(c.type, &token, c.keyType);
    SetULongAttr(*object, CKA_CLASS, c.cls);
    if (object->GetAttribute(CKA_KEY_TYPE) != nullptr)
        SetULongAttr(*object, CKA_KEY_TYPE, c.keyType);
    SetAttr(*object, CKA_TOKEN, Bytes{CK_TRUE});
    SetAttr(*object, CKA_PRIVATE, Bytes{CK_BBOOL(c.scope == IObjectId::ScopePrivate ? CK_TRUE : CK_FALSE)});
    SetAttr(*object, CKA_LABEL, Text(std::string("label of ") + c.name));
    if (object->GetAttribute(CKA_ID) != nullptr)
        SetAttr(*object, CKA_ID, Bytes{0xA1, 0xB2, static_cast<unsigned char>(c.id)});
    if (c.type == IFileSystem::DataObject || c.type == IFileSystem::X509CertificateObject)
        SetAttr(*object, CKA_VALUE, Bytes(300, static_cast<unsigned char>(c.id)));
    if (c.type == IFileSystem::PublicKeyObject)
        SetAttr(*object, CKA_MODULUS, Bytes(128, 0xC3));
    object->SetVersionData(new BaseObjectVersionData(0x00020003, 0, false));
    return object;
}

TEST_P(LoadTest, EveryClassComesBackFromItsImage)
{
    const LoadCase& c = GetParam();
    auto original = Sample(*kit.token, c);
    // A private key's card key, where the token looks for it.
    ShortFID wef(c.id);
    std::unique_ptr<IFID> keyFile(
        kit.token->GetFIDFromObjectId(BaseObjectId(c.id, c.scope, ""), kit.token->WEF2IEF(wef), true));
    if (c.type == IFileSystem::PrivateKeyObject) {
        const CnsLayout::Path dir = CnsLayout::ScopeDir(1);
        kit.token->Api().GenerateRSAKeyPair(BSOInCNSPathDFFID(dir, 0x61), *keyFile, 128,
                                            nullptr, 0, nullptr, 0, nullptr, nullptr);
    }
    kit.PutFile(c.scope, c.id, ImageOf(*kit.token, *original, c.id));

    auto loaded = NewObject(c.type, kit.token.get(), c.keyType);
    BaseObjectId id(c.id, c.scope, "");
    kit.token->InitializeObject(loaded.get(), c.type, id, nullptr, true);

    EXPECT_TRUE(loaded->AttribInited());
    EXPECT_TRUE(loaded->IsToken());
    EXPECT_EQ(c.type, loaded->TokenType());
    ASSERT_NE(nullptr, loaded->TokenId());
    EXPECT_TRUE(loaded->TokenId()->Equal(id));
    for (CK_ATTRIBUTE_TYPE t : {CKA_CLASS, CKA_LABEL, CKA_ID, CKA_VALUE, CKA_KEY_TYPE, CKA_TOKEN, CKA_PRIVATE}) {
        if (original->GetAttribute(t) == nullptr)
            continue;
        if (t == CKA_VALUE && c.type == IFileSystem::SecretKeyObject)
            continue;  // the key value is not kept in the image
        EXPECT_EQ(ValueOf(*original, t), ValueOf(*loaded, t)) << c.name << " attribute 0x" << std::hex << t;
    }
    const auto* version = dynamic_cast<const BaseObjectVersionData*>(loaded->GetVersionData());
    ASSERT_NE(nullptr, version);
    EXPECT_TRUE(version->IsCacheCounterInFile());  // the file ends right after the counter
    EXPECT_EQ(0x00020003u, version->GetCacheCounter());
    if (c.type == IFileSystem::PrivateKeyObject) {
        const auto* key = kit.card.state().find(CnsLayout::ScopeDir(1))->object(keyFile->Id());
        ASSERT_NE(nullptr, key);
        EXPECT_EQ(key->value, ValueOf(*loaded, CKA_MODULUS));  // from the card key, not the image
    }

    // The directory scan lists the object in its scope.
    std::vector<IObjectId*> ids;
    kit.token->GetObjectIds(c.type, ids, c.scope);
    bool listed = false;
    for (IObjectId* listedId : ids) {
        listed = listed || static_cast<BaseObjectId*>(listedId)->GetId() == c.id;
        delete listedId;
    }
    EXPECT_TRUE(listed);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, LoadTest,
    ::testing::Values(
        LoadCase{"Data", IFileSystem::DataObject, CKO_DATA, IObjectId::ScopePublic, 0x0641, 0},
        LoadCase{"Certificate", IFileSystem::X509CertificateObject, CKO_CERTIFICATE, IObjectId::ScopePublic, 0x0441, 0},
        LoadCase{"PublicKey", IFileSystem::PublicKeyObject, CKO_PUBLIC_KEY, IObjectId::ScopePublic, 0x0141, CKK_RSA},
        LoadCase{"PrivateKey", IFileSystem::PrivateKeyObject, CKO_PRIVATE_KEY, IObjectId::ScopePrivate, 0x0241, CKK_RSA},
        LoadCase{"SecretKey", IFileSystem::SecretKeyObject, CKO_SECRET_KEY, IObjectId::ScopePrivate, 0x0341, CKK_DES3},
        LoadCase{"PrivateData", IFileSystem::DataObject, CKO_DATA, IObjectId::ScopePrivate, 0x0642, 0}),
    RowName());

// A data object's image put on the card, and a new object for it, not read yet.
std::unique_ptr<CPKCSObject> Lazy(TokenKit& kit, unsigned short fid, const char* label)
{
    auto original = NewObject(IFileSystem::DataObject, kit.token.get());
    SetAttr(*original, CKA_LABEL, Text(label));
    kit.PutFile(IObjectId::ScopePublic, fid, ImageOf(*kit.token, *original, fid));
    auto object = NewObject(IFileSystem::DataObject, kit.token.get());
    BaseObjectId id(fid, IObjectId::ScopePublic, "");
    kit.token->InitializeObject(object.get(), IFileSystem::DataObject, id, nullptr, false);
    return object;
}

TEST(LoadLazy, ObjectIsMarkedAndReadOnFirstCheck)
{
    TokenKit kit{TokenKit::UserVerified()};
    kit.card.resetCounters();
    auto lazy = Lazy(kit, 0x0643, "lazy");
    EXPECT_FALSE(lazy->AttribInited());
    EXPECT_EQ(0u, kit.Reads(IObjectId::ScopePublic, 0x0643));
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
    kit.token->CheckAndUpdateObjectFromToken(lazy.get(), false);
    EXPECT_TRUE(lazy->IsValid());
    EXPECT_EQ(Text("lazy"), ValueOf(*lazy, CKA_LABEL));
    EXPECT_FALSE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
    // Something else changed on the card: the object is read once more,
    // stays valid and takes the new counter as its own.
    unsigned long moved = 0;
    kit.token->ReadCacheCounter(moved, false);
    kit.token->IncrementCacheCounter(moved);
    kit.token->WriteCacheCounter(moved);
    kit.card.resetCounters();
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
    kit.token->CheckAndUpdateObjectFromToken(lazy.get(), false);
    EXPECT_TRUE(lazy->IsValid());
    EXPECT_EQ(1u, kit.Reads(IObjectId::ScopePublic, 0x0643));
    EXPECT_EQ(moved, dynamic_cast<BaseObjectVersionData*>(lazy->GetVersionData())->GetUpdateCacheCounter());
    EXPECT_FALSE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
}

TEST(LoadScope, UnknownScopeIsAGeneralError)
{
    TokenKit kit{TokenKit::UserVerified()};
    std::vector<IObjectId*> ids;
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { kit.token->GetObjectIds(IFileSystem::DataObject, ids, 5); }));
    EXPECT_TRUE(ids.empty());
}

// The handles of the live objects made for one card id: objects of another
// id or type, and invalid ones, are left out.
TEST(LoadedObjects, HandlesOfOneIdOnly)
{
    TokenKit kit{TokenKit::UserVerified()};
    BaseObjectId id(0x0645, IObjectId::ScopePublic, "");
    BaseObjectId otherId(0x0646, IObjectId::ScopePublic, "");
    auto add = [&](BaseObjectId& which, IFileSystem::ObjectType_t type) {
        auto object = NewObject(type, kit.token.get());
        kit.token->InitializeObject(object.get(), type, which, nullptr, false);
        CExclusiveLocker hold(kit.token->ObjectCollection());
        IPKCSObject* raw = object.get();
        kit.token->ObjectCollection().AddHandleElementNoLock(std::move(object));
        return raw;
    };
    IPKCSObject* first = add(id, IFileSystem::DataObject);
    IPKCSObject* second = add(id, IFileSystem::DataObject);
    add(otherId, IFileSystem::DataObject);
    add(id, IFileSystem::X509CertificateObject);
    second->SetValid(false);
    const std::vector<CK_OBJECT_HANDLE> handles = kit.token->GetObjects(IFileSystem::DataObject, id);
    ASSERT_EQ(1u, handles.size());
    EXPECT_EQ(first->GetHandle(), handles[0]);
}

// Asked to, a check advances the card's counter and records it as the
// object's own, so the next check does not read the object again.
TEST(LoadedObjects, CheckWithUpdateAdvancesTheCounter)
{
    TokenKit kit{TokenKit::UserVerified()};
    auto object = Lazy(kit, 0x0647, "counted");
    unsigned long before = 0;
    kit.token->ReadCacheCounter(before, true);
    kit.token->CheckAndUpdateObjectFromToken(object.get(), true);
    unsigned long after = 0;
    kit.token->ReadCacheCounter(after, true);
    unsigned long expected = before;
    kit.token->IncrementCacheCounter(expected);
    EXPECT_EQ(expected, after);
    EXPECT_EQ(after, dynamic_cast<BaseObjectVersionData*>(object->GetVersionData())->GetUpdateCacheCounter());
    kit.card.resetCounters();
    EXPECT_FALSE(kit.token->ShouldObjectBeUpdatedFromToken(object.get()));
    EXPECT_EQ(0u, kit.Reads(IObjectId::ScopePublic, 0x0647));
}

// Taking an object by handle for an update: checked against the card and
// held exclusively; a stale or unknown handle gives everything back and
// answers CKR_OBJECT_HANDLE_INVALID.
TEST(LoadedObjects, TakenForUpdateByHandle)
{
    TokenKit kit{TokenKit::UserVerified()};
    auto object = Lazy(kit, 0x0648, "by handle");
    IPKCSObject* raw = object.get();
    CK_OBJECT_HANDLE handle = 0;
    {
        CExclusiveLocker hold(kit.token->ObjectCollection());
        handle = kit.token->ObjectCollection().AddHandleElementNoLock(std::move(object));
    }
    IPKCSObject* taken = kit.token->GetObjectForUpdate(handle);
    ASSERT_EQ(raw, taken);
    EXPECT_EQ(Text("by handle"), ValueOf(*taken, CKA_LABEL));  // loaded by the check
    kit.token->ReleaseObjectAfterUpdate(taken);

    raw->SetValid(false);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Rv([&] { kit.token->GetObjectForUpdate(handle); }));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Rv([&] { kit.token->GetObjectForUpdate(handle + 1); }));
    // Nothing stayed held: the collection can still be taken exclusively.
    raw->SetValid(true);
    taken = kit.token->GetObjectForUpdateNoLockOnCollection(handle);
    kit.token->ReleaseObjectAfterUpdateNoLockOnCollection(taken);
    CExclusiveLocker hold(kit.token->ObjectCollection());
    kit.token->ObjectCollection().RemoveAndDeleteElementNoLock(handle);
}

}  // namespace
}  // namespace TestSupport
