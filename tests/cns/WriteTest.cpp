// Objects of each kind written, changed, grown and deleted; a write refused or cut at each step loses nothing.
#include "CnsObjects.h"
#include "WriteKit.h"

#include <algorithm>
#include <map>
#include <set>

#include "cryptoki/handles/SuperCollection.h"
#include "objects/ObjectAccess.h"
#include "tests/support/Fields.h"
#include "tests/support/Hex.h"
#include "tests/support/RowName.h"
#include "tests/support/TimeLimit.h"
#include "token/storage/ContainerMap.h"
#include "token/MapFile.h"
#include "token/storage/IdAllocation.h"
#include "token/storage/ObjectImage.h"

namespace CnsTest {
namespace {

using CardSim::CardState;
using TestSupport::Fields;
using FS = IFileSystem;
using Type = FS::ObjectType_t;
using Scope = IObjectId::ObjectScope_t;
// Scope shorthands. Protected objects have a directory of their own, which ScopeDir and FileExists
// address below.
constexpr Scope kPublic = IObjectId::ScopePublic, kPrivate = IObjectId::ScopePrivate;
constexpr Scope kProtected = IObjectId::ScopeVeltra;

// Map images are whole multiples of this size; Containers and the map checks step through them in
// these units.
constexpr size_t kRecord = 90;  // one container of the map object

// How many objects a reader finds whose attribute is one of the values.
size_t CountWith(TokenDouble& reader, Type type, Scope scope, CK_ATTRIBUTE_TYPE attr, const std::vector<Bytes>& values)
{
    // Counts every object once for each equal entry in values. Callers pass distinct values, so
    // the result is the number of objects holding one of them.
    size_t n = 0;
    for (const auto& object : Load(reader, type, scope))
        n += std::count(values.begin(), values.end(), ValueOf(*object, attr));
    return n;
}

// The backup file is used (and removed) only above the atomic limit: a small change is written in place.
TEST(WriteChange, LargeChangeGoesThroughTheBackupFileAndRemovesIt)
{
    // 40 bytes is written in place: no backup is created or removed. 3100 bytes is large enough
    // that each relabel creates the backup once and removes it once.
    for (const auto& row : {std::pair<size_t, unsigned>{40, 0}, {3100, 1}}) {
        WriteKit w;
        std::unique_ptr<CPKCSObject> object;
        ASSERT_EQ(CKR_OK, w.Create(DataTemplate("before", row.first), object));
        // The second token exists before the relabels, so its later loads must follow the card's
        // changes and not an image it read earlier.
        auto other = w.Next();
        // One relabel lengthens the label and the next shortens it, and each is checked on its
        // own.
        for (const std::string label : {"relabelled, and longer", "again"}) {
            SCOPED_TRACE(std::to_string(row.first) + " bytes, " + label);
            w.card.resetCounters();
            ASSERT_EQ(CKR_OK, Relabel(*object, label));
            const CardSim::FileCounters backup = w.card.fileCounters(CnsLayout::kObjectBackupEF);
            // Create and remove counts both equal row.second: the backup is either never touched
            // or made once and removed once, never left on the card.
            EXPECT_EQ(Fields(row.second, row.second), Fields(backup.create, backup.remove));
            auto found = Load(*other.token, FS::DataObject, kPublic);
            ASSERT_EQ(1u, found.size());
            EXPECT_EQ(label, TextOf(*found[0], CKA_LABEL));
            // The value keeps its original length and its 0x3C fill through a change of label
            // only.
            EXPECT_EQ(Bytes(row.first, 0x3C), ValueOf(*found[0], CKA_VALUE));
        }
    }
}

// A journalled rewrite cut at each write: a process that read the directory before finds the object old or new.
TEST(WriteChange, JournalAnotherProcessLeftIsFinishedOnTheNextAccess)
{
    bool finished = false;
    // k is the number of writes the card allows before it stops. The loop ends at the first k that
    // lets the change complete, trying at most eleven.
    for (unsigned k = 1; k < 12 && !finished; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        WriteKit w;
        std::unique_ptr<CPKCSObject> object;
        // 2500 bytes of 0x11, to be changed to 2500 bytes of 0x22 below.
        ASSERT_EQ(CKR_OK, w.Create(DataTemplate("journalled", 2500, 0x11), object));
        // This token reads the directory before the cut. Its next load therefore meets whatever
        // the cut rewrite left behind.
        auto other = w.Next();
        ASSERT_EQ(1u, Load(*other.token, FS::DataObject, kPublic).size());
        // Put into the collection because CObjectHold::ForUpdate works on a handle.
        const CK_OBJECT_HANDLE handle = w.token->ObjectCollection().AddHandleElementNoLock(std::move(object));
        w.card.stopAfterWrites(k);
        finished = CodeOf([&] {  // taken for update first, as C_SetAttributeValue takes it
            CObjectHold held = CObjectHold::ForUpdate(handle);
            // A failed set is turned into a throw so that the lambda's outcome shows in CodeOf's
            // result.
            if (SetAttr(*held, CKA_VALUE, Bytes(2500, 0x22)) != CKR_OK) throw ckeDeviceError();
        }) == CKR_OK;
        // Faults are cleared before the other token reads, so its access can run the journal to
        // the end.
        w.card.clearFaults();
        const Objects found = Load(*other.token, FS::DataObject, kPublic);
        ASSERT_EQ(1u, found.size());
        const Bytes value = ValueOf(*found[0], CKA_VALUE);
        // Either the old value or the new, never a mix or a lost object.
        EXPECT_TRUE(value == Bytes(2500, 0x11) || value == Bytes(2500, 0x22));
    }
    // At least one k let the change finish, so the cut points covered the whole rewrite.
    EXPECT_TRUE(finished);
    // An image read at login gives way to what another process wrote since.
    WriteKit w;
    std::unique_ptr<CPKCSObject> made;
    Template t;
    // A private data object, read into the writer's images when the images kept at login are
    // taken.
    t.ULong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "before").Bool(CKA_PRIVATE, true);
    ASSERT_EQ(CKR_OK, w.Create(std::move(t), made));
    // Makes the writer keep the images it read at login. The other token's relabel below must
    // still override them.
    ASSERT_EQ(CKR_OK, InTransaction(*w.token, [&] { w.token->KeepImagesAtLogin(); }));
    auto other = w.Next();
    Objects theirs = Load(*other, FS::DataObject, kPrivate);
    ASSERT_EQ(1u, theirs.size());
    // Taken for update as C_SetAttributeValue takes it: the counter moves first.
    ASSERT_EQ(CKR_OK, InTransaction(*other, [&] { other->CheckAndUpdateObjectFromToken(theirs[0].get(), true); }));
    ASSERT_EQ(CKR_OK, Relabel(*theirs[0], "after"));
    // The writer, still holding its login images, must find the other token's label exactly once.
    EXPECT_EQ(1u, CountWith(*w.token, FS::DataObject, kPrivate, CKA_LABEL, {TestSupport::Text("after")}));
}

// One attribute change. before and after are the lengths of values filled with 'b' and with 'a';
// protect puts the object in the protected scope.
struct ChangeRow { const char* name; Way way; CK_ATTRIBUTE_TYPE attr; size_t before, after; bool protect; };

// The object of a row, its attribute at the first length (a pair's public half: `partner`).
std::unique_ptr<CPKCSObject> MakeFor(WriteKit& w, const ChangeRow& row, std::unique_ptr<CPKCSObject>& partner)
{
    Objects made;
    EXPECT_EQ(CKR_OK, Make(w, row.way, made, {"grown", "", row.protect}));
    if (made.empty()) return nullptr;
    // For a pair, made[0] is kept as the partner so that it lives through the change. The object
    // changed is made.back().
    if (made.size() > 1) partner = std::move(made[0]);
    std::unique_ptr<CPKCSObject> object = std::move(made.back());
    // Gives the attribute before bytes of 'b', so the later counts can tell the old value from the
    // new 'a' fill.
    EXPECT_EQ(CKR_OK, SetAttr(*object, row.attr, Bytes(row.before, 'b')));
    return object;
}

// The protected check comes first, so a protected object is never reported as public or private
// here.
auto ScopeOf(const CPKCSObject& o) { return o.IsVeltraProtected() ? kProtected : o.IsPublic() ? kPublic : kPrivate; }

// Changes of one attribute: six outgrow their card file, two go through the backup, the last through the journal.
const ChangeRow kChanges[] = {
    {"DataLabel5To200", Way::Data, CKA_LABEL, 5, 200, false},
    {"DataValue100To2990", Way::Data, CKA_VALUE, 100, 2990, false},
    {"DataValue2990To3500", Way::Data, CKA_VALUE, 2990, 3500, false},
    {"CertificateLabel8To120", Way::Certificate, CKA_LABEL, 8, 120, false},
    {"PrivateKeyLabel1To120", Way::GeneratedPair, CKA_LABEL, 1, 120, false},
    {"SecretKeyLabel4To200", Way::Des3, CKA_LABEL, 4, 200, false},
    {"CardPulledAfterEachWriteOfALargeChangeLosesNothing", Way::LargeData, CKA_LABEL, 4, 16, false},
    {"RecoveryFinishesInTheProtectedDirectory", Way::LargeData, CKA_LABEL, 4, 16, true},
    {"SecretKeyRewrittenInPlaceThroughTheJournal", Way::Des3, CKA_LABEL, 2500, 2500, false},
};

class WriteCut : public ::testing::TestWithParam<ChangeRow> {};

// Pulled after each write: the object old or new, the others as they were, files in place, no backup left.
TEST_P(WriteCut, CardPulledAfterEachWriteLosesNothing)
{
    const ChangeRow& row = GetParam();
    unsigned completedAt = 0;
    // Each k starts from a new card in the same state. The loop ends at the first k whose change
    // succeeds, or at 79.
    for (unsigned k = 1; k < 80 && completedAt == 0; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        WriteKit w;
        std::unique_ptr<CPKCSObject> bystander, partner;
        // Made before the object under test. It must come through every cut unchanged.
        ASSERT_EQ(CKR_OK, w.Create(DataTemplate("bystander", 64, 0x5A), bystander));
        std::unique_ptr<CPKCSObject> object = MakeFor(w, row, partner);
        ASSERT_TRUE(object);
        const Type type = object->TokenType();
        const auto scope = ScopeOf(*object);
        const unsigned short fid = IdOf(*object);
        // The attribute that is not changed is read before the cut. After recovery exactly one
        // object must still hold it.
        const CK_ATTRIBUTE_TYPE other = row.attr == CKA_VALUE ? CKA_LABEL : CKA_VALUE;
        const Bytes untouched = ValueOf(*object, other);
        const std::vector<uint16_t> publicBefore = PublicFiles(w.card);
        w.card.stopAfterWrites(k);
        // The card answers only k writes of the change, then stops.
        const CK_RV rv = SetAttr(*object, row.attr, Bytes(row.after, 'a'));
        w.card.clearFaults();
        // Stays zero while the change fails, which keeps the loop going.
        completedAt = rv == CKR_OK ? k : 0;
        const unsigned short inPublic = IdOf(*bystander);
        // Every object and the writer's token go, so only the card state passes to the next
        // process.
        object.reset(), partner.reset(), bystander.reset(), w.token.reset();
        auto next = w.Next();
        // No recovery called: the next process's first PIN-less access to the directory (a search's) finishes the cut.
        EXPECT_EQ(CKR_OK, InTransaction(*next, [&] {
            // Reads four bytes of the bystander's public file with no PIN. This plain access is
            // what must finish the cut.
            std::unique_ptr<IFID> file(next->GetGeneralFID(false, inPublic, nullptr));
            unsigned char head[4];
            unsigned short n = sizeof head;
            next->CardAPI()->ReadBinary(*file, 0, &n, head);
        }, false));
        // Exactly one object of this type and scope holds either the before or the after value:
        // nothing lost, nothing doubled.
        EXPECT_EQ(1u, CountWith(*next.token, type, scope, row.attr, {Bytes(row.before, 'b'), Bytes(row.after, 'a')}));
        EXPECT_EQ(1u, CountWith(*next.token, type, scope, other, {untouched}));
        // A secret key's value crosses the link only enciphered, its completion included, and leaves no copy.
        std::vector<Bytes> seen;
        // Every command, every reply and, for a completed change, the journal file are gathered.
        // The first eight bytes of the untouched value must occur in none of them.
        for (const auto& c : w.card.commandLog()) seen.insert(seen.end(), {c.raw, c.reply});
        for (const auto& f : w.card.state().find(CnsLayout::ScopeDir(scope))->children)
            if (rv == CKR_OK && f->fid == CnsLayout::kUpdateJournalEF) seen.push_back(f->content);
        for (const Bytes& b : seen)
            EXPECT_TRUE(type != FS::SecretKeyObject ||
                        std::search(b.begin(), b.end(), untouched.begin(), untouched.begin() + 8) == b.end());
        // The bystander, 64 bytes of 0x5A, is still found exactly once.
        EXPECT_EQ(1u, CountWith(*next.token, FS::DataObject, kPublic, CKA_VALUE, {Bytes(64, 0x5A)}));
        const CardSim::FileCounters backup = w.card.fileCounters(CnsLayout::kObjectBackupEF);
        EXPECT_EQ(backup.create, backup.remove) << "a backup file stayed behind";
        // Only protected rows check that the file stayed in the protected directory and that the
        // public file list is unchanged.
        EXPECT_TRUE(!row.protect || (w.FileExists(kProtected, fid) && publicBefore == PublicFiles(w.card)))
            << "the protected object left its directory";
    }
    // It also fails if no k below 80 let the change complete, since completedAt then stays zero.
    EXPECT_GT(completedAt, 3u) << "the change took fewer writes than a rewrite through the backup";
}

INSTANTIATE_TEST_SUITE_P(Changes, WriteCut, ::testing::ValuesIn(kChanges), TestSupport::RowName());

// A refused growth leaves the object as it was and its handle working.
TEST(WriteGrowth, RefusedGrowthLeavesTheObjectAndItsHandle)
{
    // Each fault returns a status word to the command with that instruction byte: file creation
    // (0xE0) or update (0xD6).
    const struct { const char* what; uint16_t sw; int ins; } faults[] = {{"file creation", 0x6A84, 0xE0},
                                                                          {"update", 0x6581, 0xD6}};
    // Three rows of kChanges: the data label, the data value growing from 2990 to 3500 bytes, and
    // the private half's label of a generated pair.
    for (const ChangeRow& row : {kChanges[0], kChanges[2], kChanges[4]})
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::string(row.name) + ", " + fault.what);
            WriteKit w;
            std::unique_ptr<CPKCSObject> partner, object = MakeFor(w, row, partner);
            ASSERT_TRUE(object);
            const Bytes newValue(row.after, 'a');
            w.card.injectFault(CardSim::Fault::statusWord(fault.sw, fault.ins));
            EXPECT_NE(CKR_OK, SetAttr(*object, row.attr, newValue));
            w.card.clearFaults();
            EXPECT_TRUE(object->IsValid());
            // Rereads the object from the card, so the before value checked next is the card's and
            // not one kept in memory.
            const auto readAgain = [&] { w.token->CheckAndUpdateObjectFromToken(object.get(), false); };
            EXPECT_EQ(CKR_OK, InTransaction(*w.token, readAgain));
            EXPECT_EQ(Bytes(row.before, 'b'), ValueOf(*object, row.attr));
            // With the fault cleared, the same change through the same handle succeeds, and a
            // fresh token finds the new value once.
            EXPECT_EQ(CKR_OK, SetAttr(*object, row.attr, newValue));
            auto next = w.Next();
            EXPECT_EQ(1u, CountWith(*next.token, object->TokenType(), ScopeOf(*object), row.attr, {newValue}));
        }
    // A key read again lays out the image its file holds, so a change knows if it fits.
    WriteKit w;
    Pair p;
    ASSERT_EQ(CKR_OK, w.Generate({"first", "first"}, p));
    // Size of a key's card file, found from its object id and read through the card API inside a
    // transaction.
    const auto fileSize = [&](const IPKCSObject& key) {
        const BaseObjectId& id = dynamic_cast<const BaseObjectId&>(*key.TokenId());
        std::unique_ptr<IFID> file(w.token->GetFIDFromObjectId(id, id.GetId(), false));
        unsigned long size = 0;
        EXPECT_EQ(CKR_OK, InTransaction(*w.token, [&] { size = w.token->CardAPI()->GetFileSize(*file); }));
        return size;
    };
    for (CPKCSObject* key : {p.pub.get(), p.priv.get()}) {
        // The file holds exactly the computed image plus kImageOverhead. This holds after
        // generation and again after the key is read back.
        EXPECT_EQ(fileSize(*key), w.token->CalcWEFObjectSize(key) + storage::kImageOverhead);
        EXPECT_EQ(CKR_OK, InTransaction(*w.token, [&] {
            w.token->InitializeObjectNoTokenVersionChange(key, key->TokenType(), *key->TokenId(), nullptr);
        }));
        EXPECT_EQ(fileSize(*key), w.token->CalcWEFObjectSize(key) + storage::kImageOverhead);
        // A 100-byte label between two one-byte ones: the label grows and then shrinks again, each
        // change read back.
        for (const std::string& label : std::vector<std::string>{"x", std::string(100, 'y'), "z"}) {
            EXPECT_EQ(CKR_OK, Relabel(*key, label)) << label.size();
            EXPECT_EQ(label, TextOf(*key, CKA_LABEL));
        }
    }
    // A fifth pair, past the map's first room, cut at each write: the map and the four whole, the fifth taken again.
    unsigned k = 1;
    for (; k < 80; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        WriteKit w;
        // Four pairs share one map. The first pair's creation supplies the handle the other three
        // reuse.
        std::vector<Pair> pairs(4);
        CK_OBJECT_HANDLE map = 0;
        for (int i = 0; i < 4; ++i) {
            const std::string name = "pair-" + std::to_string(i + 1);
            ASSERT_EQ(CKR_OK, w.Generate({name, name}, pairs[i], map));
            ASSERT_NE(0u, map = map != 0 ? map : MapHandle(*w.token));
        }
        const Bytes before = MapOnCard(*w.token);
        // Four records of kRecord bytes: 4 × 90 = 360.
        ASSERT_EQ(4 * kRecord, before.size());
        Pair fifth;
        w.card.stopAfterWrites(k);
        // The fifth pair needs a fifth map record. The card stops after k writes.
        const CK_RV rv = w.Generate({"pair-5", "pair-5"}, fifth, map);
        w.card.clearFaults();
        // Every object is dropped before Restart, so the restarted token starts from the card
        // alone.
        pairs.clear(), fifth = Pair();
        w.Restart();
        EXPECT_EQ(CKR_OK, Recover(*w.token));
        const Bytes after = MapOnCard(*w.token);
        // 360 or 450 bytes: four or five whole records, never part of one.
        ASSERT_TRUE(after.size() == 4 * kRecord || after.size() == 5 * kRecord) << after.size();
        // The first four records are byte for byte what they were.
        EXPECT_EQ(before, Bytes(after.begin(), after.begin() + before.size()));
        // Each earlier pair is still found once in the private half and once in the public half.
        for (const Bytes& id : {TestSupport::Text("pair-1"), TestSupport::Text("pair-2"), TestSupport::Text("pair-3"),
                                TestSupport::Text("pair-4")})
            EXPECT_EQ(Fields(1, 1), Fields(CountWith(*w.token, FS::PrivateKeyObject, kPrivate, CKA_ID, {id}),
                                           CountWith(*w.token, FS::PublicKeyObject, kPublic, CKA_ID, {id})));
        const CardSim::FileCounters backup = w.card.fileCounters(CnsLayout::kObjectBackupEF);
        EXPECT_EQ(backup.create, backup.remove) << "a backup file stayed behind";
        // Once the map has grown, the pair's own leftovers are its recovery's.
        if (rv == CKR_OK || after.size() != 4 * kRecord) break;
        EXPECT_EQ(CKR_OK, w.Generate({"pair-5", "pair-5"}, fifth, MapHandle(*w.token)));
        EXPECT_EQ(5 * kRecord, MapOnCard(*w.token).size());
    }
    // k is the write at which the loop stopped: past 3, and below the 80 that would mean it never
    // stopped.
    EXPECT_TRUE(k > 3 && k < 80) << "the map grew at write " << k << ", before a rewrite through the backup could";
}

TEST(WriteChange, FullCardRefusesCreationAndLeavesTheSegmentFree)
{
    WriteKit w;
    // The injected status on file creation (0xE0) is reported as CKR_DEVICE_MEMORY, as the next
    // line checks.
    w.card.injectFault(CardSim::Fault::statusWord(0x6502, 0xE0));
    std::unique_ptr<CPKCSObject> object;
    EXPECT_EQ(CKR_DEVICE_MEMORY, w.Create(DataTemplate("no room", 40), object));
    EXPECT_EQ(nullptr, object);
    // Another thread gets the reader segment at once; with room the template is taken.
    ISharedMemory& segment = w.slot.SharedMemory();
    // If locking and unlocking the reader segment does not return within five seconds, the refused
    // create kept the segment.
    EXPECT_TRUE(TestSupport::FinishesWithin(std::chrono::seconds(5), [&] { segment.LockSM(), segment.UnlockSM(); }));
    auto other = w.Next();
    // Nothing of the refused object reached the card.
    EXPECT_EQ(CKR_OK, CodeOf([&] { EXPECT_TRUE(Load(*other.token, FS::DataObject, kPublic).empty()); }));
    EXPECT_EQ(CKR_OK, w.Create(DataTemplate("room", 40), object));
    EXPECT_EQ(1u, Load(*other.token, FS::DataObject, kPublic).size());
    // A full card refuses a pair before any write, then takes it; a full map gives it an index id, the map unchanged.
    for (bool fullMap : {true, false}) {
        SCOPED_TRACE(fullMap ? "map" : "memory");
        WriteKit full;
        Pair first, refused;
        ASSERT_EQ(CKR_OK, full.Generate({"first", "first"}, first));
        const CK_OBJECT_HANDLE map = MapHandle(*full.token);
        ASSERT_NE(0u, map);
        if (fullMap) {  // thirty containers, each named and holding a key
            // Taken by handle with a reference and released after its value is replaced. The
            // thirty containers are built in a separate CMapFile from the map's current value.
            CPKCSObject* mapObject = static_cast<CPKCSObject*>(CSuperCollection::GetObjectByHandleWithRef(map));
            const Bytes records = ValueOf(*mapObject, CKA_VALUE);
            storage::CMapFile filled;
            filled.SetData(records.data(), static_cast<std::uint32_t>(records.size()));
            // Inserts containers named c1, c2 and so on until thirty are valid, however many the
            // map held already.
            for (int i = 1; filled.GetNumOfValidEntries() < 30; ++i) {
                const std::string name = "c" + std::to_string(i);
                CK_ATTRIBUTE n{CKA_ID, const_cast<char*>(name.data()), static_cast<CK_ULONG>(name.size())};
                filled.InsertPrivateKey(&n, true, 1024, 0, false);
            }
            std::uint32_t size = filled.GetSizeInBytes();
            Bytes image(size);
            // size carries the buffer's length in and the image's length out.
            filled.GetData(image.data(), &size);
            EXPECT_EQ(CKR_OK, SetAttr(*mapObject, CKA_VALUE, image));
            CSuperCollection::ReleaseObject(mapObject);
            const Bytes before = MapOnCard(*full.token);
            ASSERT_EQ(CKR_OK, full.Generate({"refused", "refused"}, refused, map));
            // The new private key's id has a low byte of at least kReservedForMapFileObjects, an
            // id of its own outside the map, and the map stays byte for byte as before.
            EXPECT_LE(storage::kReservedForMapFileObjects, IdOf(*refused.priv) & 0xFFu);
            EXPECT_EQ(before, MapOnCard(*full.token));
            continue;
        }
        size_t total = 0;
        // Total memory is set to 1000 bytes above what is in use; the real total is saved to be
        // restored below.
        full.card.withState([&](CardState& s) { total = s.totalMemory, s.totalMemory = s.usedMemory() + 1000; });
        // The log is cleared so the counts below see only the refused call.
        full.card.clearCommandLog();
        EXPECT_EQ(CKR_DEVICE_MEMORY, full.Generate({"refused", "refused"}, refused, map));
        for (int ins : {0xE0, 0xD6, 0xE4, 0x46, 0xDB, 0xDA})  // file creation, update, deletion, keys
            EXPECT_EQ(0u, full.Count(static_cast<uint8_t>(ins))) << ins;
        full.card.withState([&](CardState& s) { s.totalMemory = total; });
        // With the total restored, the same pair is taken.
        EXPECT_EQ(CKR_OK, full.Generate({"refused", "refused"}, refused, map));
    }
}

TEST(WriteChange, ChangeBeyondTheBackupLimitIsRefused)
{
    WriteKit w;
    std::unique_ptr<CPKCSObject> object;
    ASSERT_EQ(CKR_OK, w.Create(DataTemplate("big", 40), object));
    w.card.resetCounters();
    // A 65520-byte value is refused as CKR_DEVICE_MEMORY before any backup file is created.
    EXPECT_EQ(CKR_DEVICE_MEMORY, SetAttr(*object, CKA_VALUE, Bytes(65520, 0x11)));
    EXPECT_EQ(0u, w.card.fileCounters(CnsLayout::kObjectBackupEF).create);
    // A new object's image too large for a file: no file is made.
    auto data = TestSupport::LabelledObject(*w.token, "", 65530, 0, 'x');
    const BaseObjectId id(0x0650, kPublic, "");
    // The image is written directly under id 0x0650, outside Create. The write must fail.
    EXPECT_NE(CKR_OK, InTransaction(*w.token, [&] { WriteObject(*w.token, *data, CKO_DATA, id, 0); }, false));
    const CnsLayout::Path path = TokenKit::ObjectPath(2, 0x0650);
    // The file at that path neither exists nor was ever created.
    EXPECT_EQ(Fields(true, 0), Fields(w.card.state().find(path) == nullptr, w.card.fileCounters(path).create));
}

struct PairCase { const char* name; CK_ULONG bits; CK_RV expected; };
class WriteKeyPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(WriteKeyPair, IsGeneratedOnTheCard)
{
    const PairCase c = GetParam();
    WriteKit w;
    Pair p;
    // Label "pair", id "pair id", and the bit size under test.
    ASSERT_EQ(c.expected, w.Generate({"pair", "pair id", c.bits}, p));
    if (c.expected != CKR_OK) return;
    const Bytes modulus = ValueOf(*p.pub, CKA_MODULUS);
    // A 1024-bit pair has a 128-byte modulus and a 2048-bit pair a 256-byte one, each with its top
    // bit set.
    ASSERT_EQ(c.bits / 8, modulus.size());
    EXPECT_NE(0, modulus[0] & 0x80);
    EXPECT_EQ(modulus, ValueOf(*p.priv, CKA_MODULUS));
    auto other = w.Next();
    auto pubs = Load(*other.token, FS::PublicKeyObject, kPublic);
    auto privs = Load(*other.token, FS::PrivateKeyObject, kPrivate);
    ASSERT_EQ(Fields(1, 1), Fields(pubs.size(), privs.size()));
    // Both halves read from the card hold the same modulus, and the private half keeps the id
    // given.
    EXPECT_EQ((std::vector<Bytes>{modulus, modulus, TestSupport::Text("pair id")}),
              (std::vector<Bytes>{ValueOf(*pubs[0], CKA_MODULUS), ValueOf(*privs[0], CKA_MODULUS),
                                  ValueOf(*privs[0], CKA_ID)}));
}

// Only 1024 and 2048 bits pass. 1000, 0, 0x10080 (65664) and 8192 are refused before any key
// exists.
const PairCase kPairs[] = {{"Bits1024", 1024, CKR_OK}, {"Bits2048", 2048, CKR_OK},
                           {"Bits1000", 1000, CKR_KEY_SIZE_RANGE}, {"Bits0", 0, CKR_KEY_SIZE_RANGE},
                           {"Bits65664", 0x10080, CKR_KEY_SIZE_RANGE}, {"Bits8192", 8192, CKR_KEY_SIZE_RANGE}};
INSTANTIATE_TEST_SUITE_P(Sizes, WriteKeyPair, ::testing::ValuesIn(kPairs), TestSupport::RowName());

// Both security objects of each deleted key go: the next pair takes the same references.
TEST(WriteKeyPairDeletion, LeavesNoKeyBehind)
{
    WriteKit w;
    // Two rounds on one card. If the first round's deletions left anything behind, the second pair
    // could not take the same references.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Pair p;
        ASSERT_EQ(CKR_OK, w.Generate({"pair", "\x01\x02\x03"}, p));
        w.card.clearCommandLog();
        ASSERT_EQ(CKR_OK, w.Delete(*p.pub));
        ASSERT_EQ(CKR_OK, w.Delete(*p.priv));
        const auto& log = w.card.commandLog();
        // Four commands whose plain form has instruction 0xE4 with first parameter 0x0A, answered
        // with a status beginning 0x90, across the two Delete calls.
        EXPECT_EQ(4, std::count_if(log.begin(), log.end(), [](auto& c) {
            return c.plain.size() > 2 && c.plain[1] == 0xE4 && c.plain[2] == 0x0A && c.reply.size() >= 2 &&
                   c.reply[c.reply.size() - 2] == 0x90;
        }));
    }
}

// The card's files, keys and PINs by path; not the counter, its backup, journals, and map (compared by entries).
using Snapshot = std::map<std::string, Bytes>;

Snapshot Take(const CardSim::CardFile& df, uint16_t mapFid, const std::string& path = "", Snapshot out = {})
{
    // Names are built from the parent path, so the same id in two directories gives two entries.
    const auto name = [&](const char* prefix, unsigned id) { return path + prefix + std::to_string(id); };
    // The key objects held in this directory, by id.
    for (const auto& o : df.objects) out[name("/key", o->id)] = o->value;
    for (const auto& f : df.children) {
        if (f->isDF()) {
            // out is moved in and back at each level, so one map collects the whole tree.
            out = Take(*f, mapFid, name("/", f->fid), std::move(out));
        } else if (f->fid != 0x1003 && f->fid != 0x1004 && f->fid != CnsLayout::kUpdateJournalEF && f->fid != mapFid) {
            Bytes& all = out[name("/", f->fid)] = f->content;
            // A record file's records are appended after its content, so a change to any record
            // changes the snapshot.
            for (const Bytes& r : f->records) all.insert(all.end(), r.begin(), r.end());
        }
    }
    return out;
}

// The valid records of a container map image, by position.
std::map<size_t, Bytes> Containers(const Bytes& map)
{
    std::map<size_t, Bytes> out;
    // Steps in 90-byte records and ignores a tail shorter than a record. A record is valid when
    // bit 0 of its byte 80 is set. A 185-byte image yields records 0 and 1, and its last 5 bytes
    // are dropped.
    for (size_t i = 0; i + 90 <= map.size(); i += 90)
        if (map[i + 80] & 0x01) out[i / 90] = Bytes(map.begin() + i, map.begin() + i + 90);
    return out;
}

// Every kind of object, with the key type it is loaded as.
const std::pair<Type, CK_ULONG> kLoadKinds[] = {{FS::DataObject, 0}, {FS::X509CertificateObject, 0},
    {FS::PublicKeyObject, CKK_RSA}, {FS::PrivateKeyObject, CKK_RSA}, {FS::SecretKeyObject, CKK_DES3}};

// Every object a fresh token loads, as "type id label"; asSearch: passing by an id that does not load, as a search.
std::vector<std::string> Listing(WriteKit& w, Bytes* mapValue = nullptr, bool asSearch = false)
{
    std::vector<std::string> out;
    auto fresh = w.Next();
    // Only the public and private scopes are listed.
    for (const auto& kind : kLoadKinds)
        for (Scope scope : {kPublic, kPrivate}) {
            Objects found;
            // A load that throws fails this expectation but leaves found empty, so the listing
            // goes on.
            EXPECT_EQ(CKR_OK, CodeOf([&] { found = Load(*fresh.token, kind.first, scope, kind.second, asSearch); }));
            for (const auto& object : found) {
                out.push_back(std::to_string(kind.first) + " " + std::to_string(IdOf(*object)) + " " +
                              TextOf(*object, CKA_LABEL));
                // Given a place to put it, the value of the object labelled "cmapfile" is captured
                // as it is met.
                if (mapValue && TextOf(*object, CKA_LABEL) == "cmapfile") *mapValue = ValueOf(*object, CKA_VALUE);
            }
        }
    // Sorted, so two listings compare equal whatever order the loads return.
    std::sort(out.begin(), out.end());
    return out;
}

// protect defaults to false; only GenerateKeyPairProtected sets it.
struct Call { const char* name; Way way; bool protect = false; };
const Call kCalls[] = {{"CreateData", Way::Data}, {"CreateCertificate", Way::Certificate},
                       {"CreatePublicKey", Way::RsaPublic}, {"CreatePrivateKey", Way::RsaPrivateCrt},
                       {"CreateSecretKey", Way::Des3}, {"GenerateKeyPair", Way::GeneratedPair},
                       {"GenerateKeyPairProtected", Way::GeneratedPair, true},
                       {"GenerateKeyPairSessionPublicKey", Way::GeneratedPairSessionPublic},
                       {"GenerateSecretKey", Way::GeneratedDes3}};

// A map of two containers' room, a created and a generated pair and a certificate in one, and a secret key.
CK_OBJECT_HANDLE PrepareCard(WriteKit& w, uint16_t& mapFid)
{
    std::unique_ptr<CPKCSObject> made;
    // 180 bytes of zeros: room for two records, neither of them valid at first.
    EXPECT_EQ(CKR_OK, w.Create(DataTemplate("cmapfile", 2 * 90, 0), made));
    if (!made) return 0;
    // Returned through mapFid so that snapshots can leave the map file out.
    mapFid = IdOf(*made);
    const CK_OBJECT_HANDLE map = w.token->ObjectCollection().AddHandleElementNoLock(std::move(made));
    Objects old;
    // The plain private key, the certificate and the signing pair are given "old container"; the
    // public key and the secret key name no container. One valid container is the result.
    for (const auto& [way, options] : std::vector<std::pair<Way, MakeOptions>>{
             {Way::RsaPrivatePlain, {"old private", "old container", false, map}},
             {Way::RsaPublic, {"old public", "", false, map}},
             {Way::Certificate, {"old cert", "old container", false, map}},
             {Way::GeneratedPair, {"old signing pair", "old container", false, map, false}},
             {Way::Des3, {"old secret", "", false, map}}})
        EXPECT_EQ(CKR_OK, Make(w, way, old, options)) << options.label;
    return map;
}

class WriteUndo : public ::testing::TestWithParam<Call> {};

TEST_P(WriteUndo, RefusedWriteLeavesTheCardAsItWas)
{
    const Call& call = GetParam();
    // Only these Ways are given a container name, and a new one, so their call adds a container.
    const bool contained = call.way == Way::Certificate || call.way == Way::RsaPrivateCrt ||
                           call.way == Way::GeneratedPair || call.way == Way::GeneratedPairSessionPublic;
    const auto attempt = [&](WriteKit& w, CK_OBJECT_HANDLE map) {  // a container named is a new one
        Objects made;
        return Make(w, call.way, made, {"made", contained ? "new container" : "", call.protect, map});
    };
    unsigned failures = 0;
    bool reachedEnd = false;
    // failWrite(k) refuses the k-th write. When the call ends with that fault still pending, it
    // made fewer than k writes, and every cut point has been tried.
    for (unsigned k = 1; k < 100 && !reachedEnd; ++k) {
        SCOPED_TRACE(std::string(call.name) + " k=" + std::to_string(k));
        WriteKit w;
        uint16_t mapFid = 0;
        const CK_OBJECT_HANDLE map = PrepareCard(w, mapFid);
        ASSERT_NE(0u, map);
        Bytes mapBefore, mapNow;
        const std::vector<std::string> before = Listing(w, &mapBefore);
        ASSERT_EQ(1u, Containers(mapBefore).size());
        const Snapshot cardBefore = Take(*w.card.state().mf, mapFid);
        w.card.failWrite(k);
        const CK_RV rv = attempt(w, map);
        reachedEnd = w.card.writeFaultPending();
        w.card.clearFaults();
        // A refused write the call got past is not checked; only failed calls are.
        if (rv == CKR_OK) continue;
        ++failures;
        EXPECT_FALSE(reachedEnd) << "failed without a refused write";
        // A refusal must come back with a specific code, never CKR_GENERAL_ERROR.
        EXPECT_NE(CKR_GENERAL_ERROR, rv);
        // The listing, the map's valid records and the card snapshot are all as before the call.
        EXPECT_EQ(before, Listing(w, &mapNow));
        EXPECT_EQ(Containers(mapBefore), Containers(mapNow));
        EXPECT_EQ(cardBefore, Take(*w.card.state().mf, mapFid));
        // The same call then succeeds on the same card and lengthens the listing.
        EXPECT_EQ(CKR_OK, attempt(w, map));
        EXPECT_LT(before.size(), Listing(w).size());
    }
    EXPECT_TRUE(reachedEnd);
    // More than one cut point must have ended in a failure.
    EXPECT_GT(failures, 1u);
    // Cut after each write (k 0: not), searched and made again by the next process: one call's files more, two if done.
    size_t perCall = 0;
    bool finished = false;
    for (unsigned k = 0; k < 60 && !finished; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        WriteKit w;
        uint16_t mapFid = 0;
        const CK_OBJECT_HANDLE map = PrepareCard(w, mapFid);
        const size_t before = Take(*w.card.state().mf, mapFid).size();
        // 1000 writes is more than any call makes, so k 0 is never cut.
        w.card.stopAfterWrites(k == 0 ? 1000 : k);
        // finished is set only for a cut k whose call still completed.
        finished = attempt(w, map) == CKR_OK && k != 0;
        w.card.clearFaults();
        w.Restart();
        CK_OBJECT_HANDLE nextMap = 0;
        // The old handle is gone after Restart, so the map is found by its file id in a
        // search-style load of every kind and scope.
        for (const auto& [kind, key] : kLoadKinds)
            for (auto scope : {kPublic, kPrivate, kProtected})
                for (auto& found : Load(*w.token, kind, scope, key, true))
                    if (IdOf(*found) == mapFid)
                        nextMap = w.token->ObjectCollection().AddHandleElementNoLock(std::move(found));
        // The next process makes the object again, against the reloaded map.
        ASSERT_EQ(CKR_OK, attempt(w, nextMap));
        perCall = k == 0 ? (Take(*w.card.state().mf, mapFid).size() - before) / 2 : perCall;
        // With perCall 3 and before 20, the uncut run or a completed cut leaves 26 files, and an
        // unfinished cut leaves 23: whatever the cut call left behind was cleared.
        EXPECT_EQ(before + perCall * (finished || k == 0 ? 2 : 1), Take(*w.card.state().mf, mapFid).size());
    }
    EXPECT_TRUE(finished);
}

INSTANTIATE_TEST_SUITE_P(Calls, WriteUndo, ::testing::ValuesIn(kCalls), TestSupport::RowName());

// A key cut between the card making it and the map naming it: the next process makes it again and one more,
// listing each once, in three containers. keyIns puts the key on the card; minCuts: writes between key and map.
// then: what the next process does first: destroys the cut call's private key if the call went through (and makes
// no next key), searches the private keys only, or makes its next key by importing a signature key.
enum class Then { Nothing, DestroyIfMade, SearchPrivateKeys, ImportSignatureKey };
// keyIns is compared with plain[1], the instruction byte, of each logged command. Rows that only
// WriteUndoCut runs set it to 0.
struct CutRow { const char* name; Way way; unsigned char keyIns; unsigned minCuts; Then then = Then::Nothing; };
class WriteUndoCut : public ::testing::TestWithParam<CutRow> {};
// Same rows as WriteUndoCut, instantiated over the first four only.
class WriteUndoMapCut : public WriteUndoCut {};  // the rows whose key a container map names

TEST_P(WriteUndoMapCut, KeyCutBeforeMapLeavesNoBlockedContainer)
{
    const CutRow& row = GetParam();
    unsigned cuts = 0;
    for (unsigned k = 1; k < 60; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        WriteKit w;
        Objects made;
        // The first key fixes the map that the cut call is given.
        ASSERT_EQ(CKR_OK, Make(w, row.way, made, {"first", "first"}));
        const CK_OBJECT_HANDLE map = MapHandle(*w.token);
        ASSERT_NE(0u, map);
        const std::vector<std::string> before = Listing(w);
        w.card.clearCommandLog();
        w.card.stopAfterWrites(k);
        const CK_RV rv = Make(w, row.way, made, {"cut", "cut", false, map});
        w.card.clearFaults();
        // The loop ends at the first k that lets the call complete.
        if (rv == CKR_OK) break;
        const auto& log = w.card.commandLog();  // only a cut after the card made the key is the case here
        // Cuts made before the key-making instruction was answered are skipped.
        if (std::none_of(log.begin(), log.end(), [&](auto& c) { return c.plain[1] == row.keyIns && !c.reply.empty(); }))
            continue;
        ++cuts;
        made.clear();
        w.Restart();
        const CK_OBJECT_HANDLE nextMap = MapHandle(*w.token);
        EXPECT_EQ(CKR_OK, Make(w, row.way, made, {"cut", "cut", false, nextMap}));
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(CKR_OK, Relabel(*made.back(), "cut, made again"));
        // Three containers in all: "first", the cut key made again, and "third".
        EXPECT_EQ(CKR_OK, Make(w, row.way, made, {"third", "third", false, nextMap}));
        const std::vector<std::string> after = Listing(w);
        // made was cleared after the cut, so it holds only the objects of the two later calls, one
        // listing entry each.
        EXPECT_EQ(before.size() + made.size(), after.size());
        // Every earlier entry appears exactly once: the cut left nothing doubled.
        for (const std::string& entry : before) EXPECT_EQ(1, std::count(after.begin(), after.end(), entry)) << entry;
        EXPECT_EQ(3u, Containers(MapOnCard(*w.token)).size());
    }
    // Fewer cuts than minCuts means the writes between the key and the map update were not all
    // reached.
    EXPECT_GE(cuts, row.minCuts) << "too few writes between the key and the map update";
}

// A key (of a pair: both) cut after each of its writes: the next search finds the keys made before it intact,
// passes by what the cut left half made, and finds the cut key if the call succeeded, else none, a pair's with the
// generated modulus (never the placeholder); the next key's container joins the map's others.
TEST_P(WriteUndoCut, PairCutAtEachWriteLeavesNoHalfMadeKey)
{
    const CutRow& row = GetParam();
    // An imported key is one object; every other row's call makes two.
    const size_t keys = row.way == Way::RsaPrivateCrt || row.way == Way::ImportedSignatureKey ? 1 : 2;
    bool finished = false;
    for (unsigned k = 1; k < 60 && !finished; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        WriteKit w;
        Objects made;
        ASSERT_EQ(CKR_OK, Make(w, row.way, made, {"first", "first"}));
        const size_t containers = Containers(MapOnCard(*w.token)).size();  // none for halves outside the private one
        const std::vector<std::string> before = Listing(w);
        w.card.stopAfterWrites(k);
        finished = Make(w, row.way, made, {"cut", "cut", false, MapHandle(*w.token)}) == CKR_OK;
        w.card.clearFaults();
        made.clear();
        w.Restart();  // the next key is made before any search has passed the cut's leftovers
        // destroy applies only when the cut call completed in a DestroyIfMade row; search applies
        // to SearchPrivateKeys rows.
        const bool destroy = finished && row.then == Then::DestroyIfMade, search = row.then == Then::SearchPrivateKeys;
        // Private keys of every scope are loaded as a search. In destroy rows the one labelled
        // "cut" is deleted with the map handle.
        for (auto& key : destroy || search ? Load(*w.token, FS::PrivateKeyObject, IObjectId::ScopeAll, CKK_RSA, true)
                                           : Objects())
            EXPECT_EQ(CKR_OK, destroy && TextOf(*key, CKA_LABEL) == "cut" ? w.Delete(*key, MapHandle(*w.token))
                                                                         : CKR_OK);
        // ImportSignatureKey rows make the next key by import; other rows repeat their own Way.
        const Way next = row.then == Then::ImportSignatureKey ? Way::ImportedSignatureKey : row.way;
        // No next key is made in destroy rows.
        EXPECT_EQ(CKR_OK, destroy ? CKR_OK : Make(w, next, made, {"next", "next", false, MapHandle(*w.token)}));
        w.Restart();
        // The listing is taken as a search, and entries whose label is "cut" or "next" are
        // removed. What remains must equal the earlier listing.
        std::vector<std::string> after = Listing(w, nullptr, true);
        after.erase(std::remove_if(after.begin(), after.end(),
                                   [](auto& e) { return e.find(" cut") != e.npos || e.find(" next") != e.npos; }),
                    after.end());
        EXPECT_EQ(before, after);
        std::vector<Bytes> moduli;
        for (Type type : {FS::PublicKeyObject, FS::PrivateKeyObject})
            for (const auto& key : Load(*w.token, type, IObjectId::ScopeAll, CKK_RSA, true))
                if (TextOf(*key, CKA_LABEL) == "cut") moduli.push_back(ValueOf(*key, CKA_MODULUS));
        // Every "cut" modulus is nonzero, and all are equal, so a pair's halves share the
        // generated modulus.
        for (const Bytes& m : moduli) EXPECT_TRUE(m != Bytes(m.size(), 0) && m == moduli[0]);
        // keys minus one when destroyed: a pair's 2 leaves 1 once its private key goes. None at
        // all when the call failed.
        EXPECT_EQ(finished ? keys - destroy : 0u, moduli.size());
        // "first" alone after destroy; "first", "cut" and "next" when finished; "first" and "next"
        // otherwise. Each count is multiplied by containers, which is zero for the ways the
        // comment above names.
        EXPECT_EQ((destroy ? 1u : finished ? 3u : 2u) * containers, Containers(MapOnCard(*w.token)).size());
    }
    EXPECT_TRUE(finished);
}

// The rows whose key a container map names come first: WriteUndoMapCut runs those four.
const CutRow kCuts[] = {{"ImportedKey", Way::RsaPrivateCrt, 0xDA, 1}, {"GeneratedPair", Way::GeneratedPair, 0x46, 3},
                        {"GeneratedPairIdOnThePrivateHalf", Way::GeneratedPairPrivateId, 0x46, 3},
                        {"ImportedSignatureKey", Way::ImportedSignatureKey, 0xDA, 1},
                        {"GeneratedSignaturePair", Way::GeneratedSignaturePair, 0, 0},
                        {"GeneratedPairProtectedPrivate", Way::GeneratedPairProtectedPrivate, 0, 0},
                        {"SignaturePairLastWriteCutThenItsKeyDestroyed", Way::GeneratedSignaturePair, 0, 0,
                         Then::DestroyIfMade},
                        {"SignaturePairCutThenKeyImported", Way::GeneratedSignaturePair, 0, 0,
                         Then::ImportSignatureKey},
                        {"PairProtectedPrivateCutThenPrivateKeysSearched", Way::GeneratedPairProtectedPrivate, 0, 0,
                         Then::SearchPrivateKeys},
                        {"PairLastWriteCutThenItsKeyDestroyed", Way::GeneratedPair, 0, 0, Then::DestroyIfMade},
                        {"PairProtectedPrivateLastWriteCutThenItsKeyDestroyed", Way::GeneratedPairProtectedPrivate,
                         0, 0, Then::DestroyIfMade}};
INSTANTIATE_TEST_SUITE_P(Ways, WriteUndoCut, ::testing::ValuesIn(kCuts), TestSupport::RowName());
// Only the first four rows of kCuts.
INSTANTIATE_TEST_SUITE_P(Ways, WriteUndoMapCut, ::testing::ValuesIn(kCuts, kCuts + 4), TestSupport::RowName());

using TestSupport::Hex;

// A 1024-bit key whose second CRT exponent is one byte short of half the modulus.
const Bytes kShortN = Hex("B732ED9FC05EF58118CF77DB00B07770D678A3362CE147FC415EC606576F09E20426E0D5AA467427E10710879D27"
    "C45A396F1EBBFF9333FE0046E232FE70E550B059FF36736578CDA503B21867BDA3533CF52D537E52557C18CAD301AD011BFEEA52D080FE32DC"
    "D316B828D521FB84283D8E80192D74BD3349690DD3DE4B5973");
// The rest of the key that goes with kShortN. kShortDq is the part asserted to be 63 bytes.
const Bytes kShortD = Hex("60EDC64236F3472C15E7777FDD3E8103A7C64E7C948461A4FB255CDAF019E4FDBBBAA24D0A799A6D9B2734BCBC0E"
    "D559F37772A87F91EFF95D4623DA5D3B786831C051E391FDC106E09B3C8D4DACC42B462BB5F99D4D6EF475CB42FEC2AEF1D292F477326C48A5"
    "7F1CF1495FA5752253186586319605D072ABFEC66BC5F58611");
const Bytes kShortP = Hex("ECE029B48EFB17632FBB093F29E1004EF1CFCEE62F9151AFA187B1904CC2E83A95D6C26CA6555C43F909513CC4C2"
    "F617C763B2C92E980092B3342DE48D4BDDF9");
const Bytes kShortQ = Hex("C5FD5AC69EB8197CD088EEF3BAC76D5231DC1F63CFAE1EC8A4B68A6F2065FA2B674BB7EA4795E7AF30EF39C02302"
    "435CEF638CAEAA040477540239B2E0AE3DCB");
const Bytes kShortDp = Hex("E42688A4EB6E77394698DCB024D31DABEC069F1E60C4942C18E60CA592F9CC19D9868F9F7C9A0D133F43B52655"
    "D1FE9C2AA52167DAE3F6F1557FB5904473C569");
const Bytes kShortDq = Hex("F211D1EB0624110589F1E2361D27B781C7745AECADFF35A41BBF1382CB19E3C52D8666570B2F3D15F5BE87DD62"
    "F0616C3F4477BD1621D3541262A6290E8BFB");
const Bytes kShortQinv = Hex("B06BE4D502A40CD3B71B2C49DD37D9B7EA335841220F1436708FCDEAD4745737886B40826A17133AD5D1ED70"
    "EA763F73DE972EB1808B3901C61D56FA45361D0B");

// scope ScopeVeltra: made protected (CKA_QOR_PROTECTED); key: the key type for loading.
struct Kind { const char* name; Way way; Type type; Scope scope; CK_ULONG key; };

// Fourteen rows, read by the plain WriteEachKind test below. The protected rows repeat Ways of the
// others with only the scope changed.
const Kind kKinds[] = {
    {"Certificate", Way::Certificate, FS::X509CertificateObject, kPublic, 0},
    {"Data", Way::Data, FS::DataObject, kPublic, 0},
    {"RsaPublic", Way::RsaPublic, FS::PublicKeyObject, kPublic, CKK_RSA},
    {"RsaPrivatePlain", Way::RsaPrivatePlain, FS::PrivateKeyObject, kPrivate, CKK_RSA},
    {"RsaPrivateCrt", Way::RsaPrivateCrt, FS::PrivateKeyObject, kPrivate, CKK_RSA},
    {"Aes", Way::Aes, FS::SecretKeyObject, kPrivate, CKK_AES},
    {"Des", Way::Des, FS::SecretKeyObject, kPrivate, CKK_DES},
    {"Des3", Way::Des3, FS::SecretKeyObject, kPrivate, CKK_DES3},
    {"ProtectedSmallData", Way::Data, FS::DataObject, kProtected, 0},
    {"ProtectedLargeData", Way::LargeData, FS::DataObject, kProtected, 0},
    {"ProtectedCertificate", Way::Certificate, FS::X509CertificateObject, kProtected, 0},
    {"ProtectedCreatedDes3Key", Way::Des3, FS::SecretKeyObject, kProtected, CKK_DES3},
    {"ProtectedGeneratedDes3Key", Way::GeneratedDes3, FS::SecretKeyObject, kProtected, CKK_DES3},
    {"ProtectedGeneratedKeyPair", Way::GeneratedPair, FS::PublicKeyObject, kProtected, CKK_RSA},
};

// Many keys among every other kind: each has a card reference of its own, each private key its public key's modulus.
struct ReferenceRow { const char* name; Way way; bool protect; int count; };
// Each count is even, so the alternating flag splits every row into equal halves.
const ReferenceRow kReferenceRows[] = {
    {"PairsOfBothKinds", Way::GeneratedPair, false, 20}, {"CreatedSecretKeys", Way::Des3, false, 40},
    {"GeneratedSecretKeys", Way::GeneratedDes3, false, 40}, {"ProtectedPairs", Way::GeneratedPair, true, 18},
    {"ProtectedSecretKeys", Way::Des3, true, 40}, {"ImportedPrivateKeys", Way::RsaPrivateCrt, false, 20},
    {"PublicKeys", Way::RsaPublic, false, 28}};

class KeyReferences : public ::testing::TestWithParam<ReferenceRow> {};

TEST_P(KeyReferences, NoTwoKeysOfADirectoryShareOne)
{
    const ReferenceRow& row = GetParam();
    WriteKit w;
    Objects made;
    CK_OBJECT_HANDLE map = 0;
    const Way everyKind[] = {Way::GeneratedPair, Way::GeneratedPair, Way::Des3, Way::GeneratedDes3, Way::RsaPublic,
                             Way::RsaPrivateCrt};
    int n = 0;
    // Six neighbour keys unprotected and six protected; the first of them fixes the map handle all
    // later keys share.
    for (bool protect : {false, true})
        for (Way way : everyKind) {
            const std::string name = "neighbour " + std::to_string(n);
            ASSERT_EQ(CKR_OK, Make(w, way, made, {name, name, protect, map, n++ % 2 == 1})) << name;
            map = map != 0 ? map : MapHandle(*w.token);
        }
    for (int i = 0; i < row.count; ++i) {
        const std::string name = std::string(row.name) + " " + std::to_string(i);
        ASSERT_EQ(CKR_OK, Make(w, row.way, made, {name, name, row.protect, map, i % 2 == 1})) << name;
    }
    auto fresh = w.Next();
    std::map<std::pair<int, unsigned>, std::string> holders;
    std::map<std::string, std::set<Bytes>> moduli;  // of the RSA keys of each label
    size_t keys = 0;
    // Secret keys load as DES3, which covers the Des3 and GeneratedDes3 keys made here.
    for (Type type : {FS::PublicKeyObject, FS::PrivateKeyObject, FS::SecretKeyObject})
        for (Scope scope : {kPrivate, kPublic, kProtected})
            for (const auto& key : Load(*fresh.token, type, scope, type == FS::SecretKeyObject ? CKK_DES3 : CKK_RSA)) {
                const BaseObjectId& id = dynamic_cast<const BaseObjectId&>(*key->TokenId());
                // Keeps each key in the count of its own scope only.
                if ((scope == kProtected) != id.IsVeltra()) continue;  // a private listing holds the protected keys too
                ++keys;
                ShortFID fid(id.GetId());
                const unsigned ref = fresh.token->WEF2IEF(fid);
                const std::string label = TextOf(*key, CKA_LABEL);
                // A failed emplace means a second key of the same id type under the same card
                // reference.
                const auto taken = holders.emplace(std::make_pair(static_cast<int>(id.GetType()), ref), label);
                EXPECT_TRUE(taken.second) << label << " and " << taken.first->second << " share 0x" << std::hex << ref;
                if (type != FS::SecretKeyObject) moduli[label].insert(ValueOf(*key, CKA_MODULUS));
            }
    // Every object Make returned, pairs counted as two, is found exactly once.
    EXPECT_EQ(made.size(), keys);
    for (const auto& pair : moduli) EXPECT_EQ(1u, pair.second.size()) << pair.first;
}

INSTANTIATE_TEST_SUITE_P(Kinds, KeyReferences, ::testing::ValuesIn(kReferenceRows), TestSupport::RowName());

// Relabelled past its image's room, then deleted: the file stays in its scope's directory, a fresh token reads it.
TEST(WriteEachKind, IsCreatedReadBackChangedAndDeleted)
{
    // Every kind in one test, each with a kit of its own; SCOPED_TRACE names the failing row.
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const bool protect = kind.scope == kProtected;
        WriteKit w;
        const std::vector<uint16_t> publicBefore = PublicFiles(w.card);
        Objects made;
        ASSERT_EQ(CKR_OK, Make(w, kind.way, made, {"kind", "", protect}));
        ASSERT_FALSE(made.empty());
        for (const auto& object : made)
            EXPECT_EQ(std::make_pair(protect ? 0x8000 : 0, true),
                      std::make_pair(IdOf(*object) & 0x8000, w.FileExists(kind.scope, IdOf(*object)))) << IdOf(*object);
        CPKCSObject& object = *made[0];
        EXPECT_EQ(kind.type, object.TokenType());
        const unsigned short fid = IdOf(object);
        const bool imported =
            kind.way == Way::RsaPublic || kind.way == Way::RsaPrivatePlain || kind.way == Way::RsaPrivateCrt;
        for (const std::string& label : {std::string("kind"), std::string("a longer label than before"),
                                         std::string(64, 'L'), std::string(200, 'G')}) {
            SCOPED_TRACE("label of " + std::to_string(label.size()));
            // No relabel for the label written at creation.
            ASSERT_EQ(CKR_OK, label != "kind" ? Relabel(object, label) : CKR_OK);
            EXPECT_EQ(label, TextOf(object, CKA_LABEL));
            EXPECT_TRUE(w.FileExists(kind.scope, fid));
            EXPECT_TRUE(!protect || publicBefore == PublicFiles(w.card));
            auto fresh = w.Next();
            auto found = Load(*fresh, kind.type, kind.scope, kind.key);
            ASSERT_EQ(1u, found.size());
            // The id, label and protection read by the fresh token are compared at once.
            EXPECT_EQ(std::make_tuple(fid, label, protect),
                      std::make_tuple(IdOf(*found[0]), TextOf(*found[0], CKA_LABEL), found[0]->IsVeltraProtected()));
            EXPECT_TRUE(kind.way == Way::GeneratedPair ||
                        (imported ? Key1024().n : Bytes{}) == ValueOf(*found[0], CKA_MODULUS));
        }
        for (const auto& o : made) {
            const unsigned short gone = IdOf(*o);
            ASSERT_EQ(CKR_OK, w.Delete(*o));
            EXPECT_FALSE(w.FileExists(kind.scope, gone));
        }
        auto fresh = w.Next();
        EXPECT_TRUE(Load(*fresh, kind.type, kind.scope, kind.key).empty());
        EXPECT_EQ(publicBefore, PublicFiles(w.card));
    }
}

// A CRT part shorter than half the modulus (one key in 256) is padded, not refused.
TEST(WriteObject, CrtKeyWithAShortPartIsTaken)
{
    // Checks the fixture before relying on it: 63 of the 64 bytes half a 1024-bit modulus takes.
    ASSERT_EQ(63u, kShortDq.size());
    WriteKit w;
    Template t;
    t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, kShortN);
    t.Add(CKA_PUBLIC_EXPONENT, Bytes{0x01, 0x00, 0x01}).Add(CKA_PRIVATE_EXPONENT, kShortD);
    t.Text(CKA_LABEL, "short part").Bool(CKA_DECRYPT, true).Bool(CKA_PRIVATE, true);
    t.Add(CKA_PRIME_1, kShortP).Add(CKA_PRIME_2, kShortQ).Add(CKA_EXPONENT_1, kShortDp);
    t.Add(CKA_EXPONENT_2, kShortDq).Add(CKA_COEFFICIENT, kShortQinv);
    std::unique_ptr<CPKCSObject> object;
    ASSERT_EQ(CKR_OK, w.Create(std::move(t), object));
    auto other = w.Next();
    auto found = Load(*other.token, FS::PrivateKeyObject, kPrivate, CKK_RSA);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(kShortN, ValueOf(*found[0], CKA_MODULUS));
}

TEST(WriteObject, RefusedTemplatesLeaveTheCardUntouched)
{
    const auto& k = Key1024();
    const struct { const char* name; CK_OBJECT_CLASS cls; Bytes modulus, exponent; CK_RV expected; } rows[] = {
        {"ExponentOfNineBytes", CKO_PUBLIC_KEY, k.n, Bytes(9, 0x01), CKR_ATTRIBUTE_VALUE_INVALID},
        {"ModulusOf1000Bits", CKO_PUBLIC_KEY, Bytes(125, 0xC1), k.e, CKR_KEY_SIZE_RANGE},
        {"PrivateExponentOfNineBytes", CKO_PRIVATE_KEY, k.n, Bytes(9, 0x01), CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const auto& row : rows) {
        WriteKit w;
        w.card.resetCounters();
        Template t;
        t.ULong(CKA_CLASS, row.cls).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, row.modulus);
        t.Add(CKA_PUBLIC_EXPONENT, row.exponent);
        if (row.cls == CKO_PRIVATE_KEY) t.Add(CKA_PRIVATE_EXPONENT, k.d).Bool(CKA_DECRYPT, true);
        else t.Bool(CKA_PRIVATE, false);
        std::unique_ptr<CPKCSObject> object;
        // Each row must give its own code and no object.
        EXPECT_EQ(row.expected, w.Create(std::move(t), object)) << row.name;
        EXPECT_EQ(nullptr, object);
        // Zero creates and updates on every file: the template is refused before the card is
        // written.
        for (const auto& entry : w.card.fileCounters())
            EXPECT_EQ(0u, entry.second.update + entry.second.create) << row.name;
    }
    // Template matching compares CK_ULONG values by their low 32 bits.
    CK_ULONG eight = CKO_CERTIFICATE;
    std::uint32_t four = CKO_CERTIFICATE, other = CKO_DATA;
    char abc[] = "abc", abd[] = "abd";
    const CK_ATTRIBUTE a8{CKA_CLASS, &eight, 8}, b4{CKA_CLASS, &four, 4}, c4{CKA_CLASS, &other, 4};
    const CK_ATTRIBUTE empty{CKA_CLASS, nullptr, 0}, label1{CKA_LABEL, abc, 3}, label2{CKA_LABEL, abd, 3};
    // label3 points at the same "abc" bytes with length 2: same prefix, shorter, so no match.
    const CK_ATTRIBUTE label3{CKA_LABEL, abc, 2};
    const struct { const CK_ATTRIBUTE *a, *b; bool match; } pairs[] = {
        {&a8, &b4, true}, {&a8, &c4, false}, {&a8, &empty, true}, {&label1, &a8, false}, {&label1, &label1, true},
        {&label1, &label2, false}, {&label1, &label3, false}};
    // The row's index is streamed, so a failure names the row.
    for (const auto& r : pairs) EXPECT_EQ(r.match, CBaseToken::Matching(*r.a, *r.b)) << &r - pairs;
    const CK_ATTRIBUTE t[] = {label1, a8, label2};
    // The first attribute of the type is returned, even though label2 also matches.
    EXPECT_EQ(&t[0], CBaseToken::FindAttributeInTemplate(t, 3, CKA_LABEL));
    EXPECT_EQ(&t[1], CBaseToken::FindAttributeInTemplate(t, 3, CKA_CLASS));
    EXPECT_EQ(nullptr, CBaseToken::FindAttributeInTemplate(t, 3, CKA_ID));
    EXPECT_EQ(nullptr, CBaseToken::FindAttributeInTemplate(nullptr, 3, CKA_ID));
}

TEST(WriteMends, EcKeyLabelChangeKeepsItsKeyType)
{
    WriteKit w;
    // Built outside Make and written by WriteObject directly, under id 0x0150 in the public scope.
    std::unique_ptr<CPKCSObject> key = NewObjectOfType(FS::PublicKeyObject, true, w.token.get(), CKK_EC);
    ASSERT_NE(nullptr, key);
    TestSupport::SetULongAttr(*key, CKA_KEY_TYPE, CKK_EC);
    const Bytes params{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    TestSupport::SetAttr(*key, CKA_EC_PARAMS, params);
    TestSupport::SetAttr(*key, CKA_LABEL, TestSupport::Text("ec"));
    const BaseObjectId id(0x0150, kPublic, "");
    ASSERT_EQ(CKR_OK, InTransaction(*w.token, [&] { WriteObject(*w.token, *key, CKO_PUBLIC_KEY, id, 1); }));
    // Finding the key again by loading as CKK_EC, with its parameters intact, checks the key type
    // kept through the relabel.
    ASSERT_EQ(CKR_OK, Relabel(*key, "elliptic curve key"));
    auto other = w.Next();
    auto read = Load(*other.token, FS::PublicKeyObject, kPublic, CKK_EC);
    ASSERT_EQ(1u, read.size());
    EXPECT_EQ("elliptic curve key", TextOf(*read[0], CKA_LABEL));
    EXPECT_EQ(params, ValueOf(*read[0], CKA_EC_PARAMS));
}

TEST(WriteMends, RecordOutsideTheImageIsNotWritten)
{
    WriteKit w;
    std::unique_ptr<CPKCSObject> object;
    ASSERT_EQ(CKR_OK, w.Create(DataTemplate("label", 1), object));
    CAttribute* label = object->GetAttribute(CKA_LABEL);
    struct Row { CK_ULONG offset; CK_RV expected; };
    const CK_ULONG good = label->GetImageOffset();
    // 60000 is beyond a one-byte data object's image and 0 is refused too, so neither may write.
    // The real offset comes last and restores the attribute.
    for (const Row& row : {Row{60000, CKR_GENERAL_ERROR}, Row{0, CKR_GENERAL_ERROR}, Row{good, CKR_OK}}) {
        label->SetImageOffset(row.offset);
        w.card.resetCounters();
        const auto update = [&] { w.token->UpdateAttribute(object.get(), label, 5, false, false); };
        EXPECT_EQ(row.expected, InTransaction(*w.token, update)) << row.offset;
        unsigned updates = 0;
        for (const auto& entry : w.card.fileCounters()) updates += entry.second.update;
        // Exactly one update for the real offset, none for a bad one.
        EXPECT_EQ(row.expected == CKR_OK ? 1u : 0u, updates) << row.offset;
    }
}

// Else, with the login state of an invalidated token, the entry would live in memory only.
TEST(WriteMends, ContainerMapIsWrittenWhoeverIsLoggedIn)
{
    for (bool loggedIn : {true, false}) {
        WriteKit w;
        std::unique_ptr<CPKCSObject> map;
        ASSERT_EQ(CKR_OK, w.Create(DataTemplate("cmapfile", 0), map));
        CK_ATTRIBUTE name{CKA_ID, const_cast<char*>("container"), 9};
        ObjectFactory factory;
        EXPECT_EQ(CKR_OK, InTransaction(*w.token, [&] {
            w.token->GetMapFile()->InsertPrivateKey(&name, true, 1024, 0, false);
            EXPECT_TRUE(w.token->GetMapFile()->Changed());
            // Logging out before the map update is written is the case the comment above
            // describes.
            if (!loggedIn) w.token->SetLogin(IToken::kLoginNobody);
            w.token->UpdateMapFileObject(map.get(), factory, 7, false);
            // The in-memory map is emptied, so only the card can give the next token the record.
            w.token->GetMapFile()->ClearContents();
        }));
        auto other = w.Next();
        auto found = Load(*other.token, FS::DataObject, kPublic);
        ASSERT_EQ(1u, found.size());
        // 90 bytes, one record: the single inserted container.
        EXPECT_EQ(90u, ValueOf(*found[0], CKA_VALUE).size()) << (loggedIn ? "user" : "nobody");
    }
    // A map of no whole number of records fails each write and is given back.
    WriteKit w;
    std::unique_ptr<CPKCSObject> made;
    // 50 bytes is not a multiple of the 90-byte record.
    ASSERT_EQ(CKR_OK, w.Create(DataTemplate("cmapfile", 50, 0x01), made));
    const CK_OBJECT_HANDLE map = w.token->ObjectCollection().AddHandleElementNoLock(std::move(made));
    ASSERT_NE(0u, map);
    const std::pair<const char*, Way> rows[] = {{"create", Way::Data}, {"generate", Way::GeneratedPair}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        Objects objects;
        // The pair is given the id "id"; the data object none. Both are pointed at the malformed
        // map.
        const MakeOptions o{"made", row.second == Way::GeneratedPair ? "id" : "", false, map};
        EXPECT_EQ(CKR_FUNCTION_FAILED, Make(w, row.second, objects, o));
        // Held again at once: the failed call kept neither lock nor reference.
        ASSERT_TRUE(TestSupport::FinishesWithin(std::chrono::seconds(10), [&] {
            IPKCSObject* again = w.token->GetObjectForUpdate(map);
            w.token->ReleaseObjectAfterUpdate(again);
        }));
    }
    // Destroying the token must not wait on the map either.
    EXPECT_TRUE(TestSupport::FinishesWithin(std::chrono::seconds(10), [&] { w.token.reset(); }));
}

}  // namespace
}  // namespace CnsTest
