/*
 * Maps element keys to owned handle objects and builds each handle from the collection id and the
 * key; the NoLock operations expect the caller's lock, while DeleteAndClear takes it exclusively
 * itself.
 */
#include "cryptoki/HandleCollection.h"

#include "platform/ckExcept.h"

CHandleCollection::CHandleCollection(CK_ULONG collectionId)
    : m_id(collectionId & CHandleObject::kCollectionIdMask)
{
    Init(nullptr, kWaitForever);
}

CHandleCollection::~CHandleCollection()
{
    DeleteAndClearNoLock();
}

CK_ULONG CHandleCollection::AddHandleElementNoLock(CHandleObject* object)
{
    if (object == nullptr)
        throw ckeArgumentsBad();
    const CK_ULONG key = m_elements.AddElement(object, CHandleObject::kKeyMask);
    // For collection id 3 and key 5 the handle is 0x30005.
    const CK_ULONG handle = CHandleObject::MakeHandle(m_id, key);
    object->SetHandle(handle);
    return handle;
}

void CHandleCollection::RemoveAndDeleteElementNoLock(CK_ULONG handle)
{
    // A handle of another collection fails before any key is looked up.
    if (CHandleObject::CollectionId(handle) != m_id)
        throw ckeObjectHandleInvalid();
    CHandleObject* object = m_elements.RemoveElement(CHandleObject::ElementKey(handle));
    if (object == nullptr)
        throw ckeObjectHandleInvalid();
    delete object;
}

void CHandleCollection::DeleteAndClearNoLock()
{
    for (auto& entry : m_elements)
        delete entry.second;
    m_elements.Clear();
}

void CHandleCollection::DeleteAndClear()
{
    CExclusiveLocker hold(*this);
    DeleteAndClearNoLock();
}
