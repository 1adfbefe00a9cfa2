// Login through the PIN dialog: the tests' dialog library answers each
// result code with the record contents a test chooses.
#include "tests/pins/PinsKit.h"
#include "token/LoginRecord.h"

namespace PinsTest {
namespace {

// What the scripts answer, set by each test before the login.
struct Answer {
    int result = 0;
    std::string pin = Card::UserPinValue;
    unsigned long pinLen = 0;  // 0: the PIN's own length
    int dialogVerified = 0;
    unsigned int statusWord = 0;
    unsigned int encPinTicketLen = 0;
};
Answer g_answer;
qorVerifyData* g_seen = nullptr;  // copy of the record as the dialog got it
unsigned char g_seenBytes[sizeof(qorVerifyData)];

int Script(void* p)
{
    qorVerifyData& r = *static_cast<qorVerifyData*>(p);
    std::memcpy(g_seenBytes, &r, sizeof r);
    g_seen = reinterpret_cast<qorVerifyData*>(g_seenBytes);
    r.result = g_answer.result;
    std::memcpy(r.pin, g_answer.pin.data(), std::min<size_t>(g_answer.pin.size(), sizeof r.pin));
    r.pinLen = g_answer.pinLen ? g_answer.pinLen : g_answer.pin.size();
    r.dialogVerified = g_answer.dialogVerified;
    r.dialogStatusWord = g_answer.statusWord;
    r.encPinTicketLen = g_answer.encPinTicketLen;
    std::memset(r.encPinTicket, 0x33, sizeof r.encPinTicket);
    return 0;
}

TEST(DialogLogin, ResultsAndRecords)
{
    const struct {
        const char* name;
        Answer answer;
        CK_RV rv;
        size_t verifies;
    } rows[] = {
        {"Collected", {0}, CKR_OK, 1},
        // The PIN change that follows reads the tries as the user: the kept
        // PIN is presented once more.
        {"CollectedChangeAsked", {3}, CKR_OK, 2},
        {"Cancelled", {1}, CKR_FUNCTION_CANCELED, 0},
        {"DeviceRemoved", {4}, CKR_DEVICE_REMOVED, 0},
        {"LeftPending", {2}, CKR_FUNCTION_FAILED, 0},
        {"OtherVerifiedLocked", {9, "", 0, 1, 0x63C0}, CKR_PIN_LOCKED, 0},
        {"OtherVerifiedWrong", {9, "", 0, 1, 0x63C2}, CKR_PIN_INCORRECT, 0},
        {"OtherVerifiedOk", {9, "", 0, 1, 0x9000}, CKR_FUNCTION_FAILED, 0},
        {"OtherNotVerified", {9}, CKR_FUNCTION_FAILED, 0},
        {"WrongPin", {0, "11111"}, CKR_PIN_INCORRECT, 1},
        {"EmptyPin", {0, ""}, CKR_FUNCTION_FAILED, 0},
        {"PinLongerThanKept", {0, std::string(25, '1')}, CKR_PIN_LEN_RANGE, 0},
        {"PinLengthPastTheField", {0, "12345", 200}, CKR_PIN_LEN_RANGE, 0},
        {"EncryptedTicketNotDecryptable", {0, "", 0, 1, 0x9000, 128}, CKR_GENERAL_ERROR, 0},
        {"EncryptedTicketTooLong", {0, "", 0, 1, 0x9000, 1025}, CKR_GENERAL_ERROR, 0},
    };
    Dialog dialog;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Kit kit;
        kit.Open();
        g_answer = r.answer;
        g_seen = nullptr;
        dialog.Set(&Script);
        EXPECT_EQ(r.rv, kit.Login(nullptr));
        EXPECT_EQ(1, dialog.Count("qorTestLogins"));
        // The dialog library tidies up after every login it let through.
        if (r.answer.result == 0 || r.answer.result == 3) {
            EXPECT_LE(1, dialog.Count("qorTestCleanups"));
        }
        EXPECT_EQ(r.verifies, kit.TakeLog().verifies);
        EXPECT_TRUE(kit.NothingVerified());
        if (r.rv == CKR_OK) {
            EXPECT_EQ(IToken::kLoginUser, kit.token->LoginUser());
        } else {
            EXPECT_EQ(IToken::kLoginNobody, kit.token->LoginUser());
            EXPECT_TRUE(kit.token->NothingKept());
        }
        // What the dialog was shown.
        ASSERT_NE(nullptr, g_seen);
        EXPECT_EQ(kQorDialogPending, g_seen->result);
        EXPECT_EQ(1u, g_seen->verificationType);
        EXPECT_EQ(0, g_seen->adminPinRequest);
        EXPECT_EQ(32u, g_seen->tokenLabelLen);
        EXPECT_EQ(0, std::memcmp(g_seen->tokenLabel, Card::Label, 19));
        EXPECT_EQ(std::string(kit.slot.ReaderName()), std::string(g_seen->readerName));
        EXPECT_EQ(128u, g_seen->rsaModulusLen);
        EXPECT_EQ(kit.slot.Id(), g_seen->slotId);
    }
}

// A PIN passed by the caller never opens the dialog, nor the PIN change.
TEST(DialogLogin, CallerPinWinsOverTheDialog)
{
    Dialog dialog;
    dialog.Set(&Script);
    Kit kit;
    kit.Open();
    EXPECT_EQ(CKR_OK, kit.Login(Card::UserPinValue));
    EXPECT_EQ(0, dialog.Count("qorTestLogins"));
    EXPECT_EQ(0, dialog.Count("qorTestSetPinErrors"));
}

TEST(LoginRecordTickets, DecryptionRefusals)
{
    Kit kit;
    unsigned char out[LoginRecord::kTicketSize];
    unsigned char cipher[1025];
    std::memset(cipher, 0x42, sizeof cipher);
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { LoginRecord::DecryptTicket(nullptr, cipher, 128, out); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { LoginRecord::DecryptTicket(nullptr, cipher, 1025, out); }));
    EXPECT_EQ(CKR_GENERAL_ERROR, Rv([&] { LoginRecord::DecryptTicket(nullptr, cipher, 0, out); }));
    for (unsigned char b : out)
        EXPECT_EQ(0, b);
}

// The dialog library reads the reader name as a C string: a name longer than
// the field is cut and still ends with NUL; a shorter one is NUL-padded.
TEST(LoginRecordReaderName, CutToTheFieldAndAlwaysTerminated)
{
    const struct { const char* name; std::string in, out; } rows[] = {
        {"Short", "Reader 00 00", "Reader 00 00"},
        {"Exactly63", std::string(63, 'r'), std::string(63, 'r')},
        {"Longer", std::string(100, 'r'), std::string(63, 'r')},
        {"Empty", "", ""},
    };
    for (const auto& r : rows) {
        char field[64];
        std::memset(field, 0x55, sizeof field);
        LoginRecord::CopyReaderName(r.in.c_str(), field, sizeof field);
        EXPECT_EQ(r.out, std::string(field));
        for (size_t i = r.out.size(); i < sizeof field; ++i)
            EXPECT_EQ(0, field[i]) << " byte " << i;
    }
}

TEST(LoginRecordTickets, RecordWipesItsSecretsWhenItGoes)
{
    // Placement storage so the bytes can be looked at after destruction.
    alignas(qorVerifyData) unsigned char storage[sizeof(qorVerifyData)];
    qorVerifyData* r = new (storage) qorVerifyData();
    std::memset(r->pin, 0x31, sizeof r->pin);
    std::memset(r->cryptogram, 0x32, sizeof r->cryptogram);
    std::memset(r->encPinTicket, 0x33, sizeof r->encPinTicket);
    std::memset(r->encBioTicket, 0x34, sizeof r->encBioTicket);
    r->~qorVerifyData();
    const qorVerifyData* after = reinterpret_cast<const qorVerifyData*>(storage);
    const auto zero = &TestSupport::TokenDouble::AllZero;
    EXPECT_TRUE(zero(after->pin, sizeof after->pin));
    EXPECT_TRUE(zero(after->cryptogram, sizeof after->cryptogram));
    EXPECT_TRUE(zero(after->encPinTicket, sizeof after->encPinTicket));
    EXPECT_TRUE(zero(after->encBioTicket, sizeof after->encBioTicket));
}

}  // namespace
}  // namespace PinsTest
