// The host cache of certificates and the card's hash that vouches for it,
// counted in card reads: a cold load reads the file and leaves image and
// hash behind; a warm load reads nothing, one in a new process only the
// hash; a stale, changed or unparsable cache file sends the load to the card.
#include <gtest/gtest.h>

#include "platform/NSEnvServices.h"
#include "platform/TestHooks.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TokenDouble.h"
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

    // The certificate's image put on the card.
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

TEST_F(HashCacheTest, ColdWarmAndNewProcessReads)
{
    PutCertificate();
    ScanDirectory();
    // Cold: the hash is looked for, the file read, image and hash kept.
    EXPECT_GE(ReadsOfLoad(*kit.token), 2u);
    const Bytes& onCard = kit.FileContent(IObjectId::ScopePublic, kCertId);
    unsigned char hash[20];
    ASSERT_TRUE(storage::ComputeImageHash(onCard.data(), onCard.size(), hash, 20));
    EXPECT_EQ(Bytes(hash, hash + 20), Bytes(onCard.begin() + 12, onCard.begin() + 32));
    // Warm, same process: neither the hash nor the file is read.
    EXPECT_EQ(0u, ReadsOfLoad(*kit.token));
    // Another process has no hashes yet: it reads the hash alone, the image
    // comes from the host cache.
    auto other = kit.SecondToken();
    EXPECT_EQ(1u, ReadsOfLoad(*other));
}

TEST_F(HashCacheTest, ChangedCacheFileIsNotTrusted)
{
    Bytes forged = PutCertificate();
    ScanDirectory();
    ReadsOfLoad(*kit.token);
    forged[forged.size() - 10] ^= 0xFF;
    NSEnvServices::WriteObjectToFile(IObjectId::ScopePublic, kit.token->SerialNumber().c_str(), kCertId, forged.data(),
                                     forged.size());
    auto other = kit.SecondToken();
    EXPECT_GE(ReadsOfLoad(*other), 2u);  // the hash, then the file itself
}

TEST_F(HashCacheTest, CounterMoveMakesTheHashBeReadAgain)
{
    PutCertificate();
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

TEST_F(HashCacheOff, NothingIsWrittenToTheCard)
{
    const Bytes image = PutCertificate();
    kit.card.resetCounters();
    Load(*kit.token);
    EXPECT_EQ(0u, kit.Writes(IObjectId::ScopePublic, kCertId));
    EXPECT_EQ(image, kit.FileContent(IObjectId::ScopePublic, kCertId));
}

// A cache file that the card's hash vouches for but that does not parse is
// a miss: the object comes from the card.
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

}  // namespace
}  // namespace TestSupport
