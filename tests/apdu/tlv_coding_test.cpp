/*
 * Exercises the TLV coding layer: lengths, tags, the byte buffer, fixed and dynamic string values,
 * and data objects that nest children, each checked against known wire bytes written as hex.
 * Encoded serialises any codable object and also checks that its reported size matches what it
 * wrote, while DecodeAll and direct Decode calls run the reverse path from a TLVBuffer iterator.
 * The small tree classes set their tag and register their children in their constructors, so a
 * tree is complete before any Encode or Decode. The decoding tests show how children are matched
 * by tag, how unknown or spare octets are stepped over, and which malformed or truncated inputs
 * raise which error.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "cnslib/apdu/TLV.h"
#include "tests/support/Hex.h"

namespace {

using TestSupport::Bytes;
using TestSupport::Hex;

// Decodes object from the whole of wire; the octets it consumed.
unsigned int DecodeAll(WritableObject& object, const Bytes& wire, unsigned int count = 0)
{
    // count is passed to Decode unchanged; tagged objects are decoded with 0, while a bare value
    // is given the number of octets to take, as in the minimum test at the end.
    TLVBuffer buffer(wire.data(), wire.size());
    auto it = buffer.const_begin();
    return object.Decode(buffer, it, count);
}

Bytes Of(const TLVBuffer& b)
{
    // Copies GetSize octets from GetData into a vector, so encodings can be compared with
    // EXPECT_EQ.
    return Bytes(b.GetData(), b.GetData() + b.GetSize());
}

template <typename T>
Bytes Encoded(const T& object)
{
    TLVBuffer buffer;
    object.Encode(buffer);
    // Every Encoded call also checks that GetSizeInOctets predicts exactly what Encode writes, so
    // a size mismatch fails wherever an object is encoded.
    EXPECT_EQ(buffer.GetSize(), object.GetSizeInOctets());
    return Of(buffer);
}

std::string Str(const Bytes& b)
{
    // Turns raw octets, including zero octets, into a string for SetString and GetString
    // comparisons.
    return std::string(b.begin(), b.end());
}

// A constructed test tree: tag 8F { 96: dynamic 0..256, 89: fixed 3 }.
class KeyLike : public TLVDataObject {
public:
    // key accepts 0 to 256 octets and curve is always three; until key is set its size is its
    // maximum, so a fresh KeyLike can decode any key up to 256 octets.
    KeyLike() : TLVDataObject(Constructed), key(0, 256), curve(3)
    {
        SetTag(TLVTag(0x8F));
        // Children are registered after the tag, so a tree can be encoded or decoded straight
        // after construction.
        AddElements();
    }
    void AddElements() override
    {
        // Registration order is encoding order, so the 96 child is written before the 89 child.
        AddElement(key, 0x96);
        AddElement(curve, 0x89);
    }
    TLVDynamicStringObject key;
    TLVFixedStringObject curve;
};

// A constructed tree of several large values, for lengths beyond two octets.
class Huge : public TLVDataObject {
public:
    // Each of the four children may hold up to 20000 octets, so the total can pass the 16-bit
    // length limit while each child stays within its own range.
    explicit Huge(unsigned int each)
        : TLVDataObject(Constructed), a(0, 20000), b(0, 20000), c(0, 20000), d(0, 20000)
    {
        SetTag(TLVTag(0x8F));
        // Every child gets the same fill, so the content length is four times (tag 1 + long length
        // 3 + each).
        const std::string fill(each, 'x');
        a.SetString(fill);
        b.SetString(fill);
        c.SetString(fill);
        d.SetString(fill);
        AddElements();
    }
    void AddElements() override
    {
        AddElement(a, 0x81);
        AddElement(b, 0x82);
        AddElement(c, 0x83);
        AddElement(d, 0x84);
    }
    TLVDynamicStringObject a, b, c, d;
};

// A data object whose children are added from outside.
class Open : public TLVDataObject {
public:
    // AddElements does nothing, so children come only from AddElement, AppendToList or InsertToMap
    // called from outside.
    explicit Open(Type type) : TLVDataObject(type) {}
    void AddElements() override {}
};

}  // namespace

TEST(TLVLength, EncodesShortAndLongForms)
{
    struct Row { unsigned int length; const char* wire; unsigned int octets; };
    // Up to 254 a length takes one octet; from 255 it is FF followed by two octets, high first, so
    // 0x1234 becomes FF 12 34 and 255 itself needs the long form.
    const Row rows[] = {
        {0, "00", 1},          {1, "01", 1},          {0x7F, "7F", 1},
        {0x80, "80", 1},       {254, "FE", 1},        {255, "FF 00 FF", 3},
        {256, "FF 01 00", 3},  {0x1234, "FF 12 34", 3}, {65535, "FF FF FF", 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        const TLVLength length(row.length);
        EXPECT_EQ(length.GetSizeInOctets(), row.octets);
        EXPECT_EQ(Encoded(length), Hex(row.wire));

        // Each row is decoded again from its own wire, and the decode must consume exactly the
        // encoded octets and leave the iterator at the end.
        TLVBuffer buffer(Hex(row.wire).data(), Hex(row.wire).size());
        auto it = buffer.const_begin();
        TLVLength decoded;
        EXPECT_EQ(decoded.Decode(buffer, it, 0), row.octets);
        EXPECT_EQ(decoded.GetLength(), row.length);
        EXPECT_TRUE(it.equals(buffer.const_end()));
    }
}

TEST(TLVLength, AboveSixteenBitsIsRefused)
{
    // 65536 is one above the largest value that the two-octet long form can hold.
    EXPECT_THROW(TLVLength(65536), TLVError);
    EXPECT_THROW(TLVLength(0xFFFFFFFFu), TLVError);
}

TEST(TLVLength, TruncatedLongFormRunsOutOfBuffer)
{
    const Bytes wire = Hex("FF 01");
    TLVBuffer buffer(wire.data(), wire.size());
    auto it = buffer.const_begin();
    TLVLength length;
    // FF announces two more octets, but only one follows, so the read runs past the buffer.
    EXPECT_THROW(length.Decode(buffer, it, 0), TLVBuffer::TLVBufferOutOfRangeError);
    // After the failed read, the iterator rests at the end rather than past it.
    EXPECT_TRUE(it.equals(buffer.const_end()));
}

TEST(TLVTag, FromShort)
{
    struct Row { int number; const char* wire; unsigned int value; };
    const Row rows[] = {
        {0x00, "00", 0x00},
        {0x8F, "8F", 0x8F},
        {0xFF, "FF", 0xFF},
        {0x5F20, "5F 20", 0x5F20},
        {0x9F22, "9F 22", 0x9F22},  // negative as a short
        {0xFFFF, "FF FF", 0xFFFF},
        {0x0100, "01 00", 0x0100},  // not checked for the two-octet marker
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.number);
        // The number passes through a short, so 0x9F22 arrives negative, yet the tag still reports
        // it as unsigned 0x9F22.
        const TLVTag tag(static_cast<short>(row.number));
        EXPECT_EQ(tag.GetNumber(), row.value);
        // A tag takes one octet when its number is below 0x100 and two otherwise; 0x0100 takes two
        // even though 01 lacks the five one-bits.
        EXPECT_EQ(tag.GetSizeInOctets(), Hex(row.wire).size());
        EXPECT_EQ(Encoded(tag), Hex(row.wire));
        const TLVTag copy(tag);
        EXPECT_EQ(Encoded(copy), Hex(row.wire));
    }
    // A default tag is number 0 and encodes as one zero octet.
    EXPECT_EQ(Encoded(TLVTag()), Hex("00"));
}

TEST(TLVTag, DecodeReadsSecondOctetOnlyAfterFiveOneBits)
{
    struct Row { const char* wire; unsigned int consumed; unsigned int number; };
    // A second octet is read only when the low five bits of the first are all set: 9F, 5F, 1F and
    // FF read two, while 8F (low bits 0F) and 1E read one.
    const Row rows[] = {
        {"9F 22", 2, 0x9F22}, {"8F 22", 1, 0x8F}, {"5F 20", 2, 0x5F20},
        {"1F 01", 2, 0x1F01}, {"1E 01", 1, 0x1E}, {"FF 00", 2, 0xFF00},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.wire);
        const Bytes wire = Hex(row.wire);
        TLVTag tag;
        EXPECT_EQ(DecodeAll(tag, wire), row.consumed);
        EXPECT_EQ(tag.GetNumber(), row.number);
        EXPECT_EQ(tag.GetSizeInOctets(), row.consumed);
    }
}

TEST(TLVTag, OrderedByNumber)
{
    EXPECT_TRUE(TLVTag(0x81) < TLVTag(0x82));
    EXPECT_FALSE(TLVTag(0x82) < TLVTag(0x81));
    // Comparison uses the unsigned number, so 0x9F22 sorts after 0xFF even though it is negative
    // as a short.
    EXPECT_TRUE(TLVTag(0xFF) < TLVTag(static_cast<short>(0x9F22)));
    EXPECT_FALSE(TLVTag(0x8F) < TLVTag(0x8F));
}

TEST(TLVBuffer, ReadOneOctetStopsAtEnd)
{
    TLVBuffer empty;
    auto it = empty.const_begin();
    // An empty buffer has nothing to read, so the first read already fails.
    EXPECT_THROW(empty.ReadOneOctet(it), TLVBuffer::TLVBufferOutOfRangeError);

    TLVBuffer buffer;
    buffer.WriteOneOctet(0xAB);
    auto at = buffer.const_begin();
    EXPECT_EQ(buffer.ReadOneOctet(at), 0xAB);
    EXPECT_TRUE(at.equals(buffer.const_end()));
    // A failing read leaves the iterator at the end, as the next line checks.
    EXPECT_THROW(buffer.ReadOneOctet(at), TLVBuffer::TLVBufferOutOfRangeError);
    EXPECT_TRUE(at.equals(buffer.const_end()));
}

TEST(TLVFixedStringValue, PadsAndRefusesOverlongStrings)
{
    TLVFixedStringValue value(3);
    // An unset fixed value encodes as spaces, and a shorter string is padded on the right with
    // 0x20.
    EXPECT_EQ(Encoded(value), Hex("20 20 20"));
    value.SetString("ab");
    EXPECT_EQ(Encoded(value), Hex("61 62 20"));
    // The overlong string is refused without touching the stored value, as the next encoding
    // shows.
    EXPECT_THROW(value.SetString("abcd"), TLVFixedStringValue::IllegalSizeClass);
    EXPECT_EQ(Encoded(value), Hex("61 62 20"));
    value.SetString("xyz");
    EXPECT_EQ(Encoded(value), Hex("78 79 7A"));

    // A fixed size must be positive, so zero and negative sizes are refused at construction.
    EXPECT_THROW(TLVFixedStringValue(0), TLVFixedStringValue::IllegalSizeClass);
    EXPECT_THROW(TLVFixedStringValue(-4), TLVFixedStringValue::IllegalSizeClass);
}

TEST(TLVDynamicStringValue, SizeClasses)
{
    struct Row { int minimum; int maximum; bool ok; };
    // The minimum must be at least 0 and below the maximum, so an equal pair such as 5,5 is
    // refused along with -1,3 and 4,2.
    const Row ctor[] = {
        {0, 1, true}, {0, 256, true}, {1, 32, true}, {5, 5, false}, {-1, 3, false}, {4, 2, false},
    };
    for (const Row& row : ctor) {
        // Folds both bounds into one number, so the row 1,32 shows as 1032.
        SCOPED_TRACE(row.minimum * 1000 + row.maximum);
        if (row.ok)
            EXPECT_NO_THROW(TLVDynamicStringValue(row.minimum, row.maximum));
        else
            EXPECT_THROW(TLVDynamicStringValue(row.minimum, row.maximum),
                         TLVDynamicStringValue::IllegalSizeClass);
    }

    TLVDynamicStringValue open(0, 256);
    // Before any SetString the value reports its maximum, 256, as its size.
    EXPECT_EQ(open.GetSizeInOctets(), 256u);  // maximum spaces until set
    open.SetString("");
    EXPECT_EQ(Encoded(open), Bytes());
    open.SetString(std::string(256, 'k'));
    EXPECT_EQ(open.GetSizeInOctets(), 256u);
    // 257 exceeds the maximum, and the refused call leaves the 256-octet string in place.
    EXPECT_THROW(open.SetString(std::string(257, 'k')), TLVDynamicStringValue::IllegalSizeClass);
    EXPECT_EQ(open.GetString(), std::string(256, 'k'));

    TLVDynamicStringValue name(1, 32);
    // A minimum of 1 refuses the empty string.
    EXPECT_THROW(name.SetString(""), TLVDynamicStringValue::IllegalSizeClass);
    name.SetString("AB");
    EXPECT_EQ(Encoded(name), Hex("41 42"));
}

TEST(TLVDataObject, EmptyObjectIsTagAndZeroLength)
{
    TLVDynamicStringObject empty(0, 256);
    empty.SetString("");
    // An unset tag gives 00, followed by length 00 and no value octets.
    EXPECT_EQ(Encoded(empty), Hex("00 00"));
    TLVDynamicStringObject tagged(0, 256);
    tagged.SetString("");
    tagged.SetTag(TLVTag(0x81));
    EXPECT_EQ(Encoded(tagged), Hex("81 00"));
}

TEST(TLVDataObject, ConstructedKnownAnswer)
{
    KeyLike tree;
    tree.key.SetString(Str(Hex("01 02 03")));
    tree.curve.SetString("AB");
    // Length 0A is 5 for 96 03 01 02 03 plus 5 for 89 03 and curve "AB" padded to three octets.
    EXPECT_EQ(Encoded(tree), Hex("8F 0A 96 03 01 02 03 89 03 41 42 20"));
    EXPECT_EQ(tree.GetLength().GetLength(), 10u);
    EXPECT_TRUE(tree.IsConstructed());
    EXPECT_FALSE(tree.key.IsConstructed());
    EXPECT_EQ(tree.key.GetTag().GetNumber(), 0x96u);
}

TEST(TLVDataObject, LongLengthsAtTheBoundaries)
{
    struct Row { unsigned int octets; const char* header; };
    // 254 keeps the short length FE, while 255 and 256 switch to FF plus two octets, so the header
    // grows from two octets to four.
    const Row rows[] = {{254, "81 FE"}, {255, "81 FF 00 FF"}, {256, "81 FF 01 00"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.octets);
        TLVDynamicStringObject object(0, 1000);
        object.SetTag(TLVTag(0x81));
        object.SetString(std::string(row.octets, 'z'));
        Bytes expected = Hex(row.header);
        expected.insert(expected.end(), row.octets, 'z');
        EXPECT_EQ(Encoded(object), expected);
    }
}

TEST(TLVDataObject, LengthAboveSixteenBitsIsRefusedAndWritesNothing)
{
    // Each child is 16000 value octets plus tag 1 and long length 3, which is 16004; four children
    // make 64016, under 65536.
    Huge fits(16000);  // 4 x 16004 = 64016
    // The outer tag and its long length add 4 to the 64016 content octets.
    EXPECT_EQ(fits.GetSizeInOctets(), 4u + 64016u);

    // Four children of 17004 octets make 68016, more than a length can hold.
    Huge tooBig(17000);  // 4 x 17004 = 68016
    TLVBuffer buffer;
    buffer.WriteOneOctet(0x55);
    // Encode fails before writing anything, so the buffer keeps only its earlier 55.
    EXPECT_THROW(tooBig.Encode(buffer), TLVError);
    EXPECT_EQ(Of(buffer), Hex("55"));
    EXPECT_THROW(tooBig.GetSizeInOctets(), TLVError);
    EXPECT_THROW(tooBig.GetLength(), TLVError);
}

TEST(TLVDataObject, AddElementUsesLowSixteenBitsOfTag)
{
    struct Row { int tag; const char* header; };
    // Only the low sixteen bits of the tag are kept, so 0x1FF20 encodes as FF 20 and 0x10081 as
    // 81.
    const Row rows[] = {{0x81, "81"}, {0x5F20, "5F 20"}, {0x1FF20, "FF 20"}, {0x10081, "81"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tag);
        // Although it is declared Primitive, the parent still encodes its added child after its
        // own tag 00 and length.
        Open parent(TLVDataObject::Primitive);
        TLVDynamicStringObject child(0, 4);
        child.SetString("");
        parent.AddElement(child, row.tag);
        Bytes expected = Hex("00 00");
        const Bytes header = Hex(row.header);
        // The parent's length is the child's tag octets plus its zero length octet, for example 3
        // for 5F 20.
        expected[1] = static_cast<unsigned char>(header.size() + 1);
        expected.insert(expected.end(), header.begin(), header.end());
        expected.push_back(0x00);
        EXPECT_EQ(Encoded(parent), expected);
    }
}

TEST(TLVDataObject, DuplicateTagIsEncodedButIndexKeepsFirst)
{
    class Twice : public TLVDataObject {
    public:
        Twice() : TLVDataObject(Constructed), first(0, 4), second(0, 4)
        {
            SetTag(TLVTag(0x8F));
            first.SetString("A");
            second.SetString("B");
            AddElements();
        }
        void AddElements() override
        {
            AddElement(first, 0x81);
            AddElement(second, 0x81);
        }
        TLVDynamicStringObject first, second;
    } tree;
    // Both children are encoded in order, each under tag 81.
    EXPECT_EQ(Encoded(tree), Hex("8F 06 81 01 41 81 01 42"));

    const Bytes wire = Hex("8F 06 81 01 58 81 01 59");
    // Decoding sends every 81 element to the first child only, so X and then Y are stored there
    // with the later one winning, and second keeps B.
    EXPECT_EQ(DecodeAll(tree, wire), 8u);
    EXPECT_EQ(tree.first.GetString(), "Y");
    EXPECT_EQ(tree.second.GetString(), "B");
}

TEST(TLVDataObject, FreeFunctionsAppendAndIndex)
{
    Open parent(TLVDataObject::Constructed);
    parent.SetTag(TLVTag(0xA0));
    TLVDynamicStringObject a(0, 4), b(0, 4);
    a.SetString("a");
    b.SetString("b");
    a.SetTag(TLVTag(0x81));
    b.SetTag(TLVTag(0x82));
    AppendToList(parent, a);
    AppendToList(parent, b);
    // AppendToList decides what is encoded, and InsertToMap decides what decode can match.
    InsertToMap(parent, a, TLVTag(0x81));
    InsertToMap(parent, b, TLVTag(0x81));  // left as it is: a keeps the key
    EXPECT_EQ(Encoded(parent), Hex("A0 06 81 01 61 82 01 62"));

    const Bytes wire = Hex("A0 06 81 01 78 82 01 79");
    // Decoding finds 81 in the index and fills a, while 82 was only appended.
    DecodeAll(parent, wire);
    EXPECT_EQ(a.GetString(), "x");
    EXPECT_EQ(b.GetString(), "b");  // 82 is not indexed: skipped
}

TEST(TLVDataObject, DecodeRoundTrip)
{
    struct Row { const char* key; const char* curve; };
    const Row rows[] = {{"", "XYZ"}, {"01", ""}, {"01 02 03", "AB"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        KeyLike source;
        source.key.SetString(Str(Hex(row.key)));
        source.curve.SetString(row.curve);
        const Bytes wire = Encoded(source);

        KeyLike target;  // key at its maximum size, so any key fits
        TLVBuffer buffer(wire.data(), wire.size());
        auto it = buffer.const_begin();
        // Decode must return the full wire size, and re-encoding the result must reproduce the
        // wire, including the empty key and empty curve rows.
        EXPECT_EQ(target.Decode(buffer, it, 0), wire.size());
        EXPECT_TRUE(it.equals(buffer.const_end()));
        EXPECT_EQ(Encoded(target), wire);
        EXPECT_EQ(target.GetTag().GetNumber(), 0x8Fu);
    }
}

TEST(TLVDataObject, DecodeOverwritesOwnTagAndSkipsUnknownChildren)
{
    // Length 11 hex is 17: the unknown 99 child (4), the key (5), the unknown two-octet-tag 5F 01
    // child (3) and the curve (5).
    const Bytes wire = Hex("A1 11 99 02 EE EE 96 03 01 02 03 5F 01 00 89 03 41 42 43");
    KeyLike target;
    EXPECT_EQ(DecodeAll(target, wire), wire.size());
    // Decode stores the wire's tag A1 in place of the 8F set by the constructor.
    EXPECT_EQ(target.GetTag().GetNumber(), 0xA1u);
    EXPECT_EQ(target.key.GetString(), Str(Hex("01 02 03")));
    EXPECT_EQ(target.curve.GetString(), "ABC");
}

TEST(TLVDataObject, DecodeStepsOverValueOctetsNoElementTakes)
{
    // The key value holds two octets, so only two are taken from a four-octet
    // element; the rest must not be read as the next child.
    KeyLike target;
    target.key.SetString("pq");
    // Length 0B is 11: 96 04 with four octets (6) plus the curve element (5).
    const Bytes wire = Hex("8F 0B 96 04 01 02 03 04 89 03 41 42 43");
    EXPECT_EQ(DecodeAll(target, wire), wire.size());
    EXPECT_EQ(target.key.GetString(), Str(Hex("01 02")));
    EXPECT_EQ(target.curve.GetString(), "ABC");

    // A fixed value followed by spare octets in its own element.
    TLVFixedStringObject fixed(3);
    const Bytes spare = Hex("89 05 41 42 43 44 45 77");
    TLVBuffer sb(spare.data(), spare.size());
    auto at = sb.const_begin();
    // Seven octets are consumed: the tag, the length and all five value octets, although only
    // three fill the value, so 77 is the next octet.
    EXPECT_EQ(fixed.Decode(sb, at, 0), 7u);
    EXPECT_EQ(fixed.GetString(), "ABC");
    EXPECT_EQ(sb.ReadOneOctet(at), 0x77);
}

TEST(TLVDataObject, DecodeRefusesChildrenRunningPastTheirParent)
{
    struct Row { const char* wire; };
    // Each row breaks the parent's length or a child's own length, and for every one Decode must
    // throw TLVError itself.
    const Row rows[] = {
        {"8F 04 96 03 01 02 03 89 03 41 42 43"},       // key ends past the parent
        {"8F 06 96 03 01 02 03 89 03 41 42 43"},       // next header alone past it
        {"8F 07 96 03 01 02 03 89 03 41 42 43"},       // curve value past it
        {"8F 06 99 05 00 00 00 00 00 89 03 41 42 43"},  // skipped child past it
        {"8F 0A 96 03 01 02 03 89 02 41 42 43"},       // fixed value longer than its element
        {"8F 05 96 FF 01 00 00 89 03 41 42 43"},       // long length past it
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.wire);
        const Bytes wire = Hex(row.wire);
        KeyLike target;
        // Setting curve first shows that no row gets as far as storing a new curve.
        target.curve.SetString("zzz");
        TLVBuffer buffer(wire.data(), wire.size());
        auto it = buffer.const_begin();
        try {
            target.Decode(buffer, it, 0);
            ADD_FAILURE() << "no exception";
        } catch (const TLVError& e) {
            // typeid compares the dynamic type, so a class derived from TLVError would fail here.
            EXPECT_EQ(typeid(e), typeid(TLVError));
        }
        EXPECT_EQ(target.curve.GetString(), "zzz");
    }
}

TEST(TLVDataObject, EveryTruncationRunsOutOfBuffer)
{
    KeyLike source;
    source.key.SetString(std::string(256, 'k'));
    source.curve.SetString("AB");
    const Bytes wire = Encoded(source);
    // 4 for tag 8F and long length 265, 4 for tag 96 and long length 256, 256 key octets, and 5
    // for the curve element.
    ASSERT_EQ(wire.size(), 4u + 4u + 256u + 5u);
    // Every strict prefix, from empty to one octet short, must end in the out-of-range error,
    // never in success or another error.
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        KeyLike target;
        TLVBuffer buffer(wire.data(), cut);
        auto it = buffer.const_begin();
        EXPECT_THROW(target.Decode(buffer, it, 0), TLVBuffer::TLVBufferOutOfRangeError);
    }
}

TEST(TLVDataObject, DecodedValueShorterThanMinimumIsRefused)
{
    // An empty element is an empty value, which a name must not be.
    TLVDynamicStringObject name(1, 32);
    name.SetString("dev");
    const Bytes wire = Hex("84 00");
    // The refusal leaves the earlier value "dev" untouched.
    EXPECT_THROW(DecodeAll(name, wire), TLVDynamicStringValue::IllegalSizeClass);
    EXPECT_EQ(name.GetString(), "dev");

    // A value that may be empty becomes empty.
    TLVDynamicStringObject data(0, 32);
    data.SetString("old");
    EXPECT_EQ(DecodeAll(data, wire), 2u);
    EXPECT_EQ(data.GetString(), "");

    // A fixed value cannot come from an empty element.
    TLVFixedStringObject fixed(3);
    // An empty element cannot fill three fixed octets.
    EXPECT_THROW(DecodeAll(fixed, wire), TLVError);

    // A value asked for fewer octets than its minimum refuses them.
    TLVDynamicStringValue value(2, 32);
    value.SetString("dev");
    const Bytes one = Hex("41");
    // The bare value is given a count of 1, below its minimum of 2, and refuses it while keeping
    // "dev".
    EXPECT_THROW(DecodeAll(value, one, 1), TLVDynamicStringValue::IllegalSizeClass);
    EXPECT_EQ(value.GetString(), "dev");
}
