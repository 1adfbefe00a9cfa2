// Every exported card-command function against a recording talker: the bytes
// the card receives, the reply handed back, the code of each failure class;
// and against the simulated card, which must take each command for its class.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <new>
#include <set>

#include "cardcmd_Table.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/CommandTable.h"
#include "tests/support/CardKit.h"
#include "tests/support/ScriptedTalker.h"

using namespace cardcmd_test;
using namespace TestSupport;

namespace {

struct Outcome {
    int rc;
    unsigned short sw = 0x1234;  // untouched
    Bytes out;                   // the reply buffer, filled with EE beforehand
    unsigned int len;
};

Outcome Invoke(const CardCall& c, ScriptedTalker& talker, unsigned int room, unsigned char mode = 0)
{
    Outcome o;
    o.out.assign(room + 16, 0xEE);
    o.len = room;
    o.rc = c.call(&talker, mode, &o.sw, o.out.data(), &o.len);
    return o;
}

Outcome Invoke(const CardCall& c, const std::string& reply, unsigned int room)
{
    ScriptedTalker talker;
    talker.answer(reply);
    return Invoke(c, talker, room);
}

}  // namespace

TEST(CardCommandFrame, EveryFunction)
{
    std::set<std::string> names;
    for (const CardCall& c : AllCardCalls())
        EXPECT_TRUE(names.insert(c.name).second || c.name == "CNSCardReadRecord");
    EXPECT_EQ(names.size(), 85u);
    const std::pair<std::function<void()>, int> errors[] = {
        {[] { throw CNSLib::ReaderNotOpenError(); }, 9},
        {[] { throw CNSLib::NoStatusAvailableError(); }, 20},
        {[] { throw CNSLib::MissingParametersError(); }, 22},
        {[] { throw CNSLib::LeOutOfRangeError(); }, 23},
        {[] { throw CNSLib::SecureMessagingBufferTooSmallError(); }, 39},
        {[] { throw CNSLib::SecureMessagingError(); }, 38},  // a reply MAC that does not verify
        {[] { throw CNSLib::TransmitFailedError(); }, 1},  // not mapped here
        {[] { throw 7; }, 1},
    };
    for (const CardCall& c : AllCardCalls()) {
        SCOPED_TRACE(c.name + " [" + c.wire.substr(0, 8) + "]");
        const Bytes want = Hex(c.expectOut);
        // Plain mode (secure messaging left on is ended first): wire bytes, reply, nothing written past it.
        ScriptedTalker talker;
        talker.smOn = true;
        talker.answer(c.cardReply);
        Outcome o = Invoke(c, talker, c.room);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.sw, 0x9000);
        std::vector<std::string> expected = {"end", "tx " + Norm(c.wire)};
        if (!c.hasMode())
            expected.erase(expected.begin());
        EXPECT_EQ(talker.events, expected);
        if (c.reply != ReplyKind::None) {
            EXPECT_EQ(ToHex(o.out.data(), o.len + 1), ToHex(want) + "EE");
            // Exactly fitting is accepted; one byte short is 27 with what fits, the length left as it was.
            o = Invoke(c, c.cardReply, static_cast<unsigned int>(want.size()));
            EXPECT_EQ(ToHex(o.out.data(), o.len), ToHex(want));
            const unsigned int room = static_cast<unsigned int>(want.size() - 1);
            o = Invoke(c, c.cardReply, room);
            EXPECT_EQ(o.rc, 27);
            EXPECT_EQ(o.len, room);
            EXPECT_EQ(ToHex(o.out.data(), room + 1), ToHex(want.data(), room) + "EE");
            if (c.name != "CNSCardReadRecordNext" && c.wire.rfind("00B22000", 0) != 0) {  // these need a header
                EXPECT_EQ(Invoke(c, "9000", c.room).len, 0u);
            }
        }
        // A refusal comes back in the status word with no reply copied.
        o = Invoke(c, "6A82", c.room);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.sw, 0x6A82);
        EXPECT_EQ(o.len * 256 + o.out[0], (c.anyStatus ? 0u : c.room) * 256 + 0xEE);
        // No talker: 16 before anything else; no status word or reply room: 17, nothing sent.
        unsigned short sw = 0x1234;
        unsigned char out[8];
        unsigned int len = 8;
        EXPECT_EQ(c.call(nullptr, 0x0B, nullptr, nullptr, nullptr), 16);
        ScriptedTalker idle;
        EXPECT_EQ(c.call(&idle, 0x0B, nullptr, out, &len), 17);
        if (c.reply == ReplyKind::Required) {
            EXPECT_EQ(c.call(&idle, 0x0B, &sw, nullptr, &len), 17);
            EXPECT_EQ(c.call(&idle, 0x0B, &sw, out, nullptr), 17);
        }
        EXPECT_TRUE(idle.events.empty());
        EXPECT_EQ(sw, 0x1234);
        // A failed transmission is 18 (the status word as the preparation left it); no status word is 20.
        ScriptedTalker failing;
        failing.fail(0x80100016);
        o = Invoke(c, failing, c.room);
        EXPECT_EQ(o.rc, 18);
        EXPECT_EQ(o.sw, c.hasMode() ? 0x9000 : 0x1234);
        EXPECT_EQ(o.len, c.room);
        EXPECT_EQ(Invoke(c, "90", c.room).rc, 20);
        for (const auto& e : errors) {
            ScriptedTalker raising;
            raising.raise(e.first);
            EXPECT_EQ(Invoke(c, raising, c.room).rc, e.second);
        }
        if (c.hasMode()) {  // also when the talker's secure-messaging start throws
            ScriptedTalker sm;
            sm.raiseOnStart = [] { throw CNSLib::SecureMessagingError(); };
            EXPECT_EQ(Invoke(c, sm, c.room, 0x01).rc, 38);
            EXPECT_TRUE(sm.requests.empty());
        }
    }
}

// The simulated card takes the command of every function for the class the
// module built it as, headers that several classes share included; where the
// bytes are those of another class's command too, for that one.
TEST(CardRecognition, FactoryCommandsAreTakenForTheirClass)
{
    const std::map<std::string, std::string> builtAs = {{"CNSCardCreateRecordFile", "CNSCardCreateRecord"},
                                                        {"CNSCardExtAuthBiometricTicket", "CNSCardUseBiometricTicket"},
                                                        {"QORCardGetChallenge", "GetChallenge"}};
    const std::map<std::string, std::string> sameBytesAs = {
        {"CNSCardGetChallenge", "GetChallengeApdu"},
        {"CNSCardCreateDESSMKey", "CNSCardCreateSMKeyApdu"},
        {"CNSCardAppendTLVRecord", "CNSCardAppendRecordApdu"},
        {"CNSCardDeleteBiometricFinger", "CNSCardChangeBiometricKeyApdu"},
        {"CNSCardECCGetKeyData", "CNSCardRsaGetKeyDataApdu"}};  // 00 2A 8B 10: an RSA part read too
    auto lower = [](std::string s) {
        for (char& ch : s)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    for (const CardCall& c : AllCardCalls()) {
        SCOPED_TRACE(c.name);
        const std::string op = lower("get" + (builtAs.count(c.name) ? builtAs.at(c.name) : c.name));
        const CNSLib::CommandDescriptor* built = nullptr;
        for (std::size_t i = 0; i < CNSLib::commandCount(); ++i) {
            const std::string factory = lower(CNSLib::commandTable()[i].factoryOperation);
            built = factory == op || factory == op + "apdu" ? &CNSLib::commandTable()[i] : built;
        }
        ASSERT_NE(nullptr, built);
        TestSupport::CardKit k;
        unsigned short sw = 0;
        unsigned char out[300];
        unsigned int len = c.room;
        c.call(k.t(), 0, &sw, out, &len);
        EXPECT_EQ(sameBytesAs.count(c.name) ? sameBytesAs.at(c.name) : built->className, k.lastCommand());
        EXPECT_TRUE(sw != 0x6D00 && sw != 0x6E00 && sw != 0x6A86) << std::hex << sw;
    }
}
