// The card library's error classes: each carries its own name, all are
// caught as CNSLib::Error and none as a standard exception.
#include <gtest/gtest.h>

#include <exception>
#include <set>
#include <string>

#include "cnslib/apdu/CNSErrors.h"

namespace {

// Throws a default-built E and reports which handler caught it. The std::exception handler comes
// first, so a class that also derived from the standard base would show "<std::exception>" instead
// of its message. A CNSLib::Error gives its message(), and anything else gives "<other>".
template <class E>
std::string caughtAsError()
{
    try {
        throw E();
    } catch (const std::exception&) {
        return "<std::exception>";
    } catch (const CNSLib::Error& e) {
        return e.message();
    } catch (...) {
        return "<other>";
    }
}

}  // namespace

// Each class in the list must be caught as CNSLib::Error, and its default message must be exactly
// its own class name.
TEST(CardLibraryErrors, EachCarriesItsOwnName)
{
    // Expanding CNSLIB_ERROR_LIST with QOR_OBSERVE gives one pair per listed class: the stringized
    // name, then what caughtAsError saw for that class.
    const std::pair<std::string, std::string> observed[] = {
#define QOR_OBSERVE(Name) {#Name, caughtAsError<CNSLib::Name>()},
        CNSLIB_ERROR_LIST(QOR_OBSERVE)
#undef QOR_OBSERVE
    };
    for (const auto& entry : observed) EXPECT_EQ(entry.first, entry.second);
}

// The size check and the membership check together pin the list to exactly these 36 names. An
// extra class changes the size, and a missing or misspelt one fails its count.
TEST(CardLibraryErrors, TheWholeSetIsThere)
{
    // Every class the exported functions and the talker name.
    const char* expected[] = {"InvalidParametersError",
                              "MissingParametersError",
                              "TransmitFailedError",
                              "NoStatusAvailableError",
                              "FailureError",
                              "ReaderNameAlreadySetError",
                              "ReaderNameNotSetError",
                              "ReaderAlreadyOpenError",
                              "ReaderNotOpenError",
                              "EstablishContextFailedError",
                              "ReleaseContextFailedError",
                              "ReaderConnectFailedError",
                              "ReaderReconnectFailedError",
                              "ReaderDisconnectFailedError",
                              "UndefinedProtocolError",
                              "ReaderDisconnectedError",
                              "CardStatusFailedError",
                              "GetATRFailedError",
                              "GetATRBufferTooShortError",
                              "ListReadersFailedError",
                              "ListReadersBufferTooShortError",
                              "ListReadersNoReadersAvailableError",
                              "WaitForCardEventError",
                              "WaitForCardEventTimeoutReachedError",
                              "WaitForCardEventInvalidHandle",
                              "ScardServiceIsDownError",
                              "TransactionError",
                              "IllegalMaxTransmitSizeError",
                              "GetLogContentsInvalidParamsError",
                              "GetLogContentsBufferTooShortError",
                              "SecureMessagingError",
                              "SecureMessagingBufferTooSmallError",
                              "FreeMemoryFailedError",
                              "LeOutOfRangeError",
                              "KeyIDOutOfRangeError",
                              "HibernatingError"};
    // A set collapses any name the list gives twice, so a duplicate would also show up as a size
    // mismatch.
    std::set<std::string> declared;
#define QOR_NAME(Name) declared.insert(#Name);
    CNSLIB_ERROR_LIST(QOR_NAME)
#undef QOR_NAME
    EXPECT_EQ(std::size(expected), declared.size());
    for (const char* name : expected) EXPECT_EQ(1u, declared.count(name)) << name;
}

// A default-built Error has an empty message, and setMessage(nullptr) resets it to empty instead
// of failing.
TEST(CardLibraryErrors, BaseStartsEmptyAndTakesAMessage)
{
    CNSLib::Error error;
    EXPECT_EQ("", error.message());
    error.setMessage("text");
    EXPECT_EQ("text", error.message());
    error.setMessage(nullptr);
    EXPECT_EQ("", error.message());
}

// The FailureError handler comes first, so byClass is only set if ReaderNotOpenError passes that
// handler, which means it is not caught as a FailureError.
TEST(CardLibraryErrors, ClassHandlersSeeOnlyTheirClass)
{
    bool byClass = false;
    try {
        throw CNSLib::ReaderNotOpenError();
    } catch (const CNSLib::FailureError&) {
    } catch (const CNSLib::ReaderNotOpenError&) {
        byClass = true;
    }
    EXPECT_TRUE(byClass);
}
