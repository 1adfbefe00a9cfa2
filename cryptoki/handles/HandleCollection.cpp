// The owning handle map: key and tag allocation, the process-wide pool of
// collection ids, removal and bulk deletion.
#include "cryptoki/handles/HandleCollection.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

// Collection ids of live collections, one bit each. Lock-free so that a
// child forked while another thread was taking an id never waits on it.
constexpr CK_ULONG kIdCount = CHandleObject::kCollectionIdMask + 1;
std::atomic<std::uint64_t> g_idsInUse[kIdCount / 64];
std::atomic<CK_ULONG> g_idCursor{1};

CK_ULONG TakeCollectionId()
{
    const CK_ULONG start = g_idCursor.fetch_add(1);
    for (CK_ULONG i = 0; i < kIdCount; ++i) {
        const CK_ULONG id = (start + i) % kIdCount;
        if (id == 0)
            continue;  // 0 never names a collection
        std::atomic<std::uint64_t>& word = g_idsInUse[id / 64];
        const std::uint64_t bit = std::uint64_t(1) << (id % 64);
        if ((word.fetch_or(bit) & bit) == 0)
            return id;
    }
    throw ckeHostMemory();
}

void GiveBackCollectionId(CK_ULONG id)
{
    g_idsInUse[id / 64].fetch_and(~(std::uint64_t(1) << (id % 64)));
}

}  // namespace

CHandleCollection::CHandleCollection() : m_id(TakeCollectionId()), m_nextKey(1), m_tag(1)
{
    try {
        Init(nullptr, kWaitForever);
    } catch (...) {
        GiveBackCollectionId(m_id);
        throw;
    }
}

CHandleCollection::~CHandleCollection()
{
    // Users hold the collection shared while they use an element: wait for
    // them before the elements go. A lock that cannot be taken at all (it
    // never fails for a process-local lock without time limit) must not
    // keep the elements from being freed.
    bool held = true;
    try {
        GetExclusive();
    } catch (...) {
        held = false;
    }
    // The last user may still be inside the lock's Release after it let us
    // in; wait until it is out.
    while (m_releasing.load() != 0)
        std::this_thread::yield();
    DeleteAndClearNoLock();
    if (held)
        Release();
    GiveBackCollectionId(m_id);
}

CK_ULONG CHandleCollection::AddHandleElementNoLock(std::unique_ptr<CHandleObject> object)
{
    if (!object)
        throw ckeArgumentsBad();
    for (CK_ULONG tries = 0; tries < CHandleObject::kKeyMask; ++tries) {
        const CK_ULONG key = m_nextKey;
        const CK_ULONG tag = m_tag;
        if (m_nextKey == CHandleObject::kKeyMask) {
            m_nextKey = 1;
            m_tag = (m_tag % CHandleObject::kTagMask) + 1;  // 1..15, never 0
        } else {
            ++m_nextKey;
        }
        if (m_elements.count(key) != 0)
            continue;
        CHandleObject* raw = object.get();
        m_elements.emplace(key, std::move(object));
        raw->m_handle = CHandleObject::MakeHandle(tag, m_id, key);
        raw->m_collection = this;
        return raw->m_handle;
    }
    throw ckeHostMemory();
}

CHandleObject* CHandleCollection::GetElementNoLock(CK_ULONG handle) const
{
    if (CHandleObject::CollectionId(handle) != m_id)
        return nullptr;
    Map::const_iterator it = m_elements.find(CHandleObject::ElementKey(handle));
    if (it == m_elements.end() || it->second->GetHandle() != handle)
        return nullptr;
    return it->second.get();
}

void CHandleCollection::RemoveAndDeleteElementNoLock(CK_ULONG handle)
{
    if (GetElementNoLock(handle) == nullptr)
        throw ckeObjectHandleInvalid();
    Map::iterator it = m_elements.find(CHandleObject::ElementKey(handle));
    std::unique_ptr<CHandleObject> doomed = std::move(it->second);
    m_elements.erase(it);
    doomed.reset();
}

void CHandleCollection::DeleteAndClearNoLock()
{
    // Taken out first, so that no element is reachable while it is deleted.
    Map doomed;
    doomed.swap(m_elements);
}

void CHandleCollection::DeleteAndClear()
{
    CExclusiveLocker hold(*this);
    DeleteAndClearNoLock();
}

void CHandleCollection::ReleaseReference()
{
    m_releasing.fetch_add(1);
    Release();
    m_releasing.fetch_sub(1);  // the last touch of this collection
}

CK_ULONG CHandleCollection::Size() const
{
    return static_cast<CK_ULONG>(m_elements.size());
}
