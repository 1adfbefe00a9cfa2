// Placeholders of the CNS token for personalisation: each answers
// CKR_FUNCTION_NOT_SUPPORTED until its real body replaces this file.
#include "cns/CnsToken.h"

#include "platform/ckExcept.h"

bool CCnsToken::ShouldRetainBioFingerprint()
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::CreatePINs(unsigned char*, unsigned long, bool, bool)
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::CreateLE()
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::CreateQORPKCS(unsigned long)
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::WipeCard()
{
    throw ckeFunctionNotSupported();
}
