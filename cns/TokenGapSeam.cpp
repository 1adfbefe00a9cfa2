// SEAM: two operations the generic token declares and does not define yet.
// They answer CKR_FUNCTION_NOT_SUPPORTED until the generic token brings its
// own bodies; this file is then deleted.
#include "platform/ckExcept.h"
#include "token/BaseToken.h"

void CBaseToken::VerifyToken()
{
    throw ckeFunctionNotSupported();
}

bool CBaseToken::IsDsPINLocked()
{
    throw ckeFunctionNotSupported();
}
