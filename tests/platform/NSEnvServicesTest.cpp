#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "PlatformTestUtil.h"
#include "platform/NSEnvServices.h"
#include "platform/TestHooks.h"

using namespace platform_test;

namespace {

TEST(NSEnvServices, ByteSwapKeepsLittleEndianHostValues)
{
    struct Case32 { bool bigEndian; unsigned int in; unsigned int out; };
    const Case32 cases32[] = {
        {false, 0x11223344u, 0x11223344u},
        {true, 0x11223344u, 0x44332211u},
        {true, 0x000000FFu, 0xFF000000u},
    };
    for (const Case32& c : cases32)
        EXPECT_EQ(qor_test::ByteSwapOnHost(c.bigEndian, c.in), c.out);

    struct Case64 { bool bigEndian; unsigned long in; unsigned long out; };
    const Case64 cases64[] = {
        {false, 0x1122334455667788ul, 0x1122334455667788ul},
        {true, 0x1122334455667788ul, 0x8877665544332211ul},
    };
    for (const Case64& c : cases64)
        EXPECT_EQ(qor_test::ByteSwapOnHost(c.bigEndian, c.in), c.out);

    // This host is little-endian: stored values are the values themselves.
    EXPECT_EQ(NSEnvServices::ByteSwap(0x11223344u), 0x11223344u);
    EXPECT_EQ(NSEnvServices::ByteSwap(0x1122334455667788ul), 0x1122334455667788ul);
    const unsigned int v = NSEnvServices::ByteSwap(0x01020304u);
    unsigned char bytes[4];
    std::memcpy(bytes, &v, 4);
    EXPECT_EQ(bytes[0], 0x04) << "least significant byte first";
}

// A HOME of its own and a chosen cache mask for each test.
class ObjectCache : public ::testing::Test {
protected:
    void SetUp() override { qor_test::ResetCachedSettings(); }
    void TearDown() override { qor_test::ResetCachedSettings(); }

    std::vector<std::string> CacheFiles()
    {
        std::vector<std::string> names;
        DIR* d = opendir((m_home.path() + "/.qor/certs").c_str());
        if (d == nullptr)
            return names;
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }

    TempDir m_home;
    ScopedEnv m_homeEnv{"HOME", m_home.path().c_str()};
};

TEST_F(ObjectCache, KindsFollowTheMask)
{
    struct Case { const char* mask; unsigned int kind; bool cached; };
    const Case cases[] = {
        {nullptr, 2, false}, {"0", 2, false},
        {"1", 2, true}, {"2", 2, true}, {"4", 2, false},
        {"1", 1, false}, {"4", 1, true}, {"7", 1, true},
        {"7", 3, false}, {"7", 6, false},
    };
    const unsigned char image[] = {0x30, 0x82, 0x01, 0x0A, 0x02};
    for (const Case& c : cases) {
        qor_test::ResetCachedSettings();
        ScopedEnv mask("QOR_PKCS_CACHE_CERT", c.mask);
        const std::string label = std::string(c.mask ? c.mask : "(unset)") + " kind " + std::to_string(c.kind);

        NSEnvServices::WriteObjectToFile(c.kind, "SERIAL01", 0x0441, image, sizeof image);
        unsigned char back[16] = {};
        unsigned short length = sizeof back;
        NSEnvServices::ReadObjectFromFile(c.kind, "SERIAL01", 0x0441, back, &length);
        if (c.cached) {
            EXPECT_EQ(length, sizeof image) << label;
            EXPECT_EQ(std::memcmp(back, image, sizeof image), 0) << label;
        } else {
            EXPECT_EQ(length, 0) << label;
            EXPECT_TRUE(CacheFiles().empty()) << label;
        }
        NSEnvServices::DeleteObjectFile(c.kind, "SERIAL01", 0x41);
        EXPECT_TRUE(CacheFiles().empty()) << label;
    }
}

TEST_F(ObjectCache, ReadNeverPassesTheCallersBuffer)
{
    ScopedEnv mask("QOR_PKCS_CACHE_CERT", "1");
    std::vector<unsigned char> image(300);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i);
    NSEnvServices::WriteObjectToFile(2, "SN", 0x0410, image.data(), image.size());

    struct Case { unsigned short room; unsigned short expected; };
    const Case cases[] = {{10, 10}, {300, 300}, {1000, 300}, {0, 0}};
    for (const Case& c : cases) {
        std::vector<unsigned char> buffer(c.room + 16, 0xEE);
        unsigned short length = c.room;
        NSEnvServices::ReadObjectFromFile(2, "SN", 0x0410, buffer.data(), &length);
        EXPECT_EQ(length, c.expected) << "room " << c.room;
        EXPECT_EQ(std::memcmp(buffer.data(), image.data(), c.expected), 0);
        for (size_t i = c.room; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xEE) << "room " << c.room << " byte " << i;
    }

    unsigned short length = 10;
    NSEnvServices::ReadObjectFromFile(2, "SN", 0x0411, image.data(), &length);
    EXPECT_EQ(length, 0) << "no such file";
    length = 10;
    NSEnvServices::ReadObjectFromFile(2, "SN", 0x0410, nullptr, &length);
    EXPECT_EQ(length, 0);
    NSEnvServices::ReadObjectFromFile(2, "SN", 0x0410, image.data(), nullptr);
    length = 10;
    NSEnvServices::ReadObjectFromFile(2, nullptr, 0x0410, image.data(), &length);
    EXPECT_EQ(length, 0);
}

TEST_F(ObjectCache, RewriteReplacesTheWholeFile)
{
    ScopedEnv mask("QOR_PKCS_CACHE_CERT", "1");
    const unsigned char longer[] = {1, 2, 3, 4, 5, 6};
    const unsigned char shorter[] = {9, 8};
    NSEnvServices::WriteObjectToFile(2, "SN", 0x0420, longer, sizeof longer);
    NSEnvServices::WriteObjectToFile(2, "SN", 0x0420, shorter, sizeof shorter);
    unsigned char back[8];
    unsigned short length = sizeof back;
    NSEnvServices::ReadObjectFromFile(2, "SN", 0x0420, back, &length);
    ASSERT_EQ(length, sizeof shorter);
    EXPECT_EQ(back[0], 9);
    EXPECT_EQ(CacheFiles().size(), 1u) << "no temporary file left behind";

    struct stat st;
    ASSERT_EQ(stat((m_home.path() + "/.qor/certs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ObjectCache, DeleteRemovesThePositionOfThatTokenOnly)
{
    ScopedEnv mask("QOR_PKCS_CACHE_CERT", "1");
    const unsigned char image[] = {1};
    const unsigned short ids[] = {0x0441, 0x8441, 0x0442};
    for (unsigned short id : ids) {
        NSEnvServices::WriteObjectToFile(2, "TOKEN-A", id, image, 1);
        NSEnvServices::WriteObjectToFile(2, "TOKEN-B", id, image, 1);
    }
    NSEnvServices::DeleteObjectFile(2, "TOKEN-A", 0x41);
    std::set<std::string> left;
    for (const std::string& n : CacheFiles())
        left.insert(n);
    const std::set<std::string> expected = {
        "TOKEN-A_2_0442", "TOKEN-B_2_0441", "TOKEN-B_2_8441", "TOKEN-B_2_0442"};
    EXPECT_EQ(left, expected);
    NSEnvServices::DeleteObjectFile(2, "TOKEN-A", 0x41);  // nothing left to delete
    NSEnvServices::DeleteObjectFile(2, "NO-SUCH-TOKEN", 0x41);
}

TEST_F(ObjectCache, SerialNumberCannotLeaveTheCacheDirectory)
{
    ScopedEnv mask("QOR_PKCS_CACHE_CERT", "1");
    const unsigned char image[] = {7};
    NSEnvServices::WriteObjectToFile(2, "../../escaped", 0x0401, image, 1);
    struct stat st;
    EXPECT_NE(stat((m_home.path() + "/escaped_2_0401").c_str(), &st), 0);
    const auto files = CacheFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], "______escaped_2_0401");
    unsigned char back[4];
    unsigned short length = sizeof back;
    NSEnvServices::ReadObjectFromFile(2, "../../escaped", 0x0401, back, &length);
    EXPECT_EQ(length, 1);
}

TEST_F(ObjectCache, FailuresAreSwallowed)
{
    ScopedEnv mask("QOR_PKCS_CACHE_CERT", "1");
    const unsigned char image[] = {1, 2};
    {
        // HOME without the rights to make the cache directory.
        ScopedEnv home("HOME", "/proc/self");
        NSEnvServices::WriteObjectToFile(2, "SN", 0x0401, image, 2);
        unsigned short length = 2;
        unsigned char back[2];
        NSEnvServices::ReadObjectFromFile(2, "SN", 0x0401, back, &length);
        EXPECT_EQ(length, 0);
        NSEnvServices::DeleteObjectFile(2, "SN", 1);
    }
    {
        ScopedEnv home("HOME", nullptr);
        NSEnvServices::WriteObjectToFile(2, "SN", 0x0401, image, 2);
        NSEnvServices::DeleteObjectFile(2, "SN", 1);
    }
    NSEnvServices::WriteObjectToFile(2, "SN", 0x0401, nullptr, 2);
    EXPECT_TRUE(CacheFiles().empty());
}

}  // namespace
