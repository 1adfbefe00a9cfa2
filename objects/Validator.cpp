/*
 * Runs the per-attribute template check: it gathers the template entries of the attribute's type,
 * applies the mode's required, forbidden and read-only rules, then stores the value and checks it
 * against the allowed values.
 */
#include "objects/Validator.h"

#include <cstring>

#include "objects/Attribute.h"
#include "objects/PKCSObject.h"
#include "platform/ckExcept.h"

CValidatorAndInitiator::CValidatorAndInitiator(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, int mode)
    : m_mode(mode), m_template(pTemplate), m_count(ulCount), m_matched(0)
{
}

void CValidatorAndInitiator::operator()(const std::pair<const CK_ULONG, CAttribute*>& entry)
{
    CAttribute* attr = entry.second;
    if (attr == nullptr)
        throw ckeGeneralError();
    // A null template is accepted only with a zero count.
    if (m_template == nullptr && m_count != 0)
        throw ckeArgumentsBad();

    CK_ULONG n = 0;
    const CK_ATTRIBUTE* last = nullptr;
    for (CK_ULONG i = 0; i < m_count; ++i) {
        const CK_ATTRIBUTE& t = m_template[i];
        if (t.type != attr->type)
            continue;
        // A length with nothing behind it is never read.
        if (t.pValue == nullptr && t.ulValueLen != 0)
            throw ckeAttributeValueInvalid();
        // Duplicate entries must agree in length and bytes. Two CKA_LABEL entries "ab" and "ab"
        // give n = 2, while "ab" and "ac" throw.
        if (last != nullptr &&
            (last->ulValueLen != t.ulValueLen ||
             (t.ulValueLen != 0 && std::memcmp(last->pValue, t.pValue, t.ulValueLen) != 0)))
            throw ckeTemplateInconsistent();
        ++n;
        last = &t;
    }

    const CK_ULONG flags = attr->GetFlags();
    if (m_mode == 1) {
        if ((flags & ATTR_REQUIRED_GENERATE) && n == 0)
            throw ckeTemplateIncomplete();
        if ((flags & ATTR_FORBIDDEN_GENERATE) && n >= 1)
            throw ckeTemplateInconsistent();
    } else {
        if ((flags & ATTR_REQUIRED_CREATE) && n == 0)
            throw ckeTemplateIncomplete();
        if ((flags & ATTR_FORBIDDEN_CREATE) && n >= 1)
            throw ckeTemplateInconsistent();
    }
    // A read-only attribute refuses any template entry, whatever the mode.
    if ((flags & ATTR_READ_ONLY) && n >= 1)
        throw ckeAttributeReadOnly();

    // Only a matched entry overwrites the default; otherwise the default stays.
    if (n >= 1)
        attr->SetValue(last->pValue, last->ulValueLen);

    // Also a default that the template left alone must be an allowed value.
    if (!IPKCSObject::CheckAttributeValue(attr))
        throw ckeAttributeValueInvalid();

    // Duplicates count once each, so two equal entries add 2.
    m_matched += n;
}
