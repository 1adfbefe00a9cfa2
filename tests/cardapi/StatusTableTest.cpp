// The one status-word table, the file-key reference rule and the card
// layout, as tables.
#include "CardApiKit.h"

#include "cardapi/StatusTable.h"

namespace CardApiTest {
namespace {

struct SwRow {
    const char* table;
    int rc;
    uint16_t sw;
    CK_RV want;
};

TEST(StatusTable, MapsReturnCodesAndStatusWords)
{
    const SwRow rows[] = {
        {"common", 0, 0x9000, CKR_OK},
        {"common", 0, 0x6502, CKR_DEVICE_MEMORY},
        {"common", 0, 0x6A82, CKR_DEVICE_ERROR},
        {"common", 0, 0x6982, CKR_DEVICE_ERROR},
        {"common", 0, 0x63C2, CKR_DEVICE_ERROR},
        {"common", 0, 0x0000, CKR_DEVICE_ERROR},
        {"common", 1, 0x9000, CKR_DEVICE_ERROR},
        {"common", 18, 0x9000, CKR_DEVICE_ERROR},
        {"common", 27, 0x9000, CKR_DEVICE_ERROR},
        {"verify", 0, 0x9000, CKR_OK},
        {"verify", 0, 0x6983, CKR_PIN_LOCKED},
        {"verify", 0, 0x6300, CKR_PIN_INCORRECT},
        {"verify", 0, 0x63C0, CKR_PIN_INCORRECT},
        {"verify", 0, 0x63C7, CKR_PIN_INCORRECT},
        {"verify", 0, 0x63CF, CKR_PIN_INCORRECT},
        {"verify", 0, 0x63D0, CKR_FUNCTION_FAILED},
        {"verify", 0, 0x6A88, CKR_PIN_INVALID},
        {"verify", 0, 0x6502, CKR_FUNCTION_FAILED},
        {"verify", 0, 0x6982, CKR_FUNCTION_FAILED},
        {"verify", 9, 0x9000, CKR_DEVICE_ERROR},
        {"delete", 0, 0x9000, CKR_OK},
        {"delete", 0, 0x6982, CKR_TOKEN_WRITE_PROTECTED},
        {"delete", 0, 0x6502, CKR_DEVICE_MEMORY},
        {"delete", 0, 0x6A82, CKR_DEVICE_ERROR},
    };
    for (const SwRow& r : rows) {
        SCOPED_TRACE(std::string(r.table) + " " + std::to_string(r.rc) + " " +
                     std::to_string(r.sw));
        const std::string t = r.table;
        const CardStatus::Rows over = t == "verify"   ? CardStatus::VerifyPin()
                                      : t == "delete" ? CardStatus::Delete()
                                                      : CardStatus::Common();
        EXPECT_EQ(r.want, Rv([&] { CardStatus::Check(r.rc, r.sw, &over); }));
    }
    // Every table ends in a row that catches everything.
    EXPECT_EQ(CardStatus::Find(0x1234).sw, 0x0000);
    EXPECT_STREQ(CardStatus::Find(0x6502).text, "card memory exhausted");
}

TEST(WEF2IEF, EveryFileClassAndBitPair)
{
    const struct {
        unsigned short fid;
        unsigned char ref;
    } rows[] = {
        // public keys: n | 40
        {0x0100, 0x41},
        {0x0105, 0x46},
        {0x011F, 0x60},
        {0x0160, 0x41},
        {0x8100, 0x41},
        // secret keys: n | 50
        {0x0300, 0x51},
        {0x030A, 0x5B},
        {0x031F, 0x70},
        // private keys by bits 20 and 40
        {0x0200, 0x21},
        {0x0203, 0x24},  // neither
        {0x0240, 0x01},
        {0x0243, 0x04},  // 40 only
        {0x0220, 0x31},
        {0x0223, 0x34},  // 20 only
        {0x0260, 0x11},
        {0x0263, 0x14},  // both
        {0x821F, 0x20},
        {0x825F, 0x00 | 0x20},
        // other classes
        {0x0000, 0x00},
        {0x0400, 0x00},
        {0x0500, 0x00},
        {0x0600, 0x00},
        {0x7F00, 0x00},
        {0x8600, 0x00},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.ref, CnsCardAPI::WEF2IEF(r.fid)) << std::hex << r.fid;
}

TEST(CnsLayout, RolesTheTokenNamesAndTheDemoCardHoldsThemAll)
{
    const struct {
        int role;
        CnsLayout::Kind kind;
        uint16_t id;
    } named[] = {
        {5, CnsLayout::Kind::Binary, 0x1000},  {7, CnsLayout::Kind::CyclicRecord, 0xB000},
        {8, CnsLayout::Kind::Binary, 0xCCC0},  {9, CnsLayout::Kind::Binary, 0xEEED},
        {11, CnsLayout::Kind::Binary, 0xEEEE}, {13, CnsLayout::Kind::Binary, 0xEEEF},
        {18, CnsLayout::Kind::Pin, 0x10},      {19, CnsLayout::Kind::Pin, 0x11},
        {20, CnsLayout::Kind::Pin, 0x40},      {21, CnsLayout::Kind::Pin, 0x41},
        {6, CnsLayout::Kind::Binary, 0x1001},  {16, CnsLayout::Kind::Binary, 0x1003},
    };
    for (const auto& n : named) {
        const CnsLayout::Role* r = CnsLayout::FindRole(n.role);
        ASSERT_NE(r, nullptr) << n.role;
        EXPECT_EQ(r->id, n.id) << n.role;
        EXPECT_TRUE(r->kind == n.kind) << n.role;
    }
    EXPECT_EQ(CnsLayout::FindRole(99), nullptr);

    ApiKit k;
    for (const CnsLayout::Role& r : CnsLayout::Roles()) {
        SCOPED_TRACE(r.what);
        CardSim::CardFile* dir = k.file(r.dir);
        ASSERT_NE(dir, nullptr);
        if (r.kind == CnsLayout::Kind::Pin || r.kind == CnsLayout::Kind::Biometric) {
            if (r.kind == CnsLayout::Kind::Pin) {
                EXPECT_NE(dir->object(r.id), nullptr);
            }
            continue;
        }
        CardSim::CardFile* f = dir->child(r.id);
        ASSERT_NE(f, nullptr);
        if (r.kind == CnsLayout::Kind::Binary) {
            EXPECT_EQ(f->content.size(), r.role == 5 ? 1u : r.size);
            const CnsLayout::AccessBlock want = CnsLayout::EFAccess(r.acType);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), f->ac.begin()));
        }
    }
}

// Wiping the token's files and making them again from the layout table, as
// personalisation does through the card API, gives back the demo card's
// files: same ids, kinds, sizes and access blocks.
TEST(CnsLayout, FilesMadeThroughTheCardApiMatchTheDemoCard)
{
    ApiKit made, demo;
    made.verifySo();
    made.verifyUser();
    std::vector<const CnsLayout::Role*> files;
    for (const CnsLayout::Role& r : CnsLayout::Roles())
        if (r.kind == CnsLayout::Kind::Binary || r.kind == CnsLayout::Kind::CyclicRecord)
            files.push_back(&r);
    for (const CnsLayout::Role* r : files)
        made.api->DeleteFile(FidInCNSPathDFFID(r->dir, r->id));
    for (const CnsLayout::Role* r : files) {
        const FIDInDFPathFID fid(r->dir, r->id);
        const CEFAccessCondition ac(CnsLayout::EFAccess(r->acType));
        if (r->kind == CnsLayout::Kind::CyclicRecord)
            made.api->CreateCyclicRecord(
                fid, static_cast<unsigned short>(r->size * r->recordLength), r->recordLength, ac);
        else
            made.api->CreateBinary(fid, r->size, ac);
    }
    for (const CnsLayout::Role* r : files) {
        SCOPED_TRACE(r->what);
        const CardSim::CardFile* a = made.file(CnsLayout::FullPath(*r));
        const CardSim::CardFile* b = demo.file(CnsLayout::FullPath(*r));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->descriptor, b->descriptor);
        EXPECT_EQ(a->size, b->size);
        EXPECT_EQ(a->recordLength, b->recordLength);
        EXPECT_EQ(a->ac, b->ac);
        if (r->kind == CnsLayout::Kind::Binary) {
            EXPECT_EQ(a->content.size(), r->size);
        }
    }
}

}  // namespace
}  // namespace CardApiTest
