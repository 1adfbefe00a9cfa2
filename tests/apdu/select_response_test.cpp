// Select responses parsed into their records, and the card-information maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cnslib/apdu/CardInfo.h"
#include "cnslib/apdu/SelectResponse.h"
#include "tests/apdu/apdu_bytes.h"

using namespace apdutest;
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

// Parses the first length octets from an exactly-sized heap copy, so that any
// read past them is caught by the address sanitizer.
template <typename Record> Record Parse(const Bytes& response, std::size_t length = SIZE_MAX)
{
    length = std::min(length, response.size());
    std::unique_ptr<unsigned char[]> exact(new unsigned char[length == 0 ? 1 : length]);
    std::copy_n(response.data(), length, exact.get());
    return Record(exact.get(), static_cast<unsigned int>(length));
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

#define EQ(f) (a.f == b.f)
#define SAME(f) (!std::memcmp(a.f, b.f, sizeof a.f))
bool Same(const SelectDFResponseStruct& a, const SelectDFResponseStruct& b)
{
    return EQ(totalSize) && EQ(descriptor) && EQ(fid) && SAME(name) && EQ(nameLength) && SAME(a5Words) &&
           SAME(securityAttributes) && SAME(cbData) && EQ(totalMemory) && EQ(freeContigMemory);
}
bool Same(const SelectEFResponseStruct& a, const SelectEFResponseStruct& b)
{
    return EQ(fileSize) && EQ(descriptor) && EQ(descriptorByte3) && EQ(fid) && SAME(securityAttributes) && EQ(hasSfi) && SAME(cbData) && EQ(nextFid);
}
bool Same(const SelectBSOResponseStruct& a, const SelectBSOResponseStruct& b)
{
    return EQ(dataSize) && EQ(bsoId) && SAME(name) && EQ(nameLength) && EQ(value8B) && SAME(securityAttributes) &&
           SAME(cbData) && EQ(nextBsoId) && EQ(a5Word2) && EQ(a5Word3) && SAME(a5Bytes) && EQ(a5Word4) && EQ(retryLimit) && EQ(retryUsed);
}
#undef EQ
#undef SAME

// Every prefix of a full response: below two octets the header is missing and
// the text is thrown; otherwise the record must equal the one parsed from a
// complete response made of the elements that lie wholly inside the prefix.
template <typename Record> void CheckEveryPrefix(const std::vector<Bytes>& elements)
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
}

const Bytes kCb24 = Hex("CB 18 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17");

}  // namespace

TEST(SelectResponse, DefaultAndUnrecognizedBuffers)
{
    EXPECT_TRUE(Same(SelectDFResponseStruct(), Parse<SelectDFResponseStruct>(Hex("6F 00"))));
    EXPECT_TRUE(Same(SelectEFResponseStruct(), Parse<SelectEFResponseStruct>(Hex("6F 00"))));
    EXPECT_TRUE(Same(SelectBSOResponseStruct(), Parse<SelectBSOResponseStruct>(Hex("6F 00"))));
    for (const char* row : {"62 00", "6E 00", "00", "", "6F", "62 05 80 02 00 10 00"}) {
        const Bytes b = Hex(row);
        EXPECT_TRUE(Unrecognized<SelectDFResponseStruct>(b) && Unrecognized<SelectEFResponseStruct>(b) && Unrecognized<SelectBSOResponseStruct>(b)) << row;
    }
    EXPECT_THROW(SelectDFResponseStruct(nullptr, 10), const char*);
}

using U = std::vector<unsigned>;

TEST(SelectResponse, DfFields)
{
    // 85 keeps the larger of old and new; 87 overwrites. A name's length runs
    // to its first zero; a name of the wrong size is skipped. Short A5 words are zero.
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
}

TEST(SelectResponse, EfFieldsAndTheWalk)
{
    // Unknown tags and wrong lengths are skipped; the walk stops at the
    // template's end and at an element running past it.
    const struct { const char* fci; U fields; } rows[] = {  // fid, file size, SFI, descriptor and its third byte
        {"6F 03 88 01 00", {0, 0, 0, 0, 0}}, {"6F 03 88 01 05", {0, 0, 1, 0, 0}}, {"6F 05 82 03 01 02 03", {0, 0, 0, 1, 3}},
        {"6F 04 82 02 01 02", {0, 0, 0, 0, 0}}, {"6F 04 88 02 01 01", {0, 0, 0, 0, 0}},
        {"6F 12 99 03 01 02 03 80 03 00 10 00 83 02 3F 00 80 02 01 00", {0x3F00, 0x0100, 0, 0, 0}},
        {"6F 04 83 02 3F 00 80 02 01 00", {0x3F00, 0, 0, 0, 0}}, {"6F 06 83 02 3F 00 80 02 01 00", {0x3F00, 0, 0, 0, 0}},
        {"6F FF 83 02 3F 00 80 02 01 00", {0x3F00, 0x0100, 0, 0, 0}},  // a template longer than what was received
    };
    for (const auto& row : rows) {
        const auto r = Parse<SelectEFResponseStruct>(Hex(row.fci));
        EXPECT_EQ(U({r.fid, r.fileSize, r.hasSfi, r.descriptor, r.descriptorByte3}), row.fields) << row.fci;
    }
}

TEST(SelectResponse, LengthRulesDiffer)
{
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
    const std::vector<Bytes> df = {
        Hex("83 02 3F 00"), Hex("82 01 38"), Hex("81 02 12 34"), Hex("84 10 41 42 43 44 45 46") + Bytes(10, 0),
        Hex("85 04 00 10 00 20"), Hex("87 08 00 01 00 00 00 00 80 00"), Hex("A5 08 00 01 00 02 10 01 20 02"),
        Hex("86 09 01 02 03 04 05 06 07 08 09"), Hex("CB 10") + run(0xC0, 16),
    };
    const auto d = Parse<SelectDFResponseStruct>(Fci(df));
    EXPECT_EQ(U({d.fid, d.nameLength, d.totalMemory, d.a5Words[3], d.cbData[15]}), U({0x3F00, 6, 65536, 0x2002, 0xCF}));
    CheckEveryPrefix<SelectDFResponseStruct>(df);
    const std::vector<Bytes> ef = {
        Hex("80 02 01 F4"), Hex("82 03 01 41 05"), Hex("83 02 2F 02"), Hex("86 09 90 91 92 93 94 95 96 97 98"),
        Hex("88 01 02"), kCb24, Hex("A5 02 2F 03"),
    };
    const auto e = Parse<SelectEFResponseStruct>(Fci(ef));
    EXPECT_EQ(U({e.fileSize, e.descriptorByte3, e.hasSfi, e.cbData[23], e.nextFid}), U({500, 5, 1, 0x17, 0x2F03}));
    CheckEveryPrefix<SelectEFResponseStruct>(ef);
    const std::vector<Bytes> bso = {
        Hex("80 02 00 08"), Hex("83 02 10 81"), Hex("84 08 55 53 45 52 20 50 49 4E"), Hex("8B 03 0A 0B 0C"),
        Hex("86 09 90 91 92 93 94 95 96 97 98"), kCb24, Hex("A5 0E 10 82 00 02 00 03 A1 A2 A3 A4 00 04 05 02"),
    };
    const auto b = Parse<SelectBSOResponseStruct>(Fci(bso));
    EXPECT_STREQ(reinterpret_cast<const char*>(b.name), "USER PIN");
    EXPECT_EQ(U({b.value8B, b.nextBsoId, b.a5Bytes[3], b.retryLimit}), U({0x0A0B0C, 0x1082, 0xA4, 5}));
    CheckEveryPrefix<SelectBSOResponseStruct>(bso);
    // The longest template a one-octet length covers, filled with an unknown element.
    const std::vector<Bytes> longest = {Hex("83 02 10 81"), Hex("99 F9") + Bytes(249, 0xEE)};
    ASSERT_EQ(Fci(longest)[1], 0xFF);
    CheckEveryPrefix<SelectBSOResponseStruct>(longest);
}

// Two rows of the table, model, label and manufacturer; the type with no texts.
const struct { CARD_TYPE type; const char* text[3]; } kCardRows[] = {
    {CARD_TYPE_1, {"KAITEC CNS Card", "KAITEC CNS Card", "KAITEC"}},
    {CARD_TYPE_12, {"Veltra CNS", "Veltra CNS Card", "Veltra"}},
    {CARD_TYPE_UNKNOWN, {"", "", ""}},
};
const CardInfoMap* const kCardMaps[] = {&CardModelMap, &CardLabelMap, &CardManufMap};

// Looks the rows and some unknown types up; true when all answer as expected
// and each map holds just the given number of rows (a look-up adds none).
bool CardMapsAnswer(bool filled, std::size_t rows)
{
    bool ok = true;
    for (const auto& row : kCardRows)
        for (int m = 0; m < 3; ++m) ok = ok && (*kCardMaps[m])[row.type] == (filled ? row.text[m] : "");
    for (int type : {0, 13, 256, -1})
        for (const CardInfoMap* map : kCardMaps) ok = ok && (*map)[static_cast<CARD_TYPE>(type)].empty() && !map->contains(static_cast<CARD_TYPE>(type));
    for (const CardInfoMap* map : kCardMaps) ok = ok && map->size() == rows;
    return ok;
}

TEST(CardMapsDeathTest, EmptyBeforeInitialisation)
{
    // Runs in a freshly started copy of this program, where nothing has
    // filled the maps yet; looking rows up must not fill them either.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(CardMapsAnswer(false, 0) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(CardMaps, ExactlyTheThirtyNineRowsAgainAfterEveryInitialisation)
{
    InitCardInfoMaps();
    const std::string* model = &CardModelMap[CARD_TYPE_11];
    EXPECT_TRUE(CardMapsAnswer(true, 13));
    InitCardInfoMaps();
    EXPECT_TRUE(CardMapsAnswer(true, 13));
    EXPECT_EQ(model, &CardModelMap[CARD_TYPE_11]);  // the rows stay where they are
}
