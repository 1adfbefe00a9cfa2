// Keeps a forked child from inheriting, locked, an internal mutex that
// another thread of its parent was holding at the moment of the fork (the
// child has no such thread, so nothing would ever unlock it).
//
// An object with internal mutexes carries a CForkSafe member, declared after
// those mutexes (so that it is made after them and unregistered before they
// go). Around every fork() the hooks of every live registered object run:
// prepare takes the object's mutexes, parent gives them back in the parent,
// child makes them fresh in the child and forgets the parent's other threads.
#pragma once

class CForkSafe {
public:
    struct Hooks {
        void (*prepare)(void* object);
        void (*parent)(void* object);
        void (*child)(void* object);
    };

    // hooks must outlive the object (a static table).
    CForkSafe(void* object, const Hooks& hooks);
    ~CForkSafe();
    CForkSafe(const CForkSafe&) = delete;
    CForkSafe& operator=(const CForkSafe&) = delete;

private:
    friend struct CForkSafeRegistry;
    void* m_object;
    const Hooks* m_hooks;
    CForkSafe* m_prev = nullptr;
    CForkSafe* m_next = nullptr;
};
