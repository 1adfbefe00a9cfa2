/* The module's vendor functions beside the standard Cryptoki ones: a public
 * header for applications, which find these names with dlsym on the module.
 * Each answers a CK_RV like a standard function; until C_Initialize has run
 * every one answers CKR_CRYPTOKI_NOT_INITIALIZED. */
#ifndef QOR_PKCS11_EXT_H
#define QOR_PKCS11_EXT_H

#include "platform/QorVendor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* C_Control: one token service chosen by `operation` (QOR_CONTROL_...), on
 * the token of the session.
 *   SET_USER_MUST_CHANGE            no input, no output
 *   SET_USER_MUST_CHANGE_AFTER_UNLOCK  pInput: one byte (0 or 1), inputLen >= 1
 *   SET_USER_HOW_MANY_DAYS          pInput: a 32-bit count in host order, inputLen 4
 *   SET_USER_HOW_MANY_MINUTES       pInput: a 32-bit count in host order, inputLen 4
 *   GET_SO_PIN_INFO                 pOutput: at least 2 bytes: [0] 1 PIN / 2 challenge-
 *                                   response, [1] retries left
 *   VERIFY_SO_PIN                   pInput: the SO PIN, inputLen 1-16
 *   GET_VERIFICATION_TYPE           pOutput: at least 1 byte
 *   GET_BIO_TICKET                  pOutput: at least 144 bytes; *pOutputLen: bytes written
 *   SET_PINS_COMPLEXITY             pInput: a PIN-policy record, inputLen its length
 *   GET_PINS_COMPLEXITY             pOutput: room for a PIN-policy record; *pOutputLen in/out
 * pOutputLen is the room in bytes on the way in; an operation without output
 * ignores pOutput and pOutputLen. An unknown operation: CKR_ARGUMENTS_BAD. */
CK_RV C_Control(CK_SESSION_HANDLE hSession, CK_ULONG operation, CK_BYTE_PTR pInput, CK_ULONG inputLen,
                CK_BYTE_PTR pOutput, CK_ULONG_PTR pOutputLen);

/* Like C_Login; a second login of the logged-in user verifies the PIN again
 * instead of failing with CKR_USER_ALREADY_LOGGED_IN. */
CK_RV C_Login2(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
/* Logs the user in with a ticket text (hexadecimal characters) that an
 * earlier C_Control GET_BIO_TICKET gave out. */
CK_RV C_LoginWithTicket(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pTicket, CK_ULONG ulTicketLen);
/* Changes the PIN that pinKind names from pOldPin to pNewPin: CKU_USER the
 * user PIN (as C_SetPIN with nobody or the user logged in),
 * CKU_QOR_DS_PIN the digital-signature application's PIN, CKU_QOR_DS_PUK
 * its unblocking PIN (both presented and changed under secure messaging,
 * the new value held to the PIN rules); any other kind:
 * CKR_USER_TYPE_INVALID. A null old or new PIN asks the PIN-dialog library. */
CK_RV C_SetPIN2(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                CK_ULONG ulNewLen, CK_USER_TYPE pinKind);
/* Like C_InitPIN, through the token's second variant. */
CK_RV C_InitPIN2(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
/* Like C_FindObjectsInit with strict matching (no vendor tolerances). */
CK_RV C_FindObjectsInit2(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
/* Like C_GetAttributeValue and C_SetAttributeValue; C_SetAttributeValue2
 * may change CKA_ID where the standard function may not. */
CK_RV C_GetAttributeValue2(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount);
CK_RV C_SetAttributeValue2(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount);
/* Activate or deactivate the card's digital-signature application with its
 * activation or deactivation PIN. */
CK_RV C_ActivateDS(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV C_DeactivateDS(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
/* Between these two calls the token trusts its in-memory copy of the card's
 * cache counter instead of reading it before each operation. */
CK_RV C_StartUsingMemoryCacheCounter(CK_SESSION_HANDLE hSession);
CK_RV C_EndUsingMemoryCacheCounter(CK_SESSION_HANDLE hSession);

#ifdef __cplusplus
}
#endif

#endif
