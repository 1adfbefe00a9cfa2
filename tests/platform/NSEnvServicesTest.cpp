#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "PlatformTestUtil.h"
#include "platform/NSEnvServices.h"
#include "platform/TestHooks.h"

using namespace platform_test;

// A read never passes the caller's buffer, and a serial number cannot lead
// the cache file out of its directory.
TEST(ObjectCache, ReadStaysInTheBufferAndFilesInTheDirectory)
{
    TempDir home;
    EnvScope homeEnv("HOME", home.path().c_str());
    EnvScope mask("QOR_PKCS_CACHE_CERT", "1");
    qor_test::ResetCachedSettings();
    std::vector<unsigned char> image(300);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i);
    NSEnvServices::WriteObjectToFile(2, "SN", 0x0410, image.data(), image.size());
    const struct { unsigned short room; unsigned short expected; } cases[] = {{10, 10}, {300, 300}, {1000, 300}, {0, 0}};
    for (const auto& c : cases) {
        std::vector<unsigned char> buffer(c.room + 16, 0xEE);
        unsigned short length = c.room;
        NSEnvServices::ReadObjectFromFile(2, "SN", 0x0410, buffer.data(), &length);
        EXPECT_EQ(length, c.expected) << "room " << c.room;
        EXPECT_EQ(std::memcmp(buffer.data(), image.data(), c.expected), 0);
        EXPECT_EQ(std::vector<unsigned char>(buffer.begin() + c.room, buffer.end()), std::vector<unsigned char>(16, 0xEE));
    }
    unsigned short length = 10;
    NSEnvServices::ReadObjectFromFile(2, "SN", 0x0411, image.data(), &length);
    EXPECT_EQ(length, 0) << "no such file";
    NSEnvServices::ReadObjectFromFile(2, "SN", 0x0410, image.data(), nullptr);

    NSEnvServices::WriteObjectToFile(2, "../../escaped", 0x0401, image.data(), 1);
    struct stat st;
    EXPECT_NE(stat((home.path() + "/escaped_2_0401").c_str(), &st), 0);
    EXPECT_EQ(stat((home.path() + "/.qor/certs/______escaped_2_0401").c_str(), &st), 0);
    length = 10;
    NSEnvServices::ReadObjectFromFile(2, "../../escaped", 0x0401, image.data(), &length);
    EXPECT_EQ(length, 1);
    qor_test::ResetCachedSettings();
}

// A cache file is written aside and renamed into place, in directories only
// the user can enter: a reader sees the old file or the new one, never half
// of one, and a link planted at the file's name is replaced, not written
// through.
TEST(ObjectCache, WritesGoThroughATemporaryFileAndRename)
{
    TempDir home;
    EnvScope homeEnv("HOME", home.path().c_str());
    EnvScope mask("QOR_PKCS_CACHE_CERT", "4");
    qor_test::ResetCachedSettings();
    const std::string dir = home.path() + "/.qor/certs";
    const std::string file = dir + "/SN_1_0210";
    const std::vector<unsigned char> first(100, 0x11), second(50, 0x22);

    NSEnvServices::WriteObjectToFile(1, "SN", 0x0210, first.data(), first.size());
    struct stat st;
    for (const std::string& d : {home.path() + "/.qor", dir}) {
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second name for the first file: a write in place would change it.
    const std::string keep = home.path() + "/kept";
    ASSERT_EQ(link(file.c_str(), keep.c_str()), 0);
    NSEnvServices::WriteObjectToFile(1, "SN", 0x0210, second.data(), second.size());
    auto contentOf = [](const std::string& path) {
        std::vector<unsigned char> bytes(200);
        FILE* f = std::fopen(path.c_str(), "rb");
        bytes.resize(f ? std::fread(bytes.data(), 1, bytes.size(), f) : 0);
        if (f)
            std::fclose(f);
        return bytes;
    };
    EXPECT_EQ(contentOf(file), second);
    EXPECT_EQ(contentOf(keep), first) << "the old file was rewritten in place";

    // A link planted at the file's name is replaced by the new file.
    const std::string target = home.path() + "/target";
    { FILE* f = std::fopen(target.c_str(), "wb"); ASSERT_NE(f, nullptr); std::fclose(f); }
    unlink(file.c_str());
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    NSEnvServices::WriteObjectToFile(1, "SN", 0x0210, first.data(), first.size());
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(contentOf(target), std::vector<unsigned char>()) << "written through the link";
    EXPECT_EQ(contentOf(file), first);

    // Nothing but the cache file is left in the directory.
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names, std::vector<std::string>{"SN_1_0210"});
    qor_test::ResetCachedSettings();
}
