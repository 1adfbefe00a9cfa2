#include <sys/stat.h>

#include "PlatformTestUtil.h"
#include "platform/Logger.h"
#include "platform/ckExcept.h"

using namespace platform_test;

namespace {

std::string Tag() { return "[" + std::to_string(getpid()) + ":" + std::to_string(gettid()) + "] "; }

struct InstalledLogger {
    InstalledLogger() { g_logger = &logger; }
    ~InstalledLogger() { g_logger = nullptr; }
    CLogger logger;
};

TEST(Logger, TraceStatementsGoToTheNamedFileAndFollowItsName)
{
    TempDir dir;
    const std::string first = dir.path() + "/first.log", second = dir.path() + "/second.log";
    InstalledLogger installed;
    EnvScope env("QOR_PKCS_LOG_FILENAME", nullptr);  // set below as a user would, put back at the end
    for (int round = 0; round < 2; ++round) {  // unset, then empty
        QOR_TRACE_LINE("discarded " << 42);
        installed.logger << "also discarded";
        EXPECT_EQ(installed.logger.CurrentFileName(), "") << round;
        setenv("QOR_PKCS_LOG_FILENAME", "", 1);
    }
    setenv("QOR_PKCS_LOG_FILENAME", first.c_str(), 1);
    QOR_TRACE("\n==> C_Logout - Start (hSession =" << std::hex << 0x1Au << ")");
    QOR_TRACE_LINE(" after " << 10);  // no hexadecimal left over from before
    installed.logger << g_loggerpid << "<== C_Logout - End\n";
    setenv("QOR_PKCS_LOG_FILENAME", second.c_str(), 1);
    QOR_TRACE_LINE("in the second file");
    EXPECT_THROW(throw ckePinIncorrect(), ckExcept);  // traces its code
    EXPECT_THROW(throw ckeQorPinHasChanged(), ckExcept);
    setenv("QOR_PKCS_LOG_FILENAME", first.c_str(), 1);
    QOR_TRACE_LINE("back in the first");
    const std::string tag = Tag();
    EXPECT_EQ(ReadFile(first),
              tag + "\n==> C_Logout - Start (hSession =1a)" + tag + " after 10\n" + tag +
                  "<== C_Logout - End\n" + tag + "back in the first\n");
    EXPECT_EQ(ReadFile(second), tag + "in the second file\n" + tag + " ***** ckExcept - code = a0\n" + tag +
                                    " ***** ckExcept - code = 8000000f\n");
}

// Only a file the logger makes gets its mode; a link (even dangling) or a FIFO is refused.
TEST(Logger, TraceFileModeAndWhatIsRefused)
{
    TempDir dir;
    const std::string path = dir.path() + "/trace.log", target = dir.path() + "/target.log";
    // Shell steps on the trace file $P and a target $T a link may point to.
    const struct { const char* setup; bool written; mode_t mode; } cases[] = {{"true", true, 0744},
        {"touch $P && chmod 600 $P", true, 0600}, {"touch $T && ln -s $T $P", false, 0}, {"ln -s $T $P", false, 0},
        {"mkfifo $P", false, 0}};
    // In a child with a time limit: opening a FIFO for writing could block.
    EXPECT_EQ(RunBounded([&] {
        umask(077);  // the logger's mode must not depend on it
        for (const auto& c : cases) {
            const std::string vars = "P=" + path + " T=" + target + "; rm -f $P $T && ";
            ASSERT_EQ(system((vars + c.setup).c_str()), 0) << c.setup;
            EnvScope env("QOR_PKCS_LOG_FILENAME", path.c_str());
            InstalledLogger installed;
            QOR_TRACE_LINE("a line");
            EXPECT_EQ(installed.logger.CurrentFileName(), c.written ? path : "") << c.setup;
            struct stat st;
            // Nothing written through a link.
            EXPECT_EQ(ReadFile(c.written ? path : target), c.written ? Tag() + "a line\n" : "") << c.setup;
            EXPECT_TRUE(!c.written || (lstat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == c.mode)) << c.setup;
        }
    }), 0);
}

TEST(Logger, ChildForkedDuringAWriteCanTrace)
{
    TempDir dir;
    const std::string path = dir.path() + "/fork.log";
    EnvScope env("QOR_PKCS_LOG_FILENAME", path.c_str());
    EXPECT_EQ(RunBounded([&] {
        InstalledLogger installed;
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop.load()) QOR_TRACE_LINE("from the parent's other thread");
        });
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(WaitChild(Spawn([&] { QOR_TRACE_LINE("from child " << i); return 0; }), 5), 0)
                << "fork " << i << " (-1: the child hung)";
        stop = true;
        writer.join();
    }, 60), 0);
    EXPECT_NE(ReadFile(path).find("from child 39\n"), std::string::npos);
}

}  // namespace
