// Files through the card API against the card's state; an atomic rewrite cut anywhere leaves the old or the new.
#include "tests/support/CardKit.h"

#include "cardapi/StatusTable.h"

using namespace TestSupport;
using CardSim::Bytes;

namespace {

// Path of the token DF, in which the scratch EF is added for the plain read and write tests.
const CnsLayout::Path kToken{CnsLayout::kTokenDF};
const CnsLayout::Path kPrivate{CnsLayout::kTokenDF, CnsLayout::kPrivateDF};
// Path of the update journal EF in the private DF; the atomic tests read its first byte, 0xA5
// while a rewrite is committed and 0x00 once settled.
const CnsLayout::Path kJournal{CnsLayout::kTokenDF, CnsLayout::kPrivateDF, CnsLayout::kUpdateJournalEF};
// kScratch is added under the token DF for plain reads and writes; kTarget is added under the
// private DF for atomic rewrites.
constexpr uint16_t kScratch = 0x1F01, kTarget = 0x0405;

// card names a personality for Personality::byName; size is the scratch file's length, offset and
// asked go to ReadBinary.
struct ReadCase { const char* card; size_t size; unsigned short offset; unsigned short asked; };

class ReadBinaryPieces : public ::testing::TestWithParam<ReadCase> {};

// As many READ BINARY commands as the talker's limit asks, never past the end; *length says how much came back.
TEST_P(ReadBinaryPieces, ReadsUpToTheEndInPieces)
{
    const ReadCase& c = GetParam();
    CardKit k(CardSim::Personality::byName(c.card), DemoContent);
    const Bytes content = Pattern(c.size, 3);
    k.addEF(kToken, kScratch, content);
    k.take();
    // One byte longer than asked and filled with 0xEE, so the check on buf[c.asked] catches a read
    // that writes past the length it was given.
    Bytes buf(c.asked + 1, 0xEE);
    unsigned short len = c.asked;
    k.api().ReadBinary(FidInCNSPathDFFID(kToken, kScratch), c.offset, &len, buf.data());
    // The expected length is zero when the offset is at or past the end, else the smaller of asked
    // and what remains: {"extended", 5000, 4000, 2000} gives min(2000, 1000) = 1000, and
    // {"extended", 300, 400, 10} gives 0.
    const size_t want = c.offset >= c.size ? 0 : std::min<size_t>(c.asked, c.size - c.offset);
    ASSERT_EQ(len, want);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + len, content.begin() + c.offset));
    EXPECT_EQ(buf[c.asked], 0xEE);
    const size_t piece = k.api().ReadPiece();
    // READ BINARY (INS 0xB0) must be sent ceil(want / piece) times: a short card reading 2048
    // bytes in 256-byte pieces sends 8, and a read of nothing sends none, since (0 + 255) / 256 is
    // 0.
    EXPECT_EQ(k.count(0xB0), (want + piece - 1) / piece);
    EXPECT_EQ(piece, std::string(c.card) == "short" ? 256u : 65533u);
}

// The short cases sit on the 256-byte boundary (256 fits one piece, 257 needs two) and include a
// read asked past the end (4990 + 100 on 5000 returns 10).
const ReadCase kReads[] = {{"extended", 0, 0, 100}, {"extended", 2048, 0, 2048}, {"extended", 5000, 0, 6000},
    {"extended", 5000, 4000, 2000}, {"extended", 300, 400, 10}, {"short", 1, 0, 10}, {"short", 256, 0, 256},
    {"short", 257, 0, 300}, {"short", 2048, 0, 2048}, {"short", 5000, 100, 4900}, {"short", 5000, 4990, 100}};
// Names each instance from its fields, e.g. "short_5000_from_4990_100".
INSTANTIATE_TEST_SUITE_P(Cards, ReadBinaryPieces, ::testing::ValuesIn(kReads), [](const auto& i) {
    return std::string(i.param.card) + "_" + std::to_string(i.param.size) + "_from_" + std::to_string(i.param.offset) +
           "_" + std::to_string(i.param.asked);
});

// Rows "ReadsAndWritesInsideASession": the same through a session.
TEST(Files, WritesInPiecesAndReadsBack)
{
    // Each personality is run once without and once inside a secure-messaging scope, on a fresh
    // card each time.
    for (const char* name : {"extended", "short"}) {
        for (bool session : {false, true}) {
            SCOPED_TRACE(std::string(name) + (session ? " ReadsAndWritesInsideASession" : ""));
            CardKit k(CardSim::Personality::byName(name), DemoContent);
            const Bytes content = Pattern(3000, 4), data = Pattern(2500, 9);
            k.addEF(kToken, kScratch, content);
            const FidInCNSPathDFFID file(kToken, kScratch);
            using Scope = IBaseCardAPI::CSecureMessaging;
            // The scope object lives to the end of the iteration, so every call below runs inside
            // it when session is true; otherwise the pointer stays null.
            std::unique_ptr<Scope> sm(session ? new Scope(k.api()) : nullptr);
            k.take();
            // Writes 2500 bytes at offset 100 of the 3000-byte file, so the write ends 400 bytes
            // before the end.
            ASSERT_EQ(CKR_OK, CodeOf([&] { k.api().UpdateBinary(file, 100, 2500, data.data(), false); }));
            // A reference into the simulated card's own file, so the checks after the later
            // WriteBinary see its bytes too.
            const Bytes& on = k.file({CnsLayout::kTokenDF, kScratch})->content;
            EXPECT_TRUE(std::equal(data.begin(), data.end(), on.begin() + 100));
            // The byte just before the written range must keep its old value.
            EXPECT_EQ(on[99], content[99]);
            const size_t piece = k.api().WritePiece();
            // The number of UPDATE BINARY (INS 0xD6) commands is checked only outside a session:
            // ceil(2500 / piece), e.g. 10 for 256-byte pieces.
            EXPECT_TRUE(session || k.count(0xD6) == (2500 + piece - 1) / piece);
            EXPECT_EQ(k.read(file, 3000), on);
            // The same file addressed as a FID in a DF path, written through WriteBinary rather
            // than UpdateBinary.
            const FIDInDFPathFID scratch(kToken, kScratch);
            ASSERT_EQ(CKR_OK, CodeOf([&] { k.api().WriteBinary(scratch, 0, 4, data.data()); }));
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4, on.begin()));
        }
    }
}

TEST(Files, CreatesDeletesAndRefusesAProtectedDeletion)
{
    CardKit k(DemoContent);
    const FidInCNSPathDFFID ef(kPrivate, 0x0401);
    const CEFAccessCondition ac(CnsLayout::EFAccess(0));
    // Creating in the private DF before the user PIN is verified comes back as a device error.
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().CreateBinary(ef, 64, ac); }));  // no PIN yet
    k.verifyUser();
    k.api().CreateBinary(ef, 64, ac);
    const CnsLayout::Path path{CnsLayout::kTokenDF, CnsLayout::kPrivateDF, 0x0401};
    ASSERT_NE(k.file(path), nullptr);
    // The file must carry on the card exactly the access-condition bytes it was created with.
    EXPECT_TRUE(std::equal(k.file(path)->ac.begin(), k.file(path)->ac.end(), CnsLayout::EFAccess(0).begin()));
    EXPECT_EQ(k.api().GetFileSize(ef), 64u);
    k.api().DeleteFile(ef);
    EXPECT_EQ(k.file(path), nullptr);
    // A second deletion of the same file fails, as the file is no longer there.
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().DeleteFile(ef); }));  // gone
    // The token information is deleted after the SO PIN only: refused as write-protected.
    EXPECT_EQ(CKR_TOKEN_WRITE_PROTECTED, CodeOf([&] { k.api().DeleteFile(CardKit::RoleFile(6)); }));
    k.verifySo();
    k.api().DeleteFile(CardKit::RoleFile(6));
    // Role file 6 is the token DF's EF 0x1001; the SO-verified deletion removes it from the card.
    EXPECT_EQ(k.file({CnsLayout::kTokenDF, 0x1001}), nullptr);
    // A missing file's selection is a device error; the MF, a DF by name and by path are selected.
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().SelectEF(FidInCNSPathDFFID(kToken, 0x7777)); }));
    EXPECT_EQ(CKR_OK, CodeOf([&] { k.api().SelectMF(); }));
    EXPECT_EQ(CKR_OK, CodeOf([&] { k.api().SelectEF(StringFID(CnsLayout::kTokenDFName)); }));
    EXPECT_EQ(CKR_OK, CodeOf([&] { k.api().SelectEF(PathFID(kPrivate)); }));
}

// Also the DS application's state and PINs as the card gives them (activation: DsApplication tests).
TEST(Files, CapabilitiesAndMemoryAreKeptPerCard)
{
    CardKit k(DemoContent);
    // Toggles true, false, true, so IsDeactivated is seen to follow the card's state in both
    // directions.
    for (bool active : {true, false, true}) {
        k.card().withState([&](CardSim::CardState& s) { s.find(CnsLayout::ScopeDir(6))->active = active; });
        EXPECT_EQ(k.api().IsDeactivated(PathFID(CnsLayout::ScopeDir(6))), !active);
    }
    EXPECT_TRUE(k.api().PinExists(CardKit::RolePin(20)));
    EXPECT_FALSE(k.api().PinExists(BSOInCNSPathDFFID(CnsLayout::ScopeDir(6), 0x33)));
    // Drains the commands logged so far, so the count below covers only the calls that follow.
    k.take();
    EXPECT_TRUE(k.api().CardSupportsRsaCrt(false));
    unsigned char serial[32];
    unsigned int len = sizeof serial;
    EXPECT_FALSE(k.api().GetSerialNumber(serial, &len));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), len), "QSIMDEMO");
    const unsigned long free1 = k.api().GetFreeMemory();
    EXPECT_EQ(free1, k.card().state().freeMemory());
    // Capabilities, serial number and free memory each cost one command on the first query.
    EXPECT_EQ(k.take().size(), 3u);  // capabilities, serial number, free memory: once each
    k.api().CardSupportsRsaCrt(true);
    k.api().GetMaxRSAPublicKeySizeInBits();
    k.api().GetSerialNumber(serial, &len);
    EXPECT_EQ(k.api().GetFreeMemory(), free1);
    // Asking again sends nothing: the answers are kept per card.
    EXPECT_TRUE(k.take().empty());
    // A creation changes the free memory: it is read again.
    k.verifyUser();
    // A 1000-byte creation lowers the card's free memory; the next GetFreeMemory must send a fresh
    // query and match the card's state.
    k.api().CreateBinary(FidInCNSPathDFFID(kPrivate, 0x0402), 1000, CEFAccessCondition(CnsLayout::EFAccess(0)));
    EXPECT_LT(k.api().GetFreeMemory(), free1);
    EXPECT_EQ(k.api().GetFreeMemory(), k.card().state().freeMemory());
    EXPECT_GT(k.api().GetFreeContigMemory(), 0u);
}

struct AtomicCase { const char* card; size_t size; uint16_t offset; uint16_t length; };

// A write is a command whose INS byte is UPDATE BINARY (0xD6), CREATE FILE (0xE0) or DELETE FILE
// (0xE4); the size guard keeps plain[1] in range.
bool IsWrite(const CardSim::LoggedCommand& c)
{
    return c.plain.size() > 1 && (c.plain[1] == 0xD6 || c.plain[1] == 0xE0 || c.plain[1] == 0xE4);
}

// The switch: the journal's header written with its committed state.
bool IsSwitch(const CardSim::LoggedCommand& c)
{
    const Bytes& p = c.plain;
    // A 7-byte header sent with a one-byte Lc gives 5 + 7 = 12 bytes, with Lc at p[4]; with an
    // extended Lc (three bytes) it gives 7 + 7 = 14, with the low byte at p[6].
    const bool header = (p.size() == 12 && p[4] == 7) || (p.size() == 14 && p[6] == 7);
    // It must be an UPDATE BINARY at offset 0 (P1 = P2 = 0) whose first data byte, seven from the
    // end, is 0xA5.
    return header && p[1] == 0xD6 && p[2] == 0 && p[3] == 0 && p[p.size() - 7] == 0xA5;
}

class AtomicUpdate : public ::testing::TestWithParam<AtomicCase> {};

TEST_P(AtomicUpdate, EveryInterruptionLeavesOldOrNew)
{
    const AtomicCase& c = GetParam();
    const FidInCNSPathDFFID target(kPrivate, kTarget);
    const Bytes oldContent = Pattern(c.size, 1), fresh = Pattern(c.length, 101);
    Bytes newContent = oldContent;
    // The expected result: the old content with the fresh bytes copied in at the offset.
    std::copy(fresh.begin(), fresh.end(), newContent.begin() + c.offset);
    // Builds a new card holding the old content with the user PIN verified, and drains the setup's
    // commands so that only the update's writes are counted.
    auto withOld = [&] {
        auto k = std::make_unique<CardKit>(CardSim::Personality::byName(c.card), DemoContent);
        k->addEF(kPrivate, kTarget, oldContent);
        k->verifyUser();
        k->take();
        return k;
    };
    auto update = [&](CardKit& k) {
        return CodeOf([&] { k.api().UpdateBinaryAtomically(target, c.offset, c.length, fresh.data()); });
    };
    // A run without interruption: how many writes, and which one switches.
    size_t writes = 0, switchAt = 0;
    {
        auto k = withOld();
        ASSERT_EQ(CKR_OK, update(*k));
        for (const auto& cmd : k->take()) {
            writes += IsWrite(cmd);
            if (!switchAt && IsWrite(cmd) && IsSwitch(cmd)) switchAt = writes;
        }
        EXPECT_EQ(k->read(target, c.size), newContent);
    }
    const bool journalled = switchAt != 0;
    // Only rewrites longer than 255 bytes on the short card, or 2048 on the extended one, go
    // through the journal: of the cases, extended 4500 and short 1000 do, extended 500 and short
    // 200 don't.
    EXPECT_EQ(journalled, c.length > (std::string(c.card) == "short" ? 255 : 2048));
    // An unjournalled rewrite is a single write.
    EXPECT_TRUE(journalled || writes == 1u);
    // The write after which the new content must survive a pull: the switch when journalled, else
    // the one write.
    const size_t decisive = journalled ? switchAt : 1;
    // k = 0 pulls the card before any write; k = writes lets every write through, so only that run
    // may return CKR_OK.
    for (size_t k = 0; k <= writes; ++k) {
        SCOPED_TRACE("pulled after write " + std::to_string(k) + " of " + std::to_string(writes));
        auto kit = withOld();
        // The simulated card stops after k writes, as if pulled.
        kit->card().stopAfterWrites(unsigned(k));
        EXPECT_EQ(update(*kit) == CKR_OK, k >= writes);
        // The card back in, a new card API; whatever the journal held is settled: a second look changes nothing.
        for (int look = 0; look < 2; ++look) {
            kit->connect();
            // E.g. unjournalled, k = 0 must read old and k = 1 new; journalled, any pull before
            // the switch must read old, even when journal pieces were written.
            EXPECT_EQ(kit->read(target, c.size), k >= decisive ? newContent : oldContent);
        }
        // Afterwards the journal is either absent or settled, its first byte 0x00.
        EXPECT_TRUE(!kit->file(kJournal) || kit->file(kJournal)->content.at(0) == 0x00);
    }
}

// Each personality gets one case under its journal limit and one above it.
const AtomicCase kAtomic[] = {{"extended", 600, 10, 500}, {"extended", 5000, 100, 4500}, {"short", 200, 0, 200},
                              {"short", 1200, 50, 1000}};
INSTANTIATE_TEST_SUITE_P(Cards, AtomicUpdate, ::testing::ValuesIn(kAtomic), [](const auto& i) {
    return std::string(i.param.card) + "_" + std::to_string(i.param.length);
});

// The same card API after its own rewrite failed past the switch: its next access to the DF completes it.
TEST(AtomicUpdateSameApi, AFailedRewriteIsCompletedOnTheNextAccess)
{
    CardKit k(CardSim::Personality::shortOnly(), DemoContent);
    k.addEF(kPrivate, kTarget, Pattern(900, 1));
    k.verifyUser();
    const Bytes fresh = Pattern(900, 50);
    const FidInCNSPathDFFID target(kPrivate, kTarget);
    k.api().UpdateBinaryAtomically(target, 0, 900, fresh.data());  // makes the journal
    const Bytes again = Pattern(900, 77);
    // The stop follows the journal's pieces and the switch, so the new content is committed while
    // the call still fails.
    k.card().stopAfterWrites(6);  // the 5 journal pieces and the switch
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().UpdateBinaryAtomically(target, 0, 900, again.data()); }));
    k.card().clearFaults();
    // Reinserts and reconnects through the same in-process card API, not a new one.
    ASSERT_NO_THROW(k.inProcess().insertCard(); k.inProcess().reconnect(2, 1));
    // The user PIN is verified again after the reconnect, before the target is read.
    EXPECT_EQ(CKR_OK, k.verify(CardKit::UserPin(), CardSim::DemoCard::UserPinValue));
    // The read must see the second rewrite's content, not the first.
    EXPECT_EQ(k.read(target, 900), again);
}

// A SELECT answered 9000 without control information.
TEST(Mends, UnrecognisedControlInformationIsADeviceError)
{
    CardKit k(DemoContent);
    const struct { const char* what; std::function<void()> call; } rows[] = {
        {"GetFileSize", [&] { k.api().GetFileSize(CardKit::RoleFile(6)); }},
        {"ReadBinary", [&] { unsigned char b[8]; unsigned short n = 8; k.api().ReadBinary(CardKit::RoleFile(6), 0, &n, b); }},
        {"GetFreeContigMemory", [&] { k.api().GetFreeContigMemory(); }},
        {"CanBeUnlocked", [&] { k.api().CanBeUnlocked(CardKit::UserPin()); }},
    };
    k.read(CardKit::RoleFile(6), 8);  // the DF's journal looked at once
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Faults left from the previous row are cleared first.
        k.card().clearFaults();
        // CanBeUnlocked selects its DF first, then the PIN.
        for (int i = std::string(r.what) == "CanBeUnlocked"; i >= 0; --i)
            k.card().injectFault(CardSim::Fault::statusWord(0x9000, 0xA4));
        EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf(r.call));
    }
}

TEST(Mends, AnAtomicRewritePastTheEndIsRefusedBeforeTheSwitch)
{
    CardKit k(CardSim::Personality::shortOnly(), DemoContent);
    // 400 fresh bytes for a 300-byte file: the rewrite runs past its end.
    const Bytes old = Pattern(300, 1), fresh = Pattern(400, 2);
    k.addEF(kPrivate, 0x0408, old);
    k.verifyUser();
    k.take();
    const FidInCNSPathDFFID file(kPrivate, 0x0408);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, CodeOf([&] { k.api().UpdateBinaryAtomically(file, 0, 400, fresh.data()); }));
    // The refusal comes before any UPDATE BINARY reaches the card.
    EXPECT_EQ(k.count(0xD6), 0u);
    // After a reconnect the file still holds every old byte.
    k.connect();
    EXPECT_EQ(k.read(file, 300), old);
}

TEST(Mends, AJournalWhoseFileIsGoneIsSettled)
{
    CardKit k(CardSim::Personality::shortOnly(), DemoContent);
    k.addEF(kPrivate, 0x0409, Pattern(600, 1));
    // A second file in the same DF, read after the target is gone to make the API access the DF
    // again.
    k.addEF(kPrivate, 0x040A, Pattern(10, 2));
    k.verifyUser();
    const Bytes fresh = Pattern(600, 3);
    // The journal's create, its three pieces and the switch, then the card is pulled.
    k.card().stopAfterWrites(5);
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] {
                  k.api().UpdateBinaryAtomically(FidInCNSPathDFFID(kPrivate, 0x0409), 0, 600, fresh.data());
              }));
    ASSERT_NE(k.file(kJournal), nullptr);
    // The switch was written: the journal holds a committed rewrite whose file is about to vanish.
    EXPECT_EQ(k.file(kJournal)->content.at(0), 0xA5);
    // Removes the target from the card's state directly, behind the card API.
    k.card().withState([&](CardSim::CardState& s) {
        auto& kids = s.find(kPrivate)->children;
        kids.erase(std::find_if(kids.begin(), kids.end(), [](const auto& c) { return c->fid == 0x0409; }));
    });
    k.connect();
    EXPECT_EQ(k.read(FidInCNSPathDFFID(kPrivate, 0x040A), 10), Pattern(10, 2));
    // The read through the DF settled the journal even though its file is gone.
    EXPECT_EQ(k.file(kJournal)->content.at(0), 0x00);
}

// want is the expected code, what the call's text for the trace, and call the action on the card
// API.
struct Refusal { CK_RV want; const char* what; std::function<void(CnsCardAPI&)> call; };

// A row named by the call it makes.
#define R(want, call) {want, #call, [&](CnsCardAPI& a) { a.call; }}

TEST(Refusals, NothingIsSentForArgumentsThatCannotBeRight)
{
    const FidInCNSPathDFFID ef(kPrivate, 0x0401);
    const BSOInCNSPathDFFID key(kPrivate, 0x21), pin = CardKit::UserPin();
    const CEFAccessCondition ac(CnsLayout::EFAccess(0));
    // Static storage, so the rows' lambdas use these without capturing them; 600 bytes is larger
    // than any length a row passes.
    static unsigned char b[600] = {};
    static unsigned short us = 10;
    static unsigned int ui = 10;
    static unsigned long ul = 10;
    const CK_RV Bad = CKR_ARGUMENTS_BAD, Len = CKR_DATA_LEN_RANGE, PinLen = CKR_PIN_LEN_RANGE;
    const CK_RV KeySize = CKR_KEY_SIZE_RANGE;
    // The Len rows at 0x7FF0 + 0x20 and 0x7FFF + 2 go past 0x8000 bytes, and CreateBinary is
    // refused at 0x8000 itself.
    const Refusal rows[] = {
        R(Bad, ReadBinary(ef, 0, nullptr, b)), R(Bad, ReadBinary(ef, 0, &us, nullptr)),
        R(Bad, UpdateBinary(ef, 0, 5, nullptr, false)), R(Len, UpdateBinary(ef, 0x7FF0, 0x20, b, false)),
        R(Bad, WriteBinary(ef, 0, 5, nullptr)), R(Bad, UpdateBinaryAtomically(ef, 0, 5, nullptr)),
        R(Len, UpdateBinaryAtomically(ef, 0x7FFF, 2, b)), R(Len, CreateBinary(ef, 0x8000, ac)),
        R(Bad, CreateBinary(key, 10, ac)), R(Bad, CreateBinary(MFFID(), 10, ac)),
        R(Bad, CreateCyclicRecord(ef, 60, 0, ac)), R(Bad, AppendRecord(ef, 20, nullptr, false)),
        R(Len, AppendRecord(ef, 300, b, false)), R(Bad, DeleteFile(MFFID())), R(Bad, VerifyPIN(pin, nullptr, 5)),
        R(PinLen, VerifyPIN(pin, b, 17)), R(CKR_FUNCTION_FAILED, VerifyPIN(ShortFID(0x10), b, 5)),
        R(PinLen, SecureVerifyPIN(pin, b, 17)), R(PinLen, ChangePIN(pin, b, 0, false, nullptr, 0, nullptr, 0)),
        R(PinLen, ChangePIN(pin, b, 17, false, nullptr, 0, nullptr, 0)),
        R(Bad, VerifyPINAndGetTicket(pin, b, 5, b, nullptr)),
        R(Bad, SecureVerifyPINAndGetTicket(pin, b, 5, nullptr, &ul)), R(Bad, GetUserPINRemainingAttempts(nullptr, 2)),
        R(Bad, GetUserPINRemainingAttempts(b, 0)), R(Bad, GetSOPINRemainingAttempts(nullptr, 1, false)),
        R(Bad, ExternalAuthenticate(nullptr, 8, nullptr)), R(Len, ExternalAuthenticate(b, 300, nullptr)),
        R(Bad, ExternalAuthenticateAndGetTicket(b, 8, b, nullptr, nullptr)),
        R(Bad, VerifyBioTicket(CardKit::RolePin(24), nullptr, 20)),
        R(Len, VerifyBioTicket(CardKit::RolePin(24), b, 300)), R(Bad, GetBiometricKeyPublicData(1, b, nullptr)),
        R(Bad, GetFinger(nullptr)), R(Bad, RemoveFingers(nullptr)), R(Bad, GetRandom(10, nullptr)),
        R(Bad, GetRSAModulus(key, b, nullptr)), R(Bad, GetRSAPubExp(key, nullptr, &ul)),
        R(Bad, GetRSAModulus(ef, b, &ul)), R(Bad, GetRSAModulusAndPubExp(key, b, &ul, b, nullptr)),
        R(Bad, GetSymmetricKeyLen(ef)), R(Bad, CreateDESKey(key, nullptr, 16, false)),
        R(KeySize, CreateDESKey(key, b, 9, false)), R(KeySize, CreateAESKey(key, b, 33, false)),
        R(Bad, CreatePublicRSAKey(key, nullptr, 128, b, 3, nullptr)),
        R(Len, CreatePublicRSAKey(key, b, 513, b, 3, nullptr)), R(Bad, CreatePublicRSAKey(key, b, 128, b, 0, nullptr)),
        R(Bad, CreatePrivateRSAKey2(key, b, 128, b, 3, nullptr, 128, nullptr, 0, nullptr, false, nullptr, 0)),
        R(Bad, CreatePrivateCRTRSAKey(key, b, 3, b, 128, b, 127, b, 190, nullptr, 0, nullptr, false)),
        R(Bad, CreatePrivateCRTRSAKey(key, b, 3, b, 128, b, 128, b, 100, nullptr, 0, nullptr, false)),
        R(KeySize, GenerateRSAKeyPair(key, key, 100, nullptr, 0, nullptr, 0, nullptr, nullptr)),
        R(KeySize, GenerateRSAKeyPair(key, key, 1024, nullptr, 0, nullptr, 0, nullptr, nullptr)),
        R(Bad, GenerateRSAKeyPair(key, key, 128, nullptr, 3, nullptr, 0, nullptr, nullptr)),
        R(Len, GenerateRSAKeyPair(key, key, 128, b, 17, nullptr, 0, nullptr, nullptr)),
        R(Bad, CreateHPKC(ef, 0, nullptr, 3, b, 3, b, 128, b, 3, ac, true)),
        R(Len, CreateHPKC(ef, 0, b, 3, b, 300, b, 128, b, 3, ac, true)),
        R(Bad, UpdateHPKCAtomically(ef, 0, b, 3, b, 3, nullptr, 128, b, 3, nullptr, true)),
        R(Bad, GetSerialNumber(b, nullptr)), R(Bad, GetSerialNumber(nullptr, &ui)),
    };
    CardKit k(DemoContent);
    for (const Refusal& r : rows) {
        SCOPED_TRACE(r.what);
        // Drains the log, so the check after the call sees only what this row sent.
        k.take();
        EXPECT_EQ(r.want, CodeOf([&] { r.call(k.api()); }));
        EXPECT_TRUE(k.take().empty());
        // A refused call must also leave no secure-messaging scope open.
        EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
    }
    EXPECT_EQ(nullptr, k.api().GetFIDOfKeyObject(nullptr));
    // Constructing the card API with a null argument is refused with CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([] { CnsCardAPI api(nullptr); }));
}
#undef R

// A file or key the card already holds is a device error of its own class too (a caller can clear the way).
TEST(StatusTable, MapsReturnCodesAndStatusWords)
{
    // The common table and the one for PIN verification, passed to Check as its over argument.
    const CardStatus::Rows common = CardStatus::Common(), verify = CardStatus::VerifyPin();
    // rc is the exchange's return code and sw the status word; exists defaults to false.
    const struct { const char* what; const CardStatus::Rows* over; int rc; uint16_t sw; CK_RV want; bool exists = false; }
    rows[] = {
        {"failed exchange hides a 9000", &common, 18, 0x9000, CKR_DEVICE_ERROR},
        {"failed verification exchange", &verify, 9, 0x9000, CKR_DEVICE_ERROR},
        {"memory full", &common, 0, 0x6502, CKR_DEVICE_MEMORY},
        {"no status word at all", &common, 0, 0x0000, CKR_DEVICE_ERROR},
        {"last try counter", &verify, 0, 0x63CF, CKR_PIN_INCORRECT},
        {"past the try counters", &verify, 0, 0x63D0, CKR_FUNCTION_FAILED},
        {"verification refused otherwise", &verify, 0, 0x6982, CKR_FUNCTION_FAILED},
        {"ExistingObjectIsADeviceErrorOfItsOwnClass", &common, 0, 0x6A89, CKR_DEVICE_ERROR, true},
        {"missing file not of that class", &common, 0, 0x6A82, CKR_DEVICE_ERROR},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        bool exists = false;
        const auto check = [&] { CardStatus::Check(r.rc, r.sw, r.over); };
        // Catches the object-exists exception only to set the flag, then rethrows it, so CodeOf
        // still sees the code it carries.
        EXPECT_EQ(r.want, CodeOf([&] { try { check(); } catch (const ckeCardObjectExists&) { exists = true, throw; } }));
        EXPECT_EQ(r.exists, exists);
    }
    EXPECT_EQ(CardStatus::Find(0x1234).sw, 0x0000);  // every table ends in a catch-all
}

}  // namespace
