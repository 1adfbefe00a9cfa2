// Objects written through the CNS token are found again: a certificate by
// its card file name; an object whose image cannot be built leaves no file.
#include "CnsKit.h"
#include "CnsObjects.h"

#include "cardsim/CardCrypto.h"

namespace CnsTest {
namespace {

TEST(CnsObjectListing, CertificateIsFoundByItsFileName)
{
    CnsKit kit;
    CCnsToken& token = kit.Build();
    CardSim::CardCrypto::RsaKey key;
    ASSERT_TRUE(CardSim::CardCrypto::generateRsaKey(1024, {}, key));
    CardSim::Bytes der;
    ASSERT_TRUE(CardSim::CardCrypto::selfSignedCertificate(key, "Listing test", der));
    PutPublicObjects(token, 1, der);
    // A name on the card, and one that is not: the type is told either way.
    for (const std::string name : {"ksc00", "ksc05"}) {
        CK_ATTRIBUTE fileName = {CKA_QOR_FILE_NAME, const_cast<char*>(name.data()), 5};
        std::vector<IObjectId*> ids;
        IFileSystem::ObjectType_t type = IFileSystem::NoObjectType;
        token.BeginTokenTransaction(false, false);
        token.GetObjectIdsByFilename(nullptr, 0, &fileName, ids, type);
        token.EndTokenTransaction(false);
        EXPECT_EQ(IFileSystem::X509CertificateObject, type) << name;
        ASSERT_EQ(name == "ksc00" ? 1u : 0u, ids.size()) << name;
        for (IObjectId* id : ids) {
            EXPECT_EQ(kCertificateFid, dynamic_cast<BaseObjectId&>(*id).GetId());
            delete id;
        }
    }
}

// An object whose image cannot be built (its records would not fit a card
// file) creates no file on the card.
TEST(CnsObjectFiles, AnImageTooLargeCreatesNoFile)
{
    CnsKit kit;
    CCnsToken& token = kit.Build();
    std::unique_ptr<CPKCSObject> data = NewObjectOfType(IFileSystem::DataObject, true, &token, 0);
    const CK_ULONG cls = CKO_DATA;
    SetValue(*data, CKA_CLASS, &cls, sizeof cls);
    SetText(*data, CKA_VALUE, std::string(65530, 'x'));
    const BaseObjectId id(0x0650, IObjectId::ScopePublic, "");
    data->SetTokenId(*new BaseObjectId(id));
    data->SetTokenType(IFileSystem::DataObject);
    std::unique_ptr<IFID> file(token.GetFIDFromObjectId(id));
    token.BeginTokenTransaction(false, false);
    EXPECT_NE(CKR_OK, Rv([&] { token.CreateWEFObject(*file, data.get(), false, false); }));
    token.EndTokenTransaction(false);
    CardSim::FilePath path = CnsLayout::ScopeDir(2);
    path.push_back(0x0650);
    EXPECT_EQ(nullptr, kit.card.state().find(path));
    EXPECT_EQ(0u, kit.card.fileCounters(path).create);
}

}  // namespace
}  // namespace CnsTest
