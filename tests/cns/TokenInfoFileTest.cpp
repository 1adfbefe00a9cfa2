// The token-information file's coding: where each field lies (hand-written
// offsets), a round trip, short files and the "unavailable" value.
#include "cns/TokenInfoFile.h"

#include <gtest/gtest.h>

#include <cstring>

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
    CK_TOKEN_INFO info = Sample();
    CnsTokenInfo::Encode(info, out);
    EXPECT_EQ(0, std::memcmp(out, "Demo token      ", 16));
    EXPECT_EQ('M', out[32]);
    EXPECT_EQ('m', out[64]);
    EXPECT_EQ('0', out[80]);
    // Flags, least significant byte first: 0x400 | 0x8 | 0x2.
    const unsigned char flags[] = {0x0A, 0x04, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(out + 96, flags, 4));
    const unsigned char maxSessions[] = {0xE8, 0x03, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(out + 100, maxSessions, 4));
    EXPECT_EQ(16, out[116]);
    EXPECT_EQ(4, out[120]);
    const unsigned char unavailable[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(out + 124, unavailable, 4));
    const unsigned char freePrivate[] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(0, std::memcmp(out + 136, freePrivate, 4));
    const unsigned char versions[] = {1, 2, 3, 4};
    EXPECT_EQ(0, std::memcmp(out + 140, versions, 4));
    EXPECT_EQ(0, std::memcmp(out + 144, "2026120609000000", 16));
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
