// PIN changes and the user PIN's initialisation and unblocking by the SO: what each leaves on the card and in the
// token, the freshness, the rules, the signature PIN, the dialogs, a finger's enrolment refused; the PIN policy record;
// the token's information against the card, the label, write protection, random bytes, PIN and card facts.
#include "objects/ObjectFactory.h"
#include "tests/pins/PinsKit.h"

namespace PinsTest {
namespace {

// Reads the freshness value, which the token's counter file holds at byte 3; at() throws rather
// than read past a shorter file.
unsigned char CardFreshness(Kit& kit) { return kit.CounterFile().at(3); }

// Written through the token as the SO, so its processes' shared copy holds it too.
void SetCardFreshness(Kit& kit, unsigned char value)
{
    // The SO login is set directly rather than through a card verification, so the write in the
    // transaction below runs with SO rights.
    kit.token->ActAs(IToken::kLoginSO, Card::SoPinValue);
    ASSERT_EQ(CKR_OK, kit.InTransaction([&] { kit.token->WritePinFreshness(value); }, true));
    // The comma runs both calls: the token goes back to no login and drops its kept credentials,
    // so later tests start from a token that holds nothing.
    kit.token->SetLogin(IToken::kLoginNobody), kit.token->ForgetKept();
    // Reads the card back to prove the write reached the card and not only the token's copy.
    ASSERT_EQ(value, CardFreshness(kit));
}

// Blocks the user PIN by setting its tries to 0, then lets InitPIN unblock it; the comma makes
// InitPIN's code the result.
CK_RV Unblock(Kit& kit) { return kit.SetTries(CnsLayout::kUserPin, 0), kit.InitPIN("24685"); }
CK_RV InitToken(Kit& kit)
{
    // A label of exactly 32 spaces, the only label length the token accepts (see the label checks
    // in FixedFieldsAndSessionCounts).
    const std::string label(32, ' ');
    // 8 is passed as the SO PIN's length; the two trailing null arguments are passed unset.
    return CodeOf([&] { kit.token->Initialize(U(Card::SoPinValue), 8, U(label.c_str()), nullptr, nullptr); });
}

constexpr uint8_t kUser = CnsLayout::kUserPin, kSo = CnsLayout::kSoPin;
enum Who { Nobody, User, So };
// who picks the login made before run; pin is the reference whose value is checked; kept is the
// credential the token should still hold afterwards (null: none); n is the number of history
// records expected.
struct Accepted { const char* name; Who who; CK_RV (*run)(Kit&); uint8_t pin; const char *value, *kept; size_t n; };

// Each accepted change or initialisation: the new value, the PIN kept (null: none), the history, the freshness one on.
TEST(PinChange, AcceptedLeavesTheNewValueTheKeptPinAndTheNextFreshness)
{
    const auto userChange = [](Kit& k) { return k.SetPIN(Card::UserPinValue, "54321"); };
    const auto init = [](Kit& k) { return k.InitPIN("24685"); };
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
    // Each row runs twice, on a fresh Kit each time, so no row sees another's card.
    for (const auto& r : rows) {
        // 255 makes the freshness wrap: static_cast<unsigned char>(255 + 1) is 0, so the check at
        // the end expects 0 for that pass and 8 for the pass starting at 7.
        for (unsigned char before : {7, 255}) {
            SCOPED_TRACE(testing::Message() << r.name << int(before));
            Kit kit;
            SetCardFreshness(kit, before);
            // Logs in as the row asks; Nobody rows do nothing and count as CKR_OK.
            ASSERT_EQ(CKR_OK, r.who == So ? kit.AsSo() : r.who == User ? kit.AsUser() : CKR_OK);
            ASSERT_EQ(CKR_OK, r.run(kit));
            EXPECT_EQ(r.value, kit.PinValue(r.pin));
            // (a token initialisation makes a new user PIN)
            EXPECT_TRUE(r.pin != kSo || !r.kept || kit.PinValue(kUser) == Card::UserPinValue);
            // A login before the change stands after it, with its PIN kept.
            EXPECT_TRUE(r.kept ? kit.token->LoginUser() != IToken::kLoginNobody : kit.NobodyKept());
            // With no kept PIN the expected value is the empty string, so Kept must report empty
            // rather than a leftover value.
            EXPECT_EQ(r.kept ? r.kept : "", kit.token->Kept(CBaseToken::eCredUserPin));
            // Only user PIN changes add a history record (n is 1 there); SO changes, SO
            // initialisation and token initialisation add none.
            EXPECT_EQ(r.n, kit.HistoryRecords());
            EXPECT_EQ(static_cast<unsigned char>(before + 1), CardFreshness(kit));
            EXPECT_TRUE(kit.CardLeftClean());
        }
    }
}

// The SO's PIN change reports a freshness it cannot write (nobody may update the counter); the SO PIN changed.
TEST(Freshness, SoChangePassesOnARefusedFreshnessWrite)
{
    Kit kit;
    kit.card.withState([&](CardSim::CardState&) {
        // The update rule of the file at role 16 is set to never, so no login, SO included, can
        // write it, and the freshness write in the SO's change fails.
        kit.RoleFile(16)->ac[CardSim::AC::Update] = CardSim::AccessRule::never().toByte();
    });
    ASSERT_EQ(CKR_OK, kit.AsSo());
    // Taken after the SO login, so it covers only what the change itself does.
    const unsigned char before = CardFreshness(kit);
    // The change as a whole reports failure, yet the next line shows the freshness was not written
    // and the one after that the SO PIN was changed anyway.
    EXPECT_NE(CKR_OK, kit.SetPIN(Card::SoPinValue, "87651234"));
    EXPECT_EQ(before, CardFreshness(kit));
    EXPECT_EQ("87651234", kit.PinValue(CnsLayout::kSoPin));
    // Even on the failing path the token must leave no card transaction open.
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

// A null setup leaves the card as the Kit makes it; a null oldPin means the PIN the setup left;
// tries is the user PIN's try count expected afterwards.
struct ChangeCase { const char* name; void (*setup)(Kit&); const char *oldPin, *newPin; CK_RV rv; uint8_t tries; };
class PinChangeRefusals : public ::testing::TestWithParam<ChangeCase> {};

// The PIN, its history and the card's state stay as the set-up left them.
TEST_P(PinChangeRefusals, CardKeepsTheOldPin)
{
    Kit kit;
    if (GetParam().setup)
        GetParam().setup(kit);
    // Captured after the setup, so the rows that change the PIN in their setup compare against the
    // PIN the setup left.
    const std::string before = kit.PinValue(CnsLayout::kUserPin);
    const size_t history = kit.HistoryRecords();
    // Null oldPin rows pass the current PIN, so each refusal comes from the new value, the rules
    // or the flags, never from a wrong old PIN.
    EXPECT_EQ(GetParam().rv, kit.SetPIN(GetParam().oldPin ? GetParam().oldPin : before.c_str(), GetParam().newPin));
    EXPECT_EQ(before, kit.PinValue(CnsLayout::kUserPin));
    // Only WrongOldPin expects 2: its one failed verification costs a try. Every other row expects
    // 3, so the refusal happens before any verification spends a try.
    EXPECT_EQ(GetParam().tries, kit.Tries(CnsLayout::kUserPin));
    EXPECT_EQ(history, kit.HistoryRecords());
    // A refused change must leave no transaction, verification or kept credential behind.
    EXPECT_TRUE(kit.CardLeftClean() && kit.token->NothingKept());
}

// (null old PIN: the one the set-up left)
const ChangeCase kChangeCases[] = {
    {"WrongOldPin", nullptr, "99999", "54321", CKR_PIN_INCORRECT, 2},
    {"TooShort", nullptr, nullptr, "543", CKR_PIN_LEN_RANGE, 3},
    {"AboveRule", nullptr, nullptr, "12345678901234567", CKR_PIN_LEN_RANGE, 3},
    {"Above24", nullptr, nullptr, "1234567890123456789012345", CKR_PIN_LEN_RANGE, 3},
    {"HistoryRefusesARecentPin",
     [](Kit& k) { ASSERT_TRUE(k.SetPIN(Card::UserPinValue, "54321") == 0 && k.SetPIN("54321", "67890") == 0); },
     nullptr, "54321", CKR_PIN_INVALID, 3},
    {"UpperCaseAsked", [](Kit& k) { k.ChangePolicy([](PINsComplexityStruct& p) { p.userMinUpper = 1; }); },
     nullptr, "54321", CKR_PIN_INVALID, 3},
    {"RunTooLong", [](Kit& k) { k.ChangePolicy([](PINsComplexityStruct& p) { p.userMaxAscending = 3; }); },
     nullptr, "56789", CKR_PIN_INVALID, 3},
    {"RepeatTooLong", [](Kit& k) { k.ChangePolicy([](PINsComplexityStruct& p) { p.userMaxRepeated = 2; }); },
     nullptr, "55521", CKR_PIN_INVALID, 3},
    {"NotInitialised", [](Kit& k) { k.token->SetFlags(k.token->CachedFlags() & ~CKF_USER_PIN_INITIALIZED); },
     nullptr, "54321", CKR_USER_PIN_NOT_INITIALIZED, 3},
};
INSTANTIATE_TEST_SUITE_P(Table, PinChangeRefusals, ::testing::ValuesIn(kChangeCases), RowName());

// Not by a change: the SO PIN given as the old value is never tried; the SO unblocks it, the freshness wrapping to 0.
TEST(PinChange, BlockedPinIsUnblockedWithTheSoPinAsOldValue)
{
    // The order matters: the freshness is set to 255 before the PIN is blocked, so the wrap to 0
    // can be seen after the unblock.
    Kit kit;
    SetCardFreshness(kit, 255);
    kit.SetTries(CnsLayout::kUserPin, 0);
    // Empties the command log so the next TakeLog counts only what SetPIN sends.
    kit.TakeLog();
    // With the user PIN's tries at 0 the change is refused as CKR_PIN_LOCKED before anything is
    // sent: zero verifies, the SO tries unchanged, and the freshness still 255.
    EXPECT_EQ(CKR_PIN_LOCKED, kit.SetPIN(Card::SoPinValue, "24686"));
    EXPECT_EQ(0u, kit.TakeLog().verifies);
    EXPECT_EQ(Card::SoPinTries, kit.Tries(CnsLayout::kSoPin));
    EXPECT_EQ(Card::UserPinValue, kit.PinValue(CnsLayout::kUserPin));
    EXPECT_EQ(255, CardFreshness(kit));
    ASSERT_EQ(CKR_OK, kit.AsSo());
    // The SO's InitPIN on a blocked PIN unblocks it with the new value; the freshness goes 255 to
    // 0.
    ASSERT_EQ(CKR_OK, kit.InitPIN("24686"));
    // The freshness is checked after the logout, which shows the value written during the SO
    // session remains on the card.
    ASSERT_EQ(CKR_OK, kit.Logout());
    EXPECT_EQ(0, CardFreshness(kit));
    EXPECT_EQ(Card::UserPinTries, kit.Tries(CnsLayout::kUserPin));
    EXPECT_TRUE(kit.CardLeftClean());
    // The new PIN logs in, proving that the unblock reset the tries and set the value.
    EXPECT_EQ(CKR_OK, kit.Login("24686"));
}

// DS_SYNCH_POLICY (null: unset); whether the signature PIN starts equal to the user PIN.
struct SynchCase { const char* name; const char* policy; bool likeUser; CK_RV rv; const char* dsAfter; };
class DsSynchronisation : public ::testing::TestWithParam<SynchCase> {};
TEST_P(DsSynchronisation, SignaturePinFollowsTheUserPinWhenAsked)
{
    // Sets DS_SYNCH_POLICY for this test only; a null policy leaves the variable unset.
    EnvScope env("DS_SYNCH_POLICY", GetParam().policy);
    Kit kit;
    // Rows with likeUser make the signature PIN equal to the user PIN before the change, so a
    // policy of 1 can move it along.
    if (GetParam().likeUser)
        kit.card.withState([](CardSim::CardState& s) {
            // The PIN value is padded the way the card stores it, so PinValue reads it back like
            // the user PIN.
            s.pin(CnsLayout::kDsPin)->value = CardSim::CardState::paddedPin(Card::UserPinValue);
        });
    // On the SignaturePinDiffers row the call returns the row's vendor code, yet the lines after
    // it still expect the user PIN changed and its history written.
    EXPECT_EQ(GetParam().rv, kit.SetPIN(Card::UserPinValue, "54321"));
    EXPECT_EQ(GetParam().dsAfter, kit.PinValue(CnsLayout::kDsPin));
    // The user PIN changed and its bookkeeping was done either way.
    EXPECT_EQ("54321", kit.PinValue(CnsLayout::kUserPin));
    EXPECT_EQ(1u, kit.HistoryRecords());
    // No verified state or kept credential may remain after the change, whatever the policy.
    EXPECT_TRUE(kit.NothingVerified() && kit.token->NothingKept());
}
const SynchCase kSynchCases[] = {{"Unset", nullptr, true, CKR_OK, Card::UserPinValue},
    {"Zero", "0", true, CKR_OK, Card::UserPinValue}, {"InStep", "1", true, CKR_OK, "54321"},
    {"SignaturePinDiffers", "1", false, 0x80000016UL, Card::DsPinValue}};
INSTANTIATE_TEST_SUITE_P(Table, DsSynchronisation, ::testing::ValuesIn(kSynchCases), RowName());

// With DS_SYNCH_POLICY at 1 the SO change also tries to move the signature PUK; that step fails,
// but the SO PIN change is not undone.
TEST(PinChange, SoPinChangeStandsWhenTheSignaturePukCannotFollow)
{
    EnvScope env("DS_SYNCH_POLICY", "1");
    Kit kit;
    ASSERT_EQ(CKR_OK, kit.AsSo());
    // The signature PUK is not the SO PIN: it cannot be verified with it.
    EXPECT_EQ(0x80000016UL, kit.SetPIN(Card::SoPinValue, "87651234"));
    // The SO PIN holds the new value even though the call failed, and the signature PUK keeps its
    // own.
    EXPECT_EQ("87651234", kit.PinValue(CnsLayout::kSoPin));
    EXPECT_EQ(Card::DsPukValue, kit.PinValue(CnsLayout::kDsPuk));
    // After the SO's change the token keeps the new SO PIN under the user PIN credential slot, as
    // the Accepted table also expects for SoChange.
    EXPECT_EQ("87651234", kit.token->Kept(CBaseToken::eCredUserPin));
    EXPECT_TRUE(kit.CardLeftClean());
}

// after: the user PIN the card then holds (null: the one it had); wiped: every credential the token kept.
struct DialogChangeCase { const char* name; Dialog::Script script; CK_RV rv; const char* after = 0; bool wiped{}; };
class PinChangeDialog : public ::testing::TestWithParam<DialogChangeCase> {};
TEST_P(PinChangeDialog, AnswersDecideBeforeTheCardChanges)
{
    Dialog dialog;
    // Only the change script is installed; the other two dialog hooks stay null.
    dialog.Set(nullptr, nullptr, GetParam().script);
    Kit kit;
    // Tickets kept before the change let the wiped row check that a failed ticket decryption
    // clears every kept credential.
    kit.token->Keep(CBaseToken::eCredDialogTicket, "old ticket");
    kit.token->Keep(CBaseToken::eCredBioTicket, "old bio ticket");
    // Both PINs are null, so the change goes through the dialog, which must be shown exactly once.
    EXPECT_EQ(GetParam().rv, kit.SetPIN(nullptr, nullptr));
    EXPECT_EQ(1, dialog.Count("qorTestSets"));
    EXPECT_TRUE(!GetParam().wiped || kit.token->NothingKept());
    EXPECT_EQ(GetParam().after ? GetParam().after : Card::UserPinValue, kit.PinValue(CnsLayout::kUserPin));
    EXPECT_TRUE(kit.NothingVerified());
    // A failed change must not have spent any user PIN tries.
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
// Each row runs as its own test on a fresh Kit and a fresh Dialog.
INSTANTIATE_TEST_SUITE_P(Table, PinChangeDialog, ::testing::ValuesIn(kDialogChangeCases), RowName());

// The must-change state the card's database file holds (0xEE: none).
unsigned char CardMustChange(Kit& kit)
{
    // Walks the file at role 13 as records of a two-byte tag, a length byte and that many value
    // bytes. For example a record 01 02 02 AA BB moves i from 0 to 5.
    const Bytes& f = kit.RoleFile(13)->content;
    // i + 3 < size keeps the value's first byte, f[i + 3], inside the file; a record whose length
    // points past the end ends the walk at the next check.
    for (size_t i = 0; i + 3 < f.size(); i += 3 + f[i + 2])
        if (f[i] == 0x02 && f[i + 1] == 0xC4)
            return f[i + 3];
    // 0xEE means no record with tag 02 C4 was found.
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
    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        // The third option decides whether the personalised card starts with the must-change state
        // set.
        Kit kit(Card::PersonalisedOptions{Card::Label, false, c.personalisedMustChange});
        if (c.soOnly)
            kit.RoleFile(13)->ac[CardSim::AC::Update] = CardSim::AccessRule::pin(CnsLayout::kSoPin).toByte();
        kit.Open();
        // The state set later goes through an SO login, SetUserMustChange and a logout; every step
        // must return 0 for the row to go on.
        ASSERT_TRUE(!c.setByControl || (kit.LoginSO(Card::SoPinValue) == CKR_OK &&
                                        CodeOf([&] { kit.token->SetUserMustChange(); }) == 0 && kit.Logout() == 0));
        EXPECT_EQ(c.personalisedMustChange || c.setByControl, bool(kit.Info().flags & CKF_USER_PIN_TO_BE_CHANGED));
        // The role 6 file is captured before the change; the last check shows the change leaves it
        // byte for byte as it was.
        const Bytes fileBefore = kit.RoleFile(6)->content;
        if (c.loggedIn) {
            // The login goes through, but no transaction that checks the PIN's expiry until the change.
            ASSERT_EQ(CKR_OK, kit.Login(Card::UserPinValue));
            EXPECT_TRUE(kit.token->PinExpiredFlag());
            // A transaction that checks the PIN's expiry (third argument true) is refused with
            // CKR_PIN_EXPIRED before any verification; the same transaction without that check
            // goes through.
            EXPECT_EQ(CKR_PIN_EXPIRED, kit.InTransaction([] {}, true, true));
            EXPECT_TRUE(kit.NothingVerified());
            EXPECT_EQ(CKR_OK, kit.InTransaction([] {}, true, false));
        }
        // The change reports failure only when the state is set and only the SO may clear it. With
        // the state never set, the SO-only layout does not matter.
        const bool refused = c.soOnly && c.personalisedMustChange;
        EXPECT_EQ(refused, CKR_OK != kit.SetPIN(Card::UserPinValue, "54321"));
        EXPECT_EQ("54321", kit.PinValue(CnsLayout::kUserPin));
        EXPECT_EQ(refused, bool(kit.Info().flags & CKF_USER_PIN_TO_BE_CHANGED));
        // 1 while the state stands and 0 once it is cleared. Every row expects a record, never
        // 0xEE, so the card always holds one.
        EXPECT_EQ(refused ? 1 : 0, CardMustChange(kit));
        // The change must not drop the initialised flag.
        EXPECT_TRUE(kit.Info().flags & CKF_USER_PIN_INITIALIZED);
        EXPECT_EQ(1u, kit.HistoryRecords());
        EXPECT_EQ(fileBefore, kit.RoleFile(6)->content);
    }
}

// pin null: none given; rule: the must-change-after-unblock rule set first (-1: none), 1 marks the new PIN.
struct InitCase { const char* name; uint8_t userTries; const char* pin; Dialog::Script dialog; CK_RV expected;
                  // bySo defaults to a prior SO login; rule defaults to -1, in which case no
                  // must-change-after-unblock rule is set.
                  const char* pinAfter; int dialogs; bool bySo = true; int rule = -1; };
class PinInitTable : public ::testing::TestWithParam<InitCase> {};
TEST_P(PinInitTable, DecidesByCardStateAndArguments)
{
    const InitCase& r = GetParam();
    Dialog dialog;
    // Only the initialisation hook gets the row's script, and the count of its runs is checked
    // below.
    dialog.Set(nullptr, r.dialog, nullptr);
    Kit kit;
    kit.SetTries(CnsLayout::kUserPin, r.userTries);
    ASSERT_EQ(CKR_OK, r.bySo ? kit.AsSo() : CKR_OK);
    // The -1 default is narrowed here too, but the value is only used when r.rule is 0 or more.
    unsigned char rule = r.rule;
    // The rule is set through the token before InitPIN, so the database holds it when the unblock
    // reads it.
    ASSERT_EQ(CKR_OK, r.rule < 0 ? CKR_OK : CodeOf([&] { kit.token->SetUserMustChangeAfterUnlock(&rule, 1); }));
    EXPECT_EQ(r.expected, kit.InitPIN(r.pin));
    EXPECT_EQ(r.pinAfter, kit.PinValue(CnsLayout::kUserPin));
    EXPECT_EQ(r.dialogs, dialog.Count("qorTestInits"));
    EXPECT_TRUE(kit.CardLeftClean());
    const bool ok = r.expected == CKR_OK;
    // A successful initialisation resets the tries to the card's default; a refusal leaves the
    // count the row set, 0 or 3.
    EXPECT_EQ(ok ? Card::UserPinTries : r.userTries, kit.Tries(CnsLayout::kUserPin));
    // On success the cached flags must show the user PIN initialised; on failure no history record
    // may have been written.
    EXPECT_TRUE(ok ? (kit.token->CachedFlags() & CKF_USER_PIN_INITIALIZED) != 0 : kit.HistoryRecords() == 0);
    bool marked = false;
    // The must-change check reads the card's database, so it runs inside a transaction, and that
    // transaction must open cleanly after the initialisation.
    EXPECT_EQ(CKR_OK, kit.InTransaction([&] { marked = kit.token->DataBase().CheckIfUserPINMustBeChanged(); }));
    // Only the rule value 1 leaves the new PIN marked; 0 and no rule leave it unmarked.
    EXPECT_EQ(r.rule == 1, marked);
}

// kOld marks rows where the card must still hold the user PIN the Kit started with.
const char* const kOld = Card::UserPinValue;
// With no PIN given a dialog runs only when the PIN is blocked (tries 0); NothingBlockedNoPin is
// refused as bad arguments before any dialog.
const InitCase kInitCases[] = {
    {"PinGiven", 3, "24685", nullptr, CKR_OK, "24685", 0}, {"BlockedPinGiven", 0, "24685", nullptr, CKR_OK, "24685", 0},
    {"BlockedDialog", 0, nullptr, ChangeDialog<0, 1, 5>, CKR_OK, "24613", 1},
    {"NothingBlockedNoPin", 3, nullptr, ChangeDialog<0, 1, 5>, CKR_ARGUMENTS_BAD, kOld, 0},
    {"DialogCancelled", 0, nullptr, ChangeDialog<1, 1, 5>, CKR_FUNCTION_CANCELED, kOld, 1},
    {"DialogRemoved", 0, nullptr, ChangeDialog<4, 1, 5>, CKR_DEVICE_REMOVED, kOld, 1},
    {"DialogOther", 0, nullptr, ChangeDialog<5, 1, 5>, CKR_FUNCTION_FAILED, kOld, 1},
    {"DialogAbove64", 0, nullptr, ChangeDialog<0, 1, 65>, CKR_PIN_LEN_RANGE, kOld, 1},
    {"DialogAbove24", 0, nullptr, ChangeDialog<0, 1, 25>, CKR_PIN_LEN_RANGE, kOld, 1},
    {"RuleBroken", 0, "12", nullptr, CKR_PIN_LEN_RANGE, kOld, 0},
    {"Above24", 0, "1234567890123456789012345", nullptr, CKR_PIN_LEN_RANGE, kOld, 0},
    {"WithoutTheSecurityOfficerTheCardRefuses", 0, "24685", nullptr, CKR_TOKEN_WRITE_PROTECTED, kOld, 0, false},
    {"UnblockAppliesTheMustChangeRule", 0, "86420", nullptr, CKR_OK, "86420", 0, true, 1},
    {"UnblockWithoutTheMustChangeRule", 0, "86420", nullptr, CKR_OK, "86420", 0, true, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, PinInitTable, ::testing::ValuesIn(kInitCases), RowName());

TEST(PinInit, FingerprintCardWithoutCaptureRunsOneRoundAndStops)
{
    // A card asking for PIN or fingerprint: with a PIN given the PIN is set and no finger is asked for.
    Dialog dialog;
    // The biometric Kit sets up a card that accepts either a PIN or a fingerprint.
    Kit kit(Kit::Biometric());
    ASSERT_EQ(CKR_OK, kit.AsSo());
    EXPECT_EQ(CKR_OK, kit.InitPIN("24685"));
    EXPECT_EQ("24685", kit.PinValue(CnsLayout::kUserPin));
    // The PIN given means no capture dialog runs (count 0), yet the cleanup hook runs once.
    EXPECT_EQ(std::make_pair(0, 1), std::make_pair(dialog.Count("qorTestInits"), dialog.Count("qorTestInitCleanups")));
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

// Finger 5 captured; a cancel or refusal at each step of its enrolment leaves the earlier finger (success: clients).
int CaptureFive(void* r)
{
    // The dialog gets the record as void*, so the hook casts it back to qorInitPINData before
    // filling it.
    auto& rec = *static_cast<qorInitPINData*>(r);
    // All finger slots are cleared first, so the only finger selected is the one set below.
    std::memset(rec.fingers, 0, sizeof rec.fingers);
    // Index 4 is finger 5 counted from one.
    rec.fingers[4] = 1;
    // Sets the record's result to 0 and returns that same 0 as the hook's own result.
    return rec.result = 0;
}

// Card hooks are plain function pointers and capture nothing, so the card of the current iteration
// is reached through this pointer, set before each run.
CardSim::Card* g_enrolled = nullptr;

TEST(FingerEnrol, ACancelOrRefusalAtAnyStepLeavesTheEarlierFingers)
{
    const struct { const char* name; Dialog::Script capture; Dialog::CardScript cardInit; Dialog::Script verify;
                   // after lists the finger keys the card must hold once the step fails; cardInits
                   // is how often the card-initialisation hook must run.
                   CK_RV rv; int cardInits; std::vector<uint8_t> after; } steps[] = {
        {"CaptureCancelled", ChangeDialog<1, 3, 0>, nullptr, nullptr, CKR_FUNCTION_CANCELED, 0, {1}},
        {"CardInitialisationRefused", CaptureFive, [](void*, int) { return 1; }, nullptr, CKR_FUNCTION_FAILED, 1, {1}},
        // On the card (as card finger 5), the new finger's verification cancelled.
        {"VerificationCancelled", CaptureFive,
         [](void*, int) {
             // The card-initialisation hook writes to the card itself: it puts an empty entry at
             // key 5 and reports success, so the enrolment goes on to verification.
             g_enrolled->withState([](CardSim::CardState& st) {
                 st.find({CnsLayout::kTokenDF})->object(CnsLayout::kBiometric)->fingers[5] = {};
             });
             return 0;
         },
         [](void* r) { return static_cast<qorVerifyData*>(r)->result = kQorDialogCancelled, 0; },
         CKR_FUNCTION_CANCELED, 1, {1, 5}}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        Dialog dialog;
        dialog.Set(s.verify, s.capture, nullptr);
        dialog.SetCardInit(s.cardInit);
        Kit kit(Kit::Biometric());
        g_enrolled = &kit.card;
        ASSERT_EQ(CKR_OK, kit.AsSo());
        // A null PIN makes InitPIN enrol a finger through the dialogs.
        EXPECT_EQ(s.rv, kit.InitPIN(nullptr));
        std::vector<uint8_t> fingers;
        kit.card.withState([&](CardSim::CardState& st) {
            // The card's fingers are read by key, in the map's order, so the expected lists are in
            // ascending order.
            for (const auto& f : st.find({CnsLayout::kTokenDF})->object(CnsLayout::kBiometric)->fingers)
                fingers.push_back(f.first);
        });
        // A capture cancelled or a card initialisation refused leaves only finger 1; a cancelled
        // verification leaves finger 5 on the card next to finger 1.
        EXPECT_EQ(s.after, fingers);
        EXPECT_EQ(s.cardInits, dialog.Count("qorTestCardInits"));
        // The user PIN stays as it was in every step.
        EXPECT_EQ(Card::UserPinValue, kit.PinValue(CnsLayout::kUserPin));
        EXPECT_EQ(0, kit.token->OpenCardTransactions());
    }
}

// Every test using SoKit starts logged in as the SO; a refused login fails the test without
// stopping it.
struct SoKit : Kit { SoKit() { EXPECT_EQ(CKR_OK, AsSo()); } };

// Gives a byte view of the policy record for slicing and byte checks.
const unsigned char* B(const PINsComplexityStruct& p) { return reinterpret_cast<const unsigned char*>(&p); }

// A policy set through the token waits in its database images for the next initialisation; a short read is cut.
TEST(PinPolicy, WrittenPolicyLeavesTheCardsDatabaseFiles)
{
    SoKit kit;
    // Snapshots the database files at roles 9, 11 and 13 so the test can show that writing the
    // policy leaves them untouched.
    auto files = [&] {
        std::vector<Bytes> contents;
        for (int role : {9, 11, 13})
            contents.push_back(kit.RoleFile(role)->content);
        return contents;
    };
    const std::vector<Bytes> before = files();
    PINsComplexityStruct p = kit.Policy();
    p.userMinLen = 7;
    p.userRetryLimit = 5;
    // The whole record is written; the read back below shows the token holds the values even
    // though the files did not change.
    ASSERT_EQ(CKR_OK, kit.WritePolicy(&p, sizeof p));
    EXPECT_EQ(before, files());
    const PINsComplexityStruct written = kit.Policy();
    EXPECT_EQ(7, written.userMinLen);
    EXPECT_EQ(5, written.userRetryLimit);
    // The platform's merge resets the defaults and keeps the activation values.
    ASSERT_EQ(CKR_OK, kit.InTransaction([&] { kit.token->WritePINsComplexity2(); }, true, true));
    PINsComplexityStruct r = kit.Policy();
    EXPECT_EQ(4, r.userMinLen);
    EXPECT_EQ(10, r.userRetryLimit);
    EXPECT_EQ(0, std::memcmp(written.dsActivationPin, r.dsActivationPin, sizeof r.dsActivationPin));
    EXPECT_EQ(0, std::memcmp(written.dsDeactivationPin, r.dsDeactivationPin, sizeof r.dsDeactivationPin));
    std::uint32_t days = 90, minutes = 15;
    unsigned char one = 1;
    // Each duration is passed as its 4 raw bytes in the machine's byte order.
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetUserHowManyDays(reinterpret_cast<unsigned char*>(&days), 4); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetUserHowManyMinutes(reinterpret_cast<unsigned char*>(&minutes), 4); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetUserMustChangeAfterUnlock(&one, 1); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetUserMustChange(); }));
    r = kit.Policy();
    // After the four setters, the record reports 90 days, 15 minutes and both must-change bytes at
    // 1.
    EXPECT_EQ(std::make_tuple(days, minutes, 1, 1),
              std::make_tuple(r.pinValidityDays, r.loginMinutes, int(r.mustChangeAfterUnblock), int(r.userMustChange)));
    // Only the first byte starts at 8; the read must overwrite all 100 bytes with the start of the
    // record, and no more than n asks for.
    unsigned char part[100] = {8};
    unsigned long n = sizeof part;
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetPINsComplexity(part, &n); }));
    EXPECT_EQ(0, std::memcmp(part, &r, sizeof part));
}

// An older, shorter record reads back in the current layout: values kept or bounded, missing bytes unset or defaults.
TEST(PinPolicy, BytesAShortRecordLacksAreUnsetNotLeftovers)
{
    // Version 7 records are 80 bytes long and version 10 records 89 bytes; each is written with
    // exactly that many bytes.
    for (unsigned char version : {7, 10}) {
        SCOPED_TRACE(int(version));
        SoKit kit;
        PINsComplexityStruct p = kit.Policy();
        p.version = version;
        p.userMinLen = 5;
        p.userRetryLimit = 20;
        // Exactly the record's bytes: a read past them is a sanitizer finding.
        const Bytes old(B(p), B(p) + (version == 7 ? 80 : 89));
        ASSERT_EQ(CKR_OK, kit.WritePolicy(old.data(), old.size()));
        const PINsComplexityStruct r = kit.Policy();
        // Whatever the version written, the record reads back in version 11.
        EXPECT_EQ(11u, r.version);
        EXPECT_EQ(5, r.userMinLen);
        // The retry limit of 20 comes back as 15, the bound; a minimum length of 5 stays 5.
        EXPECT_EQ(15, r.userRetryLimit);
        // From byte 85 (version 7) or 90 (version 10) up to 117 every byte must be 0xFF, except
        // byte 89 of a version 7 record, which must be 0.
        for (int i = version == 7 ? 85 : 90; i < 118; ++i)
            EXPECT_EQ(version == 7 && i == 89 ? 0 : 0xFF, B(r)[i]) << i;
        if (version == 7) {
            // A version 7 record lacks these fields, so they come back with defaults instead of
            // the bytes that were in the written copy.
            EXPECT_EQ(1, r.userPinHistory);
            EXPECT_EQ(214748u, r.bioMatcherParameter);
            EXPECT_EQ(1, r.maxFingers);
        }
    }
}

struct Refusal { const char* name; std::function<CK_RV(SoKit&)> call; CK_RV expected; };
class PinPolicyRefusals : public ::testing::TestWithParam<Refusal> {};
TEST_P(PinPolicyRefusals, RefusedBeforeAnythingIsStored)
{
    SoKit kit;
    // A full snapshot before the refused call; the memcmp below proves not one byte of the stored
    // policy moved.
    const PINsComplexityStruct before = kit.Policy();
    EXPECT_EQ(GetParam().expected, GetParam().call(kit));
    const PINsComplexityStruct after = kit.Policy();
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
}

// A buffer of exactly n bytes with n as its length; sizes outside 4 to 152 are refused.
CK_RV Read(SoKit& k, unsigned long n) { Bytes b(n); return CodeOf([&] { k.token->GetPINsComplexity(b.data(), &n); }); }

CK_RV WriteChanged(SoKit& k, void (*change)(PINsComplexityStruct&))
{
    PINsComplexityStruct p = k.Policy();
    change(p);
    return k.WritePolicy(&p, sizeof p);
}

CK_RV Setting(void (TokenDouble::*set)(unsigned char*, unsigned long), SoKit& k, unsigned long len)
{
    // One byte more than len, so data() points at something readable even when len is 0; the first
    // byte is 1 and the rest 0.
    Bytes b(len + 1, 0);
    b[0] = 1;
    // Calls the chosen setter through the member pointer with a length shorter than it needs.
    return CodeOf([&] { (k.token.get()->*set)(b.data(), len); });
}
const Refusal kRefusals[] = {
    {"WriteAbove152", [](SoKit& k) { return k.WritePolicy(Bytes(153, 11).data(), 153); }, CKR_ARGUMENTS_BAD},
    {"WriteBelow4", [](SoKit& k) { return k.WritePolicy(Bytes(3, 11).data(), 3); }, CKR_ARGUMENTS_BAD},
    {"ReadAbove152", [](SoKit& k) { return Read(k, 160); }, CKR_ARGUMENTS_BAD},
    {"ReadBelow4", [](SoKit& k) { return Read(k, 3); }, CKR_ARGUMENTS_BAD},
    {"BothOptionBits", [](SoKit& k) { return WriteChanged(k, [](PINsComplexityStruct& p) { p.cardOptions = 0x06; }); },
     CKR_DATA_INVALID},
    {"FingerprintWithoutSupport",
     [](SoKit& k) { return WriteChanged(k, [](PINsComplexityStruct& p) { p.verificationType = 3; }); }, 0x80000012UL},
    {"X931WithoutSupport",
     [](SoKit& k) { return WriteChanged(k, [](PINsComplexityStruct& p) { p.x931KeyGeneration = 1; }); }, 0x80000013UL},
    {"DaysNull", [](SoKit& k) { return CodeOf([&] { k.token->SetUserHowManyDays(nullptr, 4); }); }, CKR_ARGUMENTS_BAD},
    {"DaysShort", [](SoKit& k) { return Setting(&TokenDouble::SetUserHowManyDays, k, 3); }, CKR_ARGUMENTS_BAD},
    {"MinutesShort", [](SoKit& k) { return Setting(&TokenDouble::SetUserHowManyMinutes, k, 2); }, CKR_ARGUMENTS_BAD},
    {"AfterUnlockEmpty", [](SoKit& k) { return Setting(&TokenDouble::SetUserMustChangeAfterUnlock, k, 0); },
     CKR_ARGUMENTS_BAD},
};
INSTANTIATE_TEST_SUITE_P(Table, PinPolicyRefusals, ::testing::ValuesIn(kRefusals), RowName());

// The PIN card answers its key type (and refuses a finger's enrolment), the biometric card its file.
TEST(VerificationTypeFile, EitherCardAsksItsFile)
{
    // fileByte: of the biometric card's verification-type file
    const struct { const char* name; bool biometric; unsigned char fileByte, expected; } rows[] = {
        {"PinCard", false, 0, 1}, {"Pin", true, 1, 1}, {"Finger", true, 3, 3}, {"Either", true, 4, 4},
        {"Two", true, 2, 4}, {"Zero", true, 0, 4}};
    // Each row gets a fresh Kit, and the biometric card's file is set before any call.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Dialog dialog;
        Kit kit(Kit::Biometric(r.biometric));
        if (r.biometric)
            kit.card.withState([&](CardSim::CardState&) { kit.RoleFile(5)->content.assign(1, r.fileByte); });
        unsigned char out[1] = {};
        unsigned long n = 1;
        // The PIN card always answers 1; the biometric card passes 1, 3 or 4 on, and any other
        // byte, 0 or 2, comes back as 4.
        ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetVerificationType(out, &n, false); }));
        EXPECT_EQ(r.expected, out[0]);
        // An output length of 0 is refused even though the buffer exists.
        n = 0;
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->GetVerificationType(out, &n, false); }));
        n = 1;
        ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetNumOfFingersEnrolled(out, &n); }));
        // The biometric card holds one enrolled finger and the PIN card none.
        EXPECT_EQ(r.biometric ? 1 : 0, out[0]);
        // Setting: only PIN (1), finger (3) or either (4), in one byte.
        for (unsigned char type : {0, 2, 5, 6})
            EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->SetVerificationType(&type, 1); })) << int(type);
        // The length, not the byte, decides here: a length of 0 is refused.
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->SetVerificationType(out, 0); }));
        EXPECT_EQ(0, kit.token->OpenCardTransactions());
        qorInitPINData record;
        bool enrolled[kQorFingerCount] = {};
        // Only the PIN card must refuse a fingerprint enrolment (type 3); the biometric rows skip
        // the call.
        EXPECT_TRUE(r.biometric || CKR_QOR_BIOMETRIC_NOT_SUPPORTED == CodeOf([&] {
                        kit.token->InitPINInternal(nullptr, 0, 3, record, enrolled, true);
                    }));
        // The refused enrolment, and every call before it, must not reach the card-initialisation
        // hook.
        EXPECT_EQ(0, dialog.Count("qorTestCardInits"));
    }
}

// All of the user PIN's counter flags, masked together so each row checks that only the one
// expected is set.
constexpr CK_FLAGS kUserCounter = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoCounter = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

TEST(TokenInfo, CountersFollowTheCard)
{
    // With 3 tries no flag is set, 2 sets count low, 1 sets final try and 0 sets locked; the SO
    // PIN follows the same steps.
    const struct { uint8_t userTries, soTries; CK_FLAGS user, so; } rows[] = {{3, 3, 0, 0},
        {2, 3, CKF_USER_PIN_COUNT_LOW, 0}, {1, 2, CKF_USER_PIN_FINAL_TRY, CKF_SO_PIN_COUNT_LOW},
        {0, 1, CKF_USER_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY}, {2, 0, CKF_USER_PIN_COUNT_LOW, CKF_SO_PIN_LOCKED}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.userTries) << int(r.soTries));
        Kit kit;
        kit.SetTries(CnsLayout::kUserPin, r.userTries);
        kit.SetTries(CnsLayout::kSoPin, r.soTries);
        const CK_FLAGS flags = kit.Info().flags;
        // The mask also takes in CKF_SO_PIN_TO_BE_CHANGED, so the flag must be clear on an
        // initialised card.
        EXPECT_EQ(r.user | r.so, flags & (kUserCounter | kSoCounter | CKF_SO_PIN_TO_BE_CHANGED));
        // The flags come from reading the counters, not from verifying any PIN.
        EXPECT_TRUE(kit.NothingVerified());
    }
}

// Counts, flags, label (also the vendor call's bytes), the card's answers, a new label, random bytes; no card: absent.
TEST(TokenInfo, FixedFieldsAndSessionCounts)
{
    Kit kit;
    // Three sessions, one of them read-write, so the counts must come to 3 and 1.
    kit.Open(false), kit.Open(true), kit.Open(false);
    CK_TOKEN_INFO info = kit.Info();
    EXPECT_EQ(std::make_pair(3ul, 1ul), std::make_pair(info.ulSessionCount, info.ulRwSessionCount));
    EXPECT_TRUE(info.ulFreePublicMemory == info.ulFreePrivateMemory && info.ulFreePublicMemory != 0);
    const CK_FLAGS always = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    EXPECT_EQ(always, info.flags & always);
    EXPECT_EQ(0, std::memcmp(info.label, Card::Label, std::strlen(Card::Label)));
    unsigned long n = 0;
    // A null buffer asks only for the size, which must be exactly sizeof(CK_TOKEN_INFO).
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetInfoStruct(nullptr, &n); }));
    ASSERT_EQ(sizeof info, n);
    // The buffer and n are both one byte short, so the call must refuse with CKR_BUFFER_TOO_SMALL.
    Bytes small(--n);
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, CodeOf([&] { kit.token->GetInfoStruct(small.data(), &n); }));
    CK_TOKEN_INFO raw{};
    n = sizeof raw;
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetInfoStruct(reinterpret_cast<unsigned char*>(&raw), &n); }));
    EXPECT_EQ(0, std::memcmp(raw.label, info.label, sizeof info.label));
    EXPECT_EQ(Card::SerialNumber, kit.token->GetSerialNumber(true).substr(0, 8));
    // Without its argument set the serial number comes as 16 characters; with it set, its first 8
    // match the card's serial number.
    EXPECT_EQ(16u, kit.token->GetSerialNumber(false).size());
    unsigned char out = 9;
    n = 1;
    // out starts at 9, so a result of 1 shows the call wrote it.
    EXPECT_TRUE(kit.token->TokenInitialized(&out, &n) && out == 1);
    n = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->TokenInitialized(&out, &n); }));
    // A zero length is refused whether or not a buffer is given.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->TokenInitialized(nullptr, &n); }));
    EXPECT_FALSE(kit.token->IsFromFactory());
    Bytes random(300, 0);
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GenerateRandom(300, random.data()); }));
    // Among 300 uniform random bytes about 300/256, roughly 1.2, are zero, so 20 or more zeros
    // fails the test.
    EXPECT_LT(std::count(random.begin(), random.end(), 0), 20);
    // Only 32 bytes make a label, set by the SO.
    kit.token->ActAs(IToken::kLoginSO, Card::SoPinValue);
    kit.TakeLog();
    // "Relabelled" padded with spaces to 32 bytes.
    unsigned char* label = U("Relabelled                       ");
    // 31 and 33 bytes are refused, and the log taken after them shows no command reached the card.
    for (unsigned long length : {31, 33})
        EXPECT_EQ(CKR_DATA_LEN_RANGE, CodeOf([&] { kit.token->SetTokenLabel(label, length); }));
    EXPECT_EQ(0u, kit.TakeLog().all);
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetTokenLabel(label, 32); }));
    EXPECT_EQ(0, std::memcmp(kit.Info().label, label, 32));
    CK_TOKEN_INFO read;
    // Reads the label straight from the card, to show the new label was written there and not only
    // to the cached information.
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->ReadTokenLabel(read); }));
    EXPECT_EQ(0, std::memcmp(read.label, label, 32));
    EXPECT_TRUE(kit.NothingVerified());
    // With the token marked absent, GetInfo reports CKR_TOKEN_NOT_PRESENT instead of returning
    // cached fields.
    kit.slot.SetTokenPresent(false);
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, CodeOf([&] { kit.token->GetInfo(&info); }));
}

// No SO PIN and the initialised bit cleared (flags at 96, low byte first): the card still asks for its first SO PIN.
TEST(TokenInfo, UninitialisedCardAsksForTheSoPinEvenWithoutItsCounter)
{
    Kit kit;
    kit.card.withState([](CardSim::CardState& s) {
        // CKF_TOKEN_INITIALIZED is 0x400 in PKCS#11, so its bit sits at 0x04 in the second flags
        // byte, byte 97; clearing it marks the card uninitialised.
        s.find({CnsLayout::kTokenDF, 0x1001})->content[97] &= static_cast<uint8_t>(~(CKF_TOKEN_INITIALIZED >> 8));
        auto& all = s.mf->objects;
        // Removes every object with the SO PIN's id from the MF, so no try counter can be read for
        // it.
        all.erase(std::remove_if(all.begin(), all.end(), [](auto& o) { return o->id == CnsLayout::kSoPin; }),
                  all.end());
    });
    // Of the SO flags only CKF_SO_PIN_TO_BE_CHANGED may be set; none of the counter flags can be.
    EXPECT_EQ(CKF_SO_PIN_TO_BE_CHANGED, kit.Info().flags & (kSoCounter | CKF_SO_PIN_TO_BE_CHANGED));
}

TEST(TokenInfo, WriteProtectionReachesTheCardBeforeTheCache)
{
    Kit kit;
    // SO rights are set directly, so the write below is not refused for lack of a login.
    kit.token->ActAs(IToken::kLoginSO, Card::SoPinValue);
    EXPECT_FALSE(kit.token->IsWriteProtected());
    // A refused write leaves the cached flag as it was.
    kit.card.injectFault(CardSim::Fault::statusWord(0x6982, 0xD6));
    EXPECT_NE(CKR_OK, CodeOf([&] { kit.token->SetTokenWriteProtected(); }));
    EXPECT_FALSE(kit.token->IsWriteProtected());
    // With the fault cleared the same call goes through and both the cached flag and the token
    // information report write protection.
    kit.card.clearFaults();
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetTokenWriteProtected(); }));
    EXPECT_TRUE(kit.token->IsWriteProtected());
    EXPECT_TRUE(kit.Info().flags & CKF_WRITE_PROTECTED);
}

// A token-information file too short to hold the flags is never initialised, whatever follows it in memory.
TEST(TokenInfo, ShortInformationFileIsNotInitialised)
{
    // 99 is one byte too short for the flags; 100 and 161 hold them.
    for (size_t length : {99, 100, 161}) {
        SCOPED_TRACE(length);
        Kit kit;
        kit.card.withState([&](CardSim::CardState& s) {
            CardSim::CardFile* file = s.find({CnsLayout::kTokenDF, 0x1001});
            // Both the content and the file's declared size are cut, so the token cannot read
            // beyond the length.
            file->content.resize(file->size = length);
        });
        // The start value is the opposite of the expected one (true for 99), so the check passes
        // only if the call really sets it.
        bool initialised = length < 100;
        EXPECT_EQ(CKR_OK, kit.InTransaction([&] { initialised = kit.token->TokenInitialized(); }));
        EXPECT_EQ(length >= 100, initialised);
    }
}

// Kind then tries; the user PIN's sets the length to two, the others leave it; a short buffer is left alone.
TEST(CnsPinInfo, PinInfoGivesKindAndTries)
{
    using Info = void (TokenDouble::*)(unsigned char*, unsigned long*);
    const struct { const char* name; Info info; uint8_t ref; unsigned char first; unsigned long length; } rows[] = {
        {"User", &TokenDouble::GetUserPINInfo, CnsLayout::kUserPin, 2, 2},
        {"So", &TokenDouble::GetSOPINInfo, CnsLayout::kSoPin, 1, 4},
        {"Ds", &TokenDouble::GetDSPINInfo, CnsLayout::kDsPin, 1, 4},
        {"DsPuk", &TokenDouble::GetDSPUKInfo, CnsLayout::kDsPuk, 1, 4}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Kit kit;
        kit.SetTries(r.ref, 2);
        // out[0] starts at 9, so a refused call can be seen to leave the buffer untouched.
        unsigned char out[4] = {9, 9};
        // A one-byte buffer is too short for any of the four calls.
        unsigned long n = 1;
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { (kit.token.get()->*r.info)(out, &n); }));
        EXPECT_EQ(9, out[0]);
        n = sizeof out;
        ASSERT_EQ(CKR_OK, CodeOf([&] { (kit.token.get()->*r.info)(out, &n); }));
        // The user PIN's call reports two bytes, kind 2 then tries; the other three report four
        // bytes with kind 1. out[1] is the 2 tries set above.
        EXPECT_EQ(std::make_tuple(r.length, r.first, (unsigned char)2), std::make_tuple(n, out[0], out[1]));
        EXPECT_TRUE(kit.NothingVerified());
    }
    // A file's existence is asked by its path from the MF.
    const struct { const char* name; Bytes path; CK_RV rv; bool exists; } paths[] = {
        {"TokenInformation", {0x11, 0x00, 0x10, 0x01}, CKR_OK, true}, {"Missing", {0x11, 0, 0x77, 0x77}, CKR_OK, false},
        {"OddLength", {0x11, 0x00, 0x10}, CKR_ARGUMENTS_BAD, false}, {"Empty", {}, CKR_ARGUMENTS_BAD, false}};
    Kit kit;
    for (auto r : paths) {
        SCOPED_TRACE(r.name);
        bool exists = false;
        // An empty path is passed as a null pointer with length 0, never as the pointer of an
        // empty vector.
        unsigned char* at = r.path.empty() ? nullptr : r.path.data();
        // A missing file is not an error: the call succeeds and reports false.
        EXPECT_EQ(r.rv, CodeOf([&] { exists = kit.token->CheckIfFIDExists(at, r.path.size()); }));
        EXPECT_EQ(r.exists, exists);
        EXPECT_EQ(0, kit.token->OpenCardTransactions());
    }
}

TEST(DsApplication, ActivationRefusesAnEmptyPin)
{
    Kit kit;
    // Each form of empty PIN is tried: a null pointer with length 4, then "1111" with length 0.
    for (unsigned char* pin : {static_cast<unsigned char*>(nullptr), U("1111")}) {
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->ActivateDS(pin, pin ? 0 : 4); }));
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->DeactivateDS(pin, pin ? 0 : 4); }));
    }
    // Both refusals come before any command reaches the card.
    EXPECT_EQ(0u, kit.TakeLog().all);
}

// Whatever the card answers, no session, transaction or verified PIN stays; the PINs go wrapped.
TEST(DsApplication, ActivationClosesWhatItOpened)
{
    // The rows share one Kit and run in order: wrong PINs leave the application active, the right
    // deactivation PIN turns it off, and the right activation PIN turns it back on.
    const struct { bool activate; const char* pin; CK_RV rv; bool activeAfter; } rows[] = {
        {true, "9999", CKR_PIN_INCORRECT, true}, {false, "9999", CKR_PIN_INCORRECT, true},
        {false, Card::DsDeactivatePinValue, CKR_OK, false}, {true, Card::DsActivatePinValue, CKR_OK, true}};
    Kit kit;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.activate << r.pin);
        // Clears the card's command log, so the check after each call sees only that row's
        // commands.
        kit.card.clearCommandLog();
        const unsigned long n = std::strlen(r.pin);
        EXPECT_EQ(r.rv, CodeOf([&] {
                      r.activate ? kit.token->ActivateDS(U(r.pin), n) : kit.token->DeactivateDS(U(r.pin), n);
                  }));
        // Each call must leave no secure messaging session open, whether the card accepted or
        // refused.
        EXPECT_EQ(0, kit.token->Api().SecureMessagingDepth());
        EXPECT_TRUE(kit.CardLeftClean());
        // The active state is read from the card's signature application directory at scope 6.
        EXPECT_EQ(r.activeAfter, kit.card.state().find(CnsLayout::ScopeDir(6))->active);
        for (const auto& c : kit.card.commandLog())
            EXPECT_TRUE(c.plain.size() <= 5 || c.plain[1] != 0x20 || c.secureMessaging);
    }
}

TEST(DsApplication, ExistenceMapRefusesMoreThanFitsItsBuffer)
{
    Kit kit;
    BaseObjectId id(0x0201, IObjectId::ScopeDS, "");
    // 251 entries, one more than the call accepts.
    std::unique_ptr<CDsData[]> entries(new CDsData[251]);
    // The object is created with the token as its owner, so the call has a real private key object
    // to work with.
    std::unique_ptr<CPKCSObject> object = NewObjectOfType(IFileSystem::PrivateKeyObject, true, kit.token.get(), 0);
    kit.TakeLog();
    // The oversized count is refused with CKR_GENERAL_ERROR, and the log after it shows no command
    // reached the card.
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { kit.token->UpdateDSExistanceMap(entries.get(), 251, id, *object); }));
    EXPECT_EQ(0u, kit.TakeLog().all);
}

}  // namespace
}  // namespace PinsTest
