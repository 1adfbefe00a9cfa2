// Ticket text decoding (a table, run under the sanitizers too) and the
// ticket login over the simulated card.
#include "tests/pins/PinsKit.h"
#include "tests/support/Hex.h"
#include "token/TicketText.h"

namespace PinsTest {
namespace {

struct ParseRow {
    const char* name;
    std::string text;
    CK_RV rv;
    bool pin = false, user = false, bio = false, second = false;
};

// A well-formed ticket of the given parts.
std::string Ticket(std::vector<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> body;
    for (const auto& p : parts)
        body.insert(body.end(), p.begin(), p.end());
    std::vector<unsigned char> all = {0xFF, static_cast<unsigned char>(body.size())};
    all.insert(all.end(), body.begin(), body.end());
    return TestSupport::ToHex(all.data(), all.size());
}

std::vector<unsigned char> Tlv(unsigned char tag, const std::string& value)
{
    std::vector<unsigned char> v = {tag, static_cast<unsigned char>(value.size())};
    v.reserve(v.size() + value.size());  // else gcc 12 sees a copy out of bounds
    v.insert(v.end(), value.begin(), value.end());
    return v;
}

std::vector<unsigned char> Tlv(unsigned char tag, size_t n, char fill = 0x31) { return Tlv(tag, std::string(n, fill)); }

class TicketParse : public ::testing::TestWithParam<ParseRow> {};

TEST_P(TicketParse, Decodes)
{
    const ParseRow& r = GetParam();
    // Exactly the text's bytes: a read past them is a sanitizer finding.
    std::unique_ptr<unsigned char[]> text(new unsigned char[r.text.size() + 1]);
    std::memcpy(text.get(), r.text.data(), r.text.size());
    unsigned long length = r.text.size();
    TicketText::Parsed parsed;
    const CK_RV rv = Rv([&] { parsed = TicketText::Decode(text.get(), &length); });
    EXPECT_EQ(r.rv, rv);
    if (rv != CKR_OK)
        return;
    EXPECT_EQ(r.pin, parsed.pin.present);
    EXPECT_EQ(r.user, parsed.userTicket.present);
    EXPECT_EQ(r.bio, parsed.bioTicket.present);
    EXPECT_EQ(r.second, parsed.secondTicket.present);
    EXPECT_EQ(r.text.size() / 2, length);
}

const ParseRow kRows[] = {
    {"FiveBytesOneUserTicket", "FF03800141", CKR_OK, false, true, false, false},
    {"PinAndTicket", Ticket({Tlv(0x70, 5), Tlv(0x80, 20)}), CKR_OK, true, true, false, false},
    {"AllFourInOrder", Ticket({Tlv(0x70, 4), Tlv(0x80, 3), Tlv(0x90, 20), Tlv(0xA0, 2)}), CKR_OK, true, true, true,
     true},
    {"LongestValue", Ticket({Tlv(0x80, 32)}), CKR_OK, false, true, false, false},
    {"ValueTooLong", Ticket({Tlv(0x80, 33)}), CKR_ARGUMENTS_BAD},
    {"PinTooLong", Ticket({Tlv(0x70, 25), Tlv(0x80, 1)}), CKR_ARGUMENTS_BAD},
    {"EndsOneByteShort", "FF0480014100", CKR_ARGUMENTS_BAD},
    {"EmptyLastValueAtTheEnd", "FF04800141A000", CKR_ARGUMENTS_BAD},
    {"LengthPastTheEnd", "FF03800541", CKR_ARGUMENTS_BAD},
    {"TagWithoutLength", "FF03414280", CKR_ARGUMENTS_BAD},
    {"NotFF", "FE03800141", CKR_ARGUMENTS_BAD},
    {"NTwo", "FF02800141", CKR_ARGUMENTS_BAD},
    {"NZero", "FF00800141", CKR_ARGUMENTS_BAD},
    {"TooShort", "FF038001", CKR_ARGUMENTS_BAD},
    {"Empty", "", CKR_ARGUMENTS_BAD},
    {"OddLength", "FF038001410", CKR_ARGUMENTS_BAD},
    {"LowerCase", "ff03800141", CKR_ARGUMENTS_BAD},
    {"NotHex", "FF0380014G", CKR_ARGUMENTS_BAD},
    {"OutOfOrder", Ticket({Tlv(0x80, 1), Tlv(0x70, 1)}), CKR_ARGUMENTS_BAD},
    // Bytes after the parts are not read; the text is at most 600 digits.
    {"Text600", "FF03800141" + std::string(590, '0'), CKR_OK, false, true, false, false},
    {"Text602", "FF03800141" + std::string(592, '0'), CKR_ARGUMENTS_BAD},
};

INSTANTIATE_TEST_SUITE_P(Table, TicketParse, ::testing::ValuesIn(kRows), RowName());

CK_RV TicketLogin(Kit& kit, const std::string& text)
{
    std::vector<unsigned char> buffer(text.begin(), text.end());
    buffer.push_back(0);
    return Rv([&] { kit.token->LoginAsUserWithTicket(0, buffer.data(), text.size()); });
}

TEST(TicketLogin, PinAndTicketLogIn)
{
    Kit kit;
    kit.Open();
    ASSERT_EQ(CKR_OK, TicketLogin(kit, Ticket({Tlv(0x70, Card::UserPinValue), Tlv(0x80, 20, 0x5A)})));
    EXPECT_EQ(IToken::kLoginUser, kit.token->LoginUser());
    EXPECT_EQ(Card::UserPinValue, kit.token->Kept(CBaseToken::eCredUserPin));
    EXPECT_EQ(std::string(20, '\x5A'), kit.token->Kept(CBaseToken::eCredUserTicket));
    const Kit::Log c = kit.TakeLog();
    EXPECT_EQ(1u, c.verifies);
    EXPECT_EQ(1u, c.clears);
    EXPECT_TRUE(kit.NothingVerified());
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, kit.sessions[0]->State());
}

// Refusals: nothing goes to the card, nothing is kept, nobody logs in.
TEST(TicketLogin, Refusals)
{
    const struct {
        const char* name;
        std::string text;
        CK_RV rv;
        size_t verifies;
    } rows[] = {
        {"PinOnlyProvesNothing", Ticket({Tlv(0x70, "12345")}), CKR_ARGUMENTS_BAD, 0},
        {"SecondFormOnly", Ticket({Tlv(0xA0, 4)}), CKR_ARGUMENTS_BAD, 0},
        {"BothTicketForms", Ticket({Tlv(0x80, 4), Tlv(0xA0, 4)}), CKR_FUNCTION_FAILED, 0},
        {"ShortBiometric", Ticket({Tlv(0x90, 19)}), CKR_GENERAL_ERROR, 0},
        {"DerivedTicketTooLong", Ticket({Tlv(0x70, "12345"), Tlv(0x80, 25)}), CKR_GENERAL_ERROR, 1},
        {"WrongPin", Ticket({Tlv(0x70, "99999"), Tlv(0x80, 20)}), CKR_PIN_INCORRECT, 1},
        {"Malformed", "FF0480014100", CKR_ARGUMENTS_BAD, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Kit kit;
        kit.Open();
        EXPECT_EQ(r.rv, TicketLogin(kit, r.text));
        EXPECT_EQ(r.verifies, kit.TakeLog().verifies);
        EXPECT_EQ(IToken::kLoginNobody, kit.token->LoginUser());
        EXPECT_TRUE(kit.token->NothingKept());
        EXPECT_TRUE(kit.NothingVerified());
    }
}

TEST(TicketLogin, AlreadyLoggedIn)
{
    Kit kit;
    kit.Open();
    ASSERT_EQ(CKR_OK, kit.Login(Card::UserPinValue));
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, TicketLogin(kit, Ticket({Tlv(0x70, "12345"), Tlv(0x80, 20)})));
}

}  // namespace
}  // namespace PinsTest
