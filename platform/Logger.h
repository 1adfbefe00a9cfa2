// The trace loggers.
//
// A trace statement starts by streaming the process tag into the logger:
//     *g_logger << g_loggerpid << "<== C_Logout - End\n";
// Streaming the tag looks at QOR_PKCS_LOG_FILENAME, (re)opens that file for
// appending when the name has changed (a symbolic link or anything but a
// regular file is refused; a file made here gets mode 0744, an existing one
// keeps its own), writes the tag, and returns a line
// object that collects the rest of the statement and appends it to the file
// in one write when the statement ends. With the variable unset everything
// is discarded. Use QOR_TRACE / QOR_TRACE_LINE, which do nothing while
// g_logger is null.
#pragma once

#include <mutex>
#include <sstream>
#include <string>

#include "platform/ForkSafe.h"

// The process tag that opens every trace statement.
class CLoggerPID {
};

class CLogLine;

class CLogger {
public:
    CLogger();
    virtual ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    // Starts a trace statement (see above).
    CLogLine operator<<(const CLoggerPID&);

    // Text streamed without the process tag is written at once.
    template <class T>
    CLogger& operator<<(const T& value)
    {
        std::ostringstream text;
        text << value;
        WriteText(text.str());
        return *this;
    }

    // The file the logger currently writes to ("" when discarding).
    std::string CurrentFileName();

private:
    friend class CLogLine;
    // Checks the variable and reopens the file when needed; true when a file
    // is open.
    bool RefreshLocked();
    // Appends to the file already open; discarded when none is.
    void WriteText(const std::string& text);

    std::mutex m_mutex;
    std::string m_fileName;
    int m_fd = -1;
    // Last: a child forked during another thread's trace write can still
    // trace.
    static const CForkSafe::Hooks kForkHooks;
    CForkSafe m_forkSafe{this, kForkHooks};
};

// One trace statement in the making; written when it goes out of scope.
class CLogLine {
public:
    CLogLine(CLogger& logger, bool active);
    CLogLine(CLogLine&& other) noexcept;
    ~CLogLine();
    CLogLine(const CLogLine&) = delete;
    CLogLine& operator=(const CLogLine&) = delete;
    CLogLine& operator=(CLogLine&&) = delete;

    template <class T>
    CLogLine& operator<<(const T& value)
    {
        if (m_active)
            m_text << value;
        return *this;
    }
    CLogLine& operator<<(std::ostream& (*manip)(std::ostream&))
    {
        if (m_active)
            manip(m_text);
        return *this;
    }
    CLogLine& operator<<(std::ios_base& (*manip)(std::ios_base&))
    {
        if (m_active)
            manip(m_text);
        return *this;
    }

private:
    CLogger* m_logger;
    bool m_active;
    std::ostringstream m_text;
};

// The debug logger: accepts everything and writes nothing.
class CDebugLogger {
public:
    template <class T>
    CDebugLogger& operator<<(const T&) { return *this; }
    CDebugLogger& operator<<(std::ostream& (*)(std::ostream&)) { return *this; }
    CDebugLogger& operator<<(std::ios_base& (*)(std::ios_base&)) { return *this; }
};

// Created by C_Initialize and deleted by C_Finalize; null outside.
extern CLogger* g_logger;
extern CDebugLogger* g_debuglogger;
// The process tag; a plain object, always valid.
extern CLoggerPID g_loggerpid;

// Writes one trace statement, `expr` being a chain of << operands:
//     QOR_TRACE("\n==> C_Logout - Start (hSession =" << std::hex << h << ")\n");
// Nothing happens while g_logger is null; a failure of the log never escapes.
#define QOR_TRACE(expr)                                                  \
    do {                                                                 \
        CLogger* qor_trace_logger_ = g_logger;                           \
        if (qor_trace_logger_ != nullptr) {                              \
            try {                                                        \
                *qor_trace_logger_ << g_loggerpid << expr;               \
            } catch (...) {                                              \
            }                                                            \
        }                                                                \
    } while (0)

// The same, ended with a line end.
#define QOR_TRACE_LINE(expr) QOR_TRACE(expr << "\n")
