#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "tests/storage/StorageTestSupport.h"
#include "token/storage/PinPolicyRecords.h"

using namespace storage;
using namespace storagetest;

namespace {

// The three files of one policy, written out from the tag table.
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
    return Hex(std::string(kEeee) + Fill(26, 0x00) + "31 32 33 34" + Fill(12, 0x00) + "04" + Fill(17, 0x00));
}

// An empty database, or one holding the three files above.
struct Db {
    explicit Db(bool written = false) : eeedData(kDbWorkingSize), eeeeData(kDbWorkingSize), eeefData(kDbWorkingSize)
    {
        if (!written)
            return;
        for (auto file : {std::make_tuple(Eeee(), &eeeeData, &eeeeLen),
                          std::make_tuple(Hex(kEeef), &eeefData, &eeefLen),
                          std::make_tuple(Hex(kEeed), &eeedData, &eeedLen)}) {
            std::copy(std::get<0>(file).begin(), std::get<0>(file).end(), std::get<1>(file)->begin());
            *std::get<2>(file) = static_cast<std::uint16_t>(std::get<0>(file).size());
        }
    }
    Bytes Used(const Bytes& d, std::uint16_t n) const { return Bytes(d.begin(), d.begin() + n); }
    Bytes eeedData, eeeeData, eeefData;
    std::uint16_t eeedLen = 0, eeeeLen = 0, eeefLen = 0;
    TagBuffer eeed{eeedData.data(), kDbWorkingSize, &eeedLen};
    TagBuffer eeee{eeeeData.data(), kDbWorkingSize, &eeeeLen};
    TagBuffer eeef{eeefData.data(), kDbWorkingSize, &eeefLen};
    DbBuffers buffers{&eeed, &eeee, &eeef};
};

}  // namespace

// The policy read from the files (bounded values) is written back as it was; values out of range are bounded.
TEST(PinPolicyRecords, GoldenFiles)
{
    Db in(true), out;
    PINsComplexityStruct s;
    std::memset(&s, 0xAA, sizeof(s));
    ReadPinComplexityRecords(in.buffers, s);
    // value, its flag, user tries, attempts, upper, letters, max, min, SO min, history, byte 73, verification,
    // bio unlock, precision, must change
    EXPECT_EQ(Values({s.value, s.valuePresent, s.userRetryLimit, s.attemptCount, s.userMinUpper, s.userMinLetters,
                      s.userMaxLen, s.userMinLen, s.soMinLen, s.userPinHistory, s.notStored73, s.verificationType,
                      s.bioUnlockLimit, s.bioMatcherParameter, s.userMustChange}),
              Values({0x2345, 1, 15, 255, 16, 0, 12, 4, 6, 5, 0, 1, 3, 214748, 1}));
    EXPECT_EQ(std::memcmp(&s.pinStartDate, "20261206", 8), 0);
    EXPECT_EQ(std::memcmp(s.dsActivationPin, "1234", 4), 0);
    const CPinsRestrictions u = UserPinRestrictionsOf(in.eeee);
    unsigned char first, second;
    DSMaxNumOfKeysOf(in.eeee, first, second);
    // attempts, key type, card type, user min, max, upper, digits, repeats, ascending, SO history, DS, DS keys
    EXPECT_EQ(Values({PinsMaxAttemptsInfoOf(in.eeee), UserKeyTypeOf(in.eeee), CardTypeOf(in.eeee), u.minLength,
                      u.maxLength, u.minUpper, u.minDigits, u.maxRepeated, u.maxAscending,
                      SoPinHistoryCountOf(in.eeee), IsDSSupportedIn(in.eeee), first, second}),
              Values({0x0FFF0507, 1, 2, 4, 12, 16, 1, 3, 4, 0, 1, 2, 3}));
    s.value = 0x12345;          // 16 bits kept
    s.userMinUpper = 20;        // above 16: bounded
    s.userMinLetters = 0xFFFF;  // negative: 0
    s.attemptCount = 300;       // 255 or more: 0xFF
    s.userRetryLimit = 20;      // bounded to 15
    WritePinComplexityRecords(s, out.buffers);
    EXPECT_EQ(out.Used(out.eeeeData, out.eeeeLen), Eeee());
    EXPECT_EQ(out.Used(out.eeefData, out.eeefLen), Hex(kEeef));
    EXPECT_EQ(out.Used(out.eeedData, out.eeedLen), Hex(kEeed));
    // The activation PIN; a corrupt card's length byte beyond its 16 value bytes is bounded.
    unsigned char pin[64], len = 16;
    DSActivationPinOf(in.eeee, false, pin, &len);
    EXPECT_EQ(Bytes(pin, pin + len), Hex("31 32 33 34"));
    len = 3;
    EXPECT_EQ(CodeOf([&] { DSActivationPinOf(in.eeee, false, pin, &len); }), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4);
    len = 16;
    DSActivationPinOf(in.eeee, true, pin, &len);
    EXPECT_EQ(len, 0);
    Bytes ds(63, 0x41);
    ds[45] = 0xFF;
    for (const std::size_t size : {63, 62}) {
        Db corrupt;
        corrupt.eeee.SetValue(kTagDsSettings, ds.data(), size);
        len = sizeof(pin);
        DSActivationPinOf(corrupt.eeee, false, pin, &len);
        EXPECT_EQ(len, size == 63 ? 16 : 0);
    }
}

