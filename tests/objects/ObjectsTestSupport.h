// Helpers shared by the object tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "objects/AttributeValueSet.h"
#include "objects/PKCSObject.h"
#include "objects/Validator.h"
#include "platform/ckExcept.h"
#include "token/IToken.h"

namespace objtest {

// Runs f and answers the CK_RV it ends with (CKR_OK when it returns).
template <class F>
CK_RV CodeOf(F f)
{
    try {
        f();
    } catch (const ckExcept& e) {
        return e.code();
    }
    return CKR_OK;
}

// The allowed-value set that C_Initialize would build, for one test.
class ValueSetScope {
public:
    ValueSetScope() { IPKCSObject::ms_valueSet = new CAttributeValueSet(); }
    ~ValueSetScope()
    {
        delete IPKCSObject::ms_valueSet;
        IPKCSObject::ms_valueSet = nullptr;
    }
};

// Runs the validator over every attribute of obj, as object creation does,
// and answers the matched count.
inline CK_ULONG Validate(IPKCSObject& obj, const CK_ATTRIBUTE* pTemplate, CK_ULONG n, int mode)
{
    return std::for_each(obj.begin(), obj.end(), CValidatorAndInitiator(pTemplate, n, mode)).MatchedCount();
}

inline std::vector<unsigned char> ValueOf(const CK_ATTRIBUTE* a)
{
    if (a == nullptr || a->pValue == nullptr)
        return {};
    const unsigned char* p = static_cast<const unsigned char*>(a->pValue);
    return std::vector<unsigned char>(p, p + a->ulValueLen);
}

// A token that records what the object layer asks of it.
class RecordingToken : public IToken {
public:
    unsigned long GetObjectSizeOnToken(IPKCSObject* object) override
    {
        sizeObject = object;
        return 4242;
    }
    void UpdateAttribute(const IPKCSObject* object, const CAttribute* attribute, unsigned long previousLength,
                         bool cardFlag, bool toBackup) override
    {
        ++updates;
        updObject = object;
        updAttribute = attribute;
        updPrevious = previousLength;
        updCardFlag = cardFlag;
        updToBackup = toBackup;
        if (failUpdate)
            throw ckeDeviceError();
    }

    IPKCSObject* sizeObject = nullptr;
    int updates = 0;
    const IPKCSObject* updObject = nullptr;
    const CAttribute* updAttribute = nullptr;
    unsigned long updPrevious = 0;
    bool updCardFlag = false;
    bool updToBackup = false;
    bool failUpdate = false;
};

const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

}  // namespace objtest
