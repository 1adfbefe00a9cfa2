// Invalidation and destruction: every kept secret goes, the token returns
// to recognition with no sessions, handles or caches, and the small
// members answer as a fresh token does.
#include <gtest/gtest.h>

#include "tests/support/TokenDouble.h"

#include <new>

#include "objects/ObjectClasses.h"

namespace TestSupport {
namespace {

// Each kind of state a live token can hold is set first, so every check after Invalidate sees a
// real change and not a default.
TEST(Invalidate, WipesEverySecretAndForgetsTheCard)
{
    TokenKit kit;
    TokenDouble& token = *kit.token;
    token.SetLogin(IToken::kLoginUser);
    TestSession* session = new TestSession();
    token.AddSession(session, CKF_SERIAL_SESSION);
    {
        // The exclusive lock covers only the NoLock insertion, and the block releases it before
        // Invalidate runs.
        CExclusiveLocker hold(token.ObjectCollection());
        token.ObjectCollection().AddHandleElementNoLock(std::make_unique<CDataPKCSObject>(true, &token));
    }
    token.FillSecrets();
    std::memcpy(token.Info().label, "a label", 7);
    token.Info().flags = CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED;
    // The counter mirror is set here so that CounterHeld can be seen dropping back to false.
    token.SetCounterMirror(0x00010001, true);
    token.SetUseMemory(true);
    kit.slot.Segment().SetUserPinTicketLen(24);
    kit.slot.Segment().SetBioTicketLen(24);
    kit.token->Shared().Area()->m_cacheCounterValid = 1;
    kit.token->Shared().Area()->m_private[IFileSystem::DataObject].m_initedFromCard = 1;
    // Putting the file on the card and reading it through the admin file fills public id 0x41; the
    // ASSERT proves the cache is warm, which gives the final null check its meaning.
    kit.PutFile(IObjectId::ScopePublic, 0x0641, Bytes(16, 0));
    CAdminFile& admin = token.Admin(IFileSystem::DataObject);
    admin.ReadFileContentsNoLocks(IObjectId::ScopePublic);
    ASSERT_NE(nullptr, admin.GetFileContents(IObjectId::ScopePublic)->ids[0x41]);

    // The argument ends up as the slot's version, as the Version check below shows.
    token.Invalidate(0x123456);

    EXPECT_TRUE(token.SecretsWiped());
    EXPECT_TRUE(token.InTokenRecognition());
    EXPECT_FALSE(token.Valid());
    EXPECT_EQ(IToken::kLoginNobody, token.LoginUser());
    EXPECT_EQ(0u, token.SessionCollection().Size());
    EXPECT_EQ(0u, token.ObjectCollection().Size());
    EXPECT_FALSE(token.IsWriteProtected());
    // Label and serial number are refilled with blanks across their full 32 and 16 bytes, not
    // zeroed.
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
    // The shared area's flags are reset while its version field still holds the current layout
    // version.
    EXPECT_EQ(storage::kSharedAreaVersion, kit.token->Shared().Area()->m_version);
    // The double counts PIN clearing, and Invalidate must do it exactly once.
    EXPECT_EQ(1, token.calls.clearPins);
    EXPECT_FALSE(admin.IsPublicCacheCounterInited());
    EXPECT_EQ(nullptr, admin.GetFileContents(IObjectId::ScopePublic)->ids[0x41]);
}

// The fourth secret area holds the ticket key: Invalidate zeroes it, yet the next TicketKey call
// gives back the same 24 non-zero bytes, so the key is rebuilt on use.
TEST(Invalidate, TheTicketKeyComesBackOnNextUse)
{
    TokenKit kit;
    const std::vector<unsigned char> before(kit.token->TicketKey(), kit.token->TicketKey() + 24);
    kit.token->Invalidate(1);
    EXPECT_TRUE(TokenDouble::AllZero(kit.token->SecretAreas()[3].first, 24));
    const std::vector<unsigned char> after(kit.token->TicketKey(), kit.token->TicketKey() + 24);
    EXPECT_EQ(before, after);
    EXPECT_FALSE(TokenDouble::AllZero(after.data(), after.size()));
}

// Destruction: the bytes where the secrets lived read zero once the token
// is gone (looked at before the memory goes back to the heap).
struct Watched : TokenDouble {
    using TokenDouble::TokenDouble;
    static std::vector<std::pair<const void*, size_t>> areas;
    static bool wiped;
    // A class-level delete runs after the destructor but before the memory is released, so the
    // secret bytes can still be read here.
    static void operator delete(void* p)
    {
        wiped = true;
        for (const auto& a : areas)
            wiped = wiped && AllZero(a.first, a.second);
        ::operator delete(p);
    }
};
// The areas are static because they are recorded before delete and only examined inside operator
// delete.
std::vector<std::pair<const void*, size_t>> Watched::areas;
bool Watched::wiped = false;

TEST(Destruction, WipesEverySecret)
{
    TokenKit kit;
    Watched* token = new Watched(kit.slot, kit.Talker());
    token->FillSecrets();
    // The area pointers are taken after FillSecrets, so they point at non-zero bytes that
    // destruction has to clear.
    Watched::areas = token->SecretAreas();
    delete token;
    EXPECT_TRUE(Watched::wiped);
}

TEST(SmallMembers, UnregisteredRoleGivesNullForBothIdentifiers)
{
    TokenKit kit;
    // 31 is used as a role value with no registered identifier, and both lookups must give null.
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
    // An unrecognised token has no kept answer, so the first IsDSSupported has to read the card.
    TokenKit kit{TokenKit::Unrecognised()};
    TokenDouble& token = *kit.token;
    constexpr uint8_t kReadBinary = 0xB0;
    kit.card.clearCommandLog();
    token.IsDSSupported();
    EXPECT_LT(0u, kit.Count(kReadBinary));
    // Even with the shared image forgotten, the kept answer serves.
    kit.token->Shared().Area()->m_eeeeValid = 0;
    kit.card.clearCommandLog();
    token.IsDSSupported();
    EXPECT_EQ(0u, kit.Count(kReadBinary));
    // Invalidate drops the kept answer, and clearing m_eeeeValid again rules out the shared image.
    // The reads that follow must therefore come from the card.
    token.Invalidate(0);
    token.CheckValidity();  // recognised again, as the slot does
    kit.token->Shared().Area()->m_eeeeValid = 0;
    kit.card.clearCommandLog();
    token.IsDSSupported();
    EXPECT_LT(0u, kit.Count(kReadBinary));
}

TEST(SafeDelete, RefusalsAreIgnoredUnlessWriteProtectionIsAskedFor)
{
    TokenKit kit{TokenKit::Content::Demo};  // its counter backup file is there
    const CnsLayout::Role* r = CnsLayout::FindRole(17);
    FidInCNSPathDFFID backup(r->dir, r->id);
    // Nothing verified: the card refuses the deletion (write protection).
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->SafeDelete(&backup, false); }));
    // A write-protection refusal turns into CKR_TOKEN_WRITE_PROTECTED only when the second
    // argument is true.
    EXPECT_EQ(CKR_TOKEN_WRITE_PROTECTED, Rv([&] { kit.token->SafeDelete(&backup, true); }));
    // Another refusal is ignored even when asked.
    FidInCNSPathDFFID missing(r->dir, 0x7777);
    // A file that is not there is refused differently and still gives CKR_OK.
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->SafeDelete(&missing, true); }));
    // Once the SO is verified, the deletion goes through and the file is gone from the card state.
    kit.VerifySo();
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->SafeDelete(&backup, true); }));
    EXPECT_EQ(nullptr, kit.card.state().find(CnsLayout::FullPath(*r)));
}

}  // namespace
}  // namespace TestSupport
