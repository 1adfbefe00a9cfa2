// The object store: objects loaded lazily, checked against the card's counter, taken by handle; ids reserved.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/QorVendor.h"
#include "tests/support/TokenDouble.h"
#include "token/KeyPairAdminFiles.h"
#include "token/MapFile.h"

namespace TestSupport {
namespace {

constexpr auto kCert = IFileSystem::X509CertificateObject, kData = IFileSystem::DataObject;
constexpr auto kPublic = IObjectId::ScopePublic, kPrivate = IObjectId::ScopePrivate;

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const std::string& value)
{
    return {type, const_cast<char*>(value.data()), static_cast<CK_ULONG>(value.size())};
}

class ObjectStore : public ::testing::Test {
protected:
    // Reserves an id (on the kit's token unless told) and makes its file, as object creation does; 0 when refused.
    unsigned short Reserve(IFileSystem::ObjectType_t type, IObjectId::ObjectScope_t scope,
                           const CK_ATTRIBUTE* first = nullptr, bool createFile = true,
                           const CK_ATTRIBUTE* name = nullptr, TokenDouble* on = nullptr)
    {
        TokenDouble& token = on != nullptr ? *on : *kit.token;
        unsigned long counter = 0;
        IObjectId* id = token.Admin(type).BeginCreateNoLocks(scope, first, name, false, 1024, counter, false);
        if (id == nullptr)
            return 0;
        const BaseObjectId& base = dynamic_cast<const BaseObjectId&>(*id);
        if (createFile) {
            std::unique_ptr<IFID> file(token.GetFIDFromObjectId(base));
            token.Api().CreateBinary(*file, 16, CEFAccessCondition(CnsLayout::EFAccess(2)));
        }
        return base.GetId();
    }
    unsigned long Counter()
    {
        unsigned long value = 0;
        kit.token->ReadCacheCounter(value, true);
        return value;
    }
    unsigned long Advanced(unsigned long value, int times)
    {
        while (times-- > 0)
            kit.token->IncrementCacheCounter(value);
        return value;
    }
    // The ids a scan of the public directory lists, and their file names.
    std::vector<std::pair<unsigned short, std::string>> Listed(IFileSystem::ObjectType_t type)
    {
        std::vector<IObjectId*> ids;
        kit.token->GetObjectIds(type, ids, kPublic);
        std::vector<std::pair<unsigned short, std::string>> out;
        for (IObjectId* id : ids) {
            out.emplace_back(static_cast<BaseObjectId*>(id)->GetId(), static_cast<BaseObjectId*>(id)->GetFileName());
            delete id;
        }
        return out;
    }
    // A public data object's image on the card, and an object for it not read yet.
    std::unique_ptr<CPKCSObject> Lazy(unsigned short fid, const char* label)
    {
        auto original = NewObject(kData, kit.token.get());
        SetAttr(*original, CKA_LABEL, Text(label));
        kit.PutFile(kPublic, fid, ImageOf(*kit.token, *original, fid));
        auto object = NewObject(kData, kit.token.get());
        BaseObjectId id(fid, kPublic, "");
        kit.token->InitializeObject(object.get(), kData, id, nullptr, false);
        return object;
    }
    CK_OBJECT_HANDLE Add(std::unique_ptr<CPKCSObject> object)
    {
        CExclusiveLocker hold(kit.token->ObjectCollection());
        return kit.token->ObjectCollection().AddHandleElementNoLock(std::move(object));
    }

    TokenKit kit{TokenKit::UserVerified()};
};
using IdAllocation = ObjectStore;
using LoadedObjects = ObjectStore;

// Read on its first check and once more after another change on the card; a check asked to update advances the
// counter and records it as the object's own, so the next check reads nothing.
TEST_F(LoadedObjects, ObjectIsMarkedAndReadOnFirstCheck)
{
    kit.card.resetCounters();
    auto lazy = Lazy(0x0643, "lazy");
    EXPECT_FALSE(lazy->AttribInited());
    EXPECT_EQ(0u, kit.Reads(kPublic, 0x0643));
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
    kit.token->CheckAndUpdateObjectFromToken(lazy.get(), false);
    EXPECT_TRUE(lazy->IsValid());
    EXPECT_EQ(Text("lazy"), ValueOf(*lazy, CKA_LABEL));
    EXPECT_FALSE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
    const unsigned long moved = Advanced(Counter(), 1);
    kit.token->WriteCacheCounter(moved);
    kit.card.resetCounters();
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
    kit.token->CheckAndUpdateObjectFromToken(lazy.get(), true);
    EXPECT_TRUE(lazy->IsValid());
    EXPECT_EQ(1u, kit.Reads(kPublic, 0x0643));
    EXPECT_EQ(Advanced(moved, 1), Counter());
    EXPECT_EQ(Counter(), dynamic_cast<BaseObjectVersionData*>(lazy->GetVersionData())->GetUpdateCacheCounter());
    kit.card.resetCounters();
    EXPECT_FALSE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
    EXPECT_EQ(0u, kit.Reads(kPublic, 0x0643));
}

// The handles of the live objects made for one card id: other ids and types, and invalid objects, left out.
TEST_F(LoadedObjects, HandlesOfOneIdOnly)
{
    BaseObjectId id(0x0645, kPublic, "");
    BaseObjectId otherId(0x0646, kPublic, "");
    auto add = [&](BaseObjectId& which, IFileSystem::ObjectType_t type) {
        auto object = NewObject(type, kit.token.get());
        kit.token->InitializeObject(object.get(), type, which, nullptr, false);
        IPKCSObject* raw = object.get();
        Add(std::move(object));
        return raw;
    };
    IPKCSObject* first = add(id, kData);
    add(id, kData)->SetValid(false);
    add(otherId, kData);
    add(id, kCert);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{first->GetHandle()}, kit.token->GetObjects(kData, id));
}

// Taken by handle for an update, checked against the card; a stale or unknown handle gives everything back.
TEST_F(LoadedObjects, TakenForUpdateByHandle)
{
    auto object = Lazy(0x0648, "by handle");
    IPKCSObject* raw = object.get();
    const CK_OBJECT_HANDLE handle = Add(std::move(object));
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

TEST_F(IdAllocation, IndexIdsOnlyFrom64To127)
{
    std::set<unsigned short> ids;
    for (int i = 0; i < 64; ++i) {
        const unsigned short id = Reserve(kCert, kPublic, nullptr, false);
        ASSERT_NE(0u, id) << "reservation " << i;
        EXPECT_EQ(0x0400u, id & 0xFF00u);
        EXPECT_GE(id & 0xFFu, 64u);
        EXPECT_LE(id & 0xFFu, 127u);
        ids.insert(id);
    }
    EXPECT_EQ(64u, ids.size());
    // Positions 128 and above would give ids that are not their position.
    EXPECT_EQ(0u, Reserve(kCert, kPublic, nullptr, false));
}

// The last data-object position is the container map object's, taken once.
TEST_F(IdAllocation, LastDataPositionIsTheMapObjects)
{
    for (int i = 0; i < 63; ++i)
        ASSERT_NE(0u, Reserve(kData, kPublic, nullptr, false)) << i;
    EXPECT_EQ(0u, Reserve(kData, kPublic, nullptr, false));
    const CK_ATTRIBUTE name{CKA_QOR_FILE_NAME, const_cast<char*>("cmapfile"), 8};
    const CK_ATTRIBUTE other{CKA_QOR_FILE_NAME, const_cast<char*>("cmapfilf"), 8};
    EXPECT_EQ(0u, Reserve(kData, IObjectId::ScopeVeltra, nullptr, false, &other));
    EXPECT_EQ(0x867Fu, Reserve(kData, IObjectId::ScopeVeltra, nullptr, false, &name));
    EXPECT_EQ(0u, Reserve(kData, IObjectId::ScopeVeltra, nullptr, false, &name));
}

TEST_F(IdAllocation, KeysAndCertificatesAreNumberedByTheContainerMap)
{
    const std::string container = "container-1";
    const CK_ATTRIBUTE name = Attr(CKA_ID, container);
    EXPECT_EQ(0x0220u, Reserve(IFileSystem::PrivateKeyObject, kPrivate, &name));  // first container, signature half
    EXPECT_EQ(0x0420u, Reserve(kCert, kPublic, &name));
    EXPECT_EQ((std::vector<std::pair<unsigned short, std::string>>{{0x0420, "ksc00"}}), Listed(kCert));
    // A certificate of the private scope has no map number.
    EXPECT_EQ(0x0440u, Reserve(kCert, kPrivate, &name));
}

// Thirty numbered containers taken, the wanted name in record 30: the key gets an index id, the record stays.
TEST_F(IdAllocation, ContainerBeyondTwentyNineIsNeverUsed)
{
    CMapFile& map = *kit.token->GetMapFile();
    for (int i = 0; i < 30; ++i) {
        const std::string n = "n" + std::to_string(i);
        const CK_ATTRIBUTE a = Attr(CKA_ID, n);
        map.InsertPrivateKey(&a, false, 1024, 0, false);
    }
    std::uint32_t size = 30 * 90;
    Bytes image(31 * 90);
    map.GetData(image.data(), &size);
    std::memcpy(image.data() + 30 * 90, image.data(), 90);  // record 30: container "n0" again
    map.SetData(image.data(), static_cast<std::uint32_t>(image.size()));
    const std::string far = "n0";
    const CK_ATTRIBUTE name = Attr(CKA_ID, far);
    EXPECT_EQ(0x0240u, Reserve(IFileSystem::PrivateKeyObject, kPrivate, &name));
    Bytes after(31 * 90);
    size = static_cast<std::uint32_t>(after.size());
    map.GetData(after.data(), &size);
    EXPECT_EQ(image, after);
}

TEST_F(IdAllocation, ReleasedPositionIsReusedAndLeavesTheDirectory)
{
    const unsigned long before = Counter();
    const unsigned short first = Reserve(kData, kPublic);
    EXPECT_EQ(Advanced(before, 1), Counter());  // each reservation advances the card's counter
    const unsigned short second = Reserve(kData, kPublic);
    EXPECT_NE(first, second);
    BaseObjectId id(first, kPublic, "");
    unsigned long counter = 0;
    kit.token->Admin(kData).BeginRemoveNoLocks(kPublic, nullptr, id, counter);
    kit.token->Api().DeleteFile(FidInCNSPathDFFID(CnsLayout::ScopeDir(2), first));
    const auto listed = Listed(kData);
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ(second, listed[0].first);
    EXPECT_EQ(first, Reserve(kData, kPublic));
    std::vector<IObjectId*> none;
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { kit.token->GetObjectIds(kData, none, 5); }));  // no such scope
    EXPECT_TRUE(none.empty());
}

// Two tokens of one card and shared area (two processes of a reader), in turn.
TEST_F(IdAllocation, TwoTokensNeverCollide)
{
    auto other = kit.SecondToken();
    std::set<unsigned> ids;
    for (int i = 0; i < 20; ++i) {
        const IObjectId::ObjectScope_t scope = i % 3 ? kPublic : kPrivate;
        const unsigned short id = Reserve(kData, scope, nullptr, true, nullptr, i % 2 ? other.token.get() : nullptr);
        ASSERT_NE(0u, id);
        EXPECT_TRUE(ids.insert(id | (scope == kPrivate ? 0x10000u : 0u)).second)
            << "id 0x" << std::hex << id << " handed out twice";
    }
}

// A key pair: the public key an index id, the private key its container's number; both advance the counter.
TEST_F(IdAllocation, KeyPairReservesBothHalves)
{
    CKeyPairAdminFiles pair(kit.token->Admin(IFileSystem::PrivateKeyObject),
                            kit.token->Admin(IFileSystem::PublicKeyObject));
    const std::string container = "pair-1";
    const CK_ATTRIBUTE name = Attr(CKA_ID, container);
    BaseObjectId publicId(0, kPublic, ""), privateId(0, kPrivate, "");
    const unsigned long before = Counter();
    unsigned long counter = 0;
    pair.BeginCreateNoLocks(kPublic, publicId, kPrivate, privateId, &name, nullptr, true, 2048, counter);
    EXPECT_EQ(0x0140u, publicId.GetId());
    EXPECT_EQ(0x0200u, privateId.GetId());  // exchange half of the first container
    EXPECT_EQ("kxs0", privateId.GetFileName());
    EXPECT_EQ(Advanced(before, 2), counter);
}

// An exchange certificate file already on the card sends the next certificate to the signature half.
TEST_F(IdAllocation, CertificateHalfFollowsTheFilesOnTheCard)
{
    CMapFile& map = *kit.token->GetMapFile();
    const std::string container = "both-halves";
    const CK_ATTRIBUTE name = Attr(CKA_ID, container);
    map.InsertPrivateKey(&name, true, 1024, 0, false);
    map.InsertPrivateKey(&name, false, 1024, 0, false);
    EXPECT_EQ(0x0400u, map.InsertCertificate(&name, nullptr, false, false));
    kit.PutFile(kPublic, 0x0400, Bytes(16, 0));
    EXPECT_EQ(0x0420u, map.InsertCertificate(&name, nullptr, false, false));
    kit.PutFile(kPublic, 0x0420, Bytes(16, 0));
    EXPECT_THROW(map.InsertCertificate(&name, nullptr, false, false), storage::CMapFile::ckeObjectNotAddedToMapFile);
}

}  // namespace
}  // namespace TestSupport
