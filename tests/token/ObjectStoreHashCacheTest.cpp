// The host cache of certificates and the card's hash that vouches for it,
// counted in card reads: a cold load reads the certificate's file and leaves
// its image and hash behind; a warm load in the same process reads nothing,
// one in a new process reads only the 20-byte hash; a stale or missing cache
// file, or one whose bytes changed, sends the load back to the card.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/NSEnvServices.h"
#include "platform/TestHooks.h"
#include "tests/support/TokenDouble.h"
#include "token/storage/ObjectImage.h"

namespace TestSupport {
namespace {

constexpr unsigned short kCertId = 0x0441;

// HOME in a directory of its own and the public cache switched on, for one test.
class CacheEnvironment {
public:
    explicit CacheEnvironment(const char* mask)
    {
        char pattern[] = "/tmp/tokstore-home-XXXXXX";
        m_home = mkdtemp(pattern);
        Save("HOME", m_oldHome, m_hadHome);
        Save("QOR_PKCS_CACHE_CERT", m_oldMask, m_hadMask);
        setenv("HOME", m_home.c_str(), 1);
        if (mask != nullptr)
            setenv("QOR_PKCS_CACHE_CERT", mask, 1);
        else
            unsetenv("QOR_PKCS_CACHE_CERT");
        qor_test::ResetCachedSettings();  // the mask is read once per process
    }
    ~CacheEnvironment()
    {
        Restore("HOME", m_oldHome, m_hadHome);
        Restore("QOR_PKCS_CACHE_CERT", m_oldMask, m_hadMask);
        qor_test::ResetCachedSettings();
        std::system(("rm -rf '" + m_home + "'").c_str());
    }

private:
    static void Save(const char* name, std::string& value, bool& had)
    {
        const char* v = getenv(name);
        had = v != nullptr;
        value = had ? v : "";
    }
    static void Restore(const char* name, const std::string& value, bool had)
    {
        if (had)
            setenv(name, value.c_str(), 1);
        else
            unsetenv(name);
    }
    std::string m_home, m_oldHome, m_oldMask;
    bool m_hadHome = false, m_hadMask = false;
};

class HashCacheTest : public ::testing::Test {
protected:
    // Loads the certificate with a new object of the token.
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
        auto object = Load(token);
        EXPECT_EQ(Text("cached"), ValueOf(*object, CKA_LABEL));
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

    CacheEnvironment env{"1"};
    TokenKit kit{TokenKit::UserVerified()};
};

TEST_F(HashCacheTest, ColdWarmAndNewProcessReads)
{
    const Bytes image = ImageOf(*kit.token, *LabelledObject(*kit.token, "cached", 1200, 3, 0x42, IFileSystem::X509CertificateObject), kCertId);
    kit.PutFile(IObjectId::ScopePublic, kCertId, image);
    ScanDirectory();

    // Cold: the hash is looked for, the file read, image and hash kept.
    EXPECT_GE(ReadsOfLoad(*kit.token), 2u);
    const Bytes& onCard = kit.FileContent(IObjectId::ScopePublic, kCertId);
    unsigned char hash[20];
    ASSERT_TRUE(storage::ComputeImageHash(onCard.data(), onCard.size(), hash, 20));
    EXPECT_EQ(Bytes(hash, hash + 20), Bytes(onCard.begin() + 12, onCard.begin() + 32));

    // Warm, same process: neither the hash nor the file is read.
    EXPECT_EQ(0u, ReadsOfLoad(*kit.token));

    // Another process: its cache of hashes is empty, so it reads the hash
    // alone, and the image comes from the host cache.
    auto other = kit.SecondToken();
    EXPECT_EQ(1u, ReadsOfLoad(*other));
}

TEST_F(HashCacheTest, ChangedCacheFileIsNotTrusted)
{
    const Bytes image = ImageOf(*kit.token, *LabelledObject(*kit.token, "cached", 1200, 3, 0x42, IFileSystem::X509CertificateObject), kCertId);
    kit.PutFile(IObjectId::ScopePublic, kCertId, image);
    ScanDirectory();
    ReadsOfLoad(*kit.token);
    // Somebody edits the cache file: its hash no longer matches the card's.
    Bytes forged = image;
    forged[forged.size() - 10] ^= 0xFF;
    NSEnvServices::WriteObjectToFile(IObjectId::ScopePublic, kit.token->SerialNumber().c_str(), kCertId, forged.data(),
                                     forged.size());
    auto other = kit.SecondToken();
    EXPECT_GE(ReadsOfLoad(*other), 2u);  // the hash, then the file itself
}

TEST_F(HashCacheTest, CounterMoveMakesTheHashBeReadAgain)
{
    const Bytes image = ImageOf(*kit.token, *LabelledObject(*kit.token, "cached", 1200, 3, 0x42, IFileSystem::X509CertificateObject), kCertId);
    kit.PutFile(IObjectId::ScopePublic, kCertId, image);
    ScanDirectory();
    ReadsOfLoad(*kit.token);
    unsigned long counter = 0;
    kit.token->ReadCacheCounter(counter, false);
    kit.token->IncrementCacheCounter(counter);
    kit.token->WriteCacheCounter(counter);
    ScanDirectory();
    EXPECT_EQ(1u, ReadsOfLoad(*kit.token));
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

TEST(HashCacheOff, NothingIsWrittenToTheCard)
{
    CacheEnvironment env(nullptr);
    TokenKit kit{TokenKit::UserVerified()};
    const Bytes image = ImageOf(*kit.token, *LabelledObject(*kit.token, "cached", 1200, 3, 0x42, IFileSystem::X509CertificateObject), kCertId);
    kit.PutFile(IObjectId::ScopePublic, kCertId, image);
    auto object = NewObject(IFileSystem::X509CertificateObject, kit.token.get());
    BaseObjectId id(kCertId, IObjectId::ScopePublic, "");
    kit.card.resetCounters();
    kit.token->InitializeObject(object.get(), IFileSystem::X509CertificateObject, id, nullptr, true);
    EXPECT_EQ(0u, kit.Writes(IObjectId::ScopePublic, kCertId));
    EXPECT_EQ(image, kit.FileContent(IObjectId::ScopePublic, kCertId));
}

}  // namespace
}  // namespace TestSupport

namespace TestSupport {
namespace {

// A cache file that the card's hash vouches for but that does not parse is
// a miss: the object comes from the card.
TEST(HashCacheBroken, UnparsableCachedImageFallsBackToTheCard)
{
    CacheEnvironment env("1");
    TokenKit kit{TokenKit::UserVerified()};
    const Bytes image = ImageOf(*kit.token, *LabelledObject(*kit.token, "cached", 1200, 3, 0x42, IFileSystem::X509CertificateObject), kCertId);
    Bytes broken = image;
    broken[5] = 3;  // a length below the header
    unsigned char hash[20];
    ASSERT_TRUE(storage::ComputeImageHash(broken.data(), broken.size(), hash, 20));
    Bytes onCard = image;
    std::copy(hash, hash + 20, onCard.begin() + 12);
    kit.PutFile(IObjectId::ScopePublic, kCertId, onCard);
    NSEnvServices::WriteObjectToFile(IObjectId::ScopePublic, CardSim::CnsCard::SerialNumber, kCertId, broken.data(),
                                     broken.size());
    std::vector<IObjectId*> ids;
    kit.token->GetObjectIds(IFileSystem::X509CertificateObject, ids, IObjectId::ScopePublic);
    for (IObjectId* id : ids)
        delete id;

    auto object = NewObject(IFileSystem::X509CertificateObject, kit.token.get());
    BaseObjectId id(kCertId, IObjectId::ScopePublic, "");
    kit.card.resetCounters();
    kit.token->InitializeObject(object.get(), IFileSystem::X509CertificateObject, id, nullptr, true);
    EXPECT_EQ(Text("cached"), ValueOf(*object, CKA_LABEL));
    EXPECT_GE(kit.Reads(IObjectId::ScopePublic, kCertId), 2u);
}

}  // namespace
}  // namespace TestSupport
