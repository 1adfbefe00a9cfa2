#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "tests/storage/StorageTestSupport.h"
#include "token/storage/SharedLayout.h"

using namespace storage;
using namespace storagetest;

// Processes built apart must agree on every offset of the shared area.
static_assert(sizeof(CFSTokenSharedMemory) == 62160, "token shared area");
static_assert(sizeof(CSharedMemoryForDF) == 30768, "directory block");
static_assert(sizeof(CAdminSharedMemory) == 5128, "admin block");
static_assert(sizeof(ObjectInfo) == 20, "object record");
static_assert(offsetof(CFSTokenSharedMemory, m_public) == 30772, "public directory");
static_assert(offsetof(CFSTokenSharedMemory, m_eeeeLength) == 61748, "EEEE length");
static_assert(offsetof(CFSTokenSharedMemory, m_tokenInfoValid) == 62159, "last byte");
static_assert(offsetof(CAdminSharedMemory, m_ids) == 6, "first record");

TEST(SharedLayout, BlockOrderOfObjectTypes)
{
    auto df = std::make_unique<CSharedMemoryForDF>();
    const char* base = reinterpret_cast<const char*>(df.get());
    const struct { unsigned int type; std::ptrdiff_t offset; } rows[] = {
        {0x200, 0}, {0x100, 5128}, {0x400, 10256}, {0x500, 15384}, {0x600, 20512}, {0x300, 25640},
    };
    for (const auto& r : rows)
        EXPECT_EQ(reinterpret_cast<const char*>(&(*df)[r.type]) - base, r.offset) << std::hex << r.type;
    for (unsigned int bad : {0u, 0x700u, 0x201u})
        EXPECT_EQ(CodeOf([&] { (*df)[bad]; }), CKR_GENERAL_ERROR) << bad;
}

TEST(SharedLayout, NewAreaAndReset)
{
    auto area = std::make_unique<CFSTokenSharedMemory>();
    area->InitNew();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(area.get());
    EXPECT_EQ(Bytes(bytes, bytes + 4), Hex("05 00 00 00"));  // host order on the x86-64 target
    area->m_cacheCounterValid = area->m_pinFreshnessValid = area->m_eeeeValid = 1;
    area->m_eeefValid = area->m_tokenInfoValid = 1;
    area->m_eeeeLength = 9;
    area->m_public[0x400].InitFromCard(7);
    area->m_public[0x400].m_ids[3].m_fid = 0x0403;
    area->Reset();
    EXPECT_EQ(area->m_version, 5u);
    EXPECT_EQ(area->m_eeeeLength, 9);
    EXPECT_EQ(area->m_cacheCounterValid + area->m_pinFreshnessValid + area->m_eeeeValid + area->m_eeefValid +
                  area->m_tokenInfoValid,
              0);
    EXPECT_EQ(area->m_public[0x400].m_initedFromCard, 0);
    EXPECT_EQ(area->m_public[0x400].m_ids[3].m_fid, 0);
    EXPECT_EQ(&area->Directory(1), &area->m_private);
    EXPECT_EQ(&area->Directory(3), &area->m_public);
}

// A rescan fills the records by type and position and marks every block.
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
    EXPECT_EQ(cert.m_fid, 0x0441);
    EXPECT_EQ(cert.Name(), "ksc01");
    EXPECT_EQ((*df)[0x400].m_ids[0x22].m_fid, 0x8422);
    EXPECT_EQ((*df)[0x200].m_ids[0x10].Name(), "kss10");
    EXPECT_EQ((*df)[0x200].m_ids[0x01].m_nameLen, 16);
    EXPECT_EQ((*df)[0x600].m_ids[5].m_fid, 0);
    for (unsigned int type : {0x100u, 0x200u, 0x300u, 0x400u, 0x500u, 0x600u}) {
        EXPECT_EQ((*df)[type].m_cacheCounter, 0x00010001u);
        EXPECT_EQ((*df)[type].m_initedFromCard, 1);
    }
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
    EXPECT_FALSE(list[0x42].has_value());
}

TEST(SharedLayout, DsExistenceMap)
{
    const Bytes ten = Hex("00 21 03 01  00 22 04 00  00 23");
    const auto e = ParseDsExistenceMap(ten.data(), ten.size());
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].id, 0x21);
    EXPECT_EQ(e[0].container, 3);
    EXPECT_TRUE(e[0].valid);
    EXPECT_FALSE(e[1].valid);
    EXPECT_EQ(e[2].id, 0x23);
    EXPECT_FALSE(e[2].valid);  // missing bytes read as zero
    const Bytes big(300, 1);
    EXPECT_EQ(ParseDsExistenceMap(big.data(), big.size()).size(), 60u);
}
