// Objects of the protected scope (the vendor flag CKA_QOR_PROTECTED) keep
// their files in the protected directory through every write: creation,
// key generation, a change in place, a change that outgrows the file, and
// deletion. Each step is checked on the card itself and by a fresh token
// that loads the objects again. (A rewrite cut by a pulled card:
// WriteProtectedCut in WriteChangeTest.)
#include "WriteKit.h"

#include "tests/support/RowName.h"

namespace CnsTest {
namespace {

struct WayRow {
    const char* name;
    Way way;
    IFileSystem::ObjectType_t type;
    CK_ULONG keyType;
};

const WayRow kWays[] = {
    {"SmallData", Way::Data, IFileSystem::DataObject, 0},
    {"LargeData", Way::LargeData, IFileSystem::DataObject, 0},
    {"Certificate", Way::Certificate, IFileSystem::X509CertificateObject, 0},
    {"CreatedDes3Key", Way::Des3, IFileSystem::SecretKeyObject, CKK_DES3},
    {"GeneratedDes3Key", Way::GeneratedDes3, IFileSystem::SecretKeyObject, CKK_DES3},
    {"GeneratedKeyPair", Way::GeneratedPair, IFileSystem::PublicKeyObject, CKK_RSA},
};

class WriteProtected : public ::testing::TestWithParam<WayRow> {};

// Made, relabelled shorter, longer and beyond its file, read by a fresh
// token, deleted: at every step the object's file is in the protected
// directory and nowhere else.
TEST_P(WriteProtected, StaysInItsOwnDirectory)
{
    const WayRow& row = GetParam();
    WriteKit w;
    const std::vector<uint16_t> publicBefore = FilesIn(w.Card(), kPublicDir);
    Objects made;
    MakeOptions options;
    options.protect = true;
    ASSERT_EQ(CKR_OK, Make(w, row.way, made, options));
    ASSERT_FALSE(made.empty());
    for (const auto& object : made) {
        EXPECT_EQ(0x8000, IdOf(*object) & 0x8000);
        EXPECT_TRUE(Has(FilesIn(w.Card(), kProtectedDir), IdOf(*object))) << std::hex << IdOf(*object);
    }
    CPKCSObject& first = *made[0];
    const unsigned short fid = IdOf(first);
    // The longest label that fits the room the image keeps for it, then
    // one that makes the image outgrow its file.
    for (const std::string& label : {std::string("short"), std::string(64, 'L'), std::string(200, 'G')}) {
        SCOPED_TRACE("label of " + std::to_string(label.size()));
        ASSERT_EQ(CKR_OK, Relabel(first, label));
        EXPECT_TRUE(Has(FilesIn(w.Card(), kProtectedDir), fid));
        EXPECT_EQ(publicBefore, FilesIn(w.Card(), kPublicDir));
        TokenOnCard fresh = w.Other();
        auto found = WriteKit::Load(*fresh.token, row.type, IObjectId::ScopeVeltra, row.keyType);
        ASSERT_EQ(1u, found.size());
        EXPECT_EQ(fid, IdOf(*found[0]));
        EXPECT_EQ(label, TextOf(*found[0], CKA_LABEL));
        EXPECT_TRUE(found[0]->IsVeltraProtected());
    }
    for (const auto& object : made) {
        const unsigned short gone = IdOf(*object);
        ASSERT_EQ(CKR_OK, w.Delete(*object));
        EXPECT_FALSE(Has(FilesIn(w.Card(), kProtectedDir), gone));
    }
    TokenOnCard fresh = w.Other();
    EXPECT_TRUE(WriteKit::Load(*fresh.token, row.type, IObjectId::ScopeVeltra, row.keyType).empty());
    EXPECT_EQ(publicBefore, FilesIn(w.Card(), kPublicDir));
}

INSTANTIATE_TEST_SUITE_P(Ways, WriteProtected, ::testing::ValuesIn(kWays), TestSupport::RowName());

}  // namespace
}  // namespace CnsTest
