// Hooks the platform tests use to reach what a running module never changes.
// Internal: not part of the module's interface and never called by it.
#pragma once

#include <ctime>

namespace qor_test {

// Points the PIN-dialog glue at another library, forgetting any library it
// had loaded (so the next call loads the new one). Not for concurrent use.
void SetPinDialogLibraryPath(const char* path);

// Fixes the clock the time services read; ClearClock returns to the wall
// clock.
void SetClock(time_t now);
void ClearClock();

// Forgets the settings read once per process (the object-cache mask).
void ResetCachedSettings();

// NSEnvServices::ByteSwap as it behaves on a host of the given byte order.
unsigned int ByteSwapOnHost(bool bigEndianHost, unsigned int value);
unsigned long ByteSwapOnHost(bool bigEndianHost, unsigned long value);

}  // namespace qor_test
