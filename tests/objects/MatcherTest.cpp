// The matching rules (exact, loose, strict), which object types a template can match, attribute reads.
#include <gtest/gtest.h>

#include "objects/ObjectClasses.h"
#include "tests/objects/TokenFixture.h"

namespace objtest {
namespace {

// A few objects in a collection, so that they have handles.
class MatcherTest : public ::testing::Test {
protected:
    // Adds o under the exclusive lock that hold takes, as the NoLock add requires, and returns the
    // handle the collection gives it.
    template <class Object>
    CK_OBJECT_HANDLE Put(std::unique_ptr<Object> o)
    {
        CExclusiveLocker hold(m_objects);
        return m_objects.AddHandleElementNoLock(std::move(o));
    }
    // An empty value is passed as a null pointer with length 0 instead of the data() of an empty
    // vector.
    static void Set(CPKCSObject& o, CK_ATTRIBUTE_TYPE type, const Bytes& v)
    {
        o.GetAttribute(type)->SetValue(v.empty() ? nullptr : v.data(), v.size());
    }
    // Runs a single matcher on a single element; the matcher records the handle in results when it
    // matches, and the expectation checks that result and record agree.
    bool Matches(CK_OBJECT_HANDLE h, T tmpl, bool strict)
    {
        std::vector<CK_OBJECT_HANDLE> results;
        // strict picks the exact comparison; false picks the loose rules the table below lists.
        CFinder::CMatcher matcher(results, tmpl.data(), tmpl.size(), strict);
        // Readers share the collection; the element is looked up and matched while the shared lock
        // is held.
        CSharedLocker hold(m_objects);
        const bool matched = matcher(m_objects.GetElementNoLock(h));
        EXPECT_EQ(matched ? 1u : 0u, results.size());
        return matched;
    }

    // Declared before m_objects, so it is built first and destroyed after the collection and its
    // objects.
    ValueSetScope m_values;
    CHandleCollection m_objects;
};

TEST_F(MatcherTest, MatchingTable)
{
    // A protected certificate whose ID ends with the marker text, so the loose rules apply to it.
    auto cert = std::make_unique<CX509CertificatePKCSObject>(false, nullptr);
    Set(*cert, CKA_ID, B("abc#QORARCH#"));
    Set(*cert, CKA_LABEL, B("abcd"));
    // The subject is stored with a trailing 0 byte; loose matching also accepts it without that
    // byte.
    Set(*cert, CKA_SUBJECT, Bytes{'s', 'u', 'b', 0});
    Set(*cert, CKA_QOR_PROTECTED, Bool(true));
    const CK_OBJECT_HANDLE h = Put(std::move(cert));
    // A second certificate with the same subject but no protection flag and no marker in its ID,
    // so only the exact rules apply to it.
    auto plainCert = std::make_unique<CX509CertificatePKCSObject>(false, nullptr);
    Set(*plainCert, CKA_SUBJECT, Bytes{'s', 'u', 'b', 0});
    Set(*plainCert, CKA_ID, B("abcdef"));
    const CK_OBJECT_HANDLE plain = Put(std::move(plainCert));
    // The loose rules hold only for a protected object whose ID carries the marker (plain: one neither).
    const struct { const char* name; T (*tmpl)(); bool loose, strict, plain = false; } cases[] = {
        {"empty template", [] { return T(); }, true, true},
        {"equal label", [] { return T()(CKA_LABEL, B("abcd")); }, true, true},
        {"label with its NUL", [] { return T()(CKA_LABEL, Bytes{'a', 'b', 'c', 'd', 0}); }, false, true},
        {"label with NUL, other text", [] { return T()(CKA_LABEL, Bytes{'a', 'b', 'c', 'x', 0}); }, false, false},
        {"ID prefix a", [] { return T()(CKA_ID, B("a")); }, true, false},
        {"ID prefix abc", [] { return T()(CKA_ID, B("abc")); }, true, false},
        {"whole ID", [] { return T()(CKA_ID, B("abc#QORARCH#")); }, true, true},
        {"ID not a prefix", [] { return T()(CKA_ID, B("abd")); }, false, false},
        {"subject without the trailing 0", [] { return T()(CKA_SUBJECT, B("sub")); }, true, false},
        {"subject as stored", [] { return T()(CKA_SUBJECT, Bytes{'s', 'u', 'b', 0}); }, true, true},
        {"attribute the class lacks", [] { return T()(CKA_MODULUS, B("m")); }, false, false},
        {"second entry fails", [] { return T()(CKA_LABEL, B("abcd"))(CKA_ID, B("zz")); }, false, false},
        {"plain: subject without the trailing 0", [] { return T()(CKA_SUBJECT, B("sub")); }, false, false, true},
        {"plain: ID prefix", [] { return T()(CKA_ID, B("abc")); }, false, false, true},
    };
    for (const auto& c : cases) {
        // Each template is rebuilt by calling c.tmpl() for each of the two runs.
        EXPECT_EQ(c.loose, Matches(c.plain ? plain : h, c.tmpl(), false)) << c.name;
        EXPECT_EQ(c.strict, Matches(c.plain ? plain : h, c.tmpl(), true)) << c.name;
    }
    // An element of the collection that is no object never matches.
    class Plain : public CHandleObject {};
    // An element of a class with nothing added: it must give false and leave results empty.
    EXPECT_FALSE(Matches(Put(std::make_unique<Plain>()), T(), false));
}

TEST_F(MatcherTest, SecretKeyValueLength)
{
    auto key = std::make_unique<CVeltraSecretKeyPKCSObject>(false, nullptr);
    // Sets the AES value length directly, without a CKA_VALUE of that size.
    key->SetAESKeyObjectValueLen(16);
    const CK_OBJECT_HANDLE h = Put(std::move(key));
    // Loose matching compares the value length: 16 matches, 24 does not.
    EXPECT_TRUE(Matches(h, T()(CKA_VALUE_LEN, U(16)), false));
    EXPECT_FALSE(Matches(h, T()(CKA_VALUE_LEN, U(24)), false));
    // The same length 16 fails strict matching.
    EXPECT_FALSE(Matches(h, T()(CKA_VALUE_LEN, U(16)), true));
    // Mended: an entry without a value is never read, and never matches.
    EXPECT_FALSE(Matches(h, T().NoValue(CKA_VALUE_LEN, 8), false));
}

// TemplateMatchType decides, from a file-system object type alone, whether a template could ever
// match an object of that type: by class, by attributes the type lacks, and by the size of the
// class value.
TEST(TemplateMatchType, Table)
{
    ValueSetScope values;
    using FS = IFileSystem;
    // Rows reject a class that disagrees with the type and an attribute the type does not carry; a
    // CKA_CLASS of 4 bytes is accepted, one of 2 bytes or with no value is not. EC key types and
    // parameters count as key attributes.
    const struct { const char* name; FS::ObjectType_t type; T (*tmpl)(); bool accepted; } cases[] = {
        {"empty", FS::DataObject, [] { return T(); }, true},
        {"certificate class", FS::X509CertificateObject, [] { return T()(CKA_CLASS, U(CKO_CERTIFICATE)); }, true},
        {"attribute cert", FS::X509AttributeCertificateObject, [] { return T()(CKA_CLASS, U(CKO_CERTIFICATE)); }, true},
        {"certificate class, data", FS::DataObject, [] { return T()(CKA_CLASS, U(CKO_CERTIFICATE)); }, false},
        {"public key class", FS::PublicKeyObject, [] { return T()(CKA_CLASS, U(CKO_PUBLIC_KEY)); }, true},
        {"private class, public type", FS::PublicKeyObject, [] { return T()(CKA_CLASS, U(CKO_PRIVATE_KEY)); }, false},
        {"secret class", FS::SecretKeyObject, [] { return T()(CKA_CLASS, U(CKO_SECRET_KEY)); }, true},
        {"data attribute on a key", FS::PublicKeyObject, [] { return T()(CKA_APPLICATION, B("a")); }, false},
        {"key attribute on data", FS::DataObject, [] { return T()(CKA_MODULUS, B("m")); }, false},
        {"value length on data", FS::DataObject, [] { return T()(CKA_VALUE_LEN, U(16)); }, true},
        {"class of 4 bytes", FS::DataObject, [] { return T()(CKA_CLASS, U4(CKO_DATA)); }, true},
        // Mended: a class of a size no CK_ULONG has suits no type.
        {"class of 2 bytes", FS::DataObject, [] { return T()(CKA_CLASS, Bytes{0, 0}); }, false},
        {"class without value", FS::DataObject, [] { return T().NoValue(CKA_CLASS, 8); }, false},
        // Mended: EC keys are searchable.
        {"EC private key", FS::PrivateKeyObject,
         [] { return T()(CKA_CLASS, U(CKO_PRIVATE_KEY))(CKA_KEY_TYPE, U(CKK_EC)); }, true},
        {"EC parameters on a public key", FS::PublicKeyObject, [] { return T()(CKA_EC_PARAMS, B("p")); }, true},
        {"EC key type on data", FS::DataObject, [] { return T()(CKA_KEY_TYPE, U(CKK_EC)); }, false},
        {"RSA modulus on a private key", FS::PrivateKeyObject, [] { return T()(CKA_MODULUS, B("m")); }, true},
    };
    for (const auto& c : cases) {
        // Held in a named local so data() and size() describe the same template.
        T tmpl = c.tmpl();
        EXPECT_EQ(c.accepted, CPKCSObject::TemplateMatchType(c.type, tmpl.data(), tmpl.size())) << c.name;
    }
}

TEST_F(MatcherTest, AttributeReadTable)
{
    auto key = std::make_unique<CVeltraSecretKeyPKCSObject>(false, nullptr);
    Set(*key, CKA_LABEL, B("lbl"));
    Set(*key, CKA_VALUE, Bytes(16, 0x42));
    Set(*key, CKA_SENSITIVE, Bool(true));
    // Turns on the marker flag, which reads back through CKA_QOR_MARKER as one CK_TRUE byte.
    key->SetMarker(true);
    // Taken before the move: the collection then owns the object, and the reference stays usable
    // as long as the collection keeps it.
    CPKCSObject& k = *key;
    Put(std::move(key));
    unsigned char big[32], small[2], flag[1];
    // Six entries that each fail or succeed in their own way, read in one call.
    CK_ATTRIBUTE entries[] = {
        {CKA_LABEL, big, sizeof big},        // copied
        {CKA_LABEL, nullptr, 0},             // size query
        {CKA_LABEL, small, sizeof small},    // too short
        {CKA_VALUE, big, sizeof big},        // sensitive
        {CKA_MODULUS, big, sizeof big},      // the class lacks it
        {CKA_QOR_MARKER, flag, sizeof flag}, // the marker flag
    };
    // The call as a whole reports the too-small buffer, even though other entries fail for
    // sensitivity and for a missing type.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, k.GetAttributeValues(entries, 6));
    const CK_ULONG none = CK_UNAVAILABLE_INFORMATION;
    std::vector<CK_ULONG> lengths;
    for (const CK_ATTRIBUTE& e : entries)
        lengths.push_back(e.ulValueLen);
    // Every entry that could not be filled gets CK_UNAVAILABLE_INFORMATION; the label entries get
    // 3 (copied or only measured) and the marker 1. Entries are processed independently, so the
    // failures do not stop the marker from being filled.
    EXPECT_EQ(lengths, std::vector<CK_ULONG>({3, 3, none, none, none, 1}));
    EXPECT_EQ(0, std::memcmp(big, "lbl", 3));
    // The marker entry was filled even though earlier entries failed.
    EXPECT_EQ(CK_TRUE, flag[0]);
    // One failing entry: its own code.
    CK_ATTRIBUTE sensitive[] = {{CKA_VALUE, big, sizeof big}};
    // With sensitivity the only failure, the call returns that code instead of the buffer code.
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, k.GetAttributeValues(sensitive, 1));
    CK_ATTRIBUTE unknown[] = {{CKA_LABEL, nullptr, 0}, {CKA_MODULUS, nullptr, 0}};
    // The missing type is reported, yet the size query in front of it is still answered.
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, k.GetAttributeValues(unknown, 2));
    EXPECT_EQ(3UL, unknown[0].ulValueLen);
    // A null array with a nonzero count is refused; with count 0 it is an empty request that
    // succeeds.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, k.GetAttributeValues(nullptr, 1));
    EXPECT_EQ(CKR_OK, k.GetAttributeValues(nullptr, 0));
}

}  // namespace
}  // namespace objtest
