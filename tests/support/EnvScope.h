// An environment variable and a private directory for the length of a scope.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace TestSupport {

// Sets (null: unsets) an environment variable for a scope and puts back what was there before.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : m_name(name)
    {
        const char* old = getenv(name);
        m_hadValue = old != nullptr, m_old = m_hadValue ? old : "";
        value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    }
    ~EnvScope() { m_hadValue ? setenv(m_name.c_str(), m_old.c_str(), 1) : unsetenv(m_name.c_str()); }
    EnvScope(const EnvScope&) = delete; EnvScope& operator=(const EnvScope&) = delete;

private:
    std::string m_name, m_old;
    bool m_hadValue;
};

// A private directory under /tmp, removed with its content at the end of the scope.
class TempDir {
public:
    TempDir() { char pattern[] = "/tmp/qor_test_XXXXXX"; const char* p = mkdtemp(pattern); m_path = p ? p : ""; }
    ~TempDir()
    {
        if (!m_path.empty())
            nftw(m_path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p), 0; },
                 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete; TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace TestSupport
