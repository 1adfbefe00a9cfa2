// Placeholders for token information and the digital-signature application: each answers
// CKR_FUNCTION_NOT_SUPPORTED until its real body replaces this file.
#include "token/BaseToken.h"

#include "platform/ckExcept.h"

void CBaseToken::GetInfo(CK_TOKEN_INFO* info)
{
    // The CK_TOKEN_INFO the caller supplies is not filled in, not even partly, before the throw.
    throw ckeFunctionNotSupported();
}

std::string CBaseToken::GetSerialNumber(bool fromCard)
{
    // No std::string is built or returned, and fromCard is not consulted.
    throw ckeFunctionNotSupported();
}

void CBaseToken::SetTokenLabel(unsigned char* label, unsigned long length)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::ReadTokenLabel(CK_TOKEN_INFO& info)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::WriteTokenLabel(unsigned char* label, unsigned long length)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::SetTokenWriteProtected()
{
    throw ckeFunctionNotSupported();
}

bool CBaseToken::TokenInitialized(unsigned char* out, unsigned long* length)
{
    // Both overloads of TokenInitialized throw instead of answering false, so a caller cannot tell
    // an uninitialised token from an unsupported call through them.
    throw ckeFunctionNotSupported();
}

bool CBaseToken::TokenInitialized()
{
    throw ckeFunctionNotSupported();
}

bool CBaseToken::IsFromFactory()
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::GenerateRandom(unsigned long count, unsigned char* buffer)
{
    // buffer receives no bytes, including when count is zero.
    throw ckeFunctionNotSupported();
}

void CBaseToken::ActivateDS(unsigned char* pin, unsigned long len)
{
    // The PIN is not checked, so a wrong PIN and a right one fail alike.
    throw ckeFunctionNotSupported();
}

void CBaseToken::DeactivateDS(unsigned char* pin, unsigned long len)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::GetDSPINInfo(unsigned char* out, unsigned long* length)
{
    // *length is left as passed, so a size query gets no required size.
    throw ckeFunctionNotSupported();
}

void CBaseToken::GetDSPUKInfo(unsigned char* out, unsigned long* length)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::CheckIfDSIsSupported(unsigned char* out, unsigned long* length)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::GetDSSynchOption(unsigned char* out, unsigned long* length)
{
    throw ckeFunctionNotSupported();
}

bool CBaseToken::IsDSKey(const CK_ATTRIBUTE* pTemplate, unsigned long count)
{
    // pTemplate is not scanned, so count is never checked against the array.
    throw ckeFunctionNotSupported();
}

bool CBaseToken::DsPrefixMatch(const CK_ATTRIBUTE* id, const CK_ATTRIBUTE* label)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::UpdateDSExistanceMap(CDsData* entries, unsigned short count, const BaseObjectId& id, IPKCSObject& object)
{
    // The count entries and object are left unchanged.
    throw ckeFunctionNotSupported();
}
