// The calling thread's notes (see CallNotes.h).
#include "platform/CallNotes.h"

#include <atomic>

namespace CallNotes {

namespace {
thread_local bool t_cardGone = false;
thread_local unsigned long t_call = 0;
// Shared by all threads; fetch_add plus 1 makes every number nonzero and unique, so 0 stays free
// for code outside any call.
std::atomic<unsigned long> g_lastCall{0};
}  // namespace

void NoteCardGone() noexcept
{
    t_cardGone = true;
}

bool CardGoneNoted() noexcept
{
    return t_cardGone;
}

unsigned long CurrentCall() noexcept
{
    return t_call;
}

Scope::Scope() noexcept : m_outer(t_cardGone), m_outerCall(t_call)
{
    t_cardGone = false;
    t_call = g_lastCall.fetch_add(1, std::memory_order_relaxed) + 1;
}

Scope::~Scope()
{
    // An inner call's note survives into the enclosing call; the note is never cleared on the way
    // out.
    t_cardGone = t_cardGone || m_outer;
    t_call = m_outerCall;
}

}  // namespace CallNotes
