// The CNS token's small PIN and card facts of the vendor calls: PIN kinds
// and tries, enrolled fingers, whether a file exists, the verification type
// written by the security officer, and the token information as bytes.
#include "tests/pins/PinsKit.h"

namespace PinsTest {
namespace {

// The user PIN's answer is its tries twice, with its length; the SO PIN's
// its kind and its tries, the length left as the caller gave it. A buffer
// short of two bytes is refused and left alone.
TEST(CnsPinInfo, PinInfoGivesKindAndTries)
{
    const struct {
        const char* name;
        void (TokenDouble::*info)(unsigned char*, unsigned long*);
        uint8_t ref;
        unsigned char first;
        unsigned long lengthAfter;
    } rows[] = {{"User", &TokenDouble::GetUserPINInfo, CnsLayout::kUserPin, 2, 2},
                {"So", &TokenDouble::GetSOPINInfo, CnsLayout::kSoPin, 1, 4}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Kit kit;
        kit.SetTries(r.ref, 2);
        unsigned char out[4] = {9, 9};
        unsigned long n = 1;
        EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { (kit.token.get()->*r.info)(out, &n); }));
        EXPECT_EQ(9, out[0]);
        n = sizeof out;
        ASSERT_EQ(CKR_OK, Rv([&] { (kit.token.get()->*r.info)(out, &n); }));
        EXPECT_EQ(r.lengthAfter, n);
        EXPECT_EQ(r.first, out[0]);
        EXPECT_EQ(2, out[1]);
    }
}

TEST(CnsPinInfo, FingersEnrolledByCard)
{
    for (bool bio : {false, true}) {
        Kit kit(Kit::Biometric(bio));
        unsigned char out[1] = {9};
        unsigned long n = 1;
        ASSERT_EQ(CKR_OK, Rv([&] { kit.token->GetNumOfFingersEnrolled(out, &n); })) << bio;
        EXPECT_EQ(bio ? 1 : 0, out[0]);
    }
}

struct FidCase {
    const char* name;
    std::vector<unsigned char> path;
    CK_RV rv;
    bool exists;
};

class CheckIfFIDExists : public ::testing::TestWithParam<FidCase> {};

TEST_P(CheckIfFIDExists, PathFromTheMF)
{
    Kit kit;
    std::vector<unsigned char> path = GetParam().path;
    bool exists = false;
    EXPECT_EQ(GetParam().rv,
              Rv([&] { exists = kit.token->CheckIfFIDExists(path.empty() ? nullptr : path.data(), path.size()); }));
    EXPECT_EQ(GetParam().exists, exists);
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

const FidCase kFidCases[] = {
    {"TokenInformation", {0x11, 0x00, 0x10, 0x01}, CKR_OK, true},
    {"VerificationType", {0x11, 0x00, 0x10, 0x00}, CKR_OK, true},
    {"Missing", {0x11, 0x00, 0x77, 0x77}, CKR_OK, false},
    {"OddLength", {0x11, 0x00, 0x10}, CKR_ARGUMENTS_BAD, false},
    {"Empty", {}, CKR_ARGUMENTS_BAD, false},
};
INSTANTIATE_TEST_SUITE_P(Table, CheckIfFIDExists, ::testing::ValuesIn(kFidCases), RowName());

TEST(CnsPinInfo, VerificationTypeOtherThanPinFingerOrEitherIsRefused)
{
    Kit kit;
    for (unsigned char type : {0, 2, 5, 6}) {
        EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { kit.token->SetVerificationType(&type, 1); })) << int(type);
    }
    unsigned char type = 1;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { kit.token->SetVerificationType(&type, 0); }));
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

TEST(CnsPinInfo, InfoStructIsTheTokenInformation)
{
    Kit kit;
    unsigned long n = 0;
    ASSERT_EQ(CKR_OK, Rv([&] { kit.token->GetInfoStruct(nullptr, &n); }));
    ASSERT_EQ(sizeof(CK_TOKEN_INFO), n);
    std::vector<unsigned char> small(n - 1);
    unsigned long m = small.size();
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, Rv([&] { kit.token->GetInfoStruct(small.data(), &m); }));
    CK_TOKEN_INFO info;
    n = sizeof info;
    ASSERT_EQ(CKR_OK, Rv([&] { kit.token->GetInfoStruct(reinterpret_cast<unsigned char*>(&info), &n); }));
    EXPECT_EQ(0, std::memcmp(info.label, Card::Label, std::strlen(Card::Label)));
}

}  // namespace
}  // namespace PinsTest
