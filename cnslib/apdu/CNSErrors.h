// Failures of the card library. Each class carries its own name (without the
// namespace) as its message; handlers act on the class alone. They are
// deliberately not derived from std::exception so that a generic handler for
// standard exceptions never swallows a card failure.
#pragma once

#include <string>

namespace CNSLib {

// Base of every card-library failure: catching Error by reference catches each class the list
// below declares, and the virtual destructor lets a derived error be destroyed through an Error
// pointer.
class Error {
public:
    Error() = default;
    virtual ~Error();
    // A null text is stored as an empty message, so message() always returns a valid string.
    void setMessage(const char* text) { m_message = text ? text : ""; }
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

// The list of failure classes, applied to a one-name macro: here it declares each class, and
// CNSErrors.cpp applies it again to define each destructor, so a name added here gets both.
#define CNSLIB_ERROR_LIST(X)                 \
    X(InvalidParametersError)                \
    X(MissingParametersError)                \
    X(TransmitFailedError)                   \
    X(NoStatusAvailableError)                \
    X(FailureError)                          \
    X(ReaderNameAlreadySetError)             \
    X(ReaderNameNotSetError)                 \
    X(ReaderAlreadyOpenError)                \
    X(ReaderNotOpenError)                    \
    X(EstablishContextFailedError)           \
    X(ReleaseContextFailedError)             \
    X(ReaderConnectFailedError)              \
    X(ReaderReconnectFailedError)            \
    X(ReaderDisconnectFailedError)           \
    X(UndefinedProtocolError)                \
    X(ReaderDisconnectedError)               \
    X(CardStatusFailedError)                 \
    X(GetATRFailedError)                     \
    X(GetATRBufferTooShortError)             \
    X(ListReadersFailedError)                \
    X(ListReadersBufferTooShortError)        \
    X(ListReadersNoReadersAvailableError)    \
    X(WaitForCardEventError)                 \
    X(WaitForCardEventTimeoutReachedError)   \
    X(WaitForCardEventInvalidHandle)         \
    X(ScardServiceIsDownError)               \
    X(TransactionError)                      \
    X(IllegalMaxTransmitSizeError)           \
    X(GetLogContentsInvalidParamsError)      \
    X(GetLogContentsBufferTooShortError)     \
    X(SecureMessagingError)                  \
    X(SecureMessagingBufferTooSmallError)    \
    X(FreeMemoryFailedError)                 \
    X(LeOutOfRangeError)                     \
    X(KeyIDOutOfRangeError)                  \
    X(HibernatingError)

// Each class stringises its own macro argument as its message, so TransmitFailedError carries the
// text TransmitFailedError; it adds no members to Error.
#define CNSLIB_DECLARE_ERROR(Name)                       \
    class Name : public Error {                          \
    public:                                              \
        Name() { setMessage(#Name); }                    \
        ~Name() override;                                \
    };
// The helper macro is undefined straight after use, so its name does not leak out of this header.
CNSLIB_ERROR_LIST(CNSLIB_DECLARE_ERROR)
#undef CNSLIB_DECLARE_ERROR

}  // namespace CNSLib
