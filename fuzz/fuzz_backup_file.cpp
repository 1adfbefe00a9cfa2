// Update backup files: the first two input bytes give the size the card
// reports, the rest is what was read from the file.
#include "fuzz/FuzzInput.h"
#include "token/storage/BackupFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const unsigned long fileSize = static_cast<unsigned long>(in.Byte()) << 16 | in.Word();
    const std::vector<std::uint8_t> read = in.Bytes(size);
    const storage::BackupInfo info = storage::JudgeBackup(read.data(), read.size(), fileSize);
    if (info.verdict == storage::BackupVerdict::Replace) {
        fuzz::Require(info.fileId != 0);
        fuzz::Require(info.name.size() <= storage::kBackupNameMax);
        fuzz::Require(fileSize >= storage::kBackupMinSize && fileSize <= storage::kBackupMaxSize);
        fuzz::Require(info.imageLength + storage::kBackupHeaderSize == fileSize);
    }
    return 0;
}
