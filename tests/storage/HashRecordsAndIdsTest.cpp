/*
 * Tests the hash record table, card hash parsing and the rule for claiming a DS entry. A record is
 * looked up by a file id and a bool, and ids that share their low seven bits share one record. A
 * record can be read only when it holds a full 20-byte hash, and IsCurrent answers true only for
 * the counter last given to MarkLoaded.
 */
#include <gtest/gtest.h>

#include "tests/storage/StorageTestSupport.h"
#include "token/storage/HashRecords.h"
#include "token/storage/IdAllocation.h"

using namespace storage;
using namespace storagetest;

TEST(HashRecords, RecordGoldenAndSharing)
{
    HashRecordTable table;
    const Bytes hash = Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14");
    table.Record(0x0441, false).Set(HashRecordNumber(0x0441), hash.data(), 20);
    // The stored bytes are the number passed to Set (0x41), then the length 0x14 = 20, then the
    // hash itself.
    EXPECT_EQ(Bytes(table.Record(0x0441, false).bytes.begin(), table.Record(0x0441, false).bytes.end()),
              Hex("41 14" "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14"));
    unsigned char out[20];
    // 0x04C1 & 0x7F and 0x0441 & 0x7F both give 0x41.
    EXPECT_EQ(table.Read(0x04C1, false, out), 20u);  // same low seven bits, same record
    EXPECT_EQ(Bytes(out, out + 20), hash);
    EXPECT_EQ(table.Read(0x0442, false, out), 0u);
    EXPECT_EQ(table.Read(0x867F, true, out), 0u);  // the map object has its own record

    EXPECT_FALSE(table.IsCurrent(0x0441, false, 5));
    table.MarkLoaded(0x0441, false, 5);
    EXPECT_EQ(Values({table.IsCurrent(0x0441, false, 5), table.IsCurrent(0x0441, false, 6)}), Values({1, 0}));

    // A length other than the full hash is not usable.
    table.Record(0x0441, false).Set(0x41, hash.data(), 16);
    EXPECT_EQ(table.Read(0x0441, false, out), 0u);
    // Sixteen bytes are stored but cannot be read, while 21 bytes, more than the hash size, throw.
    EXPECT_EQ(CodeOf([&] { table.Record(1, false).Set(1, hash.data(), 21); }), CKR_FUNCTION_FAILED);
}

TEST(HashRecords, CardHash)
{
    const Bytes zero(20, 0), some = Hex("00 00 00 01" + Fill(16, "00")), tooLong(23, 1);
    // Twenty zero bytes read as no hash, and one nonzero byte makes the hash present.
    EXPECT_FALSE(ParseCardHash(zero.data(), 20).present);
    const CardHash c = ParseCardHash(some.data(), 20);
    EXPECT_TRUE(c.present && c.length == 20);
    EXPECT_EQ(CodeOf([&] { ParseCardHash(tooLong.data(), 23); }), CKR_FUNCTION_FAILED);
    EXPECT_FALSE(ParseCardHash(nullptr, 0).present);
}

// Which positions the free-position search hands out is the token's
// IdAllocation.IndexIdsOnlyFrom64To127, ids from positions its
// AdminFile.IdsFromIndexFileIdentifierAndCertificateName.
TEST(IdAllocation, IdsAndDsEntries)
{
    // Only a free entry can be claimed, with id 31 at 1024 bits or id 33 at 2048 bits; a valid
    // entry, 512 bits or id 0 cannot.
    const struct { bool valid; unsigned int id, bits; bool want; } rows[] = {
        {false, 31, 1024, true},  {false, 32, 1024, false}, {false, 33, 1024, false},
        {false, 33, 2048, true},  {false, 32, 2048, false}, {false, 31, 2048, false},
        {true, 10, 1024, false},  {false, 10, 512, false},  {false, 0, 1024, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(DsEntryClaimable(r.valid, r.id, r.bits), r.want) << r.id << " " << r.bits;
}
