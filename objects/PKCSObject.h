// PKCS#11 objects: the interface every object named by a handle offers, its
// implementation over an attribute map, and the storage attributes shared by
// every real object.
#pragma once

#include <atomic>

#include "cryptoki/handles/HandleObject.h"
#include "cryptoki/handles/ObjectCollection.h"
#include "objects/Attribute.h"
#include "platform/Lockable.h"
#include "platform/cryptoki.h"
#include "token/api/IFileSystem.h"

class CAttributeValueSet;
class IObjectId;
class IObjectVersionData;
class IToken;

typedef CObjectCollection<CAttribute, CK_ULONG> CAttributeMap;

class IPKCSObject : public CHandleObject, public CLockable {
public:
    typedef CAttributeMap::const_iterator const_iterator;

    // The allowed-value set, built by C_Initialize and deleted by C_Finalize.
    static CAttributeValueSet* ms_valueSet;
    // Whether some entry of the allowed-value set admits attr (false while
    // there is no set).
    static bool CheckAttributeValue(const CK_ATTRIBUTE* attr);

    IPKCSObject();
    ~IPKCSObject() override;

    virtual CAttribute* GetAttribute(CK_ULONG type) const = 0;
    virtual void SetAttributeValue(CAttribute* attr, IToken* token, const void* pValue, CK_ULONG len,
                                   bool updateOnToken, bool cardFlag, bool toBackup) = 0;
    virtual const_iterator begin() const = 0;
    virtual const_iterator end() const = 0;
    virtual CK_ULONG GetSize() = 0;
    virtual CK_ULONG GetTokenSize() = 0;
    virtual bool CheckForInconsistency(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) = 0;
    virtual bool CanExtract(const CAttribute* attr) const = 0;
    virtual bool CanModify(const CAttribute* attr, const void* pValue, CK_ULONG len, bool soSession) const = 0;
    virtual bool IsToken() const = 0;
    virtual void SetIsToken(bool isToken) = 0;
    virtual void SetIsPublic(bool isPublic) = 0;
    virtual bool IsSession() const { return !IsToken(); }
    virtual bool IsPublic() const = 0;
    virtual bool IsVeltraProtected() const = 0;
    virtual bool IsPrivate() const { return !IsPublic(); }
    virtual bool IsDS() const = 0;
    virtual IFileSystem::ObjectType_t TokenType() const = 0;
    virtual void SetTokenType(IFileSystem::ObjectType_t type) = 0;
    virtual IObjectId* TokenId() const = 0;
    virtual void SetTokenId(IObjectId& id) = 0;
    virtual IObjectVersionData* GetVersionData() const = 0;
    virtual void SetVersionData(IObjectVersionData* data) = 0;
    virtual bool IsAESKeyObject() const = 0;
    virtual void SetAESKeyObjectValueLen(CK_ULONG len) = 0;
    virtual CK_ULONG GetAESKeyObjectValueLen() const = 0;

    bool AttribInited() const { return m_attribInited; }
    void SetAttribInited(bool inited) { m_attribInited = inited; }
    // Cleared while an attribute change is applied and when the token finds
    // the object stale; a token object is reachable by handle only while set.
    bool IsValid() const { return m_valid; }
    void SetValid(bool valid) { m_valid = valid; }
    // Set by the token on an object made with caller data; answered as the
    // one-byte value of CKA_QOR_MARKER.
    bool HasMarker() const { return m_marker; }
    void SetMarker(bool marker) { m_marker = marker; }
    // A private key loaded from its image alone: its modulus and public
    // exponent are read from the card key when first asked for, or before
    // the key is used or changed. Set and cleared by the token.
    bool KeyPartsPending() const { return m_keyPartsPending.load(std::memory_order_acquire); }
    void SetKeyPartsPending(bool pending) { m_keyPartsPending.store(pending, std::memory_order_release); }

private:
    bool m_valid;
    bool m_marker;
    bool m_attribInited;
    std::atomic<bool> m_keyPartsPending{false};
};

// Owner of an object's version data.
class ObjectVersion {
public:
    ObjectVersion() : m_data(nullptr) {}
    ~ObjectVersion();
    // Takes ownership of data and deletes what it held before (unless it is
    // the same data).
    void SetVersionData(IObjectVersionData* data);
    IObjectVersionData* GetVersionData() const { return m_data; }

private:
    ObjectVersion(const ObjectVersion&) = delete;
    ObjectVersion& operator=(const ObjectVersion&) = delete;

    IObjectVersionData* m_data;
};

class CPKCSObject : public IPKCSObject {
public:
    // Adds CKA_CLASS, the protected flag, the file name and
    // CKA_ALWAYS_AUTHENTICATE. token is not owned and may be null.
    CPKCSObject(bool isToken, IToken* token);
    ~CPKCSObject() override;

    // The first template entry of that type, or null.
    static const CK_ATTRIBUTE* FindAttributeInTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                       CK_ULONG type);

    // --- Creation (ObjectCreation.cpp) --------------------------------------
    // Template rules: creation (C_CreateObject, C_UnwrapKey) or key
    // generation (C_GenerateKey, C_GenerateKeyPair).
    enum FunctionType_t { FunctionCreate = 0, FunctionGenerate = 1 };

    // A new object from a template. expectedClass / expectedKeyType:
    // CKO_QOR_ANY when nothing is imposed. A token object made in create
    // mode is stored by the token (hMapFile, pData/dataLen passed on). On
    // success *ppObject is the new object, owned by the caller and in no
    // collection yet; on failure it stays null and nothing is left behind.
    static void CreateObject(IToken* token, CK_OBJECT_HANDLE hMapFile, CPKCSObject** ppObject,
                             const CK_ATTRIBUTE* pTemplate, CK_ULONG count, FunctionType_t function,
                             CK_MECHANISM_TYPE mechanism, CK_ULONG expectedClass, CK_ULONG expectedKeyType,
                             unsigned char* pData, CK_ULONG dataLen);
    // Takes the template into the attributes and settles the flags that
    // follow from the mode.
    void Initialize(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, int function, CK_MECHANISM_TYPE mechanism);
    // A secret key generated by the token (DES, two- and three-key DES, AES).
    static void GenerateSecretKeyObject(IToken* token, CPKCSObject** ppObject, const CK_ATTRIBUTE* pTemplate,
                                        CK_ULONG count, CK_MECHANISM_TYPE mechanism);
    // An RSA key pair generated on the card; the private key must be a
    // token object.
    static void GenerateKeyPairObjects(IToken* token, CK_OBJECT_HANDLE hMapFile, CPKCSObject** ppPublic,
                                       CPKCSObject** ppPrivate, const CK_ATTRIBUTE* pPublicTemplate,
                                       CK_ULONG publicCount, const CK_ATTRIBUTE* pPrivateTemplate,
                                       CK_ULONG privateCount, CK_MECHANISM_TYPE mechanism, unsigned char* pData,
                                       CK_ULONG dataLen);
    // The object for a card id, loaded by the token and added to the token's
    // object collection (which owns it; the caller holds that collection
    // exclusively). *ppObject is then a borrowed pointer.
    static void CreateExistingObject(IToken* token, CPKCSObject** ppObject, IFileSystem::ObjectType_t type,
                                     IObjectId& id, CK_ULONG keyType, bool loadNow);
    // Changes attributes: through the token for a token object. The object
    // stays invalid when the change fails.
    void SetAttributes(CK_OBJECT_HANDLE hMapFile, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);

    // --- Access by handle (ObjectAccess.cpp) ---------------------------------
    // Each Get answers the object with a reference on its collection and the
    // object's own hold (shared to read, exclusive for a card operation or
    // an update) and, for a token object, checked against the card; pass it
    // to the matching release exactly once. Failures give both back and
    // answer ckeObjectHandleInvalid (ckePinExpired for an expired PIN).
    static CPKCSObject* GetObjectForRead(CK_OBJECT_HANDLE handle, bool refresh);
    // These two leave a token transaction open; their releases end it.
    static CPKCSObject* GetObjectForOperation(CK_OBJECT_HANDLE handle);
    static CPKCSObject* GetObjectForUpdate(CK_OBJECT_HANDLE handle);
    static void ReleaseObject(CPKCSObject* object);
    static void ReleaseObjectAfterOperation(CPKCSObject* object);
    static void ReleaseObjectAfterUpdate(CPKCSObject* object);
    // For a private key held for reading whose public parts are pending:
    // reads them when the template names either, in a token transaction.
    static void ReadKeyPartsIfAsked(CPKCSObject* object, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);

    // --- Reading attributes for the caller (AttributeRead.cpp) ---------------
    // Answers every template entry: the value (or its length when pValue is
    // null); CK_UNAVAILABLE_INFORMATION as length for a sensitive value or a
    // type the object lacks, and for a buffer too short. The result is
    // CKR_OK, or the error of the first entry that failed
    // (CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID,
    // CKR_BUFFER_TOO_SMALL).
    CK_RV GetAttributeValues(CK_ATTRIBUTE* pTemplate, CK_ULONG count) const;

    // --- Search (Finder.cpp) ----------------------------------------------------
    // Whether objects of that on-card type can match the template at all.
    static bool TemplateMatchType(IFileSystem::ObjectType_t type, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);

    CAttribute* GetAttribute(CK_ULONG type) const override;
    void SetAttributeValue(CAttribute* attr, IToken* token, const void* pValue, CK_ULONG len,
                           bool updateOnToken, bool cardFlag, bool toBackup) override;
    const_iterator begin() const override { return m_attributes.begin(); }
    const_iterator end() const override { return m_attributes.end(); }
    // Room the attributes take in the object image: per attribute the larger
    // of reserved and value length plus a 5-byte record header.
    CK_ULONG GetSize() override;
    CK_ULONG GetTokenSize() override;
    bool CheckForInconsistency(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
    bool CanExtract(const CAttribute* attr) const override;
    bool CanModify(const CAttribute* attr, const void* pValue, CK_ULONG len, bool soSession) const override;
    bool IsToken() const override { return m_isToken; }
    void SetIsToken(bool isToken) override { m_isToken = isToken; }
    void SetIsPublic(bool isPublic) override { m_isPublic = isPublic; }
    bool IsPublic() const override;
    bool IsVeltraProtected() const override;
    bool IsDS() const override;
    IFileSystem::ObjectType_t TokenType() const override { return m_tokenType; }
    void SetTokenType(IFileSystem::ObjectType_t type) override { m_tokenType = type; }
    IObjectId* TokenId() const override { return m_tokenId; }
    // The object owns id from now on (the caller hands over a clone).
    void SetTokenId(IObjectId& id) override;
    IObjectVersionData* GetVersionData() const override { return m_version.GetVersionData(); }
    void SetVersionData(IObjectVersionData* data) override { m_version.SetVersionData(data); }
    bool IsAESKeyObject() const override { return false; }
    void SetAESKeyObjectValueLen(CK_ULONG len) override {}
    CK_ULONG GetAESKeyObjectValueLen() const override { return 0; }

    IToken* GetToken() const { return m_token; }

protected:
    // Inserts a default attribute under its type. A type already present
    // throws ckeHostMemory; on any failure attr is deleted.
    void AddAttribute(CAttribute* attr);

private:
    void DeleteAttributes();

    IFileSystem::ObjectType_t m_tokenType;
    IObjectId* m_tokenId;
    ObjectVersion m_version;
    CAttributeMap m_attributes;
    bool m_isToken;
    IToken* m_token;
    bool m_isPublic;
};

// Adds the storage attributes CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE and
// CKA_LABEL common to every real object.
class CStoragePKCSObject : public CPKCSObject {
public:
    CStoragePKCSObject(bool isToken, IToken* token);
    ~CStoragePKCSObject() override;
};
