// Checks one attribute of a new object against the caller's template, takes
// the template's value into it and checks the result against the allowed
// values. Applied to every (type, attribute) pair of an object's attribute
// map; passed by value through the walk, so the caller reads the matched
// count from the copy the walk hands back.
#pragma once

#include <utility>

#include "platform/cryptoki.h"

class CAttribute;

class CValidatorAndInitiator {
public:
    // mode 1: key generation (C_GenerateKey, C_GenerateKeyPair); any other
    // value: creation (C_CreateObject, C_UnwrapKey).
    CValidatorAndInitiator(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, int mode);

    void operator()(const std::pair<const CK_ULONG, CAttribute*>& entry);

    // Template entries taken by the attributes walked so far; an entry whose
    // type the object lacks is never counted.
    CK_ULONG MatchedCount() const { return m_matched; }

private:
    int m_mode;
    const CK_ATTRIBUTE* m_template;
    CK_ULONG m_count;
    CK_ULONG m_matched;
};
