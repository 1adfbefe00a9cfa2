// The factory's class table and the refusal of key types it has no class for.
#include <gtest/gtest.h>

#include <typeinfo>

#include "objects/ObjectClasses.h"
#include "tests/objects/TokenFixture.h"

namespace objtest {
namespace {

struct FactoryCase {
    IFileSystem::ObjectType_t type;
    CK_ULONG keyType;
    const std::type_info* made;  // null: no object
};

TEST(ObjectFactory, ClassTable)
{
    const FactoryCase cases[] = {
        {IFileSystem::PublicKeyObject, CKK_RSA, &typeid(CRSAPublicKeyPKCSObject)},
        {IFileSystem::PublicKeyObject, CKK_EC, &typeid(CECCPublicKeyPKCSObject)},
        {IFileSystem::PrivateKeyObject, CKK_RSA, &typeid(CRSAPrivateKeyPKCSObject)},
        {IFileSystem::PrivateKeyObject, CKK_EC, &typeid(CECCPrivateKeyPKCSObject)},
        {IFileSystem::SecretKeyObject, CKK_RSA, &typeid(CVeltraSecretKeyPKCSObject)},
        {IFileSystem::SecretKeyObject, CKK_DES3, &typeid(CVeltraSecretKeyPKCSObject)},
        {IFileSystem::X509CertificateObject, CKK_AES, &typeid(CX509CertificatePKCSObject)},
        {IFileSystem::X509AttributeCertificateObject, CKK_RSA, &typeid(CX509AttributeCertificatePKCSObject)},
        {IFileSystem::DataObject, 7, &typeid(CDataPKCSObject)},
        {IFileSystem::PublicKeyObject, CKK_DES, nullptr},
        {IFileSystem::PrivateKeyObject, CKK_AES, nullptr},
        {IFileSystem::NoObjectType, CKK_RSA, nullptr},
        {static_cast<IFileSystem::ObjectType_t>(0x700), CKK_RSA, nullptr},
    };
    ValueSetScope values;
    ObjectFactory factory;
    for (const FactoryCase& c : cases) {
        std::unique_ptr<IPKCSObject> made(factory.GetNewObject(c.type, nullptr, c.keyType));
        if (c.made == nullptr) {
            EXPECT_EQ(nullptr, made) << std::hex << c.type << " " << c.keyType;
            EXPECT_EQ(CKR_GENERAL_ERROR,
                      CodeOf([&] { ObjectFactory::NewObjectOrThrow(factory, c.type, nullptr, c.keyType); }));
            continue;
        }
        ASSERT_NE(nullptr, made);
        const IPKCSObject& madeRef = *made;
        EXPECT_EQ(*c.made, typeid(madeRef));
        EXPECT_TRUE(made->IsToken());
        EXPECT_EQ(c.type, made->TokenType());
        const CAttribute* cls = made->GetAttribute(CKA_CLASS);
        ASSERT_NE(nullptr, cls);
        EXPECT_EQ(0UL, cls->ulValueLen);
    }
}

// A null answer never reaches a caller as an object: making the object of
// a card id with a key type the factory refuses is a general error.
TEST_F(TokenTest, ExistingObjectWithUnknownKeyTypeIsGeneralError)
{
    token->PutCardObject(Card(IFileSystem::PrivateKeyObject, 1, IObjectId::ScopePublic, "k"));
    BaseObjectId id(IFileSystem::PrivateKeyObject | 1, IObjectId::ScopePublic, "");
    CPKCSObject* made = nullptr;
    CExclusiveLocker hold(token->ObjectCollection());
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] {
                  CPKCSObject::CreateExistingObject(token.get(), &made, IFileSystem::PrivateKeyObject, id, CKK_DES, true);
              }));
    EXPECT_EQ(nullptr, made);
    EXPECT_EQ(0UL, token->ObjectCollection().Size());
    EXPECT_EQ(0u, token->Calls("InitializeObject"));
}

TEST_F(TokenTest, ExistingObjectIsLoadedAndAddedToTheTokenCollection)
{
    token->PutCardObject(Card(IFileSystem::DataObject, 2, IObjectId::ScopePublic, "loaded"));
    BaseObjectId id(IFileSystem::DataObject | 2, IObjectId::ScopePublic, "");
    CPKCSObject* made = nullptr;
    {
        CExclusiveLocker hold(token->ObjectCollection());
        CPKCSObject::CreateExistingObject(token.get(), &made, IFileSystem::DataObject, id, CKK_RSA, true);
    }
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(1UL, token->ObjectCollection().Size());
    EXPECT_EQ("loaded", LabelOf(made->GetHandle()));
    // A load failure leaves nothing in the collection.
    token->FailNext(Fail::ObjectLoad);
    CExclusiveLocker hold(token->ObjectCollection());
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] {
                  CPKCSObject::CreateExistingObject(token.get(), &made, IFileSystem::DataObject, id, CKK_RSA, true);
              }));
    EXPECT_EQ(1UL, token->ObjectCollection().Size());
}

}  // namespace
}  // namespace objtest
