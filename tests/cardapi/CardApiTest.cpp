// The card API against the card's state: files (atomic rewrites cut anywhere), PINs, secure-messaging sessions, keys.
#include "tests/support/CardKit.h"
#include "cardapi/StatusTable.h"
#include "cardsim/CardCrypto.h"
#include "token/storage/DsKeyFile.h"
#include <map>
#include <set>
using namespace TestSupport;
using CardSim::Bytes;
using CardSim::SecurityObject;
using SM = IBaseCardAPI::CSecureMessaging;  // a secure-messaging session's scope
namespace {
// Path of the token DF, used as the parent of the scratch file and of the token's own files.
const CnsLayout::Path kToken{CnsLayout::kTokenDF};
const CnsLayout::Path kPrivate{CnsLayout::kTokenDF, CnsLayout::kPrivateDF};
// The private DF's update journal; its first byte is compared below, 0xA5 once a rewrite is
// committed and 0x00 once it is settled.
const CnsLayout::Path kJournal{CnsLayout::kTokenDF, CnsLayout::kPrivateDF, CnsLayout::kUpdateJournalEF};
// File identifiers the tests create: kScratch in the token DF for plain reads and writes, kTarget
// in the private DF for atomic rewrites.
constexpr uint16_t kScratch = 0x1F01, kTarget = 0x0405;
// One read scenario: the personality name, the file's size, where the read starts and how many
// bytes the caller asks for.
struct ReadCase { const char* card; size_t size; unsigned short offset; unsigned short asked; };
class ReadBinaryPieces : public ::testing::TestWithParam<ReadCase> {};
// As many READ BINARY commands as the talker's limit asks, never past the end; *length says how much came back.
TEST_P(ReadBinaryPieces, ReadsUpToTheEndInPieces)
{
    // Each row builds its own kit, so no card state or log carries over between rows.
    const ReadCase& c = GetParam();
    CardKit k(CardSim::Personality::byName(c.card), DemoContent);
    const Bytes content = Pattern(c.size, 3);
    // The file is added before the log is cleared, so the counts below see only the commands of
    // this read.
    k.addEF(kToken, kScratch, content), k.take();
    // One byte more than asked, filled with 0xEE, so a write past the asked length shows up in the
    // last byte.
    Bytes buf(c.asked + 1, 0xEE);
    unsigned short len = c.asked;
    k.api().ReadBinary(FidInCNSPathDFFID(kToken, kScratch), c.offset, &len, buf.data());
    // The expected length is the asked count cut at the end of file, and zero when the offset is
    // at or past the end. For {"short", 5000, 4990, 100} that is min(100, 10) = 10; for
    // {"extended", 300, 400, 10} it is 0.
    const size_t want = c.offset >= c.size ? 0 : std::min<size_t>(c.asked, c.size - c.offset);
    ASSERT_EQ(len, want);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + len, content.begin() + c.offset) && buf[c.asked] == 0xEE);
    const size_t piece = k.api().ReadPiece();
    // One READ BINARY per piece, rounded up: for {"short", 5000, 100, 4900} that is (4900 + 255) /
    // 256 = 20 commands, and a zero-length result sends none.
    EXPECT_EQ(k.count(0xB0), (want + piece - 1) / piece);
    // The piece size the API uses depends only on the personality: 256 bytes on the short-APDU
    // card, 65533 on the extended one.
    EXPECT_EQ(piece, std::string(c.card) == "short" ? 256u : 65533u);
}
// Rows cover an empty file, exact fits, asks past the end, an offset past the end and, on the
// short card, sizes one byte either side of a 256-byte piece.
const ReadCase kReads[] = {{"extended", 0, 0, 100}, {"extended", 2048, 0, 2048}, {"extended", 5000, 0, 6000},
    {"extended", 5000, 4000, 2000}, {"extended", 300, 400, 10}, {"short", 1, 0, 10}, {"short", 256, 0, 256},
    {"short", 257, 0, 300}, {"short", 2048, 0, 2048}, {"short", 5000, 100, 4900}, {"short", 5000, 4990, 100}};
// Test names join card, size, offset and asked count, so each row gets a unique, readable name.
INSTANTIATE_TEST_SUITE_P(Cards, ReadBinaryPieces, ::testing::ValuesIn(kReads), [](const auto& i) {
    return std::string(i.param.card) + "_" + std::to_string(i.param.size) + "_from_" + std::to_string(i.param.offset) +
           "_" + std::to_string(i.param.asked);
});
// Rows "ReadsAndWritesInsideASession": the same through a session.
TEST(Files, WritesInPiecesAndReadsBack)
{
    // Four runs: each personality, once in plain and once inside a secure-messaging scope.
    for (const char* name : {"extended", "short"})
        for (bool session : {false, true}) {
            SCOPED_TRACE(std::string(name) + (session ? " ReadsAndWritesInsideASession" : ""));
            CardKit k(CardSim::Personality::byName(name), DemoContent);
            const Bytes content = Pattern(3000, 4), data = Pattern(2500, 9);
            k.addEF(kToken, kScratch, content);
            const FidInCNSPathDFFID file(kToken, kScratch);
            // The scope lives only when session is true and ends with the iteration, when the
            // unique_ptr is destroyed.
            std::unique_ptr<SM> sm(session ? new SM(k.api()) : nullptr);
            k.take();
            // 2500 bytes written at offset 100 into a 3000-byte file, so the write ends at 2600
            // and leaves both edges of the old content in place.
            ASSERT_EQ(CKR_OK, CodeOf([&] { k.api().UpdateBinary(file, 100, 2500, data.data(), false); }));
            // A reference into the simulated card's file, so later checks see the content as it
            // stands after each call.
            const Bytes& on = k.file({CnsLayout::kTokenDF, kScratch})->content;
            // Byte 99 must still hold the old pattern: the update starts exactly at offset 100.
            EXPECT_TRUE(std::equal(data.begin(), data.end(), on.begin() + 100) && on[99] == content[99]);
            const size_t piece = k.api().WritePiece();
            // The count of UPDATE BINARY pieces is checked only in plain; inside a session the
            // commands go wrapped.
            EXPECT_TRUE(session || k.count(0xD6) == (2500 + piece - 1) / piece);
            EXPECT_EQ(k.read(file, 3000), on);
            const FIDInDFPathFID scratch(kToken, kScratch);
            // The same file reached through a DF-plus-FID identifier; four bytes written at offset
            // 0 must land at the start of the content.
            ASSERT_EQ(CKR_OK, CodeOf([&] { k.api().WriteBinary(scratch, 0, 4, data.data()); }));
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4, on.begin()));
        }
}
TEST(Files, CreatesDeletesAndRefusesAProtectedDeletion)
{
    CardKit k(DemoContent);
    // An EF in the private DF; creating it there needs the user PIN, as the first refusal shows.
    const FidInCNSPathDFFID ef(kPrivate, 0x0401);
    const CEFAccessCondition ac(CnsLayout::EFAccess(0));
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().CreateBinary(ef, 64, ac); }));  // no PIN yet
    k.verifyUser(), k.api().CreateBinary(ef, 64, ac);
    const CnsLayout::Path path{CnsLayout::kTokenDF, CnsLayout::kPrivateDF, 0x0401};
    ASSERT_NE(k.file(path), nullptr);
    // The new file carries exactly the access condition passed to CreateBinary.
    EXPECT_TRUE(std::equal(k.file(path)->ac.begin(), k.file(path)->ac.end(), CnsLayout::EFAccess(0).begin()));
    EXPECT_EQ(k.api().GetFileSize(ef), 64u);
    // The comma expression deletes first, then looks the file up; the lookup must come back empty.
    EXPECT_EQ((k.api().DeleteFile(ef), k.file(path)), nullptr);
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().DeleteFile(ef); }));  // gone
    // The token information is deleted after the SO PIN only: refused as write-protected.
    EXPECT_EQ(CKR_TOKEN_WRITE_PROTECTED, CodeOf([&] { k.api().DeleteFile(CardKit::RoleFile(6)); }));
    // With the SO PIN verified the same deletion succeeds, and file 0x1001 of the token DF is
    // gone.
    k.verifySo(), k.api().DeleteFile(CardKit::RoleFile(6));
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
    // The flag is switched true, false, true on the card; IsDeactivated must follow each change,
    // so its answer is not kept from an earlier call.
    for (bool active : {true, false, true}) {
        k.card().withState([&](CardSim::CardState& s) { s.find(CnsLayout::ScopeDir(6))->active = active; });
        EXPECT_EQ(k.api().IsDeactivated(PathFID(CnsLayout::ScopeDir(6))), !active);
    }
    EXPECT_TRUE(k.api().PinExists(CardKit::RolePin(20)));
    EXPECT_FALSE(k.api().PinExists(BSOInCNSPathDFFID(CnsLayout::ScopeDir(6), 0x33)));
    // Clearing the log here lets the count below see only the capability, serial-number and
    // free-memory commands.
    k.take();
    EXPECT_TRUE(k.api().CardSupportsRsaCrt(false));
    unsigned char serial[32];
    unsigned int len = sizeof serial;
    // A false return is success here; the serial number is compared byte for byte just below.
    EXPECT_FALSE(k.api().GetSerialNumber(serial, &len));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), len), "QSIMDEMO");
    const unsigned long free1 = k.api().GetFreeMemory();
    EXPECT_EQ(free1, k.card().state().freeMemory());
    EXPECT_EQ(k.take().size(), 3u);  // capabilities, serial number, free memory: once each
    // A second round of the same queries must be answered without sending anything, as the empty
    // log then shows.
    k.api().CardSupportsRsaCrt(true), k.api().GetMaxRSAPublicKeySizeInBits(), k.api().GetSerialNumber(serial, &len);
    EXPECT_EQ(k.api().GetFreeMemory(), free1);
    EXPECT_TRUE(k.take().empty());
    // Creating a 1000-byte file lowers the card's free memory, so the next GetFreeMemory has to
    // ask the card again.
    k.verifyUser();  // a creation changes the free memory: it is read again
    k.api().CreateBinary(FidInCNSPathDFFID(kPrivate, 0x0402), 1000, CEFAccessCondition(CnsLayout::EFAccess(0)));
    EXPECT_LT(k.api().GetFreeMemory(), free1);
    EXPECT_EQ(k.api().GetFreeMemory(), k.card().state().freeMemory());
    EXPECT_GT(k.api().GetFreeContigMemory(), 0u);
}
// In a transaction the DF a file's select left current is not selected again for a PIN of it; anything else sent
// since, or a new transaction, and the select goes out again.
TEST(Files, TheCurrentDfIsSelectedAgainOnlyWhenItMayHaveMoved)
{
    CardKit k(DemoContent);
    unsigned char bytes[8];
    // Reads a file in the token DF (its select leaves that DF current), runs between, clears the
    // log, verifies the user PIN and returns how many commands the verification sent: 1 means the
    // VERIFY alone, 2 means a SELECT went out first.
    const auto commandsOfVerify = [&](bool open, const std::function<void()>& between) {
        unsigned short n = 5;
        k.api().CardTransaction(open), k.api().ReadBinary(FidInCNSPathDFFID(kToken, 0x1003), 3, &n, bytes), between();
        k.take();
        EXPECT_EQ(CKR_OK, k.verify(CardKit::UserPin(), CardSim::DemoCard::UserPinValue));
        return k.take().size();
    };
    // Same open transaction, nothing in between: the DF is still current, so the verification
    // sends only its VERIFY.
    EXPECT_EQ(1u, commandsOfVerify(true, [] {}));
    // Without a transaction the DF may have moved, so the select is sent again.
    EXPECT_EQ(2u, commandsOfVerify(false, [] {}));
    // Opening a new transaction, or any command sent in between (select, challenge, listing),
    // makes the API select again.
    EXPECT_EQ(2u, commandsOfVerify(true, [&] { k.api().CardTransaction(true); }));
    EXPECT_EQ(2u, commandsOfVerify(true, [&] { k.api().SelectMF(); }));
    EXPECT_EQ(2u, commandsOfVerify(true, [&] { k.api().GetRandom(8, bytes); }));
    EXPECT_EQ(2u, commandsOfVerify(true, [&] { k.api().GetChildEFs(CnsLayout::ScopeDir(2)); }));
}
// An empty DF is listed from its select's control information; one of a file or more needs the listing command.
TEST(Files, AnEmptyDirectoryIsListedFromItsSelect)
{
    CardKit k(DemoContent);
    // The DF starts with no files; one file is added per iteration, so the listings are for 0, 1
    // and 2 children.
    const CnsLayout::Path dir = CnsLayout::ScopeDir(2);
    const CEFAccessCondition free(CnsLayout::EFAccess(0));
    k.verifyUser();
    for (const std::vector<unsigned short>& files : {std::vector<unsigned short>{}, {0x0641}, {0x0641, 0x0642}}) {
        // Only the last identifier of each row is new; earlier ones were created in earlier
        // iterations.
        if (!files.empty()) k.api().CreateBinary(FidInCNSPathDFFID(dir, files.back()), 8, free);
        k.take();
        EXPECT_EQ(files, k.api().GetChildEFs(dir));
        // An empty DF costs one command, the select; a DF with files needs the select and the
        // listing command.
        EXPECT_EQ(files.empty() ? 1u : 2u, k.take().size());
    }
}
struct AtomicCase { const char* card; size_t size; uint16_t offset; uint16_t length; };
// True for a plain command whose instruction byte is UPDATE BINARY (D6), CREATE FILE (E0) or
// DELETE FILE (E4); these are the writes that stopAfterWrites counts.
bool IsWrite(const CardSim::LoggedCommand& c)
{
    // The size check guards the read of the instruction byte.
    return c.plain.size() > 1 && (c.plain[1] == 0xD6 || c.plain[1] == 0xE0 || c.plain[1] == 0xE4);
}
// The switch: the journal's header written with its committed state.
bool IsSwitch(const CardSim::LoggedCommand& c)
{
    // The plain command bytes, before any secure-messaging wrap.
    const Bytes& p = c.plain;
    // A seven-byte header write: with a short Lc the command is 12 bytes and byte 4 is 7; with an
    // extended Lc (00 00 07) it is 14 bytes and byte 6 is 7.
    const bool header = (p.size() == 12 && p[4] == 7) || (p.size() == 14 && p[6] == 7);
    // An UPDATE BINARY at offset 0 whose first data byte is 0xA5: size 12 puts the data at index 5
    // = 12 - 7, size 14 puts it at index 7 = 14 - 7.
    return header && p[1] == 0xD6 && p[2] == 0 && p[3] == 0 && p[p.size() - 7] == 0xA5;
}
class AtomicUpdate : public ::testing::TestWithParam<AtomicCase> {};
TEST_P(AtomicUpdate, EveryInterruptionLeavesOldOrNew)
{
    // The file holds a pattern of c.size bytes; c.length new bytes replace it from c.offset.
    const AtomicCase& c = GetParam();
    const FidInCNSPathDFFID target(kPrivate, kTarget);
    const Bytes oldContent = Pattern(c.size, 1), fresh = Pattern(c.length, 101);
    Bytes newContent = oldContent;
    std::copy(fresh.begin(), fresh.end(), newContent.begin() + c.offset);
    // Each run starts from a fresh card with the old content in place, the user PIN verified and
    // the log cleared, so write counts start at zero.
    auto withOld = [&] {
        auto k = std::make_unique<CardKit>(CardSim::Personality::byName(c.card), DemoContent);
        k->addEF(kPrivate, kTarget, oldContent), k->verifyUser(), k->take();
        return k;
    };
    // Returns the call's code without throwing, so a rewrite cut short can be checked like a
    // completed one.
    auto update = [&](CardKit& k) {
        return CodeOf([&] { k.api().UpdateBinaryAtomically(target, c.offset, c.length, fresh.data()); });
    };
    size_t writes = 0, switchAt = 0;  // a run without interruption: how many writes, and which one switches
    {
        auto k = withOld();
        ASSERT_EQ(CKR_OK, update(*k));
        for (const auto& cmd : k->take()) {
            writes += IsWrite(cmd);
            // Only the first switch counts; switchAt stays 0 when the rewrite used no journal.
            if (!switchAt && IsWrite(cmd) && IsSwitch(cmd)) switchAt = writes;
        }
        // A completed rewrite leaves exactly the expected new content.
        EXPECT_EQ(k->read(target, c.size), newContent);
    }
    const bool journalled = switchAt != 0;
    // A journal is used only above one write's limit: more than 255 bytes on the short card, more
    // than 2048 on the extended one. So {"extended", 600, 10, 500} and {"short", 200, 0, 200} go
    // straight to the file, and the other two rows journal.
    EXPECT_EQ(journalled, c.length > (std::string(c.card) == "short" ? 255 : 2048));
    // Without a journal the whole rewrite must be a single write.
    EXPECT_TRUE(journalled || writes == 1u);
    // The write after which the new content must survive: the switch when journalled, otherwise
    // the one direct write.
    const size_t decisive = journalled ? switchAt : 1;
    // k runs from 0 to writes, so the card is pulled before any write, after each one, and once
    // the whole sequence has gone through.
    for (size_t k = 0; k <= writes; ++k) {
        SCOPED_TRACE("pulled after write " + std::to_string(k) + " of " + std::to_string(writes));
        auto kit = withOld();
        // The card accepts k writes and then drops out, so the call fails unless k reaches the
        // full count.
        kit->card().stopAfterWrites(unsigned(k));
        // Only the uninterrupted run, where k equals writes, reports success.
        EXPECT_EQ(update(*kit) == CKR_OK, k >= writes);
        // The card back in, a new card API; whatever the journal held is settled: a second look changes nothing.
        for (int look = 0; look < 2; ++look)
            EXPECT_EQ((kit->connect(), kit->read(target, c.size)), k >= decisive ? newContent : oldContent);
        // Afterwards either no journal exists or its first byte is 0x00, meaning nothing is left
        // to settle.
        EXPECT_TRUE(!kit->file(kJournal) || kit->file(kJournal)->content.at(0) == 0x00);
    }
}
// Two rows per personality, one below and one above that personality's journal threshold.
const AtomicCase kAtomic[] = {{"extended", 600, 10, 500}, {"extended", 5000, 100, 4500}, {"short", 200, 0, 200},
                              {"short", 1200, 50, 1000}};
INSTANTIATE_TEST_SUITE_P(Cards, AtomicUpdate, ::testing::ValuesIn(kAtomic), [](const auto& i) {
    return std::string(i.param.card) + "_" + std::to_string(i.param.length); });
// The same card API after its own rewrite failed past the switch: its next access to the DF completes it.
TEST(AtomicUpdateSameApi, AFailedRewriteIsCompletedOnTheNextAccess)
{
    // The short card, so a 900-byte rewrite goes through the journal.
    CardKit k(CardSim::Personality::shortOnly(), DemoContent);
    k.addEF(kPrivate, kTarget, Pattern(900, 1)), k.verifyUser();
    const Bytes fresh = Pattern(900, 50), again = Pattern(900, 77);
    const FidInCNSPathDFFID target(kPrivate, kTarget);
    // The first rewrite succeeds and leaves the journal file in place for the second.
    k.api().UpdateBinaryAtomically(target, 0, 900, fresh.data());  // makes the journal
    // Six writes are allowed, so the card drops out right after the switch of the second rewrite;
    // its new content is committed in the journal but not yet copied.
    k.card().stopAfterWrites(6);  // the 5 journal pieces and the switch
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().UpdateBinaryAtomically(target, 0, 900, again.data()); }));
    // Injected faults are cleared before the card is put back, so the recovery below runs
    // normally.
    k.card().clearFaults();
    // The card is reinserted and the same API reconnects; no new API is made.
    ASSERT_NO_THROW(k.inProcess().insertCard(); k.inProcess().reconnect(2, 1));
    EXPECT_EQ(CKR_OK, k.verify(CardKit::UserPin(), CardSim::DemoCard::UserPinValue));
    // The reread returns the second rewrite's content: the access completed the journalled copy.
    EXPECT_EQ(k.read(target, 900), again);
}
// A SELECT answered 9000 without control information.
TEST(Mends, UnrecognisedControlInformationIsADeviceError)
{
    // Every row shares this kit; only the injected status word is renewed per row.
    CardKit k(DemoContent);
    const struct { const char* what; std::function<void()> call; } rows[] = {
        {"GetFileSize", [&] { k.api().GetFileSize(CardKit::RoleFile(6)); }},
        {"ReadBinary", [&] { unsigned char b[8]; unsigned short n = 8; k.api().ReadBinary(CardKit::RoleFile(6), 0, &n, b); }},
        {"GetFreeContigMemory", [&] { k.api().GetFreeContigMemory(); }},
        {"CanBeUnlocked", [&] { k.api().CanBeUnlocked(CardKit::UserPin()); }}};
    // Reading once first lets the DF's journal check happen now, so it does not take up the
    // injected answer meant for the call under test.
    k.read(CardKit::RoleFile(6), 8);  // the DF's journal looked at once
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Clears anything left over from the previous row.
        k.card().clearFaults();
        // CanBeUnlocked selects its DF first, then the PIN.
        for (int i = std::string(r.what) == "CanBeUnlocked"; i >= 0; --i)
            k.card().injectFault(CardSim::Fault::statusWord(0x9000, 0xA4));
        // Each call must turn the 9000 without control information into a device error.
        EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf(r.call));
    }
}
TEST(Mends, AnAtomicRewritePastTheEndIsRefusedBeforeTheSwitch)
{
    // On the short card a 400-byte rewrite would be journalled, so the refusal has to come before
    // any journal write.
    CardKit k(CardSim::Personality::shortOnly(), DemoContent);
    const Bytes old = Pattern(300, 1), fresh = Pattern(400, 2);
    k.addEF(kPrivate, 0x0408, old), k.verifyUser(), k.take();
    const FidInCNSPathDFFID file(kPrivate, 0x0408);
    // The file holds 300 bytes, so 400 bytes from offset 0 cannot fit.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, CodeOf([&] { k.api().UpdateBinaryAtomically(file, 0, 400, fresh.data()); }));
    // No UPDATE BINARY went out: the refusal came before the journal was touched.
    EXPECT_EQ(k.count(0xD6), 0u);
    // A new API after reconnecting still reads the old content; nothing was left to settle.
    EXPECT_EQ((k.connect(), k.read(file, 300)), old);
}
TEST(Mends, AJournalWhoseFileIsGoneIsSettled)
{
    CardKit k(CardSim::Personality::shortOnly(), DemoContent);
    // Two files in the private DF: 0x0409 for the rewrite, and 0x040A as the access that triggers
    // recovery.
    k.addEF(kPrivate, 0x0409, Pattern(600, 1)), k.addEF(kPrivate, 0x040A, Pattern(10, 2)), k.verifyUser();
    const FidInCNSPathDFFID gone(kPrivate, 0x0409);
    k.card().stopAfterWrites(5);  // the journal's create, its three pieces and the switch, then the card is pulled
    // The call fails once the card drops out, with the journal already committed.
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().UpdateBinaryAtomically(gone, 0, 600, Pattern(600, 3).data()); }));
    ASSERT_NE(k.file(kJournal), nullptr);
    // 0xA5 in the first byte: the journal holds a committed rewrite still to be copied.
    EXPECT_EQ(k.file(kJournal)->content.at(0), 0xA5);
    k.card().withState([&](CardSim::CardState& s) {
        // The rewrite's target is erased directly from the card's state, so recovery finds a
        // journal with no file.
        auto& kids = s.find(kPrivate)->children;
        kids.erase(std::find_if(kids.begin(), kids.end(), [](const auto& c) { return c->fid == 0x0409; }));
    });
    // Reconnecting and reading the other file must still work, with its own content unchanged.
    EXPECT_EQ((k.connect(), k.read(FidInCNSPathDFFID(kPrivate, 0x040A), 10)), Pattern(10, 2));
    // The journal is marked settled even though its file was missing.
    EXPECT_EQ(k.file(kJournal)->content.at(0), 0x00);
}
// One refusal row: the code expected, the call's text for the trace, and the call itself on a
// given API.
struct Refusal { CK_RV want; const char* what; std::function<void(CnsCardAPI&)> call; };
// Builds a row from a call expression; #call turns the expression into its name, and the lambda
// applies it to the API passed in.
#define R(want, call) {want, #call, [&](CnsCardAPI& a) { a.call; }}

TEST(Refusals, NothingIsSentForArgumentsThatCannotBeRight)
{
    const FidInCNSPathDFFID ef(kPrivate, 0x0401);
    // A key reference and the user PIN reference used by the PIN and key rows; ef is an EF, not a
    // key, so key calls on it are refused.
    const BSOInCNSPathDFFID key(kPrivate, 0x21), pin = CardKit::UserPin();
    const CEFAccessCondition ac(CnsLayout::EFAccess(0));
    // A 600-byte zeroed buffer covers the largest length any row passes, such as 513 and 300.
    static unsigned char b[600] = {};
    static unsigned short us = 10;
    static unsigned int ui = 10;
    static unsigned long ul = 10;
    // Short names for the four expected codes, so each row fits on one line.
    const CK_RV Bad = CKR_ARGUMENTS_BAD, Len = CKR_DATA_LEN_RANGE, PinLen = CKR_PIN_LEN_RANGE,
                KeySize = CKR_KEY_SIZE_RANGE;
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
    // One kit for every row: a refusal must leave nothing behind that could change the next row.
    CardKit k(DemoContent);
    for (const Refusal& r : rows) {
        SCOPED_TRACE(r.what);
        // The log is cleared before each row, so the check after the call sees only what that call
        // sent.
        k.take();
        EXPECT_EQ(r.want, CodeOf([&] { r.call(k.api()); }));
        // A refused call must send nothing and must leave no secure-messaging scope open.
        EXPECT_TRUE(k.take().empty() && k.api().SecureMessagingDepth() == 0);
    }
    EXPECT_EQ(nullptr, k.api().GetFIDOfKeyObject(nullptr));
    // Constructing a card API with a null talker is itself refused with CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([] { CnsCardAPI api(nullptr); }));
}
#undef R

// A file or key the card already holds is a device error of its own class too (a caller can clear the way).
TEST(StatusTable, MapsReturnCodesAndStatusWords)
{
    // Two status tables: the common one and the one for PIN verification.
    const CardStatus::Rows common = CardStatus::Common(), verify = CardStatus::VerifyPin();
    // exists defaults to false, so only the row that expects the "already exists" exception sets
    // it.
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
        {"missing file not of that class", &common, 0, 0x6A82, CKR_DEVICE_ERROR}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Set by the handler below only when the mapping throws ckeCardObjectExists.
        bool exists = false;
        const auto check = [&] { CardStatus::Check(r.rc, r.sw, r.over); };
        // The handler records the exception and rethrows it, so CodeOf still turns it into its
        // return code.
        EXPECT_EQ(r.want, CodeOf([&] { try { check(); } catch (const ckeCardObjectExists&) { exists = true, throw; } }));
        EXPECT_EQ(r.exists, exists);
    }
    // Looking up an unknown status word yields the table's last row, whose word is 0x0000.
    EXPECT_EQ(CardStatus::Find(0x1234).sw, 0x0000);  // every table ends in a catch-all
}
// Each kit starts from the demonstration card with the user PIN already verified, as the key tests
// need.
struct UserKit : CardKit {  // the demonstration card, the user PIN verified
    explicit UserKit(const CardSim::Personality& p = CardSim::Personality::extended()) : CardKit(p, DemoContent)
    { verifyUser(); }
};
// Builds a security object through the callback and moves it into the token DF, so the test can
// give the card an object it lacks.
void AddObject(CardKit& k, std::function<void(SecurityObject&)> make)
{
    auto o = std::make_unique<SecurityObject>();
    // The object is filled before it is moved into the state; o is empty after the move.
    make(*o), k.card().withState([&](auto& s) { s.find({CnsLayout::kTokenDF})->addObject(std::move(o)); });
}
TEST(Pins, VerificationWalksTheTryCounterToTheBlock)
{
    CardKit k(DemoContent);
    // "3": the card answers 63C0, then 6983; a right PIN restoring the tries: UserLogin.WrongPinsCountDownToLocked.
    const struct { const char* pin; CK_RV want; uint8_t triesAfter; CK_FLAGS flags; } steps[] = {
        {"1", CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW}, {"2", CKR_PIN_INCORRECT, 1, CKF_USER_PIN_FINAL_TRY},
        {"3", CKR_PIN_INCORRECT, 0, CKF_USER_PIN_LOCKED}, {"12345", CKR_PIN_LOCKED, 0, CKF_USER_PIN_LOCKED}};
    // One wrong PIN per step; the fourth uses a value that is not among the wrong ones and is
    // still refused, because the PIN is blocked.
    for (const auto& [pin, want, triesAfter, flags] : steps) {
        SCOPED_TRACE(pin);
        EXPECT_EQ(want, k.verify(CardKit::UserPin(), pin));
        // The card's own try counter after each step: 2, 1, 0, then still 0.
        EXPECT_EQ(k.card().state().pin(CnsLayout::kUserPin)->triesLeft, triesAfter);
        unsigned char tries[2] = {0xEE, 0xEE};
        k.api().GetUserPINRemainingAttempts(tries, 2);
        // Both bytes carry the tries left: 2 gives 0x0202 = 514 = 2 × 257.
        EXPECT_EQ(tries[0] * 256 + tries[1], triesAfter * 257);
        // The PKCS#11 flags follow the counter: count low at 2, final try at 1, locked at 0.
        EXPECT_EQ(k.api().GetPINRemainingAttempts(CKU_USER, false), flags);
    }
}
TEST(Pins, OtherVerdictsAndIdentifierKinds)
{
    CardKit k(DemoContent);
    const std::string pin = "12345";
    // A reference to an object not on the card gives CKR_PIN_INVALID.
    EXPECT_EQ(CKR_PIN_INVALID, k.verify(BSOInCNSPathDFFID(CnsLayout::Path{CnsLayout::kTokenDF}, 0x33), pin));
    // A bare BSO identifier without a CNS path gives CKR_FUNCTION_FAILED.
    EXPECT_EQ(CKR_FUNCTION_FAILED, k.verify(BSOFID(0x10), pin));
    unsigned char ticket[24] = {};
    // The comma expression fills ticket[0] with the SO PIN's tries left, then compares it with 3.
    EXPECT_EQ((k.api().GetSOPINRemainingAttempts(ticket, 1, false), ticket[0]), 3);
    // With all SO tries left no warning flag is set, so the result is 0.
    EXPECT_EQ(k.api().GetPINRemainingAttempts(CKU_SO, false), 0u);
    EXPECT_EQ((std::vector<bool>{k.api().CanBeUnlocked(CardKit::UserPin()), k.api().CanBeUnlocked(CardKit::SoPin()),
                                 k.api().IsSOPINChalResp()}), (std::vector<bool>{true, false, false}));
    // Ticket verification and ticket derivation are refused as not supported.
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, CodeOf([&] { k.api().VerifyTicket(CardKit::UserPin(), U(pin), 4); }));
    unsigned long tlen = sizeof ticket;
    unsigned int ulen = sizeof ticket;
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, CodeOf([&] {
                  k.api().ExternalAuthenticateAndDeriveTicket(CardKit::SoPin(), U(pin), 5, ticket, &tlen, 0);
              }));
    // Tickets of CNS cards: a plain verification, the ticket left empty; a verified PIN still reports its tries.
    k.api().VerifyPINAndGetTicket(CardKit::UserPin(), U(pin), pin.size(), ticket, &ulen);
    // The ticket length comes back as 0: no ticket bytes are returned.
    EXPECT_EQ(ulen, 0u);
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kUserPin));
    // The verified user PIN still reports its three tries.
    EXPECT_EQ((k.api().GetUserPINRemainingAttempts(ticket, 1), ticket[0]), 3);
}
// The user PIN's change: SetPin2Table; its invalidation after a login: UserLogin.WrongPinsCountDownToLocked.
TEST(Pins, ChangeAndInvalidate)
{
    UserKit k;
    k.verifySo();
    // Invalidating the SO login drops only the SO PIN's verified state; the user PIN stays
    // verified.
    EXPECT_EQ(CKR_OK, CodeOf([&] { k.api().InvalidatePIN(CKU_SO); }));
    EXPECT_TRUE(!k.card().state().isVerified(CnsLayout::kSoPin) && k.card().state().isVerified(CnsLayout::kUserPin));
    const std::string ds = CardSim::DemoCard::DsPinValue;
    // The signature PIN in plain: refused by the card, no try spent.
    EXPECT_EQ(CKR_FUNCTION_FAILED, k.verify(CardKit::RolePin(20), ds));
    // The refused plain verification left the signature PIN's counter at 3.
    EXPECT_EQ(k.card().state().pin(CnsLayout::kDsPin)->triesLeft, 3);
    // The same verification inside a session scope succeeds; the scope ends before the check
    // below.
    EXPECT_EQ(CKR_OK, [&] { SM session(k.api()); return k.verify(CardKit::RolePin(20), ds); }());
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kDsPin));
    // Invalidating by reference clears the signature PIN's verified state.
    EXPECT_EQ(CKR_OK, CodeOf([&] { k.api().InvalidatePINByFID2(1, CardKit::RolePin(20)); }));
    EXPECT_FALSE(k.card().state().isVerified(CnsLayout::kDsPin));
    // A bare short identifier is refused as a failed function.
    EXPECT_EQ(CKR_FUNCTION_FAILED, CodeOf([&] { k.api().InvalidatePINByFID2(1, ShortFID(0x40)); }));
}
TEST(Pins, ABlockedSignaturePinIsRecorded)
{
    CardKit k(DemoContent);
    const std::string wrong = "00000";
    unsigned char tries = 0;
    {
        // All these verifications run inside one session scope, which the signature PIN needs.
        SM session(k.api());
        for (uint8_t left : {2, 1, 0}) {
            EXPECT_EQ(CKR_PIN_INCORRECT, k.verify(CardKit::RolePin(20), wrong));
            // The remaining tries go 2, 1, 0 after each wrong PIN.
            EXPECT_EQ((k.api().GetDSPINRemainingAttempts(tries), tries), left);
        }
        // The counter at 0 does not yet count as blocked; the next refusal, reported as
        // CKR_PIN_LOCKED, does.
        EXPECT_FALSE(k.api().IsDSPinBlocked());
        EXPECT_EQ(CKR_PIN_LOCKED, k.verify(CardKit::RolePin(20), wrong));
        EXPECT_TRUE(k.api().IsDSPinBlocked());
    }
    // Outside the session, the unblocking code still has its 5 tries and the secured count reads
    // 0.
    EXPECT_EQ((k.api().GetDSPUKRemainingAttempts(tries), tries), 5);
    EXPECT_EQ((k.api().GetDSPINRemainingAttemptsSecured(tries), tries), 0);
    // The scope ended at the brace, so no session stays open.
    EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
}
TEST(Pins, ExternalAuthenticationAnswersTheCardsChallenge)
{
    CardKit k(DemoContent);
    const Bytes key = Pattern(16, 40);
    AddObject(k, [&](SecurityObject& o) {
        // A challenge key in the token DF, reference 0x30, with three tries.
        o.id = 0x0030, o.kind = SecurityObject::Kind::ChallengeKey, o.value = key, o.tryLimit = o.triesLeft = 3;
    });
    const BSOInCNSPathDFFID fid(CnsLayout::Path{CnsLayout::kTokenDF}, 0x30);
    for (bool right : {false, true}) {
        Bytes challenge(8), answer;
        k.api().GetRandom(8, challenge.data());
        // The expected answer is the card's challenge encrypted with the same key here, outside
        // the card.
        ASSERT_TRUE(CardSim::CardCrypto::desEncrypt(key, challenge, answer));
        // For the wrong case the lowest bit of the first byte is flipped; the right case sends the
        // answer unchanged.
        answer[0] ^= !right;
        unsigned char ticket[8];
        unsigned long n = sizeof ticket;
        EXPECT_EQ(right ? CKR_OK : CKR_DEVICE_ERROR, CodeOf([&] {
                      k.api().ExternalAuthenticateAndGetTicket(answer.data(), answer.size(), ticket, &n, &fid);
                  }));
        // The key counts as verified only after the right answer.
        EXPECT_EQ(k.card().state().isVerified(0x30), right);
    }
}
TEST(Pins, BiometricFingersTicketsAndCardType8)
{
    CardKit k(DemoContent);
    const Bytes ticket = Pattern(16, 5), pub4 = Pattern(40, 6);
    AddObject(k, [&](SecurityObject& o) {
        o.id = CnsLayout::kBiometric, o.kind = SecurityObject::Kind::Biometric, o.ticket = ticket;
        // Fingers are numbered from 1: public data for fingers 1, 4 and 10 shows up in slots 0, 3
        // and 9 of GetFinger's array.
        o.fingers[1].publicData = Pattern(30, 1), o.fingers[4].publicData = pub4;
        o.fingers[10].publicData = Pattern(10, 3);
    });
    bool fingers[10];
    // Turns the ten flags into a string so the whole set compares at once.
    const auto have = [&] { k.api().GetFinger(fingers); return std::string(fingers, fingers + 10); };
    EXPECT_EQ(have(), std::string({1, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
    unsigned char buf[64];
    unsigned int len = sizeof buf;
    EXPECT_EQ((k.api().GetBiometricKeyPublicData(4, buf, &len), Bytes(buf, buf + len)), pub4);
    // &(len = 10) resets the length to 10 and passes its address, too short for the 40 bytes of
    // finger 4.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, CodeOf([&] { k.api().GetBiometricKeyPublicData(4, buf, &(len = 10)); }));
    // Removes fingers 1 and 10, so only finger 4 stays.
    const bool remove[10] = {true, false, false, false, false, false, false, false, false, true};
    k.api().RemoveFingers(remove);
    EXPECT_EQ(have(), std::string({0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    k.api().VerifyBioTicket(CardKit::RolePin(24), ticket.data(), ticket.size());
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kBiometric));
    // Sixteen bytes that are not the stored ticket are refused as a device error.
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().VerifyBioTicket(CardKit::RolePin(24), buf, 16); }));
    // A second card API over the same talker, told the card is of type 8.
    CnsCardAPI type8(k.t(), CNSLib::CARD_TYPE_8);  // a card of type 8 reports one try for both
    k.take(), type8.GetUserPINRemainingAttempts(buf, 2);
    EXPECT_EQ(buf[0] * 256 + buf[1], 257);
    // The log stays empty: the type-8 answer is given without sending a command.
    EXPECT_TRUE(k.take().empty());
}
TEST(Pins, SecureMessagingKeysAreMadeOnTheCard)
{
    CardKit k(DemoContent);
    // The SO PIN is verified and the log cleared before key generation, so the loop sees only its
    // commands.
    k.verifySo(), k.take(), k.api().GenerateSMKey();
    for (const auto& c : k.take())  // the key values go wrapped
        EXPECT_TRUE(c.secureMessaging || c.plain[1] != 0xDA) << SpacedHex(c.raw);
    CardSim::CardFile* token = k.file({CnsLayout::kTokenDF});
    // The two keys are looked up by reference OR 0x1000, as the card stores them.
    const SecurityObject* enc = token->object(0x1000 | CnsLayout::kSmKeyEnc);
    const SecurityObject* mac = token->object(0x1000 | CnsLayout::kSmKeyMac);
    ASSERT_TRUE(enc && mac);
    // The encryption and MAC keys differ.
    EXPECT_NE(enc->value, mac->value);
    EXPECT_EQ(enc->kind, SecurityObject::Kind::SmKey);
}
// A session's trace in the card's log: session-key commands with and without a cryptogram, key reads, early wraps.
struct Tally { size_t cryptograms = 0, ends = 0, keyReads = 0, wrappedEarly = 0; };
// Scans a command log and counts session-key commands with more than 8 bytes as cryptograms and
// shorter ones as ends, instruction 2A with a P1 of 8A or 8B as key reads, and wrapped commands
// seen before the first cryptogram.
Tally Count(const std::vector<CardSim::LoggedCommand>& log)
{
    Tally t;
    for (const auto& c : log) {
        const Bytes& p = c.plain;
        if (p.size() >= 4 && p[1] == 0x2A && p[2] == 0xB8 && p[3] == 0x86) {
            (p.size() > 8 ? t.cryptograms : t.ends)++;
            EXPECT_FALSE(c.secureMessaging) << "the session-key command travels in plain";
        }
        // (p[2] & 0xFE) == 0x8A accepts both 8A and 8B.
        t.keyReads += p.size() >= 3 && p[1] == 0x2A && (p[2] & 0xFE) == 0x8A;
        // Any wrapped command before the first cryptogram would mean wrapping started before the
        // session keys existed.
        t.wrappedEarly += c.secureMessaging && t.cryptograms == 0;
    }
    return t;
}
// Draws n random bytes into a scratch buffer and returns only the call's code.
CK_RV Random(CnsCardAPI& api, unsigned long n = 16) { Bytes b(n); return CodeOf([&] { api.GetRandom(n, b.data()); }); }
// A user-PIN verification inside a session scope (pin null: refused before anything is sent); inside, it goes wrapped.
CK_RV InScope(CardKit& k, const char* pin)
{
    // v stays empty when pin is null, so no string is built from a null pointer.
    const std::string v = pin ? pin : "";
    return CodeOf([&] {
        SM s(k.api());
        EXPECT_GE(k.api().SecureMessagingDepth(), 1);
        // With a null pin a length of 4 is passed, which the API refuses before sending anything.
        k.api().VerifyPIN(CardKit::UserPin(), pin ? U(v) : nullptr, pin ? v.size() : 4);
        // Every VERIFY in the card's log must have gone wrapped.
        for (const auto& c : k.card().commandLog())
            EXPECT_TRUE(c.plain.size() < 2 || c.plain[1] != 0x20 || c.secureMessaging);
    });
}
TEST(Session, OpensClosesAndFailsAsDecided)
{
    // Each row runs in a fresh kit and states the cryptograms, ends and key reads its log must
    // show.
    struct Row { const char* name; std::function<void(CardKit&)> body; size_t cryptograms, ends, keyReads; };
    const Row rows[] = {
        {"start, command, end", [](CardKit& k) {
             // Starting opens the session: depth 1, and the card holds session keys and an IV
             // taken from its challenge.
             ASSERT_EQ(CKR_OK, CodeOf([&] { k.api().StartSecureMessaging(); }));
             EXPECT_EQ(k.api().SecureMessagingDepth(), 1);
             EXPECT_TRUE(k.card().state().sm.sessionKeys && k.card().state().sm.ivFromChallenge);
             EXPECT_EQ(CKR_OK, Random(k.api()));
             k.api().EndSecureMessaging();
             EXPECT_EQ(CKR_OK, Random(k.api()));  // CommandsOfASessionAreWrapped: plain again after it
             EXPECT_FALSE(k.card().commandLog().back().secureMessaging);
             // The talker's keys are wiped: what it wraps now carries the MAC of all-zero keys.
             Bytes challenge(8, 0x5A), verify = Hex("00 20 00 81"), reply(2);
             unsigned long n = 2;
             // The talker is driven directly here, under the card API: a challenge is set, secure
             // messaging started and a VERIFY header sent.
             k.talker().CNSSetSecureMessagingChallenge(challenge.data(), 8);
             k.talker().CNSStartSecureMessaging(0x02, false);
             k.talker().transmit(verify.data(), 4, reply.data(), &n, nullptr, nullptr);
             const Bytes mac = CardSim::SmCrypto::retailMac(Bytes(16, 0), {challenge, Hex("0C 20 00 81 00 00 00 00")});
             // Only the raw logged bytes are compared; the card's answer to this command is not
             // checked.
             EXPECT_EQ("0C 20 00 81 00 00 0A 8E 08 " + SpacedHex(mac), SpacedHex(k.card().commandLog().back().raw));
         }, 1, 1, 2},
        {"nested scopes share one cryptogram", [](CardKit& k) {
             SM outer(k.api());
             {
                 SM inner(k.api());
                 EXPECT_EQ(k.api().SecureMessagingDepth(), 2);
                 EXPECT_EQ(CKR_OK, Random(k.api()));
             }
             EXPECT_EQ(k.api().SecureMessagingDepth(), 1);
             EXPECT_EQ(CKR_OK, Random(k.api()));  // still wrapped: the session goes on
         }, 1, 1, 2},
        {"the transport key is read once per card, the session keys drawn anew", [](CardKit& k) {
             // A set of both session keys from each of three sessions; duplicates would shrink it.
             std::set<Bytes> keys;
             for (int i = 0; i < 3; ++i) {
                 SM s(k.api());
                 EXPECT_EQ(CKR_OK, Random(k.api()));
                 keys.insert({k.card().state().sm.keys[0], k.card().state().sm.keys[1]});
             }
             // Three sessions with two keys each give 6 distinct values, so no key repeats.
             EXPECT_EQ(6u, keys.size());
         }, 3, 3, 2},
        {"a refused cryptogram", [](CardKit& k) {
             // A first session reads the transport key, so the refused start below does not need
             // to read it again.
             ASSERT_EQ(CKR_OK, CodeOf([&] { SM warm(k.api()); }));  // the key is read
             // Clearing the log here means the tally counts from the refused start onward: its
             // cryptogram, then the second session's cryptogram, end and two key reads.
             k.take(), k.card().injectFault(CardSim::Fault::statusWord(0x6A80, 0x2A));
             EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().StartSecureMessaging(); }));
             // A refused start leaves no scope open.
             EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
             EXPECT_EQ(CKR_OK, Random(k.api()));  // plain again
             for (const auto& c : k.card().commandLog()) EXPECT_FALSE(c.secureMessaging);
             SM again(k.api());  // the next session reads the key again and opens
             EXPECT_TRUE(k.card().state().sm.sessionKeys);
             EXPECT_EQ(CKR_OK, Random(k.api()));
         }, 2, 1, 2},
        {"a lost answer to the cryptogram: the card is told the session is over", [](CardKit& k) {
             ASSERT_EQ(CKR_OK, CodeOf([&] { SM warm(k.api()); }));
             // The reply to the session-key command is lost; the tally then shows that cryptogram
             // and one end sent afterwards.
             k.take(), k.card().injectFault(CardSim::Fault::lostReply(0x2A));
             EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().StartSecureMessaging(); }));
         }, 1, 1, 0},
        {"a card without the transport key", [](CardKit& k) {
             // The transport key is removed from the MF, first from the state's records and then
             // from the object list.
             k.card().withState([](CardSim::CardState& s) {
                 auto& objects = s.mf->objects;
                 auto transport = [](const auto& o) { return o->ref() == CnsLayout::kKeyTransportKey; };
                 for (const auto& o : objects) if (transport(o)) s.forget(o.get());
                 objects.erase(std::remove_if(objects.begin(), objects.end(), transport), objects.end());
             });
             // Without the key the start fails before any cryptogram or key read is sent.
             EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().StartSecureMessaging(); }));
             EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
         }, 0, 0, 0},
        {"a bad MAC in a reply", [](CardKit& k) {
             SM s(k.api());
             Bytes b(8);
             unsigned short len = 8;
             auto read = [&] { k.api().ReadBinary(CardKit::RoleFile(16), 0, &len, b.data()); };
             // One reply to a READ BINARY gets a bad MAC; the next read checks out.
             k.card().injectFault(CardSim::Fault::badReplyMac(0xB0));
             EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf(read));
             EXPECT_EQ(CKR_OK, CodeOf(read));  // the next exchange checks out
         }, 1, 1, 2},
        {"a reset in a session, then a new session", [](CardKit& k) {
             {
                 SM s(k.api());
                 // The reset makes the card drop its session keys while the API's scope is still
                 // open.
                 k.card().reset();
                 // The card forgot the keys: it refuses what still comes wrapped.
                 EXPECT_EQ(CKR_DEVICE_ERROR, Random(k.api()));
             }
             // Leaving the scope after the reset still brings the depth back to 0.
             EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
             // A new scope opens a second session, which accounts for the second cryptogram and
             // end.
             SM fresh(k.api());
             EXPECT_TRUE(k.card().state().sm.sessionKeys);
             EXPECT_EQ(CKR_OK, Random(k.api()));
         }, 2, 2, 2},
        // Rows "BalancedOnEveryWayOut": a scope ends its session however it is left.
        {"BalancedOnEveryWayOut: card refusal inside",
         [](CardKit& k) { EXPECT_EQ(CKR_PIN_INCORRECT, InScope(k, "00000")); }, 1, 1, 2},
        {"BalancedOnEveryWayOut: argument refusal inside",
         [](CardKit& k) { EXPECT_EQ(CKR_ARGUMENTS_BAD, InScope(k, nullptr)); }, 1, 1, 2},
        {"BalancedOnEveryWayOut: nested, thrown inside", [](CardKit& k) {
             EXPECT_EQ(CKR_PIN_INCORRECT, CodeOf([&] {
                           SM outer(k.api());
                           // The inner scope's own wrong-PIN result is ignored; the outer scope
                           // then ends by a thrown exception.
                           InScope(k, "00000");
                           throw ckePinIncorrect();
                       }));
         }, 1, 1, 2},
        {"BalancedOnEveryWayOut: a session inside an operation", [](CardKit& k) {
             unsigned char t[24];
             unsigned long n = sizeof t;
             EXPECT_EQ(CKR_PIN_INCORRECT, CodeOf([&] {
                           SM s(k.api());
                           // The operation fails with a wrong PIN inside the caller's scope; the
                           // scope must still close cleanly.
                           k.api().SecureVerifyPINAndGetTicket(CardKit::UserPin(), U("00000"), 5, t, &n);
                       }));
         }, 1, 1, 2},
        {"BalancedOnEveryWayOut: the card pulled inside", [](CardKit& k) {
             // The connection drops on the VERIFY, so no end reaches the card: the tally expects 0
             // ends.
             k.card().injectFault(CardSim::Fault::dropConnection(0x20));
             EXPECT_EQ(CKR_DEVICE_ERROR, InScope(k, CardSim::DemoCard::UserPinValue));
         }, 1, 0, 2},
        // The card API goes with its talker.
        {"BalancedOnEveryWayOut: left open, ended with the card API",
         [](CardKit& k) { k.api().StartSecureMessaging(), k.connect(); }, 1, 1, 2},
        {"BalancedOnEveryWayOut: an end without a start", [](CardKit& k) { k.api().EndSecureMessaging(); }, 0, 0, 0}};
    // After each row no session may stay open, on the API or on the card.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CardKit k(DemoContent);
        // The log is cleared before the body, so the tally covers only that row.
        k.take(), r.body(k);
        EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
        EXPECT_FALSE(k.card().state().sm.sessionKeys);
        const Tally t = Count(k.take());
        // wrappedEarly must be 0 in every row.
        EXPECT_EQ(std::vector<size_t>({t.cryptograms, t.ends, t.keyReads, t.wrappedEarly}),
                  std::vector<size_t>({r.cryptograms, r.ends, r.keyReads, 0}));
    }
}
// The public DF under the token DF, used for a public key the card does not keep.
const CnsLayout::Path kPublic{CnsLayout::kTokenDF, CnsLayout::kPublicDF};
// Path of the companion file 0x8603 in the private DF, as the HPKC tests create it.
const CnsLayout::Path kCompanion{CnsLayout::kTokenDF, CnsLayout::kPrivateDF, 0x8603};
// Gives one RSA key per size, made once and cached in a static map, so the tests reuse the same
// key.
CardSim::CardCrypto::RsaKey TestKey(unsigned bits = 1024)
{
    static std::map<unsigned, CardSim::CardCrypto::RsaKey> keys;
    CardSim::CardCrypto::RsaKey& k = keys[bits];
    // bits / 16 bytes per CRT part: 64 for 1024 bits, 128 for 2048 bits.
    const size_t half = bits / 16;  // every CRT part at its full length, so that they join without padding
    // New keys are drawn until every CRT part has exactly that length.
    while (std::set<size_t>{k.p.size(), k.q.size(), k.dp.size(), k.dq.size(), k.qinv.size()} != std::set<size_t>{half})
        EXPECT_TRUE(CardSim::CardCrypto::generateRsaKey(bits, {}, k));
    // d modulo (p-1)(q-1), as the card derives it from the parts (OpenSSL's larger keys have it modulo the lcm).
    k.d.clear();
    // The private exponent is rebuilt from the parts after being cleared.
    EXPECT_TRUE(CardSim::CardCrypto::completeRsaKey(k));
    return k;
}
TEST(Keys, KeyReferenceOfEveryFileClassAndBitPair)
{
    // public keys: n | 40; secret keys: n | 50; private keys by bits 20 and 40 (neither, 40, 20, both); others none.
    const std::pair<unsigned short, unsigned char> rows[] = {{0x0100, 0x41}, {0x0105, 0x46}, {0x011F, 0x60},
        {0x0160, 0x41}, {0x8100, 0x41}, {0x0300, 0x51}, {0x030A, 0x5B}, {0x031F, 0x70}, {0x0200, 0x21}, {0x0203, 0x24},
        {0x0240, 0x01}, {0x0243, 0x04}, {0x0220, 0x31}, {0x0223, 0x34}, {0x0260, 0x11}, {0x0263, 0x14}, {0x821F, 0x20},
        {0x825F, 0x20}, {0x0000, 0x00}, {0x0400, 0x00}, {0x0500, 0x00}, {0x0600, 0x00}, {0x7F00, 0x00}, {0x8600, 0x00}};
    // The table's own numbers show the mapping: 0x0105 gives 0x41 + 5 = 0x46, 0x030A gives 0x51 +
    // 0x0A = 0x5B, 0x0223 gives 0x31 + 3 = 0x34; 0x8100 maps like 0x0100, and file classes 00, 04
    // to 07, 7F and 86 map to 0.
    for (const auto& r : rows) EXPECT_EQ(r.second, CnsCardAPI::WEF2IEF(r.first)) << std::hex << r.first;
}
TEST(Keys, RandomBytesComeIn128BytePieces)
{
    CardKit k(DemoContent);
    // Rows chosen around the 128-byte piece: 0 bytes send nothing, 1 to 128 bytes send one
    // challenge, 129 send two, 300 send three.
    const struct { unsigned long length; size_t challenges; } rows[] = {{0, 0}, {1, 1}, {128, 1}, {129, 2}, {300, 3}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.length);
        k.take();
        Bytes buf(r.length + 1, 0);
        // The byte after the asked length is set to 0x5A, and a zero-length call passes a null
        // buffer.
        buf[r.length] = 0x5A, k.api().GetRandom(r.length, r.length ? buf.data() : nullptr);
        EXPECT_EQ(k.count(0x84), r.challenges);
        EXPECT_EQ(k.take().size(), r.challenges);  // nothing else goes out
        // The marker after the asked length must be untouched.
        EXPECT_EQ(buf[r.length], 0x5A);
        // From 128 bytes on, the result must not be all zero.
        EXPECT_TRUE(r.length < 128 || std::count(buf.begin(), buf.end() - 1, 0) != long(r.length));
    }
}
// Inside a session each piece goes protected, even after a PIN verification left the talker's chain behind.
TEST(Keys, RandomBytesInsideASession)
{
    CardKit k(DemoContent);
    SM session(k.api());
    // The user PIN's verification happens inside the session before the random bytes are drawn.
    k.verifyUser(), k.take();
    ASSERT_EQ(CKR_OK, Random(k.api(), 300));
    const auto log = k.take();
    auto wrapped = [](const CardSim::LoggedCommand& c) { return c.secureMessaging && c.plain[1] == 0x84; };
    // 300 bytes need three pieces, and each goes wrapped.
    EXPECT_EQ(3, std::count_if(log.begin(), log.end(), wrapped));
}
TEST(Keys, PublicAndPlainPrivateKeysAreCreatedAndReadBack)
{
    UserKit k;
    const auto key = TestKey();
    // Key references derived from file identifiers: 0x0100 gives 0x41 and 0x0200 gives 0x21, as in
    // the mapping table.
    const BSOInCNSPathDFFID pub(kPrivate, CnsCardAPI::WEF2IEF(0x0100)), priv(kPrivate, CnsCardAPI::WEF2IEF(0x0200));
    const CIEFAccessCondition pubAc(CnsLayout::KeyAccess(0)), privAc(CnsLayout::KeyAccess(1));
    ASSERT_EQ(CKR_OK, CodeOf([&] {
                  k.api().CreatePublicRSAKey(pub, key.n.data(), key.n.size(), key.e.data(), key.e.size(), &pubAc);
                  k.api().CreatePrivateRSAKey2(priv, key.n.data(), key.n.size(), key.e.data(), key.e.size(),
                                              key.d.data(), key.d.size(), nullptr, 0, &privAc, false, nullptr, 0);
              }));
    CardSim::CardFile* dir = k.file(kPrivate);
    // References 0x20xx hold the modulus and 0x21xx the exponent: public key 0x41 keeps n and e,
    // private key 0x21 keeps n and d.
    EXPECT_EQ(std::vector<Bytes>({dir->object(0x2041)->value, dir->object(0x2141)->value, dir->object(0x2021)->value,
                                  dir->object(0x2121)->value}), std::vector<Bytes>({key.n, key.e, key.n, key.d}));
    EXPECT_TRUE(dir->object(0x2021)->privateKey);
    // The first 9 bytes of the access condition must be stored with the private key.
    EXPECT_TRUE(std::equal(privAc.GetAC(), privAc.GetAC() + 9, dir->object(0x2021)->ac.begin()));
    Bytes mod(600), exp(16);
    unsigned long modLen = mod.size(), expLen = exp.size();
    ASSERT_EQ(CKR_OK, CodeOf([&] { k.api().GetRSAModulusAndPubExp(pub, mod.data(), &modLen, exp.data(), &expLen); }));
    EXPECT_EQ(Bytes(mod.begin(), mod.begin() + modLen), key.n);
    EXPECT_EQ(Bytes(exp.begin(), exp.begin() + expLen), key.e);
    // &(expLen = 16) resets the length before the call; the private key's public exponent must
    // still be found.
    ASSERT_EQ(CKR_OK, CodeOf([&] { k.api().GetRSAPubExp(priv, exp.data(), &(expLen = 16)); }));  // found from its key
    EXPECT_EQ(Bytes(exp.begin(), exp.begin() + expLen), key.e);
    // A 10-byte buffer is too small for the modulus.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, CodeOf([&] { k.api().GetRSAModulus(priv, mod.data(), &(modLen = 10)); }));
}
// A 2048-bit key's parts reach a short-APDU card chained; its signature and protected modulus come back whole.
TEST(Keys, CrtKeyIsCreatedFromItsParts)
{
    // The 1024-bit key on the extended card, the 2048-bit key on the short-APDU card.
    for (const auto& [bits, card] : {std::pair(1024u, CardSim::Personality::extended()),
                                     std::pair(2048u, CardSim::Personality::shortOnly())}) {
        SCOPED_TRACE(bits);
        UserKit k(card);
        const auto key = TestKey(bits);
        // pq is p followed by q; crt is dp, dq and qinv in that order, each of full length.
        Bytes pq = key.p, crt = key.dp;
        pq.insert(pq.end(), key.q.begin(), key.q.end());
        crt.insert(crt.end(), key.dq.begin(), key.dq.end()), crt.insert(crt.end(), key.qinv.begin(), key.qinv.end());
        const BSOInCNSPathDFFID priv(kPrivate, 0x24);
        auto create = [&] {
            k.api().CreatePrivateCRTRSAKey(priv, key.e.data(), key.e.size(), key.n.data(), key.n.size(), pq.data(),
                                          pq.size(), crt.data(), crt.size(), nullptr, 0, nullptr, false);
        };
        // The parts of a private key reach the card only wrapped: in plain the card refuses them and holds nothing.
        EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf(create));
        // The refused plain attempt left no object on the card.
        EXPECT_EQ(k.file(kPrivate)->object(0x2024), nullptr);
        EXPECT_EQ(CKR_OK, CodeOf([&] { SM session(k.api()); create(); }));
        const SecurityObject* mod = k.file(kPrivate)->object(0x2024);
        ASSERT_NE(mod, nullptr);
        const Bytes& d = k.file(kPrivate)->object(0x2124)->value;
        // The card holds each part as given, and d as this side derives it.
        EXPECT_EQ(std::vector<Bytes>({mod->value, mod->rsaP, mod->rsaQ, mod->rsaQInv, d}),
                  std::vector<Bytes>({key.n, key.p, key.q, key.qinv, key.d}));
        // A digest-info prefix followed by 32 bytes of 0x5A, signed here with the same key.
        Bytes info = CardSim::CardCrypto::digestInfoPrefix(4), signature, n(512);
        info.resize(info.size() + 32, 0x5A);
        ASSERT_TRUE(CardSim::CardCrypto::rsaSign(key, info, signature));
        // The key is set for signing and the signature is computed by raw commands, outside the
        // card API.
        ASSERT_EQ(k.sw(Factory().getCNSCardSetSEKeyApdu(0x24, 0xB684)), 0x9000);
        EXPECT_EQ(k.send(Factory().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size()))).data, signature);
        // The modulus is read back inside a session scope.
        SM session(k.api());
        unsigned long length = n.size();
        EXPECT_EQ(CKR_OK, CodeOf([&] { k.api().GetRSAModulus(priv, n.data(), &length); }));
        EXPECT_EQ(Bytes(n.begin(), n.begin() + length), key.n);
    }
}
// The modulus read back through the token: Sizes/WriteKeyPair.IsGeneratedOnTheCard.
TEST(Keys, KeyPairsAreGeneratedOnTheCard)
{
    UserKit k;
    const BSOInCNSPathDFFID pub(kPrivate, 0x41), priv(kPrivate, 0x21), priv2(kPrivate, 0x22), pub2(kPublic, 0x42);
    // Generates a 128-byte key pair with default parameters and returns the call's code.
    auto generate = [&](const IFID& p, const IFID& q) {
        return CodeOf([&] { k.api().GenerateRSAKeyPair(p, q, 128, nullptr, 0, nullptr, 0, nullptr, nullptr); });
    };
    ASSERT_EQ(CKR_OK, generate(pub, priv));
    CardSim::CardFile* dir = k.file(kPrivate);
    // The public and private halves share one modulus.
    EXPECT_EQ(dir->object(0x2041)->value, dir->object(0x2021)->value);
    // The public exponent is 65537.
    EXPECT_EQ(dir->object(0x2141)->value, (Bytes{0x01, 0x00, 0x01}));
    ASSERT_EQ(CKR_OK, generate(pub2, priv2));  // a public key in another DF: the card keeps no public half
    // The private half is made; the public half is kept neither in the public DF nor in the
    // private DF.
    EXPECT_NE(dir->object(0x2022), nullptr);
    EXPECT_TRUE(!k.file(kPublic)->object(0x2042) && !dir->object(0x2042));
    // A bare BSO identifier for the public half is refused as a failed function.
    EXPECT_EQ(CKR_FUNCTION_FAILED, generate(BSOFID(0x41), priv));
    EXPECT_EQ(CKR_DEVICE_ERROR, generate(pub, priv));  // the key exists already: the card refuses, nothing is half made
}
TEST(Keys, SecretKeys)
{
    UserKit k;
    // A 16-byte DES key and a 24-byte AES key.
    const Bytes des = Pattern(16, 1), aes = Pattern(24, 2);
    // References derived from 0x0301 and 0x0302, stored as objects 0x2052 and 0x2053.
    const BSOInCNSPathDFFID d(kPrivate, CnsCardAPI::WEF2IEF(0x0301)), a(kPrivate, CnsCardAPI::WEF2IEF(0x0302));
    // A secret key's value reaches the card only wrapped.
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().CreateAESKey(a, aes.data(), aes.size(), false); }));
    // The refused plain attempt left no key behind.
    EXPECT_EQ(k.file(kPrivate)->object(0x2053), nullptr);
    {
        SM session(k.api());
        EXPECT_EQ(CKR_OK, CodeOf([&] { k.api().CreateDESKey(d, des.data(), des.size(), false); }));
        EXPECT_EQ(CKR_OK, CodeOf([&] { k.api().CreateAESKey(a, aes.data(), aes.size(), false); }));
    }
    EXPECT_EQ(k.file(kPrivate)->object(0x2052)->value, des);
    EXPECT_EQ(k.file(kPrivate)->object(0x2053)->value, aes);
    // Both lengths in one number: 16 × 100 + 24 = 1624.
    EXPECT_EQ(k.api().GetSymmetricKeyLen(d) * 100 + k.api().GetSymmetricKeyLen(a), 1624u);
}
// The companion file as the token's loader reads it (from offset 0, as much as the file holds), parsed.
storage::DsKeyFileContents ReadCompanion(CardKit& k, const IFID& file)
{
    // Asks for up to 0xFFFF bytes, so the read ends at the file's end.
    const Bytes data = k.read(file, 0xFFFF);
    // The whole file was read: its length equals the file size.
    EXPECT_EQ(data.size(), k.api().GetFileSize(file));
    return storage::ParseDsKeyFile(data.data(), data.size());
}
// Written and rewritten in place as the token loads it; whatever came first, a rewrite takes a 40/64-byte id/label.
TEST(Keys, PublicKeyCompanionFileLoadsAfterCreateAndUpdate)
{
    const auto key = TestKey();
    // 256 bytes of pattern with the top bit set below, so the modulus is a full 2048 bits.
    Bytes n2048 = Pattern(256, 3);
    n2048[0] |= 0x80;
    const std::string id40(40, 'I'), label64(64, 'L');
    // Each row creates with id and label and rewrites with id2 and label2; the modulus and
    // exponent stay the same.
    const struct { const char* what; std::string id, label, id2, label2; Bytes modulus, exponent; } rows[] = {
        {"1024-bit", "key-03", "signing key", "key-03", "a longer signing key label", key.n, key.e},
        {"2048-bit", "k", "", "k", "relabelled", n2048, Bytes{0x01, 0x00, 0x01}},
        {"empty id and label", "", "", "", "", key.n, key.e},
        {"empty, then the largest", "", "", id40, label64, key.n, key.e},
        {"one byte each, then the largest", "k", "l", id40, label64, key.n, key.e},
        {"largest already", std::string(40, 'i'), std::string(64, 'l'), id40, label64, key.n, key.e}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        UserKit k;
        const FidInCNSPathDFFID file(kPrivate, 0x8603);
        k.api().CreateHPKC(file, 0x01020304, U(r.id), r.id.size(), U(r.label), r.label.size(),
                          r.modulus.data(), r.modulus.size(), r.exponent.data(), r.exponent.size(),
                          CEFAccessCondition(CnsLayout::EFAccess(3)), true);
        // The content of file 0x8603 on the card, read live after each call.
        const Bytes& on = k.file(kCompanion)->content;
        // The file must start with these four bytes.
        EXPECT_EQ(Bytes(on.begin(), on.begin() + 4), (Bytes{0x00, 0x86, 0x86, 0x03}));
        // Reads and parses the file as the token loader does, and checks the four fields and the
        // counter.
        auto loads = [&](const std::string& id, const std::string& label, uint32_t counter) {
            const storage::DsKeyFileContents c = ReadCompanion(k, file);
            EXPECT_EQ((std::vector<Bytes>{c.id, c.label, c.modulus, c.publicExponent}),
                      (std::vector<Bytes>{Bytes(id.begin(), id.end()), Bytes(label.begin(), label.end()), r.modulus,
                                          r.exponent}));
            EXPECT_TRUE(c.counterInFile && c.cacheCounter == counter) << counter;
        };
        // The counter 0x01020304 passed to CreateHPKC must be stored in the file.
        loads(r.id, r.label, 0x01020304u);
        // The size after creation, compared after the rewrite.
        const size_t size = on.size();
        EXPECT_EQ(CKR_OK, CodeOf([&] {
                      k.api().UpdateHPKCAtomically(file, 7, U(r.id2), r.id2.size(), U(r.label2), r.label2.size(),
                          r.modulus.data(), r.modulus.size(), r.exponent.data(), r.exponent.size(), nullptr, true);
                  }));
        // The rewrite keeps the file's length, even when the id or label grows to 40 or 64 bytes.
        EXPECT_EQ(on.size(), size);  // the file keeps its size and slack
        // After the rewrite the file holds the new id, the new label and counter 7.
        loads(r.id2, r.label2, 7u);
    }
}
TEST(Keys, PublicKeyCompanionRewriteTooLongIsRefused)
{
    UserKit k;
    const auto key = TestKey();
    const FidInCNSPathDFFID file(kPrivate, 0x8603);
    // A 200-byte label, too long for the slack of the file made with the short label.
    const std::string id = "key-03", label = "signing key", huge(200, 'x');
    k.api().CreateHPKC(file, 5, U(id), id.size(), U(label), label.size(), key.n.data(), key.n.size(), key.e.data(),
                      key.e.size(), CEFAccessCondition(CnsLayout::EFAccess(3)), true);
    const Bytes before = k.file(kCompanion)->content;
    // The too-long rewrite is refused with CKR_DEVICE_MEMORY.
    EXPECT_EQ(CKR_DEVICE_MEMORY, CodeOf([&] {
                  k.api().UpdateHPKCAtomically(file, 7, U(id), id.size(), U(huge), huge.size(), key.n.data(),
                                              key.n.size(), key.e.data(), key.e.size(), nullptr, true);
              }));
    // The refusal leaves the file's bytes exactly as they were.
    EXPECT_EQ(k.file(kCompanion)->content, before);
    // The token loader still reads the original label.
    EXPECT_EQ(ReadCompanion(k, file).label, Bytes(label.begin(), label.end()));
}
}  // namespace
