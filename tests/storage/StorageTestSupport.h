// Helpers of the storage codec tests: a small object of known attributes, hex vectors, values compared at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "objects/PKCSObject.h"
#include "platform/QorVendor.h"
#include "platform/ckExcept.h"
#include "tests/support/Hex.h"
#include "tests/support/CodeOf.h"

namespace storagetest {

using TestSupport::Bytes;
using TestSupport::CodeOf;
using TestSupport::Hex;

// CKA_CLASS, CKA_LABEL (room 8), the protected flag and the image hash, besides the two never-stored attributes.
class TinyObject : public CPKCSObject {
public:
    explicit TinyObject(CK_ULONG labelRoom = 8) : CPKCSObject(true, nullptr)
    {
        AddAttribute(new CAttribute(CKA_LABEL, ATTR_MODIFIABLE, nullptr, 0, labelRoom));
        AddAttribute(new CFixedAttribute(CKA_QOR_IMAGE_DATA, ATTR_MODIFIABLE, nullptr, 0, 20));
    }
};

inline std::string Fill(std::size_t n, unsigned char byte) { return TestSupport::ToHex(Bytes(n, byte)); }

using Values = std::vector<long>;

inline Bytes ValueOf(const CK_ATTRIBUTE* a)
{
    const unsigned char* p = a ? static_cast<const unsigned char*>(a->pValue) : nullptr;
    return p ? Bytes(p, p + a->ulValueLen) : Bytes();
}

}  // namespace storagetest
