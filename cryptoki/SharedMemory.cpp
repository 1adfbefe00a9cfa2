/*
 * Gives each process its view of a per-reader shared segment and serialises access to it through
 * the object's own named lock. The constructor creates or attaches the segment under that lock and
 * zeroes it only when it is new. The destructor detaches it and removes it once no process is
 * attached. The event-counter step takes the lock itself; the other accessors read or write one
 * field and leave locking to the caller.
 */
#include "cryptoki/SharedMemory.h"

#include <cstring>

#include "platform/OSServices.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"

// GetStartTime reinterprets the int64_t field as a time_t, which is only sound while the two have
// the same size.
static_assert(sizeof(time_t) == sizeof(int64_t), "the start time is kept as a 64-bit time_t");

CSharedMemory::CSharedMemory(const std::string& readerName)
{
    // The lock has to exist before CLocker can hold it, so Init runs first.
    Init(LockName(readerName).c_str(), kWaitForever);
    // Under the lock, so that no other process removes the segment between
    // our creating and attaching it.
    CLocker hold(*this);
    bool created = false;
    m_id = OSServices::SharedMemoryCreate(SegmentName(readerName).c_str(), sizeof(ReaderSegment), created);
    m_segment = static_cast<ReaderSegment*>(OSServices::SharedMemoryAddress(m_id));
    // An existing segment keeps the counter and tickets that other processes have already stored.
    if (created)
        std::memset(m_segment, 0, sizeof(ReaderSegment));
}

CSharedMemory::~CSharedMemory()
{
    try {
        CLocker hold(*this);
        OSServices::SharedMemoryAddressRelease(m_segment);
        // Attaching happens under this same lock, so the count cannot rise between this check and
        // the removal.
        if (OSServices::SharedMemoryGetNumAttached(m_id) == 0)
            OSServices::SharedMemoryRelease(m_id);
    } catch (...) {
        // Nothing sensible is left to do for a segment that cannot be
        // detached or removed.
    }
}

std::uint32_t CSharedMemory::GetPCSCInfo() const
{
    return m_segment->pcscInfo;
}

unsigned long CSharedMemory::AdvanceEventCounter()
{
    CLocker hold(*this);
    const uint32_t info = m_segment->pcscInfo;
    // Only the low 24 bits wrap. For example, info 0x05FFFFFF gives counter 0 and stored
    // 0x05000000.
    const uint32_t counter = (info + 1) & kEventCounterMask;
    m_segment->pcscInfo = (info & ~kEventCounterMask) | counter;
    return counter;
}

std::uint8_t CSharedMemory::GetInitTokenVersion() const
{
    return m_segment->initTokenVersion;
}

void CSharedMemory::SetInitTokenVersion(std::uint8_t version)
{
    m_segment->initTokenVersion = version;
}

std::uint8_t CSharedMemory::GetUserPinTicketLen() const
{
    return m_segment->userPinTicketLen;
}

void CSharedMemory::SetUserPinTicketLen(std::uint8_t length)
{
    // The length is checked before anything is written, so a refused length leaves the segment
    // unchanged.
    if (length > ReaderSegment::kTicketSize)
        throw ckeArgumentsBad();
    m_segment->userPinTicketLen = length;
    if (length == 0)
        WipeBytes(m_segment->userPinTicket, sizeof m_segment->userPinTicket);
}

const unsigned char* CSharedMemory::GetUserPinTicket() const
{
    return m_segment->userPinTicket;
}

void CSharedMemory::SetUserPinTicket(const unsigned char* ticket)
{
    if (ticket == nullptr)
        throw ckeArgumentsBad();
    // All 24 bytes are always copied, whatever the stored length, so the caller must pass a padded
    // 24-byte buffer.
    std::memcpy(m_segment->userPinTicket, ticket, ReaderSegment::kTicketSize);
}

std::uint8_t CSharedMemory::GetBioTicketLen() const
{
    return m_segment->bioTicketLen;
}

void CSharedMemory::SetBioTicketLen(std::uint8_t length)
{
    if (length > ReaderSegment::kTicketSize)
        throw ckeArgumentsBad();
    m_segment->bioTicketLen = length;
    if (length == 0)
        WipeBytes(m_segment->bioTicket, sizeof m_segment->bioTicket);
}

const unsigned char* CSharedMemory::GetBioTicket() const
{
    return m_segment->bioTicket;
}

void CSharedMemory::SetBioTicket(const unsigned char* ticket)
{
    if (ticket == nullptr)
        throw ckeArgumentsBad();
    std::memcpy(m_segment->bioTicket, ticket, ReaderSegment::kTicketSize);
}

void CSharedMemory::SetStartTime()
{
    time_t now = 0;
    OSServices::GetTheCurrentTime(&now);
    m_segment->startTime = static_cast<int64_t>(now);
}

const time_t* CSharedMemory::GetStartTime() const
{
    return reinterpret_cast<const time_t*>(&m_segment->startTime);
}
