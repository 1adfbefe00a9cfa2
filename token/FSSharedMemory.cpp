// The token shared area: creation, attachment and removal of the segment
// under its named lock.
#include "token/FSSharedMemory.h"

#include "platform/OSServices.h"
#include "platform/ckExcept.h"

// The lock is named tag + readerName before it is held. Creating the segment and checking the
// created flag both happen under the lock, so only the creating process runs InitNew.
CFSSharedMemory::CFSSharedMemory(const std::string& readerName, const std::string& tag)
{
    const std::string name = tag + readerName;
    Init(name.c_str(), ~0U);
    CLocker hold(*this);
    bool created = false;
    m_id = OSServices::SharedMemoryCreate(name.c_str(), storage::kSharedAreaSize, created);
    m_address = OSServices::SharedMemoryAddress(m_id);
    m_area = static_cast<CFSTokenSharedMemory*>(m_address);
    if (created)
        m_area->InitNew();
}

// If taking the lock throws, Detach still runs without it, so the destructor never leaves the
// segment mapped.
CFSSharedMemory::~CFSSharedMemory()
{
    try {
        CLocker hold(*this);
        Detach();
    } catch (...) {
        Detach();
    }
}

// The pointers are cleared before release, so nothing dangles if a release throws. The segment is
// removed only when no process is attached, and m_id becomes -1 on every path.
void CFSSharedMemory::Detach() noexcept
{
    try {
        if (m_address != nullptr) {
            void* address = m_address;
            m_address = nullptr;
            m_area = nullptr;
            OSServices::SharedMemoryAddressRelease(address);
        }
        if (m_id >= 0 && OSServices::SharedMemoryGetNumAttached(m_id) == 0)
            OSServices::SharedMemoryRelease(m_id);
        m_id = -1;
    } catch (...) {
        m_id = -1;
    }
}
