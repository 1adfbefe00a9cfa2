/*
 * Implements the tag-length-value coder declared in the header. Encoding appends to a TLVBuffer: a
 * data object computes its length from its elements, then writes its tag, its length and each
 * element in list order. Decoding moves a ConstTLVBufferIterator forward through ReadOneOctet,
 * which throws at the end of the buffer. A data object holds non-owning pointers to its elements,
 * and a constructed object also indexes its child objects by tag so that Decode can hand each
 * incoming child to the member that takes it. A concrete object registers its member values in its
 * constructor through AddElements; children are registered with AddElement before coding.
 */
#include "cnslib/apdu/TLV.h"

// ---- errors -----------------------------------------------------------------

TLVError::~TLVError() = default;
TLVFixedStringValue::IllegalSizeClass::~IllegalSizeClass() = default;
TLVDynamicStringValue::IllegalSizeClass::~IllegalSizeClass() = default;

// ---- TLVBuffer ----------------------------------------------------------------

TLVBuffer::TLVBuffer(const unsigned char* data, std::size_t size)
{
    // A null pointer or zero size leaves the buffer empty.
    if (data != nullptr && size != 0)
        m_octets.assign(reinterpret_cast<const char*>(data), size);
}

unsigned char TLVBuffer::ReadOneOctet(ConstTLVBufferIterator& it) const
{
    // The end check comes before the read, so an exhausted iterator is never dereferenced.
    if (it.equals(const_end()))
        throw TLVBufferOutOfRangeError();
    return *it++;
}

// ---- WritableObject -------------------------------------------------------------

WritableObject::~WritableObject() = default;

// ---- TLVTag ---------------------------------------------------------------------

TLVTag::TLVTag() : m_size(1), m_first(0), m_second(0) {}

// The short is widened as unsigned, so -1 becomes 0xFFFF, a two-octet tag FF FF. 0x5F20 gives
// octets 5F 20, and 0x9A gives the single octet 9A.
TLVTag::TLVTag(short number) : m_size(1), m_first(0), m_second(0)
{
    const unsigned int n = static_cast<unsigned short>(number);
    if (n > 0xFF) {
        m_size = 2;
        m_first = static_cast<unsigned char>(n >> 8);
        m_second = static_cast<unsigned char>(n & 0xFF);
    } else {
        m_first = static_cast<unsigned char>(n);
    }
}

TLVTag::TLVTag(const TLVTag& other)
    : WritableObject(other), m_size(other.m_size), m_first(other.m_first), m_second(other.m_second)
{
}

TLVTag& TLVTag::operator=(const TLVTag& other)
{
    m_size = other.m_size;
    m_first = other.m_first;
    m_second = other.m_second;
    return *this;
}

// A two-octet tag 5F 20 gives 0x5F20.
unsigned int TLVTag::GetNumber() const
{
    if (m_size == 2)
        return (static_cast<unsigned int>(m_first) << 8) | m_second;
    return m_first;
}

unsigned int TLVTag::GetSizeInOctets() const
{
    return static_cast<unsigned int>(m_size);
}

void TLVTag::Encode(TLVBuffer& buffer) const
{
    buffer.WriteOneOctet(m_first);
    if (m_size == 2)
        buffer.WriteOneOctet(m_second);
}

// The count is not used. A first octet of 5F has its low five bits all ones and takes one more
// octet, while 9A stands alone.
unsigned int TLVTag::Decode(const TLVBuffer& buffer, TLVBuffer::ConstTLVBufferIterator& it,
                            unsigned int)
{
    const unsigned char first = buffer.ReadOneOctet(it);
    if ((first & 0x1F) == 0x1F) {
        const unsigned char second = buffer.ReadOneOctet(it);
        m_first = first;
        m_second = second;
        m_size = 2;
        return 2;
    }
    m_first = first;
    m_second = 0;
    m_size = 1;
    return 1;
}

bool operator<(const TLVTag& left, const TLVTag& right)
{
    return left.GetNumber() < right.GetNumber();
}

// ---- TLVLength ------------------------------------------------------------------

TLVLength::TLVLength() : m_length(0) {}

TLVLength::TLVLength(unsigned int length) : m_length(length)
{
    // Only two octets follow the FF marker; a longer value would be written
    // truncated and silently corrupt the structure.
    if (length > kMaxLength)
        throw TLVError();
}

// Lengths 0 to 254 take one octet. From 255, since FF is the marker, they take three.
unsigned int TLVLength::GetSizeInOctets() const
{
    return m_length < 0xFF ? 1u : 3u;
}

void TLVLength::Encode(TLVBuffer& buffer) const
{
    if (m_length > kMaxLength)
        throw TLVError();
    if (m_length < 0xFF) {
        buffer.WriteOneOctet(static_cast<unsigned char>(m_length));
        return;
    }
    // A length of 300 (0x012C) is written as FF 01 2C.
    buffer.WriteOneOctet(0xFF);
    buffer.WriteOneOctet(static_cast<unsigned char>((m_length >> 8) & 0xFF));
    buffer.WriteOneOctet(static_cast<unsigned char>(m_length & 0xFF));
}

unsigned int TLVLength::Decode(const TLVBuffer& buffer, TLVBuffer::ConstTLVBufferIterator& it,
                               unsigned int)
{
    const unsigned char first = buffer.ReadOneOctet(it);
    if (first != 0xFF) {
        m_length = first;
        return 1;
    }
    const unsigned char high = buffer.ReadOneOctet(it);
    const unsigned char low = buffer.ReadOneOctet(it);
    // FF 01 2C reads back as 300.
    m_length = (static_cast<unsigned int>(high) << 8) + low;
    return 3;
}

// ---- string values -------------------------------------------------------------------

namespace {

void WriteOctets(TLVBuffer& buffer, const std::string& octets)
{
    for (char c : octets)
        buffer.WriteOneOctet(static_cast<unsigned char>(c));
}

// count octets read from it; a buffer that ends first throws, and the caller
// keeps its value.
std::string ReadOctets(const TLVBuffer& buffer, TLVBuffer::ConstTLVBufferIterator& it,
                       unsigned int count)
{
    // The value is built apart and returned, so a read that throws part-way alters nothing the
    // caller holds.
    std::string octets;
    octets.reserve(count);
    for (unsigned int i = 0; i < count; ++i)
        octets.push_back(static_cast<char>(buffer.ReadOneOctet(it)));
    return octets;
}

}  // namespace

// ---- TLVFixedStringValue -------------------------------------------------------------

TLVFixedStringValue::TLVFixedStringValue(int size) : m_size(size)
{
    if (size <= 0)
        throw IllegalSizeClass();
    m_value.assign(static_cast<std::size_t>(size), ' ');
}

void TLVFixedStringValue::SetString(const std::string& value)
{
    if (value.size() > static_cast<std::size_t>(m_size))
        throw IllegalSizeClass();
    // With size 8, "AB" becomes "AB" followed by six spaces. The padded copy is built first and
    // then swapped in, so a failure cannot leave a half-set value.
    std::string padded(value);
    padded.resize(static_cast<std::size_t>(m_size), ' ');
    m_value.swap(padded);
}

unsigned int TLVFixedStringValue::GetSizeInOctets() const
{
    return static_cast<unsigned int>(m_size);
}

void TLVFixedStringValue::Encode(TLVBuffer& buffer) const
{
    WriteOctets(buffer, m_value);
}

unsigned int TLVFixedStringValue::Decode(const TLVBuffer& buffer,
                                         TLVBuffer::ConstTLVBufferIterator& it,
                                         unsigned int count)
{
    // A fixed value can only be read whole from within its object; taking
    // octets beyond the count would run into whatever follows the object.
    if (count < static_cast<unsigned int>(m_size))
        throw TLVError();
    // m_value is assigned only after all the octets were read, so running out of buffer leaves it
    // unchanged.
    m_value = ReadOctets(buffer, it, static_cast<unsigned int>(m_size));
    return static_cast<unsigned int>(m_size);
}

// ---- TLVDynamicStringValue ----------------------------------------------------------

TLVDynamicStringValue::TLVDynamicStringValue(int minimum, int maximum)
    : m_size(maximum), m_minimum(minimum), m_maximum(maximum)
{
    // maximum must exceed minimum, so a range of 0..0 is refused.
    if (minimum < 0 || maximum <= minimum)
        throw IllegalSizeClass();
    m_value.assign(static_cast<std::size_t>(maximum), ' ');
}

void TLVDynamicStringValue::SetString(const std::string& value)
{
    if (value.size() > static_cast<std::size_t>(m_maximum))
        throw IllegalSizeClass();
    if (value.size() < static_cast<std::size_t>(m_minimum))
        throw IllegalSizeClass();
    // m_size tracks the stored value's length, which bounds the next Decode.
    m_value = value;
    m_size = static_cast<int>(value.size());
}

unsigned int TLVDynamicStringValue::GetSizeInOctets() const
{
    return static_cast<unsigned int>(m_size);
}

void TLVDynamicStringValue::Encode(TLVBuffer& buffer) const
{
    WriteOctets(buffer, m_value);
}

unsigned int TLVDynamicStringValue::Decode(const TLVBuffer& buffer,
                                           TLVBuffer::ConstTLVBufferIterator& it,
                                           unsigned int count)
{
    // take is the smaller of count and the current size. A fresh 2..8 value given count 5 reads 5
    // octets.
    unsigned int take = count;
    if (take > static_cast<unsigned int>(m_size))
        take = static_cast<unsigned int>(m_size);
    // SetString checks the minimum only after the octets were read. A take below the minimum
    // throws IllegalSizeClass with the iterator already advanced.
    SetString(ReadOctets(buffer, it, take));
    return take;
}

// ---- TLVObject ------------------------------------------------------------------------

const TLVTag& TLVObject::GetTag() const
{
    return m_tag;
}

// ---- TLVDataObject --------------------------------------------------------------------

TLVDataObject::TLVDataObject(Type type) : m_type(type) {}

TLVDataObject::~TLVDataObject() = default;

void TLVDataObject::SetTag(const TLVTag& tag)
{
    m_tag = tag;
}

// Only the address is stored, so the element must outlive the parent and stay where it is.
void AppendToList(TLVDataObject& parent, WritableObject& element)
{
    parent.m_elements.push_back(&element);
}

void InsertToMap(TLVDataObject& parent, TLVObject& child, const TLVTag& tag)
{
    parent.m_index.insert(std::make_pair(tag, &child));
}

void TLVDataObject::AddElement(TLVValue& value)
{
    AppendToList(*this, value);
}

void TLVDataObject::AddElement(TLVObject& child, int tag)
{
    const TLVTag childTag(static_cast<short>(tag));
    child.SetTag(childTag);
    AppendToList(*this, child);
    if (IsConstructed())
        InsertToMap(*this, child, childTag);
}

TLVLength TLVDataObject::GetLength() const
{
    // The sum is checked element by element in a wide type, so it can neither wrap nor grow
    // unbounded before the limit check.
    unsigned long long sum = 0;
    for (const WritableObject* element : m_elements) {
        sum += element->GetSizeInOctets();
        if (sum > TLVLength::kMaxLength)
            throw TLVError();
    }
    return TLVLength(static_cast<unsigned int>(sum));
}

unsigned int TLVDataObject::GetSizeInOctets() const
{
    const TLVLength length = GetLength();
    // A one-octet tag with a 300-octet value gives 1 + 3 + 300 = 304.
    return m_tag.GetSizeInOctets() + length.GetSizeInOctets() + length.GetLength();
}

void TLVDataObject::Encode(TLVBuffer& buffer) const
{
    // The length is computed (and checked) before anything is written, so a
    // failing object leaves the buffer as it was.
    const TLVLength length = GetLength();
    m_tag.Encode(buffer);
    length.Encode(buffer);
    for (const WritableObject* element : m_elements)
        element->Encode(buffer);
}

unsigned int TLVDataObject::Decode(const TLVBuffer& buffer, TLVBuffer::ConstTLVBufferIterator& it,
                                   unsigned int)
{
    // The tag and the length read their own extent, so the count passed is 0.
    unsigned int consumed = m_tag.Decode(buffer, it, 0);
    TLVLength length;
    consumed += length.Decode(buffer, it, 0);
    unsigned int remaining = length.GetLength();

    if (!IsConstructed()) {
        // Every element is given what is left, even nothing: an empty element
        // must decode to an empty value (or be refused by its size class), not
        // leave the previous contents in place.
        for (auto element = m_elements.begin(); element != m_elements.end(); ++element) {
            // Each element gets the octets still left. With 10 value octets, a fixed value of size
            // 8 takes 8 and the last 2 are stepped over below.
            const unsigned int taken = (*element)->Decode(buffer, it, remaining);
            if (taken > remaining)
                throw TLVError();
            remaining -= taken;
            consumed += taken;
        }
        // Octets that no element takes belong to this object all the same;
        // leaving them would make the caller read them as the next TLV.
        while (remaining != 0) {
            buffer.ReadOneOctet(it);
            --remaining;
            ++consumed;
        }
        return consumed;
    }

    while (remaining != 0) {
        // Measure the next child from its header without moving the caller's
        // iterator, and refuse it before reading if it runs past this object.
        TLVBuffer::ConstTLVBufferIterator peek(it);
        TLVTag tag;
        TLVLength childLength;
        const unsigned int header = tag.Decode(buffer, peek, 0) + childLength.Decode(buffer, peek, 0);
        // Checking the child's length before subtracting it from remaining keeps the subtraction
        // from wrapping. With 5 remaining, a 2-octet header and a length of 4, 2 > 1 throws.
        if (childLength.GetLength() > remaining || header > remaining - childLength.GetLength())
            throw TLVError();
        const unsigned int extent = header + childLength.GetLength();

        unsigned int taken;
        // Lookup goes through operator<, that is, by tag number.
        auto found = m_index.find(tag);
        if (found != m_index.end()) {
            // The indexed child reads its own tag and length again from the caller's iterator,
            // since only the peek iterator moved.
            taken = found->second->Decode(buffer, it, 0);
        } else {
            // A child with an unknown tag is stepped over whole, header included.
            for (unsigned int i = 0; i < extent; ++i)
                buffer.ReadOneOctet(it);
            taken = extent;
        }
        if (taken > remaining)
            throw TLVError();
        remaining -= taken;
        consumed += taken;
    }
    return consumed;
}

// ---- string objects -------------------------------------------------------------------

TLVFixedStringObject::TLVFixedStringObject(int size) : TLVDataObject(Primitive), m_value(size)
{
    // The member value is constructed before this body runs, so its address is valid to register.
    AddElements();
}

void TLVFixedStringObject::AddElements()
{
    AddElement(m_value);
}

TLVDynamicStringObject::TLVDynamicStringObject(int minimum, int maximum)
    : TLVDataObject(Primitive), m_value(minimum, maximum)
{
    AddElements();
}

void TLVDynamicStringObject::AddElements()
{
    AddElement(m_value);
}

void TLVDynamicStringObject::SetOctets(const unsigned char* data, unsigned int count)
{
    // Checked before reading so that an absurd count never walks the
    // caller's memory or allocates for it.
    if (count > static_cast<unsigned int>(m_value.GetMaximumSize()))
        throw TLVDynamicStringValue::IllegalSizeClass();
    if (data == nullptr && count != 0)
        throw TLVError();
    // An empty count sets an empty string, which SetString refuses when the minimum is above zero.
    if (count == 0) {
        m_value.SetString(std::string());
        return;
    }
    // The octets are copied into a string, and SetString applies the minimum.
    m_value.SetString(std::string(reinterpret_cast<const char*>(data), count));
}
