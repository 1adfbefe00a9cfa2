// The token-information file's coding: where each field lies (hand-written
// offsets), a round trip, short files and the "unavailable" value.
#include "cns/TokenInfoFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/Hex.h"

namespace CnsTest {
namespace {

CK_TOKEN_INFO Sample()
{
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    std::memset(info.label, ' ', 32);
    std::memcpy(info.label, "Demo token", 10);
    std::memset(info.manufacturerID, 'M', 32);
    std::memset(info.model, 'm', 16);
    std::memcpy(info.serialNumber, "0123456789ABCDEF", 16);
    info.flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_WRITE_PROTECTED;
    info.ulMaxSessionCount = 1000;
    info.ulMaxPinLen = 16;
    info.ulMinPinLen = 4;
    info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePrivateMemory = 0x12345678;
    info.hardwareVersion = {1, 2};
    info.firmwareVersion = {3, 4};
    std::memcpy(info.utcTime, "2026120609000000", 16);
    return info;
}

TEST(TokenInfoFile, FieldsSitAtTheirOffsets)
{
    unsigned char out[CnsTokenInfo::kImageSize];
    CnsTokenInfo::Encode(Sample(), out);
    const struct {
        size_t offset;
        std::string hex;  // numbers least significant byte first
    } fields[] = {
        {0, "44656D6F20746F6B656E202020202020"},  // "Demo token      "
        {32, "4D"}, {64, "6D"}, {80, "30"},
        {96, "0A040000"},   // flags 0x400 | 0x8 | 0x2
        {100, "E8030000"},  // 1000 sessions
        {116, "10"}, {120, "04"},
        {124, "FFFFFFFF"},  // unavailable
        {136, "78563412"}, {140, "01020304"},
        {144, "32303236313230363039303030303030"},  // the UTC time
    };
    for (const auto& f : fields)
        EXPECT_EQ(f.hex, TestSupport::ToHex(out + f.offset, f.hex.size() / 2)) << f.offset;
}

TEST(TokenInfoFile, RoundTrip)
{
    unsigned char out[CnsTokenInfo::kImageSize];
    const CK_TOKEN_INFO in = Sample();
    CnsTokenInfo::Encode(in, out);
    CK_TOKEN_INFO back;
    std::memset(&back, 0xA5, sizeof back);
    CnsTokenInfo::Decode(out, sizeof out, back);
    EXPECT_EQ(0, std::memcmp(in.label, back.label, 32));
    EXPECT_EQ(0, std::memcmp(in.serialNumber, back.serialNumber, 16));
    EXPECT_EQ(in.flags, back.flags);
    EXPECT_EQ(in.ulMaxSessionCount, back.ulMaxSessionCount);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, back.ulTotalPublicMemory);
    EXPECT_EQ(in.ulFreePrivateMemory, back.ulFreePrivateMemory);
    EXPECT_EQ(3, back.firmwareVersion.major);
    EXPECT_EQ(0, std::memcmp(in.utcTime, back.utcTime, 16));
}

// A file shorter than the image (or none at all) reads its missing bytes
// as zero, and never reads past what it was given.
TEST(TokenInfoFile, ShortFilesReadAsZeros)
{
    for (size_t n : {0u, 10u, 97u, 100u, 159u}) {
        std::vector<unsigned char> data(n, 0x11);
        CK_TOKEN_INFO info;
        std::memset(&info, 0xA5, sizeof info);
        CnsTokenInfo::Decode(data.data(), data.size(), info);
        EXPECT_EQ(n > 0 ? 0x11 : 0, info.label[0]) << n;
        EXPECT_EQ(n >= 100 ? 0x11111111ul : (n > 96 ? 0x111111ul >> (8 * (99 - n)) : 0ul), info.flags) << n;
        EXPECT_EQ(0, info.utcTime[15]) << n;
    }
    CK_TOKEN_INFO info;
    CnsTokenInfo::Decode(nullptr, 0, info);
    EXPECT_EQ(0u, info.flags);
}

}  // namespace
}  // namespace CnsTest
