// The module's exception classes: one per CK_RV, each carrying its code and
// its class name. Failures inside the module are thrown as these and turned
// into CK_RV values at the Cryptoki boundary.
#pragma once

#include <string>

#include "platform/cryptoki.h"

// Base of every cke class generated below. It derives from nothing, so a handler for
// std::exception never catches one; catching ckExcept by reference catches them all, and code()
// gives the CK_RV the failure stands for. Both members are set only by the constructor, so an
// exception's code and name never change after it is made.
class ckExcept {
public:
    // Copies the name into the string, so the pointer need not outlive the call; a null name is
    // kept as empty. The definition also writes a trace line with the code in hex, so every
    // exception made is logged, even one that is never thrown.
    ckExcept(CK_RV code, const char* className);
    // Virtual so that deleting through a ckExcept pointer runs the derived destructor, and so that
    // typeid or dynamic_cast on a caught ckExcept reference sees the cke class that was thrown.
    // Defined as default in ckExcept.cpp.
    virtual ~ckExcept();

    // The CK_RV this exception maps to; for a generated class it equals that class's kCode.
    CK_RV code() const { return m_code; }
    // The "cke" class name given at construction, or empty; the reference stays valid only as long
    // as the exception does.
    const std::string& className() const { return m_className; }
    // Historic accessor names kept for the token code.
    CK_RV GetCode() const { return m_code; }
    // Points into m_className, so it is never null and stays valid only while this exception
    // lives; copy the text before the exception goes out of scope.
    const char* GetName() const { return m_className.c_str(); }

private:
    // Value members only: the implicit copy constructor, which a throw may use, copies both, and
    // the copy owns its own name string.
    CK_RV m_code;
    std::string m_className;
};

// X(class suffix, CK_RV value)
#define QOR_CKEXCEPT_LIST(X)                                         \
    X(OK, CKR_OK)                                                    \
    X(Cancel, CKR_CANCEL)                                            \
    X(HostMemory, CKR_HOST_MEMORY)                                   \
    X(SlotIdInvalid, CKR_SLOT_ID_INVALID)                            \
    X(GeneralError, CKR_GENERAL_ERROR)                               \
    X(FunctionFailed, CKR_FUNCTION_FAILED)                           \
    X(ArgumentsBad, CKR_ARGUMENTS_BAD)                               \
    X(NoEvent, CKR_NO_EVENT)                                         \
    X(NeedToCreateThreads, CKR_NEED_TO_CREATE_THREADS)               \
    X(CantLock, CKR_CANT_LOCK)                                       \
    X(AttributeReadOnly, CKR_ATTRIBUTE_READ_ONLY)                    \
    X(AttributeSensitive, CKR_ATTRIBUTE_SENSITIVE)                   \
    X(AttributeTypeInvalid, CKR_ATTRIBUTE_TYPE_INVALID)              \
    X(AttributeValueInvalid, CKR_ATTRIBUTE_VALUE_INVALID)            \
    X(DataInvalid, CKR_DATA_INVALID)                                 \
    X(DataLenRange, CKR_DATA_LEN_RANGE)                              \
    X(DeviceError, CKR_DEVICE_ERROR)                                 \
    X(DeviceMemory, CKR_DEVICE_MEMORY)                               \
    X(DeviceRemoved, CKR_DEVICE_REMOVED)                             \
    X(EncryptedDataInvalid, CKR_ENCRYPTED_DATA_INVALID)              \
    X(EncryptedDataLenRange, CKR_ENCRYPTED_DATA_LEN_RANGE)           \
    X(FunctionCancelled, CKR_FUNCTION_CANCELED)                      \
    X(FunctionNotParallel, CKR_FUNCTION_NOT_PARALLEL)                \
    X(FunctionNotSupported, CKR_FUNCTION_NOT_SUPPORTED)              \
    X(KeyHandleInvalid, CKR_KEY_HANDLE_INVALID)                      \
    X(KeySizeRange, CKR_KEY_SIZE_RANGE)                              \
    X(KeyTypeInconsistent, CKR_KEY_TYPE_INCONSISTENT)                \
    X(KeyNotNeeded, CKR_KEY_NOT_NEEDED)                              \
    X(KeyChanged, CKR_KEY_CHANGED)                                   \
    X(KeyNeeded, CKR_KEY_NEEDED)                                     \
    X(KeyIndigestible, CKR_KEY_INDIGESTIBLE)                         \
    X(KeyFunctionNotPermitted, CKR_KEY_FUNCTION_NOT_PERMITTED)       \
    X(KeyNotWrappable, CKR_KEY_NOT_WRAPPABLE)                        \
    X(KeyUnextractable, CKR_KEY_UNEXTRACTABLE)                       \
    X(MechanismInvalid, CKR_MECHANISM_INVALID)                       \
    X(MechanismParamInvalid, CKR_MECHANISM_PARAM_INVALID)            \
    X(ObjectHandleInvalid, CKR_OBJECT_HANDLE_INVALID)                \
    X(OperationActive, CKR_OPERATION_ACTIVE)                         \
    X(OperationNotInitialized, CKR_OPERATION_NOT_INITIALIZED)        \
    X(PinIncorrect, CKR_PIN_INCORRECT)                               \
    X(PinInvalid, CKR_PIN_INVALID)                                   \
    X(PinLenRange, CKR_PIN_LEN_RANGE)                                \
    X(PinExpired, CKR_PIN_EXPIRED)                                   \
    X(PinLocked, CKR_PIN_LOCKED)                                     \
    X(SessionClosed, CKR_SESSION_CLOSED)                             \
    X(SessionCount, CKR_SESSION_COUNT)                               \
    X(SessionHandleInvalid, CKR_SESSION_HANDLE_INVALID)              \
    X(SessionParallelNotSupported, CKR_SESSION_PARALLEL_NOT_SUPPORTED) \
    X(SessionReadOnly, CKR_SESSION_READ_ONLY)                        \
    X(SessionExists, CKR_SESSION_EXISTS)                             \
    X(SessionReadOnlyExists, CKR_SESSION_READ_ONLY_EXISTS)           \
    X(SessionReadWriteSOExists, CKR_SESSION_READ_WRITE_SO_EXISTS)    \
    X(SignatureInvalid, CKR_SIGNATURE_INVALID)                       \
    X(SignatureLenRange, CKR_SIGNATURE_LEN_RANGE)                    \
    X(TemplateIncomplete, CKR_TEMPLATE_INCOMPLETE)                   \
    X(TemplateInconsistent, CKR_TEMPLATE_INCONSISTENT)               \
    X(TokenNotPresent, CKR_TOKEN_NOT_PRESENT)                        \
    X(TokenNotRecognized, CKR_TOKEN_NOT_RECOGNIZED)                  \
    X(TokenWriteProtected, CKR_TOKEN_WRITE_PROTECTED)                \
    X(UnwrappingKeyHandleInvalid, CKR_UNWRAPPING_KEY_HANDLE_INVALID) \
    X(UnwrappingKeySizeRange, CKR_UNWRAPPING_KEY_SIZE_RANGE)         \
    X(UnwrappingKeyTypeInconsistent, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT) \
    X(UserAlreadyLoggedIn, CKR_USER_ALREADY_LOGGED_IN)               \
    X(UserNotLoggedIn, CKR_USER_NOT_LOGGED_IN)                       \
    X(UserPinNotInitialized, CKR_USER_PIN_NOT_INITIALIZED)           \
    X(UserTypeInvalid, CKR_USER_TYPE_INVALID)                        \
    X(UserAnotherAlreadyLoggedIn, CKR_USER_ANOTHER_ALREADY_LOGGED_IN) \
    X(UserTooManyTypes, CKR_USER_TOO_MANY_TYPES)                     \
    X(WrappedKeyInvalid, CKR_WRAPPED_KEY_INVALID)                    \
    X(WrappedKeyLenRange, CKR_WRAPPED_KEY_LEN_RANGE)                 \
    X(WrappingKeyHandleInvalid, CKR_WRAPPING_KEY_HANDLE_INVALID)     \
    X(WrappingKeySizeRange, CKR_WRAPPING_KEY_SIZE_RANGE)             \
    X(WrappingKeyTypeInconsistent, CKR_WRAPPING_KEY_TYPE_INCONSISTENT) \
    X(RandomSeedNotSupported, CKR_RANDOM_SEED_NOT_SUPPORTED)         \
    X(RandomNoRng, CKR_RANDOM_NO_RNG)                                \
    X(DomainParamsInvalid, CKR_DOMAIN_PARAMS_INVALID)                \
    X(BufferTooSmall, CKR_BUFFER_TOO_SMALL)                          \
    X(SavedStateInvalid, CKR_SAVED_STATE_INVALID)                    \
    X(InformationSensitive, CKR_INFORMATION_SENSITIVE)               \
    X(StateUnsaveable, CKR_STATE_UNSAVEABLE)                         \
    X(CryptokiNotInitialized, CKR_CRYPTOKI_NOT_INITIALIZED)          \
    X(CryptokiAlreadyInitialized, CKR_CRYPTOKI_ALREADY_INITIALIZED)  \
    X(MutexBad, CKR_MUTEX_BAD)                                       \
    X(MutexNotLocked, CKR_MUTEX_NOT_LOCKED)                          \
    X(QorPinHasChanged, CKR_QOR_PIN_HAS_CHANGED)                     \
    X(QorBiometricNotSupported, CKR_QOR_BIOMETRIC_NOT_SUPPORTED)     \
    X(QorX931RsaNotSupported, CKR_QOR_X931_RSA_NOT_SUPPORTED)        \
    X(QorDSPinIsLocked, CKR_QOR_DS_PIN_IS_LOCKED)                    \
    X(QorSynchPinChangeFailed, CKR_QOR_SYNCH_PIN_CHANGE_FAILED)

// Turns one row of the list into a class: X(PinLocked, CKR_PIN_LOCKED) becomes ckePinLocked, whose
// default constructor passes CKR_PIN_LOCKED and the name "ckePinLocked" to ckExcept, and whose
// static kCode is CKR_PIN_LOCKED, so code can compare a CK_RV with a class without making an
// object. The classes add no members, so catching by ckExcept& loses nothing. Each suffix may
// appear only once in the list, since a second row would redefine the class.
#define QOR_DECLARE_CKE(Name, Code)                                  \
    class cke##Name : public ckExcept {                              \
    public:                                                          \
        static constexpr CK_RV kCode = (Code);                       \
        cke##Name() : ckExcept((Code), "cke" #Name) {}               \
    };
// Expands the list once, giving one class per row; the macro is undefined right after so the name
// is free elsewhere. A CK_RV with no row, such as CKR_QOR_USER_NOT_LOGGED_IN_TOKEN, has no cke
// class of its own but can still be thrown as a plain ckExcept with its code; a new class needs a
// new row in the list.
QOR_CKEXCEPT_LIST(QOR_DECLARE_CKE)
#undef QOR_DECLARE_CKE
