// The command object (Le and Lc, sending, status word and data, PIN padding, log lines); the factory, recognising
// commands, arguments refused before sending, values at the limits. Known answers: tests/transport.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "cnslib/apdu/Apdu.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/CommandTable.h"
#include "cnslib/apdu/Commands.h"
#include "cnslib/apdu/Factory.h"
#include "tests/apdu/apdu_bytes.h"

using namespace apdutest;

namespace {

// What a command sends; after a failed first try each later send gives the same bytes.
std::string sent(Apdu& apdu)
{
    // The first send is given a nonzero talker result and must return that result unchanged. Two
    // successful sends follow. All three recorded requests must be byte-for-byte equal, so a
    // failed attempt leaves the command as it was. The last request comes back as spaced hex.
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

// The response data is the range begin() to end(). As StatusAndResponseData shows, it excludes the
// two status bytes, and both ends are null when no reply is held.
std::string data(Apdu& apdu) { return SpacedHex(Bytes(apdu.begin(), apdu.end())); }

// An Apdu with a log line of its own, as every command class has.
struct LoggedApdu : Apdu {
    // Header 00 B0 00 00 with no data or Le. Only the log line distinguishes it from a plain Apdu.
    LoggedApdu() : Apdu(0x00, 0xB0, 0x00, 0x00) {}
    // The text is 12 characters. appendLogLine needs room for 13 bytes, the text plus its NUL, as
    // the ApduLog cases check.
    void printCmd(unsigned char* log, unsigned int* n, unsigned int room) override { appendLogLine("LoggedApdu\r\n", log, n, room); }
};

}  // namespace

TEST(ApduBytes, LeLcAndNeedResponseCoding)
{
    // A null data pointer or a zero le means "leave unset". Every Le here is coded as three bytes
    // (00, then two bytes) when no data precedes it. For example, 256 becomes 00 01 00 and 65536
    // becomes 00 00 00. Empty data ("") or setNeedResponse alone both give 00 00 00. With data, Lc
    // takes the 00 marker and Le is just two bytes: AA BB with Le 256 ends in 02 AA BB 01 00.
    const struct { const char* data; unsigned int le; bool needResponse; const char* expected; } cases[] = {  // none: nullptr, 0
        {nullptr, 256, false, "00 B0 00 00 00 01 00"},   {nullptr, 65536, false, "00 B0 00 00 00 00 00"},
        {nullptr, 1, false, "00 B0 00 00 00 00 01"},     {nullptr, 65535, false, "00 B0 00 00 00 FF FF"},
        // After data the Le follows the data, with no second marker.
        {"AA BB", 256, false, "00 B0 00 00 00 00 02 AA BB 01 00"}, {"AA BB", 65536, false, "00 B0 00 00 00 00 02 AA BB 00 00"},
        {"", 0, false, "00 B0 00 00 00 00 00"},          {nullptr, 0, true, "00 B0 00 00 00 00 00"}, {"01 02", 0, true, "00 B0 00 00 00 00 02 01 02 00 00"},
    };
    for (const auto& c : cases) {
        Apdu apdu(0x00, 0xB0, 0x00, 0x00);
        // An empty hex string passes a null pointer with length 0. That is the empty-data form,
        // unlike the refused null-with-length case below.
        if (c.data) apdu.setOutData(c.data[0] ? Hex(c.data).data() : nullptr, Hex(c.data).size());
        // setLe(0) is never called. A zero le here only means Le is left unset.
        if (c.le) apdu.setLe(c.le);
        if (c.needResponse) apdu.setNeedResponse();
        // The failure message carries the Le so the failing row can be found.
        EXPECT_EQ(c.expected, sent(apdu)) << c.le;
    }
    // A refused Le or data leaves the command as it was.
    Bytes bytes(65536, 0x5A);
    // Le accepts 1..65536 and data accepts up to 65535 bytes. One past each limit is refused, and
    // so is 0xFFFFFFFF, so no wraparound lets it through. A null pointer with a nonzero length is
    // refused too.
    Apdu apdu(0x00, 0xE2, 0x00, 0x00);
    EXPECT_THROW(apdu.setLe(65537), CNSLib::LeOutOfRangeError);
    EXPECT_THROW(apdu.setLe(0xFFFFFFFFu), CNSLib::LeOutOfRangeError);
    EXPECT_THROW(apdu.setOutData(bytes.data(), 65536), CNSLib::InvalidParametersError);
    EXPECT_THROW(apdu.setOutData(nullptr, 4), CNSLib::InvalidParametersError);
    // Only the four header bytes are sent. None of the refused setters left an Lc, data or Le
    // behind.
    EXPECT_EQ("00 E2 00 00", sent(apdu));
}

// whole counts 4 header bytes, 3 Lc bytes and the data, plus 2 Le bytes with setNeedResponse. For
// example, 143 data bytes give 4+3+143 = 150, while 141 bytes with a response give 150 as well.
// With no data and a response it is 4 + 00 + two Le bytes = 7.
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
        // A request exactly at maxRequest is sent; one byte more is refused.
        if (c.whole <= c.maxRequest) {
            EXPECT_EQ(0, apdu.send(talker, nullptr, nullptr));
        } else {
            // The refusal happens before the talker sees anything, so no request is recorded. The
            // command then holds no status.
            EXPECT_THROW(apdu.send(talker, nullptr, nullptr), CNSLib::TransmitFailedError);
            EXPECT_TRUE(talker.requests.empty());
            EXPECT_THROW(apdu.status(), CNSLib::NoStatusAvailableError);
        }
        // n bytes in spaced hex are 3n-1 characters. The later sends through a fresh talker inside
        // sent() must still produce the full whole-byte request, so the refused send changed
        // nothing.
        EXPECT_EQ(c.whole * 3 - 1, sent(apdu).size());  // nothing was folded in
    }
}

// The last two reply bytes form the status word and everything before them is the data. For
// example, 01 02 03 62 83 gives status 6283 with data 01 02 03. A one-byte or empty reply leaves
// no status.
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
        // The test expects the talker to record a reply room of 258 after a send, and 0 for a
        // talker that was never used.
        talker.maxReply = 258;
        talker.reply = c.first ? Hex(c.first) : Bytes();
        if (c.first) { EXPECT_EQ(0, apdu.send(talker, nullptr, nullptr)); }
        EXPECT_EQ(c.first ? 258u : 0u, talker.replyRoom);
        std::string seen = "none";
        try {
            // status() is split into its high and low bytes so it prints as four hex digits, e.g.
            // 0x9000 as "9000". Any call on a command without status throws, which lands in the
            // catch below.
            seen = TestSupport::ToHex(Bytes{static_cast<unsigned char>(apdu.status() >> 8), static_cast<unsigned char>(apdu.status())});
            seen += ":" + data(apdu);
        } catch (const CNSLib::NoStatusAvailableError&) {
            // With no status held, the data range is empty and begin() is null.
            EXPECT_EQ(nullptr, apdu.begin());
        }
        EXPECT_EQ(c.second, seen) << (c.first ? c.first : "never sent");
    }
    // A failure keeps the previous reply; a reply longer than the room is refused.
    Apdu apdu(0x00, 0xB0, 0x00, 0x00);
    ScriptedTalker talker;
    talker.reply = Hex("11 22 90 00");
    ASSERT_EQ(0, apdu.send(talker, nullptr, nullptr));
    // The comma operator sets both fields in one statement. The reply 6A 82 is offered with a
    // failing result code.
    talker.result = 0x80100069, talker.reply = Hex("6A 82");
    EXPECT_EQ(0x80100069, apdu.send(talker, nullptr, nullptr));
    // The nonzero result is returned as is. The status and data of the earlier successful send
    // survive the failure.
    EXPECT_EQ(0x9000, apdu.status());
    EXPECT_EQ("11 22", data(apdu));
    Apdu thrown(0x00, 0xB0, 0x00, 0x00);
    // An exception thrown by the talker leaves send() unchanged. The fresh command keeps no
    // status.
    talker.onTransmit = [] { throw CNSLib::ReaderDisconnectedError(); };
    EXPECT_THROW(thrown.send(talker, nullptr, nullptr), CNSLib::ReaderDisconnectedError);
    EXPECT_THROW(thrown.status(), CNSLib::NoStatusAvailableError);
    ScriptedTalker faulty;  // reports more than the room it was given
    faulty.maxReply = 200, faulty.reportedReplyLength = 201;
    // A reply length reported above the given room (201 > 200) is turned into TransmitFailedError,
    // and no status is kept.
    EXPECT_THROW(thrown.send(faulty, nullptr, nullptr), CNSLib::TransmitFailedError);
    EXPECT_THROW(thrown.status(), CNSLib::NoStatusAvailableError);
    // A reported length equal to the room is accepted: 198 data bytes plus the 9000 status.
    faulty.reportedReplyLength = 200, faulty.reply = Bytes(198, 0x33) + Hex("90 00");
    EXPECT_EQ(0, thrown.send(faulty, nullptr, nullptr));
    EXPECT_EQ(198, thrown.end() - thrown.begin());
    // A copy keeps the reply, clear() drops it.
    ScriptedTalker source;
    source.reply = Hex("AB 90 00");
    // The two commands have different headers, so the assignment visibly replaces the target's
    // header.
    Apdu answered(0x00, 0xCA, 0x01, 0x81), target(0x80, 0xEA, 0x00, 0x00);
    answered.setNeedResponse();
    ASSERT_EQ(0, answered.send(source, nullptr, nullptr));
    // The second assignment is a self-assignment through a cast. It must leave the copied reply
    // and header intact.
    target = answered, target = static_cast<Apdu&>(target);
    // The copy constructor also carries the status word, the response data, the header and the Le
    // set by setNeedResponse.
    Apdu copy(target);
    EXPECT_EQ(0x9000, copy.status());
    EXPECT_EQ("AB", data(copy));
    EXPECT_EQ("00 CA 01 81 00 00 00", sent(copy));
    // clear() drops the status and the data, so begin() returns to null.
    copy.clear();
    EXPECT_THROW(copy.status(), CNSLib::NoStatusAvailableError);
    EXPECT_EQ(nullptr, copy.begin());
}

// With padding on, a PIN shorter than 8 bytes is filled with FF up to 8, and a longer one is
// copied unpadded. Without padding the PIN is copied as is. The result must fit the room given in
// length: 4 digits padded need 8, so a room of 7 is refused, and 17 bytes exceed a room of 16.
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
        // out is four bytes longer than the largest room, so a write past the returned length
        // lands on a 0xEE byte and is caught.
        unsigned char out[20];
        std::memset(out, 0xEE, sizeof out);
        // length carries the room in and the written count out.
        unsigned int length = c.room;
        std::string seen = "refused";
        try {
            Apdu::PinPadding(out, length, pin.data(), static_cast<unsigned int>(pin.size()), c.pad);
            seen = SpacedHex(Bytes(out, out + length));
        } catch (const CNSLib::FailureError&) {
            // A refusal leaves the length at the room it was given.
            EXPECT_EQ(c.room, length);
        }
        EXPECT_EQ(c.expected ? c.expected : "refused", seen) << c.pin;
        // The byte just past the written output must still be 0xEE. After a refusal out[0] must be
        // untouched, so nothing was written at all.
        EXPECT_EQ(0xEE, out[seen == "refused" ? 0 : length]);
    }
    unsigned char out[16];
    unsigned int length = sizeof out;
    // A null PIN with a nonzero length is InvalidParametersError, not the FailureError used for
    // PINs that do not fit.
    EXPECT_THROW(Apdu::PinPadding(out, length, nullptr, 4, true), CNSLib::InvalidParametersError);
}

// The 13 bytes go at the current offset only when offset + 13 <= capacity. So {0,12} and {10,22}
// are skipped, and {30,20} is skipped without the offset exceeding capacity becoming a huge room.
// The count advances by 12 only, so a following line overwrites the NUL.
TEST(ApduLog, LineIsWrittenOnlyWhereItFits)
{
    // The line goes in with its NUL, or not at all.
    const struct { unsigned int offset, capacity; bool written; } cases[] = {
        {0, 13, true}, {0, 12, false}, {10, 22, false}, {10, 23, true}, {30, 20, false}, {0, 0, false},
    };
    for (const auto& c : cases) {
        LoggedApdu apdu;
        std::string log(64, '#'), expected(64, '#');
        // std::string with an explicit length of 13 includes the terminating NUL in the expected
        // bytes.
        if (c.written) expected.replace(c.offset, 13, std::string("LoggedApdu\r\n", 13));
        unsigned int length = c.offset;
        apdu.printCmd(reinterpret_cast<unsigned char*>(&log[0]), &length, c.capacity);
        EXPECT_EQ(c.offset + (c.written ? 12 : 0), length);
        EXPECT_EQ(expected, log) << c.offset << "/" << c.capacity;
    }
    // Sending writes it only with a capacity and both log pointers; the talker gets the pointers either way.
    unsigned char log[64] = {};
    unsigned int length = 0;
    LoggedApdu apdu;
    ScriptedTalker talker;
    // Without a capacity argument nothing is written, as the unchanged length below shows.
    ASSERT_EQ(0, apdu.send(talker, log, &length));
    // A capacity with a null log also writes nothing. The talker still receives the length
    // pointer, as checked below.
    ASSERT_EQ(0, apdu.send(talker, nullptr, &length, sizeof log));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(&length, talker.logLength);
    // Only with both pointers and a capacity is the line written, advancing length by 12.
    ASSERT_EQ(0, apdu.send(talker, log, &length, sizeof log));
    EXPECT_EQ(log, talker.log);
    EXPECT_EQ(12u, length);
}

// A handler for standard exceptions must never swallow a card failure.
static_assert(!std::is_base_of_v<std::exception, CNSLib::Error>);

using CNSLib::IFactory;
using I = CNSLib::CommandId;

namespace {

// In a process where nothing has touched the factory, many threads released together all ask for it first.
void concurrentFirstUse()
{
    // Sixteen threads wait on a barrier sized to their count, so none calls getInstance until all
    // have arrived. Exit code 1 means a null, a differing pointer or an object that is not a
    // Factory. Code 2 means a later call returned another pointer. The death test expects 0.
    const int kThreads = 16;
    std::vector<IFactory*> seen(kThreads, nullptr);
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            pthread_barrier_wait(&start);
            // Each thread writes only its own slot, and join() orders these writes before the
            // checks below.
            seen[i] = IFactory::getInstance();
        });
    for (std::thread& t : threads) t.join();
    pthread_barrier_destroy(&start);
    for (IFactory* f : seen)
        if (f == nullptr || f != seen[0] || dynamic_cast<Factory*>(f) == nullptr) std::exit(1);
    std::exit(IFactory::getInstance() == seen[0] ? 0 : 2);
}

// The refusals, by the class name each error carries.
const char *const Invalid = "InvalidParametersError", *const Missing = "MissingParametersError",
                  *const Failure = "FailureError";

// Any CNSLib::Error thrown while building is reported by its message. For the refusals here that
// is the error's class name, matched against the constants above. A successful build returns "not
// refused", and the command is released when the try block ends.
std::string refusalOf(const Builder& build)
{
    try {
        SmartPtr<CNSLib::IApdu> command = build(*IFactory::getInstance());
    } catch (const CNSLib::Error& e) {
        return e.message();
    }
    return "not refused";
}

// The command is sent once through a fresh talker. The first recorded request is returned, and
// at(0) throws if nothing was recorded.
Bytes sentBy(const Builder& build)
{
    SmartPtr<CNSLib::IApdu> command = build(*IFactory::getInstance());
    ScriptedTalker talker;
    EXPECT_EQ(0, command->send(talker, nullptr, nullptr));
    return talker.requests.at(0);
}

// The macro fills two struct fields at once: the call's source text, for failure messages, and a
// lambda making that call on the factory.
#define CALL(call) #call, [](IFactory& f) { return f.call; }

}  // namespace

// Five rounds each start a new process, so every round races on a factory that has not been
// created yet.
TEST(FactoryDeathTest, ConcurrentFirstUseYieldsOneInstance)
{
    // "threadsafe" runs the body in a fresh copy of this program, where the factory is used for the first time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 5; ++round) EXPECT_EXIT(concurrentFirstUse(), ::testing::ExitedWithCode(0), "");
}

// findCommands answers every command the bytes could be. Several ids mean the bytes are ambiguous,
// and an empty set means no command matches, including truncated input such as "00 A4".
TEST(CommandTable, RecognisingCommands)
{
    // Bytes that fit several commands, or none (each command's own: the known answers).
    const struct { const char* apdu; std::set<I> expected; } cases[] = {
        {"00 A4 00 00 02 3F 00", {I::CNSCardSelect}},  // short form
        {"00 E4 00 00", {I::CNSCardDeleteFile, I::CNSCardDeleteDF, I::CNSCardEraseCard}}, {"00 DA 01 66", {}},
        // P1 00 is also the delete-DF command's "no name" form.
        {"00 E4 00 00 00 00 02 2F 01", {I::CNSCardDeleteFile, I::CNSCardDeleteDF}},
        {"00 DA 01 6E 00 00 10 83 02 20 10 85 08 22 00 77 0F FF FF 00 00 86 09", {I::CNSCardCreatePrivateRSAModKey, I::CNSCardPutData}},
        {"00 DA 01 6E 00 00 09 83 02 20 10 85 08 83 0F 03", {I::CNSCardPutData}},  // cut short
        {"00 DA 01 6E 00 00 04 83 02 30 19", {I::CNSCardPutData}}, {"00 DA 01 6E 00 00 03 01 02 03", {I::CNSCardPutData}},
        {"00 DA 01 6D 00 00 0F 83 01 05 8F 06 00 00 00 00 00 00 86 02 00 00", {I::CNSCardCreateEmptySE, I::CNSCardCreateSE, I::CNSCardPutData}},
        {"00 DA 01 6D 00 00 0F 83 01 05 8F 06 00 00 00 00 00 01 86 02 00 00", {I::CNSCardCreateSE, I::CNSCardPutData}},
        {"00 2A 8A 21 00 00 00", {I::CNSCardRsaGetKeyData, I::CNSCardECCGetKeyData}}, {"00 2A 8C 21 00 00 00", {}},
        {"00 20 00 01", {}},  // the reference always has bit 7 set
        {"90 24 20 94 00 00 02 01 02", {I::CNSCardChangePrivateRSAModKey, I::CNSCardChangePrivateECCKey}},
        {"00 46 00 00 00 00 04 20 28 00 00", {I::CNSCardGenerateRSAKeyPair, I::CNSCardGenerateECCKeyPair}}, {"00 D6 80 05 00 00 01 01", {}}, {"FF FF FF FF", {}}, {"00 A4", {}},
    };
    for (const auto& c : cases) {
        const Bytes bytes = Hex(c.apdu);
        // The length is passed explicitly, so the parser must stop at it rather than at any
        // terminator.
        EXPECT_EQ(c.expected, idsOf(CNSLib::findCommands(bytes.data(), static_cast<unsigned int>(bytes.size())))) << c.apdu;
    }
    // The header-only form cannot see the data, so 00 A4 00 00 matches SelectMF as well as Select.
    // The full short-form bytes above match Select alone.
    EXPECT_EQ((std::set<I>{I::CNSCardSelectMF, I::CNSCardSelect}), idsOf(CNSLib::findCommands(0x00, 0xA4, 0x00, 0x00)));
    EXPECT_TRUE(CNSLib::findCommands(0x00, 0xFF, 0x00, 0x00).empty());
}

// Each row names the refusal expected from the factory. Every argument is just past its limit, so
// ValuesAtTheLimitsGoThrough, which accepts the value one below, pins the boundary from the other
// side.
TEST(CommandRefusals, ArgumentsThatCannotBeEncoded)
{
    const struct { const char* refusal; const char* what; Builder build; } cases[] = {
        // Le and Lc ranges.
        {Invalid, CALL(getCNSCardAppendRecordApdu(P(big), 65536))}, {Invalid, CALL(getCNSCardPutDataApdu(1, P(big), 65536))},
        {Invalid, CALL(getCNSCardGiveRandomApdu(P(big), 65536))}, {Invalid, CALL(getCNSCardHashWithAlgorithmApdu(1, P(big), 65536))},
        // Bodies assembled in the 2100-byte work buffer.
        {Invalid, CALL(getCNSCardUpdateBinaryApdu(0, 0, P(big), 2101))}, {Invalid, CALL(getCNSCardUpdateRecordApdu(1, P(big), 2101))},
        {Invalid, CALL(getCNSCardSelectWithPathApdu(P(big), 2101, 0))}, {Invalid, CALL(getCNSCardSelectByNameApdu(P(big), 2101, 4))},
        {Invalid, CALL(getCNSCardRSASignApdu(0, P(big), 2101))}, {Invalid, CALL(getCNSCardRSAEncryptApdu(P(big), 2101))},
        {Invalid, CALL(getCNSCardRSADecryptApdu(P(big), 2100))},  // plus its leading 00
        {Invalid, CALL(getCNSCardRSADecryptSMkeysApdu(P(big), 2100))}, {Invalid, CALL(getCNSCardInternalAuthenticateApdu(1, P(big), 8, P(big), 2093))},
        {Invalid, CALL(getCNSCardCreatePublicRSAModKeyApdu(1, 0, P(big), 2052, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardChangePrivateRSAModKey2Apdu(1, P(big), 2093, nullptr, 0, nullptr, 0, nullptr, 0))},
        // Parts summing past 4 GiB.
        {Invalid, CALL(getCNSCardChangePrivateRSAModKey2Apdu(1, nullptr, 0, nullptr, 0xFFFFFFF0u, nullptr, 0x20, nullptr, 0))},
        // Offsets that P1-P2 cannot carry.
        {Invalid, CALL(getCNSCardUpdateBinaryApdu(1, 0x8005, P(big), 2))}, {Invalid, CALL(getCNSCardUpdateBinaryApdu(0, 0x8000, P(big), 2))},
        // One-byte length fields.
        {Invalid, CALL(getCNSCardAppendTLVRecordApdu(0x5F, P(big), 255))}, {Invalid, CALL(getCNSCardCreateDFApdu(0x5000, 0x1000, 0, P(big), 199, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardCreateDFApdu(0x5000, 0, 0, P(big), 201, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardCreateDFApdu(0x5000, 0, 0, P(big), 300, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardManageACApdu(P(big), 256, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardCreateLogicalObjectApdu(1, P(big), P(big), 0, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardCreateLogicalObjectApdu(1, P(big), P(big), 128, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardCreateDESKeyApdu(1, P(big), 256, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardCreateSMKeyApdu(1, 0, P(big), 256, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardCreateDESSMKeyApdu(1, 0, P(big), 256, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardCreateChalResDESKeyApdu(1, 0, 0, P(big), 256, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardManageSMApdu(P(big), 256))},
        {Invalid, CALL(getCNSCardChangePrivateRSAExpKeyApdu(1, P(big), 255))}, {Invalid, CALL(getCNSCardChangePrivateRSAModKeyApdu(1, P(big), 256))},
        {Invalid, CALL(getCNSCardGenerateRSAKeyPairApdu(1, 0, nullptr, 8192))}, {Invalid, CALL(getCNSCardTestBiometricTicketApdu(1, 16, P(big), 2))},
        {Invalid, CALL(getCNSCardVerifyBiometricWithTicketApdu(1, 16, P(big), 2))},
        // Missing or inconsistent arguments.
        {Missing, CALL(getCNSCardHashWithAlgorithmApdu(1, nullptr, 20))}, {Missing, CALL(getCNSCardHashWithAlgorithmApdu(1, P(big), 0))},
        {Invalid, CALL(getCNSCardInternalAuthenticateApdu(1, P(big), 7, nullptr, 0))},
        {Invalid, CALL(getCNSCardInternalAuthenticateApdu(1, P(big), 9, nullptr, 0))}, {Failure, CALL(getCNSCardVerifyPINApdu(1, P(big), 17, true))},
        {Failure, CALL(getCNSCardChangePIN2Apdu(1, P(big), 4, P(big), 17, false))},
        {Failure, CALL(getCNSCardCreatePINApdu(1, 0, 0, P(big), 17, 0, true, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardVerifyPINApdu(1, nullptr, 4, true))},
        {Invalid, CALL(getCNSCardCreateDFApdu(0x5000, 0, 0, nullptr, 0, P(sm24), nullptr))}, {Invalid, CALL(getCNSCardCreateBinaryEFApdu(1, 2, 0, nullptr, P(ac)))},
        {Invalid, CALL(getCNSCardCreatePINApdu(1, 0, 0, P(big), 4, 0, true, P(sm24), nullptr))},
        {Invalid, CALL(getCNSCardManageACBSOApdu(1, 2, nullptr, P(ac)))}, {Invalid, CALL(getCNSCardCreateSEApdu(1, nullptr, P(big)))},
        {Invalid, CALL(getCNSCardCreateLogicalObjectApdu(1, nullptr, P(big), 2, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardCreateLogicalObjectApdu(1, P(big), nullptr, 2, P(sm24), P(ac)))}, {Invalid, CALL(getCNSCardAppendRecordApdu(nullptr, 3))},
        {Invalid, CALL(getCNSCardUpdateBinaryApdu(0, 0, nullptr, 3))}, {Invalid, CALL(getCNSCardSelectWithPathApdu(nullptr, 2, 0))},
        {Invalid, CALL(getCNSCardRSADecryptApdu(nullptr, 4))}, {Invalid, CALL(getCNSCardManageSMApdu(nullptr, 3))},
        {Invalid, CALL(getCNSCardChangePrivateRSAModKey2Apdu(1, P(big), 4, nullptr, 0, nullptr, 0, nullptr, 3))}, {Invalid, CALL(getCNSCardUseBiometricTicketApdu(1, nullptr, 3))},
        // A template's refusals (each size class: Templates.SizeClasses).
        {Invalid, CALL(getCNSCardCreateBiometricKeyApdu(1, 0, P(big), 33, P(sm24), P(ac)))},
        {Invalid, CALL(getCNSCardCreateECCCurveDataFileApdu(1, nullptr, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, P(sm24), P(ac)))},
    };
    // The call text is printed on failure, so the row is identified without an index.
    for (const auto& c : cases) EXPECT_EQ(c.refusal, refusalOf(c.build)) << c.what;
}

// Each row gives the first bytes sent and the exact request size. For example, UpdateBinary with
// 2100 bytes has Lc 00 08 34 (0x834 = 2100) and then two Le bytes, 7 + 2100 + 2 in all. RSADecrypt
// with 2099 bytes reaches the same 2100-byte body through its leading 00.
TEST(CommandRefusals, ValuesAtTheLimitsGoThrough)
{
    const struct { const char* what; Builder build; const char* head; std::size_t length; } cases[] = {  // the first bytes sent
        {CALL(getCNSCardGetChallengeApdu(65536)), "00 84 00 00 00 00 00", 7}, {CALL(getCNSCardAppendRecordApdu(P(big), 65535)), "00 E2 00 00 00 FF FF 5A", 7 + 65535},
        {CALL(getCNSCardUpdateBinaryApdu(1, 0, P(big), 2100)), "00 D6 00 00 00 08 34 5A", 7 + 2100 + 2}, {CALL(getCNSCardRSADecryptApdu(P(big), 2099)), "00 2A 80 86 00 08 34 00 5A", 7 + 2100 + 2},
        {CALL(getCNSCardInternalAuthenticateApdu(1, P(big), 8, P(big), 2092)), "00 88 00 01 00 08 34", 7 + 2100},
        {CALL(getCNSCardCreatePublicRSAModKeyApdu(1, 0, P(big), 2051, P(sm24), P(ac))), "00 DA 01 6E 00 08 34", 7 + 2100},
        {CALL(getCNSCardChangePrivateRSAModKey2Apdu(1, P(big), 2092, nullptr, 0, nullptr, 0, nullptr, 0)),
         "80 25 20 81 00 08 34 E1 FF 08 30 93 FF 08 2C 5A", 7 + 2100},
        {CALL(getCNSCardUpdateBinaryApdu(0, 0x7FFF, P(big), 1)), "00 D6 7F FF 00 00 01 5A", 8}, {CALL(getCNSCardAppendTLVRecordApdu(0x5F, P(big), 254)), "00 E2 00 00 00 01 00 5F FE 5A", 7 + 256},
        {CALL(getCNSCardCreateDFApdu(0x5000, 0x1000, 0, P(big), 198, P(sm24), P(ac))), "00 E0 00 00 00 01 01 62 FF 81 04", 7 + 257},
        {CALL(getCNSCardManageACApdu(P(big), 255, P(sm24), P(ac))), "00 DA 01 6F 00 01 26 84 FF 5A", 7 + 2 + 255 + 26 + 11},
        {CALL(getCNSCardCreateLogicalObjectApdu(1, P(big), P(big), 127, P(sm24), P(ac))), "00 DA 01 6E 00 01 2A", 7 + 43 + 2 + 253},
        {CALL(getCNSCardCreateDESKeyApdu(1, P(big), 255, P(sm24), P(ac))), "00 DA 01 6E 00 01 2C", 7 + 43 + 2 + 255},
        {CALL(getCNSCardManageSMApdu(P(big), 255)), "00 DA 01 6F 00 01 01 CB FF 5A", 7 + 257}, {CALL(getCNSCardChangePrivateRSAExpKeyApdu(1, P(big), 254)), "90 24 21 81 00 01 00 FF 00 5A", 7 + 256},
        {CALL(getCNSCardGenerateRSAKeyPairApdu(1, 0, nullptr, 8191)), "00 46 00 00 00 00 08 20 01 00 00 00 00 FF F8", 15},
        {CALL(getCNSCardVerifyBiometricWithTicketApdu(1, 15, P(big), 1)), "80 20 F2 01 00 00 01 5A 00 00", 10}, {CALL(getCNSCardVerifyPINApdu(1, P(big), 16, true)), "00 20 00 81 00 00 10 5A", 7 + 16},
        {CALL(getCNSCardCreateBiometricKeyApdu(1, 0, P(big), 32, P(sm24), P(ac))), "00 DA 01 6E 00 00 51", 7 + 43 + 2 + 2 + 32 + 2},
        {CALL(getCNSCardChangeBiometricKeyApdu(1, 2, P(big), 32, P(big), 10000, P(big), 10000)),
         "80 24 00 01 00 4E 51 EA FF 4E 4D 8A 01 02 84 20", 7 + 4 + 3 + 34 + 10004 * 2},
    };
    for (const auto& c : cases) {
        // The prefix is compared as hex text, so a mismatch prints readable bytes.
        const Bytes request = sentBy(c.build), head = Hex(c.head);
        ASSERT_GE(request.size(), head.size()) << c.what;
        EXPECT_EQ(SpacedHex(head), SpacedHex(Bytes(request.begin(), request.begin() + head.size()))) << c.what;
        EXPECT_EQ(c.length, request.size()) << c.what;
    }
    // A length of 255 would read as the long-form marker: the long form takes over one early.
    const struct { int kind; unsigned int n; const char* part; } marks[] = {
        // 0: RSA key value: 8F, length of what follows (n + 1), 00, after 43 bytes of template.
        {0, 252, "8F FE FD 00"}, {0, 253, "8F FF 00 FF FE 00"}, {0, 254, "8F FF 01 00 FF 00"}, {0, 255, "8F FF 01 01 00 00"}, {0, 256, "8F FF 01 02 01 00"},
        // 1: key parts as the tag-93 part, 2: as the tag-90 part: E1 length, tag and part length.
        {1, 252, "E1 FE 93 FC"}, {1, 253, "E1 FF 00 FF 93 FD"}, {1, 254, "E1 FF 01 00 93 FE"},
        {1, 255, "E1 FF 01 03 93 FF 00 FF"}, {2, 254, "E1 FF 01 03 93 01 5A 90 FE"}, {2, 255, "E1 FF 01 06 93 01 5A 90 FF 00 FF"},
    };
    // A length octet of FF introduces the long form, FF followed by two bytes, so any length of
    // 255 or more takes three octets. The rows show where each builder switches forms as n grows.
    for (const auto& m : marks) {
        const unsigned int n = m.n;
        // The index is m.kind. Builder 0 puts n key bytes in the create command, builder 1 makes n
        // the first part of the change command, and builder 2 makes n its last part, after a
        // one-byte first part.
        const Builder builders[] = {
            [n](IFactory& f) { return f.getCNSCardCreatePrivateRSAModKeyApdu(1, 0, P(big), n, P(sm24), P(ac)); },
            [n](IFactory& f) { return f.getCNSCardChangePrivateRSAModKey2Apdu(1, P(big), n, nullptr, 0, nullptr, 0, nullptr, 0); },
            [n](IFactory& f) { return f.getCNSCardChangePrivateRSAModKey2Apdu(1, P(big), 1, nullptr, 0, nullptr, 0, P(big), n); },
        };
        const Bytes request = sentBy(builders[m.kind]), part = Hex(m.part);
        // Kind 0's element starts after the 7 bytes of header and Lc plus the 43-byte template.
        // The other two kinds start right after the Lc.
        const std::size_t at = m.kind == 0 ? 7 + 43 : 7;
        // A part is at least four bytes, so this assertion also keeps the reads of request[at +
        // 1..3] below in range.
        ASSERT_GT(request.size(), at + part.size());
        EXPECT_EQ(SpacedHex(part), SpacedHex(Bytes(request.begin() + at, request.begin() + at + part.size()))) << m.kind << "/" << n;
        // Each length covers exactly what follows it.
        const bool isLong = request[at + 1] == 0xFF;
        const std::size_t length = isLong ? static_cast<std::size_t>(request[at + 2] << 8 | request[at + 3]) : request[at + 1];
        // The checked element runs to the end of the request. Its length must equal what remains
        // after the tag and its length octets: 2 in short form, 4 in long form (tag, FF, two
        // bytes).
        EXPECT_EQ(request.size() - at - (isLong ? 4 : 2), length) << m.kind << "/" << n;
        // The extended Lc in bytes 5 and 6 must cover everything after the 7-byte header-and-Lc
        // prefix.
        EXPECT_EQ(request.size() - 7, static_cast<unsigned int>(request[5] << 8 | request[6]));
    }
}
