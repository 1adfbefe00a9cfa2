/*
 * Each object class gets its attribute defaults from a table, and its constructor adds them
 * through the macros below, plus class-specific modify and template checks. Every constructor
 * first runs its base's, so an object ends up with the rows of each table along its class chain,
 * base tables first. The CanModify overrides add refusals of their own and then defer to the base
 * class's check. The Veltra secret key's CheckForInconsistency checks key and value lengths in a
 * template; the other overridden key classes accept any template here.
 */
#include "objects/ObjectClasses.h"

#include "objects/AttributeValueSet.h"
#include "platform/ckExcept.h"

namespace {

// Rows point at these namespace constants for their default values, so each default is one
// CK_BBOOL byte or one CK_ULONG.
const CK_BBOOL kFalse = CK_FALSE;
const CK_BBOOL kTrue = CK_TRUE;
const CK_ULONG kUnavailable = CK_UNAVAILABLE_INFORMATION;

// Flag words of the defaults.
const CK_ULONG MOD = ATTR_MODIFIABLE;
// In the names below, C stands for a create template and G for a generate template. REQ marks an
// attribute as required and NOT as forbidden there. TO_TRUE and TO_FALSE add ATTR_ONLY_TO_TRUE or
// ATTR_ONLY_TO_FALSE to ATTR_MODIFIABLE.
const CK_ULONG MOD_TO_TRUE = ATTR_MODIFIABLE | ATTR_ONLY_TO_TRUE;
const CK_ULONG MOD_TO_FALSE = ATTR_MODIFIABLE | ATTR_ONLY_TO_FALSE;
const CK_ULONG REQ_C = ATTR_REQUIRED_CREATE;
const CK_ULONG NOT_C_NOT_G = ATTR_FORBIDDEN_CREATE | ATTR_FORBIDDEN_GENERATE;
const CK_ULONG NOT_G = ATTR_FORBIDDEN_GENERATE;
const CK_ULONG REQ_C_REQ_G = ATTR_REQUIRED_CREATE | ATTR_REQUIRED_GENERATE;
const CK_ULONG REQ_C_NOT_G = ATTR_REQUIRED_CREATE | ATTR_FORBIDDEN_GENERATE;
const CK_ULONG NOT_C_REQ_G = ATTR_FORBIDDEN_CREATE | ATTR_REQUIRED_GENERATE;
const CK_ULONG SENS = ATTR_SENSITIVE;

// One table row holds the type, whether Make builds a CFixedAttribute, and the flag word. It also
// holds a number passed through as the constructor's last argument, and the default value with its
// length (null and 0 for no default).
struct Default {
    CK_ATTRIBUTE_TYPE type;
    bool fixed;
    CK_ULONG flags;
    CK_ULONG reserved;
    const void* pDefault;  // null: empty
    CK_ULONG defaultLen;
};

const bool F = true;   // CFixedAttribute
const bool A = false;  // CAttribute

// Allocates with new; both classes get the row's fields in the same argument order.
CAttribute* Make(const Default& d)
{
    if (d.fixed)
        return new CFixedAttribute(d.type, d.flags, d.pDefault, d.defaultLen, d.reserved);
    return new CAttribute(d.type, d.flags, d.pDefault, d.defaultLen, d.reserved);
}

const Default kData[] = {
    {CKA_APPLICATION, A, MOD, 32, nullptr, 0},
    {CKA_OBJECT_ID, A, MOD, 8, nullptr, 0},
    {CKA_VALUE, A, MOD, 100, nullptr, 0},
    {CKA_QOR_IMAGE_DATA, F, MOD, 20, nullptr, 0},
};

const Default kCertificate[] = {
    {CKA_CERTIFICATE_TYPE, F, REQ_C, 8, nullptr, 0},
    {CKA_TRUSTED, F, MOD_TO_FALSE, 1, &kFalse, 1},
    {CKA_QOR_IMAGE_DATA, F, MOD, 20, nullptr, 0},
};

const Default kX509Certificate[] = {
    {CKA_SUBJECT, A, REQ_C, 32, nullptr, 0},
    {CKA_ID, A, MOD, 32, nullptr, 0},
    {CKA_ISSUER, A, MOD, 64, nullptr, 0},
    {CKA_SERIAL_NUMBER, A, MOD, 16, nullptr, 0},
    {CKA_VALUE, A, REQ_C, 100, nullptr, 0},
};

const Default kX509AttributeCertificate[] = {
    {CKA_OWNER, A, REQ_C, 32, nullptr, 0},
    {CKA_AC_ISSUER, A, MOD, 64, nullptr, 0},
    {CKA_SERIAL_NUMBER, A, MOD, 16, nullptr, 0},
    {CKA_ATTR_TYPES, A, MOD, 64, nullptr, 0},
    {CKA_VALUE, A, REQ_C, 100, nullptr, 0},
};

// CKA_LOCAL and CKA_KEY_GEN_MECHANISM may appear in neither a create nor a generate template, so
// only their defaults are set: false, and CK_UNAVAILABLE_INFORMATION of sizeof(CK_ULONG) bytes.
const Default kKey[] = {
    {CKA_KEY_TYPE, F, REQ_C, 8, nullptr, 0},
    {CKA_ID, A, MOD, 32, nullptr, 0},
    {CKA_START_DATE, F, MOD, 8, nullptr, 0},
    {CKA_END_DATE, F, MOD, 8, nullptr, 0},
    {CKA_DERIVE, F, MOD, 1, &kFalse, 1},
    {CKA_LOCAL, F, NOT_C_NOT_G, 1, &kFalse, 1},
    {CKA_KEY_GEN_MECHANISM, F, NOT_C_NOT_G, 8, &kUnavailable, sizeof(CK_ULONG)},
};

const Default kPublicKey[] = {
    {CKA_SUBJECT, A, MOD, 32, nullptr, 0},
    {CKA_ENCRYPT, F, 0, 1, &kTrue, 1},
    {CKA_VERIFY, F, 0, 1, &kTrue, 1},
    {CKA_VERIFY_RECOVER, F, 0, 1, &kFalse, 1},
    {CKA_WRAP, F, 0, 1, &kFalse, 1},
    {CKA_TRUSTED, F, MOD_TO_TRUE | ATTR_TRUSTED_MARK, 1, &kFalse, 1},
};

// Create and generate templates ask for different parts. Creating needs the modulus and the
// exponent and refuses modulus bits; generating needs the bits and the exponent and refuses the
// modulus.
const Default kRSAPublicKey[] = {
    {CKA_MODULUS, A, REQ_C_NOT_G, 0, nullptr, 0},
    {CKA_MODULUS_BITS, A, NOT_C_REQ_G, 8, nullptr, 0},
    {CKA_PUBLIC_EXPONENT, A, REQ_C_REQ_G, 0, nullptr, 0},
};

const Default kECCPublicKey[] = {
    {CKA_EC_PARAMS, A, REQ_C_REQ_G, 0, nullptr, 0},
    {CKA_EC_POINT, A, REQ_C_NOT_G, 0, nullptr, 0},
};

// Unlike secret keys, private keys default to sensitive, and always-sensitive and
// never-extractable start true while neither kind of template may set them.
const Default kPrivateKey[] = {
    {CKA_SUBJECT, A, MOD, 32, nullptr, 0},
    {CKA_SENSITIVE, F, MOD_TO_TRUE, 1, &kTrue, 1},
    {CKA_DECRYPT, F, 0, 1, &kTrue, 1},
    {CKA_SIGN, F, 0, 1, &kTrue, 1},
    {CKA_SIGN_RECOVER, F, 0, 1, &kFalse, 1},
    {CKA_UNWRAP, F, 0, 1, &kFalse, 1},
    {CKA_EXTRACTABLE, F, MOD_TO_FALSE, 1, &kTrue, 1},
    {CKA_ALWAYS_SENSITIVE, F, NOT_C_NOT_G, 1, &kTrue, 1},
    {CKA_NEVER_EXTRACTABLE, F, NOT_C_NOT_G, 1, &kTrue, 1},
};

// The first two are read from the card's key file, not from the image.
const Default kRSAPrivateKey[] = {
    {CKA_MODULUS, A, REQ_C_NOT_G, 0, nullptr, 0},
    {CKA_PUBLIC_EXPONENT, A, NOT_G, 0, nullptr, 0},
    {CKA_PRIVATE_EXPONENT, A, REQ_C_NOT_G | SENS, 0, nullptr, 0},
    {CKA_PRIME_1, A, NOT_G | SENS, 0, nullptr, 0},
    {CKA_PRIME_2, A, NOT_G | SENS, 0, nullptr, 0},
    {CKA_EXPONENT_1, A, NOT_G | SENS, 0, nullptr, 0},
    {CKA_EXPONENT_2, A, NOT_G | SENS, 0, nullptr, 0},
    {CKA_COEFFICIENT, A, NOT_G | SENS, 0, nullptr, 0},
};

const Default kECCPrivateKey[] = {
    {CKA_EC_PARAMS, A, REQ_C_NOT_G, 0, nullptr, 0},
    {CKA_VALUE, A, REQ_C_NOT_G | SENS, 0, nullptr, 0},
};

// Secret keys start not sensitive, with always-sensitive and never-extractable false.
const Default kSecretKey[] = {
    {CKA_SENSITIVE, F, MOD_TO_TRUE, 1, &kFalse, 1},
    {CKA_ENCRYPT, F, 0, 1, &kTrue, 1},
    {CKA_DECRYPT, F, 0, 1, &kTrue, 1},
    {CKA_SIGN, F, 0, 1, &kTrue, 1},
    {CKA_VERIFY, F, 0, 1, &kTrue, 1},
    {CKA_WRAP, F, 0, 1, &kFalse, 1},
    {CKA_UNWRAP, F, 0, 1, &kTrue, 1},
    {CKA_EXTRACTABLE, F, MOD_TO_FALSE, 1, &kTrue, 1},
    {CKA_ALWAYS_SENSITIVE, F, NOT_C_NOT_G, 1, &kFalse, 1},
    {CKA_NEVER_EXTRACTABLE, F, NOT_C_NOT_G, 1, &kFalse, 1},
};

// CKA_VALUE must be in a create template and must not be in a generate template.
const Default kVeltraSecretKey[] = {
    {CKA_VALUE, A, REQ_C_NOT_G | SENS, 24, nullptr, 0},
};

}  // namespace

// Adds the rows in table order from inside a constructor body, after the base constructor has run.
// A CX509CertificatePKCSObject, for example, gets the kCertificate rows before kX509Certificate's.
#define ADD_DEFAULTS(table)            \
    for (const Default& d : table)     \
        AddAttribute(Make(d))

// A constructor that only adds the class's defaults to its base's, and the
// destructor.
#define DEFAULTS_CLASS(Class, Base, table)                            \
    Class::Class(bool isToken, IToken* token) : Base(isToken, token) \
    {                                                                 \
        ADD_DEFAULTS(table);                                          \
    }                                                                 \
    Class::~Class() = default

// Key classes whose templates need no check beyond the generic ones.
#define ANY_TEMPLATE_CONSISTENT(Class) \
    bool Class::CheckForInconsistency(const CK_ATTRIBUTE*, CK_ULONG) { return true; }

DEFAULTS_CLASS(CDataPKCSObject, CStoragePKCSObject, kData);

DEFAULTS_CLASS(CCertificatePKCSObject, CStoragePKCSObject, kCertificate);

// Every change is refused, whatever the attribute, while CKA_TRUSTED is missing or true. A change
// to CKA_TRUSTED itself must carry a non-null one-byte value. Only then does the storage object's
// own check decide.
bool CCertificatePKCSObject::CanModify(const CAttribute* attr, const void* pValue, CK_ULONG len,
                                       bool soSession) const
{
    const CAttribute* trusted = GetAttribute(CKA_TRUSTED);
    if (trusted == nullptr || ValueEqual(trusted, kTrue))
        throw ckeAttributeReadOnly();
    if (attr != nullptr && attr->type == CKA_TRUSTED && (pValue == nullptr || len != 1))
        throw ckeAttributeReadOnly();
    return CStoragePKCSObject::CanModify(attr, pValue, len, soSession);
}

DEFAULTS_CLASS(CX509CertificatePKCSObject, CCertificatePKCSObject, kX509Certificate);
DEFAULTS_CLASS(CX509AttributeCertificatePKCSObject, CCertificatePKCSObject, kX509AttributeCertificate);
DEFAULTS_CLASS(CKeyPKCSObject, CStoragePKCSObject, kKey);

DEFAULTS_CLASS(CPublicKeyPKCSObject, CKeyPKCSObject, kPublicKey);

// CKA_TRUSTED can be changed only in an SO session; any other attribute goes straight to the key
// class's check.
bool CPublicKeyPKCSObject::CanModify(const CAttribute* attr, const void* pValue, CK_ULONG len,
                                     bool soSession) const
{
    if (attr != nullptr && attr->type == CKA_TRUSTED && !soSession)
        throw ckeAttributeReadOnly();
    return CKeyPKCSObject::CanModify(attr, pValue, len, soSession);
}

DEFAULTS_CLASS(CRSAPublicKeyPKCSObject, CPublicKeyPKCSObject, kRSAPublicKey);
ANY_TEMPLATE_CONSISTENT(CRSAPublicKeyPKCSObject)

DEFAULTS_CLASS(CECCPublicKeyPKCSObject, CPublicKeyPKCSObject, kECCPublicKey);
ANY_TEMPLATE_CONSISTENT(CECCPublicKeyPKCSObject)

DEFAULTS_CLASS(CPrivateKeyPKCSObject, CKeyPKCSObject, kPrivateKey);

CRSAPrivateKeyPKCSObject::CRSAPrivateKeyPKCSObject(bool isToken, IToken* token)
    : CPrivateKeyPKCSObject(isToken, token)
{
    ADD_DEFAULTS(kRSAPrivateKey);
    // Must follow ADD_DEFAULTS, because these two attributes are ones that table just added.
    GetAttribute(CKA_MODULUS)->SetStoredInImage(false);
    GetAttribute(CKA_PUBLIC_EXPONENT)->SetStoredInImage(false);
}
CRSAPrivateKeyPKCSObject::~CRSAPrivateKeyPKCSObject() = default;
ANY_TEMPLATE_CONSISTENT(CRSAPrivateKeyPKCSObject)

DEFAULTS_CLASS(CECCPrivateKeyPKCSObject, CPrivateKeyPKCSObject, kECCPrivateKey);
ANY_TEMPLATE_CONSISTENT(CECCPrivateKeyPKCSObject)

DEFAULTS_CLASS(CSecretKeyPKCSObject, CKeyPKCSObject, kSecretKey);

CVeltraSecretKeyPKCSObject::CVeltraSecretKeyPKCSObject(bool isToken, IToken* token)
    : CSecretKeyPKCSObject(isToken, token), m_aesValueLen(0)
{
    ADD_DEFAULTS(kVeltraSecretKey);
}
CVeltraSecretKeyPKCSObject::~CVeltraSecretKeyPKCSObject() = default;

// Throws at the first problem and otherwise returns true. CKA_VALUE and CKA_VALUE_LEN are checked
// independently, each only when the template holds it.
bool CVeltraSecretKeyPKCSObject::CheckForInconsistency(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    const CK_ATTRIBUTE* keyValue = FindAttributeInTemplate(pTemplate, ulCount, CKA_VALUE);
    if (keyValue != nullptr) {
        const CK_ULONG len = keyValue->ulValueLen;
        // Any value length other than 8, 16, 24 or 32 fails here, before the key type is looked
        // at.
        if (len != 8 && len != 16 && len != 24 && len != 32)
            throw ckeKeySizeRange();
        const CK_ATTRIBUTE* keyType = FindAttributeInTemplate(pTemplate, ulCount, CKA_KEY_TYPE);
        if (keyType != nullptr) {
            if (keyType->ulValueLen != 8)
                throw ckeTemplateInconsistent();
            CK_ULONG kt = 0;
            if (!ReadULongValue(keyType, kt))
                throw ckeAttributeValueInvalid();
            bool fits = true;
            // Each DES variant needs its exact length: a 16-byte value with CKK_DES3 leaves fits
            // false and gives ckeTemplateInconsistent. Key types not listed accept any of the four
            // lengths.
            switch (kt) {
            case CKK_DES: fits = (len == 8); break;
            case CKK_DES2: fits = (len == 16); break;
            case CKK_DES3: fits = (len == 24); break;
            // With CKK_AES, an 8-byte value passes the first length check but ends here in
            // ckeKeySizeRange.
            case CKK_AES:
                // A length AES lacks is a size out of range, as for a
                // generated key, not a clash with the key type.
                if (len != 16 && len != 24 && len != 32)
                    throw ckeKeySizeRange();
                break;
            default: break;
            }
            if (!fits)
                throw ckeTemplateInconsistent();
        }
    }
    const CK_ATTRIBUTE* valueLen = FindAttributeInTemplate(pTemplate, ulCount, CKA_VALUE_LEN);
    if (valueLen != nullptr) {
        if (valueLen->ulValueLen != 8)
            throw ckeTemplateInconsistent();
        CK_ULONG n = 0;
        if (!ReadULongValue(valueLen, n))
            throw ckeAttributeValueInvalid();
        // Unlike a CKA_VALUE length, a requested length of 8 is out of range: CKA_VALUE_LEN 8
        // gives ckeKeySizeRange.
        if (n != 16 && n != 24 && n != 32)
            throw ckeKeySizeRange();
    }
    return true;
}
