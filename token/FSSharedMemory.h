// The token shared area: one System V segment per reader that every process
// using the reader maps, laid out as storage::CFSTokenSharedMemory (the
// directory blocks of the admin files, the counter and PIN-freshness
// mirrors, the token-database images and the token-information cache).
//
// The area's own lock is a named cross-process lock (tag + reader name). It
// serialises creation and removal of the segment, and the writers of the
// counter and PIN-freshness mirrors take it too, so that a reader in another
// process never sees a value half written or a held flag set before its
// value.
#pragma once

#include <string>

#include "platform/Lockable.h"
#include "token/storage/SharedLayout.h"

using CFSTokenSharedMemory = storage::CFSTokenSharedMemory;
using CSharedMemoryForDF = storage::CSharedMemoryForDF;
using CAdminSharedMemory = storage::CAdminSharedMemory;

class CFSSharedMemory : public CLockable {
public:
    // Creates or attaches the segment named tag + readerName; the first
    // process (or one that finds nobody attached) zeroes it and writes the
    // layout version. A failure leaves nothing attached.
    CFSSharedMemory(const std::string& readerName, const std::string& tag);
    // Detaches; the last process to leave removes the segment.
    ~CFSSharedMemory() override;
    CFSSharedMemory(const CFSSharedMemory&) = delete;
    CFSSharedMemory& operator=(const CFSSharedMemory&) = delete;

    // (The historic spelling is kept: callers in the card-specific token use it.)
    CFSTokenSharedMemory* GetTokenSharedMemeory() const { return m_area; }
    CFSTokenSharedMemory* Area() const { return m_area; }
    int SegmentId() const { return m_id; }

private:
    void Detach() noexcept;

    int m_id = -1;  // System V ids start at 0
    void* m_address = nullptr;
    CFSTokenSharedMemory* m_area = nullptr;
};
