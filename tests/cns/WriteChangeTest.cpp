// Attribute changes in place, through the backup file, into a new file size; the map growing; key pairs generated
// and deleted; a call whose k-th write the card refuses or cuts, for every k, leaves the card as it was (or the
// object old or new), every object loadable, and the token going on.
#include "WriteKit.h"

#include <algorithm>
#include <map>

#include "cryptoki/handles/SuperCollection.h"
#include "objects/ObjectAccess.h"
#include "tests/support/Fields.h"
#include "tests/support/RowName.h"
#include "tests/support/TimeLimit.h"
#include "token/storage/ContainerMap.h"
#include "token/storage/IdAllocation.h"
#include "token/storage/ObjectImage.h"

namespace CnsTest {
namespace {

using TestSupport::Fields;

constexpr size_t kRecord = 90;  // one container of the map object

// The backup file is used (and removed) only above the atomic limit: a small change is written in place.
TEST(WriteChange, LargeChangeGoesThroughTheBackupFileAndRemovesIt)
{
    for (const auto& row : {std::pair<size_t, unsigned>{40, 0}, {3100, 1}}) {
        WriteKit w;
        std::unique_ptr<CPKCSObject> object;
        ASSERT_EQ(CKR_OK, w.Create(DataTemplate("before", row.first), object));
        auto other = w.Next();
        for (const std::string label : {"relabelled, and longer", "again"}) {
            SCOPED_TRACE(std::to_string(row.first) + " bytes, " + label);
            w.card.resetCounters();
            ASSERT_EQ(CKR_OK, Relabel(*object, label));
            EXPECT_EQ(row.second, w.card.fileCounters(CnsLayout::kObjectBackupEF).create);
            EXPECT_EQ(row.second, w.card.fileCounters(CnsLayout::kObjectBackupEF).remove);
            auto found = Load(*other.token, IFileSystem::DataObject, IObjectId::ScopePublic);
            ASSERT_EQ(1u, found.size());
            EXPECT_EQ(label, TextOf(*found[0], CKA_LABEL));
            EXPECT_EQ(Bytes(row.first, 0x3C), ValueOf(*found[0], CKA_VALUE));
        }
    }
}

// A rewrite through the journal that the card stops at each of its writes in turn: a process that read the
// directory before finds the object old or new on its next access, whichever process left the journal.
TEST(WriteChange, JournalAnotherProcessLeftIsFinishedOnTheNextAccess)
{
    bool finished = false;
    for (unsigned k = 1; k < 12 && !finished; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        WriteKit w;
        std::unique_ptr<CPKCSObject> object;
        ASSERT_EQ(CKR_OK, w.Create(DataTemplate("journalled", 2500, 0x11), object));
        auto other = w.Next();
        ASSERT_EQ(1u, Load(*other.token, IFileSystem::DataObject, IObjectId::ScopePublic).size());
        const CK_OBJECT_HANDLE handle = w.token->ObjectCollection().AddHandleElementNoLock(std::move(object));
        w.card.stopAfterWrites(k);
        finished = CodeOf([&] {  // taken for update first, as C_SetAttributeValue takes it
            CObjectHold held = CObjectHold::ForUpdate(handle);
            if (SetAttr(*held, CKA_VALUE, Bytes(2500, 0x22)) != CKR_OK)
                throw ckeDeviceError();
        }) == CKR_OK;
        w.card.clearFaults();
        const Objects found = Load(*other.token, IFileSystem::DataObject, IObjectId::ScopePublic);
        ASSERT_EQ(1u, found.size());
        const Bytes value = ValueOf(*found[0], CKA_VALUE);
        EXPECT_TRUE(value == Bytes(2500, 0x11) || value == Bytes(2500, 0x22));
    }
    EXPECT_TRUE(finished);
}

// A change of an attribute's value from one length to another.
struct ChangeRow { const char* name; Way way; CK_ATTRIBUTE_TYPE attr; size_t before, after; bool protect; };

// The object of a row, its attribute at the first length (a pair's public half: `partner`).
std::unique_ptr<CPKCSObject> MakeFor(WriteKit& w, const ChangeRow& row, std::unique_ptr<CPKCSObject>& partner)
{
    Objects made;
    EXPECT_EQ(CKR_OK, Make(w, row.way, made, {"grown", "", row.protect}));
    if (made.empty())
        return nullptr;
    if (made.size() > 1)
        partner = std::move(made[0]);
    std::unique_ptr<CPKCSObject> object = std::move(made.back());
    EXPECT_EQ(CKR_OK, SetAttr(*object, row.attr, Bytes(row.before, 'b')));
    return object;
}

IObjectId::ObjectScope_t ScopeOf(const CPKCSObject& o)
{
    return o.IsVeltraProtected() ? IObjectId::ScopeVeltra
           : o.IsPublic()        ? IObjectId::ScopePublic
                                 : IObjectId::ScopePrivate;
}

// How many objects a reader finds whose attribute is one of the values.
size_t CountWith(TokenDouble& reader, IFileSystem::ObjectType_t type, IObjectId::ObjectScope_t scope,
                 CK_ATTRIBUTE_TYPE attr, const std::vector<Bytes>& values)
{
    size_t n = 0;
    for (const auto& object : Load(reader, type, scope))
        n += std::count(values.begin(), values.end(), ValueOf(*object, attr));
    return n;
}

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

// Pulled after the k-th write, for every k: the next process finds the object
// old or new, the others as they were, files in place, no backup left.
TEST_P(WriteCut, CardPulledAfterEachWriteLosesNothing)
{
    const ChangeRow& row = GetParam();
    unsigned completedAt = 0;
    for (unsigned k = 1; k < 80 && completedAt == 0; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        WriteKit w;
        std::unique_ptr<CPKCSObject> bystander, partner;
        ASSERT_EQ(CKR_OK, w.Create(DataTemplate("bystander", 64, 0x5A), bystander));
        std::unique_ptr<CPKCSObject> object = MakeFor(w, row, partner);
        ASSERT_TRUE(object);
        const IFileSystem::ObjectType_t type = object->TokenType();
        const IObjectId::ObjectScope_t scope = ScopeOf(*object);
        const unsigned short fid = IdOf(*object);
        const CK_ATTRIBUTE_TYPE other = row.attr == CKA_VALUE ? CKA_LABEL : CKA_VALUE;
        const Bytes untouched = ValueOf(*object, other);
        const std::vector<uint16_t> publicBefore = PublicFiles(w.card);
        w.card.stopAfterWrites(k);
        const CK_RV rv = SetAttr(*object, row.attr, Bytes(row.after, 'a'));
        w.card.clearFaults();
        completedAt = rv == CKR_OK ? k : 0;
        object.reset(), partner.reset(), bystander.reset(), w.token.reset();
        auto next = w.Next();
        EXPECT_EQ(CKR_OK, Recover(*next));
        EXPECT_EQ(1u, CountWith(*next.token, type, scope, row.attr, {Bytes(row.before, 'b'), Bytes(row.after, 'a')}));
        EXPECT_EQ(1u, CountWith(*next.token, type, scope, other, {untouched}));
        // A secret key's value crosses the link only enciphered, its completion included, and leaves no copy.
        std::vector<Bytes> seen;
        for (const auto& c : w.card.commandLog()) seen.insert(seen.end(), {c.raw, c.reply});
        for (const auto& f : w.card.state().find(CnsLayout::ScopeDir(scope))->children)
            if (rv == CKR_OK && f->fid == CnsLayout::kUpdateJournalEF) seen.push_back(f->content);
        for (const Bytes& b : seen)
            EXPECT_TRUE(type != IFileSystem::SecretKeyObject ||
                        std::search(b.begin(), b.end(), untouched.begin(), untouched.begin() + 8) == b.end());
        EXPECT_EQ(1u, CountWith(*next.token, IFileSystem::DataObject, IObjectId::ScopePublic, CKA_VALUE,
                                {Bytes(64, 0x5A)}));
        const CardSim::FileCounters backup = w.card.fileCounters(CnsLayout::kObjectBackupEF);
        EXPECT_EQ(backup.create, backup.remove) << "a backup file stayed behind";
        EXPECT_TRUE(!row.protect || (w.FileExists(IObjectId::ScopeVeltra, fid) && publicBefore == PublicFiles(w.card)))
            << "the protected object left its directory";
    }
    EXPECT_GT(completedAt, 3u) << "the change took fewer writes than a rewrite through the backup";
}

INSTANTIATE_TEST_SUITE_P(Changes, WriteCut, ::testing::ValuesIn(kChanges), TestSupport::RowName());

// A refused growth leaves the object as it was and its handle working.
TEST(WriteGrowth, RefusedGrowthLeavesTheObjectAndItsHandle)
{
    const struct { const char* what; uint16_t sw; int ins; } faults[] = {{"new", 0x6A84, 0xE0}, {"up", 0x6581, 0xD6}};
    for (const ChangeRow& row : {kChanges[0], kChanges[2], kChanges[4]})
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::string(row.name) + ", " + fault.what);
            WriteKit w;
            std::unique_ptr<CPKCSObject> partner;
            std::unique_ptr<CPKCSObject> object = MakeFor(w, row, partner);
            ASSERT_TRUE(object);
            const Bytes newValue(row.after, 'a');
            w.card.injectFault(CardSim::Fault::statusWord(fault.sw, fault.ins));
            EXPECT_NE(CKR_OK, SetAttr(*object, row.attr, newValue));
            w.card.clearFaults();
            EXPECT_TRUE(object->IsValid());
            const auto readAgain = [&] { w.token->CheckAndUpdateObjectFromToken(object.get(), false); };
            EXPECT_EQ(CKR_OK, InTransaction(*w.token, readAgain));
            EXPECT_EQ(Bytes(row.before, 'b'), ValueOf(*object, row.attr));
            EXPECT_EQ(CKR_OK, SetAttr(*object, row.attr, newValue));
            auto next = w.Next();
            EXPECT_EQ(1u, CountWith(*next.token, object->TokenType(), ScopeOf(*object), row.attr, {newValue}));
        }
}

// A key read again lays out the image its file holds, so a change knows if it fits.
TEST(WriteGrowth, KeysReadAgainKeepTheirFileSize)
{
    WriteKit w;
    Pair p;
    ASSERT_EQ(CKR_OK, w.Generate({"first", "first"}, p));
    const auto fileSize = [&](const IPKCSObject& key) {
        const BaseObjectId& id = dynamic_cast<const BaseObjectId&>(*key.TokenId());
        std::unique_ptr<IFID> file(w.token->GetFIDFromObjectId(id, id.GetId(), false));
        unsigned long size = 0;
        EXPECT_EQ(CKR_OK, InTransaction(*w.token, [&] { size = w.token->CardAPI()->GetFileSize(*file); }));
        return size;
    };
    for (CPKCSObject* key : {p.pub.get(), p.priv.get()}) {
        EXPECT_EQ(fileSize(*key), w.token->CalcWEFObjectSize(key) + storage::kImageOverhead);
        EXPECT_EQ(CKR_OK, InTransaction(*w.token, [&] {
            w.token->InitializeObjectNoTokenVersionChange(key, key->TokenType(), *key->TokenId(), nullptr);
        }));
        EXPECT_EQ(fileSize(*key), w.token->CalcWEFObjectSize(key) + storage::kImageOverhead);
        for (const std::string& label : std::vector<std::string>{"x", std::string(100, 'y'), "z"}) {
            EXPECT_EQ(CKR_OK, Relabel(*key, label)) << label.size();
            EXPECT_EQ(label, TextOf(*key, CKA_LABEL));
        }
    }
}

// Four containers fill the map's first room; a fifth pair cut at each write
// leaves the map, the four and their keys whole, and is taken again.
TEST(WriteGrowth, CardPulledAfterEachWriteOfAMapGrowthLosesNothing)
{
    unsigned k = 1;
    for (; k < 80; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        WriteKit w;
        std::vector<Pair> pairs(4);
        CK_OBJECT_HANDLE map = 0;
        for (int i = 0; i < 4; ++i) {
            const std::string name = "pair-" + std::to_string(i + 1);
            ASSERT_EQ(CKR_OK, w.Generate({name, name}, pairs[i], map));
            ASSERT_NE(0u, map = map != 0 ? map : MapHandle(*w.token));
        }
        const Bytes before = MapOnCard(*w.token);
        ASSERT_EQ(4 * kRecord, before.size());
        Pair fifth;
        w.card.stopAfterWrites(k);
        const CK_RV rv = w.Generate({"pair-5", "pair-5"}, fifth, map);
        w.card.clearFaults();
        pairs.clear(), fifth = Pair();
        w.Restart();
        EXPECT_EQ(CKR_OK, Recover(*w.token));
        const Bytes after = MapOnCard(*w.token);
        ASSERT_TRUE(after.size() == 4 * kRecord || after.size() == 5 * kRecord) << after.size();
        EXPECT_EQ(before, Bytes(after.begin(), after.begin() + before.size()));
        for (int i = 0; i < 4; ++i) {
            const Bytes id = TestSupport::Text("pair-" + std::to_string(i + 1));
            EXPECT_EQ(1u, CountWith(*w.token, IFileSystem::PrivateKeyObject, IObjectId::ScopePrivate, CKA_ID, {id}));
            EXPECT_EQ(1u, CountWith(*w.token, IFileSystem::PublicKeyObject, IObjectId::ScopePublic, CKA_ID, {id}));
        }
        const CardSim::FileCounters backup = w.card.fileCounters(CnsLayout::kObjectBackupEF);
        EXPECT_EQ(backup.create, backup.remove) << "a backup file stayed behind";
        // Once the map has grown, the pair's own leftovers are its recovery's.
        if (rv == CKR_OK || after.size() != 4 * kRecord)
            break;
        EXPECT_EQ(CKR_OK, w.Generate({"pair-5", "pair-5"}, fifth, MapHandle(*w.token)));
        EXPECT_EQ(5 * kRecord, MapOnCard(*w.token).size());
    }
    EXPECT_TRUE(k > 3 && k < 80) << "the map grew at write " << k << ", before a rewrite through the backup could";
}

// A full card refuses a pair before any write; with room again it is made. A full map takes it under an index
// id, the map as it was.
TEST(WriteGrowth, FullMapOrCardRefusesAPairBeforeAnyWrite)
{
    for (bool fullMap : {true, false}) {
        SCOPED_TRACE(fullMap ? "map" : "memory");
        WriteKit w;
        Pair first, refused;
        ASSERT_EQ(CKR_OK, w.Generate({"first", "first"}, first));
        const CK_OBJECT_HANDLE map = MapHandle(*w.token);
        ASSERT_NE(0u, map);
        size_t total = 0;
        if (fullMap) {  // thirty containers, each named and holding a key
            CPKCSObject* mapObject = static_cast<CPKCSObject*>(CSuperCollection::GetObjectByHandleWithRef(map));
            const Bytes records = ValueOf(*mapObject, CKA_VALUE);
            storage::CMapFile filled;
            filled.SetData(records.data(), static_cast<std::uint32_t>(records.size()));
            for (int i = 1; filled.GetNumOfValidEntries() < 30; ++i) {
                const std::string name = "c" + std::to_string(i);
                CK_ATTRIBUTE n{CKA_ID, const_cast<char*>(name.data()), static_cast<CK_ULONG>(name.size())};
                filled.InsertPrivateKey(&n, true, 1024, 0, false);
            }
            std::uint32_t size = filled.GetSizeInBytes();
            Bytes image(size);
            filled.GetData(image.data(), &size);
            EXPECT_EQ(CKR_OK, SetAttr(*mapObject, CKA_VALUE, image));
            CSuperCollection::ReleaseObject(mapObject);
        } else {
            w.card.withState([&](CardSim::CardState& s) {
                total = s.totalMemory;
                s.totalMemory = s.usedMemory() + 1000;
            });
        }
        w.card.clearCommandLog();
        if (fullMap) {
            const Bytes before = MapOnCard(*w.token);
            ASSERT_EQ(CKR_OK, w.Generate({"refused", "refused"}, refused, map));
            EXPECT_LE(storage::kReservedForMapFileObjects, IdOf(*refused.priv) & 0xFFu);
            EXPECT_EQ(before, MapOnCard(*w.token));
            continue;
        }
        EXPECT_EQ(CKR_DEVICE_MEMORY, w.Generate({"refused", "refused"}, refused, map));
        size_t writes = 0;  // file creation, update, deletion, keys
        for (int ins : {0xE0, 0xD6, 0xE4, 0x46, 0xDB, 0xDA})
            writes += w.Count(static_cast<uint8_t>(ins));
        EXPECT_EQ(0u, writes);
        w.card.withState([&](CardSim::CardState& s) { s.totalMemory = total; });
        EXPECT_EQ(CKR_OK, w.Generate({"refused", "refused"}, refused, map));
    }
}

TEST(WriteChange, FullCardRefusesCreationAndLeavesTheSegmentFree)
{
    WriteKit w;
    w.card.injectFault(CardSim::Fault::statusWord(0x6502, 0xE0));
    std::unique_ptr<CPKCSObject> object;
    EXPECT_EQ(CKR_DEVICE_MEMORY, w.Create(DataTemplate("no room", 40), object));
    EXPECT_EQ(nullptr, object);
    // Another thread gets the reader segment at once; with room the template is taken.
    EXPECT_TRUE(TestSupport::FinishesWithin(std::chrono::seconds(5), [&] {
        w.slot.SharedMemory().LockSM();
        w.slot.SharedMemory().UnlockSM();
    }));
    auto other = w.Next();
    EXPECT_EQ(CKR_OK, CodeOf([&] {
        EXPECT_TRUE(Load(*other.token, IFileSystem::DataObject, IObjectId::ScopePublic).empty());
    }));
    EXPECT_EQ(CKR_OK, w.Create(DataTemplate("room", 40), object));
    EXPECT_EQ(1u, Load(*other.token, IFileSystem::DataObject, IObjectId::ScopePublic).size());
}

TEST(WriteChange, ChangeBeyondTheBackupLimitIsRefused)
{
    WriteKit w;
    std::unique_ptr<CPKCSObject> object;
    ASSERT_EQ(CKR_OK, w.Create(DataTemplate("big", 40), object));
    w.card.resetCounters();
    EXPECT_EQ(CKR_DEVICE_MEMORY, SetAttr(*object, CKA_VALUE, Bytes(65520, 0x11)));
    EXPECT_EQ(0u, w.card.fileCounters(CnsLayout::kObjectBackupEF).create);
}

struct PairCase { const char* name; CK_ULONG bits; CK_RV expected; };

class WriteKeyPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(WriteKeyPair, IsGeneratedOnTheCard)
{
    const PairCase c = GetParam();
    WriteKit w;
    Pair p;
    ASSERT_EQ(c.expected, w.Generate({"pair", "pair id", c.bits}, p));
    if (c.expected != CKR_OK)
        return;
    const Bytes modulus = ValueOf(*p.pub, CKA_MODULUS);
    ASSERT_EQ(c.bits / 8, modulus.size());
    EXPECT_NE(0, modulus[0] & 0x80);
    EXPECT_EQ(modulus, ValueOf(*p.priv, CKA_MODULUS));
    auto other = w.Next();
    auto pubs = Load(*other.token, IFileSystem::PublicKeyObject, IObjectId::ScopePublic);
    auto privs = Load(*other.token, IFileSystem::PrivateKeyObject, IObjectId::ScopePrivate);
    ASSERT_EQ(Fields(1, 1), Fields(pubs.size(), privs.size()));
    EXPECT_EQ((std::vector<Bytes>{modulus, modulus, TestSupport::Text("pair id")}),
              (std::vector<Bytes>{ValueOf(*pubs[0], CKA_MODULUS), ValueOf(*privs[0], CKA_MODULUS),
                                  ValueOf(*privs[0], CKA_ID)}));
}

const PairCase kPairs[] = {{"Bits1024", 1024, CKR_OK}, {"Bits2048", 2048, CKR_OK},
                           {"Bits1000", 1000, CKR_KEY_SIZE_RANGE}, {"Bits0", 0, CKR_KEY_SIZE_RANGE},
                           {"Bits65664", 0x10080, CKR_KEY_SIZE_RANGE}, {"Bits8192", 8192, CKR_KEY_SIZE_RANGE}};
INSTANTIATE_TEST_SUITE_P(Sizes, WriteKeyPair, ::testing::ValuesIn(kPairs), TestSupport::RowName());

// Both security objects of each deleted key go: the next pair takes the same references.
TEST(WriteKeyPairDeletion, LeavesNoKeyBehind)
{
    WriteKit w;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Pair p;
        ASSERT_EQ(CKR_OK, w.Generate({"pair", "\x01\x02\x03"}, p));
        w.card.clearCommandLog();
        ASSERT_EQ(CKR_OK, w.Delete(*p.pub));
        ASSERT_EQ(CKR_OK, w.Delete(*p.priv));
        const auto& log = w.card.commandLog();
        EXPECT_EQ(4, std::count_if(log.begin(), log.end(), [](auto& c) {
            return c.plain.size() > 2 && c.plain[1] == 0xE4 && c.plain[2] == 0x0A && c.reply.size() >= 2 &&
                   c.reply[c.reply.size() - 2] == 0x90;
        }));
    }
}

// The card's files, keys and PINs by path, but the counter and its backup (each
// attempt advances them), journals, and the map (compared by entries).
using Snapshot = std::map<std::string, Bytes>;

void Walk(const CardSim::CardFile& df, const std::string& path, uint16_t mapFid, Snapshot& out)
{
    const auto name = [&](const char* prefix, unsigned id) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", id);
        return path + prefix + hex;
    };
    for (const auto& o : df.objects)
        out[name("/key", o->id)] = o->value;
    for (const auto& f : df.children) {
        if (f->isDF()) {
            Walk(*f, name("/", f->fid), mapFid, out);
        } else if (f->fid != 0x1003 && f->fid != 0x1004 && f->fid != CnsLayout::kUpdateJournalEF && f->fid != mapFid) {
            Bytes& all = out[name("/", f->fid)] = f->content;
            for (const Bytes& r : f->records)
                all.insert(all.end(), r.begin(), r.end());
        }
    }
}

Snapshot Take(CardSim::Card& card, uint16_t mapFid)
{
    Snapshot s;
    card.withState([&](CardSim::CardState& state) { Walk(*state.mf, "", mapFid, s); });
    return s;
}

// The valid records of a container map image, by position.
std::map<size_t, Bytes> Containers(const Bytes& map)
{
    std::map<size_t, Bytes> out;
    for (size_t i = 0; i + 90 <= map.size(); i += 90)
        if (map[i + 80] & 0x01)
            out[i / 90] = Bytes(map.begin() + i, map.begin() + i + 90);
    return out;
}

// Every object a fresh token loads, as "type id label"; asSearch: an id that does not load is passed by, as a
// search does.
std::vector<std::string> Listing(WriteKit& w, Bytes* mapValue = nullptr, bool asSearch = false)
{
    std::vector<std::string> out;
    auto fresh = w.Next();
    const std::pair<IFileSystem::ObjectType_t, CK_ULONG> kinds[] = {
        {IFileSystem::DataObject, 0}, {IFileSystem::X509CertificateObject, 0}, {IFileSystem::PublicKeyObject, CKK_RSA},
        {IFileSystem::PrivateKeyObject, CKK_RSA}, {IFileSystem::SecretKeyObject, CKK_DES3}};
    for (const auto& kind : kinds)
        for (IObjectId::ObjectScope_t scope : {IObjectId::ScopePublic, IObjectId::ScopePrivate}) {
            Objects found;
            EXPECT_EQ(CKR_OK, CodeOf([&] { found = Load(*fresh.token, kind.first, scope, kind.second, asSearch); }));
            for (const auto& object : found) {
                char head[32];
                std::snprintf(head, sizeof head, "%03lX %04X ", static_cast<unsigned long>(kind.first), IdOf(*object));
                out.push_back(head + TextOf(*object, CKA_LABEL));
                if (mapValue != nullptr && TextOf(*object, CKA_LABEL) == "cmapfile")
                    *mapValue = ValueOf(*object, CKA_VALUE);
            }
        }
    std::sort(out.begin(), out.end());
    return out;
}

struct Call { const char* name; Way way; };

const Call kCalls[] = {{"CreateData", Way::Data}, {"CreateCertificate", Way::Certificate},
                       {"CreatePublicKey", Way::RsaPublic}, {"CreatePrivateKey", Way::RsaPrivateCrt},
                       {"CreateSecretKey", Way::Des3}, {"GenerateKeyPair", Way::GeneratedPair},
                       {"GenerateKeyPairSessionPublicKey", Way::GeneratedPairSessionPublic},
                       {"GenerateSecretKey", Way::GeneratedDes3}};

// The call of a row; objects that name a container name a new one.
CK_RV Attempt(WriteKit& w, const Call& call, CK_OBJECT_HANDLE map)
{
    Objects made;
    const bool contained = call.way == Way::Certificate || call.way == Way::RsaPrivateCrt ||
                           call.way == Way::GeneratedPair || call.way == Way::GeneratedPairSessionPublic;
    return Make(w, call.way, made, {"made", contained ? "new container" : "", false, map});
}

// A map with room for two containers (it keeps its size), two key pairs (one created, one generated) and a
// certificate in one, and a secret key: keys under neighbouring references.
CK_OBJECT_HANDLE PrepareCard(WriteKit& w, uint16_t& mapFid)
{
    std::unique_ptr<CPKCSObject> made;
    EXPECT_EQ(CKR_OK, w.Create(DataTemplate("cmapfile", 2 * 90, 0), made));
    if (!made)
        return 0;
    mapFid = IdOf(*made);
    const CK_OBJECT_HANDLE map = w.token->ObjectCollection().AddHandleElementNoLock(std::move(made));
    Objects old;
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
    unsigned failures = 0;
    bool reachedEnd = false;
    for (unsigned k = 1; k < 100 && !reachedEnd; ++k) {
        SCOPED_TRACE(std::string(call.name) + " k=" + std::to_string(k));
        WriteKit w;
        uint16_t mapFid = 0;
        const CK_OBJECT_HANDLE map = PrepareCard(w, mapFid);
        ASSERT_NE(0u, map);
        Bytes mapBefore, mapNow;
        const std::vector<std::string> before = Listing(w, &mapBefore);
        ASSERT_EQ(1u, Containers(mapBefore).size());
        const Snapshot cardBefore = Take(w.card, mapFid);
        w.card.failWrite(k);
        const CK_RV rv = Attempt(w, call, map);
        reachedEnd = w.card.writeFaultPending();
        w.card.clearFaults();
        if (rv == CKR_OK)
            continue;
        ++failures;
        EXPECT_FALSE(reachedEnd) << "failed without a refused write";
        EXPECT_NE(CKR_GENERAL_ERROR, rv);
        EXPECT_EQ(before, Listing(w, &mapNow));
        EXPECT_EQ(Containers(mapBefore), Containers(mapNow));
        EXPECT_EQ(cardBefore, Take(w.card, mapFid));
        EXPECT_EQ(CKR_OK, Attempt(w, call, map));
        EXPECT_LT(before.size(), Listing(w).size());
    }
    EXPECT_TRUE(reachedEnd);
    EXPECT_GT(failures, 1u);
}

INSTANTIATE_TEST_SUITE_P(Calls, WriteUndo, ::testing::ValuesIn(kCalls), TestSupport::RowName());

// A key cut after each write of its making. The next search finds what was made before intact and passes by what
// the cut left half made: of a cut pair both keys or neither, each with the generated modulus (never the
// placeholder). Cut between the card making the key and the map naming it, the next process makes it again and one
// more, listing each once, in three containers. keyIns puts the key on the card; minCuts: writes between key and map.
struct CutRow { const char* name; Way way; unsigned char keyIns; unsigned minCuts; };

class WriteUndoCut : public ::testing::TestWithParam<CutRow> {};

TEST_P(WriteUndoCut, KeyCutAtEachWriteLeavesNoHalfMadeKeyNorBlockedContainer)
{
    const CutRow& row = GetParam();
    unsigned cuts = 0;
    bool finished = false;
    for (unsigned k = 1; k < 60 && !finished; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        WriteKit w;
        Objects made;
        ASSERT_EQ(CKR_OK, Make(w, row.way, made, {"first", "first"}));
        const std::vector<std::string> before = Listing(w);
        w.card.clearCommandLog();
        w.card.stopAfterWrites(k);
        if ((finished = Make(w, row.way, made, {"cut", "cut", false, MapHandle(*w.token)}) == CKR_OK))
            break;
        w.card.clearFaults();
        made.clear();
        w.Restart();
        if (row.way != Way::RsaPrivateCrt) {
            std::vector<std::string> after = Listing(w, nullptr, true);
            after.erase(std::remove_if(after.begin(), after.end(), [](auto& e) { return e.find(" cut") != e.npos; }),
                        after.end());
            EXPECT_EQ(before, after);
            std::vector<Bytes> moduli;
            for (IFileSystem::ObjectType_t type : {IFileSystem::PublicKeyObject, IFileSystem::PrivateKeyObject})
                for (const auto& key : Load(*w.token, type, IObjectId::ScopeAll, CKK_RSA, true))
                    if (TextOf(*key, CKA_LABEL) == "cut")
                        moduli.push_back(ValueOf(*key, CKA_MODULUS));
            for (const Bytes& m : moduli)
                EXPECT_TRUE(m != Bytes(m.size(), 0) && m == moduli[0]);
            EXPECT_TRUE(moduli.empty() || moduli.size() == 2) << moduli.size();
        }
        const auto& log = w.card.commandLog();  // only a cut after the card made the key is the map's case
        if (std::none_of(log.begin(), log.end(), [&](auto& c) { return c.plain[1] == row.keyIns && !c.reply.empty(); }))
            continue;
        ++cuts;
        const CK_OBJECT_HANDLE nextMap = MapHandle(*w.token);
        EXPECT_EQ(CKR_OK, Make(w, row.way, made, {"cut", "cut", false, nextMap}));
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(CKR_OK, Relabel(*made.back(), "cut, made again"));
        EXPECT_EQ(CKR_OK, Make(w, row.way, made, {"third", "third", false, nextMap}));
        const std::vector<std::string> after = Listing(w);
        EXPECT_EQ(before.size() + made.size(), after.size());
        for (const std::string& entry : before)
            EXPECT_EQ(1, std::count(after.begin(), after.end(), entry)) << entry;
        EXPECT_EQ(3u, Containers(MapOnCard(*w.token)).size());
    }
    EXPECT_TRUE(finished);
    EXPECT_GE(cuts, row.minCuts) << "too few writes between the key and the map update";
}

const CutRow kCuts[] = {{"ImportedKey", Way::RsaPrivateCrt, 0xDA, 1}, {"GeneratedPair", Way::GeneratedPair, 0x46, 3},
                        {"GeneratedPairIdOnThePrivateHalf", Way::GeneratedPairPrivateId, 0x46, 3}};
INSTANTIATE_TEST_SUITE_P(Ways, WriteUndoCut, ::testing::ValuesIn(kCuts), TestSupport::RowName());

}  // namespace
}  // namespace CnsTest
