// Writing a whole buffer to a file descriptor. Internal to the platform
// services.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace qor_platform_detail {

// Writes every byte, going on after short writes and interrupted calls;
// false when a write fails.
inline bool WriteAll(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace qor_platform_detail
