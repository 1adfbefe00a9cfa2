// The access-condition, secure-messaging-condition and security-environment
// blocks are read whole by the commands that carry them: a null block is
// refused with 17 before anything is sent (not even the preparation), and
// the same call with both blocks present goes out, so the refusal is the
// block's alone.
#include <gtest/gtest.h>

#include "tests/support/ScriptedTalker.h"
#include "cnslib/transport/CardCommands.h"

using namespace TestSupport;

namespace {

unsigned char gKey[256] = {0x11, 0x22, 0x33}, gEntries[8] = {1, 2}, gJoiners[4] = {0};

struct Row {
    const char* function;
    // first and second block: SM conditions and access conditions, or the
    // security environment's 6- and 2-byte blocks
    std::function<int(void* t, unsigned short* sw, unsigned char* first, unsigned char* second)> call;
};
#define ROW(fn, ...) \
    Row { #fn, [](void* t, unsigned short* sw, unsigned char* a, unsigned char* b) -> int { return fn(__VA_ARGS__); } }

const Row kRows[] = {
    ROW(CNSCardCreateDESKey, t, 0x0B, 1, gKey, 16, a, b, sw),
    ROW(CNSCardCreateSMKey, t, 0x0B, 1, 2, gKey, 16, a, b, sw),
    ROW(CNSCardCreateDESSMKey, t, 0x0B, 1, 2, gKey, 16, a, b, sw),
    ROW(CNSCardCreateChalResDESKey, t, 0x0B, 1, 2, 3, gKey, 16, a, b, sw),
    ROW(CNSCardCreatePrivateRSAModKey, t, 0x0B, 1, 2, gKey, 128, a, b, sw),
    ROW(CNSCardCreatePrivateRSAExpKey, t, 0x0B, 1, 2, gKey, 128, a, b, sw),
    ROW(CNSCardCreatePublicRSAModKey, t, 0x0B, 1, 2, gKey, 128, a, b, sw),
    ROW(CNSCardCreatePublicRSAExpKey, t, 0x0B, 1, 2, gKey, 3, a, b, sw),
    ROW(CNSCardCreateECCCurveDataFile, t, 0x0B, 1, gKey, 32, gKey, 32, gKey, 32, gKey, 65, gKey, 32, a, b, sw),
    ROW(CNSCardCreatePrivateECCKey, t, 0x0B, 1, 2, 3, gKey, 32, 4, 5, a, b, sw),
    ROW(CNSCardCreatePublicECCKey, t, 0x0B, 1, 2, gKey, 65, 4, 5, a, b, sw),
    ROW(CNSCardCreatePIN, t, 0x0B, 0x10, 1, 2, gKey, 5, 3, true, a, b, sw),
    ROW(CNSCardCreateBiometricKey, t, 0x0B, 1, 2, gKey, 16, a, b, sw),
    ROW(CNSCardCreateSE, t, 0x0B, 1, a, b, sw),
    ROW(CNSCardManageAC, t, 0x0B, gKey, 2, a, b, sw),
    ROW(CNSCardManageACBSO, t, 0x0B, 1, 2, a, b, sw),
    ROW(CNSCardCreateLogicalObject, t, 0x0B, 1, gEntries, gJoiners, 2, a, b, sw),
    ROW(CNSCardCreateDF, t, 0x0B, 0x5000, 512, 1, gKey, 8, a, b, sw),
    ROW(CNSCardCreateBinaryEF, t, 0x0B, 0x5001, 64, 1, a, b, sw),
    ROW(CNSCardCreateRecordFile, t, 0x0B, 0x5002, 2, 64, 16, 1, a, b, sw),
};
#undef ROW

}  // namespace

TEST(CardCommandBlocks, NullBlockIs17WithNothingSent)
{
    unsigned char first[24] = {0xA1, 0xA2}, second[9] = {0xB1, 0xB2};
    for (const Row& row : kRows) {
        const struct {
            const char* which;
            unsigned char *a, *b;
        } nulls[] = {{"first", nullptr, second}, {"second", first, nullptr}, {"both", nullptr, nullptr}};
        for (const auto& n : nulls) {
            ScriptedTalker talker;
            talker.smOn = true;
            unsigned short sw = 0x1234;
            EXPECT_EQ(17, row.call(&talker, &sw, n.a, n.b)) << row.function << ", " << n.which << " block null";
            EXPECT_EQ(0u, talker.events.size()) << row.function << ", " << n.which << " block null";
            EXPECT_TRUE(talker.smOn) << row.function;  // secure messaging not even ended
            EXPECT_EQ(0x1234, sw) << row.function;
        }
        // Both present: prepared and sent (GET CHALLENGE, GIVE RANDOM, the command).
        ScriptedTalker talker;
        unsigned short sw = 0;
        EXPECT_EQ(0, row.call(&talker, &sw, first, second)) << row.function;
        EXPECT_EQ(3u, talker.requests.size()) << row.function;
    }
}
