/*
 * Tests the OS-level services: numeric environment getters and the cache mask that is read once
 * per process, elapsed-time checks against a clock fixed through test hooks, bounded memory and
 * string copies, widening ASCII to 4-byte characters, the built-in PIN policy bytes, and the
 * object cache files. Most tests run a table of cases through one call and check both the result
 * and the bytes around the destination. Cached settings and the fixed clock are shared by the
 * whole process, so each test that changes them resets or clears them before it ends.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>

#include "PlatformTestUtil.h"
#include "platform/NSEnvServices.h"
#include "platform/OSServices.h"
#include "platform/TestHooks.h"
#include "tests/support/CodeOf.h"

using namespace platform_test;

namespace {

// The cache mask also needs HOME, and is read once per process: found, it is kept; unset, looked at again.
TEST(OSServicesEnvironment, NumericGettersUnsetSetAndMalformed)
{
    // One row: the variable, its value (nullptr for unset), the getter to call and what it must
    // give; the getter is a std::function so that rows can mix getters.
    struct Case { const char* variable; const char* value; std::function<long()> get; long expected; };
    auto creation = [] { return static_cast<long>(OSServices::GetDSCreationPolicy()); };
    auto synch = [] { return OSServices::GetDSSynchOption(); };
    auto verification = [] { return static_cast<long>(OSServices::GetDSVerificationPolicy()); };
    auto autoPin = [] { return static_cast<long>(OSServices::UseP11AutoPIN(false)); };
    // The cache is reset before each read, because a mask already found would be kept and hide
    // this row's value.
    auto mask = [] {
        qor_test::ResetCachedSettings();
        return static_cast<long>(OSServices::GetPKCSRegistryValue());
    };
    const char* const kMask = "QOR_PKCS_CACHE_CERT";
    const char *const kCreation = "DS_CREATION_POLICY", *const kSynch = "DS_SYNCH_POLICY";
    const char* const kAuto = "UseP11AutoPIN";
    // A leading number is read and the rest ignored ("2x" gives 2, " 1" gives 1, "3junk" gives 3),
    // and an overflowing value gives LONG_MAX; for UseP11AutoPIN only unset, empty and exactly "0"
    // give 0, so "00", "n" and "false" all give 1.
    const Case cases[] = {{kCreation, nullptr, creation, 0}, {kCreation, "1", creation, 1},
        {kCreation, "2", creation, 2}, {kCreation, "abc", creation, 0}, {kCreation, "2x", creation, 2},
        {kCreation, "", creation, 0},
        {kSynch, nullptr, synch, 0}, {kSynch, "1", synch, 1}, {kSynch, " 1", synch, 1}, {kSynch, "yes", synch, 0},
        {kSynch, "99999999999999999999999", synch, LONG_MAX}, {"DS_VERIFICATION_POLICY", nullptr, verification, 0},
        {"DS_VERIFICATION_POLICY", "2", verification, 2}, {"DS_VERIFICATION_POLICY", "two", verification, 0},
        {kAuto, nullptr, autoPin, 0}, {kAuto, "", autoPin, 0}, {kAuto, "0", autoPin, 0}, {kAuto, "1", autoPin, 1},
        {kAuto, "n", autoPin, 1}, {kAuto, "00", autoPin, 1}, {kAuto, "false", autoPin, 1}, {kMask, nullptr, mask, 0},
        {kMask, "5", mask, 5}, {kMask, "abc", mask, 0}, {kMask, "-1", mask, 0}, {kMask, "3junk", mask, 3}};
    // Some HOME is needed for the mask rows to be read at all; the path does not have to exist.
    EnvScope home("HOME", "/nonexistent-home");
    for (const Case& c : cases) {
        // Made inside the loop, so each row's value applies only to its own call.
        EnvScope env(c.variable, c.value);
        EXPECT_EQ(c.get(), c.expected) << c.variable << "=" << (c.value ? c.value : "(unset)");
    }
    {
        // With HOME unset the mask gives 0 even though the variable says 5.
        EnvScope noHome("HOME", nullptr), five(kMask, "5");
        EXPECT_EQ(mask(), 0) << "no HOME";
    }
    // Starts the once-per-process reading from nothing cached.
    qor_test::ResetCachedSettings();
    EnvScope unset(kMask, nullptr);
    // Unset gives 0 and is not kept, so setting 4 afterwards is still seen.
    EXPECT_EQ(OSServices::GetPKCSRegistryValue(), 0u);
    EnvScope later(kMask, "4");
    EXPECT_EQ(OSServices::GetPKCSRegistryValue(), 4u) << "an unset value is looked at again";
    EnvScope changed(kMask, "1");
    // Once 4 has been found, changing the variable to 1 is not seen until the next reset.
    EXPECT_EQ(OSServices::GetPKCSRegistryValue(), 4u) << "a value found is kept";
    // Keeps the cached 4 from reaching later tests.
    qor_test::ResetCachedSettings();
}

// tm_isdst of -1 lets mktime work out daylight saving itself, so these moments are not an hour off
// in summer.
time_t LocalTime(int year, int month, int day, int hour, int minute)
{
    struct tm t = {};
    t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day, t.tm_hour = hour, t.tm_min = minute;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Takes exactly the first 8 bytes as the CK_DATE's year, month and day digits; for example
// "20240601" is 1 June 2024.
CK_DATE Date(const char* digits) { CK_DATE d; return std::memcpy(&d, digits, 8), d; }

// Since a time: strictly more than the minutes. Since a local moment or a day: not later than now,
// days counted from the day's start; a moment that cannot be read counts as passed.
TEST(FixedClock, TimeHasElapsedBoundaries)
{
    // Each form has its own reference: start for Since, 13:45 for Moment (matching the date and
    // hour and minute digits below), and midnight for Days.
    const time_t start = LocalTime(2024, 6, 1, 12, 0), moment = LocalTime(2024, 6, 1, 13, 45);
    const time_t dayStart = LocalTime(2024, 6, 1, 0, 0);
    const CK_DATE date = Date("20240601");
    const unsigned char hour[2] = {'1', '3'}, minute[2] = {'4', '5'};
    enum Form { Since, Moment, Days };
    // Offset is seconds added to the form's reference to set the clock. With 10 minutes, 600
    // seconds is false and 601 true; with 30 minutes from a moment, 1799 is false and 1800 true;
    // half a day is not yet 1 day; UINT_MAX minutes does not wrap around to passed.
    const struct { Form form; long offset; unsigned int amount; bool expected; } cases[] = {
        {Since, 0, 0, false}, {Since, 1, 0, true}, {Since, 600, 10, false}, {Since, 601, 10, true},
        {Since, 599, 10, false}, {Since, -60, 0, false},
        {Moment, 0, 0, true}, {Moment, -1, 0, false}, {Moment, 30 * 60 - 1, 30, false}, {Moment, 30 * 60, 30, true},
        {Moment, 0, UINT_MAX, false},
        {Days, 0, 0, true}, {Days, -1, 0, false}, {Days, 3 * 86400 - 1, 3, false}, {Days, 3 * 86400, 3, true},
        {Days, 12 * 3600, 1, false}};
    for (const auto& c : cases) {
        // The fixed clock is what the functions take as now.
        qor_test::SetClock((c.form == Since ? start : c.form == Moment ? moment : dayStart) + c.offset);
        const bool got = c.form == Since    ? OSServices::TimeHasElapsed(&start, c.amount)
                         : c.form == Moment ? OSServices::TimeHasElapsed(date, hour, minute, c.amount)
                                            : OSServices::TimeHasElapsed(date, c.amount);
        EXPECT_EQ(got, c.expected) << "form " << c.form << " offset " << c.offset << " amount " << c.amount;
    }
    // A null start counts as elapsed.
    EXPECT_TRUE(OSServices::TimeHasElapsed(static_cast<const time_t*>(nullptr), 10));
    const unsigned char badHour[2] = {'2', '5'}, badDigit[2] = {'x', '1'};
    // Hour 25, a non-digit, month 13 and a date with dashes cannot be read, so each counts as
    // passed even with a huge amount.
    EXPECT_TRUE(OSServices::TimeHasElapsed(date, badHour, minute, 100000));
    EXPECT_TRUE(OSServices::TimeHasElapsed(date, badDigit, minute, 100000));
    EXPECT_TRUE(OSServices::TimeHasElapsed(Date("20241301"), hour, minute, 100000));
    EXPECT_TRUE(OSServices::TimeHasElapsed(Date("2024-6-1"), hour, minute, 100000));
    EXPECT_TRUE(OSServices::TimeHasElapsed(Date("\0\0\0\0\0\0\0"), 30));
    // Later tests see the real clock again.
    qor_test::ClearClock();
}

// The copies never write past the room they are given, cutting a longer count or string.
TEST(OSServicesText, CopiesStayInsideTheDestination)
{
    const char source[] = "0123456789ABCDEF";
    // The copy is the smaller of room and count: room 8 with count 9 copies 8, room 0 copies
    // nothing.
    const struct { unsigned long room; unsigned long count; unsigned long copied; } copies[] = {
        {8, 4, 4}, {8, 8, 8}, {8, 9, 8}, {8, 16, 8}, {0, 5, 0}, {8, 0, 0}, {1, 16, 1}};
    for (const auto& c : copies) {
        // Eight spare '#' bytes past the room show up as changed if anything is written beyond it.
        std::vector<char> dest(c.room + 8, '#'), want = dest;
        std::copy(source, source + c.copied, want.begin());
        EXPECT_EQ(OSServices::memcpyQOR(dest.data(), c.room, source, c.count), dest.data());
        EXPECT_EQ(dest, want) << "room " << c.room << " count " << c.count;
    }
    char one = '#';
    // A null source writes nothing and still returns the destination; a null destination returns
    // null.
    EXPECT_EQ(OSServices::memcpyQOR(&one, 1, nullptr, 1), &one);
    EXPECT_EQ(one, '#');
    EXPECT_EQ(OSServices::memcpyQOR(nullptr, 1, source, 1), nullptr);
    // The result is always NUL-terminated inside the room, so room 3 takes "ab" from "abc"; a null
    // source gives an empty string and room 0 writes nothing at all.
    const struct { unsigned long room; const char* src; const char* expected; } strings[] = {
        {8, "abc", "abc"}, {4, "abc", "abc"}, {3, "abc", "ab"}, {2, "abc", "a"},
        {1, "abc", ""}, {8, "", ""}, {8, nullptr, ""}, {0, "abc", nullptr}};  // null: nothing written
    for (const auto& c : strings) {
        std::vector<char> dest(c.room + 8, '#'), want = dest;
        // The terminator is part of what must be written.
        if (c.expected != nullptr) std::copy(c.expected, c.expected + std::strlen(c.expected) + 1, want.begin());
        EXPECT_EQ(OSServices::strcpyQOR(dest.data(), c.room, c.src), dest.data());
        EXPECT_EQ(dest, want) << "room " << c.room;
    }
}

// Text widened to 4-byte characters: refused unwritten when they do not fit; the wide NUL only if it fits.
TEST(OSServicesText, AsciiToUnicodeRoom)
{
    // Each character takes 4 bytes, so "abc" needs 12: room 12 takes the text without the wide
    // NUL, room 11 is refused with the length left at 11. The embedded NUL stops "ab\0cd" after 8
    // bytes; a zero length or null text fails and leaves the length as given.
    const struct { const char* text; unsigned long len; uint32_t room; CK_RV rv; uint32_t out; bool nul; } cases[] = {
        {"abc", 3, 16, CKR_OK, 12, true},        {"abc", 3, 80, CKR_OK, 12, true},
        {"abc", 3, 12, CKR_OK, 12, false},       {"abc", 3, 11, CKR_BUFFER_TOO_SMALL, 11, false},
        {"abc", 3, 4, CKR_BUFFER_TOO_SMALL, 4, false}, {"abc", 3, 0, CKR_BUFFER_TOO_SMALL, 0, false},
        {"ab\0cd", 5, 16, CKR_OK, 8, true},      {"a", 0, 16, CKR_FUNCTION_FAILED, 16, false},
        {nullptr, 3, 16, CKR_FUNCTION_FAILED, 16, false}};
    for (const auto& c : cases) {
        std::vector<unsigned char> out(c.room + 8, 0xEE);
        uint32_t length = c.room;
        const CK_RV rv = TestSupport::CodeOf([&] { OSServices::AsciiToUnicode(c.text, c.len, out.data(), &length); });
        EXPECT_EQ(rv, c.rv) << "room " << c.room;
        EXPECT_EQ(length, c.out) << "room " << c.room;
        std::vector<unsigned char> want(out.size(), 0xEE);
        // On success each 4-byte unit holds the character in its low byte and zeros above,
        // followed by 4 zero bytes when the NUL fits; on any failure the buffer must still be all
        // 0xEE.
        for (size_t i = 0; rv == CKR_OK && i < c.out + (c.nul ? 4 : 0); ++i)
            want[i] = i < c.out && i % 4 == 0 ? static_cast<unsigned char>(c.text[i / 4]) : 0;
        EXPECT_EQ(out, want) << "room " << c.room;
    }
    uint32_t length = 16;
    // A null output buffer or a null length pointer throws.
    EXPECT_THROW(OSServices::AsciiToUnicode("abc", 3, nullptr, &length), ckeFunctionFailed);
    unsigned char out[16];
    EXPECT_THROW(OSServices::AsciiToUnicode("abc", 3, out, nullptr), ckeFunctionFailed);
}

// The built-in PIN policy, byte for byte (version 11, 152 bytes).
TEST(OSServicesPolicy, PinComplexityDefaults)
{
    std::vector<unsigned char> expected(kPINsComplexitySize, 0);
    // version, PIN verification, user PIN 4-10 long with 10 tries, SO PIN 4-10 with 3, history, matcher, finger
    const struct { size_t offset; uint32_t value; size_t width; } fields[] = {{0, 11, 4}, {4, 1, 1}, {6, 10, 2},
        {8, 4, 2}, {24, 10, 2}, {28, 10, 2}, {30, 4, 2}, {44, 3, 2}, {72, 1, 1}, {76, 214748, 4}, {80, 1, 1}};
    // Values are laid down low byte first; for example 214748 at offset 76 fills offsets 76 to 79.
    for (const auto& f : fields)
        for (size_t i = 0; i < f.width; ++i) expected[f.offset + i] = static_cast<unsigned char>(f.value >> (8 * i));
    // Every byte from offset 85 to the end is 0xFF.
    for (size_t i = 85; i < kPINsComplexitySize; ++i)
        expected[i] = 0xFF;  // no repetition or run limit, DS block and values unset
    PINsComplexityStruct policy;
    // Filled with 0x5A so a byte the call leaves unset shows up as a mismatch.
    std::memset(&policy, 0x5A, sizeof policy);
    OSServices::GetRegistryPinComplexity(policy);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&policy);
    for (size_t i = 0; i < kPINsComplexitySize; ++i) EXPECT_EQ(bytes[i], expected[i]) << "offset " << i;
}

// A cache file ($HOME/.qor/certs/SERIAL_SCOPE_ID) is written aside and renamed into place, in directories
// only the user can enter; a read never passes the caller's buffer nor a serial number the directory.
TEST(ObjectCache, WritesGoThroughATemporaryFileAndRename)
{
    TempDir home;
    EnvScope homeEnv("HOME", home.path().c_str()), mask("QOR_PKCS_CACHE_CERT", "5");  // both scopes written
    qor_test::ResetCachedSettings();
    const std::string dir = home.path() + "/.qor/certs", file = dir + "/SN_1_0210";
    // Strings used as byte buffers, so ReadFile results compare directly.
    const std::string first(100, 0x11), second(50, 0x22);
    auto write = [](const std::string& b) {
        NSEnvServices::WriteObjectToFile(1, "SN", 0x0210, reinterpret_cast<const unsigned char*>(b.data()), b.size());
    };
    write(first);
    struct stat st;
    for (const std::string& d : {home.path() + "/.qor", dir}) {
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second name for the first file: a write in place would change it.
    const std::string keep = home.path() + "/kept";
    // A hard link keeps the first file reachable, showing whether the second write changed it or
    // replaced it.
    ASSERT_EQ(link(file.c_str(), keep.c_str()), 0);
    write(second);
    EXPECT_EQ(ReadFile(file), second);
    EXPECT_EQ(ReadFile(keep), first) << "the old file was rewritten in place";
    // A link planted at the file's name is replaced by the new file.
    const std::string target = home.path() + "/target";
    // An empty target: any write through the link would give it content.
    std::ofstream(target).close();
    unlink(file.c_str());
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    write(first);
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(target), "") << "written through the link";
    EXPECT_EQ(ReadFile(file), first);
    // Nothing but the cache file is left in the directory.
    std::string names;
    DIR* d = opendir(dir.c_str());
    // Names collect with a trailing space and dot entries skipped, so any temporary file left
    // behind would show up in the string.
    for (struct dirent* e; d && (e = readdir(d));) names += e->d_name[0] != '.' ? e->d_name + std::string(" ") : "";
    // closedir only runs when the directory was opened.
    d && closedir(d);
    EXPECT_EQ(names, "SN_1_0210 ");
    std::vector<unsigned char> image(300);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i);
    NSEnvServices::WriteObjectToFile(2, "SN", 0x0410, image.data(), image.size());
    const struct { unsigned short room, expected; } cases[] = {{10, 10}, {300, 300}, {1000, 300}, {0, 0}};
    for (const auto& c : cases) {
        std::vector<unsigned char> buffer(c.room + 16, 0xEE);
        unsigned short length = c.room;
        NSEnvServices::ReadObjectFromFile(2, "SN", 0x0410, buffer.data(), &length);
        EXPECT_EQ(length, c.expected) << "room " << c.room;
        EXPECT_EQ(std::memcmp(buffer.data(), image.data(), c.expected), 0);
        // All 16 guard bytes past the room stay 0xEE, even when the file holds more than the room.
        EXPECT_EQ(std::count(buffer.begin() + c.room, buffer.end(), 0xEE), 16) << "written past, room " << c.room;
    }
    unsigned short length = 10;
    NSEnvServices::ReadObjectFromFile(2, "SN", 0x0411, image.data(), &length);
    EXPECT_EQ(length, 0) << "no such file";
    NSEnvServices::ReadObjectFromFile(2, "SN", 0x0410, image.data(), nullptr);
    // Each of the six '.' and '/' characters in the serial becomes '_', so the file stays in the
    // cache directory as "______escaped_2_0401".
    NSEnvServices::WriteObjectToFile(2, "../../escaped", 0x0401, image.data(), 1);
    EXPECT_EQ(ReadFile(home.path() + "/escaped_2_0401"), "");
    // The one byte written is image[0], which is zero.
    EXPECT_EQ(ReadFile(dir + "/______escaped_2_0401"), std::string(1, '\0'));
    length = 10;
    NSEnvServices::ReadObjectFromFile(2, "../../escaped", 0x0401, image.data(), &length);
    // The same serial maps to the same file, so the byte is found again.
    EXPECT_EQ(length, 1);
    qor_test::ResetCachedSettings();
}

}  // namespace
