// The call frame that every exported Cryptoki function runs its body in:
// the start and end trace lines, the module-wide call locks, the refusal of
// calls before C_Initialize, and the translation of every exception into a
// CK_RV, so that nothing thrown inside the module reaches the application.
#pragma once

#include <iomanip>

#include "platform/CallNotes.h"
#include "platform/Logger.h"
#include "platform/cryptoki.h"

namespace Frame {

// Which hold of g_functionLock a call takes (g_finalizeLock is always held
// shared, except by the calls that build or tear down the module).
enum class Hold {
    Shared,     // most calls
    Exclusive,  // calls that change sessions, logins or objects
    Lifecycle,  // C_Initialize / C_Finalize: g_finalizeLock exclusively, no check
    Unlocked    // C_WaitForSlotEvent: checks initialisation, then holds nothing
};

// The call's name and, when it has one, the handle or slot it names; the
// start line reads "\n==> C_X - Start (hSession =" and the handle in
// hexadecimal, then ")\n".
struct Trace {
    const char* name;
    const char* argName = nullptr;
    unsigned long argValue = 0;
};

// To be called inside a catch block: the CK_RV of the exception being
// handled (ckeOK 0, std::bad_alloc CKR_HOST_MEMORY, ckExcept its code,
// anything else CKR_GENERAL_ERROR), with its end trace line.
CK_RV TranslateCurrentException() noexcept;

// Pieces of the frame that need the module's globals.
void TraceStart(const Trace& trace);
void TraceEnd(const Trace& trace);
// Takes the locks for `hold`; answers with them held in the guard.
class Locks {
public:
    explicit Locks(Hold hold);
    ~Locks();
    Locks(const Locks&) = delete;
    Locks& operator=(const Locks&) = delete;

private:
    bool m_finalize = false;
    bool m_function = false;
};

// A call that fails after its card went away under it answers
// CKR_DEVICE_REMOVED, whatever the failure looked like further down.
CK_RV CardGoneAnswer(CK_RV rv) noexcept;

template <class Body>
CK_RV Run(const Trace& trace, Hold hold, Body&& body) noexcept
{
    CallNotes::Scope notes;
    try {
        TraceStart(trace);
        Locks locks(hold);
        body();
        TraceEnd(trace);
        return CKR_OK;
    } catch (...) {
        const CK_RV rv = TranslateCurrentException();
        return notes.CardGone() ? CardGoneAnswer(rv) : rv;
    }
}

}  // namespace Frame
