/*
 * Gives CK_ATTRIBUTE a total order, which std::set uses through operator<, and builds the
 * allowed-value set on it. The constructor inserts type-only entries, whose null pValue sorts
 * first within a type, and 4-byte value entries backed by heap buffers. The set owns those
 * buffers: FreeValues deletes them, both from the destructor and when the constructor fails.
 * Matching compares a template attribute against one entry, and a value-less entry accepts any
 * value.
 */
#include "objects/AttributeValueSet.h"

#include <cstdint>

#include "objects/Attribute.h"

int CompCkAttrib(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b)
{
    if (a.type != b.type)
        return a.type < b.type ? -1 : 1;
    // Two null values are equal and a null one sorts first, so a type-only entry and valued
    // entries of one type can sit side by side in the set.
    if (a.pValue == nullptr || b.pValue == nullptr) {
        if (a.pValue == b.pValue)
            return 0;
        return a.pValue == nullptr ? -1 : 1;
    }
    // Length decides before content: a 4-byte value sorts below any 8-byte value.
    if (a.ulValueLen != b.ulValueLen)
        return a.ulValueLen < b.ulValueLen ? -1 : 1;
    if (a.ulValueLen == 0)
        return 0;
    int c = std::memcmp(a.pValue, b.pValue, a.ulValueLen);
    // memcmp's result is reduced to -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool operator==(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b) { return CompCkAttrib(a, b) == 0; }
bool operator!=(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b) { return CompCkAttrib(a, b) != 0; }
bool operator<(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b) { return CompCkAttrib(a, b) < 0; }

bool Matching(CK_ATTRIBUTE a, CK_ATTRIBUTE b)
{
    if (a.type != b.type)
        return false;
    // A value-less side matches anything of that type, whichever side it is on.
    if (a.pValue == nullptr || b.pValue == nullptr)
        return true;
    // For example, an 8-byte template value against a 4-byte set entry compares the first 4 bytes
    // of each. A 4-byte a against an 8-byte b fails the test and returns false.
    if (IsULongAttributeType(a.type)) {
        // Both sides need at least 4 bytes before they are compared as
        // 32-bit numbers; anything shorter is never read that way.
        if ((a.ulValueLen == 8 || b.ulValueLen == 4) && a.ulValueLen >= 4 && b.ulValueLen >= 4) {
            std::uint32_t va, vb;
            std::memcpy(&va, a.pValue, 4);
            std::memcpy(&vb, b.pValue, 4);
            return va == vb;
        }
        return false;
    }
    // Other types need the same length and the same bytes.
    return a.ulValueLen == b.ulValueLen &&
           (a.ulValueLen == 0 || std::memcmp(a.pValue, b.pValue, a.ulValueLen) == 0);
}

CAttributeValueSet::CAttributeValueSet()
{
    static const CK_ATTRIBUTE_TYPE anyValue[] = {
        CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_MODIFIABLE,
        CKA_APPLICATION, CKA_VALUE, CKA_OBJECT_ID,
        CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_AC_ISSUER, CKA_OWNER, CKA_ATTR_TYPES, CKA_TRUSTED,
        CKA_SUBJECT, CKA_ID, CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP, CKA_SIGN,
        CKA_SIGN_RECOVER, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_DERIVE,
        CKA_START_DATE, CKA_END_DATE,
        CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
        CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT,
        CKA_VALUE_LEN, CKA_EXTRACTABLE, CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE,
        CKA_KEY_GEN_MECHANISM,
        CKA_EC_PARAMS, CKA_EC_POINT,
        CKA_ALWAYS_AUTHENTICATE,
        CKA_QOR_PROTECTED, CKA_QOR_MARKER, CKA_QOR_FILE_NAME, CKA_QOR_IMAGE_DATA,
    };
    static const struct {
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG value;
    } listed[] = {
        {CKA_CLASS, CKO_DATA}, {CKA_CLASS, CKO_CERTIFICATE}, {CKA_CLASS, CKO_PUBLIC_KEY},
        {CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_CLASS, CKO_SECRET_KEY}, {CKA_CLASS, CKO_VENDOR_DEFINED},
        {CKA_CERTIFICATE_TYPE, CKC_X_509}, {CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT},
        {CKA_CERTIFICATE_TYPE, CKC_VENDOR_DEFINED},
        {CKA_KEY_TYPE, CKK_RSA}, {CKA_KEY_TYPE, CKK_DES}, {CKA_KEY_TYPE, CKK_DES2}, {CKA_KEY_TYPE, CKK_DES3},
        {CKA_KEY_TYPE, CKK_AES}, {CKA_KEY_TYPE, CKK_QOR_VENDOR},
    };
    // A constructor that throws runs no destructor, so the buffers already inserted are freed here
    // before rethrowing.
    try {
        for (CK_ATTRIBUTE_TYPE t : anyValue)
            AddType(t);
        for (const auto& e : listed)
            AddValue(e.type, e.value);
    } catch (...) {
        FreeValues();
        throw;
    }
}

CAttributeValueSet::~CAttributeValueSet()
{
    FreeValues();
}

void CAttributeValueSet::AddType(CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE entry = {type, nullptr, 0};
    insert(entry);
}

void CAttributeValueSet::AddValue(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    // An 8-byte CK_ULONG of which the low 4 bytes are the compared value.
    unsigned char* buffer = new unsigned char[sizeof(CK_ULONG)];
    std::memcpy(buffer, &value, sizeof(CK_ULONG));
    CK_ATTRIBUTE entry = {type, buffer, 4};
    try {
        // A duplicate is not inserted, so its buffer is freed here. An inserted buffer becomes the
        // set's to delete.
        if (!insert(entry).second)
            delete[] buffer;
    } catch (...) {
        delete[] buffer;
        throw;
    }
}

void CAttributeValueSet::FreeValues()
{
    // Type-only entries hold null, and delete[] on null does nothing.
    for (const CK_ATTRIBUTE& e : *this)
        delete[] static_cast<unsigned char*>(e.pValue);
    clear();
}
