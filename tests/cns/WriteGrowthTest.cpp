// Objects that outgrow their card files, and the container map object that
// grows with the containers: rewritten into a file of the new size so that
// a card pulled after any write leaves the old or the new object, handles
// that keep working, and refusals for memory before anything is written.
#include "WriteKit.h"

#include <algorithm>

#include "cns/layout/CnsLayout.h"
#include "cryptoki/handles/SuperCollection.h"
#include "token/storage/ContainerMap.h"
#include "token/storage/ObjectImage.h"

namespace CnsTest {
namespace {

struct Pair {
    std::unique_ptr<CPKCSObject> pub, priv;
};

CK_RV GeneratePair(WriteToken& token, const std::string& id, Pair& out, CK_ULONG bits = 1024,
                   CK_OBJECT_HANDLE map = 0)
{
    Template pub, priv;
    pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).ULong(CKA_MODULUS_BITS, bits);
    pub.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false).Text(CKA_ID, id);
    priv.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
    priv.Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, true).Text(CKA_ID, id).Text(CKA_LABEL, id);
    CPKCSObject* rawPub = nullptr;
    CPKCSObject* rawPriv = nullptr;
    const CK_RV rv = Rv([&] {
        CPKCSObject::GenerateKeyPairObjects(&token, map, &rawPub, &rawPriv, pub.data(), pub.size(), priv.data(),
                                            priv.size(), CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0);
    });
    out.pub.reset(rawPub);
    out.priv.reset(rawPriv);
    return rv;
}

CK_RV GeneratePair(WriteKit& w, const std::string& id, Pair& out, CK_ULONG bits = 1024, CK_OBJECT_HANDLE map = 0)
{
    return GeneratePair(*w.token, id, out, bits, map);
}

unsigned long FileSizeOf(WriteKit& w, const IPKCSObject& object)
{
    const BaseObjectId& id = dynamic_cast<const BaseObjectId&>(*object.TokenId());
    std::unique_ptr<IFID> file(w.token->GetFIDFromObjectId(id, id.GetId(), false));
    CTokenTransaction transaction(*w.token, nullptr, true);
    const unsigned long size = w.token->CardAPI()->GetFileSize(*file);
    transaction.End();
    return size;
}

// A key read again over its copy in memory (another process changed the
// card) lays out the image its file holds, so that a change knows whether
// it still fits; each label change then works through the same object.
TEST(WriteGrowth, KeysReadAgainKeepTheirFileSize)
{
    WriteKit w;
    Pair p;
    ASSERT_EQ(CKR_OK, GeneratePair(w, "first", p));
    for (CPKCSObject* key : {p.pub.get(), p.priv.get()}) {
        EXPECT_EQ(FileSizeOf(w, *key), w.token->CalcWEFObjectSize(key) + storage::kImageOverhead);
        CTokenTransaction transaction(*w.token, nullptr, true);
        w.token->InitializeObjectNoTokenVersionChange(key, key->TokenType(), *key->TokenId(), nullptr);
        transaction.End();
        EXPECT_EQ(FileSizeOf(w, *key), w.token->CalcWEFObjectSize(key) + storage::kImageOverhead);
        for (const std::string& label : std::vector<std::string>{"x", std::string(100, 'y'), "z"}) {
            CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())};
            EXPECT_EQ(CKR_OK, Rv([&] { key->SetAttributes(0, &a, 1); })) << label.size();
            EXPECT_EQ(BytesOf(label), ValueOf(*key, CKA_LABEL));
        }
    }
}


Template DataObject(const std::string& label, size_t valueSize, unsigned char fill = 0x3C)
{
    Template t;
    t.ULong(CKA_CLASS, CKO_DATA).Text(CKA_APPLICATION, "qor").Add(CKA_VALUE, Bytes(valueSize, fill));
    t.Text(CKA_LABEL, label).Bool(CKA_PRIVATE, false);
    return t;
}

Template Certificate(const std::string& label)
{
    Template t;
    t.ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Add(CKA_VALUE, Bytes(600, 0x30));
    t.Add(CKA_SUBJECT, Bytes{0x30, 0x00}).Text(CKA_LABEL, label).Bool(CKA_PRIVATE, false);
    return t;
}

// The object's scope as the loader asks for it.
IObjectId::ObjectScope_t ScopeOf(const CPKCSObject& object)
{
    return object.IsPublic() ? IObjectId::ScopePublic : IObjectId::ScopePrivate;
}

// What another process finds of that type and scope whose attribute is one
// of the given values: the number of such objects.
size_t CountWith(WriteToken& reader, IFileSystem::ObjectType_t type, IObjectId::ObjectScope_t scope,
                 CK_ATTRIBUTE_TYPE attr, const std::vector<Bytes>& values)
{
    size_t n = 0;
    for (const auto& object : WriteKit::Load(reader, type, scope))
        for (const Bytes& v : values)
            n += ValueOf(*object, attr) == v ? 1 : 0;
    return n;
}

struct GrowthRow {
    const char* what;
    IFileSystem::ObjectType_t type;
    CK_ATTRIBUTE_TYPE attr;
    size_t before, after;  // lengths of the attribute's value
};

// An object made for a row, its attribute at the row's first length.
std::unique_ptr<CPKCSObject> MakeFor(WriteKit& w, const GrowthRow& row, std::unique_ptr<CPKCSObject>& other)
{
    std::unique_ptr<CPKCSObject> object;
    const Bytes first(row.before, 'b');
    if (row.type == IFileSystem::PrivateKeyObject) {
        Pair p;
        EXPECT_EQ(CKR_OK, GeneratePair(w, "grown", p));
        other = std::move(p.pub);
        object = std::move(p.priv);
        CK_ATTRIBUTE a{row.attr, const_cast<unsigned char*>(first.data()), static_cast<CK_ULONG>(first.size())};
        EXPECT_EQ(CKR_OK, Rv([&] { object->SetAttributes(0, &a, 1); }));
        return object;
    }
    const std::string label = row.attr == CKA_LABEL ? std::string(row.before, 'b') : "grown";
    Template t = row.type == IFileSystem::X509CertificateObject
                     ? Certificate(label)
                     : DataObject(label, row.attr == CKA_VALUE ? row.before : 40, 'b');
    EXPECT_EQ(CKR_OK, w.Create(t, object));
    return object;
}

// The card is pulled right after the k-th write of a change that makes an
// object's image outgrow its card file, for every k the change makes. The
// next process to start an update of the scope finds the object old or new,
// whole, every other object as it was and no backup file left.
TEST(WriteGrowth, CardPulledAfterEachWriteOfAGrowthLosesNothing)
{
    const GrowthRow rows[] = {
        {"data label 5 to 200", IFileSystem::DataObject, CKA_LABEL, 5, 200},
        {"data value 100 to 2990", IFileSystem::DataObject, CKA_VALUE, 100, 2990},
        {"data value 2990 to 3500", IFileSystem::DataObject, CKA_VALUE, 2990, 3500},
        {"certificate label 8 to 120", IFileSystem::X509CertificateObject, CKA_LABEL, 8, 120},
        {"private key label 1 to 120", IFileSystem::PrivateKeyObject, CKA_LABEL, 1, 120},
    };
    for (const GrowthRow& row : rows) {
        unsigned completedAt = 0;
        for (unsigned k = 1; k < 80 && completedAt == 0; ++k) {
            WriteKit w;
            std::unique_ptr<CPKCSObject> bystander, partner;
            Template b = DataObject("bystander", 64, 0x5A);
            ASSERT_EQ(CKR_OK, w.Create(b, bystander));
            std::unique_ptr<CPKCSObject> object = MakeFor(w, row, partner);
            ASSERT_TRUE(object) << row.what;
            const Bytes oldValue(row.before, 'b'), newValue(row.after, 'a');
            CK_ATTRIBUTE change{row.attr, const_cast<unsigned char*>(newValue.data()),
                                static_cast<CK_ULONG>(newValue.size())};
            w.kit.card.stopAfterWrites(k);
            const CK_RV rv = Rv([&] { object->SetAttributes(0, &change, 1); });
            w.kit.card.clearFaults();
            if (rv == CKR_OK)
                completedAt = k;

            TokenOnCard next(w.kit.card, w.kit.slot);
            {
                CTokenTransaction transaction(*next.token, nullptr, true);
                if (object->IsPublic())
                    next.token->RecoverPublicObjectUpdating();
                else
                    next.token->RecoverPrivateObjectUpdating();
                transaction.End();
            }
            EXPECT_EQ(1u, CountWith(*next.token, row.type, ScopeOf(*object), row.attr, {oldValue, newValue}))
                << row.what << ", k=" << k;
            EXPECT_EQ(1u, CountWith(*next.token, IFileSystem::DataObject, IObjectId::ScopePublic, CKA_VALUE,
                                    {Bytes(64, 0x5A)}))
                << row.what << ", k=" << k;
            const CardSim::FileCounters backup = w.kit.card.fileCounters(CnsLayout::kObjectBackupEF);
            EXPECT_EQ(backup.create, backup.remove) << "a backup file stayed behind: " << row.what << ", k=" << k;

        }
        EXPECT_GT(completedAt, 3u) << row.what << ": the growth took fewer writes than a rewrite through the backup";
    }
}

// A growth the card refuses (a file it cannot make, a write it fails)
// leaves the object as it was and its handle working: read again it shows
// the old value, and the same object then takes the change. Nothing else
// on the card changes.
TEST(WriteGrowth, RefusedGrowthLeavesTheObjectAndItsHandle)
{
    const GrowthRow rows[] = {
        {"data label 5 to 200", IFileSystem::DataObject, CKA_LABEL, 5, 200},
        {"data value 2990 to 3500", IFileSystem::DataObject, CKA_VALUE, 2990, 3500},
        {"private key label 1 to 120", IFileSystem::PrivateKeyObject, CKA_LABEL, 1, 120},
    };
    const struct {
        const char* what;
        uint16_t sw;
        int ins;
    } faults[] = {{"file creation", 0x6A84, 0xE0}, {"update", 0x6581, 0xD6}};
    for (const GrowthRow& row : rows) {
        for (const auto& fault : faults) {
            WriteKit w;
            std::unique_ptr<CPKCSObject> partner;
            std::unique_ptr<CPKCSObject> object = MakeFor(w, row, partner);
            ASSERT_TRUE(object) << row.what;
            const Bytes oldValue(row.before, 'b'), newValue(row.after, 'a');
            CK_ATTRIBUTE change{row.attr, const_cast<unsigned char*>(newValue.data()),
                                static_cast<CK_ULONG>(newValue.size())};
            w.kit.card.injectFault(CardSim::Fault::statusWord(fault.sw, fault.ins));
            EXPECT_NE(CKR_OK, Rv([&] { object->SetAttributes(0, &change, 1); })) << row.what << ", " << fault.what;
            w.kit.card.clearFaults();
            EXPECT_TRUE(object->IsValid()) << row.what << ", " << fault.what;
            {
                CTokenTransaction transaction(*w.token, nullptr, true);
                w.token->CheckAndUpdateObjectFromToken(object.get(), false);
                transaction.End();
            }
            EXPECT_EQ(oldValue, ValueOf(*object, row.attr)) << row.what << ", " << fault.what;
            EXPECT_EQ(CKR_OK, Rv([&] { object->SetAttributes(0, &change, 1); })) << row.what << ", " << fault.what;
            TokenOnCard next(w.kit.card, w.kit.slot);
            EXPECT_EQ(1u, CountWith(*next.token, row.type, ScopeOf(*object), row.attr, {newValue}))
                << row.what << ", " << fault.what;
        }
    }
}

Bytes MapOnCard(WriteToken& reader)
{
    for (const auto& object : WriteKit::Load(reader, IFileSystem::DataObject, IObjectId::ScopeVeltra))
        if (reader.IsMapfile(*const_cast<IObjectId*>(object->TokenId())))
            return ValueOf(*object, CKA_VALUE);
    return {};
}

// Four containers fill the map object's first room: the fifth key pair
// grows it. The card is pulled right after each write of the fifth pair's
// call; the next process finds the map object whole, the first four
// containers in it as they were, every earlier key loadable, no backup
// file left, and can take the fifth pair.
TEST(WriteGrowth, CardPulledAfterEachWriteOfAMapGrowthLosesNothing)
{
    constexpr size_t kRecord = 90;
    unsigned grownAt = 0;
    for (unsigned k = 1; k < 80 && grownAt == 0; ++k) {
        WriteKit w;
        std::vector<Pair> pairs(4);
        ASSERT_EQ(CKR_OK, GeneratePair(w, "pair-1", pairs[0]));
        CK_OBJECT_HANDLE map = w.token->MapHandle();
        ASSERT_NE(0u, map);
        for (int i = 1; i < 4; ++i)
            ASSERT_EQ(CKR_OK, GeneratePair(w, "pair-" + std::to_string(i + 1), pairs[i], 1024, map));
        const Bytes before = MapOnCard(*w.token);
        ASSERT_EQ(4 * kRecord, before.size());

        Pair fifth;
        w.kit.card.stopAfterWrites(k);
        const CK_RV rv = GeneratePair(w, "pair-5", fifth, 1024, map);
        w.kit.card.clearFaults();

        TokenOnCard next(w.kit.card, w.kit.slot);
        {
            CTokenTransaction transaction(*next.token, nullptr, true);
            next.token->RecoverVeltraObjectUpdating();
            next.token->RecoverPrivateObjectUpdating();
            next.token->RecoverPublicObjectUpdating();
            transaction.End();
        }
        const Bytes after = MapOnCard(*next.token);
        ASSERT_TRUE(after.size() == 4 * kRecord || after.size() == 5 * kRecord) << "k=" << k << ", " << after.size();
        EXPECT_EQ(before, Bytes(after.begin(), after.begin() + before.size())) << "k=" << k;
        for (int i = 0; i < 4; ++i) {
            const Bytes id = BytesOf("pair-" + std::to_string(i + 1));
            EXPECT_EQ(1u, CountWith(*next.token, IFileSystem::PrivateKeyObject, IObjectId::ScopePrivate, CKA_ID, {id}))
                << "k=" << k << ", pair " << i + 1;
            EXPECT_EQ(1u, CountWith(*next.token, IFileSystem::PublicKeyObject, IObjectId::ScopePublic, CKA_ID, {id}))
                << "k=" << k << ", pair " << i + 1;
        }
        const CardSim::FileCounters backup = w.kit.card.fileCounters(CnsLayout::kObjectBackupEF);
        EXPECT_EQ(backup.create, backup.remove) << "a backup file stayed behind, k=" << k;
        // Once the map has grown, what the pair itself leaves after a cut is
        // for its own recovery; up to there the next process takes it.
        if (rv == CKR_OK || after.size() != 4 * kRecord) {
            grownAt = k;
            break;
        }
        Pair again;
        CK_OBJECT_HANDLE nextMap = next.token->MapHandle();
        CPKCSObject* rawPub = nullptr;
        CPKCSObject* rawPriv = nullptr;
        Template pub, priv;
        pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).ULong(CKA_MODULUS_BITS, 1024);
        pub.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
        priv.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
        priv.Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, true).Text(CKA_ID, "pair-5");
        EXPECT_EQ(CKR_OK, Rv([&] {
                      CPKCSObject::GenerateKeyPairObjects(next.token.get(), nextMap, &rawPub, &rawPriv, pub.data(),
                                                          pub.size(), priv.data(), priv.size(),
                                                          CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0);
                  }))
            << "k=" << k;
        again.pub.reset(rawPub);
        again.priv.reset(rawPriv);
        EXPECT_EQ(5 * kRecord, MapOnCard(*next.token).size()) << "k=" << k;
    }
    EXPECT_GT(grownAt, 3u) << "the map grew in fewer writes than a rewrite through the backup";
}

// The CKA_IDs of the keys of a type another process lists, sorted.
std::vector<std::string> KeyNames(WriteToken& reader, IFileSystem::ObjectType_t type, IObjectId::ObjectScope_t scope)
{
    std::vector<std::string> names;
    for (const auto& object : WriteKit::Load(reader, type, scope)) {
        const Bytes id = ValueOf(*object, CKA_ID);
        names.emplace_back(id.begin(), id.end());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The card is pulled after the card has made the second pair's keys and
// before the container map names them, at each write in between: the
// pair's files stay in a container the map gives out again. The next
// process takes the same call again there and one more pair beside it, and
// lists exactly its pairs and the first: nothing of the cut pair, no public
// key without its private key.
TEST(WriteGrowth, CutBetweenKeysAndMapLeavesNoBlockedContainer)
{
    unsigned cuts = 0;
    for (unsigned k = 1; k < 40; ++k) {
        WriteKit w;
        Pair first;
        ASSERT_EQ(CKR_OK, GeneratePair(w, "first", first));
        const CK_OBJECT_HANDLE map = w.token->MapHandle();
        ASSERT_NE(0u, map);
        w.kit.card.clearCommandLog();
        Pair cut;
        w.kit.card.stopAfterWrites(k);
        const CK_RV rv = GeneratePair(w, "cut", cut, 1024, map);
        w.kit.card.clearFaults();
        if (rv == CKR_OK)
            break;
        // Only a cut after the card has made the key is the case here.
        if (!Served(w.kit.card.commandLog(), 0x46))
            continue;
        ++cuts;

        TokenOnCard next(w.kit.card, w.kit.slot);
        const CK_OBJECT_HANDLE nextMap = next.token->MapHandle();
        Pair second, third;
        // The user tries the cut call again, then makes another pair.
        EXPECT_EQ(CKR_OK, GeneratePair(*next.token, "cut", second, 1024, nextMap)) << "k=" << k;
        EXPECT_EQ(CKR_OK, GeneratePair(*next.token, "third", third, 1024, nextMap)) << "k=" << k;
        if (second.priv) {
            const std::string label = "cut, made again";
            CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())};
            EXPECT_EQ(CKR_OK, Rv([&] { second.priv->SetAttributes(0, &a, 1); })) << "k=" << k;
        }
        const std::vector<std::string> expected{"cut", "first", "third"};
        EXPECT_EQ(expected, KeyNames(*next.token, IFileSystem::PrivateKeyObject, IObjectId::ScopePrivate))
            << "k=" << k;
        EXPECT_EQ(expected, KeyNames(*next.token, IFileSystem::PublicKeyObject, IObjectId::ScopePublic))
            << "k=" << k;
        storage::CMapFile onCard;
        const Bytes records = MapOnCard(*next.token);
        onCard.SetData(records.data(), static_cast<std::uint32_t>(records.size()));
        EXPECT_EQ(3u, onCard.GetNumOfValidEntries()) << "k=" << k;
    }
    EXPECT_GT(cuts, 2u) << "no write lies between the keys and the map update";
}

// Commands that change the card: file creation, update, deletion, key
// generation and key creation.
unsigned WritesIn(const std::vector<CardSim::LoggedCommand>& log)
{
    unsigned n = 0;
    for (const auto& c : log)
        if (c.plain.size() > 1 && (c.plain[1] == 0xE0 || c.plain[1] == 0xD6 || c.plain[1] == 0xE4 ||
                                   c.plain[1] == 0x46 || c.plain[1] == 0xDB || c.plain[1] == 0xDA))
            ++n;
    return n;
}

// A card whose container map has no record left, or whose memory cannot
// take a key pair, refuses the pair with CKR_DEVICE_MEMORY before anything
// is written; with room again the same pair goes on the card.
TEST(WriteGrowth, FullMapOrCardRefusesAPairBeforeAnyWrite)
{
    enum class Full { Map, Memory };
    for (Full full : {Full::Map, Full::Memory}) {
        const char* what = full == Full::Map ? "map" : "memory";
        WriteKit w;
        Pair first;
        ASSERT_EQ(CKR_OK, GeneratePair(w, "first", first));
        const CK_OBJECT_HANDLE map = w.token->MapHandle();
        ASSERT_NE(0u, map);
        size_t total = 0;
        if (full == Full::Map) {
            // Thirty containers, each named and holding a key.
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
            CK_ATTRIBUTE value{CKA_VALUE, image.data(), static_cast<CK_ULONG>(image.size())};
            EXPECT_EQ(CKR_OK, Rv([&] { mapObject->SetAttributes(0, &value, 1); }));
            CSuperCollection::ReleaseObject(mapObject);
        } else {
            w.kit.card.withState([&](CardSim::CardState& s) {
                total = s.totalMemory;
                s.totalMemory = s.usedMemory() + 1000;
            });
        }
        w.kit.card.clearCommandLog();
        Pair refused;
        EXPECT_EQ(CKR_DEVICE_MEMORY, GeneratePair(w, "refused", refused, 1024, map)) << what;
        EXPECT_EQ(0u, WritesIn(w.kit.card.commandLog())) << what;
        if (full == Full::Memory) {
            w.kit.card.withState([&](CardSim::CardState& s) { s.totalMemory = total; });
            EXPECT_EQ(CKR_OK, GeneratePair(w, "refused", refused, 1024, map)) << what;
        }
    }
}

}  // namespace
}  // namespace CnsTest
