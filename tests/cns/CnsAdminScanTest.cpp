// The directory scan of the CNS admin files over a card with objects: every
// object file of a scope's directories lands in its type's block at its
// position with its card file name; files of no object type are skipped;
// the scan is one listing command per directory.
#include "CnsKit.h"

#include <cstring>

#include "cns/CnsAdminFile.h"
#include "token/FSSharedMemory.h"

namespace CnsTest {
namespace {

struct Placed {
    int scope;
    uint16_t fid;
};

// Object files put into the demonstration card's object directories.
const Placed kFiles[] = {
    {2, 0x0420}, {2, 0x0400}, {2, 0x0601}, {2, 0x0125}, {2, 0x1FFD},  // the last: a backup file
    {3, 0x867F}, {3, 0x8422},
    {1, 0x0220}, {1, 0x0641}, {1, 0x0305},
};

void PutFiles(CardSim::Card& card)
{
    for (const Placed& p : kFiles) {
        CardSim::CardFile* dir = card.state().find(CnsLayout::ScopeDir(p.scope));
        ASSERT_NE(nullptr, dir);
        dir->addEF(p.fid, CardSim::Bytes(16, 0));
    }
}

const storage::ObjectInfo& At(CSharedMemoryForDF& df, unsigned type, uint16_t fid)
{
    return df[type].m_ids[fid & 0x7F];
}

TEST(CnsAdminScan, RecordsEveryObjectFileOfTheScope)
{
    CnsKit kit;
    PutFiles(kit.card);
    CCnsToken& token = kit.Build();
    CCnsAdminFile admin(token, IFileSystem::DataObject, token.Api());
    std::unique_ptr<CSharedMemoryForDF> df(new CSharedMemoryForDF());
    df->Reset();
    kit.card.clearCommandLog();
    admin.GetAdminIdsInDir(IObjectId::ScopePublic, *df);
    size_t listings = 0;
    for (const auto& c : kit.card.commandLog())
        listings += c.plain.size() > 1 && c.plain[0] == 0x80 && c.plain[1] == 0x16;
    EXPECT_EQ(2u, listings);  // the public and the protected directory

    EXPECT_EQ(0x0420, At(*df, 0x400, 0x0420).m_fid);
    EXPECT_EQ("ksc00", At(*df, 0x400, 0x0420).Name());
    EXPECT_EQ(0x0400, At(*df, 0x400, 0x0400).m_fid);
    EXPECT_EQ("kxc00", At(*df, 0x400, 0x0400).Name());
    EXPECT_EQ(0x0601, At(*df, 0x600, 0x0601).m_fid);
    EXPECT_EQ(0u, At(*df, 0x600, 0x0601).m_nameLen);
    EXPECT_EQ(0x0125, At(*df, 0x100, 0x0125).m_fid);
    EXPECT_EQ("ksp5", At(*df, 0x100, 0x0125).Name());
    EXPECT_EQ(0x867F, At(*df, 0x600, 0x867F).m_fid);
    EXPECT_EQ("cmapfile", At(*df, 0x600, 0x867F).Name());
    EXPECT_EQ(0x8422, At(*df, 0x400, 0x8422).m_fid);
    EXPECT_EQ("ksc02", At(*df, 0x400, 0x8422).Name());
    // Private files are not in the public block.
    EXPECT_EQ(0, At(*df, 0x200, 0x0220).m_fid);
    // The backup file (class 0x1F) is no object.
    unsigned used = 0;
    for (unsigned type : {0x100u, 0x200u, 0x300u, 0x400u, 0x500u, 0x600u})
        for (const auto& info : (*df)[type].m_ids)
            used += info.m_fid != 0;
    EXPECT_EQ(6u, used);
}

TEST(CnsAdminScan, PrivateScopeScansThePrivateDirectory)
{
    CnsKit kit;
    PutFiles(kit.card);
    CCnsToken& token = kit.Build();
    CCnsAdminFile admin(token, IFileSystem::PrivateKeyObject, token.Api());
    std::unique_ptr<CSharedMemoryForDF> df(new CSharedMemoryForDF());
    df->Reset();
    admin.GetAdminIdsInDir(IObjectId::ScopePrivate, *df);
    EXPECT_EQ(0x0220, At(*df, 0x200, 0x0220).m_fid);
    EXPECT_EQ("kss0", At(*df, 0x200, 0x0220).Name());
    EXPECT_EQ(0x0641, At(*df, 0x600, 0x0641).m_fid);
    EXPECT_EQ(0x0305, At(*df, 0x300, 0x0305).m_fid);
    EXPECT_EQ(0, At(*df, 0x400, 0x0420).m_fid);
}

TEST(CnsAdminScan, RecordFilesSkipsIdsOfNoObjectType)
{
    std::unique_ptr<CSharedMemoryForDF> df(new CSharedMemoryForDF());
    df->Reset();
    EXPECT_EQ(3u, CCnsAdminFile::RecordFiles(*df, {0x0420, 0x1FFD, 0x0000, 0x0701, 0x867F, 0x0221}));
    EXPECT_EQ("kss1", At(*df, 0x200, 0x0221).Name());
}

}  // namespace
}  // namespace CnsTest
