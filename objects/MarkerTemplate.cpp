// Taking the vendor marker entry out of a creation template.
#include "objects/MarkerTemplate.h"

#include "platform/QorVendor.h"
#include "platform/ckExcept.h"

CMarkerSplit SplitMarkerAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    if (pTemplate == nullptr && count != 0)
        throw ckeArgumentsBad();
    CMarkerSplit split;
    split.rest.reserve(count);
    // Only the first marker entry supplies the data; later marker entries are dropped from rest
    // without being read.
    bool seen = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (pTemplate[i].type != CKA_QOR_MARKER) {
            split.rest.push_back(pTemplate[i]);
        } else if (!seen) {
            seen = true;
            split.pData = static_cast<unsigned char*>(pTemplate[i].pValue);
            // A null value forces a length of 0, whatever ulValueLen says.
            split.dataLen = split.pData ? pTemplate[i].ulValueLen : 0;
        }
    }
    return split;
}
