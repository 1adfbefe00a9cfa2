// The PIN-policy record exchanged with applications: a versioned byte record
// of fixed layout (little-endian, host order). Older, shorter versions are
// upgraded by the token; this is the current form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cryptoki.h"

constexpr uint32_t kPINsComplexityVersion = 11;
constexpr size_t kPINsComplexitySize = 152;

struct PINsComplexityStruct {
    uint32_t version;                 // 11
    uint8_t verificationType;         // 1 PIN, 3 fingerprint, 4 PIN or fingerprint, 5 both
    uint8_t align5;
    uint16_t userMaxLen;
    uint16_t userMinLen;
    uint16_t userMinDigits;
    uint16_t userMinAlphanumeric;
    uint16_t userMinOther;
    uint16_t userMinLower;
    uint16_t userMinUpper;
    uint16_t userMinLetters;
    uint16_t attemptCount;
    uint16_t userRetryLimit;
    uint8_t userMustChange;
    uint8_t attemptCount2;
    uint16_t soMaxLen;
    uint16_t soMinLen;
    uint16_t soMinDigits;
    uint16_t soMinAlphanumeric;
    uint16_t soMinOther;
    uint16_t soMinLower;
    uint16_t soMinUpper;
    uint16_t soMinLetters;
    uint16_t soRetryLimit;
    uint8_t valuePresent;             // the value at 48 is present
    uint8_t align47;
    uint32_t value;                   // low 16 bits kept by the card
    uint8_t cardOptions;              // bits 0x02 and 0x04 exclude each other
    uint8_t align53[3];
    uint32_t loginMinutes;            // 0: no limit
    uint32_t pinValidityDays;         // 0: no limit
    CK_DATE pinStartDate;             // YYYYMMDD digits, or zero bytes
    uint8_t userPinHistory;
    uint8_t notStored73;
    uint8_t bioSetting;
    uint8_t bioImageQuality;
    uint32_t bioMatcherParameter;
    uint8_t maxFingers;
    uint8_t x931KeyGeneration;
    uint16_t bioUnlockLimit;
    uint8_t mustChangeAfterUnblock;
    uint8_t userMaxRepeated;          // 0xFF: no limit
    uint8_t userMaxAscending;         // 0xFF: no limit
    uint8_t soMaxRepeated;
    uint8_t soMaxAscending;
    uint8_t dsBlock[29];              // digital-signature application rules
    uint8_t dsActivationPin[17];      // 16-byte value and its length
    uint8_t dsDeactivationPin[17];    // 16-byte value and its length
};

static_assert(sizeof(PINsComplexityStruct) == kPINsComplexitySize, "PIN policy record size");
static_assert(offsetof(PINsComplexityStruct, verificationType) == 4, "layout");
static_assert(offsetof(PINsComplexityStruct, userMaxLen) == 6, "layout");
static_assert(offsetof(PINsComplexityStruct, userMinLetters) == 20, "layout");
static_assert(offsetof(PINsComplexityStruct, attemptCount) == 22, "layout");
static_assert(offsetof(PINsComplexityStruct, userRetryLimit) == 24, "layout");
static_assert(offsetof(PINsComplexityStruct, userMustChange) == 26, "layout");
static_assert(offsetof(PINsComplexityStruct, attemptCount2) == 27, "layout");
static_assert(offsetof(PINsComplexityStruct, soMaxLen) == 28, "layout");
static_assert(offsetof(PINsComplexityStruct, soMinLetters) == 42, "layout");
static_assert(offsetof(PINsComplexityStruct, soRetryLimit) == 44, "layout");
static_assert(offsetof(PINsComplexityStruct, valuePresent) == 46, "layout");
static_assert(offsetof(PINsComplexityStruct, value) == 48, "layout");
static_assert(offsetof(PINsComplexityStruct, cardOptions) == 52, "layout");
static_assert(offsetof(PINsComplexityStruct, loginMinutes) == 56, "layout");
static_assert(offsetof(PINsComplexityStruct, pinValidityDays) == 60, "layout");
static_assert(offsetof(PINsComplexityStruct, pinStartDate) == 64, "layout");
static_assert(offsetof(PINsComplexityStruct, userPinHistory) == 72, "layout");
static_assert(offsetof(PINsComplexityStruct, bioImageQuality) == 75, "layout");
static_assert(offsetof(PINsComplexityStruct, bioMatcherParameter) == 76, "layout");
static_assert(offsetof(PINsComplexityStruct, maxFingers) == 80, "layout");
static_assert(offsetof(PINsComplexityStruct, x931KeyGeneration) == 81, "layout");
static_assert(offsetof(PINsComplexityStruct, bioUnlockLimit) == 82, "layout");
static_assert(offsetof(PINsComplexityStruct, mustChangeAfterUnblock) == 84, "layout");
static_assert(offsetof(PINsComplexityStruct, userMaxRepeated) == 85, "layout");
static_assert(offsetof(PINsComplexityStruct, soMaxAscending) == 88, "layout");
static_assert(offsetof(PINsComplexityStruct, dsBlock) == 89, "layout");
static_assert(offsetof(PINsComplexityStruct, dsActivationPin) == 118, "layout");
static_assert(offsetof(PINsComplexityStruct, dsDeactivationPin) == 135, "layout");
