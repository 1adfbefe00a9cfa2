// The object functions of Cryptoki and their vendor variants: each runs its
// body in the call frame.
#include "cryptoki/CallFrame.h"
#include "cryptoki/ObjectCalls.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/Export.h"

using Frame::Hold;
using Frame::Run;

// Each entry passes its name and session handle to Run, runs its body under the hold it names, and
// returns Run's result; the body reports failure by throwing.
QOR_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                CK_OBJECT_HANDLE_PTR phObject)
{
    // Calls that add or remove objects run under an exclusive hold.
    return Run({"C_CreateObject", "hSession", hSession}, Hold::Exclusive,
               [&] { Calls::CreateObject(hSession, pTemplate, ulCount, phObject); });
}

QOR_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    // Destroying an object is exclusive, like creating one.
    return Run({"C_DestroyObject", "hSession", hSession}, Hold::Exclusive,
               [&] { Calls::DestroyObject(hSession, hObject); });
}

QOR_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    // Calls that only read an object, such as its size, run under a shared hold.
    return Run({"C_GetObjectSize", "hSession", hSession}, Hold::Shared,
               [&] { Calls::GetObjectSize(hSession, hObject, pulSize); });
}

QOR_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // Reading attributes is shared, so several reads may run at once.
    return Run({"C_GetAttributeValue", "hSession", hSession}, Hold::Shared,
               [&] { Calls::GetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

QOR_EXPORT CK_RV C_GetAttributeValue2(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // This is the same call as C_GetAttributeValue with the same arguments; only the name given to
    // the frame differs.
    return Run({"C_GetAttributeValue2", "hSession", hSession}, Hold::Shared,
               [&] { Calls::GetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

QOR_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // Changing attributes is exclusive; the last argument false separates this entry from
    // C_SetAttributeValue2.
    return Run({"C_SetAttributeValue", "hSession", hSession}, Hold::Exclusive,
               [&] { Calls::SetAttributeValue(hSession, hObject, pTemplate, ulCount, false); });
}

QOR_EXPORT CK_RV C_SetAttributeValue2(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // This matches C_SetAttributeValue except that true is passed as the last argument.
    return Run({"C_SetAttributeValue2", "hSession", hSession}, Hold::Exclusive,
               [&] { Calls::SetAttributeValue(hSession, hObject, pTemplate, ulCount, true); });
}

QOR_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // Starting a search is exclusive and passes false as the last argument.
    return Run({"C_FindObjectsInit", "hSession", hSession}, Hold::Exclusive,
               [&] { Calls::FindObjectsInit(hSession, pTemplate, ulCount, false); });
}

QOR_EXPORT CK_RV C_FindObjectsInit2(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // This matches C_FindObjectsInit except that true is passed as the last argument.
    return Run({"C_FindObjectsInit2", "hSession", hSession}, Hold::Exclusive,
               [&] { Calls::FindObjectsInit(hSession, pTemplate, ulCount, true); });
}

QOR_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                               CK_ULONG_PTR pulObjectCount)
{
    // Fetching the next search results runs shared, although the search was started under an
    // exclusive hold.
    return Run({"C_FindObjects", "hSession", hSession}, Hold::Shared,
               [&] { Calls::FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount); });
}

QOR_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    // Ending a search also runs under a shared hold.
    return Run({"C_FindObjectsFinal", "hSession", hSession}, Hold::Shared,
               [&] { Calls::FindObjectsFinal(hSession); });
}

QOR_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    // Generating a key makes a new object, so it runs exclusive like C_CreateObject.
    return Run({"C_GenerateKey", "hSession", hSession}, Hold::Exclusive,
               [&] { Calls::GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey); });
}

QOR_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    // Both templates and both output handles go to one call, so the public and private keys are
    // made under a single exclusive hold.
    return Run({"C_GenerateKeyPair", "hSession", hSession}, Hold::Exclusive, [&] {
        Calls::GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                               pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
    });
}
