// Token, session and object functions, before sessions exist: every session
// handle is unknown and every slot's token is reached through Resolve.
#include "cryptoki/CallFrame.h"
#include "cryptoki/Resolve.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/Export.h"
#include "platform/ckExcept.h"

using Frame::Hold;
using Frame::Run;

#define QOR_SESSION_CALL(Name, Kind, Params)                                                          \
    QOR_EXPORT CK_RV Name Params                                                                      \
    {                                                                                                 \
        return Run({#Name, "hSession", hSession}, Frame::Hold::Kind, [] { throw ckeSessionHandleInvalid(); }); \
    }
#define QOR_SLOT_CALL(Name, Kind, Params)                                                             \
    QOR_EXPORT CK_RV Name Params                                                                      \
    {                                                                                                 \
        return Run({#Name, "slotID", slotID}, Frame::Hold::Kind, [&] {                                       \
            Resolve::Token(Resolve::Slot(slotID));                                                    \
            throw ckeFunctionNotSupported();                                                          \
        });                                                                                           \
    }

using H = CK_SESSION_HANDLE;
using O = CK_OBJECT_HANDLE;
using A = CK_ATTRIBUTE_PTR;
using L = CK_ULONG;
using U = CK_UTF8CHAR_PTR;

QOR_SLOT_CALL(C_GetTokenInfo, Shared, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR))
QOR_SLOT_CALL(C_GetMechanismList, Shared, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR))
QOR_SLOT_CALL(C_GetMechanismInfo, Shared, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR))
QOR_SLOT_CALL(C_InitToken, Exclusive, (CK_SLOT_ID slotID, U, L, U))
QOR_SLOT_CALL(C_OpenSession, Exclusive, (CK_SLOT_ID slotID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR))
QOR_SLOT_CALL(C_CloseAllSessions, Exclusive, (CK_SLOT_ID slotID))

QOR_SESSION_CALL(C_CloseSession, Exclusive, (H hSession))
QOR_SESSION_CALL(C_GetSessionInfo, Shared, (H hSession, CK_SESSION_INFO_PTR))
QOR_SESSION_CALL(C_Login, Exclusive, (H hSession, CK_USER_TYPE, U, L))
QOR_SESSION_CALL(C_Logout, Exclusive, (H hSession))
QOR_SESSION_CALL(C_InitPIN, Shared, (H hSession, U, L))
QOR_SESSION_CALL(C_SetPIN, Shared, (H hSession, U, L, U, L))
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
QOR_SESSION_CALL(C_GenerateRandom, Shared, (H hSession, CK_BYTE_PTR, L))

QOR_SESSION_CALL(C_Control, Shared, (H hSession, L, CK_BYTE_PTR, L, CK_BYTE_PTR, CK_ULONG_PTR))
QOR_SESSION_CALL(C_Login2, Exclusive, (H hSession, CK_USER_TYPE, U, L))
QOR_SESSION_CALL(C_LoginWithTicket, Exclusive, (H hSession, U, L))
QOR_SESSION_CALL(C_SetPIN2, Shared, (H hSession, U, L, U, L))
QOR_SESSION_CALL(C_InitPIN2, Shared, (H hSession, U, L))
QOR_SESSION_CALL(C_FindObjectsInit2, Exclusive, (H hSession, A, L))
QOR_SESSION_CALL(C_GetAttributeValue2, Shared, (H hSession, O, A, L))
QOR_SESSION_CALL(C_SetAttributeValue2, Exclusive, (H hSession, O, A, L))
QOR_SESSION_CALL(C_ActivateDS, Shared, (H hSession, U, L))
QOR_SESSION_CALL(C_DeactivateDS, Shared, (H hSession, U, L))
QOR_SESSION_CALL(C_StartUsingMemoryCacheCounter, Shared, (H hSession))
QOR_SESSION_CALL(C_EndUsingMemoryCacheCounter, Shared, (H hSession))
