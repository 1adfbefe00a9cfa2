// The calling thread's notes (see CallNotes.h).
#include "platform/CallNotes.h"

namespace CallNotes {

namespace {
thread_local bool t_cardGone = false;
}  // namespace

void NoteCardGone() noexcept
{
    t_cardGone = true;
}

bool CardGoneNoted() noexcept
{
    return t_cardGone;
}

Scope::Scope() noexcept : m_outer(t_cardGone)
{
    t_cardGone = false;
}

Scope::~Scope()
{
    t_cardGone = t_cardGone || m_outer;
}

}  // namespace CallNotes
