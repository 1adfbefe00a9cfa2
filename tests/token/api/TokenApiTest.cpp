// The transaction scope guard and session look-up by handle.
#include <gtest/gtest.h>

#include "tests/support/CodeOf.h"
#include "tests/support/Scopes.h"
#include "tests/support/TestSession.h"
#include "tests/support/TestToken.h"
#include "token/api/TokenTransaction.h"

namespace {

using TestSupport::Fail;
using TestSupport::TestSession;
using TestSupport::TestSlot;
using TestSupport::TestToken;

using TestSupport::CodeOf;

class TokenApiTest : public ::testing::Test {
protected:
    TestSupport::RegistryScope registry;  // first: made before the token, gone after it
    TestSlot slot;
    std::unique_ptr<TestToken> token = std::make_unique<TestToken>(slot);
};

struct GuardCase {
    const char* name;
    Fail fail;        // armed before the guard
    bool throwInside; // the guarded work fails
    bool endEarly;    // End() called on the way out
    CK_RV rv;
    unsigned ends;
};

// EndTransaction follows exactly the begins that returned: never after a
// failed begin, once on every other way out, and a failing end reaches the
// caller only when nothing failed before it.
TEST_F(TokenApiTest, TransactionGuardTable)
{
    const GuardCase cases[] = {
        {"plain", Fail::kCount, false, true, CKR_OK, 1},
        {"left by exception", Fail::kCount, true, false, CKR_FUNCTION_FAILED, 1},
        {"begin fails", Fail::BeginTransaction, false, true, CKR_DEVICE_ERROR, 0},
        {"end fails", Fail::EndTransaction, false, true, CKR_DEVICE_ERROR, 1},
        {"end fails after work failed", Fail::EndTransaction, true, false, CKR_FUNCTION_FAILED, 1},
        {"destructor ends", Fail::kCount, false, false, CKR_OK, 1},
    };
    for (const GuardCase& c : cases) {
        token = std::make_unique<TestToken>(slot);
        if (c.fail != Fail::kCount)
            token->FailNext(c.fail);
        const CK_RV rv = CodeOf([&] {
            CTokenTransaction transaction(*token, nullptr, true);
            if (c.throwInside)
                throw ckeFunctionFailed();
            if (c.endEarly)
                transaction.End();
        });
        EXPECT_EQ(c.rv, rv) << c.name;
        EXPECT_EQ(c.ends, token->EndCalls()) << c.name;
        EXPECT_EQ(0u, token->UnpairedEnds()) << c.name;
        EXPECT_EQ(0, token->OpenTransactions()) << c.name;
        EXPECT_TRUE(TestSupport::CanTakeWithin(*token, true, std::chrono::seconds(10))) << c.name;
    }
}

TEST_F(TokenApiTest, KeptTransactionStaysOpen)
{
    {
        CTokenTransaction transaction(*token, nullptr, true);
        transaction.Keep();
    }
    EXPECT_EQ(1, token->OpenTransactions());
    token->EndTransaction(nullptr, true);
    EXPECT_EQ(0, token->OpenTransactions());
}

TEST_F(TokenApiTest, SessionByHandle)
{
    TestSession* session = new TestSession;
    token->AddSession(session, CKF_SERIAL_SESSION);
    ISession* got = ISession::GetSession(session->GetHandle());
    EXPECT_EQ(session, got);
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, got->State());
    ISession::ReleaseSession(got);
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, CodeOf([&] { ISession::GetSession(session->GetHandle() + 1); }));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, CodeOf([] { ISession::GetSession(0); }));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, CodeOf([] { ISession::ReleaseSession(nullptr); }));
    // A handle of anything else is no session.
    class Plain : public CHandleObject {};
    CK_OBJECT_HANDLE object;
    {
        CExclusiveLocker hold(session->ObjectCollection());
        object = session->ObjectCollection().AddHandleElementNoLock(std::make_unique<Plain>());
    }
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, CodeOf([&] { ISession::GetSession(object); }));
    EXPECT_TRUE(TestSupport::CanTakeWithin(token->SessionCollection(), true, std::chrono::seconds(10)));
}

}  // namespace
