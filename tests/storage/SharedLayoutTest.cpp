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

// A rescan fills the records by type and position (names bounded to 16)
// and marks every block; a type that has no block is refused. A list
// rebuilt from a block holds exactly its occupied records, and a name length
// beyond the record's 16 bytes (another process's corrupt block) is bounded.
// Which blocks and ids a rescan of the card's own directory fills is the
// token's AdminFile.ARescanFillsEveryTypeOfTheDirectory and its neighbours.
TEST(SharedLayout, DirectoryScanIntoBlocks)
{
    auto df = std::make_unique<CSharedMemoryForDF>();
    df->Reset();
    (*df)[0x600].m_ids[5].m_fid = 0x0605;  // gone from the card: the rescan forgets it
    const std::vector<ScannedObject> found = {
        {0x0441, "ksc01"},
        {0x0210, "kss10"},
        {0x0201, "a-name-longer-than-sixteen"},
        {0x0010, ""},    // a security object of no object type
        {0x0701, "x"},   // not one of the six types
    };
    ApplyDirectoryScan(*df, found, 0x00010001);
    EXPECT_EQ((*df)[0x400].m_ids[0x41].Name(), "ksc01");
    EXPECT_EQ(Values({(*df)[0x200].m_ids[0x01].m_nameLen, (*df)[0x600].m_ids[5].m_fid}), Values({16, 0}));
    for (unsigned int type : {0x100u, 0x200u, 0x300u, 0x400u, 0x500u, 0x600u})
        EXPECT_EQ(Values({(*df)[type].m_cacheCounter, (*df)[type].m_initedFromCard}), Values({0x00010001, 1}));
    for (unsigned int bad : {0u, 0x700u, 0x201u})
        EXPECT_EQ(CodeOf([&] { (*df)[bad]; }), CKR_GENERAL_ERROR) << bad;

    (*df)[0x200].m_ids[0x01].m_nameLen = 200;
    const auto list = ListFromBlock((*df)[0x200]);
    int occupied = 0;
    for (const auto& e : list)
        occupied += e.has_value();
    EXPECT_EQ(occupied, 2);
    EXPECT_EQ(list[0x10]->name, "kss10");
    EXPECT_EQ(list[0x01]->name, "a-name-longer-th");
}
