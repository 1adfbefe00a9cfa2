// The per-reader segment shared by every process that uses one reader, as
// the token and the object layer see it: the kept login tickets, the
// init-token version and the card-event counter, under the segment's own
// cross-process lock (the CLockable base).
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/Lockable.h"

class ISharedMemory : public CLockable {
public:
    ~ISharedMemory() override {}

    // Take and give back the segment lock.
    virtual void LockSM() = 0;
    virtual void UnlockSM() = 0;

    virtual void SetUserPinTicketLen(std::uint8_t length) = 0;
    virtual void SetUserPinTicket(const unsigned char* ticket) = 0;
    virtual std::uint8_t GetUserPinTicketLen() const = 0;
    virtual const unsigned char* GetUserPinTicket() const = 0;
    virtual void SetBioTicketLen(std::uint8_t length) = 0;
    virtual void SetBioTicket(const unsigned char* ticket) = 0;
    virtual std::uint8_t GetBioTicketLen() const = 0;
    virtual const unsigned char* GetBioTicket() const = 0;
    // Records now as the time the tickets were stored.
    virtual void SetStartTime() = 0;
    // Where that time is kept in the segment.
    virtual const time_t* GetStartTime() const = 0;
    virtual std::uint8_t GetInitTokenVersion() const = 0;
    virtual void SetInitTokenVersion(std::uint8_t version) = 0;
    // Low 24 bits: the reader's card-event counter.
    virtual std::uint32_t GetPCSCInfo() const = 0;
};
