// The Cryptoki functions the module does not provide: the cryptographic
// operations, operation state, parallel-function management, object copy,
// key wrapping and derivation, and random seeding. Each still runs in the
// call frame, so it answers CKR_CRYPTOKI_NOT_INITIALIZED before
// C_Initialize like every other function.
#include "cryptoki/CallFrame.h"
#include "platform/Export.h"
#include "platform/ckExcept.h"

#define QOR_NOT_SUPPORTED(Name, Kind, Exception, Params)                                  \
    QOR_EXPORT CK_RV Name Params                                                          \
    {                                                                                     \
        return Frame::Run({#Name}, Frame::Hold::Kind, [] { throw Exception(); });         \
    }

#define QOR_NS(Name, Params) QOR_NOT_SUPPORTED(Name, Shared, ckeFunctionNotSupported, Params)
// The overview's exclusive list names these; they keep that hold.
#define QOR_NS_X(Name, Params) QOR_NOT_SUPPORTED(Name, Exclusive, ckeFunctionNotSupported, Params)

using H = CK_SESSION_HANDLE;
using M = CK_MECHANISM_PTR;
using O = CK_OBJECT_HANDLE;
using B = CK_BYTE_PTR;
using L = CK_ULONG;
using LP = CK_ULONG_PTR;

QOR_NS(C_GetOperationState, (H, B, LP))
QOR_NS(C_SetOperationState, (H, B, L, O, O))
QOR_NS(C_CopyObject, (H, O, CK_ATTRIBUTE_PTR, L, CK_OBJECT_HANDLE_PTR))
QOR_NS(C_EncryptInit, (H, M, O))
QOR_NS(C_Encrypt, (H, B, L, B, LP))
QOR_NS(C_EncryptUpdate, (H, B, L, B, LP))
QOR_NS(C_EncryptFinal, (H, B, LP))
QOR_NS(C_DecryptInit, (H, M, O))
QOR_NS(C_Decrypt, (H, B, L, B, LP))
QOR_NS(C_DecryptUpdate, (H, B, L, B, LP))
QOR_NS(C_DecryptFinal, (H, B, LP))
QOR_NS(C_DigestInit, (H, M))
QOR_NS(C_Digest, (H, B, L, B, LP))
QOR_NS(C_DigestUpdate, (H, B, L))
QOR_NS(C_DigestKey, (H, O))
QOR_NS(C_DigestFinal, (H, B, LP))
QOR_NS(C_SignInit, (H, M, O))
QOR_NS_X(C_Sign, (H, B, L, B, LP))
QOR_NS(C_SignUpdate, (H, B, L))
QOR_NS_X(C_SignFinal, (H, B, LP))
QOR_NS(C_SignRecoverInit, (H, M, O))
QOR_NS_X(C_SignRecover, (H, B, L, B, LP))
QOR_NS(C_VerifyInit, (H, M, O))
QOR_NS(C_Verify, (H, B, L, B, L))
QOR_NS(C_VerifyUpdate, (H, B, L))
QOR_NS(C_VerifyFinal, (H, B, L))
QOR_NS(C_VerifyRecoverInit, (H, M, O))
QOR_NS(C_VerifyRecover, (H, B, L, B, LP))
QOR_NS(C_DigestEncryptUpdate, (H, B, L, B, LP))
QOR_NS(C_DecryptDigestUpdate, (H, B, L, B, LP))
QOR_NS(C_SignEncryptUpdate, (H, B, L, B, LP))
QOR_NS(C_DecryptVerifyUpdate, (H, B, L, B, LP))
QOR_NS(C_WrapKey, (H, M, O, O, B, LP))
QOR_NS_X(C_UnwrapKey, (H, M, O, B, L, CK_ATTRIBUTE_PTR, L, CK_OBJECT_HANDLE_PTR))
QOR_NS(C_DeriveKey, (H, M, O, CK_ATTRIBUTE_PTR, L, CK_OBJECT_HANDLE_PTR))
QOR_NS(C_GetFunctionStatus, (H))
QOR_NS(C_CancelFunction, (H))
QOR_NOT_SUPPORTED(C_SeedRandom, Shared, ckeRandomSeedNotSupported, (H, B, L))
