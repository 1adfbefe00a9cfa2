// The list of live fork-safe objects and the fork handlers that walk it.
#include "platform/ForkSafe.h"

#include <pthread.h>

#include <mutex>
#include <new>

struct CForkSafeRegistry {
    std::mutex mutex;
    CForkSafe* head = nullptr;

    static CForkSafeRegistry& Get()
    {
        // Never destroyed, so that objects with static storage may go in any
        // order; and not on the heap, so that it is never counted as a leak.
        alignas(CForkSafeRegistry) static unsigned char storage[sizeof(CForkSafeRegistry)];
        static CForkSafeRegistry* registry = [] {
            auto* r = new (storage) CForkSafeRegistry();
            pthread_atfork(&Prepare, &Parent, &Child);
            return r;
        }();
        return *registry;
    }

    // Before fork(): the list first, then every object's own mutexes, so that
    // no other thread is inside an object's bookkeeping when the fork happens.
    static void Prepare()
    {
        CForkSafeRegistry& r = Get();
        r.mutex.lock();
        for (CForkSafe* e = r.head; e != nullptr; e = e->m_next)
            e->m_hooks->prepare(e->m_object);
    }

    static void Parent()
    {
        CForkSafeRegistry& r = Get();
        for (CForkSafe* e = r.head; e != nullptr; e = e->m_next)
            e->m_hooks->parent(e->m_object);
        r.mutex.unlock();
    }

    static void Child()
    {
        CForkSafeRegistry& r = Get();
        for (CForkSafe* e = r.head; e != nullptr; e = e->m_next)
            e->m_hooks->child(e->m_object);
        // Taken in Prepare by the thread that is now the child's only one: a
        // fresh mutex is simpler than reasoning about ownership after a fork.
        new (&r.mutex) std::mutex();
    }
};

CForkSafe::CForkSafe(void* object, const Hooks& hooks) : m_object(object), m_hooks(&hooks)
{
    CForkSafeRegistry& r = CForkSafeRegistry::Get();
    std::lock_guard<std::mutex> guard(r.mutex);
    m_next = r.head;
    if (r.head != nullptr)
        r.head->m_prev = this;
    r.head = this;
}

CForkSafe::~CForkSafe()
{
    CForkSafeRegistry& r = CForkSafeRegistry::Get();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (m_prev != nullptr)
        m_prev->m_next = m_next;
    else
        r.head = m_next;
    if (m_next != nullptr)
        m_next->m_prev = m_prev;
}
