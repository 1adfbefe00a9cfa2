#include <gtest/gtest.h>

#include "tests/storage/StorageTestSupport.h"
#include "token/storage/BackupFile.h"

using namespace storage;
using namespace storagetest;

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
