// Tickets: the text's decoding, the ticket login, the kept tickets' export as text, the login record.
#include "tests/pins/PinsKit.h"
#include "tests/support/Hex.h"
#include "token/LoginRecord.h"
#include "token/TicketText.h"

namespace PinsTest {
namespace {

// Shorthand for the refusal code that most parse rows and ticket-login refusals expect.
constexpr CK_RV kBad = CKR_ARGUMENTS_BAD;

// parts: the PIN, user, biometric and second tickets the text holds ("PUBS", "-" for each one absent).
struct ParseRow { const char* name; std::string text; CK_RV rv; const char* parts = ""; };

// Builds a ticket text as hex: the byte 0xFF, one count byte, then the parts; for example
// Tlv(0x80, "A") gives FF 03 80 01 41, the row "FF03800141".
std::string Ticket(std::initializer_list<std::string> parts)
{
    // The second byte is a placeholder, overwritten once the parts' total is known.
    std::string all = {'\xFF', '\0'};
    for (const auto& p : parts)
        all += p;
    // The count leaves out the 0xFF and the count byte itself, so it holds only the parts' bytes.
    all[1] = static_cast<char>(all.size() - 2);
    return TestSupport::ToHex(Bytes(all.begin(), all.end()));
}

// One tag byte, one length byte, then the value; the length is a single byte, so values stay under
// 256 bytes.
std::string Tlv(unsigned char tag, const std::string& v) { return std::string{char(tag), char(v.size())} + v; }
// A value of n copies of fill, '1' by default.
std::string Tlv(unsigned char tag, size_t n, char fill = 0x31) { return Tlv(tag, std::string(n, fill)); }
class TicketParse : public ::testing::TestWithParam<ParseRow> {};
TEST_P(TicketParse, Decodes)
{
    // The heap copy's bytes are read after the decode, and length is both the text's size in and
    // the decoded size out.
    const ParseRow& r = GetParam();
    // Exactly the text's bytes: a read past them is a sanitizer finding.
    std::unique_ptr<unsigned char[]> text(new unsigned char[r.text.size() + 1]);
    std::memcpy(text.get(), r.text.data(), r.text.size());
    unsigned long length = r.text.size();
    TicketText::Parsed p;
    ASSERT_EQ(r.rv, CodeOf([&] { p = TicketText::Decode(text.get(), &length); }));
    if (r.rv == CKR_OK) {
        // One letter per part in the fixed order PIN, user, biometric, second, NUL-ended for the
        // string compare.
        const char parts[] = {p.pin.present ? 'P' : '-', p.userTicket.present ? 'U' : '-',
                              p.bioTicket.present ? 'B' : '-', p.secondTicket.present ? 'S' : '-', 0};
        EXPECT_STREQ(r.parts, parts);
        // On success the length comes back as bytes, half the digit count: 10 digits give 5, and
        // the 600-digit row gives 300, trailing zeros included.
        EXPECT_EQ(r.text.size() / 2, length);
    }
}
// The limits these rows fix: a user-ticket value of 32 bytes passes and 33 fails, a PIN of 25
// fails, tags must come in the order 70, 80, 90, A0, and the count byte must match the parts, so
// FF02 before a 3-byte part is refused.
const ParseRow kRows[] = {
    {"FiveBytesOneUserTicket", "FF03800141", CKR_OK, "-U--"},
    {"PinAndTicket", Ticket({Tlv(0x70, 5), Tlv(0x80, 20)}), CKR_OK, "PU--"},
    {"AllFourInOrder", Ticket({Tlv(0x70, 4), Tlv(0x80, 3), Tlv(0x90, 20), Tlv(0xA0, 2)}), CKR_OK, "PUBS"},
    {"LongestValue", Ticket({Tlv(0x80, 32)}), CKR_OK, "-U--"}, {"ValueTooLong", Ticket({Tlv(0x80, 33)}), kBad},
    {"PinTooLong", Ticket({Tlv(0x70, 25), Tlv(0x80, 1)}), kBad}, {"EndsOneByteShort", "FF0480014100", kBad},
    {"EmptyLastValueAtTheEnd", "FF04800141A000", kBad}, {"LengthPastTheEnd", "FF03800541", kBad},
    {"TagWithoutLength", "FF03414280", kBad}, {"NotFF", "FE03800141", kBad}, {"NTwo", "FF02800141", kBad},
    {"NZero", "FF00800141", kBad}, {"TooShort", "FF038001", kBad}, {"Empty", "", kBad},
    {"OddLength", "FF038001410", kBad}, {"LowerCase", "ff03800141", kBad}, {"NotHex", "FF0380014G", kBad},
    {"OutOfOrder", Ticket({Tlv(0x80, 1), Tlv(0x70, 1)}), kBad},
    // Bytes after the parts are not read; the text is at most 600 digits.
    {"Text600", "FF03800141" + std::string(590, '0'), CKR_OK, "-U--"},
    {"Text602", "FF03800141" + std::string(592, '0'), kBad},
};
INSTANTIATE_TEST_SUITE_P(Table, TicketParse, ::testing::ValuesIn(kRows), RowName());

// The ticket is decoded in place: a copy goes.
CK_RV TicketLogin(Kit& kit, std::string text)
{
    return CodeOf([&] { kit.token->LoginAsUserWithTicket(0, U(text.data()), text.size()); });
}

TEST(TicketLogin, Refusals)
{
    // verifies counts card PIN checks: only rows that hold a PIN together with a ticket get as far
    // as the card.
    const struct { const char* name; std::string text; CK_RV rv; size_t verifies; } rows[] = {
        {"PinOnlyProvesNothing", Ticket({Tlv(0x70, "12345")}), kBad, 0},
        {"SecondFormOnly", Ticket({Tlv(0xA0, 4)}), kBad, 0},
        {"BothTicketForms", Ticket({Tlv(0x80, 4), Tlv(0xA0, 4)}), CKR_FUNCTION_FAILED, 0},
        {"ShortBiometric", Ticket({Tlv(0x90, 19)}), CKR_GENERAL_ERROR, 0},
        {"DerivedTicketTooLong", Ticket({Tlv(0x70, "12345"), Tlv(0x80, 25)}), CKR_GENERAL_ERROR, 1},
        {"WrongPin", Ticket({Tlv(0x70, "99999"), Tlv(0x80, 20)}), CKR_PIN_INCORRECT, 1},
        {"Malformed", "FF0480014100", kBad, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh kit per row, so no log entry or kept credential passes from one row to the next.
        OpenKit kit;
        EXPECT_EQ(r.rv, TicketLogin(kit, r.text));
        EXPECT_EQ(r.verifies, kit.TakeLog().verifies);
        EXPECT_TRUE(kit.NobodyKept());
        EXPECT_TRUE(kit.NothingVerified());
    }
}

using Kept = std::vector<std::pair<CBaseToken::ECredential, std::string>>;
// The text without its two NULs.
struct TicketCase { const char* name; Kept kept; unsigned long room; CK_RV expected; std::string text; };
class GetBioTicketEncodings : public ::testing::TestWithParam<TicketCase> {};
TEST_P(GetBioTicketEncodings, TextOfTheKeptTickets)
{
    Kit kit;
    for (const auto& k : GetParam().kept)
        kit.token->Keep(k.first, k.second);
    // Eight spare bytes past the room, all 0xEE, show whether anything at all was written.
    std::vector<unsigned char> out(GetParam().room + 8, 0xEE);
    unsigned long len = GetParam().room;
    EXPECT_EQ(GetParam().expected, CodeOf([&] { kit.token->GetBioTicket(out.data(), &len); }));
    if (GetParam().expected != CKR_OK)
        EXPECT_EQ(0xEE, out[0]);  // nothing written
    else
        EXPECT_EQ(GetParam().text + std::string(2, '\0'),
                  std::string(out.begin(), out.begin() + std::min<size_t>(len, out.size())));
}

std::string HexOf(const std::string& s) { return TestSupport::ToHex(Bytes(s.begin(), s.end())); }

// Three 24-byte tickets make 3 × (2 + 24) = 78 = 0x4E bytes of parts, the count byte in the
// 162-byte row.
const std::string k20(20, '\x01'), k24(24, '\xAB'), hex24 = HexOf(k24);
const Kept kThree = {
    {CBaseToken::eCredUserTicket, k24}, {CBaseToken::eCredBioTicket, k24}, {CBaseToken::eCredDialogTicket, k24}};
const TicketCase kTicketCases[] = {
    {"Nothing", {}, 144, CKR_OK, "FF000000000000000000"},
    {"LoginTicket20", {{CBaseToken::eCredUserTicket, k20}}, 144, CKR_OK, "FF168014" + HexOf(k20)},
    {"ThirdAndFourth", {{CBaseToken::eCredBioTicket, "\x12\x34"}, {CBaseToken::eCredDialogTicket, "\xA0"}}, 144,
     CKR_OK, "FF0790021234A001A000"},
    {"ThreeWholeTicketsNeed162", kThree, 144, kBad, ""}, {"RoomBelow144", {}, 143, kBad, ""},
    {"ThreeWholeTicketsFitA162ByteBuffer", kThree, 162, CKR_OK, "FF4E8018" + hex24 + "9018" + hex24 + "A018" + hex24},
};
INSTANTIATE_TEST_SUITE_P(Table, GetBioTicketEncodings, ::testing::ValuesIn(kTicketCases), RowName());

TEST(GetBioTicket, FreshTicketFromTheKeptPinLeavesNothingVerified)
{
    Kit kit;
    // Only a PIN is kept, so the export has to go to the card to turn it into a ticket.
    kit.token->Keep(CBaseToken::eCredUserPin, Card::UserPinValue);
    unsigned char out[144];
    unsigned long len = sizeof out;
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetBioTicket(out, &len); }));
    // The card verified the PIN for the export and no longer holds it.
    EXPECT_TRUE(kit.CardLeftClean());
    // A CNS card gives no ticket for a PIN: nothing to export.
    EXPECT_EQ("FF000000000000000000", std::string(out, out + len - 2));
}

TEST(LoginRecordTickets, DecryptionRefusals)
{
    Kit kit;
    // out starts uninitialised, so the AllZero check passes only if each refused call clears it.
    unsigned char out[LoginRecord::kTicketSize], cipher[1025];
    std::memset(cipher, 0x42, sizeof cipher);
    // Lengths of 128, 1025 and 0 bytes are all refused; the cipher buffer holds 1025 bytes, so
    // none of them reads past it.
    for (unsigned long length : {128, 1025, 0})
        EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { LoginRecord::DecryptTicket(nullptr, cipher, length, out); }));
    EXPECT_TRUE(TokenDouble::AllZero(out, sizeof out));
}

// The dialog library reads the reader name as a C string: cut to the field, NUL-ended and NUL-padded.
TEST(LoginRecordReaderName, CutToTheFieldAndAlwaysTerminated)
{
    // 63 characters fill the 64-byte field with room for the NUL, 100 are cut to 63, and an empty
    // name leaves only NULs.
    const struct { std::string in, out; } rows[] = {{"Reader 00 00", "Reader 00 00"},
        {std::string(63, 'r'), std::string(63, 'r')}, {std::string(100, 'r'), std::string(63, 'r')}, {"", ""}};
    for (const auto& r : rows) {
        char field[64];
        // The 0x55 fill shows up any byte the copy leaves unwritten, so the NUL padding is checked
        // as well.
        std::memset(field, 0x55, sizeof field);
        LoginRecord::CopyReaderName(r.in.c_str(), field, sizeof field);
        EXPECT_EQ(r.out + std::string(64 - r.out.size(), '\0'), std::string(field, sizeof field));
    }
}

TEST(LoginRecordTickets, RecordWipesItsSecretsWhenItGoes)
{
    // Placement storage so the bytes can be looked at after destruction.
    alignas(qorVerifyData) unsigned char storage[sizeof(qorVerifyData)];
    // Built in local storage, so the bytes are still there to inspect after the destructor runs.
    qorVerifyData* r = new (storage) qorVerifyData();
    const std::pair<unsigned char*, size_t> secrets[] = {{r->pin, sizeof r->pin}, {r->cryptogram, sizeof r->cryptogram},
        {r->encPinTicket, sizeof r->encPinTicket}, {r->encBioTicket, sizeof r->encBioTicket}};
    for (const auto& s : secrets)
        std::memset(s.first, 0x31, s.second);
    // The destructor is called directly and there is no delete, because the storage belongs to
    // this stack frame.
    r->~qorVerifyData();
    for (const auto& s : secrets)
        EXPECT_TRUE(TokenDouble::AllZero(s.first, s.second));
}

}  // namespace
}  // namespace PinsTest
