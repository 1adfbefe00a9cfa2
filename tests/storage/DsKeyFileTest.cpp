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

}  // namespace

TEST(DsKeyFile, GoldenFile)
{
    const Bytes file = Hex(kKeyFile);
    const DsKeyFileContents c = ParseDsKeyFile(file.data(), file.size());
    EXPECT_EQ(c.label, Hex("4C 42"));
    EXPECT_EQ(c.id, Hex("AA"));
    EXPECT_EQ(c.modulus, Hex("C1 C2 C3"));
    EXPECT_EQ(c.publicExponent, Hex("01 01"));
    EXPECT_TRUE(c.counterInFile);
    EXPECT_EQ(c.cacheCounter, 42u);

    // The two-byte length form, and no counter when the file ends early.
    const Bytes longForm = Hex("00 86 86 01 00 16 01  00 11 00 00 0A 02 82 00 01 C1 02 82 00 01 03");
    const DsKeyFileContents d = ParseDsKeyFile(longForm.data(), longForm.size());
    EXPECT_EQ(d.modulus, Hex("C1"));
    EXPECT_EQ(d.publicExponent, Hex("03"));
    EXPECT_FALSE(d.counterInFile);
}

// Corrupt key files: every record and inner TLV must fit what holds it.
TEST(DsKeyFile, CorruptFilesAreRefused)
{
    const Bytes good = Hex(kKeyFile);
    const struct { const char* what; Bytes file; std::size_t read; CK_RV want; } rows[] = {
        {"whole", good, good.size(), CKR_OK},
        {"length 6", Hex("00 86 86 01 00 06 00"), 7, CKR_FUNCTION_FAILED},
        {"shorter than a header", Hex("00 86 86 01 00"), 5, CKR_FUNCTION_FAILED},
        // The length field says more than was read: records end at the read bytes.
        {"read cut in a record", good, 30, CKR_GENERAL_ERROR},
        {"record past length", Hex("00 86 86 01 00 0B 01  00 03 00 00 09 41 42"), 14, CKR_GENERAL_ERROR},
        {"header of a record cut", Hex("00 86 86 01 00 0A 01  00 03 00"), 10, CKR_GENERAL_ERROR},
        {"TLV longer than record", Hex("00 86 86 01 00 11 01  00 11 00 00 05 02 09 C1 C2 C3"), 17,
         CKR_GENERAL_ERROR},
        {"second TLV missing", Hex("00 86 86 01 00 11 01  00 11 00 00 05 02 03 C1 C2 C3"), 17,
         CKR_GENERAL_ERROR},
        {"0x81 without its byte", Hex("00 86 86 01 00 0E 01  00 11 00 00 02 02 81"), 14, CKR_GENERAL_ERROR},
        {"0x82 with one byte", Hex("00 86 86 01 00 0F 01  00 11 00 00 03 02 82 00"), 15, CKR_GENERAL_ERROR},
        {"tag alone", Hex("00 86 86 01 00 0D 01  00 11 00 00 01 02"), 13, CKR_GENERAL_ERROR},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CodeOf([&] { ParseDsKeyFile(r.file.data(), r.read); }), r.want) << r.what;
}
