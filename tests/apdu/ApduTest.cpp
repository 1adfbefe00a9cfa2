// The command object, the factory (refusals, values at the limits; known answers: tests/transport), recognising
// commands; the parsers of what cards send and the module builds: TLV, templates, select responses, card maps.
#include <gtest/gtest.h>
#include <pthread.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include "cnslib/apdu/Apdu.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/CardInfo.h"
#include "cnslib/apdu/CommandTable.h"
#include "cnslib/apdu/Commands.h"
#include "cnslib/apdu/Factory.h"
#include "cnslib/apdu/SelectResponse.h"
#include "cnslib/apdu/TLV.h"
#include "cnslib/apdu/Templates.h"
#include "tests/apdu/apdu_bytes.h"
using namespace apdutest;
namespace {
// What a command sends; after a failed first try each later send gives the same bytes.
std::string sent(Apdu& apdu)
{
    ScriptedTalker talker;
    talker.result = 0x80100016;
    auto send = [&] { return apdu.send(talker, nullptr, nullptr); };
    const std::vector<int> codes = {send(), (talker.result = 0, send()), send()};
    EXPECT_EQ(codes, (std::vector<int>{int(0x80100016), 0, 0}));
    EXPECT_EQ(talker.requests, std::vector<Bytes>(3, talker.requests.at(0)));
    return SpacedHex(talker.requests.back());
}
std::string data(Apdu& apdu) { return SpacedHex(Bytes(apdu.begin(), apdu.end())); }
// An Apdu with a log line of its own, as every command class has.
struct LoggedApdu : Apdu {
    LoggedApdu() : Apdu(0x00, 0xB0, 0x00, 0x00) {}
    void printCmd(unsigned char* log, unsigned int* n, unsigned int room) override { appendLogLine("LoggedApdu\r\n", log, n, room); }
};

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
        if (c.data) apdu.setOutData(c.data[0] ? Hex(c.data).data() : nullptr, Hex(c.data).size());
        if (c.le) apdu.setLe(c.le);
        if (c.needResponse) apdu.setNeedResponse();
        EXPECT_EQ(c.expected, sent(apdu)) << c.le;
    }
    // A refused Le or data leaves the command as it was.
    Bytes bytes(65536, 0x5A);
    Apdu apdu(0x00, 0xE2, 0x00, 0x00);
    for (unsigned int le : {65537u, 0xFFFFFFFFu}) EXPECT_THROW(apdu.setLe(le), CNSLib::LeOutOfRangeError);
    EXPECT_THROW(apdu.setOutData(bytes.data(), 65536), CNSLib::InvalidParametersError);
    EXPECT_THROW(apdu.setOutData(nullptr, 4), CNSLib::InvalidParametersError);
    EXPECT_EQ("00 E2 00 00", sent(apdu));
}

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
        if (c.whole <= c.maxRequest) {
            EXPECT_EQ(0, apdu.send(talker, nullptr, nullptr));
        } else {
            EXPECT_THROW(apdu.send(talker, nullptr, nullptr), CNSLib::TransmitFailedError);
            EXPECT_TRUE(talker.requests.empty());
            EXPECT_THROW(apdu.status(), CNSLib::NoStatusAvailableError);
        }
        EXPECT_EQ(c.whole * 3 - 1, sent(apdu).size());  // nothing was folded in
    }
}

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
        talker.maxReply = 258, talker.reply = c.first ? Hex(c.first) : Bytes();
        if (c.first) { EXPECT_EQ(0, apdu.send(talker, nullptr, nullptr)); }
        EXPECT_EQ(c.first ? 258u : 0u, talker.replyRoom);
        std::string seen = "none";
        try {
            seen = TestSupport::ToHex(Bytes{static_cast<unsigned char>(apdu.status() >> 8), static_cast<unsigned char>(apdu.status())});
            seen += ":" + data(apdu);
        } catch (const CNSLib::NoStatusAvailableError&) {
            EXPECT_EQ(nullptr, apdu.begin());
        }
        EXPECT_EQ(c.second, seen) << (c.first ? c.first : "never sent");
    }
    // A failure keeps the previous reply; a reply longer than the room is refused.
    Apdu apdu(0x00, 0xB0, 0x00, 0x00);
    ScriptedTalker talker;
    talker.reply = Hex("11 22 90 00");
    ASSERT_EQ(0, apdu.send(talker, nullptr, nullptr));
    talker.result = 0x80100069, talker.reply = Hex("6A 82");
    EXPECT_EQ(0x80100069, apdu.send(talker, nullptr, nullptr));
    EXPECT_EQ(std::make_pair(unsigned(apdu.status()), data(apdu)), std::make_pair(0x9000u, std::string("11 22")));
    Apdu thrown(0x00, 0xB0, 0x00, 0x00);
    talker.onTransmit = [] { throw CNSLib::ReaderDisconnectedError(); };
    EXPECT_THROW(thrown.send(talker, nullptr, nullptr), CNSLib::ReaderDisconnectedError);
    EXPECT_THROW(thrown.status(), CNSLib::NoStatusAvailableError);
    ScriptedTalker faulty;  // reports more than the room it was given
    faulty.maxReply = 200, faulty.reportedReplyLength = 201;
    EXPECT_THROW(thrown.send(faulty, nullptr, nullptr), CNSLib::TransmitFailedError);
    EXPECT_THROW(thrown.status(), CNSLib::NoStatusAvailableError);
    faulty.reportedReplyLength = 200, faulty.reply = Bytes(198, 0x33) + Hex("90 00");
    EXPECT_EQ(0, thrown.send(faulty, nullptr, nullptr));
    EXPECT_EQ(198, thrown.end() - thrown.begin());
    // A copy keeps the reply, clear() drops it.
    ScriptedTalker source;
    Apdu answered(0x00, 0xCA, 0x01, 0x81), target(0x80, 0xEA, 0x00, 0x00);
    answered.setNeedResponse(), source.reply = Hex("AB 90 00");
    ASSERT_EQ(0, answered.send(source, nullptr, nullptr));
    target = answered, target = static_cast<Apdu&>(target);
    Apdu copy(target);
    EXPECT_EQ(std::make_pair(unsigned(copy.status()), data(copy)), std::make_pair(0x9000u, std::string("AB")));
    EXPECT_EQ("00 CA 01 81 00 00 00", sent(copy));
    copy.clear();
    EXPECT_THROW(copy.status(), CNSLib::NoStatusAvailableError);
    EXPECT_EQ(nullptr, copy.begin());
}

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
        Bytes out(20, 0xEE);
        unsigned int length = c.room;
        std::string seen = "refused";
        try {
            Apdu::PinPadding(out.data(), length, pin.data(), static_cast<unsigned int>(pin.size()), c.pad);
            seen = SpacedHex(Bytes(out.begin(), out.begin() + length));
        } catch (const CNSLib::FailureError&) {
            EXPECT_EQ(c.room, length);
        }
        EXPECT_EQ(c.expected ? c.expected : "refused", seen) << c.pin;
        EXPECT_EQ(0xEE, out[seen == "refused" ? 0 : length]);
    }
    unsigned char out[16];
    unsigned int length = sizeof out;
    EXPECT_THROW(Apdu::PinPadding(out, length, nullptr, 4, true), CNSLib::InvalidParametersError);
}

TEST(ApduLog, LineIsWrittenOnlyWhereItFits)
{
    // The line goes in with its NUL, or not at all.
    const struct { unsigned int offset, capacity; bool written; } cases[] = {
        {0, 13, true}, {0, 12, false}, {10, 22, false}, {10, 23, true}, {30, 20, false}, {0, 0, false},
    };
    for (const auto& c : cases) {
        LoggedApdu apdu;
        std::string log(64, '#'), expected(64, '#');
        if (c.written) expected.replace(c.offset, 13, std::string("LoggedApdu\r\n", 13));
        unsigned int length = c.offset;
        apdu.printCmd(reinterpret_cast<unsigned char*>(&log[0]), &length, c.capacity);
        EXPECT_EQ(std::make_pair(length, log), std::make_pair(c.offset + (c.written ? 12 : 0), expected))
            << c.offset << "/" << c.capacity;
    }
    // Sending writes it only with a capacity and both log pointers; the talker gets the pointers either way.
    unsigned char log[64] = {};
    unsigned int length = 0;
    LoggedApdu apdu;
    ScriptedTalker talker;
    ASSERT_EQ(0, apdu.send(talker, log, &length));
    ASSERT_EQ(0, apdu.send(talker, nullptr, &length, sizeof log));
    EXPECT_EQ(std::make_pair(length, talker.logLength), std::make_pair(0u, &length));
    ASSERT_EQ(0, apdu.send(talker, log, &length, sizeof log));
    EXPECT_EQ(std::make_pair(length, talker.log), std::make_pair(12u, &log[0]));
}
// A handler for standard exceptions must never swallow a card failure.
static_assert(!std::is_base_of_v<std::exception, CNSLib::Error>);
using CNSLib::IFactory;
using I = CNSLib::CommandId;
// In a process where nothing has touched the factory, many threads released together all ask for it first.
void concurrentFirstUse()
{
    const int kThreads = 16;
    std::vector<IFactory*> seen(kThreads, nullptr);
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { pthread_barrier_wait(&start), seen[i] = IFactory::getInstance(); });
    for (std::thread& t : threads) t.join();
    pthread_barrier_destroy(&start);
    for (IFactory* f : seen)
        if (f == nullptr || f != seen[0] || dynamic_cast<Factory*>(f) == nullptr) std::exit(1);
    std::exit(IFactory::getInstance() == seen[0] ? 0 : 2);
}
// The refusals, by the class name each error carries.
const char *const Invalid = "InvalidParametersError", *const Missing = "MissingParametersError",
                  *const Failure = "FailureError";
std::string refusalOf(const Builder& build)
{
    try { build(*IFactory::getInstance()); } catch (const CNSLib::Error& e) { return e.message(); }
    return "not refused";
}
Bytes sentBy(const Builder& build)
{
    SmartPtr<CNSLib::IApdu> command = build(*IFactory::getInstance());
    ScriptedTalker talker;
    EXPECT_EQ(0, command->send(talker, nullptr, nullptr));
    return talker.requests.at(0);
}
#define CALL(call) #call, [](IFactory& f) { return f.call; }

TEST(FactoryDeathTest, ConcurrentFirstUseYieldsOneInstance)
{
    // "threadsafe" runs the body in a fresh copy of this program, where the factory is used for the first time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 5; ++round) EXPECT_EXIT(concurrentFirstUse(), ::testing::ExitedWithCode(0), "");
}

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
        EXPECT_EQ(c.expected, idsOf(CNSLib::findCommands(bytes.data(), static_cast<unsigned int>(bytes.size())))) << c.apdu;
    }
    EXPECT_EQ((std::set<I>{I::CNSCardSelectMF, I::CNSCardSelect}), idsOf(CNSLib::findCommands(0x00, 0xA4, 0x00, 0x00)));
    EXPECT_TRUE(CNSLib::findCommands(0x00, 0xFF, 0x00, 0x00).empty());
}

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
    for (const auto& c : cases) EXPECT_EQ(c.refusal, refusalOf(c.build)) << c.what;
}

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
        const Bytes request = sentBy(c.build), head = Hex(c.head);
        const Bytes start(request.begin(), request.begin() + std::min(request.size(), head.size()));
        EXPECT_EQ(std::make_pair(SpacedHex(start), request.size()), std::make_pair(SpacedHex(head), c.length)) << c.what;
    }
    // A length of 255 would read as the long-form marker: the long form takes over one early.
    const struct { int kind; unsigned int n; const char* part; } marks[] = {
        // 0: RSA key value: 8F, length of what follows (n + 1), 00, after 43 bytes of template.
        {0, 252, "8F FE FD 00"}, {0, 253, "8F FF 00 FF FE 00"}, {0, 254, "8F FF 01 00 FF 00"}, {0, 255, "8F FF 01 01 00 00"}, {0, 256, "8F FF 01 02 01 00"},
        // 1: key parts as the tag-93 part, 2: as the tag-90 part: E1 length, tag and part length.
        {1, 252, "E1 FE 93 FC"}, {1, 253, "E1 FF 00 FF 93 FD"}, {1, 254, "E1 FF 01 00 93 FE"},
        {1, 255, "E1 FF 01 03 93 FF 00 FF"}, {2, 254, "E1 FF 01 03 93 01 5A 90 FE"}, {2, 255, "E1 FF 01 06 93 01 5A 90 FF 00 FF"},
    };
    for (const auto& m : marks) {
        const unsigned int n = m.n;
        const Builder builders[] = {
            [n](IFactory& f) { return f.getCNSCardCreatePrivateRSAModKeyApdu(1, 0, P(big), n, P(sm24), P(ac)); },
            [n](IFactory& f) { return f.getCNSCardChangePrivateRSAModKey2Apdu(1, P(big), n, nullptr, 0, nullptr, 0, nullptr, 0); },
            [n](IFactory& f) { return f.getCNSCardChangePrivateRSAModKey2Apdu(1, P(big), 1, nullptr, 0, nullptr, 0, P(big), n); },
        };
        const Bytes request = sentBy(builders[m.kind]), part = Hex(m.part);
        const std::size_t at = m.kind == 0 ? 7 + 43 : 7;
        ASSERT_GT(request.size(), at + part.size());
        EXPECT_EQ(SpacedHex(part), SpacedHex(Bytes(request.begin() + at, request.begin() + at + part.size()))) << m.kind << "/" << n;
        // Each length covers exactly what follows it.
        const bool isLong = request[at + 1] == 0xFF;
        const std::size_t length = isLong ? static_cast<std::size_t>(request[at + 2] << 8 | request[at + 3]) : request[at + 1];
        EXPECT_EQ(request.size() - at - (isLong ? 4 : 2), length) << m.kind << "/" << n;
        EXPECT_EQ(request.size() - 7, static_cast<unsigned int>(request[5] << 8 | request[6]));
    }
}
unsigned int DecodeAll(WritableObject& object, const Bytes& wire, unsigned int count = 0)
{
    TLVBuffer buffer(wire.data(), wire.size());
    auto it = buffer.const_begin();
    return object.Decode(buffer, it, count);
}
template <typename T> Bytes Encoded(const T& object)
{
    TLVBuffer buffer;
    object.Encode(buffer);
    EXPECT_EQ(buffer.GetSize(), object.GetSizeInOctets());
    return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetSize());
}
// A constructed test tree: tag 8F { 96: dynamic 0..256, 89: fixed 3 }.
struct KeyLike : TLVDataObject {
    KeyLike() : TLVDataObject(Constructed), key(0, 256), curve(3) { SetTag(TLVTag(0x8F)), AddElements(); }
    void AddElements() override { AddElement(key, 0x96), AddElement(curve, 0x89); }
    TLVDynamicStringObject key;
    TLVFixedStringObject curve;
};
// A constructed 8F of four values of the given size, or of children added from outside.
struct Open : TLVDataObject {
    explicit Open(unsigned int each = 0) : TLVDataObject(Constructed)
    {
        SetTag(TLVTag(0x8F));
        for (int i = 0; each != 0 && i < 4; ++i) v[i].SetString(std::string(each, 'x')), AddElement(v[i], 0x81 + i);
    }
    void AddElements() override {}
    TLVDynamicStringObject v[4] = {{0, 20000}, {0, 20000}, {0, 20000}, {0, 20000}};
};
const unsigned char key[3] = {1, 2, 3}, name[2] = {0x41, 0x42};
// Refused with a TLVError itself, not one of its subclasses.
bool RefusedAsTLVError(const std::function<void()>& action)
{
    try { action(); } catch (const TLVError& e) { return typeid(e) == typeid(TLVError); }
    return false;
}

TEST(TLVCoding, LengthsAndTags)
{
    const struct { unsigned int length; const char* wire; } lengths[] = {
        {0, "00"}, {0x80, "80"}, {254, "FE"}, {255, "FF 00 FF"}, {256, "FF 01 00"}, {65535, "FF FF FF"},
    };
    for (const auto& row : lengths) {
        TLVLength decoded;
        const unsigned int consumed = DecodeAll(decoded, Hex(row.wire));
        EXPECT_EQ(std::make_tuple(Encoded(TLVLength(row.length)), consumed, decoded.GetLength()),
                  std::make_tuple(Hex(row.wire), unsigned(Hex(row.wire).size()), row.length)) << row.wire;
    }
    for (unsigned int length : {65536u, 0xFFFFFFFFu}) EXPECT_THROW(TLVLength{length}, TLVError);
    TLVLength length;
    EXPECT_THROW(DecodeAll(length, Hex("FF 01")), TLVBuffer::TLVBufferOutOfRangeError);
    // A tag's second octet is read only after five one-bits.
    const struct { const char* wire; unsigned int consumed, number; } tags[] = {
        {"9F 22", 2, 0x9F22}, {"8F 22", 1, 0x8F}, {"1F 01", 2, 0x1F01}, {"1E 01", 1, 0x1E}, {"FF 00", 2, 0xFF00},
    };
    for (const auto& row : tags) {
        TLVTag tag;
        const Bytes wire = Hex(row.wire);
        const unsigned int consumed = DecodeAll(tag, wire);
        EXPECT_EQ(std::make_tuple(consumed, tag.GetNumber(), Encoded(tag)),
                  std::make_tuple(row.consumed, row.number, Bytes(wire.begin(), wire.begin() + row.consumed))) << row.wire;
    }
    EXPECT_EQ(Encoded(TLVTag(static_cast<short>(0x9F22))), Hex("9F 22"));  // negative as a short
}

TEST(TLVCoding, ConstructedObjects)
{
    KeyLike tree;
    tree.key.SetString("\x01\x02\x03"), tree.curve.SetString("AB");
    EXPECT_EQ(Encoded(tree), Hex("8F 0A 96 03 01 02 03 89 03 41 42 20"));
    // AddElement keeps a tag's low sixteen bits; of two children of one tag both are encoded, the first decoded
    // into. A child only appended is encoded, not indexed; indexing a taken tag again keeps the first child.
    Open parent;
    TLVDynamicStringObject kids[4] = {{0, 4}, {0, 4}, {0, 4}, {0, 4}};
    for (int i = 0; i < 4; ++i) kids[i].SetString(std::string(1, static_cast<char>('A' + i)));
    parent.AddElement(kids[0], 0x1FF20), parent.AddElement(kids[1], 0x10081), parent.AddElement(kids[2], 0x81);
    kids[3].SetTag(TLVTag(0x82)), AppendToList(parent, kids[3]), InsertToMap(parent, kids[3], TLVTag(0x81));
    EXPECT_EQ(Encoded(parent), Hex("8F 0D FF 20 01 41 81 01 42 81 01 43 82 01 44"));
    EXPECT_EQ(DecodeAll(parent, Hex("8F 09 81 01 58 81 01 59 82 01 5A")), 11u);
    EXPECT_EQ(kids[1].GetString() + kids[2].GetString() + kids[3].GetString(), "YCD");
    // Lengths above sixteen bits are refused and nothing is written.
    EXPECT_EQ(Open(16000).GetSizeInOctets(), 4u + 4 * 16004u);
    Open tooBig(17000);
    TLVBuffer buffer;
    EXPECT_THROW(tooBig.Encode(buffer), TLVError);
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_THROW(tooBig.GetSizeInOctets(), TLVError);
    EXPECT_THROW(tooBig.GetLength(), TLVError);
    // Decoding overwrites the object's own tag and skips unknown children.
    KeyLike target;
    EXPECT_EQ(DecodeAll(target, Hex("A1 11 99 02 EE EE 96 03 01 02 03 5F 01 00 89 03 41 42 43")), 19u);
    EXPECT_EQ(std::make_pair(target.GetTag().GetNumber(), target.key.GetString() + target.curve.GetString()),
              std::make_pair(0xA1u, std::string("\x01\x02\x03" "ABC")));
    // A two-octet value takes two octets of a four-octet element; the rest is not read as the next child.
    KeyLike shortKey;
    shortKey.key.SetString("pq");
    EXPECT_EQ(DecodeAll(shortKey, Hex("8F 0B 96 04 01 02 03 04 89 03 41 42 43")), 13u);
    EXPECT_EQ(shortKey.key.GetString() + shortKey.curve.GetString(), "\x01\x02" "ABC");
    TLVFixedStringObject fixed(3);  // likewise a fixed value: the 77 after its element stays
    EXPECT_EQ(DecodeAll(fixed, Hex("89 05 41 42 43 44 45 77")), 7u);
    EXPECT_EQ(fixed.GetString(), "ABC");
}

TEST(TLVCoding, DecodeRefusals)
{
    // Children running past their parent: refused as a TLVError itself, the target left alone.
    for (const char* wire : {
             "8F 04 96 03 01 02 03 89 03 41 42 43",        // key ends past the parent
             "8F 06 96 03 01 02 03 89 03 41 42 43",        // next header alone past it
             "8F 07 96 03 01 02 03 89 03 41 42 43",        // curve value past it
             "8F 06 99 05 00 00 00 00 00 89 03 41 42 43",  // skipped child past it
             "8F 0A 96 03 01 02 03 89 02 41 42 43",        // fixed value longer than its element
             "8F 05 96 FF 01 00 00 89 03 41 42 43",        // long length past it
         }) {
        KeyLike target;
        target.curve.SetString("zzz");
        EXPECT_TRUE(RefusedAsTLVError([&] { DecodeAll(target, Hex(wire)); })) << wire;
        EXPECT_EQ(target.curve.GetString(), "zzz") << wire;
    }
    // Every truncation runs out of buffer.
    KeyLike source;
    source.key.SetString(std::string(256, 'k')), source.curve.SetString("AB");
    const Bytes wire = Encoded(source);
    ASSERT_EQ(wire.size(), 4u + 4u + 256u + 5u);
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
        KeyLike target;
        EXPECT_THROW(DecodeAll(target, Bytes(wire.begin(), wire.begin() + cut)), TLVBuffer::TLVBufferOutOfRangeError) << cut;
    }
    // A decoded value shorter than its minimum; one that may be empty becomes empty.
    const Bytes empty = Hex("84 00");
    TLVDynamicStringObject name(1, 32), data(0, 32);
    TLVDynamicStringValue value(2, 32);
    name.SetString("dev"), data.SetString("old"), value.SetString("val");
    EXPECT_THROW(DecodeAll(name, empty), TLVDynamicStringValue::IllegalSizeClass);
    EXPECT_EQ(DecodeAll(data, empty), 2u);
    EXPECT_THROW(DecodeAll(value, Hex("41"), 1), TLVDynamicStringValue::IllegalSizeClass);
    EXPECT_EQ(name.GetString() + data.GetString() + value.GetString(), "devval");
    TLVFixedStringObject fixed(3);
    EXPECT_THROW(DecodeAll(fixed, empty), TLVError);
}

// The forms no command's known answer shows (the command tests pin the rest).
TEST(Templates, KnownAnswers)
{
    const struct { std::function<Bytes()> encode; const char* wire; } rows[] = {
        {[] { return Encoded(TLVPrivateECCData(0xA1, nullptr, 0, 0xEC, 0x20)); }, "A1 07 96 00 89 03 EC EC 20"},
        {[] { return Encoded(TLVECCCurveFIDData(0xFF, 0x20)); }, "00 03 FF EC 20"},
        {[] { return Encoded(TLVBiometricKeyData(0x07, name, 2, key, 2, key, 3)); }, "EA 10 8A 01 07 84 02 41 42 81 02 01 02 82 03 01 02 03"},
        {[] { return Encoded(TLVECCCurveData(0x7C, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0)); }, "7C 0A 90 00 91 00 92 00 93 00 95 00"},
    };
    for (const auto& row : rows) EXPECT_EQ(SpacedHex(row.encode()), SpacedHex(Hex(row.wire)));
    // Every curve part at its maximum, in long-form lengths.
    const Bytes d1 = run(1, 256), d2 = run(2, 256), d3 = run(3, 256), d4 = run(4, 512), d5 = run(5, 257);
    const TLVECCCurveData curve(0x8F, Exact(d1).get(), 256, Exact(d2).get(), 256, Exact(d3).get(), 256,
                                Exact(d4).get(), 512, Exact(d5).get(), 257);
    EXPECT_EQ(Encoded(curve), Hex("8F FF 06 15 90 FF 01 00") + d1 + Hex("91 FF 01 00") + d2 + Hex("92 FF 01 00") + d3 +
                                  Hex("93 FF 02 00") + d4 + Hex("95 FF 01 01") + d5);
    // The children keep their own copies: the caller's buffer may change.
    unsigned char mutableKey[3] = {1, 2, 3};
    const TLVPrivateECCData ecc(0x8F, mutableKey, 3, 0, 1);
    mutableKey[0] = 0xEE;
    EXPECT_EQ(Encoded(ecc), Hex("8F 0A 96 03 01 02 03 89 03 00 EC 01"));
}

TEST(Templates, SizeClasses)
{
    // The largest count taken; one more, absurd counts and null octets with a count refused before any reading.
    using Build = std::function<void(const unsigned char*, unsigned int)>;
    const struct { Build build; unsigned int largest; } rows[] = {
        {[](const unsigned char* p, unsigned int c) { TLVPrivateECCData(0x8F, p, c, 0, 0); }, 256},
        {[](const unsigned char* p, unsigned int c) { TLVPublicECCData(0x8F, p, c, 0, 0); }, 512},
        {[](const unsigned char* p, unsigned int c) { TLVBiometricKeyData(1, p, c, nullptr, 0, nullptr, 0); }, 32},
        {[](const unsigned char* p, unsigned int c) { TLVEmptyBiometricKeyData(p, c, nullptr, 0); }, 32},
        {[](const unsigned char* p, unsigned int c) { TLVBiometricKeyData(1, name, 2, p, c, nullptr, 0); }, 10000},
        {[](const unsigned char* p, unsigned int c) { TLVBiometricKeyData(1, name, 2, nullptr, 0, p, c); }, 10000},
        {[](const unsigned char* p, unsigned int c) { TLVEmptyBiometricKeyData(name, 2, p, c); }, 10000},
        {[](const unsigned char* p, unsigned int c) { TLVECCCurveData(0x8F, p, c, 0, 0, 0, 0, 0, 0, 0, 0); }, 256},
        {[](const unsigned char* p, unsigned int c) { TLVECCCurveData(0x8F, 0, 0, p, c, 0, 0, 0, 0, 0, 0); }, 256},
        {[](const unsigned char* p, unsigned int c) { TLVECCCurveData(0x8F, 0, 0, 0, 0, p, c, 0, 0, 0, 0); }, 256},
        {[](const unsigned char* p, unsigned int c) { TLVECCCurveData(0x8F, 0, 0, 0, 0, 0, 0, p, c, 0, 0); }, 512},
        {[](const unsigned char* p, unsigned int c) { TLVECCCurveData(0x8F, 0, 0, 0, 0, 0, 0, 0, 0, p, c); }, 257},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto block = Exact(run(0x5A, rows[i].largest)), one = Exact(Bytes(1));
        EXPECT_NO_THROW(rows[i].build(block.get(), rows[i].largest)) << i;
        for (unsigned int refused : {rows[i].largest + 1, 0x80000000u, 0xFFFFFFFFu})
            EXPECT_THROW(rows[i].build(one.get(), refused), TLVDynamicStringValue::IllegalSizeClass) << i;
        EXPECT_TRUE(RefusedAsTLVError([&] { rows[i].build(nullptr, 1); })) << i;
    }
    // A device name must not be empty.
    for (int i : {2, 3}) EXPECT_THROW(rows[i].build(nullptr, 0), TLVDynamicStringValue::IllegalSizeClass) << i;
}
using namespace CNSLib;
Bytes Fci(const std::vector<Bytes>& elements)
{
    Bytes out = {0x6F, 0};
    for (const Bytes& e : elements) out = out + e;
    out[1] = static_cast<unsigned char>(out.size() - 2);
    return out;
}
// Parses the first length octets from an exactly-sized heap copy: a read past them is caught under ASan.
template <typename Record> Record Parse(const Bytes& response, std::size_t length = SIZE_MAX)
{
    length = std::min(length, response.size());
    return Record(Exact(Bytes(response.begin(), response.begin() + length)).get(), static_cast<unsigned int>(length));
}
template <typename Record> bool Unrecognized(const Bytes& response, std::size_t length = SIZE_MAX)
{
    const char* text = "";
    try { Parse<Record>(response, length); } catch (const char* thrown) { text = thrown; }
    return std::string(text) == "Unrecognized buffer";
}
// Field by field, padding too: every record zeroes itself whole before it parses.
template <typename Record> bool Same(const Record& a, const Record& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Every prefix: under two octets unrecognised, else the record of the elements inside it; answers the whole's record.
template <typename Record> Record CheckEveryPrefix(const std::vector<Bytes>& elements)
{
    const Bytes full = Fci(elements);
    for (std::size_t cut = 0; cut <= full.size(); ++cut) {
        std::vector<Bytes> whole;
        for (std::size_t end = 2, i = 0; i < elements.size() && end + elements[i].size() <= cut; ++i)
            end += elements[i].size(), whole.push_back(elements[i]);
        EXPECT_TRUE(cut < 2 ? Unrecognized<Record>(full, cut) : Same(Parse<Record>(full, cut), Parse<Record>(Fci(whole)))) << cut;
    }
    return Parse<Record>(full);
}
const Bytes kCb24 = Hex("CB 18 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17");
using U = std::vector<unsigned>;

TEST(SelectResponse, DfAndEfFields)
{
    // 85 keeps the larger, 87 overwrites; a name runs to its first zero, of the wrong size skipped; short A5 words 0.
    const struct { const char* fci; U fields; } rows[] = {  // total and free memory, name length, A5 words
        {"6F 10 87 08 00 01 00 00 00 00 80 00 85 04 00 10 00 20", {65536, 32768, 0, 0, 0, 0, 0}},
        {"6F 1C 85 04 00 10 00 20 85 04 00 08 00 40 87 08 00 00 00 01 00 00 00 02 85 04 00 03 00 01", {3, 2, 0, 0, 0, 0, 0}},
        {"6F 0C 85 04 00 10 00 20 85 04 00 08 00 40", {0x10, 0x40, 0, 0, 0, 0, 0}},
        {"6F 12 84 10 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50", {0, 0, 16, 0, 0, 0, 0}},
        {"6F 12 84 10 00 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50", {0, 0, 0, 0, 0, 0, 0}},
        {"6F 04 84 02 41 42", {0, 0, 0, 0, 0, 0, 0}},
        {"6F 18 84 10 41 42 43 00 00 00 00 00 00 00 00 00 00 00 00 00 84 04 58 59 5A 5B", {0, 0, 3, 0, 0, 0, 0}},
        {"6F 08 A5 06 00 01 00 02 00 03", {0, 0, 0, 1, 2, 3, 0}}, {"6F 0B A5 09 00 01 00 02 10 01 20 02 FF", {0, 0, 0, 1, 2, 0x1001, 0}},
        {"6F 07 A5 05 00 01 00 02 00", {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        const auto r = Parse<SelectDFResponseStruct>(Hex(row.fci));
        EXPECT_EQ(U({r.totalMemory, r.freeContigMemory, r.nameLength, r.a5Words[0], r.a5Words[1], r.a5Words[2], r.a5Words[3]}),
                  row.fields) << row.fci;
    }
    // Unknown tags and wrong lengths skipped; the walk stops at the template's end and at an element past it.
    const struct { const char* fci; U fields; } efRows[] = {  // fid, file size, SFI, descriptor and its third byte
        {"6F 03 88 01 00", {0, 0, 0, 0, 0}}, {"6F 03 88 01 05", {0, 0, 1, 0, 0}}, {"6F 05 82 03 01 02 03", {0, 0, 0, 1, 3}},
        {"6F 04 82 02 01 02", {0, 0, 0, 0, 0}}, {"6F 04 88 02 01 01", {0, 0, 0, 0, 0}},
        {"6F 12 99 03 01 02 03 80 03 00 10 00 83 02 3F 00 80 02 01 00", {0x3F00, 0x0100, 0, 0, 0}},
        {"6F 04 83 02 3F 00 80 02 01 00", {0x3F00, 0, 0, 0, 0}}, {"6F 06 83 02 3F 00 80 02 01 00", {0x3F00, 0, 0, 0, 0}},
        {"6F FF 83 02 3F 00 80 02 01 00", {0x3F00, 0x0100, 0, 0, 0}},  // a template longer than what was received
    };
    for (const auto& row : efRows) {
        const auto r = Parse<SelectEFResponseStruct>(Hex(row.fci));
        EXPECT_EQ(U({r.fid, r.fileSize, r.hasSfi, r.descriptor, r.descriptorByte3}), row.fields) << row.fci;
    }
    // The DF and EF length rules differ.
    const Bytes long86 = Hex("6F 0E 86 0C 01 02 03 04 05 06 07 08 09 0A 0B 0C");
    const auto df = Parse<SelectDFResponseStruct>(long86), dfCb = Parse<SelectDFResponseStruct>(Fci({kCb24}));
    const auto ef = Parse<SelectEFResponseStruct>(long86), efCb = Parse<SelectEFResponseStruct>(Fci({kCb24}));
    EXPECT_EQ(Bytes(df.securityAttributes, df.securityAttributes + 9), Hex("01 02 03 04 05 06 07 08 09"));
    EXPECT_EQ(Bytes(ef.securityAttributes, ef.securityAttributes + 9), Bytes(9, 0));
    EXPECT_EQ(Bytes(dfCb.cbData, dfCb.cbData + 16), Bytes(kCb24.begin() + 2, kCb24.begin() + 18));
    EXPECT_EQ(Bytes(efCb.cbData, efCb.cbData + 24), Bytes(kCb24.begin() + 2, kCb24.end()));
    const auto bso = Parse<SelectBSOResponseStruct>(Fci({Hex("84 28") + run('a', 40)}));
    EXPECT_EQ(std::make_pair(bso.nameLength, Bytes(bso.name, bso.name + 33)), std::make_pair(32u, run('a', 32) + Bytes(1, 0)));
    // A5 of 12 octets has no retry counters; of 13 is ignored.
    const auto a12 = Parse<SelectBSOResponseStruct>(Hex("6F 0E A5 0C 10 01 20 02 30 03 A1 A2 A3 A4 40 04"));
    EXPECT_EQ(U({a12.nextBsoId, a12.a5Word4, a12.retryLimit}), U({0x1001, 0x4004, 0}));
    EXPECT_EQ(Parse<SelectBSOResponseStruct>(Hex("6F 0F A5 0D 10 01 20 02 30 03 A1 A2 A3 A4 40 04 03")).nextBsoId, 0u);
}

TEST(SelectResponse, EveryPrefix)
{
    EXPECT_TRUE(Same(SelectDFResponseStruct(), Parse<SelectDFResponseStruct>(Hex("6F 00"))) &&
                Same(SelectEFResponseStruct(), Parse<SelectEFResponseStruct>(Hex("6F 00"))) &&
                Same(SelectBSOResponseStruct(), Parse<SelectBSOResponseStruct>(Hex("6F 00"))));
    for (const char* row : {"62 00", "6E 00", "00", "", "6F", "62 05 80 02 00 10 00"}) {
        const Bytes b = Hex(row);
        EXPECT_TRUE(Unrecognized<SelectDFResponseStruct>(b) && Unrecognized<SelectEFResponseStruct>(b) &&
                    Unrecognized<SelectBSOResponseStruct>(b)) << row;
    }
    EXPECT_THROW(SelectDFResponseStruct(nullptr, 10), const char*);
    const std::vector<Bytes> df = {
        Hex("83 02 3F 00"), Hex("82 01 38"), Hex("81 02 12 34"), Hex("84 10 41 42 43 44 45 46") + Bytes(10, 0),
        Hex("85 04 00 10 00 20"), Hex("87 08 00 01 00 00 00 00 80 00"), Hex("A5 08 00 01 00 02 10 01 20 02"),
        Hex("86 09 01 02 03 04 05 06 07 08 09"), Hex("CB 10") + run(0xC0, 16),
    };
    const auto d = CheckEveryPrefix<SelectDFResponseStruct>(df);
    EXPECT_EQ(U({d.fid, d.nameLength, d.totalMemory, d.a5Words[3], d.cbData[15]}), U({0x3F00, 6, 65536, 0x2002, 0xCF}));
    const std::vector<Bytes> ef = {
        Hex("80 02 01 F4"), Hex("82 03 01 41 05"), Hex("83 02 2F 02"), Hex("86 09 90 91 92 93 94 95 96 97 98"),
        Hex("88 01 02"), kCb24, Hex("A5 02 2F 03"),
    };
    const auto e = CheckEveryPrefix<SelectEFResponseStruct>(ef);
    EXPECT_EQ(U({e.fileSize, e.descriptorByte3, e.hasSfi, e.cbData[23], e.nextFid}), U({500, 5, 1, 0x17, 0x2F03}));
    const std::vector<Bytes> bso = {
        Hex("80 02 00 08"), Hex("83 02 10 81"), Hex("84 08 55 53 45 52 20 50 49 4E"), Hex("8B 03 0A 0B 0C"),
        Hex("86 09 90 91 92 93 94 95 96 97 98"), kCb24, Hex("A5 0E 10 82 00 02 00 03 A1 A2 A3 A4 00 04 05 02"),
    };
    const auto b = CheckEveryPrefix<SelectBSOResponseStruct>(bso);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.name), "USER PIN");
    EXPECT_EQ(U({b.value8B, b.nextBsoId, b.a5Bytes[3], b.retryLimit}), U({0x0A0B0C, 0x1082, 0xA4, 5}));
    // The longest template a one-octet length covers, filled with an unknown element.
    const std::vector<Bytes> longest = {Hex("83 02 10 81"), Hex("99 F9") + Bytes(249, 0xEE)};
    ASSERT_EQ(Fci(longest)[1], 0xFF);
    CheckEveryPrefix<SelectBSOResponseStruct>(longest);
}
const CardInfoMap* const kCardMaps[] = {&CardModelMap, &CardLabelMap, &CardManufMap};
// Two rows and some unknown types looked up answer as expected; each map holds just `rows` (a look-up adds none).
bool CardMapsAnswer(bool filled, std::size_t rows)
{
    bool ok = CardModelMap[CARD_TYPE_12] == (filled ? "Veltra CNS" : "") && CardManufMap[CARD_TYPE_1] == (filled ? "KAITEC" : "");
    for (int type : {0, 13, 256, -1})
        for (const CardInfoMap* map : kCardMaps)
            ok = ok && (*map)[static_cast<CARD_TYPE>(type)].empty() && !map->contains(static_cast<CARD_TYPE>(type));
    for (const CardInfoMap* map : kCardMaps) ok = ok && map->size() == rows;
    return ok;
}

// Empty in a fresh copy of this program; every initialisation gives the same rows, where they were.
TEST(CardMapsDeathTest, EmptyBeforeInitialisationAndTheSameRowsAfterEach)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto check = [] {
        bool ok = CardMapsAnswer(false, 0);
        InitCardInfoMaps();
        const std::string* model = &CardModelMap[CARD_TYPE_11];
        const std::size_t rows = CardModelMap.size();
        ok = ok && rows != 0 && CardMapsAnswer(true, rows);
        InitCardInfoMaps();
        return ok && CardMapsAnswer(true, rows) && model == &CardModelMap[CARD_TYPE_11];
    };
    EXPECT_EXIT(std::exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
}  // namespace
