/*
 * Tests that the free-position search looks only within 64-127, that ids are built from an index
 * and a base and split back again, and which DS entries can be claimed.
 */
#include <gtest/gtest.h>

#include "token/storage/IdAllocation.h"

using namespace storage;

// Only positions 64-127 are handed out: beyond them the id's low byte would
// no longer be its position.
TEST(IdAllocation, FreePositions)
{
    std::array<bool, 256> occupied{};
    // With nothing occupied, the search starts at 64, not at 0.
    EXPECT_EQ(FindFreePosition(occupied), 64u);
    for (unsigned int p = 0; p < 64; ++p)
        occupied[p] = false;
    for (unsigned int p = 64; p < 100; ++p)
        occupied[p] = true;
    EXPECT_EQ(FindFreePosition(occupied), 100u);
    for (unsigned int p = 64; p <= 127; ++p)
        occupied[p] = true;
    EXPECT_FALSE(FindFreePosition(occupied).has_value());  // 128-255 stay unused
    occupied[127] = false;
    // Freeing 127, the last position searched, lets the search find it again.
    EXPECT_EQ(FindFreePosition(occupied), 127u);
}

TEST(IdAllocation, IdsAndDsEntries)
{
    // Index 0x45 plus base 0x400 gives 0x0445, and true adds 0x8000; IndexOfId takes back the low
    // byte, 0x45.
    EXPECT_EQ(IdFromIndex(0x45, 0x400, true), 0x8445);
    EXPECT_EQ(IdFromIndex(0x45, 0x400, false), 0x0445);
    EXPECT_EQ(IndexOfId(0x8445), 0x45u);
    const struct { bool valid; unsigned int id, bits; bool want; } rows[] = {
        {false, 31, 1024, true},  {false, 32, 1024, false}, {false, 33, 1024, false},
        {false, 33, 2048, true},  {false, 32, 2048, false}, {false, 31, 2048, false},
        {true, 10, 1024, false},  {false, 10, 512, false},  {false, 0, 1024, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(DsEntryClaimable(r.valid, r.id, r.bits), r.want) << r.id << " " << r.bits;
}
