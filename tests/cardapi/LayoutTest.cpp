// The CNS card layout table: the roles the token names, the demonstration
// card that holds them all, and the same files made again through the card
// API.
#include "CardApiKit.h"

namespace CardApiTest {
namespace {

// Each row pairs a role number with the kind and id the table must give it. Every named role must
// be found, and an unlisted number such as 99 gives null.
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

    // Then every role in the table is checked against the card that k starts with. Each role's
    // directory must exist there.
    ApiKit k;
    for (const CnsLayout::Role& r : CnsLayout::Roles()) {
        SCOPED_TRACE(r.what);
        CardSim::CardFile* dir = k.file(r.dir);
        ASSERT_NE(dir, nullptr);
        // PIN and biometric roles are objects inside their directory, not child files. A PIN must
        // exist as an object, while a biometric role is only required to have its directory.
        if (r.kind == CnsLayout::Kind::Pin || r.kind == CnsLayout::Kind::Biometric) {
            if (r.kind == CnsLayout::Kind::Pin) {
                EXPECT_NE(dir->object(r.id), nullptr);
            }
            continue;
        }
        CardSim::CardFile* f = dir->child(r.id);
        ASSERT_NE(f, nullptr);
        if (r.kind == CnsLayout::Kind::Binary) {
            // Role 5's binary file holds one byte of content rather than its table size; every
            // other binary role's content length equals its size.
            EXPECT_EQ(f->content.size(), r.role == 5 ? 1u : r.size);
            // The file's access block must start with the bytes that EFAccess builds from the
            // role's acType.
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
    // Only made is wiped and rebuilt; demo stays as the reference it is compared against.
    ApiKit made, demo;
    made.verifySo();
    made.verifyUser();
    // Only binary and cyclic-record roles are files to remake; PIN and biometric roles are left
    // alone.
    std::vector<const CnsLayout::Role*> files;
    for (const CnsLayout::Role& r : CnsLayout::Roles())
        if (r.kind == CnsLayout::Kind::Binary || r.kind == CnsLayout::Kind::CyclicRecord)
            files.push_back(&r);
    // Every file is deleted before any is created again.
    for (const CnsLayout::Role* r : files)
        made.api->DeleteFile(FidInCNSPathDFFID(r->dir, r->id));
    for (const CnsLayout::Role* r : files) {
        const FIDInDFPathFID fid(r->dir, r->id);
        const CEFAccessCondition ac(CnsLayout::EFAccess(r->acType));
        // A cyclic file's total size is its record count times its record length, cut to unsigned
        // short: a size of 10 with 32-byte records asks for 320 bytes.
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
        // The descriptor, size, record length and access bytes must match the demo card's exactly;
        // the content is checked only by length, and only for binary files.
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
