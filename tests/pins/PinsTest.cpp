// The CNS token's logins and tickets, PIN changes, the user PIN's initialisation, the PIN policy and the token
// information over the simulated card: what the card hears and keeps, what the token keeps and reports.
#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <future>
#include "cnslib/transport/QorTalk.h"
#include "objects/ObjectFactory.h"
#include "platform/PinDialog.h"
#include "tests/support/EnvScope.h"
#include "tests/support/Hex.h"
#include "tests/support/RowName.h"
#include "tests/support/TokenDouble.h"
#include "tests/support/pindialog/DialogLibrary.h"
#include "token/LoginRecord.h"
#include "token/TicketText.h"
#include "token/api/ISession.h"

namespace PinsTest {
namespace {

using Bytes = std::vector<unsigned char>;
using Dialog = TestSupport::DialogLibrary;
using TestSupport::CodeOf, TestSupport::EnvScope, TestSupport::RowName, TestSupport::TokenDouble;
namespace Card = CardSim::CnsCard;
// Casts away const so literals and std::string bytes can be handed to token calls taking unsigned
// char*. It suits only calls that read the bytes, since a literal must never be written through;
// TicketLogin passes a writable copy instead, because the ticket text is decoded in place.
unsigned char* U(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }
// The kit every test here builds on. Each instance is a fresh simulated card and token, so a row
// that constructs its own Kit starts from the personalised PINs, full tries and an empty history.
struct Kit : TestSupport::TokenKit {
    // The default options give the plain PIN-only personalised card; Biometric() and the
    // must-change rows pass other options.
    explicit Kit(const Card::PersonalisedOptions& options = {}) : TokenKit(options) {}
    // Options with the standard label and the biometric switch; Biometric(false) yields the
    // PIN-only card under the same label, which VerificationTypeFile uses for its PIN-card row.
    static Card::PersonalisedOptions Biometric(bool on = true) { return {Card::Label, on}; }
    // The comma operator discards Open's result and returns only the login's code, so every call
    // opens one more session before logging in.
    CK_RV AsUser() { return Open(), Login(Card::UserPinValue); }
    // Opens a session and logs the SO in with the personalised SO PIN; as with AsUser, only the
    // login's code is returned.
    CK_RV AsSo() { return Open(), LoginSO(Card::SoPinValue); }
    // A transaction of the token around f, the login presented (and cleared after) when asked.
    CK_RV InTransaction(const std::function<void()>& f = [] {}, bool present = false, bool checkExpiry = false)
    {
        // The comma operator keeps the order begin, f, end. An exception from BeginTransaction or
        // from f skips the rest, and CodeOf turns it into the returned code; with present set, the
        // kept login is presented at the start and cleared at the end.
        return CodeOf([&] { token->BeginTransaction(nullptr, present, checkExpiry), f(),
                            token->EndTransaction(nullptr, present); });
    }
    // Value-initialised, so a failed GetInfo, which is only an EXPECT and does not stop the test,
    // leaves zeroed fields rather than leftovers in the returned copy.
    CK_TOKEN_INFO Info() { CK_TOKEN_INFO i{}; EXPECT_EQ(CKR_OK, CodeOf([&] { token->GetInfo(&i); })); return i; }
    // The usual closing check: no PIN left verified on the card and no card transaction left open
    // by the token.
    bool CardLeftClean() { return NothingVerified() && token->OpenCardTransactions() == 0; }
    // Nobody logged in and no credential (PIN, ticket or signature PIN) kept by the token.
    bool NobodyKept() { return token->LoginUser() == IToken::kLoginNobody && token->NothingKept(); }
    // VERIFY and CLEAR SECURITY STATUS commands since the last look.
    std::pair<size_t, size_t> VerifiesAndClears() { const Log l = TakeLog(); return {l.verifies, l.clears}; }
    // The card's value of a PIN (padding removed).
    std::string PinValue(uint8_t ref)
    { const Bytes& v = card.state().pin(ref)->value; return {v.begin(), std::find(v.begin(), v.end(), 0xFF)}; }
    // The number of records in role file 7, counted as history entries; an absent file reads as 0.
    // A user PIN change adds one here, while an SO change or an initialisation adds none.
    size_t HistoryRecords() { return RoleFile(7) ? RoleFile(7)->records.size() : 0; }
    // Reads the whole policy record through the token. The size returned in n is not checked, so a
    // shorter answer leaves the remaining bytes at the zero the record was initialised with.
    PINsComplexityStruct Policy()
    {
        PINsComplexityStruct p{};
        unsigned long n = sizeof p;
        EXPECT_EQ(CKR_OK, CodeOf([&] { token->GetPINsComplexity(reinterpret_cast<unsigned char*>(&p), &n); }));
        return p;
    }
    // The const_cast exists only because SetPINsComplexity takes a non-const pointer. The length
    // goes through unchanged, so the refusal rows can pass 3 or 153 bytes.
    CK_RV WritePolicy(const void* r, unsigned long n)
    { return CodeOf([&] { token->SetPINsComplexity(static_cast<unsigned char*>(const_cast<void*>(r)), n); }); }
    // The policy record changed and written back (by the SO, logged in for it: ChangePolicy).
    CK_RV WriteChanged(const std::function<void(PINsComplexityStruct&)>& change)
    { PINsComplexityStruct p = Policy(); return change(p), WritePolicy(&p, sizeof p); }
    // SO login, read-modify-write, logout, short-circuited so a failed login writes nothing.
    // ASSERT_TRUE in a helper returns only from the helper, so the calling test carries on after a
    // failure here.
    void ChangePolicy(const std::function<void(PINsComplexityStruct&)>& change)
    { ASSERT_TRUE(AsSo() == CKR_OK && WriteChanged(change) == CKR_OK && Logout() == CKR_OK); }
};
// A kit with one session already open, for tests that log in directly rather than through AsUser
// or AsSo.
struct OpenKit : Kit { OpenKit() { Open(); } };
// The change dialog's answer: NewLen bytes of "24613..." new; Changed by the dialog, with an undecryptable Ticket.
template <int Result, unsigned Type, unsigned long NewLen, bool Changed = false, bool Ticket = false>
int ChangeDialog(void* r)
{
    // Also serves as the initialisation and capture dialog elsewhere: only the fields it sets
    // matter, and the PIN initialisation reads its new PIN from the same record.
    auto& rec = *static_cast<qorInitPINData*>(r);
    // The old PIN is always the right user PIN, so a refused row fails on the new PIN or the
    // result and never on the old one. The length is assigned inside the call.
    std::memcpy(rec.oldPin, Card::UserPinValue, rec.oldPinLen = 5);
    // The tail beyond "24613" is all '7', so NewLen 25 gives "24613" followed by twenty '7's, a
    // 25-digit PIN that the length checks refuse.
    std::memset(rec.newPin, '7', sizeof rec.newPin);
    std::memcpy(rec.newPin, "24613", 5);
    rec.newPinLen = NewLen, rec.verificationType = Type, rec.result = Result, rec.dialogChanged = Changed;
    // With Ticket, 128 bytes of 0x11 stand as the encrypted ticket and fail decryption; without
    // it, the length is 0 and the memset writes nothing.
    std::memset(rec.encTicket1, 0x11, rec.encTicket1Len = Ticket ? 128 : 0);
    return 0;
}
using Card::UserPinValue;
// One VERIFY and one CLEAR SECURITY STATUS: a PIN presented and the card's status cleared again.
const std::pair<size_t, size_t> kOnceEach{1, 1};
// A ticket text of FF, the parts' length and the parts.
std::string HexOf(const std::string& s) { return TestSupport::ToHex(Bytes(s.begin(), s.end())); }
// Builds the ticket text from raw parts and returns it as hex digits. Example: Ticket({Tlv(0x70,
// "12345")}) has the bytes FF 07 70 05 followed by 31 to 35; the length byte is 7, the total minus
// the two header bytes.
std::string Ticket(std::initializer_list<std::string> parts)
{
    // Starts the buffer with FF and a placeholder length byte, which is overwritten once every
    // part is appended.
    std::string all = {'\xFF', '\0'};
    for (const auto& p : parts) all += p;
    // The comma expression patches the length byte and then hex-encodes the whole buffer. The cast
    // keeps only the low byte, so parts totalling more than 255 bytes would not be described by
    // it.
    return all[1] = static_cast<char>(all.size() - 2), HexOf(all);
}
// One tag byte, one length byte, then the value; a value of 256 bytes or more would wrap the
// length byte.
std::string Tlv(unsigned char tag, const std::string& v) { return std::string{char(tag), char(v.size())} + v; }
// A value of n copies of the fill, '1' by default. Tlv(0x80, 3) is 80 03 31 31 31, and TicketParse
// uses these sizes to probe the limits.
std::string Tlv(unsigned char tag, size_t n, char fill = 0x31) { return Tlv(tag, std::string(n, fill)); }
// The ticket is decoded in place: a copy goes.
CK_RV TicketLogin(Kit& kit, std::string text)
{ return CodeOf([&] { kit.token->LoginAsUserWithTicket(0, U(text.data()), text.size()); }); }
// Verified once and cleared, kept and presented once later; a second login verifies again by the second form only.
// Ticket: the user PIN and a 20-byte ticket, the ticket kept too.
TEST(Login, KeepsThePinLeavesTheCardClearedAndLogsInAgainBySecondFormOnly)
{
    // transactions: the user's PIN tries are asked in the transaction that verifies it
    const struct { const char* name; unsigned long who; const char* pin; CK_STATE state; int transactions; } rows[] = {
        {"User", IToken::kLoginUser, UserPinValue, CKS_RW_USER_FUNCTIONS, 1},
        {"SO", IToken::kLoginSO, Card::SoPinValue, CKS_RW_SO_FUNCTIONS, 2},
        {"Ticket", IToken::kLoginUser, UserPinValue, CKS_RW_USER_FUNCTIONS, 1}};
    // Each row builds its own OpenKit, so the three logins do not share a card, the kept
    // credentials or the call counters.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        OpenKit kit;
        // Only the "Ticket" row, picked out by the first letter of its name, logs in by ticket
        // text, with a 20-byte ticket of 0x5A.
        const std::string ticket = r.name[0] == 'T' ? std::string(20, '\x5A') : "";
        auto login = [&](bool second) {
            // The SO always logs in by PIN, and so does the user row. The ticket row goes by
            // ticket only on its first login; its second-form login gives the PIN.
            if (r.who == IToken::kLoginSO || ticket.empty() || second)
                return r.who == IToken::kLoginSO ? kit.LoginSO(r.pin, second) : kit.Login(r.pin, CKU_USER, second);
            // A PIN part (tag 0x70) followed by the user ticket part (tag 0x80), in the order the
            // decoder requires.
            return TicketLogin(kit, Ticket({Tlv(0x70, UserPinValue), Tlv(0x80, ticket)}));
        };
        // cardBegins counts the card transactions the token begins; the difference below is 1 for
        // a user login and 2 for the SO login, as the table says.
        const int begins = kit.token->calls.cardBegins;
        ASSERT_EQ(CKR_OK, login(false));
        EXPECT_EQ(r.transactions, kit.token->calls.cardBegins - begins);
        // The login presents the PIN once and clears the status once, so nothing stays verified
        // after a successful login.
        EXPECT_EQ(kOnceEach, kit.VerifiesAndClears());
        EXPECT_TRUE(kit.CardLeftClean());
        // All four in one tuple: who is logged in, the kept PIN, the kept ticket (empty for the
        // PIN rows) and the first session's state.
        EXPECT_EQ(std::make_tuple(r.who, std::string(r.pin), ticket, r.state),
                  std::make_tuple(kit.token->LoginUser(), kit.token->Kept(CBaseToken::eCredUserPin),
                                  kit.token->Kept(CBaseToken::eCredUserTicket), kit.sessions[0]->State()));
        // A later transaction that presents the login and checks expiry must present the kept PIN
        // once and clear it at its end.
        ASSERT_EQ(CKR_OK, kit.InTransaction([] {}, true, true));
        EXPECT_EQ(kOnceEach, kit.VerifiesAndClears());
        EXPECT_TRUE(kit.NothingVerified());
        // A second login by the first form is refused while logged in; the second form (370) is
        // accepted and, for a user, verifies the PIN once more.
        EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, login(false));
        EXPECT_EQ(CKR_OK, login(true));
        // Only user rows are checked for the new VERIFY; the SO's count is not pinned down here.
        EXPECT_TRUE(r.who != IToken::kLoginUser || kit.TakeLog().verifies == 1);
        EXPECT_EQ(r.who, kit.token->LoginUser());
    }
}

// Wrong PINs count down on the card and in the flags, a right one resets; a failure keeps nothing.
TEST(UserLogin, WrongPinsCountDownToLocked)
{
    // Applied in order to one kit, starting from 3 tries. A wrong PIN drops to 2 with COUNT_LOW,
    // the right one resets to 3, and three more wrong ones walk down through FINAL_TRY to LOCKED
    // at 0.
    const struct { const char* pin; CK_RV rv; uint8_t triesAfter; CK_FLAGS flag; } rows[] = {
        {"54321", CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW}, {UserPinValue, CKR_OK, 3, 0},
        {"99999", CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW},
        {"99999", CKR_PIN_INCORRECT, 1, CKF_USER_PIN_FINAL_TRY}, {"99999", CKR_PIN_INCORRECT, 0, CKF_USER_PIN_LOCKED}};
    OpenKit kit;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pin);
        // A failed login must leave no PIN verified and nothing kept, checked at 388 and 391 after
        // every row.
        EXPECT_EQ(r.rv, kit.Login(r.pin));
        EXPECT_EQ(r.triesAfter, kit.Tries(CnsLayout::kUserPin));
        EXPECT_TRUE(kit.NothingVerified());
        // Only the three counter flags are compared; other token flags may be set and are masked
        // off.
        EXPECT_EQ(r.flag, kit.Info().flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED));
        // Logs out only after a successful row, so the next wrong PIN is tried while nobody is
        // logged in.
        EXPECT_TRUE(r.rv != CKR_OK || kit.Logout() == CKR_OK);
        EXPECT_TRUE(kit.NobodyKept());
    }
    // Drains the command log so the next count covers only the locked login.
    kit.TakeLog();  // blocked: one VERIFY, which the card refuses without comparing (no look at the tries before it)
    EXPECT_EQ(CKR_PIN_LOCKED, kit.Login(UserPinValue));
    // The locked PIN still costs one VERIFY command, and the login answers CKR_PIN_LOCKED rather
    // than CKR_PIN_INCORRECT.
    EXPECT_EQ(1u, kit.TakeLog().verifies);
}

// The user login's two forms refuse other user types before any card command: CKU_SO by either
// form with CKR_USER_TYPE_INVALID, an unknown type 7 or CKU_CONTEXT_SPECIFIC through the second
// form with CKR_ARGUMENTS_BAD.
TEST(UserLogin, UserTypes)
{
    const struct { CK_USER_TYPE type; bool second; CK_RV rv; } rows[] = {
        {CKU_SO, false, CKR_USER_TYPE_INVALID}, {CKU_SO, true, CKR_USER_TYPE_INVALID}, {7, false, CKR_ARGUMENTS_BAD},
        {CKU_CONTEXT_SPECIFIC, true, CKR_ARGUMENTS_BAD}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.type << r.second);
        OpenKit kit;
        qorVerifyData record;
        // Calls the token's user login directly, with an 8-byte PIN, so that the type reaches it
        // unchanged.
        EXPECT_EQ(r.rv, CodeOf([&] { r.second ? kit.token->LoginAsUser2(r.type, U("12345678"), 8, record)
                                              : kit.token->LoginAsUser(r.type, U("12345678"), 8, record); }));
        // No VERIFY was sent and nobody is logged in (410), whichever refusal applied.
        EXPECT_EQ(0u, kit.TakeLog().verifies);
        EXPECT_EQ(IToken::kLoginNobody, kit.token->LoginUser());
    }
}

// A status clear refused after the PIN went through keeps nothing; a counter refused at a transaction is passed over.
TEST(UserLogin, EveryCardFailureLeavesNothing)
{
    // PreLogin and LoginAsUser share this record, so the login continues from the state PreLogin
    // left in it.
    OpenKit kit;
    qorVerifyData record;
    bool show = false;
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->PreLogin(CKU_USER, U("12345"), 5, record, show); }));
    // A fault armed before LoginAsUser makes that login fail; afterwards nothing may be kept or
    // verified, and the session must still be public.
    kit.card.injectFault(CardSim::Fault::statusWord(0x6F00, 0x28));
    EXPECT_NE(CKR_OK, CodeOf([&] { kit.token->LoginAsUser(CKU_USER, U("12345"), 5, record); }));
    EXPECT_TRUE(kit.NobodyKept() && kit.NothingVerified());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, kit.sessions[0]->State());
    // The second fault hits a command of a normal login that succeeds anyway; pendingFaults being
    // 0 shows the faulted command was sent and its refusal passed over.
    kit.card.injectFault(CardSim::Fault::statusWord(0x6F00, 0xB0));
    EXPECT_EQ(CKR_OK, kit.Login(UserPinValue));
    EXPECT_EQ(0u, kit.card.pendingFaults());  // the read was refused
    EXPECT_EQ(std::make_pair(CK_ULONG(IToken::kLoginUser), CKS_RW_USER_FUNCTIONS),
              std::make_pair(kit.token->LoginUser(), kit.sessions[0]->State()));
}

// Needs at least two sessions; LogoutWipes opens one read-only and one read-write.
std::pair<CK_STATE, CK_STATE> States(Kit& kit) { return {kit.sessions[0]->State(), kit.sessions[1]->State()}; }
// Read-only sessions get the read-only state; the logout wipes and makes sessions public even when it then fails.
void LogoutWipes(void (*spoil)(Kit&), CK_RV rv)
{
    // A fresh kit, not an OpenKit, so the first session is read-only and the second read-write, in
    // that order.
    Kit kit;
    kit.Open(false), kit.Open(true);
    ASSERT_EQ(CKR_OK, kit.Login(UserPinValue));
    EXPECT_EQ(std::make_pair(CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS), States(kit));
    // The spoiler runs after the login, so the logout meets the removed card or the unrecognised
    // token.
    spoil(kit);
    // The logout's code reports the spoiler's failure, yet the wipe and the return to public
    // states (442, 443) hold either way.
    EXPECT_EQ(rv, kit.Logout());
    EXPECT_TRUE(kit.NobodyKept());
    EXPECT_EQ(std::make_pair(CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION), States(kit));
    kit.TakeLog();
    // Only after a clean logout: a later presenting transaction sends no VERIFY, because no PIN is
    // kept to present.
    EXPECT_TRUE(rv != CKR_OK || (kit.InTransaction([] {}, true, true) == CKR_OK && kit.TakeLog().verifies == 0));
}
TEST(Logout, WipesAndMakesSessionsPublic) { LogoutWipes([](Kit&) {}, CKR_OK); }

// With the token absent the logout reports CKR_TOKEN_NOT_PRESENT, but it still wipes what was
// kept.
TEST(Logout, CardGoneStillWipesThenReports)
{ LogoutWipes([](Kit& k) { k.slot.SetTokenPresent(false); }, CKR_TOKEN_NOT_PRESENT); }
// An unrecognised token makes the logout report CKR_TOKEN_NOT_RECOGNIZED, again after wiping.
TEST(Logout, UnrecognisedTokenStillWipes)
{ LogoutWipes([](Kit& k) { k.token->MarkUnrecognised(); }, CKR_TOKEN_NOT_RECOGNIZED); }

// The signature PIN alone is kept, presented wrapped in a session the token opens, then cleared with that session.
TEST(Signing, SignaturePinIsPresentedWrappedThenCleared)
{
    Kit kit;
    ASSERT_EQ(CKR_OK, kit.AsUser());
    // Presenting the signature PIN before any context-specific login is refused, since none is
    // kept.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, CodeOf([&] { kit.token->VerifySignaturePin(); }));
    // The context-specific login keeps the signature PIN without verifying it on the card (463),
    // and the user stays the logged-in party.
    ASSERT_EQ(CKR_OK, kit.Login(Card::DsPinValue, CKU_CONTEXT_SPECIFIC));
    EXPECT_EQ(std::make_pair(std::string(Card::DsPinValue), CK_ULONG(IToken::kLoginUser)),
              std::make_pair(kit.token->Kept(CBaseToken::eCredSignaturePin), kit.token->LoginUser()));
    EXPECT_TRUE(kit.NothingVerified());
    // The log is cleared so the count below covers only VerifySignaturePin.
    kit.card.clearCommandLog();
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->VerifySignaturePin(); }));
    // While presented, the signature PIN is verified and exactly one secure messaging session is
    // open.
    EXPECT_TRUE(kit.card.state().isVerified(CnsLayout::kDsPin) && kit.token->Api().SecureMessagingDepth() == 1);
    const auto log = kit.card.commandLog();
    // Exactly one command longer than five bytes with instruction byte 0x20 is sent, and it is
    // sent under secure messaging; the DsApplication test checks the same rule.
    EXPECT_EQ(1, std::count_if(log.begin(), log.end(),
                               [](auto& c) { return c.plain.size() > 5 && c.plain[1] == 0x20 && c.secureMessaging; }));
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->ClearSignaturePin(); }));
    // Clearing it removes the verification and the session keys, closes the wrapped session (472)
    // and wipes the kept signature PIN.
    EXPECT_FALSE(kit.card.state().isVerified(CnsLayout::kDsPin) || kit.card.state().sm.sessionKeys);
    EXPECT_TRUE(kit.token->Api().SecureMessagingDepth() == 0 && kit.token->Kept(CBaseToken::eCredSignaturePin) == "");
    kit.SetTries(CnsLayout::kDsPin, 0);
    // With no tries left, the context-specific login answers the vendor's locked code instead of
    // trying the card.
    EXPECT_EQ(CKR_QOR_DS_PIN_IS_LOCKED, kit.Login(Card::DsPinValue, CKU_CONTEXT_SPECIFIC));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SignInit(); }));
    // A second SignInit while one is active is refused; the counter counts only the accepted start
    // (477).
    EXPECT_EQ(CKR_OPERATION_ACTIVE, CodeOf([&] { kit.token->SignInit(); }));
    EXPECT_EQ(1, kit.token->SigningCounter());
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SignFinish(); }));
    // Once finished, a further SignFinish finds no operation.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, CodeOf([&] { kit.token->SignFinish(); }));
}

// Presented once per transaction however often asked, undone once; none with nobody logged in; a lifetime over ends.
TEST(Reverify, OncePerTransactionAndUndone)
{
    Kit kit;
    // With nobody logged in, both calls send no command at all (487).
    kit.token->VerifyTheToken(), kit.token->UnverifyTheToken();
    EXPECT_EQ(0u, kit.TakeLog().all);
    ASSERT_EQ(CKR_OK, kit.AsUser());
    // Drains the log and begins a non-presenting transaction by hand, so the verifies inside can
    // be counted.
    kit.TakeLog(), kit.token->BeginTransaction(nullptr, false, false);
    // Two requests in one transaction send one VERIFY; the second finds the PIN already presented.
    kit.token->VerifyTheToken(), kit.token->VerifyTheToken();
    EXPECT_TRUE(kit.TakeLog().verifies == 1 && !kit.NothingVerified());
    kit.token->UnverifyTheToken();
    // One clear undoes it, and a second UnverifyTheToken sends nothing (495).
    EXPECT_TRUE(kit.TakeLog().clears == 1 && kit.NothingVerified());
    kit.token->UnverifyTheToken();
    EXPECT_EQ(0u, kit.TakeLog().all);
    kit.token->EndTransaction(nullptr, false);
    // minutes is the login lifetime and ago how long since it started. With 1 minute, 30 is within
    // it; 61 is past 60 and ends it, as 3600 does with 10 minutes; an ended lifetime answers
    // CKR_QOR_PIN_HAS_CHANGED.
    const struct { std::uint32_t minutes; time_t ago; CK_RV rv; } rows[] = {
        {1, 30, CKR_OK}, {1, 61, CKR_QOR_PIN_HAS_CHANGED}, {10, 3600, CKR_QOR_PIN_HAS_CHANGED}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ago);
        Kit kit;
        ASSERT_EQ(CKR_OK, kit.AsUser());
        // Each row uses a new kit, so the lifetime starts from this login alone.
        kit.token->LifetimeStarted(r.minutes, r.ago);
        // The expiry check, the presenting transaction (505) and a direct VerifyTheToken (506) all
        // agree with the row.
        EXPECT_EQ(r.rv != CKR_OK, kit.token->CheckIfPinHasExpired());
        EXPECT_EQ(r.rv, kit.InTransaction([] {}, true, true));
        EXPECT_EQ(r.rv, CodeOf([&] { kit.token->VerifyTheToken(); }));
        kit.token->UnverifyTheToken();
        // Whether the lifetime held or ended, nothing stays verified and no transaction stays
        // open.
        EXPECT_TRUE(kit.CardLeftClean());
    }
}

// The shared segment's user ticket must round-trip through the token, and any other stored length
// must be taken as no ticket.
TEST(SegmentTickets, RoundTripAndOnlyWholeTickets)
{
    Kit kit;
    const std::string ticket(20, '\x7E');
    // A 20-byte ticket and the user PIN are kept before the write to the segment.
    kit.token->Keep(CBaseToken::eCredUserTicket, ticket), kit.token->Keep(CBaseToken::eCredUserPin, UserPinValue);
    kit.token->SetUserPinTicketsInSMNoLocks();
    auto& segment = kit.slot.Segment();
    // The segment stores 24 bytes for the 20-byte ticket, and the comparison at 520 shows they are
    // not the plain ticket.
    EXPECT_EQ(24, segment.GetUserPinTicketLen());
    EXPECT_NE(0, std::memcmp(segment.GetUserPinTicket(), ticket.data(), ticket.size()));  // kept encrypted
    // With the memory wiped and only the PIN kept, reading the segment restores the ticket and
    // leaves no PIN kept (523).
    kit.token->ForgetKept(), kit.token->Keep(CBaseToken::eCredUserPin, UserPinValue);
    kit.token->GetUserTicketsFromSMNoLocks();
    EXPECT_EQ(std::make_pair(ticket, std::string()),
              std::make_pair(kit.token->Kept(CBaseToken::eCredUserTicket), kit.token->Kept(CBaseToken::eCredUserPin)));
    // The lengths 0, 20, 23, 25 and 255 are all refused; only the 24 written above is read as a
    // ticket.
    for (std::uint8_t length : {0, 20, 23, 25, 255}) {  // any other length in the segment is no ticket
        // ForgetKept runs first in each round, so NothingKept tests only what the read brought in.
        kit.token->ForgetKept(), segment.SetUserPinTicketLen(length), kit.token->GetUserTicketsFromSMNoLocks();
        EXPECT_TRUE(kit.token->NothingKept()) << int(length);
    }
}

// The login dialog's answer (pinLen 0: the PIN's own length); g_seen: a copy of the record as the dialog got it.
struct Answer { int result = 0; std::string pin = Card::UserPinValue; unsigned long pinLen = 0; int dialogVerified = 0;
                // The script's answer for the row. pinLen 0 means the PIN's own length, and
                // statusWord and encPinTicketLen feed the dialog-verified and ticket paths.
                unsigned statusWord = 0, encPinTicketLen = 0; } g_answer;
// Points into g_seenBytes once Script has run; tests reset it to null so a dialog that never ran
// fails the ASSERT_NE.
const qorVerifyData* g_seen = nullptr;
// Raw aligned storage for the snapshot, so it holds plain bytes and never runs the record's
// destructor.
alignas(qorVerifyData) unsigned char g_seenBytes[sizeof(qorVerifyData)];
int Script(void* p)
{
    qorVerifyData& r = *static_cast<qorVerifyData*>(p);
    // The copy is taken before any field is written, so it shows the record exactly as the token
    // filled it for the dialog.
    g_seen = static_cast<const qorVerifyData*>(std::memcpy(g_seenBytes, &r, sizeof r));
    r.result = g_answer.result;
    // Copies at most the field's size, so a long PIN never overruns it, while pinLen (542) may
    // still claim more, as the 200 row does.
    std::memcpy(r.pin, g_answer.pin.data(), std::min<size_t>(g_answer.pin.size(), sizeof r.pin));
    r.pinLen = g_answer.pinLen ? g_answer.pinLen : g_answer.pin.size();
    r.dialogVerified = g_answer.dialogVerified, r.dialogStatusWord = g_answer.statusWord;
    r.encPinTicketLen = g_answer.encPinTicketLen;
    // The encrypted ticket field is always filled with 0x33; only encPinTicketLen decides whether
    // the token treats it as a ticket.
    std::memset(r.encPinTicket, 0x33, sizeof r.encPinTicket);
    return 0;
}
// The results follow the row's answer. 0 and 3 collect the PIN (3 also asks for a change), 1
// cancels, 4 means removal, 2 and others fail, and a dialog that verified on its own reports the
// status word's meaning.
TEST(DialogLogin, ResultsAndRecords)
{
    // CollectedChangeAsked: the PIN change that follows reads the tries as the user, the kept PIN presented once more.
    const struct { const char* name; Answer answer; CK_RV rv; size_t verifies; } rows[] = {
        {"Collected", {0}, CKR_OK, 1}, {"CollectedChangeAsked", {3}, CKR_OK, 2},
        {"Cancelled", {1}, CKR_FUNCTION_CANCELED, 0}, {"DeviceRemoved", {4}, CKR_DEVICE_REMOVED, 0},
        {"LeftPending", {2}, CKR_FUNCTION_FAILED, 0}, {"OtherNotVerified", {9}, CKR_FUNCTION_FAILED, 0},
        {"OtherVerifiedLocked", {9, "", 0, 1, 0x63C0}, CKR_PIN_LOCKED, 0},
        {"OtherVerifiedWrong", {9, "", 0, 1, 0x63C2}, CKR_PIN_INCORRECT, 0},
        {"OtherVerifiedOk", {9, "", 0, 1, 0x9000}, CKR_FUNCTION_FAILED, 0},
        {"WrongPin", {0, "11111"}, CKR_PIN_INCORRECT, 1}, {"EmptyPin", {0, ""}, CKR_FUNCTION_FAILED, 0},
        {"PinLongerThanKept", {0, std::string(25, '1')}, CKR_PIN_LEN_RANGE, 0},
        {"PinLengthPastTheField", {0, "12345", 200}, CKR_PIN_LEN_RANGE, 0},
        {"EncryptedTicketNotDecryptable", {0, "", 0, 1, 0x9000, 128}, CKR_GENERAL_ERROR, 0},
        {"EncryptedTicketTooLong", {0, "", 0, 1, 0x9000, 1025}, CKR_GENERAL_ERROR, 0}};
    // One dialog library for all rows; its counters are read per row, so only counts that hold for
    // each row are checked.
    Dialog dialog;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        OpenKit kit;
        // g_seen is reset so that each row's snapshot comes from this row's dialog.
        g_answer = r.answer, g_seen = nullptr, dialog.Set(&Script);
        // A null PIN makes the token open the login dialog.
        EXPECT_EQ(r.rv, kit.Login(nullptr));
        EXPECT_EQ(1, dialog.Count("qorTestLogins"));
        // The dialog library tidies up after every login it let through.
        EXPECT_TRUE((r.answer.result != 0 && r.answer.result != 3) || dialog.Count("qorTestCleanups") >= 1);
        // Collected answers cost one VERIFY, a change asked costs a second (the change's tries
        // read as the user), and refusals before use cost none.
        EXPECT_EQ(r.verifies, kit.TakeLog().verifies);
        EXPECT_TRUE(kit.NothingVerified());
        // A success leaves the user logged in; every failure keeps nothing.
        EXPECT_TRUE(r.rv == CKR_OK ? kit.token->LoginUser() == IToken::kLoginUser : kit.NobodyKept());
        ASSERT_NE(nullptr, g_seen);
        const qorVerifyData& d = *g_seen;
        // What the token sends the dialog: result still pending, verification type 1, no admin
        // request, a 32-byte label, a 128-byte modulus and this slot's id.
        EXPECT_EQ(std::make_tuple(kQorDialogPending, 1u, 0, 32ul, 128u, CK_SLOT_ID(kit.slot.Id())),
                  std::make_tuple(d.result, d.verificationType, int(d.adminPinRequest), d.tokenLabelLen,
                                  d.rsaModulusLen, CK_SLOT_ID(d.slotId)));
        // Only the first 19 bytes of the label are compared.
        EXPECT_EQ(0, std::memcmp(d.tokenLabel, Card::Label, 19));
        EXPECT_EQ(std::string(kit.slot.ReaderName()), std::string(d.readerName));
    }
    // After the table, the script is set but a PIN is passed directly, and neither the login
    // dialog nor the change error dialog may run.
    dialog.Set(&Script);  // a PIN passed by the caller never opens the dialog, nor the PIN change
    Kit kit;
    ASSERT_EQ(CKR_OK, kit.AsUser());
    EXPECT_TRUE(dialog.Count("qorTestLogins") == 0 && dialog.Count("qorTestSetPinErrors") == 0);
}

// A type other than CKU_SO: the token's SO login called with it.
struct Refusal { const char* name; void (*setup)(Kit&); CK_USER_TYPE type; bool second; const char* pin; CK_RV rv; };
// Each row may prepare the kit, then asks for an SO login that must be refused.
class SOLoginRefusals : public ::testing::TestWithParam<Refusal> {};
TEST_P(SOLoginRefusals, RefusedWithNothingKeptOrVerified)
{
    const Refusal& r = GetParam();
    OpenKit kit;
    // Setup runs after OpenKit opened its read-write session, so the read-only row ends with two
    // sessions.
    if (r.setup) r.setup(kit);
    const unsigned long n = std::strlen(r.pin);
    // CKU_SO goes through the kit's LoginSO; any other type calls the token's SO login forms
    // directly, so the type reaches the token unchanged.
    EXPECT_EQ(r.rv, r.type == CKU_SO ? kit.LoginSO(r.pin, r.second) : CodeOf([&] {
        r.second ? kit.token->LoginAsSO2(r.type, U(r.pin), n) : kit.token->LoginAsSO(r.type, U(r.pin), n);
    }));
    // No row may leave the SO logged in.
    EXPECT_NE(IToken::kLoginSO, kit.token->LoginUser());
    // The card is left clean in every row; nothing kept is required only when nobody is logged in,
    // since the UserLoggedIn row leaves its user login standing.
    EXPECT_TRUE(kit.CardLeftClean() && (kit.token->LoginUser() != IToken::kLoginNobody || kit.token->NothingKept()));
}
// WrongPin and Blocked reach the card. TooLong's 25 digits are refused before it; a read-only
// session, or a user already logged in, blocks the SO login with its own code.
const Refusal kRefusals[] = {
    {"UserType", nullptr, CKU_USER, false, "12345", CKR_ARGUMENTS_BAD},
    {"UserTypeSecondForm", nullptr, CKU_USER, true, "12345", CKR_ARGUMENTS_BAD},
    {"WrongPin", nullptr, CKU_SO, false, "87654321", CKR_PIN_INCORRECT},
    {"Blocked", [](Kit& k) { k.SetTries(CnsLayout::kSoPin, 0); }, CKU_SO, false, Card::SoPinValue, CKR_PIN_LOCKED},
    {"TooLong", nullptr, CKU_SO, false, "1234567890123456789012345", CKR_PIN_LEN_RANGE},
    {"ReadOnlySession", [](Kit& k) { k.Open(false); }, CKU_SO, false, Card::SoPinValue, CKR_SESSION_READ_ONLY_EXISTS},
    {"UserLoggedIn", [](Kit& k) { ASSERT_EQ(CKR_OK, k.Login(Card::UserPinValue)); }, CKU_SO, false, Card::SoPinValue,
     CKR_USER_ANOTHER_ALREADY_LOGGED_IN}};
INSTANTIATE_TEST_SUITE_P(Table, SOLoginRefusals, ::testing::ValuesIn(kRefusals), RowName());

// second chooses the token's second SO login form.
struct DialogCase { const char* name; Answer answer; bool second; CK_RV expected; };
class SOLoginDialog : public ::testing::TestWithParam<DialogCase> {};
TEST_P(SOLoginDialog, ResultDecidesAndFailuresKeepNothing)
{
    Dialog dialog;
    // The answer is stored before the kit exists, so it is in place whenever the dialog runs.
    g_answer = GetParam().answer, dialog.Set(&Script);
    OpenKit kit;
    EXPECT_EQ(GetParam().expected, kit.LoginSO(nullptr, GetParam().second));
    // Each row runs the login dialog exactly once and leaves the card clean.
    EXPECT_TRUE(dialog.Count("qorTestLogins") == 1 && kit.CardLeftClean());
    // A failure keeps nothing, and no card command once the dialog's PIN is refused before use.
    EXPECT_TRUE(GetParam().expected == CKR_OK ? kit.token->LoginUser() == IToken::kLoginSO : kit.NobodyKept());
    // A failure leaves the SO tries at their personalised count: none of these refusals costs a
    // try.
    EXPECT_TRUE(GetParam().expected == CKR_OK || kit.Tries(CnsLayout::kSoPin) == Card::SoPinTries);
}
// A short alias so the rows below stay on one line.
const char* const kSoValue = Card::SoPinValue;
// A 25-character PIN is over the 24 limit, and an empty PIN fails as the function failing; both
// forms are covered for success and for the length refusal.
const DialogCase kDialogCases[] = {
    {"Ok", {kQorDialogOk, kSoValue}, false, CKR_OK}, {"OkSecondForm", {kQorDialogOk, kSoValue}, true, CKR_OK},
    {"Cancelled", {kQorDialogCancelled, kSoValue}, false, CKR_FUNCTION_CANCELED},
    {"Removed", {kQorDialogDeviceRemoved, kSoValue}, false, CKR_DEVICE_REMOVED},
    {"LeftPending", {kQorDialogPending, kSoValue}, false, CKR_FUNCTION_FAILED},
    {"Other", {9, kSoValue}, true, CKR_FUNCTION_FAILED}, {"EmptyPin", {kQorDialogOk, ""}, false, CKR_FUNCTION_FAILED},
    {"PinAbove24", {kQorDialogOk, std::string(25, '1')}, false, CKR_PIN_LEN_RANGE},
    {"PinAbove24SecondForm", {kQorDialogOk, std::string(25, '1')}, true, CKR_PIN_LEN_RANGE}};
INSTANTIATE_TEST_SUITE_P(Table, SOLoginDialog, ::testing::ValuesIn(kDialogCases), RowName());

// A dialog answer asking for a PIN change still logs the SO in by either form.
TEST(SOLogin, DialogAskingForAChangeIsAcceptedByBothForms)
{
    for (bool second : {false, true}) {
        Dialog dialog;
        // The script answers only the login; the change dialog it then triggers has no script,
        // which is why it fails below.
        g_answer = Answer{kQorDialogOkChangePin, kSoValue}, dialog.Set(&Script);
        OpenKit kit;
        EXPECT_EQ(CKR_OK, kit.LoginSO(nullptr, second)) << second;
        EXPECT_EQ(IToken::kLoginSO, kit.token->LoginUser());
        // The change dialog then ran and, unscripted, failed: reported to the user, the login stands.
        EXPECT_TRUE(dialog.Count("qorTestSets") == 1 && dialog.Count("qorTestSetPinErrors") == 1);
    }
}

// The SO PIN is checked for its length first: empty and 17 bytes are refused before any card
// command, then the right and a wrong value reach the card.
TEST(SOServices, VerifySOPinChecksLengthAndLeavesNoLogin)
{
    Kit kit;
    const std::pair<std::string, CK_RV> rows[] = {{"", CKR_DATA_LEN_RANGE}, {"12345678901234567", CKR_DATA_LEN_RANGE},
        {Card::SoPinValue, CKR_OK}, {"00000000", CKR_PIN_INCORRECT}};
    // The row is copied, so the string stays alive for the call and the check.
    for (auto r : rows)
        EXPECT_EQ(r.second, CodeOf([&] { kit.token->VerifySOPin(U(r.first.c_str()), r.first.size()); })) << r.first;
    // Checking the SO PIN logs nobody in and leaves no card transaction open.
    EXPECT_TRUE(kit.token->LoginUser() == IToken::kLoginNobody && kit.token->OpenCardTransactions() == 0);
}

// Adds EF 0x1111 with 8 zero bytes to the MF, the file a challenge needs;
// DestructionEndsThePendingChallenge shows a plain kit's challenge failing without it.
struct ChallengeKit : Kit { ChallengeKit() { card.withState([](auto& s) { s.mf->addEF(0x1111, Bytes(8, 0)); }); } };
// An 8-byte challenge is requested into a local buffer that is then discarded; only the code
// matters.
CK_RV Challenge(Kit& k) { unsigned char c[8] = {}; return CodeOf([&] { k.token->GetChallengeForUnblockPIN(c, 8); }); }
// No challenge pending and no card transaction open, the state every challenge ender must reach.
bool NoChallenge(Kit& kit) { return !kit.token->ChallengePending() && kit.token->OpenCardTransactions() == 0; }
// The pending challenge holds a card transaction (669) but not the token's lock.
TEST(SOServices, ChallengeIsKeptByTheTokenNotByAHeldLock)
{
    ChallengeKit kit;
    ASSERT_EQ(CKR_OK, Challenge(kit));
    EXPECT_TRUE(kit.token->ChallengePending() && kit.token->OpenCardTransactions() == 1);
    // Another thread can take the token lock meanwhile.
    auto other = std::async(std::launch::async, [&] { kit.token->Lock(), kit.token->Free(); });
    EXPECT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(10)));
    unsigned char cryptogram[8] = {};  // ExtAuth joins the transaction and ends it, refused as the card refuses it
    // A zero cryptogram is refused, and the refusal still ends the pending challenge (675).
    EXPECT_NE(CKR_OK, CodeOf([&] { kit.token->ExtAuth(cryptogram, 8); }));
    EXPECT_TRUE(NoChallenge(kit));
}

struct Ender { const char* name; CK_RV (*op)(Kit&); };
class ChallengeEnders : public ::testing::TestWithParam<Ender> {};
// Each operation must succeed and also end the pending challenge with its card transaction.
TEST_P(ChallengeEnders, EndThePendingChallengeFirst)
{
    ChallengeKit kit;
    // Two more sessions join the one the kit starts with, so sessions[0] exists for CloseSession
    // and a read-write session exists for the SO login.
    kit.Open(), kit.Open();
    ASSERT_EQ(CKR_OK, Challenge(kit));
    EXPECT_EQ(CKR_OK, GetParam().op(kit));
    EXPECT_TRUE(NoChallenge(kit));
}
const Ender kEnders[] = {
    {"Transaction", [](Kit& k) { return k.InTransaction(); }},
    {"SOPinInfo",
     [](Kit& k) { return CodeOf([&] { unsigned char o[2]; unsigned long n = 2; k.token->GetSOPINInfo(o, &n); }); }},
    {"CloseSession", [](Kit& k) { const CK_SESSION_HANDLE h = k.sessions[0]->GetHandle();
                                  // The session is looked up by its handle, as the token's close
                                  // is given both the session and its handle.
                                  return CodeOf([&] { k.token->CloseSession(ISession::GetSession(h), h); }); }},
    {"Invalidate", [](Kit& k) { return CodeOf([&] { k.token->Invalidate(7); }); }},
    {"Logout", [](Kit& k) { return k.Logout(); }}, {"SOLogin", [](Kit& k) { return k.LoginSO(Card::SoPinValue); }}};
INSTANTIATE_TEST_SUITE_P(Table, ChallengeEnders, ::testing::ValuesIn(kEnders), RowName());

// A challenge that fails (no unblocking file) leaves nothing pending; the token going ends a pending one.
TEST(SOServices, DestructionEndsThePendingChallenge)
{
    // Without the extra file the challenge fails and leaves nothing pending (703).
    Kit plain;
    EXPECT_NE(CKR_OK, Challenge(plain));
    EXPECT_TRUE(NoChallenge(plain));
    // A null buffer is refused as bad arguments.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { plain.token->GetChallengeForUnblockPIN(nullptr, 8); }));
    ChallengeKit kit;
    ASSERT_EQ(CKR_OK, Challenge(kit));
    // Destroying the token with a challenge pending must end its card transaction.
    kit.token.reset();
    // The reader can be opened again and a transaction begun and ended, which would not hold if
    // the destroyed token had left its transaction open.
    ASSERT_EQ(0u, QORTalkOpenReader(kit.Talker(), 2, 1));
    EXPECT_TRUE(QORTalkBeginTransaction(kit.Talker()) == 0 && QORTalkEndTransaction(kit.Talker()) == 0);
}

// Most rows below expect this refusal; the alias keeps them short.
constexpr CK_RV kBad = CKR_ARGUMENTS_BAD;
// parts: the PIN, user, biometric and second tickets the text holds ("PUBS", "-" for each one absent).
struct ParseRow { const char* name; std::string text; CK_RV rv; const char* parts = ""; };
class TicketParse : public ::testing::TestWithParam<ParseRow> {};
TEST_P(TicketParse, Decodes)
{
    // The row's text is in hex digits; Decode turns it into bytes in its own buffer.
    const ParseRow& r = GetParam();
    // Exactly the text's bytes: a read past them is a sanitizer finding.
    std::unique_ptr<unsigned char[]> text(new unsigned char[r.text.size() + 1]);
    // Only the row's digits are copied; the one extra byte allocated is never written.
    std::memcpy(text.get(), r.text.data(), r.text.size());
    // In: the number of hex digits. Out: the decoded byte count, checked at 729 as half the
    // digits, so "FF03800141" (10 digits) comes back as 5.
    unsigned long length = r.text.size();
    TicketText::Parsed p;
    ASSERT_EQ(r.rv, CodeOf([&] { p = TicketText::Decode(text.get(), &length); }));
    if (r.rv == CKR_OK) {
        // Builds the "PUBS" pattern from which parts Decode found.
        const char parts[] = {p.pin.present ? 'P' : '-', p.userTicket.present ? 'U' : '-',
                              p.bioTicket.present ? 'B' : '-', p.secondTicket.present ? 'S' : '-', 0};
        EXPECT_STREQ(r.parts, parts);
        EXPECT_EQ(r.text.size() / 2, length);
    }
}
// "FF03800141" is FF, length 3, then tag 80 with one byte 41. Values run up to 32 bytes and a PIN
// up to 24. "FF04800141A000" claims 4 bytes, ending at tag A0 whose length lies outside them. N 2
// or 0 cuts into the part, digits must be uppercase hex and even in number, tags must ascend, and
// 600 digits is the most, with trailing bytes unread.
const ParseRow kRows[] = {
    {"FiveBytesOneUserTicket", "FF03800141", CKR_OK, "-U--"},
    {"PinAndTicket", Ticket({Tlv(0x70, 5), Tlv(0x80, 20)}), CKR_OK, "PU--"},
    {"AllFourInOrder", Ticket({Tlv(0x70, 4), Tlv(0x80, 3), Tlv(0x90, 20), Tlv(0xA0, 2)}), CKR_OK, "PUBS"},
    {"LongestValue", Ticket({Tlv(0x80, 32)}), CKR_OK, "-U--"}, {"ValueTooLong", Ticket({Tlv(0x80, 33)}), kBad},
    {"PinTooLong", Ticket({Tlv(0x70, 25), Tlv(0x80, 1)}), kBad}, {"EndsOneByteShort", "FF0480014100", kBad},
    {"EmptyLastValueAtTheEnd", "FF04800141A000", kBad}, {"LengthPastTheEnd", "FF03800541", kBad},
    {"TagWithoutLength", "FF03414280", kBad}, {"NotFF", "FE03800141", kBad}, {"NTwo", "FF02800141", kBad},
    {"NZero", "FF00800141", kBad}, {"TooShort", "FF038001", kBad}, {"Empty", "", kBad},
    {"OddLength", "FF038001410", kBad}, {"LowerCase", "ff03800141", kBad}, {"NotHex", "FF0380014G", kBad},
    {"OutOfOrder", Ticket({Tlv(0x80, 1), Tlv(0x70, 1)}), kBad},
    // Bytes after the parts are not read; the text is at most 600 digits.
    {"Text600", "FF03800141" + std::string(590, '0'), CKR_OK, "-U--"},
    {"Text602", "FF03800141" + std::string(592, '0'), kBad}};
// Each row's name becomes its test name through RowName.
INSTANTIATE_TEST_SUITE_P(Table, TicketParse, ::testing::ValuesIn(kRows), RowName());

// A ticket text must hold a user ticket of the 0x80 or 0xA0 form, but not both. A biometric ticket
// under 20 bytes, or a ticket derived from a PIN that reached the card with a 25-byte value, fails
// generally. A wrong PIN costs one VERIFY.
TEST(TicketLogin, Refusals)
{
    const struct { const char* name; std::string text; CK_RV rv; size_t verifies; } rows[] = {
        {"PinOnlyProvesNothing", Ticket({Tlv(0x70, "12345")}), kBad, 0},
        {"SecondFormOnly", Ticket({Tlv(0xA0, 4)}), kBad, 0},
        {"BothTicketForms", Ticket({Tlv(0x80, 4), Tlv(0xA0, 4)}), CKR_FUNCTION_FAILED, 0},
        {"ShortBiometric", Ticket({Tlv(0x90, 19)}), CKR_GENERAL_ERROR, 0},
        {"DerivedTicketTooLong", Ticket({Tlv(0x70, "12345"), Tlv(0x80, 25)}), CKR_GENERAL_ERROR, 1},
        {"WrongPin", Ticket({Tlv(0x70, "99999"), Tlv(0x80, 20)}), CKR_PIN_INCORRECT, 1},
        {"Malformed", "FF0480014100", kBad, 0}};
    // Each row gets its own OpenKit, so no refusal's state carries into the next.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        OpenKit kit;
        EXPECT_EQ(r.rv, TicketLogin(kit, r.text));
        EXPECT_EQ(r.verifies, kit.TakeLog().verifies);
        // Every refusal, even after a VERIFY, keeps nothing and leaves nothing verified.
        EXPECT_TRUE(kit.NobodyKept() && kit.NothingVerified());
    }
}

using Kept = std::vector<std::pair<CBaseToken::ECredential, std::string>>;
// The text without its two NULs.
struct TicketCase { const char* name; Kept kept; unsigned long room; CK_RV expected; std::string text; };
class GetBioTicketEncodings : public ::testing::TestWithParam<TicketCase> {};
TEST_P(GetBioTicketEncodings, TextOfTheKeptTickets)
{
    // Only the credentials listed in the row are kept; a plain Kit is not logged in.
    Kit kit;
    for (const auto& k : GetParam().kept) kit.token->Keep(k.first, k.second);
    // Eight bytes of margin filled with 0xEE show whether anything was written at all.
    std::vector<unsigned char> out(GetParam().room + 8, 0xEE);
    unsigned long len = GetParam().room;
    EXPECT_EQ(GetParam().expected, CodeOf([&] { kit.token->GetBioTicket(out.data(), &len); }));
    // A refusal must not write even the first byte.
    if (GetParam().expected != CKR_OK)
        EXPECT_EQ(0xEE, out[0]);  // nothing written
    else
        EXPECT_EQ(GetParam().text + std::string(2, '\0'),
                  std::string(out.begin(), out.begin() + std::min<size_t>(len, out.size())));
}
// hex24 is k24 in hex digits, 48 characters.
const std::string k20(20, '\x01'), k24(24, '\xAB'), hex24 = HexOf(k24);
const Kept kThree = {
    {CBaseToken::eCredUserTicket, k24}, {CBaseToken::eCredBioTicket, k24}, {CBaseToken::eCredDialogTicket, k24}};
// Empty: FF 00 and eight zero bytes, 20 digits. A 20-byte ticket: FF 16 80 14 and the ticket, as
// 0x16 is 22 = 2 + 20. Three 24-byte tickets: 3 × 26 = 78 = 0x4E bytes, 4 + 3 × 52 = 160 digits
// plus two NULs, 162 in all. So 144 is too small for them, and 143 is refused even with nothing
// kept.
const TicketCase kTicketCases[] = {
    {"Nothing", {}, 144, CKR_OK, "FF000000000000000000"},
    {"LoginTicket20", {{CBaseToken::eCredUserTicket, k20}}, 144, CKR_OK, "FF168014" + HexOf(k20)},
    {"ThirdAndFourth", {{CBaseToken::eCredBioTicket, "\x12\x34"}, {CBaseToken::eCredDialogTicket, "\xA0"}}, 144,
     CKR_OK, "FF0790021234A001A000"},
    {"ThreeWholeTicketsNeed162", kThree, 144, kBad, ""}, {"RoomBelow144", {}, 143, kBad, ""},
    {"ThreeWholeTicketsFitA162ByteBuffer", kThree, 162, CKR_OK, "FF4E8018" + hex24 + "9018" + hex24 + "A018" + hex24}};
INSTANTIATE_TEST_SUITE_P(Table, GetBioTicketEncodings, ::testing::ValuesIn(kTicketCases), RowName());

TEST(GetBioTicket, FreshTicketFromTheKeptPinLeavesNothingVerified)
{
    Kit kit;
    // Only the PIN is kept, so the token must verify it to ask the card for a ticket.
    kit.token->Keep(CBaseToken::eCredUserPin, Card::UserPinValue);
    unsigned char out[144];
    unsigned long len = sizeof out;
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetBioTicket(out, &len); }));
    // The PIN verified for the export is cleared again, and the transaction closed.
    EXPECT_TRUE(kit.CardLeftClean());  // the PIN verified for the export and let go
    // The NULs are cut off; the CNS card gives no ticket for a PIN, so the text is the empty
    // encoding.
    EXPECT_EQ("FF000000000000000000", std::string(out, out + len - 2));  // a CNS card gives no ticket for a PIN
}

TEST(LoginRecordTickets, DecryptionRefusals)
{
    Kit kit;
    // out is left uninitialised, so the all-zero check at 814 shows the refusals zeroed it.
    unsigned char out[LoginRecord::kTicketSize], cipher[1025];
    std::memset(cipher, 0x42, sizeof cipher);
    // 128 bytes, 1025 bytes and 0 bytes of cipher are all refused with CKR_GENERAL_ERROR.
    for (unsigned long length : {128, 1025, 0})
        EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { LoginRecord::DecryptTicket(nullptr, cipher, length, out); }));
    EXPECT_TRUE(TokenDouble::AllZero(out, sizeof out));
}

// The dialog library reads the reader name as a C string: cut to the field, NUL-ended and NUL-padded.
TEST(LoginRecordReaderName, CutToTheFieldAndAlwaysTerminated)
{
    // The field is 64 bytes, so 63 characters is the most kept: 100 are cut to 63 and an empty
    // name gives 64 NULs.
    const struct { std::string in, out; } rows[] = {{"Reader 00 00", "Reader 00 00"},
        {std::string(63, 'r'), std::string(63, 'r')}, {std::string(100, 'r'), std::string(63, 'r')}, {"", ""}};
    for (const auto& r : rows) {
        // 0x55 marks every byte the copy should overwrite with name or NUL.
        std::string field(64, 0x55);
        LoginRecord::CopyReaderName(r.in.c_str(), &field[0], field.size());
        // The expected field is the cut name padded with NULs to all 64 bytes.
        EXPECT_EQ(r.out + std::string(64 - r.out.size(), '\0'), field);
    }
}

TEST(LoginRecordTickets, RecordWipesItsSecretsWhenItGoes)
{
    // The storage outlives the record, so its bytes can be read after the destructor has run.
    alignas(qorVerifyData) unsigned char storage[sizeof(qorVerifyData)];  // looked at after destruction
    // Placement new builds the record in the local storage.
    qorVerifyData* r = new (storage) qorVerifyData();
    const std::pair<unsigned char*, size_t> secrets[] = {{r->pin, sizeof r->pin}, {r->cryptogram, sizeof r->cryptogram},
        {r->encPinTicket, sizeof r->encPinTicket}, {r->encBioTicket, sizeof r->encBioTicket}};
    // Every secret field is filled with '1' before destruction.
    for (const auto& s : secrets) std::memset(s.first, 0x31, s.second);
    // An explicit destructor call; the checks below find each secret zeroed by it.
    r->~qorVerifyData();
    for (const auto& s : secrets) EXPECT_TRUE(TokenDouble::AllZero(s.first, s.second));
}

// Byte 3 of the counter file is the freshness; at() throws if the file is shorter.
unsigned char CardFreshness(Kit& kit) { return kit.CounterFile().at(3); }
// Written through the token as the SO, so its processes' shared copy holds it too.
void SetCardFreshness(Kit& kit, unsigned char value)
{
    // Acts as the SO without a card login, so the write's transaction presents the SO PIN.
    kit.token->ActAs(IToken::kLoginSO, Card::SoPinValue);
    ASSERT_EQ(CKR_OK, kit.InTransaction([&] { kit.token->WritePinFreshness(value); }, true));
    // Drops the pretended SO login and its kept PIN, so each row starts with nobody logged in.
    kit.token->SetLogin(IToken::kLoginNobody), kit.token->ForgetKept();
    ASSERT_EQ(value, CardFreshness(kit));
}
// Blocks the user PIN, then initialises it as "24685"; the comma operator returns only InitPIN's
// code.
CK_RV Unblock(Kit& kit) { return kit.SetTries(CnsLayout::kUserPin, 0), kit.InitPIN("24685"); }
CK_RV InitToken(Kit& kit)
{
    // A label of 32 spaces, the length SetTokenLabel demands.
    const std::string label(32, ' ');
    // The SO PIN is 8 bytes, and the two trailing nulls leave the remaining arguments unset.
    return CodeOf([&] { kit.token->Initialize(U(Card::SoPinValue), 8, U(label.c_str()), nullptr, nullptr); });
}
// Short names for the two PIN references the rows refer to.
constexpr uint8_t kUser = CnsLayout::kUserPin, kSo = CnsLayout::kSoPin;
// Who logs in before the row's action.
enum Who { Nobody, User, So };
// run performs the change; pin names the PIN whose value is read afterwards; n is the expected
// number of history records.
struct Accepted { const char* name; Who who; CK_RV (*run)(Kit&); uint8_t pin; const char *value, *kept; size_t n; };
// Each accepted change or initialisation: the new value, the PIN kept (null: none), the history, the freshness one on.
TEST(PinChange, AcceptedLeavesTheNewValueTheKeptPinAndTheNextFreshness)
{
    // The user's own change from the personalised PIN to "54321".
    const auto userChange = [](Kit& k) { return k.SetPIN(Card::UserPinValue, "54321"); };
    // The initialisation used by InitBySo, with no unblock first.
    const auto init = [](Kit& k) { return k.InitPIN("24685"); };
    // Only user changes write history, by either SetPIN form. The kept PIN is the new user PIN
    // after a logged-in change, the new SO PIN after the SO's own change, and the SO PIN after an
    // initialisation or unblock. The token initialisation row leaves no login.
    const Accepted rows[] = {
        {"UserChangeNoLogin", Nobody, userChange, kUser, "54321", nullptr, 1},
        {"UserChangeLoggedIn", User, userChange, kUser, "54321", "54321", 1},
        {"UserChangeThroughSetPin2", Nobody,
         [](Kit& k) { return CodeOf([&] { k.token->SetPIN2(U(Card::UserPinValue), 5, U("54321"), 5, 1); }); }, kUser,
         "54321", nullptr, 1},
        {"SoChange", So, [](Kit& k) { return k.SetPIN(Card::SoPinValue, "87651234"); }, kSo, "87651234", "87651234", 0},
        {"InitBySo", So, init, kUser, "24685", Card::SoPinValue, 0},
        {"UnblockBySo", So, Unblock, kUser, "24685", Card::SoPinValue, 0},
        {"TokenInitialisation", Nobody, InitToken, kSo, Card::SoPinValue, nullptr, 0}};
    for (const auto& r : rows) {
        // 7 becomes 8, and 255 wraps to 0 through the uint8_t cast, so both the common and the
        // wrapping step are covered.
        for (unsigned char before : {7, 255}) {
            SCOPED_TRACE(testing::Message() << r.name << int(before));
            Kit kit;
            // The freshness is set through the token before the login, so the expected value is
            // exactly one past it.
            SetCardFreshness(kit, before);
            ASSERT_EQ(CKR_OK, r.who == So ? kit.AsSo() : r.who == User ? kit.AsUser() : CKR_OK);
            ASSERT_EQ(CKR_OK, r.run(kit));
            // Value, kept PIN, history count and freshness are compared in one tuple, so a failure
            // shows all four.
            EXPECT_EQ(std::make_tuple(r.value, r.kept ? r.kept : "", r.n, uint8_t(before + 1)),
                      std::make_tuple(kit.PinValue(r.pin), kit.token->Kept(CBaseToken::eCredUserPin),
                                      kit.HistoryRecords(), CardFreshness(kit)));
            // (a token initialisation makes a new user PIN)
            EXPECT_TRUE(r.pin != kSo || !r.kept || kit.PinValue(kUser) == Card::UserPinValue);
            // A login before the change stands after it, with its PIN kept.
            EXPECT_TRUE(r.kept ? kit.token->LoginUser() != IToken::kLoginNobody : kit.NobodyKept());
            // Every accepted change leaves no PIN verified and no transaction open.
            EXPECT_TRUE(kit.CardLeftClean());
        }
    }
}

// The SO's PIN change reports a freshness it cannot write (nobody may update the counter); the SO PIN changed.
TEST(Freshness, SoChangePassesOnARefusedFreshnessWrite)
{
    // No SO login yet: the access rule is changed first, on the card state directly.
    Kit kit;
    const auto never = CardSim::AccessRule::never().toByte();
    // Role file 16's update rule is set to never, so the freshness write is refused whoever asks.
    kit.card.withState([&](auto&) { kit.RoleFile(16)->ac[CardSim::AC::Update] = never; });
    ASSERT_EQ(CKR_OK, kit.AsSo());
    const unsigned char before = CardFreshness(kit);
    // The SO change reports the refused write, yet the SO PIN is changed and the freshness stays
    // where it was (901).
    EXPECT_NE(CKR_OK, kit.SetPIN(Card::SoPinValue, "87651234"));
    EXPECT_EQ(std::make_tuple(before, std::string("87651234"), 0),
              std::make_tuple(CardFreshness(kit), kit.PinValue(kSo), kit.token->OpenCardTransactions()));
}

// policy: a change the SO makes to the PIN policy first.
struct ChangeCase { const char* name; void (*setup)(Kit&); const char *oldPin, *newPin; CK_RV rv; uint8_t tries;
                    // Defaults to no policy change, so most rows list only the fields before it.
                    void (*policy)(PINsComplexityStruct&) = nullptr; };
class PinChangeRefusals : public ::testing::TestWithParam<ChangeCase> {};
// The PIN, its history and the card's state stay as the set-up left them (null old PIN: the one it left).
TEST_P(PinChangeRefusals, CardKeepsTheOldPin)
{
    Kit kit;
    if (GetParam().setup) GetParam().setup(kit);
    // ChangePolicy logs the SO out again, so the change is tried with nobody logged in.
    if (GetParam().policy) kit.ChangePolicy(GetParam().policy);
    const auto state = [&] { return std::make_tuple(kit.PinValue(CnsLayout::kUserPin), kit.HistoryRecords()); };
    const auto before = state();
    // A null old PIN means the current value, so the row fails on the new PIN alone.
    const char* old = GetParam().oldPin ? GetParam().oldPin : std::get<0>(before).c_str();
    EXPECT_EQ(GetParam().rv, kit.SetPIN(old, GetParam().newPin));
    EXPECT_EQ(before, state());
    // Only the wrong old PIN costs a try (3 to 2); every other refusal comes before any card check
    // of the old PIN.
    EXPECT_EQ(GetParam().tries, kit.Tries(CnsLayout::kUserPin));
    // Also requires that nothing is kept after the refusal.
    EXPECT_TRUE(kit.CardLeftClean() && kit.token->NothingKept());
}
// "543" is too short and 17 digits are above the rule, as are 25. "54321" repeats a PIN from
// history after two changes. Policies demand an uppercase letter, forbid ascending runs over 3
// ("56789" has 5) and repeats over 2 ("55521" has 3). A cleared initialised flag refuses the
// change outright.
const ChangeCase kChangeCases[] = {
    {"WrongOldPin", nullptr, "99999", "54321", CKR_PIN_INCORRECT, 2},
    {"TooShort", nullptr, nullptr, "543", CKR_PIN_LEN_RANGE, 3},
    {"AboveRule", nullptr, nullptr, "12345678901234567", CKR_PIN_LEN_RANGE, 3},
    {"Above24", nullptr, nullptr, "1234567890123456789012345", CKR_PIN_LEN_RANGE, 3},
    {"HistoryRefusesARecentPin",
     [](Kit& k) { ASSERT_TRUE(k.SetPIN(Card::UserPinValue, "54321") == 0 && k.SetPIN("54321", "67890") == 0); },
     nullptr, "54321", CKR_PIN_INVALID, 3},
    {"UpperCaseAsked", nullptr, nullptr, "54321", CKR_PIN_INVALID, 3, [](auto& p) { p.userMinUpper = 1; }},
    {"RunTooLong", nullptr, nullptr, "56789", CKR_PIN_INVALID, 3, [](auto& p) { p.userMaxAscending = 3; }},
    {"RepeatTooLong", nullptr, nullptr, "55521", CKR_PIN_INVALID, 3, [](auto& p) { p.userMaxRepeated = 2; }},
    {"NotInitialised", [](Kit& k) { k.token->SetFlags(k.token->CachedFlags() & ~CKF_USER_PIN_INITIALIZED); },
     nullptr, "54321", CKR_USER_PIN_NOT_INITIALIZED, 3}};
INSTANTIATE_TEST_SUITE_P(Table, PinChangeRefusals, ::testing::ValuesIn(kChangeCases), RowName());

// Not by a change: the SO PIN given as the old value is never tried; the SO unblocks it, the freshness wrapping to 0.
TEST(PinChange, BlockedPinIsUnblockedWithTheSoPinAsOldValue)
{
    Kit kit;
    // 255 so that the unblock below wraps the freshness to 0.
    SetCardFreshness(kit, 255);
    // The user PIN is blocked and the log drained before the attempt.
    kit.SetTries(CnsLayout::kUserPin, 0), kit.TakeLog();
    // A blocked user PIN is refused with the SO PIN as the old value: no VERIFY is sent, the SO
    // tries stay full, and the user PIN and freshness stay as they were (945).
    EXPECT_EQ(CKR_PIN_LOCKED, kit.SetPIN(Card::SoPinValue, "24686"));
    EXPECT_EQ(std::make_tuple(size_t(0), Card::SoPinTries, std::string(UserPinValue), (unsigned char)255),
              std::make_tuple(kit.TakeLog().verifies, kit.Tries(CnsLayout::kSoPin), kit.PinValue(CnsLayout::kUserPin),
                              CardFreshness(kit)));
    // Only an SO login followed by an initialisation unblocks it; the freshness then moves from
    // 255 to 0 and the tries reset (949).
    ASSERT_TRUE(kit.AsSo() == CKR_OK && kit.InitPIN("24686") == CKR_OK && kit.Logout() == CKR_OK);
    EXPECT_EQ(std::make_pair((unsigned char)0, Card::UserPinTries),
              std::make_pair(CardFreshness(kit), kit.Tries(CnsLayout::kUserPin)));
    // After the logout nothing is verified and no transaction is open.
    EXPECT_TRUE(kit.CardLeftClean());
    // The new PIN now logs in.
    EXPECT_EQ(CKR_OK, kit.Login("24686"));
}

// DS_SYNCH_POLICY (null: unset); whether the signature PIN starts equal to the user PIN.
struct SynchCase { const char* name; const char* policy; bool likeUser; CK_RV rv; const char* dsAfter; };
// The environment variable is set before the kit, so the token reads it while it exists.
class DsSynchronisation : public ::testing::TestWithParam<SynchCase> {};
TEST_P(DsSynchronisation, SignaturePinFollowsTheUserPinWhenAsked)
{
    // The scope sets DS_SYNCH_POLICY for this test only; a null policy leaves it unset.
    EnvScope env("DS_SYNCH_POLICY", GetParam().policy);
    Kit kit;
    // With likeUser, the signature PIN starts with the user PIN's padded value, so both
    // synchronisation branches can be reached.
    if (GetParam().likeUser)
        kit.card.withState([](auto& s) { s.pin(CnsLayout::kDsPin)->value = s.paddedPin(UserPinValue); });
    // The user changes the PIN without a login.
    EXPECT_EQ(GetParam().rv, kit.SetPIN(Card::UserPinValue, "54321"));
    // The user PIN changed and its bookkeeping was done either way.
    EXPECT_EQ(std::make_tuple(std::string(GetParam().dsAfter), std::string("54321"), size_t(1)),
              std::make_tuple(kit.PinValue(CnsLayout::kDsPin), kit.PinValue(kUser), kit.HistoryRecords()));
    // No PIN stays verified and nothing is kept afterwards.
    EXPECT_TRUE(kit.NothingVerified() && kit.token->NothingKept());
}
// Unset or "0" leaves the signature PIN as it was; "1" moves it to "54321". A differing signature
// PIN gives the vendor code 0x80000016 and stays unchanged.
const SynchCase kSynchCases[] = {{"Unset", nullptr, true, CKR_OK, Card::UserPinValue},
    {"Zero", "0", true, CKR_OK, Card::UserPinValue}, {"InStep", "1", true, CKR_OK, "54321"},
    {"SignaturePinDiffers", "1", false, 0x80000016UL, Card::DsPinValue}};
INSTANTIATE_TEST_SUITE_P(Table, DsSynchronisation, ::testing::ValuesIn(kSynchCases), RowName());

// The same policy makes the signature PUK follow an SO PIN change when it can.
TEST(PinChange, SoPinChangeStandsWhenTheSignaturePukCannotFollow)
{
    // Synchronisation is switched on for this test's kit.
    EnvScope env("DS_SYNCH_POLICY", "1");
    Kit kit;
    ASSERT_EQ(CKR_OK, kit.AsSo());
    // The SO change answers the same vendor code, but the SO PIN is changed, the PUK keeps its
    // value and the kept PIN is the new SO PIN (981).
    EXPECT_EQ(0x80000016UL, kit.SetPIN(Card::SoPinValue, "87651234"));  // the signature PUK is not the SO PIN
    EXPECT_EQ(std::make_tuple(std::string("87651234"), std::string(Card::DsPukValue), std::string("87651234")),
              std::make_tuple(kit.PinValue(CnsLayout::kSoPin), kit.PinValue(CnsLayout::kDsPuk),
                              kit.token->Kept(CBaseToken::eCredUserPin)));
    // The SO change leaves nothing verified and no transaction open.
    EXPECT_TRUE(kit.CardLeftClean());
}

// after: the user PIN the card then holds (null: the one it had); wiped: every credential the token kept.
struct DialogChangeCase { const char* name; Dialog::Script script; CK_RV rv; const char* after = 0; bool wiped{}; };
// The change dialog decides before the card changes; the rows follow its answers.
class PinChangeDialog : public ::testing::TestWithParam<DialogChangeCase> {};
// Tickets are kept beforehand, so the undecryptable row can show that a failure wipes them.
TEST_P(PinChangeDialog, AnswersDecideBeforeTheCardChanges)
{
    Dialog dialog;
    // Only the third script, the change dialog, is set.
    dialog.Set(nullptr, nullptr, GetParam().script);
    Kit kit;
    kit.token->Keep(CBaseToken::eCredDialogTicket, "old ticket"), kit.token->Keep(CBaseToken::eCredBioTicket, "bio");
    // Null old and new PINs make the token ask the dialog for both.
    EXPECT_EQ(GetParam().rv, kit.SetPIN(nullptr, nullptr));
    // The change dialog runs exactly once in every row.
    EXPECT_EQ(1, dialog.Count("qorTestSets"));
    // Nothing stays verified in every row; nothing kept is required only where the row says wiped.
    EXPECT_TRUE((!GetParam().wiped || kit.token->NothingKept()) && kit.NothingVerified());
    EXPECT_EQ(GetParam().after ? GetParam().after : Card::UserPinValue, kit.PinValue(CnsLayout::kUserPin));
    // A refusal leaves the user tries full, since the dialog's old PIN is always right and no
    // refusal reaches a wrong-PIN check.
    EXPECT_TRUE(GetParam().rv == CKR_OK || kit.Tries(CnsLayout::kUserPin) == Card::UserPinTries);
}
// ChangedByDialogAgainstTheRules: refused before any ticket of it is taken.
const DialogChangeCase kDialogChangeCases[] = {
    {"Ok", ChangeDialog<0, 1, 5>, CKR_OK, "24613"}, {"Cancelled", ChangeDialog<1, 1, 5>, CKR_FUNCTION_CANCELED},
    {"Removed", ChangeDialog<4, 1, 5>, CKR_DEVICE_REMOVED}, {"Other", ChangeDialog<7, 1, 5>, CKR_FUNCTION_FAILED},
    {"Above64", ChangeDialog<0, 1, 65>, CKR_PIN_LEN_RANGE},
    {"NothingCollected", ChangeDialog<0, 1, 0>, CKR_FUNCTION_FAILED},
    {"Above24", ChangeDialog<0, 1, 25>, CKR_PIN_LEN_RANGE}, {"Fingerprint", ChangeDialog<0, 3, 5>, CKR_FUNCTION_FAILED},
    {"PinAndFingerprint", ChangeDialog<0, 5, 5>, CKR_FUNCTION_FAILED},
    {"UndecryptableTicket", ChangeDialog<0, 1, 5, true, true>, CKR_GENERAL_ERROR, nullptr, true},
    {"ChangedByDialogAgainstTheRules", ChangeDialog<0, 1, 3, true>, CKR_PIN_LEN_RANGE}};
// Each row's name becomes its test name through RowName.
INSTANTIATE_TEST_SUITE_P(Table, PinChangeDialog, ::testing::ValuesIn(kDialogChangeCases), RowName());

// The must-change state the card's database file holds (0xEE: none).
unsigned char CardMustChange(Kit& kit)
{
    // The database file is role file 13, read straight from the card state.
    const Bytes& f = kit.RoleFile(13)->content;
    // Entries have a three-byte header, with the value's length in the third byte and the value
    // after it. The i + 3 bound keeps the value's first byte inside the file; an entry 02 C4 01 01
    // returns 1, and the walk would step 4 bytes to the next entry.
    for (size_t i = 0; i + 3 < f.size(); i += 3 + f[i + 2])
        if (f[i] == 0x02 && f[i + 1] == 0xC4) return f[i + 3];
    // 0xEE means no must-change entry was found.
    return 0xEE;
}
// CKF_USER_PIN_TO_BE_CHANGED follows the card's database until a change; the token information keeps its bytes.
TEST(MustChangeFlag, ReportedUntilTheUserPinIsChanged)
{
    // A card where only the SO clears the state reports the change's failure (the PIN itself changed).
    const struct { const char* name; bool personalisedMustChange, setByControl, loggedIn, soOnly; } rows[] = {
        {"PersonalisedNoLogin", true, false, false, false}, {"PersonalisedLoggedIn", true, false, true, false},
        {"SetLaterNoLogin", false, true, false, false}, {"NeverAsked", false, false, false, false},
        {"LaidOutForTheSoAlone", true, false, false, true},
        {"LaidOutForTheSoAloneNeverAsked", false, false, false, true}};
    // Each row has its own kit, personalised with or without the must-change state.
    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        // The third option is the must-change state at personalisation; the biometric switch stays
        // off.
        Kit kit(Card::PersonalisedOptions{Card::Label, false, c.personalisedMustChange});
        // The layout where only the SO may update the database file, so the user's change cannot
        // clear the state.
        if (c.soOnly) kit.RoleFile(13)->ac[CardSim::AC::Update] = CardSim::AccessRule::pin(CnsLayout::kSoPin).toByte();
        // A session is opened before the SO login that the setByControl row needs.
        kit.Open();
        // Only the setByControl row sets the state later, through an SO login, SetUserMustChange
        // and a logout.
        ASSERT_TRUE(!c.setByControl || (kit.LoginSO(Card::SoPinValue) == CKR_OK &&
                                        CodeOf([&] { kit.token->SetUserMustChange(); }) == 0 && kit.Logout() == 0));
        // The flag is reported exactly when the state was set by either means.
        EXPECT_EQ(c.personalisedMustChange || c.setByControl, bool(kit.Info().flags & CKF_USER_PIN_TO_BE_CHANGED));
        // The token information file, role file 6, must come out of the change byte for byte
        // unchanged.
        const Bytes fileBefore = kit.RoleFile(6)->content;
        // A logged-in user under the must-change state is marked expired and refused any
        // transaction that checks expiry, with nothing left verified, while a transaction that
        // does not check expiry still goes.
        if (c.loggedIn) {  // the login goes through, but no transaction that checks the PIN's expiry until the change
            ASSERT_EQ(CKR_OK, kit.Login(Card::UserPinValue));
            EXPECT_TRUE(kit.token->PinExpiredFlag());
            EXPECT_EQ(CKR_PIN_EXPIRED, kit.InTransaction([] {}, true, true));
            EXPECT_TRUE(kit.NothingVerified());
            EXPECT_EQ(CKR_OK, kit.InTransaction([] {}, true, false));
        }
        // The change reports failure only when the state is set and only the SO may clear it.
        const bool refused = c.soOnly && c.personalisedMustChange;
        EXPECT_EQ(refused, CKR_OK != kit.SetPIN(Card::UserPinValue, "54321"));
        // In every row the new PIN is on the card, even when the change reported a failure.
        EXPECT_EQ("54321", kit.PinValue(CnsLayout::kUserPin));
        const CK_FLAGS flags = kit.Info().flags & (CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_INITIALIZED);
        // When refused, the flag stays and the card's state reads 1; otherwise the flag is gone
        // and the state reads 0. Every row writes one history record and leaves the information
        // file as it was.
        EXPECT_EQ(std::make_tuple(CKF_USER_PIN_INITIALIZED | (refused ? CKF_USER_PIN_TO_BE_CHANGED : 0),
                                  (unsigned char)refused, size_t(1), fileBefore),
                  std::make_tuple(flags, CardMustChange(kit), kit.HistoryRecords(), kit.RoleFile(6)->content));
    }
}

// pin null: none given; rule: the must-change-after-unblock rule set first (-1: none), 1 marks the new PIN.
struct InitCase { const char* name; uint8_t userTries; const char* pin; Dialog::Script dialog; CK_RV expected;
                  // The trailing fields default, so most rows give only the first seven.
                  const char* pinAfter; int dialogs; bool bySo = true; int rule = -1; };
class PinInitTable : public ::testing::TestWithParam<InitCase> {};
// One table covers initialisation and unblocking: by tries, PIN and dialog, with the must-change
// rule.
TEST_P(PinInitTable, DecidesByCardStateAndArguments)
{
    const InitCase& r = GetParam();
    Dialog dialog;
    // Only the second script, the initialisation dialog, is set; rows with a PIN never reach it.
    dialog.Set(nullptr, r.dialog, nullptr);
    Kit kit;
    // 3 tries means not blocked; 0 means blocked.
    kit.SetTries(CnsLayout::kUserPin, r.userTries);
    // The row without the SO logs nobody in and opens no session, so the card refuses the write.
    ASSERT_EQ(CKR_OK, r.bySo ? kit.AsSo() : CKR_OK);
    // Narrowed to a byte; -1 becomes 255, but then the rule is never set.
    unsigned char rule = r.rule;
    // The rule is set only when a row asks, after the SO login it needs.
    ASSERT_EQ(CKR_OK, r.rule < 0 ? CKR_OK : CodeOf([&] { kit.token->SetUserMustChangeAfterUnlock(&rule, 1); }));
    EXPECT_EQ(r.expected, kit.InitPIN(r.pin));
    const bool ok = r.expected == CKR_OK;
    // A success resets the tries to the personalised count; a failure leaves the row's own count.
    EXPECT_EQ(std::make_tuple(std::string(r.pinAfter), r.dialogs, ok ? Card::UserPinTries : r.userTries),
              std::make_tuple(kit.PinValue(kUser), dialog.Count("qorTestInits"), kit.Tries(kUser)));
    // Initialisation and its failures leave no PIN verified and no transaction open.
    EXPECT_TRUE(kit.CardLeftClean());
    // Success sets the initialised flag; failure writes no history record.
    EXPECT_TRUE(ok ? (kit.token->CachedFlags() & CKF_USER_PIN_INITIALIZED) != 0 : kit.HistoryRecords() == 0);
    bool marked = false;
    // The must-change state is read in a transaction afterwards.
    EXPECT_EQ(CKR_OK, kit.InTransaction([&] { marked = kit.token->DataBase().CheckIfUserPINMustBeChanged(); }));
    // Only the rule 1 row marks the new PIN as needing a change.
    EXPECT_EQ(r.rule == 1, marked);
}
// A blocked PIN with no PIN given opens the dialog, whose answer here gives "24613". An unblocked
// PIN with no PIN given is refused before any dialog. "12" breaks the length rule and 25 digits
// are too long. Without the SO the card refuses the write. Unblocks with rule 1 or 0 mark or leave
// unmarked.
const InitCase kInitCases[] = {
    {"PinGiven", 3, "24685", nullptr, CKR_OK, "24685", 0}, {"BlockedPinGiven", 0, "24685", nullptr, CKR_OK, "24685", 0},
    {"BlockedDialog", 0, nullptr, ChangeDialog<0, 1, 5>, CKR_OK, "24613", 1},
    {"NothingBlockedNoPin", 3, nullptr, ChangeDialog<0, 1, 5>, CKR_ARGUMENTS_BAD, UserPinValue, 0},
    {"DialogCancelled", 0, nullptr, ChangeDialog<1, 1, 5>, CKR_FUNCTION_CANCELED, UserPinValue, 1},
    {"DialogRemoved", 0, nullptr, ChangeDialog<4, 1, 5>, CKR_DEVICE_REMOVED, UserPinValue, 1},
    {"DialogOther", 0, nullptr, ChangeDialog<5, 1, 5>, CKR_FUNCTION_FAILED, UserPinValue, 1},
    {"DialogAbove64", 0, nullptr, ChangeDialog<0, 1, 65>, CKR_PIN_LEN_RANGE, UserPinValue, 1},
    {"DialogAbove24", 0, nullptr, ChangeDialog<0, 1, 25>, CKR_PIN_LEN_RANGE, UserPinValue, 1},
    {"RuleBroken", 0, "12", nullptr, CKR_PIN_LEN_RANGE, UserPinValue, 0},
    {"Above24", 0, "1234567890123456789012345", nullptr, CKR_PIN_LEN_RANGE, UserPinValue, 0},
    {"WithoutTheSecurityOfficerTheCardRefuses", 0, "24685", nullptr, CKR_TOKEN_WRITE_PROTECTED, UserPinValue, 0, false},
    {"UnblockAppliesTheMustChangeRule", 0, "86420", nullptr, CKR_OK, "86420", 0, true, 1},
    {"UnblockWithoutTheMustChangeRule", 0, "86420", nullptr, CKR_OK, "86420", 0, true, 0}};
INSTANTIATE_TEST_SUITE_P(Table, PinInitTable, ::testing::ValuesIn(kInitCases), RowName());

// A biometric card with a PIN given takes the PIN path only.
TEST(PinInit, FingerprintCardWithoutCaptureRunsOneRoundAndStops)
{
    // A card asking for PIN or fingerprint: with a PIN given the PIN is set and no finger is asked for.
    Dialog dialog;
    // The biometric card accepts either a PIN or a fingerprint.
    Kit kit(Kit::Biometric());
    ASSERT_EQ(CKR_OK, kit.AsSo());
    // The given PIN is set on the card.
    EXPECT_TRUE(kit.InitPIN("24685") == CKR_OK && kit.PinValue(CnsLayout::kUserPin) == "24685");
    // No initialisation dialog runs, yet the dialog library's cleanup runs once.
    EXPECT_EQ(std::make_pair(0, 1), std::make_pair(dialog.Count("qorTestInits"), dialog.Count("qorTestInitCleanups")));
    // No card transaction is left open.
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

// Finger 5 captured; a cancel or refusal at each step of its enrolment leaves the earlier finger (success: clients).
int CaptureFive(void* r)
{
    auto& rec = *static_cast<qorInitPINData*>(r);
    // All other fingers are cleared first, so exactly one finger is asked for.
    std::memset(rec.fingers, 0, sizeof rec.fingers), rec.fingers[4] = 1;
    // Sets result 0 and returns 0 in one statement.
    return rec.result = 0;
}
// The current row's card, for the card-init lambda, which cannot capture the kit: only captureless
// lambdas convert to the library's script pointers.
CardSim::Card* g_enrolled = nullptr;
// The fingers held by the biometric object in the token DF, keyed by finger number; a new
// biometric kit holds finger 1 only.
auto& Fingers(CardSim::CardState& s) { return s.find({CnsLayout::kTokenDF})->object(CnsLayout::kBiometric)->fingers; }
TEST(FingerEnrol, ACancelOrRefusalAtAnyStepLeavesTheEarlierFingers)
{
    // A cancelled capture never reaches the card's initialisation. A refused initialisation fails
    // the call. In the third row the initialisation puts finger 5 on the card itself and succeeds,
    // then the verification dialog cancels.
    const struct { const char* name; Dialog::Script capture; Dialog::CardScript cardInit; Dialog::Script verify;
                   CK_RV rv; int cardInits; std::vector<uint8_t> after; } steps[] = {
        {"CaptureCancelled", ChangeDialog<1, 3, 0>, nullptr, nullptr, CKR_FUNCTION_CANCELED, 0, {1}},
        {"CardInitialisationRefused", CaptureFive, [](void*, int) { return 1; }, nullptr, CKR_FUNCTION_FAILED, 1, {1}},
        // On the card (as card finger 5), the new finger's verification cancelled.
        {"VerificationCancelled", CaptureFive,
         [](void*, int) { return g_enrolled->withState([](CardSim::CardState& st) { Fingers(st)[5] = {}; }), 0; },
         [](void* r) { return static_cast<qorVerifyData*>(r)->result = kQorDialogCancelled, 0; },
         CKR_FUNCTION_CANCELED, 1, {1, 5}}};
    // Each step builds its own dialog library and kit, so counts and fingers do not carry over.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        Dialog dialog;
        // The first script answers the verification, the second the capture; the card-init script
        // is set for each step.
        dialog.Set(s.verify, s.capture, nullptr), dialog.SetCardInit(s.cardInit);
        Kit kit(Kit::Biometric());
        // Set before InitPIN, so the card-init lambda reaches this row's card.
        g_enrolled = &kit.card;
        // The initialisation is asked of the SO.
        ASSERT_EQ(CKR_OK, kit.AsSo());
        // A null PIN makes the token capture a finger instead.
        EXPECT_EQ(s.rv, kit.InitPIN(nullptr));
        std::vector<uint8_t> fingers;
        // Collects the finger numbers now on the card.
        kit.card.withState([&](auto& st) { for (const auto& f : Fingers(st)) fingers.push_back(f.first); });
        // The fingers, the card-init count, the unchanged user PIN and no open transaction are
        // compared in one tuple; finger 1 stays in every step, and finger 5 remains only where the
        // card put it.
        EXPECT_EQ(std::make_tuple(s.after, s.cardInits, std::string(UserPinValue), 0),
                  std::make_tuple(fingers, dialog.Count("qorTestCardInits"), kit.PinValue(CnsLayout::kUserPin),
                                  kit.token->OpenCardTransactions()));
    }
}

// An SO login at construction, only an EXPECT, so a failure is reported without stopping the
// constructor.
struct SoKit : Kit { SoKit() { EXPECT_EQ(CKR_OK, AsSo()); } };
// A byte view of a policy record, used for comparisons and partial copies.
const unsigned char* B(const PINsComplexityStruct& p) { return reinterpret_cast<const unsigned char*>(&p); }
// A policy set through the token waits in its database images for the next initialisation; a short read is cut.
TEST(PinPolicy, WrittenPolicyLeavesTheCardsDatabaseFiles)
{
    // The SO is logged in by SoKit.
    SoKit kit;
    // Role files 9, 11 and 13 are the card files the policy must not reach until the next
    // initialisation.
    const auto files = [&] { return std::vector<Bytes>{kit.RoleFile(9)->content, kit.RoleFile(11)->content,
                                                        kit.RoleFile(13)->content}; };
    const std::vector<Bytes> before = files();
    // min length 7 and retry limit 5 are written through the token.
    ASSERT_EQ(CKR_OK, kit.WriteChanged([](PINsComplexityStruct& p) { p.userMinLen = 7, p.userRetryLimit = 5; }));
    // The written policy leaves those three files unchanged; it waits in the token's images.
    EXPECT_EQ(before, files());
    // Reading back gives the written values (1156).
    const PINsComplexityStruct written = kit.Policy();
    EXPECT_EQ(std::make_pair(7, 5), std::make_pair(int(written.userMinLen), int(written.userRetryLimit)));
    // The platform's merge resets the defaults and keeps the activation values.
    ASSERT_EQ(CKR_OK, kit.InTransaction([&] { kit.token->WritePINsComplexity2(); }, true, true));
    PINsComplexityStruct r = kit.Policy();
    EXPECT_EQ(std::make_pair(4, 10), std::make_pair(int(r.userMinLen), int(r.userRetryLimit)));
    EXPECT_EQ(0, std::memcmp(written.dsActivationPin, r.dsActivationPin, sizeof r.dsActivationPin));
    EXPECT_EQ(0, std::memcmp(written.dsDeactivationPin, r.dsDeactivationPin, sizeof r.dsDeactivationPin));
    // Four-byte values are passed through raw byte pointers, as the setters take them.
    std::uint32_t days = 90, minutes = 15;
    unsigned char one = 1;
    // Each setter is called with its byte length: 4 for days and minutes, 1 for the rule.
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetUserHowManyDays(reinterpret_cast<unsigned char*>(&days), 4); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetUserHowManyMinutes(reinterpret_cast<unsigned char*>(&minutes), 4); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetUserMustChangeAfterUnlock(&one, 1); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetUserMustChange(); }));
    r = kit.Policy();
    // Days 90, minutes 15 and both must-change fields at 1 read back.
    EXPECT_EQ(std::make_tuple(days, minutes, 1, 1),
              std::make_tuple(r.pinValidityDays, r.loginMinutes, int(r.mustChangeAfterUnblock), int(r.userMustChange)));
    // Only the first byte is preset, to 8, and the read overwrites it.
    unsigned char part[100] = {8};
    unsigned long n = sizeof part;
    // Asking for 100 bytes returns the first 100 bytes of the record: a short read is cut, not
    // refused.
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetPINsComplexity(part, &n); }));
    EXPECT_EQ(0, std::memcmp(part, &r, sizeof part));
}

// An older, shorter record reads back in the current layout: values kept or bounded, missing bytes unset or defaults.
TEST(PinPolicy, BytesAShortRecordLacksAreUnsetNotLeftovers)
{
    // A version 7 record is 80 bytes and a version 10 record 89.
    for (unsigned char version : {7, 10}) {
        SCOPED_TRACE(int(version));
        SoKit kit;
        // Starts from the current policy and rewrites its version, min length and retry limit.
        PINsComplexityStruct p = kit.Policy();
        p.version = version, p.userMinLen = 5, p.userRetryLimit = 20;
        // The vector holds exactly the old record's bytes, so any read past them would be a heap
        // overrun.
        const Bytes old(B(p), B(p) + (version == 7 ? 80 : 89));  // exactly the record's bytes: ASan sees a read past
        ASSERT_EQ(CKR_OK, kit.WritePolicy(old.data(), old.size()));
        const PINsComplexityStruct r = kit.Policy();
        // It reads back as version 11, with min length 5 kept and retry limit 20 bounded to 15.
        EXPECT_EQ(std::make_tuple(11, 5, 15), (std::tuple<int, int, int>(r.version, r.userMinLen, r.userRetryLimit)));
        // Bytes from 85 (version 7) or 90 (version 10) up to 117 must be 0xFF, except byte 89 of
        // version 7, which reads 0.
        for (int i = version == 7 ? 85 : 90; i < 118; ++i) EXPECT_EQ(version == 7 && i == 89 ? 0 : 0xFF, B(r)[i]) << i;
        // For version 7, PIN history 1, the matcher value 214748 and max fingers 1 are filled in.
        EXPECT_TRUE(version != 7 || std::make_tuple(1, 214748u, 1) == (std::tuple<int, unsigned, int>(
                                        r.userPinHistory, r.bioMatcherParameter, r.maxFingers)));
    }
}

// Each call must be refused with its code and leave the policy byte for byte as it was.
struct PolicyRefusal { const char* name; std::function<CK_RV(SoKit&)> call; CK_RV expected; };
class PinPolicyRefusals : public ::testing::TestWithParam<PolicyRefusal> {};
// The policy read before the call is compared with one read after it.
TEST_P(PinPolicyRefusals, RefusedBeforeAnythingIsStored)
{
    // The SO is logged in, so the refusals come from the arguments, not the role.
    SoKit kit;
    const PINsComplexityStruct before = kit.Policy();
    EXPECT_EQ(GetParam().expected, GetParam().call(kit));
    // The comparison covers the whole record, so no partial write slips through.
    EXPECT_EQ(0, std::memcmp(&before, B(kit.Policy()), sizeof before));
}
// A buffer of n bytes is passed with n as its length, so only the size decides.
CK_RV Read(SoKit& k, unsigned long n) { Bytes b(n); return CodeOf([&] { k.token->GetPINsComplexity(b.data(), &n); }); }
// The buffer is one byte longer than len, so even len 0 passes a valid pointer; its first byte is
// 1.
CK_RV Setting(void (TokenDouble::*set)(unsigned char*, unsigned long), SoKit& k, unsigned long len)
{ Bytes b(len + 1, 0); b[0] = 1; return CodeOf([&] { (k.token.get()->*set)(b.data(), len); }); }
// Records of 153 or 3 bytes are refused for writing, and 160 or 3 for reading. Both option bits at
// once are invalid data. A fingerprint type and X9.31 generation without support give vendor
// codes. Null or short settings are refused.
const PolicyRefusal kPolicyRefusals[] = {
    {"WriteAbove152", [](SoKit& k) { return k.WritePolicy(Bytes(153, 11).data(), 153); }, CKR_ARGUMENTS_BAD},
    {"WriteBelow4", [](SoKit& k) { return k.WritePolicy(Bytes(3, 11).data(), 3); }, CKR_ARGUMENTS_BAD},
    {"ReadAbove152", [](SoKit& k) { return Read(k, 160); }, CKR_ARGUMENTS_BAD},
    {"ReadBelow4", [](SoKit& k) { return Read(k, 3); }, CKR_ARGUMENTS_BAD},
    {"BothOptionBits", [](SoKit& k) { return k.WriteChanged([](PINsComplexityStruct& p) { p.cardOptions = 0x06; }); },
     CKR_DATA_INVALID},
    {"FingerprintWithoutSupport",
     [](SoKit& k) { return k.WriteChanged([](PINsComplexityStruct& p) { p.verificationType = 3; }); }, 0x80000012UL},
    {"X931WithoutSupport",
     [](SoKit& k) { return k.WriteChanged([](PINsComplexityStruct& p) { p.x931KeyGeneration = 1; }); }, 0x80000013UL},
    {"DaysNull", [](SoKit& k) { return CodeOf([&] { k.token->SetUserHowManyDays(nullptr, 4); }); }, CKR_ARGUMENTS_BAD},
    {"DaysShort", [](SoKit& k) { return Setting(&TokenDouble::SetUserHowManyDays, k, 3); }, CKR_ARGUMENTS_BAD},
    {"MinutesShort", [](SoKit& k) { return Setting(&TokenDouble::SetUserHowManyMinutes, k, 2); }, CKR_ARGUMENTS_BAD},
    {"AfterUnlockEmpty", [](SoKit& k) { return Setting(&TokenDouble::SetUserMustChangeAfterUnlock, k, 0); },
     CKR_ARGUMENTS_BAD}};
// Each row's name becomes its test name through RowName.
INSTANTIATE_TEST_SUITE_P(Table, PinPolicyRefusals, ::testing::ValuesIn(kPolicyRefusals), RowName());

// The PIN card answers its key type (and refuses a finger's enrolment), the biometric card its file (fileByte).
TEST(VerificationTypeFile, EitherCardAsksItsFile)
{
    // The PIN card answers 1 whatever its file holds. The biometric card returns 1, 3 or 4 from
    // role file 5 as they are, and 2 or 0 as 4.
    const struct { const char* name; bool biometric; unsigned char fileByte, expected; } rows[] = {
        {"PinCard", false, 0, 1}, {"Pin", true, 1, 1}, {"Finger", true, 3, 3}, {"Either", true, 4, 4},
        {"Two", true, 2, 4}, {"Zero", true, 0, 4}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Dialog dialog;
        Kit kit(Kit::Biometric(r.biometric));
        // Only the biometric card's role file 5 is set to the row's byte.
        if (r.biometric)
            kit.card.withState([&](CardSim::CardState&) { kit.RoleFile(5)->content.assign(1, r.fileByte); });
        // A one-byte buffer, enough for the type.
        unsigned char out[1] = {};
        unsigned long n = 1;
        // The third argument is false in every call here.
        ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetVerificationType(out, &n, false); }));
        EXPECT_EQ(r.expected, out[0]);
        // A zero-length buffer is refused.
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { n = 0, kit.token->GetVerificationType(out, &n, false); }));
        // Fingers enrolled: 1 on the biometric card, 0 on the PIN card (1244).
        ASSERT_EQ(CKR_OK, CodeOf([&] { n = 1, kit.token->GetNumOfFingersEnrolled(out, &n); }));
        EXPECT_EQ(r.biometric ? 1 : 0, out[0]);
        // Types 0, 2, 5 and 6 are refused; only 1, 3 and 4 may be set, in one byte.
        for (unsigned char type : {0, 2, 5, 6})  // setting: only PIN (1), finger (3) or either (4), in one byte
            EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->SetVerificationType(&type, 1); })) << int(type);
        // A zero length is refused too.
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->SetVerificationType(out, 0); }));
        // None of these calls leaves a card transaction open.
        EXPECT_EQ(0, kit.token->OpenCardTransactions());
        qorInitPINData record;
        bool enrolled[kQorFingerCount] = {};
        // On the PIN card a fingerprint enrolment (type 3) is refused as unsupported; biometric
        // rows skip the call.
        EXPECT_TRUE(r.biometric || CKR_QOR_BIOMETRIC_NOT_SUPPORTED == CodeOf([&] {
                        kit.token->InitPINInternal(nullptr, 0, 3, record, enrolled, true); }));
        // The card initialisation dialog is never run, on either card.
        EXPECT_EQ(0, dialog.Count("qorTestCardInits"));
    }
}

// The user PIN's three counter flags, masked out of the token flags.
constexpr CK_FLAGS kUserCounter = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
// The SO PIN's three counter flags.
constexpr CK_FLAGS kSoCounter = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;
// 3 tries sets no flag, 2 COUNT_LOW, 1 FINAL_TRY and 0 LOCKED, for the user and the SO alike.
TEST(TokenInfo, CountersFollowTheCard)
{
    const struct { uint8_t userTries, soTries; CK_FLAGS user, so; } rows[] = {{3, 3, 0, 0},
        {2, 3, CKF_USER_PIN_COUNT_LOW, 0}, {1, 2, CKF_USER_PIN_FINAL_TRY, CKF_SO_PIN_COUNT_LOW},
        {0, 1, CKF_USER_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY}, {2, 0, CKF_USER_PIN_COUNT_LOW, CKF_SO_PIN_LOCKED}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.userTries) << int(r.soTries));
        Kit kit;
        // Tries are set on the card before the first GetInfo.
        kit.SetTries(kUser, r.userTries), kit.SetTries(kSo, r.soTries);
        // CKF_SO_PIN_TO_BE_CHANGED is in the mask, so every row also requires it unset.
        EXPECT_EQ(r.user | r.so, kit.Info().flags & (kUserCounter | kSoCounter | CKF_SO_PIN_TO_BE_CHANGED));
        // Reading the counters verifies no PIN.
        EXPECT_TRUE(kit.NothingVerified());
    }
}

// Counts, flags, label (also the vendor call's bytes), the card's answers, a new label, random bytes; no card: absent.
TEST(TokenInfo, FixedFieldsAndSessionCounts)
{
    // A plain kit with no login.
    Kit kit;
    // Three sessions, only the second read-write.
    kit.Open(false), kit.Open(true), kit.Open(false);
    CK_TOKEN_INFO info = kit.Info();
    // Three sessions, one of them read-write.
    EXPECT_EQ(std::make_pair(3ul, 1ul), std::make_pair(info.ulSessionCount, info.ulRwSessionCount));
    // Free public and private memory are reported equal and non-zero.
    EXPECT_TRUE(info.ulFreePublicMemory == info.ulFreePrivateMemory && info.ulFreePublicMemory != 0);
    // These four flags must be set.
    const CK_FLAGS always = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    EXPECT_EQ(always, info.flags & always);
    // The label starts with the card's label.
    EXPECT_EQ(0, std::memcmp(info.label, Card::Label, std::strlen(Card::Label)));
    unsigned long n = 0;
    // A null buffer asks only for the size, which equals CK_TOKEN_INFO.
    ASSERT_TRUE(CodeOf([&] { kit.token->GetInfoStruct(nullptr, &n); }) == CKR_OK && n == sizeof info);
    // One byte short of that size is refused as too small (1287).
    Bytes small(--n);
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, CodeOf([&] { kit.token->GetInfoStruct(small.data(), &n); }));
    CK_TOKEN_INFO raw{};
    n = sizeof raw;
    // The raw structure carries the same label as GetInfo (1291).
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetInfoStruct(reinterpret_cast<unsigned char*>(&raw), &n); }));
    EXPECT_EQ(0, std::memcmp(raw.label, info.label, sizeof info.label));
    // With true, the serial starts with the card's 8-character serial; with false it is 16
    // characters (1293).
    EXPECT_EQ(Card::SerialNumber, kit.token->GetSerialNumber(true).substr(0, 8));
    EXPECT_EQ(16u, kit.token->GetSerialNumber(false).size());
    unsigned char out = 9;
    // n is set to 1 inside the call, and the answer byte is 1.
    EXPECT_TRUE(kit.token->TokenInitialized(&out, &(n = 1)) && out == 1);
    // A zero length or a null output is refused (1297).
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { n = 0, kit.token->TokenInitialized(&out, &n); }));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->TokenInitialized(nullptr, &n); }));
    // The personalised card is not from factory.
    EXPECT_FALSE(kit.token->IsFromFactory());
    Bytes random(300, 0);
    // 300 random bytes; fewer than 20 zeros, where about 1.2 (300 / 256) would be typical, catches
    // an unfilled buffer.
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GenerateRandom(300, random.data()); }));
    EXPECT_LT(std::count(random.begin(), random.end(), 0), 20);
    // Acts as the SO without a card login, and drains the log.
    kit.token->ActAs(IToken::kLoginSO, Card::SoPinValue), kit.TakeLog();  // only 32 bytes make a label, set by the SO
    // A 32-byte label, spaces included.
    unsigned char* label = U("Relabelled                       ");
    // 31 and 33 bytes are refused before any card command (1306).
    for (unsigned long length : {31, 33})
        EXPECT_EQ(CKR_DATA_LEN_RANGE, CodeOf([&] { kit.token->SetTokenLabel(label, length); }));
    EXPECT_EQ(0u, kit.TakeLog().all);
    // 32 bytes are accepted, and GetInfo and ReadTokenLabel both return them (1308, 1311).
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetTokenLabel(label, 32); }));
    EXPECT_EQ(0, std::memcmp(kit.Info().label, label, 32));
    CK_TOKEN_INFO read;
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->ReadTokenLabel(read); }));
    EXPECT_EQ(0, std::memcmp(read.label, label, 32));
    // Setting the label verifies no PIN.
    EXPECT_TRUE(kit.NothingVerified());
    // With the token gone, GetInfo reports it absent (1314).
    kit.slot.SetTokenPresent(false);
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, CodeOf([&] { kit.token->GetInfo(&info); }));
}

// No SO PIN and the initialised bit cleared (flags at 96, low byte first): the card still asks for its first SO PIN.
TEST(TokenInfo, UninitialisedCardAsksForTheSoPinEvenWithoutItsCounter)
{
    // Two changes are made to the card state directly, through the simulator.
    Kit kit;
    kit.card.withState([](CardSim::CardState& s) {
        // Flags start at byte 96 low byte first, so byte 97 holds bits 8 to 15 and
        // CKF_TOKEN_INITIALIZED shifted down by 8 is its bit there.
        s.find({CnsLayout::kTokenDF, 0x1001})->content[97] &= static_cast<uint8_t>(~(CKF_TOKEN_INITIALIZED >> 8));
        auto& all = s.mf->objects;
        // The SO PIN object is removed from the MF, so no SO counter can be read.
        all.erase(std::remove_if(all.begin(), all.end(), [](auto& o) { return o->id == CnsLayout::kSoPin; }),
                  all.end());
    });
    // Of the SO flags only SO_PIN_TO_BE_CHANGED is set: the card still asks for its first SO PIN.
    EXPECT_EQ(CKF_SO_PIN_TO_BE_CHANGED, kit.Info().flags & (kSoCounter | CKF_SO_PIN_TO_BE_CHANGED));
}

// A write protection refused by the card must leave the token's cached flag unchanged.
TEST(TokenInfo, WriteProtectionReachesTheCardBeforeTheCache)
{
    Kit kit;
    // Acts as the SO without a card login.
    kit.token->ActAs(IToken::kLoginSO, Card::SoPinValue);
    EXPECT_FALSE(kit.token->IsWriteProtected());
    // The refused write returns an error and leaves IsWriteProtected false.
    kit.card.injectFault(CardSim::Fault::statusWord(0x6982, 0xD6));  // a refused write leaves the cached flag
    EXPECT_NE(CKR_OK, CodeOf([&] { kit.token->SetTokenWriteProtected(); }));
    EXPECT_FALSE(kit.token->IsWriteProtected());
    // With the fault cleared, the same call succeeds.
    kit.card.clearFaults();
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetTokenWriteProtected(); }));
    // The token and GetInfo both report the write protection.
    EXPECT_TRUE(kit.token->IsWriteProtected() && (kit.Info().flags & CKF_WRITE_PROTECTED));
}

// A token-information file too short to hold the flags is never initialised, whatever follows it in memory.
TEST(TokenInfo, ShortInformationFileIsNotInitialised)
{
    // 99 is too short for the flags; 100 and 161 hold them.
    for (size_t length : {99, 100, 161}) {
        SCOPED_TRACE(length);
        Kit kit;
        // Both the content and the recorded size are set to the row's length.
        kit.card.withState([&](CardSim::CardState& s) {
            CardSim::CardFile* file = s.find({CnsLayout::kTokenDF, 0x1001});
            file->content.resize(file->size = length);
        });
        // Preset to the opposite of the expected answer, so the check shows the call's own value.
        bool initialised = length < 100;
        // TokenInitialized runs inside a transaction.
        EXPECT_EQ(CKR_OK, kit.InTransaction([&] { initialised = kit.token->TokenInitialized(); }));
        // Initialised exactly when the file holds the flags.
        EXPECT_EQ(length >= 100, initialised);
    }
}

// Kind then tries; the user PIN's sets the length to two, the others leave it; a short buffer is left alone.
TEST(CnsPinInfo, PinInfoGivesKindAndTries)
{
    using Info = void (TokenDouble::*)(unsigned char*, unsigned long*);
    // The user PIN gives kind 2 and a length of 2; the others give kind 1 and leave the length at
    // 4.
    const struct { const char* name; Info info; uint8_t ref; unsigned char first; unsigned long length; } rows[] = {
        {"User", &TokenDouble::GetUserPINInfo, CnsLayout::kUserPin, 2, 2},
        {"So", &TokenDouble::GetSOPINInfo, CnsLayout::kSoPin, 1, 4},
        {"Ds", &TokenDouble::GetDSPINInfo, CnsLayout::kDsPin, 1, 4},
        {"DsPuk", &TokenDouble::GetDSPUKInfo, CnsLayout::kDsPuk, 1, 4}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Kit kit;
        // Every PIN is set to 2 tries, so the second byte reads 2.
        kit.SetTries(r.ref, 2);
        // 9 marks bytes the call should leave alone.
        unsigned char out[4] = {9, 9};
        // A one-byte buffer is refused and left untouched (1375).
        unsigned long n = 1;
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { (kit.token.get()->*r.info)(out, &n); }));
        EXPECT_EQ(9, out[0]);
        // With 4 bytes, the kind and the tries are written.
        ASSERT_EQ(CKR_OK, CodeOf([&] { (kit.token.get()->*r.info)(out, &(n = sizeof out)); }));
        EXPECT_EQ(std::make_tuple(r.length, r.first, (unsigned char)2), std::make_tuple(n, out[0], out[1]));
        // Reading PIN information verifies no PIN.
        EXPECT_TRUE(kit.NothingVerified());
    }
    // Paths from the MF: the token information file exists, 7777 is missing, and an odd or empty
    // path is refused.
    const struct { const char* name; Bytes path; CK_RV rv; bool exists; } paths[] = {  // by its path from the MF
        {"TokenInformation", {0x11, 0x00, 0x10, 0x01}, CKR_OK, true}, {"Missing", {0x11, 0, 0x77, 0x77}, CKR_OK, false},
        {"OddLength", {0x11, 0x00, 0x10}, CKR_ARGUMENTS_BAD, false}, {"Empty", {}, CKR_ARGUMENTS_BAD, false}};
    // One kit is shared by all rows, as the calls only read.
    Kit kit;
    for (auto r : paths) {
        SCOPED_TRACE(r.name);
        bool exists = false;
        // An empty path is passed as a null pointer.
        unsigned char* at = r.path.empty() ? nullptr : r.path.data();
        // exists is reset per row and must match the row.
        EXPECT_EQ(r.rv, CodeOf([&] { exists = kit.token->CheckIfFIDExists(at, r.path.size()); }));
        EXPECT_EQ(r.exists, exists);
        // No card transaction is left open after any path check.
        EXPECT_EQ(0, kit.token->OpenCardTransactions());
    }
}

// A null PIN with length 4, and "1111" with length 0, are both refused by activation and
// deactivation alike.
TEST(DsApplication, ActivationRefusesAnEmptyPin)
{
    Kit kit;
    for (unsigned char* pin : {static_cast<unsigned char*>(nullptr), U("1111")}) {
        // The length is chosen against the pointer: 4 for null, 0 for the real PIN.
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->ActivateDS(pin, pin ? 0 : 4); }));
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->DeactivateDS(pin, pin ? 0 : 4); }));
    }
    // No command reaches the card.
    EXPECT_EQ(0u, kit.TakeLog().all);
}

// Whatever the card answers, no session, transaction or verified PIN stays; the PINs go wrapped.
TEST(DsApplication, ActivationClosesWhatItOpened)
{
    // Applied in order to one kit: wrong PINs change nothing, the right deactivation leaves the
    // application inactive, and the right activation makes it active again.
    const struct { bool activate; const char* pin; CK_RV rv; bool activeAfter; } rows[] = {
        {true, "9999", CKR_PIN_INCORRECT, true}, {false, "9999", CKR_PIN_INCORRECT, true},
        {false, Card::DsDeactivatePinValue, CKR_OK, false}, {true, Card::DsActivatePinValue, CKR_OK, true}};
    // One kit is shared across the rows, so the active state carries from one row to the next.
    Kit kit;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.activate << r.pin);
        // Each row's log is checked alone.
        kit.card.clearCommandLog();
        const unsigned long n = std::strlen(r.pin);
        EXPECT_EQ(r.rv, CodeOf([&] { r.activate ? kit.token->ActivateDS(U(r.pin), n)
                                                : kit.token->DeactivateDS(U(r.pin), n); }));
        // Every outcome leaves no secure messaging session, no PIN verified and no transaction
        // open.
        EXPECT_TRUE(kit.token->Api().SecureMessagingDepth() == 0 && kit.CardLeftClean());
        // The application's directory, scope 6, holds the active state.
        EXPECT_EQ(r.activeAfter, kit.card.state().find(CnsLayout::ScopeDir(6))->active);
        // Any command with data and instruction byte 0x20 must be sent under secure messaging.
        for (const auto& c : kit.card.commandLog())
            EXPECT_TRUE(c.plain.size() <= 5 || c.plain[1] != 0x20 || c.secureMessaging);
    }
}

// 251 entries are refused with a general error before any card command.
TEST(DsApplication, ExistenceMapRefusesMoreThanFitsItsBuffer)
{
    Kit kit;
    // An id with the DS scope and an empty name.
    BaseObjectId id(0x0201, IObjectId::ScopeDS, "");
    // 251 default entries are passed to the map update.
    std::unique_ptr<CDsData[]> entries(new CDsData[251]);
    // A private key object built for this token.
    std::unique_ptr<CPKCSObject> object = NewObjectOfType(IFileSystem::PrivateKeyObject, true, kit.token.get(), 0);
    // The log is drained, so the count covers only the update.
    kit.TakeLog();
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { kit.token->UpdateDSExistanceMap(entries.get(), 251, id, *object); }));
    // Nothing was sent to the card.
    EXPECT_EQ(0u, kit.TakeLog().all);
}

}  // namespace
}  // namespace PinsTest
