// Parsers of what cards send and the module builds: TLV, templates, select responses, card-information maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "cnslib/apdu/CardInfo.h"
#include "cnslib/apdu/SelectResponse.h"
#include "cnslib/apdu/TLV.h"
#include "cnslib/apdu/Templates.h"
#include "tests/apdu/apdu_bytes.h"

using namespace apdutest;

namespace {

// Decodes object from the whole of wire; the octets it consumed.
unsigned int DecodeAll(WritableObject& object, const Bytes& wire, unsigned int count = 0)
{
    TLVBuffer buffer(wire.data(), wire.size());
    auto it = buffer.const_begin();
    return object.Decode(buffer, it, count);
}

template <typename T> Bytes Encoded(const T& object)
{
    TLVBuffer buffer;
    object.Encode(buffer);
    EXPECT_EQ(buffer.GetSize(), object.GetSizeInOctets());
    return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetSize());
}

// A constructed test tree: tag 8F { 96: dynamic 0..256, 89: fixed 3 }.
struct KeyLike : TLVDataObject {
    KeyLike() : TLVDataObject(Constructed), key(0, 256), curve(3) { SetTag(TLVTag(0x8F)), AddElements(); }
    void AddElements() override { AddElement(key, 0x96), AddElement(curve, 0x89); }
    TLVDynamicStringObject key;
    TLVFixedStringObject curve;
};

// A constructed 8F of four values of the given size, or of children added from outside.
struct Open : TLVDataObject {
    explicit Open(unsigned int each = 0) : TLVDataObject(Constructed)
    {
        SetTag(TLVTag(0x8F));
        for (int i = 0; each != 0 && i < 4; ++i) {
            v[i].SetString(std::string(each, 'x'));
            AddElement(v[i], 0x81 + i);
        }
    }
    void AddElements() override {}
    TLVDynamicStringObject v[4] = {{0, 20000}, {0, 20000}, {0, 20000}, {0, 20000}};
};

const unsigned char key[3] = {1, 2, 3}, name[2] = {0x41, 0x42};

// Refused with a TLVError itself, not one of its subclasses.
bool RefusedAsTLVError(const std::function<void()>& action)
{
    try {
        action();
    } catch (const TLVError& e) {
        return typeid(e) == typeid(TLVError);
    }
    return false;
}

}  // namespace

TEST(TLVCoding, LengthsAndTags)
{
    const struct { unsigned int length; const char* wire; } lengths[] = {
        {0, "00"}, {0x80, "80"}, {254, "FE"}, {255, "FF 00 FF"}, {256, "FF 01 00"}, {65535, "FF FF FF"},
    };
    for (const auto& row : lengths) {
        TLVLength decoded;
        EXPECT_EQ(Encoded(TLVLength(row.length)), Hex(row.wire));
        EXPECT_EQ(DecodeAll(decoded, Hex(row.wire)), Hex(row.wire).size());
        EXPECT_EQ(decoded.GetLength(), row.length);
    }
    EXPECT_THROW(TLVLength(65536), TLVError);
    EXPECT_THROW(TLVLength(0xFFFFFFFFu), TLVError);
    TLVLength length;
    EXPECT_THROW(DecodeAll(length, Hex("FF 01")), TLVBuffer::TLVBufferOutOfRangeError);
    // A tag's second octet is read only after five one-bits.
    const struct { const char* wire; unsigned int consumed, number; } tags[] = {
        {"9F 22", 2, 0x9F22}, {"8F 22", 1, 0x8F}, {"1F 01", 2, 0x1F01}, {"1E 01", 1, 0x1E}, {"FF 00", 2, 0xFF00},
    };
    for (const auto& row : tags) {
        TLVTag tag;
        const Bytes wire = Hex(row.wire);
        EXPECT_EQ(DecodeAll(tag, wire), row.consumed) << row.wire;
        EXPECT_EQ(tag.GetNumber(), row.number) << row.wire;
        EXPECT_EQ(Encoded(tag), Bytes(wire.begin(), wire.begin() + row.consumed)) << row.wire;
    }
    EXPECT_EQ(Encoded(TLVTag(static_cast<short>(0x9F22))), Hex("9F 22"));  // negative as a short
}

TEST(TLVCoding, ConstructedObjects)
{
    KeyLike tree;
    tree.key.SetString("\x01\x02\x03"), tree.curve.SetString("AB");
    EXPECT_EQ(Encoded(tree), Hex("8F 0A 96 03 01 02 03 89 03 41 42 20"));
    // AddElement keeps a tag's low sixteen bits; of two children of one tag both are encoded, the first decoded
    // into. A child only appended is encoded, not indexed; indexing a taken tag again keeps the first child.
    Open parent;
    TLVDynamicStringObject kids[4] = {{0, 4}, {0, 4}, {0, 4}, {0, 4}};
    for (int i = 0; i < 4; ++i) kids[i].SetString(std::string(1, static_cast<char>('A' + i)));
    parent.AddElement(kids[0], 0x1FF20), parent.AddElement(kids[1], 0x10081), parent.AddElement(kids[2], 0x81);
    kids[3].SetTag(TLVTag(0x82));
    AppendToList(parent, kids[3]), InsertToMap(parent, kids[3], TLVTag(0x81));
    EXPECT_EQ(Encoded(parent), Hex("8F 0D FF 20 01 41 81 01 42 81 01 43 82 01 44"));
    EXPECT_EQ(DecodeAll(parent, Hex("8F 09 81 01 58 81 01 59 82 01 5A")), 11u);
    EXPECT_EQ(kids[1].GetString() + kids[2].GetString() + kids[3].GetString(), "YCD");
    // Lengths above sixteen bits are refused and nothing is written.
    EXPECT_EQ(Open(16000).GetSizeInOctets(), 4u + 4 * 16004u);
    Open tooBig(17000);
    TLVBuffer buffer;
    EXPECT_THROW(tooBig.Encode(buffer), TLVError);
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_THROW(tooBig.GetSizeInOctets(), TLVError);
    EXPECT_THROW(tooBig.GetLength(), TLVError);
    // Decoding overwrites the object's own tag and skips unknown children.
    KeyLike target;
    EXPECT_EQ(DecodeAll(target, Hex("A1 11 99 02 EE EE 96 03 01 02 03 5F 01 00 89 03 41 42 43")), 19u);
    EXPECT_EQ(target.GetTag().GetNumber(), 0xA1u);
    EXPECT_EQ(target.key.GetString() + target.curve.GetString(), "\x01\x02\x03" "ABC");
    // A two-octet value takes two octets of a four-octet element; the rest is not read as the next child.
    KeyLike shortKey;
    shortKey.key.SetString("pq");
    EXPECT_EQ(DecodeAll(shortKey, Hex("8F 0B 96 04 01 02 03 04 89 03 41 42 43")), 13u);
    EXPECT_EQ(shortKey.key.GetString() + shortKey.curve.GetString(), "\x01\x02" "ABC");
    TLVFixedStringObject fixed(3);  // likewise a fixed value: the 77 after its element stays
    EXPECT_EQ(DecodeAll(fixed, Hex("89 05 41 42 43 44 45 77")), 7u);
    EXPECT_EQ(fixed.GetString(), "ABC");
}

TEST(TLVCoding, DecodeRefusals)
{
    // Children running past their parent: refused as a TLVError itself, the target left alone.
    for (const char* wire : {
             "8F 04 96 03 01 02 03 89 03 41 42 43",        // key ends past the parent
             "8F 06 96 03 01 02 03 89 03 41 42 43",        // next header alone past it
             "8F 07 96 03 01 02 03 89 03 41 42 43",        // curve value past it
             "8F 06 99 05 00 00 00 00 00 89 03 41 42 43",  // skipped child past it
             "8F 0A 96 03 01 02 03 89 02 41 42 43",        // fixed value longer than its element
             "8F 05 96 FF 01 00 00 89 03 41 42 43",        // long length past it
         }) {
        KeyLike target;
        target.curve.SetString("zzz");
        EXPECT_TRUE(RefusedAsTLVError([&] { DecodeAll(target, Hex(wire)); })) << wire;
        EXPECT_EQ(target.curve.GetString(), "zzz") << wire;
    }
    // Every truncation runs out of buffer.
    KeyLike source;
    source.key.SetString(std::string(256, 'k')), source.curve.SetString("AB");
    const Bytes wire = Encoded(source);
    ASSERT_EQ(wire.size(), 4u + 4u + 256u + 5u);
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
        KeyLike target;
        EXPECT_THROW(DecodeAll(target, Bytes(wire.begin(), wire.begin() + cut)), TLVBuffer::TLVBufferOutOfRangeError) << cut;
    }
    // A decoded value shorter than its minimum; one that may be empty becomes empty.
    const Bytes empty = Hex("84 00");
    TLVDynamicStringObject name(1, 32), data(0, 32);
    TLVDynamicStringValue value(2, 32);
    name.SetString("dev"), data.SetString("old"), value.SetString("val");
    EXPECT_THROW(DecodeAll(name, empty), TLVDynamicStringValue::IllegalSizeClass);
    EXPECT_EQ(DecodeAll(data, empty), 2u);
    EXPECT_THROW(DecodeAll(value, Hex("41"), 1), TLVDynamicStringValue::IllegalSizeClass);
    EXPECT_EQ(name.GetString() + data.GetString() + value.GetString(), "devval");
    TLVFixedStringObject fixed(3);
    EXPECT_THROW(DecodeAll(fixed, empty), TLVError);
}

// The forms no command's known answer shows (the command tests pin the rest).
TEST(Templates, KnownAnswers)
{
    const struct { std::function<Bytes()> encode; const char* wire; } rows[] = {
        {[] { return Encoded(TLVPrivateECCData(0xA1, nullptr, 0, 0xEC, 0x20)); }, "A1 07 96 00 89 03 EC EC 20"},
        {[] { return Encoded(TLVECCCurveFIDData(0xFF, 0x20)); }, "00 03 FF EC 20"},
        {[] { return Encoded(TLVBiometricKeyData(0x07, name, 2, key, 2, key, 3)); }, "EA 10 8A 01 07 84 02 41 42 81 02 01 02 82 03 01 02 03"},
        {[] { return Encoded(TLVECCCurveData(0x7C, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0)); }, "7C 0A 90 00 91 00 92 00 93 00 95 00"},
    };
    for (const auto& row : rows) EXPECT_EQ(SpacedHex(row.encode()), SpacedHex(Hex(row.wire)));
    // Every curve part at its maximum, in long-form lengths.
    const Bytes d1 = run(1, 256), d2 = run(2, 256), d3 = run(3, 256), d4 = run(4, 512), d5 = run(5, 257);
    const TLVECCCurveData curve(0x8F, Exact(d1).get(), 256, Exact(d2).get(), 256, Exact(d3).get(), 256,
                                Exact(d4).get(), 512, Exact(d5).get(), 257);
    EXPECT_EQ(Encoded(curve), Hex("8F FF 06 15 90 FF 01 00") + d1 + Hex("91 FF 01 00") + d2 + Hex("92 FF 01 00") + d3 +
                                  Hex("93 FF 02 00") + d4 + Hex("95 FF 01 01") + d5);
    // The children keep their own copies: the caller's buffer may change.
    unsigned char mutableKey[3] = {1, 2, 3};
    const TLVPrivateECCData ecc(0x8F, mutableKey, 3, 0, 1);
    mutableKey[0] = 0xEE;
    EXPECT_EQ(Encoded(ecc), Hex("8F 0A 96 03 01 02 03 89 03 00 EC 01"));
}

TEST(Templates, SizeClasses)
{
    // The largest count taken; one more, absurd counts and null octets with a count refused before any reading.
    using Build = std::function<void(const unsigned char*, unsigned int)>;
    const struct { Build build; unsigned int largest; } rows[] = {
        {[](const unsigned char* p, unsigned int c) { TLVPrivateECCData(0x8F, p, c, 0, 0); }, 256},
        {[](const unsigned char* p, unsigned int c) { TLVPublicECCData(0x8F, p, c, 0, 0); }, 512},
        {[](const unsigned char* p, unsigned int c) { TLVBiometricKeyData(1, p, c, nullptr, 0, nullptr, 0); }, 32},
        {[](const unsigned char* p, unsigned int c) { TLVEmptyBiometricKeyData(p, c, nullptr, 0); }, 32},
        {[](const unsigned char* p, unsigned int c) { TLVBiometricKeyData(1, name, 2, p, c, nullptr, 0); }, 10000},
        {[](const unsigned char* p, unsigned int c) { TLVBiometricKeyData(1, name, 2, nullptr, 0, p, c); }, 10000},
        {[](const unsigned char* p, unsigned int c) { TLVEmptyBiometricKeyData(name, 2, p, c); }, 10000},
        {[](const unsigned char* p, unsigned int c) { TLVECCCurveData(0x8F, p, c, 0, 0, 0, 0, 0, 0, 0, 0); }, 256},
        {[](const unsigned char* p, unsigned int c) { TLVECCCurveData(0x8F, 0, 0, p, c, 0, 0, 0, 0, 0, 0); }, 256},
        {[](const unsigned char* p, unsigned int c) { TLVECCCurveData(0x8F, 0, 0, 0, 0, p, c, 0, 0, 0, 0); }, 256},
        {[](const unsigned char* p, unsigned int c) { TLVECCCurveData(0x8F, 0, 0, 0, 0, 0, 0, p, c, 0, 0); }, 512},
        {[](const unsigned char* p, unsigned int c) { TLVECCCurveData(0x8F, 0, 0, 0, 0, 0, 0, 0, 0, p, c); }, 257},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto block = Exact(run(0x5A, rows[i].largest)), one = Exact(Bytes(1));
        EXPECT_NO_THROW(rows[i].build(block.get(), rows[i].largest)) << i;
        for (unsigned int refused : {rows[i].largest + 1, 0x80000000u, 0xFFFFFFFFu})
            EXPECT_THROW(rows[i].build(one.get(), refused), TLVDynamicStringValue::IllegalSizeClass) << i;
        EXPECT_TRUE(RefusedAsTLVError([&] { rows[i].build(nullptr, 1); })) << i;
    }
    // A device name must not be empty.
    EXPECT_THROW(rows[2].build(nullptr, 0), TLVDynamicStringValue::IllegalSizeClass);
    EXPECT_THROW(rows[3].build(nullptr, 0), TLVDynamicStringValue::IllegalSizeClass);
}

using namespace CNSLib;

namespace {

// An FCI template 6F L around the given elements.
Bytes Fci(const std::vector<Bytes>& elements)
{
    Bytes out = {0x6F, 0};
    for (const Bytes& e : elements) out = out + e;
    out[1] = static_cast<unsigned char>(out.size() - 2);
    return out;
}

// Parses the first length octets from an exactly-sized heap copy: a read past them is caught under ASan.
template <typename Record> Record Parse(const Bytes& response, std::size_t length = SIZE_MAX)
{
    length = std::min(length, response.size());
    return Record(Exact(Bytes(response.begin(), response.begin() + length)).get(), static_cast<unsigned int>(length));
}

template <typename Record> bool Unrecognized(const Bytes& response, std::size_t length = SIZE_MAX)
{
    try {
        Parse<Record>(response, length);
    } catch (const char* text) {
        return std::string(text) == "Unrecognized buffer";
    }
    return false;
}

// Field by field, padding too: every record zeroes itself whole before it parses.
template <typename Record> bool Same(const Record& a, const Record& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every prefix: below two octets unrecognised, else the record of the elements wholly inside the prefix. Answers the
// record of the whole template.
template <typename Record> Record CheckEveryPrefix(const std::vector<Bytes>& elements)
{
    const Bytes full = Fci(elements);
    for (std::size_t cut = 0; cut <= full.size(); ++cut) {
        std::vector<Bytes> whole;
        for (std::size_t end = 2, i = 0; i < elements.size() && end + elements[i].size() <= cut; ++i) {
            end += elements[i].size();
            whole.push_back(elements[i]);
        }
        EXPECT_TRUE(cut < 2 ? Unrecognized<Record>(full, cut) : Same(Parse<Record>(full, cut), Parse<Record>(Fci(whole)))) << cut;
    }
    return Parse<Record>(full);
}

const Bytes kCb24 = Hex("CB 18 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17");

}  // namespace

using U = std::vector<unsigned>;

TEST(SelectResponse, DfAndEfFields)
{
    // 85 keeps the larger of old and new, 87 overwrites; a name runs to its first zero, one of the wrong size is
    // skipped; short A5 words are zero.
    const struct { const char* fci; U fields; } rows[] = {  // total and free memory, name length, A5 words
        {"6F 10 87 08 00 01 00 00 00 00 80 00 85 04 00 10 00 20", {65536, 32768, 0, 0, 0, 0, 0}},
        {"6F 1C 85 04 00 10 00 20 85 04 00 08 00 40 87 08 00 00 00 01 00 00 00 02 85 04 00 03 00 01", {3, 2, 0, 0, 0, 0, 0}},
        {"6F 0C 85 04 00 10 00 20 85 04 00 08 00 40", {0x10, 0x40, 0, 0, 0, 0, 0}},
        {"6F 12 84 10 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50", {0, 0, 16, 0, 0, 0, 0}},
        {"6F 12 84 10 00 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50", {0, 0, 0, 0, 0, 0, 0}},
        {"6F 04 84 02 41 42", {0, 0, 0, 0, 0, 0, 0}},
        {"6F 18 84 10 41 42 43 00 00 00 00 00 00 00 00 00 00 00 00 00 84 04 58 59 5A 5B", {0, 0, 3, 0, 0, 0, 0}},
        {"6F 08 A5 06 00 01 00 02 00 03", {0, 0, 0, 1, 2, 3, 0}}, {"6F 0B A5 09 00 01 00 02 10 01 20 02 FF", {0, 0, 0, 1, 2, 0x1001, 0}},
        {"6F 07 A5 05 00 01 00 02 00", {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        const auto r = Parse<SelectDFResponseStruct>(Hex(row.fci));
        EXPECT_EQ(U({r.totalMemory, r.freeContigMemory, r.nameLength, r.a5Words[0], r.a5Words[1], r.a5Words[2], r.a5Words[3]}),
                  row.fields) << row.fci;
    }
    // Unknown tags and wrong lengths skipped; the walk stops at the template's end and at an element past it.
    const struct { const char* fci; U fields; } efRows[] = {  // fid, file size, SFI, descriptor and its third byte
        {"6F 03 88 01 00", {0, 0, 0, 0, 0}}, {"6F 03 88 01 05", {0, 0, 1, 0, 0}}, {"6F 05 82 03 01 02 03", {0, 0, 0, 1, 3}},
        {"6F 04 82 02 01 02", {0, 0, 0, 0, 0}}, {"6F 04 88 02 01 01", {0, 0, 0, 0, 0}},
        {"6F 12 99 03 01 02 03 80 03 00 10 00 83 02 3F 00 80 02 01 00", {0x3F00, 0x0100, 0, 0, 0}},
        {"6F 04 83 02 3F 00 80 02 01 00", {0x3F00, 0, 0, 0, 0}}, {"6F 06 83 02 3F 00 80 02 01 00", {0x3F00, 0, 0, 0, 0}},
        {"6F FF 83 02 3F 00 80 02 01 00", {0x3F00, 0x0100, 0, 0, 0}},  // a template longer than what was received
    };
    for (const auto& row : efRows) {
        const auto r = Parse<SelectEFResponseStruct>(Hex(row.fci));
        EXPECT_EQ(U({r.fid, r.fileSize, r.hasSfi, r.descriptor, r.descriptorByte3}), row.fields) << row.fci;
    }
    // The DF and EF length rules differ.
    const Bytes long86 = Hex("6F 0E 86 0C 01 02 03 04 05 06 07 08 09 0A 0B 0C");
    const auto df = Parse<SelectDFResponseStruct>(long86);
    EXPECT_EQ(Bytes(df.securityAttributes, df.securityAttributes + 9), Hex("01 02 03 04 05 06 07 08 09"));
    const auto ef = Parse<SelectEFResponseStruct>(long86);
    EXPECT_EQ(Bytes(ef.securityAttributes, ef.securityAttributes + 9), Bytes(9, 0));
    const auto dfCb = Parse<SelectDFResponseStruct>(Fci({kCb24}));
    EXPECT_EQ(Bytes(dfCb.cbData, dfCb.cbData + 16), Bytes(kCb24.begin() + 2, kCb24.begin() + 18));
    const auto efCb = Parse<SelectEFResponseStruct>(Fci({kCb24}));
    EXPECT_EQ(Bytes(efCb.cbData, efCb.cbData + 24), Bytes(kCb24.begin() + 2, kCb24.end()));
    const auto bso = Parse<SelectBSOResponseStruct>(Fci({Hex("84 28") + run('a', 40)}));
    EXPECT_EQ(bso.nameLength, 32u);
    EXPECT_EQ(Bytes(bso.name, bso.name + 33), run('a', 32) + Bytes(1, 0));
    // A5 of 12 octets has no retry counters; of 13 is ignored.
    const auto a12 = Parse<SelectBSOResponseStruct>(Hex("6F 0E A5 0C 10 01 20 02 30 03 A1 A2 A3 A4 40 04"));
    EXPECT_EQ(U({a12.nextBsoId, a12.a5Word4, a12.retryLimit}), U({0x1001, 0x4004, 0}));
    EXPECT_EQ(Parse<SelectBSOResponseStruct>(Hex("6F 0F A5 0D 10 01 20 02 30 03 A1 A2 A3 A4 40 04 03")).nextBsoId, 0u);
}

TEST(SelectResponse, EveryPrefix)
{
    EXPECT_TRUE(Same(SelectDFResponseStruct(), Parse<SelectDFResponseStruct>(Hex("6F 00"))));
    EXPECT_TRUE(Same(SelectEFResponseStruct(), Parse<SelectEFResponseStruct>(Hex("6F 00"))));
    EXPECT_TRUE(Same(SelectBSOResponseStruct(), Parse<SelectBSOResponseStruct>(Hex("6F 00"))));
    for (const char* row : {"62 00", "6E 00", "00", "", "6F", "62 05 80 02 00 10 00"}) {
        const Bytes b = Hex(row);
        EXPECT_TRUE(Unrecognized<SelectDFResponseStruct>(b) && Unrecognized<SelectEFResponseStruct>(b) &&
                    Unrecognized<SelectBSOResponseStruct>(b)) << row;
    }
    EXPECT_THROW(SelectDFResponseStruct(nullptr, 10), const char*);
    const std::vector<Bytes> df = {
        Hex("83 02 3F 00"), Hex("82 01 38"), Hex("81 02 12 34"), Hex("84 10 41 42 43 44 45 46") + Bytes(10, 0),
        Hex("85 04 00 10 00 20"), Hex("87 08 00 01 00 00 00 00 80 00"), Hex("A5 08 00 01 00 02 10 01 20 02"),
        Hex("86 09 01 02 03 04 05 06 07 08 09"), Hex("CB 10") + run(0xC0, 16),
    };
    const auto d = CheckEveryPrefix<SelectDFResponseStruct>(df);
    EXPECT_EQ(U({d.fid, d.nameLength, d.totalMemory, d.a5Words[3], d.cbData[15]}), U({0x3F00, 6, 65536, 0x2002, 0xCF}));
    const std::vector<Bytes> ef = {
        Hex("80 02 01 F4"), Hex("82 03 01 41 05"), Hex("83 02 2F 02"), Hex("86 09 90 91 92 93 94 95 96 97 98"),
        Hex("88 01 02"), kCb24, Hex("A5 02 2F 03"),
    };
    const auto e = CheckEveryPrefix<SelectEFResponseStruct>(ef);
    EXPECT_EQ(U({e.fileSize, e.descriptorByte3, e.hasSfi, e.cbData[23], e.nextFid}), U({500, 5, 1, 0x17, 0x2F03}));
    const std::vector<Bytes> bso = {
        Hex("80 02 00 08"), Hex("83 02 10 81"), Hex("84 08 55 53 45 52 20 50 49 4E"), Hex("8B 03 0A 0B 0C"),
        Hex("86 09 90 91 92 93 94 95 96 97 98"), kCb24, Hex("A5 0E 10 82 00 02 00 03 A1 A2 A3 A4 00 04 05 02"),
    };
    const auto b = CheckEveryPrefix<SelectBSOResponseStruct>(bso);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.name), "USER PIN");
    EXPECT_EQ(U({b.value8B, b.nextBsoId, b.a5Bytes[3], b.retryLimit}), U({0x0A0B0C, 0x1082, 0xA4, 5}));
    // The longest template a one-octet length covers, filled with an unknown element.
    const std::vector<Bytes> longest = {Hex("83 02 10 81"), Hex("99 F9") + Bytes(249, 0xEE)};
    ASSERT_EQ(Fci(longest)[1], 0xFF);
    CheckEveryPrefix<SelectBSOResponseStruct>(longest);
}

const CardInfoMap* const kCardMaps[] = {&CardModelMap, &CardLabelMap, &CardManufMap};

// Two rows and some unknown types looked up answer as expected; each map holds just `rows` (a look-up adds none).
bool CardMapsAnswer(bool filled, std::size_t rows)
{
    bool ok = CardModelMap[CARD_TYPE_12] == (filled ? "Veltra CNS" : "") && CardManufMap[CARD_TYPE_1] == (filled ? "KAITEC" : "");
    for (int type : {0, 13, 256, -1})
        for (const CardInfoMap* map : kCardMaps)
            ok = ok && (*map)[static_cast<CARD_TYPE>(type)].empty() && !map->contains(static_cast<CARD_TYPE>(type));
    for (const CardInfoMap* map : kCardMaps) ok = ok && map->size() == rows;
    return ok;
}

// Empty in a fresh copy of this program; every initialisation gives the same rows, where they were.
TEST(CardMapsDeathTest, EmptyBeforeInitialisationAndTheSameRowsAfterEach)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto check = [] {
        bool ok = CardMapsAnswer(false, 0);
        InitCardInfoMaps();
        const std::string* model = &CardModelMap[CARD_TYPE_11];
        const std::size_t rows = CardModelMap.size();
        ok = ok && rows != 0 && CardMapsAnswer(true, rows);
        InitCardInfoMaps();
        return ok && CardMapsAnswer(true, rows) && model == &CardModelMap[CARD_TYPE_11];
    };
    EXPECT_EXIT(std::exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
