// Opening and closing sessions on the generic token: the state a session
// gets by who is logged in, the refusals, and what closing the last
// session drops.
#include <gtest/gtest.h>

#include "tests/support/RowName.h"
#include "tests/support/TokenDouble.h"

#include "objects/ObjectClasses.h"

namespace TestSupport {
namespace {

struct OpenCase {
    const char* name;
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
    ::testing::Values(OpenCase{"PublicRO", IToken::kLoginNobody, RO, CKR_OK, CKS_RO_PUBLIC_SESSION},
                      OpenCase{"PublicRW", IToken::kLoginNobody, RW, CKR_OK, CKS_RW_PUBLIC_SESSION},
                      OpenCase{"UserRO", IToken::kLoginUser, RO, CKR_OK, CKS_RO_USER_FUNCTIONS},
                      OpenCase{"UserRW", IToken::kLoginUser, RW, CKR_OK, CKS_RW_USER_FUNCTIONS},
                      OpenCase{"SORW", IToken::kLoginSO, RW, CKR_OK, CKS_RW_SO_FUNCTIONS},
                      OpenCase{"SORO", IToken::kLoginSO, RO, CKR_SESSION_READ_WRITE_SO_EXISTS, 0},
                      OpenCase{"NotSerial", IToken::kLoginNobody, CKF_RW_SESSION, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0},
                      OpenCase{"NoFlags", IToken::kLoginUser, 0, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0}),
    RowName());

struct AccessCase {
    const char* name;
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

INSTANTIATE_TEST_SUITE_P(
    Table, Accessibility,
    ::testing::Values(AccessCase{"Valid", true, CBaseToken::kStateValid, CKR_OK},
                      AccessCase{"Absent", false, CBaseToken::kStateValid, CKR_TOKEN_NOT_PRESENT},
                      AccessCase{"InRecognition", true, CBaseToken::kStateInRecognition, CKR_TOKEN_NOT_RECOGNIZED},
                      AccessCase{"Unknown", true, CBaseToken::kStateUnknown, CKR_TOKEN_NOT_RECOGNIZED},
                      AccessCase{"AbsentAndUnknown", false, CBaseToken::kStateUnknown, CKR_TOKEN_NOT_PRESENT}),
    RowName());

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
    const char* name;
    unsigned long login;
    int sessions;  // open before closing one
    size_t sessionsAfter;
    size_t objectsAfter;
    unsigned long loginAfter;
    int clearPins;
    bool wiped;  // the kept credentials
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
    ASSERT_EQ(CKR_OK, Rv([&] { kit.token->CloseSession(closing, closing->GetHandle()); }));
    EXPECT_EQ(c.sessionsAfter, kit.token->SessionCollection().Size());
    EXPECT_EQ(c.objectsAfter, kit.token->ObjectCollection().Size());
    EXPECT_EQ(c.loginAfter, kit.token->LoginUser());
    EXPECT_EQ(c.clearPins, kit.token->calls.clearPins);
    EXPECT_EQ(c.wiped, kit.token->NothingKept());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloseSessionMatrix,
    ::testing::Values(CloseCase{"LastUser", IToken::kLoginUser, 1, 0, 0, IToken::kLoginNobody, 1, true},
                      CloseCase{"LastSO", IToken::kLoginSO, 1, 0, 0, IToken::kLoginNobody, 1, true},
                      CloseCase{"LastNobody", IToken::kLoginNobody, 1, 0, 1, IToken::kLoginNobody, 1, false},
                      CloseCase{"NotLastUser", IToken::kLoginUser, 3, 2, 1, IToken::kLoginUser, 0, false}),
    RowName());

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
