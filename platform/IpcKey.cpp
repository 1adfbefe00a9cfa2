#include "platform/IpcKey.h"

#include <fcntl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/Logger.h"

#include "platform/ckExcept.h"

namespace qor_platform_detail {

namespace {

constexpr const char* kDirectoryBase = "/tmp/qor-pkcs11-";

std::string Candidate(const std::string& first, unsigned n)
{
    return n == 0 ? first : first + "~" + std::to_string(n);
}

// The user's own, for a directory or a key file: not a link, the right
// kind, owned by the user, nothing for group or others.
bool OwnedPrivately(const struct stat& st, bool directory)
{
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return false;
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

enum class Found { Usable, Passed, Refused };

// Finds or makes candidate path: Usable when it may be used, Passed when it
// is something else's (the next candidate may serve), Refused when the
// filesystem will not make it.
Found Examine(const std::string& path, bool directory)
{
    for (int round = 0; round < 2; ++round) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0)
            return OwnedPrivately(st, directory) ? Found::Usable : Found::Passed;
        if (errno != ENOENT)
            return Found::Refused;
        if (directory) {
            if (mkdir(path.c_str(), 0700) == 0)
                continue;  // checked on the next round: the umask may narrow it only
        } else {
            // O_EXCL never follows a link planted meanwhile.
            const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                close(fd);
                continue;
            }
        }
        if (errno != EEXIST)
            return Found::Refused;
        // Made by someone else in between: look at it once more.
    }
    return Found::Passed;
}

std::string SafeName(std::string name)
{
    for (char& c : name)
        if (c == ' ' || c == '/')
            c = '_';
    return name;
}

void Mix(std::uint32_t& hash, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        hash ^= static_cast<std::uint8_t>(value >> (8 * i));
        hash *= 16777619u;
    }
}

}  // namespace

std::string UserKeyDirectory()
{
    // Another user can plant only so many names: the search goes on until a
    // candidate is the user's own or can be made, and fails only where the
    // filesystem makes none.
    const std::string first = kDirectoryBase + std::to_string(geteuid());
    for (unsigned n = 0;; ++n) {
        const std::string path = Candidate(first, n);
        switch (Examine(path, true)) {
        case Found::Usable:
            return path;
        case Found::Passed:
            break;
        case Found::Refused: {
            const int error = errno;
            QOR_TRACE_LINE(" per-user directory " << path << " cannot be made: " << std::strerror(error));
            throw ckeGeneralError();
        }
        }
    }
}

std::string KeyFile(const std::string& name)
{
    const std::string first = UserKeyDirectory() + "/" + SafeName(name);
    for (unsigned n = 0; n < kCandidates; ++n) {
        const std::string path = Candidate(first, n);
        if (Examine(path, false) == Found::Usable)
            return path;
    }
    throw ckeGeneralError();
}

key_t UserKey(const std::string& name, int projectId, unsigned attempt)
{
    struct stat st;
    if (stat(KeyFile(name).c_str(), &st) != 0)
        throw ckeGeneralError();
    std::uint32_t hash = 2166136261u;
    Mix(hash, static_cast<std::uint64_t>(st.st_dev));
    Mix(hash, static_cast<std::uint64_t>(st.st_ino));
    Mix(hash, static_cast<std::uint64_t>(geteuid()));
    Mix(hash, static_cast<std::uint64_t>(projectId));
    Mix(hash, attempt);
    key_t key = static_cast<key_t>(hash);
    if (key == IPC_PRIVATE || key == static_cast<key_t>(-1))
        key = static_cast<key_t>(hash ^ 0x5A5A5A5Au);
    return key;
}

bool IsUsersOwn(const struct ipc_perm& perm)
{
    const uid_t me = geteuid();
    return perm.uid == me && perm.cuid == me && (perm.mode & 0777) == 0600;
}

void RemoveUsersIpc(const std::string& name, bool semaphore)
{
    const int project = semaphore ? kSemaphoreProjectId : kProjectId;
    const std::string keyName = semaphore ? SemaphoreKeyName(name) : name;
    for (unsigned attempt = 0; attempt < kCandidates; ++attempt) {
        const key_t key = UserKey(keyName, project, attempt);
        if (semaphore) {
            const int id = semget(key, 0, 0);
            struct semid_ds ds = {};
            union {
                int val;
                struct semid_ds* buf;
            } arg;
            arg.buf = &ds;
            if (id >= 0 && semctl(id, 0, IPC_STAT, arg) == 0 && IsUsersOwn(ds.sem_perm))
                semctl(id, 0, IPC_RMID);
        } else {
            const int id = shmget(key, 0, 0);
            struct shmid_ds ds = {};
            if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && IsUsersOwn(ds.shm_perm))
                shmctl(id, IPC_RMID, nullptr);
        }
    }
    unlink(KeyFile(keyName).c_str());
}

}  // namespace qor_platform_detail
