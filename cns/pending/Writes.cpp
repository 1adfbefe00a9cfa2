// Placeholders of the CNS token for key generation: the mechanisms the card generates with: each answers
// CKR_FUNCTION_NOT_SUPPORTED until its real body replaces this file.
#include "cns/CnsToken.h"

#include "platform/ckExcept.h"

void CCnsToken::GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*)
{
    throw ckeFunctionNotSupported();
}
