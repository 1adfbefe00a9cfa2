/*
 * Replaces every global operator new and delete form with versions that share three atomic
 * counters: a countdown armed by FailNth that makes one chosen allocation throw, a flag set when
 * it does, and a count of live blocks. Tests call FailNth, run code, then read Fired and
 * LiveBlocks and call Disarm.
 */
#include "AllocFail.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_countdown{0};
std::atomic<bool> g_fired{false};
std::atomic<long> g_live{0};

void* Allocate(std::size_t size)
{
    // fetch_sub returns the value before decrementing, so after FailNth(3) calls one and two leave
    // 2 and 1, and the third sees 1, throws and leaves 0, after which allocations succeed again.
    if (g_countdown.load() > 0 && g_countdown.fetch_sub(1) == 1) {
        g_fired = true;
        throw std::bad_alloc();
    }
    // A zero-byte request still gets a distinct non-null block; failed allocations never touch
    // g_live.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    ++g_live;
    return p;
}

void Deallocate(void* p) noexcept
{
    // Skipping null keeps g_live from dropping for a delete of nothing.
    if (p == nullptr)
        return;
    --g_live;
    std::free(p);
}

}  // namespace

namespace allocfail {

void FailNth(long n)
{
    g_fired = false;
    g_countdown = n;
}

void Disarm() { g_countdown = 0; }
bool Fired() { return g_fired.load(); }
long LiveBlocks() { return g_live.load(); }

}  // namespace allocfail

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { Deallocate(p); }
void operator delete[](void* p) noexcept { Deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { Deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { Deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Deallocate(p); }
