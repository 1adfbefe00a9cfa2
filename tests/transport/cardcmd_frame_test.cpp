// Every exported card-command function against a recording talker: the bytes
// the card receives, the reply handed back, and the return code of each
// failure class.
#include <gtest/gtest.h>

#include <new>
#include <set>
#include <stdexcept>

#include "cardcmd_FakeTalker.h"
#include "cardcmd_Table.h"

using namespace cardcmd_test;

namespace {

const unsigned short kUntouched = 0x1234;
const unsigned char kFill = 0xEE;

struct Outcome {
    int rc;
    unsigned short sw;
    Bytes out;
    unsigned int len;
};

// Calls with a reply buffer of `room` bytes (filled with kFill) and length
// `room`.
Outcome Invoke(const CardCall& c, FakeTalker& talker, unsigned char mode, unsigned int room)
{
    Outcome o;
    o.sw = kUntouched;
    o.out.assign(room + 16, kFill);
    o.len = room;
    o.rc = c.call(&talker, mode, &o.sw, o.out.data(), &o.len);
    return o;
}

Outcome Invoke(const CardCall& c, FakeTalker& talker)
{
    return Invoke(c, talker, 0, c.room);
}

std::string Label(const CardCall& c)
{
    return c.name + " [" + c.wire.substr(0, 8) + "]";
}

}  // namespace

TEST(CardCommandTable, CoversAllExportedFunctions)
{
    const auto& names = ExportedCardFunctionNames();
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), 85u);
    EXPECT_EQ(names.size(), 85u);
}

TEST(CardCommandFrame, WireBytesAndReplyInPlainMode)
{
    for (const CardCall& c : AllCardCalls()) {
        SCOPED_TRACE(Label(c));
        FakeTalker talker;
        talker.answer(c.cardReply);
        const Outcome o = Invoke(c, talker);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.sw, 0x9000);
        std::vector<std::string> expected;
        if (c.hasMode)
            expected.push_back("end");  // plain mode still ends what an earlier command left on
        expected.push_back("tx " + Norm(c.wire));
        EXPECT_EQ(talker.events, expected);
        EXPECT_FALSE(talker.smOn);
        if (c.reply != ReplyKind::None) {
            const Bytes want = Hex(c.expectOut);
            EXPECT_EQ(o.len, want.size());
            EXPECT_EQ(ToHex(o.out.data(), o.len), ToHex(want));
            // Nothing written past the data.
            EXPECT_EQ(o.out[want.size()], kFill);
        }
    }
}

TEST(CardCommandFrame, NullTalkerIs16BeforeAnythingElse)
{
    for (const CardCall& c : AllCardCalls()) {
        SCOPED_TRACE(Label(c));
        unsigned short sw = kUntouched;
        unsigned char out[8];
        unsigned int len = 8;
        EXPECT_EQ(c.call(nullptr, 0, &sw, out, &len), 16);
        EXPECT_EQ(c.call(nullptr, 0x0B, nullptr, nullptr, nullptr), 16);
        EXPECT_EQ(sw, kUntouched);
        EXPECT_EQ(len, 8u);
    }
}

TEST(CardCommandFrame, MissingStatusWordOrReplyIs17AndNothingHappens)
{
    for (const CardCall& c : AllCardCalls()) {
        SCOPED_TRACE(Label(c));
        FakeTalker talker;
        unsigned char out[8];
        unsigned int len = 8;
        EXPECT_EQ(c.call(&talker, 0x0B, nullptr, out, &len), 17);
        unsigned short sw = kUntouched;
        if (c.reply == ReplyKind::Required) {
            EXPECT_EQ(c.call(&talker, 0x0B, &sw, nullptr, &len), 17);
            EXPECT_EQ(c.call(&talker, 0x0B, &sw, out, nullptr), 17);
        }
        EXPECT_TRUE(talker.events.empty()) << talker.events.front();
        EXPECT_EQ(sw, kUntouched);
    }
}

TEST(CardCommandFrame, FailedTransmissionIs18)
{
    for (const CardCall& c : AllCardCalls()) {
        SCOPED_TRACE(Label(c));
        FakeTalker talker;
        talker.fail(0x80100016);
        const Outcome o = Invoke(c, talker);
        EXPECT_EQ(o.rc, 18);
        // The status word holds what the preparation wrote; the functions
        // without preparation leave it alone.
        EXPECT_EQ(o.sw, c.hasMode ? 0x9000 : kUntouched);
        EXPECT_EQ(o.len, c.room);
        EXPECT_EQ(o.out[0], kFill);
    }
}

TEST(CardCommandFrame, ReplyWithoutStatusWordIs20)
{
    for (const CardCall& c : AllCardCalls()) {
        SCOPED_TRACE(Label(c));
        FakeTalker talker;
        talker.answer("90");
        EXPECT_EQ(Invoke(c, talker).rc, 20);
    }
}

TEST(CardCommandFrame, EachErrorClassHasItsCode)
{
    struct Case {
        const char* what;
        std::function<void()> raise;
        int code;
    };
    const Case cases[] = {
        {"ReaderNotOpen", [] { throw CNSLib::ReaderNotOpenError(); }, 9},
        {"InvalidParameters", [] { throw CNSLib::InvalidParametersError(); }, 17},
        {"NoStatusAvailable", [] { throw CNSLib::NoStatusAvailableError(); }, 20},
        {"MissingParameters", [] { throw CNSLib::MissingParametersError(); }, 22},
        {"LeOutOfRange", [] { throw CNSLib::LeOutOfRangeError(); }, 23},
        {"KeyIDOutOfRange", [] { throw CNSLib::KeyIDOutOfRangeError(); }, 24},
        {"SecureMessaging", [] { throw CNSLib::SecureMessagingError(); }, 38},
        {"SecureMessagingBufferTooSmall", [] { throw CNSLib::SecureMessagingBufferTooSmallError(); }, 39},
        // Classes the card-command functions do not map, and foreign throws.
        {"TransmitFailed", [] { throw CNSLib::TransmitFailedError(); }, 1},
        {"ReaderDisconnected", [] { throw CNSLib::ReaderDisconnectedError(); }, 1},
        {"Failure", [] { throw CNSLib::FailureError(); }, 1},
        {"Transaction", [] { throw CNSLib::TransactionError(); }, 1},
        {"ScardServiceIsDown", [] { throw CNSLib::ScardServiceIsDownError(); }, 1},
        {"bad_alloc", [] { throw std::bad_alloc(); }, 1},
        {"runtime_error", [] { throw std::runtime_error("x"); }, 1},
        {"int", [] { throw 7; }, 1},
    };
    for (const CardCall& c : AllCardCalls()) {
        for (const Case& k : cases) {
            SCOPED_TRACE(Label(c) + " " + k.what);
            FakeTalker talker;
            talker.raise(k.raise);
            const Outcome o = Invoke(c, talker);
            EXPECT_EQ(o.rc, k.code);
            EXPECT_EQ(o.len, c.room);
        }
    }
}

TEST(CardCommandFrame, RefusalIsReturnedInTheStatusWordWithNoReplyCopied)
{
    for (const CardCall& c : AllCardCalls()) {
        SCOPED_TRACE(Label(c));
        FakeTalker talker;
        talker.answer("6A82");
        const Outcome o = Invoke(c, talker);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.sw, 0x6A82);
        if (c.anyStatus) {
            EXPECT_EQ(o.len, 0u);  // copied whatever the status: there was nothing
        } else {
            EXPECT_EQ(o.len, c.room);
        }
        EXPECT_EQ(o.out[0], kFill);
    }
}

TEST(CardCommandFrame, ReplyThatExactlyFitsIsAccepted)
{
    for (const CardCall& c : AllCardCalls()) {
        if (c.reply == ReplyKind::None)
            continue;
        SCOPED_TRACE(Label(c));
        const Bytes want = Hex(c.expectOut);
        FakeTalker talker;
        talker.answer(c.cardReply);
        const Outcome o = Invoke(c, talker, 0, static_cast<unsigned int>(want.size()));
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.len, want.size());
        EXPECT_EQ(ToHex(o.out.data(), o.len), ToHex(want));
    }
}

TEST(CardCommandFrame, ReplyOneByteTooLongIs27WithTheBytesThatFit)
{
    for (const CardCall& c : AllCardCalls()) {
        if (c.reply == ReplyKind::None)
            continue;
        SCOPED_TRACE(Label(c));
        const Bytes want = Hex(c.expectOut);
        const unsigned int room = static_cast<unsigned int>(want.size() - 1);
        FakeTalker talker;
        talker.answer(c.cardReply);
        const Outcome o = Invoke(c, talker, 0, room);
        EXPECT_EQ(o.rc, 27);
        EXPECT_EQ(o.sw, 0x9000);
        EXPECT_EQ(o.len, room);  // the caller's length is left as it was
        EXPECT_EQ(ToHex(o.out.data(), room), ToHex(want.data(), room));
        EXPECT_EQ(o.out[room], kFill);
    }
}

TEST(CardCommandFrame, ReplyOfStatusWordAloneGivesLengthZero)
{
    for (const CardCall& c : AllCardCalls()) {
        if (c.reply == ReplyKind::None)
            continue;
        // The record readers need a header; they have their own tests.
        if (c.name == "CNSCardReadRecordNext" || c.wire.rfind("00B22000", 0) == 0)
            continue;
        SCOPED_TRACE(Label(c));
        FakeTalker talker;
        talker.answer("9000");
        const Outcome o = Invoke(c, talker);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.len, 0u);
    }
}

// The card-command functions hand every exception to their codes, also when
// it comes from the talker's secure-messaging calls.
TEST(CardCommandFrame, SecureMessagingStartFailureIsMapped)
{
    for (const CardCall& c : AllCardCalls()) {
        if (!c.hasMode)
            continue;
        SCOPED_TRACE(Label(c));
        FakeTalker talker;
        talker.raiseOnStart = [] { throw CNSLib::SecureMessagingError(); };
        unsigned short sw = kUntouched;
        unsigned char out[256];
        unsigned int len = c.room;
        EXPECT_EQ(c.call(&talker, 0x01, &sw, out, &len), 38);
        EXPECT_TRUE(talker.transmitted().empty());
    }
}
