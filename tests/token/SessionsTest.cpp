// Opening and closing sessions on the generic token: the state a session
// gets by who is logged in, the refusals, and what closing the last
// session drops.
#include <gtest/gtest.h>

#include "tests/support/TokenDouble.h"

#include "objects/ObjectClasses.h"

namespace TestSupport {
namespace {

struct OpenCase {
    unsigned long login;
    CK_FLAGS flags;
    CK_RV rv;
    CK_STATE state;
};

class AddSessionMatrix : public ::testing::TestWithParam<OpenCase> {};

TEST_P(AddSessionMatrix, StateOrRefusal)
{
    const OpenCase c = GetParam();
    TokenKit kit;
    kit.token->SetLogin(c.login);
    TestSession* session = new TestSession();
    EXPECT_EQ(c.rv, Rv([&] { kit.token->AddSession(session, c.flags); }));
    if (c.rv == CKR_OK) {
        EXPECT_EQ(1u, kit.token->SessionCollection().Size());
        EXPECT_EQ(c.state, session->State());
        EXPECT_EQ(kit.slot.Id(), session->GetInfo().slotID);
        EXPECT_EQ(c.flags, session->GetInfo().flags);
        EXPECT_EQ(kit.token.get(), session->GetToken());
        EXPECT_NE(0u, session->GetHandle());
    } else {
        EXPECT_EQ(0u, kit.token->SessionCollection().Size());
    }
}

constexpr CK_FLAGS RO = CKF_SERIAL_SESSION;
constexpr CK_FLAGS RW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

INSTANTIATE_TEST_SUITE_P(
    Table, AddSessionMatrix,
    ::testing::Values(OpenCase{IToken::kLoginNobody, RO, CKR_OK, CKS_RO_PUBLIC_SESSION},
                      OpenCase{IToken::kLoginNobody, RW, CKR_OK, CKS_RW_PUBLIC_SESSION},
                      OpenCase{IToken::kLoginUser, RO, CKR_OK, CKS_RO_USER_FUNCTIONS},
                      OpenCase{IToken::kLoginUser, RW, CKR_OK, CKS_RW_USER_FUNCTIONS},
                      OpenCase{IToken::kLoginSO, RW, CKR_OK, CKS_RW_SO_FUNCTIONS},
                      OpenCase{IToken::kLoginSO, RO, CKR_SESSION_READ_WRITE_SO_EXISTS, 0},
                      OpenCase{IToken::kLoginNobody, CKF_RW_SESSION, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0},
                      OpenCase{IToken::kLoginUser, 0, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0}));

struct AccessCase {
    bool present;
    unsigned int state;
    CK_RV rv;
};

class Accessibility : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Accessibility, AbsentOrUnrecognisedRefusesSessions)
{
    const AccessCase c = GetParam();
    TokenKit kit;
    kit.slot.SetTokenPresent(c.present);
    kit.token->SetState(c.state);
    EXPECT_EQ(c.rv, Rv([&] { kit.token->CheckForTokenAccessibility(); }));
    EXPECT_EQ(c.rv, Rv([&] { kit.token->AddSession(new TestSession(), RW); }));
    EXPECT_EQ(c.rv == CKR_OK ? 1u : 0u, kit.token->SessionCollection().Size());
}

INSTANTIATE_TEST_SUITE_P(Table, Accessibility,
                         ::testing::Values(AccessCase{true, CBaseToken::kStateValid, CKR_OK},
                                           AccessCase{false, CBaseToken::kStateValid, CKR_TOKEN_NOT_PRESENT},
                                           AccessCase{true, CBaseToken::kStateInRecognition, CKR_TOKEN_NOT_RECOGNIZED},
                                           AccessCase{true, CBaseToken::kStateUnknown, CKR_TOKEN_NOT_RECOGNIZED},
                                           AccessCase{false, CBaseToken::kStateUnknown, CKR_TOKEN_NOT_PRESENT}));

// A session with a reference taken, as the frame holds it when it closes one.
ISession* Open(TokenDouble& token, CK_FLAGS flags = RW)
{
    TestSession* s = new TestSession();
    token.AddSession(s, flags);
    return ISession::GetSession(s->GetHandle());
}

void AddTokenObject(TokenDouble& token)
{
    CExclusiveLocker hold(token.ObjectCollection());
    token.ObjectCollection().AddHandleElementNoLock(std::make_unique<CDataPKCSObject>(true, &token));
}

struct CloseCase {
    const char* what;
    unsigned long login;
    int sessions;       // open before closing one
    size_t sessionsAfter;
    size_t objectsAfter;
    unsigned long loginAfter;
    int clearPins;
};

class CloseSessionMatrix : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseSessionMatrix, WhatGoes)
{
    const CloseCase c = GetParam();
    TokenKit kit;
    kit.token->SetLogin(c.login);
    std::vector<ISession*> open;
    for (int i = 0; i < c.sessions; ++i)
        open.push_back(Open(*kit.token));
    AddTokenObject(*kit.token);
    for (size_t i = 1; i < open.size(); ++i)
        ISession::ReleaseSession(open[i]);
    kit.token->FillSecrets();

    ISession* closing = open[0];
    ASSERT_EQ(CKR_OK, Rv([&] { kit.token->CloseSession(closing, closing->GetHandle()); })) << c.what;
    EXPECT_EQ(c.sessionsAfter, kit.token->SessionCollection().Size()) << c.what;
    EXPECT_EQ(c.objectsAfter, kit.token->ObjectCollection().Size()) << c.what;
    EXPECT_EQ(c.loginAfter, kit.token->LoginUser()) << c.what;
    EXPECT_EQ(c.clearPins, kit.token->calls.clearPins) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloseSessionMatrix,
    ::testing::Values(
        CloseCase{"last, user logged in: every handle goes", IToken::kLoginUser, 1, 0, 0, IToken::kLoginNobody, 1},
        CloseCase{"last, SO logged in: every handle goes", IToken::kLoginSO, 1, 0, 0, IToken::kLoginNobody, 1},
        CloseCase{"last, nobody: only the session", IToken::kLoginNobody, 1, 0, 1, IToken::kLoginNobody, 1},
        CloseCase{"not last, user: only the session", IToken::kLoginUser, 3, 2, 1, IToken::kLoginUser, 0}));

TEST(CloseSession, LastLoggedInSessionWipesTheKeptCredentials)
{
    TokenKit kit;
    kit.token->SetLogin(IToken::kLoginUser);
    ISession* s = Open(*kit.token);
    kit.token->Keep(CBaseToken::eCredUserPin, "12345");
    kit.token->CloseSession(s, s->GetHandle());
    for (const auto& area : kit.token->SecretAreas())
        if (area.first != kit.token->SecretAreas()[2].first && area.first != kit.token->SecretAreas()[3].first) {
            EXPECT_TRUE(TokenDouble::AllZero(area.first, area.second));
        }
}

TEST(CloseSession, AHandleTheTokenDoesNotHoldIsSessionClosed)
{
    TokenKit kit;
    ISession* a = Open(*kit.token);
    ISession* b = Open(*kit.token);
    const CK_SESSION_HANDLE stale = b->GetHandle();
    kit.token->CloseSession(b, stale);
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, Rv([&] { ISession::GetSession(stale); }));
    // Closing by a handle that is gone while another session stays open.
    ISession* again = ISession::GetSession(a->GetHandle());
    EXPECT_EQ(CKR_SESSION_CLOSED, Rv([&] { kit.token->CloseSession(again, stale); }));
    EXPECT_EQ(1u, kit.token->SessionCollection().Size());
    ISession::ReleaseSession(a);
}

TEST(SessionCallbacks, WrongKindOfElementIsGeneralError)
{
    TokenKit kit;
    CDataPKCSObject object(true, kit.token.get());
    TestSession session;
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { CBaseToken::SessionFlagPredicate(&object); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { CBaseToken::ObjectFlagClearPredicate(&session); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { CBaseToken::PrivateObjectPredicate(&session); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { CBaseToken::SetSessionStatePredicate{0, 2}(&object); }));
}

TEST(SessionCallbacks, StateByReadOnlyOrReadWrite)
{
    TokenKit kit;
    TestSession ro, rw;
    ro.SetInfo({1, CKS_RO_PUBLIC_SESSION, RO, 0});
    rw.SetInfo({1, CKS_RW_PUBLIC_SESSION, RW, 0});
    const CBaseToken::SetSessionStatePredicate toUser{CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS};
    EXPECT_TRUE(toUser(&ro));
    EXPECT_TRUE(toUser(&rw));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, ro.State());
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, rw.State());
    EXPECT_TRUE(CBaseToken::SessionFlagPredicate(&ro));
    EXPECT_FALSE(CBaseToken::SessionFlagPredicate(&rw));
}

TEST(DestroyInvalidObjects, OnlyObjectsWithTheValidFlagClearGo)
{
    TokenKit kit;
    AddTokenObject(*kit.token);
    AddTokenObject(*kit.token);
    {
        CExclusiveLocker hold(kit.token->ObjectCollection());
        int n = 0;
        kit.token->ObjectCollection().ForEach_NoLock([&](CHandleObject* e) {
            if (n++ == 0)
                dynamic_cast<IPKCSObject*>(e)->SetValid(false);
        });
    }
    kit.token->DestroyInvalidObjects();
    EXPECT_EQ(1u, kit.token->ObjectCollection().Size());
}

}  // namespace
}  // namespace TestSupport
