// Judging an update backup file (see BackupFile.h).
#include "token/storage/BackupFile.h"

#include <cstring>

#include "platform/ckExcept.h"
#include "token/storage/ByteOrder.h"

namespace storage {

BackupInfo JudgeBackup(const unsigned char* data, unsigned long dataLen, unsigned long fileSize)
{
    BackupInfo info;
    if (data == nullptr || dataLen < 1)
        return info;
    // A zero first byte is the completion flag WriteBackupHeader leaves clear, so the backup is
    // Unfinished even when fewer than kBackupJudgeBytes were read.
    if (data[0] == 0) {
        info.verdict = BackupVerdict::Unfinished;
        return info;
    }
    // With dataLen larger than fileSize the bytes read and the reported size disagree, so the
    // result stays Invalid.
    if (dataLen < kBackupJudgeBytes || fileSize < kBackupMinSize || fileSize > kBackupMaxSize ||
        dataLen > fileSize)
        return info;
    const unsigned short fileId = GetBE16(data + 1);
    if (fileId == 0)
        return info;
    // The saved image carries the identifier of the file it was made for.
    if (GetBE16(data + kBackupHeaderSize + 2) != fileId)
        return info;
    // The name field spans bytes 3 to 18; a 16-character name has no NUL there, memchr answers
    // null and nameLen becomes 16.
    const unsigned char* name = data + 3;
    const void* nul = std::memchr(name, 0, kBackupNameMax);
    const unsigned long nameLen = nul ? static_cast<const unsigned char*>(nul) - name : kBackupNameMax;
    info.verdict = BackupVerdict::Replace;
    info.fileId = fileId;
    info.name.assign(reinterpret_cast<const char*>(name), nameLen);
    // For example a fileSize of 100 gives an imageLength of 80, the bytes after the 20-byte
    // header.
    info.imageLength = fileSize - kBackupHeaderSize;
    return info;
}

void WriteBackupHeader(unsigned char* header, unsigned short fileId, const std::string& name)
{
    if (header == nullptr || name.size() > kBackupNameMax)
        throw ckeArgumentsBad();
    // Zeroing clears byte 0, the completion flag, and pads the name with NULs; a 16-character name
    // fills bytes 3 to 18 and leaves byte 19 zero.
    std::memset(header, 0, kBackupHeaderSize);
    PutBE16(header + 1, fileId);
    std::memcpy(header + 3, name.data(), name.size());
}

}  // namespace storage
