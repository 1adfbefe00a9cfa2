// Card places of the token's objects and roles, file names of object ids: hand-written answers.
#include "cns/CnsFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "tests/support/RowName.h"

namespace CnsTest {
namespace {

using Path = std::vector<uint16_t>;

// One expected placement: a factory for an owned IFID, its kind, its directory path and its id.
struct PlaceRow {
    const char* name;
    IFID* (*make)();
    IFID::Kind kind;
    Path dir;
    uint16_t id;
};

// Scope directories under 0x1100: 0x1200 for scope 1, 0x1300 for 2, 0x1400 for 3 and 0x1500 for 6.
const Path kPrivate{0x1100, 0x1200}, kPublic{0x1100, 0x1300}, kProtected{0x1100, 0x1400}, kDs{0x1100, 0x1500};
constexpr IFID::Kind kEF = IFID::FidInCNSPathDF, kKey = IFID::BSOInCNSPathDF;

// Key files take the id 0x2000 | ref (0x21 gives 0x2021), scope 5 falls back to the public
// directory, and a non-private general file with the high bit set (0x8641) goes to the protected
// directory.
const PlaceRow kPlaces[] = {
    {"PrivateObjectFile", [] { return CnsFiles::ObjectFile(1, 0x0621); }, kEF, kPrivate, 0x0621},
    {"PublicCertificate", [] { return CnsFiles::ObjectFile(2, 0x0420); }, kEF, kPublic, 0x0420},
    {"ProtectedMapFile", [] { return CnsFiles::ObjectFile(3, 0x867F); }, kEF, kProtected, 0x867F},
    {"DSKeyFile", [] { return CnsFiles::ObjectFile(6, 0x8641); }, kEF, kDs, 0x8641},
    {"UnknownScopeIsPublic", [] { return CnsFiles::ObjectFile(5, 0x0601); }, kEF, kPublic, 0x0601},
    {"PrivateKeyObject", [] { return CnsFiles::KeyFile(1, 0x21); }, kKey, kPrivate, 0x2021},
    {"PublicKeyObject", [] { return CnsFiles::KeyFile(2, 0x41); }, kKey, kPublic, 0x2041},
    {"GeneralPrivate", [] { return CnsFiles::GeneralFile(true, 0x1FFD); }, kEF, kPrivate, 0x1FFD},
    {"GeneralPublic", [] { return CnsFiles::GeneralFile(false, 0x1FFD); }, kEF, kPublic, 0x1FFD},
    {"GeneralProtected", [] { return CnsFiles::GeneralFile(false, 0x8641); }, kEF, kProtected, 0x8641},
    {"GeneralProtectedMapFile", [] { return CnsFiles::GeneralFile(false, 0x867F); }, kEF, kProtected, 0x867F},
    {"DSCompanion", [] { return CnsFiles::CompanionFile(0x0161, true); }, kEF, kDs, 0x0161},
    {"OtherCompanion", [] { return CnsFiles::CompanionFile(0x0161, false); }, kEF, kPublic, 0x0161},
};

class Places : public ::testing::TestWithParam<PlaceRow> {};

TEST_P(Places, NameTheirDirectoryAndId)
{
    const PlaceRow& row = GetParam();
    // The factory's pointer is owned here and deleted at the end of each row.
    std::unique_ptr<IFID> fid(row.make());
    ASSERT_NE(nullptr, fid);
    EXPECT_EQ(row.kind, fid->GetKind()) << row.name;
    Path dir;
    // DirPath must report success as well as fill in the path.
    EXPECT_TRUE(fid->DirPath(dir));
    EXPECT_EQ(row.dir, dir) << row.name;
    EXPECT_EQ(row.id, fid->Id()) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Cns, Places, ::testing::ValuesIn(kPlaces), TestSupport::RowName());

// Bit 0x20 the signature half, the low five bits the entry; one map position.
TEST(CnsFiles, NamesFollowTheContainerScheme)
{
    // Bit 0x20 picks ksc/kss/ksp over kxc/kxs/kxp and the low five bits give the suffix: 0x043D
    // gives "ksc1d", 0x022A gives "kssa"; ids with bit 0x40 set, such as 0x0340 and 0x0640, get no
    // name.
    const struct { unsigned short fid; const char* name; } rows[] = {
        {0x0420, "ksc00"}, {0x0400, "kxc00"}, {0x043D, "ksc1d"}, {0x840A, "kxc0a"},    {0x0220, "kss0"},
        {0x0200, "kxs0"},  {0x022A, "kssa"},  {0x021D, "kxs1d"}, {0x0121, "ksp1"},     {0x0103, "kxp3"},
        {0x867F, "cmapfile"}, {0x067F, "cmapfile"}, {0x867E, ""}, {0x0640, ""}, {0x0601, ""}, {0x0340, ""},
        {0x0321, ""},      {0x0460, ""},      {0x0500, ""},      {0x0000, ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.name, CnsFiles::FileNameFromFID(r.fid)) << std::hex << r.fid;
        // Only 0x867F counts as the map file id, although 0x067F also gets the name "cmapfile".
        EXPECT_EQ(r.fid == 0x867F, CnsFiles::IsMapfileId(r.fid)) << std::hex << r.fid;
    }
}

// The roles the token relies on by number, written out by hand.
TEST(CnsFiles, NamedRolesSitWhereTheTokenExpects)
{
    struct Want { int role; uint16_t id; Path dir; };
    // Role 19 sits in an empty directory path, and roles 20 and 21 in the DS directory 0x1500.
    const Want wants[] = {{5, 0x1000, {0x1100}},{7, 0xB000, {0x1100}}, {8, 0xCCC0, {0x1100}},
                          {18, 0x10, {0x1100}}, {19, 0x11, {}},         {20, 0x40, {0x1100, 0x1500}},
                          {21, 0x41, {0x1100, 0x1500}}, {6, 0x1001, {0x1100}},  {9, 0xEEED, {0x1100}},
                          {11, 0xEEEE, {0x1100}}, {13, 0xEEEF, {0x1100}}};
    for (const Want& w : wants) {
        auto fids = CnsFiles::RoleFIDs(w.role);
        // Both pointers are owned and deleted even though the second may be null; only the first
        // is checked.
        std::unique_ptr<IFID> first(fids.first), second(fids.second);
        ASSERT_NE(nullptr, first) << w.role;
        Path dir;
        // The result of DirPath is not checked here, only the path it fills in.
        first->DirPath(dir);
        EXPECT_EQ(w.dir, dir) << w.role;
        EXPECT_EQ(w.id, first->Id()) << w.role;
    }
}

}  // namespace
}  // namespace CnsTest
