// The process-wide registry of handle collections, and the one place where a
// Cryptoki handle is turned into the element it names.
//
// A resolved element comes with a reference: a shared hold on its
// collection, so the element cannot be deleted (deleting takes the
// collection exclusively) until the reference is given back. References
// are per thread: give one back on the thread that took it.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "cryptoki/handles/HandleCollection.h"

class CSuperCollection {
public:
    // The registry, built by C_Initialize and deleted by C_Finalize; while it
    // is absent no handle resolves.
    static CSuperCollection* ms_pCollections;

    CSuperCollection();
    ~CSuperCollection();
    CSuperCollection(const CSuperCollection&) = delete;
    CSuperCollection& operator=(const CSuperCollection&) = delete;

    // Registers a collection so that its handles resolve; no registry or an
    // id registered already: ckeGeneralError.
    static void AddHandleCollection(CHandleCollection& collection);
    // Takes the collection out of the registry; waits for resolutions of its
    // handles that are under way (they then fail). The caller must not hold
    // the collection. An unregistered collection is ignored.
    static void RemoveHandleCollection(CHandleCollection& collection);

    // The element named by handle, with a reference taken; an unknown
    // collection, key or tag: ckeObjectHandleInvalid.
    static CHandleObject* GetObjectByHandleWithRef(CK_ULONG handle);
    // The same for a caller that already holds the collection: no
    // reference is taken, so none is given back.
    static CHandleObject* GetObjectByHandleWithRefNoLocks(CK_ULONG handle);
    // Gives back the reference of GetObjectByHandleWithRef; null or an
    // element in no collection: ckeObjectHandleInvalid.
    static void ReleaseObject(CHandleObject* object);
    // GetObjectByHandleWithRef for an element that must be a T: anything
    // else (or nothing) gives the reference back and throws Invalid, so a
    // session handle never passes for an object, nor the other way round.
    template <class T, class Invalid>
    static T* GetTypedObjectWithRef(CK_ULONG handle);

private:
    struct Entry {
        CHandleCollection* collection;
        unsigned pins;   // resolutions between finding the entry and holding the collection
        bool removing;   // no new resolution may start
    };

    CHandleObject* Resolve(CK_ULONG handle);
    CHandleObject* ResolveNoLocks(CK_ULONG handle);
    void Add(CHandleCollection& collection);
    void Remove(CHandleCollection& collection);
    void Unpin(Entry& entry);

    std::mutex m_mutex;
    std::condition_variable m_unpinned;
    std::map<CK_ULONG, Entry> m_entries;  // by collection id
};

template <class T, class Invalid>
T* CSuperCollection::GetTypedObjectWithRef(CK_ULONG handle)
{
    CHandleObject* element = nullptr;
    try {
        element = GetObjectByHandleWithRef(handle);
    } catch (const ckeObjectHandleInvalid&) {
        throw Invalid();
    }
    T* typed = dynamic_cast<T*>(element);
    if (typed == nullptr) {
        ReleaseObject(element);
        throw Invalid();
    }
    return typed;
}

// A typed reference held for a scope and given back when it ends.
template <class T, class Invalid>
class CHandleRef {
public:
    explicit CHandleRef(CK_ULONG handle)
        : m_object(CSuperCollection::GetTypedObjectWithRef<T, Invalid>(handle))
    {
    }
    ~CHandleRef()
    {
        try {
            CSuperCollection::ReleaseObject(m_object);
        } catch (...) {
        }
    }
    CHandleRef(const CHandleRef&) = delete;
    CHandleRef& operator=(const CHandleRef&) = delete;

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }

private:
    T* m_object;
};
