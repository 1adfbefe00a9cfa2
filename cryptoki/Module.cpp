#include "cryptoki/Module.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "cnslib/apdu/IFactory.h"
#include "cryptoki/SlotVector.h"
#include "cryptoki/handles/SuperCollection.h"
#include "objects/AttributeValueSet.h"
#include "objects/PKCSObject.h"
#include "platform/Logger.h"
#include "platform/ckExcept.h"

FunctionLock g_finalizeLock;
FunctionLock g_functionLock;

namespace {

// What C_Initialize builds and the last C_Finalize deletes.
struct Globals {
    std::unique_ptr<CLogger> logger;
    std::unique_ptr<CDebugLogger> debugLogger;
    std::unique_ptr<CAttributeValueSet> valueSet;
    std::unique_ptr<CSuperCollection> collections;
    std::unique_ptr<CSlotVector> slots;
};

Globals* g_globals = nullptr;
std::atomic<bool> g_initialized{false};
// Counts initialisations of this process (at most one at a time).
long g_initCount = 0;

// Pending slot events; outlives every initialisation, so that a wait can be
// told of the C_Finalize that ends it.
struct SlotEvents {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<CK_SLOT_ID> pending;
    unsigned long generation = 0;  // advanced by every C_Finalize
};

SlotEvents* g_events = new SlotEvents();

SlotEvents& Events()
{
    return *g_events;
}

// When the module is unloaded (or the process ends) uninitialised, no
// listener can use the events or make card commands any more: the events
// and the command factory go with it. Initialised, the listeners may still
// run, so both are left in place.
__attribute__((destructor)) void FreeOnUnload()
{
    if (!g_initialized) {
        delete g_events;
        g_events = nullptr;
        CNSLib::IFactory::releaseInstance();
    }
}

// Clears the global pointers to what Initialize built (the caller deletes it).
void ForgetGlobals()
{
    g_logger = nullptr;
    g_debuglogger = nullptr;
    IPKCSObject::ms_valueSet = nullptr;
    CSuperCollection::ms_pCollections = nullptr;
}

// A child forked after C_Initialize starts uninitialised: the parent's
// listener threads do not exist there and its PC/SC contexts are not the
// child's, so what the parent built is left alone (not deleted) and the
// child may initialise afresh.
void ForgetParentModule()
{
    g_globals = nullptr;
    g_initialized = false;
    g_initCount = 0;
    ForgetGlobals();
    // A parent thread may have held the event lock at the fork.
    new (&Events()) SlotEvents();
}

void RegisterForkHandler()
{
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, ForgetParentModule);
        return true;
    }();
    (void)registered;
}

void CheckInitArgs(CK_VOID_PTR pInitArgs)
{
    if (pInitArgs == nullptr)
        return;
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
    if (args->pReserved != nullptr)
        throw ckeArgumentsBad();
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4)
        throw ckeArgumentsBad();
    // The module locks with the operating system's primitives only.
    if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0)
        throw ckeCantLock();
    // CKF_LIBRARY_CANT_CREATE_OS_THREADS is not refused although every slot
    // has a listener thread: common clients (p11tool among them) set it and
    // would otherwise be unable to load the module.
}

}  // namespace

namespace Module {

void Initialize(CK_VOID_PTR pInitArgs)
{
    RegisterForkHandler();
    CheckInitArgs(pInitArgs);
    if (g_initialized)
        throw ckeCryptokiAlreadyInitialized();

    std::unique_ptr<Globals> globals(new Globals());
    globals->logger.reset(new CLogger());
    globals->debugLogger.reset(new CDebugLogger());
    globals->valueSet.reset(new CAttributeValueSet());
    globals->collections.reset(new CSuperCollection());
    g_logger = globals->logger.get();
    g_debuglogger = globals->debugLogger.get();
    IPKCSObject::ms_valueSet = globals->valueSet.get();
    CSuperCollection::ms_pCollections = globals->collections.get();
    try {
        globals->slots = CSlotVector::Build();
    } catch (...) {
        ForgetGlobals();
        throw;
    }
    g_globals = globals.release();
    ++g_initCount;
    g_initialized = true;
}

void Finalize(CK_VOID_PTR pReserved)
{
    if (pReserved != nullptr)
        throw ckeArgumentsBad();
    if (!g_initialized)
        throw ckeCryptokiNotInitialized();
    {
        SlotEvents& events = Events();
        std::lock_guard<std::mutex> guard(events.mutex);
        ++events.generation;
        events.pending.clear();
        g_initialized = false;
    }
    Events().changed.notify_all();

    std::unique_ptr<Globals> globals(g_globals);
    g_globals = nullptr;
    globals->slots->StopListeners();
    {
        CExclusiveLocker hold(g_functionLock);
        globals->slots.reset();
    }
    if (--g_initCount > 0)
        return;
    ForgetGlobals();
}

bool IsInitialized()
{
    return g_initialized;
}

CSlotVector& Slots()
{
    if (!g_initialized || g_globals == nullptr)
        throw ckeCryptokiNotInitialized();
    return *g_globals->slots;
}

void PostSlotEvent(CK_SLOT_ID slot)
{
    SlotEvents& events = Events();
    {
        std::lock_guard<std::mutex> guard(events.mutex);
        for (CK_SLOT_ID pending : events.pending)
            if (pending == slot)
                return;
        events.pending.push_back(slot);
    }
    events.changed.notify_all();
}

CK_SLOT_ID WaitForSlotEvent(bool block)
{
    SlotEvents& events = Events();
    std::unique_lock<std::mutex> guard(events.mutex);
    if (!g_initialized)
        throw ckeCryptokiNotInitialized();
    const unsigned long generation = events.generation;
    if (!block && events.pending.empty())
        throw ckeNoEvent();
    events.changed.wait(guard, [&] { return events.generation != generation || !events.pending.empty(); });
    if (events.generation != generation)
        throw ckeCryptokiNotInitialized();
    const CK_SLOT_ID slot = events.pending.front();
    events.pending.pop_front();
    return slot;
}

}  // namespace Module
