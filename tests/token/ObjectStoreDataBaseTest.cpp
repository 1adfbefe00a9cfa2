// The token database over the simulated card through the real card API: the
// card files written, the shared images seen by a second process's database,
// files too long to share kept per process, corrupt shared images bounded.
// The tag walk itself and its limits are the TokenDatabase suite's.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tests/support/CardKit.h"
#include "tests/support/TokenDouble.h"
#include "token/DataBase.h"
#include "token/FSSharedMemory.h"

namespace TestSupport {
namespace {

constexpr int kRoleEeed = 9, kRoleEeee = 11, kRoleEeef = 13;

FidInCNSPathDFFID* RoleFile(int role)
{
    const CnsLayout::Role* r = CnsLayout::FindRole(role);
    return new FidInCNSPathDFFID(r->dir, r->id);
}

class DataBaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kit.verifySo();  // the database files are written after the SO PIN
        db = MakeDb(*shared);
    }

    // A database as a process makes it, over an area of its own reader.
    std::unique_ptr<CDataBase> MakeDb(CFSSharedMemory& over)
    {
        auto d = std::make_unique<CDataBase>();
        d->Init(kit.api(), &over, RoleFile(kRoleEeed), RoleFile(kRoleEeee), RoleFile(kRoleEeef));
        return d;
    }
    static std::unique_ptr<CFSSharedMemory> NewArea()
    {
        return std::make_unique<CFSSharedMemory>(UniqueName("DbTest"), "P11TESTDB");
    }
    Bytes& FileBytes(int role)
    {
        return kit.card().state().find(CnsLayout::FullPath(*CnsLayout::FindRole(role)))->content;
    }

    CardKit kit{CardSim::Personality::extended(), [](CardSim::Card& c) { c.loadDemoContent(1024); }};
    std::unique_ptr<CFSSharedMemory> shared = NewArea();
    storage::CFSTokenSharedMemory* area = shared->GetTokenSharedMemeory();
    std::unique_ptr<CDataBase> db;
};

// A value set into an empty, zero-filled file is appended at its start and
// written back; the image is shared, so a second process sees it (and a
// later change in memory) without reading the card.
TEST_F(DataBaseTest, AppendWritesTheFileAndSharesIt)
{
    db->SetUnsignedInt(storage::kTagTicketLifetime, 0x01020304, true, true);
    const Bytes& file = FileBytes(kRoleEeee);
    EXPECT_EQ(Bytes({0x02, 0xC5, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00}), Bytes(file.begin(), file.begin() + 8));
    EXPECT_EQ(1, area->m_eeeeValid);
    EXPECT_EQ(7, area->m_eeeeLength);

    auto second = MakeDb(*shared);
    kit.take();
    EXPECT_EQ(0x01020304u, second->GetUnsignedInt(storage::kTagTicketLifetime, true));
    EXPECT_EQ(0u, kit.count(0xB0));
    db->SetUnsignedInt(storage::kTagTicketLifetime, 7, false, true);
    EXPECT_EQ(7u, second->GetUnsignedInt(storage::kTagTicketLifetime, true));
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
    const Bytes lifetime = {0x02, 0xC5, 4, 0, 0, 0, 9};
    std::copy(lifetime.begin(), lifetime.end(), file.begin() + long(pos));
    const std::uint16_t guardLength = area->m_eeefLength = 0x1234;

    EXPECT_EQ(9u, db->GetUnsignedInt(storage::kTagTicketLifetime, true));
    EXPECT_EQ(0, area->m_eeeeValid);
    EXPECT_EQ(guardLength, area->m_eeefLength);
    std::uint8_t* buffer = nullptr;
    std::uint16_t* length = nullptr;
    db->GetAppropriateBuffer(storage::kTagTicketLifetime, buffer, length, false);
    EXPECT_EQ(407, *length);
}

// Shared images written by another process are walked within the image:
// a stored length beyond it is bounded, a truncated record is not read.
TEST_F(DataBaseTest, CorruptSharedImageStaysInsideTheImage)
{
    const struct {
        const char* name;
        std::uint16_t storedLength;
        Bytes image;
        bool found;
    } rows[] = {{"LengthBeyondImage", 0xFFFF, {0x02, 0xC5, 0x04, 0, 0, 0, 1}, true},
                {"TruncatedRecord", 6, {0x02, 0xC5, 0x04, 0, 0, 0, 1}, false},
                {"RecordPassesImage", 201, {0x03, 0x00, 0xFF}, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::memset(area->m_eeee, 0xEE, sizeof(area->m_eeee));
        std::memcpy(area->m_eeee, r.image.data(), r.image.size());
        area->m_eeeeLength = r.storedLength;
        area->m_eeeeValid = 1;
        std::uint32_t len = 0;
        EXPECT_EQ(r.found ? CKR_OK : CKR_DATA_INVALID,
                  Rv([&] { db->GetValue(storage::kTagTicketLifetime, len, true); }));
        std::uint8_t* buffer = nullptr;
        std::uint16_t* length = nullptr;
        db->GetAppropriateBuffer(storage::kTagTicketLifetime, buffer, length, true);
        EXPECT_LE(*length, storage::kSharedImageSize);
    }
}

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
    CDataBase::CPinsRestrictions r{};
    reader->GetUserPINRestrictions(r);
    EXPECT_EQ(6, r.minLen);
}

TEST_F(DataBaseTest, NoSharedAreaOrCardApiIsAGeneralError)
{
    CDataBase bare;
    std::uint32_t len = 0;
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { bare.GetValue(storage::kTagCardType, len, true); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { bare.BackupToMemory(); }));
    EXPECT_EQ(0, bare.GetCardType(true));  // getters answer their default
}

}  // namespace
}  // namespace TestSupport
