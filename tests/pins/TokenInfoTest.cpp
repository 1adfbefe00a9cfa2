// The token's information against the card, the label, write protection, random bytes, PIN and card facts.
#include "objects/ObjectFactory.h"
#include "tests/pins/PinsKit.h"

namespace PinsTest {
namespace {

constexpr CK_FLAGS kUserCounter = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoCounter = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

// Each row sets the user and SO PIN tries on a fresh card and expects the matching counter flags:
// 3 tries gives none, 2 gives COUNT_LOW, 1 gives FINAL_TRY and 0 gives LOCKED. The row {1, 2}
// therefore expects CKF_USER_PIN_FINAL_TRY together with CKF_SO_PIN_COUNT_LOW.
TEST(TokenInfo, CountersFollowTheCard)
{
    const struct { uint8_t userTries, soTries; CK_FLAGS user, so; } rows[] = {{3, 3, 0, 0},
        {2, 3, CKF_USER_PIN_COUNT_LOW, 0}, {1, 2, CKF_USER_PIN_FINAL_TRY, CKF_SO_PIN_COUNT_LOW},
        {0, 1, CKF_USER_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY}, {2, 0, CKF_USER_PIN_COUNT_LOW, CKF_SO_PIN_LOCKED}};
    for (const auto& r : rows) {
        // The trace joins the two counts, so the row {0, 1} shows as "01".
        SCOPED_TRACE(testing::Message() << int(r.userTries) << int(r.soTries));
        // A new Kit for each row keeps one row's tries from carrying into the next.
        Kit kit;
        kit.SetTries(CnsLayout::kUserPin, r.userTries);
        kit.SetTries(CnsLayout::kSoPin, r.soTries);
        const CK_FLAGS flags = kit.Info().flags;
        // CKF_SO_PIN_TO_BE_CHANGED is inside the mask but never in the expected value, so it must
        // stay clear while the card has an SO PIN.
        EXPECT_EQ(r.user | r.so, flags & (kUserCounter | kSoCounter | CKF_SO_PIN_TO_BE_CHANGED));
        EXPECT_TRUE(kit.NothingVerified());
    }
}

// Counts, flags, label (also the vendor call's bytes), the card's answers, a new label, random bytes; no card: absent.
TEST(TokenInfo, FixedFieldsAndSessionCounts)
{
    Kit kit;
    // Three sessions are opened and only the second is read-write, which gives the expected counts
    // of 3 and 1.
    kit.Open(false), kit.Open(true), kit.Open(false);
    CK_TOKEN_INFO info = kit.Info();
    EXPECT_EQ(std::make_pair(3ul, 1ul), std::make_pair(info.ulSessionCount, info.ulRwSessionCount));
    EXPECT_TRUE(info.ulFreePublicMemory == info.ulFreePrivateMemory && info.ulFreePublicMemory != 0);
    const CK_FLAGS always = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    EXPECT_EQ(always, info.flags & always);
    // Only strlen(Card::Label) bytes are compared, so the padding in the rest of the 32-byte field
    // is not checked.
    EXPECT_EQ(0, std::memcmp(info.label, Card::Label, std::strlen(Card::Label)));
    unsigned long n = 0;
    // With a null buffer, GetInfoStruct only reports the size it needs in n.
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetInfoStruct(nullptr, &n); }));
    ASSERT_EQ(sizeof info, n);
    // A buffer one byte short of sizeof(CK_TOKEN_INFO) must be refused.
    Bytes small(--n);
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, CodeOf([&] { kit.token->GetInfoStruct(small.data(), &n); }));
    CK_TOKEN_INFO raw{};
    n = sizeof raw;
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetInfoStruct(reinterpret_cast<unsigned char*>(&raw), &n); }));
    EXPECT_EQ(0, std::memcmp(raw.label, info.label, sizeof info.label));
    // With true, the serial starts with the card's 8 characters. With false, it is 16 characters
    // long.
    EXPECT_EQ(Card::SerialNumber, kit.token->GetSerialNumber(true).substr(0, 8));
    EXPECT_EQ(16u, kit.token->GetSerialNumber(false).size());
    // out starts at 9, so the check proves that TokenInitialized wrote the 1. A zero length or a
    // null buffer is refused.
    unsigned char out = 9;
    n = 1;
    EXPECT_TRUE(kit.token->TokenInitialized(&out, &n) && out == 1);
    n = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->TokenInitialized(&out, &n); }));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->TokenInitialized(nullptr, &n); }));
    EXPECT_FALSE(kit.token->IsFromFactory());
    // 300 uniform random bytes hold about 1.2 zeros on average, so a buffer left zero-filled fails
    // the bound of 20.
    Bytes random(300, 0);
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GenerateRandom(300, random.data()); }));
    EXPECT_LT(std::count(random.begin(), random.end(), 0), 20);
    // Only 32 bytes make a label, set by the SO.
    kit.token->ActAs(IToken::kLoginSO, Card::SoPinValue);
    // Clearing the log after the SO login means the check after the loop counts only the label
    // attempts. Those attempts must send nothing to the card.
    kit.TakeLog();
    unsigned char* label = U("Relabelled                       ");
    for (unsigned long length : {31, 33})
        EXPECT_EQ(CKR_DATA_LEN_RANGE, CodeOf([&] { kit.token->SetTokenLabel(label, length); }));
    EXPECT_EQ(0u, kit.TakeLog().all);
    // A label of exactly 32 bytes is accepted and shows through both GetInfo and ReadTokenLabel.
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetTokenLabel(label, 32); }));
    EXPECT_EQ(0, std::memcmp(kit.Info().label, label, 32));
    CK_TOKEN_INFO read;
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->ReadTokenLabel(read); }));
    EXPECT_EQ(0, std::memcmp(read.label, label, 32));
    EXPECT_TRUE(kit.NothingVerified());
    // Once the slot reports no token, GetInfo answers CKR_TOKEN_NOT_PRESENT.
    kit.slot.SetTokenPresent(false);
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, CodeOf([&] { kit.token->GetInfo(&info); }));
}

// No SO PIN and the initialised bit cleared (flags at 96, low byte first): the card still asks for its first SO PIN.
TEST(TokenInfo, UninitialisedCardAsksForTheSoPinEvenWithoutItsCounter)
{
    Kit kit;
    kit.card.withState([](CardSim::CardState& s) {
        // The flags are stored little-endian at offset 96, so CKF_TOKEN_INITIALIZED (0x400) lives
        // in byte 97 as 0x04. Masking that byte with ~0x04 clears only this bit.
        s.find({CnsLayout::kTokenDF, 0x1001})->content[97] &= static_cast<uint8_t>(~(CKF_TOKEN_INITIALIZED >> 8));
        // The SO PIN object is removed from the MF, so no SO counter can be read.
        auto& all = s.mf->objects;
        all.erase(std::remove_if(all.begin(), all.end(), [](auto& o) { return o->id == CnsLayout::kSoPin; }),
                  all.end());
    });
    // Only the to-be-changed flag may appear, with no SO counter flag next to it.
    EXPECT_EQ(CKF_SO_PIN_TO_BE_CHANGED, kit.Info().flags & (kSoCounter | CKF_SO_PIN_TO_BE_CHANGED));
}

TEST(TokenInfo, WriteProtectionReachesTheCardBeforeTheCache)
{
    Kit kit;
    kit.token->ActAs(IToken::kLoginSO, Card::SoPinValue);
    EXPECT_FALSE(kit.token->IsWriteProtected());
    // A refused write leaves the cached flag as it was.
    kit.card.injectFault(CardSim::Fault::statusWord(0x6982, 0xD6));
    EXPECT_NE(CKR_OK, CodeOf([&] { kit.token->SetTokenWriteProtected(); }));
    EXPECT_FALSE(kit.token->IsWriteProtected());
    // Without the fault, the write succeeds, and both IsWriteProtected and the CKF_WRITE_PROTECTED
    // bit in the info report it.
    kit.card.clearFaults();
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetTokenWriteProtected(); }));
    EXPECT_TRUE(kit.token->IsWriteProtected());
    EXPECT_TRUE(kit.Info().flags & CKF_WRITE_PROTECTED);
}

// A token-information file too short to hold the flags is never initialised, whatever follows it in memory.
TEST(TokenInfo, ShortInformationFileIsNotInitialised)
{
    // The flags occupy bytes 96 to 99, so 99 bytes cut them short. Files of 100 and 161 bytes hold
    // the whole word.
    for (size_t length : {99, 100, 161}) {
        SCOPED_TRACE(length);
        Kit kit;
        kit.card.withState([&](CardSim::CardState& s) {
            CardSim::CardFile* file = s.find({CnsLayout::kTokenDF, 0x1001});
            // The content and the declared size are changed together, so reads see exactly length
            // bytes.
            file->content.resize(file->size = length);
        });
        // The starting value is the opposite of the expected one (true for 99 bytes), so a call
        // that never writes it fails the check.
        bool initialised = length < 100;
        EXPECT_EQ(CKR_OK, kit.InTransaction([&] { initialised = kit.token->TokenInitialized(); }));
        EXPECT_EQ(length >= 100, initialised);
    }
}

// Kind then tries; the user PIN's sets the length to two, the others leave it; a short buffer is left alone.
TEST(CnsPinInfo, PinInfoGivesKindAndTries)
{
    using Info = void (TokenDouble::*)(unsigned char*, unsigned long*);
    // The first output byte is the kind: 2 for the user PIN and 1 for the others. The second byte
    // is the tries set below. Only the user PIN's call changes n, from 4 to 2.
    const struct { const char* name; Info info; uint8_t ref; unsigned char first; unsigned long length; } rows[] = {
        {"User", &TokenDouble::GetUserPINInfo, CnsLayout::kUserPin, 2, 2},
        {"So", &TokenDouble::GetSOPINInfo, CnsLayout::kSoPin, 1, 4},
        {"Ds", &TokenDouble::GetDSPINInfo, CnsLayout::kDsPin, 1, 4},
        {"DsPuk", &TokenDouble::GetDSPUKInfo, CnsLayout::kDsPuk, 1, 4}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Kit kit;
        kit.SetTries(r.ref, 2);
        // With out preset to 9 and n set to 1, the refused call must leave out[0] untouched.
        unsigned char out[4] = {9, 9};
        unsigned long n = 1;
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { (kit.token.get()->*r.info)(out, &n); }));
        EXPECT_EQ(9, out[0]);
        n = sizeof out;
        ASSERT_EQ(CKR_OK, CodeOf([&] { (kit.token.get()->*r.info)(out, &n); }));
        EXPECT_EQ(std::make_tuple(r.length, r.first, (unsigned char)2), std::make_tuple(n, out[0], out[1]));
        EXPECT_TRUE(kit.NothingVerified());
    }
    // A file's existence is asked by its path from the MF.
    const struct { const char* name; Bytes path; CK_RV rv; bool exists; } paths[] = {
        {"TokenInformation", {0x11, 0x00, 0x10, 0x01}, CKR_OK, true}, {"Missing", {0x11, 0, 0x77, 0x77}, CKR_OK, false},
        {"OddLength", {0x11, 0x00, 0x10}, CKR_ARGUMENTS_BAD, false}, {"Empty", {}, CKR_ARGUMENTS_BAD, false}};
    // One Kit serves every path, and after each query no card transaction may stay open.
    Kit kit;
    for (auto r : paths) {
        SCOPED_TRACE(r.name);
        bool exists = false;
        // An empty path is passed as a null pointer. An empty path and the odd-length path are
        // both refused with CKR_ARGUMENTS_BAD.
        unsigned char* at = r.path.empty() ? nullptr : r.path.data();
        EXPECT_EQ(r.rv, CodeOf([&] { exists = kit.token->CheckIfFIDExists(at, r.path.size()); }));
        EXPECT_EQ(r.exists, exists);
        EXPECT_EQ(0, kit.token->OpenCardTransactions());
    }
}

TEST(DsApplication, ActivationRefusesAnEmptyPin)
{
    Kit kit;
    // A null PIN goes with length 4, and "1111" goes with length 0. Both are refused before any
    // command reaches the card.
    for (unsigned char* pin : {static_cast<unsigned char*>(nullptr), U("1111")}) {
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->ActivateDS(pin, pin ? 0 : 4); }));
        EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->DeactivateDS(pin, pin ? 0 : 4); }));
    }
    EXPECT_EQ(0u, kit.TakeLog().all);
}

// Whatever the card answers, no session, transaction or verified PIN stays; the PINs go wrapped.
TEST(DsApplication, ActivationClosesWhatItOpened)
{
    // All rows share one card in this order. The two wrong PINs leave the application active, the
    // right deactivation PIN turns it off, and the activation PIN turns it back on.
    const struct { bool activate; const char* pin; CK_RV rv; bool activeAfter; } rows[] = {
        {true, "9999", CKR_PIN_INCORRECT, true}, {false, "9999", CKR_PIN_INCORRECT, true},
        {false, Card::DsDeactivatePinValue, CKR_OK, false}, {true, Card::DsActivatePinValue, CKR_OK, true}};
    Kit kit;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.activate << r.pin);
        // The log is cleared for each row, so the check at the end sees only this row's commands.
        kit.card.clearCommandLog();
        const unsigned long n = std::strlen(r.pin);
        EXPECT_EQ(r.rv, CodeOf([&] {
                      r.activate ? kit.token->ActivateDS(U(r.pin), n) : kit.token->DeactivateDS(U(r.pin), n);
                  }));
        EXPECT_EQ(0, kit.token->Api().SecureMessagingDepth());
        EXPECT_TRUE(kit.CardLeftClean());
        EXPECT_EQ(r.activeAfter, kit.card.state().find(CnsLayout::ScopeDir(6))->active);
        // Every command with INS 0x20 that carries data beyond its 5-byte header must travel under
        // secure messaging.
        for (const auto& c : kit.card.commandLog())
            EXPECT_TRUE(c.plain.size() <= 5 || c.plain[1] != 0x20 || c.secureMessaging);
    }
}

TEST(DsApplication, ExistenceMapRefusesMoreThanFitsItsBuffer)
{
    Kit kit;
    BaseObjectId id(0x0201, IObjectId::ScopeDS, "");
    // The entries stay default-constructed, because only the count of 251 matters here.
    std::unique_ptr<CDsData[]> entries(new CDsData[251]);
    std::unique_ptr<CPKCSObject> object = NewObjectOfType(IFileSystem::PrivateKeyObject, true, kit.token.get(), 0);
    // The log is cleared after the object is made, so the check below sees only the map update.
    // The oversized update must fail without sending any command.
    kit.TakeLog();
    EXPECT_EQ(CKR_GENERAL_ERROR, CodeOf([&] { kit.token->UpdateDSExistanceMap(entries.get(), 251, id, *object); }));
    EXPECT_EQ(0u, kit.TakeLog().all);
}

}  // namespace
}  // namespace PinsTest
