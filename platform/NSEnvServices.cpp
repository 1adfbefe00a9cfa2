/*
 * Caches card objects as files under $HOME/.qor/certs and converts integers between host order and
 * little-endian order. Whether a kind is cached comes from the mask that
 * OSServices::GetPKCSRegistryValue returns. Reading, writing and deleting all build the same file
 * name: the cleaned serial number, the kind and the four-digit hex file id. Writes go to a
 * temporary file that is then renamed into place. System-call failures are not reported to the
 * caller: a read leaves a length of 0, and a failed write is only traced.
 */
#include "platform/NSEnvServices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Logger.h"
#include "platform/OSServices.h"
#include "platform/TestHooks.h"
#include "platform/WriteAll.h"

namespace {

bool IsBigEndianHost()
{
    // Stores 1 and looks at the lowest-addressed byte: it is 0 only when the high-order byte comes
    // first.
    const unsigned int probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 0;
}

unsigned int Swap(bool bigEndianHost, unsigned int value)
{
    // Reverses the bytes only on a big-endian host, so the result is always the little-endian form
    // of the value, and applying it twice gives back the input.
    return bigEndianHost ? __builtin_bswap32(value) : value;
}

unsigned long Swap(bool bigEndianHost, unsigned long value)
{
    // Build fails on any host whose unsigned long is not 8 bytes, since bswap64 would otherwise
    // mangle the value.
    static_assert(sizeof(unsigned long) == 8, "LP64 host");
    return bigEndianHost ? __builtin_bswap64(value) : value;
}

// --- Object cache files ----------------------------------------------------

bool KindIsCached(unsigned int kind)
{
    const unsigned long mask = OSServices::GetPKCSRegistryValue();
    // Kind 2 is cached when either of the mask's two low bits is set; kind 1 needs bit 0x4; any
    // other kind is never cached.
    if (kind == 2)
        return (mask & 0x3) != 0;
    if (kind == 1)
        return (mask & 0x4) != 0;
    return false;
}

bool CacheDirectory(std::string& dir)
{
    const char* home = getenv("HOME");
    // An unset or empty HOME disables the cache rather than writing relative to the working
    // directory.
    if (home == nullptr || home[0] == '\0')
        return false;
    dir = std::string(home) + "/.qor/certs";
    return true;
}

// The serial number comes from the card: keep it from naming anything
// outside the cache directory.
std::string FilePrefix(const char* serialNumber, unsigned int kind)
{
    std::string prefix;
    for (const char* p = serialNumber; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Every character other than a letter, digit or '-' becomes '_': serial "AB/1" with kind 2
        // gives "AB_1_2_".
        prefix += (std::isalnum(c) || c == '-') ? static_cast<char>(c) : '_';
    }
    prefix += "_" + std::to_string(kind) + "_";
    return prefix;
}

bool CacheFilePath(unsigned int kind, const char* serialNumber, unsigned short fileId, std::string& path,
                   std::string& dir)
{
    if (serialNumber == nullptr || !KindIsCached(kind) || !CacheDirectory(dir))
        return false;
    char id[8];
    // Four uppercase hex digits always fit the 8-byte buffer: fileId 0x1A gives "001A".
    std::snprintf(id, sizeof id, "%04X", static_cast<unsigned int>(fileId));
    path = dir + "/" + FilePrefix(serialNumber, kind) + id;
    return true;
}

bool MakeDirectory(const std::string& path)
{
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

unsigned int NSEnvServices::ByteSwap(unsigned int value)
{
    return Swap(IsBigEndianHost(), value);
}

unsigned long NSEnvServices::ByteSwap(unsigned long value)
{
    return Swap(IsBigEndianHost(), value);
}

void NSEnvServices::ReadObjectFromFile(unsigned int kind, const char* serialNumber,
                                       unsigned short fileId, unsigned char* buffer,
                                       unsigned short* length)
{
    if (length == nullptr)
        return;
    // On entry *length is the buffer's room; on return it is the number of bytes read, or 0 on any
    // failure.
    const unsigned short room = *length;
    *length = 0;
    std::string path, dir;
    if (buffer == nullptr || room == 0 || !CacheFilePath(kind, serialNumber, fileId, path, dir))
        return;

    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO at that path from blocking
    // the open.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat st;
    unsigned short done = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A file longer than the buffer is cut off at room bytes without any error.
        while (done < room) {
            ssize_t n = read(fd, buffer + done, room - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // A read error discards the bytes already read, so the caller never gets a partial
                // object.
                done = 0;
                break;
            }
            if (n == 0)
                break;
            done = static_cast<unsigned short>(done + n);
        }
    }
    close(fd);
    *length = done;
}

void NSEnvServices::WriteObjectToFile(unsigned int kind, const char* serialNumber,
                                      unsigned short fileId, const unsigned char* buffer,
                                      unsigned long length)
{
    std::string path, dir;
    if ((buffer == nullptr && length != 0) || !CacheFilePath(kind, serialNumber, fileId, path, dir))
        return;
    // Makes $HOME/.qor first, then the certs directory under it, both with mode 0700.
    if (!MakeDirectory(dir.substr(0, dir.rfind('/'))) || !MakeDirectory(dir))
        return;

    // Written aside and renamed, so that a reader never sees half a file.
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0)
        return;
    const bool written = qor_platform_detail::WriteAll(fd, buffer, length);
    if (close(fd) != 0 || !written || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        QOR_TRACE_LINE(" NSEnvServices::WriteObjectToFile - failed " << path);
    }
}

void NSEnvServices::DeleteObjectFile(unsigned int kind, const char* serialNumber, unsigned int objectIndex)
{
    std::string dir;
    if (serialNumber == nullptr || !KindIsCached(kind) || !CacheDirectory(dir))
        return;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    const std::string prefix = FilePrefix(serialNumber, kind);
    while (struct dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        // Accepts only the prefix plus exactly four characters, so the longer temporary names of
        // unfinished writes are skipped.
        if (name.size() != prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string id = name.substr(prefix.size());
        char* end = nullptr;
        const unsigned long fid = strtoul(id.c_str(), &end, 16);
        // Rejects ids that strtoul would still accept, such as a leading space or sign, or
        // trailing non-hex text.
        if (end == nullptr || *end != '\0' || !std::isxdigit(static_cast<unsigned char>(id[0])))
            continue;
        // Matches on the file id's low byte: objectIndex 0x1A removes 001A and 021A but not 001B.
        if ((fid & 0xFF) == objectIndex)
            unlink((dir + "/" + name).c_str());
    }
    closedir(d);
}

namespace qor_test {

unsigned int ByteSwapOnHost(bool bigEndianHost, unsigned int value)
{
    // Lets tests choose the host's byte order instead of probing it.
    return Swap(bigEndianHost, value);
}

unsigned long ByteSwapOnHost(bool bigEndianHost, unsigned long value)
{
    return Swap(bigEndianHost, value);
}

}  // namespace qor_test
