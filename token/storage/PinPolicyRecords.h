// The PIN policy as the token database keeps it: the PIN-policy record
// spread over tagged values of the three database files, and the rules and
// settings read back from those values with their defaults. Pure: the token
// chooses the buffers (read from the card or shared) and writes the files.
#pragma once

#include <cstdint>

#include "platform/PinComplexity.h"
#include "token/storage/TokenDatabase.h"

namespace storage {

// Rules a new PIN is checked against; 0 for the two limits means none.
struct CPinsRestrictions {
    std::uint8_t minLength;
    std::uint8_t maxLength;
    std::uint8_t minUpper;
    std::uint8_t minLower;
    std::uint8_t minDigits;
    std::uint8_t minLetters;
    std::uint8_t minAlphanumeric;
    std::uint8_t minOther;
    std::uint8_t maxRepeated;
    std::uint8_t maxAscending;
};

// The three files' buffers of one database.
struct DbBuffers {
    TagBuffer* eeed;
    TagBuffer* eeee;
    TagBuffer* eeef;
};

// Puts every value of the record into the buffers, in the order the token
// writes them; a value that does not fit: ckeDataLenRange.
void WritePinComplexityRecords(const PINsComplexityStruct& s, const DbBuffers& db);
// Fills the record from the buffers; a missing or short value leaves its
// default. The version field is not touched.
void ReadPinComplexityRecords(const DbBuffers& db, PINsComplexityStruct& s);

// Getters of single settings (missing or short values give the default).
unsigned char CardTypeOf(const TagBuffer& eeee);                 // default 0
unsigned char UserKeyTypeOf(const TagBuffer& eeee);              // 1-5, else 1
std::uint32_t PinsMaxAttemptsInfoOf(const TagBuffer& eeee);      // default 0
CPinsRestrictions UserPinRestrictionsOf(const TagBuffer& eeee);
CPinsRestrictions SoPinRestrictionsOf(const TagBuffer& eeee);
bool SoPinHistoryCountOf(const TagBuffer& eeee);
bool IsDSSupportedIn(const TagBuffer& eeee);
void DSMaxNumOfKeysOf(const TagBuffer& eeee, unsigned char& first, unsigned char& second);
void DSPinRestrictionsOf(const TagBuffer& eeee, CPinsRestrictions& r, unsigned char& a, unsigned char& b);
void DSPukRestrictionsOf(const TagBuffer& eeee, CPinsRestrictions& r, unsigned char& a, unsigned char& b);
// The activation (or deactivation) PIN of the signature application. The
// stored length is bounded to the 16 value bytes there are. *len: in, the
// room of buffer; out, the value's length (0 when absent); too small a
// room: ckeBufferTooSmall after *len is set.
void DSActivationPinOf(const TagBuffer& eeee, bool deactivation, unsigned char* buffer, unsigned char* len);
// Quality from the database only when the platform gives none (0).
void PreciseParamsOf(const TagBuffer& eeee, unsigned int platformQuality, unsigned char& quality,
                     std::uint32_t& precision);
unsigned char MaxBioFingersOf(const TagBuffer& eeee);            // default 1
unsigned char BioMaxUnlockOf(const TagBuffer& eeee);             // default 0
bool ChangeAfterUnlockOf(const TagBuffer& eeee);                 // default false
unsigned char DefaultFingerOf(const TagBuffer& eeed);            // default 100

}  // namespace storage
