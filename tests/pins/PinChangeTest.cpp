// PIN changes: what each leaves on the card and in the token, the freshness, the rules, the signature PIN, the dialog.
#include "tests/pins/PinsKit.h"

namespace PinsTest {
namespace {

unsigned char CardFreshness(Kit& kit) { return kit.CounterFile().at(3); }

// Written through the token as the SO, so its processes' shared copy holds it too.
void SetCardFreshness(Kit& kit, unsigned char value)
{
    ASSERT_EQ(CKR_OK, CodeOf([&] {
                  kit.token->BeginTokenTransaction(false, false);
                  const BSOInCNSPathDFFID so(std::vector<uint16_t>{}, CnsLayout::kSoPin);
                  kit.token->Api().VerifyPIN(so, U(Card::SoPinValue), std::strlen(Card::SoPinValue));
                  kit.token->WritePinFreshness(value);
                  kit.token->Api().InvalidatePIN(CKU_SO);
                  kit.token->EndTokenTransaction(false);
              }));
    ASSERT_EQ(value, CardFreshness(kit));
}

CK_RV Unblock(Kit& kit) { return kit.SetTries(CnsLayout::kUserPin, 0), kit.InitPIN("24685"); }
CK_RV InitToken(Kit& kit)
{
    const std::string label(32, ' ');
    return CodeOf([&] { kit.token->Initialize(U(Card::SoPinValue), 8, U(label.c_str()), nullptr, nullptr); });
}

constexpr uint8_t kUser = CnsLayout::kUserPin, kSo = CnsLayout::kSoPin;
enum Who { Nobody, User, So };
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
    for (const auto& r : rows) {
        for (unsigned char before : {7, 255}) {
            SCOPED_TRACE(testing::Message() << r.name << int(before));
            Kit kit;
            SetCardFreshness(kit, before);
            ASSERT_EQ(CKR_OK, r.who == So ? kit.AsSo() : r.who == User ? kit.AsUser() : CKR_OK);
            ASSERT_EQ(CKR_OK, r.run(kit));
            EXPECT_EQ(r.value, kit.PinValue(r.pin));
            // (a token initialisation makes a new user PIN)
            EXPECT_TRUE(r.pin != kSo || !r.kept || kit.PinValue(kUser) == Card::UserPinValue);
            // A login before the change stands after it, with its PIN kept.
            EXPECT_TRUE(r.kept ? kit.token->LoginUser() != IToken::kLoginNobody : kit.NobodyKept());
            EXPECT_EQ(r.kept ? r.kept : "", kit.token->Kept(CBaseToken::eCredUserPin));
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
        kit.RoleFile(16)->ac[CardSim::AC::Update] = CardSim::AccessRule::never().toByte();
    });
    ASSERT_EQ(CKR_OK, kit.AsSo());
    const unsigned char before = CardFreshness(kit);
    EXPECT_NE(CKR_OK, kit.SetPIN(Card::SoPinValue, "87651234"));
    EXPECT_EQ(before, CardFreshness(kit));
    EXPECT_EQ("87651234", kit.PinValue(CnsLayout::kSoPin));
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

struct ChangeCase { const char* name; void (*setup)(Kit&); const char *oldPin, *newPin; CK_RV rv; uint8_t tries; };
class PinChangeRefusals : public ::testing::TestWithParam<ChangeCase> {};

// The PIN, its history and the card's state stay as the set-up left them.
TEST_P(PinChangeRefusals, CardKeepsTheOldPin)
{
    Kit kit;
    if (GetParam().setup)
        GetParam().setup(kit);
    const std::string before = kit.PinValue(CnsLayout::kUserPin);
    const size_t history = kit.HistoryRecords();
    EXPECT_EQ(GetParam().rv, kit.SetPIN(GetParam().oldPin ? GetParam().oldPin : before.c_str(), GetParam().newPin));
    EXPECT_EQ(before, kit.PinValue(CnsLayout::kUserPin));
    EXPECT_EQ(GetParam().tries, kit.Tries(CnsLayout::kUserPin));
    EXPECT_EQ(history, kit.HistoryRecords());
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
    Kit kit;
    SetCardFreshness(kit, 255);
    kit.SetTries(CnsLayout::kUserPin, 0);
    kit.TakeLog();
    EXPECT_EQ(CKR_PIN_LOCKED, kit.SetPIN(Card::SoPinValue, "24686"));
    EXPECT_EQ(0u, kit.TakeLog().verifies);
    EXPECT_EQ(Card::SoPinTries, kit.Tries(CnsLayout::kSoPin));
    EXPECT_EQ(Card::UserPinValue, kit.PinValue(CnsLayout::kUserPin));
    EXPECT_EQ(255, CardFreshness(kit));
    ASSERT_EQ(CKR_OK, kit.AsSo());
    ASSERT_EQ(CKR_OK, kit.InitPIN("24686"));
    ASSERT_EQ(CKR_OK, kit.Logout());
    EXPECT_EQ(0, CardFreshness(kit));
    EXPECT_EQ(Card::UserPinTries, kit.Tries(CnsLayout::kUserPin));
    EXPECT_TRUE(kit.CardLeftClean());
    EXPECT_EQ(CKR_OK, kit.Login("24686"));
}

// DS_SYNCH_POLICY (null: unset); whether the signature PIN starts equal to the user PIN.
struct SynchCase { const char* name; const char* policy; bool likeUser; CK_RV rv; const char* dsAfter; };
class DsSynchronisation : public ::testing::TestWithParam<SynchCase> {};
TEST_P(DsSynchronisation, SignaturePinFollowsTheUserPinWhenAsked)
{
    EnvScope env("DS_SYNCH_POLICY", GetParam().policy);
    Kit kit;
    if (GetParam().likeUser)
        kit.card.withState([](CardSim::CardState& s) {
            s.pin(CnsLayout::kDsPin)->value = CardSim::CardState::paddedPin(Card::UserPinValue);
        });
    EXPECT_EQ(GetParam().rv, kit.SetPIN(Card::UserPinValue, "54321"));
    EXPECT_EQ(GetParam().dsAfter, kit.PinValue(CnsLayout::kDsPin));
    // The user PIN changed and its bookkeeping was done either way.
    EXPECT_EQ("54321", kit.PinValue(CnsLayout::kUserPin));
    EXPECT_EQ(1u, kit.HistoryRecords());
    EXPECT_TRUE(kit.NothingVerified() && kit.token->NothingKept());
}
const SynchCase kSynchCases[] = {{"Unset", nullptr, true, CKR_OK, Card::UserPinValue},
    {"Zero", "0", true, CKR_OK, Card::UserPinValue}, {"InStep", "1", true, CKR_OK, "54321"},
    {"SignaturePinDiffers", "1", false, 0x80000016UL, Card::DsPinValue}};
INSTANTIATE_TEST_SUITE_P(Table, DsSynchronisation, ::testing::ValuesIn(kSynchCases), RowName());

TEST(PinChange, SoPinChangeStandsWhenTheSignaturePukCannotFollow)
{
    EnvScope env("DS_SYNCH_POLICY", "1");
    Kit kit;
    ASSERT_EQ(CKR_OK, kit.AsSo());
    // The signature PUK is not the SO PIN: it cannot be verified with it.
    EXPECT_EQ(0x80000016UL, kit.SetPIN(Card::SoPinValue, "87651234"));
    EXPECT_EQ("87651234", kit.PinValue(CnsLayout::kSoPin));
    EXPECT_EQ(Card::DsPukValue, kit.PinValue(CnsLayout::kDsPuk));
    EXPECT_EQ("87651234", kit.token->Kept(CBaseToken::eCredUserPin));
    EXPECT_TRUE(kit.CardLeftClean());
}

// after: the user PIN the card then holds (null: the one it had); wiped: every credential the token kept.
struct DialogChangeCase { const char* name; Dialog::Script script; CK_RV rv; const char* after = 0; bool wiped{}; };
class PinChangeDialog : public ::testing::TestWithParam<DialogChangeCase> {};
TEST_P(PinChangeDialog, AnswersDecideBeforeTheCardChanges)
{
    Dialog dialog;
    dialog.Set(nullptr, nullptr, GetParam().script);
    Kit kit;
    kit.token->Keep(CBaseToken::eCredDialogTicket, "old ticket");
    kit.token->Keep(CBaseToken::eCredBioTicket, "old bio ticket");
    EXPECT_EQ(GetParam().rv, kit.SetPIN(nullptr, nullptr));
    EXPECT_EQ(1, dialog.Count("qorTestSets"));
    EXPECT_TRUE(!GetParam().wiped || kit.token->NothingKept());
    EXPECT_EQ(GetParam().after ? GetParam().after : Card::UserPinValue, kit.PinValue(CnsLayout::kUserPin));
    EXPECT_TRUE(kit.NothingVerified());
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
INSTANTIATE_TEST_SUITE_P(Table, PinChangeDialog, ::testing::ValuesIn(kDialogChangeCases), RowName());

// The must-change state the card's database file holds (0xEE: none).
unsigned char CardMustChange(Kit& kit)
{
    const Bytes& f = kit.RoleFile(13)->content;
    for (size_t i = 0; i + 3 < f.size(); i += 3 + f[i + 2])
        if (f[i] == 0x02 && f[i + 1] == 0xC4)
            return f[i + 3];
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
        Kit kit(Card::PersonalisedOptions{Card::Label, false, c.personalisedMustChange});
        if (c.soOnly)
            kit.RoleFile(13)->ac[CardSim::AC::Update] = CardSim::AccessRule::pin(CnsLayout::kSoPin).toByte();
        kit.Open();
        ASSERT_TRUE(!c.setByControl || (kit.LoginSO(Card::SoPinValue) == CKR_OK &&
                                        CodeOf([&] { kit.token->SetUserMustChange(); }) == 0 && kit.Logout() == 0));
        EXPECT_EQ(c.personalisedMustChange || c.setByControl, bool(kit.Info().flags & CKF_USER_PIN_TO_BE_CHANGED));
        const Bytes fileBefore = kit.RoleFile(6)->content;
        if (c.loggedIn) {
            // The login goes through, but no transaction that checks the PIN's expiry until the change.
            ASSERT_EQ(CKR_OK, kit.Login(Card::UserPinValue));
            EXPECT_TRUE(kit.token->PinExpiredFlag());
            EXPECT_EQ(CKR_PIN_EXPIRED, kit.InTransaction([] {}, true, true));
            EXPECT_TRUE(kit.NothingVerified());
            EXPECT_EQ(CKR_OK, kit.InTransaction([] {}, true, false));
        }
        const bool refused = c.soOnly && c.personalisedMustChange;
        EXPECT_EQ(refused, CKR_OK != kit.SetPIN(Card::UserPinValue, "54321"));
        EXPECT_EQ("54321", kit.PinValue(CnsLayout::kUserPin));
        EXPECT_EQ(refused, bool(kit.Info().flags & CKF_USER_PIN_TO_BE_CHANGED));
        EXPECT_EQ(refused ? 1 : 0, CardMustChange(kit));
        EXPECT_TRUE(kit.Info().flags & CKF_USER_PIN_INITIALIZED);
        EXPECT_EQ(1u, kit.HistoryRecords());
        EXPECT_EQ(fileBefore, kit.RoleFile(6)->content);
    }
}

}  // namespace
}  // namespace PinsTest
