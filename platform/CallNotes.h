// What a call learns deep inside the module that decides how it answers at
// the top: that the card it was using went away under it. The reader
// transport notes it where PC/SC tells; the call frame turns the call's
// failure into CKR_DEVICE_REMOVED, and the token tells its slot at once,
// so that the calls after it answer that no token is present.
//
// Notes are the calling thread's own.
#pragma once

namespace CallNotes {

void NoteCardGone() noexcept;
bool CardGoneNoted() noexcept;

// The call this thread is in: a number no other call of the process had, 0
// outside every call (a listener thread, a test driving the token itself).
unsigned long CurrentCall() noexcept;

// One call's span: it starts with nothing noted and a number of its own;
// when it ends, what it noted is still noted for an enclosing call, which
// gets its number back.
class Scope {
public:
    Scope() noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool CardGone() const noexcept { return CardGoneNoted(); }

private:
    bool m_outer;
    unsigned long m_outerCall;
};

}  // namespace CallNotes
