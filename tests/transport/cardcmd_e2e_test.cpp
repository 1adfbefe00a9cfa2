// The card-command functions against the simulated card through its
// in-process talker: secure messaging prepared, wrapped, checked by the card
// and unwrapped again, for every mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cnslib/transport/CardCommands.h"

namespace {

using CardSim::Bytes;

class CardCommandEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "QOR Simulated Reader 00";
        talker.setReaderName(name);
        talker.open(2, 1, 1);
        Bytes keys = CardSim::Card::testSmKeys();
        talker.CNSSetSecureMessagingKeys(keys.data(), 16, 0, false);
        talker.CNSSetCnsCieMode(1);
        unsigned short sw = 0;
        ASSERT_EQ(CNSCardSelect(&talker, 0, 0x1000, nullptr, nullptr, &sw), 0);
        ASSERT_EQ(sw, 0x9000);
    }

    // The commands the card received since the last clear, by INS.
    std::vector<CardSim::LoggedCommand> log() const { return card.commandLog(); }

    CardSim::Card card;
    CardSim::InProcessTalker talker{card};
};

}  // namespace

TEST_F(CardCommandEndToEnd, EveryModeReadsAndWritesThroughSecureMessaging)
{
    for (unsigned mode = 0; mode <= 0x0F; ++mode) {
        SCOPED_TRACE(mode);
        const unsigned char m = static_cast<unsigned char>(mode);
        card.setSmEncryptReplies((mode & 0x04) != 0);
        card.clearCommandLog();
        unsigned short sw = 0;

        ASSERT_EQ(CNSCardSelect(&talker, m, 0x1000, nullptr, nullptr, &sw), 0);
        ASSERT_EQ(sw, 0x9000);

        unsigned char data[4] = {0xA0, 0xB1, static_cast<unsigned char>(mode), 0xD3};
        ASSERT_EQ(CNSCardUpdateBinary(&talker, m, 0, 4, data, 4, &sw), 0);
        ASSERT_EQ(sw, 0x9000);

        unsigned char out[64] = {};
        unsigned int len = sizeof out;
        // 16: an expected length the card can recover exactly from the one
        // enlarged for the cryptogram and the MAC.
        ASSERT_EQ(CNSCardReadBinary(&talker, m, 0, 16, out, &len, &sw), 0);
        ASSERT_EQ(sw, 0x9000);
        ASSERT_EQ(len, 16u);
        const unsigned char want[16] = {0, 1, 2, 3, 0xA0, 0xB1, static_cast<unsigned char>(mode), 0xD3,
                                        8, 9, 10, 11, 12, 13, 14, 15};
        EXPECT_EQ(0, std::memcmp(out, want, sizeof want));

        // Per command: the challenge fetched first, then the random given,
        // both in plain, then the command itself wrapped (plain for mode 0).
        std::vector<std::string> seen;
        for (const auto& c : log()) {
            char line[32];
            std::snprintf(line, sizeof line, "%02X%s", c.plain.at(1), c.secureMessaging ? " sm" : "");
            seen.push_back(line);
        }
        std::vector<std::string> expected;
        for (const char* ins : {"A4", "D6", "B0"}) {
            if (mode & 0x02)
                expected.push_back("84");
            if (mode & 0x08)
                expected.push_back("86");
            expected.push_back(std::string(ins) + (mode ? " sm" : ""));
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(CardCommandEndToEnd, ReplyInTheWrongFormIsReported)
{
    // Mode 0x04 expects an enciphered reply; a card answering in plain is
    // refused by the talker's unwrap.
    card.setSmEncryptReplies(false);
    unsigned short sw = 0;
    unsigned char out[16];
    unsigned int len = sizeof out;
    EXPECT_EQ(CNSCardReadBinary(&talker, 0x04, 0, 8, out, &len, &sw), 38);
    EXPECT_EQ(len, sizeof out);
}

TEST_F(CardCommandEndToEnd, CardRejectsAWrongMacAndTheFunctionReportsIt)
{
    card.setSmEncryptReplies(false);
    unsigned short sw = 0;
    // A reply whose MAC does not verify: the talker's unwrap fails.
    card.injectFault(CardSim::Fault::badReplyMac(0xB0));
    unsigned char out[16];
    unsigned int len = sizeof out;
    EXPECT_EQ(CNSCardReadBinary(&talker, 0x0B, 0, 4, out, &len, &sw), 38);
    EXPECT_EQ(len, sizeof out);

    // The next command prepares afresh and goes through.
    len = sizeof out;
    EXPECT_EQ(CNSCardReadBinary(&talker, 0x0B, 0, 4, out, &len, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(len, 4u);
}

TEST_F(CardCommandEndToEnd, PlainCommandAfterSecureOneGoesPlain)
{
    unsigned short sw = 0;
    unsigned char out[8];
    unsigned int len = sizeof out;
    card.setSmEncryptReplies(true);
    ASSERT_EQ(CNSCardReadBinary(&talker, 0x0F, 0, 8, out, &len, &sw), 0);
    EXPECT_EQ(len, 8u);
    card.clearCommandLog();
    len = sizeof out;
    ASSERT_EQ(CNSCardReadBinary(&talker, 0, 0, 4, out, &len, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    const auto entries = log();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].secureMessaging);
    EXPECT_EQ(talker.CNSGetSMMode(), 0);
}

TEST_F(CardCommandEndToEnd, ChallengeAndPinOnTheCard)
{
    unsigned char challenge[8] = {};
    unsigned int len = 8;
    unsigned short sw = 0;
    ASSERT_EQ(QORCardGetChallenge(&talker, challenge, &len, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(len, 8u);

    unsigned char wrong[5] = {'5', '4', '3', '2', '1'};
    unsigned char right[5] = {'1', '2', '3', '4', '5'};
    ASSERT_EQ(CNSCardVerifyPIN(&talker, 0x0B, 0x10, wrong, 5, true, &sw), 0);
    EXPECT_EQ(sw & 0xFFF0, 0x63C0);
    ASSERT_EQ(CNSCardVerifyPIN(&talker, 0x0B, 0x10, right, 5, true, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
}
