// The per-reader segment: 72 bytes of System V shared memory that every
// process using the same reader attaches, named "CNSToken" + "SMV7" + the
// reader name, under the named lock "CNSToken" + the reader name (the object
// itself is that lock). It carries the card-event counter that keeps the
// processes' tokens in step, the init-token version, and the user's
// encrypted tickets with the time they were stored.
//
// This is the only file that makes System V calls for the segment. The
// segment is removed when the last process detaches.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "token/api/ISharedMemory.h"

// The segment as every process sees it. Fixed layout: the field offsets are
// shared between processes.
struct ReaderSegment {
    static constexpr unsigned kTicketSize = 24;
    uint32_t pcscInfo;             // low 24 bits: card-event counter
    uint8_t initTokenVersion;
    uint8_t userPinTicketLen;
    uint8_t bioTicketLen;
    uint8_t reserved0;
    int64_t startTime;             // when the tickets were stored (time_t)
    uint8_t userPinTicket[kTicketSize];
    uint8_t bioTicket[kTicketSize];
    uint8_t reserved1[8];
};
static_assert(sizeof(ReaderSegment) == 72, "the per-reader segment is 72 bytes in every process");

class CSharedMemory : public ISharedMemory {
public:
    static constexpr uint32_t kEventCounterMask = 0xFFFFFF;

    // Attaches (creating when needed) the segment of the reader; a segment
    // that nobody else has attached starts zeroed. Failures: ckeGeneralError.
    explicit CSharedMemory(const std::string& readerName);
    // Detaches; the last process to detach removes the segment.
    ~CSharedMemory() override;
    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;

    static std::string SegmentName(const std::string& readerName) { return "CNSTokenSMV7" + readerName; }
    static std::string LockName(const std::string& readerName) { return "CNSToken" + readerName; }

    void LockSM() override { Lock(); }
    void UnlockSM() override { Free(); }

    // The field accessors expect the caller to hold the segment lock where
    // it reads and writes more than one field as a whole.
    std::uint32_t GetPCSCInfo() const override;
    // Advances the 24-bit card-event counter (wrapping, upper bits kept)
    // under the segment lock and answers the new counter.
    unsigned long AdvanceEventCounter();

    std::uint8_t GetInitTokenVersion() const override;
    void SetInitTokenVersion(std::uint8_t version) override;

    // Tickets: a ticket is 24 bytes (shorter ones padded by the caller); a
    // length above 24 is refused with ckeArgumentsBad, since readers of the
    // segment trust it. A length of 0 wipes the ticket.
    std::uint8_t GetUserPinTicketLen() const override;
    void SetUserPinTicketLen(std::uint8_t length) override;
    const unsigned char* GetUserPinTicket() const override;
    void SetUserPinTicket(const unsigned char* ticket) override;
    std::uint8_t GetBioTicketLen() const override;
    void SetBioTicketLen(std::uint8_t length) override;
    const unsigned char* GetBioTicket() const override;
    void SetBioTicket(const unsigned char* ticket) override;
    // Records now as the time the tickets were stored.
    void SetStartTime() override;
    const time_t* GetStartTime() const override;

    int SegmentId() const { return m_id; }

private:
    ReaderSegment* m_segment = nullptr;
    int m_id = -1;
};
