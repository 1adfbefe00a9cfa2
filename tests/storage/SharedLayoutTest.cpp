#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tests/storage/StorageTestSupport.h"
#include "token/storage/SharedLayout.h"

using namespace storage;
using namespace storagetest;

// A reset keeps the version and the database lengths but forgets every copy
// and every block.
TEST(SharedLayout, NewAreaAndReset)
{
    auto area = std::make_unique<CFSTokenSharedMemory>();
    area->InitNew();
    area->m_cacheCounterValid = area->m_pinFreshnessValid = area->m_eeeeValid = 1;
    area->m_eeefValid = area->m_tokenInfoValid = 1;
    area->m_eeeeLength = 9;
    area->m_public[0x400].InitFromCard(7);
    area->m_public[0x400].m_ids[3].m_fid = 0x0403;
    area->Reset();
    // version, EEEE length, the five valid flags, the block's state and record
    EXPECT_EQ(Values({area->m_version, area->m_eeeeLength, area->m_cacheCounterValid, area->m_pinFreshnessValid,
                      area->m_eeeeValid, area->m_eeefValid, area->m_tokenInfoValid,
                      area->m_public[0x400].m_initedFromCard, area->m_public[0x400].m_ids[3].m_fid}),
              Values({5, 9, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(&area->Directory(1), &area->m_private);
    EXPECT_EQ(&area->Directory(3), &area->m_public);
}

// A rescan fills the records by type and position and marks every block;
// a type that has no block is refused.
TEST(SharedLayout, DirectoryScanIntoBlocks)
{
    auto df = std::make_unique<CSharedMemoryForDF>();
    df->Reset();
    (*df)[0x600].m_ids[5].m_fid = 0x0605;  // gone from the card: the rescan forgets it
    const std::vector<ScannedObject> found = {
        {0x0441, "ksc01"},
        {0x8422, "kxc02"},
        {0x0210, "kss10"},
        {0x0201, "a-name-longer-than-sixteen"},
        {0x0010, ""},    // a security object of no object type
        {0x0701, "x"},   // not one of the six types
    };
    ApplyDirectoryScan(*df, found, 0x00010001);
    const ObjectInfo& cert = (*df)[0x400].m_ids[0x41];
    EXPECT_EQ(cert.Name(), "ksc01");
    EXPECT_EQ((*df)[0x200].m_ids[0x10].Name(), "kss10");
    // fids of ksc01 and kxc02, the long name's length, the forgotten record
    EXPECT_EQ(Values({cert.m_fid, (*df)[0x400].m_ids[0x22].m_fid, (*df)[0x200].m_ids[0x01].m_nameLen,
                      (*df)[0x600].m_ids[5].m_fid}),
              Values({0x0441, 0x8422, 16, 0}));
    for (unsigned int type : {0x100u, 0x200u, 0x300u, 0x400u, 0x500u, 0x600u}) {
        EXPECT_EQ((*df)[type].m_cacheCounter, 0x00010001u);
        EXPECT_EQ((*df)[type].m_initedFromCard, 1);
    }
    for (unsigned int bad : {0u, 0x700u, 0x201u})
        EXPECT_EQ(CodeOf([&] { (*df)[bad]; }), CKR_GENERAL_ERROR) << bad;
}

// A list rebuilt from a block holds exactly its occupied records; a name
// length beyond the record's 16 bytes is bounded.
TEST(SharedLayout, ListFromBlockDropsFreePositions)
{
    auto block = std::make_unique<CAdminSharedMemory>();
    block->Reset();
    block->m_ids[0x41].m_fid = 0x0441;
    block->m_ids[0x41].m_nameLen = 200;
    std::memcpy(block->m_ids[0x41].m_name, "ABCDEFGHIJKLMNOP", 16);
    block->m_ids[0x50].m_fid = 0x0450;
    const auto list = ListFromBlock(*block);
    int occupied = 0;
    for (const auto& e : list)
        occupied += e.has_value();
    EXPECT_EQ(occupied, 2);
    EXPECT_EQ(list[0x41]->name, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(list[0x50]->name, "");
}

// Missing bytes of the last entry read as zero; at most 60 entries.
TEST(SharedLayout, DsExistenceMap)
{
    const Bytes ten = Hex("00 21 03 01  00 22 04 00  00 23");
    const auto e = ParseDsExistenceMap(ten.data(), ten.size());
    ASSERT_EQ(e.size(), 3u);
    // first id, container, valid; second valid; third id, valid
    EXPECT_EQ(Values({e[0].id, e[0].container, e[0].valid, e[1].valid, e[2].id, e[2].valid}),
              Values({0x21, 3, 1, 0, 0x23, 0}));
    const Bytes big(300, 1);
    EXPECT_EQ(ParseDsExistenceMap(big.data(), big.size()).size(), 60u);
}
