// Admin files: lists rebuilt from the shared directory blocks when the
// card's counter moves, rescans only when the block is behind, vanished
// files dropped, listings by scope, and the DS entries.
#include "tests/token/TokenKit.h"

#include <algorithm>

namespace TokenTest {
namespace {

// A kit whose counter reads come from the token's own mirror (no card).
struct AdminKit : CardlessKit {
    AdminKit()
    {
        token->SetUseMemory(true);
        SetCounter(7);
    }
    void SetCounter(unsigned long c) { token->SetCounterMirror(c, true); }
    KitAdminFile& certs() { return token->Admin(2); }
    KitAdminFile& keys() { return token->Admin(0); }
    static std::vector<unsigned short> Ids(std::vector<IObjectId*> list)
    {
        std::vector<unsigned short> out;
        for (IObjectId* id : list) {
            out.push_back(dynamic_cast<BaseObjectId*>(id)->GetId());
            delete id;
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(AdminFile, RescanDropsEntriesWhoseFileIsGone)
{
    AdminKit kit;
    KitAdminFile& certs = kit.certs();
    certs.found[2] = {{0x0441, "ksc01"}, {0x0442, "kxc02"}};
    certs.ReadFileContentsNoLocks(IObjectId::ScopePublic);
    EXPECT_EQ((std::vector<unsigned short>{0x0441, 0x0442}),
              AdminKit::Ids(certs.GetIdListNoLocks(IObjectId::ScopePublic, false)));

    // Another process deleted 0x0442 and advanced the counter.
    certs.found[2] = {{0x0441, "ksc01"}};
    kit.SetCounter(8);
    certs.ReadFileContentsNoLocks(IObjectId::ScopePublic);
    EXPECT_EQ(nullptr, certs.GetFileContents(IObjectId::ScopePublic)->ids[0x42]);
    EXPECT_EQ((std::vector<unsigned short>{0x0441}),
              AdminKit::Ids(certs.GetIdListNoLocks(IObjectId::ScopePublic, false)));
}

TEST(AdminFile, ListRebuiltFromASharedBlockAlreadyCurrentWithoutRescan)
{
    AdminKit kit;
    KitAdminFile& certs = kit.certs();
    certs.found[2] = {{0x0441, "ksc01"}};
    certs.ReadFileContentsNoLocks(IObjectId::ScopePublic);
    EXPECT_EQ(1, certs.scans);
    EXPECT_EQ(7u, certs.GetPublicCacheCounter());

    // Another process rescanned at counter 8 and shared it.
    CSharedMemoryForDF& df = kit.shared.Area()->m_public;
    df.Reset();
    storage::RecordScannedObject(df, 0x0443, "ksc03", 5);
    df.InitFromCard(8);
    kit.SetCounter(8);
    certs.ReadFileContentsNoLocks(IObjectId::ScopePublic);
    EXPECT_EQ(1, certs.scans);  // no rescan
    EXPECT_EQ(8u, certs.GetPublicCacheCounter());
    EXPECT_EQ((std::vector<unsigned short>{0x0443}),
              AdminKit::Ids(certs.GetIdListNoLocks(IObjectId::ScopePublic, false)));

    // Unchanged counter: nothing read, nothing rebuilt.
    certs.ReadFileContentsNoLocks(IObjectId::ScopePublic);
    EXPECT_EQ(1, certs.scans);
}

TEST(AdminFile, ARescanFillsEveryTypeOfTheDirectory)
{
    AdminKit kit;
    kit.certs().found[1] = {{0x0441, "ksc01"}, {0x0601, "a data object"}};
    kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePrivate);
    const CSharedMemoryForDF& df = kit.shared.Area()->m_private;
    EXPECT_EQ(0x0601, df[IFileSystem::DataObject].m_ids[1].m_fid);
    for (IFileSystem::ObjectType_t type : CBaseToken::kAdminOrder) {
        EXPECT_EQ(1, df[type].m_initedFromCard);
        EXPECT_EQ(7u, df[type].m_cacheCounter);
    }
}

TEST(AdminFile, CardReplacedIsDeviceRemoved)
{
    AdminKit kit;
    kit.slot.Segment().SetPCSCInfo(0x05000002);
    kit.slot.SetVersion(0x00000001);
    EXPECT_EQ(CKR_DEVICE_REMOVED, Rv([&] { kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic); }));
    kit.slot.SetVersion(0x7F000002);  // only the low 24 bits count
    EXPECT_EQ(CKR_OK, Rv([&] { kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic); }));
}

struct ListCase {
    unsigned typeIndex;  // in CBaseToken::kAdminOrder
    IObjectId::ObjectScope_t scope;
    std::vector<unsigned short> ids;
};

class Listing : public ::testing::TestWithParam<ListCase> {};

// Public 0x?41, protected 0x8?42, private 0x?43 in every type.
TEST_P(Listing, ProtectedIdsByTypeAndScope)
{
    const ListCase c = GetParam();
    AdminKit kit;
    KitAdminFile& admin = kit.token->Admin(c.typeIndex);
    const unsigned short cls = static_cast<unsigned short>(admin.Type());
    admin.found[2] = {{static_cast<unsigned short>(cls | 0x41), "p"},
                      {static_cast<unsigned short>(0x8000 | cls | 0x42), "v"}};
    admin.found[1] = {{static_cast<unsigned short>(cls | 0x43), "s"}};
    std::vector<unsigned short> expected;
    for (unsigned short low : c.ids)
        expected.push_back(static_cast<unsigned short>((low & 0x8000) | cls | (low & 0xFF)));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, AdminKit::Ids(admin.GetIdListNoLocks(c.scope, false)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Listing,
    ::testing::Values(ListCase{0, IObjectId::ScopePrivate, {0x8042, 0x43}},        // private keys
                      ListCase{0, IObjectId::ScopePublic, {0x41}},
                      ListCase{0, IObjectId::ScopeAll, {0x8042, 0x41, 0x43}},
                      ListCase{0, IObjectId::ScopeVeltra, {0x8042}},
                      ListCase{2, IObjectId::ScopePublic, {0x8042, 0x41}},         // certificates
                      ListCase{2, IObjectId::ScopePrivate, {0x8042, 0x43}},
                      ListCase{4, IObjectId::ScopePrivate, {0x43}},                // data objects
                      ListCase{4, IObjectId::ScopePublic, {0x41}},
                      ListCase{4, IObjectId::ScopeAll, {0x41, 0x43}},
                      ListCase{4, IObjectId::ScopeVeltra, {0x8042}}));

TEST(AdminFile, CertificateNamesOnlyForCertificateFiles)
{
    AdminKit kit;
    KitAdminFile& certs = kit.certs();
    certs.found[2] = {{0x0441, "ksc01"}, {0x0442, "kxc02"}};
    EXPECT_TRUE(certs.GetCertIdListNoLocks("kss01").empty());
    EXPECT_TRUE(certs.GetCertIdListNoLocks("").empty());
    EXPECT_EQ(0, certs.scans);  // nothing read for those
    EXPECT_EQ((std::vector<unsigned short>{0x0442}), AdminKit::Ids(certs.GetCertIdListNoLocks("kxc02")));
    EXPECT_TRUE(certs.GetCertIdListNoLocks("ksc0").empty());
}

struct IndexCase {
    unsigned typeIndex;
    unsigned index;
    IObjectId::ObjectScope_t scope;
    unsigned short id;
    IObjectId::ObjectScope_t gotScope;
};

class IdFromIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IdFromIndex, ClassAndDirectoryBits)
{
    const IndexCase c = GetParam();
    AdminKit kit;
    std::unique_ptr<IObjectId> id(kit.token->Admin(c.typeIndex).ObjectIdFromIndex(c.index, c.scope));
    const BaseObjectId& base = dynamic_cast<const BaseObjectId&>(*id);
    EXPECT_EQ(c.id, base.GetId());
    EXPECT_EQ(c.gotScope, base.GetType());
    EXPECT_EQ(c.index & 0xFF, kit.token->Admin(c.typeIndex).ObjectIdToIndex(base));
}

INSTANTIATE_TEST_SUITE_P(Table, IdFromIndex,
                         ::testing::Values(IndexCase{2, 0x45, IObjectId::ScopeVeltra, 0x8445, IObjectId::ScopeVeltra},
                                           IndexCase{2, 0x45, IObjectId::ScopePublic, 0x0445, IObjectId::ScopePublic},
                                           IndexCase{0, 0x7F, IObjectId::ScopePrivate, 0x027F, IObjectId::ScopePrivate},
                                           IndexCase{5, 0x40, IObjectId::ScopeDS, 0x0340, IObjectId::ScopeDS}));

TEST(AdminFile, IdFromShortFileIdentifierNamesIt)
{
    AdminKit kit;
    std::unique_ptr<IObjectId> id(
        kit.keys().ObjectIdFromFID(ShortFID(0x0225), IObjectId::ScopePrivate, "kss", "%s%02x"));
    EXPECT_EQ("kss05", dynamic_cast<BaseObjectId&>(*id).GetFileName());
    EXPECT_EQ(CKR_GENERAL_ERROR,
              Rv([&] { delete kit.keys().ObjectIdFromFID(BSOFID(0x10), IObjectId::ScopePrivate, "kss", "%s%x"); }));
}

// --- DS entries, over the simulated card ---------------------------------------------

TEST(DsEntries, ATenByteMapGivesThreeEntriesTheLastOneInvalid)
{
    CardKit kit;
    const CnsLayout::Role* map = CnsLayout::FindRole(15);
    CardSim::CardFile* file = kit.card.state().find(CnsLayout::FullPath(*map));
    file->content = {0, 0x41, 0x01, 1, 0, 0x42, 0x02, 1, 0, 0x43};
    file->size = file->content.size();
    KitAdminFile& keys = kit.token->Admin(0);
    kit.token->SetUseMemory(true);
    kit.token->SetCounterMirror(3, true);
    keys.ReadDSExistanceMapNoLocks(false);
    ASSERT_EQ(3, keys.GetDSExistMapSize());
    CDsData* e = keys.GetDSExistMapContents();
    EXPECT_EQ(0x41, e[0].GetId()->GetId());
    EXPECT_EQ(IObjectId::ScopeDS, e[0].GetId()->GetType());
    EXPECT_EQ("kss1", e[0].GetId()->GetFileName());
    EXPECT_TRUE(e[0].IsValid());
    EXPECT_TRUE(e[1].IsValid());
    EXPECT_EQ(0x43, e[2].GetId()->GetId());
    EXPECT_FALSE(e[2].IsValid());
    EXPECT_EQ((std::vector<unsigned short>{0x41, 0x42}),
              AdminKit::Ids(keys.GetIdListNoLocks(IObjectId::ScopeDS, true)));
    // Other admin files keep no names for DS keys.
    KitAdminFile& pub = kit.token->Admin(1);
    pub.ReadDSExistanceMapNoLocks(true);
    EXPECT_EQ("", pub.GetDSExistMapContents()[0].GetId()->GetFileName());
}

TEST(DsEntries, AnUnreadableMapGivesNoEntriesAndNoFailure)
{
    CardKit kit;
    const CnsLayout::Role* map = CnsLayout::FindRole(15);
    kit.card.state().find(CnsLayout::FullPath(*map))->content.clear();
    kit.card.injectFault(CardSim::Fault::statusWord(0x6A82, 0xB0));
    kit.token->SetUseMemory(true);
    kit.token->SetCounterMirror(3, true);
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->Admin(0).ReadDSExistanceMapNoLocks(true); }));
    EXPECT_EQ(0, kit.token->Admin(0).GetDSExistMapSize());
}

}  // namespace
}  // namespace TokenTest
