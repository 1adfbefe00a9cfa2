// INTERIM: two operations of the generic token whose own bodies are still
// to come (which searches need a login). The
// CNS token answers them here so that clients can list a card now; once the
// generic token has them, this file and its declarations in CnsToken.h go.
#include <algorithm>
#include <cstring>

#include "cns/CnsToken.h"
#include "platform/ckExcept.h"
#include "platform/QorVendor.h"
#include "token/api/ISession.h"
#include "token/api/ISlot.h"

bool CCnsToken::IsLoginRequiredInFindByFilename(const CK_ATTRIBUTE* fileName)
{
    if (fileName == nullptr || fileName->pValue == nullptr || fileName->ulValueLen < 4 ||
        fileName->ulValueLen > 16)
        return true;
    char name[17] = {};
    std::memcpy(name, fileName->pValue, fileName->ulValueLen);
    const std::string prefix(name, 3);
    if (prefix == "ksc" || prefix == "kxc" || prefix == "ksp" || prefix == "kxp")
        return false;
    if (prefix == "kss" || prefix == "kxs")
        return true;
    return !(fileName->ulValueLen >= 8 && std::memcmp(name, "cmapfile", 8) == 0);
}

bool CCnsToken::IsLoginRequiredInGetObjectIds(ObjectType_t, int)
{
    return false;
}
