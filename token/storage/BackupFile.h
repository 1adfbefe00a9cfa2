// The backup file that lets a large object file's rewrite be finished
// after a crash: a 20-byte header (completion flag, big-endian file
// identifier of the object file, its NUL-terminated name) followed by the
// whole new object image. Recovery asks Judge what to do before it deletes
// anything.
#pragma once

#include <string>

namespace storage {

constexpr unsigned long kBackupHeaderSize = 20;
constexpr unsigned long kBackupNameMax = 16;
// Header plus the smallest image (7-byte header, 4-byte counter).
constexpr unsigned long kBackupMinSize = kBackupHeaderSize + 11;
constexpr unsigned long kBackupMaxSize = 0xFFFF;
// Bytes recovery reads to judge a backup: its header and the saved image's.
constexpr unsigned long kBackupJudgeBytes = kBackupHeaderSize + 7;

enum class BackupVerdict {
    Unfinished,  // the object file was never touched: delete the backup alone
    Invalid,     // not a backup that can be trusted: delete it alone, keep the object file
    Replace,     // the image is complete: rebuild the object file from it
};

struct BackupInfo {
    BackupVerdict verdict = BackupVerdict::Invalid;
    unsigned short fileId = 0;      // object file to replace
    std::string name;               // its name, at most 16 characters; empty: no name
    unsigned long imageLength = 0;  // fileSize - 20
};

// data: the first dataLen bytes of the backup file (kBackupJudgeBytes are
// enough); fileSize: the size the card reports for it. A completed backup
// is trusted only when its size lies in [31, 65535], it names a non-zero
// file identifier and the saved image's header names that same identifier.
BackupInfo JudgeBackup(const unsigned char* data, unsigned long dataLen, unsigned long fileSize);

// The 20-byte header of a backup for fileId and name (at most 16
// characters; longer is ckeArgumentsBad), completion flag 0.
void WriteBackupHeader(unsigned char* header, unsigned short fileId, const std::string& name);

}  // namespace storage
