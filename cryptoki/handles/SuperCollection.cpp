// Handle resolution through the registry of collections.
#include "cryptoki/handles/SuperCollection.h"

CSuperCollection* CSuperCollection::ms_pCollections = nullptr;

CSuperCollection::CSuperCollection() = default;

CSuperCollection::~CSuperCollection() = default;

void CSuperCollection::AddHandleCollection(CHandleCollection& collection)
{
    if (ms_pCollections == nullptr)
        throw ckeGeneralError();
    ms_pCollections->Add(collection);
}

void CSuperCollection::RemoveHandleCollection(CHandleCollection& collection)
{
    if (ms_pCollections != nullptr)
        ms_pCollections->Remove(collection);
}

CHandleObject* CSuperCollection::GetObjectByHandleWithRef(CK_ULONG handle)
{
    if (ms_pCollections == nullptr)
        throw ckeObjectHandleInvalid();
    return ms_pCollections->Resolve(handle);
}

CHandleObject* CSuperCollection::GetObjectByHandleWithRefNoLocks(CK_ULONG handle)
{
    if (ms_pCollections == nullptr)
        throw ckeObjectHandleInvalid();
    return ms_pCollections->ResolveNoLocks(handle);
}

void CSuperCollection::ReleaseObject(CHandleObject* object)
{
    // The element knows its collection, which lives as long as a reference
    // on it is held: no registry look-up, so a release works even while the
    // collection is being taken out of the registry.
    if (object == nullptr || object->Collection() == nullptr)
        throw ckeObjectHandleInvalid();
    object->Collection()->ReleaseReference();
}

void CSuperCollection::Add(CHandleCollection& collection)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_entries.emplace(collection.Id(), Entry{&collection, 0, false}).second)
        throw ckeGeneralError();
}

void CSuperCollection::Remove(CHandleCollection& collection)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    auto it = m_entries.find(collection.Id());
    if (it == m_entries.end() || it->second.collection != &collection)
        return;
    it->second.removing = true;
    m_unpinned.wait(guard, [&] { return it->second.pins == 0; });
    m_entries.erase(it);
}

void CSuperCollection::Unpin(Entry& entry)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (--entry.pins == 0)
        m_unpinned.notify_all();
}

CHandleObject* CSuperCollection::Resolve(CK_ULONG handle)
{
    Entry* entry = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_entries.find(CHandleObject::CollectionId(handle));
        if (it == m_entries.end() || it->second.removing)
            throw ckeObjectHandleInvalid();
        entry = &it->second;
        ++entry->pins;  // keeps the entry, and so the collection, alive
    }
    CHandleCollection* collection = entry->collection;
    // Waiting here for a destroyer that holds the collection exclusively;
    // the registry's own mutex is not held meanwhile.
    try {
        collection->GetShared();
    } catch (...) {
        Unpin(*entry);
        throw;
    }
    bool removing;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        removing = entry->removing;
    }
    CHandleObject* element = removing ? nullptr : collection->GetElementNoLock(handle);
    if (element == nullptr)
        collection->ReleaseReference();
    Unpin(*entry);
    if (element == nullptr)
        throw ckeObjectHandleInvalid();
    return element;
}

CHandleObject* CSuperCollection::ResolveNoLocks(CK_ULONG handle)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_entries.find(CHandleObject::CollectionId(handle));
    if (it == m_entries.end() || it->second.removing)
        throw ckeObjectHandleInvalid();
    CHandleObject* element = it->second.collection->GetElementNoLock(handle);
    if (element == nullptr)
        throw ckeObjectHandleInvalid();
    return element;
}
