// An owning map from element key to handle object, with the id its handles
// carry, guarded by its own lock. Each element gets its handle when it is
// added and is deleted when it is removed or when the collection goes.
//
// Held shared to walk it or to use an element (the reference that the
// super collection hands out), exclusively to add or delete; an exclusive
// hold therefore waits until every user has given its reference back. The
// ...NoLock operations expect the caller to hold it (exclusively for the
// ones that add or delete).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "cryptoki/handles/HandleObject.h"
#include "platform/Lockable.h"
#include "platform/ckExcept.h"

class CHandleCollection : public CLockable {
public:
    // Takes a collection id that no live collection has (1..0xFFF); none
    // left: ckeHostMemory.
    CHandleCollection();
    // Waits for every reference still held on the collection, then deletes
    // the elements. Remove the collection from the super collection first.
    ~CHandleCollection() override;

    CK_ULONG Id() const { return m_id; }

    // Adds the object under the next free element key and gives it its
    // handle, which is also answered. Keys are handed out in a cycle and a
    // key is never given while an element holds it; each time the cycle
    // wraps, the handle's tag moves on. The collection owns the object from
    // the call on: when adding fails, the object is deleted.
    CK_ULONG AddHandleElementNoLock(std::unique_ptr<CHandleObject> object);
    // The element named by handle, or null (another collection's id, an
    // unknown key, or the tag of an element that is gone).
    CHandleObject* GetElementNoLock(CK_ULONG handle) const;
    // Removes and deletes the element of that handle; a handle this
    // collection does not hold: ckeObjectHandleInvalid.
    void RemoveAndDeleteElementNoLock(CK_ULONG handle);
    void DeleteAndClearNoLock();
    void DeleteAndClear();
    // Deletes every element for which pred(CHandleObject*) is true, in key
    // order, and answers how many went. An exception from pred stops the
    // walk; the elements already taken out are deleted before it goes on.
    template <class Pred>
    CK_ULONG DeleteAndClearCondNoLock(Pred pred);

    // Calls f(CHandleObject*) on every element in key order, holding the
    // collection shared for the whole walk; answers f.
    template <class F>
    F ForEach(F f);
    template <class F>
    F ForEach_NoLock(F f);
    // The handle of the first element (in key order) for which
    // pred(CHandleObject*) is true, or 0; taken under a shared hold.
    template <class Pred>
    CK_ULONG FindIf(Pred pred);

    CK_ULONG Size() const;

    // Gives back one reference (a shared hold taken for a user of an
    // element). References go back through here, not through Release, so
    // that the destructor can also wait until the giving back has returned:
    // only then is the lock no longer touched and its memory free to go.
    void ReleaseReference();

private:
    typedef std::map<CK_ULONG, std::unique_ptr<CHandleObject>> Map;

    CK_ULONG m_id;
    CK_ULONG m_nextKey;
    CK_ULONG m_tag;
    Map m_elements;
    std::atomic<int> m_releasing{0};  // ReleaseReference calls under way
};

template <class Pred>
CK_ULONG CHandleCollection::DeleteAndClearCondNoLock(Pred pred)
{
    std::vector<std::unique_ptr<CHandleObject>> doomed;
    try {
        for (Map::iterator it = m_elements.begin(); it != m_elements.end();) {
            if (pred(it->second.get())) {
                doomed.push_back(std::move(it->second));
                it = m_elements.erase(it);
            } else {
                ++it;
            }
        }
    } catch (...) {
        doomed.clear();
        throw;
    }
    const CK_ULONG count = static_cast<CK_ULONG>(doomed.size());
    doomed.clear();
    return count;
}

template <class F>
F CHandleCollection::ForEach(F f)
{
    CSharedLocker hold(*this);
    return ForEach_NoLock(std::move(f));
}

template <class F>
F CHandleCollection::ForEach_NoLock(F f)
{
    for (auto& entry : m_elements)
        f(entry.second.get());
    return f;
}

template <class Pred>
CK_ULONG CHandleCollection::FindIf(Pred pred)
{
    CSharedLocker hold(*this);
    for (auto& entry : m_elements) {
        if (pred(entry.second.get()))
            return entry.second->GetHandle();
    }
    return 0;
}
