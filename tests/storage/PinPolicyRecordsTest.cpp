#include <gtest/gtest.h>

#include <cstring>

#include "tests/storage/StorageTestSupport.h"
#include "token/storage/PinPolicyRecords.h"

using namespace storage;
using namespace storagetest;

namespace {

struct Db {
    Db() : eeedData(kDbWorkingSize), eeeeData(kDbWorkingSize), eeefData(kDbWorkingSize) {}
    Bytes Used(const Bytes& d, std::uint16_t n) const { return Bytes(d.begin(), d.begin() + n); }
    Bytes eeedData, eeeeData, eeefData;
    std::uint16_t eeedLen = 0, eeeeLen = 0, eeefLen = 0;
    TagBuffer eeed{eeedData.data(), kDbWorkingSize, &eeedLen};
    TagBuffer eeee{eeeeData.data(), kDbWorkingSize, &eeeeLen};
    TagBuffer eeef{eeefData.data(), kDbWorkingSize, &eeefLen};
    DbBuffers buffers{&eeed, &eeee, &eeef};
};

PINsComplexityStruct Policy()
{
    PINsComplexityStruct s;
    std::memset(&s, 0, sizeof(s));
    s.version = kPINsComplexityVersion;
    s.userMaxLen = 12;
    s.userMinLen = 4;
    s.userMinDigits = 1;
    s.userMinAlphanumeric = 2;
    s.userMinLower = 3;
    s.userMinUpper = 20;       // above 16: bounded
    s.userMinLetters = 0xFFFF; // negative: 0
    s.attemptCount = 300;      // 255 or more: 0xFF
    s.userRetryLimit = 20;     // bounded to 15
    s.userMustChange = 1;
    s.attemptCount2 = 7;
    s.soMaxLen = 8;
    s.soMinLen = 6;
    s.soRetryLimit = 5;
    s.valuePresent = 1;
    s.value = 0x12345;
    s.cardOptions = 2;
    s.loginMinutes = 60;
    s.pinValidityDays = 90;
    std::memcpy(&s.pinStartDate, "20261206", 8);
    s.userPinHistory = 5;
    s.bioImageQuality = 51;
    s.bioMatcherParameter = 214748;
    s.maxFingers = 2;
    s.bioUnlockLimit = 0x0103;
    s.mustChangeAfterUnblock = 1;
    s.userMaxRepeated = 3;
    s.userMaxAscending = 4;
    s.soMaxRepeated = s.soMaxAscending = 0xFF;
    s.dsBlock[0] = 1;
    s.dsBlock[1] = 2;
    s.dsBlock[2] = 3;
    std::memcpy(s.dsActivationPin, "1234", 4);
    s.dsActivationPin[16] = 4;
    return s;
}

// The three files the policy above gives, written out from the tag table.
const char* kEeee =
    "02 C0 07 23 45 0F FF 05 07 01"
    "02 C2 0A 00 04 0C 00 02 10 03 01 00 05"
    "02 C3 0A 00 06 08 00 00 00 00 00 00 00"
    "02 C1 01 02"
    "02 C5 04 00 00 00 3C"
    "02 C6 04 00 00 00 5A"
    "02 C8 01 00"
    "02 C9 01 33"
    "02 CA 04 00 03 46 DC"
    "02 CB 01 02"
    "02 CC 01 00"
    "02 CD 01 03"
    "02 CF 01 01"
    "02 D1 02 03 04"
    "02 D2 02 FF FF"
    "02 D3 3F 01 02 03";  // then the rest of the signature application's settings
const char* kEeef = "02 C4 01 01  02 C7 08 32 30 32 36 31 32 30 36";
const char* kEeed = "02 D0 01 64";

Bytes Eeee()
{
    return Hex(std::string(kEeee) + Fill(26, "00") + "31 32 33 34" + Fill(12, "00") + "04" + Fill(17, "00"));
}

}  // namespace

TEST(PinPolicyRecords, GoldenFiles)
{
    Db db;
    WritePinComplexityRecords(Policy(), db.buffers);
    EXPECT_EQ(db.Used(db.eeeeData, db.eeeeLen), Eeee());
    EXPECT_EQ(db.Used(db.eeefData, db.eeefLen), Hex(kEeef));
    EXPECT_EQ(db.Used(db.eeedData, db.eeedLen), Hex(kEeed));
}

TEST(PinPolicyRecords, ReadBackGivesBoundedValues)
{
    Db db;
    WritePinComplexityRecords(Policy(), db.buffers);
    PINsComplexityStruct s;
    std::memset(&s, 0xAA, sizeof(s));
    ReadPinComplexityRecords(db.buffers, s);
    EXPECT_EQ(s.value, 0x2345u);
    EXPECT_EQ(s.valuePresent, 1);
    EXPECT_EQ(s.userRetryLimit, 15);
    EXPECT_EQ(s.attemptCount, 255);
    EXPECT_EQ(s.userMinUpper, 16);
    EXPECT_EQ(s.userMinLetters, 0);
    EXPECT_EQ(s.userMaxLen, 12);
    EXPECT_EQ(s.userMinLen, 4);
    EXPECT_EQ(s.soMinLen, 6);
    EXPECT_EQ(s.userPinHistory, 5);
    EXPECT_EQ(s.notStored73, 0);
    EXPECT_EQ(s.verificationType, 1);
    EXPECT_EQ(s.bioUnlockLimit, 3);
    EXPECT_EQ(s.bioMatcherParameter, 214748u);
    EXPECT_EQ(s.userMustChange, 1);
    EXPECT_EQ(std::memcmp(&s.pinStartDate, "20261206", 8), 0);
    EXPECT_EQ(std::memcmp(s.dsActivationPin, "1234", 4), 0);
}

TEST(PinPolicyRecords, DefaultsOfAnEmptyDatabase)
{
    Db db;
    PINsComplexityStruct s;
    std::memset(&s, 0xAA, sizeof(s));
    ReadPinComplexityRecords(db.buffers, s);
    EXPECT_EQ(s.userRetryLimit, 10);
    EXPECT_EQ(s.soRetryLimit, 255);
    EXPECT_EQ(s.verificationType, 1);
    EXPECT_EQ(s.userMinLen, 4);
    EXPECT_EQ(s.userMaxLen, 16);
    EXPECT_EQ(s.userMinDigits, 0);
    EXPECT_EQ(s.bioImageQuality, 51);
    EXPECT_EQ(s.bioMatcherParameter, 214748u);
    EXPECT_EQ(s.maxFingers, 1);
    EXPECT_EQ(s.userMaxRepeated, 0xFF);
    EXPECT_EQ(s.dsBlock[0], 0);
    EXPECT_EQ(s.userPinHistory, 0xAA);  // no ninth/tenth byte: left alone

    EXPECT_EQ(CardTypeOf(db.eeee), 0);
    EXPECT_EQ(UserKeyTypeOf(db.eeee), 1);
    EXPECT_EQ(PinsMaxAttemptsInfoOf(db.eeee), 0u);
    const CPinsRestrictions r = UserPinRestrictionsOf(db.eeee);
    EXPECT_EQ(r.minLength, 4);
    EXPECT_EQ(r.maxLength, 255);
    EXPECT_EQ(r.maxRepeated, 255);
    unsigned char a = 9, b = 9;
    CPinsRestrictions ds{};
    DSPinRestrictionsOf(db.eeee, ds, a, b);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 3);
    DSPukRestrictionsOf(db.eeee, ds, a, b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(DefaultFingerOf(db.eeed), 100);
    EXPECT_EQ(MaxBioFingersOf(db.eeee), 1);
    unsigned char quality;
    std::uint32_t precision;
    PreciseParamsOf(db.eeee, 0, quality, precision);
    EXPECT_EQ(quality, 51);
    EXPECT_EQ(precision, 214748u);
}

TEST(PinPolicyRecords, GettersOfHandWrittenValues)
{
    Db db;
    const Bytes file = Eeee();
    std::copy(file.begin(), file.end(), db.eeeeData.begin());
    db.eeeeLen = static_cast<std::uint16_t>(file.size());
    EXPECT_EQ(PinsMaxAttemptsInfoOf(db.eeee), 0x0FFF0507u);
    EXPECT_EQ(UserKeyTypeOf(db.eeee), 1);
    EXPECT_EQ(CardTypeOf(db.eeee), 2);
    const CPinsRestrictions u = UserPinRestrictionsOf(db.eeee);
    EXPECT_EQ(u.minLength, 4);
    EXPECT_EQ(u.maxLength, 12);
    EXPECT_EQ(u.minUpper, 16);
    EXPECT_EQ(u.minDigits, 1);
    EXPECT_EQ(u.maxRepeated, 3);
    EXPECT_EQ(u.maxAscending, 4);
    EXPECT_FALSE(SoPinHistoryCountOf(db.eeee));
    EXPECT_TRUE(IsDSSupportedIn(db.eeee));
    unsigned char first, second;
    DSMaxNumOfKeysOf(db.eeee, first, second);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 3);
    unsigned char pin[16], len = sizeof(pin);
    DSActivationPinOf(db.eeee, false, pin, &len);
    EXPECT_EQ(Bytes(pin, pin + len), Hex("31 32 33 34"));
    len = 3;
    EXPECT_EQ(CodeOf([&] { DSActivationPinOf(db.eeee, false, pin, &len); }), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4);
    len = sizeof(pin);
    DSActivationPinOf(db.eeee, true, pin, &len);
    EXPECT_EQ(len, 0);
}

// A length byte of the activation PIN beyond its 16 value bytes (a corrupt
// card) is bounded, so no byte after the value is copied out.
TEST(PinPolicyRecords, CorruptActivationPinLength)
{
    Db db;
    Bytes ds(63, 0x41);
    ds[45] = 0xFF;
    db.eeee.SetValue(kTagDsSettings, ds.data(), ds.size());
    unsigned char pin[64], len = sizeof(pin);
    DSActivationPinOf(db.eeee, false, pin, &len);
    EXPECT_EQ(len, 16);
    // Short settings: no value at all.
    Db shortDb;
    shortDb.eeee.SetValue(kTagDsSettings, ds.data(), 62);
    len = sizeof(pin);
    DSActivationPinOf(shortDb.eeee, false, pin, &len);
    EXPECT_EQ(len, 0);
}
