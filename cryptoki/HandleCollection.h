// A lockable map of handle objects with its collection id. The collection
// owns its elements: it gives each its handle when it is added and deletes
// it when it is removed or when the collection goes.
//
// Held shared to walk it and exclusively to add or delete; the ...NoLock
// operations expect the caller to hold it.
#pragma once

#include "cryptoki/HandleObject.h"
#include "cryptoki/ObjectCollection.h"
#include "platform/Lockable.h"

class CHandleCollection : public CLockable {
public:
    // collectionId: the 12-bit id carried in bits 16-27 of every handle.
    explicit CHandleCollection(CK_ULONG collectionId);
    ~CHandleCollection() override;

    CK_ULONG Id() const { return m_id; }

    // Adds the object under the next free element key and gives it its
    // handle, which is also answered. On failure the caller keeps the object.
    CK_ULONG AddHandleElementNoLock(CHandleObject* object);
    // Removes and deletes the object of that handle; a handle of another
    // collection or an unknown key: ckeObjectHandleInvalid.
    void RemoveAndDeleteElementNoLock(CK_ULONG handle);
    void DeleteAndClearNoLock();
    void DeleteAndClear();
    CK_ULONG Size() const { return m_elements.Size(); }

private:
    CK_ULONG m_id;
    CObjectCollection<CHandleObject, CK_ULONG> m_elements;
};
