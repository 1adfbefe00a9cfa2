// The trace logger: the file named by the environment, written a statement
// at a time.
#include "platform/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/WriteAll.h"

CLogger* g_logger = nullptr;
CDebugLogger* g_debuglogger = nullptr;
CLoggerPID g_loggerpid;

namespace {

constexpr const char* kLogVariable = "QOR_PKCS_LOG_FILENAME";
constexpr mode_t kLogFileMode = 0744;

}  // namespace

const CForkSafe::Hooks CLogger::kForkHooks = {
    [](void* logger) { static_cast<CLogger*>(logger)->m_mutex.lock(); },
    [](void* logger) { static_cast<CLogger*>(logger)->m_mutex.unlock(); },
    // Held by the prepare hook: made fresh rather than unlocked.
    [](void* logger) { new (&static_cast<CLogger*>(logger)->m_mutex) std::mutex(); },
};

CLogger::CLogger() = default;

CLogger::~CLogger()
{
    if (m_fd >= 0)
        close(m_fd);
}

namespace {

// Opens the trace file for appending. The name comes from the environment,
// so a symbolic link there is refused (O_NOFOLLOW, and O_EXCL when
// creating), as is anything but a regular file (a FIFO would block the
// open). Only a file made here gets the module's mode; an existing file
// keeps the mode its owner gave it. -1 when it cannot be used.
int OpenTraceFile(const std::string& name)
{
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(name.c_str(), kFlags | O_CREAT | O_EXCL, kLogFileMode);
        if (fd >= 0) {
            fchmod(fd, kLogFileMode);  // whatever the umask took away
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = open(name.c_str(), kFlags);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;  // removed in between: create it
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

}  // namespace

bool CLogger::RefreshLocked()
{
    const char* name = getenv(kLogVariable);
    std::string wanted = name != nullptr ? name : "";
    if (wanted == m_fileName)
        return m_fd >= 0;

    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    m_fileName = wanted;
    if (!wanted.empty())
        m_fd = OpenTraceFile(wanted);
    return m_fd >= 0;
}

void CLogger::WriteText(const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // A trace that cannot be written is dropped.
    if (m_fd >= 0)
        qor_platform_detail::WriteAll(m_fd, text.data(), text.size());
}

std::string CLogger::CurrentFileName()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_fd >= 0 ? m_fileName : std::string();
}

CLogLine CLogger::operator<<(const CLoggerPID&)
{
    bool active;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        active = RefreshLocked();
    }
    CLogLine line(*this, active);
    // The tag costs two system calls: only for a line that will be written.
    if (active)
        line << "[" << getpid() << ":" << gettid() << "] ";
    return line;
}

CLogLine::CLogLine(CLogger& logger, bool active) : m_logger(&logger), m_active(active)
{
}

CLogLine::CLogLine(CLogLine&& other) noexcept
    : m_logger(other.m_logger), m_active(other.m_active), m_text(std::move(other.m_text))
{
    other.m_active = false;
}

CLogLine::~CLogLine()
{
    if (!m_active)
        return;
    try {
        m_logger->WriteText(m_text.str());
    } catch (...) {
    }
}
