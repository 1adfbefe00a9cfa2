// Placeholders of the CNS token for user login: transport keys, the signature application's key level, PIN expiry: each answers
// CKR_FUNCTION_NOT_SUPPORTED until its real body replaces this file.
#include "cns/CnsToken.h"

#include "platform/ckExcept.h"

void CCnsToken::VerifyTransportationKey()
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::VerifyTransportation2Key()
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::InvalidateTransportationKey()
{
    throw ckeFunctionNotSupported();
}

unsigned char CCnsToken::GetDsKeysLevel()
{
    throw ckeFunctionNotSupported();
}

bool CCnsToken::CheckIfPinHasExpired()
{
    throw ckeFunctionNotSupported();
}
