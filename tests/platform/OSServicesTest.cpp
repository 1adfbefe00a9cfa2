#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "PlatformTestUtil.h"
#include "platform/OSServices.h"
#include "platform/TestHooks.h"
#include "platform/ckExcept.h"

using namespace platform_test;

namespace {

TEST(OSServicesEnvironment, NumericGettersUnsetSetAndMalformed)
{
    struct Case { const char* variable; const char* value; std::function<long()> get; long expected; };
    auto creation = [] { return static_cast<long>(OSServices::GetDSCreationPolicy()); };
    auto synch = [] { return OSServices::GetDSSynchOption(); };
    auto verification = [] { return static_cast<long>(OSServices::GetDSVerificationPolicy()); };
    auto autoPin = [] { return static_cast<long>(OSServices::UseP11AutoPIN(false)); };
    const Case cases[] = {
        {"DS_CREATION_POLICY", nullptr, creation, 0}, {"DS_CREATION_POLICY", "1", creation, 1},
        {"DS_CREATION_POLICY", "2", creation, 2}, {"DS_CREATION_POLICY", "abc", creation, 0},
        {"DS_CREATION_POLICY", "2x", creation, 2}, {"DS_CREATION_POLICY", "", creation, 0},
        {"DS_SYNCH_POLICY", nullptr, synch, 0}, {"DS_SYNCH_POLICY", "1", synch, 1},
        {"DS_SYNCH_POLICY", " 1", synch, 1}, {"DS_SYNCH_POLICY", "yes", synch, 0},
        {"DS_SYNCH_POLICY", "99999999999999999999999", synch, LONG_MAX},
        {"DS_VERIFICATION_POLICY", nullptr, verification, 0}, {"DS_VERIFICATION_POLICY", "2", verification, 2},
        {"DS_VERIFICATION_POLICY", "two", verification, 0},
        {"UseP11AutoPIN", nullptr, autoPin, 0}, {"UseP11AutoPIN", "", autoPin, 0}, {"UseP11AutoPIN", "0", autoPin, 0},
        {"UseP11AutoPIN", "1", autoPin, 1}, {"UseP11AutoPIN", "n", autoPin, 1}, {"UseP11AutoPIN", "00", autoPin, 1},
        {"UseP11AutoPIN", "false", autoPin, 1},
    };
    for (const Case& c : cases) {
        ScopedEnv env(c.variable, c.value);
        EXPECT_EQ(c.get(), c.expected) << c.variable << "=" << (c.value ? c.value : "(unset)");
    }
}

TEST(OSServicesEnvironment, CacheMaskNeedsHomeAndIsReadOnce)
{
    const struct { const char* home; const char* mask; unsigned long expected; } cases[] = {
        {nullptr, "5", 0}, {"/nonexistent-home", nullptr, 0}, {"/nonexistent-home", "5", 5},
        {"/nonexistent-home", "abc", 0}, {"/nonexistent-home", "-1", 0}, {"/nonexistent-home", "3junk", 3}};
    for (const auto& c : cases) {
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

time_t LocalTime(int year, int month, int day, int hour, int minute, int second = 0)
{
    struct tm t = {};
    t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day;
    t.tm_hour = hour, t.tm_min = minute, t.tm_sec = second, t.tm_isdst = -1;
    return mktime(&t);
}

CK_DATE Date(const char* digits)
{
    CK_DATE d;
    std::memcpy(&d, digits, 8);
    return d;
}

class FixedClock : public ::testing::Test {
protected:
    void TearDown() override { qor_test::ClearClock(); }
};

// Since a time: strictly more than the minutes. Since a local moment or a
// day: not later than now, days counted from the start of the day; a moment
// that cannot be read counts as passed.
TEST_F(FixedClock, TimeHasElapsedBoundaries)
{
    const time_t start = LocalTime(2024, 6, 1, 12, 0), moment = LocalTime(2024, 6, 1, 13, 45);
    const time_t dayStart = LocalTime(2024, 6, 1, 0, 0);
    const CK_DATE date = Date("20240601");
    const unsigned char hour[2] = {'1', '3'}, minute[2] = {'4', '5'};
    enum Form { Since, Moment, Days };
    const struct { Form form; long offset; unsigned int amount; bool expected; } cases[] = {
        {Since, 0, 0, false}, {Since, 1, 0, true}, {Since, 600, 10, false}, {Since, 601, 10, true},
        {Since, 599, 10, false}, {Since, -60, 0, false},
        {Moment, 0, 0, true}, {Moment, -1, 0, false}, {Moment, 30 * 60 - 1, 30, false}, {Moment, 30 * 60, 30, true},
        {Moment, 0, UINT_MAX, false},
        {Days, 0, 0, true}, {Days, -1, 0, false}, {Days, 3 * 86400 - 1, 3, false}, {Days, 3 * 86400, 3, true},
        {Days, 12 * 3600, 1, false}};
    for (const auto& c : cases) {
        qor_test::SetClock((c.form == Since ? start : c.form == Moment ? moment : dayStart) + c.offset);
        const bool got = c.form == Since    ? OSServices::TimeHasElapsed(&start, c.amount)
                         : c.form == Moment ? OSServices::TimeHasElapsed(date, hour, minute, c.amount)
                                            : OSServices::TimeHasElapsed(date, c.amount);
        EXPECT_EQ(got, c.expected) << "form " << c.form << " offset " << c.offset << " amount " << c.amount;
    }
    EXPECT_TRUE(OSServices::TimeHasElapsed(static_cast<const time_t*>(nullptr), 10));
    const unsigned char badHour[2] = {'2', '5'}, badDigit[2] = {'x', '1'};
    EXPECT_TRUE(OSServices::TimeHasElapsed(date, badHour, minute, 100000));
    EXPECT_TRUE(OSServices::TimeHasElapsed(date, badDigit, minute, 100000));
    EXPECT_TRUE(OSServices::TimeHasElapsed(Date("20241301"), hour, minute, 100000));
    EXPECT_TRUE(OSServices::TimeHasElapsed(Date("2024-6-1"), hour, minute, 100000));
    CK_DATE zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_TRUE(OSServices::TimeHasElapsed(zero, 30));
}

}  // namespace
