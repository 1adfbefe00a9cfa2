// Turning a template into a new object (creation and key generation), an
// on-card id into a loaded object, and changing attributes.
#include <algorithm>
#include <memory>

#include "objects/AttributeValueSet.h"
#include "objects/ObjectFactory.h"
#include "objects/Validator.h"
#include "platform/QorVendor.h"
#include "platform/ckExcept.h"
#include "token/api/IToken.h"
#include "token/api/TokenTransaction.h"

namespace {

// The flags are one-byte CK_BBOOL values. SetLocal and ValueEqual need an address for them, used
// with a length of 1.
const CK_BBOOL kFalse = CK_FALSE;
const CK_BBOOL kTrue = CK_TRUE;

// A CK_ULONG template value read safely (4 or 8 bytes): anything else, or a
// null value, is refused as an invalid value.
CK_ULONG ULongOf(const CK_ATTRIBUTE* entry)
{
    // The zero is only a starting value. It is returned only when ReadULongValue reports success;
    // otherwise the call throws.
    CK_ULONG value = 0;
    if (!ReadULongValue(entry, value))
        throw ckeAttributeValueInvalid();
    return value;
}

// The key type from the template and the imposed one: no entry and none
// imposed: incomplete; an entry against the imposed type: inconsistent.
CK_ULONG KeyTypeOf(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ULONG expected)
{
    // For example, an entry of CKK_AES with CKK_AES imposed gives CKK_AES. The same entry with
    // CKK_DES imposed is inconsistent. No entry with CKK_DES imposed gives CKK_DES without reading
    // the template.
    const CK_ATTRIBUTE* entry = CPKCSObject::FindAttributeInTemplate(pTemplate, count, CKA_KEY_TYPE);
    if (entry == nullptr) {
        // CKO_QOR_ANY means the caller imposes no key type, so the template alone must supply one.
        if (expected == CKO_QOR_ANY)
            throw ckeTemplateIncomplete();
        return expected;
    }
    const CK_ULONG value = ULongOf(entry);
    if (expected != CKO_QOR_ANY && value != expected)
        throw ckeTemplateInconsistent();
    return value;
}

bool IsSecretKeyType(CK_ULONG kt)
{
    // These are the key types a secret key may have. Each of them uses the one secret key class.
    return kt == CKK_DES || kt == CKK_DES2 || kt == CKK_DES3 || kt == CKK_AES || kt == CKK_QOR_VENDOR;
}

// AES lengths are in bytes (128, 192 and 256 bits). A recorded length of 20 fails this test, and
// key generation refuses it.
bool IsAesLength(CK_ULONG n)
{
    return n == 16 || n == 24 || n == 32;
}

// The on-card type (and so the class) for a template's class and its
// further attributes.
IFileSystem::ObjectType_t TypeForClass(CK_ULONG cls, const CK_ATTRIBUTE* pTemplate, CK_ULONG count, bool isToken,
                                       CPKCSObject::FunctionType_t function, CK_ULONG expectedKeyType)
{
    // Only creation from a template demands an explicit CKA_KEY_TYPE entry. Generation may rely on
    // the key type that the mechanism imposes.
    const bool create = function == CPKCSObject::FunctionCreate;
    switch (cls) {
    case CKO_DATA:
        return IFileSystem::DataObject;
    case CKO_CERTIFICATE: {
        // The certificate type alone chooses between the X.509 class and the attribute certificate
        // class, so it is required.
        const CK_ATTRIBUTE* ct = CPKCSObject::FindAttributeInTemplate(pTemplate, count, CKA_CERTIFICATE_TYPE);
        if (ct == nullptr)
            throw ckeTemplateIncomplete();
        const CK_ULONG value = ULongOf(ct);
        // CheckAttributeValue runs on top of the width check in ULongOf. A value that passes both
        // but is neither certificate type is still refused below.
        if (!IPKCSObject::CheckAttributeValue(ct))
            throw ckeAttributeValueInvalid();
        if (value == CKC_X_509)
            return IFileSystem::X509CertificateObject;
        if (value == CKC_X_509_ATTR_CERT)
            return IFileSystem::X509AttributeCertificateObject;
        throw ckeAttributeValueInvalid();
    }
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: {
        // A private key must be a token object. CKA_TOKEN missing counts as a session object, so a
        // private key template without CKA_TOKEN is refused here.
        if (cls == CKO_PRIVATE_KEY && !isToken)
            throw ckeAttributeValueInvalid();
        // KeyTypeOf runs first so that its incomplete and inconsistent results come before the
        // creation checks.
        const CK_ULONG kt = KeyTypeOf(pTemplate, count, expectedKeyType);
        // When creating, an imposed CKK_RSA does not replace the template entry. The entry must be
        // present and must itself be CKK_RSA.
        if (create) {
            const CK_ATTRIBUTE* entry = CPKCSObject::FindAttributeInTemplate(pTemplate, count, CKA_KEY_TYPE);
            if (entry == nullptr)
                throw ckeTemplateIncomplete();
            if (ULongOf(entry) != CKK_RSA)
                throw ckeAttributeValueInvalid();
        }
        // This applies on every path, so CKK_EC is refused even though the class table has EC
        // classes. For example, an EC template with CKO_QOR_ANY imposed ends here as inconsistent.
        if (kt != CKK_RSA)
            throw ckeTemplateInconsistent();
        return cls == CKO_PUBLIC_KEY ? IFileSystem::PublicKeyObject : IFileSystem::PrivateKeyObject;
    }
    case CKO_SECRET_KEY: {
        // When generating, the key type comes from the mechanism and is checked against any
        // template entry.
        const CK_ULONG kt = KeyTypeOf(pTemplate, count, expectedKeyType);
        if (create) {
            const CK_ATTRIBUTE* entry = CPKCSObject::FindAttributeInTemplate(pTemplate, count, CKA_KEY_TYPE);
            if (entry == nullptr)
                throw ckeTemplateIncomplete();
            // When creating, the key type must be one of the five secret key types. Any other
            // value is invalid.
            if (!IsSecretKeyType(kt))
                throw ckeAttributeValueInvalid();
        }
        // All secret key types share one on-card type. Key type and length are told apart by
        // attributes and by the class's consistency check.
        return IFileSystem::SecretKeyObject;
    }
    default:
        // An unknown class value is an invalid value, not an inconsistency.
        throw ckeAttributeValueInvalid();
    }
}

// Sets a value in memory only (no card write): the flags that follow from
// creation or generation.
void SetLocal(CPKCSObject& object, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len)
{
    // An attribute the class does not have is skipped. For example, setting CKA_ALWAYS_SENSITIVE
    // on a data object does nothing.
    if (CAttribute* attr = object.GetAttribute(type))
        attr->SetValue(value, len);
}

void SetULong(CPKCSObject& object, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    // The value is given with the full width of CK_ULONG.
    SetLocal(object, type, &value, sizeof value);
}

// Create wraps CreateObject so that a later step of a generate function that throws still frees
// the new object.
std::unique_ptr<CPKCSObject> Create(IToken* token, CK_OBJECT_HANDLE hMapFile, const CK_ATTRIBUTE* pTemplate,
                                    CK_ULONG count, CPKCSObject::FunctionType_t function, CK_MECHANISM_TYPE mechanism,
                                    CK_ULONG cls, CK_ULONG keyType, unsigned char* pData, CK_ULONG dataLen)
{
    CPKCSObject* raw = nullptr;
    // CreateObject writes *ppObject only after every step succeeds, so raw stays null when it
    // throws.
    CPKCSObject::CreateObject(token, hMapFile, &raw, pTemplate, count, function, mechanism, cls, keyType, pData,
                              dataLen);
    return std::unique_ptr<CPKCSObject>(raw);
}

}  // namespace

void CPKCSObject::CreateObject(IToken* token, CK_OBJECT_HANDLE hMapFile, CPKCSObject** ppObject,
                               const CK_ATTRIBUTE* pTemplate, CK_ULONG count, FunctionType_t function,
                               CK_MECHANISM_TYPE mechanism, CK_ULONG expectedClass, CK_ULONG expectedKeyType,
                               unsigned char* pData, CK_ULONG dataLen)
{
    // A null template is allowed only with a count of 0.
    if (ppObject == nullptr || (pTemplate == nullptr && count != 0))
        throw ckeArgumentsBad();
    *ppObject = nullptr;
    // The class starts as the imposed class and is replaced by the template's value once that
    // value is checked.
    CK_ULONG cls = expectedClass;
    const CK_ATTRIBUTE* c = FindAttributeInTemplate(pTemplate, count, CKA_CLASS);
    // If neither the template nor the caller gives a class, the template is incomplete.
    if (c == nullptr && expectedClass == CKO_QOR_ANY)
        throw ckeTemplateIncomplete();
    if (c != nullptr) {
        // This check is stricter than ULongOf: the class entry must be exactly sizeof(CK_ULONG)
        // long. Where CK_ULONG is 8 bytes, a 4-byte class is refused.
        if (c->ulValueLen != sizeof(CK_ULONG) || c->pValue == nullptr)
            throw ckeAttributeValueInvalid();
        const CK_ULONG value = ULongOf(c);
        if (expectedClass != CKO_QOR_ANY && value != expectedClass)
            throw ckeTemplateInconsistent();
        cls = value;
    }
    const CK_ATTRIBUTE* t = FindAttributeInTemplate(pTemplate, count, CKA_TOKEN);
    // A missing CKA_TOKEN makes a session object. Any value other than CK_FALSE makes a token
    // object.
    const bool isToken = t != nullptr && !ValueEqual(t, kFalse);
    const IFileSystem::ObjectType_t type = TypeForClass(cls, pTemplate, count, isToken, function, expectedKeyType);

    // Only token objects receive the token; session objects get null. The fixed CKK_RSA is used
    // only for the key classes, and for those TypeForClass has already required RSA.
    std::unique_ptr<CPKCSObject> object = NewObjectOfType(type, isToken, isToken ? token : nullptr, CKK_RSA);
    // A null result means no class fits the on-card type.
    if (!object)
        throw ckeGeneralError();
    // The on-card type is recorded here because NewObjectOfType leaves it unset.
    object->SetTokenType(type);
    // Initialize fills the attributes from the template. The class check then runs, for example a
    // secret key's length against its type, before anything reaches the card.
    object->Initialize(pTemplate, count, function, mechanism);
    object->CheckForInconsistency(pTemplate, count);
    // Generated objects are not written here; the generate functions write them together with
    // their key material. Session objects stay in memory only.
    if (object->IsToken() && function != FunctionGenerate) {
        if (token == nullptr)
            throw ckeGeneralError();
        ObjectFactory factory;
        // End is reached only after token->CreateObject returns. If that call throws, the
        // transaction object is destroyed without End.
        CTokenTransaction transaction(*token, nullptr, true);
        token->CreateObject(hMapFile, factory, type, object.get(), pData, dataLen);
        transaction.End();
    }
    *ppObject = object.release();
}

void CPKCSObject::Initialize(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, int function, CK_MECHANISM_TYPE mechanism)
{
    const bool generate = function == FunctionGenerate;
    // The visitor initialises each class attribute from the template and counts the template
    // entries that matched. That count is checked against count below, to catch types the class
    // does not have.
    const CK_ULONG matched =
        std::for_each(begin(), end(), CValidatorAndInitiator(pTemplate, count, function)).MatchedCount();

    // The AES mechanism names the key type itself: clients often leave
    // CKA_KEY_TYPE out and still give the length.
    CK_ULONG keyType = 0;
    const bool hasKeyType = ReadULongValue(FindAttributeInTemplate(pTemplate, count, CKA_KEY_TYPE), keyType);
    // The AES length is recorded when generating with CKM_AES_KEY_GEN or when the template's key
    // type is CKK_AES.
    if ((generate && mechanism == CKM_AES_KEY_GEN) || (hasKeyType && keyType == CKK_AES)) {
        const CK_ATTRIBUTE* valueLen = FindAttributeInTemplate(pTemplate, count, CKA_VALUE_LEN);
        if (generate) {
            // A generated AES key takes its length only from CKA_VALUE_LEN. The entry must be
            // given, non-null and of full CK_ULONG width.
            if (valueLen == nullptr || valueLen->pValue == nullptr || valueLen->ulValueLen != sizeof(CK_ULONG))
                throw ckeTemplateInconsistent();
            // Only a class that answers IsAESKeyObject with true can record a length. Any other
            // class is a general error.
            if (!IsAESKeyObject())
                throw ckeGeneralError();
            // A length the cipher does not have is the class's to refuse
            // (its consistency check runs next, before any key is made).
            SetAESKeyObjectValueLen(ULongOf(valueLen));
            --count;  // CKA_VALUE_LEN is no attribute of the class
        } else {
            // A created AES key takes its length from CKA_VALUE, so giving CKA_VALUE_LEN as well
            // is inconsistent. A 32-byte CKA_VALUE records 32.
            if (valueLen != nullptr)
                throw ckeTemplateInconsistent();
            const CK_ATTRIBUTE* value = FindAttributeInTemplate(pTemplate, count, CKA_VALUE);
            // An empty or null CKA_VALUE records no length.
            if (value != nullptr && value->pValue != nullptr && value->ulValueLen != 0) {
                if (!IsAESKeyObject())
                    throw ckeGeneralError();
                SetAESKeyObjectValueLen(value->ulValueLen);
            }
        }
    }
    // For example, a generation template of CKA_CLASS, CKA_TOKEN and CKA_VALUE_LEN has count 3,
    // lowered to 2, and matches 2. One more unknown entry makes this attribute type invalid.
    if (matched != count)
        throw ckeAttributeTypeInvalid();

    // A private object is the default: an object is public only when CKA_PRIVATE is exactly
    // CK_FALSE.
    SetIsToken(!ValueEqual(GetAttribute(CKA_TOKEN), kFalse));
    SetIsPublic(ValueEqual(GetAttribute(CKA_PRIVATE), kFalse));
    if (!generate) {
        // A created object was not made on the card. These three flags are forced to false
        // whatever the template says.
        for (CK_ATTRIBUTE_TYPE type : {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
            SetLocal(*this, type, &kFalse, 1);
        return;
    }
    // When generated, CKA_LOCAL is true and CKA_ALWAYS_SENSITIVE copies CKA_SENSITIVE.
    // CKA_NEVER_EXTRACTABLE is the opposite of CKA_EXTRACTABLE, so CKA_EXTRACTABLE false gives
    // true.
    SetLocal(*this, CKA_LOCAL, &kTrue, 1);
    if (CAttribute* always = GetAttribute(CKA_ALWAYS_SENSITIVE)) {
        const CAttribute* sensitive = GetAttribute(CKA_SENSITIVE);
        // A class that has CKA_ALWAYS_SENSITIVE must also have CKA_SENSITIVE. If it does not, that
        // is a general error.
        if (sensitive == nullptr)
            throw ckeGeneralError();
        always->SetValue(sensitive->pValue, sensitive->ulValueLen);
    }
    if (CAttribute* never = GetAttribute(CKA_NEVER_EXTRACTABLE)) {
        const CAttribute* extractable = GetAttribute(CKA_EXTRACTABLE);
        if (extractable == nullptr)
            throw ckeGeneralError();
        never->SetValue(ValueEqual(extractable, kFalse) ? &kTrue : &kFalse, 1);
    }
}

void CPKCSObject::GenerateSecretKeyObject(IToken* token, CPKCSObject** ppObject, const CK_ATTRIBUTE* pTemplate,
                                          CK_ULONG count, CK_MECHANISM_TYPE mechanism)
{
    if (ppObject == nullptr)
        throw ckeArgumentsBad();
    *ppObject = nullptr;
    // The mechanism fixes the key type, and any CKA_KEY_TYPE in the template must agree with it.
    // CKK_QOR_VENDOR has no generation mechanism here.
    CK_ULONG keyType;
    switch (mechanism) {
    case CKM_DES_KEY_GEN: keyType = CKK_DES; break;
    case CKM_DES2_KEY_GEN: keyType = CKK_DES2; break;
    case CKM_DES3_KEY_GEN: keyType = CKK_DES3; break;
    case CKM_AES_KEY_GEN: keyType = CKK_AES; break;
    default: throw ckeMechanismInvalid();
    }
    // Map file 0 and no data are passed because generated objects are not written by CreateObject.
    std::unique_ptr<CPKCSObject> object =
        Create(token, 0, pTemplate, count, FunctionGenerate, mechanism, CKO_SECRET_KEY, keyType, nullptr, 0);
    // Without a key type in the template nothing above sets the AES length.
    if (mechanism == CKM_AES_KEY_GEN && !IsAesLength(object->GetAESKeyObjectValueLen()))
        throw ckeTemplateInconsistent();
    // Only a token key records CKA_KEY_GEN_MECHANISM. A session key gets CKA_LOCAL false,
    // overriding the true set by Initialize.
    if (object->IsToken())
        SetULong(*object, CKA_KEY_GEN_MECHANISM, mechanism);
    else
        SetLocal(*object, CKA_LOCAL, &kFalse, 1);
    // The class is written whatever the template held; the template's class was already checked
    // against CKO_SECRET_KEY.
    SetULong(*object, CKA_CLASS, CKO_SECRET_KEY);
    // The token is checked only after the template, so template errors are reported first.
    if (token == nullptr)
        throw ckeGeneralError();
    CTokenTransaction transaction(*token, nullptr, true);
    // The object is handed to the caller only after End.
    token->GenerateSecretKeyObject(object.get(), mechanism);
    transaction.End();
    *ppObject = object.release();
}

void CPKCSObject::GenerateKeyPairObjects(IToken* token, CK_OBJECT_HANDLE hMapFile, CPKCSObject** ppPublic,
                                         CPKCSObject** ppPrivate, const CK_ATTRIBUTE* pPublicTemplate,
                                         CK_ULONG publicCount, const CK_ATTRIBUTE* pPrivateTemplate,
                                         CK_ULONG privateCount, CK_MECHANISM_TYPE mechanism, unsigned char* pData,
                                         CK_ULONG dataLen)
{
    if (ppPublic == nullptr || ppPrivate == nullptr)
        throw ckeArgumentsBad();
    *ppPublic = *ppPrivate = nullptr;
    // The only pair mechanism accepted is CKM_RSA_PKCS_KEY_PAIR_GEN.
    if (mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN)
        throw ckeMechanismInvalid();
    // Both objects are built and checked before the card is touched. If the private template
    // fails, the public object is freed when pub goes out of scope.
    std::unique_ptr<CPKCSObject> pub = Create(token, hMapFile, pPublicTemplate, publicCount, FunctionGenerate,
                                              mechanism, CKO_PUBLIC_KEY, CKK_RSA, nullptr, 0);
    std::unique_ptr<CPKCSObject> priv = Create(token, hMapFile, pPrivateTemplate, privateCount, FunctionGenerate,
                                               mechanism, CKO_PRIVATE_KEY, CKK_RSA, nullptr, 0);
    // This checks the initialised private object, on top of the template check in TypeForClass.
    if (!priv->IsToken())
        throw ckeAttributeValueInvalid();
    if (!pub->IsToken())
        SetLocal(*pub, CKA_LOCAL, &kFalse, 1);
    // For both keys, the key type is set to CKK_RSA, and a token key records the mechanism.
    for (CPKCSObject* key : {pub.get(), priv.get()}) {
        if (key->IsToken())
            SetULong(*key, CKA_KEY_GEN_MECHANISM, mechanism);
        SetULong(*key, CKA_KEY_TYPE, CKK_RSA);
    }
    SetULong(*pub, CKA_CLASS, CKO_PUBLIC_KEY);
    SetULong(*priv, CKA_CLASS, CKO_PRIVATE_KEY);
    if (token == nullptr)
        throw ckeGeneralError();
    ObjectFactory factory;
    CTokenTransaction transaction(*token, nullptr, true);
    // Both keys go to the token in a single transaction, and both are handed out only after it
    // ends.
    token->GenerateKeyPairObjects(hMapFile, factory, pub.get(), priv.get(), pData, dataLen);
    transaction.End();
    *ppPublic = pub.release();
    *ppPrivate = priv.release();
}

void CPKCSObject::CreateExistingObject(IToken* token, CPKCSObject** ppObject, IFileSystem::ObjectType_t type,
                                       IObjectId& id, CK_ULONG keyType, bool loadNow)
{
    // A token is required because the object joins that token's collection.
    if (ppObject == nullptr || token == nullptr)
        throw ckeGeneralError();
    *ppObject = nullptr;
    ObjectFactory factory;
    // The factory makes the token-object class, with its on-card type already set.
    std::unique_ptr<CPKCSObject> object = ObjectFactory::NewObjectOrThrow(factory, type, token, keyType);
    token->InitializeObject(object.get(), type, id, nullptr, loadNow);
    // The pointer is taken before the move, because object is empty afterwards. The collection
    // owns the object, and the caller receives a non-owning pointer.
    CPKCSObject* raw = object.get();
    token->ObjectCollection().AddHandleElementNoLock(std::move(object));
    *ppObject = raw;
}

void CPKCSObject::SetAttributes(CK_OBJECT_HANDLE hMapFile, const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    if (pTemplate == nullptr && count != 0)
        throw ckeArgumentsBad();
    if (IsToken()) {
        // A token object without a token answers an invalid handle.
        if (m_token == nullptr)
            throw ckeObjectHandleInvalid();
        // Invalid while the card is being written; a change that fails
        // leaves the object (and its handle) as it was: the token reads it
        // again when the card may hold something else.
        const bool wasValid = IsValid();
        SetValid(false);
        try {
            ObjectFactory factory;
            CTokenTransaction transaction(*m_token, nullptr, true);
            m_token->SetAttributes(this, hMapFile, pTemplate, count, factory);
            transaction.End();
        } catch (...) {
            // The earlier validity is restored, so an object that was invalid before stays
            // invalid.
            SetValid(wasValid);
            throw;
        }
    } else {
        // All or nothing: an entry refused half-way would leave the entries
        // before it changed, so every value is judged before any is taken.
        for (CK_ULONG i = 0; i < count; ++i) {
            CAttribute* attr = GetAttribute(pTemplate[i].type);
            if (attr == nullptr)
                throw ckeAttributeTypeInvalid();
            if (pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen != 0)
                throw ckeAttributeValueInvalid();
            attr->ShouldBeEnlarged(pTemplate[i].ulValueLen);  // a fixed length refuses any other
        }
        for (CK_ULONG i = 0; i < count; ++i)
            SetAttributeValue(GetAttribute(pTemplate[i].type), m_token, pTemplate[i].pValue, pTemplate[i].ulValueLen,
                              true, false, true);
    }
    // After a successful change the object is valid, whatever it was before.
    SetValid(true);
}
