/* A PIN-dialog library for the login tests, built apart as the real one
 * is. Each test hands it a function that fills the login record as the
 * test wants; the library counts the calls of its other entries. */
#include <stddef.h>

#define EXPORT __attribute__((visibility("default")))

typedef int (*LoginScript)(void* record);

static LoginScript g_login;
static int g_logins, g_cleanups, g_setPinErrors;

EXPORT void qorTestSetLoginScript(LoginScript script)
{
    g_login = script;
    g_logins = g_cleanups = g_setPinErrors = 0;
}

EXPORT int qorTestLogins(void) { return g_logins; }
EXPORT int qorTestCleanups(void) { return g_cleanups; }
EXPORT int qorTestSetPinErrors(void) { return g_setPinErrors; }

EXPORT int qorLogin(void* record)
{
    ++g_logins;
    return g_login != NULL ? g_login(record) : 0;
}

EXPORT int qorLoginCleanup(void* record)
{
    (void)record;
    ++g_cleanups;
    return 0;
}

EXPORT int qorSetPinError(void)
{
    ++g_setPinErrors;
    return 0;
}
