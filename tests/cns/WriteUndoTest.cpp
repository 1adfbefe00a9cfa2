// A call whose k-th write the card refuses, for every k, leaves the card as it
// was, every object loadable, and the token going on.
#include "WriteKit.h"

#include <algorithm>
#include <map>

#include "tests/support/RowName.h"

namespace CnsTest {
namespace {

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
