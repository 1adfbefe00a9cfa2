// The login functions' frames over the CNS token of a personalised
// simulated card: argument rules, states and return codes as an
// application sees them.
#include "CryptokiFixture.h"

#include <cstring>
#include <string>

#include "cardsim/CnsContent.h"
#include "cryptoki/module/QorPkcs11Ext.h"

namespace CryptokiTest {
namespace {

class CnsCardSession : public Uninitialized {
protected:
    void SetUp() override
    {
        readers.cardA().loadPersonalisedContent();
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        ASSERT_TRUE(Eventually([&] {
            CK_TOKEN_INFO info;
            return p11->C_GetTokenInfo(0, &info) == CKR_OK;
        }));
        ASSERT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    CK_RV Login(const std::string& pin, CK_USER_TYPE type = CKU_USER)
    {
        std::string copy = pin;
        return p11->C_Login(h, type, reinterpret_cast<CK_UTF8CHAR_PTR>(&copy[0]), copy.size());
    }
    CK_STATE State()
    {
        CK_SESSION_INFO info;
        EXPECT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
};

TEST_F(CnsCardSession, LoginArgumentRules)
{
    struct Row {
        const char* name;
        CK_USER_TYPE type;
        std::string pin;
        bool nullPin;
        CK_RV rv;
    };
    const Row rows[] = {
        {"TooLong", CKU_USER, std::string(25, '1'), false, CKR_PIN_LEN_RANGE},
        {"UnknownType", 5, "12345", false, CKR_USER_TYPE_INVALID},
        {"NullPinWithLength", CKU_USER, "12345", true, CKR_ARGUMENTS_BAD},
        {"Wrong", CKU_USER, "99999", false, CKR_PIN_INCORRECT},
        {"Right", CKU_USER, CardSim::CnsCard::UserPinValue, false, CKR_OK},
        {"Again", CKU_USER, CardSim::CnsCard::UserPinValue, false, CKR_USER_ALREADY_LOGGED_IN},
    };
    for (const Row& r : rows) {
        std::string copy = r.pin;
        const CK_RV rv =
            p11->C_Login(h, r.type, r.nullPin ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(&copy[0]), copy.size());
        EXPECT_EQ(r.rv, rv) << r.name;
    }
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State());
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11->C_Login(h + 1000, CKU_USER, nullptr, 0));
}

TEST_F(CnsCardSession, LogoutRules)
{
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11->C_Logout(h));
    ASSERT_EQ(CKR_OK, Login(CardSim::CnsCard::UserPinValue));
    EXPECT_EQ(CKR_OK, p11->C_Logout(h));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State());
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11->C_Logout(h));
}

TEST_F(CnsCardSession, TokenInfoFollowsWrongPins)
{
    CK_TOKEN_INFO info;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_GetTokenInfo(0, nullptr));
    ASSERT_EQ(CKR_OK, p11->C_GetTokenInfo(0, &info));
    EXPECT_EQ(0u, info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED));
    EXPECT_EQ(1u, info.ulSessionCount);
    EXPECT_EQ(1u, info.ulRwSessionCount);
    EXPECT_EQ(CKR_PIN_INCORRECT, Login("99999"));
    ASSERT_EQ(CKR_OK, p11->C_GetTokenInfo(0, &info));
    EXPECT_TRUE(info.flags & CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(CKR_PIN_INCORRECT, Login("99999"));
    ASSERT_EQ(CKR_OK, p11->C_GetTokenInfo(0, &info));
    EXPECT_TRUE(info.flags & CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(CKR_PIN_INCORRECT, Login("99999"));
    ASSERT_EQ(CKR_OK, p11->C_GetTokenInfo(0, &info));
    EXPECT_TRUE(info.flags & CKF_USER_PIN_LOCKED);
    EXPECT_EQ(CKR_PIN_LOCKED, Login(CardSim::CnsCard::UserPinValue));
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
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_GenerateRandom(h, nullptr, 8));
    EXPECT_EQ(CKR_OK, p11->C_GenerateRandom(h, random, 0));
}

}  // namespace
}  // namespace CryptokiTest
