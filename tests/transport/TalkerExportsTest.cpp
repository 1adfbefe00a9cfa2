// The exported talker functions: handle and argument checks, and the code
// each function gives for every card-library error its talker may throw.
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakePcsc.h"
#include "RecordingTalker.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/transport/PcscTalker.h"
#include "cnslib/transport/QorTalk.h"

using namespace FakePcsc;

namespace {

// One entry per card-library error class: the class name for failure messages, a callable that
// throws a fresh instance, and the code CodeOfError assigns to that instance.
struct ErrorCase {
    const char* name;
    std::function<void()> raise;
    unsigned int code;  // its code in the shared numbering
};

// Expands each class named by CNSLIB_ERROR_LIST into a braced ErrorCase initializer. The trailing
// comma lets the entries chain into one initializer list; the lambdas capture nothing, so each can
// be stored in the std::function.
#define QOR_ERROR_CASE(Name) {#Name, [] { throw CNSLib::Name(); }, CNSLib::CodeOfError(CNSLib::Name())},
// Built once on first use and returned by reference, so every test that walks it sees the same
// order and the same codes.
const std::vector<ErrorCase>& AllErrors()
{
    static const std::vector<ErrorCase> all = {CNSLIB_ERROR_LIST(QOR_ERROR_CASE)};
    return all;
}
#undef QOR_ERROR_CASE

// One exported function under test. name must match the names used in
// SuccessRunsTheMatchingTalkerOperation; call invokes the export with fixed arguments on the given
// handle. mapped holds the codes the function passes through unchanged, and any other card error
// is expected to come back as 1. A null call makes every loop skip the entry.
struct ExportCase {
    const char* name;
    std::function<unsigned int(void*)> call;
    std::set<unsigned int> mapped;
};

// Output storage for the exports called from the lambdas. Only return codes are checked on these
// paths, so the contents are never read back.
unsigned char g_buf[64];
unsigned int g_len;
unsigned long g_ulen;
unsigned int g_event;
unsigned long g_counter;

// Returns a fresh vector on each call. Every argument except the handle is valid, so a call
// reaches the talker, or fails only on the handle.
std::vector<ExportCase> TalkerFunctions()
{
    return {
        {"DestroyTalker", nullptr, {}},  // tested apart: it deletes its talker
        {"OpenReader", [](void* t) { return QORTalkOpenReader(t, 2, 1); }, {28, 29, 6, 2, 7, 8}},
        {"OpenReader2", [](void* t) { return QORTalkOpenReader2(t, 2, 1, 0); }, {28, 29, 6, 2, 7, 8}},
        {"ReopenReader", [](void* t) { return QORTalkReopenReader(t, 3, 1); }, {28, 29, 6, 2, 35, 8}},
        {"ResetReader", [](void* t) { return QORTalkResetReader(t, 1, 0, 1); }, {28, 29, 6, 2, 35, 8}},
        {"CloseReader", [](void* t) { return QORTalkCloseReader(t); }, {9, 10}},
        {"DisconnectAndResetReader", [](void* t) { return QORTalkDisconnectAndResetReader(t); }, {9, 10}},
        {"SetReaderAsDisconnected", [](void* t) { return QORTalkSetReaderAsDisconnected(t); }, {}},
        {"BeginTransaction", [](void* t) { return QORTalkBeginTransaction(t); }, {9, 32}},
        {"EndTransaction", [](void* t) { return QORTalkEndTransaction(t); }, {9, 33}},
        {"Transmit",
         [](void* t) {
             // Five bytes, because lengths 0 and 3 are refused with 17 in
             // NullArgumentsAnswer17WithoutCallingTheTalker.
             unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
             // Reset before every call, since the export may overwrite the length with the reply
             // size.
             g_ulen = sizeof g_buf;
             return QORTalkTransmit(t, cmd, sizeof cmd, g_buf, &g_ulen);
         },
         {9, 38, 39}},
        {"SetMaxTransmitLength", [](void* t) { return QORTalkSetMaxTransmitLength(t, 300, 300); }, {36}},
        {"SetLogBuffer", [](void* t) { return QORTalkSetLogBuffer(t, 100); }, {}},
        {"RetrieveLogBufferContents",
         [](void* t) {
             // Reset each time for the same reason as the transmit length: the previous call may
             // have shrunk it.
             g_len = sizeof g_buf;
             return QORTalkRetrieveLogBufferContents(t, g_buf, &g_len);
         },
         {40, 41}},
        {"GetATR",
         [](void* t) {
             // Reset each time for the same reason as the transmit length: the previous call may
             // have shrunk it.
             g_len = sizeof g_buf;
             return QORTalkGetATR(t, g_buf, &g_len);
         },
         {28, 29, 9, 2, 11, 12, 5}},
        {"GetCardStatus", [](void* t) { return QORTalkGetCardStatus(t, &g_len); }, {28, 29, 2, 13, 14, 30}},
        {"WaitForCardEvent", [](void* t) { return QORTalkWaitForCardEvent(t, &g_event, 10, &g_counter); },
         {37, 34, 28, 29, 2, 13, 14, 42, 43}},
        {"WaitForCardEventAndGetPCSCEventCounter",
         [](void* t) { return QORTalkWaitForCardEventAndGetPCSCEventCounter(t, &g_event, 10, &g_counter); },
         {37, 34, 28, 29, 2, 13, 14, 42}},
        {"GetPCSCCardContext", [](void* t) { return QORTalkGetPCSCCardContext(t, &g_ulen); }, {}},
        {"GetPCSCCardHandle", [](void* t) { return QORTalkGetPCSCCardHandle(t, &g_ulen); }, {}},
        {"SetSecureMessagingKeys",
         [](void* t) {
             unsigned char keys[64] = {0};
             return CNSTalkSetSecureMessagingKeys(t, keys, 16, 1, 0, false);
         },
         {9, 32}},
        {"EndSecureMessaging", [](void* t) { return CNSTalkEndSecureMessaging(t); }, {9, 32}},
    };
}

}  // namespace

// A null handle must give 16 from every export that takes one, whatever its other arguments are.
TEST(TalkerExports, EveryFunctionAnswers16ForANullTalker)
{
    for (const ExportCase& c : TalkerFunctions()) {
        if (!c.call)
            continue;
        EXPECT_EQ(16u, c.call(nullptr)) << c.name;
    }
    // DestroyTalker is skipped by the loop, so its null case is checked here. A null handle must
    // not reach deletion.
    EXPECT_EQ(16u, QORTalkDestroyTalker(nullptr));
    // The talker is tested before any other argument.
    EXPECT_EQ(16u, QORTalkTransmit(nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(16u, QORTalkGetATR(nullptr, nullptr, nullptr));
    EXPECT_EQ(16u, QORTalkWaitForCardEvent(nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(16u, CNSTalkSetSecureMessagingKeys(nullptr, nullptr, 0, 1, 0, false));
    // The creation functions test their output pointer.
    char name[] = "Reader A";
    // A valid reader name does not help: a null output pointer alone gives 16.
    EXPECT_EQ(16u, QORTalkCreateTalker(name, nullptr));
    EXPECT_EQ(16u, QORTalkCreateTalkerWithVC(name, nullptr));
    // With every argument null the answer is still 16. This differs from the 17 a null reader name
    // gets in NullArgumentsAnswer17WithoutCallingTheTalker, where the output pointer is valid.
    EXPECT_EQ(16u, QORTalkCreateTalker2(nullptr, nullptr, nullptr));
}

// Every function maps exactly the classes of its own list; any other card
// error, and any foreign exception, gives 1.
TEST(TalkerExports, EachFunctionMapsOnlyItsOwnErrorClasses)
{
    for (const ExportCase& c : TalkerFunctions()) {
        if (!c.call)
            continue;
        for (const ErrorCase& e : AllErrors()) {
            // A fresh talker per error, so recorded calls and settings cannot leak from one case
            // into the next.
            RecordingTalker talker;
            // The error each talker operation raises for this case.
            talker.thrower = e.raise;
            // The error's own code if the function lists it, else 1. For example, CloseReader
            // lists {9, 10}: an error coded 9 returns 9, and one coded 32 returns 1.
            unsigned int expected = c.mapped.count(e.code) ? e.code : 1u;
            // EndTransaction reports TransactionError as 33 rather than as that class's own code,
            // so the expectation is set directly.
            if (std::string(c.name) == "EndTransaction" && std::string(e.name) == "TransactionError")
                expected = 33;
            if (std::string(c.name) == "GetPCSCCardContext" || std::string(c.name) == "GetPCSCCardHandle")
                expected = 0;  // no talker operation is called
            // Converting through IApduTalker* first puts the address of that base in the void*.
            // This matches how created handles are read back as IApduTalker* in
            // CreateMakesNoConnectionAndDestroyReleasesIt.
            EXPECT_EQ(expected, c.call(static_cast<CNSLib::IApduTalker*>(&talker)))
                << c.name << " with " << e.name;
        }
        RecordingTalker talker;
        // Any exception outside the card-library hierarchy must also become 1, unless the function
        // calls no talker operation at all.
        talker.thrower = [] { throw std::runtime_error("not a card error"); };
        const bool callsNothing =
            std::string(c.name) == "GetPCSCCardContext" || std::string(c.name) == "GetPCSCCardHandle";
        EXPECT_EQ(callsNothing ? 0u : 1u, c.call(static_cast<CNSLib::IApduTalker*>(&talker))) << c.name;
    }
}

TEST(TalkerExports, SuccessRunsTheMatchingTalkerOperation)
{
    struct Row {
        const char* function;
        const char* operation;
    };
    const Row rows[] = {
        {"OpenReader", "open1"},
        {"OpenReader2", "open0"},
        {"ReopenReader", "reconnect"},
        {"ResetReader", "resetWarm"},
        {"CloseReader", "close"},
        {"DisconnectAndResetReader", "disconnectAndReset"},
        {"SetReaderAsDisconnected", "SetReaderAsDisconnected"},
        {"BeginTransaction", "beginTransaction"},
        {"EndTransaction", "endTransaction"},
        {"Transmit", "transmit"},
        {"SetMaxTransmitLength", "setMaxTransmitLength"},
        {"SetLogBuffer", "setLogBuffer"},
        {"RetrieveLogBufferContents", "getLogBuffer"},
        {"GetATR", "getATR"},
        {"GetCardStatus", "getCardStatus"},
        {"WaitForCardEvent", "wait"},
        {"WaitForCardEventAndGetPCSCEventCounter", "waitFull"},
        {"SetSecureMessagingKeys", "CNSSetSecureMessagingKeys"},
        {"EndSecureMessaging", "CNSEndSecureMessaging"},
    };
    for (const Row& row : rows) {
        // A linear search by name. A row whose name matches no ExportCase is silently never
        // checked, so the names in both tables must agree exactly.
        for (const ExportCase& c : TalkerFunctions()) {
            if (std::string(c.name) != row.function)
                continue;
            RecordingTalker talker;
            EXPECT_EQ(0u, c.call(static_cast<CNSLib::IApduTalker*>(&talker))) << row.function;
            ASSERT_FALSE(talker.calls.empty()) << row.function;
            // Only the first recorded operation is compared; any later calls are not checked.
            EXPECT_EQ(row.operation, talker.calls.front()) << row.function;
        }
    }
}

TEST(TalkerExports, ResetPassesWarmAsABool)
{
    RecordingTalker talker;
    // The second argument picks the reset kind. Here 0 gives a cold reset and 7 a warm one, so any
    // nonzero value counts as warm.
    EXPECT_EQ(0u, QORTalkResetReader(&talker, 0, 0, 1));
    EXPECT_EQ(0u, QORTalkResetReader(&talker, 7, 0, 1));
    EXPECT_EQ((std::vector<std::string>{"resetCold", "resetWarm"}), talker.calls);
}

TEST(TalkerExports, TransmitTurnsAPcscResultInto18)
{
    RecordingTalker talker;
    // A nonzero PC/SC result from the talker's transmit must come back as 18, not as the raw
    // result.
    talker.transmitResult = static_cast<int>(SCARD_E_NOT_TRANSACTED);
    unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char reply[16];
    unsigned long len = sizeof reply;
    EXPECT_EQ(18u, QORTalkTransmit(&talker, cmd, sizeof cmd, reply, &len));
}

TEST(TalkerExports, NullArgumentsAnswer17WithoutCallingTheTalker)
{
    RecordingTalker talker;
    // The handle is this talker's own address, with no cast through the interface.
    void* t = &talker;
    unsigned char buf[8];
    unsigned int len = sizeof buf;
    unsigned long ulen = sizeof buf;
    unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    struct Row {
        const char* name;
        std::function<unsigned int()> call;
    };
    const Row rows[] = {
        {"Transmit null command", [&] { return QORTalkTransmit(t, nullptr, 5, buf, &ulen); }},
        {"Transmit length 0", [&] { return QORTalkTransmit(t, cmd, 0, buf, &ulen); }},
        {"Transmit length 3", [&] { return QORTalkTransmit(t, cmd, 3, buf, &ulen); }},
        {"Transmit null reply", [&] { return QORTalkTransmit(t, cmd, 5, nullptr, &ulen); }},
        {"Transmit null reply length", [&] { return QORTalkTransmit(t, cmd, 5, buf, nullptr); }},
        {"GetATR null buffer", [&] { return QORTalkGetATR(t, nullptr, &len); }},
        {"GetATR null length", [&] { return QORTalkGetATR(t, buf, nullptr); }},
        {"GetCardStatus null status", [&] { return QORTalkGetCardStatus(t, nullptr); }},
        {"Wait null event", [&] { return QORTalkWaitForCardEvent(t, nullptr, 10, nullptr); }},
        {"WaitCounter null event",
         [&] { return QORTalkWaitForCardEventAndGetPCSCEventCounter(t, nullptr, 10, nullptr); }},
        {"Log null length", [&] { return QORTalkRetrieveLogBufferContents(t, buf, nullptr); }},
        {"Context null output", [&] { return QORTalkGetPCSCCardContext(t, nullptr); }},
        {"Handle null output", [&] { return QORTalkGetPCSCCardHandle(t, nullptr); }},
        {"Keys null", [&] { return CNSTalkSetSecureMessagingKeys(t, nullptr, 16, 1, 0, false); }},
        {"ListReaders null length", [&] { return QORTalkListReaders(nullptr, nullptr); }},
        {"IsInVCMode null", [&] { return QORTalkIsInVCMode(nullptr); }},
    };
    for (const Row& row : rows)
        EXPECT_EQ(17u, row.call()) << row.name;
    // No row reached the talker, which shows each argument check runs before any talker operation.
    EXPECT_TRUE(talker.calls.empty());

    // Preset to a non-null value so the following check shows a failed creation clears the output.
    void* created = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(17u, QORTalkCreateTalker(nullptr, &created));
    EXPECT_EQ(nullptr, created);
}

TEST(TalkerExports, WaitReportsPresenceOnTimeoutAndLeavesEventOtherwise)
{
    RecordingTalker talker;
    unsigned int event = 99;
    unsigned long counter = 0;

    // On a normal return the wait result is written into event and the counter is filled.
    talker.waitResult = 0;
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(&talker, &event, 10, &counter));
    EXPECT_EQ(0u, event);
    EXPECT_EQ(7u, counter);

    // On a timeout the function returns 14 and still reports the presence flag through event.
    talker.wait_present = 1;
    talker.thrower = [] { throw CNSLib::WaitForCardEventTimeoutReachedError(); };
    event = 99;
    EXPECT_EQ(14u, QORTalkWaitForCardEventAndGetPCSCEventCounter(&talker, &event, 10, &counter));
    EXPECT_EQ(1u, event);
    EXPECT_EQ(0x70000u, counter);

    // Other errors leave event as it was, and a null counter pointer is accepted.
    talker.thrower = [] { throw CNSLib::ScardServiceIsDownError(); };
    event = 99;
    EXPECT_EQ(42u, QORTalkWaitForCardEvent(&talker, &event, 10, nullptr));
    EXPECT_EQ(99u, event);

    talker.thrower = [] { throw CNSLib::HibernatingError(); };
    // HibernatingError's 43 appears only in WaitForCardEvent's mapped list, so the counter variant
    // turns the same error into 1.
    EXPECT_EQ(43u, QORTalkWaitForCardEvent(&talker, &event, 10, nullptr));
    EXPECT_EQ(1u, QORTalkWaitForCardEventAndGetPCSCEventCounter(&talker, &event, 10, nullptr));
}

TEST(TalkerExports, SecureMessagingKeysSetTheModeOnlyAfterTheKeys)
{
    RecordingTalker talker;
    unsigned char keys[96] = {0};
    // With the last argument true, the mode call follows the key call.
    EXPECT_EQ(0u, CNSTalkSetSecureMessagingKeys(&talker, keys, 16, 1, 0, true));
    EXPECT_EQ((std::vector<std::string>{"CNSSetSecureMessagingKeys", "CNSSetCnsCieMode"}), talker.calls);

    talker.calls.clear();
    talker.thrower = [] { throw CNSLib::SecureMessagingError(); };
    // When setting the keys throws, the result is 1 and the mode call is never made.
    EXPECT_EQ(1u, CNSTalkSetSecureMessagingKeys(&talker, keys, 8, 1, 0, false));
    EXPECT_EQ((std::vector<std::string>{"CNSSetSecureMessagingKeys"}), talker.calls);
}

// A talker that is not a PcscTalker has no PC/SC handles: success is returned and the output is
// overwritten with 0.
TEST(TalkerExports, PcscHandlesOfAForeignTalkerAreZero)
{
    RecordingTalker talker;
    unsigned long value = 99;
    EXPECT_EQ(0u, QORTalkGetPCSCCardContext(&talker, &value));
    EXPECT_EQ(0u, value);
    value = 99;
    EXPECT_EQ(0u, QORTalkGetPCSCCardHandle(&talker, &value));
    EXPECT_EQ(0u, value);
}

TEST(TalkerExports, IsInVCModeIsAlwaysOff)
{
    unsigned char mode = 7;
    // Whatever the prior value, the mode comes back 0.
    EXPECT_EQ(0u, QORTalkIsInVCMode(&mode));
    EXPECT_EQ(0u, mode);
}

TEST(TalkerExports, DestroyDeletesAForeignTalkerThroughItsInterface)
{
    // Static so the local class's destructor can reach it. It is reset before each run because it
    // outlives the test.
    static int destroyed = 0;
    struct Counted : RecordingTalker {
        ~Counted() override { ++destroyed; }
    };
    destroyed = 0;
    CNSLib::IApduTalker* talker = new Counted();
    // The override only compiles if IApduTalker's destructor is virtual. Deleting through the
    // interface then runs Counted's destructor, which the count proves.
    EXPECT_EQ(0u, QORTalkDestroyTalker(talker));
    EXPECT_EQ(1, destroyed);
}

TEST(TalkerExports, EveryErrorClassHasItsCode)
{
    // Classes without a code of their own fall back to 1.
    EXPECT_EQ(1u, CNSLib::CodeOfError(CNSLib::FailureError()));
    EXPECT_EQ(1u, CNSLib::CodeOfError(CNSLib::TransmitFailedError()));
    EXPECT_EQ(1u, CNSLib::CodeOfError(CNSLib::ReleaseContextFailedError()));
    EXPECT_EQ(37u, CNSLib::CodeOfError(CNSLib::WaitForCardEventInvalidHandle()));
    EXPECT_EQ(42u, CNSLib::CodeOfError(CNSLib::ScardServiceIsDownError()));
    EXPECT_EQ(5u, CNSLib::CodeOfError(CNSLib::FreeMemoryFailedError()));
    // Codes other than 1 must be unique across classes, and there must be 33 of them. Classes
    // whose code is 1 may share it freely.
    std::set<unsigned int> codes;
    for (const ErrorCase& e : AllErrors()) {
        if (e.code != 1) {
            EXPECT_TRUE(codes.insert(e.code).second) << e.name << " shares code " << e.code;
        }
    }
    EXPECT_EQ(33u, codes.size());
}

// With the fake PC/SC: creation, lent handles and the reader list.
class TalkerExportsPcsc : public FakePcscTest {};

TEST_F(TalkerExportsPcsc, CreateMakesNoConnectionAndDestroyReleasesIt)
{
    void* talker = nullptr;
    char name[] = "Reader A";
    ASSERT_EQ(0u, QORTalkCreateTalker(name, &talker));
    ASSERT_NE(nullptr, talker);
    // Creation alone makes no PC/SC call; the connection starts with OpenReader.
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_NE(nullptr, dynamic_cast<CNSLib::PcscTalker*>(static_cast<CNSLib::IApduTalker*>(talker)));
    ASSERT_EQ(0u, QORTalkOpenReader(talker, 2, 1));

    unsigned long value = 0;
    EXPECT_EQ(0u, QORTalkGetPCSCCardContext(talker, &value));
    EXPECT_EQ(static_cast<unsigned long>(fake().contextValue), value);
    EXPECT_EQ(0u, QORTalkGetPCSCCardHandle(talker, &value));
    EXPECT_EQ(static_cast<unsigned long>(fake().cardValue), value);

    fake().calls.clear();
    EXPECT_EQ(0u, QORTalkDestroyTalker(talker));
    // Destroy makes exactly two calls, in this order: disconnect leaving the card as it is, then
    // release the context.
    ASSERT_EQ(2u, fake().calls.size());
    EXPECT_EQ("Disconnect", fake().calls[0].name);
    EXPECT_EQ(static_cast<unsigned long>(SCARD_LEAVE_CARD), fake().calls[0].arg1);
    EXPECT_EQ("ReleaseContext", fake().calls[1].name);
}

TEST_F(TalkerExportsPcsc, LentHandlesAreUsedButNeverClosed)
{
    void* talker = nullptr;
    // Lent context and card handles, given as recognisable values so they can be seen coming back
    // verbatim.
    ASSERT_EQ(0u, QORTalkCreateTalker2(reinterpret_cast<void*>(0x77), reinterpret_cast<void*>(0x88), &talker));
    unsigned long value = 0;
    EXPECT_EQ(0u, QORTalkGetPCSCCardContext(talker, &value));
    EXPECT_EQ(0x77u, value);
    EXPECT_EQ(0u, QORTalkGetPCSCCardHandle(talker, &value));
    EXPECT_EQ(0x88u, value);

    // No reader name: what needs one fails with 29.
    unsigned char atr[40];
    unsigned int len = sizeof atr;
    EXPECT_EQ(29u, QORTalkGetATR(talker, atr, &len));
    unsigned int event = 0;
    EXPECT_EQ(29u, QORTalkWaitForCardEvent(talker, &event, 0, nullptr));
    EXPECT_EQ(6u, QORTalkOpenReader(talker, 2, 1));  // already has a card handle

    EXPECT_EQ(0u, QORTalkBeginTransaction(talker));
    EXPECT_EQ(0u, QORTalkEndTransaction(talker));
    fake().calls.clear();
    EXPECT_EQ(0u, QORTalkDestroyTalker(talker));
    // Destroy makes no PC/SC call, so lent handles are neither disconnected nor released.
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(TalkerExportsPcsc, ListReaders)
{
    const unsigned int size = static_cast<unsigned int>(fake().readers.size());  // final NUL included

    unsigned int len = 0;
    // A null buffer asks only for the size. len receives the whole list length including the final
    // NUL, and the temporary talker's context is released afterwards.
    EXPECT_EQ(0u, QORTalkListReaders(nullptr, &len));
    EXPECT_EQ(size, len);
    // The temporary talker gives its context back.
    EXPECT_EQ(1, fake().count("EstablishContext"));
    EXPECT_EQ(1, fake().count("ReleaseContext"));

    std::vector<char> buf(size, 'x');
    len = size;
    EXPECT_EQ(0u, QORTalkListReaders(buf.data(), &len));
    // Filling reports one less than the query. If the list takes 20 bytes, the query gives 20 and
    // the fill gives 19.
    EXPECT_EQ(size - 1, len);
    EXPECT_EQ(fake().readers, std::string(buf.data(), size));

    len = size - 1;
    // A buffer one byte short is refused with 4, and len is set to the size actually needed.
    EXPECT_EQ(4u, QORTalkListReaders(buf.data(), &len));
    EXPECT_EQ(size, len);

    struct Row {
        LONG listResult;
        LONG establishResult;
        unsigned int code;
    };
    const Row rows[] = {
        {static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE), 0, 31},
        {static_cast<LONG>(SCARD_E_NO_MEMORY), 0, 3},
        {0, static_cast<LONG>(SCARD_E_NO_SERVICE), 2},
    };
    for (const Row& row : rows) {
        // Results keyed by PC/SC function. They are cleared after each row, so the next row starts
        // from the fake's defaults.
        fake().results["ListReaders"] = {row.listResult};
        fake().results["EstablishContext"] = {row.establishResult};
        len = size;
        EXPECT_EQ(row.code, QORTalkListReaders(buf.data(), &len));
        fake().results.clear();
    }
}

TEST_F(TalkerExportsPcsc, ListReadersSurvivesAListWithoutItsFinalNul)
{
    // "Reader A" takes 8 bytes and its NUL is at index 8. "Trunc" follows with no terminator.
    fake().readers = std::string("Reader A") + '\0' + "Trunc";  // no NUL after the last name
    std::vector<char> buf(fake().readers.size(), 'x');
    unsigned int len = static_cast<unsigned int>(buf.size());
    EXPECT_EQ(0u, QORTalkListReaders(buf.data(), &len));
    // 9 counts "Reader A" and its NUL. The unterminated "Trunc" is dropped, and buf[9] holds the
    // list's closing NUL.
    EXPECT_EQ(9u, len);
    EXPECT_STREQ("Reader A", buf.data());
    EXPECT_EQ('\0', buf[9]);
}
