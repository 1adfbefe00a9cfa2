// Assembling a command's data field in its work buffer. Internal to the
// command classes.
#pragma once

#include <string.h>

#include <utility>

#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/Commands.h"
#include "platform/Wipe.h"

namespace CNSLib {
namespace body {

// Writes into a bounded area; a body that would not fit is refused with
// InvalidParametersError.
class Writer {
public:
    Writer(unsigned char* area, unsigned int capacity) : m_area(area), m_capacity(capacity) {}
    ~Writer() { WipeBytes(m_area, m_size); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void byte(unsigned int value)
    {
        reserve(1);
        m_area[m_size++] = static_cast<unsigned char>(value & 0xFF);
    }
    // Two bytes, high first.
    void word(unsigned int value)
    {
        byte(value >> 8);
        byte(value);
    }
    // count bytes; a null pointer is allowed only with count 0.
    void bytes(const unsigned char* data, unsigned int count)
    {
        if (data == nullptr && count != 0)
            throw InvalidParametersError();
        reserve(count);
        if (count != 0)
            memcpy(m_area + m_size, data, count);
        m_size += count;
    }
    // count bytes, or count FF bytes for a null pointer.
    void bytesOrFF(const unsigned char* data, unsigned int count)
    {
        if (data != nullptr) {
            bytes(data, count);
            return;
        }
        reserve(count);
        memset(m_area + m_size, 0xFF, count);
        m_size += count;
    }
    // A fixed-size block the caller must supply.
    void block(const unsigned char* data, unsigned int count)
    {
        if (data == nullptr)
            throw InvalidParametersError();
        bytes(data, count);
    }
    // tag, a one-byte length and count bytes; a count above maxCount is
    // refused before anything is written.
    void shortField(unsigned int tag, const unsigned char* data, unsigned int count,
                    unsigned int maxCount = 255)
    {
        if (count > maxCount)
            throw InvalidParametersError();
        byte(tag);
        byte(count);
        bytes(data, count);
    }

    unsigned int size() const { return m_size; }
    const unsigned char* data() const { return m_area; }
    unsigned char& at(unsigned int index) { return m_area[index]; }

private:
    void reserve(unsigned int count)
    {
        if (count > m_capacity - m_size)
            throw InvalidParametersError();
    }

    unsigned char* m_area;
    unsigned int m_capacity;
    unsigned int m_size = 0;
};

// Throws InvalidParametersError unless the condition holds.
inline void require(bool condition)
{
    if (!condition)
        throw InvalidParametersError();
}

// Sizes of the opaque condition blocks that the card API supplies.
const unsigned int kAcLength = 9;      // tag 86
const unsigned int kObjectSmLength = 16;  // tag CB, key and object creation
const unsigned int kFileSmLength = 24;    // tag CB, files and DFs

// The object header of the key-creation commands: 83 02 class ref, then the
// eight descriptor bytes under 85.
inline void objectHeader(Writer& w, unsigned char objectClass, unsigned char ref,
                         const unsigned char (&descriptor)[8])
{
    w.byte(0x83);
    w.byte(0x02);
    w.byte(objectClass);
    w.byte(ref);
    w.byte(0x85);
    w.byte(0x08);
    for (unsigned char b : descriptor)
        w.byte(b);
}

inline void accessConditions(Writer& w, const unsigned char* ac)
{
    w.byte(0x86);
    w.byte(kAcLength);
    w.block(ac, kAcLength);
}

inline void smConditions(Writer& w, const unsigned char* sm, unsigned int length)
{
    w.byte(0xCB);
    w.byte(length);
    w.block(sm, length);
}

// The caller's bytes as they stand.
inline void copied(Writer& w, const unsigned char* data, unsigned int count)
{
    w.bytes(data, count);
}

// How most creation bodies start: the object header, the access conditions,
// then the object's secure-messaging conditions.
inline void createdObject(Writer& w, unsigned char objectClass, unsigned char ref,
                          const unsigned char (&descriptor)[8], const unsigned char* sm,
                          const unsigned char* ac)
{
    objectHeader(w, objectClass, ref, descriptor);
    accessConditions(w, ac);
    smConditions(w, sm, kObjectSmLength);
}

}  // namespace body
}  // namespace CNSLib

template <class Recipe, class... Arguments>
void CommandApduBase::composeBody(Recipe recipe, Arguments&&... arguments)
{
    CNSLib::body::Writer w = workBody();
    recipe(w, std::forward<Arguments>(arguments)...);
    sendBody(w);
}

template <class Recipe, class... Arguments>
void CommandApduBase::composeBodyIfAny(Recipe recipe, Arguments&&... arguments)
{
    CNSLib::body::Writer w = workBody();
    recipe(w, std::forward<Arguments>(arguments)...);
    if (w.size() != 0)
        sendBody(w);
}
