// Placeholders of the CNS token for PIN initialisation, unblocking, policy and the PIN information of C_Control: each answers
// CKR_FUNCTION_NOT_SUPPORTED until its real body replaces this file.
#include "cns/CnsToken.h"

#include "platform/ckExcept.h"

// The bool[10] parameter decays to a bool pointer, so its length is not checked, and no argument,
// including the qorInitPINData reference, is read or changed before the throw.
void CCnsToken::InitPINInternal(unsigned char*, unsigned long, unsigned char, qorInitPINData&, bool[10], bool)
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::CheckPinRestrictions(EFileIdObjects, const unsigned char*, unsigned long)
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

void CCnsToken::SetPINsComplexity(unsigned char*, unsigned long)
{
    throw ckeFunctionNotSupported();
}

// Nothing is written to the buffer and the length pointer keeps what the caller passed, so the
// exception reaches a caller before any size is reported.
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

// No FID lookup takes place: the exception reaches the caller in place of a true or false answer.
bool CCnsToken::CheckIfFIDExists(unsigned char*, unsigned long)
{
    throw ckeFunctionNotSupported();
}

void CCnsToken::GetInfoStruct(unsigned char*, unsigned long*)
{
    throw ckeFunctionNotSupported();
}
