// The command object: Le and Lc coding, sending, status word and response
// data, PIN padding, log lines and the counted handle.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cnslib/apdu/Apdu.h"
#include "cnslib/apdu/CNSErrors.h"
#include "tests/apdu/apdu_fake_talker.h"

using namespace apdutest;

namespace {

// What a command sends, through the fake talker.
Bytes sent(Apdu& apdu)
{
    FakeTalker talker;
    EXPECT_EQ(0, apdu.send(talker, nullptr, nullptr));
    EXPECT_EQ(1u, talker.requests.size());
    return talker.requests.empty() ? Bytes() : talker.requests.back();
}

// An Apdu with a log line of its own, as every command class has.
class LoggedApdu : public Apdu {
public:
    LoggedApdu() : Apdu(0x00, 0xB0, 0x00, 0x00) {}
    void printCmd(unsigned char* log, unsigned int* logLen, unsigned int logCapacity) override
    {
        appendLogLine("LoggedApdu\r\n", log, logLen, logCapacity);
    }
};

}  // namespace

TEST(ApduBytes, ByteFunctionsSplitAWord)
{
    EXPECT_EQ(0x3F, HiByte(0x3F00));
    EXPECT_EQ(0x00, LoByte(0x3F00));
    EXPECT_EQ(0xFF, HiByte(0xFF01));
    EXPECT_EQ(0x01, LoByte(0xFF01));
}

TEST(ApduBytes, LeCoding)
{
    struct Case {
        bool withData;
        unsigned int le;
        const char* expected;
    } cases[] = {
        {false, 256, "00 B0 00 00 00 01 00"},
        {false, 0, "00 B0 00 00 00 00 00"},
        {false, 65536, "00 B0 00 00 00 00 00"},
        {false, 1, "00 B0 00 00 00 00 01"},
        {false, 65535, "00 B0 00 00 00 FF FF"},
        // After data the Le follows the data, with no second marker.
        {true, 256, "00 B0 00 00 00 00 02 AA BB 01 00"},
        {true, 65536, "00 B0 00 00 00 00 02 AA BB 00 00"},
    };
    for (const Case& c : cases) {
        Apdu apdu(0x00, 0xB0, 0x00, 0x00);
        if (c.withData) {
            const unsigned char data[] = {0xAA, 0xBB};
            apdu.setOutData(data, 2);
        }
        apdu.setLe(c.le);
        EXPECT_EQ(std::string(c.expected), SpacedHex(sent(apdu))) << c.le;
    }
}

TEST(ApduBytes, LeAboveTheLargestIsRefused)
{
    for (unsigned int le : {65537u, 0x20000u, 0xFFFFFFFFu}) {
        Apdu apdu(0x00, 0x84, 0x00, 0x00);
        EXPECT_THROW(apdu.setLe(le), CNSLib::LeOutOfRangeError) << le;
        EXPECT_EQ("00 84 00 00", SpacedHex(sent(apdu)));
    }
}

TEST(ApduBytes, DataFieldCarriesAnExtendedLc)
{
    Apdu apdu(0x00, 0xD6, 0x00, 0x00);
    const Bytes data = run(0, 300);
    apdu.setOutData(data.data(), 300);
    EXPECT_EQ(Hex("00 D6 00 00 00 01 2C") + data, sent(apdu));

    Apdu empty(0x80, 0x86, 0x00, 0x00);
    empty.setOutData(nullptr, 0);
    EXPECT_EQ("80 86 00 00 00 00 00", SpacedHex(sent(empty)));
}

TEST(ApduBytes, DataFieldLimits)
{
    Bytes data(65536, 0x5A);
    Apdu largest(0x00, 0xE2, 0x00, 0x00);
    largest.setOutData(data.data(), 65535);
    EXPECT_EQ(65535u + 7u, sent(largest).size());

    Apdu tooLarge(0x00, 0xE2, 0x00, 0x00);
    EXPECT_THROW(tooLarge.setOutData(data.data(), 65536), CNSLib::InvalidParametersError);
    Apdu nullData(0x00, 0xE2, 0x00, 0x00);
    EXPECT_THROW(nullData.setOutData(nullptr, 4), CNSLib::InvalidParametersError);
    EXPECT_EQ("00 E2 00 00", SpacedHex(sent(nullData)));
}

TEST(ApduSend, NeedResponseAddsLeWhenSent)
{
    Apdu headerOnly(0x00, 0xCA, 0x01, 0x81);
    headerOnly.setNeedResponse();
    EXPECT_EQ("00 CA 01 81 00 00 00", SpacedHex(sent(headerOnly)));

    Apdu withData(0x00, 0x2A, 0x9E, 0x9A);
    const unsigned char data[] = {0x01, 0x02};
    withData.setOutData(data, 2);
    withData.setNeedResponse();
    EXPECT_EQ("00 2A 9E 9A 00 00 02 01 02 00 00", SpacedHex(sent(withData)));
}

TEST(ApduSend, ResendingSendsTheSameBytes)
{
    struct Case {
        bool withData;
        const char* expected;
    } cases[] = {{false, "00 CA 01 81 00 00 00"}, {true, "00 2A 9E 9A 00 00 01 07 00 00"}};
    for (const Case& c : cases) {
        Apdu apdu(0x00, c.withData ? 0x2A : 0xCA, c.withData ? 0x9E : 0x01,
                  c.withData ? 0x9A : 0x81);
        if (c.withData) {
            const unsigned char data[] = {0x07};
            apdu.setOutData(data, 1);
        }
        apdu.setNeedResponse();
        FakeTalker talker;
        talker.result = 0x80100016;  // a failed first try
        EXPECT_EQ(0x80100016, apdu.send(talker, nullptr, nullptr));
        talker.result = 0;
        EXPECT_EQ(0, apdu.send(talker, nullptr, nullptr));
        EXPECT_EQ(0, apdu.send(talker, nullptr, nullptr));
        ASSERT_EQ(3u, talker.requests.size());
        for (const Bytes& request : talker.requests)
            EXPECT_EQ(std::string(c.expected), SpacedHex(request));
    }
}

TEST(ApduSend, RequestLongerThanTheTalkerAllowsIsNotSent)
{
    struct Case {
        unsigned int dataLength;
        bool needResponse;
        unsigned int maxRequest;
        bool refused;
    } cases[] = {
        {143, false, 150, false},                           // exactly the maximum
        {144, false, 150, true},  {141, true, 150, false},  // the Le bytes reach the maximum
        {143, true, 150, true},  // exactly the maximum before the Le bytes
        {0, true, 6, true},      // header, marker and Le: 7 bytes
        {0, true, 7, false},
    };
    for (const Case& c : cases) {
        Apdu apdu(0x00, 0xD6, 0x00, 0x00);
        if (c.dataLength) {
            const Bytes data(c.dataLength, 0x11);
            apdu.setOutData(data.data(), c.dataLength);
        }
        if (c.needResponse) apdu.setNeedResponse();
        FakeTalker talker;
        talker.maxRequest = c.maxRequest;
        if (c.refused) {
            EXPECT_THROW(apdu.send(talker, nullptr, nullptr), CNSLib::TransmitFailedError);
            EXPECT_TRUE(talker.requests.empty());
            EXPECT_THROW(apdu.status(), CNSLib::NoStatusAvailableError);
            // Nothing was folded in: a talker with room sends the whole.
            FakeTalker roomy;
            EXPECT_EQ(0, apdu.send(roomy, nullptr, nullptr));
            EXPECT_EQ(c.dataLength ? 7 + c.dataLength + (c.needResponse ? 2 : 0)
                                   : (c.needResponse ? 7u : 4u),
                      roomy.requests.at(0).size());
        } else {
            EXPECT_EQ(0, apdu.send(talker, nullptr, nullptr));
            EXPECT_EQ(1u, talker.requests.size());
        }
    }
}

TEST(ApduSend, ReplyRoomIsTheTalkersMaximum)
{
    Apdu apdu(0x00, 0xB0, 0x00, 0x00);
    FakeTalker talker;
    talker.maxReply = 258;
    apdu.send(talker, nullptr, nullptr);
    EXPECT_EQ(258u, talker.replyRoom);
}

TEST(ApduSend, StatusAndResponseData)
{
    struct Case {
        const char* reply;
        bool hasStatus;
        unsigned short status;
        const char* data;  // nullptr: no range
    } cases[] = {
        {"90 00", true, 0x9000, nullptr}, {"6A 82", true, 0x6A82, nullptr},
        {"41 90 00", true, 0x9000, "41"}, {"01 02 03 62 83", true, 0x6283, "01 02 03"},
        {"90", false, 0, nullptr},        {"", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        Apdu apdu(0x00, 0xB0, 0x00, 0x00);
        FakeTalker talker;
        talker.reply = Hex(c.reply);
        ASSERT_EQ(0, apdu.send(talker, nullptr, nullptr));
        if (c.hasStatus)
            EXPECT_EQ(c.status, apdu.status()) << c.reply;
        else
            EXPECT_THROW(apdu.status(), CNSLib::NoStatusAvailableError) << c.reply;
        if (c.data == nullptr) {
            EXPECT_EQ(nullptr, apdu.begin()) << c.reply;
            EXPECT_EQ(nullptr, apdu.end()) << c.reply;
        } else {
            ASSERT_NE(nullptr, apdu.begin());
            EXPECT_EQ(std::string(c.data), SpacedHex(Bytes(apdu.begin(), apdu.end())));
        }
    }
}

TEST(ApduSend, StatusBeforeAnySendIsUnavailable)
{
    Apdu apdu(0x00, 0xB0, 0x00, 0x00);
    EXPECT_THROW(apdu.status(), CNSLib::NoStatusAvailableError);
    EXPECT_EQ(nullptr, apdu.begin());
}

TEST(ApduSend, FailedTransmitKeepsThePreviousReply)
{
    Apdu apdu(0x00, 0xB0, 0x00, 0x00);
    FakeTalker talker;
    talker.reply = Hex("11 22 90 00");
    ASSERT_EQ(0, apdu.send(talker, nullptr, nullptr));
    talker.result = 0x80100069;
    talker.reply = Hex("6A 82");
    EXPECT_EQ(0x80100069, apdu.send(talker, nullptr, nullptr));
    EXPECT_EQ(0x9000, apdu.status());
    EXPECT_EQ("11 22", SpacedHex(Bytes(apdu.begin(), apdu.end())));

    Apdu never(0x00, 0xB0, 0x00, 0x00);
    EXPECT_EQ(0x80100069, never.send(talker, nullptr, nullptr));
    EXPECT_THROW(never.status(), CNSLib::NoStatusAvailableError);
}

TEST(ApduSend, TalkerErrorsPassThrough)
{
    Apdu apdu(0x00, 0xB0, 0x00, 0x00);
    FakeTalker talker;
    talker.onTransmit = [] { throw CNSLib::ReaderDisconnectedError(); };
    EXPECT_THROW(apdu.send(talker, nullptr, nullptr), CNSLib::ReaderDisconnectedError);
    EXPECT_THROW(apdu.status(), CNSLib::NoStatusAvailableError);
}

TEST(ApduSend, ReplyLongerThanItsRoomIsRefused)
{
    Apdu apdu(0x00, 0xB0, 0x00, 0x00);
    FakeTalker talker;
    talker.maxReply = 200;
    talker.reportedReplyLength = 201;
    EXPECT_THROW(apdu.send(talker, nullptr, nullptr), CNSLib::TransmitFailedError);
    EXPECT_THROW(apdu.status(), CNSLib::NoStatusAvailableError);

    talker.reportedReplyLength = 200;
    talker.reply = Bytes(198, 0x33) + Hex("90 00");
    EXPECT_EQ(0, apdu.send(talker, nullptr, nullptr));
    EXPECT_EQ(198, apdu.end() - apdu.begin());
}

TEST(ApduCopy, CopyAndAssignmentTakeCommandReplyAndFlag)
{
    Apdu original(0x00, 0xCA, 0x01, 0x81);
    original.setNeedResponse();
    Apdu copy(original);
    EXPECT_EQ("00 CA 01 81 00 00 00", SpacedHex(sent(copy)));

    FakeTalker talker;
    talker.reply = Hex("AB 90 00");
    Apdu answered(0x00, 0xB0, 0x00, 0x00);
    answered.send(talker, nullptr, nullptr);
    Apdu target(0x80, 0xEA, 0x00, 0x00);
    target = answered;
    EXPECT_EQ(0x9000, target.status());
    EXPECT_EQ("AB", SpacedHex(Bytes(target.begin(), target.end())));
    EXPECT_EQ("00 B0 00 00", SpacedHex(sent(target)));

    Apdu& self = target;
    target = self;
    EXPECT_EQ("00 B0 00 00", SpacedHex(sent(target)));
}

TEST(ApduCopy, ClearEmptiesEverything)
{
    Apdu apdu(0x00, 0xCA, 0x01, 0x81);
    apdu.setNeedResponse();
    FakeTalker talker;
    apdu.send(talker, nullptr, nullptr);
    apdu.clear();
    EXPECT_THROW(apdu.status(), CNSLib::NoStatusAvailableError);
    EXPECT_EQ(nullptr, apdu.begin());
}

TEST(ApduPinPadding, Cases)
{
    struct Case {
        const char* pin;
        bool pad;
        unsigned int room;
        const char* expected;  // nullptr: FailureError
    } cases[] = {
        {"31 32 33 34", true, 16, "31 32 33 34 FF FF FF FF"},
        {"31 32 33 34 35 36 37", true, 16, "31 32 33 34 35 36 37 FF"},
        {"31 32 33 34 35 36 37 38", true, 16, "31 32 33 34 35 36 37 38"},
        {"30 31 32 33 34 35 36 37 38 39", true, 16, "30 31 32 33 34 35 36 37 38 39"},
        {"31 32 33 34", false, 16, "31 32 33 34"},
        {"", true, 16, ""},
        {"", false, 0, ""},
        {"31 32 33 34", true, 8, "31 32 33 34 FF FF FF FF"},
        {"31 32 33 34", true, 7, nullptr},
        {"31 32 33 34", false, 4, "31 32 33 34"},
        {"31 32 33 34", false, 3, nullptr},
        {"00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10", true, 16, nullptr},
    };
    for (const Case& c : cases) {
        const Bytes pin = Hex(c.pin);
        unsigned char out[20];
        std::memset(out, 0xEE, sizeof out);
        unsigned int length = c.room;
        if (c.expected == nullptr) {
            EXPECT_THROW(Apdu::PinPadding(out, length, pin.data(),
                                          static_cast<unsigned int>(pin.size()), c.pad),
                         CNSLib::FailureError)
                << c.pin;
            EXPECT_EQ(c.room, length);
            EXPECT_EQ(0xEE, out[0]);
            continue;
        }
        Apdu::PinPadding(out, length, pin.data(), static_cast<unsigned int>(pin.size()), c.pad);
        EXPECT_EQ(std::string(c.expected), SpacedHex(Bytes(out, out + length))) << c.pin;
        EXPECT_EQ(0xEE, out[length]);
    }
}

TEST(ApduPinPadding, NullPinWithALengthIsRefused)
{
    unsigned char out[16];
    unsigned int length = sizeof out;
    EXPECT_THROW(Apdu::PinPadding(out, length, nullptr, 4, true), CNSLib::InvalidParametersError);
    length = sizeof out;
    Apdu::PinPadding(out, length, nullptr, 0, true);
    EXPECT_EQ(0u, length);
}

TEST(ApduLog, LineGoesAtTheGivenOffsetWithinTheCapacity)
{
    LoggedApdu apdu;
    unsigned char log[64];
    std::memset(log, '#', sizeof log);
    unsigned int length = 10;
    apdu.printCmd(log, &length, sizeof log);
    EXPECT_EQ(10u + 12u, length);
    EXPECT_EQ(0, std::memcmp(log + 10, "LoggedApdu\r\n", 13));  // with its NUL
    EXPECT_EQ('#', log[9]);
    EXPECT_EQ('#', log[23]);
}

TEST(ApduLog, LineThatDoesNotFitIsNotWritten)
{
    struct Case {
        unsigned int offset;
        unsigned int capacity;
        bool written;
    } cases[] = {
        {0, 13, true},                                     // the line and its NUL exactly
        {0, 12, false},                                    // no room for the NUL
        {10, 22, false}, {10, 23, true}, {30, 20, false},  // already past the capacity
        {0, 0, false},
    };
    for (const Case& c : cases) {
        LoggedApdu apdu;
        unsigned char log[64];
        std::memset(log, '#', sizeof log);
        unsigned int length = c.offset;
        apdu.printCmd(log, &length, c.capacity);
        if (c.written) {
            EXPECT_EQ(c.offset + 12, length);
        } else {
            EXPECT_EQ(c.offset, length);
            for (unsigned char b : log) EXPECT_EQ('#', b);
        }
    }
}

TEST(ApduLog, SendWritesTheLineOnlyWithACapacity)
{
    unsigned char log[64];
    std::memset(log, '#', sizeof log);
    unsigned int length = 0;
    LoggedApdu apdu;
    FakeTalker talker;

    // Without a capacity the line is not written; the talker still gets the
    // pointers.
    ASSERT_EQ(0, apdu.send(talker, log, &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ('#', log[0]);
    EXPECT_EQ(log, talker.logs.back());
    EXPECT_EQ(&length, talker.logLengths.back());

    ASSERT_EQ(0, apdu.send(talker, log, &length, sizeof log));
    EXPECT_EQ(12u, length);
    EXPECT_EQ(0, std::memcmp(log, "LoggedApdu\r\n", 13));

    length = 60;
    ASSERT_EQ(0, apdu.send(talker, log, &length, sizeof log));
    EXPECT_EQ(60u, length);

    // With one log pointer missing nothing is written.
    length = 0;
    ASSERT_EQ(0, apdu.send(talker, nullptr, &length, sizeof log));
    EXPECT_EQ(0u, length);
}

// ---- the counted handle ------------------------------------------------------

namespace {

// Counts deletions.
class CountedApdu : public Apdu {
public:
    explicit CountedApdu(int* deletions) : Apdu(0, 0, 0, 0), m_deletions(deletions) {}
    ~CountedApdu() override { ++*m_deletions; }

private:
    int* m_deletions;
};

}  // namespace

TEST(ApduHandle, LastHandleDeletesOnce)
{
    int deletions = 0;
    {
        SmartPtr<CNSLib::IApdu> handle(new CountedApdu(&deletions));
        EXPECT_NE(nullptr, handle.GetPtr());
        EXPECT_EQ(handle.GetPtr(), handle.operator->());
    }
    EXPECT_EQ(1, deletions);
}

TEST(ApduHandle, ReassigningTheSameCounterKeepsTheObject)
{
    int deletions = 0;
    {
        SmartPtr<CNSLib::IApdu> handle(new CountedApdu(&deletions));
        CNSLib::IApdu* object = handle.GetPtr();
        SmartPtr<CNSLib::IApdu>& alias = handle;
        handle = alias;  // the counter already held
        EXPECT_EQ(0, deletions);
        EXPECT_EQ(object, handle.GetPtr());
    }
    EXPECT_EQ(1, deletions);
}

TEST(ApduHandle, CopiesShareOneObject)
{
    int deletions = 0;
    SmartPtr<CNSLib::IApdu>* first = new SmartPtr<CNSLib::IApdu>(new CountedApdu(&deletions));
    SmartPtr<CNSLib::IApdu> second(*first);
    SmartPtr<CNSLib::IApdu> third;
    third = second;
    EXPECT_EQ(first->GetPtr(), third.GetPtr());
    delete first;
    EXPECT_EQ(0, deletions);
    second.__Assign(static_cast<void*>(nullptr));
    EXPECT_EQ(0, deletions);
    EXPECT_EQ(nullptr, second.GetPtr());
    third = SmartPtr<CNSLib::IApdu>();
    EXPECT_EQ(1, deletions);
}

TEST(ApduHandle, TakingANewObjectReleasesTheOld)
{
    int deletions = 0;
    SmartPtr<CNSLib::IApdu> handle(new CountedApdu(&deletions));
    handle.__Assign(static_cast<void*>(static_cast<CNSLib::IApdu*>(new CountedApdu(&deletions))));
    EXPECT_EQ(1, deletions);
    handle.__Assign(static_cast<IRefCount<CNSLib::IApdu>*>(nullptr));
    EXPECT_EQ(2, deletions);
}

TEST(ApduHandle, EmptyHandle)
{
    SmartPtr<CNSLib::IApdu> empty;
    EXPECT_EQ(nullptr, empty.GetPtr());
    EXPECT_EQ(nullptr, empty.operator->());
    SmartPtr<CNSLib::IApdu> fromNull(nullptr);
    EXPECT_EQ(nullptr, fromNull.GetPtr());
}

TEST(ApduHandle, DetachedCounterLeavesTheObjectAlive)
{
    int deletions = 0;
    CountedApdu* object = new CountedApdu(&deletions);
    auto* counter = new SmartPtr<CNSLib::IApdu>::__RefCounter(object);
    counter->__IncRefCount();
    EXPECT_EQ(object, counter->GetPtr());
    counter->__DetachPtr();
    EXPECT_EQ(nullptr, counter->GetPtr());
    counter->__DecRefCount();  // deletes the counter alone
    EXPECT_EQ(0, deletions);
    delete object;
    EXPECT_EQ(1, deletions);
}
