// Arguments the functions refuse before anything reaches the card.
#include <gtest/gtest.h>

#include "tests/support/ScriptedTalker.h"
#include "cnslib/transport/CardCommands.h"

using namespace TestSupport;

namespace {

unsigned char gAc[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, gSm[24], gData[4096] = {0x31, 0x32, 0x33, 0x34, 0x35}, gOut[4096];
unsigned int gOutLen;

struct Case {
    const char* what;
    std::function<int(void* talker, unsigned short* sw)> call;
    const char* wire = nullptr;
};
#define CASE(what, expr, ...) \
    Case { what, [](void* t, unsigned short* sw) -> int { return expr; }, ##__VA_ARGS__ }

}  // namespace

// Every way to hand a function something it cannot use safely is answered
// 17 with nothing sent (not even the preparation), whatever the mode.
TEST(CardCommandArguments, UnusableArgumentsAre17WithNothingSent)
{
    const Case refusals[] = {
        CASE("null data with a length", CNSCardUpdateBinary(t, 0x0B, 0, 0, nullptr, 4, sw)),
        CASE("null key with a length", CNSCardCreateDESKey(t, 0x0B, 1, nullptr, 16, gSm, gAc, sw)),
        CASE("one-byte length of 256", QORCardGetChallenge(t, gOut, &(gOutLen = 256), sw)),
        CASE("body of 2101", CNSCardUpdateBinary(t, 0x0B, 0, 0, gData, 2101, sw)),
        CASE("authentication data of 2093",
             CNSCardInternalAuthenticate(t, 0x0B, 1, gData, 8, gData, 2093, gOut, &(gOutLen = 64), sw)),
        CASE("biometric name of 33", CNSCardCreateBiometricKey(t, 0x0B, 1, 2, gData, 33, gSm, gAc, sw)),
        CASE("DF name of 256", CNSCardCreateDF(t, 0x0B, 0x5000, 0, 1, gData, 256, gSm, gAc, sw)),
        CASE("FF filler of 2100", CNSCardCreatePrivateRSAModKey(t, 0x0B, 1, 2, nullptr, 2100, gSm, gAc, sw)),
    };
    for (const Case& r : refusals) {
        ScriptedTalker talker;
        talker.smOn = true;
        unsigned short sw = 0x1234;
        EXPECT_EQ(r.call(&talker, &sw), 17) << r.what;
        EXPECT_TRUE(talker.events.empty() && talker.smOn && sw == 0x1234) << r.what;
    }
    // Refusals of the command itself keep their codes; nothing is sent either.
    ScriptedTalker talker;
    unsigned short sw = 0x1234;
    unsigned int len = 32;
    EXPECT_EQ(CNSCardHashWithAlgorithm(&talker, 0, 1, nullptr, 20, gOut, &len, &sw), 22);  // the hash needs data
    EXPECT_EQ(CNSCardVerifyPIN(&talker, 0, 1, gData, 17, false, &sw), 1);  // a PIN longer than 16 bytes
    len = 65537;                                                            // an expected length above 65536
    EXPECT_EQ(CNSCardGetChallenge(&talker, 0, gOut, &len, &sw), 23);
    EXPECT_TRUE(talker.events.empty());
    EXPECT_EQ(sw, 0x1234);
}
