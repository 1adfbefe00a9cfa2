// Making the PKCS#11 object class that fits an object on the card, from its
// on-card type and, for keys, its key type. The token layer is handed an
// IObjectFactory so that it never names the object classes itself.
#pragma once

#include <memory>

#include "objects/PKCSObject.h"

class IObjectFactory {
public:
    // A new token object of that token, with its class defaults and its
    // on-card type set; the caller owns it. Null for an unknown on-card
    // type, and for a public or private key whose key type is neither
    // CKK_RSA nor CKK_EC.
    virtual IPKCSObject* GetNewObject(IFileSystem::ObjectType_t type, IToken* token, unsigned long keyType) = 0;

protected:
    // Never deleted through this interface.
    ~IObjectFactory() = default;
};

class ObjectFactory : public IObjectFactory {
public:
    IPKCSObject* GetNewObject(IFileSystem::ObjectType_t type, IToken* token, unsigned long keyType) override;

    // GetNewObject for callers that cannot go on without an object: null
    // becomes ckeGeneralError.
    static std::unique_ptr<CPKCSObject> NewObjectOrThrow(IObjectFactory& factory, IFileSystem::ObjectType_t type,
                                                         IToken* token, unsigned long keyType);
};

// The class table behind the factory and the search's prototypes: a new
// object of the class for (type, key type), with isToken and token as given,
// or null when no class fits. The on-card type is not set.
std::unique_ptr<CPKCSObject> NewObjectOfType(IFileSystem::ObjectType_t type, bool isToken, IToken* token,
                                             unsigned long keyType);
