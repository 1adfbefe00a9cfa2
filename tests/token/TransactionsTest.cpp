// Token transactions: a card transaction ended once and only if begun, the lock free after every failure.
#include <future>

#include "objects/ObjectClasses.h"
#include "tests/support/RowName.h"
#include "tests/support/TimeLimit.h"
#include "tests/support/TokenDouble.h"

namespace TestSupport {
namespace {

using namespace std::chrono_literals;

// File id shared by the fixture's 16-byte zero file and by the id given to known, so known always
// names a file that exists on the card; the Validity test rewrites this same file.
constexpr unsigned short kKnownFid = 0x0641;
// Short names for three fault points: before the card transaction begins, after it has begun, and
// while writing the object's validity mark.
constexpr TokenFault kBeforeCard = TokenFault::BeginBeforeCard, kAfterCard = TokenFault::BeginAfterCard,
                     kMark = TokenFault::SetValidity;

// A token with a public data object whose file is on the card.
class Transactions : public ::testing::Test {
protected:
    // Puts the zero file first and then gives known a public id for that file, so a transaction on
    // known has a first byte to mark.
    Transactions() : known(true, kit.token.get())
    {
        kit.PutFile(IObjectId::ScopePublic, kKnownFid, Bytes(16, 0));
        known.SetTokenId(*new BaseObjectId(kKnownFid, IObjectId::ScopePublic, ""));
        known.SetTokenType(IFileSystem::DataObject);
    }
    // A failed step that leaves the token lock held shows up here as a false after the 2 second
    // wait, instead of as a hang.
    bool LockFree() { return CanTakeWithin(token, true, 2000ms); }

    TokenKit kit;
    // This reference and known's initializer both read kit.token, so kit must stay declared before
    // them, since members are built in declaration order.
    TokenDouble& token = *kit.token;
    CDataPKCSObject known;
};
using AbortTransaction = Transactions;
using Validity = Transactions;

// One table row: the fault to arm, the code the call must return, whether known is passed instead
// of null, the present flag given to BeginTransaction, and the expected number of card begins.
struct Failure {
    const char* name;
    TokenFault fault;
    CK_RV code;
    bool withObject, present;
    int cardBegins;  // card transactions that opened
};

// EndFailures is the same fixture under another name, so each table below gets its own suite while
// sharing Run.
class BeginFailures : public Transactions, public ::testing::WithParamInterface<Failure> {
protected:
    void Run(bool atEnd);  // at EndTransaction, after a begin that succeeded
};
using EndFailures = BeginFailures;

TEST_P(BeginFailures, EndsOnlyWhatBeganAndFreesTheLock)
{
    Run(false);
}

TEST_P(EndFailures, LockFreeAndCardTransactionEnded)
{
    Run(true);
}

// With atEnd, a begin must first succeed and the fault is armed for EndTransaction; otherwise the
// fault hits BeginTransaction. For example, ExpiredPinAfterItBegan opens the card transaction, so
// cardBegins is 1, and the check below then needs exactly 1 cardEnds.
void BeginFailures::Run(bool atEnd)
{
    const Failure c = GetParam();
    IPKCSObject* object = c.withObject ? &known : nullptr;
    kit.LoggedInAs(IToken::kLoginUser);
    if (atEnd) {
        ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(object, c.present, true); }));
    }
    // The OK pair at the end of Run relies on this fault being used up by the single call that
    // follows.
    token.FailNext(c.fault, c.code);
    if (atEnd) {
        EXPECT_EQ(c.code, Rv([&] { token.EndTransaction(object, true); }));
    } else {
        EXPECT_EQ(c.code, Rv([&] { token.BeginTransaction(object, c.present, true); }));
    }
    // The begin and end counters must match each other and the row, which catches both a missed
    // end and an end with no begin.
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

// Only the kBeforeCard rows expect 0 card begins. The kMark rows pass known, because only an
// object has a mark to write.
INSTANTIATE_TEST_SUITE_P(
    Table, BeginFailures,
    ::testing::Values(
        Failure{"CardTransactionCannotBegin", kBeforeCard, CKR_DEVICE_ERROR, false, true, 0},
        Failure{"CardTransactionCannotBeginNoCredentials", kBeforeCard, CKR_DEVICE_ERROR, false, false, 0},
        Failure{"LoginLifetimeOverAfterItBegan", kAfterCard, 0x8000000F, false, true, 1},
        Failure{"ExpiredPinAfterItBegan", kAfterCard, CKR_PIN_EXPIRED, false, true, 1},
        Failure{"OtherFailureAfterItBeganNoCredentials", kAfterCard, CKR_DEVICE_ERROR, false, false, 1},
        Failure{"ObjectMarkCannotBeWritten", kMark, CKR_DEVICE_ERROR, true, true, 1},
        Failure{"ObjectMarkCannotBeWrittenNoCredentials", kMark, CKR_OBJECT_HANDLE_INVALID, true, false, 1}),
    RowName());

// Every row here expects 1 card begin, from the successful begin in Run, and the failing end must
// still close it.
INSTANTIATE_TEST_SUITE_P(
    Table, EndFailures,
    ::testing::Values(
        Failure{"CardTransactionEndFails", TokenFault::EndToken, CKR_DEVICE_ERROR, false, true, 1},
        Failure{"ObjectMarkCannotBeCleared", kMark, CKR_DEVICE_ERROR, true, true, 1},
        Failure{"EndFailsAfterTheObjectMark", TokenFault::EndToken, CKR_DEVICE_ERROR, true, true, 1}),
    RowName());

TEST_F(Transactions, AnObjectWithoutIdIsRefusedWithNothingLeftOpen)
{
    // Built without SetTokenId, so it has no id, unlike known.
    CDataPKCSObject unknown(true, kit.token.get());
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Rv([&] { token.BeginTransaction(&unknown, true, true); }));
    EXPECT_EQ(token.calls.cardBegins, token.calls.cardEnds);
    EXPECT_TRUE(LockFree());
}

// An object is marked on the card while it changes, by its file's first byte alone.
TEST_F(Validity, OneByteAtOffsetZero)
{
    // Starts with 0x00 so the mark is visible: the begin turns only byte 0 into 0x01, and the end
    // restores the whole image. validityWrites records 1 and then 0.
    const Bytes image = {0x00, 0x5A, 0x5B, 0x5C};
    kit.PutFile(IObjectId::ScopePublic, kKnownFid, image);
    kit.LoggedInAs(IToken::kLoginUser);
    ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(&known, true, true); }));
    EXPECT_EQ((Bytes{0x01, 0x5A, 0x5B, 0x5C}), kit.FileContent(IObjectId::ScopePublic, kKnownFid));
    ASSERT_EQ(CKR_OK, Rv([&] { token.EndTransaction(&known, true); }));
    EXPECT_EQ(image, kit.FileContent(IObjectId::ScopePublic, kKnownFid));
    EXPECT_EQ((Bytes{1, 0}), token.calls.validityWrites);
}

// The holder may take the token lock again; another thread waits; every card transaction begun is ended.
TEST_F(Transactions, HeldByOneThreadNestedAndPaired)
{
    // If the lock did not let its holder take it again, the second begin would block, and
    // FinishesWithin would report false after 5 s.
    EXPECT_TRUE(FinishesWithin(5000ms, [this] {
        token.BeginTransaction(nullptr, false, true);
        token.BeginTransaction(nullptr, false, true);
        token.EndTransaction(nullptr, false);
        token.EndTransaction(nullptr, false);
    }));
    EXPECT_EQ(0, token.OpenCardTransactions());
    ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(nullptr, false, true); }));
    std::atomic<bool> taken{false};
    // Takes the token lock from another thread while this thread still holds its transaction. The
    // 100 ms timeout shows that the thread waits.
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
    // Two nested begins, the begin held while the other thread waited, and the final pair.
    EXPECT_EQ(4, token.calls.cardBegins);  // the nested begin counts too
    EXPECT_EQ(4, token.calls.cardEnds);
}

TEST_F(AbortTransaction, EndsTheCardTransactionAndFreesTheLock)
{
    kit.LoggedInAs(IToken::kLoginUser);
    ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(nullptr, true, true); }));
    // Clearing the log first means only commands sent by the abort are counted.
    kit.card.clearCommandLog();
    EXPECT_EQ(CKR_OK, Rv([&] { token.AbortTransaction(); }));
    EXPECT_EQ(1, token.calls.aborts);
    EXPECT_EQ(0, token.OpenCardTransactions());
    EXPECT_EQ(0u, kit.TakeLog().clears);  // the PIN status is left alone
    EXPECT_TRUE(LockFree());
    // A failure is CKR_FUNCTION_FAILED and still frees the lock.
    ASSERT_EQ(CKR_OK, Rv([&] { token.BeginTransaction(nullptr, true, true); }));
    // This fault is armed without a code, and the abort reports CKR_FUNCTION_FAILED.
    token.FailNext(TokenFault::AbortToken);
    EXPECT_EQ(CKR_FUNCTION_FAILED, Rv([&] { token.AbortTransaction(); }));
    EXPECT_TRUE(LockFree());
}

// Command byte counted in the card log to find how many clears were sent.
constexpr uint8_t kClearSecurityStatus = 0x28;

// The refused clear itself is CnsTransactions.TransportKeyClearedEvenWhenPinClearFails.
// Credentials presented at the begin, the clear asked at the end, CLEAR SECURITY STATUS commands sent, the
// transport key's clear failing (ignored).
struct ClearCase {
    const char* name;
    unsigned long login;
    bool present, clear;
    size_t clears;
    bool failTransport;
};

class EndClearsLogin : public Transactions, public ::testing::WithParamInterface<ClearCase> {};

// One clear is sent only when a user or SO is logged in, the credentials were presented at begin,
// and the clear is asked at end. The transport key is cleared once in every row, and an armed
// transport failure still gives CKR_OK.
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
    // NothingVerified is checked only when a clear was actually sent.
    if (c.clears == 1) {
        EXPECT_TRUE(kit.NothingVerified());
    }
    EXPECT_EQ(0, token.OpenCardTransactions());
    EXPECT_TRUE(LockFree());
}

// Each row with 0 clears takes away exactly one of the three conditions.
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
