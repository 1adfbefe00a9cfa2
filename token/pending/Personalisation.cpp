// Placeholders for token personalisation: each answers
// CKR_FUNCTION_NOT_SUPPORTED until its real body replaces this file.
#include "token/BaseToken.h"

#include "platform/ckExcept.h"

void CBaseToken::Initialize(unsigned char* soKey, unsigned long soKeyLen, unsigned char* label, unsigned char* unused1, unsigned int* unused2)
{
    // Nothing is read from soKey, label or the unused pointers before the throw, so null or empty
    // arguments raise the same exception as valid ones.
    throw ckeFunctionNotSupported();
}

void CBaseToken::PreInitialize(unsigned char*& key, unsigned long& keyLen, unsigned char* key24, bool& fromFactory, bool& tripleDesKey, unsigned long& cacheCounter)
{
    // The reference outputs key, keyLen, fromFactory, tripleDesKey and cacheCounter keep whatever
    // the caller passed, so a caller that catches must not read them as results.
    throw ckeFunctionNotSupported();
}

void CBaseToken::PostInitialize()
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::WipeCardContents()
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::BuildAll(unsigned char* key, unsigned long keyLen, unsigned char* label, bool fromFactory, bool tripleDesKey, unsigned long cacheCounter)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::CreateDiversifyDataFile(unsigned char* data, unsigned long length)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::GetDiversifyData(unsigned char* out, unsigned long* length)
{
    // Neither out nor *length is written, so the caller's size stays as passed.
    throw ckeFunctionNotSupported();
}

void CBaseToken::SetDiversifyData(unsigned char* data, unsigned long length)
{
    throw ckeFunctionNotSupported();
}
