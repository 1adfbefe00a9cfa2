/* A stand-in for the PIN-dialog library, built separately as the real one
 * is: it knows the records only by their byte offsets. It remembers what it
 * was given, answers with what the test scripted, and leaves out one entry
 * ("qorVerifyFailedError") to show a missing entry answering 0. */
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

enum { VERIFY_SIZE = 3704, INIT_SIZE = 4488 };

static unsigned char g_lastVerify[VERIFY_SIZE];
static unsigned char g_lastInit[INIT_SIZE];
static int g_result, g_verified;
static uint32_t g_statusWord;
static int g_calls[8];
static unsigned char g_fingerByte;

enum { C_LOGIN, C_LOGIN_CLEANUP, C_INIT_PIN, C_INIT_CLEANUP, C_SET_PIN, C_SET_PIN_ERROR, C_VERIFY_ERROR };

static void put32(unsigned char* rec, size_t off, uint32_t v) { memcpy(rec + off, &v, 4); }
static void put64(unsigned char* rec, size_t off, uint64_t v) { memcpy(rec + off, &v, 8); }

EXPORT void qorTestReset(void)
{
    memset(g_lastVerify, 0, sizeof g_lastVerify);
    memset(g_lastInit, 0, sizeof g_lastInit);
    memset(g_calls, 0, sizeof g_calls);
    g_result = 0;
    g_verified = 0;
    g_statusWord = 0;
    g_fingerByte = 0;
}

EXPORT void qorTestScript(int result, int dialogVerified, uint32_t statusWord)
{
    g_result = result;
    g_verified = dialogVerified;
    g_statusWord = statusWord;
}

EXPORT int qorTestCalls(int entry) { return __atomic_load_n(&g_calls[entry], __ATOMIC_SEQ_CST); }
EXPORT const unsigned char* qorTestLastVerify(void) { return g_lastVerify; }
EXPORT const unsigned char* qorTestLastInit(void) { return g_lastInit; }
EXPORT unsigned char qorTestFingerByte(void) { return g_fingerByte; }

EXPORT int qorLogin(void* record)
{
    unsigned char* rec = record;
    unsigned char** fingers;
    __atomic_fetch_add(&g_calls[C_LOGIN], 1, __ATOMIC_SEQ_CST);
    memcpy(g_lastVerify, rec, VERIFY_SIZE);
    /* The fingerprint table travels as a pointer to ten owned buffers. */
    memcpy(&fingers, rec + 0, sizeof fingers);
    g_fingerByte = fingers[3][0];
    fingers[9][9999] = 0x5A;

    memcpy(rec + 8, "4321", 4);           /* pin */
    put64(rec, 184, 4);                   /* pinLen */
    put32(rec, 208, (uint32_t)g_result);  /* result */
    put32(rec, 2632, (uint32_t)g_verified);
    put32(rec, 2636, g_statusWord);
    rec[226] = 7;                         /* defaultFinger */
    rec[2580] = 0x00; rec[2581] = 0x90;   /* bioStatusWord 0x9000 */
    memcpy(rec + 2644, rec + 72, 32);     /* encPinTicket := tokenLabel */
    put32(rec, 2640, 32);                 /* encPinTicketLen */
    return 1;
}

EXPORT int qorLoginCleanup(void* record)
{
    unsigned char* rec = record;
    __atomic_fetch_add(&g_calls[C_LOGIN_CLEANUP], 1, __ATOMIC_SEQ_CST);
    memset(rec + 8, 0, 64);
    put64(rec, 184, 0);
    return 2;
}

EXPORT int qorInitPIN(void* record)
{
    unsigned char* rec = record;
    __atomic_fetch_add(&g_calls[C_INIT_PIN], 1, __ATOMIC_SEQ_CST);
    memcpy(g_lastInit, rec, INIT_SIZE);
    memcpy(rec + 0, "987654", 6);         /* newPin */
    put64(rec, 64, 6);                    /* newPinLen */
    rec[168 + 2] = 1;                     /* fingers[2] */
    put32(rec, 152, (uint32_t)g_result);  /* result */
    return 3;
}

EXPORT int qorInitCleanup(void* record)
{
    (void)record;
    __atomic_fetch_add(&g_calls[C_INIT_CLEANUP], 1, __ATOMIC_SEQ_CST);
    return 4;
}

EXPORT int qorSetPIN(void* record)
{
    unsigned char* rec = record;
    __atomic_fetch_add(&g_calls[C_SET_PIN], 1, __ATOMIC_SEQ_CST);
    memcpy(g_lastInit, rec, INIT_SIZE);
    put32(rec, 2360, 1);                  /* dialogChanged */
    put32(rec, 3440, 20);                 /* encTicket1Len */
    memset(rec + 3444, 0xE1, 20);
    put32(rec, 2412, 20);                 /* encTicket2Len */
    memset(rec + 2416, 0xE2, 20);
    put32(rec, 152, (uint32_t)g_result);
    return 7;
}

EXPORT int qorSetPinError(void) { __atomic_fetch_add(&g_calls[C_SET_PIN_ERROR], 1, __ATOMIC_SEQ_CST); return 11; }
EXPORT int qorVerifyError(void) { __atomic_fetch_add(&g_calls[C_VERIFY_ERROR], 1, __ATOMIC_SEQ_CST); return 12; }
