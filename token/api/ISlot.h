// A slot (one per reader) as its token sees it: its id, whether a card is
// in, the reader name, the per-reader segment, and the two values the token
// writes back when it is built or invalidated.
#pragma once

#include <cstdint>

#include "platform/cryptoki.h"

class ISharedMemory;

class ISlot {
public:
    static constexpr unsigned kReaderNameSize = 64;

    virtual ~ISlot() {}

    virtual CK_SLOT_ID Id() const = 0;
    virtual bool TokenPresent() const = 0;
    // The token found the card gone in the middle of its work: the slot
    // counts it absent from now on, before its card events say so.
    virtual void CardWentAway() {}
    // The reader name, NUL-terminated within kReaderNameSize bytes.
    virtual const char* ReaderName() const = 0;
    virtual ISharedMemory& SharedMemory() = 0;
    // The card-event counter seen when the slot's token was built.
    virtual unsigned long Version() const = 0;
    virtual void SetVersion(unsigned long version) = 0;
    // The slot's own copy of the segment's init-token version.
    virtual std::uint8_t InitTokenVersion() const = 0;
    virtual void SetInitTokenVersion(std::uint8_t version) = 0;
};
