// Helpers shared by the card API's source files: argument refusals and the
// status check of one card command.
#pragma once

#include "cardapi/StatusTable.h"
#include "cnslib/apdu/SelectResponse.h"
#include "platform/ckExcept.h"

#include <cstdint>
#include <vector>

namespace CardApiInternal {

// Largest RSA modulus (4096 bits) and exponent the card's commands and key
// data replies carry.
constexpr unsigned long kMaxModulus = 512;
constexpr unsigned long kMaxExponent = 16;

using Bytes = std::vector<unsigned char>;

// A buffer that must be there when it has a length.
inline void NeedBuffer(const void* p, unsigned long length)
{
    if (length != 0 && p == nullptr)
        throw ckeArgumentsBad();
}

inline void NeedPointer(const void* p)
{
    if (p == nullptr)
        throw ckeArgumentsBad();
}

inline void NeedAtMost(unsigned long length, unsigned long most)
{
    if (length > most)
        throw ckeDataLenRange();
}

// One card command's outcome through the common table (or the given rows).
// The status word is taken by reference so that it is read after the
// card-command function in the same call has written it.
inline void Verdict(int rc, const unsigned short& sw, const CardStatus::Rows* rows = nullptr)
{
    CardStatus::Check(rc, sw, rows);
}

inline void Put16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// The control information a SELECT returned, parsed; a reply the parser
// does not recognise is the card's fault: ckeDeviceError.
template <class Record>
Record Parse(const Bytes& fci)
{
    try {
        return Record(fci.data(), static_cast<unsigned int>(fci.size()));
    } catch (const char*) {
        throw ckeDeviceError();
    }
}

// The value of the first element with this tag in a simple TLV list (one
// tag byte, one length byte); false when absent or cut short.
bool FindTlv(const unsigned char* data, unsigned long length, unsigned char tag, Bytes& value);

}  // namespace CardApiInternal
