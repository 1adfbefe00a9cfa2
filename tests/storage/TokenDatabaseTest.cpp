// The token database's tag records and the shared area's layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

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
    // The file each tag is kept in.
    const struct { unsigned short tag; DbFile file; } files[] = {
        {kTagDefaultFinger, DbFile::EEED}, {708, DbFile::EEEF}, {711, DbFile::EEEF}, {718, DbFile::EEEF},
        {704, DbFile::EEEE}, {705, DbFile::EEEE}, {709, DbFile::EEEE}, {719, DbFile::EEEE}, {723, DbFile::EEEE}};
    for (const auto& f : files)
        EXPECT_EQ(FileOfTag(f.tag), f.file) << f.tag;
    // Zeros after the last record are room in the file, not records.
    const struct { const char* hex; std::size_t used; } ends[] = {
        {"", 0}, {"00 00 00 00 00 00", 0},
        {"02 C5 04 00 00 00 00 00 00 00 00", 7},  // a zero value is kept
        {"02 C5 01 07 02 C1 00 00 00 00", 7},     // an empty value too
        {"02 C5 04 00 00", 5},                    // truncated: left for the walk
        {"02 C5 01 07 00", 5},                    // fewer than a header left
    };
    for (const auto& r : ends) {
        const Bytes bytes = Hex(r.hex);
        EXPECT_EQ(r.used, DbContentLength(bytes.data(), bytes.size())) << r.hex;
    }
}

// Appends that cannot fit, or longer than a length byte can say, leave the buffer as it was.
TEST(TokenDatabase, AppendLimits)
{
    const struct { std::size_t capacity, used, valueLen; CK_RV want; } rows[] = {
        {kSharedImageSize, 190, 8, CKR_OK}, {kSharedImageSize, 190, 9, CKR_DATA_LEN_RANGE},  // to 201 and one over
        {kDbWorkingSize, 0, 255, CKR_OK}, {kDbWorkingSize, 0, 256, CKR_DATA_LEN_RANGE},  // what a length byte holds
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
        TagBuffer tags(b.data.data(), r.capacity, &b.length);
        EXPECT_EQ(CodeOf([&] { tags.SetValue(kTagDsSettings, Bytes(r.valueLen, 0x77).data(), r.valueLen); }), r.want)
            << r.capacity << " " << r.used << " " << r.valueLen;
        EXPECT_EQ(b.length, r.used + (r.want == CKR_OK ? 3 + r.valueLen : 0));
        EXPECT_TRUE(r.want == CKR_OK || b.data == before) << "a refused append changed the buffer";
    }
}

// A record that runs past the used length ends the walk: not found, and nothing after it read.
TEST(TokenDatabase, TruncatedRecordIsNotFound)
{
    const struct { const char* what; const char* hex; std::uint16_t length; bool found; } rows[] = {
        {"whole", "02 C5 04 11 22 33 44", 7, true}, {"value cut", "02 C5 04 11 22", 5, false}, {"header cut", "02 C5", 2, false},
        {"beyond a cut record", "02 C1 09 01 02 C5 04 11 22 33 44", 11, false},
        {"length past capacity", "02 C5 04 11 22 33 44", 0xFFFF, true},
    };
    for (const auto& r : rows) {
        Buffer b(kSharedImageSize, Hex(r.hex));
        b.length = r.length;
        TagBuffer tags(b.data.data(), kSharedImageSize, &b.length);
        EXPECT_EQ(tags.Find(kTagTicketLifetime, nullptr, nullptr), r.found) << r.what;
    }
}

// A corrupt length in the shared area is bounded to the image; a card file is shared only when it fits.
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

// A reset keeps the version and the database lengths but forgets every copy and every block.
TEST(SharedLayout, ResetAndDirectoryScan)
{
    auto area = std::make_unique<CFSTokenSharedMemory>();
    area->InitNew();
    area->m_cacheCounterValid = area->m_pinFreshnessValid = area->m_eeeeValid = 1;
    area->m_eeefValid = area->m_tokenInfoValid = 1;
    area->m_eeeeLength = 9;
    area->m_public[0x400].InitFromCard(7);
    area->m_public[0x400].m_ids[3].m_fid = 0x0403;
    area->Reset();
    // version, EEEE length, the five valid flags, the block's state and record
    EXPECT_EQ(Values({area->m_version, area->m_eeeeLength, area->m_cacheCounterValid, area->m_pinFreshnessValid,
                      area->m_eeeeValid, area->m_eeefValid, area->m_tokenInfoValid,
                      area->m_public[0x400].m_initedFromCard, area->m_public[0x400].m_ids[3].m_fid}),
              Values({5, 9, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(&area->Directory(1), &area->m_private);
    EXPECT_EQ(&area->Directory(3), &area->m_public);
    // A rescan fills records by type and position and marks every block; a type without a block is refused.
    auto df = std::make_unique<CSharedMemoryForDF>();
    df->Reset();
    (*df)[0x600].m_ids[5].m_fid = 0x0605;  // gone from the card: the rescan forgets it
    const std::vector<ScannedObject> found = {
        {0x0441, "ksc01"}, {0x0210, "kss10"}, {0x0201, "a-name-longer-than-sixteen"},
        {0x0010, ""},    // a security object of no object type
        {0x0701, "x"},   // not one of the six types
    };
    ApplyDirectoryScan(*df, found, 0x00010001);
    EXPECT_EQ((*df)[0x400].m_ids[0x41].Name(), "ksc01");
    EXPECT_EQ(Values({(*df)[0x200].m_ids[0x01].m_nameLen, (*df)[0x600].m_ids[5].m_fid}), Values({16, 0}));
    for (unsigned int type : {0x100u, 0x200u, 0x300u, 0x400u, 0x500u, 0x600u})
        EXPECT_EQ(Values({(*df)[type].m_cacheCounter, (*df)[type].m_initedFromCard}), Values({0x00010001, 1}));
    for (unsigned int bad : {0u, 0x700u, 0x201u})
        EXPECT_EQ(CodeOf([&] { (*df)[bad]; }), CKR_GENERAL_ERROR) << bad;
    (*df)[0x200].m_ids[0x01].m_nameLen = 200;  // another process's corrupt block: the list bounds the name
    const auto list = ListFromBlock((*df)[0x200]);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& e) { return e.has_value(); }), 2);
    EXPECT_EQ(list[0x10]->name, "kss10");
    EXPECT_EQ(list[0x01]->name, "a-name-longer-th");
}

