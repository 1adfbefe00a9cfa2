// One attribute of a PKCS#11 object: a CK_ATTRIBUTE that owns its value,
// with the flag word of its rules, the room it keeps in the object image on
// the card (reserved length), the offset of its record in that image and
// whether it is stored in the image at all.
#pragma once

#include <cstdint>

#include "platform/cryptoki.h"

// Flag word bits. Only the low byte is stored with an attribute on the
// card; the higher bits only matter while a template is validated.
enum : CK_ULONG {
    ATTR_SENSITIVE = 0x01,             // revealed only while not sensitive and extractable
    ATTR_TRUSTED_MARK = 0x02,          // carried on CKA_TRUSTED of public keys; never tested
    ATTR_READ_ONLY = 0x04,             // refused in a template and by C_SetAttributeValue
    ATTR_MODIFIABLE = 0x10,            // C_SetAttributeValue may change it
    ATTR_ONLY_TO_TRUE = 0x20,          // with 0x10: may only become CK_TRUE
    ATTR_ONLY_TO_FALSE = 0x40,         // with 0x10: may only become CK_FALSE
    ATTR_REQUIRED_CREATE = 0x100,
    ATTR_FORBIDDEN_CREATE = 0x200,
    ATTR_REQUIRED_GENERATE = 0x400,
    ATTR_FORBIDDEN_GENERATE = 0x800
};

// The attribute types that hold one CK_ULONG. No fixed length applies to
// them, equality looks at the low 32 bits only, and the card keeps each in
// a 4-byte field.
bool IsULongAttributeType(CK_ATTRIBUTE_TYPE type);

// The one reader of CK_ULONG attribute values: 8 bytes are taken as they
// are, 4 bytes zero-extended; any other length or a null value pointer has
// no valid value (false, value untouched).
bool ReadULongValue(const CK_ATTRIBUTE* attr, CK_ULONG& value);

class CAttribute : public CK_ATTRIBUTE {
public:
    // Copies ulValueLen bytes of pValue into a buffer of its own (zeros when
    // pValue is null); no buffer for length 0. The reserved length is raised
    // to the value's length when it is smaller.
    CAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG flags, const void* pValue, CK_ULONG ulValueLen,
               CK_ULONG reservedLen);
    virtual ~CAttribute();

    // Replaces the value (a null value with a non-zero length is refused
    // with ckeAttributeValueInvalid); raises the reserved length when the
    // new value is longer. Nothing changes when it throws.
    virtual void SetValue(const void* pValue, CK_ULONG len);
    // Whether a value of newLen bytes needs more room in the object image
    // than the attribute keeps.
    virtual bool ShouldBeEnlarged(CK_ULONG newLen);

    CK_ULONG GetFlags() const { return m_flags; }
    void SetFlags(CK_ULONG flags) { m_flags = flags; }
    CK_ULONG GetReservedLen() const { return m_reservedLen; }
    void SetReservedLen(CK_ULONG len) { m_reservedLen = len; }
    CK_ULONG GetImageOffset() const { return m_imageOffset; }
    void SetImageOffset(CK_ULONG offset) { m_imageOffset = offset; }
    bool IsStoredInImage() const { return m_storedInImage; }
    void SetStoredInImage(bool stored) { m_storedInImage = stored; }

protected:
    // Puts a copy of len bytes of pValue in place of the value; a buffer at
    // least as long is reused, otherwise a new one is made before the old
    // one is freed.
    void ReplaceValue(const void* pValue, CK_ULONG len);

private:
    CAttribute(const CAttribute&) = delete;
    CAttribute& operator=(const CAttribute&) = delete;

    CK_ULONG m_flags;
    CK_ULONG m_reservedLen;
    CK_ULONG m_imageOffset;
    bool m_storedInImage;
    CK_ULONG m_bufferLen;  // size of the buffer behind pValue, for wiping
};

// An attribute whose value has exactly one length, its reserved length (or
// is empty); the CK_ULONG-valued types accept any length.
class CFixedAttribute : public CAttribute {
public:
    CFixedAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG flags, const void* pValue, CK_ULONG ulValueLen,
                    CK_ULONG reservedLen);
    ~CFixedAttribute() override;

    void SetValue(const void* pValue, CK_ULONG len) override;
    // Never true: a length other than the reserved one throws
    // ckeAttributeValueInvalid, so C_SetAttributeValue fails early.
    bool ShouldBeEnlarged(CK_ULONG newLen) override;
};
