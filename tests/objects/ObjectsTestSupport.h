// Helpers shared by the object tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "objects/AttributeValueSet.h"
#include "objects/PKCSObject.h"
#include "objects/Validator.h"
#include "platform/ckExcept.h"
#include "tests/support/CodeOf.h"
#include "tests/support/Scopes.h"

namespace objtest {

using TestSupport::CodeOf;
using TestSupport::RegistryScope;
using TestSupport::ValueSetScope;

// Runs the validator over every attribute of obj, as object creation does,
// and answers the matched count.
inline CK_ULONG Validate(IPKCSObject& obj, const CK_ATTRIBUTE* pTemplate, CK_ULONG n, int mode)
{
    return std::for_each(obj.begin(), obj.end(), CValidatorAndInitiator(pTemplate, n, mode)).MatchedCount();
}

inline std::vector<unsigned char> ValueOf(const CK_ATTRIBUTE* a)
{
    const unsigned char* p = a ? static_cast<const unsigned char*>(a->pValue) : nullptr;
    return p ? std::vector<unsigned char>(p, p + a->ulValueLen) : std::vector<unsigned char>();
}

const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

}  // namespace objtest
