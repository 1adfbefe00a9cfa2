// The module's life: the two call locks, the global objects that live from
// C_Initialize to C_Finalize, and the slot events C_WaitForSlotEvent waits
// for.
//
// Lock order, outermost first (a thread takes them in this order only):
//   1. g_finalizeLock        2. g_functionLock
//   3. a handle collection (sessions before objects)
//   4. one object            5. the token (then its PC/SC transaction)
//   6. the reader segment    7. the token's shared area
// A card-event listener takes the per-reader segment lock alone (for the
// event counter) and then g_functionLock exclusively (to rebuild its token);
// it never holds g_finalizeLock, which C_Finalize holds while it stops the
// listeners.
#pragma once

#include "platform/Lockable.h"
#include "platform/cryptoki.h"

class CSlotVector;

// Held shared by every Cryptoki call for its whole run; exclusively by
// C_Initialize and C_Finalize.
extern FunctionLock g_finalizeLock;
// Held exclusively by the calls that change sessions, logins or objects and
// by a listener rebuilding a token; shared by the other calls.
extern FunctionLock g_functionLock;

namespace Module {

// The callers hold g_finalizeLock exclusively.
// C_Initialize's argument rules, then the global objects and the slots.
void Initialize(CK_VOID_PTR pInitArgs);
// Stops the listeners, deletes the slots and the global objects.
void Finalize(CK_VOID_PTR pReserved);

bool IsInitialized();
// The slots of the initialised module (the caller holds g_finalizeLock).
CSlotVector& Slots();

// Slot events: a listener posts its slot when the slot's token changed;
// C_WaitForSlotEvent takes them in order. A wait ends with
// ckeCryptokiNotInitialized when C_Finalize runs, and with ckeNoEvent at
// once when `block` is false and nothing is pending.
void PostSlotEvent(CK_SLOT_ID slot);
CK_SLOT_ID WaitForSlotEvent(bool block);

}  // namespace Module
