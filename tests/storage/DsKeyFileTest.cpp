#include <gtest/gtest.h>

#include "tests/storage/StorageTestSupport.h"
#include "token/storage/DsKeyFile.h"

using namespace storage;
using namespace storagetest;

namespace {

// Header (length 0x29 = end of records), three records and a counter:
// label "LB", CKA_ID AA, the public key as a short-form TLV and a 0x81 one,
// and a record of an unknown code that is skipped.
const char* kKeyFile =
    "00 86 86 01 00 29 04"
    "00 03 00 00 02 4C 42"
    "00 12 00 00 01 AA"
    "00 11 00 00 0A 02 03 C1 C2 C3 02 81 02 01 01"
    "00 09 00 00 01 77"
    "2A 00 00 00";

Bytes Filled(std::size_t n, unsigned char seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(seed + i * 7);
    return b;
}

std::vector<Bytes> Fields(const DsKeyFileContents& c) { return {c.label, c.id, c.modulus, c.publicExponent}; }

}  // namespace

TEST(DsKeyFile, GoldenFile)
{
    const Bytes file = Hex(kKeyFile);
    const DsKeyFileContents c = ParseDsKeyFile(file.data(), file.size());
    EXPECT_EQ(Fields(c), std::vector<Bytes>({Hex("4C 42"), Hex("AA"), Hex("C1 C2 C3"), Hex("01 01")}));
    EXPECT_TRUE(c.counterInFile);
    EXPECT_EQ(c.cacheCounter, 42u);

    // The two-byte length form, and no counter when the file ends early.
    const Bytes longForm = Hex("00 86 86 01 00 16 01  00 11 00 00 0A 02 82 00 01 C1 02 82 00 01 03");
    const DsKeyFileContents d = ParseDsKeyFile(longForm.data(), longForm.size());
    EXPECT_EQ(d.modulus, Hex("C1"));
    EXPECT_EQ(d.publicExponent, Hex("03"));
    EXPECT_FALSE(d.counterInFile);
}

// Corrupt key files: every record and inner TLV must fit what holds it
// (a small length field, a TLV past its record and a cut two-byte length
// are rows of the token's Files/DsKeyFileTest).
TEST(DsKeyFile, CorruptFilesAreRefused)
{
    const Bytes good = Hex(kKeyFile);
    const struct { const char* what; Bytes file; std::size_t read; CK_RV want; } rows[] = {
        {"whole", good, good.size(), CKR_OK},
        {"shorter than a header", Hex("00 86 86 01 00"), 5, CKR_FUNCTION_FAILED},
        // The length field says more than was read: records end at the read bytes.
        {"read cut in a record", good, 30, CKR_GENERAL_ERROR},
        {"record past length", Hex("00 86 86 01 00 0B 01  00 03 00 00 09 41 42"), 14, CKR_GENERAL_ERROR},
        {"header of a record cut", Hex("00 86 86 01 00 0A 01  00 03 00"), 10, CKR_GENERAL_ERROR},
        {"second TLV missing", Hex("00 86 86 01 00 11 01  00 11 00 00 05 02 03 C1 C2 C3"), 17,
         CKR_GENERAL_ERROR},
        {"0x81 without its byte", Hex("00 86 86 01 00 0E 01  00 11 00 00 02 02 81"), 14, CKR_GENERAL_ERROR},
        {"tag alone", Hex("00 86 86 01 00 0D 01  00 11 00 00 01 02"), 13, CKR_GENERAL_ERROR},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CodeOf([&] { ParseDsKeyFile(r.file.data(), r.read); }), r.want) << r.what;
}

// The golden contents built again: the same header and records in the order
// label, CKA_ID, public key, with the counter right after them.
TEST(DsKeyFile, EncodeGivesTheKnownBytes)
{
    DsKeyFileContents c;
    c.label = Hex("4C 42");
    c.id = Hex("AA");
    c.modulus = Hex("C1 C2 C3");
    c.publicExponent = Hex("01 01");
    c.cacheCounter = 42;
    EXPECT_EQ(EncodeDsKeyFile(0x8601, c),
              Hex("00 86 86 01 00 22 03"
                  "00 03 00 00 02 4C 42"
                  "00 12 00 00 01 AA"
                  "00 11 00 00 09 02 03 C1 C2 C3 02 02 01 01"
                  "2A 00 00 00"));
}

// Every length form of the inner TLVs (short, 0x81, two bytes), empty
// label and id, and 1024- and 2048-bit moduli survive encode then parse,
// also with the zero slack a card file keeps after the image.
TEST(DsKeyFile, EncodeThenParseGivesTheContentsBack)
{
    const struct { const char* what; std::size_t label, id, modulus, exponent; unsigned long counter; } rows[] = {
        {"all empty", 0, 0, 0, 0, 0},
        {"empty label and id", 0, 0, 128, 3, 1},
        {"1024-bit", 11, 20, 128, 3, 0x01020304},
        {"2048-bit", 255, 255, 256, 4, 0xFFFFFFFF},
        {"4096-bit", 40, 8, 512, 16, 7},
        {"short form limit", 1, 1, 127, 1, 9},
        {"one-byte form limit", 127, 128, 255, 3, 10},
        {"exponent in 0x81 form", 3, 3, 129, 128, 11},
    };
    for (const auto& r : rows) {
        DsKeyFileContents in;
        in.label = Filled(r.label, 0x41);
        in.id = Filled(r.id, 0x10);
        in.modulus = Filled(r.modulus, 0x80);
        in.publicExponent = Filled(r.exponent, 0x01);
        in.cacheCounter = r.counter;
        Bytes file = EncodeDsKeyFile(0x8612, in);
        for (const std::size_t slack : {std::size_t(0), std::size_t(64)}) {
            file.resize(file.size() + slack, 0);
            const DsKeyFileContents out = ParseDsKeyFile(file.data(), file.size());
            EXPECT_EQ(Fields(out), Fields(in)) << r.what;
            EXPECT_TRUE(out.counterInFile) << r.what;
            EXPECT_EQ(out.cacheCounter, r.counter) << r.what;
        }
    }
}

// Values whose lengths or total do not fit the 16-bit fields are refused.
TEST(DsKeyFile, EncodeRefusesWhatCannotBeStored)
{
    DsKeyFileContents tooLong, tooMuch;
    tooLong.label = Bytes(0x10000, 0x41);
    tooMuch.label = Bytes(0x8000, 0x41);
    tooMuch.id = Bytes(0x8000, 0x42);
    EXPECT_EQ(CodeOf([&] { EncodeDsKeyFile(0x8601, tooLong); }), CKR_GENERAL_ERROR);
    EXPECT_EQ(CodeOf([&] { EncodeDsKeyFile(0x8601, tooMuch); }), CKR_GENERAL_ERROR);
}
