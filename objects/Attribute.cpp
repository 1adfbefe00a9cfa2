/*
 * Implements the attribute that owns its value. The constructor copies the value into a zeroed
 * heap buffer. ReplaceValue either reuses that buffer or makes a new one, and every buffer given
 * back is wiped by WipeAndFree. m_bufferLen holds the buffer's size, kept apart from ulValueLen
 * because a shorter value reuses a longer buffer. CFixedAttribute refuses any length but the
 * reserved one, except for the CK_ULONG types.
 */
#include "objects/Attribute.h"

#include <cstring>

#include "platform/Wipe.h"
#include "platform/ckExcept.h"

namespace {

// Values may be key material: wipe a buffer before it goes back to the heap.
void WipeAndFree(void* p, CK_ULONG len)
{
    // The whole buffer is wiped, so bytes past a shorter current value are cleared too.
    WipeBytes(p, len);
    delete[] static_cast<unsigned char*>(p);
}

}  // namespace

bool IsULongAttributeType(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_LEN:
    case CKA_KEY_GEN_MECHANISM:
        return true;
    default:
        return false;
    }
}

bool ReadULongValue(const CK_ATTRIBUTE* attr, CK_ULONG& value)
{
    if (attr == nullptr || attr->pValue == nullptr)
        return false;
    // Where CK_ULONG is 32 bits, the cast keeps only the low 32 bits of the 8 read.
    if (attr->ulValueLen == 8) {
        std::uint64_t v;
        std::memcpy(&v, attr->pValue, 8);
        value = static_cast<CK_ULONG>(v);
        return true;
    }
    if (attr->ulValueLen == 4) {
        std::uint32_t v;
        std::memcpy(&v, attr->pValue, 4);
        value = static_cast<CK_ULONG>(v);
        return true;
    }
    return false;
}

CAttribute::CAttribute(CK_ATTRIBUTE_TYPE t, CK_ULONG flags, const void* value, CK_ULONG valueLen,
                       CK_ULONG reservedLen)
    : CK_ATTRIBUTE(), m_flags(flags), m_reservedLen(reservedLen), m_imageOffset(0), m_storedInImage(true),
      m_bufferLen(0)
{
    type = t;
    if (valueLen != 0) {
        // The buffer is value-initialised, so a null value leaves valueLen zero bytes.
        unsigned char* buffer = new unsigned char[valueLen]();
        if (value != nullptr)
            std::memcpy(buffer, value, valueLen);
        pValue = buffer;
        m_bufferLen = valueLen;
    }
    ulValueLen = valueLen;
    // For example, reservedLen 0 with a 20-byte value gives a reserved length of 20.
    if (m_reservedLen < valueLen)
        m_reservedLen = valueLen;
}

CAttribute::~CAttribute()
{
    WipeAndFree(pValue, m_bufferLen);
}

void CAttribute::ReplaceValue(const void* value, CK_ULONG len)
{
    // The test uses the current value length, not m_bufferLen.
    if (ulValueLen < len) {
        // The new buffer is made before the old one goes, so that running
        // out of memory leaves the attribute as it was and a value that
        // points into the old buffer can still be copied.
        unsigned char* buffer = new unsigned char[len]();
        std::memcpy(buffer, value, len);
        WipeAndFree(pValue, m_bufferLen);
        pValue = buffer;
        m_bufferLen = len;
    } else if (len != 0) {
        // memmove, because value may point into this same buffer.
        std::memmove(pValue, value, len);
    }
    // m_bufferLen keeps the old size, so the destructor still wipes the full buffer.
    ulValueLen = len;
}

void CAttribute::SetValue(const void* value, CK_ULONG len)
{
    if (value == nullptr && len != 0)
        throw ckeAttributeValueInvalid();
    ReplaceValue(value, len);
    // With reserved 16, a 24-byte value raises it to 24; shorter values leave it as it is.
    if (m_reservedLen < len)
        m_reservedLen = len;
}

bool CAttribute::ShouldBeEnlarged(CK_ULONG newLen)
{
    if (IsULongAttributeType(type))
        return false;
    return m_reservedLen < newLen;
}

CFixedAttribute::CFixedAttribute(CK_ATTRIBUTE_TYPE t, CK_ULONG flags, const void* value, CK_ULONG valueLen,
                                 CK_ULONG reservedLen)
    : CAttribute(t, flags, value, valueLen, reservedLen)
{
}

CFixedAttribute::~CFixedAttribute() = default;

void CFixedAttribute::SetValue(const void* value, CK_ULONG len)
{
    if (value == nullptr && len != 0)
        throw ckeAttributeValueInvalid();
    // With reserved 16, length 16 or 0 passes and length 8 throws. The reserved length is never
    // raised here.
    if (!IsULongAttributeType(type) && len != 0 && len != GetReservedLen())
        throw ckeAttributeValueInvalid();
    ReplaceValue(value, len);
}

bool CFixedAttribute::ShouldBeEnlarged(CK_ULONG newLen)
{
    if (IsULongAttributeType(type) || newLen == GetReservedLen())
        return false;
    throw ckeAttributeValueInvalid();
}
