// A large object file rewritten through its scope's backup file, with the
// card pulled after each of its writes in turn: the next process finds the
// object old or new, never broken, and once the backup was marked complete
// the recovery brings the new image in.
#include <gtest/gtest.h>

#include "tests/support/TokenDouble.h"
#include "token/storage/BackupFile.h"

namespace TestSupport {
namespace {

constexpr unsigned short kBigId = 0x0660;

// The writer's side of a large rewrite: the new image saved in the backup,
// the backup marked complete, the object file made again from it, the
// backup deleted.
void RewriteThroughBackup(TokenDouble& token, unsigned short fid, const Bytes& image)
{
    CnsCardAPI& api = token.Api();
    const CnsLayout::Path dir = CnsLayout::ScopeDir(IObjectId::ScopePublic);
    const FidInCNSPathDFFID object(dir, fid), backup(dir, CnsLayout::kObjectBackupEF);
    const CEFAccessCondition ac(CnsLayout::EFAccess(2));
    const unsigned short n = static_cast<unsigned short>(image.size());
    api.CreateBinary(backup, static_cast<unsigned short>(n + storage::kBackupHeaderSize), ac);
    unsigned char header[storage::kBackupHeaderSize];
    storage::WriteBackupHeader(header, fid, "");
    api.UpdateBinary(backup, 0, sizeof header, header, false);
    api.UpdateBinary(backup, storage::kBackupHeaderSize, n, image.data(), false);
    const unsigned char complete = 1;
    api.UpdateBinary(backup, 0, 1, &complete, false);
    api.DeleteFile(object);
    api.CreateBinary(object, n, ac);
    api.UpdateBinary(object, 0, n, image.data(), false);
    api.DeleteFile(backup);
}

std::string LoadedLabel(TokenDouble& token)
{
    auto object = NewObject(IFileSystem::DataObject, &token);
    BaseObjectId id(kBigId, IObjectId::ScopePublic, "");
    token.InitializeObject(object.get(), IFileSystem::DataObject, id, nullptr, true);
    const Bytes label = ValueOf(*object, CKA_LABEL);
    return std::string(label.begin(), label.end());
}

TEST(InterruptedRewrite, EveryWriteCutIsRecoveredOnTheNextAccess)
{
    bool sawNew = false;
    unsigned cut = 1;
    for (;; ++cut) {
        ASSERT_LT(cut, 200u) << "the rewrite never completed";
        TokenKit kit{TokenKit::UserVerified()};
        const Bytes oldImage = ImageOf(*kit.token, *LabelledObject(*kit.token, "old", 3100, 9, 3), kBigId);
        const Bytes newImage = ImageOf(*kit.token, *LabelledObject(*kit.token, "the new one", 3100, 9, 11), kBigId);
        kit.PutFile(IObjectId::ScopePublic, kBigId, oldImage);
        kit.card.stopAfterWrites(cut);
        bool completed = true;
        try {
            RewriteThroughBackup(*kit.token, kBigId, newImage);
        } catch (...) {
            completed = false;
        }
        // The card comes back; a new process reaches it.
        kit.token.reset();
        kit.card.clearFaults();
        kit.Restart();

        std::string label;
        ASSERT_NO_THROW(label = LoadedLabel(*kit.token)) << "cut after write " << cut;
        EXPECT_TRUE(label == "old" || label == "the new one") << "cut after write " << cut;
        // The next update starts by finishing what was left.
        ASSERT_NO_THROW(kit.token->RecoverPublicObjectUpdating());
        EXPECT_FALSE(kit.FileExists(IObjectId::ScopePublic, CnsLayout::kObjectBackupEF)) << "cut after write " << cut;
        const std::string after = LoadedLabel(*kit.token);
        // Once the new image was complete somewhere, it is never lost again.
        if (sawNew) {
            EXPECT_EQ("the new one", after) << "cut after write " << cut;
        }
        sawNew = sawNew || after == "the new one";
        if (completed) {
            EXPECT_EQ("the new one", after);
            break;
        }
    }
    EXPECT_GT(cut, 6u);  // create, header, image, mark, delete, create, image, delete
}

}  // namespace
}  // namespace TestSupport
