// The slot list: one slot per card reader that PC/SC lists when the module
// is initialised, with ids 0, 1, ... in the order of the list.
#pragma once

#include <memory>
#include <vector>

#include "cryptoki/Slot.h"
#include "platform/cryptoki.h"

class CSlotVector {
public:
    // Makes the slots and starts their listeners. No PC/SC service or no
    // reader: no slots.
    static std::unique_ptr<CSlotVector> Build();
    ~CSlotVector();

    // Ends every listener (each wait is woken, not waited out).
    void StopListeners();

    CK_ULONG Count() const { return static_cast<CK_ULONG>(m_slots.size()); }
    // Unknown id: ckeSlotIdInvalid.
    CSlot& Slot(CK_SLOT_ID id) const;

    // C_GetSlotList: the ids of every slot, or of those with a card when
    // tokenPresent; a null list asks for the count; a list too short gets
    // the count and ckeBufferTooSmall.
    void GetSlotList(bool tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) const;

private:
    CSlotVector() = default;
    std::vector<std::unique_ptr<CSlot>> m_slots;
};
