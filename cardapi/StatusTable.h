// The one mapping from what a card-command function reports (its return
// code and the card's status word) to the exception a card operation
// throws. Rows are {status word, mask, exception, text}; the first row whose
// masked status word matches decides, so special cases come first. A row
// without an exception is success. Operations whose failures mean something
// else (PIN verification, deletion) pass their own rows, looked at before the
// common ones.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace CardStatus {

using Raise = void (*)();

struct Row {
    uint16_t sw;
    uint16_t mask;
    Raise raise;  // null: success
    const char* text;
};

struct Rows {
    const Row* begin;
    const Row* end;
};

// 9000 success, 6502 ckeDeviceMemory, 6A89 ckeCardObjectExists (a ckeDeviceError),
// anything else ckeDeviceError.
Rows Common();
// VERIFY: 6983 ckePinLocked, 6300 and 63C0-63CF ckePinIncorrect, 6A88
// ckePinInvalid, anything else but 9000 ckeFunctionFailed.
Rows VerifyPin();
// DELETE: a card that refuses the deletion (6982) is write-protected
// (ckeTokenWriteProtected, 0xE2); the rest as Common.
Rows Delete();

// The row that decides a status word: the overrides first, then Common.
const Row& Find(uint16_t sw, const Rows* overrides = nullptr);

// Throws as the table says. When the exchange itself failed (rc not 0),
// the status word means nothing: ckeDeviceError.
void Check(int rc, uint16_t sw, const Rows* overrides = nullptr);

}  // namespace CardStatus
