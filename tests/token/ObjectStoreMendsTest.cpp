// Corrupt card data refused with its code; untrusted update backups dropped; a cut rewrite leaves old or new;
// processes of one reader sharing the token's area and one card kept in an image file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/shm.h>

#include <fstream>
#include <set>

#include "tests/support/Fields.h"
#include "tests/support/Hex.h"
#include "tests/support/RowName.h"
#include "tests/support/TimeLimit.h"
#include "tests/support/TokenDouble.h"
#include "token/storage/BackupFile.h"
#include "token/storage/ByteOrder.h"
#include "token/storage/DsKeyFile.h"
#include "token/storage/SharedLayout.h"

namespace TestSupport {
namespace {

// kDataId holds the small images of the load and recovery tests. kBigId is the file the
// interrupted rewrite works on, so those runs never touch kDataId.
constexpr unsigned short kDataId = 0x0650, kBigId = 0x0660;
// Public scope with an empty file name. The load test copies it into a local before each
// InitializeObject call.
const BaseObjectId kData(kDataId, IObjectId::ScopePublic, "");

// Builds a labelled object on the kit's own token and encodes its card image for fid. The fid
// defaults to kDataId, and the other recovery cases encode kDataId + 1 to get another file's
// image.
Bytes DataImage(TokenKit& kit, const char* label, size_t valueLength = 10, unsigned short fid = kDataId)
{
    return ImageOf(*kit.token, *LabelledObject(*kit.token, label, valueLength, 7), fid);
}

// name becomes the test row name through RowName. mutate edits the encoded image in place before
// it reaches the card. expected is the code the load must end with.
struct ImageCase { const char* name; void (*mutate)(Bytes& image); CK_RV expected; };
class CorruptImageTest : public ::testing::TestWithParam<ImageCase> {};

// Intact must load, so any failure in the other rows comes from its own mutation and not from the
// helper. Header-level damage (length, size, file of another id) is expected as
// CKR_FUNCTION_FAILED and record-level damage as CKR_GENERAL_ERROR. For a 50-byte image,
// LengthBeyondBytesRead writes 150 at offset 4.
const ImageCase kImageCases[] = {
    {"Intact", [](Bytes&) {}, CKR_OK},
    {"LengthBeyondBytesRead", [](Bytes& i) { storage::PutBE16(&i[4], unsigned(i.size()) + 100); }, CKR_FUNCTION_FAILED},
    {"LengthBelowHeader", [](Bytes& i) { storage::PutBE16(i.data() + 4, 3); }, CKR_FUNCTION_FAILED},
    {"RecordPastEnd", [](Bytes& i) { storage::PutBE16(i.data() + 7 + 3, 0xFFF0); }, CKR_GENERAL_ERROR},
    {"CountBeyondRecords", [](Bytes& i) { ++i[6]; }, CKR_GENERAL_ERROR},
    {"UnknownType", [](Bytes& i) { storage::PutBE16(i.data() + 7, 0x7777); }, CKR_GENERAL_ERROR},
    // Another file's image in this file, after a recovery found nothing to do.
    {"OtherFilesImage", [](Bytes& i) { ++i[3]; }, CKR_FUNCTION_FAILED},
    {"ThreeBytes", [](Bytes& i) { i.resize(3); }, CKR_FUNCTION_FAILED},
    {"Empty", [](Bytes& i) { i.clear(); }, CKR_FUNCTION_FAILED}};

TEST_P(CorruptImageTest, LoadAnswersItsCode)
{
    TokenKit kit{TokenKit::UserVerified()};
    Bytes image = DataImage(kit, "corrupt me");
    // The mutation runs before PutFile, so the card holds exactly the damaged bytes and nothing
    // repairs them on the way.
    GetParam().mutate(image);
    kit.PutFile(IObjectId::ScopePublic, kDataId, image);
    auto loaded = NewObject(IFileSystem::DataObject, kit.token.get());
    BaseObjectId id = kData;
    // CodeOf gives the code the InitializeObject call ended with. Intact must give CKR_OK, so any
    // thrown failure shows up as a different code.
    EXPECT_EQ(GetParam().expected,
              CodeOf([&] { kit.token->InitializeObject(loaded.get(), IFileSystem::DataObject, id, nullptr, true); }));
}
INSTANTIATE_TEST_SUITE_P(Images, CorruptImageTest, ::testing::ValuesIn(kImageCases), RowName());

// A key file as encoded, one byte changed when asked (the modulus TLV at 35, the exponent's at 41).
Bytes DsKeyFile(size_t at = 0, unsigned char value = 0)
{
    // After a clean load the test finds the label, the four-byte and three-byte byte strings and
    // the counter 0x00010009 on the key object.
    const storage::DsKeyFileContents c{Text("signing key"), {0x01, 0x02}, {0xAA, 0xBB, 0xCC, 0xDD}, {0x01, 0x00, 0x01},
                                       false, 0x00010009};
    // Encoded for file 0x8605, which is the only file the DS test puts in the DS scope.
    Bytes file = storage::EncodeDsKeyFile(0x8605, c);
    // at 0 leaves the file as encoded. file.at throws std::out_of_range for an offset past the
    // end, so a bad offset fails the row instead of writing outside the vector.
    if (at != 0) file.at(at) = value;
    return file;
}

struct DsCase { const char* name; Bytes file; CK_RV expected; };
class DsKeyFileTest : public ::testing::TestWithParam<DsCase> {};

TEST_P(DsKeyFileTest, LoadAnswersItsCode)
{
    TokenKit kit{TokenKit::UserVerified()};
    // Only the parameter's file is on the card, so the result depends on those bytes alone.
    kit.PutFile(IObjectId::ScopeDS, 0x8605, GetParam().file);
    auto key = NewObject(IFileSystem::PrivateKeyObject, kit.token.get(), CKK_RSA);
    // Loading this id must reach the file stored at 0x8605. Otherwise the Intact row could not
    // yield its label and modulus.
    BaseObjectId id(0x0005, IObjectId::ScopeDS, "kss5");
    const CK_RV rv =
        CodeOf([&] { kit.token->InitializeObject(key.get(), IFileSystem::PrivateKeyObject, id, nullptr, true); });
    EXPECT_EQ(GetParam().expected, rv);
    // A failed load leaves no attributes worth comparing, so only the code is checked.
    if (rv != CKR_OK) return;
    EXPECT_EQ((std::vector<Bytes>{Text("signing key"), {0xAA, 0xBB, 0xCC, 0xDD}, {0x01, 0x00, 0x01}, {CK_TRUE}}),
              (std::vector<Bytes>{ValueOf(*key, CKA_LABEL), ValueOf(*key, CKA_MODULUS),
                                  ValueOf(*key, CKA_PUBLIC_EXPONENT), ValueOf(*key, CKA_ALWAYS_AUTHENTICATE)}));
    // The counter encoded in the file must reach the object's version data, where update checks
    // read it.
    EXPECT_EQ(0x00010009u, dynamic_cast<const BaseObjectVersionData&>(*key->GetVersionData()).GetCacheCounter());
}

INSTANTIATE_TEST_SUITE_P(
    Files, DsKeyFileTest,
    ::testing::Values(DsCase{"Intact", DsKeyFile(), CKR_OK},
                      DsCase{"InnerTlvPastRecord", DsKeyFile(36, 0x20), CKR_GENERAL_ERROR},  // the modulus claims more
                      DsCase{"InnerLengthCut", DsKeyFile(42, 0x82), CKR_GENERAL_ERROR},  // the exponent's runs past
                      DsCase{"MoreRecordsThanFile", DsKeyFile(6, 9), CKR_GENERAL_ERROR},
                      DsCase{"LengthFieldTooSmall", Hex("00 86 86 05 00 06 00"), CKR_FUNCTION_FAILED}),
    RowName());

// Lays a backup out as the recovery reads it: a zeroed header of kBackupHeaderSize, filled by
// WriteBackupHeader, then the image appended. Flag 1 marks the backup complete, as
// RewriteThroughBackup does with its last header write.
Bytes Backup(unsigned char flag, unsigned short fid, const std::string& name, const Bytes& image)
{
    Bytes b(storage::kBackupHeaderSize, 0);
    // The name is cut to at most 16 characters before WriteBackupHeader sees it.
    storage::WriteBackupHeader(b.data(), fid, name.substr(0, std::min<size_t>(name.size(), 16)));
    if (name.size() > 16)  // a name that fills its place without a terminator
        std::copy(name.begin(), name.begin() + 17, b.begin() + 3);
    // The flag is written after the header, so it replaces whatever WriteBackupHeader put in byte
    // 0.
    b[0] = flag;
    b.insert(b.end(), image.begin(), image.end());
    return b;
}

// otherFilesImage: the backup holds another file's image; cutTo 0: the whole backup.
struct BackupCase { const char* name; bool backupPresent, otherFilesImage, replaced; unsigned char flag;
                    // cutTo of 30 stands in for a backup shorter than any image. replaced says
                    // whether the data file must end with the new image.
                    unsigned short fid; size_t cutTo; };
class RecoveryTest : public ::testing::TestWithParam<BackupCase> {};

TEST_P(RecoveryTest, TrustedBackupReplacesOthersGoAlone)
{
    const BackupCase& c = GetParam();
    TokenKit kit{TokenKit::UserVerified()};
    const Bytes oldImage = DataImage(kit, "old");
    // The new image carries a 40-byte value, so it always differs from the old one. With
    // otherFilesImage it is encoded for kDataId + 1 while the backup still names kDataId.
    const Bytes newImage = DataImage(kit, "new and longer", 40, c.otherFilesImage ? kDataId + 1 : kDataId);
    kit.PutFile(IObjectId::ScopePublic, kDataId, oldImage);
    Bytes backup = Backup(c.flag, c.fid, "", newImage);
    if (c.cutTo != 0) backup.resize(c.cutTo);
    if (c.backupPresent) kit.PutFile(IObjectId::ScopePublic, CnsLayout::kObjectBackupEF, backup);
    // Every row, including those with no backup or an untrusted one, must pass without throwing
    // and must end with no backup file.
    EXPECT_NO_THROW(kit.token->RecoverPublicObjectUpdating());
    EXPECT_FALSE(kit.FileExists(IObjectId::ScopePublic, CnsLayout::kObjectBackupEF));
    EXPECT_EQ(c.replaced ? newImage : oldImage, kit.FileContent(IObjectId::ScopePublic, kDataId));
}

// Only Completed meets every condition at once: flag 1, the right file, the whole backup and the
// file's own image. Every other row breaks exactly one of these, or has no backup at all.
const BackupCase kBackups[] = {
    {"NoBackup", false, false, false, 0, 0, 0}, {"NeverCompleted", true, false, false, 0, kDataId, 0},
    {"Completed", true, false, true, 1, kDataId, 0}, {"ShorterThanAnyImage", true, false, false, 1, kDataId, 30},
    {"NamesNoFile", true, false, false, 1, 0x0000, 0}, {"ImageOfAnotherFile", true, true, false, 1, kDataId, 0}};
INSTANTIATE_TEST_SUITE_P(Backups, RecoveryTest, ::testing::ValuesIn(kBackups), RowName());

TEST(Recovery, NameWithoutTerminatorIsBoundedAndNeverThrows)
{
    TokenKit kit{TokenKit::UserVerified()};
    const Bytes newImage = DataImage(kit, "new");
    // A 17-byte name leaves the name field without a terminator.
    kit.PutFile(IObjectId::ScopePublic, CnsLayout::kObjectBackupEF, Backup(1, kDataId, std::string(17, 'n'), newImage));
    EXPECT_NO_THROW(kit.token->RecoverPublicObjectUpdating());
    // The name field holds no terminator, yet the image still reaches kDataId.
    EXPECT_EQ(newImage, kit.FileContent(IObjectId::ScopePublic, kDataId));
}

TEST(Recovery, CardGoneDuringRecoveryThrowsNothing)
{
    TokenKit kit{TokenKit::UserVerified()};
    const Bytes oldImage = DataImage(kit, "old"), newImage = DataImage(kit, "new");
    kit.PutFile(IObjectId::ScopePublic, kDataId, oldImage);
    kit.PutFile(IObjectId::ScopePublic, CnsLayout::kObjectBackupEF, Backup(1, kDataId, "", newImage));
    // The card stops after 0, 1 and 2 writes in turn. After each cut a new token starts as a fresh
    // process would, so a partial recovery must leave something the next recovery can finish.
    for (unsigned writes : {0u, 1u, 2u}) {
        kit.card.stopAfterWrites(writes);
        EXPECT_NO_THROW(kit.token->RecoverPublicObjectUpdating()) << writes;
        // Faults are cleared before the token goes and the kit restarts, so the next token's own
        // start is not cut.
        kit.card.clearFaults(), kit.token.reset(), kit.Restart();
    }
    // With the card whole, the last recovery must bring in the new image and remove the backup.
    ASSERT_NO_THROW(kit.token->RecoverPublicObjectUpdating());
    EXPECT_EQ(newImage, kit.FileContent(IObjectId::ScopePublic, kDataId));
    EXPECT_FALSE(kit.FileExists(IObjectId::ScopePublic, CnsLayout::kObjectBackupEF));
}

// The writer's side of a large rewrite: the image saved in the backup, marked complete, the file made again.
void RewriteThroughBackup(TokenDouble& token, unsigned short fid, const Bytes& image)
{
    CnsCardAPI& api = token.Api();
    const CnsLayout::Path dir = CnsLayout::ScopeDir(IObjectId::ScopePublic);
    const FidInCNSPathDFFID object(dir, fid), backup(dir, CnsLayout::kObjectBackupEF);
    const CEFAccessCondition ac(CnsLayout::EFAccess(2));
    const unsigned short n = static_cast<unsigned short>(image.size());
    // The backup gets room for the header plus the image. The image size must fit 16 bits, as n is
    // cast to unsigned short.
    api.CreateBinary(backup, static_cast<unsigned short>(n + storage::kBackupHeaderSize), ac);
    unsigned char header[storage::kBackupHeaderSize];
    storage::WriteBackupHeader(header, fid, "");
    // WriteBackupHeader alone fills the header, so a cut up to here leaves a backup the recovery
    // must not trust.
    api.UpdateBinary(backup, 0, sizeof header, header, false);
    api.UpdateBinary(backup, storage::kBackupHeaderSize, n, image.data(), false);
    const unsigned char complete = 1;
    // Byte 0 is set to 1 only after the whole image is in the backup. From this write on, the
    // backup alone can rebuild the object.
    api.UpdateBinary(backup, 0, 1, &complete, false);
    // Between DeleteFile and the last UpdateBinary, the object file is missing or incomplete, and
    // only the complete backup holds the data.
    api.DeleteFile(object), api.CreateBinary(object, n, ac), api.UpdateBinary(object, 0, n, image.data(), false);
    // The backup goes last, so a cut anywhere before it still leaves the complete backup for
    // recovery.
    api.DeleteFile(backup);
}

// Loads the kBigId object and returns its label. Any load error propagates to the caller.
std::string LoadedLabel(TokenDouble& token)
{
    auto object = NewObject(IFileSystem::DataObject, &token);
    BaseObjectId id(kBigId, IObjectId::ScopePublic, "");
    token.InitializeObject(object.get(), IFileSystem::DataObject, id, nullptr, true);
    const Bytes label = ValueOf(*object, CKA_LABEL);
    return {label.begin(), label.end()};
}

TEST(InterruptedRewrite, EveryWriteCutIsRecoveredOnTheNextAccess)
{
    bool sawNew = false;
    unsigned cut = 1;
    // Each round takes a fresh kit and cuts the card after one more write than the last round. The
    // loop ends at the first round whose rewrite finished without throwing.
    for (;; ++cut) {
        ASSERT_LT(cut, 200u) << "the rewrite never completed";
        TokenKit kit{TokenKit::UserVerified()};
        SCOPED_TRACE("cut after write " + std::to_string(cut));
        // A 3100-byte value makes the rewrite large enough to go through the backup.
        const Bytes newImage = DataImage(kit, "the new one", 3100, kBigId);
        kit.PutFile(IObjectId::ScopePublic, kBigId, DataImage(kit, "old", 3100, kBigId));
        kit.card.stopAfterWrites(cut);
        const bool completed = CodeOf([&] { RewriteThroughBackup(*kit.token, kBigId, newImage); }) == CKR_OK;
        // The token is dropped first, then faults cleared, so the restarted token talks to a whole
        // card.
        kit.token.reset(), kit.card.clearFaults(), kit.Restart();  // the card comes back; a new process reaches it
        std::string label;
        ASSERT_NO_THROW(label = LoadedLabel(*kit.token));
        // Even before any recovery, a plain load must see one of the two images and never fail.
        EXPECT_TRUE(label == "old" || label == "the new one");
        // The next update starts by finishing what was left.
        ASSERT_NO_THROW(kit.token->RecoverPublicObjectUpdating());
        // After the recovery step no backup may remain, whatever write was cut.
        EXPECT_FALSE(kit.FileExists(IObjectId::ScopePublic, CnsLayout::kObjectBackupEF));
        const std::string after = LoadedLabel(*kit.token);
        // Once the new image was complete somewhere, it is never lost again.
        EXPECT_TRUE(!sawNew || after == "the new one") << after;
        // sawNew latches once a round ends with the new label. Every later round, cut after more
        // writes, must then end new too.
        sawNew = sawNew || after == "the new one";
        // completed means no write was cut, so the new image must be in place without any
        // recovery.
        if (completed) {
            EXPECT_EQ("the new one", after);
            break;
        }
    }
    EXPECT_GT(cut, 6u);  // create, header, image, mark, delete, create, image, delete
}

using namespace std::chrono_literals;

// IPC_STAT succeeds only while the segment id names a live segment, so a removed segment reads as
// false.
bool SegmentExists(int id) { struct shmid_ds ds; return shmctl(id, IPC_STAT, &ds) == 0; }

// A second process finds the area set up, not zeroed again, under a lock that holds across processes.
TEST(SharedArea, TwoProcessesShareOneSegmentSetUpOnce)
{
    // A unique reader name keeps parallel or repeated runs from meeting the same segment.
    const std::string reader = UniqueName("TokKit fork");
    int id = -1;
    {
        CFSSharedMemory parent(reader, storage::kSharedAreaTag);
        ASSERT_NE(nullptr, parent.Area());
        id = parent.SegmentId();
        EXPECT_EQ(storage::kSharedAreaVersion, parent.Area()->m_version);
        // These values are set for the child to find. Seeing them proves the child attached to the
        // same segment and did not zero it again.
        parent.Area()->m_cacheCounter = 0x00090009, parent.Area()->m_cacheCounterValid = 1;
        // The child returns 2 when it finds the area unnamed, of another version or without the
        // parent's counter.
        EXPECT_EQ(0, InChildWithin(10s, [&reader] {
                      CFSSharedMemory child(reader, storage::kSharedAreaTag);
                      CFSTokenSharedMemory* area = child.Area();
                      if (!child.IsNamed() || area->m_version != storage::kSharedAreaVersion ||
                          area->m_cacheCounterValid != 1 || area->m_cacheCounter != 0x00090009)
                          return 2;
                      // The child writes under CLocker, the cross-process lock the area's users
                      // share.
                      CLocker hold(child);
                      area->m_pinFreshness = 0x33, area->m_pinFreshnessValid = 1;
                      return 0;
                  }));
        // After the child exits, the parent reads the child's writes through its own mapping, and
        // the segment still exists while the parent holds it.
        EXPECT_EQ(Fields(1, 0x33, true),
                  Fields(parent.Area()->m_pinFreshnessValid, parent.Area()->m_pinFreshness, SegmentExists(id)));
    }
    // Once the parent's CFSSharedMemory is gone, the segment must be removed too.
    EXPECT_FALSE(SegmentExists(id));
    CFSSharedMemory again(reader, storage::kSharedAreaTag);
    // A segment made again under the same name starts with the counter marked not valid.
    EXPECT_EQ(0, again.Area()->m_cacheCounterValid);
}

constexpr unsigned short kWatched = 0x0670;

// Uses a kit whose card lives in an image file under /tmp. StartChild forks; the child opens that
// image on a card of its own and runs the body on a second token. The child exits with the body's
// code, or 2 when anything throws; _exit skips gtest and static teardown in the child.
class TwoProcessTest : public ::testing::Test {
protected:
    void TearDown() override { std::remove(image.c_str()); }
    pid_t StartChild(const std::function<int(TokenDouble&)>& body)
    {
        // The parent gets the child's pid back at once and must wait for it itself.
        const pid_t pid = fork();
        if (pid != 0) return pid;
        int code = 2;
        try {
            // Let go of the parent's image descriptor, so a lock the parent gives up by closing is given up.
            kit.card.detachImage();
            CardSim::Card card;
            card.useImage(image);
            TokenKit::Other other = kit.SecondToken(&card);
            code = body(*other);
        } catch (...) {
        }
        _exit(code);
    }
    // Declared before kit, so the path exists when kit is built from it, as members start in
    // declaration order.
    std::string image = "/tmp/" + UniqueName("tokstore-card-");
    TokenKit kit{TokenKit::UserVerified(image)};
};

// Rewritten by another process (other ways: CounterFollow.WhatTheOtherUserWritesIsSeenAtTheNextTransaction).
TEST_F(TwoProcessTest, ObjectChangedElsewhereBecomesInvalid)
{
    unsigned long counter = 0;
    // The watched image is made with the card's current counter, so the first check finds it
    // current.
    kit.token->ReadCacheCounter(counter, true);
    kit.PutFile(IObjectId::ScopePublic, kWatched,
                ImageOf(*kit.token, *LabelledObject(*kit.token, "watched", 0, counter), kWatched));
    auto watched = NewObject(IFileSystem::DataObject, kit.token.get());
    BaseObjectId id(kWatched, IObjectId::ScopePublic, "");
    kit.token->InitializeObject(watched.get(), IFileSystem::DataObject, id, nullptr, false);
    // This check does the actual read that the label assertion relies on.
    kit.token->CheckAndUpdateObjectFromToken(watched.get(), false);
    ASSERT_EQ(Text("watched"), ValueOf(*watched, CKA_LABEL));
    const auto rewrite = [](TokenDouble& t) {
        unsigned long counter = 0;
        // The child advances the card's counter before rewriting, which is how the parent learns
        // the object changed.
        t.ReadCacheCounter(counter, false), t.IncrementCacheCounter(counter), t.WriteCacheCounter(counter);
        const Bytes changed = ImageOf(t, *LabelledObject(t, "changed", 0, counter), kWatched);
        const FidInCNSPathDFFID file(CnsLayout::ScopeDir(2), kWatched);
        const auto n = static_cast<unsigned short>(changed.size());
        t.Api().DeleteFile(file), t.Api().CreateBinary(file, n, CEFAccessCondition(CnsLayout::EFAccess(2)));
        t.Api().UpdateBinary(file, 0, n, changed.data(), false);
        return 0;
    };
    ASSERT_EQ(0, ExitStatusWithin(StartChild(rewrite), 60s));
    // The moved counter makes the parent's copy due for an update.
    EXPECT_TRUE(kit.token->ShouldObjectBeUpdatedFromToken(watched.get()));
    // The file now holds another image, so the check makes the parent's object invalid instead of
    // loading it again.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID,
              CodeOf([&] { kit.token->CheckAndUpdateObjectFromToken(watched.get(), false); }));
    EXPECT_FALSE(watched->IsValid());
}

// Each reservation and its file made under one lock, as the card transaction keeps the processes apart.
TEST_F(TwoProcessTest, ReservationsOfBothProcessesNeverMeet)
{
    const std::string lockPath = "/tmp/" + UniqueName("tokstore-lock-");
    const std::string idsPath = "/tmp/" + UniqueName("tokstore-ids-");
    // Each of 12 rounds holds an exclusive flock while it reserves an id, creates the id's 16-byte
    // file and appends the id. The lock goes after that, and the 1 ms sleep lets the other process
    // in. It returns 3 when the lock file won't open and 4 when a reservation is refused.
    auto reserveSome = [&](TokenDouble& t) {
        const int lock = open(lockPath.c_str(), O_CREAT | O_RDWR, 0600);
        int rc = lock < 0 ? 3 : 0;
        for (int i = 0; i < 12 && rc == 0; ++i) {
            flock(lock, LOCK_EX);
            unsigned long counter = 0;
            IObjectId* id = t.Admin(IFileSystem::DataObject)
                                .BeginCreateNoLocks(IObjectId::ScopePublic, nullptr, nullptr, false, 0, counter, false);
            if (id == nullptr) {
                rc = 4;
            } else {
                const unsigned short value = static_cast<BaseObjectId*>(id)->GetId();
                t.Api().CreateBinary(FidInCNSPathDFFID(CnsLayout::ScopeDir(2), value), 16,
                                     CEFAccessCondition(CnsLayout::EFAccess(2)));
                // The stream opens in append mode, flushes at endl and closes at the end of the
                // statement, so each id lands on its own line between the two processes' writes.
                std::ofstream(idsPath, std::ios::app) << value << std::endl;
            }
            flock(lock, LOCK_UN);
            usleep(1000);
        }
        close(lock);
        return rc;
    };
    const pid_t pid = StartChild(reserveSome);
    // The parent runs the same lambda on its own token while the child runs.
    EXPECT_EQ(0, reserveSome(*kit.token));
    EXPECT_EQ(0, ExitStatusWithin(pid, 60s));
    std::set<unsigned> ids;
    unsigned count = 0, value = 0;
    for (std::ifstream in(idsPath); in >> value; ++count)
        EXPECT_TRUE(ids.insert(value).second) << "id 0x" << std::hex << value << " handed out twice";
    // 12 ids from each process, so a lost or refused round shows up as a short count.
    EXPECT_EQ(24u, count);
    std::remove(lockPath.c_str()), std::remove(idsPath.c_str());
}

}  // namespace
}  // namespace TestSupport
