#include <gtest/gtest.h>

#include <sys/stat.h>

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
    ScopedEnv homeEnv("HOME", home.path().c_str());
    ScopedEnv mask("QOR_PKCS_CACHE_CERT", "1");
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
