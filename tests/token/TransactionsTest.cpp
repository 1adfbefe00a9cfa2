// Token transactions: paired on every path, a card transaction ended once
// and only when it began, and the token lock free after every failure.
#include "tests/token/TokenKit.h"

#include "objects/ObjectClasses.h"

namespace TokenTest {
namespace {

using namespace std::chrono_literals;

// Whether another thread can take the token lock at once.
bool LockFree(KitToken& token)
{
    return TestSupport::CanTakeWithin(token, true, 2000ms);
}

// A token object that the token knows by id.
struct KnownObject {
    explicit KnownObject(KitToken& token) : object(true, &token)
    {
        object.SetTokenId(*new BaseObjectId(0x0641, IObjectId::ScopePublic, ""));  // the object's
        object.SetTokenType(IFileSystem::DataObject);
    }
    CDataPKCSObject object;
};

struct BeginFailure {
    const char* what;
    Hook hook;
    CK_RV code;
    bool withObject;
    bool present;
    int cardBegins;  // card transactions that opened
};

class BeginFailures : public ::testing::TestWithParam<BeginFailure> {};

TEST_P(BeginFailures, EndsOnlyWhatBeganAndFreesTheLock)
{
    const BeginFailure c = GetParam();
    CardlessKit kit;
    KitToken& token = *kit.token;
    KnownObject known(token);
    token.SetLogin(IToken::kLoginUser);
    token.FailNext(c.hook, c.code);
    EXPECT_EQ(c.code, Rv([&] { token.BeginTransaction(c.withObject ? &known.object : nullptr, c.present, true); }))
        << c.what;
    EXPECT_EQ(c.cardBegins, token.cardBegins) << c.what;
    EXPECT_EQ(token.cardBegins, token.cardEnds) << c.what;  // once, and never one that did not begin
    EXPECT_EQ(0, token.CardTransactionsOpen()) << c.what;
    EXPECT_TRUE(LockFree(token)) << c.what;
    // The token stays usable: a full transaction afterwards pairs.
    EXPECT_EQ(CKR_OK, Rv([&] {
                  token.BeginTransaction(nullptr, false, true);
                  token.EndTransaction(nullptr, false);
              }))
        << c.what;
    EXPECT_TRUE(LockFree(token)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BeginFailures,
    ::testing::Values(
        BeginFailure{"card transaction cannot begin", Hook::BeginBeforeCard, CKR_DEVICE_ERROR, false, true, 0},
        BeginFailure{"card transaction cannot begin, no credentials", Hook::BeginBeforeCard, CKR_DEVICE_ERROR, false,
                     false, 0},
        BeginFailure{"login lifetime over after the card transaction began", Hook::BeginAfterCard, 0x8000000F, false,
                     true, 1},
        BeginFailure{"expired PIN after the card transaction began", Hook::BeginAfterCard, CKR_PIN_EXPIRED, false,
                     true, 1},
        BeginFailure{"other failure after it began, no credentials", Hook::BeginAfterCard, CKR_DEVICE_ERROR, false,
                     false, 1},
        BeginFailure{"object mark cannot be written", Hook::SetValidity, CKR_DEVICE_ERROR, true, true, 1},
        BeginFailure{"object mark cannot be written, no credentials", Hook::SetValidity, CKR_OBJECT_HANDLE_INVALID,
                     true, false, 1}));

TEST(BeginTransaction, AnObjectWithoutIdIsRefusedWithNothingLeftOpen)
{
    CardlessKit kit;
    CDataPKCSObject unknown(true, kit.token.get());
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Rv([&] { kit.token->BeginTransaction(&unknown, true, true); }));
    EXPECT_EQ(kit.token->cardBegins, kit.token->cardEnds);
    EXPECT_TRUE(LockFree(*kit.token));
}

struct EndFailure {
    const char* what;
    Hook hook;
    bool withObject;
};

class EndFailures : public ::testing::TestWithParam<EndFailure> {};

TEST_P(EndFailures, LockFreeAndCardTransactionEnded)
{
    const EndFailure c = GetParam();
    CardlessKit kit;
    KitToken& token = *kit.token;
    KnownObject known(token);
    IPKCSObject* object = c.withObject ? &known.object : nullptr;
    token.BeginTransaction(object, true, true);
    token.FailNext(c.hook);
    EXPECT_EQ(CKR_DEVICE_ERROR, Rv([&] { token.EndTransaction(object, true); })) << c.what;
    EXPECT_EQ(1, token.cardEnds) << c.what;
    EXPECT_TRUE(LockFree(token)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, EndFailures,
                         ::testing::Values(EndFailure{"card transaction end fails", Hook::EndToken, false},
                                           EndFailure{"object mark cannot be cleared", Hook::SetValidity, true},
                                           EndFailure{"end fails after the object mark", Hook::EndToken, true}));

TEST(Transactions, ObjectMarkedWhileChangingAndClearedAfter)
{
    CardlessKit kit;
    KnownObject known(*kit.token);
    kit.token->BeginTransaction(&known.object, false, true);
    kit.token->EndTransaction(&known.object, false);
    EXPECT_EQ((std::vector<unsigned char>{1, 0}), kit.token->validityWrites);
}

TEST(Transactions, TheHolderMayTakeTheTokenLockAgain)
{
    CardlessKit kit;
    KitToken& token = *kit.token;
    EXPECT_TRUE(FinishesWithin(
        [&token] {
            token.BeginTransaction(nullptr, false, true);
            token.BeginTransaction(nullptr, false, true);
            token.EndTransaction(nullptr, false);
            token.EndTransaction(nullptr, false);
        },
        5000ms));
    EXPECT_TRUE(LockFree(token));
}

TEST(Transactions, AnotherThreadWaitsForTheTransaction)
{
    CardlessKit kit;
    kit.token->BeginTransaction(nullptr, false, true);
    EXPECT_FALSE(TestSupport::CanTakeWithin(*kit.token, true, 100ms));
    kit.token->EndTransaction(nullptr, false);
    EXPECT_TRUE(TestSupport::LeftBehindTakersFinish());
    EXPECT_TRUE(LockFree(*kit.token));
}

TEST(AbortTransaction, EndsTheCardTransactionAndFreesTheLock)
{
    CardlessKit kit;
    kit.token->BeginTransaction(nullptr, true, true);
    kit.token->AbortTransaction();
    EXPECT_EQ(1, kit.token->aborts);
    EXPECT_EQ(0, kit.token->cardEnds);  // the PIN status is left alone
    EXPECT_TRUE(LockFree(*kit.token));
}

TEST(AbortTransaction, AFailureIsFunctionFailedAndStillFreesTheLock)
{
    CardlessKit kit;
    kit.token->BeginTransaction(nullptr, true, true);
    kit.token->FailNext(Hook::AbortToken);
    EXPECT_EQ(CKR_FUNCTION_FAILED, Rv([&] { kit.token->AbortTransaction(); }));
    EXPECT_TRUE(LockFree(*kit.token));
}

// --- The card's login state at the end of a transaction (simulated card) ---------

constexpr uint8_t kClearSecurityStatus = 0x28;

struct ClearCase {
    const char* what;
    unsigned long login;
    bool present;   // credentials presented when the transaction began
    bool clear;     // EndTransaction asked to clear the PIN status
    bool failClear; // the card refuses to clear it
    size_t clears;  // CLEAR SECURITY STATUS commands sent
};

class EndClearsLogin : public ::testing::TestWithParam<ClearCase> {};

TEST_P(EndClearsLogin, PinStatusThenTransportKey)
{
    const ClearCase c = GetParam();
    CardKit kit;
    KitToken& token = *kit.token;
    token.SetLogin(c.login);
    token.BeginTransaction(nullptr, c.present, true);
    kit.card.clearCommandLog();
    if (c.failClear)
        kit.card.injectFault(CardSim::Fault::statusWord(0x6A88, kClearSecurityStatus));
    EXPECT_EQ(CKR_OK, Rv([&] { token.EndTransaction(nullptr, c.clear); })) << c.what;
    EXPECT_EQ(c.clears, kit.Count(kClearSecurityStatus)) << c.what;
    // The transport key is cleared whatever happened to the PIN status.
    EXPECT_EQ(1, token.transportClears) << c.what;
    EXPECT_TRUE(LockFree(token)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndClearsLogin,
    ::testing::Values(ClearCase{"user, presented, clear", IToken::kLoginUser, true, true, false, 1},
                      ClearCase{"user, presented, clear refused by the card", IToken::kLoginUser, true, true, true, 1},
                      ClearCase{"user, presented, no clear asked", IToken::kLoginUser, true, false, false, 0},
                      ClearCase{"user, not presented", IToken::kLoginUser, false, true, false, 0},
                      ClearCase{"nobody logged in", IToken::kLoginNobody, true, true, false, 0},
                      ClearCase{"SO, presented, clear", IToken::kLoginSO, true, true, false, 1}));

TEST(EndClearsLogin, TransportKeyFailureIsIgnored)
{
    CardlessKit kit;
    kit.token->BeginTransaction(nullptr, false, true);
    kit.token->FailNext(Hook::TransportKey);
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->EndTransaction(nullptr, true); }));
    EXPECT_TRUE(LockFree(*kit.token));
}

TEST(Transactions, RealCardTransactionsPairWithTheReader)
{
    CardKit kit;
    // The reader takes a new transaction after each one: every begin was ended.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(CKR_OK, Rv([&] { kit.token->BeginTransaction(nullptr, false, true); }));
        ASSERT_EQ(CKR_OK, Rv([&] { kit.token->EndTransaction(nullptr, false); }));
    }
    EXPECT_EQ(3, kit.token->cardBegins);
    EXPECT_EQ(3, kit.token->cardEnds);
}

}  // namespace
}  // namespace TokenTest
