// The user PIN's initialisation and unblocking by the SO, a finger's enrolment refused, and the PIN policy record.
#include "tests/pins/PinsKit.h"

namespace PinsTest {
namespace {

// pin null: none given; rule: the must-change-after-unblock rule set first (-1: none), 1 marks the new PIN.
struct InitCase { const char* name; uint8_t userTries; const char* pin; Dialog::Script dialog; CK_RV expected;
                  // pinAfter is the user PIN the card holds afterwards and dialogs the number of
                  // "qorTestInits" dialogs opened; with bySo false the SO login is skipped.
                  const char* pinAfter; int dialogs; bool bySo = true; int rule = -1; };
class PinInitTable : public ::testing::TestWithParam<InitCase> {};
TEST_P(PinInitTable, DecidesByCardStateAndArguments)
{
    const InitCase& r = GetParam();
    Dialog dialog;
    dialog.Set(nullptr, r.dialog, nullptr);
    Kit kit;
    // A try count of 0 makes the user PIN blocked before InitPIN runs, which decides whether a
    // missing PIN may be asked for by dialog.
    kit.SetTries(CnsLayout::kUserPin, r.userTries);
    ASSERT_EQ(CKR_OK, r.bySo ? kit.AsSo() : CKR_OK);
    // A rule of -1 would convert to 255 here, but the value is only passed on when rule is 0 or
    // more.
    unsigned char rule = r.rule;
    ASSERT_EQ(CKR_OK, r.rule < 0 ? CKR_OK : CodeOf([&] { kit.token->SetUserMustChangeAfterUnlock(&rule, 1); }));
    EXPECT_EQ(r.expected, kit.InitPIN(r.pin));
    EXPECT_EQ(r.pinAfter, kit.PinValue(CnsLayout::kUserPin));
    EXPECT_EQ(r.dialogs, dialog.Count("qorTestInits"));
    EXPECT_TRUE(kit.CardLeftClean());
    const bool ok = r.expected == CKR_OK;
    // Success resets the user PIN's counter to Card::UserPinTries, while a refusal leaves the
    // count the row set.
    EXPECT_EQ(ok ? Card::UserPinTries : r.userTries, kit.Tries(CnsLayout::kUserPin));
    // A refused initialisation must write no PIN history record; a successful one must leave the
    // cached token flags marking the user PIN as initialised.
    EXPECT_TRUE(ok ? (kit.token->CachedFlags() & CKF_USER_PIN_INITIALIZED) != 0 : kit.HistoryRecords() == 0);
    bool marked = false;
    // The database check runs inside a card transaction, and only a row that set the rule to 1
    // expects the user PIN marked for change.
    EXPECT_EQ(CKR_OK, kit.InTransaction([&] { marked = kit.token->DataBase().CheckIfUserPINMustBeChanged(); }));
    EXPECT_EQ(r.rule == 1, marked);
}

const char* const kUser = Card::UserPinValue;
// With tries left and no PIN the call is refused without any dialog; once blocked, a missing PIN
// is asked for. The 25-character rows show 24 as the longest PIN accepted, and "12" fails the
// length rule.
const InitCase kInitCases[] = {
    {"PinGiven", 3, "24685", nullptr, CKR_OK, "24685", 0}, {"BlockedPinGiven", 0, "24685", nullptr, CKR_OK, "24685", 0},
    {"BlockedDialog", 0, nullptr, ChangeDialog<0, 1, 5>, CKR_OK, "24613", 1},
    {"NothingBlockedNoPin", 3, nullptr, ChangeDialog<0, 1, 5>, CKR_ARGUMENTS_BAD, kUser, 0},
    {"DialogCancelled", 0, nullptr, ChangeDialog<1, 1, 5>, CKR_FUNCTION_CANCELED, kUser, 1},
    {"DialogRemoved", 0, nullptr, ChangeDialog<4, 1, 5>, CKR_DEVICE_REMOVED, kUser, 1},
    {"DialogOther", 0, nullptr, ChangeDialog<5, 1, 5>, CKR_FUNCTION_FAILED, kUser, 1},
    {"DialogAbove64", 0, nullptr, ChangeDialog<0, 1, 65>, CKR_PIN_LEN_RANGE, kUser, 1},
    {"DialogAbove24", 0, nullptr, ChangeDialog<0, 1, 25>, CKR_PIN_LEN_RANGE, kUser, 1},
    {"RuleBroken", 0, "12", nullptr, CKR_PIN_LEN_RANGE, kUser, 0},
    {"Above24", 0, "1234567890123456789012345", nullptr, CKR_PIN_LEN_RANGE, kUser, 0},
    {"WithoutTheSecurityOfficerTheCardRefuses", 0, "24685", nullptr, CKR_TOKEN_WRITE_PROTECTED, kUser, 0, false},
    {"UnblockAppliesTheMustChangeRule", 0, "86420", nullptr, CKR_OK, "86420", 0, true, 1},
    {"UnblockWithoutTheMustChangeRule", 0, "86420", nullptr, CKR_OK, "86420", 0, true, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, PinInitTable, ::testing::ValuesIn(kInitCases), RowName());

TEST(PinInit, FingerprintCardWithoutCaptureRunsOneRoundAndStops)
{
    // A card asking for PIN or fingerprint: with a PIN given the PIN is set and no finger is asked for.
    Dialog dialog;
    // Kit::Biometric() gives a card that accepts either a PIN or a fingerprint.
    Kit kit(Kit::Biometric());
    ASSERT_EQ(CKR_OK, kit.AsSo());
    EXPECT_EQ(CKR_OK, kit.InitPIN("24685"));
    EXPECT_EQ("24685", kit.PinValue(CnsLayout::kUserPin));
    // No init dialog opens, yet its cleanup still runs once.
    EXPECT_EQ(std::make_pair(0, 1), std::make_pair(dialog.Count("qorTestInits"), dialog.Count("qorTestInitCleanups")));
    // Every card transaction InitPIN opened must be closed again.
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

// Finger 5 captured; a cancel or refusal at each step of its enrolment leaves the earlier finger (success: clients).
int CaptureFive(void* r)
{
    auto& rec = *static_cast<qorInitPINData*>(r);
    std::memset(rec.fingers, 0, sizeof rec.fingers);
    // Index 4 is finger 5, since fingers here count from 1, which matches the {1, 5} list the card
    // holds later.
    rec.fingers[4] = 1;
    // The callback both stores a result of 0 in the record and returns 0.
    return rec.result = 0;
}

// The card-init lambdas capture nothing, so they reach the current step's card through this
// pointer, which the loop sets again for each step.
CardSim::Card* g_enrolled = nullptr;

TEST(FingerEnrol, ACancelOrRefusalAtAnyStepLeavesTheEarlierFingers)
{
    const struct { const char* name; Dialog::Script capture; Dialog::CardScript cardInit; Dialog::Script verify;
                   CK_RV rv; int cardInits; std::vector<uint8_t> after; } steps[] = {
        {"CaptureCancelled", ChangeDialog<1, 3, 0>, nullptr, nullptr, CKR_FUNCTION_CANCELED, 0, {1}},
        {"CardInitialisationRefused", CaptureFive, [](void*, int) { return 1; }, nullptr, CKR_FUNCTION_FAILED, 1, {1}},
        // On the card (as card finger 5), the new finger's verification cancelled.
        {"VerificationCancelled", CaptureFive,
         [](void*, int) {
             // Inside the card's state, an entry for finger 5 is added to the biometric object of
             // the token DF, as if the card had stored the captured finger.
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
        // Set before AsSo and InitPIN, so the card-init script edits this step's card and not an
        // earlier one.
        g_enrolled = &kit.card;
        ASSERT_EQ(CKR_OK, kit.AsSo());
        EXPECT_EQ(s.rv, kit.InitPIN(nullptr));
        std::vector<uint8_t> fingers;
        // Collects the finger keys of the biometric object in the container's own order, so the
        // comparison with after also checks their order.
        kit.card.withState([&](CardSim::CardState& st) {
            for (const auto& f : st.find({CnsLayout::kTokenDF})->object(CnsLayout::kBiometric)->fingers)
                fingers.push_back(f.first);
        });
        EXPECT_EQ(s.after, fingers);
        EXPECT_EQ(s.cardInits, dialog.Count("qorTestCardInits"));
        // In every step the user PIN itself stays unchanged.
        EXPECT_EQ(Card::UserPinValue, kit.PinValue(CnsLayout::kUserPin));
        EXPECT_EQ(0, kit.token->OpenCardTransactions());
    }
}

// The SO login is checked with EXPECT, because an ASSERT cannot be used in a constructor.
struct SoKit : Kit { SoKit() { EXPECT_EQ(CKR_OK, AsSo()); } };

// Views a policy record as its raw bytes, for byte-by-byte checks and for cutting short records.
const unsigned char* B(const PINsComplexityStruct& p) { return reinterpret_cast<const unsigned char*>(&p); }

// A policy set through the token waits in its database images for the next initialisation; a short read is cut.
TEST(PinPolicy, WrittenPolicyLeavesTheCardsDatabaseFiles)
{
    SoKit kit;
    // Role files 9, 11 and 13 hold the card's database images; they are compared before and after
    // the write.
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
    ASSERT_EQ(CKR_OK, kit.WritePolicy(&p, sizeof p));
    // Writing the policy leaves these files byte-identical, and the new values are still read back
    // through Policy().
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
    // Days and minutes go in as 4-byte buffers; the shorter lengths in the refusal table are
    // rejected.
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetUserHowManyDays(reinterpret_cast<unsigned char*>(&days), 4); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetUserHowManyMinutes(reinterpret_cast<unsigned char*>(&minutes), 4); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetUserMustChangeAfterUnlock(&one, 1); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetUserMustChange(); }));
    r = kit.Policy();
    EXPECT_EQ(std::make_tuple(days, minutes, 1, 1),
              std::make_tuple(r.pinValidityDays, r.loginMinutes, int(r.mustChangeAfterUnblock), int(r.userMustChange)));
    // Only the first byte is 8 and the rest 0, so an unchanged buffer would fail the compare. n is
    // both the requested and the returned length.
    unsigned char part[100] = {8};
    unsigned long n = sizeof part;
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetPINsComplexity(part, &n); }));
    // A 100-byte read must equal the first 100 bytes of the full record, so a short read returns a
    // prefix.
    EXPECT_EQ(0, std::memcmp(part, &r, sizeof part));
}

// An older, shorter record reads back in the current layout: values kept or bounded, missing bytes unset or defaults.
TEST(PinPolicy, BytesAShortRecordLacksAreUnsetNotLeftovers)
{
    // A version 7 record is 80 bytes and a version 10 record 89 bytes.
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
        // Either old record is stored as version 11.
        EXPECT_EQ(11u, r.version);
        EXPECT_EQ(5, r.userMinLen);
        // A retry limit of 20 is held to 15, while the minimum length of 5 is kept as written.
        EXPECT_EQ(15, r.userRetryLimit);
        // Bytes 85 (version 7) or 90 (version 10) up to 117 must read 0xFF, except byte 89 of a
        // version 7 record, which reads 0.
        for (int i = version == 7 ? 85 : 90; i < 118; ++i)
            EXPECT_EQ(version == 7 && i == 89 ? 0 : 0xFF, B(r)[i]) << i;
        if (version == 7) {
            // For a version 7 record these fields take their default values.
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
    const PINsComplexityStruct before = kit.Policy();
    EXPECT_EQ(GetParam().expected, GetParam().call(kit));
    const PINsComplexityStruct after = kit.Policy();
    // Each refusal must leave the stored record byte-identical.
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
}

// Both the buffer size and the length passed in are n, so only the requested length decides the
// outcome.
CK_RV Read(SoKit& k, unsigned long n) { Bytes b(n); return CodeOf([&] { k.token->GetPINsComplexity(b.data(), &n); }); }

CK_RV WriteChanged(SoKit& k, void (*change)(PINsComplexityStruct&))
{
    PINsComplexityStruct p = k.Policy();
    change(p);
    // Writes the full current record with only the one field changed, so any refusal comes from
    // that field.
    return k.WritePolicy(&p, sizeof p);
}

CK_RV Setting(void (TokenDouble::*set)(unsigned char*, unsigned long), SoKit& k, unsigned long len)
{
    // One byte more than len, so data() still points at a valid byte when len is 0; the first byte
    // is a nonzero value.
    Bytes b(len + 1, 0);
    b[0] = 1;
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
    // A PIN-only card answers 1 whatever its file holds. The biometric card returns its file byte
    // when it is 1, 3 or 4, and 4 for 0 or 2.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Dialog dialog;
        Kit kit(Kit::Biometric(r.biometric));
        if (r.biometric)
            kit.card.withState([&](CardSim::CardState&) { kit.RoleFile(5)->content.assign(1, r.fileByte); });
        unsigned char out[1] = {};
        unsigned long n = 1;
        ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetVerificationType(out, &n, false); }));
        EXPECT_EQ(r.expected, out[0]);
        // A zero-length output buffer is refused even after a successful read.
        n = 0;
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->GetVerificationType(out, &n, false); }));
        n = 1;
        ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetNumOfFingersEnrolled(out, &n); }));
        // The biometric card reports one enrolled finger and the PIN card none.
        EXPECT_EQ(r.biometric ? 1 : 0, out[0]);
        // Setting: only PIN (1), finger (3) or either (4), in one byte.
        for (unsigned char type : {0, 2, 5, 6})
            EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->SetVerificationType(&type, 1); })) << int(type);
        // A zero length is refused whatever the buffer holds.
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->SetVerificationType(out, 0); }));
        EXPECT_EQ(0, kit.token->OpenCardTransactions());
        qorInitPINData record;
        bool enrolled[kQorFingerCount] = {};
        // Short-circuit: the enrolment call runs only on the PIN card, which must refuse type 3 as
        // unsupported biometrics.
        EXPECT_TRUE(r.biometric || CKR_QOR_BIOMETRIC_NOT_SUPPORTED == CodeOf([&] {
                        kit.token->InitPINInternal(nullptr, 0, 3, record, enrolled, true);
                    }));
        // Neither card opens a card-initialisation dialog in this test.
        EXPECT_EQ(0, dialog.Count("qorTestCardInits"));
    }
}

}  // namespace
}  // namespace PinsTest
