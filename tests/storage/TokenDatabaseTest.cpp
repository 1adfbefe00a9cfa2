#include <gtest/gtest.h>

#include <cstring>

#include "tests/storage/StorageTestSupport.h"
#include "token/storage/SharedLayout.h"
#include "token/storage/TokenDatabase.h"

using namespace storage;
using namespace storagetest;

namespace {

struct Buffer {
    explicit Buffer(std::size_t capacity, const Bytes& initial = Bytes()) : data(capacity, 0xCC)
    {
        std::copy(initial.begin(), initial.end(), data.begin());
        length = static_cast<std::uint16_t>(initial.size());
    }
    Bytes Used() const { return Bytes(data.begin(), data.begin() + length); }
    Bytes data;
    std::uint16_t length;
};

}  // namespace

TEST(TokenDatabase, GoldenRecords)
{
    Buffer b(kDbWorkingSize);
    TagBuffer tags(b.data.data(), b.data.size(), &b.length);
    tags.SetUnsignedInt(kTagTicketLifetime, 0x11223344);
    EXPECT_EQ(b.Used(), Hex("02 C5 04 11 22 33 44"));
    tags.SetUnsignedChar(kTagCardType, 9);
    tags.SetValue(kTagUserPinRepeatLimits, "\x03\x04", 2);
    EXPECT_EQ(b.Used(), Hex("02 C5 04 11 22 33 44  02 C1 01 09  02 D1 02 03 04"));

    // A shorter value overwrites the start and keeps the record's length.
    tags.SetValue(kTagTicketLifetime, "\xAA\xBB", 2);
    EXPECT_EQ(b.Used(), Hex("02 C5 04 AA BB 33 44  02 C1 01 09  02 D1 02 03 04"));
    EXPECT_EQ(tags.GetUnsignedInt(kTagTicketLifetime), 0xAABB3344u);
    EXPECT_EQ(tags.GetUnsignedChar(kTagCardType), 9);
    EXPECT_EQ(CodeOf([&] { tags.GetValue(kTagBioMaxFingers, nullptr); }), CKR_DATA_INVALID);
    EXPECT_EQ(CodeOf([&] { tags.SetValue(kTagCardType, "\x01\x02", 2); }), CKR_DATA_LEN_RANGE);
}

// Appends that cannot fit, or values longer than a length byte can say,
// are refused and leave the buffer as it was.
TEST(TokenDatabase, AppendLimits)
{
    const struct { std::size_t capacity, used, valueLen; CK_RV want; } rows[] = {
        {kSharedImageSize, 190, 8, CKR_OK},               // ends exactly at 201
        {kSharedImageSize, 190, 9, CKR_DATA_LEN_RANGE},   // one byte over
        {kDbWorkingSize, 0, 255, CKR_OK},
        {kDbWorkingSize, 0, 256, CKR_DATA_LEN_RANGE},     // the length byte cannot hold it
        {kDbWorkingSize, 998, 0, CKR_DATA_LEN_RANGE},     // no room even for the header
    };
    for (const auto& r : rows) {
        Bytes initial;  // `used` bytes of filler records of tag 1
        for (std::size_t left = r.used; left > 0;) {
            const std::size_t n = std::min<std::size_t>(left - 3, 255);
            initial.insert(initial.end(), {0, 1, static_cast<unsigned char>(n)});
            initial.insert(initial.end(), n, 0x55);
            left -= n + 3;
        }
        Buffer b(r.capacity, initial);
        const Bytes before = b.data;
        const std::uint16_t beforeLen = b.length;
        TagBuffer tags(b.data.data(), r.capacity, &b.length);
        const Bytes value(r.valueLen, 0x77);
        EXPECT_EQ(CodeOf([&] { tags.SetValue(kTagDsSettings, value.data(), value.size()); }), r.want)
            << r.capacity << " " << r.used << " " << r.valueLen;
        if (r.want != CKR_OK) {
            EXPECT_EQ(b.data, before);
            EXPECT_EQ(b.length, beforeLen);
        } else {
            EXPECT_EQ(b.length, r.used + 3 + r.valueLen);
        }
    }
}

// A record that runs past the used length ends the walk: the value is not
// found, and nothing after it is read.
TEST(TokenDatabase, TruncatedRecordIsNotFound)
{
    const struct { const char* what; const char* hex; std::uint16_t length; unsigned short tag; bool found; } rows[] = {
        {"whole", "02 C5 04 11 22 33 44", 7, kTagTicketLifetime, true},
        {"value cut", "02 C5 04 11 22", 5, kTagTicketLifetime, false},
        {"header cut", "02 C5", 2, kTagTicketLifetime, false},
        {"beyond a cut record", "02 C1 09 01 02 C5 04 11 22 33 44", 11, kTagTicketLifetime, false},
        {"length past capacity", "02 C5 04 11 22 33 44", 0xFFFF, kTagTicketLifetime, true},
    };
    for (const auto& r : rows) {
        Buffer b(kSharedImageSize, Hex(r.hex));
        b.length = r.length;
        TagBuffer tags(b.data.data(), kSharedImageSize, &b.length);
        EXPECT_EQ(tags.Find(r.tag, nullptr, nullptr), r.found) << r.what;
    }
}

// A corrupt length in the shared area is bounded to the image, and a card
// file is shared only when it fits the image.
TEST(TokenDatabase, SharedImageBounds)
{
    EXPECT_EQ(Values({SharedImageLength(500), SharedImageLength(12)}), Values({201, 12}));
    Buffer image(kSharedImageSize);
    image.length = 0xFFFF;
    TagBuffer tags(image.data.data(), kSharedImageSize, &image.length);
    EXPECT_EQ(tags.Length(), 201u);

    unsigned char shared[kSharedImageSize];
    std::memset(shared, 0xEE, sizeof(shared));
    std::uint16_t len = 3;
    std::uint8_t valid = 0;
    const Bytes big(202, 0x11), fits(201, 0x22);
    EXPECT_FALSE(ShareFileContents(big.data(), big.size(), shared, &len, &valid));
    EXPECT_EQ(Values({len, valid, shared[0]}), Values({3, 0, 0xEE}));
    EXPECT_TRUE(ShareFileContents(fits.data(), fits.size(), shared, &len, &valid));
    EXPECT_EQ(Values({len, valid, shared[200]}), Values({201, 1, 0x22}));

    Bytes working(kDbWorkingSize);
    std::uint16_t workingLen = 0;
    KeepFileContents(big.data(), big.size(), working.data(), &workingLen);
    EXPECT_EQ(workingLen, 202);
    const Bytes tooBig(1001, 0);
    EXPECT_EQ(CodeOf([&] { KeepFileContents(tooBig.data(), tooBig.size(), working.data(), &workingLen); }),
              CKR_GENERAL_ERROR);
}

TEST(TokenDatabase, FilesOfTags)
{
    const unsigned short tags[] = {kTagDefaultFinger, 708, 711, 718, 704, 705, 709, 719, 723};
    const DbFile files[] = {DbFile::EEED, DbFile::EEEF, DbFile::EEEF, DbFile::EEEF, DbFile::EEEE,
                            DbFile::EEEE, DbFile::EEEE, DbFile::EEEE, DbFile::EEEE};
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(FileOfTag(tags[i]), files[i]) << tags[i];
}

// Zeros after the last record are room in the file, not records.
TEST(TokenDatabase, ContentLengthStopsAtZeroPadding)
{
    const struct Case { const char* hex; std::size_t used; } cases[] = {
        {"", 0},
        {"00 00 00 00 00 00", 0},
        {"02 C5 04 00 00 00 00 00 00 00 00", 7},  // a zero value is kept
        {"02 C5 01 07 02 C1 00 00 00 00", 7},     // an empty value too
        {"02 C5 04 00 00", 5},                    // truncated: left for the walk
        {"02 C5 01 07 00", 5},                    // fewer than a header left
    };
    for (const Case& c : cases) {
        const Bytes b = Hex(c.hex);
        EXPECT_EQ(c.used, DbContentLength(b.data(), b.size())) << c.hex;
    }
}
