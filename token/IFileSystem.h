// The card-file-system side of a token: what the object layer asks of the
// token about objects stored on the card.
#pragma once

class IPKCSObject;
class CAttribute;

class IFileSystem {
public:
    // The object's type on the card; its value is also the class byte of
    // object ids (high byte of the id).
    enum ObjectType_t {
        NoObjectType = 0,
        PublicKeyObject = 0x100,
        PrivateKeyObject = 0x200,
        SecretKeyObject = 0x300,
        X509CertificateObject = 0x400,
        X509AttributeCertificateObject = 0x500,
        DataObject = 0x600
    };

    virtual ~IFileSystem() {}

    // The room the object takes in its card file.
    virtual unsigned long GetObjectSizeOnToken(IPKCSObject* object) = 0;
    // Rewrites one attribute of a stored object in its card file;
    // previousLength is the value length before the change (the freed room
    // is padded), cardFlag goes to the card write, toBackup writes into the
    // scope's backup file instead.
    virtual void UpdateAttribute(const IPKCSObject* object, const CAttribute* attribute,
                                 unsigned long previousLength, bool cardFlag, bool toBackup) = 0;
};
