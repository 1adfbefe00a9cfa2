// The object class table by on-card type and key type.
#include "objects/ObjectFactory.h"

#include "objects/ObjectClasses.h"
#include "platform/ckExcept.h"

// The key type matters only for public and private keys; the other types ignore it. A private key
// object with CKK_EC gives the ECC class, and with any key type besides CKK_RSA and CKK_EC it
// gives null.
std::unique_ptr<CPKCSObject> NewObjectOfType(IFileSystem::ObjectType_t type, bool isToken, IToken* token,
                                             unsigned long keyType)
{
    switch (type) {
    case IFileSystem::PublicKeyObject:
        if (keyType == CKK_RSA)
            return std::make_unique<CRSAPublicKeyPKCSObject>(isToken, token);
        if (keyType == CKK_EC)
            return std::make_unique<CECCPublicKeyPKCSObject>(isToken, token);
        return nullptr;
    case IFileSystem::PrivateKeyObject:
        if (keyType == CKK_RSA)
            return std::make_unique<CRSAPrivateKeyPKCSObject>(isToken, token);
        if (keyType == CKK_EC)
            return std::make_unique<CECCPrivateKeyPKCSObject>(isToken, token);
        return nullptr;
    case IFileSystem::SecretKeyObject:
        return std::make_unique<CVeltraSecretKeyPKCSObject>(isToken, token);
    case IFileSystem::X509CertificateObject:
        return std::make_unique<CX509CertificatePKCSObject>(isToken, token);
    case IFileSystem::X509AttributeCertificateObject:
        return std::make_unique<CX509AttributeCertificatePKCSObject>(isToken, token);
    case IFileSystem::DataObject:
        return std::make_unique<CDataPKCSObject>(isToken, token);
    default:
        return nullptr;
    }
}

// Every object made here is a token object. The on-card type is set here, unlike in
// NewObjectOfType. Null passes through when no class fits, and otherwise ownership passes to the
// caller.
IPKCSObject* ObjectFactory::GetNewObject(IFileSystem::ObjectType_t type, IToken* token, unsigned long keyType)
{
    std::unique_ptr<CPKCSObject> object = NewObjectOfType(type, true, token, keyType);
    if (object)
        object->SetTokenType(type);
    return object.release();
}

std::unique_ptr<CPKCSObject> ObjectFactory::NewObjectOrThrow(IObjectFactory& factory, IFileSystem::ObjectType_t type,
                                                             IToken* token, unsigned long keyType)
{
    // The factory may be any IObjectFactory, so the result is checked twice: for null and for
    // being a CPKCSObject.
    IPKCSObject* made = factory.GetNewObject(type, token, keyType);
    if (made == nullptr)
        throw ckeGeneralError();
    CPKCSObject* object = dynamic_cast<CPKCSObject*>(made);
    if (object == nullptr) {
        // An object of another class is deleted here, so nothing leaks before the throw.
        delete made;
        throw ckeGeneralError();
    }
    return std::unique_ptr<CPKCSObject>(object);
}
