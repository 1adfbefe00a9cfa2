// The directory scan, finding by file name, images too large, the container certificate.
#include "CnsObjects.h"
#include "WriteKit.h"

#include "cardsim/CardCrypto.h"
#include "cns/CnsAdminFile.h"
#include "objects/ObjectFactory.h"
#include "token/FSSharedMemory.h"

namespace CnsTest {
namespace {

// Files of scope 1 private, 2 public, 3 protected, their type's block and scanned name (null: none).
struct Placed { int scope; uint16_t fid; unsigned type; const char* name; };

// Eleven 16-byte files spread over the three scope directories; in every row the type column
// repeats the fid's second-highest nibble (0x0420 and 0x8422 give 0x400, 0x867F gives 0x600),
// while the two null-named rows, 0x1FFD and 0x0705, carry no object type and must be skipped.
const Placed kFiles[] = {
    {2, 0x0420, 0x400, "ksc00"}, {2, 0x0400, 0x400, "kxc00"}, {2, 0x0601, 0x600, ""},
    {2, 0x0125, 0x100, "ksp5"},  {2, 0x1FFD, 0, nullptr}, {2, 0x0705, 0, nullptr},  // no object types
    {3, 0x867F, 0x600, "cmapfile"}, {3, 0x8422, 0x400, "ksc02"},
    {1, 0x0220, 0x200, "kss0"},  {1, 0x0641, 0x600, ""},   {1, 0x0305, 0x300, ""},
};

TEST(CnsAdminScan, RecordsEveryObjectFileOfTheScope)
{
    // Each scope gets a fresh TokenKit, so files and logs from the public pass cannot leak into
    // the private one.
    for (const auto scope : {IObjectId::ScopePublic, IObjectId::ScopePrivate}) {
        SCOPED_TRACE(scope == IObjectId::ScopePublic ? "public" : "private");
        TokenKit kit;
        for (const Placed& p : kFiles) {
            // Every row is placed before either scan, so each pass sees all three directories
            // filled and must pick its own.
            CardSim::CardFile* dir = kit.card.state().find(CnsLayout::ScopeDir(p.scope));
            ASSERT_NE(nullptr, dir);
            dir->addEF(p.fid, CardSim::Bytes(16, 0));
        }
        TokenDouble& token = *kit.token;
        CCnsAdminFile admin(token, IFileSystem::DataObject, token.Api());
        std::unique_ptr<CSharedMemoryForDF> df(new CSharedMemoryForDF());
        df->Reset();
        // Cleared so the count below sees only the commands of this scan.
        kit.card.clearCommandLog();
        admin.GetAdminIdsInDir(scope, *df);
        // The public scan lists the public and the protected directory.
        EXPECT_EQ(scope == IObjectId::ScopePublic ? 2u : 1u, kit.Count(0x16));
        unsigned expected = 0;
        for (const Placed& p : kFiles) {
            // Protected files (scope 3) count with public ones, so the public scan expects 6 files
            // (four named public rows plus two protected) and the private scan 3; null-named rows
            // never count.
            const bool inScope = p.name != nullptr && (p.scope == 1) == (scope == IObjectId::ScopePrivate);
            expected += inScope;
            // Each file's slot is fid & 0x7F in its type's block, e.g. 0x867F lands in slot 0x7F
            // of block 0x600; untyped rows are looked up in block 0x600 (0x1FFD in slot 0x7D,
            // 0x0705 in slot 5) and must stay empty there.
            const storage::ObjectInfo& info = (*df)[p.type == 0 ? 0x600 : p.type].m_ids[p.fid & 0x7F];
            EXPECT_EQ(inScope ? p.fid : 0, info.m_fid) << std::hex << p.fid;
            EXPECT_EQ(inScope ? p.name : "", info.Name()) << std::hex << p.fid;
        }
        // Counting every used slot across all six blocks shows the scan recorded nothing besides
        // the expected files.
        unsigned used = 0;
        for (unsigned type : {0x100u, 0x200u, 0x300u, 0x400u, 0x500u, 0x600u})
            for (const auto& info : (*df)[type].m_ids)
                used += info.m_fid != 0;
        EXPECT_EQ(expected, used);
    }
}

TEST(CnsObjectListing, CertificateIsFoundByItsFileName)
{
    TokenKit kit;
    TokenDouble& token = *kit.token;
    CardSim::CardCrypto::RsaKey key;
    // A fresh 1024-bit self-signed certificate is stored as public object 1 and then looked up by
    // its file name.
    ASSERT_TRUE(CardSim::CardCrypto::generateRsaKey(1024, {}, key));
    CardSim::Bytes der;
    ASSERT_TRUE(CardSim::CardCrypto::selfSignedCertificate(key, "Listing test", der));
    PutPublicObjects(token, 1, der);
    // A name on the card, and one that is not: the type is told either way.
    for (const std::string name : {"ksc00", "ksc05"}) {
        // Both names are five characters long, so the length covers the name without a terminator.
        CK_ATTRIBUTE fileName = {CKA_QOR_FILE_NAME, const_cast<char*>(name.data()), 5};
        std::vector<IObjectId*> ids;
        IFileSystem::ObjectType_t type = IFileSystem::NoObjectType;
        // The lookup runs inside a token transaction, which is closed before the results are
        // checked.
        token.BeginTokenTransaction(false, false);
        token.GetObjectIdsByFilename(nullptr, 0, &fileName, ids, type);
        token.EndTokenTransaction(false);
        EXPECT_EQ(IFileSystem::X509CertificateObject, type) << name;
        ASSERT_EQ(name == "ksc00" ? 1u : 0u, ids.size()) << name;
        // Each returned id is deleted here after its fid is checked against kCertificateFid.
        for (IObjectId* id : ids) {
            EXPECT_EQ(kCertificateFid, dynamic_cast<BaseObjectId&>(*id).GetId());
            delete id;
        }
    }
}

TEST(CnsObjectFiles, AnImageTooLargeCreatesNoFile)
{
    TokenKit kit;
    TokenDouble& token = *kit.token;
    // A 65530-byte data object, too large for a single file image.
    auto data = TestSupport::LabelledObject(token, "", 65530, 0, 'x');
    const BaseObjectId id(0x0650, IObjectId::ScopePublic, "");
    token.BeginTokenTransaction(false, false);
    // WriteObject is expected to throw, and Rv turns the exception into a CK_RV other than CKR_OK.
    EXPECT_NE(CKR_OK, Rv([&] { WriteObject(token, *data, CKO_DATA, id, 0); }));
    token.EndTokenTransaction(false);
    CardSim::FilePath path = CnsLayout::ScopeDir(2);
    path.push_back(0x0650);
    // No file at public 0x0650 and a zero create counter show the refusal happened before any file
    // was created.
    EXPECT_EQ(nullptr, kit.card.state().find(path));
    EXPECT_EQ(0u, kit.card.fileCounters(path).create);
}

// A certificate object, the listed attributes filled from the card's container certificate.
CK_RV FillFromCard(TokenKit& kit, const std::vector<unsigned int>& types, std::unique_ptr<CPKCSObject>& cert)
{
    // The object is always replaced, so a second call starts with none of the attributes set.
    cert = NewObjectOfType(IFileSystem::X509CertificateObject, true, kit.token.get(), 0);
    EXPECT_NE(nullptr, cert);
    return InTransaction(*kit.token, [&] { kit.token->InitializeCns0ContainerFromCert(cert.get(), types); }, false);
}

// Only the listed attributes are set; a card without the certificate fails.
TEST(CnsContainerCert, AttributesComeFromTheCardsCertificate)
{
    // Demo content carries the certificate in the token application; the default kit at 392 does
    // not.
    TokenKit kit(TokenKit::Content::Demo);
    std::unique_ptr<CPKCSObject> cert;
    ASSERT_EQ(CKR_OK, FillFromCard(kit, {CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE}, cert));
    const CardSim::CardFile* file = kit.card.state().find({CnsLayout::kTokenDF, CnsLayout::kCns0CertificateEF});
    ASSERT_NE(nullptr, file);
    // CKA_VALUE is the certificate file's bytes unchanged.
    EXPECT_EQ(file->content, ValueOf(*cert, CKA_VALUE));
    const std::string subject = TextOf(*cert, CKA_SUBJECT);
    ASSERT_FALSE(subject.empty());
    EXPECT_EQ('\x30', subject[0]);  // a Name is a SEQUENCE
    EXPECT_NE(std::string::npos, subject.find("QOR Demo User"));
    EXPECT_EQ(subject, TextOf(*cert, CKA_ISSUER));
    EXPECT_FALSE(ValueOf(*cert, CKA_SERIAL_NUMBER).empty());
    // Only the issuer is asked for, so the fresh object's value and subject stay empty.
    ASSERT_EQ(CKR_OK, FillFromCard(kit, {CKA_ISSUER}, cert));
    EXPECT_EQ(subject, TextOf(*cert, CKA_ISSUER));
    EXPECT_TRUE(ValueOf(*cert, CKA_VALUE).empty());
    EXPECT_TRUE(ValueOf(*cert, CKA_SUBJECT).empty());
    TokenKit without;
    EXPECT_NE(CKR_OK, FillFromCard(without, {CKA_VALUE}, cert));
    // A null object is refused with CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { without.token->InitializeCns0ContainerFromCert(nullptr, {CKA_VALUE}); }));
}

}  // namespace
}  // namespace CnsTest
