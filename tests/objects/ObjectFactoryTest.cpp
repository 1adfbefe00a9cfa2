// The factory's class table and the refusal of key types it has no class for; the object identifiers' scopes.
#include <gtest/gtest.h>

#include <typeinfo>

#include "objects/ObjectClasses.h"
#include "tests/objects/TokenFixture.h"
#include "token/api/ObjectId.h"

namespace objtest {
namespace {

TEST(ObjectFactory, ClassTable)
{
    // The key type picks the class only for public and private keys. A secret key given CKK_RSA, a
    // certificate given CKK_AES and data given 7 are still made. A DES public key, an AES private
    // key, NoObjectType and the cast value 0x700 give no object.
    const struct { IFileSystem::ObjectType_t type; CK_ULONG keyType; const std::type_info* made; } cases[] = {
        {IFileSystem::PublicKeyObject, CKK_RSA, &typeid(CRSAPublicKeyPKCSObject)},
        {IFileSystem::PublicKeyObject, CKK_EC, &typeid(CECCPublicKeyPKCSObject)},
        {IFileSystem::PrivateKeyObject, CKK_RSA, &typeid(CRSAPrivateKeyPKCSObject)},
        {IFileSystem::PrivateKeyObject, CKK_EC, &typeid(CECCPrivateKeyPKCSObject)},
        {IFileSystem::SecretKeyObject, CKK_RSA, &typeid(CVeltraSecretKeyPKCSObject)},
        {IFileSystem::SecretKeyObject, CKK_DES3, &typeid(CVeltraSecretKeyPKCSObject)},
        {IFileSystem::X509CertificateObject, CKK_AES, &typeid(CX509CertificatePKCSObject)},
        {IFileSystem::X509AttributeCertificateObject, CKK_RSA, &typeid(CX509AttributeCertificatePKCSObject)},
        {IFileSystem::DataObject, 7, &typeid(CDataPKCSObject)},
        {IFileSystem::PublicKeyObject, CKK_DES, nullptr},  // null: no object
        {IFileSystem::PrivateKeyObject, CKK_AES, nullptr},
        {IFileSystem::NoObjectType, CKK_RSA, nullptr},
        {static_cast<IFileSystem::ObjectType_t>(0x700), CKK_RSA, nullptr},
    };
    ValueSetScope values;
    ObjectFactory factory;
    for (const auto& c : cases) {
        // No token is passed; the unique_ptr frees whatever the factory hands out.
        std::unique_ptr<IPKCSObject> made(factory.GetNewObject(c.type, nullptr, c.keyType));
        if (c.made == nullptr) {
            EXPECT_EQ(nullptr, made) << std::hex << c.type << " " << c.keyType;
            // NewObjectOrThrow turns the factory's null answer into a thrown CKR_GENERAL_ERROR, so
            // no caller of it has to test for null.
            EXPECT_EQ(CKR_GENERAL_ERROR,
                      CodeOf([&] { ObjectFactory::NewObjectOrThrow(factory, c.type, nullptr, c.keyType); }));
            continue;
        }
        ASSERT_NE(nullptr, made);
        const IPKCSObject& madeRef = *made;
        EXPECT_EQ(*c.made, typeid(madeRef));
        // Every object the factory makes is a token object whose TokenType is the type that was
        // asked for.
        EXPECT_TRUE(made->IsToken());
        EXPECT_EQ(c.type, made->TokenType());
        const CAttribute* cls = made->GetAttribute(CKA_CLASS);
        ASSERT_NE(nullptr, cls);
        // CKA_CLASS exists on each object but holds no value yet.
        EXPECT_EQ(0UL, cls->ulValueLen);
    }
}

// A null answer never reaches a caller as an object: a card id with a key type the factory refuses is an error.
TEST_F(TokenTest, ExistingObjectWithUnknownKeyTypeIsGeneralError)
{
    // The card holds a private key with id PrivateKeyObject | 1 in public scope.
    token->PutCardObject(Card(IFileSystem::PrivateKeyObject, 1, IObjectId::ScopePublic, "k"));
    // Built from the same value, so this id names that card object.
    BaseObjectId id(IFileSystem::PrivateKeyObject | 1, IObjectId::ScopePublic, "");
    CPKCSObject* made = nullptr;
    // The token's collection is held exclusively for the whole call.
    CExclusiveLocker hold(token->ObjectCollection());
    const auto type = IFileSystem::PrivateKeyObject;
    // CKK_DES has no private-key class in the factory (see the class table), so the call throws
    // instead of returning a null object.
    EXPECT_EQ(CKR_GENERAL_ERROR,
              CodeOf([&] { CPKCSObject::CreateExistingObject(token.get(), &made, type, id, CKK_DES, true); }));
    EXPECT_EQ(nullptr, made);
    EXPECT_EQ(0UL, token->ObjectCollection().Size());
    // Nothing joined the collection, and the token was never asked to initialise an object.
    EXPECT_EQ(0u, token->Calls("InitializeObject"));
}

// The top bit makes an identifier Veltra unless its scope is DS; ToChar is high byte first.
TEST(ObjectId, ScopeBytesAndEquality)
{
    typedef IObjectId I;
    // private, public, Veltra, DS
    const struct { unsigned short id; I::ObjectScope_t scope, want; std::vector<bool> is; } rows[] = {
        {0x0441, I::ScopePrivate, I::ScopePrivate, {true, false, false, false}},
        {0x0441, I::ScopePublic, I::ScopePublic, {false, true, false, false}},
        {0x8441, I::ScopePublic, I::ScopeVeltra, {false, false, true, false}},
        {0x8441, I::ScopePrivate, I::ScopeVeltra, {false, false, true, false}},
        {0x8441, I::ScopeDS, I::ScopeDS, {false, false, false, true}},
        {0x0201, I::ScopeVeltra, I::ScopeVeltra, {false, false, true, false}},
        {0x00FF, I::ScopeAll, I::ScopeAll, {false, false, false, false}},
    };
    for (const auto& r : rows) {
        BaseObjectId id(r.id, r.scope, "kss1");
        // The raw id, the reported scope and both ToChar bytes are compared as one vector; &r -
        // rows is the row index. For 0x8441 the bytes are 0x84 then 0x41.
        EXPECT_EQ(std::vector<long>({static_cast<unsigned short>(id), id.GetType(), id.ToChar()[0], id.ToChar()[1]}),
                  std::vector<long>({r.id, r.want, r.id >> 8, r.id & 0xFF})) << "row " << &r - rows;
        EXPECT_EQ(std::vector<bool>({id.IsPrivate(), id.IsPublic(), id.IsVeltra(), id.IsDS()}), r.is) << &r - rows;
    }
    const BaseObjectId base(0x0441, I::ScopePublic, "ksc1");
    // Each variant differs from base in exactly one of id, scope or name. The name must match
    // exactly, so "ksc1 " with its trailing space, or an empty name, is unequal.
    const struct { BaseObjectId other; bool want; } eq[] = {
        {BaseObjectId(0x0441, I::ScopePublic, "ksc1"), true},
        {BaseObjectId(0x0441, I::ScopePublic, "ksc2"), false},
        {BaseObjectId(0x0441, I::ScopePublic, "ksc1 "), false},
        {BaseObjectId(0x0441, I::ScopePublic, ""), false},
        {BaseObjectId(0x0441, I::ScopePrivate, "ksc1"), false},
        {BaseObjectId(0x0442, I::ScopePublic, "ksc1"), false},
    };
    for (const auto& r : eq) {
        EXPECT_EQ(base.Equal(r.other), r.want) << "row " << &r - eq;
        // Checked in both directions, so Equal must be symmetric.
        EXPECT_EQ(r.other.Equal(base), r.want) << "row " << &r - eq;
    }
    BaseObjectId c(0x0101, I::ScopePrivate, "");
    // Assignment takes all three fields of base, overwriting the id, scope and empty name c was
    // built with.
    c = base;
    EXPECT_TRUE(c.Equal(base));
    IObjectId* heap = new BaseObjectId(c);  // deleted through the interface
    EXPECT_TRUE(heap->Equal(base));
    delete heap;
}

}  // namespace
}  // namespace objtest
