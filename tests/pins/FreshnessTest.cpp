// The PIN freshness byte of the cache-counter file after every kind of PIN
// change and initialisation, the SO's included, and its wrap from 255 to 0;
// and a freshness write the card refuses making the SO's change fail.
#include "tests/pins/PinsKit.h"

#include "cardsim/CardState.h"

namespace PinsTest {
namespace {

unsigned char CardFreshness(Kit& kit) { return kit.CounterFile().at(3); }

// Written through the token as the SO (so its processes' shared copy
// holds it too).
void SetCardFreshness(Kit& kit, unsigned char value)
{
    ASSERT_EQ(CKR_OK, Rv([&] {
                  kit.token->BeginTokenTransaction(false, false);
                  const BSOInCNSPathDFFID so(std::vector<uint16_t>{}, CnsLayout::kSoPin);
                  kit.token->Api().VerifyPIN(so, U(Card::SoPinValue), std::strlen(Card::SoPinValue));
                  kit.token->WritePinFreshness(value);
                  kit.token->Api().InvalidatePIN(CKU_SO);
                  kit.token->EndTokenTransaction(false);
              }));
    ASSERT_EQ(value, CardFreshness(kit));
}

struct FreshnessCase {
    const char* name;
    unsigned char before;
    // Runs the PIN operation on a fresh kit (the token built after the
    // freshness was set, so nothing of it is held yet).
    CK_RV (*run)(Kit&);
};

CK_RV UserChangeNoLogin(Kit& kit) { return kit.SetPIN(Card::UserPinValue, "54321"); }

CK_RV UserChangeLoggedIn(Kit& kit)
{
    kit.Open();
    const CK_RV rv = kit.Login(Card::UserPinValue);
    return rv != CKR_OK ? rv : kit.SetPIN(Card::UserPinValue, "54321");
}

CK_RV UserChangeThroughSetPin2(Kit& kit)
{
    return Rv([&] { kit.token->SetPIN2(U(Card::UserPinValue), 5, U("54321"), 5, 1); });
}

CK_RV SoChange(Kit& kit)
{
    const CK_RV rv = kit.AsSo();
    return rv != CKR_OK ? rv : kit.SetPIN(Card::SoPinValue, "87651234");
}

CK_RV InitBySo(Kit& kit)
{
    const CK_RV rv = kit.AsSo();
    return rv != CKR_OK ? rv : kit.InitPIN("24685");
}

CK_RV UnblockBySo(Kit& kit)
{
    kit.SetTries(CnsLayout::kUserPin, 0);
    return InitBySo(kit);
}

// C_SetPIN with nobody logged in on a blocked PIN: the old value is the SO
// PIN, and the user PIN is unblocked to the new one.
CK_RV UnblockThroughSetPin(Kit& kit)
{
    kit.SetTries(CnsLayout::kUserPin, 0);
    return kit.SetPIN(Card::SoPinValue, "24685");
}

const FreshnessCase kFreshnessCases[] = {
    {"UserChangeNoLogin", 1, UserChangeNoLogin},
    {"UserChangeLoggedIn", 7, UserChangeLoggedIn},
    {"UserChangeThroughSetPin2", 40, UserChangeThroughSetPin2},
    {"SoChange", 1, SoChange},
    {"InitBySo", 1, InitBySo},
    {"UnblockBySo", 9, UnblockBySo},
    {"UnblockThroughSetPin", 2, UnblockThroughSetPin},
    {"UserChangeWraps", 255, UserChangeNoLogin},
    {"UserChangeLoggedInWraps", 255, UserChangeLoggedIn},
    {"SoChangeWraps", 255, SoChange},
    {"InitBySoWraps", 255, InitBySo},
    {"UnblockThroughSetPinWraps", 255, UnblockThroughSetPin},
};

class Freshness : public ::testing::TestWithParam<FreshnessCase> {};

TEST_P(Freshness, AdvancesByOneOnTheCard)
{
    const FreshnessCase& c = GetParam();
    Kit kit;
    SetCardFreshness(kit, c.before);
    ASSERT_EQ(CKR_OK, c.run(kit));
    EXPECT_EQ(static_cast<unsigned char>(c.before + 1), CardFreshness(kit));
    EXPECT_TRUE(kit.NothingVerified());
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

INSTANTIATE_TEST_SUITE_P(Table, Freshness, ::testing::ValuesIn(kFreshnessCases), RowName());

// A token initialisation advances it too, 255 to 0 as well.
TEST(Freshness, TokenInitialisationWraps)
{
    Kit kit;
    SetCardFreshness(kit, 255);
    unsigned char label[32];
    std::memset(label, ' ', sizeof label);
    ASSERT_EQ(CKR_OK, Rv([&] {
                  kit.token->Initialize(U(Card::SoPinValue), std::strlen(Card::SoPinValue), label, nullptr,
                                        nullptr);
              }));
    EXPECT_EQ(0, CardFreshness(kit));
}

// The SO's PIN change reports a freshness it cannot write (here a counter
// file whose update nobody may do); the SO PIN itself has changed.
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

}  // namespace
}  // namespace PinsTest
