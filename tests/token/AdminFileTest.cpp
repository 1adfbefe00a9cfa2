// Admin files over the card's directories: lists from the shared blocks, rescans only when behind, DS entries.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/TokenDouble.h"

namespace TestSupport {
namespace {

constexpr int kPrivate = IObjectId::ScopePrivate, kPublic = IObjectId::ScopePublic, kProtected = 3;
using IdList = std::vector<unsigned short>;

// A kit whose counter reads come from the token's own mirror.
struct AdminKit : TokenKit {
    // In memory with the mirror held, counter reads are answered by the token itself (see
    // ReadSource), so tests move the counter with SetCounter instead of writing the card.
    AdminKit()
    {
        token->SetUseMemory(true);
        SetCounter(7);
    }
    // The true flag marks the mirror as held, so the new value is used at once.
    void SetCounter(unsigned long c) { token->SetCounterMirror(c, true); }
    CAdminFile& certs() { return token->Admin(IFileSystem::X509CertificateObject); }
    CAdminFile& keys() { return token->Admin(IFileSystem::PrivateKeyObject); }
    // Takes ownership of each returned id and deletes it. It sorts the low ids so comparisons
    // ignore listing order, and it assumes every id is a BaseObjectId.
    static IdList Ids(std::vector<IObjectId*> list)
    {
        IdList out;
        for (IObjectId* id : list) {
            out.push_back(dynamic_cast<BaseObjectId*>(id)->GetId());
            delete id;
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    IdList PublicCerts() { return Ids(certs().GetIdListNoLocks(IObjectId::ScopePublic, false)); }
};

// Removing a file alone is not noticed. Only because the counter moves from 7 to 8 does the second
// read rescan and drop 0x0442.
TEST(AdminFile, RescanDropsEntriesWhoseFileIsGone)
{
    AdminKit kit;
    kit.PutFile(kPublic, 0x0441, Bytes(8, 0));
    kit.PutFile(kPublic, 0x0442, Bytes(8, 0));
    kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic);
    EXPECT_EQ((IdList{0x0441, 0x0442}), kit.PublicCerts());
    kit.RemoveFile(kPublic, 0x0442);  // another process deleted it and advanced the counter
    kit.SetCounter(8);
    kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic);
    // Entries are indexed by the low byte of the file id, so 0x0442 sits at 0x42.
    EXPECT_EQ(nullptr, kit.certs().GetFileContents(IObjectId::ScopePublic)->ids[0x42]);
    EXPECT_EQ((IdList{0x0441}), kit.PublicCerts());
}

// Another token of the shared area rescans when the counter moves: this one rebuilds its list from that block,
// and a token that never listed takes the block as it is, neither scanning the card.
TEST(AdminFile, ListRebuiltFromASharedBlockAlreadyCurrentWithoutRescan)
{
    // The kit lists at counter 7. The card then changes to hold only 0x0443, and a second token
    // reading at counter 8 rescans it into the shared block.
    AdminKit kit;
    kit.PutFile(kPublic, 0x0441, Bytes(8, 0));
    kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic);
    EXPECT_LT(0u, kit.Scans());
    EXPECT_EQ(7u, kit.certs().GetPublicCacheCounter());
    kit.RemoveFile(kPublic, 0x0441);
    kit.PutFile(kPublic, 0x0443, Bytes(8, 0));
    auto other = kit.SecondToken(), fresh = kit.SecondToken();
    for (TokenDouble* t : {other.token.get(), fresh.token.get()}) {
        t->SetUseMemory(true);
        t->SetCounterMirror(8, true);
    }
    other->Admin(IFileSystem::X509CertificateObject).ReadFileContentsNoLocks(IObjectId::ScopePublic);
    // Scans are counted from here, so the zero at the end covers the kit's rebuild, its repeat
    // read and the fresh token's listing.
    kit.card.clearCommandLog();
    kit.SetCounter(8);
    kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic);
    EXPECT_EQ(8u, kit.certs().GetPublicCacheCounter());
    EXPECT_EQ((IdList{0x0443}), kit.PublicCerts());
    // A counter that has not moved must not trigger a scan either.
    kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic);  // unchanged counter
    CAdminFile& freshCerts = fresh->Admin(IFileSystem::X509CertificateObject);
    EXPECT_EQ((IdList{0x0443}), AdminKit::Ids(freshCerts.GetIdListNoLocks(IObjectId::ScopePublic, false)));
    EXPECT_EQ(0u, kit.Scans());
}

// A private-scope read of certificates also fills the data objects' entries. 0x0601 lands at
// m_ids[1] from its low byte, and every type is marked initialised at counter 7.
TEST(AdminFile, ARescanFillsEveryTypeOfTheDirectory)
{
    AdminKit kit;
    kit.PutFile(kPrivate, 0x0441, Bytes(8, 0));
    kit.PutFile(kPrivate, 0x0601, Bytes(8, 0));
    kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePrivate);
    const CSharedMemoryForDF& df = kit.token->Shared().Area()->m_private;
    EXPECT_EQ(0x0601, df[IFileSystem::DataObject].m_ids[1].m_fid);
    for (IFileSystem::ObjectType_t type : CBaseToken::kAdminOrder) {
        EXPECT_EQ(1, df[type].m_initedFromCard);
        EXPECT_EQ(7u, df[type].m_cacheCounter);
    }
}

// Only the low 24 bits are compared: 0x05000002 against 0x00000001 gives 0x000002 against
// 0x000001, which differ and so give DEVICE_REMOVED, while 0x7F000002 reduces to 0x000002 and
// matches.
TEST(AdminFile, CardReplacedIsDeviceRemoved)
{
    AdminKit kit;
    kit.slot.Segment().SetPCSCInfo(0x05000002);
    kit.slot.SetVersion(0x00000001);
    EXPECT_EQ(CKR_DEVICE_REMOVED, Rv([&] { kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic); }));
    kit.slot.SetVersion(0x7F000002);  // only the low 24 bits count
    EXPECT_EQ(CKR_OK, Rv([&] { kit.certs().ReadFileContentsNoLocks(IObjectId::ScopePublic); }));
}

// Public 0x?41, protected 0x8?42, private 0x?43 of every type; each type's listing by scope, low bytes given.
TEST(AdminFile, ProtectedIdsByTypeAndScope)
{
    // The ids hold only the protected bit and the low byte; the type's class bits are added below.
    // Protected files appear in both certificate scopes, only in the private-key private scope,
    // and in neither plain data scope.
    const struct {
        const char* name;
        IFileSystem::ObjectType_t type;
        IObjectId::ObjectScope_t scope;
        IdList ids;
    } rows[] = {{"PrivateKeysPrivate", IFileSystem::PrivateKeyObject, IObjectId::ScopePrivate, {0x8042, 0x43}},
                {"PrivateKeysPublic", IFileSystem::PrivateKeyObject, IObjectId::ScopePublic, {0x41}},
                {"PrivateKeysAll", IFileSystem::PrivateKeyObject, IObjectId::ScopeAll, {0x8042, 0x41, 0x43}},
                {"PrivateKeysProtected", IFileSystem::PrivateKeyObject, IObjectId::ScopeVeltra, {0x8042}},
                {"CertificatesPublic", IFileSystem::X509CertificateObject, IObjectId::ScopePublic, {0x8042, 0x41}},
                {"CertificatesPrivate", IFileSystem::X509CertificateObject, IObjectId::ScopePrivate, {0x8042, 0x43}},
                {"DataPrivate", IFileSystem::DataObject, IObjectId::ScopePrivate, {0x43}},
                {"DataPublic", IFileSystem::DataObject, IObjectId::ScopePublic, {0x41}},
                {"DataAll", IFileSystem::DataObject, IObjectId::ScopeAll, {0x41, 0x43}},
                {"DataProtected", IFileSystem::DataObject, IObjectId::ScopeVeltra, {0x8042}}};
    AdminKit kit;
    // Each class gets public 0x?41, protected 0x8?42 and private 0x?43, for example 0x0441, 0x8442
    // and 0x0443 for certificates.
    for (unsigned short cls : {0x0200, 0x0400, 0x0600}) {
        kit.PutFile(kPublic, cls | 0x41, Bytes(8, 0));
        kit.PutFile(kProtected, 0x8000 | cls | 0x42, Bytes(8, 0));
        kit.PutFile(kPrivate, cls | 0x43, Bytes(8, 0));
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Relies on the type values being the class bits of the file id, as 0x0200, 0x0400 and
        // 0x0600 above.
        const unsigned short cls = static_cast<unsigned short>(r.type);
        IdList expected;
        for (unsigned short low : r.ids)
            expected.push_back(static_cast<unsigned short>((low & 0x8000) | cls | (low & 0xFF)));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, AdminKit::Ids(kit.token->Admin(r.type).GetIdListNoLocks(r.scope, false)));
    }
}

// Only certificate file names find certificates, other names read nothing; ids from an index carry the class and
// directory bits and give the index back; from a short file identifier they are named, from anything else refused.
TEST(AdminFile, IdsFromIndexFileIdentifierAndCertificateName)
{
    // Index 0x45 as a protected certificate gives 0x8445, and as a public one 0x0445. Private-key
    // index 0x7F gives 0x027F, and a DS secret key's index 0x40 gives 0x0340. Converting back
    // gives the low byte.
    const struct {
        const char* name;
        IFileSystem::ObjectType_t type;
        unsigned index;
        IObjectId::ObjectScope_t scope;
        unsigned short id;
    } rows[] = {{"ProtectedCertificate", IFileSystem::X509CertificateObject, 0x45, IObjectId::ScopeVeltra, 0x8445},
                {"PublicCertificate", IFileSystem::X509CertificateObject, 0x45, IObjectId::ScopePublic, 0x0445},
                {"PrivateKey", IFileSystem::PrivateKeyObject, 0x7F, IObjectId::ScopePrivate, 0x027F},
                {"DsSecretKey", IFileSystem::SecretKeyObject, 0x40, IObjectId::ScopeDS, 0x0340}};
    AdminKit kit;
    kit.PutFile(kPublic, 0x0421, Bytes(8, 0));  // named ksc01
    kit.PutFile(kPublic, 0x0402, Bytes(8, 0));  // named kxc02
    // Non-matching names return empty lists without scanning the card.
    EXPECT_TRUE(kit.certs().GetCertIdListNoLocks("kss01").empty());
    EXPECT_TRUE(kit.certs().GetCertIdListNoLocks("").empty());
    EXPECT_EQ(0u, kit.Scans());
    EXPECT_EQ((IdList{0x0402}), AdminKit::Ids(kit.certs().GetCertIdListNoLocks("kxc02")));
    // A prefix of a certificate's name does not match it.
    EXPECT_TRUE(kit.certs().GetCertIdListNoLocks("ksc0").empty());
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CAdminFile& admin = kit.token->Admin(r.type);
        std::unique_ptr<IObjectId> id(admin.ObjectIdFromIndex(r.index, r.scope));
        const BaseObjectId& base = dynamic_cast<const BaseObjectId&>(*id);
        EXPECT_EQ(r.id, base.GetId());
        EXPECT_EQ(r.scope, base.GetType());
        EXPECT_EQ(r.index & 0xFF, admin.ObjectIdToIndex(base));
    }
    // The prefix and format build the file name from the short identifier.
    std::unique_ptr<IObjectId> id(
        kit.keys().ObjectIdFromFID(ShortFID(0x0225), IObjectId::ScopePrivate, "kss", "%s%02x"));
    EXPECT_EQ("kss05", dynamic_cast<BaseObjectId&>(*id).GetFileName());
    // A non-short identifier is refused with GENERAL_ERROR, so nothing is returned to delete.
    EXPECT_EQ(CKR_GENERAL_ERROR,
              Rv([&] { delete kit.keys().ObjectIdFromFID(BSOFID(0x10), IObjectId::ScopePrivate, "kss", "%s%x"); }));
}

// An unreadable map gives no entries and no failure; ten bytes give three entries, the last cut and so invalid;
// only the private keys' admin file names them.
TEST(DsEntries, ATenByteMapGivesThreeEntriesTheLastOneInvalid)
{
    // A 0x6A82 refusal of READ BINARY on the map file is not an error: the read succeeds with zero
    // entries.
    AdminKit kit;
    CardSim::CardFile* file = kit.RoleFile(15);
    file->content.clear();
    kit.card.injectFault(CardSim::Fault::statusWord(0x6A82, 0xB0));
    kit.SetCounter(3);
    EXPECT_EQ(CKR_OK, Rv([&] { kit.keys().ReadDSExistanceMapNoLocks(true); }));
    EXPECT_EQ(0, kit.keys().GetDSExistMapSize());
    // The map is read in 4-byte entries: {0,0x41,0x01,1}, {0,0x42,0x02,1} and the cut {0,0x43},
    // which gives three entries with the third invalid.
    file->content = {0, 0x41, 0x01, 1, 0, 0x42, 0x02, 1, 0, 0x43};
    file->size = file->content.size();
    // Moving the counter from 3 to 4 forces the map to be read again.
    kit.SetCounter(4);
    kit.keys().ReadDSExistanceMapNoLocks(false);
    ASSERT_EQ(3, kit.keys().GetDSExistMapSize());
    CDsData* e = kit.keys().GetDSExistMapContents();
    EXPECT_EQ(0x41, e[0].GetId()->GetId());
    EXPECT_EQ(IObjectId::ScopeDS, e[0].GetId()->GetType());
    EXPECT_EQ("kss1", e[0].GetId()->GetFileName());
    EXPECT_TRUE(e[0].IsValid());
    EXPECT_TRUE(e[1].IsValid());
    EXPECT_EQ(0x43, e[2].GetId()->GetId());
    EXPECT_FALSE(e[2].IsValid());
    // The DS listing holds only the valid entries.
    EXPECT_EQ((IdList{0x41, 0x42}), AdminKit::Ids(kit.keys().GetIdListNoLocks(IObjectId::ScopeDS, true)));
    CAdminFile& pub = kit.token->Admin(IFileSystem::PublicKeyObject);
    pub.ReadDSExistanceMapNoLocks(true);
    EXPECT_EQ("", pub.GetDSExistMapContents()[0].GetId()->GetFileName());
}

}  // namespace
}  // namespace TestSupport
