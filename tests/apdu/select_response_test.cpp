#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cnslib/apdu/SelectResponse.h"
#include "tests/support/Hex.h"

using CNSLib::SelectBSOResponseStruct;
using CNSLib::SelectDFResponseStruct;
using CNSLib::SelectEFResponseStruct;

namespace {

using TestSupport::Bytes;
using TestSupport::Hex;

// An FCI template 6F L around the given elements.
Bytes Fci(const std::vector<Bytes>& elements)
{
    Bytes body;
    for (const Bytes& e : elements)
        body.insert(body.end(), e.begin(), e.end());
    Bytes out = {0x6F, static_cast<unsigned char>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Parses from an exactly-sized heap copy, so that any read past the count
// given to the parser is caught by the address sanitizer.
template <typename Record>
Record Parse(const Bytes& response, std::size_t length)
{
    std::unique_ptr<unsigned char[]> exact(new unsigned char[length]);
    if (length != 0)
        std::memcpy(exact.get(), response.data(), length);
    return Record(exact.get(), static_cast<unsigned int>(length));
}

template <typename Record>
Record Parse(const Bytes& response)
{
    return Parse<Record>(response, response.size());
}

template <typename Record>
std::string ThrownText(const Bytes& response, std::size_t length)
{
    try {
        Parse<Record>(response, length);
    } catch (const char* text) {
        return text;
    }
    return "<nothing thrown>";
}

bool Same(const SelectDFResponseStruct& a, const SelectDFResponseStruct& b)
{
    return a.totalSize == b.totalSize && a.descriptor == b.descriptor && a.fid == b.fid &&
           !std::memcmp(a.name, b.name, sizeof a.name) && a.nameLength == b.nameLength &&
           !std::memcmp(a.a5Words, b.a5Words, sizeof a.a5Words) &&
           !std::memcmp(a.securityAttributes, b.securityAttributes, sizeof a.securityAttributes) &&
           !std::memcmp(a.cbData, b.cbData, sizeof a.cbData) && a.totalMemory == b.totalMemory &&
           a.freeContigMemory == b.freeContigMemory;
}

bool Same(const SelectEFResponseStruct& a, const SelectEFResponseStruct& b)
{
    return a.fileSize == b.fileSize && a.descriptor == b.descriptor &&
           a.descriptorByte3 == b.descriptorByte3 && a.fid == b.fid &&
           !std::memcmp(a.securityAttributes, b.securityAttributes, sizeof a.securityAttributes) &&
           a.hasSfi == b.hasSfi && !std::memcmp(a.cbData, b.cbData, sizeof a.cbData) &&
           a.nextFid == b.nextFid;
}

bool Same(const SelectBSOResponseStruct& a, const SelectBSOResponseStruct& b)
{
    return a.dataSize == b.dataSize && a.bsoId == b.bsoId &&
           !std::memcmp(a.name, b.name, sizeof a.name) && a.nameLength == b.nameLength &&
           a.value8B == b.value8B &&
           !std::memcmp(a.securityAttributes, b.securityAttributes, sizeof a.securityAttributes) &&
           !std::memcmp(a.cbData, b.cbData, sizeof a.cbData) && a.nextBsoId == b.nextBsoId &&
           a.a5Word2 == b.a5Word2 && a.a5Word3 == b.a5Word3 &&
           !std::memcmp(a.a5Bytes, b.a5Bytes, sizeof a.a5Bytes) && a.a5Word4 == b.a5Word4 &&
           a.retryLimit == b.retryLimit && a.retryUsed == b.retryUsed;
}

// Every prefix of a full response: below two octets the header is missing and
// the text is thrown; otherwise the record must equal the one parsed from a
// complete response made of the elements that lie wholly inside the prefix.
template <typename Record>
void CheckEveryPrefix(const std::vector<Bytes>& elements)
{
    const Bytes full = Fci(elements);
    for (std::size_t cut = 0; cut <= full.size(); ++cut) {
        SCOPED_TRACE(cut);
        if (cut < 2) {
            EXPECT_EQ(ThrownText<Record>(full, cut), "Unrecognized buffer");
            continue;
        }
        std::vector<Bytes> whole;
        std::size_t end = 2;
        for (const Bytes& e : elements) {
            if (end + e.size() > cut)
                break;
            end += e.size();
            whole.push_back(e);
        }
        const Record truncated = Parse<Record>(full, cut);
        const Record reference = Parse<Record>(Fci(whole));
        EXPECT_TRUE(Same(truncated, reference));
    }
}

}  // namespace

TEST(SelectResponse, DefaultRecordsAreZero)
{
    const SelectDFResponseStruct df;
    const SelectEFResponseStruct ef;
    const SelectBSOResponseStruct bso;
    EXPECT_TRUE(Same(df, Parse<SelectDFResponseStruct>(Hex("6F 00"))));
    EXPECT_TRUE(Same(ef, Parse<SelectEFResponseStruct>(Hex("6F 00"))));
    EXPECT_TRUE(Same(bso, Parse<SelectBSOResponseStruct>(Hex("6F 00"))));
    EXPECT_EQ(df.totalMemory, 0u);
    EXPECT_EQ(ef.nextFid, 0u);
    EXPECT_EQ(bso.retryLimit, 0u);
    EXPECT_EQ(bso.name[0], 0u);
}

TEST(SelectResponse, UnrecognizedBuffers)
{
    const char* rows[] = {"62 00", "6E 00", "00", "", "6F", "62 05 80 02 00 10 00"};
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        const Bytes b = Hex(row);
        EXPECT_EQ(ThrownText<SelectDFResponseStruct>(b, b.size()), "Unrecognized buffer");
        EXPECT_EQ(ThrownText<SelectEFResponseStruct>(b, b.size()), "Unrecognized buffer");
        EXPECT_EQ(ThrownText<SelectBSOResponseStruct>(b, b.size()), "Unrecognized buffer");
    }
    EXPECT_THROW(SelectDFResponseStruct(nullptr, 10), const char*);
    EXPECT_THROW(SelectEFResponseStruct(nullptr, 0), const char*);
    EXPECT_THROW(SelectBSOResponseStruct(nullptr, 2), const char*);
}

// 85 keeps the larger of old and new; 87 overwrites.
TEST(SelectResponse, DfMemoryFromTags87And85)
{
    struct Row { const char* fci; std::uint32_t total; std::uint32_t free; };
    const Row rows[] = {
        {"6F 10 87 08 00 01 00 00 00 00 80 00 85 04 00 10 00 20", 65536, 32768},
        {"6F 1C 85 04 00 10 00 20 85 04 00 08 00 40 87 08 00 00 00 01 00 00 00 02 85 04 00 03 00 01", 3, 2},
        {"6F 0C 85 04 00 10 00 20 85 04 00 08 00 40", 0x10, 0x40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fci);
        const SelectDFResponseStruct r = Parse<SelectDFResponseStruct>(Hex(row.fci));
        EXPECT_EQ(r.totalMemory, row.total);
        EXPECT_EQ(r.freeContigMemory, row.free);
    }
}

TEST(SelectResponse, DfNameLength)
{
    struct Row { const char* fci; unsigned int length; };
    const Row rows[] = {
        {"6F 12 84 10 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50", 16},
        {"6F 12 84 10 41 42 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 2},
        {"6F 12 84 10 00 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50", 0},
        {"6F 04 84 02 41 42", 0},  // wrong length: name untouched, length recomputed
        {"6F 18 84 10 41 42 43 00 00 00 00 00 00 00 00 00 00 00 00 00 84 04 58 59 5A 5B", 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fci);
        const SelectDFResponseStruct r = Parse<SelectDFResponseStruct>(Hex(row.fci));
        EXPECT_EQ(r.nameLength, row.length);
    }
    const SelectDFResponseStruct r = Parse<SelectDFResponseStruct>(Hex(rows[0].fci));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.name), 16), "ABCDEFGHIJKLMNOP");
}

TEST(SelectResponse, DfAndEfLengthRulesDiffer)
{
    const Bytes long86 = Hex("6F 0E 86 0C 01 02 03 04 05 06 07 08 09 0A 0B 0C");
    const SelectDFResponseStruct df = Parse<SelectDFResponseStruct>(long86);
    EXPECT_EQ(Bytes(df.securityAttributes, df.securityAttributes + 9), Hex("01 02 03 04 05 06 07 08 09"));
    const SelectEFResponseStruct ef = Parse<SelectEFResponseStruct>(long86);
    EXPECT_EQ(Bytes(ef.securityAttributes, ef.securityAttributes + 9), Bytes(9, 0));

    Bytes cb = {0xCB, 24};
    for (unsigned char i = 0; i < 24; ++i)
        cb.push_back(static_cast<unsigned char>(0xC0 + i));
    const Bytes withCb = Fci({cb});
    const SelectDFResponseStruct dfCb = Parse<SelectDFResponseStruct>(withCb);
    EXPECT_EQ(Bytes(dfCb.cbData, dfCb.cbData + 16), Bytes(cb.begin() + 2, cb.begin() + 18));
    const SelectEFResponseStruct efCb = Parse<SelectEFResponseStruct>(withCb);
    EXPECT_EQ(Bytes(efCb.cbData, efCb.cbData + 24), Bytes(cb.begin() + 2, cb.end()));
    const SelectBSOResponseStruct bsoCb = Parse<SelectBSOResponseStruct>(withCb);
    EXPECT_EQ(Bytes(bsoCb.cbData, bsoCb.cbData + 24), Bytes(cb.begin() + 2, cb.end()));
}

TEST(SelectResponse, DfA5Words)
{
    struct Row { const char* fci; unsigned short w[4]; };
    const Row rows[] = {
        {"6F 08 A5 06 00 01 00 02 00 03", {1, 2, 3, 0}},
        {"6F 0A A5 08 00 01 00 02 10 01 20 02", {1, 2, 0x1001, 0x2002}},
        {"6F 0B A5 09 00 01 00 02 10 01 20 02 FF", {1, 2, 0x1001, 0}},
        {"6F 07 A5 05 00 01 00 02 00", {0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fci);
        const SelectDFResponseStruct r = Parse<SelectDFResponseStruct>(Hex(row.fci));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(r.a5Words[i], row.w[i]) << i;
    }
}

TEST(SelectResponse, EfFields)
{
    struct Row { const char* fci; unsigned hasSfi; unsigned descriptor; unsigned byte3; };
    const Row rows[] = {
        {"6F 03 88 01 00", 0, 0, 0},
        {"6F 03 88 01 05", 1, 0, 0},
        {"6F 05 82 03 01 02 03", 0, 1, 3},
        {"6F 04 82 02 01 02", 0, 0, 0},
        {"6F 04 88 02 01 01", 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fci);
        const SelectEFResponseStruct r = Parse<SelectEFResponseStruct>(Hex(row.fci));
        EXPECT_EQ(r.hasSfi, row.hasSfi);
        EXPECT_EQ(r.descriptor, row.descriptor);
        EXPECT_EQ(r.descriptorByte3, row.byte3);
    }
}

TEST(SelectResponse, BsoFields)
{
    Bytes name40 = {0x84, 40};
    for (int i = 0; i < 40; ++i)
        name40.push_back(static_cast<unsigned char>('a' + i % 26));
    const SelectBSOResponseStruct longName = Parse<SelectBSOResponseStruct>(Fci({name40}));
    EXPECT_EQ(longName.nameLength, 32u);
    EXPECT_EQ(Bytes(longName.name, longName.name + 32), Bytes(name40.begin() + 2, name40.begin() + 34));
    EXPECT_EQ(longName.name[32], 0);

    const SelectBSOResponseStruct shortName = Parse<SelectBSOResponseStruct>(Hex("6F 05 84 03 50 49 4E"));
    EXPECT_EQ(shortName.nameLength, 3u);
    EXPECT_STREQ(reinterpret_cast<const char*>(shortName.name), "PIN");

    const SelectBSOResponseStruct v = Parse<SelectBSOResponseStruct>(Hex("6F 05 8B 03 01 02 03"));
    EXPECT_EQ(v.value8B, 0x010203u);

    const SelectBSOResponseStruct a12 = Parse<SelectBSOResponseStruct>(
        Hex("6F 0E A5 0C 10 01 20 02 30 03 A1 A2 A3 A4 40 04"));
    EXPECT_EQ(a12.nextBsoId, 0x1001u);
    EXPECT_EQ(a12.a5Word2, 0x2002u);
    EXPECT_EQ(a12.a5Word3, 0x3003u);
    EXPECT_EQ(Bytes(a12.a5Bytes, a12.a5Bytes + 4), Hex("A1 A2 A3 A4"));
    EXPECT_EQ(a12.a5Word4, 0x4004u);
    EXPECT_EQ(a12.retryLimit, 0u);
    EXPECT_EQ(a12.retryUsed, 0u);

    const SelectBSOResponseStruct a14 = Parse<SelectBSOResponseStruct>(
        Hex("6F 10 A5 0E 10 01 20 02 30 03 A1 A2 A3 A4 40 04 03 01"));
    EXPECT_EQ(a14.nextBsoId, 0x1001u);
    EXPECT_EQ(a14.retryLimit, 3u);
    EXPECT_EQ(a14.retryUsed, 1u);

    const SelectBSOResponseStruct a13 = Parse<SelectBSOResponseStruct>(
        Hex("6F 0F A5 0D 10 01 20 02 30 03 A1 A2 A3 A4 40 04 03"));
    EXPECT_EQ(a13.nextBsoId, 0u);
}

TEST(SelectResponse, UnknownTagsAndWrongLengthsAreSkipped)
{
    const SelectEFResponseStruct ef = Parse<SelectEFResponseStruct>(
        Hex("6F 12 99 03 01 02 03 80 03 00 10 00 83 02 3F 00 80 02 01 00"));
    EXPECT_EQ(ef.fid, 0x3F00u);
    EXPECT_EQ(ef.fileSize, 0x0100u);
}

TEST(SelectResponse, WalkStopsAtTemplateEndAndAtElementsRunningPastIt)
{
    struct Row { const char* what; const char* fci; std::uint16_t fileSize; };
    const Row rows[] = {
        {"elements after the template's own length are not part of it",
         "6F 04 83 02 3F 00 80 02 01 00", 0},
        {"an element that starts inside the template but ends outside it",
         "6F 06 83 02 3F 00 80 02 01 00", 0},
        {"a template longer than what was received", "6F FF 83 02 3F 00 80 02 01 00", 0x0100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const SelectEFResponseStruct ef = Parse<SelectEFResponseStruct>(Hex(row.fci));
        EXPECT_EQ(ef.fid, 0x3F00u);
        EXPECT_EQ(ef.fileSize, row.fileSize);
    }
}

TEST(SelectResponse, DfEveryPrefix)
{
    const std::vector<Bytes> elements = {
        Hex("83 02 3F 00"),
        Hex("82 01 38"),
        Hex("81 02 12 34"),
        Hex("84 10 41 42 43 44 45 46 00 00 00 00 00 00 00 00 00 00"),
        Hex("85 04 00 10 00 20"),
        Hex("87 08 00 01 00 00 00 00 80 00"),
        Hex("A5 08 00 01 00 02 10 01 20 02"),
        Hex("86 09 01 02 03 04 05 06 07 08 09"),
        Hex("CB 10 C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF"),
    };
    const SelectDFResponseStruct r = Parse<SelectDFResponseStruct>(Fci(elements));
    EXPECT_EQ(r.fid, 0x3F00u);
    EXPECT_EQ(r.descriptor, 0x38u);
    EXPECT_EQ(r.totalSize, 0x1234u);
    EXPECT_EQ(r.nameLength, 6u);
    EXPECT_EQ(r.totalMemory, 65536u);
    EXPECT_EQ(r.freeContigMemory, 32768u);
    EXPECT_EQ(r.a5Words[2], 0x1001u);
    EXPECT_EQ(r.a5Words[3], 0x2002u);
    EXPECT_EQ(r.securityAttributes[8], 0x09u);
    EXPECT_EQ(r.cbData[15], 0xCFu);
    CheckEveryPrefix<SelectDFResponseStruct>(elements);
}

TEST(SelectResponse, EfEveryPrefix)
{
    const std::vector<Bytes> elements = {
        Hex("80 02 01 F4"),
        Hex("82 03 01 41 05"),
        Hex("83 02 2F 02"),
        Hex("86 09 90 91 92 93 94 95 96 97 98"),
        Hex("88 01 02"),
        Hex("CB 18 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17"),
        Hex("A5 02 2F 03"),
    };
    const SelectEFResponseStruct r = Parse<SelectEFResponseStruct>(Fci(elements));
    EXPECT_EQ(r.fileSize, 500u);
    EXPECT_EQ(r.descriptor, 0x01u);
    EXPECT_EQ(r.descriptorByte3, 0x05u);
    EXPECT_EQ(r.fid, 0x2F02u);
    EXPECT_EQ(Bytes(r.securityAttributes, r.securityAttributes + 9), Hex("90 91 92 93 94 95 96 97 98"));
    EXPECT_EQ(r.hasSfi, 1u);
    EXPECT_EQ(r.cbData[23], 0x17u);
    EXPECT_EQ(r.nextFid, 0x2F03u);
    CheckEveryPrefix<SelectEFResponseStruct>(elements);
}

TEST(SelectResponse, BsoEveryPrefix)
{
    const std::vector<Bytes> elements = {
        Hex("80 02 00 08"),
        Hex("83 02 10 81"),
        Hex("84 08 55 53 45 52 20 50 49 4E"),
        Hex("8B 03 0A 0B 0C"),
        Hex("86 09 90 91 92 93 94 95 96 97 98"),
        Hex("CB 18 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17"),
        Hex("A5 0E 10 82 00 02 00 03 A1 A2 A3 A4 00 04 05 02"),
    };
    const SelectBSOResponseStruct r = Parse<SelectBSOResponseStruct>(Fci(elements));
    EXPECT_EQ(r.dataSize, 8u);
    EXPECT_EQ(r.bsoId, 0x1081u);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.name), "USER PIN");
    EXPECT_EQ(r.nameLength, 8u);
    EXPECT_EQ(r.value8B, 0x0A0B0Cu);
    EXPECT_EQ(r.nextBsoId, 0x1082u);
    EXPECT_EQ(r.retryLimit, 5u);
    EXPECT_EQ(r.retryUsed, 2u);
    CheckEveryPrefix<SelectBSOResponseStruct>(elements);
}

TEST(SelectResponse, LongestTemplate)
{
    // A one-octet template length can cover at most 255 octets; unknown
    // padding elements fill it up to that.
    std::vector<Bytes> elements = {Hex("83 02 10 81")};
    Bytes pad = {0x99, 249};
    pad.resize(251, 0xEE);
    elements.push_back(pad);
    const Bytes full = Fci(elements);
    ASSERT_EQ(full.size(), 257u);
    EXPECT_EQ(full[1], 0xFF);
    EXPECT_EQ(Parse<SelectBSOResponseStruct>(full).bsoId, 0x1081u);
    CheckEveryPrefix<SelectBSOResponseStruct>(elements);
}
