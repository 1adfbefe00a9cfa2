// The token database over the simulated card: values read from and written
// to the three card files through the real card API, the shared images of
// "EEEE" and "EEEF" seen by a second process's database at once, files too
// long to share kept per process, and corrupt shared data bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tests/cardapi/CardApiKit.h"
#include "token/DataBase.h"
#include "token/FSSharedMemory.h"

#include <unistd.h>

namespace {

using CardApiTest::ApiKit;
using CardSim::Bytes;

constexpr int kRoleEeed = 9, kRoleEeee = 11, kRoleEeef = 13;

// A shared area of its own for each test (as for a reader nobody else uses).
std::unique_ptr<CFSSharedMemory> NewArea()
{
    static int serial = 0;
    const std::string reader = "DbTest" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    return std::make_unique<CFSSharedMemory>(reader, "P11TESTDB");
}

class DataBaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        shared = NewArea();
        area = shared->GetTokenSharedMemeory();
        kit.verifySo();  // the database files are written after the SO PIN
        db = MakeDb(*shared);
    }

    std::unique_ptr<CDataBase> MakeDb(CFSSharedMemory& shared)
    {
        auto d = std::make_unique<CDataBase>();
        d->Init(*kit.api, &shared, ApiKit::RoleFile(kRoleEeed).Clone(), ApiKit::RoleFile(kRoleEeee).Clone(),
                ApiKit::RoleFile(kRoleEeef).Clone());
        return d;
    }

    Bytes& FileBytes(int role)
    {
        return kit.file(CnsLayout::FullPath(*CnsLayout::FindRole(role)))->content;
    }

    size_t ReadsSinceMark()
    {
        size_t n = kit.count(0xB0);
        kit.card.clearCommandLog();
        return n;
    }

    ApiKit kit;
    std::unique_ptr<CFSSharedMemory> shared;
    storage::CFSTokenSharedMemory* area = nullptr;
    std::unique_ptr<CDataBase> db;
};

TEST_F(DataBaseTest, FreshCardAnswersEveryDefault)
{
    CDataBase::CPinsRestrictions r{};
    db->GetUserPINRestrictions(r);
    EXPECT_EQ(4, r.minLen);
    EXPECT_EQ(255, r.maxLen);
    EXPECT_EQ(100, db->GetDefaultFinger());
    EXPECT_EQ(1, db->GetUserKeyType());
    EXPECT_EQ(1, db->GetMaxBioFingers());
    EXPECT_FALSE(db->IsDSSupported());
    EXPECT_FALSE(db->UserPINHasExpired(1));
    std::uint32_t len = 0;
    EXPECT_THROW(db->GetValue(storage::kTagTicketLifetime, len, true), ckeDataInvalid);
}

// A value set into an empty, zero-filled file is appended at its start and
// written back; the image is shared, so a second process sees it without
// reading the card.
TEST_F(DataBaseTest, AppendWritesTheFileAndSharesIt)
{
    db->SetUnsignedInt(storage::kTagTicketLifetime, 0x01020304, true, true);
    const Bytes& file = FileBytes(kRoleEeee);
    EXPECT_EQ(CardApiTest::Bytes({0x02, 0xC5, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00}), Bytes(file.begin(), file.begin() + 8));
    EXPECT_EQ(1, area->m_eeeeValid);
    EXPECT_EQ(7, area->m_eeeeLength);

    auto second = MakeDb(*shared);
    kit.card.clearCommandLog();
    EXPECT_EQ(0x01020304u, second->GetUnsignedInt(storage::kTagTicketLifetime, true));
    EXPECT_EQ(0u, ReadsSinceMark());

    // A change made in memory by one process is what the other reads.
    db->SetUnsignedInt(storage::kTagTicketLifetime, 7, false, true);
    EXPECT_EQ(7u, second->GetUnsignedInt(storage::kTagTicketLifetime, true));
}

TEST_F(DataBaseTest, ShorterValueKeepsTheRecordLength)
{
    db->SetUnsignedInt(storage::kTagTicketLifetime, 0xAABBCCDD, true, true);
    const unsigned char two[2] = {1, 2};
    db->SetValue(storage::kTagTicketLifetime, 2, two, true, true);
    std::uint32_t len = 0;
    const std::uint8_t* v = db->GetValue(storage::kTagTicketLifetime, len, true);
    EXPECT_EQ(4u, len);
    EXPECT_EQ(Bytes({1, 2, 0xCC, 0xDD}), Bytes(v, v + len));
    const unsigned char five[5] = {};
    EXPECT_THROW(db->SetValue(storage::kTagTicketLifetime, 5, five, false, true), ckeDataLenRange);
}

// A file whose records pass the 201 bytes of the shared image is read
// into the process's own copy: the image stays unshared and the bytes after
// it in the area are untouched.
TEST_F(DataBaseTest, LongFileIsKeptPerProcessNotShared)
{
    Bytes& file = FileBytes(kRoleEeee);
    std::fill(file.begin(), file.end(), 0);
    size_t pos = 0;
    for (unsigned tag = 900; tag < 904; ++tag) {  // four records of 100 bytes
        file[pos] = uint8_t(tag >> 8);
        file[pos + 1] = uint8_t(tag);
        file[pos + 2] = 97;
        std::memset(&file[pos + 3], int(tag & 0xFF), 97);
        pos += 100;
    }
    file[pos] = 0x02;  // then the ticket lifetime
    file[pos + 1] = 0xC5;
    file[pos + 2] = 4;
    file[pos + 6] = 9;
    const std::uint16_t guardLength = area->m_eeefLength = 0x1234;

    EXPECT_EQ(9u, db->GetUnsignedInt(storage::kTagTicketLifetime, true));
    EXPECT_EQ(0, area->m_eeeeValid);
    EXPECT_EQ(guardLength, area->m_eeefLength);
    std::uint8_t* buffer = nullptr;
    std::uint16_t* length = nullptr;
    db->GetAppropriateBuffer(storage::kTagTicketLifetime, buffer, length, false);
    EXPECT_EQ(407, *length);
}

struct CorruptCase {
    const char* name;
    std::uint16_t storedLength;
    Bytes image;
    bool found;
};

class DataBaseCorruptTest : public DataBaseTest, public ::testing::WithParamInterface<CorruptCase> {};

// Shared images written by another process are walked within the image:
// a stored length beyond it is bounded, a truncated record is not read.
TEST_P(DataBaseCorruptTest, WalkStaysInsideTheImage)
{
    const CorruptCase& c = GetParam();
    std::memset(area->m_eeee, 0xEE, sizeof(area->m_eeee));
    std::memcpy(area->m_eeee, c.image.data(), c.image.size());
    area->m_eeeeLength = c.storedLength;
    area->m_eeeeValid = 1;
    std::uint32_t len = 0;
    if (c.found)
        EXPECT_NO_THROW(db->GetValue(storage::kTagTicketLifetime, len, true));
    else
        EXPECT_THROW(db->GetValue(storage::kTagTicketLifetime, len, true), ckeDataInvalid);
    std::uint8_t* buffer = nullptr;
    std::uint16_t* length = nullptr;
    db->GetAppropriateBuffer(storage::kTagTicketLifetime, buffer, length, true);
    EXPECT_LE(*length, storage::kSharedImageSize);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataBaseCorruptTest,
    ::testing::Values(CorruptCase{"LengthBeyondImage", 0xFFFF, {0x02, 0xC5, 0x04, 0, 0, 0, 1}, true},
                      CorruptCase{"TruncatedRecord", 6, {0x02, 0xC5, 0x04, 0, 0, 0, 1}, false},
                      CorruptCase{"RecordPassesImage", 201, {0x03, 0x00, 0xFF}, false}),
    [](const ::testing::TestParamInfo<CorruptCase>& i) { return std::string(i.param.name); });

// The PIN policy goes to the card and comes back in a process that starts
// with an empty shared area.
TEST_F(DataBaseTest, PinPolicyRoundTripThroughTheCard)
{
    PINsComplexityStruct in{};
    in.version = kPINsComplexityVersion;
    in.verificationType = 1;
    in.userMinLen = 6;
    in.userMaxLen = 12;
    in.userMinDigits = 2;
    db->WritePinComplexity(in, true);

    std::unique_ptr<CFSSharedMemory> other = NewArea();
    auto reader = MakeDb(*other);
    PINsComplexityStruct out{};
    reader->ReadPinComplexity(out);
    EXPECT_EQ(6, out.userMinLen);
    EXPECT_EQ(12, out.userMaxLen);
    EXPECT_EQ(2, out.userMinDigits);
    EXPECT_EQ(100, reader->GetDefaultFinger());
    CDataBase::CPinsRestrictions r{};
    reader->GetUserPINRestrictions(r);
    EXPECT_EQ(6, r.minLen);
}

TEST_F(DataBaseTest, NoSharedAreaOrCardApiIsAGeneralError)
{
    CDataBase bare;
    std::uint32_t len = 0;
    EXPECT_THROW(bare.GetValue(storage::kTagCardType, len, true), ckeGeneralError);
    EXPECT_THROW(bare.BackupToMemory(), ckeGeneralError);
    EXPECT_EQ(0, bare.GetCardType(true));  // getters answer their default
}

}  // namespace
