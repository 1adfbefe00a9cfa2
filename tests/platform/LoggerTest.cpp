#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "PlatformTestUtil.h"
#include "platform/Logger.h"
#include "platform/ckExcept.h"

using namespace platform_test;

namespace {

std::string ReadFile(const std::string& path)
{
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
}

std::string Tag() { return "[" + std::to_string(getpid()) + ":" + std::to_string(gettid()) + "] "; }

// Installs a logger as g_logger for a scope.
class InstalledLogger {
public:
    InstalledLogger() { g_logger = &m_logger; }
    ~InstalledLogger() { g_logger = nullptr; }
    CLogger& logger() { return m_logger; }

private:
    CLogger m_logger;
};

TEST(Logger, TraceStatementsGoToTheNamedFileAndFollowItsName)
{
    TempDir dir;
    const std::string first = dir.path() + "/first.log";
    const std::string second = dir.path() + "/second.log";
    InstalledLogger installed;
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv env("QOR_PKCS_LOG_FILENAME", none);
        QOR_TRACE_LINE("discarded " << 42);
        installed.logger() << "also discarded";
        EXPECT_EQ(installed.logger().CurrentFileName(), "");
    }
    {
        ScopedEnv env("QOR_PKCS_LOG_FILENAME", first.c_str());
        QOR_TRACE("\n==> C_Logout - Start (hSession =" << std::hex << 0x1Au << ")");
        QOR_TRACE_LINE(" after " << 10);  // no hexadecimal left over from before
        installed.logger() << g_loggerpid << "<== C_Logout - End\n";
    }
    {
        ScopedEnv env("QOR_PKCS_LOG_FILENAME", second.c_str());
        QOR_TRACE_LINE("in the second file");
    }
    {
        ScopedEnv env("QOR_PKCS_LOG_FILENAME", first.c_str());
        QOR_TRACE_LINE("back in the first");
    }

    const std::string tag = Tag();
    EXPECT_EQ(ReadFile(first),
              tag + "\n==> C_Logout - Start (hSession =1a)" + tag + " after 10\n" + tag +
                  "<== C_Logout - End\n" + tag + "back in the first\n");
    EXPECT_EQ(ReadFile(second), tag + "in the second file\n");

    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0744u);
}

TEST(Logger, ExceptionsTraceTheirCode)
{
    TempDir dir;
    const std::string path = dir.path() + "/exceptions.log";
    ScopedEnv env("QOR_PKCS_LOG_FILENAME", path.c_str());
    {
        InstalledLogger installed;
        EXPECT_THROW(throw ckePinIncorrect(), ckExcept);
        EXPECT_THROW(throw ckeQorPinHasChanged(), ckExcept);
        EXPECT_EQ(ReadFile(path), Tag() + " ***** ckExcept - code = a0\n" + Tag() +
                                      " ***** ckExcept - code = 8000000f\n");
    }
    // Without a logger the exception is thrown all the same.
    EXPECT_THROW(throw ckeDeviceRemoved(), ckeDeviceRemoved);
}

}  // namespace
