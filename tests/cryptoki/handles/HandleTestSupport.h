// Elements and helpers shared by the handle tests.
#pragma once

#include <atomic>
#include <chrono>
#include <future>

#include "cryptoki/handles/HandleCollection.h"
#include "cryptoki/handles/SuperCollection.h"
#include "tests/support/CodeOf.h"

namespace handletest {

// An element that counts its own destruction.
class Counted : public CHandleObject {
public:
    explicit Counted(std::atomic<int>* deleted = nullptr, int tag = 0) : m_deleted(deleted), m_tag(tag) {}
    ~Counted() override
    {
        if (m_deleted)
            ++*m_deleted;
    }
    int Tag() const { return m_tag; }

private:
    std::atomic<int>* m_deleted;
    int m_tag;
};

class Other : public CHandleObject {};

using TestSupport::CodeOf;

inline CK_ULONG Add(CHandleCollection& c, CHandleObject* o)
{
    CExclusiveLocker hold(c);
    return c.AddHandleElementNoLock(std::unique_ptr<CHandleObject>(o));
}

// The registry for one test.
struct RegistryScope {
    RegistryScope() { CSuperCollection::ms_pCollections = new CSuperCollection(); }
    ~RegistryScope() { delete CSuperCollection::ms_pCollections, CSuperCollection::ms_pCollections = nullptr; }
};

constexpr std::chrono::seconds kDeadline{10};

}  // namespace handletest
