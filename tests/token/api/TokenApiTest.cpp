// The transaction scope guard and session look-up by handle.
#include <gtest/gtest.h>

#include "tests/support/CodeOf.h"
#include "tests/support/Scopes.h"
#include "tests/support/TestToken.h"
#include "token/api/TokenTransaction.h"

namespace {

using TestSupport::CodeOf;
using TestSupport::Fail;
using TestSupport::TestSlot;
using TestSupport::TestToken;

class TokenApiTest : public ::testing::Test {
protected:
    TestSupport::RegistryScope registry;  // first: made before the token, gone after it
    TestSlot slot;
    std::unique_ptr<TestToken> token = std::make_unique<TestToken>(slot);
};

// Armed before the guard; the guarded work fails; End() called on the way out; Keep() leaves it open.
struct GuardCase { const char* name; Fail fail; bool throwInside, endEarly, keep; CK_RV rv; unsigned ends; };

// An end for each begin that returned, and a failing end reported only when nothing failed before it.
TEST_F(TokenApiTest, TransactionGuardTable)
{
    const GuardCase cases[] = {
        {"plain", Fail::kCount, false, true, false, CKR_OK, 1},
        {"left by exception", Fail::kCount, true, false, false, CKR_FUNCTION_FAILED, 1},
        {"begin fails", Fail::BeginTransaction, false, true, false, CKR_DEVICE_ERROR, 0},
        {"end fails", Fail::EndTransaction, false, true, false, CKR_DEVICE_ERROR, 1},
        {"end fails after work failed", Fail::EndTransaction, true, false, false, CKR_FUNCTION_FAILED, 1},
        {"destructor ends", Fail::kCount, false, false, false, CKR_OK, 1},
        {"kept", Fail::kCount, false, false, true, CKR_OK, 0},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        token = std::make_unique<TestToken>(slot);
        token->FailNext(c.fail);
        EXPECT_EQ(c.rv, CodeOf([&] {
                      CTokenTransaction transaction(*token, nullptr, true);
                      if (c.throwInside) throw ckeFunctionFailed();
                      if (c.endEarly) transaction.End();
                      if (c.keep) transaction.Keep();
                  }));
        EXPECT_EQ(c.ends, token->EndCalls());
        EXPECT_EQ(0u, token->UnpairedEnds());
        EXPECT_EQ(c.keep ? 1 : 0, token->OpenTransactions());
        if (c.keep) token->EndTransaction(nullptr, true);
        EXPECT_TRUE(TestSupport::CanTakeWithin(*token, true, std::chrono::seconds(10)));
    }
    // Session look-up by handle runs under every session call of the frame tests; the null release they miss.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, CodeOf([] { ISession::ReleaseSession(nullptr); }));
}

}  // namespace
