// The object class tree: one leaf class per kind of object, each differing
// from its base in the default attributes it adds (the whole schema of the
// object) and in a few checks.
#pragma once

#include <cstdint>

#include "objects/PKCSObject.h"

class CDataPKCSObject : public CStoragePKCSObject {
public:
    CDataPKCSObject(bool isToken, IToken* token);
    ~CDataPKCSObject() override;
};

class CCertificatePKCSObject : public CStoragePKCSObject {
public:
    CCertificatePKCSObject(bool isToken, IToken* token);
    ~CCertificatePKCSObject() override;
    // A trusted certificate cannot be changed at all; CKA_TRUSTED itself may
    // only be set to CK_FALSE.
    bool CanModify(const CAttribute* attr, const void* pValue, CK_ULONG len, bool soSession) const override;
};

class CX509CertificatePKCSObject : public CCertificatePKCSObject {
public:
    CX509CertificatePKCSObject(bool isToken, IToken* token);
    ~CX509CertificatePKCSObject() override;
};

class CX509AttributeCertificatePKCSObject : public CCertificatePKCSObject {
public:
    CX509AttributeCertificatePKCSObject(bool isToken, IToken* token);
    ~CX509AttributeCertificatePKCSObject() override;
};

class CKeyPKCSObject : public CStoragePKCSObject {
public:
    CKeyPKCSObject(bool isToken, IToken* token);
    ~CKeyPKCSObject() override;
};

class CPublicKeyPKCSObject : public CKeyPKCSObject {
public:
    CPublicKeyPKCSObject(bool isToken, IToken* token);
    ~CPublicKeyPKCSObject() override;
    // CKA_TRUSTED: set to true by a security-officer session only; once
    // set, no session clears it.
    bool CanModify(const CAttribute* attr, const void* pValue, CK_ULONG len, bool soSession) const override;
};

class CRSAPublicKeyPKCSObject : public CPublicKeyPKCSObject {
public:
    CRSAPublicKeyPKCSObject(bool isToken, IToken* token);
    ~CRSAPublicKeyPKCSObject() override;
    bool CheckForInconsistency(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
};

class CECCPublicKeyPKCSObject : public CPublicKeyPKCSObject {
public:
    CECCPublicKeyPKCSObject(bool isToken, IToken* token);
    ~CECCPublicKeyPKCSObject() override;
    bool CheckForInconsistency(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
};

class CPrivateKeyPKCSObject : public CKeyPKCSObject {
public:
    CPrivateKeyPKCSObject(bool isToken, IToken* token);
    ~CPrivateKeyPKCSObject() override;
};

class CRSAPrivateKeyPKCSObject : public CPrivateKeyPKCSObject {
public:
    CRSAPrivateKeyPKCSObject(bool isToken, IToken* token);
    ~CRSAPrivateKeyPKCSObject() override;
    bool CheckForInconsistency(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
};

class CECCPrivateKeyPKCSObject : public CPrivateKeyPKCSObject {
public:
    CECCPrivateKeyPKCSObject(bool isToken, IToken* token);
    ~CECCPrivateKeyPKCSObject() override;
    bool CheckForInconsistency(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
};

class CSecretKeyPKCSObject : public CKeyPKCSObject {
public:
    CSecretKeyPKCSObject(bool isToken, IToken* token);
    ~CSecretKeyPKCSObject() override;
};

// Every secret key (DES, two- and three-key DES, AES, the vendor key type).
class CVeltraSecretKeyPKCSObject : public CSecretKeyPKCSObject {
public:
    CVeltraSecretKeyPKCSObject(bool isToken, IToken* token);
    ~CVeltraSecretKeyPKCSObject() override;

    // Key length against key type and CKA_VALUE_LEN; true or throws.
    bool CheckForInconsistency(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
    bool IsAESKeyObject() const override { return true; }
    void SetAESKeyObjectValueLen(CK_ULONG len) override { m_aesValueLen = static_cast<std::uint32_t>(len); }
    CK_ULONG GetAESKeyObjectValueLen() const override { return m_aesValueLen; }

private:
    std::uint32_t m_aesValueLen;  // key length in bytes recorded for an AES key
};
