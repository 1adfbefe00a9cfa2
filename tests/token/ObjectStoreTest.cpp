// The object store: objects loaded lazily and taken by handle; ids reserved; the admin files' listings, rebuilt
// from the shared directory blocks and rescanned only when behind; DS entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/QorVendor.h"
#include "tests/support/Fields.h"
#include "tests/support/TokenDouble.h"
#include "token/KeyPairAdminFiles.h"
#include "token/MapFile.h"

namespace TestSupport {
namespace {

constexpr auto kCert = IFileSystem::X509CertificateObject, kData = IFileSystem::DataObject;
constexpr auto kPublic = IObjectId::ScopePublic, kPrivate = IObjectId::ScopePrivate;
using IdNames = std::vector<std::pair<unsigned short, std::string>>;

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const char* v) { return {t, const_cast<char*>(v), CK_ULONG(std::strlen(v))}; }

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
        if (id == nullptr) return 0;
        const BaseObjectId& base = dynamic_cast<const BaseObjectId&>(*id);
        if (createFile)
            token.Api().CreateBinary(*std::unique_ptr<IFID>(token.GetFIDFromObjectId(base)), 16,
                                     CEFAccessCondition(CnsLayout::EFAccess(2)));
        return base.GetId();
    }
    unsigned long Counter() { unsigned long v = 0; return kit.token->ReadCacheCounter(v, true), v; }
    unsigned long Advanced(unsigned long v, int times)
    {
        while (times-- > 0) kit.token->IncrementCacheCounter(v);
        return v;
    }
    // The ids a scan of the public directory lists, and their file names.
    IdNames Listed(IFileSystem::ObjectType_t type)
    {
        std::vector<IObjectId*> ids;
        kit.token->GetObjectIds(type, ids, kPublic);
        IdNames out;
        for (IObjectId* id : ids) {
            std::unique_ptr<BaseObjectId> base(static_cast<BaseObjectId*>(id));
            out.emplace_back(base->GetId(), base->GetFileName());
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
    CK_OBJECT_HANDLE Add(std::unique_ptr<CPKCSObject> o)
    {
        CExclusiveLocker hold(kit.token->ObjectCollection());
        return kit.token->ObjectCollection().AddHandleElementNoLock(std::move(o));
    }
    TokenKit kit{TokenKit::UserVerified()};
};
using IdAllocation = ObjectStore;
using LoadedObjects = ObjectStore;

// Loaded lazily; an update check records the advanced counter as the object's own, so nothing is read again.
TEST_F(LoadedObjects, ObjectIsMarkedAndReadOnFirstCheck)
{
    kit.card.resetCounters();
    auto lazy = Lazy(0x0643, "lazy");
    EXPECT_FALSE(lazy->AttribInited());
    EXPECT_EQ(0u, kit.Reads(kPublic, 0x0643));
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
    kit.token->CheckAndUpdateObjectFromToken(lazy.get(), false);
    EXPECT_EQ(Text("lazy"), ValueOf(*lazy, CKA_LABEL));
    EXPECT_EQ(Fields(true, false), Fields(lazy->IsValid(), kit.token->ShouldObjectBeUpdatedFromToken(lazy.get())));
    const unsigned long moved = Advanced(Counter(), 1);
    kit.token->WriteCacheCounter(moved);
    kit.card.resetCounters();
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
    kit.token->CheckAndUpdateObjectFromToken(lazy.get(), true);
    EXPECT_EQ(Fields(true, 1), Fields(lazy->IsValid(), kit.Reads(kPublic, 0x0643)));
    EXPECT_EQ(Advanced(moved, 1), Counter());
    EXPECT_EQ(Counter(), dynamic_cast<BaseObjectVersionData*>(lazy->GetVersionData())->GetUpdateCacheCounter());
    kit.card.resetCounters();
    EXPECT_FALSE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
    EXPECT_EQ(0u, kit.Reads(kPublic, 0x0643));
}

TEST_F(LoadedObjects, HandlesOfOneIdOnly)
{
    BaseObjectId id(0x0645, kPublic, ""), otherId(0x0646, kPublic, "");
    auto add = [&](BaseObjectId& which, IFileSystem::ObjectType_t type) {
        auto object = NewObject(type, kit.token.get());
        IPKCSObject* raw = object.get();
        kit.token->InitializeObject(raw, type, which, nullptr, false);
        return Add(std::move(object)), raw;
    };
    IPKCSObject* first = add(id, kData);
    add(id, kData)->SetValid(false), add(otherId, kData), add(id, kCert);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{first->GetHandle()}, kit.token->GetObjects(kData, id));
}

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
    EXPECT_EQ(Fields(CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID),
              Fields(CodeOf([&] { kit.token->GetObjectForUpdate(handle); }),
                     CodeOf([&] { kit.token->GetObjectForUpdate(handle + 1); })));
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
        ASSERT_TRUE(id >= 0x0440 && id <= 0x047F) << "reservation " << i << std::hex << ": " << id;
        ids.insert(id);
    }
    EXPECT_EQ(64u, ids.size());
    // Positions 128 and above would give ids that are not their position.
    EXPECT_EQ(0u, Reserve(kCert, kPublic, nullptr, false));
}

TEST_F(IdAllocation, LastDataPositionIsTheMapObjects)
{
    for (int i = 0; i < 63; ++i)
        ASSERT_NE(0u, Reserve(kData, kPublic, nullptr, false)) << i;
    EXPECT_EQ(0u, Reserve(kData, kPublic, nullptr, false));
    const CK_ATTRIBUTE name = Attr(CKA_QOR_FILE_NAME, "cmapfile"), other = Attr(CKA_QOR_FILE_NAME, "cmapfilf");
    EXPECT_EQ(0u, Reserve(kData, IObjectId::ScopeVeltra, nullptr, false, &other));
    EXPECT_EQ(0x867Fu, Reserve(kData, IObjectId::ScopeVeltra, nullptr, false, &name));
    EXPECT_EQ(0u, Reserve(kData, IObjectId::ScopeVeltra, nullptr, false, &name));
}

TEST_F(IdAllocation, KeysAndCertificatesAreNumberedByTheContainerMap)
{
    const CK_ATTRIBUTE name = Attr(CKA_ID, "container-1");
    EXPECT_EQ(0x0220u, Reserve(IFileSystem::PrivateKeyObject, kPrivate, &name));  // first container, signature half
    EXPECT_EQ(0x0420u, Reserve(kCert, kPublic, &name));
    EXPECT_EQ((IdNames{{0x0420, "ksc00"}}), Listed(kCert));
    // A certificate of the private scope has no map number.
    EXPECT_EQ(0x0440u, Reserve(kCert, kPrivate, &name));
}

// Thirty numbered containers taken, the wanted name in record 30: the key gets an index id, the record stays.
TEST_F(IdAllocation, ContainerBeyondTwentyNineIsNeverUsed)
{
    CMapFile& map = *kit.token->GetMapFile();
    for (int i = 0; i < 30; ++i) {
        const std::string n = "n" + std::to_string(i);
        const CK_ATTRIBUTE a = Attr(CKA_ID, n.c_str());
        map.InsertPrivateKey(&a, false, 1024, 0, false);
    }
    std::uint32_t size = 30 * 90;
    Bytes image(31 * 90);
    map.GetData(image.data(), &size);
    std::memcpy(image.data() + 30 * 90, image.data(), 90);  // record 30: container "n0" again
    map.SetData(image.data(), static_cast<std::uint32_t>(image.size()));
    const CK_ATTRIBUTE name = Attr(CKA_ID, "n0");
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
    EXPECT_EQ((IdNames{{second, ""}}), Listed(kData));
    EXPECT_EQ(first, Reserve(kData, kPublic));
    std::vector<IObjectId*> none;  // scope 5: none such
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { kit.token->GetObjectIds(kData, none, 5); }));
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
        EXPECT_TRUE(ids.insert(id | (scope == kPrivate ? 0x10000u : 0u)).second) << std::hex << id << " twice";
    }
}

// A key pair: the public key an index id, the private key its container's number; both advance the counter.
TEST_F(IdAllocation, KeyPairReservesBothHalves)
{
    CKeyPairAdminFiles pair(kit.token->Admin(IFileSystem::PrivateKeyObject),
                            kit.token->Admin(IFileSystem::PublicKeyObject));
    const CK_ATTRIBUTE name = Attr(CKA_ID, "pair-1");
    BaseObjectId publicId(0, kPublic, ""), privateId(0, kPrivate, "");
    const unsigned long before = Counter();
    unsigned long counter = 0;
    pair.BeginCreateNoLocks(kPublic, publicId, kPrivate, privateId, &name, nullptr, true, 2048, counter);
    // The private key in the exchange half of the first container.
    EXPECT_EQ(Fields(0x0140, 0x0200, Advanced(before, 2)), Fields(publicId.GetId(), privateId.GetId(), counter));
    EXPECT_EQ("kxs0", privateId.GetFileName());
}

// An exchange certificate file already on the card sends the next certificate to the signature half.
TEST_F(IdAllocation, CertificateHalfFollowsTheFilesOnTheCard)
{
    CMapFile& map = *kit.token->GetMapFile();
    const CK_ATTRIBUTE name = Attr(CKA_ID, "both-halves");
    map.InsertPrivateKey(&name, true, 1024, 0, false), map.InsertPrivateKey(&name, false, 1024, 0, false);
    EXPECT_EQ(0x0400u, map.InsertCertificate(&name, nullptr, false, false));
    kit.PutFile(kPublic, 0x0400, Bytes(16, 0));
    EXPECT_EQ(0x0420u, map.InsertCertificate(&name, nullptr, false, false));
    kit.PutFile(kPublic, 0x0420, Bytes(16, 0));
    EXPECT_THROW(map.InsertCertificate(&name, nullptr, false, false), storage::CMapFile::ckeObjectNotAddedToMapFile);
}

constexpr int kProtected = 3;
using ObjectType = IFileSystem::ObjectType_t;
using Scope = IObjectId::ObjectScope_t;
using IdList = std::vector<unsigned short>;

// Counter reads answered from the token's own mirror.
struct AdminKit : TokenKit {
    AdminKit() { token->SetUseMemory(true), SetCounter(7); }
    void SetCounter(unsigned long c) { token->SetCounterMirror(c, true); }
    CAdminFile& certs() { return token->Admin(IFileSystem::X509CertificateObject); }
    CAdminFile& keys() { return token->Admin(IFileSystem::PrivateKeyObject); }
    static IdList Ids(std::vector<IObjectId*> list)
    {
        IdList out;
        for (IObjectId* id : list) out.push_back(dynamic_cast<BaseObjectId*>(id)->GetId()), delete id;
        return std::sort(out.begin(), out.end()), out;
    }
    IdList PublicCerts() { return Ids(certs().GetIdListNoLocks(IObjectId::ScopePublic, false)); }
};

TEST(AdminFile, RescanDropsEntriesWhoseFileIsGone)
{
    AdminKit kit;
    kit.PutFile(kPublic, 0x0441, Bytes(8, 0)), kit.PutFile(kPublic, 0x0442, Bytes(8, 0));
    kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic);
    EXPECT_EQ((IdList{0x0441, 0x0442}), kit.PublicCerts());
    kit.RemoveFile(kPublic, 0x0442);  // another process deleted it and advanced the counter
    kit.SetCounter(8);
    kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic);
    EXPECT_EQ(nullptr, kit.certs().GetFileContents(IObjectId::ScopePublic)->ids[0x42]);
    EXPECT_EQ((IdList{0x0441}), kit.PublicCerts());
}

// One rescan of the card serves every token of the shared area.
TEST(AdminFile, ListRebuiltFromASharedBlockAlreadyCurrentWithoutRescan)
{
    AdminKit kit;
    kit.PutFile(kPublic, 0x0441, Bytes(8, 0));
    kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic);
    EXPECT_LT(0u, kit.Scans());
    EXPECT_EQ(7u, kit.certs().GetPublicCacheCounter());
    kit.RemoveFile(kPublic, 0x0441), kit.PutFile(kPublic, 0x0443, Bytes(8, 0));
    auto other = kit.SecondToken(), fresh = kit.SecondToken();
    for (TokenDouble* t : {other.token.get(), fresh.token.get()}) t->SetUseMemory(true), t->SetCounterMirror(8, true);
    other->Admin(IFileSystem::X509CertificateObject).ReadFileContentsNoLocks(IObjectId::ScopePublic);
    kit.card.clearCommandLog();
    kit.SetCounter(8);
    kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic);
    EXPECT_EQ(8u, kit.certs().GetPublicCacheCounter());
    EXPECT_EQ((IdList{0x0443}), kit.PublicCerts());
    kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic);  // unchanged counter
    CAdminFile& freshCerts = fresh->Admin(IFileSystem::X509CertificateObject);
    EXPECT_EQ((IdList{0x0443}), AdminKit::Ids(freshCerts.GetIdListNoLocks(IObjectId::ScopePublic, false)));
    EXPECT_EQ(0u, kit.Scans());
}

TEST(AdminFile, ARescanFillsEveryTypeOfTheDirectory)
{
    AdminKit kit;
    kit.PutFile(kPrivate, 0x0441, Bytes(8, 0)), kit.PutFile(kPrivate, 0x0601, Bytes(8, 0));
    kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePrivate);
    const CSharedMemoryForDF& df = kit.token->Shared().Area()->m_private;
    EXPECT_EQ(0x0601, df[IFileSystem::DataObject].m_ids[1].m_fid);
    for (IFileSystem::ObjectType_t type : CBaseToken::kAdminOrder)
        EXPECT_EQ(Fields(1, 7), Fields(df[type].m_initedFromCard, df[type].m_cacheCounter)) << type;
    // Another card in the reader since: the device is gone.
    kit.slot.Segment().SetPCSCInfo(0x05000002), kit.slot.SetVersion(0x00000001);
    EXPECT_EQ(CKR_DEVICE_REMOVED, CodeOf([&] { kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic); }));
    kit.slot.SetVersion(0x7F000002);  // only the low 24 bits count
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic); }));
}

// Public 0x?41, protected 0x8?42, private 0x?43 of every type; each type's listing by scope.
TEST(AdminFile, ProtectedIdsByTypeAndScope)
{
    constexpr auto kKey = IFileSystem::PrivateKeyObject;
    constexpr auto kAll = IObjectId::ScopeAll, kProt = IObjectId::ScopeVeltra;
    const struct { const char* name; ObjectType type; Scope scope; IdList ids; } rows[] = {
        {"PrivateKeysPrivate", kKey, kPrivate, {0x0243, 0x8242}}, {"PrivateKeysPublic", kKey, kPublic, {0x0241}},
        {"PrivateKeysAll", kKey, kAll, {0x0241, 0x0243, 0x8242}}, {"PrivateKeysProtected", kKey, kProt, {0x8242}},
        {"CertificatesPublic", kCert, kPublic, {0x0441, 0x8442}},
        {"CertificatesPrivate", kCert, kPrivate, {0x0443, 0x8442}},
        {"DataPrivate", kData, kPrivate, {0x0643}}, {"DataPublic", kData, kPublic, {0x0641}},
        {"DataAll", kData, kAll, {0x0641, 0x0643}}, {"DataProtected", kData, kProt, {0x8642}}};
    AdminKit kit;
    for (unsigned short cls : {0x0200, 0x0400, 0x0600})
        kit.PutFile(kPublic, cls | 0x41, Bytes(8, 0)), kit.PutFile(kProtected, 0x8000 | cls | 0x42, Bytes(8, 0)),
            kit.PutFile(kPrivate, cls | 0x43, Bytes(8, 0));
    for (const auto& r : rows)
        EXPECT_EQ(r.ids, AdminKit::Ids(kit.token->Admin(r.type).GetIdListNoLocks(r.scope, false))) << r.name;
}

// Only certificate file names are looked up on the card; index and file identifier give ids of the right kind.
TEST(AdminFile, IdsFromIndexFileIdentifierAndCertificateName)
{
    const struct { const char* name; ObjectType type; unsigned index; Scope scope; unsigned short id; } rows[] = {
        {"ProtectedCertificate", kCert, 0x45, IObjectId::ScopeVeltra, 0x8445},
        {"PublicCertificate", kCert, 0x45, kPublic, 0x0445},
        {"PrivateKey", IFileSystem::PrivateKeyObject, 0x7F, kPrivate, 0x027F},
        {"DsSecretKey", IFileSystem::SecretKeyObject, 0x40, IObjectId::ScopeDS, 0x0340}};
    AdminKit kit;
    kit.PutFile(kPublic, 0x0421, Bytes(8, 0)), kit.PutFile(kPublic, 0x0402, Bytes(8, 0));  // named ksc01, kxc02
    EXPECT_TRUE(kit.certs().GetCertIdListNoLocks("kss01").empty() && kit.certs().GetCertIdListNoLocks("").empty());
    EXPECT_EQ(0u, kit.Scans());
    EXPECT_EQ((IdList{0x0402}), AdminKit::Ids(kit.certs().GetCertIdListNoLocks("kxc02")));
    EXPECT_TRUE(kit.certs().GetCertIdListNoLocks("ksc0").empty());
    for (const auto& r : rows) {
        CAdminFile& admin = kit.token->Admin(r.type);
        std::unique_ptr<IObjectId> id(admin.ObjectIdFromIndex(r.index, r.scope));
        const BaseObjectId& base = dynamic_cast<const BaseObjectId&>(*id);
        EXPECT_EQ(Fields(r.id, r.scope, r.index), Fields(base.GetId(), base.GetType(), admin.ObjectIdToIndex(base)))
            << r.name;
    }
    std::unique_ptr<IObjectId> id(kit.keys().ObjectIdFromFID(ShortFID(0x0225), kPrivate, "kss", "%s%02x"));
    EXPECT_EQ("kss05", dynamic_cast<BaseObjectId&>(*id).GetFileName());
    EXPECT_EQ(CKR_GENERAL_ERROR,
              CodeOf([&] { delete kit.keys().ObjectIdFromFID(BSOFID(0x10), IObjectId::ScopePrivate, "kss", "%s%x"); }));
}

// A cut or unreadable DS map never fails the listing; only the private keys' admin file names its entries.
TEST(DsEntries, ATenByteMapGivesThreeEntriesTheLastOneInvalid)
{
    AdminKit kit;
    CardSim::CardFile* file = kit.RoleFile(15);
    file->content.clear();
    kit.card.injectFault(CardSim::Fault::statusWord(0x6A82, 0xB0));
    kit.SetCounter(3);
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.keys().ReadDSExistanceMapNoLocks(true); }));
    EXPECT_EQ(0, kit.keys().GetDSExistMapSize());
    file->content = {0, 0x41, 0x01, 1, 0, 0x42, 0x02, 1, 0, 0x43}, file->size = file->content.size();
    kit.SetCounter(4);
    kit.keys().ReadDSExistanceMapNoLocks(false);
    ASSERT_EQ(3, kit.keys().GetDSExistMapSize());
    CDsData* e = kit.keys().GetDSExistMapContents();
    EXPECT_EQ("kss1", e[0].GetId()->GetFileName());
    EXPECT_EQ(Fields(0x41, IObjectId::ScopeDS, true, true, 0x43, false),
              Fields(e[0].GetId()->GetId(), e[0].GetId()->GetType(), e[0].IsValid(), e[1].IsValid(),
                     e[2].GetId()->GetId(), e[2].IsValid()));
    EXPECT_EQ((IdList{0x41, 0x42}), AdminKit::Ids(kit.keys().GetIdListNoLocks(IObjectId::ScopeDS, true)));
    CAdminFile& pub = kit.token->Admin(IFileSystem::PublicKeyObject);
    pub.ReadDSExistanceMapNoLocks(true);
    EXPECT_EQ("", pub.GetDSExistMapContents()[0].GetId()->GetFileName());
}

}  // namespace
}  // namespace TestSupport
