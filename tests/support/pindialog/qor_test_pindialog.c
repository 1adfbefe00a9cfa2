/* The tests' PIN-dialog library, built apart and loaded by path. Unscripted, its login fills the record by byte
 * offsets; scripted, each entry runs the test's function on its record (none: 0). Every entry counts its calls. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* A test-supplied function run on the record a dialog entry receives; its return value becomes
   that entry's return value. */
typedef int (*Script)(void* record);
typedef int (*CardScript)(void* record, int cardType);

/* Becomes 1 on the first qorTestSetScripts call and is never cleared. DialogLibrary's constructor
   makes that call with null scripts, so under it the offset-based login never runs. */
static int g_scripted;
static Script g_login, g_init, g_set;
static CardScript g_cardInit;
static int g_logins, g_cleanups, g_inits, g_initCleanups, g_sets, g_cardInits, g_setPinErrors, g_verifyErrors,
    g_verifyFailedErrors;
/* Volatile, so the load from the fourth fingerprint buffer is still performed although nothing
   reads the stored byte. */
static volatile unsigned char g_fingerByte;

/* Resets every counter except the card-initialisation one, which only qorTestSetCardInitScript
   resets. */
EXPORT void qorTestSetScripts(Script login, Script init, Script set)
{
    g_scripted = 1, g_login = login, g_init = init, g_set = set;
    g_logins = g_cleanups = g_inits = g_initCleanups = g_sets = 0;
    g_setPinErrors = g_verifyErrors = g_verifyFailedErrors = 0;
}

EXPORT void qorTestSetCardInitScript(CardScript cardInit) { g_cardInit = cardInit, g_cardInits = 0; }

EXPORT int qorTestLogins(void) { return g_logins; } EXPORT int qorTestCleanups(void) { return g_cleanups; }
EXPORT int qorTestInits(void) { return g_inits; } EXPORT int qorTestInitCleanups(void) { return g_initCleanups; }
EXPORT int qorTestSets(void) { return g_sets; } EXPORT int qorTestCardInits(void) { return g_cardInits; }
EXPORT int qorTestSetPinErrors(void) { return g_setPinErrors; }
EXPORT int qorTestVerifyErrors(void) { return g_verifyErrors; }
EXPORT int qorTestVerifyFailedErrors(void) { return g_verifyFailedErrors; }

/* memcpy stores the value in host byte order at any offset, with no alignment needed. */
static void put32(unsigned char* rec, size_t off, uint32_t v) { memcpy(rec + off, &v, 4); }
static void put64(unsigned char* rec, size_t off, uint64_t v) { memcpy(rec + off, &v, 8); }

/* Precondition: the first pointer-sized bytes of the record hold a table of at least ten buffers,
   each at least 10000 bytes long. Reading the first byte of the fourth buffer and writing the last
   byte of the tenth touches both ends of the range. Returns 1 after filling the fields below. */
static int LoginByOffsets(unsigned char* rec)
{
    unsigned char** fingers;
    /* The fingerprint table travels as a pointer to ten owned buffers: both ends touched. */
    memcpy(&fingers, rec + 0, sizeof fingers);
    g_fingerByte = fingers[3][0];
    fingers[9][9999] = 0x5A;
    memcpy(rec + 8, "4321", 4);          /* pin */
    put64(rec, 184, 4);                  /* pinLen */
    put32(rec, 208, 0);                  /* result */
    put32(rec, 2632, 0);                 /* dialog verified */
    put32(rec, 2636, 0);                 /* status word */
    rec[226] = 7;                        /* defaultFinger */
    rec[2580] = 0x00, rec[2581] = 0x90;  /* bioStatusWord 0x9000 */
    memcpy(rec + 2644, rec + 72, 32);    /* encPinTicket := tokenLabel */
    put32(rec, 2640, 32);                /* encPinTicketLen */
    return 1;
}

EXPORT int qorLogin(void* record)
{
    ++g_logins;
    /* With scripts set but no login script, this returns 0 and leaves the record unfilled. */
    return !g_scripted ? LoginByOffsets(record) : g_login != NULL ? g_login(record) : 0;
}

/* Scripted, this returns 0 and leaves the record untouched. Unscripted, it zeroes the 64 bytes
   from offset 8, where the pin was put, clears pinLen and returns 2. */
EXPORT int qorLoginCleanup(void* record)
{
    ++g_cleanups;
    if (g_scripted) return 0;
    memset((unsigned char*)record + 8, 0, 64);
    put64(record, 184, 0);
    return 2;
}

/* Unlike login and login cleanup, these entries ignore g_scripted and depend only on whether a
   script pointer is set. */
EXPORT int qorInitPIN(void* record) { return ++g_inits, g_init != NULL ? g_init(record) : 0; }
EXPORT int qorInitCleanup(void* record) { return (void)record, ++g_initCleanups, 0; }
EXPORT int qorSetPIN(void* record) { return ++g_sets, g_set != NULL ? g_set(record) : 0; }
EXPORT int qorCardInit(void* record, int type) { return ++g_cardInits, g_cardInit ? g_cardInit(record, type) : 0; }

EXPORT int qorSetPinError(void) { return ++g_setPinErrors, 0; }
/* Returns 12 until scripts are set and 0 afterwards. */
EXPORT int qorVerifyError(void) { return ++g_verifyErrors, g_scripted ? 0 : 12; }
EXPORT int qorVerifyFailedError(void) { return ++g_verifyFailedErrors, 0; }
