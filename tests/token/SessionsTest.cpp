// Sessions on the token: their state, refusals, what closing the last drops; invalidation, destruction, small members.
#include <gtest/gtest.h>

#include "objects/ObjectClasses.h"
#include "tests/support/RowName.h"
#include "tests/support/TokenDouble.h"

namespace TestSupport {
namespace {

constexpr CK_FLAGS RO = CKF_SERIAL_SESSION;
constexpr CK_FLAGS RW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr unsigned kValid = CBaseToken::kStateValid, kUnknown = CBaseToken::kStateUnknown,
                   kRecognising = CBaseToken::kStateInRecognition;
constexpr unsigned long kNobody = IToken::kLoginNobody, kUser = IToken::kLoginUser, kSO = IToken::kLoginSO;

struct OpenCase {
    const char* name;
    bool present;
    unsigned tokenState;
    unsigned long login;
    CK_FLAGS flags;
    CK_RV rv;
    CK_STATE state;
};

class AddSessionMatrix : public ::testing::TestWithParam<OpenCase> {};

// An absent or unrecognised token refuses sessions as its accessibility check does.
TEST_P(AddSessionMatrix, StateOrRefusal)
{
    const OpenCase c = GetParam();
    TokenKit kit;
    kit.slot.SetTokenPresent(c.present);
    kit.token->SetState(c.tokenState);
    kit.token->SetLogin(c.login);
    const bool reachable = c.rv != CKR_TOKEN_NOT_PRESENT && c.rv != CKR_TOKEN_NOT_RECOGNIZED;
    EXPECT_EQ(reachable ? CKR_OK : c.rv, Rv([&] { kit.token->CheckForTokenAccessibility(); }));
    TestSession* session = new TestSession();
    EXPECT_EQ(c.rv, Rv([&] { kit.token->AddSession(session, c.flags); }));
    EXPECT_EQ(c.rv == CKR_OK ? 1u : 0u, kit.token->SessionCollection().Size());
    if (c.rv == CKR_OK) {
        EXPECT_EQ(c.state, session->State());
        EXPECT_EQ(kit.slot.Id(), session->GetInfo().slotID);
        EXPECT_EQ(c.flags, session->GetInfo().flags);
        EXPECT_EQ(kit.token.get(), session->GetToken());
        EXPECT_NE(0u, session->GetHandle());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddSessionMatrix,
    ::testing::Values(OpenCase{"PublicRO", true, kValid, kNobody, RO, CKR_OK, CKS_RO_PUBLIC_SESSION},
                      OpenCase{"PublicRW", true, kValid, kNobody, RW, CKR_OK, CKS_RW_PUBLIC_SESSION},
                      OpenCase{"UserRO", true, kValid, kUser, RO, CKR_OK, CKS_RO_USER_FUNCTIONS},
                      OpenCase{"UserRW", true, kValid, kUser, RW, CKR_OK, CKS_RW_USER_FUNCTIONS},
                      OpenCase{"SORW", true, kValid, kSO, RW, CKR_OK, CKS_RW_SO_FUNCTIONS},
                      OpenCase{"SORO", true, kValid, kSO, RO, CKR_SESSION_READ_WRITE_SO_EXISTS, 0},
                      OpenCase{"NotSerial", true, kValid, kNobody, CKF_RW_SESSION,
                               CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0},
                      OpenCase{"NoFlags", true, kValid, kUser, 0, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0},
                      OpenCase{"Absent", false, kValid, kNobody, RW, CKR_TOKEN_NOT_PRESENT, 0},
                      OpenCase{"InRecognition", true, kRecognising, kNobody, RW, CKR_TOKEN_NOT_RECOGNIZED, 0},
                      OpenCase{"Unknown", true, kUnknown, kNobody, RW, CKR_TOKEN_NOT_RECOGNIZED, 0},
                      OpenCase{"AbsentAndUnknown", false, kUnknown, kNobody, RW, CKR_TOKEN_NOT_PRESENT, 0}),
    RowName());

// A session with a reference taken, as the frame holds it when it closes one.
ISession* Open(TokenDouble& token, CK_FLAGS flags = RW)
{
    TestSession* s = new TestSession();
    token.AddSession(s, flags);
    return ISession::GetSession(s->GetHandle());
}

IPKCSObject* AddTokenObject(TokenDouble& token)
{
    CExclusiveLocker hold(token.ObjectCollection());
    auto object = std::make_unique<CDataPKCSObject>(true, &token);
    IPKCSObject* raw = object.get();
    token.ObjectCollection().AddHandleElementNoLock(std::move(object));
    return raw;
}

struct CloseCase {
    const char* name;
    unsigned long login;
    int sessions;  // open before closing one
    size_t sessionsAfter, objectsAfter;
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
    ::testing::Values(CloseCase{"LastUser", kUser, 1, 0, 0, kNobody, 1, true},
                      CloseCase{"LastSO", kSO, 1, 0, 0, kNobody, 1, true},
                      CloseCase{"LastNobody", kNobody, 1, 0, 1, kNobody, 1, false},
                      CloseCase{"NotLastUser", kUser, 3, 2, 1, kUser, 0, false}),
    RowName());

TEST(CloseSession, AHandleTheTokenDoesNotHoldIsSessionClosed)
{
    TokenKit kit;
    ISession* a = Open(*kit.token);
    ISession* b = Open(*kit.token);
    const CK_SESSION_HANDLE stale = b->GetHandle();
    kit.token->CloseSession(b, stale);
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, Rv([&] { ISession::GetSession(stale); }));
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
    AddTokenObject(*kit.token)->SetValid(false);
    AddTokenObject(*kit.token);
    kit.token->DestroyInvalidObjects();
    EXPECT_EQ(1u, kit.token->ObjectCollection().Size());
}

TEST(Invalidate, WipesEverySecretAndForgetsTheCard)
{
    TokenKit kit;
    TokenDouble& token = *kit.token;
    token.SetLogin(IToken::kLoginUser);
    token.AddSession(new TestSession(), CKF_SERIAL_SESSION);
    AddTokenObject(token);
    const Bytes ticketKey(token.TicketKey(), token.TicketKey() + 24);
    token.FillSecrets();
    std::memcpy(token.Info().label, "a label", 7);
    token.Info().flags = CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED;
    token.SetCounterMirror(0x00010001, true);
    token.SetUseMemory(true);
    kit.slot.Segment().SetUserPinTicketLen(24);
    kit.slot.Segment().SetBioTicketLen(24);
    kit.token->Shared().Area()->m_cacheCounterValid = 1;
    kit.token->Shared().Area()->m_private[IFileSystem::DataObject].m_initedFromCard = 1;
    kit.PutFile(IObjectId::ScopePublic, 0x0641, Bytes(16, 0));
    CAdminFile& admin = token.Admin(IFileSystem::DataObject);
    admin.ReadFileContentsNoLocks(IObjectId::ScopePublic);
    ASSERT_NE(nullptr, admin.GetFileContents(IObjectId::ScopePublic)->ids[0x41]);
    token.Invalidate(0x123456);
    EXPECT_TRUE(token.SecretsWiped());
    EXPECT_TRUE(token.InTokenRecognition());
    EXPECT_FALSE(token.Valid());
    EXPECT_EQ(IToken::kLoginNobody, token.LoginUser());
    EXPECT_EQ(0u, token.SessionCollection().Size());
    EXPECT_EQ(0u, token.ObjectCollection().Size());
    EXPECT_FALSE(token.IsWriteProtected());
    EXPECT_EQ(std::string(32, ' '), std::string(reinterpret_cast<char*>(token.Info().label), 32));
    EXPECT_EQ(std::string(16, ' '), std::string(reinterpret_cast<char*>(token.Info().serialNumber), 16));
    EXPECT_EQ(0u, token.Info().flags);
    EXPECT_TRUE(token.SerialNumber().empty());
    EXPECT_FALSE(token.CounterHeld());
    EXPECT_FALSE(token.UseMemory());
    EXPECT_FALSE(token.CardSupportedByLibrary());
    EXPECT_EQ(0x123456u, kit.slot.Version());
    EXPECT_EQ(0, kit.slot.Segment().GetUserPinTicketLen());
    EXPECT_EQ(0, kit.slot.Segment().GetBioTicketLen());
    EXPECT_EQ(0, kit.token->Shared().Area()->m_cacheCounterValid);
    EXPECT_EQ(0, kit.token->Shared().Area()->m_private[IFileSystem::DataObject].m_initedFromCard);
    EXPECT_EQ(storage::kSharedAreaVersion, kit.token->Shared().Area()->m_version);
    EXPECT_EQ(1, token.calls.clearPins);
    EXPECT_FALSE(admin.IsPublicCacheCounterInited());
    EXPECT_EQ(nullptr, admin.GetFileContents(IObjectId::ScopePublic)->ids[0x41]);
    // The ticket key comes back, the same, on its next use.
    EXPECT_EQ(ticketKey, Bytes(token.TicketKey(), token.TicketKey() + 24));
}

// The bytes where the secrets lived read zero once the token is gone (looked at before the heap takes them back).
struct Watched : TokenDouble {
    using TokenDouble::TokenDouble;
    static inline std::vector<std::pair<const void*, size_t>> areas;
    static inline bool wiped = false;
    static void operator delete(void* p)
    {
        wiped = true;
        for (const auto& a : areas)
            wiped = wiped && AllZero(a.first, a.second);
        ::operator delete(p);
    }
};

TEST(Destruction, WipesEverySecret)
{
    TokenKit kit;
    Watched* token = new Watched(kit.slot, kit.Talker());
    token->FillSecrets();
    Watched::areas = token->SecretAreas();
    delete token;
    EXPECT_TRUE(Watched::wiped);
}

TEST(SmallMembers, UnregisteredRoleGivesNullForBothIdentifiers)
{
    TokenKit kit;
    const auto unknown = static_cast<CBaseToken::EFileIdObjects>(31);
    EXPECT_EQ(nullptr, kit.token->GetFileIdObject(unknown, false));
    EXPECT_EQ(nullptr, kit.token->GetFileIdObject(unknown, true));
    EXPECT_NE(nullptr, kit.token->GetFileIdObject(CBaseToken::eFidCacheCounter, false));
    // An unknown object type has the secret keys' admin file.
    EXPECT_EQ(kit.token->GetAdmin(IFileSystem::SecretKeyObject), kit.token->GetAdmin(IFileSystem::NoObjectType));
    EXPECT_EQ(kit.token->GetAdmin(IFileSystem::SecretKeyObject), kit.token->GetAdmin(IFileSystem::ObjectType_t(0x700)));
}

TEST(SmallMembers, DsSupportAskedOncePerTokenLifeAndAgainAfterInvalidate)
{
    TokenKit kit{TokenKit::Unrecognised()};
    TokenDouble& token = *kit.token;
    const auto readsOfAnswer = [&] {  // card reads of an answer, the shared image forgotten first
        kit.token->Shared().Area()->m_eeeeValid = 0;
        kit.card.clearCommandLog();
        token.IsDSSupported();
        return kit.Count(0xB0);
    };
    EXPECT_LT(0u, readsOfAnswer());
    EXPECT_EQ(0u, readsOfAnswer());
    token.Invalidate(0);
    token.CheckValidity();  // recognised again, as the slot does
    EXPECT_LT(0u, readsOfAnswer());
}

TEST(SafeDelete, RefusalsAreIgnoredUnlessWriteProtectionIsAskedFor)
{
    TokenKit kit{TokenKit::Content::Demo};  // its counter backup file is there
    const CnsLayout::Role* r = CnsLayout::FindRole(17);
    FidInCNSPathDFFID backup(r->dir, r->id);
    // Nothing verified: the card refuses the deletion (write protection).
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->SafeDelete(&backup, false); }));
    EXPECT_EQ(CKR_TOKEN_WRITE_PROTECTED, Rv([&] { kit.token->SafeDelete(&backup, true); }));
    // Another refusal is ignored even when asked.
    FidInCNSPathDFFID missing(r->dir, 0x7777);
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->SafeDelete(&missing, true); }));
    kit.VerifySo();
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->SafeDelete(&backup, true); }));
    EXPECT_EQ(nullptr, kit.card.state().find(CnsLayout::FullPath(*r)));
}

}  // namespace
}  // namespace TestSupport
