#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PlatformTestUtil.h"
#include "platform/Logger.h"
#include "platform/ckExcept.h"

using namespace platform_test;

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string Tag()
{
    return "[" + std::to_string(getpid()) + ":" + std::to_string(gettid()) + "] ";
}

// Installs a logger as g_logger for a scope.
class InstalledLogger {
public:
    InstalledLogger() { g_logger = &m_logger; }
    ~InstalledLogger() { g_logger = nullptr; }
    CLogger& logger() { return m_logger; }

private:
    CLogger m_logger;
};

TEST(Logger, WithoutTheVariableNothingIsWritten)
{
    TempDir dir;
    ScopedEnv env("QOR_PKCS_LOG_FILENAME", nullptr);
    InstalledLogger installed;
    QOR_TRACE_LINE("discarded " << 42);
    installed.logger() << "also discarded";
    EXPECT_EQ(installed.logger().CurrentFileName(), "");

    ScopedEnv empty("QOR_PKCS_LOG_FILENAME", "");
    QOR_TRACE_LINE("discarded too");
    EXPECT_EQ(installed.logger().CurrentFileName(), "");
}

TEST(Logger, TraceStatementsGoToTheNamedFileAndFollowItsName)
{
    TempDir dir;
    const std::string first = dir.path() + "/first.log";
    const std::string second = dir.path() + "/second.log";
    InstalledLogger installed;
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

TEST(Logger, ExistingFileIsAppendedToAndGetsItsMode)
{
    TempDir dir;
    const std::string path = dir.path() + "/existing.log";
    {
        std::ofstream out(path);
        out << "earlier\n";
    }
    chmod(path.c_str(), 0600);
    ScopedEnv env("QOR_PKCS_LOG_FILENAME", path.c_str());
    InstalledLogger installed;
    QOR_TRACE_LINE("later");
    EXPECT_EQ(ReadFile(path), "earlier\n" + Tag() + "later\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0744u);
}

TEST(Logger, UnopenableFileIsDiscardedQuietly)
{
    ScopedEnv env("QOR_PKCS_LOG_FILENAME", "/nonexistent-dir/trace.log");
    InstalledLogger installed;
    QOR_TRACE_LINE("lost");
    EXPECT_EQ(installed.logger().CurrentFileName(), "");
    EXPECT_FALSE(Exists("/nonexistent-dir/trace.log"));
}

TEST(Logger, ExceptionsTraceTheirCode)
{
    TempDir dir;
    const std::string path = dir.path() + "/exceptions.log";
    ScopedEnv env("QOR_PKCS_LOG_FILENAME", path.c_str());
    {
        InstalledLogger installed;
        struct Case { std::function<void()> raise; const char* hex; };
        const Case cases[] = {
            {[] { throw ckePinIncorrect(); }, "a0"},
            {[] { throw ckeGeneralError(); }, "5"},
            {[] { throw ckeQorPinHasChanged(); }, "8000000f"},
        };
        std::string expected;
        for (const Case& c : cases) {
            EXPECT_THROW(c.raise(), ckExcept);
            expected += Tag() + " ***** ckExcept - code = " + c.hex + "\n";
        }
        EXPECT_EQ(ReadFile(path), expected);
    }
    // Without a logger the exception is thrown all the same.
    EXPECT_THROW(throw ckeDeviceRemoved(), ckeDeviceRemoved);
}

TEST(Logger, StatementsOfThreadsDoNotMix)
{
    TempDir dir;
    const std::string path = dir.path() + "/threads.log";
    ScopedEnv env("QOR_PKCS_LOG_FILENAME", path.c_str());
    InstalledLogger installed;
    const int threads = 4, lines = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < lines; ++i)
                QOR_TRACE_LINE("thread " << t << " line " << i << " end");
        });
    }
    for (auto& w : workers)
        w.join();
    std::istringstream in(ReadFile(path));
    const std::regex shape(R"(\[\d+:\d+\] thread \d line \d+ end)");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        ++count;
    }
    EXPECT_EQ(count, threads * lines);
}

TEST(Logger, DebugLoggerAndMissingLoggerWriteNothing)
{
    CDebugLogger debug;
    debug << g_loggerpid << " CFinder::Init found " << 3 << std::endl << std::hex;
    ASSERT_EQ(g_logger, nullptr);
    QOR_TRACE_LINE("no logger " << 1);
}

}  // namespace
