// The first-generation container's certificate: the attributes taken from
// the certificate the card keeps in its token application.
#include "CnsKit.h"

#include <algorithm>
#include <cstring>

#include "objects/Attribute.h"
#include "objects/AttributeValueSet.h"
#include "objects/ObjectFactory.h"

namespace CnsTest {
namespace {

CardSim::Bytes Value(IPKCSObject& object, CK_ATTRIBUTE_TYPE type)
{
    CAttribute* attr = object.GetAttribute(type);
    if (attr == nullptr || attr->pValue == nullptr)
        return {};
    const auto* p = static_cast<const unsigned char*>(attr->pValue);
    return CardSim::Bytes(p, p + attr->ulValueLen);
}

bool Contains(const CardSim::Bytes& haystack, const std::string& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(CnsContainerCert, AttributesComeFromTheCardsCertificate)
{
    CnsKit kit(CnsKit::Content::Demo);
    CCnsToken& token = kit.Build();
    std::unique_ptr<CPKCSObject> cert = NewObjectOfType(IFileSystem::X509CertificateObject, true, &token, 0);
    ASSERT_NE(nullptr, cert);
    const std::vector<unsigned int> types = {CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE};
    token.BeginTokenTransaction(false, false);
    token.InitializeCns0ContainerFromCert(cert.get(), types);
    token.EndTokenTransaction(false);

    const CardSim::CardFile* file =
        kit.card.state().find({CnsLayout::kTokenDF, CnsLayout::kCns0CertificateEF});
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(file->content, Value(*cert, CKA_VALUE));
    const CardSim::Bytes subject = Value(*cert, CKA_SUBJECT);
    ASSERT_FALSE(subject.empty());
    EXPECT_EQ(0x30, subject[0]);  // a Name is a SEQUENCE
    EXPECT_TRUE(Contains(subject, "QOR Demo User"));
    // Self-signed: the issuer is the subject.
    EXPECT_EQ(subject, Value(*cert, CKA_ISSUER));
    EXPECT_FALSE(Value(*cert, CKA_SERIAL_NUMBER).empty());
}

TEST(CnsContainerCert, OnlyTheListedAttributesAreSet)
{
    CnsKit kit(CnsKit::Content::Demo);
    CCnsToken& token = kit.Build();
    std::unique_ptr<CPKCSObject> cert = NewObjectOfType(IFileSystem::X509CertificateObject, true, &token, 0);
    ASSERT_NE(nullptr, cert);
    token.BeginTokenTransaction(false, false);
    token.InitializeCns0ContainerFromCert(cert.get(), {CKA_ISSUER});
    token.EndTokenTransaction(false);
    EXPECT_FALSE(Value(*cert, CKA_ISSUER).empty());
    EXPECT_TRUE(Value(*cert, CKA_VALUE).empty());
    EXPECT_TRUE(Value(*cert, CKA_SUBJECT).empty());
}

TEST(CnsContainerCert, ACardWithoutTheCertificateFails)
{
    CnsKit kit;
    CCnsToken& token = kit.Build();
    std::unique_ptr<CPKCSObject> cert = NewObjectOfType(IFileSystem::X509CertificateObject, true, &token, 0);
    ASSERT_NE(nullptr, cert);
    token.BeginTokenTransaction(false, false);
    EXPECT_NE(CKR_OK, Rv([&] { token.InitializeCns0ContainerFromCert(cert.get(), {CKA_VALUE}); }));
    token.EndTokenTransaction(false);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { token.InitializeCns0ContainerFromCert(nullptr, {CKA_VALUE}); }));
}

}  // namespace
}  // namespace CnsTest
