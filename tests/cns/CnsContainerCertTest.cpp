// The first-generation container's certificate: the attributes taken from
// the certificate the card keeps in its token application.
#include "CnsKit.h"

#include <algorithm>

#include "objects/ObjectFactory.h"

namespace CnsTest {
namespace {

// A certificate object whose listed attributes the token filled from the
// card's certificate; CK_RV of the filling.
CK_RV FillFromCard(CnsKit& kit, const std::vector<unsigned int>& types, std::unique_ptr<CPKCSObject>& cert)
{
    CCnsToken& token = kit.Build();
    cert = NewObjectOfType(IFileSystem::X509CertificateObject, true, &token, 0);
    EXPECT_NE(nullptr, cert);
    token.BeginTokenTransaction(false, false);
    const CK_RV rv = Rv([&] { token.InitializeCns0ContainerFromCert(cert.get(), types); });
    token.EndTokenTransaction(false);
    return rv;
}

TEST(CnsContainerCert, AttributesComeFromTheCardsCertificate)
{
    CnsKit kit(CnsKit::Content::Demo);
    std::unique_ptr<CPKCSObject> cert;
    ASSERT_EQ(CKR_OK, FillFromCard(kit, {CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE}, cert));
    const CardSim::CardFile* file = kit.card.state().find({CnsLayout::kTokenDF, CnsLayout::kCns0CertificateEF});
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(file->content, ValueOf(*cert, CKA_VALUE));
    const std::string subject = TextOf(*cert, CKA_SUBJECT);
    ASSERT_FALSE(subject.empty());
    EXPECT_EQ('\x30', subject[0]);  // a Name is a SEQUENCE
    EXPECT_NE(std::string::npos, subject.find("QOR Demo User"));
    // Self-signed: the issuer is the subject.
    EXPECT_EQ(subject, TextOf(*cert, CKA_ISSUER));
    EXPECT_FALSE(ValueOf(*cert, CKA_SERIAL_NUMBER).empty());
}

TEST(CnsContainerCert, OnlyTheListedAttributesAreSet)
{
    CnsKit kit(CnsKit::Content::Demo);
    std::unique_ptr<CPKCSObject> cert;
    ASSERT_EQ(CKR_OK, FillFromCard(kit, {CKA_ISSUER}, cert));
    EXPECT_FALSE(ValueOf(*cert, CKA_ISSUER).empty());
    EXPECT_TRUE(ValueOf(*cert, CKA_VALUE).empty());
    EXPECT_TRUE(ValueOf(*cert, CKA_SUBJECT).empty());
}

TEST(CnsContainerCert, ACardWithoutTheCertificateFails)
{
    CnsKit kit;
    std::unique_ptr<CPKCSObject> cert;
    EXPECT_NE(CKR_OK, FillFromCard(kit, {CKA_VALUE}, cert));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { kit.token->InitializeCns0ContainerFromCert(nullptr, {CKA_VALUE}); }));
}

}  // namespace
}  // namespace CnsTest
