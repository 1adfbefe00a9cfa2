// Helpers shared by the platform tests: child processes, memory shared with them, names unique to a run.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <fstream>
#include <new>
#include <sstream>

#include "tests/support/EnvScope.h"
#include "tests/support/TimeLimit.h"

namespace platform_test {

using TestSupport::EnvScope;
using TestSupport::TempDir;

inline std::string ReadFile(const std::string& path)
{
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
}

inline std::string UniqueName(const std::string& base)
{
    static std::atomic<int> counter{0};
    return base + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// A forked child leaving with body's result (255: it threw) through _exit: no test framework runs twice.
inline pid_t Spawn(const std::function<int()>& body)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int rc = 255;
        try { rc = body(); } catch (...) {}
        _exit(rc);
    }
    return pid;
}

// A child's exit status, with a generous limit (-1: it hung, -2: a signal ended it).
inline int WaitChild(pid_t pid, int seconds = 60)
{
    return TestSupport::ExitStatusWithin(pid, std::chrono::seconds(seconds));
}

// A test body in a child with a time limit (0 passed, 1 failed, 255 threw, -1 hung), its own forks killed.
inline int RunBounded(const std::function<void()>& body, int seconds = 20)
{
    const pid_t pid = Spawn([&] {
        setpgid(0, 0);
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    setpgid(pid, pid);
    const int rc = WaitChild(pid, seconds);
    kill(-pid, SIGKILL);
    return rc;
}

template <class T>
T* SharedAnonymous()
{
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T();
}

template <class T>
void FreeShared(T* p) { if (p != nullptr) munmap(p, sizeof(T)); }

}  // namespace platform_test
