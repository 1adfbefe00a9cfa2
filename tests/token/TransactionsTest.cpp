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
constexpr TokenFault kBeforeCard = TokenFault::BeginBeforeCard, kAfterCard = TokenFault::BeginAfterCard;

// A token with a public data object whose file is on the card.
class Transactions : public ::testing::Test {
protected:
    Transactions() : known(true, kit.token.get())
    {
        kit.PutFile(IObjectId::ScopePublic, kKnownFid, Bytes(16, 0));
        known.SetTokenId(*new BaseObjectId(kKnownFid, IObjectId::ScopePublic, ""));
        known.SetTokenType(IFileSystem::DataObject);
    }
    // Whether another thread can take the token lock at once.
    bool LockFree() { return CanTakeWithin(token, true, 2000ms); }

    TokenKit kit;
    TokenDouble& token = *kit.token;
    CDataPKCSObject known;
};
using AbortTransaction = Transactions;

struct BeginFailure {
    const char* name;
    TokenFault fault;
    CK_RV code;
    bool withObject;
    bool present;
    int cardBegins;  // card transactions that opened
};

class BeginFailures : public Transactions, public ::testing::WithParamInterface<BeginFailure> {};

TEST_P(BeginFailures, EndsOnlyWhatBeganAndFreesTheLock)
{
    const BeginFailure c = GetParam();
    kit.LoggedInAs(IToken::kLoginUser);
    token.FailNext(c.fault, c.code);
    EXPECT_EQ(c.code, Rv([&] { token.BeginTransaction(c.withObject ? &known : nullptr, c.present, true); }));
    EXPECT_EQ(c.cardBegins, token.calls.cardBegins);
    EXPECT_EQ(token.calls.cardBegins, token.calls.cardEnds);  // once, and never one that did not begin
    EXPECT_EQ(0, token.CardTransactionsOpen());
    EXPECT_EQ(0, token.OpenCardTransactions());
    EXPECT_TRUE(LockFree());
    // The token stays usable: a full transaction afterwards pairs.
    EXPECT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(nullptr, false, true); }));
    EXPECT_EQ(CKR_OK, Rv([&] { token.EndTransaction(nullptr, false); }));
    EXPECT_TRUE(LockFree());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BeginFailures,
    ::testing::Values(
        BeginFailure{"CardTransactionCannotBegin", kBeforeCard, CKR_DEVICE_ERROR, false, true, 0},
        BeginFailure{"CardTransactionCannotBeginNoCredentials", kBeforeCard, CKR_DEVICE_ERROR, false, false, 0},
        BeginFailure{"LoginLifetimeOverAfterItBegan", kAfterCard, 0x8000000F, false, true, 1},
        BeginFailure{"ExpiredPinAfterItBegan", kAfterCard, CKR_PIN_EXPIRED, false, true, 1},
        BeginFailure{"OtherFailureAfterItBeganNoCredentials", kAfterCard, CKR_DEVICE_ERROR, false, false, 1},
        BeginFailure{"ObjectMarkCannotBeWritten", TokenFault::SetValidity, CKR_DEVICE_ERROR, true, true, 1},
        BeginFailure{"ObjectMarkCannotBeWrittenNoCredentials", TokenFault::SetValidity, CKR_OBJECT_HANDLE_INVALID,
                     true, false, 1}),
    RowName());

TEST_F(Transactions, AnObjectWithoutIdIsRefusedWithNothingLeftOpen)
{
    CDataPKCSObject unknown(true, kit.token.get());
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Rv([&] { token.BeginTransaction(&unknown, true, true); }));
    EXPECT_EQ(token.calls.cardBegins, token.calls.cardEnds);
    EXPECT_TRUE(LockFree());
}

struct EndFailure {
    const char* name;
    TokenFault fault;
    bool withObject;
};

class EndFailures : public Transactions, public ::testing::WithParamInterface<EndFailure> {};

TEST_P(EndFailures, LockFreeAndCardTransactionEnded)
{
    const EndFailure c = GetParam();
    kit.LoggedInAs(IToken::kLoginUser);
    IPKCSObject* object = c.withObject ? &known : nullptr;
    ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(object, true, true); }));
    token.FailNext(c.fault);
    EXPECT_EQ(CKR_DEVICE_ERROR, Rv([&] { token.EndTransaction(object, true); }));
    EXPECT_EQ(1, token.calls.cardEnds);
    EXPECT_EQ(0, token.OpenCardTransactions());
    EXPECT_TRUE(LockFree());
}

INSTANTIATE_TEST_SUITE_P(Table, EndFailures,
                         ::testing::Values(EndFailure{"CardTransactionEndFails", TokenFault::EndToken, false},
                                           EndFailure{"ObjectMarkCannotBeCleared", TokenFault::SetValidity, true},
                                           EndFailure{"EndFailsAfterTheObjectMark", TokenFault::EndToken, true}),
                         RowName());

TEST_F(Transactions, ObjectMarkedOnTheCardWhileChangingAndClearedAfter)
{
    kit.LoggedInAs(IToken::kLoginUser);
    ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(&known, true, true); }));
    EXPECT_EQ(1, kit.FileContent(IObjectId::ScopePublic, kKnownFid)[0]);
    ASSERT_EQ(CKR_OK, Rv([&] { token.EndTransaction(&known, true); }));
    EXPECT_EQ(0, kit.FileContent(IObjectId::ScopePublic, kKnownFid)[0]);
    EXPECT_EQ((Bytes{1, 0}), token.calls.validityWrites);
}

// The holder may take the token lock again; another thread waits for the
// transaction; every card transaction begun is ended with the reader.
TEST_F(Transactions, HeldByOneThreadNestedAndPaired)
{
    EXPECT_TRUE(FinishesWithin(5000ms, [this] {
        token.BeginTransaction(nullptr, false, true);
        token.BeginTransaction(nullptr, false, true);
        token.EndTransaction(nullptr, false);
        token.EndTransaction(nullptr, false);
    }));
    EXPECT_EQ(0, token.OpenCardTransactions());
    ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(nullptr, false, true); }));
    std::atomic<bool> taken{false};
    auto other = std::async(std::launch::async, [this, &taken] {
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

TEST_F(AbortTransaction, EndsTheCardTransactionAndFreesTheLock)
{
    kit.LoggedInAs(IToken::kLoginUser);
    ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(nullptr, true, true); }));
    kit.card.clearCommandLog();
    EXPECT_EQ(CKR_OK, Rv([&] { token.AbortTransaction(); }));
    EXPECT_EQ(1, token.calls.aborts);
    EXPECT_EQ(0, token.OpenCardTransactions());
    EXPECT_EQ(0u, kit.TakeLog().clears);  // the PIN status is left alone
    EXPECT_TRUE(LockFree());
    // A failure is CKR_FUNCTION_FAILED and still frees the lock.
    ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(nullptr, true, true); }));
    token.FailNext(TokenFault::AbortToken);
    EXPECT_EQ(CKR_FUNCTION_FAILED, Rv([&] { token.AbortTransaction(); }));
    EXPECT_TRUE(LockFree());
}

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

class EndClearsLogin : public Transactions, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(EndClearsLogin, PinStatusThenTransportKey)
{
    const ClearCase c = GetParam();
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
    EXPECT_TRUE(LockFree());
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
