// The token database's tagged values (see TokenDatabase.h).
#include "token/storage/TokenDatabase.h"

#include <algorithm>
#include <cstring>

#include "platform/ckExcept.h"
#include "token/storage/ByteOrder.h"
#include "token/storage/SharedLayout.h"

namespace storage {

// Tag 720 lives in EEED, tags 708, 711 and 718 live in EEEF, and every other tag goes to EEEE,
// including tags not listed in DbTag.
DbFile FileOfTag(unsigned short tag)
{
    switch (tag) {
    case kTagDefaultFinger:
        return DbFile::EEED;
    case kTagUserPinChangeState:
    case kTagUserPinStartDate:
    case kTagForcedChangeMoment:
        return DbFile::EEEF;
    default:
        return DbFile::EEEE;
    }
}

TagBuffer::TagBuffer(unsigned char* data, std::size_t capacity, std::uint16_t* length)
    : m_data(data), m_capacity(capacity), m_length(length)
{
    // The buffer neither owns nor copies data or length; it writes through both pointers, so they
    // must outlive it.
    if (data == nullptr || length == nullptr)
        throw ckeGeneralError();
}

std::size_t TagBuffer::Length() const
{
    // With a stored length of 300 and a capacity of 201, the buffer uses 201.
    return std::min<std::size_t>(*m_length, m_capacity);
}

long TagBuffer::Locate(unsigned short tag) const
{
    const std::size_t end = Length();
    std::size_t pos = 0;
    // A record starts only where at least its three header bytes remain; the value length is the
    // header's third byte.
    while (end - pos >= kDbRecordHeader) {
        const std::size_t len = m_data[pos + 2];
        // A record whose value would pass the used end stops the search (-1), so Find, GetValue
        // and SetValue never touch bytes past Length().
        if (len > end - pos - kDbRecordHeader)
            return -1;
        if (GetBE16(m_data + pos) == tag)
            return static_cast<long>(pos);
        // For example, with a used length of 10, a record at 0 of length 4 ends at 7; the next
        // header at 7 fits only if its length is 0.
        pos += kDbRecordHeader + len;
    }
    return -1;
}

bool TagBuffer::Find(unsigned short tag, const unsigned char** value, std::size_t* valueLen) const
{
    const long at = Locate(tag);
    if (at < 0)
        return false;
    if (value != nullptr)
        *value = m_data + at + kDbRecordHeader;
    if (valueLen != nullptr)
        *valueLen = m_data[at + 2];
    return true;
}

const unsigned char* TagBuffer::GetValue(unsigned short tag, std::size_t* valueLen) const
{
    const unsigned char* value = nullptr;
    // Unlike Find, a missing tag is an error here.
    if (!Find(tag, &value, valueLen))
        throw ckeDataInvalid();
    return value;
}

void TagBuffer::SetValue(unsigned short tag, const void* value, std::size_t valueLen)
{
    // This check comes before any write, so a bad argument leaves the buffer unchanged.
    if (value == nullptr && valueLen != 0)
        throw ckeArgumentsBad();
    const long at = Locate(tag);
    if (at >= 0) {
        // An existing record is never resized. Setting 1 byte into a 4-byte record replaces only
        // its first byte; the other three and the length stay.
        if (m_data[at + 2] < valueLen)
            throw ckeDataLenRange();
        if (valueLen != 0)
            std::memmove(m_data + at + kDbRecordHeader, value, valueLen);
        return;
    }
    const std::size_t end = Length();
    // Length() is at most the capacity, so the subtraction cannot wrap. kDbMaxValue is the most
    // the one-byte length can hold.
    if (valueLen > kDbMaxValue || m_capacity - end < kDbRecordHeader + valueLen)
        throw ckeDataLenRange();
    PutBE16(m_data + end, tag);
    m_data[end + 2] = static_cast<unsigned char>(valueLen);
    if (valueLen != 0)
        std::memcpy(m_data + end + kDbRecordHeader, value, valueLen);
    *m_length = static_cast<std::uint16_t>(end + kDbRecordHeader + valueLen);
}

unsigned char TagBuffer::GetUnsignedChar(unsigned short tag) const
{
    std::size_t len = 0;
    const unsigned char* v = GetValue(tag, &len);
    if (len == 0)
        throw ckeDataInvalid();
    return v[0];
}

std::uint32_t TagBuffer::GetUnsignedInt(unsigned short tag) const
{
    std::size_t len = 0;
    const unsigned char* v = GetValue(tag, &len);
    std::uint32_t out = 0;
    // The value is folded big-endian, and earlier bytes shift out. Bytes 01 02 03 04 05 give
    // 0x02030405, and an empty value gives 0.
    for (std::size_t i = 0; i < len; ++i)
        out = out << 8 | v[i];
    return out;
}

void TagBuffer::SetUnsignedChar(unsigned short tag, unsigned char value)
{
    SetValue(tag, &value, 1);
}

void TagBuffer::SetUnsignedInt(unsigned short tag, std::uint32_t value)
{
    unsigned char bytes[4];
    // This is always a 4-byte value, so setting it into an existing shorter record throws
    // ckeDataLenRange.
    PutBE32(bytes, value);
    SetValue(tag, bytes, sizeof(bytes));
}

std::uint16_t SharedImageLength(std::uint16_t stored)
{
    return static_cast<std::uint16_t>(std::min<std::size_t>(stored, kSharedImageSize));
}

bool ShareFileContents(const unsigned char* data, std::size_t length, unsigned char* image,
                       std::uint16_t* imageLength, std::uint8_t* imageValid)
{
    if (image == nullptr || imageLength == nullptr || imageValid == nullptr)
        throw ckeGeneralError();
    // A file that does not fit leaves the image, its length and its valid flag untouched.
    if (length > kSharedImageSize || (data == nullptr && length != 0))
        return false;
    if (length != 0)
        std::memcpy(image, data, length);
    *imageLength = static_cast<std::uint16_t>(length);
    *imageValid = 1;
    return true;
}

std::size_t DbContentLength(const unsigned char* data, std::size_t length)
{
    if (data == nullptr)
        return 0;
    std::size_t pos = 0;
    while (length - pos >= kDbRecordHeader) {
        // Example: with a length of 10 and a record of value length 2 at 0, the next header is at
        // 5; if bytes 5 to 7 are zero, the result is 5.
        if (data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 0)
            return pos;
        pos += kDbRecordHeader + data[pos + 2];
        // A record whose declared length runs past the data counts the whole length as used.
        if (pos > length)
            return length;  // a truncated record stays for the walk to stop at
    }
    return length;
}

void KeepFileContents(const unsigned char* data, std::size_t length, unsigned char* working,
                      std::uint16_t* workingLength)
{
    // Every argument is checked before the copy, so a throw leaves working and its length
    // unchanged.
    if (working == nullptr || workingLength == nullptr || length > kDbWorkingSize || (data == nullptr && length))
        throw ckeGeneralError();
    if (length != 0)
        std::memcpy(working, data, length);
    *workingLength = static_cast<std::uint16_t>(length);
}

}  // namespace storage
