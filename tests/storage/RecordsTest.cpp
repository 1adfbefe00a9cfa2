// The small record codecs: hash records, DS entries, update backups, DS key files.
#include <gtest/gtest.h>

#include "tests/storage/StorageTestSupport.h"
#include "token/storage/BackupFile.h"
#include "token/storage/DsKeyFile.h"
#include "token/storage/HashRecords.h"
#include "token/storage/IdAllocation.h"

using namespace storage;
using namespace storagetest;

namespace {

// Header for file 0x0441 named "ksc01", then the saved image's header.
Bytes Backup(const std::string& name = "6B 73 63 30 31")
{
    Bytes b = Hex("01 04 41" + name);
    b.resize(20, 0);
    const Bytes image = Hex("00 04 04 41 00 3C 04");
    b.insert(b.end(), image.begin(), image.end());
    return b;
}

// Header (length 0x29 = end of records), records label "LB", CKA_ID AA, the public key as a short-form TLV and a
// 0x81 one, one of an unknown code that is skipped, then the counter.
const char* kKeyFile =
    "00 86 86 01 00 29 04"
    "00 03 00 00 02 4C 42"
    "00 12 00 00 01 AA"
    "00 11 00 00 0A 02 03 C1 C2 C3 02 81 02 01 01"
    "00 09 00 00 01 77"
    "2A 00 00 00";

Bytes Filled(std::size_t n, unsigned char seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
    return b;
}

std::vector<Bytes> Fields(const DsKeyFileContents& c) { return {c.label, c.id, c.modulus, c.publicExponent}; }

}  // namespace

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
    // The card's own hash: all zeros is none.
    const Bytes zero(20, 0), some = Hex("00 00 00 01" + Fill(16, 0x00)), tooLong(23, 1);
    EXPECT_FALSE(ParseCardHash(zero.data(), 20).present);
    const CardHash c = ParseCardHash(some.data(), 20);
    EXPECT_TRUE(c.present && c.length == 20);
    EXPECT_EQ(CodeOf([&] { ParseCardHash(tooLong.data(), 23); }), CKR_FUNCTION_FAILED);
    EXPECT_FALSE(ParseCardHash(nullptr, 0).present);
}

// Positions handed out: the token's IdAllocation.IndexIdsOnlyFrom64To127.
TEST(IdAllocation, IdsAndDsEntries)
{
    const struct { bool valid; unsigned int id, bits; bool want; } rows[] = {
        {false, 31, 1024, true}, {false, 32, 1024, false}, {false, 33, 1024, false}, {false, 33, 2048, true},
        {false, 32, 2048, false}, {false, 31, 2048, false}, {true, 10, 1024, false}, {false, 10, 512, false},
        {false, 0, 1024, false}};
    for (const auto& r : rows)
        EXPECT_EQ(DsEntryClaimable(r.valid, r.id, r.bits), r.want) << r.id << " " << r.bits;
}

// A completed backup is trusted only within its size bounds (the other verdicts: the token's Backups tests).
TEST(BackupFile, Verdicts)
{
    const Bytes full = Backup();
    const Bytes headerOnly(full.begin(), full.begin() + 20);
    const struct { const char* what; Bytes data; unsigned long size; BackupVerdict want; } rows[] = {
        {"smallest", full, 31, BackupVerdict::Replace}, {"largest", full, 65535, BackupVerdict::Replace},
        {"too large", full, 65536, BackupVerdict::Invalid}, {"header only", headerOnly, 84, BackupVerdict::Invalid},
        {"16-character name", Backup("41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50"), 84, BackupVerdict::Replace},
    };
    for (const auto& r : rows) {
        const BackupInfo info = JudgeBackup(r.data.data(), r.data.size(), r.size);
        EXPECT_EQ(info.verdict, r.want) << r.what;
        if (r.want == BackupVerdict::Replace) {
            EXPECT_EQ(Values({info.fileId, long(info.imageLength)}), Values({0x0441, long(r.size - 20)})) << r.what;
        }
    }
}

// Read and written: the header's name is bounded to sixteen characters.
TEST(BackupFile, NameIsBoundedToSixteen)
{
    const struct { const char* hex; const char* name; } rows[] = {
        {"41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51", "ABCDEFGHIJKLMNOP"}, {"6B 73 63 30 31", "ksc01"}, {"", ""}};
    for (const auto& r : rows)
        EXPECT_EQ(JudgeBackup(Backup(r.hex).data(), Backup(r.hex).size(), 84).name, r.name);
    unsigned char h[20];
    WriteBackupHeader(h, 0x8441, "kss1");
    EXPECT_EQ(Bytes(h, h + 20), Hex("00 84 41 6B 73 73 31" + Fill(13, 0x00)));
    EXPECT_EQ(CodeOf([&] { WriteBackupHeader(h, 1, std::string(17, 'a')); }), CKR_ARGUMENTS_BAD);
}

// Every record and inner TLV must fit what holds it (more rows: the token's Files/DsKeyFileTest).
TEST(DsKeyFile, CorruptFilesAreRefused)
{
    const Bytes good = Hex(kKeyFile);
    const struct { const char* what; Bytes file; std::size_t read; CK_RV want; } rows[] = {
        {"whole", good, good.size(), CKR_OK}, {"shorter than a header", Hex("00 86 86 01 00"), 5, CKR_FUNCTION_FAILED},
        // The length field says more than was read: records end at the read bytes.
        {"read cut in a record", good, 30, CKR_GENERAL_ERROR},
        {"record past length", Hex("00 86 86 01 00 0B 01  00 03 00 00 09 41 42"), 14, CKR_GENERAL_ERROR},
        {"header of a record cut", Hex("00 86 86 01 00 0A 01  00 03 00"), 10, CKR_GENERAL_ERROR},
        {"second TLV missing", Hex("00 86 86 01 00 11 01  00 11 00 00 05 02 03 C1 C2 C3"), 17, CKR_GENERAL_ERROR},
        {"0x81 without its byte", Hex("00 86 86 01 00 0E 01  00 11 00 00 02 02 81"), 14, CKR_GENERAL_ERROR},
        {"tag alone", Hex("00 86 86 01 00 0D 01  00 11 00 00 01 02"), 13, CKR_GENERAL_ERROR},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CodeOf([&] { ParseDsKeyFile(r.file.data(), r.read); }), r.want) << r.what;
}

// Values whose lengths or total do not fit the 16-bit fields are refused.
TEST(DsKeyFile, EncodeGivesTheKnownBytes)
{
    const Bytes golden = Hex(kKeyFile);
    const DsKeyFileContents c = ParseDsKeyFile(golden.data(), golden.size());
    EXPECT_EQ(Fields(c), std::vector<Bytes>({Hex("4C 42"), Hex("AA"), Hex("C1 C2 C3"), Hex("01 01")}));
    EXPECT_EQ(Values({c.counterInFile, long(c.cacheCounter)}), Values({1, 42}));
    // The two-byte length form, and no counter when the file ends early.
    const Bytes longForm = Hex("00 86 86 01 00 16 01  00 11 00 00 0A 02 82 00 01 C1 02 82 00 01 03");
    const DsKeyFileContents d = ParseDsKeyFile(longForm.data(), longForm.size());
    EXPECT_EQ(Fields(d), std::vector<Bytes>({{}, {}, Hex("C1"), Hex("03")}));
    EXPECT_FALSE(d.counterInFile);
    EXPECT_EQ(EncodeDsKeyFile(0x8601, c),
              Hex("00 86 86 01 00 22 03"
                  "00 03 00 00 02 4C 42"
                  "00 12 00 00 01 AA"
                  "00 11 00 00 09 02 03 C1 C2 C3 02 02 01 01"
                  "2A 00 00 00"));
    const DsKeyFileContents tooLong{Bytes(0x10000, 0x41), {}, {}, {}};
    const DsKeyFileContents tooMuch{Bytes(0x8000, 0x41), Bytes(0x8000, 0x42), {}, {}};
    EXPECT_EQ(CodeOf([&] { EncodeDsKeyFile(0x8601, tooLong); }), CKR_GENERAL_ERROR);
    EXPECT_EQ(CodeOf([&] { EncodeDsKeyFile(0x8601, tooMuch); }), CKR_GENERAL_ERROR);
}

// Every length form of the inner TLVs survives encode then parse, also with the zero slack of a card file.
TEST(DsKeyFile, EncodeThenParseGivesTheContentsBack)
{
    const struct { const char* what; std::size_t label, id, modulus, exponent; unsigned long counter; } rows[] = {
        {"all empty", 0, 0, 0, 0, 0}, {"empty label and id", 0, 0, 128, 3, 1}, {"1024-bit", 11, 20, 128, 3, 0x01020304},
        {"2048-bit", 255, 255, 256, 4, 0xFFFFFFFF}, {"4096-bit", 40, 8, 512, 16, 7}, {"short form limit", 1, 1, 127, 1, 9},
        {"one-byte form limit", 127, 128, 255, 3, 10}, {"exponent in 0x81 form", 3, 3, 129, 128, 11},
    };
    for (const auto& r : rows) {
        const DsKeyFileContents in{Filled(r.label, 0x41), Filled(r.id, 0x10), Filled(r.modulus, 0x80),
                                   Filled(r.exponent, 0x01), false, r.counter};
        Bytes file = EncodeDsKeyFile(0x8612, in);
        for (const std::size_t slack : {std::size_t(0), std::size_t(64)}) {
            file.resize(file.size() + slack, 0);
            const DsKeyFileContents out = ParseDsKeyFile(file.data(), file.size());
            EXPECT_EQ(Fields(out), Fields(in)) << r.what;
            EXPECT_EQ(Values({out.counterInFile, long(out.cacheCounter)}), Values({1, long(r.counter)})) << r.what;
        }
    }
}
