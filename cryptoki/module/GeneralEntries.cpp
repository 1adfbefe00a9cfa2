// The module, slot and token functions of Cryptoki.
#include <cstring>

#include "cryptoki/CallFrame.h"
#include "cryptoki/Module.h"
#include "cryptoki/Resolve.h"
#include "cryptoki/SlotVector.h"
#include "platform/Export.h"
#include "platform/ckExcept.h"

using Frame::Hold;
using Frame::Run;

namespace {

// The text is space-padded, is cut at size, and gets no terminating null, as Cryptoki info strings
// expect.
void PadCopy(CK_UTF8CHAR* out, size_t size, const char* text)
{
    std::memset(out, ' ', size);
    std::memcpy(out, text, std::min(size, std::strlen(text)));
}

// Every null out-pointer is turned into ckeArgumentsBad.
template <class T>
void Require(T* pointer)
{
    if (pointer == nullptr)
        throw ckeArgumentsBad();
}

}  // namespace

QOR_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    // Initialize and finalize are the only calls that run under the lifecycle hold.
    return Run({"C_Initialize"}, Hold::Lifecycle, [&] { Module::Initialize(pInitArgs); });
}

QOR_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    return Run({"C_Finalize"}, Hold::Lifecycle, [&] { Module::Finalize(pReserved); });
}

QOR_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    return Run({"C_GetInfo"}, Hold::Shared, [&] {
        Require(pInfo);
        // The structure is zeroed first, so every field not set below, such as flags, is 0.
        std::memset(pInfo, 0, sizeof *pInfo);
        pInfo->cryptokiVersion = {2, 20};
        PadCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Veltra");
        PadCopy(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "CNS card PKCS#11 module");
        pInfo->libraryVersion = {1, 0};
    });
}

QOR_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    // Unlike the other slot queries, listing the slots runs under an exclusive hold.
    return Run({"C_GetSlotList"}, Hold::Exclusive,
               [&] { Module::Slots().GetSlotList(tokenPresent != CK_FALSE, pSlotList, pulCount); });
}

QOR_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return Run({"C_GetSlotInfo", "slotID", slotID}, Hold::Shared, [&] {
        // The slot is resolved before pInfo is checked, so a bad id is reported even when pInfo is
        // null.
        CSlot& slot = Resolve::Slot(slotID);
        Require(pInfo);
        slot.GetInfo(*pInfo);
    });
}

QOR_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    // Holds no call lock while it waits, so that C_Finalize can end it.
    return Run({"C_WaitForSlotEvent"}, Hold::Unlocked, [&] {
        Require(pSlot);
        // A non-null reserved pointer is refused; blocking is chosen by whether CKF_DONT_BLOCK is
        // clear.
        if (pReserved != nullptr)
            throw ckeArgumentsBad();
        *pSlot = Module::WaitForSlotEvent((flags & CKF_DONT_BLOCK) == 0);
    });
}
