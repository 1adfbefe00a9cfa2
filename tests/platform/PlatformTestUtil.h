// Helpers shared by the platform tests: environment and directory scopes,
// child processes, and names unique to one test run.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <new>
#include <string>

namespace platform_test {

// Sets (or, with null, unsets) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        const char* old = getenv(name);
        m_hadValue = old != nullptr;
        m_old = m_hadValue ? old : "";
        value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { m_hadValue ? setenv(m_name.c_str(), m_old.c_str(), 1) : unsetenv(m_name.c_str()); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name, m_old;
    bool m_hadValue;
};

// A private directory, removed with its content at the end of the scope.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/qor_platform_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        if (!m_path.empty())
            nftw(m_path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p), 0; },
                 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// A name no other run of the tests uses at the same time.
inline std::string UniqueName(const std::string& base)
{
    static std::atomic<int> counter{0};
    return base + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

inline int WaitChildWithin(pid_t pid, int seconds);

// Waits for a child with a generous limit (-1 when it had to be killed).
inline int WaitChild(pid_t pid)
{
    return WaitChildWithin(pid, 60);
}

// Runs body in a child process; answers its exit status (body's result, or
// 255 when it threw), or -1 at once when childPid is given. The child leaves
// with _exit so that nothing of the parent's test framework runs twice.
inline int RunInChild(const std::function<int()>& body, pid_t* childPid = nullptr)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 255;
        try {
            rc = body();
        } catch (...) {
        }
        _exit(rc);
    }
    if (childPid != nullptr)
        return *childPid = pid, -1;
    return WaitChild(pid);
}

// Waits for a child at most `seconds`; a child still running then is killed
// (with its process group, when it leads one) and -1 is answered, so that a
// hang shows as a failure.
inline int WaitChildWithin(pid_t pid, int seconds)
{
    for (int waited = 0; waited < seconds * 100; ++waited) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
        if (done < 0)
            return 253;
        usleep(10000);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Runs a test body in a child process with a time limit: 0 when it passed,
// 1 when one of its expectations failed (GoogleTest prints them), 255 when
// it threw, -1 when it ran out of time.
inline int RunBounded(const std::function<void()>& body, int seconds = 20)
{
    pid_t pid;
    RunInChild([&] {
        setpgid(0, 0);  // whatever it forks is killed with it
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    }, &pid);
    setpgid(pid, pid);
    return WaitChildWithin(pid, seconds);
}

// Memory shared with forked children.
template <class T>
T* SharedAnonymous()
{
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T();
}

template <class T>
void FreeShared(T* p) { if (p != nullptr) munmap(p, sizeof(T)); }

}  // namespace platform_test
