/* A PIN-dialog library for the PIN-management tests, built apart as the
 * real one is. Each test hands it functions that fill the login,
 * PIN-initialisation and PIN-change records as the test wants, and one that
 * does the card initialisation (writing an enrolled finger); the library
 * counts every call of its entries. The fingerprint end-to-end driver loads
 * it in the place of the installed library and scripts it the same way. */
#include <stddef.h>

#define EXPORT __attribute__((visibility("default")))

typedef int (*Script)(void* record);
typedef int (*CardScript)(void* record, int cardType);

static Script g_login, g_init, g_set;
static CardScript g_cardInit;
static int g_cardInits;
static int g_logins, g_loginCleanups, g_inits, g_initCleanups, g_sets, g_setPinErrors, g_verifyErrors,
    g_verifyFailedErrors;

EXPORT void qorPinsSetScripts(Script login, Script init, Script set)
{
    g_login = login;
    g_init = init;
    g_set = set;
    g_logins = g_loginCleanups = g_inits = g_initCleanups = g_sets = 0;
    g_setPinErrors = g_verifyErrors = g_verifyFailedErrors = 0;
}

EXPORT void qorPinsSetCardInitScript(CardScript cardInit)
{
    g_cardInit = cardInit;
    g_cardInits = 0;
}

EXPORT int qorPinsCardInits(void) { return g_cardInits; }
EXPORT int qorPinsLogins(void) { return g_logins; }
EXPORT int qorPinsLoginCleanups(void) { return g_loginCleanups; }
EXPORT int qorPinsInits(void) { return g_inits; }
EXPORT int qorPinsInitCleanups(void) { return g_initCleanups; }
EXPORT int qorPinsSets(void) { return g_sets; }
EXPORT int qorPinsSetPinErrors(void) { return g_setPinErrors; }
EXPORT int qorPinsVerifyErrors(void) { return g_verifyErrors; }
EXPORT int qorPinsVerifyFailedErrors(void) { return g_verifyFailedErrors; }

EXPORT int qorLogin(void* record)
{
    ++g_logins;
    return g_login != NULL ? g_login(record) : 0;
}

EXPORT int qorLoginCleanup(void* record)
{
    (void)record;
    ++g_loginCleanups;
    return 0;
}

EXPORT int qorInitPIN(void* record)
{
    ++g_inits;
    return g_init != NULL ? g_init(record) : 0;
}

EXPORT int qorInitCleanup(void* record)
{
    (void)record;
    ++g_initCleanups;
    return 0;
}

EXPORT int qorSetPIN(void* record)
{
    ++g_sets;
    return g_set != NULL ? g_set(record) : 0;
}

EXPORT int qorCardInit(void* record, int cardType)
{
    ++g_cardInits;
    return g_cardInit != NULL ? g_cardInit(record, cardType) : 0;
}

EXPORT int qorSetPinError(void) { return ++g_setPinErrors, 0; }
EXPORT int qorVerifyError(void) { return ++g_verifyErrors, 0; }
EXPORT int qorVerifyFailedError(void) { return ++g_verifyFailedErrors, 0; }
