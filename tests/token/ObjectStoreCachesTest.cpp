// The host cache of certificates vouched for by the card's hash, counted in card reads; the database's shared images.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/NSEnvServices.h"
#include "platform/TestHooks.h"
#include "tests/support/CardKit.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TokenDouble.h"
#include "token/DataBase.h"
#include "token/FSSharedMemory.h"
#include "token/storage/ObjectImage.h"

namespace TestSupport {
namespace {

constexpr unsigned short kCertId = 0x0441;

// HOME in a directory of its own and the public cache switched on (or off).
struct CacheEnvironment {
    explicit CacheEnvironment(const char* mask) : home("HOME", dir.path().c_str()), cache("QOR_PKCS_CACHE_CERT", mask)
    {
        qor_test::ResetCachedSettings();  // the mask is read once per process
    }
    ~CacheEnvironment() { qor_test::ResetCachedSettings(); }
    TempDir dir;
    EnvScope home, cache;
};

class HashCacheTest : public ::testing::Test {
protected:
    explicit HashCacheTest(const char* mask = "1") : env(mask) {}

    Bytes PutCertificate()
    {
        const auto cert = LabelledObject(*kit.token, "cached", 1200, 3, 0x42, IFileSystem::X509CertificateObject);
        const Bytes image = ImageOf(*kit.token, *cert, kCertId);
        kit.PutFile(IObjectId::ScopePublic, kCertId, image);
        return image;
    }
    std::unique_ptr<CPKCSObject> Load(TokenDouble& token)
    {
        auto object = NewObject(IFileSystem::X509CertificateObject, &token);
        BaseObjectId id(kCertId, IObjectId::ScopePublic, "");
        token.InitializeObject(object.get(), IFileSystem::X509CertificateObject, id, nullptr, true);
        return object;
    }
    unsigned ReadsOfLoad(TokenDouble& token)
    {
        kit.card.resetCounters();
        EXPECT_EQ(Text("cached"), ValueOf(*Load(token), CKA_LABEL));
        return kit.Reads(IObjectId::ScopePublic, kCertId);
    }
    // The directory block of certificates, filled as a scan leaves it.
    void ScanDirectory()
    {
        std::vector<IObjectId*> ids;
        kit.token->GetObjectIds(IFileSystem::X509CertificateObject, ids, IObjectId::ScopePublic);
        for (IObjectId* id : ids)
            delete id;
    }

    CacheEnvironment env;
    TokenKit kit{TokenKit::UserVerified()};
};

struct HashCacheOff : HashCacheTest {
    HashCacheOff() : HashCacheTest(nullptr) {}
};
using HashCacheBroken = HashCacheTest;

// Cold, the file is read, image and hash kept; warm, nothing; after the counter moved, the hash alone; another
// process reads the hash alone, the image coming from the host cache unless that file was changed.
TEST_F(HashCacheTest, ColdWarmAndNewProcessReads)
{
    Bytes forged = PutCertificate();
    ScanDirectory();
    EXPECT_GE(ReadsOfLoad(*kit.token), 2u);
    const Bytes& onCard = kit.FileContent(IObjectId::ScopePublic, kCertId);
    unsigned char hash[20];
    ASSERT_TRUE(storage::ComputeImageHash(onCard.data(), onCard.size(), hash, 20));
    EXPECT_EQ(Bytes(hash, hash + 20), Bytes(onCard.begin() + 12, onCard.begin() + 32));
    EXPECT_EQ(0u, ReadsOfLoad(*kit.token));
    unsigned long counter = 0;
    kit.token->ReadCacheCounter(counter, false);
    kit.token->IncrementCacheCounter(counter);
    kit.token->WriteCacheCounter(counter);
    ScanDirectory();
    EXPECT_EQ(1u, ReadsOfLoad(*kit.token));
    EXPECT_EQ(1u, ReadsOfLoad(*kit.SecondToken()));
    forged[forged.size() - 10] ^= 0xFF;
    NSEnvServices::WriteObjectToFile(IObjectId::ScopePublic, kit.token->SerialNumber().c_str(), kCertId, forged.data(),
                                     forged.size());
    EXPECT_GE(ReadsOfLoad(*kit.SecondToken()), 2u);
}

// An object too large for an image gets neither a cache file nor a hash.
TEST_F(HashCacheTest, ObjectWithoutImageLeavesNoHashAndNoCacheFile)
{
    auto certificate = LabelledObject(*kit.token, "huge", 1200, 3, 0x42, IFileSystem::X509CertificateObject);
    certificate->SetIsToken(true);
    certificate->SetTokenId(*new BaseObjectId(kCertId, IObjectId::ScopePublic, ""));
    certificate->SetTokenType(IFileSystem::X509CertificateObject);
    SetAttr(*certificate, CKA_VALUE, Bytes(65520, 0x11));  // fits a record, not an image
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { kit.token->CalcWEFObjectSize(certificate.get()); }));
    kit.PutFile(IObjectId::ScopePublic, kCertId, Bytes(40, 0xEE));
    kit.card.resetCounters();
    kit.token->WriteObjectToFileAndHashToCard(certificate.get(), true, true);  // never throws
    EXPECT_EQ(0u, kit.Writes(IObjectId::ScopePublic, kCertId));
    EXPECT_EQ(Bytes(40, 0xEE), kit.FileContent(IObjectId::ScopePublic, kCertId));
    unsigned char buffer[64];
    unsigned short length = sizeof buffer;
    NSEnvServices::ReadObjectFromFile(IObjectId::ScopePublic, CardSim::CnsCard::SerialNumber, kCertId, buffer,
                                      &length);
    EXPECT_EQ(0u, length);
}

TEST_F(HashCacheOff, NothingIsWrittenToTheCard)
{
    const Bytes image = PutCertificate();
    kit.card.resetCounters();
    Load(*kit.token);
    EXPECT_EQ(0u, kit.Writes(IObjectId::ScopePublic, kCertId));
    EXPECT_EQ(image, kit.FileContent(IObjectId::ScopePublic, kCertId));
}

// A cache file that the card's hash vouches for but that does not parse is a miss.
TEST_F(HashCacheBroken, UnparsableCachedImageFallsBackToTheCard)
{
    Bytes onCard = PutCertificate();
    Bytes broken = onCard;
    broken[5] = 3;  // a length below the header
    unsigned char hash[20];
    ASSERT_TRUE(storage::ComputeImageHash(broken.data(), broken.size(), hash, 20));
    std::copy(hash, hash + 20, onCard.begin() + 12);
    kit.PutFile(IObjectId::ScopePublic, kCertId, onCard);
    NSEnvServices::WriteObjectToFile(IObjectId::ScopePublic, CardSim::CnsCard::SerialNumber, kCertId, broken.data(),
                                     broken.size());
    ScanDirectory();
    EXPECT_GE(ReadsOfLoad(*kit.token), 2u);
}

constexpr int kRoleEeed = 9, kRoleEeee = 11, kRoleEeef = 13;

FidInCNSPathDFFID* RoleFile(int role)
{
    const CnsLayout::Role* r = CnsLayout::FindRole(role);
    return new FidInCNSPathDFFID(r->dir, r->id);
}

class DataBaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kit.verifySo();  // the database files are written after the SO PIN
        db = MakeDb(*shared);
    }

    // A database as a process makes it, over an area of its own reader.
    std::unique_ptr<CDataBase> MakeDb(CFSSharedMemory& over)
    {
        auto d = std::make_unique<CDataBase>();
        d->Init(kit.api(), &over, RoleFile(kRoleEeed), RoleFile(kRoleEeee), RoleFile(kRoleEeef));
        return d;
    }
    static std::unique_ptr<CFSSharedMemory> NewArea()
    {
        return std::make_unique<CFSSharedMemory>(UniqueName("DbTest"), "P11TESTDB");
    }
    Bytes& FileBytes(int role)
    {
        return kit.card().state().find(CnsLayout::FullPath(*CnsLayout::FindRole(role)))->content;
    }

    CardKit kit{CardSim::Personality::extended(), [](CardSim::Card& c) { c.loadDemoContent(1024); }};
    std::unique_ptr<CFSSharedMemory> shared = NewArea();
    storage::CFSTokenSharedMemory* area = shared->GetTokenSharedMemeory();
    std::unique_ptr<CDataBase> db;
};

// A value set into an empty file is appended and written back; the shared image shows it to a second database.
TEST_F(DataBaseTest, AppendWritesTheFileAndSharesIt)
{
    db->SetUnsignedInt(storage::kTagTicketLifetime, 0x01020304, true, true);
    const Bytes& file = FileBytes(kRoleEeee);
    EXPECT_EQ(Bytes({0x02, 0xC5, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00}), Bytes(file.begin(), file.begin() + 8));
    EXPECT_EQ(1, area->m_eeeeValid);
    EXPECT_EQ(7, area->m_eeeeLength);
    auto second = MakeDb(*shared);
    kit.take();
    EXPECT_EQ(0x01020304u, second->GetUnsignedInt(storage::kTagTicketLifetime, true));
    EXPECT_EQ(0u, kit.count(0xB0));
    db->SetUnsignedInt(storage::kTagTicketLifetime, 7, false, true);
    EXPECT_EQ(7u, second->GetUnsignedInt(storage::kTagTicketLifetime, true));
}

// A file past the 201 bytes of the shared image is read into the process's own copy; the area stays untouched.
TEST_F(DataBaseTest, LongFileIsKeptPerProcessNotShared)
{
    Bytes& file = FileBytes(kRoleEeee);
    std::fill(file.begin(), file.end(), 0);
    size_t pos = 0;
    for (unsigned tag = 900; tag < 904; ++tag) {  // four records of 100 bytes
        file[pos] = uint8_t(tag >> 8);
        file[pos + 1] = uint8_t(tag);
        file[pos + 2] = 97;
        std::memset(&file[pos + 3], int(tag & 0xFF), 97);
        pos += 100;
    }
    const Bytes lifetime = {0x02, 0xC5, 4, 0, 0, 0, 9};
    std::copy(lifetime.begin(), lifetime.end(), file.begin() + long(pos));
    const std::uint16_t guardLength = area->m_eeefLength = 0x1234;
    EXPECT_EQ(9u, db->GetUnsignedInt(storage::kTagTicketLifetime, true));
    EXPECT_EQ(0, area->m_eeeeValid);
    EXPECT_EQ(guardLength, area->m_eeefLength);
    std::uint8_t* buffer = nullptr;
    std::uint16_t* length = nullptr;
    db->GetAppropriateBuffer(storage::kTagTicketLifetime, buffer, length, false);
    EXPECT_EQ(407, *length);
}

// A stored length beyond the shared image (another process's corruption) is bounded to it.
TEST_F(DataBaseTest, CorruptSharedImageStaysInsideTheImage)
{
    const Bytes image = {0x02, 0xC5, 0x04, 0, 0, 0, 1};
    std::memset(area->m_eeee, 0xEE, sizeof(area->m_eeee));
    std::copy(image.begin(), image.end(), area->m_eeee);
    area->m_eeeeLength = 0xFFFF;
    area->m_eeeeValid = 1;
    EXPECT_EQ(1u, db->GetUnsignedInt(storage::kTagTicketLifetime, true));
    std::uint8_t* buffer = nullptr;
    std::uint16_t* length = nullptr;
    db->GetAppropriateBuffer(storage::kTagTicketLifetime, buffer, length, true);
    EXPECT_LE(*length, storage::kSharedImageSize);
}

// The PIN policy goes to the card and comes back in a process that starts with an empty shared area.
TEST_F(DataBaseTest, PinPolicyRoundTripThroughTheCard)
{
    PINsComplexityStruct in{};
    in.version = kPINsComplexityVersion;
    in.verificationType = 1;
    in.userMinLen = 6;
    in.userMaxLen = 12;
    in.userMinDigits = 2;
    db->WritePinComplexity(in, true);
    std::unique_ptr<CFSSharedMemory> other = NewArea();
    auto reader = MakeDb(*other);
    PINsComplexityStruct out{};
    reader->ReadPinComplexity(out);
    EXPECT_EQ(6, out.userMinLen);
    EXPECT_EQ(12, out.userMaxLen);
    EXPECT_EQ(2, out.userMinDigits);
    CDataBase::CPinsRestrictions r{};
    reader->GetUserPINRestrictions(r);
    EXPECT_EQ(6, r.minLen);
}

TEST_F(DataBaseTest, NoSharedAreaOrCardApiIsAGeneralError)
{
    CDataBase bare;
    std::uint32_t len = 0;
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { bare.GetValue(storage::kTagCardType, len, true); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { bare.BackupToMemory(); }));
    EXPECT_EQ(0, bare.GetCardType(true));  // getters answer their default
}

}  // namespace
}  // namespace TestSupport
