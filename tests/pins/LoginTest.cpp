// Logins and logouts (by PIN, dialog, ticket, signature PIN, SO), the SO's services and the tickets: what the card
// hears and keeps, the ticket text's decoding and export, the login record.
#include <chrono>
#include <future>

#include "cnslib/transport/QorTalk.h"
#include "tests/pins/PinsKit.h"
#include "tests/support/Hex.h"
#include "token/LoginRecord.h"
#include "token/TicketText.h"

namespace PinsTest {
namespace {

using Card::UserPinValue;
// The pair VerifiesAndClears is expected to return after one login or one later transaction: a
// count of one in each member.
const std::pair<size_t, size_t> kOnceEach{1, 1};

// A ticket text of FF, the parts' length and the parts.
std::string Ticket(std::initializer_list<std::string> parts)
{
    // The text starts with FF and a placeholder length byte, which is filled in once every part
    // has been appended.
    std::string all = {'\xFF', '\0'};
    for (const auto& p : parts)
        all += p;
    // The length byte counts every byte after the two header bytes. For example, Tlv(0x80, 1) adds
    // three bytes (tag, length, value), so the header becomes FF 03, which is the same text as the
    // hand-written row "FF03800141".
    all[1] = static_cast<char>(all.size() - 2);
    // The bytes are returned as hex digits, the form TicketText::Decode and LoginAsUserWithTicket
    // take.
    return TestSupport::ToHex(Bytes(all.begin(), all.end()));
}

// Builds a tag, then a one-byte length taken from the value's size, then the value itself.
std::string Tlv(unsigned char tag, const std::string& v) { return std::string{char(tag), char(v.size())} + v; }
// The value is n copies of fill. Only the length matters to the rows that use this form.
std::string Tlv(unsigned char tag, size_t n, char fill = 0x31) { return Tlv(tag, std::string(n, fill)); }

// The ticket is decoded in place: a copy goes.
CK_RV TicketLogin(Kit& kit, std::string text)
{
    // The text is taken by value, so decoding in place can only alter this copy. A caller may
    // reuse its string across rows.
    return CodeOf([&] { kit.token->LoginAsUserWithTicket(0, U(text.data()), text.size()); });
}

// Verified once and cleared, kept and presented once later; a second login verifies again by the second form only.
// Ticket: the user PIN and a 20-byte ticket, the ticket kept too.
TEST(Login, KeepsThePinLeavesTheCardClearedAndLogsInAgainBySecondFormOnly)
{
    // transactions: the user's PIN tries are asked in the transaction that verifies it
    const struct { const char* name; unsigned long who; const char* pin; CK_STATE state; int transactions; } rows[] = {
        {"User", IToken::kLoginUser, UserPinValue, CKS_RW_USER_FUNCTIONS, 1},
        {"SO", IToken::kLoginSO, Card::SoPinValue, CKS_RW_SO_FUNCTIONS, 2},
        {"Ticket", IToken::kLoginUser, UserPinValue, CKS_RW_USER_FUNCTIONS, 1}};
    // Each row gets a fresh OpenKit, so no login, kept credential or card verification carries
    // over from the previous row.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        OpenKit kit;
        // Only the "Ticket" row carries a 20-byte ticket, picked by its first letter. For the
        // other rows the empty ticket is also the expected kept ticket.
        const std::string ticket = r.name[0] == 'T' ? std::string(20, '\x5A') : "";
        auto login = [&](bool second) {
            // SO and plain user rows always log in by PIN. The Ticket row uses the ticket text
            // only for its first login, and the second-form login goes by PIN.
            if (r.who == IToken::kLoginSO || ticket.empty() || second)
                return r.who == IToken::kLoginSO ? kit.LoginSO(r.pin, second) : kit.Login(r.pin, CKU_USER, second);
            // The text holds the user PIN under tag 0x70 and the ticket under tag 0x80, in that
            // order; TicketParse shows that order is required.
            return TicketLogin(kit, Ticket({Tlv(0x70, UserPinValue), Tlv(0x80, ticket)}));
        };
        // The begin count is taken before the login so only this login's card transactions are
        // compared. The SO row expects two where the user rows expect one.
        const int begins = kit.token->calls.cardBegins;
        ASSERT_EQ(CKR_OK, login(false));
        EXPECT_EQ(r.transactions, kit.token->calls.cardBegins - begins);
        EXPECT_EQ(kOnceEach, kit.VerifiesAndClears());
        EXPECT_TRUE(kit.CardLeftClean());
        EXPECT_EQ(r.who, kit.token->LoginUser());
        // After the login the card holds nothing, but the token keeps the PIN it used for later
        // transactions.
        EXPECT_EQ(r.pin, kit.token->Kept(CBaseToken::eCredUserPin));
        EXPECT_EQ(ticket, kit.token->Kept(CBaseToken::eCredUserTicket));
        EXPECT_EQ(r.state, kit.sessions[0]->State());
        // A later transaction presents the kept PIN once and clears it at its end, leaving the
        // card unverified again.
        ASSERT_EQ(CKR_OK, kit.InTransaction([] {}, true, true));
        EXPECT_EQ(kOnceEach, kit.VerifiesAndClears());
        EXPECT_TRUE(kit.NothingVerified());
        // A repeated first-form login while logged in is refused; the second form is accepted for
        // the same login.
        EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, login(false));
        EXPECT_EQ(CKR_OK, login(true));
        // Only user logins are checked to verify exactly once on the second form; for the SO row
        // this check always passes.
        EXPECT_TRUE(r.who != IToken::kLoginUser || kit.TakeLog().verifies == 1);
        EXPECT_EQ(r.who, kit.token->LoginUser());
    }
}

// Wrong PINs count down on the card and in the flags, a right one resets; a failure keeps nothing.
TEST(UserLogin, WrongPinsCountDownToLocked)
{
    // Rows run in order on one kit, so tries carry over. The first wrong PIN takes 3 to 2, the
    // right PIN restores 3, then three wrong ones give 2, 1, 0. Each count sets exactly one flag:
    // COUNT_LOW, FINAL_TRY, then LOCKED.
    const struct { const char* pin; CK_RV rv; uint8_t triesAfter; CK_FLAGS flag; } rows[] = {
        {"54321", CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW}, {UserPinValue, CKR_OK, 3, 0},
        {"99999", CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW},
        {"99999", CKR_PIN_INCORRECT, 1, CKF_USER_PIN_FINAL_TRY}, {"99999", CKR_PIN_INCORRECT, 0, CKF_USER_PIN_LOCKED}};
    OpenKit kit;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pin);
        EXPECT_EQ(r.rv, kit.Login(r.pin));
        EXPECT_EQ(r.triesAfter, kit.Tries(CnsLayout::kUserPin));
        EXPECT_TRUE(kit.NothingVerified());
        // Only the three user PIN flags are compared, so other token flags do not affect the rows.
        EXPECT_EQ(r.flag, kit.Info().flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED));
        // A successful row logs out so the next row starts with nobody logged in; for failed rows
        // the short circuit skips the logout.
        EXPECT_TRUE(r.rv != CKR_OK || kit.Logout() == CKR_OK);
        EXPECT_TRUE(kit.NobodyKept());
    }
    // Blocked: refused before any PIN goes to the card.
    kit.TakeLog();
    // The log was emptied just before, so a zero count shows this attempt sent no verification at
    // all.
    EXPECT_EQ(CKR_PIN_LOCKED, kit.Login(UserPinValue));
    EXPECT_EQ(0u, kit.TakeLog().verifies);
}

TEST(UserLogin, UserTypes)
{
    // CKU_SO is refused by the user login in both forms as a wrong type. Type 7 and a
    // context-specific second-form call are refused as bad arguments.
    const struct { CK_USER_TYPE type; bool second; CK_RV rv; } rows[] = {
        {CKU_SO, false, CKR_USER_TYPE_INVALID}, {CKU_SO, true, CKR_USER_TYPE_INVALID}, {7, false, CKR_ARGUMENTS_BAD},
        {CKU_CONTEXT_SPECIFIC, true, CKR_ARGUMENTS_BAD}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.type << r.second);
        OpenKit kit;
        qorVerifyData record;
        unsigned char* pin = U("12345678");
        EXPECT_EQ(r.rv, CodeOf([&] {
                      // The second flag picks LoginAsUser2; both forms are called directly,
                      // without a prior PreLogin.
                      r.second ? kit.token->LoginAsUser2(r.type, pin, 8, record)
                               : kit.token->LoginAsUser(r.type, pin, 8, record);
                  }));
        // No refused type lets a verification reach the card or leaves anyone logged in.
        EXPECT_EQ(0u, kit.TakeLog().verifies);
        EXPECT_EQ(IToken::kLoginNobody, kit.token->LoginUser());
    }
}

// A status clear refused after the PIN went through keeps nothing; a counter refused at a transaction is passed over.
TEST(UserLogin, EveryCardFailureLeavesNothing)
{
    OpenKit kit;
    qorVerifyData record;
    unsigned char* pin = U("12345");
    bool show = false;
    // PreLogin runs first with the same record and PIN, as in a normal login, so the fault lands
    // during LoginAsUser itself.
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->PreLogin(CKU_USER, pin, 5, record, show); }));
    // Per the test's heading, this injected refusal strikes the status clear that follows the PIN.
    kit.card.injectFault(CardSim::Fault::statusWord(0x6F00, 0x28));
    EXPECT_NE(CKR_OK, CodeOf([&] { kit.token->LoginAsUser(CKU_USER, pin, 5, record); }));
    EXPECT_TRUE(kit.NobodyKept() && kit.NothingVerified());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, kit.sessions[0]->State());
    // Per the test's heading, this refusal strikes a counter read at the transaction, and the
    // login still has to succeed.
    kit.card.injectFault(CardSim::Fault::statusWord(0x6F00, 0xB0));
    EXPECT_EQ(CKR_OK, kit.Login(UserPinValue));
    // No fault left pending shows the refused command really was sent during the login.
    EXPECT_EQ(0u, kit.card.pendingFaults());  // the read was refused
    EXPECT_EQ(IToken::kLoginUser, kit.token->LoginUser());
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, kit.sessions[0]->State());
}

// The sessions are compared in the order they were opened.
std::pair<CK_STATE, CK_STATE> States(Kit& kit) { return {kit.sessions[0]->State(), kit.sessions[1]->State()}; }

// Read-only sessions get the read-only state; the logout wipes and makes sessions public even when it then fails.
void LogoutWipes(void (*spoil)(Kit&), CK_RV rv)
{
    Kit kit;
    // The read-only session is opened first, then the read-write one, matching the order of the
    // expected state pairs.
    kit.Open(false), kit.Open(true);
    ASSERT_EQ(CKR_OK, kit.Login(UserPinValue));
    EXPECT_EQ(std::make_pair(CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS), States(kit));
    // The spoiling step runs after a good login and before the logout, so the logout meets the
    // broken token or slot.
    spoil(kit);
    EXPECT_EQ(rv, kit.Logout());
    EXPECT_TRUE(kit.NobodyKept());
    EXPECT_EQ(std::make_pair(CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION), States(kit));
    kit.TakeLog();
    // Only after a successful logout is a fresh transaction run; it must present no PIN because
    // nothing was kept.
    EXPECT_TRUE(rv != CKR_OK || (kit.InTransaction([] {}, true, true) == CKR_OK && kit.TakeLog().verifies == 0));
}

TEST(Logout, WipesAndMakesSessionsPublic) { LogoutWipes([](Kit&) {}, CKR_OK); }

TEST(Logout, CardGoneStillWipesThenReports)
{
    // With the token reported absent, the logout must still wipe and make sessions public before
    // returning TOKEN_NOT_PRESENT.
    LogoutWipes([](Kit& k) { k.slot.SetTokenPresent(false); }, CKR_TOKEN_NOT_PRESENT);
}

TEST(Logout, UnrecognisedTokenStillWipes)
{
    LogoutWipes([](Kit& k) { k.token->MarkUnrecognised(); }, CKR_TOKEN_NOT_RECOGNIZED);
}

// The signature PIN alone is kept, presented wrapped in a session the token opens, then cleared with that session.
TEST(Signing, SignaturePinIsPresentedWrappedThenCleared)
{
    Kit kit;
    // Logged in as user but with no signature PIN kept, VerifySignaturePin is refused.
    ASSERT_EQ(CKR_OK, kit.AsUser());
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, CodeOf([&] { kit.token->VerifySignaturePin(); }));
    // A context-specific login with the signature PIN keeps only that PIN; the login user stays
    // the user and the card is left unverified.
    ASSERT_EQ(CKR_OK, kit.Login(Card::DsPinValue, CKU_CONTEXT_SPECIFIC));
    EXPECT_EQ(Card::DsPinValue, kit.token->Kept(CBaseToken::eCredSignaturePin));
    EXPECT_EQ(IToken::kLoginUser, kit.token->LoginUser());
    EXPECT_TRUE(kit.NothingVerified());
    // The log is emptied so that the count below covers VerifySignaturePin alone.
    kit.card.clearCommandLog();
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->VerifySignaturePin(); }));
    EXPECT_TRUE(kit.card.state().isVerified(CnsLayout::kDsPin) && kit.token->Api().SecureMessagingDepth() == 1);
    const auto log = kit.card.commandLog();
    // Exactly one logged command must match: more than five plain bytes, instruction byte 0x20,
    // and sent under secure messaging.
    EXPECT_EQ(1, std::count_if(log.begin(), log.end(), [](const auto& c) {
                  return c.plain.size() > 5 && c.plain[1] == 0x20 && c.secureMessaging;
              }));
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->ClearSignaturePin(); }));
    // Clearing drops both the card's verification and its secure-messaging session keys, and the
    // token's messaging depth returns to 0.
    EXPECT_FALSE(kit.card.state().isVerified(CnsLayout::kDsPin) || kit.card.state().sm.sessionKeys);
    EXPECT_EQ(0, kit.token->Api().SecureMessagingDepth());
    EXPECT_EQ("", kit.token->Kept(CBaseToken::eCredSignaturePin));
    // With no signature PIN tries left, a context-specific login is refused with the vendor's
    // locked code.
    kit.SetTries(CnsLayout::kDsPin, 0);
    EXPECT_EQ(CKR_QOR_DS_PIN_IS_LOCKED, kit.Login(Card::DsPinValue, CKU_CONTEXT_SPECIFIC));
    // A second SignInit is refused while one is active. The counter shows the single started
    // operation, and a second SignFinish is refused once the first has ended it.
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SignInit(); }));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, CodeOf([&] { kit.token->SignInit(); }));
    EXPECT_EQ(1, kit.token->SigningCounter());
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SignFinish(); }));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, CodeOf([&] { kit.token->SignFinish(); }));
}

// Presented once per transaction however often asked, undone once; nothing to do with nobody logged in; a login
// whose lifetime is over ends.
TEST(Reverify, OncePerTransactionAndUndone)
{
    Kit kit;
    // With nobody logged in, both calls send nothing to the card.
    kit.token->VerifyTheToken(), kit.token->UnverifyTheToken();
    EXPECT_EQ(0u, kit.TakeLog().all);
    ASSERT_EQ(CKR_OK, kit.AsUser());
    kit.TakeLog();
    kit.token->BeginTransaction(nullptr, false, false);
    // Two verifications in one transaction present the PIN only once.
    kit.token->VerifyTheToken(), kit.token->VerifyTheToken();
    EXPECT_TRUE(kit.TakeLog().verifies == 1 && !kit.NothingVerified());
    kit.token->UnverifyTheToken();
    EXPECT_TRUE(kit.TakeLog().clears == 1 && kit.NothingVerified());
    // A second undo sends nothing, since the card is already clear.
    kit.token->UnverifyTheToken();
    EXPECT_EQ(0u, kit.TakeLog().all);
    kit.token->EndTransaction(nullptr, false);
    // Each row gives the lifetime in minutes and how many seconds ago it started. For example, 30
    // s within 1 minute stays valid, while 61 s against 60 s and 3600 s against 600 s have
    // expired.
    const struct { std::uint32_t minutes; time_t ago; CK_RV rv; } rows[] = {
        {1, 30, CKR_OK}, {1, 61, CKR_QOR_PIN_HAS_CHANGED}, {10, 3600, CKR_QOR_PIN_HAS_CHANGED}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ago);
        Kit kit;
        ASSERT_EQ(CKR_OK, kit.AsUser());
        // LifetimeStarted backdates the login's start by the row's seconds.
        kit.token->LifetimeStarted(r.minutes, r.ago);
        EXPECT_EQ(r.rv != CKR_OK, kit.token->CheckIfPinHasExpired());
        // An expired login makes both a transaction and VerifyTheToken report PIN_HAS_CHANGED, and
        // the card is left clean either way.
        EXPECT_EQ(r.rv, kit.InTransaction([] {}, true, true));
        EXPECT_EQ(r.rv, CodeOf([&] { kit.token->VerifyTheToken(); }));
        kit.token->UnverifyTheToken();
        EXPECT_TRUE(kit.CardLeftClean());
    }
}

TEST(SegmentTickets, RoundTripAndOnlyWholeTickets)
{
    Kit kit;
    const std::string ticket(20, '\x7E');
    kit.token->Keep(CBaseToken::eCredUserTicket, ticket);
    kit.token->Keep(CBaseToken::eCredUserPin, UserPinValue);
    // Writes the kept ticket and PIN into the slot's shared segment, which other processes read.
    kit.token->SetUserPinTicketsInSMNoLocks();
    auto& segment = kit.slot.Segment();
    // The segment records 24 bytes for the 20-byte ticket.
    EXPECT_EQ(24, segment.GetUserPinTicketLen());
    // Kept encrypted: the ticket's bytes are not in the segment as they are.
    EXPECT_NE(0, std::memcmp(segment.GetUserPinTicket(), ticket.data(), ticket.size()));
    // The token forgets everything and keeps only the PIN before reading back. The read restores
    // the ticket and leaves no PIN kept.
    kit.token->ForgetKept();
    kit.token->Keep(CBaseToken::eCredUserPin, UserPinValue);
    kit.token->GetUserTicketsFromSMNoLocks();
    EXPECT_EQ(ticket, kit.token->Kept(CBaseToken::eCredUserTicket));
    EXPECT_EQ("", kit.token->Kept(CBaseToken::eCredUserPin));
    // Any other length in the segment is no ticket.
    for (std::uint8_t length : {0, 20, 23, 25, 255}) {
        kit.token->ForgetKept();
        segment.SetUserPinTicketLen(length);
        kit.token->GetUserTicketsFromSMNoLocks();
        EXPECT_TRUE(kit.token->NothingKept()) << int(length);
    }
}

// The login dialog's answer (pinLen 0: the PIN's own length); g_seen: a copy of the record as the dialog got it.
struct Answer { int result = 0; std::string pin = Card::UserPinValue; unsigned long pinLen = 0; int dialogVerified = 0;
                // The answer is a global because Script is handed to the dialog as a plain
                // function pointer and can capture nothing.
                unsigned statusWord = 0, encPinTicketLen = 0; } g_answer;
const qorVerifyData* g_seen = nullptr;
// The byte buffer is aligned so g_seen can point into it as a record.
alignas(qorVerifyData) unsigned char g_seenBytes[sizeof(qorVerifyData)];

int Script(void* p)
{
    qorVerifyData& r = *static_cast<qorVerifyData*>(p);
    // The record is copied before Script fills it, so g_seen shows what the token sent rather than
    // the scripted answer.
    g_seen = static_cast<const qorVerifyData*>(std::memcpy(g_seenBytes, &r, sizeof r));
    r.result = g_answer.result;
    // At most the field's size of PIN bytes is copied. A 25-character PIN is cut while pinLen
    // still reports 25, which is how the PinLongerThanKept row reaches the token.
    std::memcpy(r.pin, g_answer.pin.data(), std::min<size_t>(g_answer.pin.size(), sizeof r.pin));
    // A nonzero pinLen overrides the PIN's own size; the PinLengthPastTheField row uses this to
    // claim 200 bytes.
    r.pinLen = g_answer.pinLen ? g_answer.pinLen : g_answer.pin.size();
    r.dialogVerified = g_answer.dialogVerified, r.dialogStatusWord = g_answer.statusWord;
    r.encPinTicketLen = g_answer.encPinTicketLen;
    // The encrypted ticket field is always filled with 0x33; encPinTicketLen alone decides how
    // much of it the token reads.
    std::memset(r.encPinTicket, 0x33, sizeof r.encPinTicket);
    return 0;
}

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
    // One dialog serves every row. Script is set again for each row, and the counts below are
    // expected to be one per row.
    Dialog dialog;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        OpenKit kit;
        // g_seen is reset so the ASSERT below proves this row's dialog actually ran.
        g_answer = r.answer, g_seen = nullptr;
        dialog.Set(&Script);
        EXPECT_EQ(r.rv, kit.Login(nullptr));
        EXPECT_EQ(1, dialog.Count("qorTestLogins"));
        // The dialog library tidies up after every login it let through.
        EXPECT_TRUE((r.answer.result != 0 && r.answer.result != 3) || dialog.Count("qorTestCleanups") >= 1);
        EXPECT_EQ(r.verifies, kit.TakeLog().verifies);
        EXPECT_TRUE(kit.NothingVerified());
        // A success leaves the user logged in; any failure leaves nothing kept.
        EXPECT_TRUE(r.rv == CKR_OK ? kit.token->LoginUser() == IToken::kLoginUser : kit.NobodyKept());
        ASSERT_NE(nullptr, g_seen);
        const qorVerifyData& d = *g_seen;
        // All of the record's simple fields are compared in one tuple: the pending result,
        // verification type 1, no admin request, a 32-byte label field, a 128 modulus length and
        // the kit's slot.
        EXPECT_EQ(std::make_tuple(kQorDialogPending, 1u, 0, 32ul, 128u, CK_SLOT_ID(kit.slot.Id())),
                  std::make_tuple(d.result, d.verificationType, int(d.adminPinRequest), d.tokenLabelLen,
                                  d.rsaModulusLen, CK_SLOT_ID(d.slotId)));
        // Only the label's first 19 bytes are compared.
        EXPECT_EQ(0, std::memcmp(d.tokenLabel, Card::Label, 19));
        EXPECT_EQ(std::string(kit.slot.ReaderName()), std::string(d.readerName));
    }
    // A PIN passed by the caller never opens the dialog, nor the PIN change.
    dialog.Set(&Script);
    // A fresh kit logs in with the caller's PIN, so the dialog counters must stay at zero.
    Kit kit;
    ASSERT_EQ(CKR_OK, kit.AsUser());
    EXPECT_EQ(0, dialog.Count("qorTestLogins"));
    EXPECT_EQ(0, dialog.Count("qorTestSetPinErrors"));
}

// A type other than CKU_SO: the token's SO login called with it.
struct Refusal { const char* name; void (*setup)(Kit&); CK_USER_TYPE type; bool second; const char* pin; CK_RV rv; };
// Each row's setup runs on the open kit before the login, e.g. a read-only session or a user
// already logged in.
class SOLoginRefusals : public ::testing::TestWithParam<Refusal> {};
TEST_P(SOLoginRefusals, RefusedWithNothingKeptOrVerified)
{
    const Refusal& r = GetParam();
    OpenKit kit;
    if (r.setup)
        r.setup(kit);
    const unsigned long n = std::strlen(r.pin);
    // CKU_SO rows go through the kit's SO login. The other rows call LoginAsSO or LoginAsSO2
    // directly with the user type, in the form the row picks.
    EXPECT_EQ(r.rv, r.type == CKU_SO ? kit.LoginSO(r.pin, r.second) : CodeOf([&] {
        r.second ? kit.token->LoginAsSO2(r.type, U(r.pin), n) : kit.token->LoginAsSO(r.type, U(r.pin), n);
    }));
    EXPECT_NE(IToken::kLoginSO, kit.token->LoginUser());
    // Nothing-kept is checked only when nobody is logged in, since in the UserLoggedIn row the
    // user's login stands.
    EXPECT_TRUE(kit.CardLeftClean() && (kit.token->LoginUser() != IToken::kLoginNobody || kit.token->NothingKept()));
}
// TooLong is 25 digits, one past the 24 the dialog rows also refuse; ReadOnlySession and
// UserLoggedIn are refused by session state, not by the PIN.
const Refusal kRefusals[] = {
    {"UserType", nullptr, CKU_USER, false, "12345", CKR_ARGUMENTS_BAD},
    {"UserTypeSecondForm", nullptr, CKU_USER, true, "12345", CKR_ARGUMENTS_BAD},
    {"WrongPin", nullptr, CKU_SO, false, "87654321", CKR_PIN_INCORRECT},
    {"Blocked", [](Kit& k) { k.SetTries(CnsLayout::kSoPin, 0); }, CKU_SO, false, Card::SoPinValue, CKR_PIN_LOCKED},
    {"TooLong", nullptr, CKU_SO, false, "1234567890123456789012345", CKR_PIN_LEN_RANGE},
    {"ReadOnlySession", [](Kit& k) { k.Open(false); }, CKU_SO, false, Card::SoPinValue, CKR_SESSION_READ_ONLY_EXISTS},
    {"UserLoggedIn", [](Kit& k) { ASSERT_EQ(CKR_OK, k.Login(Card::UserPinValue)); }, CKU_SO, false, Card::SoPinValue,
     CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
};
INSTANTIATE_TEST_SUITE_P(Table, SOLoginRefusals, ::testing::ValuesIn(kRefusals), RowName());

struct DialogCase { const char* name; Answer answer; bool second; CK_RV expected; };
class SOLoginDialog : public ::testing::TestWithParam<DialogCase> {};
TEST_P(SOLoginDialog, ResultDecidesAndFailuresKeepNothing)
{
    Dialog dialog;
    // The answer is set before the dialog and kit are made, so Script returns it on the dialog's
    // first call.
    g_answer = GetParam().answer;
    dialog.Set(&Script);
    OpenKit kit;
    EXPECT_EQ(GetParam().expected, kit.LoginSO(nullptr, GetParam().second));
    EXPECT_EQ(1, dialog.Count("qorTestLogins"));
    EXPECT_TRUE(kit.CardLeftClean());
    // A failure keeps nothing, and no card command once the dialog's PIN is refused before use.
    EXPECT_TRUE(GetParam().expected == CKR_OK ? kit.token->LoginUser() == IToken::kLoginSO : kit.NobodyKept());
    // A failed dialog login leaves the SO PIN's tries at their full count, which shows no PIN
    // reached the card.
    EXPECT_TRUE(GetParam().expected == CKR_OK || kit.Tries(CnsLayout::kSoPin) == Card::SoPinTries);
}

const char* const kSo = Card::SoPinValue;
// EmptyPin and LeftPending fail without reaching the card. A PIN of 25 characters is refused by
// length in both login forms.
const DialogCase kDialogCases[] = {
    {"Ok", {kQorDialogOk, kSo}, false, CKR_OK}, {"OkSecondForm", {kQorDialogOk, kSo}, true, CKR_OK},
    {"Cancelled", {kQorDialogCancelled, kSo}, false, CKR_FUNCTION_CANCELED},
    {"Removed", {kQorDialogDeviceRemoved, kSo}, false, CKR_DEVICE_REMOVED},
    {"LeftPending", {kQorDialogPending, kSo}, false, CKR_FUNCTION_FAILED},
    {"Other", {9, kSo}, true, CKR_FUNCTION_FAILED}, {"EmptyPin", {kQorDialogOk, ""}, false, CKR_FUNCTION_FAILED},
    {"PinAbove24", {kQorDialogOk, std::string(25, '1')}, false, CKR_PIN_LEN_RANGE},
    {"PinAbove24SecondForm", {kQorDialogOk, std::string(25, '1')}, true, CKR_PIN_LEN_RANGE}};
INSTANTIATE_TEST_SUITE_P(Table, SOLoginDialog, ::testing::ValuesIn(kDialogCases), RowName());

TEST(SOLogin, DialogAskingForAChangeIsAcceptedByBothForms)
{
    // Both login forms are tried, each with its own dialog and kit.
    for (bool second : {false, true}) {
        Dialog dialog;
        g_answer = Answer{kQorDialogOkChangePin, kSo};
        dialog.Set(&Script);
        OpenKit kit;
        EXPECT_EQ(CKR_OK, kit.LoginSO(nullptr, second)) << second;
        EXPECT_EQ(IToken::kLoginSO, kit.token->LoginUser());
        // The change dialog then ran and, unscripted, failed: reported to the user, the login stands.
        EXPECT_EQ(1, dialog.Count("qorTestSets"));
        EXPECT_EQ(1, dialog.Count("qorTestSetPinErrors"));
    }
}

// Lengths 0 and 17 are refused before the card; an 8-digit PIN is checked on the card. Neither
// outcome leaves a login or an open card transaction.
TEST(SOServices, VerifySOPinChecksLengthAndLeavesNoLogin)
{
    Kit kit;
    EXPECT_EQ(CKR_DATA_LEN_RANGE, CodeOf([&] { kit.token->VerifySOPin(U("1"), 0); }));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, CodeOf([&] { kit.token->VerifySOPin(U("12345678901234567"), 17); }));
    EXPECT_EQ(CKR_OK, CodeOf([&] { kit.token->VerifySOPin(U(Card::SoPinValue), 8); }));
    EXPECT_EQ(CKR_PIN_INCORRECT, CodeOf([&] { kit.token->VerifySOPin(U("00000000"), 8); }));
    EXPECT_EQ(IToken::kLoginNobody, kit.token->LoginUser());
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

struct ChallengeKit : Kit {
    // Adds an 8-byte file 0x1111 under the MF. A plain Kit lacks it, so its challenge fails, as
    // DestructionEndsThePendingChallenge shows.
    ChallengeKit() { card.withState([](CardSim::CardState& s) { s.mf->addEF(0x1111, Bytes(8, 0)); }); }
};

// Asks for an 8-byte challenge into a zeroed local buffer and returns the call's code.
CK_RV Challenge(Kit& k) { unsigned char c[8] = {}; return CodeOf([&] { k.token->GetChallengeForUnblockPIN(c, 8); }); }
// Ended means both no pending challenge in the token and no card transaction left open.
bool NoChallenge(Kit& kit) { return !kit.token->ChallengePending() && kit.token->OpenCardTransactions() == 0; }

TEST(SOServices, ChallengeIsKeptByTheTokenNotByAHeldLock)
{
    ChallengeKit kit;
    ASSERT_EQ(CKR_OK, Challenge(kit));
    EXPECT_TRUE(kit.token->ChallengePending());
    // While the challenge is pending, the token holds exactly one card transaction open.
    EXPECT_EQ(1, kit.token->OpenCardTransactions());
    // Another thread can take the token lock meanwhile.
    auto other = std::async(std::launch::async, [&] { kit.token->Lock(), kit.token->Free(); });
    EXPECT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(10)));
    // ExtAuth joins the transaction and ends it, refused as the card refuses it.
    unsigned char cryptogram[8] = {};
    // An all-zero cryptogram is refused by the card, and the refusal must still end the pending
    // challenge.
    EXPECT_NE(CKR_OK, CodeOf([&] { kit.token->ExtAuth(cryptogram, 8); }));
    EXPECT_TRUE(NoChallenge(kit));
}

struct Ender { const char* name; CK_RV (*op)(Kit&); };
class ChallengeEnders : public ::testing::TestWithParam<Ender> {};
TEST_P(ChallengeEnders, EndThePendingChallengeFirst)
{
    ChallengeKit kit;
    // Two sessions are opened so that closing the first still leaves one open.
    kit.Open(), kit.Open();
    ASSERT_EQ(CKR_OK, Challenge(kit));
    EXPECT_EQ(CKR_OK, GetParam().op(kit));
    EXPECT_TRUE(NoChallenge(kit));
}
// Each row's operation must succeed and leave no challenge pending.
const Ender kEnders[] = {
    {"Transaction", [](Kit& k) { return k.InTransaction(); }},
    {"SOPinInfo",
     [](Kit& k) { return CodeOf([&] { unsigned char o[2]; unsigned long n = 2; k.token->GetSOPINInfo(o, &n); }); }},
    {"CloseSession",
     [](Kit& k) {
         const CK_SESSION_HANDLE h = k.sessions[0]->GetHandle();
         return CodeOf([&] { k.token->CloseSession(ISession::GetSession(h), h); });
     }},
    {"Invalidate", [](Kit& k) { return CodeOf([&] { k.token->Invalidate(7); }); }},
    {"Logout", [](Kit& k) { return k.Logout(); }}, {"SOLogin", [](Kit& k) { return k.LoginSO(Card::SoPinValue); }},
};
INSTANTIATE_TEST_SUITE_P(Table, ChallengeEnders, ::testing::ValuesIn(kEnders), RowName());

// A challenge that fails (no unblocking file) leaves nothing pending; the token going ends a pending one.
TEST(SOServices, DestructionEndsThePendingChallenge)
{
    Kit plain;
    // Without the unblocking file the challenge fails and nothing stays pending. A null buffer is
    // refused as a bad argument.
    EXPECT_NE(CKR_OK, Challenge(plain));
    EXPECT_TRUE(NoChallenge(plain));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { plain.token->GetChallengeForUnblockPIN(nullptr, 8); }));
    ChallengeKit kit;
    ASSERT_EQ(CKR_OK, Challenge(kit));
    // Destroying the token must end the pending transaction. Afterwards the talker can open the
    // reader and begin and end a transaction of its own, each returning 0.
    kit.token.reset();
    ASSERT_EQ(0u, QORTalkOpenReader(kit.Talker(), 2, 1));
    EXPECT_EQ(0u, QORTalkBeginTransaction(kit.Talker()));
    EXPECT_EQ(0u, QORTalkEndTransaction(kit.Talker()));
}

constexpr CK_RV kBad = CKR_ARGUMENTS_BAD;

// parts: the PIN, user, biometric and second tickets the text holds ("PUBS", "-" for each one absent).
struct ParseRow { const char* name; std::string text; CK_RV rv; const char* parts = ""; };

class TicketParse : public ::testing::TestWithParam<ParseRow> {};
TEST_P(TicketParse, Decodes)
{
    const ParseRow& r = GetParam();
    // Exactly the text's bytes: a read past them is a sanitizer finding.
    std::unique_ptr<unsigned char[]> text(new unsigned char[r.text.size() + 1]);
    std::memcpy(text.get(), r.text.data(), r.text.size());
    // The length goes in as hex digits and comes back as bytes, as the half-size check below
    // expects.
    unsigned long length = r.text.size();
    TicketText::Parsed p;
    ASSERT_EQ(r.rv, CodeOf([&] { p = TicketText::Decode(text.get(), &length); }));
    if (r.rv == CKR_OK) {
        // Builds a four-letter summary, one letter or a dash per part, in the same order as the
        // rows' parts strings.
        const char parts[] = {p.pin.present ? 'P' : '-', p.userTicket.present ? 'U' : '-',
                              p.bioTicket.present ? 'B' : '-', p.secondTicket.present ? 'S' : '-', 0};
        EXPECT_STREQ(r.parts, parts);
        EXPECT_EQ(r.text.size() / 2, length);
    }
}
// "FF03800141" reads as FF, length 3, then tag 0x80 with one byte 0x41: a user ticket only. Values
// may be up to 32 bytes and the PIN up to 24; tags must come in order; digits must be upper-case
// hex. For example, 10 digits plus 590 zeros is 600 digits and is accepted, while 602 is refused.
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
    {"Text602", "FF03800141" + std::string(592, '0'), kBad},
};
INSTANTIATE_TEST_SUITE_P(Table, TicketParse, ::testing::ValuesIn(kRows), RowName());

TEST(TicketLogin, Refusals)
{
    // Only rows holding both a PIN and a user ticket reach the card, and each verifies once. Every
    // row must leave nothing kept and nothing verified.
    const struct { const char* name; std::string text; CK_RV rv; size_t verifies; } rows[] = {
        {"PinOnlyProvesNothing", Ticket({Tlv(0x70, "12345")}), kBad, 0},
        {"SecondFormOnly", Ticket({Tlv(0xA0, 4)}), kBad, 0},
        {"BothTicketForms", Ticket({Tlv(0x80, 4), Tlv(0xA0, 4)}), CKR_FUNCTION_FAILED, 0},
        {"ShortBiometric", Ticket({Tlv(0x90, 19)}), CKR_GENERAL_ERROR, 0},
        {"DerivedTicketTooLong", Ticket({Tlv(0x70, "12345"), Tlv(0x80, 25)}), CKR_GENERAL_ERROR, 1},
        {"WrongPin", Ticket({Tlv(0x70, "99999"), Tlv(0x80, 20)}), CKR_PIN_INCORRECT, 1},
        {"Malformed", "FF0480014100", kBad, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        OpenKit kit;
        EXPECT_EQ(r.rv, TicketLogin(kit, r.text));
        EXPECT_EQ(r.verifies, kit.TakeLog().verifies);
        EXPECT_TRUE(kit.NobodyKept());
        EXPECT_TRUE(kit.NothingVerified());
    }
}

using Kept = std::vector<std::pair<CBaseToken::ECredential, std::string>>;
// The text without its two NULs.
struct TicketCase { const char* name; Kept kept; unsigned long room; CK_RV expected; std::string text; };
class GetBioTicketEncodings : public ::testing::TestWithParam<TicketCase> {};
TEST_P(GetBioTicketEncodings, TextOfTheKeptTickets)
{
    Kit kit;
    for (const auto& k : GetParam().kept)
        kit.token->Keep(k.first, k.second);
    // The buffer has eight spare bytes past the stated room, all 0xEE, so an untouched first byte
    // shows nothing was written.
    std::vector<unsigned char> out(GetParam().room + 8, 0xEE);
    unsigned long len = GetParam().room;
    EXPECT_EQ(GetParam().expected, CodeOf([&] { kit.token->GetBioTicket(out.data(), &len); }));
    if (GetParam().expected != CKR_OK)
        EXPECT_EQ(0xEE, out[0]);  // nothing written
    else
        EXPECT_EQ(GetParam().text + std::string(2, '\0'),
                  std::string(out.begin(), out.begin() + std::min<size_t>(len, out.size())));
}

std::string HexOf(const std::string& s) { return TestSupport::ToHex(Bytes(s.begin(), s.end())); }

const std::string k20(20, '\x01'), k24(24, '\xAB'), hex24 = HexOf(k24);
const Kept kThree = {
    {CBaseToken::eCredUserTicket, k24}, {CBaseToken::eCredBioTicket, k24}, {CBaseToken::eCredDialogTicket, k24}};
// With 144 bytes of room, an empty export is FF, a zero length and eight zero bytes. Each ticket
// adds a tag, a length and its bytes: FF16 is 2 + 20 bytes, and 0x4E is 3 × (2 + 24) = 78 bytes,
// 156 digits. With the header that is 160 digits, and the two NULs make 162, so 144 bytes of room
// is refused. Room below 144 is refused even with nothing kept.
const TicketCase kTicketCases[] = {
    {"Nothing", {}, 144, CKR_OK, "FF000000000000000000"},
    {"LoginTicket20", {{CBaseToken::eCredUserTicket, k20}}, 144, CKR_OK, "FF168014" + HexOf(k20)},
    {"ThirdAndFourth", {{CBaseToken::eCredBioTicket, "\x12\x34"}, {CBaseToken::eCredDialogTicket, "\xA0"}}, 144,
     CKR_OK, "FF0790021234A001A000"},
    {"ThreeWholeTicketsNeed162", kThree, 144, kBad, ""}, {"RoomBelow144", {}, 143, kBad, ""},
    {"ThreeWholeTicketsFitA162ByteBuffer", kThree, 162, CKR_OK, "FF4E8018" + hex24 + "9018" + hex24 + "A018" + hex24},
};
INSTANTIATE_TEST_SUITE_P(Table, GetBioTicketEncodings, ::testing::ValuesIn(kTicketCases), RowName());

TEST(GetBioTicket, FreshTicketFromTheKeptPinLeavesNothingVerified)
{
    Kit kit;
    // Only the PIN is kept, so any ticket has to be made on the card at export time.
    kit.token->Keep(CBaseToken::eCredUserPin, Card::UserPinValue);
    unsigned char out[144];
    unsigned long len = sizeof out;
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetBioTicket(out, &len); }));
    // The card verified the PIN for the export and no longer holds it.
    EXPECT_TRUE(kit.CardLeftClean());
    // A CNS card gives no ticket for a PIN: nothing to export.
    EXPECT_EQ("FF000000000000000000", std::string(out, out + len - 2));
}

TEST(LoginRecordTickets, DecryptionRefusals)
{
    Kit kit;
    unsigned char out[LoginRecord::kTicketSize], cipher[1025];
    std::memset(cipher, 0x42, sizeof cipher);
    // Lengths 128, 1025 and 0 are all refused without decrypting anything into the output.
    for (unsigned long length : {128, 1025, 0})
        EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { LoginRecord::DecryptTicket(nullptr, cipher, length, out); }));
    // The output buffer must be left all zero after the three refusals.
    EXPECT_TRUE(TokenDouble::AllZero(out, sizeof out));
}

// The dialog library reads the reader name as a C string: cut to the field, NUL-ended and NUL-padded.
TEST(LoginRecordReaderName, CutToTheFieldAndAlwaysTerminated)
{
    // A 64-byte field holds at most 63 characters and a NUL, so the 100-character name is cut to
    // 63.
    const struct { std::string in, out; } rows[] = {{"Reader 00 00", "Reader 00 00"},
        {std::string(63, 'r'), std::string(63, 'r')}, {std::string(100, 'r'), std::string(63, 'r')}, {"", ""}};
    for (const auto& r : rows) {
        char field[64];
        // The field is prefilled with 0x55 so any byte the copy leaves unwritten shows in the
        // comparison.
        std::memset(field, 0x55, sizeof field);
        LoginRecord::CopyReaderName(r.in.c_str(), field, sizeof field);
        // The whole 64-byte field is compared, which checks the NUL padding as well as the name.
        EXPECT_EQ(r.out + std::string(64 - r.out.size(), '\0'), std::string(field, sizeof field));
    }
}

TEST(LoginRecordTickets, RecordWipesItsSecretsWhenItGoes)
{
    // Placement storage so the bytes can be looked at after destruction.
    alignas(qorVerifyData) unsigned char storage[sizeof(qorVerifyData)];
    // Placement new is used so the storage outlives the record and can be read after the
    // destructor runs.
    qorVerifyData* r = new (storage) qorVerifyData();
    // The four secret fields are all filled with nonzero bytes, so a zero afterwards can only come
    // from the destructor.
    const std::pair<unsigned char*, size_t> secrets[] = {{r->pin, sizeof r->pin}, {r->cryptogram, sizeof r->cryptogram},
        {r->encPinTicket, sizeof r->encPinTicket}, {r->encBioTicket, sizeof r->encBioTicket}};
    for (const auto& s : secrets)
        std::memset(s.first, 0x31, s.second);
    // The destructor is called explicitly, leaving the storage in place to inspect.
    r->~qorVerifyData();
    // Each secret field must read as all zero after destruction.
    for (const auto& s : secrets)
        EXPECT_TRUE(TokenDouble::AllZero(s.first, s.second));
}

}  // namespace
}  // namespace PinsTest
