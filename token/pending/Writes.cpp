// Placeholders for object writes to the card: each answers
// CKR_FUNCTION_NOT_SUPPORTED until its real body replaces this file.
#include "token/BaseToken.h"

#include "platform/ckExcept.h"

void CBaseToken::CreateObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, ObjectType_t type, IPKCSObject* object, unsigned char* pData, unsigned long dataLen)
{
    // Nothing is written anywhere: pData is not copied and object and factory are left untouched,
    // so a caller that catches has no partly created object to undo.
    throw ckeFunctionNotSupported();
}

void CBaseToken::DeleteObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* object)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::GenerateKeyPairObjects(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* publicKey, IPKCSObject* privateKey, unsigned char* pData, unsigned long dataLen)
{
    // Neither publicKey nor privateKey is touched, so no half of a pair is created.
    throw ckeFunctionNotSupported();
}

void CBaseToken::GenerateSecretKeyObject(IPKCSObject* object, CK_MECHANISM_TYPE mechanism)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::UpdateAttribute(const IPKCSObject* object, const CAttribute* attribute, unsigned long previousLength, bool cardFlag, bool toBackup)
{
    // previousLength, cardFlag and toBackup are not used, and the attribute is not written
    // anywhere.
    throw ckeFunctionNotSupported();
}

void CBaseToken::SetAttributes(IPKCSObject* object, CK_OBJECT_HANDLE hMapFile, const CK_ATTRIBUTE* pTemplate, unsigned long count, IObjectFactory& factory)
{
    throw ckeFunctionNotSupported();
}

bool CBaseToken::IsLoginRequiredInFindByFilename(const CK_ATTRIBUTE* fileName)
{
    // Both IsLoginRequired checks throw instead of answering, so a caller cannot fall back to
    // treating the answer as false.
    throw ckeFunctionNotSupported();
}

bool CBaseToken::IsLoginRequiredInGetObjectIds(ObjectType_t type, int scope)
{
    throw ckeFunctionNotSupported();
}

void CBaseToken::UpdateMapFileObject(IPKCSObject* mapObject, IObjectFactory& factory, unsigned long cacheCounter, bool incrementCounter)
{
    throw ckeFunctionNotSupported();
}

bool CBaseToken::Matching(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b)
{
    throw ckeFunctionNotSupported();
}

const CK_ATTRIBUTE* CBaseToken::FindAttributeInTemplate(const CK_ATTRIBUTE* pTemplate, unsigned long count,
                                                         unsigned long type)
{
    // Declared to answer a pointer into pTemplate, but it never returns one, not even null for an
    // absent type.
    throw ckeFunctionNotSupported();
}
