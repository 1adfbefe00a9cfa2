// The card-command functions against the simulated card through its
// in-process talker: secure messaging prepared, wrapped, checked by the card
// and unwrapped again, for every mode, then plain again.
#include <gtest/gtest.h>

#include <string>

#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cnslib/transport/CardCommands.h"

TEST(CardCommandEndToEnd, EveryModeReadsAndWritesThroughSecureMessaging)
{
    CardSim::Card card;
    CardSim::InProcessTalker talker{card};
    char name[] = "QOR Simulated Reader 00";
    talker.setReaderName(name);
    talker.open(2, 1, 1);
    // The talker's wrapping alone: the same test keys on both sides.
    CardSim::Bytes keys = CardSim::Card::testSmKeys();
    card.loadSmKeys(keys, 16);
    talker.CNSSetSecureMessagingKeys(keys.data(), 16, 0, false);
    talker.CNSSetCnsCieMode(1);
    for (unsigned step = 0; step <= 0x10; ++step) {
        SCOPED_TRACE(step);
        const unsigned char mode = step & 0x0F;
        card.setSmEncryptReplies((mode & 0x04) != 0);
        card.clearCommandLog();
        unsigned short sw = 0;
        ASSERT_EQ(CNSCardSelect(&talker, mode, 0x1000, nullptr, nullptr, &sw), 0);
        ASSERT_EQ(sw, 0x9000);
        unsigned char data[4] = {0xA0, 0xB1, static_cast<unsigned char>(step), 0xD3}, out[64] = {};
        ASSERT_EQ(CNSCardUpdateBinary(&talker, mode, 0, 4, data, 4, &sw), 0);
        ASSERT_EQ(sw, 0x9000);
        unsigned int len = sizeof out;
        // 16: an expected length the card can recover exactly from the one
        // enlarged for the cryptogram and the MAC.
        ASSERT_EQ(CNSCardReadBinary(&talker, mode, 0, 16, out, &len, &sw), 0);
        ASSERT_EQ(sw, 0x9000);
        const unsigned char want[16] = {0, 1, 2, 3, 0xA0, 0xB1, static_cast<unsigned char>(step), 0xD3,
                                        8, 9, 10, 11, 12, 13, 14, 15};
        EXPECT_EQ(std::vector<unsigned char>(want, want + 16), std::vector<unsigned char>(out, out + len));
        EXPECT_EQ(talker.CNSGetSMMode(), mode);
        // Per command: the challenge fetched, then the random given, both in
        // plain, then the command itself wrapped (plain for mode 0).
        std::string seen, expected;
        for (const auto& c : card.commandLog())
            seen += std::to_string(c.plain.at(1)) + (c.secureMessaging ? "sm " : " ");
        for (const char* ins : {"164 ", "214 ", "176 "})  // A4, D6, B0; 84 = 132, 86 = 134
            expected += std::string(mode & 0x02 ? "132 " : "") + (mode & 0x08 ? "134 " : "") +
                        (mode ? std::string(ins).substr(0, 3) + "sm " : ins);
        EXPECT_EQ(seen, expected);
    }
}
