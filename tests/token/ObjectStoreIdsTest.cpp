// Reserving and releasing object ids in the admin files over the simulated
// card: index ids only from positions 64-127, ids numbered by the container
// map for keys and certificates, a container beyond the numbered ones never
// used, released positions reused, and two tokens on one card and one shared
// area never handed the same id.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/OSServices.h"
#include "platform/QorVendor.h"
#include "tests/support/TokenDouble.h"
#include "token/MapFile.h"
#include "token/KeyPairAdminFiles.h"

namespace TestSupport {
namespace {

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const std::string& value)
{
    return {type, const_cast<char*>(value.data()), static_cast<CK_ULONG>(value.size())};
}

// Reserves an id in the token's admin file of that type and makes its card
// file, as object creation does after a reservation.
unsigned short Reserve(TokenDouble& token, IFileSystem::ObjectType_t type, IObjectId::ObjectScope_t scope,
                       const CK_ATTRIBUTE* first = nullptr, bool createFile = true)
{
    unsigned long counter = 0;
    IObjectId* id = token.Admin(type).BeginCreateNoLocks(scope, first, nullptr, false, 1024, counter, false);
    if (id == nullptr)
        return 0;
    const BaseObjectId& base = dynamic_cast<const BaseObjectId&>(*id);
    if (createFile) {
        std::unique_ptr<IFID> file(token.GetFIDFromObjectId(base));
        const CEFAccessCondition ac(CnsLayout::EFAccess(2));
        token.Api().CreateBinary(*file, 16, ac);
    }
    return base.GetId();
}

// A data object reserved under a card file name, without a file.
unsigned short ReserveNamed(TokenDouble& token, IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* fileName)
{
    unsigned long counter = 0;
    IObjectId* id =
        token.Admin(IFileSystem::DataObject).BeginCreateNoLocks(scope, nullptr, fileName, false, 0, counter, false);
    return id == nullptr ? 0 : dynamic_cast<const BaseObjectId&>(*id).GetId();
}

TEST(IdAllocation, IndexIdsOnlyFrom64To127)
{
    TokenKit kit{TokenKit::UserVerified()};
    std::set<unsigned short> ids;
    for (int i = 0; i < 64; ++i) {
        const unsigned short id =
            Reserve(*kit.token, IFileSystem::X509CertificateObject, IObjectId::ScopePublic, nullptr, false);
        ASSERT_NE(0u, id) << "reservation " << i;
        EXPECT_EQ(0x0400u, id & 0xFF00u);
        EXPECT_GE(id & 0xFFu, 64u);
        EXPECT_LE(id & 0xFFu, 127u);
        ids.insert(id);
    }
    EXPECT_EQ(64u, ids.size());
    // Positions 128 and above would give ids that are not their position.
    EXPECT_EQ(0u, Reserve(*kit.token, IFileSystem::X509CertificateObject, IObjectId::ScopePublic, nullptr, false));
}

// The last data-object position belongs to the container map's object:
// other data objects stop before it, the map object takes it, once.
TEST(IdAllocation, LastDataPositionIsTheMapObjects)
{
    TokenKit kit{TokenKit::UserVerified()};
    for (int i = 0; i < 63; ++i)
        ASSERT_NE(0u, Reserve(*kit.token, IFileSystem::DataObject, IObjectId::ScopePublic, nullptr, false)) << i;
    EXPECT_EQ(0u, Reserve(*kit.token, IFileSystem::DataObject, IObjectId::ScopePublic, nullptr, false));
    const CK_ATTRIBUTE name{CKA_QOR_FILE_NAME, const_cast<char*>("cmapfile"), 8};
    CK_ATTRIBUTE other{CKA_QOR_FILE_NAME, const_cast<char*>("cmapfilf"), 8};
    EXPECT_EQ(0u, ReserveNamed(*kit.token, IObjectId::ScopeVeltra, &other));
    EXPECT_EQ(0x867Fu, ReserveNamed(*kit.token, IObjectId::ScopeVeltra, &name));
    EXPECT_EQ(0u, ReserveNamed(*kit.token, IObjectId::ScopeVeltra, &name));
}

TEST(IdAllocation, EachReservationAdvancesTheCardCounter)
{
    TokenKit kit{TokenKit::UserVerified()};
    unsigned long before = 0, after = 0;
    kit.token->ReadCacheCounter(before, true);
    Reserve(*kit.token, IFileSystem::DataObject, IObjectId::ScopePrivate);
    kit.token->ReadCacheCounter(after, true);
    unsigned long expected = before;
    kit.token->IncrementCacheCounter(expected);
    EXPECT_EQ(expected, after);
}

TEST(IdAllocation, KeysAndCertificatesAreNumberedByTheContainerMap)
{
    TokenKit kit{TokenKit::UserVerified()};
    const std::string container = "container-1";
    const CK_ATTRIBUTE name = Attr(CKA_ID, container);
    const unsigned short key = Reserve(*kit.token, IFileSystem::PrivateKeyObject, IObjectId::ScopePrivate, &name);
    EXPECT_EQ(0x0220u, key);  // first container, signature half
    const unsigned short cert =
        Reserve(*kit.token, IFileSystem::X509CertificateObject, IObjectId::ScopePublic, &name);
    EXPECT_EQ(0x0420u, cert);
    std::vector<IObjectId*> listed;
    kit.token->GetObjectIds(IFileSystem::X509CertificateObject, listed, IObjectId::ScopePublic);
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ("ksc00", static_cast<BaseObjectId*>(listed[0])->GetFileName());
    delete listed[0];
    // A certificate of the private scope has no map number.
    const unsigned short privateCert =
        Reserve(*kit.token, IFileSystem::X509CertificateObject, IObjectId::ScopePrivate, &name);
    EXPECT_EQ(0x0440u, privateCert);
}

// Thirty numbered containers all taken, and a container of the wanted name
// beyond them: the key gets an index id and the far record stays as it was.
TEST(IdAllocation, ContainerBeyondTwentyNineIsNeverUsed)
{
    TokenKit kit{TokenKit::UserVerified()};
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
    const unsigned short key = Reserve(*kit.token, IFileSystem::PrivateKeyObject, IObjectId::ScopePrivate, &name);
    EXPECT_EQ(0x0240u, key);
    Bytes after(31 * 90);
    size = static_cast<std::uint32_t>(after.size());
    map.GetData(after.data(), &size);
    EXPECT_EQ(image, after);
}

TEST(IdAllocation, ReleasedPositionIsReusedAndLeavesTheDirectory)
{
    TokenKit kit{TokenKit::UserVerified()};
    const unsigned short first = Reserve(*kit.token, IFileSystem::DataObject, IObjectId::ScopePublic);
    const unsigned short second = Reserve(*kit.token, IFileSystem::DataObject, IObjectId::ScopePublic);
    EXPECT_NE(first, second);
    BaseObjectId id(first, IObjectId::ScopePublic, "");
    unsigned long counter = 0;
    kit.token->Admin(IFileSystem::DataObject).BeginRemoveNoLocks(IObjectId::ScopePublic, nullptr, id, counter);
    kit.token->Api().DeleteFile(FidInCNSPathDFFID(CnsLayout::ScopeDir(2), first));
    std::vector<IObjectId*> listed;
    kit.token->GetObjectIds(IFileSystem::DataObject, listed, IObjectId::ScopePublic);
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ(second, static_cast<BaseObjectId*>(listed[0])->GetId());
    delete listed[0];
    EXPECT_EQ(first, Reserve(*kit.token, IFileSystem::DataObject, IObjectId::ScopePublic));
}

// Two tokens on one card and one shared area, as two processes of one
// reader, reserving in turn: never the same id.
TEST(IdAllocation, TwoTokensNeverCollide)
{
    TokenKit kit{TokenKit::UserVerified()};
    auto other = kit.SecondToken();
    std::set<unsigned> ids;
    for (int i = 0; i < 20; ++i) {
        TokenDouble& t = i % 2 ? *other : *kit.token;
        const IObjectId::ObjectScope_t scope = i % 3 ? IObjectId::ScopePublic : IObjectId::ScopePrivate;
        const unsigned short id = Reserve(t, IFileSystem::DataObject, scope);
        ASSERT_NE(0u, id);
        EXPECT_TRUE(ids.insert(id | (scope == IObjectId::ScopePrivate ? 0x10000u : 0u)).second)
            << "id 0x" << std::hex << id << " handed out twice";
    }
}

// A key pair: the public key an index id of its own directory, the private
// key its container's number; both advance the counter.
TEST(IdAllocation, KeyPairReservesBothHalves)
{
    TokenKit kit{TokenKit::UserVerified()};
    CKeyPairAdminFiles pair(kit.token->Admin(IFileSystem::PrivateKeyObject),
                            kit.token->Admin(IFileSystem::PublicKeyObject));
    const std::string container = "pair-1";
    const CK_ATTRIBUTE name = Attr(CKA_ID, container);
    BaseObjectId publicId(0, IObjectId::ScopePublic, ""), privateId(0, IObjectId::ScopePrivate, "");
    unsigned long before = 0, counter = 0;
    kit.token->ReadCacheCounter(before, true);
    pair.BeginCreateNoLocks(IObjectId::ScopePublic, publicId, IObjectId::ScopePrivate, privateId, &name, nullptr, true,
                            2048, counter);
    EXPECT_EQ(0x0140u, publicId.GetId());
    EXPECT_EQ(0x0200u, privateId.GetId());  // exchange half of the first container
    EXPECT_EQ("kxs0", privateId.GetFileName());
    unsigned long expected = before;
    kit.token->IncrementCacheCounter(expected);
    kit.token->IncrementCacheCounter(expected);
    EXPECT_EQ(expected, counter);
}

// Which half a certificate takes is decided by the card: an exchange
// certificate file already there sends the next one to the signature half.
TEST(IdAllocation, CertificateHalfFollowsTheFilesOnTheCard)
{
    TokenKit kit{TokenKit::UserVerified()};
    CMapFile& map = *kit.token->GetMapFile();
    const std::string container = "both-halves";
    const CK_ATTRIBUTE name = Attr(CKA_ID, container);
    map.InsertPrivateKey(&name, true, 1024, 0, false);
    map.InsertPrivateKey(&name, false, 1024, 0, false);
    EXPECT_EQ(0x0400u, map.InsertCertificate(&name, nullptr, false, false));
    kit.PutFile(IObjectId::ScopePublic, 0x0400, Bytes(16, 0));
    EXPECT_EQ(0x0420u, map.InsertCertificate(&name, nullptr, false, false));
    kit.PutFile(IObjectId::ScopePublic, 0x0420, Bytes(16, 0));
    EXPECT_THROW(map.InsertCertificate(&name, nullptr, false, false), storage::CMapFile::ckeObjectNotAddedToMapFile);
}

}  // namespace
}  // namespace TestSupport
