// The simulated blank and personalised CNS cards through the real card API,
// as the token will use them: the personalised card's PINs and their try
// counters, its counter and token-information files read through the
// layout's roles, and the blank card's administrator PIN and transport key.
#include "CardApiKit.h"

#include "cardsim/CnsContent.h"

using namespace CardApiTest;
namespace CnsCard = CardSim::CnsCard;

namespace {

class CnsCards : public ::testing::Test {
protected:
    void Use(const std::string& content)
    {
        kit.card.loadContent(content);
        kit.connect();
    }
    Bytes Read(int role, unsigned short length)
    {
        Bytes out(length);
        unsigned short n = length;
        kit.api->ReadBinary(ApiKit::RoleFile(role), 0, &n, out.data());
        out.resize(n);
        return out;
    }
    ApiKit kit;
};

TEST_F(CnsCards, PersonalisedCardThroughTheCardApi)
{
    Use("personalised");
    unsigned char tries[2] = {0, 0};
    kit.api->GetUserPINRemainingAttempts(tries, 1);
    EXPECT_EQ(tries[0], CnsCard::UserPinTries);
    unsigned char ds = 0;
    kit.api->GetDSPINRemainingAttempts(ds);
    EXPECT_EQ(ds, CnsCard::UserPinTries);

    const std::string wrong = "0000";
    EXPECT_EQ(Rv([&] { kit.api->VerifyPIN(ApiKit::UserPin(), U(wrong), wrong.size()); }),
              CKR_PIN_INCORRECT);
    kit.api->GetUserPINRemainingAttempts(tries, 1);
    EXPECT_EQ(tries[0], CnsCard::UserPinTries - 1);
    const std::string user = CnsCard::UserPinValue, so = CnsCard::SoPinValue;
    EXPECT_EQ(Rv([&] { kit.api->VerifyPIN(ApiKit::UserPin(), U(user), user.size()); }), CKR_OK);
    EXPECT_EQ(Rv([&] { kit.api->VerifyPIN(ApiKit::SoPin(), U(so), so.size()); }), CKR_OK);
    EXPECT_TRUE(kit.api->PinExists(ApiKit::RoleFID(20)));

    // The counter file: freshness at 3, the counter least significant byte first.
    EXPECT_EQ(Read(16, 8), (Bytes{0, 0, 0, CnsCard::PinFreshness, 0x01, 0x00, 0x01, 0x00}));
    const Bytes info = Read(6, 200);
    ASSERT_EQ(info.size(), CnsLayout::TokenInfoFile::kSize);
    EXPECT_EQ(std::string(info.begin(), info.begin() + 19), CnsCard::Label);
    EXPECT_TRUE(info[CnsLayout::TokenInfoFile::kFlags + 1] & (CKF_TOKEN_INITIALIZED >> 8));
    // Nothing of the backup the end of personalisation removes.
    EXPECT_NE(Rv([&] { Read(17, 4); }), CKR_OK);
}

TEST_F(CnsCards, BlankCardTakesItsAdministratorPinAndTransportKey)
{
    Use("blank");
    EXPECT_TRUE(kit.api->PinExists(ApiKit::SoPin()));
    const std::string admin = CnsLayout::kDefaultAdminPinValue;
    EXPECT_EQ(Rv([&] { kit.api->VerifyPIN(ApiKit::SoPin(), U(admin), admin.size()); }), CKR_OK);
    const std::string t1 = CnsLayout::kTransportKeyValue;
    EXPECT_EQ(Rv([&] {
                  kit.api->VerifyPIN(BSOInCNSPathDFFID({}, CnsLayout::kTransportKey), U(t1), t1.size());
              }),
              CKR_OK);
    // No token information yet: the card is as the factory left it.
    EXPECT_NE(Rv([&] { Read(6, 200); }), CKR_OK);
}

}  // namespace
