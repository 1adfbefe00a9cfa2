// The command object: Le and Lc coding, sending, status word and response
// data, PIN padding and log lines; the card library's error classes.
#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <string>

#include "cnslib/apdu/Apdu.h"
#include "cnslib/apdu/CNSErrors.h"
#include "tests/apdu/apdu_bytes.h"

using namespace apdutest;

namespace {

// What a command sends, through the fake talker: after a failed first try
// each later send must give the same bytes.
std::string sent(Apdu& apdu)
{
    // Sends three times: first with a talker error code, which send hands back unchanged, then
    // twice with success. All three requests must be byte-identical, so neither a failed send nor
    // an earlier send may change the encoding. The last request is returned as spaced hex.
    ScriptedTalker talker;
    talker.result = 0x80100016;
    EXPECT_EQ(0x80100016, apdu.send(talker, nullptr, nullptr));
    talker.result = 0;
    EXPECT_EQ(0, apdu.send(talker, nullptr, nullptr));
    EXPECT_EQ(0, apdu.send(talker, nullptr, nullptr));
    EXPECT_EQ(3u, talker.requests.size());
    for (const Bytes& request : talker.requests) EXPECT_EQ(talker.requests[0], request);
    return SpacedHex(talker.requests.back());
}

// Response data only: begin..end excludes the status word, as StatusAndResponseData shows ("41 90
// 00" gives "41").
std::string data(Apdu& apdu) { return SpacedHex(Bytes(apdu.begin(), apdu.end())); }

// An Apdu with a log line of its own, as every command class has.
class LoggedApdu : public Apdu {
public:
    LoggedApdu() : Apdu(0x00, 0xB0, 0x00, 0x00) {}
    // The line is 12 characters and, with its NUL, 13 bytes, which the fit limits in
    // LineIsWrittenOnlyWhereItFits depend on.
    void printCmd(unsigned char* log, unsigned int* logLen, unsigned int logCapacity) override
    {
        appendLogLine("LoggedApdu\r\n", log, logLen, logCapacity);
    }
};

// Unlike the helper in the errors test, this one has no catch-all, so an exception of another type
// escapes and fails the test.
template <class E> std::string caughtAsError()
{
    try {
        throw E();
    } catch (const std::exception&) {
        return "<std::exception>";
    } catch (const CNSLib::Error& e) {
        return e.message();
    }
}

}  // namespace

// Traced from the table: with no data, Le takes three bytes, so 256 becomes 00 01 00 and 65536
// becomes 00 00 00. With two data bytes, the Lc is 00 00 02 and the Le follows the data as two
// bytes, so 256 becomes 01 00. needResponse without an Le codes Le as zeros.
TEST(ApduBytes, LeLcAndNeedResponseCoding)
{
    const struct { const char* data; unsigned int le; bool needResponse; const char* expected; } cases[] = {  // none: nullptr, 0
        {nullptr, 256, false, "00 B0 00 00 00 01 00"},   {nullptr, 65536, false, "00 B0 00 00 00 00 00"},
        {nullptr, 1, false, "00 B0 00 00 00 00 01"},     {nullptr, 65535, false, "00 B0 00 00 00 FF FF"},
        // After data the Le follows the data, with no second marker.
        {"AA BB", 256, false, "00 B0 00 00 00 00 02 AA BB 01 00"}, {"AA BB", 65536, false, "00 B0 00 00 00 00 02 AA BB 00 00"},
        {"", 0, false, "00 B0 00 00 00 00 00"},          {nullptr, 0, true, "00 B0 00 00 00 00 00"}, {"01 02", 0, true, "00 B0 00 00 00 00 02 01 02 00 00"},
    };
    for (const auto& c : cases) {
        Apdu apdu(0x00, 0xB0, 0x00, 0x00);
        // An empty string in the table means setOutData(nullptr, 0). A zero Le means setLe is
        // never called.
        if (c.data) apdu.setOutData(c.data[0] ? Hex(c.data).data() : nullptr, Hex(c.data).size());
        if (c.le) apdu.setLe(c.le);
        if (c.needResponse) apdu.setNeedResponse();
        EXPECT_EQ(c.expected, sent(apdu)) << c.le;
    }
}

// Le above 65536, data of 65536 bytes or more, and a null pointer with a nonzero length all throw
// before anything changes, so only the four header bytes are still sent.
TEST(ApduBytes, RefusedLeOrDataLeavesTheCommandAsItWas)
{
    Bytes bytes(65536, 0x5A);
    Apdu apdu(0x00, 0xE2, 0x00, 0x00);
    EXPECT_THROW(apdu.setLe(65537), CNSLib::LeOutOfRangeError);
    EXPECT_THROW(apdu.setLe(0xFFFFFFFFu), CNSLib::LeOutOfRangeError);
    EXPECT_THROW(apdu.setOutData(bytes.data(), 65536), CNSLib::InvalidParametersError);
    EXPECT_THROW(apdu.setOutData(nullptr, 4), CNSLib::InvalidParametersError);
    EXPECT_EQ("00 E2 00 00", sent(apdu));
}

// whole is 4 header bytes plus 3 Lc bytes plus the data, plus 2 Le bytes when needResponse is set.
// For example, 143 + 7 = 150 fits a limit of 150, while 144 gives 151. With no data, the Le alone
// takes 3 bytes, so the request is 7.
TEST(ApduSend, RequestLongerThanTheTalkerAllowsIsNotSent)
{
    // The whole request is header, Lc and data, then the Le bytes.
    const struct { unsigned int dataLength; bool needResponse; unsigned int maxRequest, whole; } cases[] = {
        {143, false, 150, 150}, {144, false, 150, 151}, {141, true, 150, 150}, {143, true, 150, 152}, {0, true, 6, 7}, {0, true, 7, 7},
    };
    for (const auto& c : cases) {
        Apdu apdu(0x00, 0xD6, 0x00, 0x00);
        const Bytes bytes(c.dataLength, 0x11);
        if (c.dataLength) apdu.setOutData(bytes.data(), c.dataLength);
        if (c.needResponse) apdu.setNeedResponse();
        ScriptedTalker talker;
        talker.maxRequest = c.maxRequest;
        // An over-long request throws TransmitFailedError before the talker is called, and it
        // leaves no status.
        if (c.whole <= c.maxRequest) {
            EXPECT_EQ(0, apdu.send(talker, nullptr, nullptr));
        } else {
            EXPECT_THROW(apdu.send(talker, nullptr, nullptr), CNSLib::TransmitFailedError);
            EXPECT_TRUE(talker.requests.empty());
            EXPECT_THROW(apdu.status(), CNSLib::NoStatusAvailableError);
        }
        // n bytes in spaced hex take 3n-1 characters, so the request length confirms the refused
        // send changed nothing.
        EXPECT_EQ(c.whole * 3 - 1, sent(apdu).size());  // nothing was folded in
    }
}

// maxReply 258 leaves room for 256 data bytes plus the status word. The talker's room stays 0 when
// send never runs.
TEST(ApduSend, StatusAndResponseData)
{
    // The status word and the data before it; none without two bytes of reply.
    const std::pair<const char*, const char*> cases[] = {
        {"90 00", "9000:"}, {"6A 82", "6A82:"}, {"41 90 00", "9000:41"}, {"01 02 03 62 83", "6283:01 02 03"},
        {"90", "none"}, {"", "none"}, {nullptr, "none"},  // never sent
    };
    for (const auto& c : cases) {
        Apdu apdu(0x00, 0xB0, 0x00, 0x00);
        ScriptedTalker talker;
        talker.maxReply = 258;
        talker.reply = c.first ? Hex(c.first) : Bytes();
        if (c.first) { EXPECT_EQ(0, apdu.send(talker, nullptr, nullptr)); }
        EXPECT_EQ(c.first ? 258u : 0u, talker.replyRoom);
        std::string seen = "none";
        try {
            // The status word splits into its high byte (SW1) and low byte (SW2).
            seen = TestSupport::ToHex(Bytes{static_cast<unsigned char>(apdu.status() >> 8), static_cast<unsigned char>(apdu.status())});
            seen += ":" + data(apdu);
        } catch (const CNSLib::NoStatusAvailableError&) {
            EXPECT_EQ(nullptr, apdu.begin());
        }
        EXPECT_EQ(c.second, seen) << (c.first ? c.first : "never sent");
    }
}

// A nonzero talker result keeps the previous status and data. An error thrown by the talker
// propagates and leaves no status. A reported length one beyond the room (201 > 200) is refused,
// while exactly 200 gives 198 data bytes plus the status word.
TEST(ApduSend, FailuresKeepThePreviousReplyAndLongRepliesAreRefused)
{
    Apdu apdu(0x00, 0xB0, 0x00, 0x00);
    ScriptedTalker talker;
    talker.reply = Hex("11 22 90 00");
    ASSERT_EQ(0, apdu.send(talker, nullptr, nullptr));
    talker.result = 0x80100069;
    talker.reply = Hex("6A 82");
    EXPECT_EQ(0x80100069, apdu.send(talker, nullptr, nullptr));
    EXPECT_EQ(0x9000, apdu.status());
    EXPECT_EQ("11 22", data(apdu));
    Apdu thrown(0x00, 0xB0, 0x00, 0x00);
    talker.onTransmit = [] { throw CNSLib::ReaderDisconnectedError(); };
    EXPECT_THROW(thrown.send(talker, nullptr, nullptr), CNSLib::ReaderDisconnectedError);
    EXPECT_THROW(thrown.status(), CNSLib::NoStatusAvailableError);
    ScriptedTalker faulty;  // reports more than the room it was given
    faulty.maxReply = 200;
    faulty.reportedReplyLength = 201;
    EXPECT_THROW(thrown.send(faulty, nullptr, nullptr), CNSLib::TransmitFailedError);
    EXPECT_THROW(thrown.status(), CNSLib::NoStatusAvailableError);
    faulty.reportedReplyLength = 200;
    faulty.reply = Bytes(198, 0x33) + Hex("90 00");
    EXPECT_EQ(0, thrown.send(faulty, nullptr, nullptr));
    EXPECT_EQ(198, thrown.end() - thrown.begin());
}

// Copy assignment, self-assignment and copy construction all carry the command bytes, the status
// and the response data. clear() drops the status and the data.
TEST(ApduCopy, CopyAssignmentAndClear)
{
    ScriptedTalker talker;
    talker.reply = Hex("AB 90 00");
    Apdu answered(0x00, 0xCA, 0x01, 0x81), target(0x80, 0xEA, 0x00, 0x00);
    answered.setNeedResponse();
    answered.send(talker, nullptr, nullptr);
    target = answered;
    target = static_cast<Apdu&>(target);
    Apdu copy(target);
    EXPECT_EQ(0x9000, copy.status());
    EXPECT_EQ("AB", data(copy));
    EXPECT_EQ("00 CA 01 81 00 00 00", sent(copy));
    copy.clear();
    EXPECT_THROW(copy.status(), CNSLib::NoStatusAvailableError);
    EXPECT_EQ(nullptr, copy.begin());
}

// With pad set, a PIN shorter than 8 bytes gets FF up to 8, and a PIN of 8 to 16 bytes is kept as
// it is. The written length replaces the room passed in. The call is refused when the result
// exceeds the room (8 > 7, 4 > 3) or the PIN exceeds 16 bytes, and a refusal leaves both length
// and out untouched.
TEST(ApduPinPadding, Cases)
{
    const struct { const char* pin; bool pad; unsigned int room; const char* expected; } cases[] = {  // nullptr: FailureError
        {"31 32 33 34", true, 16, "31 32 33 34 FF FF FF FF"}, {"31 32 33 34 35 36 37", true, 16, "31 32 33 34 35 36 37 FF"},
        {"30 31 32 33 34 35 36 37 38 39", true, 16, "30 31 32 33 34 35 36 37 38 39"},
        {"31 32 33 34", false, 4, "31 32 33 34"}, {"", true, 16, ""}, {"", false, 0, ""},
        {"31 32 33 34", true, 8, "31 32 33 34 FF FF FF FF"}, {"31 32 33 34", true, 7, nullptr},
        {"31 32 33 34", false, 3, nullptr}, {"00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10", true, 16, nullptr},
    };
    for (const auto& c : cases) {
        const Bytes pin = Hex(c.pin);
        unsigned char out[20];
        std::memset(out, 0xEE, sizeof out);
        unsigned int length = c.room;
        std::string seen = "refused";
        try {
            Apdu::PinPadding(out, length, pin.data(), static_cast<unsigned int>(pin.size()), c.pad);
            seen = SpacedHex(Bytes(out, out + length));
        } catch (const CNSLib::FailureError&) {
            EXPECT_EQ(c.room, length);
        }
        EXPECT_EQ(c.expected ? c.expected : "refused", seen) << c.pin;
        // The byte after the written length, or out[0] after a refusal, must still hold the 0xEE
        // fill.
        EXPECT_EQ(0xEE, out[seen == "refused" ? 0 : length]);
    }
    unsigned char out[16];
    unsigned int length = sizeof out;
    // A null PIN with a nonzero length raises InvalidParametersError rather than FailureError.
    EXPECT_THROW(Apdu::PinPadding(out, length, nullptr, 4, true), CNSLib::InvalidParametersError);
}

// The 13 bytes are written only when offset + 13 <= capacity: 0/13 is written and 0/12 is not.
// length then grows by 12, because the NUL is not counted.
TEST(ApduLog, LineIsWrittenOnlyWhereItFits)
{
    // The line goes in with its NUL, or not at all.
    const struct { unsigned int offset, capacity; bool written; } cases[] = {
        {0, 13, true}, {0, 12, false}, {10, 22, false}, {10, 23, true}, {30, 20, false}, {0, 0, false},
    };
    for (const auto& c : cases) {
        LoggedApdu apdu;
        std::string log(64, '#'), expected(64, '#');
        // Building the string with an explicit length of 13 includes the NUL in the expected text.
        if (c.written) expected.replace(c.offset, 13, std::string("LoggedApdu\r\n", 13));
        unsigned int length = c.offset;
        apdu.printCmd(reinterpret_cast<unsigned char*>(&log[0]), &length, c.capacity);
        EXPECT_EQ(c.offset + (c.written ? 12 : 0), length);
        EXPECT_EQ(expected, log) << c.offset << "/" << c.capacity;
    }
    // Sending writes it only with a capacity and both log pointers; the
    // talker gets the pointers either way.
    unsigned char log[64] = {};
    unsigned int length = 0;
    LoggedApdu apdu;
    ScriptedTalker talker;
    // With no capacity, nothing is written. With a capacity but a null log, nothing is written and
    // length stays 0, yet the talker still receives the pointers.
    ASSERT_EQ(0, apdu.send(talker, log, &length));
    ASSERT_EQ(0, apdu.send(talker, nullptr, &length, sizeof log));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(&length, talker.logLength);
    ASSERT_EQ(0, apdu.send(talker, log, &length, sizeof log));
    EXPECT_EQ(log, talker.log);
    EXPECT_EQ(12u, length);
}

// Each carries its own name, all are caught as CNSLib::Error and none as a
// standard exception.
TEST(CardLibraryErrors, EachCarriesItsOwnName)
{
// Each listed class expands to its own EXPECT_EQ, so a failure names the class in the stringized
// macro text.
#define QOR_OBSERVE(Name) EXPECT_EQ(#Name, caughtAsError<CNSLib::Name>());
    CNSLIB_ERROR_LIST(QOR_OBSERVE)
#undef QOR_OBSERVE
}
