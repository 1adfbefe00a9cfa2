// Token transactions: a card transaction ended once and only when it began,
// the token lock free after every failure, the card's login cleared at the end.
#include <future>

#include "objects/ObjectClasses.h"
#include "tests/support/RowName.h"
#include "tests/support/TimeLimit.h"
#include "tests/support/TokenDouble.h"

namespace TestSupport {
namespace {

using namespace std::chrono_literals;

constexpr unsigned short kKnownFid = 0x0641;

// Whether another thread can take the token lock at once.
bool LockFree(TokenDouble& token)
{
    return CanTakeWithin(token, true, 2000ms);
}

// A public data object whose file is on the card.
struct KnownObject {
    explicit KnownObject(TokenKit& kit) : object(true, kit.token.get())
    {
        kit.PutFile(IObjectId::ScopePublic, kKnownFid, Bytes(16, 0));
        object.SetTokenId(*new BaseObjectId(kKnownFid, IObjectId::ScopePublic, ""));
        object.SetTokenType(IFileSystem::DataObject);
    }
    CDataPKCSObject object;
};

struct BeginFailure {
    const char* name;
    TokenFault fault;
    CK_RV code;
    bool withObject;
    bool present;
    int cardBegins;  // card transactions that opened
};

class BeginFailures : public ::testing::TestWithParam<BeginFailure> {};

TEST_P(BeginFailures, EndsOnlyWhatBeganAndFreesTheLock)
{
    const BeginFailure c = GetParam();
    TokenKit kit;
    TokenDouble& token = *kit.token;
    KnownObject known(kit);
    kit.LoggedInAs(IToken::kLoginUser);
    token.FailNext(c.fault, c.code);
    EXPECT_EQ(c.code, Rv([&] { token.BeginTransaction(c.withObject ? &known.object : nullptr, c.present, true); }));
    EXPECT_EQ(c.cardBegins, token.calls.cardBegins);
    EXPECT_EQ(token.calls.cardBegins, token.calls.cardEnds);  // once, and never one that did not begin
    EXPECT_EQ(0, token.CardTransactionsOpen());
    EXPECT_EQ(0, token.OpenCardTransactions());
    EXPECT_TRUE(LockFree(token));
    // The token stays usable: a full transaction afterwards pairs.
    EXPECT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(nullptr, false, true); }));
    EXPECT_EQ(CKR_OK, Rv([&] { token.EndTransaction(nullptr, false); }));
    EXPECT_TRUE(LockFree(token));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BeginFailures,
    ::testing::Values(
        BeginFailure{"CardTransactionCannotBegin", TokenFault::BeginBeforeCard, CKR_DEVICE_ERROR, false, true, 0},
        BeginFailure{"CardTransactionCannotBeginNoCredentials", TokenFault::BeginBeforeCard, CKR_DEVICE_ERROR, false,
                     false, 0},
        BeginFailure{"LoginLifetimeOverAfterItBegan", TokenFault::BeginAfterCard, 0x8000000F, false, true, 1},
        BeginFailure{"ExpiredPinAfterItBegan", TokenFault::BeginAfterCard, CKR_PIN_EXPIRED, false, true, 1},
        BeginFailure{"OtherFailureAfterItBeganNoCredentials", TokenFault::BeginAfterCard, CKR_DEVICE_ERROR, false,
                     false, 1},
        BeginFailure{"ObjectMarkCannotBeWritten", TokenFault::SetValidity, CKR_DEVICE_ERROR, true, true, 1},
        BeginFailure{"ObjectMarkCannotBeWrittenNoCredentials", TokenFault::SetValidity, CKR_OBJECT_HANDLE_INVALID,
                     true, false, 1}),
    RowName());

TEST(BeginTransaction, AnObjectWithoutIdIsRefusedWithNothingLeftOpen)
{
    TokenKit kit;
    CDataPKCSObject unknown(true, kit.token.get());
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Rv([&] { kit.token->BeginTransaction(&unknown, true, true); }));
    EXPECT_EQ(kit.token->calls.cardBegins, kit.token->calls.cardEnds);
    EXPECT_TRUE(LockFree(*kit.token));
}

struct EndFailure {
    const char* name;
    TokenFault fault;
    bool withObject;
};

class EndFailures : public ::testing::TestWithParam<EndFailure> {};

TEST_P(EndFailures, LockFreeAndCardTransactionEnded)
{
    const EndFailure c = GetParam();
    TokenKit kit;
    TokenDouble& token = *kit.token;
    KnownObject known(kit);
    kit.LoggedInAs(IToken::kLoginUser);
    IPKCSObject* object = c.withObject ? &known.object : nullptr;
    ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(object, true, true); }));
    token.FailNext(c.fault);
    EXPECT_EQ(CKR_DEVICE_ERROR, Rv([&] { token.EndTransaction(object, true); }));
    EXPECT_EQ(1, token.calls.cardEnds);
    EXPECT_EQ(0, token.OpenCardTransactions());
    EXPECT_TRUE(LockFree(token));
}

INSTANTIATE_TEST_SUITE_P(Table, EndFailures,
                         ::testing::Values(EndFailure{"CardTransactionEndFails", TokenFault::EndToken, false},
                                           EndFailure{"ObjectMarkCannotBeCleared", TokenFault::SetValidity, true},
                                           EndFailure{"EndFailsAfterTheObjectMark", TokenFault::EndToken, true}),
                         RowName());

TEST(Transactions, ObjectMarkedOnTheCardWhileChangingAndClearedAfter)
{
    TokenKit kit;
    KnownObject known(kit);
    kit.LoggedInAs(IToken::kLoginUser);
    ASSERT_EQ(CKR_OK, Rv([&] { kit.token->BeginTransaction(&known.object, true, true); }));
    EXPECT_EQ(1, kit.FileContent(IObjectId::ScopePublic, kKnownFid)[0]);
    ASSERT_EQ(CKR_OK, Rv([&] { kit.token->EndTransaction(&known.object, true); }));
    EXPECT_EQ(0, kit.FileContent(IObjectId::ScopePublic, kKnownFid)[0]);
    EXPECT_EQ((Bytes{1, 0}), kit.token->calls.validityWrites);
}

// The holder may take the token lock again; another thread waits for the
// transaction; every card transaction begun is ended with the reader.
TEST(Transactions, HeldByOneThreadNestedAndPaired)
{
    TokenKit kit;
    TokenDouble& token = *kit.token;
    EXPECT_TRUE(FinishesWithin(5000ms, [&token] {
        token.BeginTransaction(nullptr, false, true);
        token.BeginTransaction(nullptr, false, true);
        token.EndTransaction(nullptr, false);
        token.EndTransaction(nullptr, false);
    }));
    EXPECT_EQ(0, token.OpenCardTransactions());
    ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(nullptr, false, true); }));
    std::atomic<bool> taken{false};
    auto other = std::async(std::launch::async, [&token, &taken] {
        CLocker hold(token);
        taken = true;
    });
    EXPECT_EQ(std::future_status::timeout, other.wait_for(100ms));
    EXPECT_FALSE(taken);
    ASSERT_EQ(CKR_OK, Rv([&] { token.EndTransaction(nullptr, false); }));
    EXPECT_EQ(std::future_status::ready, other.wait_for(5000ms));
    EXPECT_TRUE(taken);
    ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(nullptr, false, true); }));
    ASSERT_EQ(CKR_OK, Rv([&] { token.EndTransaction(nullptr, false); }));
    EXPECT_EQ(4, token.calls.cardBegins);  // the nested begin counts too
    EXPECT_EQ(4, token.calls.cardEnds);
}

TEST(AbortTransaction, EndsTheCardTransactionAndFreesTheLock)
{
    TokenKit kit;
    kit.LoggedInAs(IToken::kLoginUser);
    ASSERT_EQ(CKR_OK, Rv([&] { kit.token->BeginTransaction(nullptr, true, true); }));
    kit.card.clearCommandLog();
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->AbortTransaction(); }));
    EXPECT_EQ(1, kit.token->calls.aborts);
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
    EXPECT_EQ(0u, kit.TakeLog().clears);  // the PIN status is left alone
    EXPECT_TRUE(LockFree(*kit.token));
    // A failure is CKR_FUNCTION_FAILED and still frees the lock.
    ASSERT_EQ(CKR_OK, Rv([&] { kit.token->BeginTransaction(nullptr, true, true); }));
    kit.token->FailNext(TokenFault::AbortToken);
    EXPECT_EQ(CKR_FUNCTION_FAILED, Rv([&] { kit.token->AbortTransaction(); }));
    EXPECT_TRUE(LockFree(*kit.token));
}

// --- The card's login state at the end of a transaction ---------------------------

constexpr uint8_t kClearSecurityStatus = 0x28;

// The refused clear itself is CnsTransactions.TransportKeyClearedEvenWhenPinClearFails.
struct ClearCase {
    const char* name;
    unsigned long login;
    bool present;        // credentials presented when the transaction began
    bool clear;          // EndTransaction asked to clear the PIN status
    size_t clears;       // CLEAR SECURITY STATUS commands sent
    bool failTransport;  // clearing the transport key fails (ignored)
};

class EndClearsLogin : public ::testing::TestWithParam<ClearCase> {};

TEST_P(EndClearsLogin, PinStatusThenTransportKey)
{
    const ClearCase c = GetParam();
    TokenKit kit;
    TokenDouble& token = *kit.token;
    kit.LoggedInAs(c.login);
    ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(nullptr, c.present, true); }));
    kit.card.clearCommandLog();
    if (c.failTransport)
        token.FailNext(TokenFault::TransportKey);
    EXPECT_EQ(CKR_OK, Rv([&] { token.EndTransaction(nullptr, c.clear); }));
    EXPECT_EQ(c.clears, kit.Count(kClearSecurityStatus));
    EXPECT_EQ(1, token.calls.transportClears);
    if (c.clears == 1) {
        EXPECT_TRUE(kit.NothingVerified());
    }
    EXPECT_EQ(0, token.OpenCardTransactions());
    EXPECT_TRUE(LockFree(token));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndClearsLogin,
    ::testing::Values(ClearCase{"UserPresentedClear", IToken::kLoginUser, true, true, 1, false},
                      ClearCase{"UserPresentedNoClearAsked", IToken::kLoginUser, true, false, 0, false},
                      ClearCase{"UserNotPresented", IToken::kLoginUser, false, true, 0, false},
                      ClearCase{"NobodyLoggedIn", IToken::kLoginNobody, true, true, 0, false},
                      ClearCase{"SOPresentedClear", IToken::kLoginSO, true, true, 1, false},
                      ClearCase{"TransportKeyFailureIsIgnored", IToken::kLoginUser, true, true, 1, true}),
    RowName());

}  // namespace
}  // namespace TestSupport
