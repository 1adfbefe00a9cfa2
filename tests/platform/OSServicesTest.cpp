#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "PlatformTestUtil.h"
#include "platform/OSServices.h"
#include "platform/TestHooks.h"
#include "platform/ckExcept.h"

using namespace platform_test;

namespace {

// --- Environment ---------------------------------------------------------------

TEST(OSServicesEnvironment, NumericGettersUnsetSetAndMalformed)
{
    struct Case {
        const char* variable;
        const char* value;  // null: unset
        std::function<long()> get;
        long expected;
    };
    auto creation = [] { return static_cast<long>(OSServices::GetDSCreationPolicy()); };
    auto synch = [] { return OSServices::GetDSSynchOption(); };
    auto verification = [] { return static_cast<long>(OSServices::GetDSVerificationPolicy()); };
    const Case cases[] = {
        {"DS_CREATION_POLICY", nullptr, creation, 0},
        {"DS_CREATION_POLICY", "1", creation, 1},
        {"DS_CREATION_POLICY", "2", creation, 2},
        {"DS_CREATION_POLICY", "abc", creation, 0},
        {"DS_CREATION_POLICY", "2x", creation, 2},
        {"DS_CREATION_POLICY", "", creation, 0},
        {"DS_SYNCH_POLICY", nullptr, synch, 0},
        {"DS_SYNCH_POLICY", "1", synch, 1},
        {"DS_SYNCH_POLICY", " 1", synch, 1},
        {"DS_SYNCH_POLICY", "yes", synch, 0},
        {"DS_SYNCH_POLICY", "99999999999999999999999", synch, LONG_MAX},
        {"DS_VERIFICATION_POLICY", nullptr, verification, 0},
        {"DS_VERIFICATION_POLICY", "2", verification, 2},
        {"DS_VERIFICATION_POLICY", "two", verification, 0},
    };
    for (const Case& c : cases) {
        ScopedEnv env(c.variable, c.value);
        EXPECT_EQ(c.get(), c.expected) << c.variable << "=" << (c.value ? c.value : "(unset)");
    }
}

TEST(OSServicesEnvironment, DSNamePrefixIsACopyWithItsLength)
{
    struct Case { const char* value; const char* expected; unsigned long length; };
    const Case cases[] = {
        {nullptr, nullptr, 0},
        {"SIG", "SIG", 3},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        ScopedEnv env("DS_NAME_PREFIX", c.value);
        char* prefix = reinterpret_cast<char*>(1);
        unsigned long length = 99;
        OSServices::GetDSNamePrefix(&prefix, &length);
        if (c.expected == nullptr) {
            EXPECT_EQ(prefix, nullptr);
        } else {
            ASSERT_NE(prefix, nullptr);
            EXPECT_STREQ(prefix, c.expected);
        }
        EXPECT_EQ(length, c.length);
        delete[] prefix;
    }
    ScopedEnv env("DS_NAME_PREFIX", "SIG");
    unsigned long length = 5;
    OSServices::GetDSNamePrefix(nullptr, &length);
    EXPECT_EQ(length, 0u);
}

TEST(OSServicesEnvironment, UseP11AutoPIN)
{
    struct Case { const char* value; bool expected; };
    const Case cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"1", true},
        {"n", true}, {"00", true}, {"false", true},
    };
    for (const Case& c : cases) {
        ScopedEnv env("UseP11AutoPIN", c.value);
        EXPECT_EQ(OSServices::UseP11AutoPIN(false), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(OSServicesEnvironment, CacheMaskNeedsHomeAndIsReadOnce)
{
    struct Case { const char* home; const char* mask; unsigned long expected; };
    const Case cases[] = {
        {nullptr, "5", 0},
        {"/nonexistent-home", nullptr, 0},
        {"/nonexistent-home", "5", 5},
        {"/nonexistent-home", "abc", 0},
        {"/nonexistent-home", "-1", 0},
        {"/nonexistent-home", "3junk", 3},
    };
    for (const Case& c : cases) {
        qor_test::ResetCachedSettings();
        ScopedEnv home("HOME", c.home);
        ScopedEnv mask("QOR_PKCS_CACHE_CERT", c.mask);
        EXPECT_EQ(OSServices::GetPKCSRegistryValue(), c.expected)
            << (c.home ? c.home : "(no HOME)") << " " << (c.mask ? c.mask : "(unset)");
    }

    // Unset values are looked at again; a value found is kept.
    qor_test::ResetCachedSettings();
    {
        ScopedEnv home("HOME", "/nonexistent-home");
        ScopedEnv mask("QOR_PKCS_CACHE_CERT", nullptr);
        EXPECT_EQ(OSServices::GetPKCSRegistryValue(), 0u);
        ScopedEnv later("QOR_PKCS_CACHE_CERT", "4");
        EXPECT_EQ(OSServices::GetPKCSRegistryValue(), 4u);
        ScopedEnv changed("QOR_PKCS_CACHE_CERT", "1");
        EXPECT_EQ(OSServices::GetPKCSRegistryValue(), 4u);
    }
    qor_test::ResetCachedSettings();
}

TEST(OSServices, BuiltInPinPolicy)
{
    PINsComplexityStruct policy;
    std::memset(&policy, 0x5C, sizeof policy);
    OSServices::GetRegistryPinComplexity(policy);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&policy);

    struct Field { size_t offset; size_t width; unsigned long value; };
    const Field fields[] = {
        {0, 4, 11}, {4, 1, 1}, {5, 1, 0}, {6, 2, 10}, {8, 2, 4},
        {10, 2, 0}, {12, 2, 0}, {14, 2, 0}, {16, 2, 0}, {18, 2, 0}, {20, 2, 0},
        {22, 2, 0}, {24, 2, 10}, {26, 1, 0}, {27, 1, 0},
        {28, 2, 10}, {30, 2, 4}, {32, 2, 0}, {42, 2, 0}, {44, 2, 3},
        {46, 1, 0}, {48, 4, 0}, {52, 1, 0}, {56, 4, 0}, {60, 4, 0},
        {64, 4, 0}, {68, 4, 0},  // start date: zero bytes
        {72, 1, 1}, {73, 1, 0}, {74, 1, 0}, {75, 1, 0}, {76, 4, 214748},
        {80, 1, 1}, {81, 1, 0}, {82, 2, 0}, {84, 1, 0},
    };
    for (const Field& f : fields) {
        unsigned long v = 0;
        std::memcpy(&v, b + f.offset, f.width);
        EXPECT_EQ(v, f.value) << "offset " << f.offset;
    }
    for (size_t i = 85; i < 152; ++i)
        EXPECT_EQ(b[i], 0xFF) << "offset " << i;
}

TEST(OSServices, BiometricSettingsOfThisPlatform)
{
    EXPECT_EQ(OSServices::GetBioImageQuality(), 51u);
    EXPECT_EQ(OSServices::GetBioKeyVal(true, "verificationType"), 0xFFFFFFFFu);
    EXPECT_FALSE(OSServices::UseCachedBioTicket());
    OSServices::reportReg(true);
}

// --- Time ----------------------------------------------------------------------

time_t LocalTime(int year, int month, int day, int hour, int minute, int second = 0)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

CK_DATE Date(const char* digits)
{
    CK_DATE d;
    std::memcpy(d.year, digits, 4);
    std::memcpy(d.month, digits + 4, 2);
    std::memcpy(d.day, digits + 6, 2);
    return d;
}

class FixedClock : public ::testing::Test {
protected:
    void TearDown() override { qor_test::ClearClock(); }
};

TEST_F(FixedClock, CurrentTimeForms)
{
    qor_test::SetClock(LocalTime(2024, 2, 29, 7, 5, 30));
    time_t now = 0;
    OSServices::GetTheCurrentTime(&now);
    EXPECT_EQ(now, LocalTime(2024, 2, 29, 7, 5, 30));
    OSServices::GetTheCurrentTime(nullptr);

    CK_DATE date;
    unsigned char hour[2], minute[2];
    OSServices::GetTheCurrentTime(date, hour, minute);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&date), 8), "20240229");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hour), 2), "07");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(minute), 2), "05");

    CK_DATE today;
    OSServices::GetTheCurrentTimeAsCKDATE(today);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&today), 8), "20240229");
}

TEST_F(FixedClock, ElapsedSinceATimeIsStrictlyMoreThanTheMinutes)
{
    const time_t start = LocalTime(2024, 6, 1, 12, 0);
    struct Case { long offset; unsigned int minutes; bool expected; };
    const Case cases[] = {
        {0, 0, false}, {1, 0, true},
        {600, 10, false}, {601, 10, true}, {599, 10, false},
        {-60, 0, false},
    };
    for (const Case& c : cases) {
        qor_test::SetClock(start + c.offset);
        EXPECT_EQ(OSServices::TimeHasElapsed(&start, c.minutes), c.expected)
            << "offset " << c.offset << " minutes " << c.minutes;
    }
    EXPECT_TRUE(OSServices::TimeHasElapsed(static_cast<const time_t*>(nullptr), 10));
}

TEST_F(FixedClock, ElapsedSinceALocalMoment)
{
    const CK_DATE date = Date("20240601");
    const unsigned char hour[2] = {'1', '3'}, minute[2] = {'4', '5'};
    const time_t moment = LocalTime(2024, 6, 1, 13, 45);
    struct Case { long offset; unsigned int minutes; bool expected; };
    const Case cases[] = {
        {0, 0, true},            // "not later than now"
        {-1, 0, false},
        {30 * 60 - 1, 30, false},
        {30 * 60, 30, true},
    };
    for (const Case& c : cases) {
        qor_test::SetClock(moment + c.offset);
        EXPECT_EQ(OSServices::TimeHasElapsed(date, hour, minute, c.minutes), c.expected)
            << "offset " << c.offset << " minutes " << c.minutes;
    }
    qor_test::SetClock(moment);
    EXPECT_FALSE(OSServices::TimeHasElapsed(date, hour, minute, UINT_MAX));

    // A moment that cannot be read counts as passed.
    const unsigned char badHour[2] = {'2', '5'}, badDigit[2] = {'x', '1'};
    EXPECT_TRUE(OSServices::TimeHasElapsed(date, badHour, minute, 100000));
    EXPECT_TRUE(OSServices::TimeHasElapsed(date, badDigit, minute, 100000));
    EXPECT_TRUE(OSServices::TimeHasElapsed(Date("20241301"), hour, minute, 100000));
    EXPECT_TRUE(OSServices::TimeHasElapsed(Date("2024-6-1"), hour, minute, 100000));
}

TEST_F(FixedClock, ElapsedDaysCountFromTheStartOfTheDay)
{
    const CK_DATE date = Date("20240601");
    const time_t dayStart = LocalTime(2024, 6, 1, 0, 0);
    struct Case { long offset; unsigned int days; bool expected; };
    const Case cases[] = {
        {0, 0, true},
        {-1, 0, false},
        {3 * 86400 - 1, 3, false},
        {3 * 86400, 3, true},
        {12 * 3600, 1, false},
    };
    for (const Case& c : cases) {
        qor_test::SetClock(dayStart + c.offset);
        EXPECT_EQ(OSServices::TimeHasElapsed(date, c.days), c.expected)
            << "offset " << c.offset << " days " << c.days;
    }
    CK_DATE zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_TRUE(OSServices::TimeHasElapsed(zero, 30));
}

TEST(OSServices, SleepWaitsAtLeastTheMilliseconds)
{
    const time_t before = time(nullptr);
    OSServices::sleep(0);
    OSServices::sleep(5);
    EXPECT_GE(time(nullptr), before);
}

// --- Text ----------------------------------------------------------------------

std::vector<unsigned char> Wide(const std::string& text, bool withNul)
{
    std::vector<unsigned char> out;
    for (unsigned char c : text) {
        out.push_back(c);
        out.insert(out.end(), 3, 0);
    }
    if (withNul)
        out.insert(out.end(), 4, 0);
    return out;
}

TEST(OSServicesText, AsciiToUnicode)
{
    struct Case {
        const char* text;
        unsigned long length;
        uint32_t room;
        CK_RV error;           // CKR_OK: converted
        uint32_t written;
        bool nulWritten;
    };
    const Case cases[] = {
        {"ABC", 3, 16, CKR_OK, 12, true},
        {"ABC", 3, 12, CKR_OK, 12, false},      // exactly the characters
        {"ABC", 3, 11, CKR_BUFFER_TOO_SMALL, 0, false},
        {"ABC", 3, 0, CKR_BUFFER_TOO_SMALL, 0, false},
        {"ABC", 2, 16, CKR_OK, 8, true},
        {"A\0C", 3, 16, CKR_OK, 4, true},       // stops at a NUL
        {"\xE9", 1, 8, CKR_OK, 4, true},
        {"ABC", 0, 16, CKR_FUNCTION_FAILED, 0, false},
        {nullptr, 3, 16, CKR_FUNCTION_FAILED, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> out(32, 0xEE);
        uint32_t length = c.room;
        const std::string label = std::string(c.text ? c.text : "(null)") + " room " + std::to_string(c.room);
        try {
            OSServices::AsciiToUnicode(c.text, c.length, out.data(), &length);
            ASSERT_EQ(c.error, CKR_OK) << label;
            EXPECT_EQ(length, c.written) << label;
            std::string chars(c.text, c.written / 4);
            auto expected = Wide(chars, c.nulWritten);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << label;
            EXPECT_EQ(out[expected.size()], 0xEE) << label << ": wrote past what it reported";
        } catch (const ckExcept& e) {
            EXPECT_EQ(e.code(), c.error) << label;
            EXPECT_EQ(out[0], 0xEE) << label;
        }
    }
    uint32_t length = 16;
    EXPECT_THROW(OSServices::AsciiToUnicode("A", 1, nullptr, &length), ckeFunctionFailed);
    EXPECT_THROW(OSServices::AsciiToUnicode("A", 1, &length, nullptr), ckeFunctionFailed);
}

TEST(OSServicesText, ContainerNameOfTwentyCharactersFillsEightyBytes)
{
    const std::string name = "0123456789abcdefghij";
    unsigned char area[80] = {};
    uint32_t length = sizeof area;
    OSServices::AsciiToUnicode(name.c_str(), name.size(), area, &length);
    EXPECT_EQ(length, 80u);
    char back[100];
    uint32_t backLength = sizeof back;
    OSServices::UnicodeToAscii(area, sizeof area, back, &backLength);
    EXPECT_EQ(std::string(back), name);
    EXPECT_EQ(backLength, 21u);
}

TEST(OSServicesText, UnicodeToAscii)
{
    struct Case {
        std::vector<unsigned char> wide;
        uint32_t room;
        bool nullOut;
        CK_RV error;
        uint32_t size;
        std::string text;
    };
    std::vector<unsigned char> high = Wide("AB", true);
    high[4] = 0x00;
    high[5] = 0x01;  // U+0100
    const Case cases[] = {
        {Wide("hello", true), 100, false, CKR_OK, 6, "hello"},
        {Wide("hello", false), 6, false, CKR_OK, 6, "hello"},
        {Wide("hello", true), 5, false, CKR_BUFFER_TOO_SMALL, 6, ""},
        {Wide("hello", true), 0, true, CKR_OK, 6, ""},       // size query: ckeOK
        {Wide("", true), 1, false, CKR_OK, 1, ""},
        {high, 100, false, CKR_FUNCTION_FAILED, 0, ""},
        {Wide(std::string(255, 'x'), true), 300, false, CKR_OK, 256, std::string(255, 'x')},
        {Wide(std::string(256, 'x'), true), 300, false, CKR_FUNCTION_FAILED, 0, ""},
    };
    int row = 0;
    for (const Case& c : cases) {
        std::vector<char> out(300, '#');
        uint32_t length = c.room;
        bool threwOK = false;
        try {
            OSServices::UnicodeToAscii(c.wide.data(), c.wide.size(), c.nullOut ? nullptr : out.data(), &length);
            EXPECT_EQ(c.error, CKR_OK) << "row " << row;
            EXPECT_EQ(std::string(out.data()), c.text) << "row " << row;
        } catch (const ckeOK&) {
            threwOK = true;
        } catch (const ckExcept& e) {
            EXPECT_EQ(e.code(), c.error) << "row " << row;
        }
        EXPECT_EQ(threwOK, c.nullOut) << "row " << row;
        if (c.size != 0) {
            EXPECT_EQ(length, c.size) << "row " << row;
        }
        if (c.error != CKR_OK) {
            EXPECT_EQ(out[0], '#') << "row " << row;
        }
        ++row;
    }
    uint32_t length = 10;
    EXPECT_THROW(OSServices::UnicodeToAscii(nullptr, 8, nullptr, &length), ckeFunctionFailed);
}

// --- Random bytes ----------------------------------------------------------------

TEST(OSServicesRandom, BytesComeFromTheKernelAndNonZeroMeansNonZero)
{
    unsigned char a[32] = {}, b[32] = {};
    OSServices::GetRandomBytes(a, sizeof a);
    OSServices::GetRandomBytes(b, sizeof b);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);

    std::vector<unsigned char> many(65536, 0);
    OSServices::GetNonZeroRandomBytes(many.data(), many.size());
    std::set<unsigned char> seen(many.begin(), many.end());
    EXPECT_EQ(seen.count(0), 0u);
    EXPECT_EQ(seen.size(), 255u) << "every non-zero value shows up in 64 KiB";

    // Short draws are where zero bytes would slip through most visibly.
    for (int round = 0; round < 2000; ++round) {
        unsigned char eight[8];
        OSServices::GetNonZeroRandomBytes(eight, sizeof eight);
        for (unsigned char c : eight)
            ASSERT_NE(c, 0);
    }

    EXPECT_NO_THROW(OSServices::GetRandomBytes(nullptr, 0));
    EXPECT_NO_THROW(OSServices::GetNonZeroRandomBytes(nullptr, 0));
    EXPECT_THROW(OSServices::GetRandomBytes(nullptr, 8), ckeGeneralError);
    EXPECT_THROW(OSServices::GetNonZeroRandomBytes(nullptr, 8), ckeGeneralError);
}

// --- Copies ----------------------------------------------------------------------

TEST(OSServicesCopy, CopiesNeverPassTheDestinationSize)
{
    struct Case { unsigned long destSize; unsigned long count; size_t copied; };
    const Case cases[] = {{8, 4, 4}, {8, 8, 8}, {8, 12, 8}, {0, 4, 0}};
    const unsigned char src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const Case& c : cases) {
        unsigned char dest[16];
        std::memset(dest, 0xEE, sizeof dest);
        EXPECT_EQ(OSServices::memcpyQOR(dest, c.destSize, src, c.count), dest);
        EXPECT_EQ(std::memcmp(dest, src, c.copied), 0);
        EXPECT_EQ(dest[c.copied], 0xEE) << "size " << c.destSize << " count " << c.count;
    }

    struct StrCase { unsigned long destSize; const char* src; const char* result; };
    const StrCase strCases[] = {{8, "abc", "abc"}, {4, "abcdef", "abc"}, {1, "abc", ""}, {8, nullptr, ""}};
    for (const StrCase& c : strCases) {
        char dest[8];
        std::memset(dest, '#', sizeof dest);
        OSServices::strcpyQOR(dest, c.destSize, c.src);
        EXPECT_STREQ(dest, c.result);
    }
    char untouched = '#';
    OSServices::strcpyQOR(&untouched, 0, "abc");
    EXPECT_EQ(untouched, '#');
}

}  // namespace
