// Allocation-failure injection for the object tests: the test program
// replaces the global operator new/delete with versions that can be told to
// fail one chosen allocation, and that count the blocks still alive.
#pragma once

#include <cstddef>

namespace allocfail {

// The nth allocation from now (1 = the next one) throws std::bad_alloc;
// later ones succeed again.
void FailNth(long n);
void Disarm();
// Whether the armed failure was thrown since FailNth.
bool Fired();
// Blocks allocated through operator new and not yet deleted.
long LiveBlocks();

}  // namespace allocfail
