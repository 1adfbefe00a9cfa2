// Ticket export: the encodings of the kept credentials as text, the
// buffer rules and a fresh ticket leaving nothing verified (the round trip
// of an exported biometric ticket through the ticket login is the
// end-to-end test's).
#include "tests/pins/PinsKit.h"

#include "tests/support/Hex.h"

namespace PinsTest {
namespace {

std::string Text(const unsigned char* out, unsigned long len)
{
    return std::string(reinterpret_cast<const char*>(out), len);
}

struct TicketCase {
    const char* name;
    std::vector<std::pair<CBaseToken::ECredential, std::string>> kept;
    unsigned long room;
    CK_RV expected;
    std::string text;  // without the two NULs
};

class GetBioTicketEncodings : public ::testing::TestWithParam<TicketCase> {};

TEST_P(GetBioTicketEncodings, TextOfTheKeptTickets)
{
    Kit kit;
    for (const auto& k : GetParam().kept)
        kit.token->Keep(k.first, k.second);
    std::vector<unsigned char> out(GetParam().room + 8, 0xEE);
    unsigned long len = GetParam().room;
    EXPECT_EQ(GetParam().expected, Rv([&] { kit.token->GetBioTicket(out.data(), &len); }));
    if (GetParam().expected != CKR_OK) {
        EXPECT_EQ(0xEE, out[0]);  // nothing written
        return;
    }
    ASSERT_EQ(GetParam().text.size() + 2, len);
    EXPECT_EQ(GetParam().text, Text(out.data(), len - 2));
    EXPECT_EQ(0, out[len - 2]);
    EXPECT_EQ(0, out[len - 1]);
}

const std::string k20(20, '\x01');
const std::string k24(24, '\xAB');
const std::string hex24 = TestSupport::ToHex(reinterpret_cast<const unsigned char*>(k24.data()), k24.size());

const TicketCase kTicketCases[] = {
    {"Nothing", {}, 144, CKR_OK, "FF000000000000000000"},
    {"LoginTicket20",
     {{CBaseToken::eCredUserTicket, k20}},
     144,
     CKR_OK,
     "FF168014" + std::string("0101010101010101010101010101010101010101")},
    {"ThirdAndFourth",
     {{CBaseToken::eCredBioTicket, "\x12\x34"}, {CBaseToken::eCredDialogTicket, "\xA0"}},
     144,
     CKR_OK,
     "FF0790021234A001A000"},
    {"ThreeWholeTicketsNeed162",
     {{CBaseToken::eCredUserTicket, k24}, {CBaseToken::eCredBioTicket, k24}, {CBaseToken::eCredDialogTicket, k24}},
     144,
     CKR_ARGUMENTS_BAD,
     ""},
    {"RoomBelow144", {}, 143, CKR_ARGUMENTS_BAD, ""},
    {"ThreeWholeTicketsFitA162ByteBuffer",
     {{CBaseToken::eCredUserTicket, k24}, {CBaseToken::eCredBioTicket, k24}, {CBaseToken::eCredDialogTicket, k24}},
     162,
     CKR_OK,
     "FF4E8018" + hex24 + "9018" + hex24 + "A018" + hex24},
};
INSTANTIATE_TEST_SUITE_P(Table, GetBioTicketEncodings, ::testing::ValuesIn(kTicketCases), RowName());

TEST(GetBioTicket, FreshTicketFromTheKeptPinLeavesNothingVerified)
{
    Kit kit;
    kit.token->Keep(CBaseToken::eCredUserPin, Card::UserPinValue);
    unsigned char out[144];
    unsigned long len = sizeof out;
    ASSERT_EQ(CKR_OK, Rv([&] { kit.token->GetBioTicket(out, &len); }));
    // The card verified the PIN for the export and no longer holds it.
    EXPECT_TRUE(kit.NothingVerified());
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
    // A CNS card gives no ticket for a PIN: nothing to export.
    EXPECT_EQ("FF000000000000000000", Text(out, len - 2));
}

TEST(FormatHexText, UpperCaseHighHalfFirst)
{
    unsigned char b[8] = {0x00, 0x9F, 0xA5, 0xFF};
    unsigned long n = 4;
    TokenDouble::FormatHexText(b, &n);
    EXPECT_EQ(8u, n);
    EXPECT_EQ("009FA5FF", Text(b, n));
    unsigned char big[400];
    n = 151;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { TokenDouble::FormatHexText(big, &n); }));
}

}  // namespace
}  // namespace PinsTest
