// The vendor marker entry of a creation template: its value is handed to
// the token as caller data and the entry itself is no attribute of the new
// object, so it is taken out of the template.
#pragma once

#include <vector>

#include "platform/cryptoki.h"

struct CMarkerSplit {
    std::vector<CK_ATTRIBUTE> rest;  // the template without any marker entry, order kept
    unsigned char* pData = nullptr;  // the first marker entry's value, or null
    CK_ULONG dataLen = 0;
};

// Wherever marker entries stand, they are taken out; null template with a
// non-zero count: ckeArgumentsBad.
CMarkerSplit SplitMarkerAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
