// Operations of the CNS token that belong to the login, PIN, PIN-policy and
// personalisation work still to come. Each answers CKR_FUNCTION_NOT_SUPPORTED
// until that work replaces this file.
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

// EndTokenTransaction calls this inside a try block that swallows every exception, so this throw
// never stops a transaction from ending: the depth is still reset and the card transaction still
// released after it.
void CCnsToken::InvalidateTransportationKey()
{
    throw ckeFunctionNotSupported();
}

// The throw comes before any parameter is read or written, so the ten-flag array and the init data
// a caller passes come back exactly as they went in.
void CCnsToken::InitPINInternal(unsigned char*, unsigned long, unsigned char, qorInitPINData&, bool[10], bool)
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::CheckPinRestrictions(EFileIdObjects, const unsigned char*, unsigned long)
{
    throw ckeFunctionNotSupported();
}

// Declared to return a level but never returns one: every caller gets the exception instead of a
// value.
unsigned char CCnsToken::GetDsKeysLevel()
{
    throw ckeFunctionNotSupported();
}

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

// Throws at once, so no file or PIN of the card is touched.
void CCnsToken::WipeCard()
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::InitPIN(unsigned char*, unsigned long)
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::InitPIN2(unsigned char*, unsigned long, unsigned char)
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::InitPIN3(unsigned char*, unsigned long, unsigned char)
{
    throw ckeFunctionNotSupported();
}

// No true or false ever reaches the caller; a caller that branches on the answer must be ready for
// the exception instead.
bool CCnsToken::CheckIfPinHasExpired()
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::SetPINsComplexity(unsigned char*, unsigned long)
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::GetPINsComplexity(unsigned char*, unsigned long*)
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::GetUserPINInfo(unsigned char*, unsigned long*)
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::GetNumOfFingersEnrolled(unsigned char*, unsigned long*)
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::SetVerificationType(unsigned char*, unsigned long)
{
    throw ckeFunctionNotSupported();
}

// The unnamed file id is never looked at, so the card is not asked whether it exists.
bool CCnsToken::CheckIfFIDExists(unsigned char*, unsigned long)
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::GetInfoStruct(unsigned char*, unsigned long*)
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*)
{
    throw ckeFunctionNotSupported();
}
