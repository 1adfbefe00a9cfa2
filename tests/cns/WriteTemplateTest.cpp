// The token's template helpers and the question the search asks before it
// looks for a file name without a login: known answers.
#include "WriteKit.h"

namespace CnsTest {
namespace {

TEST(WriteTemplate, MatchingComparesULongsByTheirLow32Bits)
{
    const CK_ULONG eight = CKO_CERTIFICATE;
    const std::uint32_t four = CKO_CERTIFICATE, other = CKO_DATA;
    // a8 carries the class in eight bytes, b4 and c4 in four; empty has a null value and zero
    // length.
    const CK_ATTRIBUTE a8{CKA_CLASS, const_cast<CK_ULONG*>(&eight), 8};
    const CK_ATTRIBUTE b4{CKA_CLASS, const_cast<std::uint32_t*>(&four), 4};
    const CK_ATTRIBUTE c4{CKA_CLASS, const_cast<std::uint32_t*>(&other), 4};
    const CK_ATTRIBUTE empty{CKA_CLASS, nullptr, 0};
    const CK_ATTRIBUTE label1{CKA_LABEL, const_cast<char*>("abc"), 3};
    const CK_ATTRIBUTE label2{CKA_LABEL, const_cast<char*>("abd"), 3};
    const CK_ATTRIBUTE label3{CKA_LABEL, const_cast<char*>("ab"), 2};
    struct Row {
        const CK_ATTRIBUTE* a;
        const CK_ATTRIBUTE* b;
        bool match;
    };
    // Same low 32 bits match whatever the length, and an empty value matches anything of its type.
    // A type mismatch, one differing byte ("abc" against "abd") or a shorter length ("ab") fails.
    const Row rows[] = {{&a8, &b4, true},      {&a8, &c4, false},         {&a8, &empty, true},
                        {&label1, &a8, false}, {&label1, &label1, true}, {&label1, &label2, false},
                        {&label1, &label3, false}};
    for (const Row& r : rows)
        EXPECT_EQ(r.match, CBaseToken::Matching(*r.a, *r.b)) << &r - rows;
    const CK_ATTRIBUTE t[] = {label1, a8, label2};
    // Search stops at the first attribute of the type, so t[0] is returned and not t[2].
    EXPECT_EQ(&t[0], CBaseToken::FindAttributeInTemplate(t, 3, CKA_LABEL));
    EXPECT_EQ(&t[1], CBaseToken::FindAttributeInTemplate(t, 3, CKA_CLASS));
    EXPECT_EQ(nullptr, CBaseToken::FindAttributeInTemplate(t, 3, CKA_ID));
    // A null template returns null rather than reading, even with a count of three.
    EXPECT_EQ(nullptr, CBaseToken::FindAttributeInTemplate(nullptr, 3, CKA_ID));
}

TEST(WriteTemplate, LoginNeededToFindByFileName)
{
    WriteKit w;
    struct Row {
        std::string name;
        bool login;
    };
    // Only the listed shapes and the exact name "cmapfile" may be searched without login. A name
    // one letter short, a three-letter prefix, a seventeen-character name or any other name needs
    // one.
    const Row rows[] = {{"kxc01", false},          {"ksc00", false},           {"ksp03", false},
                        {"kxp1f", false},          {"kss01", true},            {"kxs02", true},
                        {"cmapfile", false},       {"cmapfil", true},          {"ksc", true},
                        {std::string(17, 'k'), true}, {"something", true}};
    for (const Row& r : rows) {
        CK_ATTRIBUTE a{CKA_QOR_FILE_NAME, const_cast<char*>(r.name.data()), static_cast<CK_ULONG>(r.name.size())};
        EXPECT_EQ(r.login, w.token->IsLoginRequiredInFindByFilename(&a)) << r.name;
    }
    // A null attribute needs a login, while listing private key ids with the second argument 1
    // does not.
    EXPECT_TRUE(w.token->IsLoginRequiredInFindByFilename(nullptr));
    EXPECT_FALSE(w.token->IsLoginRequiredInGetObjectIds(IFileSystem::PrivateKeyObject, 1));
}

}  // namespace
}  // namespace CnsTest
