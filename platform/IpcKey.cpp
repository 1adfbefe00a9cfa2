#include "platform/IpcKey.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ckExcept.h"

namespace qor_platform_detail {

key_t KeyForFile(const std::string& path, int projectId)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // O_EXCL so that a planted symbolic link is never followed; losing the
        // race to another process creating the same file is fine.
        int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        else if (errno != EEXIST)
            throw ckeGeneralError();
    }
    key_t key = ftok(path.c_str(), projectId);
    if (key == static_cast<key_t>(-1))
        throw ckeGeneralError();
    return key;
}

}  // namespace qor_platform_detail
