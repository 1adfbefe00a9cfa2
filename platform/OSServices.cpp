/*
 * Wraps operating-system services behind static members: bounded copies, System V shared memory, a
 * locked counter, settings read from environment variables, a built-in PIN policy, local time in
 * CK_DATE form, conversion between narrow text and 4-byte wide characters, and kernel random
 * bytes. SharedMemoryCreate walks candidate keys through SegmentAt, which creates, reuses or
 * refuses the segment at each key. Now() is the single time source for every time method, so the
 * test hooks at the end can fix the clock for all of them. The PKCS cache mask is read from the
 * environment once and then kept in a mutex-guarded record that a test hook can reset.
 */
#include "platform/OSServices.h"

#include <sys/ipc.h>
#include <sys/random.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/IpcKey.h"
#include "platform/Lockable.h"
#include "platform/TestHooks.h"
#include "platform/ckExcept.h"

void* OSServices::memcpyQOR(void* dest, unsigned long destSize, const void* src, unsigned long count)
{
    // Null pointers copy nothing and answer dest unchanged. memmove keeps overlapping ranges
    // correct, and the length copied is the smaller of count and destSize, so a count of 10 into 4
    // bytes copies 4.
    if (dest == nullptr || src == nullptr)
        return dest;
    std::memmove(dest, src, count < destSize ? count : destSize);
    return dest;
}

char* OSServices::strcpyQOR(char* dest, unsigned long destSize, const char* src)
{
    if (dest == nullptr || destSize == 0)
        return dest;
    if (src == nullptr) {
        dest[0] = '\0';
        return dest;
    }
    // strnlen stops at destSize - 1 to leave room for the terminator: destSize 4 with "hello"
    // copies "hel" and writes the NUL at index 3.
    size_t n = strnlen(src, destSize - 1);
    std::memmove(dest, src, n);
    dest[n] = '\0';
    return dest;
}

// ---------------------------------------------------------------------------
// Shared memory

namespace {

enum class Found { Ok, Refused };

// Creates or opens the segment at one key. Refused: the key holds a segment
// that is not the calling user's own.
Found SegmentAt(key_t key, unsigned long size, bool& created, int& result)
{
    // A few rounds cover another process creating or removing the same
    // segment between our calls.
    for (int round = 0; round < 10; ++round) {
        // IPC_EXCL makes this call succeed only for a segment it creates itself, so created is set
        // true here only when the key was free.
        int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        if (id >= 0) {
            created = true;
            result = id;
            return Found::Ok;
        }
        if (errno != EEXIST)
            throw ckeGeneralError();
        // Size 0 opens whatever segment holds the key without a size check; the size is compared
        // with shm_segsz below.
        id = shmget(key, 0, 0);
        if (id < 0) {
            // ENOENT means the segment went away after the first shmget, so the next round tries
            // to create it again.
            if (errno == ENOENT)
                continue;
            if (errno == EACCES)
                return Found::Refused;
            throw ckeGeneralError();
        }
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) != 0) {
            // EINVAL or EIDRM means the segment was removed between shmget and shmctl; retry.
            if (errno == EINVAL || errno == EIDRM)
                continue;
            if (errno == EACCES)
                return Found::Refused;
            throw ckeGeneralError();
        }
        // Another user's segment (or one others may read or write) could
        // show this user's tickets to them, or feed the module their data.
        if (!qor_platform_detail::IsUsersOwn(ds.shm_perm))
            return Found::Refused;
        if (ds.shm_nattch == 0) {
            // Left over by processes that are gone: reuse it, or make it anew
            // when it is too small.
            if (ds.shm_segsz < size) {
                shmctl(id, IPC_RMID, nullptr);
                continue;
            }
            // Reported as created so that the caller sets up its contents as it would for a new
            // segment.
            created = true;
            result = id;
            return Found::Ok;
        }
        // A segment that is too small cannot be replaced while processes are attached, so this
        // case is an error.
        if (ds.shm_segsz < size)
            throw ckeGeneralError();
        created = false;
        result = id;
        return Found::Ok;
    }
    // Ten rounds lost to races end in an error instead of looping on.
    throw ckeGeneralError();
}

}  // namespace

int OSServices::SharedMemoryCreate(const char* name, unsigned long size, bool& created)
{
    if (name == nullptr)
        throw ckeGeneralError();
    using namespace qor_platform_detail;
    // Each attempt index asks UserKey for another candidate key. A refused key moves the search on
    // to the next one; only when all kCandidates keys are refused does the call fail. An error
    // thrown inside SegmentAt ends the search at once.
    for (unsigned attempt = 0; attempt < kCandidates; ++attempt) {
        int id = -1;
        if (SegmentAt(UserKey(name, kProjectId, attempt), size, created, id) == Found::Ok)
            return id;
    }
    throw ckeGeneralError();
}

void* OSServices::SharedMemoryAddress(int id)
{
    void* address = shmat(id, nullptr, 0);
    // shmat reports failure as (void*)-1, not as null.
    if (address == reinterpret_cast<void*>(-1))
        throw ckeGeneralError();
    return address;
}

void OSServices::SharedMemoryAddressRelease(void* address)
{
    // A null address throws without calling shmdt.
    if (address == nullptr || shmdt(address) != 0)
        throw ckeGeneralError();
}

unsigned long OSServices::SharedMemoryGetNumAttached(int id)
{
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0)
        throw ckeGeneralError();
    return static_cast<unsigned long>(ds.shm_nattch);
}

void OSServices::SharedMemoryRelease(int id)
{
    // IPC_RMID marks the segment for removal; the system frees it once the last process detaches.
    if (shmctl(id, IPC_RMID, nullptr) != 0)
        throw ckeGeneralError();
}

// ---------------------------------------------------------------------------
// Counters

namespace {

CLockable& CounterLock()
{
    // Never destroyed: counters may still be changed while the process ends.
    static CLockable* lock = [] {
        auto l = std::make_unique<CLockable>();
        l->Init("FetchAndIncSem", CLockable::kWaitForever);
        return l.release();
    }();
    return *lock;
}

}  // namespace

long OSServices::FetchAndIncrement(long* counter)
{
    if (counter == nullptr)
        throw ckeGeneralError();
    CLocker hold(CounterLock());
    // Answers the value after the change: a counter holding 4 becomes 5, and 5 is returned.
    return ++*counter;
}

long OSServices::FetchAndDecrement(long* counter)
{
    if (counter == nullptr)
        throw ckeGeneralError();
    CLocker hold(CounterLock());
    return --*counter;
}

// ---------------------------------------------------------------------------
// Configuration

namespace {

// atol without its undefined behaviour: out-of-range values are clamped.
long NumberFromEnvironment(const char* variable)
{
    // An unset variable gives 0, and so does text with no leading digits, because strtol answers 0
    // when nothing converts.
    const char* text = getenv(variable);
    if (text == nullptr)
        return 0;
    return strtol(text, nullptr, 10);
}

// Holds QOR_PKCS_CACHE_CERT once it has been read; the mutex guards both read and value.
struct CachedMask {
    std::mutex mutex;
    bool read = false;
    unsigned long value = 0;
};

CachedMask& RegistryCache()
{
    static CachedMask cache;
    return cache;
}

}  // namespace

unsigned long OSServices::GetDSCreationPolicy()
{
    return static_cast<unsigned long>(NumberFromEnvironment("DS_CREATION_POLICY"));
}

void OSServices::GetDSNamePrefix(char** prefix, unsigned long* length)
{
    // The outputs are cleared first, so every early return leaves null and 0.
    if (prefix != nullptr)
        *prefix = nullptr;
    if (length != nullptr)
        *length = 0;
    if (prefix == nullptr || length == nullptr)
        return;
    const char* text = getenv("DS_NAME_PREFIX");
    if (text == nullptr)
        return;
    const size_t n = strlen(text);
    // The caller owns the copy and frees it with delete[]; a failed allocation is reported the
    // same way as an unset variable.
    char* copy = new (std::nothrow) char[n + 1];
    if (copy == nullptr)
        return;
    std::memcpy(copy, text, n + 1);
    *prefix = copy;
    *length = n;
}

long OSServices::GetDSSynchOption()
{
    return NumberFromEnvironment("DS_SYNCH_POLICY");
}

unsigned long OSServices::GetDSVerificationPolicy()
{
    return static_cast<unsigned long>(NumberFromEnvironment("DS_VERIFICATION_POLICY"));
}

unsigned long OSServices::GetPKCSRegistryValue()
{
    CachedMask& cache = RegistryCache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    if (cache.read)
        return cache.value;
    const char* text = getenv("QOR_PKCS_CACHE_CERT");
    // In this case read stays false, so a later call looks at the environment again. Once a value
    // is stored, it is kept until ResetCachedSettings.
    if (getenv("HOME") == nullptr || text == nullptr)
        return 0;
    long value = strtol(text, nullptr, 10);
    // A negative mask would switch on every cache.
    cache.value = value > 0 ? static_cast<unsigned long>(value) : 0;
    cache.read = true;
    return cache.value;
}

// The argument is ignored. "0" gives false, "00" gives true, and an empty value gives false.
bool OSServices::UseP11AutoPIN(bool)
{
    const char* text = getenv("UseP11AutoPIN");
    if (text == nullptr || text[0] == '\0')
        return false;
    if (text[1] == '\0')
        return text[0] != '0';
    return true;
}

void OSServices::GetRegistryPinComplexity(PINsComplexityStruct& p)
{
    // Zeroing first gives 0 to every field not set below, padding included.
    std::memset(&p, 0, sizeof p);
    p.version = kPINsComplexityVersion;
    p.verificationType = 1;
    p.userMaxLen = 10;
    p.userMinLen = 4;
    p.userRetryLimit = 10;
    p.soMaxLen = 10;
    p.soMinLen = 4;
    p.soRetryLimit = 3;
    p.userPinHistory = 1;
    p.bioMatcherParameter = 214748;
    p.maxFingers = 1;
    // From byte 85 on (repetition and run limits, the DS block and the DS
    // activation values) the defaults are "not set".
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&p);
    // With userMaxRepeated at 85, this fills the last 67 bytes of the 152-byte record with 0xFF.
    std::memset(bytes + offsetof(PINsComplexityStruct, userMaxRepeated), 0xFF,
                sizeof p - offsetof(PINsComplexityStruct, userMaxRepeated));
}

// ---------------------------------------------------------------------------
// Time

namespace {

// SetClock stores the time before it sets the flag, so a reader that sees the flag set reads the
// fixed time.
std::atomic<bool> g_clockFixed{false};
std::atomic<time_t> g_fixedClock{0};

time_t Now()
{
    return g_clockFixed.load() ? g_fixedClock.load() : time(nullptr);
}

void TwoDigits(unsigned char* out, int value)
{
    // Only the last two digits are kept: 7 gives "07", and 123 gives "23".
    out[0] = static_cast<unsigned char>('0' + (value / 10) % 10);
    out[1] = static_cast<unsigned char>('0' + value % 10);
}

void FillDate(CK_DATE& date, const struct tm& t)
{
    // tm_year counts from 1900 and tm_mon from 0; the year is written right to left as four ASCII
    // digits.
    int year = t.tm_year + 1900;
    for (int i = 3; i >= 0; --i) {
        date.year[i] = static_cast<CK_CHAR>('0' + year % 10);
        year /= 10;
    }
    TwoDigits(date.month, t.tm_mon + 1);
    TwoDigits(date.day, t.tm_mday);
}

struct tm LocalNow()
{
    time_t now = Now();
    struct tm t = {};
    localtime_r(&now, &t);
    return t;
}

// Reads exactly count ASCII digits; any other byte makes it answer false.
bool ParseDigits(const unsigned char* p, int count, int& value)
{
    value = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}

// The local time_t of date hour:minute, or false when malformed.
bool LocalMoment(const CK_DATE& date, int hour, int minute, time_t& moment)
{
    int year, month, day;
    if (!ParseDigits(date.year, 4, year) || !ParseDigits(date.month, 2, month) ||
        !ParseDigits(date.day, 2, day))
        return false;
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59)
        return false;
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // tm_isdst -1 lets mktime decide whether daylight saving applies at that moment.
    t.tm_isdst = -1;
    moment = mktime(&t);
    // mktime answers -1 when the time cannot be represented, and that counts as malformed.
    return moment != static_cast<time_t>(-1);
}

}  // namespace

void OSServices::GetTheCurrentTime(time_t* now)
{
    if (now != nullptr)
        *now = Now();
}

void OSServices::GetTheCurrentTime(CK_DATE& date, unsigned char hour[2], unsigned char minute[2])
{
    struct tm t = LocalNow();
    FillDate(date, t);
    if (hour != nullptr)
        TwoDigits(hour, t.tm_hour);
    if (minute != nullptr)
        TwoDigits(minute, t.tm_min);
}

void OSServices::GetTheCurrentTimeAsCKDATE(CK_DATE& date)
{
    FillDate(date, LocalNow());
}

bool OSServices::TimeHasElapsed(const time_t* start, unsigned int minutes)
{
    if (start == nullptr)
        return true;
    // The comparison is strict: with minutes 5, a start exactly 300 seconds ago has not yet
    // elapsed.
    return difftime(Now(), *start) > static_cast<double>(minutes) * 60.0;
}

bool OSServices::TimeHasElapsed(const CK_DATE& date, const unsigned char hour[2],
                                const unsigned char minute[2], unsigned int minutes)
{
    int h, m;
    time_t moment;
    if (hour == nullptr || minute == nullptr || !ParseDigits(hour, 2, h) ||
        !ParseDigits(minute, 2, m) || !LocalMoment(date, h, m, moment))
        return true;
    // The sum is done in long long so it cannot overflow time_t. Equality counts as elapsed, so
    // with minutes 0 any moment at or before now has elapsed.
    return static_cast<long long>(moment) + static_cast<long long>(minutes) * 60 <=
           static_cast<long long>(Now());
}

bool OSServices::TimeHasElapsed(const CK_DATE& date, unsigned int days)
{
    time_t start;
    if (!LocalMoment(date, 0, 0, start))
        return true;
    // The start is local midnight of the date; with days 3, 259200 seconds are added to it.
    return static_cast<long long>(start) + static_cast<long long>(days) * 86400 <=
           static_cast<long long>(Now());
}

void OSServices::sleep(unsigned long milliseconds)
{
    struct timespec left;
    // 1500 ms becomes 1 second and 500000000 nanoseconds.
    left.tv_sec = static_cast<time_t>(milliseconds / 1000);
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // nanosleep writes the time still left into left, so after a signal the wait resumes for that
    // remainder; any other error ends the wait.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------
// Text

void OSServices::AsciiToUnicode(const char* text, unsigned long length, void* out, uint32_t* outLength)
{
    if (text == nullptr || out == nullptr || outLength == nullptr || length == 0)
        throw ckeFunctionFailed();
    // Example: length 5 over "abc", NUL, "x" gives count 3 and need 12. A room of 12 gets only the
    // characters, a room of 16 or more also gets the wide NUL, and *outLength becomes 12 either
    // way.
    const size_t count = strnlen(text, length);
    const unsigned long long need = static_cast<unsigned long long>(count) * 4;
    if (need > *outLength)
        throw ckeBufferTooSmall();
    unsigned char* o = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < count; ++i) {
        // Each byte is read as unsigned, so 0xE9 widens to 0xE9 and not to a negative value;
        // memcpy stores it in host byte order.
        const uint32_t wc = static_cast<unsigned char>(text[i]);
        std::memcpy(o + i * 4, &wc, 4);
    }
    if (need + 4 <= *outLength) {
        const uint32_t nul = 0;
        std::memcpy(o + need, &nul, 4);
    }
    *outLength = static_cast<uint32_t>(need);
}

void OSServices::UnicodeToAscii(const void* wide, unsigned long byteLength, char* out, uint32_t* outLength)
{
    constexpr size_t kMaxOut = 256;
    if (wide == nullptr || outLength == nullptr)
        throw ckeFunctionFailed();
    const unsigned char* w = static_cast<const unsigned char*>(wide);
    // Trailing bytes that do not make a whole 4-byte character are ignored.
    const size_t maxChars = byteLength / 4;
    char narrow[kMaxOut];
    size_t count = 0;
    for (; count < maxChars; ++count) {
        uint32_t wc;
        std::memcpy(&wc, w + count * 4, 4);
        if (wc == 0)
            break;
        // count + 1 >= 256 rejects the 256th character, which keeps the result at no more than 255
        // characters plus the NUL.
        if (wc > 0xFF || count + 1 >= kMaxOut)
            throw ckeFunctionFailed();
        narrow[count] = static_cast<char>(wc);
    }
    const uint32_t need = static_cast<uint32_t>(count + 1);
    if (out == nullptr) {
        *outLength = need;
        // ckeOK is thrown to tell the caller that only the required size was reported.
        throw ckeOK();
    }
    if (*outLength < need) {
        *outLength = need;
        throw ckeBufferTooSmall();
    }
    // The output is written only after the whole input has been checked, so any failure leaves out
    // untouched.
    std::memcpy(out, narrow, count);
    out[count] = '\0';
    *outLength = need;
}

// ---------------------------------------------------------------------------
// Random bytes

void OSServices::GetRandomBytes(unsigned char* buffer, unsigned long count)
{
    if (count == 0)
        return;
    if (buffer == nullptr)
        throw ckeGeneralError();
    unsigned long done = 0;
    while (done < count) {
        // getrandom can return fewer bytes than asked for, so the loop carries on from done.
        ssize_t n = getrandom(buffer + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw ckeGeneralError();
        }
        done += static_cast<unsigned long>(n);
    }
}

void OSServices::GetNonZeroRandomBytes(unsigned char* buffer, unsigned long count)
{
    GetRandomBytes(buffer, count);
    // Zero bytes are drawn again, one at a time, so that every byte stays
    // uniform over 1..255.
    for (unsigned long i = 0; i < count; ++i) {
        while (buffer[i] == 0)
            GetRandomBytes(buffer + i, 1);
    }
}

// ---------------------------------------------------------------------------
// Test hooks

namespace qor_test {

void SetClock(time_t now)
{
    g_fixedClock.store(now);
    g_clockFixed.store(true);
}

void ClearClock()
{
    g_clockFixed.store(false);
}

void ResetCachedSettings()
{
    // The next GetPKCSRegistryValue reads the environment again.
    CachedMask& cache = RegistryCache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    cache.read = false;
    cache.value = 0;
}

}  // namespace qor_test
