// Sessions on the token: state, refusals, what closing the last drops; invalidation, destruction, small members;
// transactions: a card transaction ended once and only if begun, the lock free after every failure.
#include <gtest/gtest.h>

#include <future>

#include "objects/ObjectClasses.h"
#include "tests/support/Fields.h"
#include "tests/support/RowName.h"
#include "tests/support/TimeLimit.h"
#include "tests/support/TokenDouble.h"

namespace TestSupport {
namespace {

// RW & ~RO leaves CKF_RW_SESSION without the serial flag, which the NotSerial row uses to be
// refused.
constexpr CK_FLAGS RO = CKF_SERIAL_SESSION, RW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr unsigned kValid = CBaseToken::kStateValid, kUnknown = CBaseToken::kStateUnknown,
                   kRecognising = CBaseToken::kStateInRecognition;
constexpr unsigned long kNobody = IToken::kLoginNobody, kUser = IToken::kLoginUser, kSO = IToken::kLoginSO;

// present is the slot's presence flag, tokenState and login are forced onto the token, flags go to
// AddSession, rv is the expected code, and state is the session state expected only when rv is
// CKR_OK.
struct OpenCase { const char* name; bool present; unsigned tokenState; unsigned long login; CK_FLAGS flags; CK_RV rv;
                  CK_STATE state; };
class AddSessionMatrix : public ::testing::TestWithParam<OpenCase> {};

// An absent or unrecognised token refuses sessions as its accessibility check does.
TEST_P(AddSessionMatrix, StateOrRefusal)
{
    // The row is copied so that the lambdas below capture a stable local.
    const OpenCase c = GetParam();
    TokenKit kit;
    // Comma operators run the three setters in order before anything is checked.
    kit.slot.SetTokenPresent(c.present), kit.token->SetState(c.tokenState), kit.token->SetLogin(c.login);
    // Only absence or a non-recognised state fails the accessibility check itself; rows refused
    // for other reasons, such as SORO or NoFlags, still pass it and fail only in AddSession.
    const bool reachable = c.rv != CKR_TOKEN_NOT_PRESENT && c.rv != CKR_TOKEN_NOT_RECOGNIZED;
    EXPECT_EQ(reachable ? CKR_OK : c.rv, CodeOf([&] { kit.token->CheckForTokenAccessibility(); }));
    TestSession* session = new TestSession();
    EXPECT_EQ(c.rv, CodeOf([&] { kit.token->AddSession(session, c.flags); }));
    // An accepted session is the only entry in the collection; a refused one leaves it empty.
    EXPECT_EQ(c.rv == CKR_OK ? 1u : 0u, kit.token->SessionCollection().Size());
    if (c.rv == CKR_OK) {
        // For an accepted session this checks the state derived from login and flags, the slot id,
        // the flags echoed back, the owning token and a non-zero handle.
        EXPECT_EQ(Fields(c.state, kit.slot.Id(), c.flags, true, true),
                  Fields(session->State(), session->GetInfo().slotID, session->GetInfo().flags,
                         session->GetToken() == kit.token.get(), session->GetHandle() != 0));
    }
}

// For example, SORO has the SO logged in and asks read-only, so it gets
// CKR_SESSION_READ_WRITE_SO_EXISTS. AbsentAndUnknown shows that absence is reported before the
// unknown state.
const OpenCase kOpens[] = {
    {"PublicRO", true, kValid, kNobody, RO, CKR_OK, CKS_RO_PUBLIC_SESSION},
    {"PublicRW", true, kValid, kNobody, RW, CKR_OK, CKS_RW_PUBLIC_SESSION},
    {"UserRO", true, kValid, kUser, RO, CKR_OK, CKS_RO_USER_FUNCTIONS},
    {"UserRW", true, kValid, kUser, RW, CKR_OK, CKS_RW_USER_FUNCTIONS},
    {"SORW", true, kValid, kSO, RW, CKR_OK, CKS_RW_SO_FUNCTIONS},
    {"SORO", true, kValid, kSO, RO, CKR_SESSION_READ_WRITE_SO_EXISTS, 0},
    {"NotSerial", true, kValid, kNobody, RW & ~RO, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0},
    {"NoFlags", true, kValid, kUser, 0, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0},
    {"Absent", false, kValid, kNobody, RW, CKR_TOKEN_NOT_PRESENT, 0},
    {"InRecognition", true, kRecognising, kNobody, RW, CKR_TOKEN_NOT_RECOGNIZED, 0},
    {"Unknown", true, kUnknown, kNobody, RW, CKR_TOKEN_NOT_RECOGNIZED, 0},
    {"AbsentAndUnknown", false, kUnknown, kNobody, RW, CKR_TOKEN_NOT_PRESENT, 0}};
INSTANTIATE_TEST_SUITE_P(Table, AddSessionMatrix, ::testing::ValuesIn(kOpens), RowName());

// A session with a reference taken, as the frame holds it when it closes one.
ISession* Open(TokenDouble& token, CK_FLAGS flags = RW)
{
    // The comma expression adds the session first, then looks it up by its handle so that the
    // lookup takes the reference.
    TestSession* s = new TestSession();
    return token.AddSession(s, flags), ISession::GetSession(s->GetHandle());
}

// This returns a raw pointer to a data object now owned by the token's object collection.
IPKCSObject* AddTokenObject(TokenDouble& token)
{
    // The exclusive lock is held across the add because the NoLock variant is the one called.
    CExclusiveLocker hold(token.ObjectCollection());
    auto object = std::make_unique<CDataPKCSObject>(true, &token);
    // The pointer is taken before the move, since the unique_ptr is empty afterwards.
    IPKCSObject* raw = object.get();
    return token.ObjectCollection().AddHandleElementNoLock(std::move(object)), raw;
}

// Sessions open before one closes; who is logged in, PIN clears, sessions, objects and credentials wiped after.
struct CloseCase { const char* name; unsigned long login, loginAfter; int sessions, clearPins;
                   size_t sessionsAfter, objectsAfter; bool wiped; };
class CloseSessionMatrix : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseSessionMatrix, WhatGoes)
{
    // All sessions are opened while the row's login holds.
    const CloseCase c = GetParam();
    TokenKit kit;
    kit.token->SetLogin(c.login);
    std::vector<ISession*> open;
    for (int i = 0; i < c.sessions; ++i) open.push_back(Open(*kit.token));
    // References are released on every session but the first, so only open[0] is still held by the
    // test when it is closed; the others stay open.
    for (size_t i = 1; i < open.size(); ++i) ISession::ReleaseSession(open[i]);
    // One object and filled secrets are put in place so their fate after the close can be seen.
    AddTokenObject(*kit.token), kit.token->FillSecrets();
    ISession* closing = open[0];
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->CloseSession(closing, closing->GetHandle()); }));
    // For example, NotLastUser opens 3 sessions and closes one, leaving 2 sessions and the object,
    // with the user still logged in and no PIN clear.
    EXPECT_EQ(Fields(c.sessionsAfter, c.objectsAfter, c.loginAfter, c.clearPins, c.wiped),
              Fields(kit.token->SessionCollection().Size(), kit.token->ObjectCollection().Size(),
                     kit.token->LoginUser(), kit.token->calls.clearPins, kit.token->NothingKept()));
}

// LastNobody shows that closing the last session with nobody logged in still clears PINs once, but
// keeps the object and leaves the secrets.
const CloseCase kCloses[] = {{"LastUser", kUser, kNobody, 1, 1, 0, 0, true}, {"LastSO", kSO, kNobody, 1, 1, 0, 0, true},
                             {"LastNobody", kNobody, kNobody, 1, 1, 0, 1, false},
                             {"NotLastUser", kUser, kUser, 3, 0, 2, 1, false}};
INSTANTIATE_TEST_SUITE_P(Table, CloseSessionMatrix, ::testing::ValuesIn(kCloses), RowName());

TEST(CloseSession, AHandleTheTokenDoesNotHoldIsSessionClosed)
{
    TokenKit kit;
    ISession *a = Open(*kit.token), *b = Open(*kit.token);
    // The handle is kept so it can be used after its session is gone.
    const CK_SESSION_HANDLE stale = b->GetHandle();
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->CloseSession(b, stale); }));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, CodeOf([&] { ISession::GetSession(stale); }));
    // A fresh reference to a, which is still open, carries the stale handle into the second close.
    ISession* again = ISession::GetSession(a->GetHandle());
    // Closing by a handle the token no longer holds gives CKR_SESSION_CLOSED and leaves a open.
    EXPECT_EQ(CKR_SESSION_CLOSED, CodeOf([&] { kit.token->CloseSession(again, stale); }));
    EXPECT_EQ(1u, kit.token->SessionCollection().Size());
    ISession::ReleaseSession(a);
}

TEST(Invalidate, WipesEverySecretAndForgetsTheCard)
{
    TokenKit kit;
    TokenDouble& token = *kit.token;
    token.SetLogin(IToken::kLoginUser), token.AddSession(new TestSession(), CKF_SERIAL_SESSION), AddTokenObject(token);
    // The ticket key is read before FillSecrets, so the last check compares against the value the
    // token gave on its first use.
    const Bytes ticketKey(token.TicketKey(), token.TicketKey() + 24);
    token.FillSecrets();
    std::memcpy(token.Info().label, "a label", 7);
    token.Info().flags = CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED;
    token.SetCounterMirror(0x00010001, true), token.SetUseMemory(true);
    kit.slot.Segment().SetUserPinTicketLen(24), kit.slot.Segment().SetBioTicketLen(24);
    CFSTokenSharedMemory* area = token.Shared().Area();
    // A chained assignment sets both shared-area flags to 1.
    area->m_cacheCounterValid = area->m_private[IFileSystem::DataObject].m_initedFromCard = 1;
    kit.PutFile(IObjectId::ScopePublic, 0x0641, Bytes(16, 0));
    CAdminFile& admin = token.Admin(IFileSystem::DataObject);
    admin.ReadFileContentsNoLocks(IObjectId::ScopePublic);
    // The cached entry for the file put at 0x0641 is present before Invalidate, so its removal can
    // be seen.
    ASSERT_NE(nullptr, admin.GetFileContents(IObjectId::ScopePublic)->ids[0x41]);
    // The argument reappears afterwards as the slot's version.
    token.Invalidate(0x123456);
    EXPECT_TRUE(token.SecretsWiped());
    // The label is reset to 32 spaces and the serial number to 16.
    EXPECT_EQ(std::string(32, ' '), std::string(reinterpret_cast<char*>(token.Info().label), 32));
    EXPECT_EQ(std::string(16, ' '), std::string(reinterpret_cast<char*>(token.Info().serialNumber), 16));
    EXPECT_TRUE(token.SerialNumber().empty());
    EXPECT_EQ(nullptr, admin.GetFileContents(IObjectId::ScopePublic)->ids[0x41]);
    // After Invalidate the token is in recognition and not valid. Nobody is logged in, and there
    // are no sessions or objects. The flags and ticket lengths are 0. The shared-area validity
    // marks are cleared while its version stays. There is one PIN clear.
    EXPECT_EQ(Fields(true, false, kNobody, 0, 0, false, 0, false, false, false, 0x123456, 0, 0, 0, 0,
                     storage::kSharedAreaVersion, 1, false),
              Fields(token.InTokenRecognition(), token.Valid(), token.LoginUser(), token.SessionCollection().Size(),
                     token.ObjectCollection().Size(), token.IsWriteProtected(), token.Info().flags, token.CounterHeld(),
                     token.UseMemory(), token.CardSupportedByLibrary(), kit.slot.Version(),
                     kit.slot.Segment().GetUserPinTicketLen(), kit.slot.Segment().GetBioTicketLen(),
                     area->m_cacheCounterValid, area->m_private[IFileSystem::DataObject].m_initedFromCard,
                     area->m_version, token.calls.clearPins, admin.IsPublicCacheCounterInited()));
    EXPECT_EQ(ticketKey, Bytes(token.TicketKey(), token.TicketKey() + 24));  // back, the same, on its next use
}

// The bytes where the secrets lived read zero once the token is gone (looked at before the heap takes them back).
struct Watched : TokenDouble {
    using TokenDouble::TokenDouble;
    // These are static because operator delete has no instance to record into.
    static inline std::vector<std::pair<const void*, size_t>> areas;
    static inline bool wiped = false;
    // The class operator delete runs after the destructor but before the memory is returned, so
    // the secret bytes can still be read here.
    static void operator delete(void* p)
    {
        wiped = true;
        // wiped stays true only if every recorded area is all zero.
        for (const auto& a : areas) wiped = wiped && AllZero(a.first, a.second);
        ::operator delete(p);
    }
};

TEST(Destruction, WipesEverySecret)
{
    TokenKit kit;
    Watched* token = new Watched(kit.slot, kit.Talker());
    // The addresses are recorded after filling, so they point at the live secret storage.
    token->FillSecrets(), Watched::areas = token->SecretAreas();
    delete token;
    EXPECT_TRUE(Watched::wiped);
}

// Also: the session and object callbacks refuse the wrong kind of element; only objects marked invalid are destroyed.
TEST(SmallMembers, UnregisteredRoleGivesNullForBothIdentifiers)
{
    TokenKit kit;
    CDataPKCSObject object(true, kit.token.get());
    TestSession session;
    // Each predicate handed the other kind of element throws CKR_GENERAL_ERROR.
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CBaseToken::SessionFlagPredicate(&object); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CBaseToken::ObjectFlagClearPredicate(&session); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CBaseToken::PrivateObjectPredicate(&session); }));
    // A temporary predicate is built and applied to an object, not a session.
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { CBaseToken::SetSessionStatePredicate{0, 2}(&object); }));
    AddTokenObject(*kit.token)->SetValid(false);
    AddTokenObject(*kit.token), AddTokenObject(*kit.token);  // two valid: a swapped test would leave one
    kit.token->DestroyInvalidObjects();
    // Only the one object marked invalid is removed.
    EXPECT_EQ(2u, kit.token->ObjectCollection().Size());
    const auto unknown = static_cast<CBaseToken::EFileIdObjects>(31);
    // Both lookups must give null, whatever the second argument.
    EXPECT_TRUE(!kit.token->GetFileIdObject(unknown, false) && !kit.token->GetFileIdObject(unknown, true));
    EXPECT_NE(nullptr, kit.token->GetFileIdObject(CBaseToken::eFidCacheCounter, false));
    // An unknown object type has the secret keys' admin file.
    EXPECT_EQ(kit.token->GetAdmin(IFileSystem::SecretKeyObject), kit.token->GetAdmin(IFileSystem::NoObjectType));
    // Another type without an admin file of its own also falls back to the secret keys' one.
    EXPECT_EQ(kit.token->GetAdmin(IFileSystem::SecretKeyObject), kit.token->GetAdmin(IFileSystem::ObjectType_t(0x700)));
}

TEST(SmallMembers, DsSupportAskedOncePerTokenLifeAndAgainAfterInvalidate)
{
    TokenKit kit{TokenKit::Unrecognised()};
    TokenDouble& token = *kit.token;
    // Clearing the shared validity flag and the command log first means the count covers only this
    // call.
    const auto readsOfAnswer = [&] {  // card reads of an answer, the shared image forgotten first
        kit.token->Shared().Area()->m_eeeeValid = 0, kit.card.clearCommandLog(), token.IsDSSupported();
        return kit.Count(0xB0);
    };
    EXPECT_LT(0u, readsOfAnswer());
    // The answer is kept by the token itself, so forgetting the shared image does not cause a new
    // read.
    EXPECT_EQ(0u, readsOfAnswer());
    token.Invalidate(0), token.CheckValidity();  // recognised again, as the slot does
    // After Invalidate and recognition, the card is read once more.
    EXPECT_LT(0u, readsOfAnswer());
}

TEST(SafeDelete, RefusalsAreIgnoredUnlessWriteProtectionIsAskedFor)
{
    TokenKit kit{TokenKit::Content::Demo};  // its counter backup file is there
    const CnsLayout::Role* r = CnsLayout::FindRole(17);
    FidInCNSPathDFFID backup(r->dir, r->id);
    // Nothing verified: the card refuses the deletion (write protection).
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->SafeDelete(&backup, false); }));
    EXPECT_EQ(CKR_TOKEN_WRITE_PROTECTED, CodeOf([&] { kit.token->SafeDelete(&backup, true); }));
    // Another refusal is ignored even when asked.
    FidInCNSPathDFFID missing(r->dir, 0x7777);
    // A missing file is a different refusal and is ignored even with the flag set.
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->SafeDelete(&missing, true); }));
    kit.VerifySo();
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->SafeDelete(&backup, true); }));
    // Once the SO is verified, the deletion goes through and the file is gone from the simulated
    // card.
    EXPECT_EQ(nullptr, kit.card.state().find(CnsLayout::FullPath(*r)));
}

using namespace std::chrono_literals;

constexpr unsigned short kKnownFid = 0x0641;
constexpr TokenFault kBeforeCard = TokenFault::BeginBeforeCard, kAfterCard = TokenFault::BeginAfterCard,
                     kMark = TokenFault::SetValidity;

// A token with a public data object whose file is on the card.
class Transactions : public ::testing::Test {
protected:
    // known can use kit.token here because kit is declared before it and so is built first.
    Transactions() : known(true, kit.token.get())
    {
        kit.PutFile(IObjectId::ScopePublic, kKnownFid, Bytes(16, 0));
        // The object gets the card file's id and scope, so transactions on it touch that file.
        known.SetTokenId(*new BaseObjectId(kKnownFid, IObjectId::ScopePublic, ""));
        known.SetTokenType(IFileSystem::DataObject);
    }
    // The lock counts as free only if a taker gets it within two seconds.
    bool LockFree() { return CanTakeWithin(token, true, 2000ms); }
    TokenKit kit;
    // This reference depends on kit being declared above it.
    TokenDouble& token = *kit.token;
    CDataPKCSObject known;
};
using AbortTransaction = Transactions;
using Validity = Transactions;

// cardBegins is the number of card transactions expected to have begun, and ended, by the time the
// call returns.
struct Failure { const char* name; TokenFault fault; CK_RV code; bool withObject, present; int cardBegins; };

class BeginFailures : public Transactions, public ::testing::WithParamInterface<Failure> {
protected:
    // With atEnd, the fault is armed only after a begin that succeeded, so it hits EndTransaction
    // instead.
    void Run(bool atEnd);  // at EndTransaction, after a begin that succeeded
};
using EndFailures = BeginFailures;

TEST_P(BeginFailures, EndsOnlyWhatBeganAndFreesTheLock) { Run(false); }
TEST_P(EndFailures, LockFreeAndCardTransactionEnded) { Run(true); }

void BeginFailures::Run(bool atEnd)
{
    const Failure c = GetParam();
    IPKCSObject* object = c.withObject ? &known : nullptr;
    kit.LoggedInAs(IToken::kLoginUser);
    if (atEnd) {
        // The transaction is begun while nothing is armed, so only the end can fail.
        ASSERT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(object, c.present, true); }));
    }
    // Only the next occurrence of c.fault fails, with c.code.
    token.FailNext(c.fault, c.code);
    EXPECT_EQ(c.code, CodeOf([&] {
        // The void cast gives both arms of the conditional the same type.
        atEnd ? token.EndTransaction(object, true) : (void)token.BeginTransaction(object, c.present, true);
    }));
    // Ended once, and never one that did not begin.
    EXPECT_EQ(Fields(c.cardBegins, c.cardBegins, 0, 0),
              Fields(token.calls.cardBegins, token.calls.cardEnds, token.CardTransactionsOpen(),
                     token.OpenCardTransactions()));
    EXPECT_TRUE(LockFree());
    // A plain begin and end after the failure prove that no state was left behind.
    EXPECT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(nullptr, false, true); }));  // still usable
    EXPECT_EQ(CKR_OK, CodeOf([&] { token.EndTransaction(nullptr, false); }));
    EXPECT_TRUE(LockFree());
}

// A fault before the card gives 0 card begins and so nothing to end; every later fault gives
// exactly 1 begin and 1 end.
const Failure kBegins[] = {
    {"CardTransactionCannotBegin", kBeforeCard, CKR_DEVICE_ERROR, false, true, 0},
    {"CardTransactionCannotBeginNoCredentials", kBeforeCard, CKR_DEVICE_ERROR, false, false, 0},
    {"LoginLifetimeOverAfterItBegan", kAfterCard, 0x8000000F, false, true, 1},
    {"ExpiredPinAfterItBegan", kAfterCard, CKR_PIN_EXPIRED, false, true, 1},
    {"OtherFailureAfterItBeganNoCredentials", kAfterCard, CKR_DEVICE_ERROR, false, false, 1},
    {"ObjectMarkCannotBeWritten", kMark, CKR_DEVICE_ERROR, true, true, 1},
    {"ObjectMarkCannotBeWrittenNoCredentials", kMark, CKR_OBJECT_HANDLE_INVALID, true, false, 1}};
// Every row here is 1, since Run(true) always begins one card transaction first.
const Failure kEnds[] = {{"CardTransactionEndFails", TokenFault::EndToken, CKR_DEVICE_ERROR, false, true, 1},
                         {"ObjectMarkCannotBeCleared", kMark, CKR_DEVICE_ERROR, true, true, 1},
                         {"EndFailsAfterTheObjectMark", TokenFault::EndToken, CKR_DEVICE_ERROR, true, true, 1}};
INSTANTIATE_TEST_SUITE_P(Table, BeginFailures, ::testing::ValuesIn(kBegins), RowName());
INSTANTIATE_TEST_SUITE_P(Table, EndFailures, ::testing::ValuesIn(kEnds), RowName());

// An object is marked on the card while it changes, by its file's first byte alone.
TEST_F(Validity, OneByteAtOffsetZero)
{
    // The leading 0x00 is the mark; the bytes after it are there to show they are never touched.
    const Bytes image = {0x00, 0x5A, 0x5B, 0x5C};
    kit.PutFile(IObjectId::ScopePublic, kKnownFid, image);
    kit.LoggedInAs(IToken::kLoginUser);
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(&known, true, true); }));
    // During the transaction only byte 0 becomes 0x01.
    EXPECT_EQ((Bytes{0x01, 0x5A, 0x5B, 0x5C}), kit.FileContent(IObjectId::ScopePublic, kKnownFid));
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.EndTransaction(&known, true); }));
    EXPECT_EQ(image, kit.FileContent(IObjectId::ScopePublic, kKnownFid));
    // Two one-byte writes are recorded: 1 at begin and 0 at end.
    EXPECT_EQ((Bytes{1, 0}), token.calls.validityWrites);
}

// The holder may take the token lock again; another thread waits; every card transaction begun is ended, none for
// an object without an id.
TEST_F(Transactions, HeldByOneThreadNestedAndPaired)
{
    // The time limit catches a deadlock if the holder cannot take its own lock again.
    EXPECT_TRUE(FinishesWithin(5000ms, [this] {
        token.BeginTransaction(nullptr, false, true);
        token.BeginTransaction(nullptr, false, true);
        token.EndTransaction(nullptr, false);
        token.EndTransaction(nullptr, false);
    }));
    EXPECT_EQ(0, token.OpenCardTransactions());
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(nullptr, false, true); }));
    std::atomic<bool> taken{false};
    // The other thread blocks in CLocker until the main thread's transaction ends.
    auto other = std::async(std::launch::async, [this, &taken] { CLocker hold(token); taken = true; });
    // After 100 ms it is still waiting, which shows the lock is held across the whole transaction.
    EXPECT_EQ(std::future_status::timeout, other.wait_for(100ms));
    EXPECT_FALSE(taken);
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.EndTransaction(nullptr, false); }));
    EXPECT_EQ(std::future_status::ready, other.wait_for(5000ms));
    EXPECT_TRUE(taken);
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(nullptr, false, true); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.EndTransaction(nullptr, false); }));
    // The total of 4 is two nested begins, one begin while the thread waited, and one more here;
    // each has its end.
    EXPECT_EQ(Fields(4, 4), Fields(token.calls.cardBegins, token.calls.cardEnds));  // the nested begin counts too
    CDataPKCSObject unknown(true, kit.token.get());  // without an id: refused, nothing left open
    // An object without an id is refused, and any card transaction opened for it is ended.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { token.BeginTransaction(&unknown, true, true); }));
    EXPECT_EQ(token.calls.cardBegins, token.calls.cardEnds);
    EXPECT_TRUE(LockFree());
}

TEST_F(AbortTransaction, EndsTheCardTransactionAndFreesTheLock)
{
    kit.LoggedInAs(IToken::kLoginUser);
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(nullptr, true, true); }));
    // The log is cleared so that only commands sent by the abort are counted.
    kit.card.clearCommandLog();
    EXPECT_EQ(CKR_OK, CodeOf([&] { token.AbortTransaction(); }));
    // One abort, nothing open, the PIN status left alone.
    EXPECT_EQ(Fields(1, 0, 0), Fields(token.calls.aborts, token.OpenCardTransactions(), kit.TakeLog().clears));
    EXPECT_TRUE(LockFree());
    // A failure is CKR_FUNCTION_FAILED and still frees the lock.
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(nullptr, true, true); }));
    // The abort fault is armed for the next abort only.
    token.FailNext(TokenFault::AbortToken);
    EXPECT_EQ(CKR_FUNCTION_FAILED, CodeOf([&] { token.AbortTransaction(); }));
    EXPECT_TRUE(LockFree());
}

// The count at 529 looks for this byte in the command log.
constexpr uint8_t kClearSecurityStatus = 0x28;

// The PIN status is cleared only where credentials were presented and a clear asked; a refused one: CnsTransactions.
struct ClearCase { const char* name; unsigned long login; bool present, clear; size_t clears; bool failTransport; };

// Rows combine the Transactions fixture with ClearCase parameters.
class EndClearsLogin : public Transactions, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(EndClearsLogin, PinStatusThenTransportKey)
{
    const ClearCase c = GetParam();
    kit.LoggedInAs(c.login);
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.BeginTransaction(nullptr, c.present, true); }));
    kit.card.clearCommandLog();
    if (c.failTransport) token.FailNext(TokenFault::TransportKey);
    EXPECT_EQ(CKR_OK, CodeOf([&] { token.EndTransaction(nullptr, c.clear); }));
    // The transport key is cleared once in every row, even when that step fails.
    EXPECT_EQ(Fields(c.clears, 1, 0),
              Fields(kit.Count(kClearSecurityStatus), token.calls.transportClears, token.OpenCardTransactions()));
    // Where a clear was sent, nothing may remain verified on the card.
    EXPECT_TRUE(c.clears == 0 || kit.NothingVerified());
    EXPECT_TRUE(LockFree());
}

// A clear is sent only when someone is logged in, credentials were presented and the end asks for
// it; for example, UserNotPresented sends none.
const ClearCase kClears[] = {{"UserPresentedClear", kUser, true, true, 1, false},
                             {"UserPresentedNoClearAsked", kUser, true, false, 0, false},
                             {"UserNotPresented", kUser, false, true, 0, false},
                             {"NobodyLoggedIn", kNobody, true, true, 0, false},
                             {"SOPresentedClear", kSO, true, true, 1, false},
                             {"TransportKeyFailureIsIgnored", kUser, true, true, 1, true}};
INSTANTIATE_TEST_SUITE_P(Table, EndClearsLogin, ::testing::ValuesIn(kClears), RowName());

}  // namespace
}  // namespace TestSupport
