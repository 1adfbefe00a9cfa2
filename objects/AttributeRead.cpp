// Answering a caller's attribute template from one object, entry by entry,
// the way C_GetAttributeValue reports each entry.
#include <cstring>

#include "objects/PKCSObject.h"
#include "platform/QorVendor.h"
#include "platform/ckExcept.h"

namespace {

// One entry: its own result, the entry's length and value set accordingly.
CK_RV AnswerEntry(const CPKCSObject& object, CK_ATTRIBUTE& entry)
{
    CK_BBOOL marker;
    const void* value;
    CK_ULONG len;
    if (entry.type == CKA_QOR_MARKER) {
        // Not kept as an attribute: the object's marker flag as one byte.
        marker = object.HasMarker() ? CK_TRUE : CK_FALSE;
        value = &marker;
        len = 1;
    } else {
        const CAttribute* attr = object.GetAttribute(entry.type);
        if (attr == nullptr) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        try {
            object.CanExtract(attr);
        } catch (const ckExcept& e) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            return e.code();
        }
        value = attr->pValue;
        len = attr->ulValueLen;
    }
    if (entry.pValue == nullptr) {
        entry.ulValueLen = len;
        return CKR_OK;
    }
    if (entry.ulValueLen < len) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (len != 0)
        std::memcpy(entry.pValue, value, len);
    entry.ulValueLen = len;
    return CKR_OK;
}

}  // namespace

CK_RV CPKCSObject::GetAttributeValues(CK_ATTRIBUTE* pTemplate, CK_ULONG count) const
{
    if (pTemplate == nullptr && count != 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_RV rv = AnswerEntry(*this, pTemplate[i]);
        if (result == CKR_OK)
            result = rv;
    }
    return result;
}
