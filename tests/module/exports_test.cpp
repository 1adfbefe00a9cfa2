// The module's dynamic symbol table is its contract with applications: only
// the C entry points may appear there, never a C++ symbol of ours or of a
// static library linked into it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

std::set<std::string> ExportedSymbols()
{
    std::set<std::string> names;
    std::string cmd = std::string("nm -D --defined-only '") + QOR_MODULE_PATH + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return names;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[900];
        if (sscanf(line, "%63s %7s %899s", addr, type, name) == 3)
            names.insert(name);
    }
    pclose(p);
    return names;
}

bool HasAllowedPrefix(const std::string& n)
{
    static const char* const prefixes[] = {"C_", "QORTalk", "QORCard", "CNSTalk", "CNSCard",
                                           "CardOS", "qorSCard"};
    for (const char* p : prefixes)
        if (n.rfind(p, 0) == 0)
            return true;
    static const std::set<std::string> tokenLib = {"GetLibToken",    "SetGlobals",
                                                   "CardIsSupportedByLib", "GetTokenLibType",
                                                   "GetSupportedCards", "IsATRSupported",
                                                   "CheckIfATRSupported"};
    return tokenLib.count(n) != 0;
}

}  // namespace

TEST(ModuleExports, OnlyCEntryPoints)
{
    auto names = ExportedSymbols();
    for (const auto& n : names) {
        EXPECT_NE(n.rfind("_Z", 0), 0u) << "C++ symbol exported: " << n;
        EXPECT_TRUE(HasAllowedPrefix(n)) << "unexpected export: " << n;
    }
}

TEST(ModuleExports, Loads)
{
    void* h = dlopen(QOR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    dlclose(h);
}
