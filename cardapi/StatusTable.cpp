// The status-word table (see StatusTable.h).
#include "cardapi/StatusTable.h"

#include "cardapi/ICardAPI.h"
#include "platform/ckExcept.h"

namespace CardStatus {

namespace {

// Every row's raise pointer is an instance of this template, so the exception type is fixed in the
// table and thrown default-constructed.
template <class E>
[[noreturn]] void As()
{
    throw E();
}

// The last row has mask 0, so every status word matches it; any new row must go above it.
const Row kCommon[] = {
    {0x9000, 0xFFFF, nullptr, "normal completion"},
    {0x6502, 0xFFFF, &As<ckeDeviceMemory>, "card memory exhausted"},
    {0x6A89, 0xFFFF, &As<ckeCardObjectExists>, "file or key object already exists"},
    {0x0000, 0x0000, &As<ckeDeviceError>, "unexpected status word"},
};

// Example: 63C2 fails the exact 6300 row, but 63C2 & FFF0 gives 63C0, so ckePinIncorrect. The
// closing mask-0 row matches everything, so Find never reaches the common rows with these
// overrides.
const Row kVerifyPin[] = {
    {0x9000, 0xFFFF, nullptr, "PIN verified"},
    {0x6983, 0xFFFF, &As<ckePinLocked>, "PIN blocked"},
    {0x6300, 0xFFFF, &As<ckePinIncorrect>, "wrong PIN"},
    {0x63C0, 0xFFF0, &As<ckePinIncorrect>, "wrong PIN, tries left in the low four bits"},
    {0x6A88, 0xFFFF, &As<ckePinInvalid>, "no such PIN"},
    {0x0000, 0x0000, &As<ckeFunctionFailed>, "verification refused"},
};

const Row kDelete[] = {
    {0x6982, 0xFFFF, &As<ckeTokenWriteProtected>, "the card refuses the deletion"},
};

template <size_t N>
Rows Of(const Row (&rows)[N])
{
    return {rows, rows + N};
}

}  // namespace

Rows Common()
{
    return Of(kCommon);
}
Rows VerifyPin()
{
    return Of(kVerifyPin);
}
Rows Delete()
{
    return Of(kDelete);
}

// The override rows are tried in order before the common rows, and the first masked match wins.
const Row& Find(uint16_t sw, const Rows* overrides)
{
    if (overrides)
        for (const Row* r = overrides->begin; r != overrides->end; ++r)
            if ((sw & r->mask) == r->sw)
                return *r;
    for (const Row& r : kCommon)
        if ((sw & r.mask) == r.sw)
            return r;
    return kCommon[2];
}

void Check(int rc, uint16_t sw, const Rows* overrides)
{
    // A failed exchange decides before any status word, even 9000.
    if (rc != 0)
        throw ckeDeviceError();
    const Row& r = Find(sw, overrides);
    if (r.raise)
        r.raise();
}

}  // namespace CardStatus
