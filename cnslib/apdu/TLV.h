// Tag-length-value coding for the data fields of the ECC and biometric key
// commands.
//
// Wire format (fixed by the card, not BER):
//   tag     one octet, or two when the low five bits of the first are all ones;
//   length  one octet for 0..254, else FF followed by the length in two octets
//           (high first), so 255 is FF 00 FF; lengths above 65535 cannot be
//           written and raise TLVError;
//   value   a primitive's octets, or for a constructed object each child's
//           encoding, in the order the children were added.
//
// The children of a tree are data members of the object that holds them; its
// element list and tag index only point into it, which is why data objects
// are not copyable.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>

class TLVBuffer;

// Base of every failure of the coder that concerns the data itself (size
// classes, unrepresentable lengths, malformed input while decoding).
class TLVError {
public:
    TLVError() = default;
    virtual ~TLVError();
};

// An octet string that objects encode into and decode from.
class TLVBuffer {
public:
    // Thrown when decoding needs an octet past the end of the buffer.
    class TLVBufferOutOfRangeError {};

    class ConstTLVBufferIterator {
    public:
        explicit ConstTLVBufferIterator(std::string::const_iterator it) : m_it(it) {}
        unsigned char operator*() const { return static_cast<unsigned char>(*m_it); }
        ConstTLVBufferIterator operator++(int)
        {
            ConstTLVBufferIterator before(*this);
            ++m_it;
            return before;
        }
        bool equals(const ConstTLVBufferIterator& other) const { return m_it == other.m_it; }

    private:
        std::string::const_iterator m_it;
    };

    TLVBuffer() = default;
    // A buffer holding the given octets, for decoding.
    TLVBuffer(const unsigned char* data, std::size_t size);

    const unsigned char* GetData() const
    {
        return reinterpret_cast<const unsigned char*>(m_octets.data());
    }
    std::size_t GetSize() const { return m_octets.size(); }

    void WriteOneOctet(const unsigned char& octet) { m_octets.push_back(static_cast<char>(octet)); }

    ConstTLVBufferIterator const_begin() const { return ConstTLVBufferIterator(m_octets.cbegin()); }
    ConstTLVBufferIterator const_end() const { return ConstTLVBufferIterator(m_octets.cend()); }

    // Returns the octet at it and advances it; throws TLVBufferOutOfRangeError
    // at the end of the buffer (it is then left where it is).
    unsigned char ReadOneOctet(ConstTLVBufferIterator& it) const;

private:
    std::string m_octets;
};

// Anything that can be written to and read back from a buffer.
class WritableObject {
public:
    WritableObject() = default;
    WritableObject(const WritableObject&) {}
    WritableObject& operator=(const WritableObject&) { return *this; }
    virtual ~WritableObject();

    // Octets that Encode writes.
    virtual unsigned int GetSizeInOctets() const = 0;
    virtual void Encode(TLVBuffer& buffer) const = 0;
    // Reads from it (which advances) and returns the octets consumed. count is
    // the number of value octets available to a value; tags, lengths and data
    // objects read their own extent from the buffer.
    virtual unsigned int Decode(const TLVBuffer& buffer, TLVBuffer::ConstTLVBufferIterator& it,
                                unsigned int count) = 0;
};

class TLVTag : public WritableObject {
public:
    TLVTag();                  // one octet, 0x00
    TLVTag(short number);      // read as unsigned 16 bits; above 0xFF two octets
    TLVTag(const TLVTag& other);
    TLVTag& operator=(const TLVTag& other);

    // (first << 8) | second for a two-octet tag, else the first octet.
    unsigned int GetNumber() const;

    unsigned int GetSizeInOctets() const override;
    void Encode(TLVBuffer& buffer) const override;
    unsigned int Decode(const TLVBuffer& buffer, TLVBuffer::ConstTLVBufferIterator& it,
                        unsigned int count) override;

private:
    int m_size;
    unsigned char m_first;
    unsigned char m_second;
};

// Orders tags by number (the ordering of a constructed object's index).
bool operator<(const TLVTag& left, const TLVTag& right);

class TLVLength : public WritableObject {
public:
    static const unsigned int kMaxLength = 0xFFFF;

    TLVLength();
    // Throws TLVError for a length above kMaxLength.
    explicit TLVLength(unsigned int length);

    unsigned int GetLength() const { return m_length; }

    unsigned int GetSizeInOctets() const override;  // 1 below 255, else 3
    void Encode(TLVBuffer& buffer) const override;
    unsigned int Decode(const TLVBuffer& buffer, TLVBuffer::ConstTLVBufferIterator& it,
                        unsigned int count) override;

private:
    unsigned int m_length;
};

class TLVValue : public WritableObject {};

// A value of exactly size octets; shorter strings are padded with spaces.
class TLVFixedStringValue : public TLVValue {
public:
    class IllegalSizeClass : public TLVError {
    public:
        ~IllegalSizeClass() override;
    };

    // size > 0, else IllegalSizeClass. The value starts as size spaces.
    explicit TLVFixedStringValue(int size);

    // Longer than the size: IllegalSizeClass, value unchanged.
    void SetString(const std::string& value);
    const std::string& GetString() const { return m_value; }

    unsigned int GetSizeInOctets() const override;
    void Encode(TLVBuffer& buffer) const override;
    // Reads exactly size octets; fewer than size available (count) is a
    // TLVError and leaves the value unchanged.
    unsigned int Decode(const TLVBuffer& buffer, TLVBuffer::ConstTLVBufferIterator& it,
                        unsigned int count) override;

private:
    int m_size;
    std::string m_value;
};

// A value of minimum..maximum octets, stored as given (no padding).
class TLVDynamicStringValue : public TLVValue {
public:
    class IllegalSizeClass : public TLVError {
    public:
        ~IllegalSizeClass() override;
    };

    // minimum >= 0 and maximum > minimum, else IllegalSizeClass. The value
    // starts as maximum spaces.
    TLVDynamicStringValue(int minimum, int maximum);

    // Outside minimum..maximum: IllegalSizeClass, value unchanged.
    void SetString(const std::string& value);
    const std::string& GetString() const { return m_value; }
    int GetMinimumSize() const { return m_minimum; }
    int GetMaximumSize() const { return m_maximum; }

    unsigned int GetSizeInOctets() const override;
    void Encode(TLVBuffer& buffer) const override;
    // Reads count octets but no more than the current size, through SetString.
    unsigned int Decode(const TLVBuffer& buffer, TLVBuffer::ConstTLVBufferIterator& it,
                        unsigned int count) override;

private:
    int m_size;
    int m_minimum;
    int m_maximum;
    std::string m_value;
};

class TLVObject : public WritableObject {
public:
    virtual void SetTag(const TLVTag& tag) = 0;
    virtual void AddElements() = 0;
    virtual const TLVTag& GetTag() const;
    virtual TLVLength GetLength() const = 0;

protected:
    TLVTag m_tag;
};

class TLVDataObject : public TLVObject {
public:
    enum Type { Primitive = 0, Constructed = 1 };

    explicit TLVDataObject(Type type);
    TLVDataObject(const TLVDataObject&) = delete;
    TLVDataObject& operator=(const TLVDataObject&) = delete;
    ~TLVDataObject() override;

    bool IsConstructed() const { return m_type != Primitive; }

    void SetTag(const TLVTag& tag) override;

    // Appends a value to the element list.
    void AddElement(TLVValue& value);
    // Gives child the tag (low 16 bits of tag), appends it and, in a
    // constructed object, indexes it by tag (the first child of a tag stays
    // indexed; later ones are still encoded).
    void AddElement(TLVObject& child, int tag);

    // Length of the value: the sum of the elements' encodings. Throws
    // TLVError when it exceeds TLVLength::kMaxLength.
    TLVLength GetLength() const override;

    unsigned int GetSizeInOctets() const override;
    void Encode(TLVBuffer& buffer) const override;
    // Reads tag, length and value; count is not used. Throws TLVError when an
    // element or child runs past the object's own length; value octets that
    // no element takes are stepped over, and an element given no octets
    // decodes as empty. A constructed object skips children whose tag it does
    // not index.
    unsigned int Decode(const TLVBuffer& buffer, TLVBuffer::ConstTLVBufferIterator& it,
                        unsigned int count) override;

private:
    friend void AppendToList(TLVDataObject& parent, WritableObject& element);
    friend void InsertToMap(TLVDataObject& parent, TLVObject& child, const TLVTag& tag);

    Type m_type;
    std::list<WritableObject*> m_elements;
    std::map<TLVTag, TLVObject*> m_index;
};

void AppendToList(TLVDataObject& parent, WritableObject& element);
void InsertToMap(TLVDataObject& parent, TLVObject& child, const TLVTag& tag);

// A primitive object holding one fixed-size string value.
class TLVFixedStringObject : public TLVDataObject {
public:
    explicit TLVFixedStringObject(int size);
    void AddElements() override;
    void SetString(const std::string& value) { m_value.SetString(value); }
    const std::string& GetString() const { return m_value.GetString(); }

protected:
    TLVFixedStringValue m_value;
};

// A primitive object holding one string value of bounded size.
class TLVDynamicStringObject : public TLVDataObject {
public:
    TLVDynamicStringObject(int minimum, int maximum);
    void AddElements() override;
    void SetString(const std::string& value) { m_value.SetString(value); }
    const std::string& GetString() const { return m_value.GetString(); }

    // Sets the value from count octets at data. The count is checked against
    // the size class before anything is read; a null pointer with a non-zero
    // count is a TLVError.
    void SetOctets(const unsigned char* data, unsigned int count);

protected:
    TLVDynamicStringValue m_value;
};
