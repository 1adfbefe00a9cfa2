// The small record codecs: hash records, DS entries, update backups.
#include <gtest/gtest.h>

#include "tests/storage/StorageTestSupport.h"
#include "token/storage/BackupFile.h"
#include "token/storage/HashRecords.h"
#include "token/storage/IdAllocation.h"

using namespace storage;
using namespace storagetest;

TEST(HashRecords, RecordGoldenAndSharing)
{
    HashRecordTable table;
    const Bytes hash = Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14");
    table.Record(0x0441, false).Set(HashRecordNumber(0x0441), hash.data(), 20);
    EXPECT_EQ(Bytes(table.Record(0x0441, false).bytes.begin(), table.Record(0x0441, false).bytes.end()),
              Hex("41 14" "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14"));
    unsigned char out[20];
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
    EXPECT_EQ(CodeOf([&] { table.Record(1, false).Set(1, hash.data(), 21); }), CKR_FUNCTION_FAILED);
}

TEST(HashRecords, CardHash)
{
    const Bytes zero(20, 0), some = Hex("00 00 00 01" + Fill(16, "00")), tooLong(23, 1);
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
    const struct { bool valid; unsigned int id, bits; bool want; } rows[] = {
        {false, 31, 1024, true},  {false, 32, 1024, false}, {false, 33, 1024, false},
        {false, 33, 2048, true},  {false, 32, 2048, false}, {false, 31, 2048, false},
        {true, 10, 1024, false},  {false, 10, 512, false},  {false, 0, 1024, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(DsEntryClaimable(r.valid, r.id, r.bits), r.want) << r.id << " " << r.bits;
}

namespace {

// Header for file 0x0441 named "ksc01", then the saved image's header.
Bytes Backup(const char* flag, const char* fid, const char* imageFid, const std::string& name = "6B 73 63 30 31")
{
    Bytes b = Hex(std::string(flag) + fid + name);
    b.resize(20, 0);
    const Bytes image = Hex(std::string("00 04") + imageFid + "00 3C 04");
    b.insert(b.end(), image.begin(), image.end());
    return b;
}

}  // namespace

// A completed backup is trusted only within its size bounds, with a file
// id, and when its image was made for that same file (completed, never
// completed, 30 bytes, no file id and another file's image are rows of the
// token's Backups/RecoveryTest).
TEST(BackupFile, Verdicts)
{
    const std::string sixteen = "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50";
    const Bytes full = Backup("01", "04 41", "04 41");
    const Bytes headerOnly(full.begin(), full.begin() + 20);
    const struct { const char* what; Bytes data; unsigned long size; BackupVerdict want; } rows[] = {
        {"smallest", Backup("01", "04 41", "04 41"), 31, BackupVerdict::Replace},
        {"largest", Backup("01", "04 41", "04 41"), 65535, BackupVerdict::Replace},
        {"too large", Backup("01", "04 41", "04 41"), 65536, BackupVerdict::Invalid},
        {"header only", headerOnly, 84, BackupVerdict::Invalid},
        {"16-character name", Backup("01", "04 41", "04 41", sixteen), 84, BackupVerdict::Replace},
    };
    for (const auto& r : rows) {
        const BackupInfo info = JudgeBackup(r.data.data(), r.data.size(), r.size);
        EXPECT_EQ(info.verdict, r.want) << r.what;
        if (r.want == BackupVerdict::Replace) {
            EXPECT_EQ(info.fileId, 0x0441);
            EXPECT_EQ(info.imageLength, r.size - 20);
        }
    }
}

TEST(BackupFile, NameIsBoundedToSixteen)
{
    Bytes b = Backup("01", "04 41", "04 41", "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51");
    EXPECT_EQ(JudgeBackup(b.data(), b.size(), 84).name, "ABCDEFGHIJKLMNOP");
    b = Backup("01", "04 41", "04 41");
    EXPECT_EQ(JudgeBackup(b.data(), b.size(), 84).name, "ksc01");
    b = Backup("01", "04 41", "04 41", "");
    EXPECT_EQ(JudgeBackup(b.data(), b.size(), 84).name, "");
}

TEST(BackupFile, HeaderGolden)
{
    unsigned char h[20];
    WriteBackupHeader(h, 0x8441, "kss1");
    EXPECT_EQ(Bytes(h, h + 20), Hex("00 84 41 6B 73 73 31" + Fill(13, "00")));
    EXPECT_EQ(CodeOf([&] { WriteBackupHeader(h, 1, std::string(17, 'a')); }), CKR_ARGUMENTS_BAD);
}
