// The object functions, until the object layer's creation, access and search
// are in: a known session answers CKR_FUNCTION_NOT_SUPPORTED.
#include "cryptoki/CallFrame.h"
#include "cryptoki/Resolve.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/Export.h"
#include "platform/ckExcept.h"

using Frame::Hold;
using Frame::Run;

// Each use defines an exported function with the given parameter list, which must name the session
// handle hSession because the body uses it; the other parameters stay unnamed and unused. The
// handle is resolved through SessionRef before the throw, so whatever SessionRef raises for a
// handle that does not resolve comes ahead of CKR_FUNCTION_NOT_SUPPORTED.
#define QOR_SESSION_CALL(Name, Kind, Params)                                                          \
    QOR_EXPORT CK_RV Name Params                                                                      \
    {                                                                                                 \
        return Run({#Name, "hSession", hSession}, Frame::Hold::Kind, [&] {                            \
            Resolve::SessionRef session(hSession);                                                    \
            throw ckeFunctionNotSupported();                                                          \
        });                                                                                           \
    }
using H = CK_SESSION_HANDLE;
using O = CK_OBJECT_HANDLE;
using A = CK_ATTRIBUTE_PTR;
using L = CK_ULONG;

// The hold named here is the one Run takes, even though the body only resolves the session.
// Exclusive goes to the calls that create, destroy or change objects, generate keys or start a
// search; Shared goes to the reads and to the search steps after the start.
QOR_SESSION_CALL(C_CreateObject, Exclusive, (H hSession, A, L, CK_OBJECT_HANDLE_PTR))
QOR_SESSION_CALL(C_DestroyObject, Exclusive, (H hSession, O))
QOR_SESSION_CALL(C_GetObjectSize, Shared, (H hSession, O, CK_ULONG_PTR))
QOR_SESSION_CALL(C_GetAttributeValue, Shared, (H hSession, O, A, L))
QOR_SESSION_CALL(C_SetAttributeValue, Exclusive, (H hSession, O, A, L))
QOR_SESSION_CALL(C_FindObjectsInit, Exclusive, (H hSession, A, L))
QOR_SESSION_CALL(C_FindObjects, Shared, (H hSession, CK_OBJECT_HANDLE_PTR, L, CK_ULONG_PTR))
QOR_SESSION_CALL(C_FindObjectsFinal, Shared, (H hSession))
QOR_SESSION_CALL(C_GenerateKey, Exclusive, (H hSession, CK_MECHANISM_PTR, A, L, CK_OBJECT_HANDLE_PTR))
QOR_SESSION_CALL(C_GenerateKeyPair, Exclusive,
                 (H hSession, CK_MECHANISM_PTR, A, L, A, L, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR))

QOR_SESSION_CALL(C_FindObjectsInit2, Exclusive, (H hSession, A, L))
QOR_SESSION_CALL(C_GetAttributeValue2, Shared, (H hSession, O, A, L))
QOR_SESSION_CALL(C_SetAttributeValue2, Exclusive, (H hSession, O, A, L))
