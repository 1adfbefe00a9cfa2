// The login functions' frames over the CNS token of a personalised
// simulated card: what an application sees of its PIN and its ticket.
#include "CryptokiFixture.h"

#include "cardsim/CnsContent.h"
#include "cryptoki/module/QorPkcs11Ext.h"

namespace CryptokiTest {
namespace {

class CnsCardSession : public Uninitialized {
protected:
    void SetUp() override
    {
        SetTokenMaker(nullptr);  // the module's own maker: the CNS token
        readers.cardA().loadPersonalisedContent();
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        CK_TOKEN_INFO info;
        ASSERT_TRUE(Eventually([&] { return p11->C_GetTokenInfo(0, &info) == CKR_OK; }));
        ASSERT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    CK_STATE State()
    {
        CK_SESSION_INFO info;
        EXPECT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
};

TEST_F(CnsCardSession, LoginAndLogout)
{
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, p11->C_GetTokenInfo(0, &info));
    EXPECT_EQ(1u, info.ulSessionCount);
    EXPECT_EQ(1u, info.ulRwSessionCount);
    for (const auto& row : {std::make_pair(std::string("99999"), CKR_PIN_INCORRECT),
                            std::make_pair(std::string(CardSim::CnsCard::UserPinValue), CKR_OK),
                            std::make_pair(std::string(CardSim::CnsCard::UserPinValue), CKR_USER_ALREADY_LOGGED_IN)}) {
        std::string pin = row.first;
        EXPECT_EQ(row.second, p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()))
            << row.first;
    }
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State());
    EXPECT_EQ(CKR_OK, p11->C_Logout(h));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State());
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11->C_Logout(h));
}

TEST_F(CnsCardSession, TicketAndRandomArguments)
{
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_LoginWithTicket(h, nullptr, 10));
    CK_UTF8CHAR bad[] = "FF0480014100";
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_LoginWithTicket(h, bad, sizeof bad - 1));
    const std::string ticket = "FF0A7005313233343580014A";
    std::string copy = ticket;
    EXPECT_EQ(CKR_OK, C_LoginWithTicket(h, reinterpret_cast<CK_UTF8CHAR_PTR>(&copy[0]), copy.size()));
    EXPECT_EQ(ticket, copy);  // the caller's text is left as it was
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State());
    CK_BYTE random[40] = {};
    EXPECT_EQ(CKR_OK, p11->C_GenerateRandom(h, random, sizeof random));
}

}  // namespace
}  // namespace CryptokiTest
