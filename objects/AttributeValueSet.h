// The allowed-value set: the process-wide whitelist of attribute types and
// values that an object accepts, and the comparisons on CK_ATTRIBUTE that it
// and the object search use.
#pragma once

#include <cstring>
#include <set>

#include "platform/cryptoki.h"

// Total order: by type; for one type a value-less entry (null pointer)
// first, then shorter values, then the byte order of equal-length values.
int CompCkAttrib(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b);
bool operator==(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b);
bool operator!=(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b);
bool operator<(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b);

// Whether attribute a is allowed by entry b: same type, and either side
// without a value, or equal values (the CK_ULONG-valued types compare their
// low 32 bits, and only when both sides hold at least 4 bytes).
bool Matching(CK_ATTRIBUTE a, CK_ATTRIBUTE b);

// True when attr holds exactly sizeof(T) bytes equal to value's.
template <class T>
bool ValueEqual(const CK_ATTRIBUTE* attr, const T& value)
{
    return attr != nullptr && attr->ulValueLen == sizeof(T) && attr->pValue != nullptr &&
           std::memcmp(attr->pValue, &value, sizeof(T)) == 0;
}

class CAttributeValueSet : public std::set<CK_ATTRIBUTE> {
public:
    // 49 types allowed with any value, and the 15 allowed values of
    // CKA_CLASS, CKA_CERTIFICATE_TYPE and CKA_KEY_TYPE.
    CAttributeValueSet();
    virtual ~CAttributeValueSet();

private:
    CAttributeValueSet(const CAttributeValueSet&) = delete;
    CAttributeValueSet& operator=(const CAttributeValueSet&) = delete;

    void AddType(CK_ATTRIBUTE_TYPE type);
    void AddValue(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    void FreeValues();
};
