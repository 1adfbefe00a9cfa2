// The object store: lazy loads, handles, id reservation, admin listings, DS entries; corrupt card data, update
// backups, cut rewrites, and two processes sharing one token area and one card image.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "platform/QorVendor.h"
#include "tests/support/Fields.h"
#include "tests/support/Hex.h"
#include "tests/support/RowName.h"
#include "tests/support/TimeLimit.h"
#include "tests/support/TokenDouble.h"
#include "token/KeyPairAdminFiles.h"
#include "token/MapFile.h"
#include "token/storage/BackupFile.h"
#include "token/storage/ByteOrder.h"
#include "token/storage/DsKeyFile.h"
#include "token/storage/SharedLayout.h"

namespace TestSupport {
namespace {

// Short names for the object types and scopes the tests use most.
constexpr auto kCert = IFileSystem::X509CertificateObject, kData = IFileSystem::DataObject;
constexpr auto kPublic = IObjectId::ScopePublic, kPrivate = IObjectId::ScopePrivate;
using IdNames = std::vector<std::pair<unsigned short, std::string>>;

constexpr unsigned short kDataId = 0x0650, kBigId = 0x0660;
// Builds a labelled object on the kit's token and encodes its image for fid, kDataId unless told.
Bytes DataImage(TokenKit& kit, const char* label, size_t valueLength = 10, unsigned short fid = kDataId)
{
    return ImageOf(*kit.token, *LabelledObject(*kit.token, label, valueLength, 7), fid);
}
// The attribute points at v itself, with the length from strlen and the terminator left out, so v
// must outlive it. The const_cast only fits CK_ATTRIBUTE's non-const pointer, and nothing may
// write through it.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const char* v) { return {t, const_cast<char*>(v), CK_ULONG(std::strlen(v))}; }

// Gives each test a fresh user-verified kit and helpers that reserve ids, read the counter, list
// ids and add objects to the token's handle collection.
class ObjectStore : public ::testing::Test {
protected:
    // Reserves an id (on the kit's token unless told) and makes its file, as object creation does; 0 when refused.
    unsigned short Reserve(IFileSystem::ObjectType_t type, IObjectId::ObjectScope_t scope,
                           const CK_ATTRIBUTE* first = nullptr, bool createFile = true,
                           const CK_ATTRIBUTE* name = nullptr, TokenDouble* on = nullptr)
    {
        // A null on means the kit's own token. The two-token test passes the second token here.
        TokenDouble& token = on != nullptr ? *on : *kit.token;
        unsigned long counter = 0;
        // A null id means the reservation was refused. The helper returns 0 then, so callers treat
        // 0 as refusal.
        IObjectId* id = token.Admin(type).BeginCreateNoLocks(scope, first, name, false, 1024, counter, false);
        if (id == nullptr) return 0;
        // dynamic_cast on a reference throws std::bad_cast when the id is not a BaseObjectId.
        const BaseObjectId& base = dynamic_cast<const BaseObjectId&>(*id);
        // The file makes the reservation real on the card, as object creation does. With
        // createFile false, only the admin state holds it.
        if (createFile)
            token.Api().CreateBinary(*std::unique_ptr<IFID>(token.GetFIDFromObjectId(base)), 16,
                                     CEFAccessCondition(CnsLayout::EFAccess(2)));
        return base.GetId();
    }
    // The comma operator returns v after ReadCacheCounter has filled it.
    unsigned long Counter() { unsigned long v = 0; return kit.token->ReadCacheCounter(v, true), v; }
    // Advances a local copy through IncrementCacheCounter n times and writes nothing to the card.
    // Advanced(c, 2) is c after two increments, whatever one increment adds.
    unsigned long Advanced(unsigned long v, int n) { while (n-- > 0) kit.token->IncrementCacheCounter(v); return v; }
    // The ids a scan of the public directory lists, and their file names.
    IdNames Listed(IFileSystem::ObjectType_t type)
    {
        std::vector<IObjectId*> ids;
        kit.token->GetObjectIds(type, ids, kPublic);
        IdNames out;
        for (IObjectId* id : ids) {
            // Each listed id is owned by the caller, so it is wrapped and freed here after its id
            // and file name are copied.
            std::unique_ptr<BaseObjectId> base(static_cast<BaseObjectId*>(id));
            out.emplace_back(base->GetId(), base->GetFileName());
        }
        return out;
    }
    // A public data object's image on the card, and an object for it not read yet.
    std::unique_ptr<CPKCSObject> Lazy(unsigned short fid, const char* label)
    {
        // The image has a zero-length value and is put before the object exists, so the object
        // starts unread.
        kit.PutFile(kPublic, fid, DataImage(kit, label, 0, fid));
        return Loaded(*kit.token, kData, fid, false);
    }
    CK_OBJECT_HANDLE Add(std::unique_ptr<CPKCSObject> o)
    {
        // AddHandleElementNoLock takes no lock of its own, so the exclusive locker holds the
        // collection for it.
        CExclusiveLocker hold(kit.token->ObjectCollection());
        return kit.token->ObjectCollection().AddHandleElementNoLock(std::move(o));
    }
    TokenKit kit{TokenKit::UserVerified()};
};
using IdAllocation = ObjectStore;
using LoadedObjects = ObjectStore;

// Loaded lazily; an update check records the advanced counter as its own (nothing read again) until a change fails.
TEST_F(LoadedObjects, ObjectIsMarkedAndReadOnFirstCheck)
{
    // Counters start from zero, so the read count below covers only what this test causes.
    kit.card.resetCounters();
    auto lazy = Lazy(0x0643, "lazy");
    // Building the object must neither fill its attributes nor read its file.
    EXPECT_EQ(Fields(false, 0), Fields(lazy->AttribInited(), kit.Reads(kPublic, 0x0643)));
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
    kit.token->CheckAndUpdateObjectFromToken(lazy.get(), false);
    EXPECT_EQ(Text("lazy"), ValueOf(*lazy, CKA_LABEL));
    EXPECT_EQ(Fields(true, false), Fields(lazy->IsValid(), kit.token->ShouldObjectBeUpdatedFromToken(lazy.get())));
    // Writing a counter one step ahead acts like another writer changing the card.
    const unsigned long moved = Advanced(Counter(), 1);
    kit.token->WriteCacheCounter(moved);
    kit.card.resetCounters();
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
    // One read of the file, and the card counter then stands one step past moved. The object
    // records that counter as its update counter.
    kit.token->CheckAndUpdateObjectFromToken(lazy.get(), true);
    EXPECT_EQ(Fields(true, 1), Fields(lazy->IsValid(), kit.Reads(kPublic, 0x0643)));
    EXPECT_EQ(Advanced(moved, 1), Counter());
    EXPECT_EQ(Counter(), dynamic_cast<BaseObjectVersionData*>(lazy->GetVersionData())->GetUpdateCacheCounter());
    kit.card.resetCounters();
    // No read happens here: the recorded counter matches the card's.
    EXPECT_FALSE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
    EXPECT_EQ(0u, kit.Reads(kPublic, 0x0643));
    // The first write is refused, so SetAttributes ends with CKR_DEVICE_ERROR and the object needs
    // an update again.
    kit.card.failWrite(1);  // refused: the copy is unloaded, its counter still the card's
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { CK_ATTRIBUTE a = Attr(CKA_LABEL, "x"); lazy->SetAttributes(0, &a, 1); }));
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(lazy.get()));
}

TEST_F(LoadedObjects, HandlesOfOneIdOnly)
{
    BaseObjectId id(0x0645, kPublic, "");
    // Loads an object for fid, adds it to the collection and returns the raw pointer. The comma
    // keeps raw usable after the move.
    auto add = [&](unsigned short fid, IFileSystem::ObjectType_t type) {
        auto object = Loaded(*kit.token, type, fid, false);
        IPKCSObject* raw = object.get();
        return Add(std::move(object)), raw;
    };
    IPKCSObject* first = add(0x0645, kData);
    // Against the first object stand an invalid copy of 0x0645, another file and a certificate of
    // the same id, so only the first may come back.
    add(0x0645, kData)->SetValid(false), add(0x0646, kData), add(0x0645, kCert);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{first->GetHandle()}, kit.token->GetObjects(kData, id));
    auto object = Lazy(0x0648, "by handle");
    IPKCSObject* raw = object.get();
    const CK_OBJECT_HANDLE handle = Add(std::move(object));
    // Taking the object for update runs the check that loads its label.
    IPKCSObject* taken = kit.token->GetObjectForUpdate(handle);
    ASSERT_EQ(raw, taken);
    EXPECT_EQ(Text("by handle"), ValueOf(*taken, CKA_LABEL));  // loaded by the check
    // Once the object is invalid, its handle fails the same way as handle + 1, which names
    // nothing.
    kit.token->ReleaseObjectAfterUpdate(taken), raw->SetValid(false);
    EXPECT_EQ(Fields(CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID),
              Fields(CodeOf([&] { kit.token->GetObjectForUpdate(handle); }),
                     CodeOf([&] { kit.token->GetObjectForUpdate(handle + 1); })));
    raw->SetValid(true);  // nothing stayed held: taken exclusively below
    // The no-lock pair must run cleanly, which shows no lock stayed held from the earlier take.
    kit.token->ReleaseObjectAfterUpdateNoLockOnCollection(kit.token->GetObjectForUpdateNoLockOnCollection(handle));
    CExclusiveLocker hold(kit.token->ObjectCollection());
    // The object is removed and deleted under the exclusive lock.
    kit.token->ObjectCollection().RemoveAndDeleteElementNoLock(handle);
}

TEST_F(IdAllocation, IndexIdsOnlyFrom64To127)
{
    std::set<unsigned short> ids;
    for (int i = 0; i < 64; ++i) {
        const unsigned short id = Reserve(kCert, kPublic, nullptr, false);
        // 0x0440 is 0x0400 | 64 and 0x047F is 0x0400 | 127, so every certificate id sits in index
        // positions 64 to 127.
        ASSERT_TRUE(id >= 0x0440 && id <= 0x047F) << "reservation " << i << std::hex << ": " << id;
        ids.insert(id);
    }
    EXPECT_EQ(64u, ids.size());
    EXPECT_EQ(0u, Reserve(kCert, kPublic, nullptr, false));  // positions 128 and up: ids not their position
    // Data gets 63 ids, one fewer than certificates, as its last position goes to the map objects.
    for (int i = 0; i < 63; ++i) ASSERT_NE(0u, Reserve(kData, kPublic, nullptr, false)) << i;
    EXPECT_EQ(0u, Reserve(kData, kPublic, nullptr, false));  // the last data position is the map objects'
    const CK_ATTRIBUTE name = Attr(CKA_QOR_FILE_NAME, "cmapfile"), other = Attr(CKA_QOR_FILE_NAME, "cmapfilf");
    EXPECT_EQ(0u, Reserve(kData, IObjectId::ScopeVeltra, nullptr, false, &other));
    // Only the exact name cmapfile gets 0x867F. A name one letter off is refused, and the same
    // name is refused a second time.
    EXPECT_EQ(0x867Fu, Reserve(kData, IObjectId::ScopeVeltra, nullptr, false, &name));
    EXPECT_EQ(0u, Reserve(kData, IObjectId::ScopeVeltra, nullptr, false, &name));
}

TEST_F(IdAllocation, KeysAndCertificatesAreNumberedByTheContainerMap)
{
    const CK_ATTRIBUTE name = Attr(CKA_ID, "container-1");
    // The first container's private key gets 0x0220, its certificate 0x0420 named ksc00, and a
    // private certificate falls back to an index id.
    EXPECT_EQ(0x0220u, Reserve(IFileSystem::PrivateKeyObject, kPrivate, &name));  // first container, signature half
    EXPECT_EQ(0x0420u, Reserve(kCert, kPublic, &name));
    EXPECT_EQ((IdNames{{0x0420, "ksc00"}}), Listed(kCert));
    EXPECT_EQ(0x0440u, Reserve(kCert, kPrivate, &name));  // a private certificate has no map number
}

// Thirty numbered containers taken, the wanted name in record 30: the key gets an index id, the record stays.
TEST_F(IdAllocation, ContainerBeyondTwentyNineIsNeverUsed)
{
    CMapFile& map = *kit.token->GetMapFile();
    // Thirty containers n0 to n29 each take a private key entry in the map.
    for (int i = 0; i < 30; ++i) {
        const std::string n = "n" + std::to_string(i);
        const CK_ATTRIBUTE a = Attr(CKA_ID, n.c_str());
        map.InsertPrivateKey(&a, false, 1024, 0, false);
    }
    // The test reads records as 90 bytes each, so 30 records fill 30 * 90 bytes.
    std::uint32_t size = 30 * 90;
    Bytes image(31 * 90);
    map.GetData(image.data(), &size);
    // Record 30 repeats record 0, so n0 now stands in a record past twenty-nine as well.
    std::memcpy(image.data() + 30 * 90, image.data(), 90);  // record 30: container "n0" again
    map.SetData(image.data(), static_cast<std::uint32_t>(image.size()));
    const CK_ATTRIBUTE name = Attr(CKA_ID, "n0");
    // 0x0240 is the key class with index 64, not a container number.
    EXPECT_EQ(0x0240u, Reserve(IFileSystem::PrivateKeyObject, kPrivate, &name));
    Bytes after(31 * 90);
    size = static_cast<std::uint32_t>(after.size()), map.GetData(after.data(), &size);
    // The reservation leaves every map byte as it was, record 30 included.
    EXPECT_EQ(image, after);
}

TEST_F(IdAllocation, ReleasedPositionIsReusedAndLeavesTheDirectory)
{
    const unsigned long before = Counter();
    const unsigned short first = Reserve(kData, kPublic);
    // One reservation moves the card counter one step.
    EXPECT_EQ(Advanced(before, 1), Counter());  // each reservation advances the card's counter
    const unsigned short second = Reserve(kData, kPublic);
    EXPECT_NE(first, second);
    BaseObjectId id(first, kPublic, "");
    unsigned long counter = 0;
    // Releasing the id and deleting its file together free the position.
    kit.token->Admin(kData).BeginRemoveNoLocks(kPublic, nullptr, id, counter);
    kit.token->Api().DeleteFile(FidInCNSPathDFFID(CnsLayout::ScopeDir(2), first));
    // Only the second id is listed, with an empty file name.
    EXPECT_EQ((IdNames{{second, ""}}), Listed(kData));
    // The freed position is the next one handed out.
    EXPECT_EQ(first, Reserve(kData, kPublic));
    std::vector<IObjectId*> none;  // scope 5: none such
    // Scope 5 names no directory, so the listing fails and leaves the vector empty.
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { kit.token->GetObjectIds(kData, none, 5); }));
    EXPECT_TRUE(none.empty());
}

// Two tokens of one card and shared area (two processes of a reader), in turn.
TEST_F(IdAllocation, TwoTokensNeverCollide)
{
    auto other = kit.SecondToken();
    std::set<unsigned> ids;
    for (int i = 0; i < 20; ++i) {
        // i % 3 == 0 picks private, else public. Odd rounds run on the second token, so both
        // tokens reserve in both scopes.
        const IObjectId::ObjectScope_t scope = i % 3 ? kPublic : kPrivate;
        const unsigned short id = Reserve(kData, scope, nullptr, true, nullptr, i % 2 ? other.token.get() : nullptr);
        ASSERT_NE(0u, id);
        // Bit 0x10000 marks private ids, so the same number in two scopes does not count as a
        // clash.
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
    unsigned long before = Counter(), counter = 0;
    // Both halves are reserved in one call, and counter receives the card counter after both.
    pair.BeginCreateNoLocks(kPublic, publicId, kPrivate, privateId, &name, nullptr, true, 2048, counter);
    // The private key in the exchange half of the first container.
    EXPECT_EQ(Fields(0x0140, 0x0200, Advanced(before, 2)), Fields(publicId.GetId(), privateId.GetId(), counter));
    // The file name names the exchange half of container 0.
    EXPECT_EQ("kxs0", privateId.GetFileName());
}

// An exchange certificate file already on the card sends the next certificate to the signature half.
TEST_F(IdAllocation, CertificateHalfFollowsTheFilesOnTheCard)
{
    CMapFile& map = *kit.token->GetMapFile();
    const CK_ATTRIBUTE name = Attr(CKA_ID, "both-halves");
    map.InsertPrivateKey(&name, true, 1024, 0, false), map.InsertPrivateKey(&name, false, 1024, 0, false);
    // The first certificate goes to 0x0400, the exchange half.
    EXPECT_EQ(0x0400u, map.InsertCertificate(&name, nullptr, false, false));
    kit.PutFile(kPublic, 0x0400, Bytes(16, 0));
    // Once 0x0400 exists on the card, the next goes to 0x0420.
    EXPECT_EQ(0x0420u, map.InsertCertificate(&name, nullptr, false, false));
    kit.PutFile(kPublic, 0x0420, Bytes(16, 0));
    // With both half files on the card, a third certificate is refused with this exception.
    EXPECT_THROW(map.InsertCertificate(&name, nullptr, false, false), storage::CMapFile::ckeObjectNotAddedToMapFile);
}

// The scope number PutFile takes for the 0x8000-class files.
constexpr int kProtected = 3;
using ObjectType = IFileSystem::ObjectType_t;
using Scope = IObjectId::ObjectScope_t;
using IdList = std::vector<unsigned short>;

// Counter reads answered from the token's own mirror.
struct AdminKit : TokenKit {
    // Counter reads come from the token's mirror, starting at 7, so tests move the counter without
    // card writes.
    AdminKit() { token->SetUseMemory(true), SetCounter(7); }
    void SetCounter(unsigned long c) { token->SetCounterMirror(c, true); }
    CAdminFile& certs() { return token->Admin(kCert); }
    CAdminFile& keys() { return token->Admin(IFileSystem::PrivateKeyObject); }
    // Takes ownership of every id and deletes it. The ids are returned sorted, so scan order does
    // not matter.
    static IdList Ids(std::vector<IObjectId*> list)
    {
        IdList out;
        for (IObjectId* id : list) out.push_back(dynamic_cast<BaseObjectId*>(id)->GetId()), delete id;
        return std::sort(out.begin(), out.end()), out;
    }
    IdList PublicCerts() { return Ids(certs().GetIdListNoLocks(kPublic, false)); }
};

struct AdminFile : ::testing::Test { AdminKit kit; };
using DsEntries = AdminFile;

TEST_F(AdminFile, RescanDropsEntriesWhoseFileIsGone)
{
    kit.PutFile(kPublic, 0x0441, Bytes(8, 0)), kit.PutFile(kPublic, 0x0442, Bytes(8, 0));
    // The first read scans the card at counter 7.
    kit.certs().ReadFileContentsNoLocks(kPublic);
    EXPECT_EQ((IdList{0x0441, 0x0442}), kit.PublicCerts());
    // With the counter at 8, the next read must scan again.
    kit.RemoveFile(kPublic, 0x0442), kit.SetCounter(8);  // another process deleted it and advanced the counter
    kit.certs().ReadFileContentsNoLocks(kPublic);
    // The slot is the low byte of 0x0442.
    EXPECT_EQ(nullptr, kit.certs().GetFileContents(kPublic)->ids[0x42]);
    EXPECT_EQ((IdList{0x0441}), kit.PublicCerts());
}

// One rescan of the card serves every token of the shared area.
TEST_F(AdminFile, ListRebuiltFromASharedBlockAlreadyCurrentWithoutRescan)
{
    kit.PutFile(kPublic, 0x0441, Bytes(8, 0));
    kit.certs().ReadFileContentsNoLocks(kPublic);
    // Scans() counts card scans, at least one here.
    EXPECT_LT(0u, kit.Scans());
    EXPECT_EQ(7u, kit.certs().GetPublicCacheCounter());
    kit.RemoveFile(kPublic, 0x0441), kit.PutFile(kPublic, 0x0443, Bytes(8, 0));
    auto other = kit.SecondToken(), fresh = kit.SecondToken();
    for (TokenDouble* t : {other.token.get(), fresh.token.get()}) t->SetUseMemory(true), t->SetCounterMirror(8, true);
    // The other token rescans at counter 8 and fills the shared block.
    other->Admin(kCert).ReadFileContentsNoLocks(kPublic);
    kit.card.clearCommandLog(), kit.SetCounter(8);
    // After clearCommandLog, this read must rebuild from the shared block without scanning.
    kit.certs().ReadFileContentsNoLocks(kPublic);
    EXPECT_EQ(8u, kit.certs().GetPublicCacheCounter());
    EXPECT_EQ((IdList{0x0443}), kit.PublicCerts());
    kit.certs().ReadFileContentsNoLocks(kPublic);  // unchanged counter
    // fresh never read the card, yet lists from the shared block.
    EXPECT_EQ((IdList{0x0443}), AdminKit::Ids(fresh->Admin(kCert).GetIdListNoLocks(kPublic, false)));
    // No scan since the log was cleared.
    EXPECT_EQ(0u, kit.Scans());
}

TEST_F(AdminFile, ARescanFillsEveryTypeOfTheDirectory)
{
    kit.PutFile(kPrivate, 0x0441, Bytes(8, 0)), kit.PutFile(kPrivate, 0x0601, Bytes(8, 0));
    // One read of the private directory fills the blocks of every type.
    kit.certs().ReadFileContentsNoLocks(kPrivate);
    const CSharedMemoryForDF& df = kit.token->Shared().Area()->m_private;
    // Slot 1 of the data block holds 0x0601.
    EXPECT_EQ(0x0601, df[kData].m_ids[1].m_fid);
    for (IFileSystem::ObjectType_t type : CBaseToken::kAdminOrder)
        EXPECT_EQ(Fields(1, 7), Fields(df[type].m_initedFromCard, df[type].m_cacheCounter)) << type;
    kit.slot.Segment().SetPCSCInfo(0x05000002), kit.slot.SetVersion(0x00000001);  // another card since: device gone
    // The slot's card info no longer matches, so the read reports the device removed.
    EXPECT_EQ(CKR_DEVICE_REMOVED, CodeOf([&] { kit.certs().ReadFileContentsNoLocks(kPublic); }));
    kit.slot.SetVersion(0x7F000002);  // only the low 24 bits count
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.certs().ReadFileContentsNoLocks(kPublic); }));
}

// Public 0x?41, protected 0x8?42, private 0x?43 of every type; each type's listing by scope.
TEST_F(AdminFile, ProtectedIdsByTypeAndScope)
{
    constexpr auto kKey = IFileSystem::PrivateKeyObject;
    constexpr auto kAll = IObjectId::ScopeAll, kProt = IObjectId::ScopeVeltra;
    // Protected keys list with private, protected certificates with both public and private, and
    // protected data only under ScopeVeltra.
    const struct { const char* name; ObjectType type; Scope scope; IdList ids; } rows[] = {
        {"PrivateKeysPrivate", kKey, kPrivate, {0x0243, 0x8242}}, {"PrivateKeysPublic", kKey, kPublic, {0x0241}},
        {"PrivateKeysAll", kKey, kAll, {0x0241, 0x0243, 0x8242}}, {"PrivateKeysProtected", kKey, kProt, {0x8242}},
        {"CertificatesPublic", kCert, kPublic, {0x0441, 0x8442}},
        {"CertificatesPrivate", kCert, kPrivate, {0x0443, 0x8442}},
        {"DataPrivate", kData, kPrivate, {0x0643}}, {"DataPublic", kData, kPublic, {0x0641}},
        {"DataAll", kData, kAll, {0x0641, 0x0643}}, {"DataProtected", kData, kProt, {0x8642}}};
    // For cls 0x0400 this puts 0x0441 public, 0x8442 in scope 3 and 0x0443 private.
    for (unsigned short cls : {0x0200, 0x0400, 0x0600})
        kit.PutFile(kPublic, cls | 0x41, Bytes(8, 0)), kit.PutFile(kProtected, 0x8000 | cls | 0x42, Bytes(8, 0)),
            kit.PutFile(kPrivate, cls | 0x43, Bytes(8, 0));
    for (const auto& r : rows)
        EXPECT_EQ(r.ids, AdminKit::Ids(kit.token->Admin(r.type).GetIdListNoLocks(r.scope, false))) << r.name;
}

// Only certificate file names are looked up on the card; index and file identifier give ids of the right kind.
TEST_F(AdminFile, IdsFromIndexFileIdentifierAndCertificateName)
{
    const struct { const char* name; ObjectType type; unsigned index; Scope scope; unsigned short id; } rows[] = {
        {"ProtectedCertificate", kCert, 0x45, IObjectId::ScopeVeltra, 0x8445},
        {"PublicCertificate", kCert, 0x45, kPublic, 0x0445},
        {"PrivateKey", IFileSystem::PrivateKeyObject, 0x7F, kPrivate, 0x027F},
        {"DsSecretKey", IFileSystem::SecretKeyObject, 0x40, IObjectId::ScopeDS, 0x0340}};
    kit.PutFile(kPublic, 0x0421, Bytes(8, 0)), kit.PutFile(kPublic, 0x0402, Bytes(8, 0));  // named ksc01, kxc02
    // Neither lookup scans the card.
    EXPECT_TRUE(kit.certs().GetCertIdListNoLocks("kss01").empty() && kit.certs().GetCertIdListNoLocks("").empty());
    EXPECT_EQ(0u, kit.Scans());
    // Only the exact certificate name finds 0x0402.
    EXPECT_EQ((IdList{0x0402}), AdminKit::Ids(kit.certs().GetCertIdListNoLocks("kxc02")));
    // A prefix matches nothing.
    EXPECT_TRUE(kit.certs().GetCertIdListNoLocks("ksc0").empty());
    for (const auto& r : rows) {
        CAdminFile& admin = kit.token->Admin(r.type);
        std::unique_ptr<IObjectId> id(admin.ObjectIdFromIndex(r.index, r.scope));
        const BaseObjectId& base = dynamic_cast<const BaseObjectId&>(*id);
        // Each index maps to an id and back to the same index.
        EXPECT_EQ(Fields(r.id, r.scope, r.index), Fields(base.GetId(), base.GetType(), admin.ObjectIdToIndex(base)))
            << r.name;
    }
    // Prefix kss and format %s%02x give kss05.
    std::unique_ptr<IObjectId> id(kit.keys().ObjectIdFromFID(ShortFID(0x0225), kPrivate, "kss", "%s%02x"));
    EXPECT_EQ("kss05", dynamic_cast<BaseObjectId&>(*id).GetFileName());
    EXPECT_EQ(CKR_GENERAL_ERROR,
              CodeOf([&] { delete kit.keys().ObjectIdFromFID(BSOFID(0x10), kPrivate, "kss", "%s%x"); }));
}

// A cut or unreadable DS map never fails the listing; only the private keys' admin file names its entries.
TEST_F(DsEntries, ATenByteMapGivesThreeEntriesTheLastOneInvalid)
{
    CardSim::CardFile* file = kit.RoleFile(15);
    file->content.clear();
    // The read meets an injected fault, and counter 3 forces that read.
    kit.card.injectFault(CardSim::Fault::statusWord(0x6A82, 0xB0)), kit.SetCounter(3);
    // Even a read that fails leaves the listing at CKR_OK with an empty map.
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.keys().ReadDSExistanceMapNoLocks(true); }));
    EXPECT_EQ(0, kit.keys().GetDSExistMapSize());
    // Ten bytes make two four-byte entries and a two-byte third.
    file->content = {0, 0x41, 0x01, 1, 0, 0x42, 0x02, 1, 0, 0x43}, file->size = file->content.size();
    // Counter 4 makes the map read again.
    kit.SetCounter(4), kit.keys().ReadDSExistanceMapNoLocks(false);
    ASSERT_EQ(3, kit.keys().GetDSExistMapSize());
    CDsData* e = kit.keys().GetDSExistMapContents();
    EXPECT_EQ("kss1", e[0].GetId()->GetFileName());
    EXPECT_EQ(Fields(0x41, IObjectId::ScopeDS, true, true, 0x43, false),
              Fields(e[0].GetId()->GetId(), e[0].GetId()->GetType(), e[0].IsValid(), e[1].IsValid(),
                     e[2].GetId()->GetId(), e[2].IsValid()));
    // Only the valid entries are listed.
    EXPECT_EQ((IdList{0x41, 0x42}), AdminKit::Ids(kit.keys().GetIdListNoLocks(IObjectId::ScopeDS, true)));
    CAdminFile& pub = kit.token->Admin(IFileSystem::PublicKeyObject);
    pub.ReadDSExistanceMapNoLocks(true);
    // The public keys' map gives the entry no file name.
    EXPECT_EQ("", pub.GetDSExistMapContents()[0].GetId()->GetFileName());
}

struct ImageCase { const char* name; void (*mutate)(Bytes& image); CK_RV expected; };
// Each row gets its own fresh kit.
struct CorruptImageTest : ::testing::TestWithParam<ImageCase> { TokenKit kit{TokenKit::UserVerified()}; };

const ImageCase kImageCases[] = {
    {"Intact", [](Bytes&) {}, CKR_OK},
    {"LengthBeyondBytesRead", [](Bytes& i) { storage::PutBE16(&i[4], unsigned(i.size()) + 100); }, CKR_FUNCTION_FAILED},
    {"LengthBelowHeader", [](Bytes& i) { storage::PutBE16(i.data() + 4, 3); }, CKR_FUNCTION_FAILED},
    {"RecordPastEnd", [](Bytes& i) { storage::PutBE16(i.data() + 7 + 3, 0xFFF0); }, CKR_GENERAL_ERROR},
    {"CountBeyondRecords", [](Bytes& i) { ++i[6]; }, CKR_GENERAL_ERROR},
    {"UnknownType", [](Bytes& i) { storage::PutBE16(i.data() + 7, 0x7777); }, CKR_GENERAL_ERROR},
    // Another file's image in this file, after a recovery found nothing to do.
    {"OtherFilesImage", [](Bytes& i) { ++i[3]; }, CKR_FUNCTION_FAILED},
    {"ThreeBytes", [](Bytes& i) { i.resize(3); }, CKR_FUNCTION_FAILED},
    {"Empty", [](Bytes& i) { i.clear(); }, CKR_FUNCTION_FAILED}};

TEST_P(CorruptImageTest, LoadAnswersItsCode)
{
    Bytes image = DataImage(kit, "corrupt me");
    // The comma runs the mutation before PutFile.
    GetParam().mutate(image), kit.PutFile(kPublic, kDataId, image);
    // Loaded uses its defaults, and its code is compared.
    EXPECT_EQ(GetParam().expected, CodeOf([&] { Loaded(*kit.token, kData, kDataId); }));
}
INSTANTIATE_TEST_SUITE_P(Images, CorruptImageTest, ::testing::ValuesIn(kImageCases), RowName());

// A key file as encoded, one byte changed when asked (the modulus TLV at 35, the exponent's at 41).
Bytes DsKeyFile(size_t at = 0, unsigned char value = 0)
{
    const storage::DsKeyFileContents c{Text("signing key"), {0x01, 0x02}, {0xAA, 0xBB, 0xCC, 0xDD}, {0x01, 0x00, 0x01},
                                       false, 0x00010009};
    Bytes file = storage::EncodeDsKeyFile(0x8605, c);
    // at 0 leaves the file as encoded; at throws past the end.
    if (at != 0) file.at(at) = value;
    return file;
}

struct DsCase { const char* name; Bytes file; CK_RV expected; };
struct DsKeyFileTest : ::testing::TestWithParam<DsCase> { TokenKit kit{TokenKit::UserVerified()}; };

TEST_P(DsKeyFileTest, LoadAnswersItsCode)
{
    kit.PutFile(IObjectId::ScopeDS, 0x8605, GetParam().file);
    std::unique_ptr<CPKCSObject> key;
    const CK_RV rv =
        CodeOf([&] { key = Loaded(*kit.token, IFileSystem::PrivateKeyObject, 5, true, IObjectId::ScopeDS, "kss5"); });
    EXPECT_EQ(GetParam().expected, rv);
    if (rv != CKR_OK) return;
    EXPECT_EQ((std::vector<Bytes>{Text("signing key"), {0xAA, 0xBB, 0xCC, 0xDD}, {0x01, 0x00, 0x01}, {CK_TRUE}}),
              (std::vector<Bytes>{ValueOf(*key, CKA_LABEL), ValueOf(*key, CKA_MODULUS),
                                  ValueOf(*key, CKA_PUBLIC_EXPONENT), ValueOf(*key, CKA_ALWAYS_AUTHENTICATE)}));
    EXPECT_EQ(0x00010009u, dynamic_cast<const BaseObjectVersionData&>(*key->GetVersionData()).GetCacheCounter());
}

const DsCase kDsFiles[] = {
    {"Intact", DsKeyFile(), CKR_OK}, {"MoreRecordsThanFile", DsKeyFile(6, 9), CKR_GENERAL_ERROR},
    {"InnerTlvPastRecord", DsKeyFile(36, 0x20), CKR_GENERAL_ERROR},  // the modulus claims more
    {"InnerLengthCut", DsKeyFile(42, 0x82), CKR_GENERAL_ERROR},      // the exponent's runs past
    {"LengthFieldTooSmall", Hex("00 86 86 05 00 06 00"), CKR_FUNCTION_FAILED}};
INSTANTIATE_TEST_SUITE_P(Files, DsKeyFileTest, ::testing::ValuesIn(kDsFiles), RowName());

Bytes Backup(unsigned char flag, unsigned short fid, const std::string& name, const Bytes& image)
{
    Bytes b(storage::kBackupHeaderSize, 0);
    // The name is cut to at most 16 characters.
    storage::WriteBackupHeader(b.data(), fid, name.substr(0, std::min<size_t>(name.size(), 16)));
    if (name.size() > 16)  // a name that fills its place without a terminator
        std::copy(name.begin(), name.begin() + 17, b.begin() + 3);
    // The flag replaces byte 0 after the header is written.
    b[0] = flag, b.insert(b.end(), image.begin(), image.end());
    return b;
}

// otherFilesImage: the backup holds another file's image; cutTo 0: the whole backup.
struct BackupCase { const char* name; bool backupPresent, otherFilesImage, replaced; unsigned char flag;
                    unsigned short fid; size_t cutTo; };
struct RecoveryTest : ::testing::TestWithParam<BackupCase> { TokenKit kit{TokenKit::UserVerified()}; };

TEST_P(RecoveryTest, TrustedBackupReplacesOthersGoAlone)
{
    const BackupCase& c = GetParam();
    const Bytes oldImage = DataImage(kit, "old");
    // With otherFilesImage the image is encoded for kDataId + 1.
    const Bytes newImage = DataImage(kit, "new and longer", 40, c.otherFilesImage ? kDataId + 1 : kDataId);
    kit.PutFile(kPublic, kDataId, oldImage);
    Bytes backup = Backup(c.flag, c.fid, "", newImage);
    if (c.cutTo != 0) backup.resize(c.cutTo);
    if (c.backupPresent) kit.PutFile(kPublic, CnsLayout::kObjectBackupEF, backup);
    // No row may throw or leave the backup behind.
    EXPECT_NO_THROW(kit.token->RecoverPublicObjectUpdating());
    EXPECT_FALSE(kit.FileExists(kPublic, CnsLayout::kObjectBackupEF));
    EXPECT_EQ(c.replaced ? newImage : oldImage, kit.FileContent(kPublic, kDataId));
}

const BackupCase kBackups[] = {
    {"NoBackup", false, false, false, 0, 0, 0}, {"NeverCompleted", true, false, false, 0, kDataId, 0},
    {"Completed", true, false, true, 1, kDataId, 0}, {"ShorterThanAnyImage", true, false, false, 1, kDataId, 30},
    {"NamesNoFile", true, false, false, 1, 0x0000, 0}, {"ImageOfAnotherFile", true, true, false, 1, kDataId, 0}};
INSTANTIATE_TEST_SUITE_P(Backups, RecoveryTest, ::testing::ValuesIn(kBackups), RowName());

TEST(Recovery, NameWithoutTerminatorIsBoundedAndNeverThrows)
{
    TokenKit kit{TokenKit::UserVerified()};
    const Bytes newImage = DataImage(kit, "new");
    kit.PutFile(kPublic, CnsLayout::kObjectBackupEF, Backup(1, kDataId, std::string(17, 'n'), newImage));
    EXPECT_NO_THROW(kit.token->RecoverPublicObjectUpdating());
    EXPECT_EQ(newImage, kit.FileContent(kPublic, kDataId));
}

TEST(Recovery, CardGoneDuringRecoveryThrowsNothing)
{
    TokenKit kit{TokenKit::UserVerified()};
    const Bytes oldImage = DataImage(kit, "old"), newImage = DataImage(kit, "new");
    kit.PutFile(kPublic, kDataId, oldImage);
    kit.PutFile(kPublic, CnsLayout::kObjectBackupEF, Backup(1, kDataId, "", newImage));
    // Each cut is followed by a fresh token.
    for (unsigned writes : {0u, 1u, 2u}) {
        kit.card.stopAfterWrites(writes);
        EXPECT_NO_THROW(kit.token->RecoverPublicObjectUpdating()) << writes;
        kit.card.clearFaults(), kit.token.reset(), kit.Restart();
    }
    ASSERT_NO_THROW(kit.token->RecoverPublicObjectUpdating());
    EXPECT_EQ(newImage, kit.FileContent(kPublic, kDataId));
    EXPECT_FALSE(kit.FileExists(kPublic, CnsLayout::kObjectBackupEF));
}

// The writer's side of a large rewrite: the image saved in the backup, marked complete, the file made again.
void RewriteThroughBackup(TokenDouble& token, unsigned short fid, const Bytes& image)
{
    CnsCardAPI& api = token.Api();
    const CnsLayout::Path dir = CnsLayout::ScopeDir(kPublic);
    const FidInCNSPathDFFID object(dir, fid), backup(dir, CnsLayout::kObjectBackupEF);
    const CEFAccessCondition ac(CnsLayout::EFAccess(2));
    const unsigned short n = static_cast<unsigned short>(image.size());
    // The size must fit 16 bits.
    api.CreateBinary(backup, static_cast<unsigned short>(n + storage::kBackupHeaderSize), ac);
    unsigned char header[storage::kBackupHeaderSize];
    storage::WriteBackupHeader(header, fid, "");
    api.UpdateBinary(backup, 0, sizeof header, header, false);
    api.UpdateBinary(backup, storage::kBackupHeaderSize, n, image.data(), false);
    const unsigned char complete = 1;
    // The mark follows the whole image.
    api.UpdateBinary(backup, 0, 1, &complete, false);
    // Only the backup holds the data until the update ends.
    api.DeleteFile(object), api.CreateBinary(object, n, ac), api.UpdateBinary(object, 0, n, image.data(), false);
    api.DeleteFile(backup);
}

std::string LoadedLabel(TokenDouble& token)
{
    // The temporary object lives until the end of the statement, so ValueOf reads a live object.
    const Bytes label = ValueOf(*Loaded(token, kData, kBigId), CKA_LABEL);
    return {label.begin(), label.end()};
}

TEST(InterruptedRewrite, EveryWriteCutIsRecoveredOnTheNextAccess)
{
    bool sawNew = false;
    unsigned cut = 1;
    for (;; ++cut) {
        ASSERT_LT(cut, 200u) << "the rewrite never completed";
        TokenKit kit{TokenKit::UserVerified()};
        SCOPED_TRACE("cut after write " + std::to_string(cut));
        const Bytes newImage = DataImage(kit, "the new one", 3100, kBigId);
        // The card stops after cut writes.
        kit.PutFile(kPublic, kBigId, DataImage(kit, "old", 3100, kBigId)), kit.card.stopAfterWrites(cut);
        const bool completed = CodeOf([&] { RewriteThroughBackup(*kit.token, kBigId, newImage); }) == CKR_OK;
        // Faults are cleared before the restart.
        kit.token.reset(), kit.card.clearFaults(), kit.Restart();  // the card comes back; a new process reaches it
        std::string label;
        ASSERT_NO_THROW(label = LoadedLabel(*kit.token));
        EXPECT_TRUE(label == "old" || label == "the new one");
        ASSERT_NO_THROW(kit.token->RecoverPublicObjectUpdating());  // the next update finishes what was left
        EXPECT_FALSE(kit.FileExists(kPublic, CnsLayout::kObjectBackupEF));
        const std::string after = LoadedLabel(*kit.token);
        // The new image, once seen, stays.
        EXPECT_TRUE(!sawNew || after == "the new one") << after;  // once complete somewhere, never lost
        sawNew = sawNew || after == "the new one";
        if (completed) {
            EXPECT_EQ("the new one", after);
            break;
        }
    }
    EXPECT_GT(cut, 6u);  // create, header, image, mark, delete, create, image, delete
}

using namespace std::chrono_literals;

// IPC_STAT fails once the segment is removed.
bool SegmentExists(int id) { struct shmid_ds ds; return shmctl(id, IPC_STAT, &ds) == 0; }

// A second process finds the area set up, not zeroed again, under a lock that holds across processes.
TEST(SharedArea, TwoProcessesShareOneSegmentSetUpOnce)
{
    const std::string reader = UniqueName("TokKit fork");
    int id = -1;
    {
        CFSSharedMemory parent(reader, storage::kSharedAreaTag);
        ASSERT_NE(nullptr, parent.Area());
        id = parent.SegmentId();
        EXPECT_EQ(storage::kSharedAreaVersion, parent.Area()->m_version);
        // The child must see these values unchanged.
        parent.Area()->m_cacheCounter = 0x00090009, parent.Area()->m_cacheCounterValid = 1;
        EXPECT_EQ(0, InChildWithin(10s, [&reader] {
                      CFSSharedMemory child(reader, storage::kSharedAreaTag);
                      CFSTokenSharedMemory* area = child.Area();
                      if (!child.IsNamed() || area->m_version != storage::kSharedAreaVersion ||
                          area->m_cacheCounterValid != 1 || area->m_cacheCounter != 0x00090009)
                          return 2;
                      // The child writes under the cross-process lock.
                      CLocker hold(child);
                      area->m_pinFreshness = 0x33, area->m_pinFreshnessValid = 1;
                      return 0;
                  }));
        EXPECT_EQ(Fields(1, 0x33, true),
                  Fields(parent.Area()->m_pinFreshnessValid, parent.Area()->m_pinFreshness, SegmentExists(id)));
    }
    // The last holder removes the segment.
    EXPECT_FALSE(SegmentExists(id));
    CFSSharedMemory again(reader, storage::kSharedAreaTag);
    EXPECT_EQ(0, again.Area()->m_cacheCounterValid);
}

constexpr unsigned short kWatched = 0x0670;

class TwoProcessTest : public ::testing::Test {
protected:
    void TearDown() override { std::remove(image.c_str()); }
    pid_t StartChild(const std::function<int(TokenDouble&)>& body)
    {
        const pid_t pid = fork();
        if (pid != 0) return pid;
        int code = 2;
        try {
            // Let go of the parent's image descriptor, so a lock the parent gives up by closing is given up.
            CardSim::Card card;
            // The child detaches the parent's image first, then opens it on its own card.
            kit.card.detachImage(), card.useImage(image);
            // The token returned lives until the end of the statement.
            code = body(*kit.SecondToken(&card));
        } catch (...) {
        }
        _exit(code);
    }
    // image is declared before kit, so it is built first.
    std::string image = "/tmp/" + UniqueName("tokstore-card-");
    TokenKit kit{TokenKit::UserVerified(image)};
};

// Rewritten by another process (other ways: CounterFollow.WhatTheOtherUserWritesIsSeenAtTheNextTransaction).
TEST_F(TwoProcessTest, ObjectChangedElsewhereBecomesInvalid)
{
    unsigned long counter = 0;
    kit.token->ReadCacheCounter(counter, true);
    kit.PutFile(kPublic, kWatched, ImageOf(*kit.token, *LabelledObject(*kit.token, "watched", 0, counter), kWatched));
    auto watched = Loaded(*kit.token, kData, kWatched, false);
    kit.token->CheckAndUpdateObjectFromToken(watched.get(), false);
    ASSERT_EQ(Text("watched"), ValueOf(*watched, CKA_LABEL));
    const auto rewrite = [](TokenDouble& t) {
        unsigned long counter = 0;
        // The counter moves before the file changes.
        t.ReadCacheCounter(counter, false), t.IncrementCacheCounter(counter), t.WriteCacheCounter(counter);
        const Bytes changed = ImageOf(t, *LabelledObject(t, "changed", 0, counter), kWatched);
        const FidInCNSPathDFFID file(CnsLayout::ScopeDir(2), kWatched);
        const auto n = static_cast<unsigned short>(changed.size());
        t.Api().DeleteFile(file), t.Api().CreateBinary(file, n, CEFAccessCondition(CnsLayout::EFAccess(2)));
        t.Api().UpdateBinary(file, 0, n, changed.data(), false);
        return 0;
    };
    ASSERT_EQ(0, ExitStatusWithin(StartChild(rewrite), 60s));
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(watched.get()));
    // The changed file makes the object invalid.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID,
              CodeOf([&] { kit.token->CheckAndUpdateObjectFromToken(watched.get(), false); }));
    EXPECT_FALSE(watched->IsValid());
}

// Each reservation and its file made under one lock, as the card transaction keeps the processes apart.
TEST_F(TwoProcessTest, ReservationsOfBothProcessesNeverMeet)
{
    std::string lockPath = "/tmp/" + UniqueName("tokstore-lock-"), idsPath = "/tmp/" + UniqueName("tokstore-ids-");
    auto reserveSome = [&](TokenDouble& t) {
        const int lock = open(lockPath.c_str(), O_CREAT | O_RDWR, 0600);
        int rc = lock < 0 ? 3 : 0;
        for (int i = 0; i < 12 && rc == 0; ++i) {
            // The exclusive lock keeps both processes' reservations apart.
            flock(lock, LOCK_EX);
            unsigned long counter = 0;
            IObjectId* id = t.Admin(kData).BeginCreateNoLocks(kPublic, nullptr, nullptr, false, 0, counter, false);
            if (id == nullptr) {
                rc = 4;
            } else {
                const unsigned short value = static_cast<BaseObjectId*>(id)->GetId();
                t.Api().CreateBinary(FidInCNSPathDFFID(CnsLayout::ScopeDir(2), value), 16,
                                     CEFAccessCondition(CnsLayout::EFAccess(2)));
                // Each append is closed at the end of the statement.
                std::ofstream(idsPath, std::ios::app) << value << std::endl;
            }
            flock(lock, LOCK_UN);
            usleep(1000);
        }
        close(lock);
        return rc;
    };
    const pid_t pid = StartChild(reserveSome);
    EXPECT_EQ(0, reserveSome(*kit.token));
    EXPECT_EQ(0, ExitStatusWithin(pid, 60s));
    std::set<unsigned> ids;
    unsigned count = 0, value = 0;
    for (std::ifstream in(idsPath); in >> value; ++count)
        EXPECT_TRUE(ids.insert(value).second) << "id 0x" << std::hex << value << " handed out twice";
    // 12 ids from each process.
    EXPECT_EQ(24u, count);
    std::remove(lockPath.c_str()), std::remove(idsPath.c_str());
}

}  // namespace
}  // namespace TestSupport
