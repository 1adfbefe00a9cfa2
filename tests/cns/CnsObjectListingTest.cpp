// Objects written through the CNS token are found again: listed by the
// admin files' directory scan and loaded with their attributes.
#include "CnsKit.h"
#include "CnsObjects.h"

#include "cardsim/CardCrypto.h"

namespace CnsTest {
namespace {

std::string LabelOf(IPKCSObject& object)
{
    CAttribute* attr = object.GetAttribute(CKA_LABEL);
    if (attr == nullptr || attr->pValue == nullptr)
        return {};
    return std::string(static_cast<const char*>(attr->pValue), attr->ulValueLen);
}

TEST(CnsObjectListing, WrittenObjectsAreListedAndLoaded)
{
    CnsKit kit;
    CCnsToken& token = kit.Build();
    PutPublicObjects(token, 5);

    std::vector<IObjectId*> ids;
    token.BeginTokenTransaction(false, false);
    token.GetObjectIds(IFileSystem::DataObject, ids, IObjectId::ScopePublic);
    ASSERT_EQ(5u, ids.size());
    std::vector<std::string> labels;
    for (IObjectId* id : ids) {
        std::unique_ptr<CPKCSObject> object = NewObjectOfType(IFileSystem::DataObject, true, &token, 0);
        token.InitializeObject(object.get(), IFileSystem::DataObject, *id, nullptr, true);
        labels.push_back(LabelOf(*object));
        delete id;
    }
    token.EndTokenTransaction(false);
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_NE(labels.end(), std::find(labels.begin(), labels.end(), ObjectLabel(i))) << i;
}

TEST(CnsObjectListing, CertificateIsFoundByItsFileName)
{
    CnsKit kit;
    CCnsToken& token = kit.Build();
    CardSim::CardCrypto::RsaKey key;
    ASSERT_TRUE(CardSim::CardCrypto::generateRsaKey(1024, {}, key));
    CardSim::Bytes der;
    ASSERT_TRUE(CardSim::CardCrypto::selfSignedCertificate(key, "Listing test", der));
    PutPublicObjects(token, 1, der);

    const std::string name = "ksc00";
    CK_ATTRIBUTE fileName = {0x80000012, const_cast<char*>(name.data()), 5};
    std::vector<IObjectId*> ids;
    IFileSystem::ObjectType_t type = IFileSystem::NoObjectType;
    token.BeginTokenTransaction(false, false);
    token.GetObjectIdsByFilename(nullptr, 0, &fileName, ids, type);
    token.EndTokenTransaction(false);
    EXPECT_EQ(IFileSystem::X509CertificateObject, type);
    ASSERT_EQ(1u, ids.size());
    EXPECT_EQ(kCertificateFid, dynamic_cast<BaseObjectId&>(*ids[0]).GetId());
    delete ids[0];
    // No such name: nothing found, the type still told.
    const std::string other = "ksc05";
    CK_ATTRIBUTE otherName = {0x80000012, const_cast<char*>(other.data()), 5};
    ids.clear();
    token.BeginTokenTransaction(false, false);
    token.GetObjectIdsByFilename(nullptr, 0, &otherName, ids, type);
    token.EndTokenTransaction(false);
    EXPECT_TRUE(ids.empty());
}

}  // namespace
}  // namespace CnsTest

namespace CnsTest {
namespace {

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
