/*
 * Implements the attribute-map object. Each constructor layer inserts its default attributes into
 * a map keyed by attribute type, and the object owns and deletes them. Lookups, size accounting
 * and the modify and extract checks all read that map. A token object also forwards value changes
 * and size queries to its token's file-system interface. The allowed-value set is a static shared
 * by every object and read only through CheckAttributeValue. Version data and the token id are
 * held by pointer and deleted when replaced or when the object goes.
 */
#include "objects/PKCSObject.h"

#include <algorithm>
#include <cstdint>

#include "objects/AttributeValueSet.h"
#include "platform/Logger.h"
#include "platform/ckExcept.h"
#include "token/api/IToken.h"
#include "token/api/ObjectId.h"

namespace {

// One-byte CK_BBOOL values whose addresses serve as default attribute values and as the reference
// in the ValueEqual checks.
const CK_BBOOL kFalse = CK_FALSE;
const CK_BBOOL kTrue = CK_TRUE;

// Trace text of the modification check, one line of the trace each.
void Trace(const char* text)
{
    QOR_TRACE_LINE(text);
}

}  // namespace

// Null until set; while null, CheckAttributeValue answers false for every attribute.
CAttributeValueSet* IPKCSObject::ms_valueSet = nullptr;

bool IPKCSObject::CheckAttributeValue(const CK_ATTRIBUTE* attr)
{
    if (attr == nullptr || ms_valueSet == nullptr)
        return false;
    // Linear scan in which the first entry that Matching accepts ends the search.
    for (const CK_ATTRIBUTE& entry : *ms_valueSet) {
        if (Matching(*attr, entry))
            return true;
    }
    return false;
}

IPKCSObject::IPKCSObject() : m_valid(true), m_marker(false), m_attribInited(true)
{
    Init(nullptr, kWaitForever);
}

IPKCSObject::~IPKCSObject() = default;

ObjectVersion::~ObjectVersion()
{
    delete m_data;
}

void ObjectVersion::SetVersionData(IObjectVersionData* data)
{
    // Handing back the data already held must not delete it, or m_data would dangle.
    if (data == m_data)
        return;
    delete m_data;
    m_data = data;
}

CPKCSObject::CPKCSObject(bool isToken, IToken* token)
    : m_tokenType(IFileSystem::NoObjectType), m_tokenId(nullptr), m_isToken(isToken), m_token(token),
      m_isPublic(false)
{
    // The destructor does not run for a constructor that throws: free what
    // was inserted so far here.
    try {
        AddAttribute(new CFixedAttribute(CKA_CLASS, ATTR_REQUIRED_CREATE, nullptr, 0, 8));
        AddAttribute(new CFixedAttribute(CKA_QOR_PROTECTED, 0, &kFalse, 1, 1));
        AddAttribute(new CAttribute(CKA_QOR_FILE_NAME, ATTR_MODIFIABLE, nullptr, 0, QOR_FILE_NAME_MAX));
        AddAttribute(new CFixedAttribute(CKA_ALWAYS_AUTHENTICATE, 0, &kFalse, 1, 1));
    } catch (...) {
        DeleteAttributes();
        throw;
    }
}

CPKCSObject::~CPKCSObject()
{
    // The object owns every attribute in the map and the token id; version data goes with
    // m_version's own destructor.
    DeleteAttributes();
    delete m_tokenId;
}

void CPKCSObject::AddAttribute(CAttribute* attr)
{
    try {
        // When insertion throws, the map has not taken attr, so it is deleted here and the error
        // passed on; a caller never frees a pointer handed to AddAttribute.
        m_attributes.AddElementByKey(attr->type, attr);
    } catch (...) {
        delete attr;
        throw;
    }
}

void CPKCSObject::DeleteAttributes()
{
    for (auto& entry : m_attributes)
        delete entry.second;
    m_attributes.Clear();
}

const CK_ATTRIBUTE* CPKCSObject::FindAttributeInTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                                         CK_ULONG type)
{
    if (pTemplate == nullptr)
        return nullptr;
    // A probe carrying only the type and no value; the first template entry that Matching accepts
    // against it is returned.
    const CK_ATTRIBUTE probe = {type, nullptr, 0};
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        if (Matching(probe, pTemplate[i]))
            return &pTemplate[i];
    }
    return nullptr;
}

CAttribute* CPKCSObject::GetAttribute(CK_ULONG type) const
{
    return m_attributes.GetElement(type);
}

void CPKCSObject::SetAttributeValue(CAttribute* attr, IToken* token, const void* pValue, CK_ULONG len,
                                    bool updateOnToken, bool cardFlag, bool toBackup)
{
    if (attr == nullptr)
        throw ckeAttributeTypeInvalid();
    const bool onCard = IsToken() && updateOnToken;
    // Checked before anything changes, so this failure leaves the stored value as it was.
    if (onCard && token == nullptr)
        throw ckeFunctionFailed();
    // Captured before SetValue overwrites it, so the file system learns the old length along with
    // the new value.
    const CK_ULONG previousLength = attr->ulValueLen;
    attr->SetValue(pValue, len);
    if (onCard) {
        IFileSystem* fs = token;
        fs->UpdateAttribute(this, attr, previousLength, cardFlag, toBackup);
    }
}

CK_ULONG CPKCSObject::GetSize()
{
    std::uint32_t size = 0;
    for (const auto& entry : m_attributes) {
        const CAttribute* attr = entry.second;
        const CK_ULONG m = std::max(attr->GetReservedLen(), attr->ulValueLen);
        // Each length must fit 16 bits, so one record adds at most 65540 bytes. Example: reserved
        // 64 and value 10 give max 64, plus 5, so 69 bytes.
        if (m > 0xFFFF)
            throw ckeGeneralError();
        size += static_cast<std::uint32_t>(m + 5);
    }
    return size;
}

CK_ULONG CPKCSObject::GetTokenSize()
{
    // Only a token object bound to a token has a size on the card.
    if (!IsToken() || m_token == nullptr)
        throw ckeFunctionFailed();
    IFileSystem* fs = m_token;
    return fs->GetObjectSizeOnToken(this);
}

bool CPKCSObject::CheckForInconsistency(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    return true;
}

bool CPKCSObject::CanModify(const CAttribute* attr, const void* pValue, CK_ULONG len, bool soSession) const
{
    Trace("CPKCSObject::CanModify");
    if (attr == nullptr)
        throw ckeAttributeTypeInvalid();
    Trace("CPKCSObject::CanModify 1");
    // An object-wide CKA_MODIFIABLE equal to false blocks every attribute before its own flags are
    // looked at.
    if (ValueEqual(GetAttribute(CKA_MODIFIABLE), kFalse))
        throw ckeAttributeReadOnly();
    Trace("CPKCSObject::CanModify 2");
    const CK_ULONG flags = attr->GetFlags();
    if (flags & ATTR_READ_ONLY)
        throw ckeAttributeReadOnly();
    Trace("CPKCSObject::CanModify 3");
    if (!(flags & ATTR_MODIFIABLE))
        throw ckeAttributeReadOnly();
    Trace("CPKCSObject::CanModify 4");
    Trace("CPKCSObject::CanModify 5");
    // An attribute that may only become true, or only false, accepts just a one-byte value equal
    // to that boolean. For ATTR_ONLY_TO_TRUE, a 1-byte CK_TRUE passes, while CK_FALSE or a 2-byte
    // buffer throws.
    const CK_ULONG toTrue = ATTR_MODIFIABLE | ATTR_ONLY_TO_TRUE;
    const CK_ULONG toFalse = ATTR_MODIFIABLE | ATTR_ONLY_TO_FALSE;
    if ((flags & toTrue) == toTrue) {
        Trace("CPKCSObject::CanModify 6");
        if (pValue == nullptr || len != 1)
            throw ckeAttributeReadOnly();
        Trace("CPKCSObject::CanModify 7");
        if (*static_cast<const unsigned char*>(pValue) != kTrue)
            throw ckeAttributeReadOnly();
        Trace("CPKCSObject::CanModify 8");
    } else if ((flags & toFalse) == toFalse) {
        Trace("CPKCSObject::CanModify 9");
        if (pValue == nullptr || len != 1)
            throw ckeAttributeReadOnly();
        Trace("CPKCSObject::CanModify 10");
        if (*static_cast<const unsigned char*>(pValue) != kFalse)
            throw ckeAttributeReadOnly();
        Trace("CPKCSObject::CanModify 11");
    }
    return true;
}

bool CPKCSObject::CanExtract(const CAttribute* attr) const
{
    if (attr == nullptr)
        throw ckeAttributeTypeInvalid();
    // Attributes without ATTR_SENSITIVE are always readable; the checks below apply only to
    // flagged ones.
    if (!(attr->GetFlags() & ATTR_SENSITIVE))
        return true;
    // A flagged value is readable only when CKA_SENSITIVE equals false and CKA_EXTRACTABLE does
    // not equal false.
    if (!ValueEqual(GetAttribute(CKA_SENSITIVE), kFalse))
        throw ckeAttributeSensitive();
    if (ValueEqual(GetAttribute(CKA_EXTRACTABLE), kFalse))
        throw ckeAttributeSensitive();
    // A token key whose value this process could not learn answers as a
    // sensitive one would rather than with bytes that are not the key.
    if (attr->type == CKA_VALUE && attr->ulValueLen == 0 && IsToken())
        throw ckeAttributeSensitive();
    return true;
}

bool CPKCSObject::IsPublic() const
{
    return ValueEqual(GetAttribute(CKA_PRIVATE), kFalse);
}

bool CPKCSObject::IsVeltraProtected() const
{
    return ValueEqual(GetAttribute(CKA_QOR_PROTECTED), kTrue);
}

bool CPKCSObject::IsDS() const
{
    const CAttribute* attr = GetAttribute(CKA_ALWAYS_AUTHENTICATE);
    // A missing CKA_ALWAYS_AUTHENTICATE counts as false; any stored value other than false counts
    // as true.
    return attr != nullptr && !ValueEqual(attr, kFalse);
}

void CPKCSObject::SetTokenId(IObjectId& id)
{
    // Passing back the id already held must not delete it first, or m_tokenId would dangle.
    if (&id == m_tokenId)
        return;
    delete m_tokenId;
    m_tokenId = &id;
}

CStoragePKCSObject::CStoragePKCSObject(bool isToken, IToken* token) : CPKCSObject(isToken, token)
{
    // No try is needed here: a failing AddAttribute frees its own attribute, and the base
    // destructor frees those already in the map.
    AddAttribute(new CFixedAttribute(CKA_TOKEN, 0, &kFalse, 1, 1));
    AddAttribute(new CFixedAttribute(CKA_PRIVATE, 0, &kFalse, 1, 1));
    AddAttribute(new CFixedAttribute(CKA_MODIFIABLE, 0, &kTrue, 1, 1));
    AddAttribute(new CAttribute(CKA_LABEL, ATTR_MODIFIABLE, nullptr, 0, 64));
}

CStoragePKCSObject::~CStoragePKCSObject() = default;
