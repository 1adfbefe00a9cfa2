// Placeholders for user and ticket login, logout and re-verification: each answers
// CKR_FUNCTION_NOT_SUPPORTED until its real body replaces this file.
#include "token/BaseToken.h"

#include "platform/ckExcept.h"

void CBaseToken::VerifyTheToken()
{
    // Nothing to present or clear until login is built.
}

void CBaseToken::UnverifyTheToken()
{
    // Nothing to present or clear until login is built.
}

void CBaseToken::VerifySignaturePin()
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::ClearSignaturePin()
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::SignInit()
{
    // Nothing to present or clear until login is built.
}

void CBaseToken::SignFinish()
{
    // Nothing to present or clear until login is built.
}

void CBaseToken::ClearPIN(CK_USER_TYPE type)
{
    // Nothing to present or clear until login is built.
}

void CBaseToken::PreLogin(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record, bool& showDialog)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::LoginAsUser(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::LoginAsUserWithTicket(unsigned long flag, unsigned char* text, unsigned long len)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::PreLogin2(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record, bool& showDialog)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::LoginAsUser2(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::Logout(ISession* session)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::SetUserToPIN()
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::VerifyPINAfterSMCheck()
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::SetUserPinTicketsInSMNoLocks()
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::GetUserTicketsFromSMNoLocks()
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::VerifyToken()
{
    throw ckeFunctionNotSupported();
}
