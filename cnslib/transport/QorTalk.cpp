/*
 * Each exported function checks its pointer arguments and makes one IApduTalker call inside a
 * wrapper that lets no exception out. A thrown card-library Error becomes a number through a
 * typeid table. A per-function list then lets through only the codes that function reports, and
 * any other code becomes 1. Handles are raw IApduTalker pointers made with new by the creation
 * functions and deleted by QORTalkDestroyTalker. Nothing here keeps track of them, so a handle
 * must not be used after it is destroyed. Waiting, PC/SC value queries, reader listing and ending
 * a transaction each take their own path.
 */
#include "cnslib/transport/QorTalk.h"

#include <initializer_list>
#include <memory>
#include <typeinfo>

#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/transport/PcscTalker.h"

namespace CNSLib {

// typeid matches the exact dynamic type only, so a subclass of a listed class that has no entry of
// its own gives 1, not its base's code.
unsigned int CodeOfError(const Error& error)
{
    struct Entry {
        const std::type_info* type;
        unsigned int code;
    };
    // The table is built once and scanned in order. Each type appears once, so the order of
    // entries does not change any result.
    static const Entry table[] = {
        {&typeid(InvalidParametersError), kTalkMissingArgument},
        {&typeid(MissingParametersError), kTalkMissingParameters},
        {&typeid(NoStatusAvailableError), kTalkNoStatusAvailable},
        {&typeid(ReaderNameAlreadySetError), kTalkReaderNameAlreadySet},
        {&typeid(ReaderNameNotSetError), kTalkReaderNameNotSet},
        {&typeid(ReaderAlreadyOpenError), kTalkReaderAlreadyOpen},
        {&typeid(ReaderNotOpenError), kTalkReaderNotOpen},
        {&typeid(EstablishContextFailedError), kTalkEstablishContextFailed},
        {&typeid(ReaderConnectFailedError), kTalkReaderConnectFailed},
        {&typeid(ReaderReconnectFailedError), kTalkReaderReconnectFailed},
        {&typeid(ReaderDisconnectFailedError), kTalkReaderDisconnectFailed},
        {&typeid(UndefinedProtocolError), kTalkUndefinedProtocol},
        {&typeid(ReaderDisconnectedError), kTalkReaderDisconnected},
        {&typeid(CardStatusFailedError), kTalkCardStatusFailed},
        {&typeid(GetATRFailedError), kTalkGetATRFailed},
        {&typeid(GetATRBufferTooShortError), kTalkGetATRBufferTooShort},
        {&typeid(ListReadersFailedError), kTalkListReadersFailed},
        {&typeid(ListReadersBufferTooShortError), kTalkListReadersBufferTooShort},
        {&typeid(ListReadersNoReadersAvailableError), kTalkNoReadersAvailable},
        {&typeid(WaitForCardEventError), kTalkWaitForCardEventFailed},
        {&typeid(WaitForCardEventTimeoutReachedError), kTalkWaitForCardEventTimeout},
        {&typeid(WaitForCardEventInvalidHandle), kTalkWaitForCardEventInvalidHandle},
        {&typeid(ScardServiceIsDownError), kTalkServiceDown},
        {&typeid(TransactionError), kTalkBeginTransactionFailed},
        {&typeid(IllegalMaxTransmitSizeError), kTalkIllegalMaxTransmitSize},
        {&typeid(GetLogContentsInvalidParamsError), kTalkLogInvalidParams},
        {&typeid(GetLogContentsBufferTooShortError), kTalkLogBufferTooShort},
        {&typeid(SecureMessagingError), kTalkSecureMessaging},
        {&typeid(SecureMessagingBufferTooSmallError), kTalkSecureMessagingBufferTooSmall},
        {&typeid(FreeMemoryFailedError), kTalkFreeMemoryFailed},
        {&typeid(LeOutOfRangeError), kTalkLeOutOfRange},
        {&typeid(KeyIDOutOfRangeError), kTalkKeyIdOutOfRange},
        {&typeid(HibernatingError), kTalkHibernating},
    };
    const std::type_info& type = typeid(error);
    for (const Entry& e : table)
        if (*e.type == type)
            return e.code;
    return kTalkFailure;
}

// For example, a ReaderNotOpenError (9) gives 9 with the list {9, 32} and 1 with the list {36}. An
// empty list turns every error into 1.
unsigned int CodeOfError(const Error& error, std::initializer_list<unsigned int> listed)
{
    const unsigned int code = CodeOfError(error);
    for (unsigned int m : listed)
        if (m == code)
            return code;
    return kTalkFailure;
}

}  // namespace CNSLib

using namespace CNSLib;

namespace {

using Codes = std::initializer_list<unsigned int>;

// Runs one talker call: 0, the code of a caught error when this function lists
// it, otherwise 1. Nothing escapes.
template <class F>
unsigned int Run(Codes listed, F&& f)
{
    // Error is caught before the catch-all, so card-library failures keep their code. Anything
    // else, such as std::bad_alloc from new, gives 1.
    try {
        f();
        return kTalkOk;
    } catch (const Error& e) {
        return CodeOfError(e, listed);
    } catch (...) {
        return kTalkFailure;
    }
}

// There is no type check. The handle must have been stored as an IApduTalker*, as every creation
// function here stores it, so the cast back gives the same pointer.
IApduTalker* Talker(void* handle)
{
    return static_cast<IApduTalker*>(handle);
}

// The same on a talker handle: 16 for a null talker, 17 when the function's
// own arguments are missing, before anything is asked of the talker.
template <class F>
unsigned int OnTalker(void* talker, bool argumentsPresent, Codes listed, F&& f)
{
    // The order of the checks sets which error wins: a null talker gives 16 even when the
    // arguments are also missing.
    if (talker == nullptr)
        return kTalkNullTalker;
    if (!argumentsPresent)
        return kTalkMissingArgument;
    return Run(listed, [&] { f(*Talker(talker)); });
}

// Reopening swaps 7 (connect failed) for 35 (reconnect failed); the other codes are the same as
// for opening.
const Codes kOpenCodes = {28, 29, 6, 2, 7, 8};
const Codes kReopenCodes = {28, 29, 6, 2, 35, 8};
const Codes kCloseCodes = {9, 10};

// *talker is cleared first so every failure path leaves it null. The unique_ptr deletes the new
// talker if setReaderName throws, and the handle is handed out only after both steps succeed.
unsigned int Create(void** talker, char* readerName, bool vc)
{
    if (talker == nullptr)
        return kTalkNullTalker;
    *talker = nullptr;
    if (readerName == nullptr)
        return kTalkMissingArgument;
    return Run(kOpenCodes, [&] {
        std::unique_ptr<PcscTalker> created(new PcscTalker(vc));
        created->setReaderName(readerName);
        *talker = static_cast<IApduTalker*>(created.release());
    });
}

// A timeout is caught before the general Error handler. That way *event still reports whether a
// card was present, using the flag the talker filled in before throwing.
unsigned int Wait(void* talker, unsigned int* event, unsigned int timeoutMs, unsigned long* counter,
                  bool fullCounter, Codes listed)
{
    if (talker == nullptr)
        return kTalkNullTalker;
    if (event == nullptr)
        return kTalkMissingArgument;
    // Starts at 0, so a timeout thrown before the talker sets the flag reports no card.
    int present = 0;
    try {
        *event = static_cast<unsigned int>(Talker(talker)->waitForCardEvent(timeoutMs, counter, &present,
                                                                            fullCounter));
        return kTalkOk;
    } catch (const WaitForCardEventTimeoutReachedError&) {
        *event = present != 0 ? 1 : 0;
        return kTalkWaitForCardEventTimeout;
    } catch (const Error& e) {
        return CodeOfError(e, listed);
    } catch (...) {
        return kTalkFailure;
    }
}

// A PC/SC value of the talker's connection, read by value(); 0 for a talker
// of another kind.
template <class Value>
unsigned int PcscValue(void* talker, unsigned long* out, Value value)
{
    // *out is zeroed before the type check. A talker of another kind therefore returns 0 with a
    // value of 0, not an error.
    if (talker == nullptr)
        return kTalkNullTalker;
    if (out == nullptr)
        return kTalkMissingArgument;
    *out = 0;
    // dynamic_cast returns null for any talker that is not a PcscTalker, so value() is only called
    // on a PC/SC connection.
    if (PcscTalker* pcsc = dynamic_cast<PcscTalker*>(Talker(talker)))
        *out = static_cast<unsigned long>(value(*pcsc));
    return kTalkOk;
}

}  // namespace

unsigned int QORTalkCreateTalker(char* readerName, void** talker)
{
    return Create(talker, readerName, false);
}

unsigned int QORTalkCreateTalkerWithVC(char* readerName, void** talker)
{
    return Create(talker, readerName, true);
}

unsigned int QORTalkCreateTalker2(void* context, void* card, void** talker)
{
    if (talker == nullptr)
        return kTalkNullTalker;
    *talker = nullptr;
    // context and card are passed on unchecked. *talker is assigned only after the constructor
    // returns, so it stays null if construction throws.
    return Run(kOpenCodes, [&] { *talker = static_cast<IApduTalker*>(new PcscTalker(context, card)); });
}

unsigned int QORTalkDestroyTalker(void* talker)
{
    // The talker is deleted through its IApduTalker pointer. Errors 9 and 10 pass through and all
    // others give 1.
    return OnTalker(talker, true, kCloseCodes, [](IApduTalker& t) { delete &t; });
}

unsigned int QORTalkOpenReader(void* talker, unsigned char first, unsigned char shared)
{
    // Same as QORTalkOpenReader2 with failIfOpen fixed at 1.
    return OnTalker(talker, true, kOpenCodes, [&](IApduTalker& t) { t.open(first, shared, 1); });
}

unsigned int QORTalkOpenReader2(void* talker, unsigned char first, unsigned char shared, unsigned char failIfOpen)
{
    return OnTalker(talker, true, kOpenCodes, [&](IApduTalker& t) { t.open(first, shared, failIfOpen); });
}

unsigned int QORTalkReopenReader(void* talker, unsigned char first, unsigned char shared)
{
    return OnTalker(talker, true, kReopenCodes, [&](IApduTalker& t) { t.reconnect(first, shared); });
}

unsigned int QORTalkResetReader(void* talker, unsigned char warm, unsigned char second, unsigned char shared)
{
    // Only warm is turned into a bool; second and shared are passed on as raw bytes.
    return OnTalker(talker, true, kReopenCodes, [&](IApduTalker& t) { t.reset(warm != 0, second, shared); });
}

unsigned int QORTalkCloseReader(void* talker)
{
    return OnTalker(talker, true, kCloseCodes, [](IApduTalker& t) { t.close(); });
}

unsigned int QORTalkDisconnectAndResetReader(void* talker)
{
    return OnTalker(talker, true, kCloseCodes, [](IApduTalker& t) { t.disconnectAndReset(); });
}

unsigned int QORTalkSetReaderAsDisconnected(void* talker)
{
    // With an empty list, any Error thrown here is reported as 1.
    return OnTalker(talker, true, {}, [](IApduTalker& t) { t.SetReaderAsDisconnected(); });
}

unsigned int QORTalkBeginTransaction(void* talker)
{
    return OnTalker(talker, true, {9, 32}, [](IApduTalker& t) { t.beginTransaction(); });
}

// This path does not use CodeOfError because the table maps TransactionError to 32 (the begin
// code), and ending needs 33. Any other Error, apart from a reader that is not open, gives 1.
unsigned int QORTalkEndTransaction(void* talker)
{
    if (talker == nullptr)
        return kTalkNullTalker;
    try {
        Talker(talker)->endTransaction();
        return kTalkOk;
    } catch (const TransactionError&) {
        return kTalkEndTransactionFailed;
    } catch (const ReaderNotOpenError&) {
        return kTalkReaderNotOpen;
    } catch (...) {
        return kTalkFailure;
    }
}

unsigned int QORTalkTransmit(void* talker, unsigned char* command, unsigned int commandLength,
                             unsigned char* reply, unsigned long* replyLength)
{
    int rv = 0;
    // A command shorter than four bytes is refused as a missing argument (17) before the talker is
    // called.
    const bool present = command != nullptr && commandLength >= 4 && reply != nullptr && replyLength != nullptr;
    const unsigned int code = OnTalker(talker, present, {9, 38, 39}, [&](IApduTalker& t) {
        rv = t.transmit(command, commandLength, reply, replyLength, nullptr, nullptr);
    });
    if (code != kTalkOk)
        return code;
    // rv is read only after a clean return. A non-zero result without an exception becomes 18.
    return rv != 0 ? kTalkTransmitFailed : kTalkOk;
}

unsigned int QORTalkSetMaxTransmitLength(void* talker, unsigned int maxRequest, unsigned int maxReply)
{
    return OnTalker(talker, true, {36}, [&](IApduTalker& t) { t.setMaxTransmitLength(maxRequest, maxReply); });
}

unsigned int QORTalkSetLogBuffer(void* talker, unsigned int size)
{
    return OnTalker(talker, true, {}, [&](IApduTalker& t) { t.setLogBuffer(size); });
}

unsigned int QORTalkRetrieveLogBufferContents(void* talker, unsigned char* buffer, unsigned int* length)
{
    // Only length is required; buffer may be null.
    return OnTalker(talker, length != nullptr, {40, 41}, [&](IApduTalker& t) { t.getLogBuffer(buffer, length); });
}

unsigned int QORTalkGetATR(void* talker, unsigned char* atr, unsigned int* length)
{
    // Both pointers are required here. Unlike log retrieval and reader listing, a null buffer
    // cannot be used to ask for the ATR length.
    return OnTalker(talker, atr != nullptr && length != nullptr, {28, 29, 9, 2, 11, 12, 5},
                    [&](IApduTalker& t) { t.getATR(atr, length); });
}

unsigned int QORTalkGetCardStatus(void* talker, unsigned int* status)
{
    // *status is written only if getCardStatus returns without throwing.
    return OnTalker(talker, status != nullptr, {28, 29, 2, 13, 14, 30},
                    [&](IApduTalker& t) { *status = t.getCardStatus(); });
}

unsigned int QORTalkWaitForCardEvent(void* talker, unsigned int* event, unsigned int timeoutMs,
                                     unsigned long* counter)
{
    return Wait(talker, event, timeoutMs, counter, false, {37, 34, 28, 29, 2, 13, 14, 42, 43});
}

unsigned int QORTalkWaitForCardEventAndGetPCSCEventCounter(void* talker, unsigned int* event,
                                                           unsigned int timeoutMs, unsigned long* counter)
{
    // This list lacks 43, so a hibernating error gives 1 here but 43 from QORTalkWaitForCardEvent.
    // fullCounter is true.
    return Wait(talker, event, timeoutMs, counter, true, {37, 34, 28, 29, 2, 13, 14, 42});
}

// No talker is needed. Each call builds a temporary non-VC PcscTalker that is destroyed when the
// lambda ends.
unsigned int QORTalkListReaders(char* buffer, unsigned int* length)
{
    if (length == nullptr)
        return kTalkMissingArgument;
    return Run({2, 3, 4, 5, 31}, [&] {
        PcscTalker lister(false);
        lister.listReaders(reinterpret_cast<unsigned char*>(buffer), length);
    });
}

unsigned int QORTalkGetPCSCCardContext(void* talker, unsigned long* context)
{
    return PcscValue(talker, context, [](PcscTalker& pcsc) { return pcsc.getCardContext(); });
}

unsigned int QORTalkGetPCSCCardHandle(void* talker, unsigned long* handle)
{
    return PcscValue(talker, handle, [](PcscTalker& pcsc) { return pcsc.getCardHandle(); });
}

// Reads a static flag of PcscTalker, so no handle is involved.
unsigned int QORTalkIsInVCMode(unsigned char* inVCMode)
{
    if (inVCMode == nullptr)
        return kTalkMissingArgument;
    *inVCMode = PcscTalker::IsInVCMode() ? 1 : 0;
    return kTalkOk;
}

unsigned int CNSTalkSetSecureMessagingKeys(void* talker, unsigned char* keys, unsigned int keyLength,
                                           unsigned char cnsMode, unsigned int reserved, bool ivFromChallenge)
{
    // Only keys is checked; keyLength is passed on without any check here. The mode is set after
    // the keys, so if setting the keys throws, the mode is left unchanged.
    return OnTalker(talker, keys != nullptr, {9, 32}, [&](IApduTalker& t) {
        t.CNSSetSecureMessagingKeys(keys, keyLength, reserved, ivFromChallenge);
        t.CNSSetCnsCieMode(cnsMode);
    });
}

unsigned int CNSTalkEndSecureMessaging(void* talker)
{
    return OnTalker(talker, true, {9, 32}, [](IApduTalker& t) { t.CNSEndSecureMessaging(); });
}
