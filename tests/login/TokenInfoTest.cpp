// C_GetTokenInfo's answer against the card's state, the label, write
// protection, initialisation, random bytes and the signature application.
#include "LoginKit.h"
#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "token/AdminFile.h"

namespace LoginTest {
namespace {

// Masks that isolate the three counter flags of each PIN, so every row compares exactly one
// expected counter state.
constexpr CK_FLAGS kUserCounter = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoCounter = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

CK_TOKEN_INFO InfoOf(Kit& kit)
{
    CK_TOKEN_INFO info;
    kit.token->GetInfo(&info);
    return info;
}

TEST(TokenInfo, CountersFollowTheCard)
{
    struct Row {
        uint8_t userTries, soTries;
        CK_FLAGS user, so;
    };
    // Three tries set no flag, two set COUNT_LOW, one sets FINAL_TRY and zero sets LOCKED. The
    // user and SO counters are checked independently.
    const Row rows[] = {{3, 3, 0, 0},
                        {2, 3, CKF_USER_PIN_COUNT_LOW, 0},
                        {1, 2, CKF_USER_PIN_FINAL_TRY, CKF_SO_PIN_COUNT_LOW},
                        {0, 1, CKF_USER_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY},
                        {2, 0, CKF_USER_PIN_COUNT_LOW, CKF_SO_PIN_LOCKED}};
    for (const Row& r : rows) {
        Kit kit;
        kit.SetTries(CnsLayout::kUserPin, r.userTries);
        kit.SetTries(CnsLayout::kSoPin, r.soTries);
        const CK_TOKEN_INFO info = InfoOf(kit);
        EXPECT_EQ(r.user, info.flags & kUserCounter) << int(r.userTries);
        EXPECT_EQ(r.so, info.flags & kSoCounter) << int(r.soTries);
        EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
        EXPECT_TRUE(info.flags & CKF_USER_PIN_INITIALIZED);
        EXPECT_FALSE(info.flags & CKF_SO_PIN_TO_BE_CHANGED);
        // Reading the token information must leave no PIN verified on the card.
        EXPECT_TRUE(kit.NothingVerified());
    }
}

TEST(TokenInfo, FixedFieldsAndSessionCounts)
{
    Kit kit;
    kit.Open(false);
    kit.Open(true);
    kit.Open(false);
    // Of the three sessions opened, only the second is read-write, so the counts are 3 and 1.
    const CK_TOKEN_INFO info = InfoOf(kit);
    EXPECT_EQ(3u, info.ulSessionCount);
    EXPECT_EQ(1u, info.ulRwSessionCount);
    EXPECT_EQ(1000u, info.ulMaxSessionCount);
    EXPECT_EQ(1000u, info.ulMaxRwSessionCount);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, info.ulTotalPublicMemory);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, info.ulTotalPrivateMemory);
    // Free public and free private memory are reported as the same value, and that value is not
    // zero.
    EXPECT_EQ(info.ulFreePublicMemory, info.ulFreePrivateMemory);
    EXPECT_NE(0u, info.ulFreePublicMemory);
    EXPECT_EQ(1, info.hardwareVersion.major);
    EXPECT_EQ(1, info.firmwareVersion.major);
    EXPECT_EQ(0, info.firmwareVersion.minor);
    EXPECT_TRUE(info.flags & CKF_RNG);
    EXPECT_TRUE(info.flags & CKF_LOGIN_REQUIRED);
    // Only the first strlen(Label) bytes are compared; the rest of the 32-byte label field is not
    // checked.
    EXPECT_EQ(0, std::memcmp(info.label, CardSim::CnsCard::Label, std::strlen(CardSim::CnsCard::Label)));
}

TEST(TokenInfo, CardAbsent)
{
    Kit kit;
    kit.slot.SetTokenPresent(false);
    CK_TOKEN_INFO info;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, Rv([&] { kit.token->GetInfo(&info); }));
}

// The SO counter unreadable: the card still says whether it waits for its
// first SO PIN.
TEST(TokenInfo, UninitialisedCardAsksForTheSoPinEvenWithoutItsCounter)
{
    Kit kit;
    // The initialised bit cleared in the card's token information (flags
    // at 96, least significant byte first), and no SO PIN to count.
    kit.card.withState([](CardSim::CardState& s) {
        // CKF_TOKEN_INITIALIZED is 0x400 in PKCS#11, so its bit lies in the second flag byte
        // (offset 97) as 0x04, and that byte is cleared here.
        s.find({CnsLayout::kTokenDF, 0x1001})->content[97] &= static_cast<uint8_t>(~(CKF_TOKEN_INITIALIZED >> 8));
        // Erasing the SO PIN object from the master file leaves no SO counter for the token to
        // read.
        s.mf->objects.erase(std::remove_if(s.mf->objects.begin(), s.mf->objects.end(),
                                           [](const auto& o) { return o->id == CnsLayout::kSoPin; }),
                            s.mf->objects.end());
    });
    const CK_TOKEN_INFO info = InfoOf(kit);
    EXPECT_TRUE(info.flags & CKF_SO_PIN_TO_BE_CHANGED);
    // Without the counter, none of the SO counter flags is set.
    EXPECT_EQ(0u, info.flags & kSoCounter);
}

TEST(TokenLabel, SetLabelOnlyWith32Bytes)
{
    Kit kit;
    // The label change is made while acting as SO.
    kit.token->ActAs(IToken::kLoginSO, CardSim::CnsCard::SoPinValue);
    unsigned char label[33];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Relabelled", 10);
    // Lengths 31 and 33 are both refused before any command reaches the card, as the empty log
    // below shows.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, Rv([&] { kit.token->SetTokenLabel(label, 31); }));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, Rv([&] { kit.token->SetTokenLabel(label, 33); }));
    EXPECT_EQ(0u, kit.TakeLog().all);
    ASSERT_EQ(CKR_OK, Rv([&] { kit.token->SetTokenLabel(label, 32); }));
    const CK_TOKEN_INFO info = InfoOf(kit);
    EXPECT_EQ(0, std::memcmp(info.label, label, 32));
    CK_TOKEN_INFO read;
    // The label is read back from the card into a separate structure, so it is confirmed on the
    // card and not only in the cached information.
    kit.token->ReadTokenLabel(read);
    EXPECT_EQ(0, std::memcmp(read.label, label, 32));
    EXPECT_TRUE(kit.NothingVerified());
}

TEST(TokenInfo, WriteProtectionReachesTheCardBeforeTheCache)
{
    Kit kit;
    kit.token->ActAs(IToken::kLoginSO, CardSim::CnsCard::SoPinValue);
    EXPECT_FALSE(kit.token->IsWriteProtected());
    // A refused write leaves the cached flag as it was.
    kit.card.injectFault(CardSim::Fault::statusWord(0x6982, 0xD6));
    EXPECT_NE(CKR_OK, Rv([&] { kit.token->SetTokenWriteProtected(); }));
    EXPECT_FALSE(kit.token->IsWriteProtected());
    kit.card.clearFaults();
    // With the fault cleared, the same call succeeds, and both the cached flag and the reported
    // flags show write protection.
    ASSERT_EQ(CKR_OK, Rv([&] { kit.token->SetTokenWriteProtected(); }));
    EXPECT_TRUE(kit.token->IsWriteProtected());
    EXPECT_TRUE(InfoOf(kit).flags & CKF_WRITE_PROTECTED);
}

TEST(TokenInfo, Initialised)
{
    Kit kit;
    // out starts at 9, so reading 1 afterwards proves the call wrote it. A length of 1 is enough.
    unsigned char out = 9;
    unsigned long length = 1;
    EXPECT_TRUE(kit.token->TokenInitialized(&out, &length));
    EXPECT_EQ(1, out);
    length = 0;
    // A zero length and a null output buffer are both refused with CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { kit.token->TokenInitialized(&out, &length); }));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { kit.token->TokenInitialized(nullptr, &length); }));
    EXPECT_FALSE(kit.token->IsFromFactory());
}

TEST(TokenInfo, SerialNumberFromTheCard)
{
    Kit kit;
    // With true, the first eight characters equal the card's serial number; with false, the answer
    // is 16 characters long.
    EXPECT_EQ(CardSim::CnsCard::SerialNumber, kit.token->GetSerialNumber(true).substr(0, 8));
    EXPECT_EQ(16u, kit.token->GetSerialNumber(false).size());
}

TEST(RandomBytes, PiecesOfAtMost128)
{
    Kit kit;
    std::vector<unsigned char> buffer(300, 0);
    kit.token->GenerateRandom(300, buffer.data());
    std::vector<size_t> asked;
    for (const auto& c : kit.card.commandLog())
        if (c.plain.size() >= 5 && c.plain[1] == 0x84) {
            // Le last: one byte, or two after a zero in the extended form.
            const auto& b = c.plain;
            // Takes the expected length from the end of the command: byte 4 in the short form, or
            // bytes 5 and 6 (high byte first) in the seven-byte extended form.
            asked.push_back(b.size() == 7 ? size_t(b[5]) << 8 | b[6] : b[4]);
        }
    // A request for 300 bytes is split into pieces of at most 128, so the card is asked for 128,
    // 128 and 44 bytes.
    EXPECT_EQ((std::vector<size_t>{128, 128, 44}), asked);
    size_t zeros = 0;
    for (unsigned char b : buffer)
        zeros += b == 0;
    // Uniform random bytes would average about 1.2 zeros in 300. Fewer than 20 zeros shows the
    // buffer was filled rather than left at its initial zeros.
    EXPECT_LT(zeros, 20u);
}

TEST(DsApplication, CountersAndArguments)
{
    Kit kit;
    unsigned char out[2] = {};
    unsigned long length = 1;
    // A length of 1 is refused and a length of 2 is accepted; out[1] then carries the remaining
    // tries.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { kit.token->GetDSPINInfo(out, &length); }));
    length = 2;
    kit.token->GetDSPINInfo(out, &length);
    EXPECT_EQ(1, out[0]);
    EXPECT_EQ(CardSim::CnsCard::UserPinTries, out[1]);
    kit.token->GetDSPUKInfo(out, &length);
    EXPECT_EQ(CardSim::CnsCard::PukTries, out[1]);
    EXPECT_FALSE(kit.token->IsDsPINLocked());
    // The DS PIN counter is set to zero, and the lock shows only inside a transaction opened
    // afterwards.
    kit.SetTries(CnsLayout::kDsPin, 0);
    kit.token->BeginTransaction(nullptr, false, false);
    EXPECT_TRUE(kit.token->IsDsPINLocked());
    kit.token->EndTransaction(nullptr, false);
    EXPECT_TRUE(kit.NothingVerified());
}

TEST(DsApplication, ActivationRefusesAnEmptyPin)
{
    Kit kit;
    unsigned char pin[] = "1111";
    // Null or zero-length PINs are refused before anything reaches the card, for both activation
    // and deactivation.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { kit.token->ActivateDS(nullptr, 4); }));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { kit.token->ActivateDS(pin, 0); }));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { kit.token->DeactivateDS(nullptr, 4); }));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { kit.token->DeactivateDS(pin, 0); }));
    EXPECT_EQ(0u, kit.TakeLog().all);
}

// Whatever the card answers (this one refuses the secure-messaging session
// the activation runs in), the session and the transaction are closed and
// nothing stays verified.
TEST(DsApplication, ActivationClosesWhatItOpened)
{
    // Each call, whatever its outcome, leaves no session, no transaction and
    // no verified PIN behind; the PINs go wrapped in a session the token
    // opens itself.
    struct Row {
        const char* name;
        bool activate;
        const char* pin;
        CK_RV rv;
        bool activeAfter;
    } rows[] = {
        {"activation, wrong PIN", true, "9999", CKR_PIN_INCORRECT, true},
        {"deactivation, wrong PIN", false, "9999", CKR_PIN_INCORRECT, true},
        {"deactivation", false, CardSim::CnsCard::DsDeactivatePinValue, CKR_OK, false},
        {"activation", true, CardSim::CnsCard::DsActivatePinValue, CKR_OK, true},
    };
    // A single kit serves every row, so the rows' order matters: deactivation must succeed before
    // the final activation can turn the application back on.
    Kit kit;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Passes the row's literal as the non-const unsigned char pointer that ActivateDS and
        // DeactivateDS take.
        unsigned char* pin = reinterpret_cast<unsigned char*>(const_cast<char*>(r.pin));
        const unsigned long len = std::strlen(r.pin);
        // Clears the log, so the check below sees only this row's commands.
        kit.card.clearCommandLog();
        EXPECT_EQ(r.rv, Rv([&] {
                      if (r.activate)
                          kit.token->ActivateDS(pin, len);
                      else
                          kit.token->DeactivateDS(pin, len);
                  }));
        EXPECT_EQ(0, kit.token->Api().SecureMessagingDepth());
        EXPECT_EQ(0, kit.token->OpenCardTransactions());
        EXPECT_TRUE(kit.NothingVerified());
        // Wrong PINs leave the application active, deactivation makes it inactive, and the final
        // activation makes it active again.
        EXPECT_EQ(r.activeAfter, kit.card.state().find(CnsLayout::ScopeDir(6))->active);
        for (const auto& c : kit.card.commandLog()) {
            // Each command with this instruction byte and a data field must have gone under secure
            // messaging.
            if (c.plain.size() > 5 && c.plain[1] == 0x20) {
                EXPECT_TRUE(c.secureMessaging);
            }
        }
    }
}

TEST(DsApplication, ExistenceMapRefusesMoreThanFitsItsBuffer)
{
    Kit kit;
    BaseObjectId id(0x0201, IObjectId::ScopeDS, "");
    // 251 entries are more than the existence map's buffer accepts, so the update fails with
    // CKR_GENERAL_ERROR before any command is sent.
    std::unique_ptr<CDsData[]> entries(new CDsData[251]);
    std::unique_ptr<CPKCSObject> object = NewObjectOfType(IFileSystem::PrivateKeyObject, true, kit.token.get(), 0);
    kit.TakeLog();
    EXPECT_EQ(CKR_GENERAL_ERROR,
              Rv([&] { kit.token->UpdateDSExistanceMap(entries.get(), 251, id, *object); }));
    EXPECT_EQ(0u, kit.TakeLog().all);
}

// A token-information file too short to hold the flags never counts as
// initialised, whatever the bytes after it in memory.
TEST(TokenInfo, ShortInformationFileIsNotInitialised)
{
    struct Row {
        size_t length;
        bool initialised;
    };
    // Lengths 100 and 161 count as initialised, while 99, one byte short of 100, does not.
    const Row rows[] = {{99, false}, {100, true}, {161, true}};
    for (const Row& r : rows) {
        Kit kit;
        kit.card.withState([&](CardSim::CardState& s) {
            CardSim::CardFile* file = s.find({CnsLayout::kTokenDF, 0x1001});
            file->content.resize(r.length);
            file->size = r.length;
        });
        kit.token->BeginTransaction(nullptr, false, false);
        // initialised starts as the opposite of the expected answer, so a call that never assigns
        // it cannot pass.
        bool initialised = !r.initialised;
        EXPECT_EQ(CKR_OK, Rv([&] { initialised = kit.token->TokenInitialized(); })) << r.length;
        EXPECT_EQ(r.initialised, initialised) << r.length;
        kit.token->EndTransaction(nullptr, false);
    }
}

TEST(Logout, UnrecognisedTokenStillWipes)
{
    Kit kit;
    kit.Open();
    ASSERT_EQ(CKR_OK, kit.Login(CardSim::CnsCard::UserPinValue));
    // Even when logout reports CKR_TOKEN_NOT_RECOGNIZED, nobody stays logged in and nothing stays
    // kept.
    kit.token->MarkUnrecognised();
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, kit.Logout());
    EXPECT_EQ(IToken::kLoginNobody, kit.token->LoginUser());
    EXPECT_TRUE(kit.token->NothingKept());
}

}  // namespace
}  // namespace LoginTest
