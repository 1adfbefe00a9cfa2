// Placeholders for security-officer login, PIN change, initialisation, unblocking, biometrics and PIN
// policy: each answers CKR_FUNCTION_NOT_SUPPORTED until its real body replaces this file.
#include "token/BaseToken.h"

#include "platform/ckExcept.h"

void CBaseToken::SetPIN(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin, unsigned long newLen)
{
    // Neither PIN buffer nor either length is read, so an empty or mismatched PIN raises the same
    // exception as a well-formed one.
    throw ckeFunctionNotSupported();
}

void CBaseToken::SetPIN2(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin, unsigned long newLen, unsigned char kind)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::LoginAsSO(CK_USER_TYPE type, unsigned char* pin, unsigned long len)
{
    // No login state changes before the throw, whatever user type is passed.
    throw ckeFunctionNotSupported();
}

void CBaseToken::LoginAsSO2(CK_USER_TYPE type, unsigned char* pin, unsigned long len)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::GetChallengeForUnblockPIN(unsigned char* buffer, unsigned long length)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::GetSOPINInfo(unsigned char* out, unsigned long* length)
{
    // *length is left untouched, so a size query with a null out buffer gets the exception rather
    // than a required size.
    throw ckeFunctionNotSupported();
}

void CBaseToken::ExtAuth(unsigned char* data, unsigned long length)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::VerifySOPin(unsigned char* pin, unsigned long len)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::SetUserMustChange()
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::SetUserMustChangeAfterUnlock(unsigned char* buffer, unsigned long length)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::SetUserHowManyDays(unsigned char* buffer, unsigned long length)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::SetUserHowManyMinutes(unsigned char* buffer, unsigned long length)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::GetBioTicket(unsigned char* out, unsigned long* length)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::GetVerificationType(unsigned char* out, unsigned long* length, bool flag)
{
    // Neither out nor *length is written, for either value of flag.
    throw ckeFunctionNotSupported();
}

void CBaseToken::WritePINsComplexity(unsigned char* record, unsigned long length)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::WritePINsComplexity2()
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::ReadPINsComplexity(unsigned char* record, unsigned long* length, bool flag)
{
    throw ckeFunctionNotSupported();
}

unsigned char CBaseToken::GetCardVerificationType(bool flag)
{
    // Declared to answer an unsigned char, but the throw means no value is ever returned; flag is
    // not consulted.
    throw ckeFunctionNotSupported();
}

void CBaseToken::SetCardVerificationType(unsigned char type)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::InitPINGui(unsigned char* pin, unsigned long len, bool enrolled[10], unsigned char dialogFlag, unsigned char verificationType, qorInitPINData& record, bool flag, unsigned char* pinOut, unsigned long* pinOutLen, unsigned char* algorithm, unsigned long* algorithmLen, unsigned char* buffer1, unsigned long* buffer1Len, unsigned char* buffer2, unsigned long* buffer2Len, unsigned char* defaultFinger, unsigned char maxFingers)
{
    // None of the output buffers or their length pointers is written, and the enrolled array and
    // record are left exactly as passed.
    throw ckeFunctionNotSupported();
}

void CBaseToken::InitPINImpl(unsigned char* pin, unsigned long len, bool canBeUnblocked, unsigned char dialogFlag, bool finalFlag)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::VerifyBiometricPIN(const unsigned char* algorithm, unsigned long algorithmLen, const unsigned char* templ, unsigned long templLen, unsigned char finger)
{
    // The algorithm and template buffers are never compared, so finger is not checked against any
    // range and no template length is validated.
    throw ckeFunctionNotSupported();
}

void CBaseToken::InitializeDialog(unsigned char* pin, unsigned long len, unsigned char* label, unsigned char* pinOut, unsigned int* pinOutLen)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::FormatHexText(unsigned char* buffer, unsigned long* length)
{
    // buffer and *length keep their contents; no text is produced.
    throw ckeFunctionNotSupported();
}

bool CBaseToken::IsDsPINLocked()
{
    // Declared to answer bool, yet every call throws, so callers cannot use it to test a lock
    // state.
    throw ckeFunctionNotSupported();
}
