// Vendor-defined Cryptoki values of this module. Kept in one place so that the
// numbers shared with applications and the PIN-dialog library never drift.
#pragma once

#include <p11-kit/pkcs11.h>

// Attributes.
#define CKA_QOR_PROTECTED    0x80000010UL  // protected-object flag (CK_BBOOL)
#define CKA_QOR_MARKER       0x80000011UL  // marker flag set on objects made with caller data
#define CKA_QOR_FILE_NAME    0x80000012UL  // on-card object file name, up to 16 bytes
#define CKA_QOR_IMAGE_DATA   0x80000013UL  // 20-byte data attribute of the object image

#define QOR_FILE_NAME_MAX    16

// Mechanism and key type.
#define CKM_QOR_VENDOR       0x80000020UL
#define CKK_QOR_VENDOR       0x80000021UL

// Class value meaning that no class is imposed (also "no key type imposed").
#define CKO_QOR_ANY          0x80000000UL

// The PINs C_SetPIN2 changes beside the user's (CKU_USER): the
// digital-signature application's PIN and its unblocking PIN.
#define CKU_QOR_DS_PIN 3UL
#define CKU_QOR_DS_PUK 4UL

// Return values.
#define CKR_QOR_USER_NOT_LOGGED_IN_TOKEN 0x8000000DUL
#define CKR_QOR_PIN_HAS_CHANGED          0x8000000FUL
#define CKR_QOR_BIOMETRIC_NOT_SUPPORTED  0x80000012UL
#define CKR_QOR_X931_RSA_NOT_SUPPORTED   0x80000013UL
#define CKR_QOR_DS_PIN_IS_LOCKED         0x80000015UL
#define CKR_QOR_SYNCH_PIN_CHANGE_FAILED  0x80000016UL

// Operation codes of the vendor function C_Control (see
// cryptoki/module/QorPkcs11Ext.h for each one's input and output).
#define QOR_CONTROL_SET_USER_MUST_CHANGE               1UL
#define QOR_CONTROL_SET_USER_MUST_CHANGE_AFTER_UNLOCK  2UL
#define QOR_CONTROL_SET_USER_HOW_MANY_DAYS             3UL
#define QOR_CONTROL_SET_USER_HOW_MANY_MINUTES          4UL
#define QOR_CONTROL_GET_SO_PIN_INFO                    5UL
#define QOR_CONTROL_VERIFY_SO_PIN                      6UL
#define QOR_CONTROL_GET_VERIFICATION_TYPE              7UL
#define QOR_CONTROL_GET_BIO_TICKET                     8UL
#define QOR_CONTROL_SET_PINS_COMPLEXITY                9UL
#define QOR_CONTROL_GET_PINS_COMPLEXITY               10UL

// A PIN equal to this text asks C_Login for the PIN dialog instead, as a
// null PIN does (for applications that cannot pass a null PIN).
#define QOR_PIN_DIALOG_MARKER "#QORPINDIALOG#"
