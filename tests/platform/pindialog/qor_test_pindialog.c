/* A stand-in for the PIN-dialog library, built separately as the real one
 * is: it knows the login record only by its byte offsets. It remembers what
 * it was given and answers with what the test scripted; entries it lacks
 * answer 0 through the glue. */
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

enum { VERIFY_SIZE = 3704 };

static unsigned char g_lastVerify[VERIFY_SIZE];
static int g_result, g_verified;
static uint32_t g_statusWord;
static unsigned char g_fingerByte;

static void put32(unsigned char* rec, size_t off, uint32_t v) { memcpy(rec + off, &v, 4); }
static void put64(unsigned char* rec, size_t off, uint64_t v) { memcpy(rec + off, &v, 8); }

EXPORT void qorTestScript(int result, int dialogVerified, uint32_t statusWord)
{
    g_result = result;
    g_verified = dialogVerified;
    g_statusWord = statusWord;
}

EXPORT const unsigned char* qorTestLastVerify(void) { return g_lastVerify; }
EXPORT unsigned char qorTestFingerByte(void) { return g_fingerByte; }

EXPORT int qorLogin(void* record)
{
    unsigned char* rec = record;
    unsigned char** fingers;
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
    memset(rec + 8, 0, 64);
    put64(rec, 184, 0);
    return 2;
}

EXPORT int qorVerifyError(void) { return 12; }
