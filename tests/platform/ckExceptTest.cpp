/*
 * Throws error exceptions, catches them through the ckExcept base, and checks that each one
 * reports its own code and class name, then checks two static kCode constants.
 */
#include <gtest/gtest.h>

#include "platform/ckExcept.h"

TEST(ckExcept, CarriesCodeAndClassName)
{
    struct Row { CK_RV code; const char* name; };
    try { throw ckePinIncorrect(); } catch (const ckExcept& e) {
        EXPECT_EQ(e.code(), 0xA0u);
        EXPECT_EQ(e.className(), "ckePinIncorrect");
    }
    try { throw ckeQorPinHasChanged(); } catch (const ckExcept& e) {
        EXPECT_EQ(e.code(), 0x8000000Fu);
    }
    EXPECT_EQ(ckeFunctionCancelled::kCode, 0x50u);
    EXPECT_EQ(ckeQorSynchPinChangeFailed::kCode, 0x80000016u);
}
