// Operating-system services used by every subsystem. All members are static.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/PinComplexity.h"
#include "platform/cryptoki.h"

class OSServices {
public:
    // Copies count bytes into a destination of destSize bytes. Never writes
    // past destSize: a count larger than the room is cut to the room.
    static void* memcpyQOR(void* dest, unsigned long destSize, const void* src, unsigned long count);
    // Copies a NUL-terminated string, always terminating it within destSize
    // (a longer source is cut). destSize 0 writes nothing.
    static char* strcpyQOR(char* dest, unsigned long destSize, const char* src);

    // --- System V shared memory -------------------------------------------
    // Creates or opens the calling user's segment of that name (keyed as
    // platform/IpcKey.h says; made 0600, and a segment of another user or
    // open to others is never used) and answers its id.
    // created is false only when the segment already existed with processes
    // attached; a leftover segment without any is reported as created (and,
    // when smaller than size, made anew). Failures: ckeGeneralError.
    static int SharedMemoryCreate(const char* name, unsigned long size, bool& created);
    static void* SharedMemoryAddress(int id);
    static void SharedMemoryAddressRelease(void* address);
    static unsigned long SharedMemoryGetNumAttached(int id);
    static void SharedMemoryRelease(int id);

    // --- Counters shared between processes ------------------------------
    // Add or subtract one under the named semaphore "FetchAndIncSem" and
    // answer the new value. A null counter: ckeGeneralError.
    static long FetchAndIncrement(long* counter);
    static long FetchAndDecrement(long* counter);

    // --- Configuration from the environment -------------------------------
    static unsigned long GetDSCreationPolicy();                 // DS_CREATION_POLICY, 0 unset
    // A new[] copy of DS_NAME_PREFIX and its length; null and 0 when unset.
    static void GetDSNamePrefix(char** prefix, unsigned long* length);
    static long GetDSSynchOption();                             // DS_SYNCH_POLICY, 0 unset
    static unsigned long GetDSVerificationPolicy();             // DS_VERIFICATION_POLICY, 0 unset
    // The object-cache mask from QOR_PKCS_CACHE_CERT. Answers 0 as long as
    // either that variable or HOME is missing; the first value found is kept
    // for the life of the process.
    static unsigned long GetPKCSRegistryValue();
    // UseP11AutoPIN: unset false; one character: true unless "0"; longer:
    // true.
    static bool UseP11AutoPIN(bool unused = false);
    // The built-in PIN policy.
    static void GetRegistryPinComplexity(PINsComplexityStruct& policy);

    // --- Time ---------------------------------------------------------------
    static void GetTheCurrentTime(time_t* now);
    // The local date now, with hour and minute written as pairs of ASCII
    // digits.
    static void GetTheCurrentTime(CK_DATE& date, unsigned char hour[2], unsigned char minute[2]);
    static void GetTheCurrentTimeAsCKDATE(CK_DATE& date);
    // True once *start lies strictly more than `minutes` minutes in the
    // past (a null start counts as elapsed).
    static bool TimeHasElapsed(const time_t* start, unsigned int minutes);
    // True when the local moment date hour:minute (ASCII digits) plus the
    // minutes is not later than now. A malformed moment counts as elapsed.
    static bool TimeHasElapsed(const CK_DATE& date, const unsigned char hour[2],
                               const unsigned char minute[2], unsigned int minutes);
    // True when the start of that local day plus the days is not later than
    // now. A malformed date counts as elapsed.
    static bool TimeHasElapsed(const CK_DATE& date, unsigned int days);
    // Waits the given number of milliseconds.
    static void sleep(unsigned long milliseconds);

    // --- Text ---------------------------------------------------------------
    // Widens `length` bytes of text (up to an embedded NUL) to 4-byte wide
    // characters, followed by a wide NUL when it fits. *outLength: in, the
    // room in bytes; out, the bytes of the characters (the NUL not counted).
    // Characters not fitting: ckeBufferTooSmall; null arguments or length 0:
    // ckeFunctionFailed.
    static void AsciiToUnicode(const char* text, unsigned long length, void* out, uint32_t* outLength);
    // Narrows wide characters (byteLength bytes, up to a wide NUL) back to a
    // NUL-terminated string of at most 256 bytes. *outLength: in, the room;
    // out, the bytes needed, NUL included. Null out: throws ckeOK after
    // setting the size; too small: ckeBufferTooSmall; a character above 0xFF,
    // a result above 256 bytes or null arguments: ckeFunctionFailed.
    static void UnicodeToAscii(const void* wide, unsigned long byteLength, char* out, uint32_t* outLength);

    // --- Random bytes from the kernel generator ----------------------------
    // Failures (and a null buffer with a non-zero count): ckeGeneralError.
    static void GetRandomBytes(unsigned char* buffer, unsigned long count);
    static void GetNonZeroRandomBytes(unsigned char* buffer, unsigned long count);

    // --- Biometric platform settings ---------------------------------------
    static unsigned int GetBioImageQuality() { return 51; }
    static unsigned long GetBioKeyVal(bool, const char*) { return 0xFFFFFFFFUL; }
    static bool UseCachedBioTicket() { return false; }
    static void reportReg(bool) {}
};
