// The host random given to the card before a command whose reply carries a
// MAC: from the kernel generator, unaffected by the process's rand() state,
// fresh for every command, never a zero byte.
#include <gtest/gtest.h>

#include <set>

#include "tests/support/ScriptedTalker.h"
#include "cnslib/transport/CardCommands.h"

using namespace TestSupport;

TEST(CardCommandSecureMessaging, HostRandomIsFreshAndNonZero)
{
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        std::srand(1);  // what a time-seeded rand() would give two calls in one second
        ScriptedTalker talker;
        unsigned short sw = 0;
        ASSERT_EQ(CNSCardSelectMF(&talker, 0x08, &sw), 0);
        ASSERT_EQ(talker.events.size(), 5u);  // end, GIVE RANDOM, random, start, SELECT
        const std::string random = talker.events[1].substr(17);  // GIVE RANDOM, and the same to the talker
        EXPECT_EQ(talker.events[1] + talker.events[2], "tx 80860000000008" + random + "random " + random);
        for (unsigned char b : Hex(random))
            EXPECT_NE(b, 0) << random;
        seen.insert(random);
    }
    EXPECT_EQ(seen.size(), 16u);
}
