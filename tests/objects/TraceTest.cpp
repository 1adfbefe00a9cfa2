/*
 * Checks that CanModify writes a numbered trace line for each step it reaches, by sending the log
 * to a scratch file and reading back the step numbers. For each case, a TraceFile sets
 * QOR_PKCS_LOG_FILENAME and builds a fresh global CLogger; the attribute call then runs; Steps
 * pulls the step sequence from the file's text. Each TraceFile deletes the logger when it goes out
 * of scope, so the last check runs with no logger at all.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "ObjectsTestSupport.h"
#include "platform/Logger.h"

using namespace objtest;

namespace {

// Points the trace log at a file of its own for one test.
class TraceFile {
public:
    TraceFile()
    {
        char name[] = "/tmp/qor_objects_traceXXXXXX";
        // mkstemp fills in the XXXXXX and creates the file; only the name is kept, so the
        // descriptor is closed at once.
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        m_name = name;
        // The variable is set before the CLogger is built, and it is removed only after the logger
        // is deleted.
        setenv("QOR_PKCS_LOG_FILENAME", m_name.c_str(), 1);
        g_logger = new CLogger();
    }
    ~TraceFile()
    {
        delete g_logger;
        // Nulling the global leaves later code with no logger, which the test's last check depends
        // on.
        g_logger = nullptr;
        unsetenv("QOR_PKCS_LOG_FILENAME");
        std::remove(m_name.c_str());
    }
    std::string Text() const
    {
        std::ifstream in(m_name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string m_name;
};

// The step numbers traced, in order ("" for the opening line).
std::string Steps(const std::string& log)
{
    const std::string key = "CPKCSObject::CanModify";
    std::string steps;
    // Searching again from pos + 1 finds every occurrence in turn, so the order of the brackets
    // follows the order of the log.
    for (size_t pos = log.find(key); pos != std::string::npos; pos = log.find(key, pos + 1)) {
        size_t p = pos + key.size();
        std::string n;
        // A number is read only when a space and digits follow the key: "CPKCSObject::CanModify 3"
        // gives "[3]", and a bare key gives "[]".
        if (p < log.size() && log[p] == ' ')
            for (++p; p < log.size() && isdigit(static_cast<unsigned char>(log[p])); ++p)
                n += log[p];
        steps += "[" + n + "]";
    }
    return steps;
}

}  // namespace

TEST(CanModifyTrace, StepsWrittenToTheLog)
{
    const unsigned char one = 1, zero = 0;
    struct Row {
        CK_ULONG flags;
        const void* p;
        CK_ULONG len;
        std::string want;
    } rows[] = {
        {0x10, "a", 1, "[][1][2][3][4][5]"},
        {0x00, "a", 1, "[][1][2][3]"},
        {0x04, "a", 1, "[][1][2]"},
        {0x30, &one, 1, "[][1][2][3][4][5][6][7][8]"},
        {0x30, &zero, 1, "[][1][2][3][4][5][6][7]"},
        {0x30, nullptr, 0, "[][1][2][3][4][5][6]"},
        {0x50, &zero, 1, "[][1][2][3][4][5][9][10][11]"},
        {0x50, &one, 1, "[][1][2][3][4][5][9][10]"},
    };
    // Each row gets its own log file and object, so the log holds only that one call.
    for (const Row& r : rows) {
        TraceFile trace;
        CStoragePKCSObject obj(false, nullptr);
        CAttribute attr(CKA_APPLICATION, r.flags, nullptr, 0, 0);
        // The return code is ignored here; only the trace is compared.
        CodeOf([&] { obj.CanModify(&attr, r.p, r.len, false); });
        EXPECT_EQ(Steps(trace.Text()), r.want) << std::hex << r.flags;
    }
    // Without a logger nothing is written and nothing fails.
    CStoragePKCSObject obj(false, nullptr);
    // The last TraceFile has been destroyed by this point, so g_logger is null and the call must
    // still return CKR_OK.
    EXPECT_EQ(CodeOf([&] { obj.CanModify(obj.GetAttribute(CKA_LABEL), "a", 1, false); }), CKR_OK);
}
