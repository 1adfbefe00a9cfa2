// The card model over the test content (EF 1000 of bytes 00..1F; DF 1100 "QOR-SIM-APP-01", EFs 1101, 1102 behind
// PIN 10): commands, faults, counters; its image round-trips, refuses damage and is shared by every holder.
#include "tests/support/CardKit.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TimeLimit.h"

#include "cardsim/CardImage.h"
#include "cnslib/apdu/CommandTable.h"

#include <fstream>
#include <random>

using namespace CardSim;
using namespace TestSupport;

namespace {

// reply: the exact reply in hex, or "*" and the status word alone; length: of the whole reply, -1 for not checked.
struct Step { const char* command; const char* reply; int length = -1; };

struct Scenario { const char* name; std::vector<Step> steps; Personality personality = Personality::extended(); };

TEST(CardCommands, Scenarios)
{
    const Scenario scenarios[] = {
        // The second 00A40300: the MF has no parent; P1 0A: PIN 10 as a security object.
        {"selection", {{"00A4000002 3F00", "9000"}, {"00A40000", "9000"}, {"00A4000002 1100", "9000"},
             {"00A4000002 1101", "9000"}, {"00A4000002 1102", "9000"}, {"00A4000002 4242", "6A82"},
             {"00A40300", "9000"}, {"00A40300", "6A82"}, {"00A4080004 1100 1101", "9000"},
             {"00A4080006 3F00 1100 1102", "9000"}, {"00A4080002 9999", "6A82"}, {"00A4080003 112233", "6700"},
             {"00A404000E 514F522D53494D2D4150502D3031", "9000"}, {"00A4040003 414243", "6A82"},
             {"00A40B0002 0010", "6A86"}, {"00A40A0002 0010", "9000"}, {"00A40A0002 0099", "6A88"},
             {"00A40000 000002 3F00 0000", "*9000"}, {"00A4000002 1000 00", "*9000"}}},
        // Extended Le 65536 (00B0 0000 000000): all there is.
        {"transparent files", {{"00A4000002 1000", "9000"}, {"00B0000404", "04050607 9000"},
             {"00B0001C08", "1C1D1E1F 6282"}, {"00B0002100", "6B00"}, {"00B0000000", "*9000", 34},
             {"00B0 0000 000000", "*9000", 34}, {"00B00000", "6700"}, {"00D6001E02 AABB", "9000"},
             {"00B0001E02", "AABB 9000"}, {"00D6001F02 AABB", "6700"}, {"00D60000", "6700"}, {"00B0800002", "6A86"},
             {"00A4000002 1100", "9000"}, {"00B0000001", "6986"}}},
        {"challenge, data objects, classes", {{"0084000008", "*9000", 10}, {"00840000 00", "*9000", 258},
             {"0084000000 0000", "6700"}, {"0084000108", "6A86"}, {"00CA012002", "0000 9000"},
             {"00CA011800", "010101 97020800 9000"}, {"00CA018100", "5153494D30303031 9000"}, {"00CA019900", "6A88"},
             {"00FF0000", "6D00"}, {"A0A4000002 3F00", "6E00"}, {"80860000 08 0102030405060708", "9000"},
             {"80860000", "6700"}, {"00C0000008", "6985"}}},
        // The last: an empty Lc field before Le is how a wrapped command without a body arrives, Le alone.
        {"malformed", {{"00A4", "6700"}, {"00A4000003 3F00", "6700"}, {"00A4000000 00", "6700"},
             {"00A40000 000003 3F00", "6700"}, {"00A40000 000000 3F0011", "6700"}, {"00B00000 000000 0002", "6986"}}},
        // Parts (class bit 0x10) taken with 90 00 until the same header without it; another command drops them.
        {"ShortCardRefusesExtendedApdusAndChains", {{"00CA012002", "0400 9000"},
             {"00CA011800", "010101 97020100 9000"}, {"00A4000002 1000", "9000"}, {"00B0 0000 000004", "6700"},
             {"00D60000 000001 55", "6700"}, {"00B0000004", "00010203 9000"}, {"10D6000002 AABB", "9000"},
             {"00D6000002 CCDD", "9000"}, {"00B0000004", "AABBCCDD 9000"}, {"10D6000001 EE", "9000"},
             {"00B0000001", "AA 9000"}, {"00D6000001 FF", "9000"}, {"00B0000002", "FFBB 9000"},
             {"10D6000001 EE 01", "6700"}}, Personality::shortOnly()}};
    for (const Scenario& sc : scenarios) {
        Card card(sc.personality);
        card.powerOn();
        for (const Step& st : sc.steps) {
            SCOPED_TRACE(std::string(sc.name) + ": " + st.command);
            const Bytes reply = card.transmit(Hex(st.command));
            if (st.reply[0] == '*')
                EXPECT_EQ(SwOf(reply), std::stoul(st.reply + 1, nullptr, 16)) << SpacedHex(reply);
            else
                EXPECT_EQ(SpacedHex(reply), SpacedHex(Hex(st.reply)));
            EXPECT_TRUE(st.length < 0 || int(reply.size()) == st.length) << reply.size();
        }
    }
}

TEST(CardCommands, FaultsApplyToTheNextMatchingCommand)
{
    // reply: exact, or null for a random reply (checked by size); an empty one is the dropped connection.
    const struct { const char* name; Fault fault; const char *command, *reply; size_t size; uint32_t ms; } cases[] = {
        {"6Cxx", Fault::wrongLength(0x04), "00B0000008", "6C04", 2, 0},
        {"status word", Fault::statusWord(0x6D00), "0084000008", "6D00", 2, 0},
        {"61xx", Fault::moreData(), "00B0000008", "6108", 2, 0},
        {"delay", Fault::delay(25), "00B0000002", "0001 9000", 4, 25},
        {"over-long", Fault::overlongReply(3), "00B0000002", "0001 EEEEEE 9000", 7, 0},
        {"drop", Fault::dropConnection(), "00D6000001 55", "", 0, 0},
        {"INS filter", Fault::statusWord(0x6F00, 0xB0), "0084000004", nullptr, 6, 0}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Card card;
        card.transmit(Hex("00A4000002 1000"));
        card.injectFault(tc.fault);
        Response r = card.process(Hex(tc.command));
        EXPECT_EQ(SpacedHex(r.bytes), SpacedHex(tc.reply ? Hex(tc.reply) : r.bytes));
        EXPECT_EQ(std::vector<size_t>({r.bytes.size(), r.delayMs, r.dropConnection}),
                  std::vector<size_t>({tc.size, tc.ms, tc.size == 0}));
        // The fault is spent (or still waiting for its INS); the dropped update left the file alone.
        const bool waiting = tc.fault.ins >= 0;
        EXPECT_EQ(card.pendingFaults(), waiting ? 1u : 0u);
        EXPECT_EQ(SpacedHex(card.transmit(Hex("00B0000001"))), waiting ? "6F 00" : "00 90 00");
    }
}

// Every command of the table has a handler; with random bodies in every form it always gets a status word.
TEST(CardRecognition, RandomAndMalformedCommandsNeverCrash)
{
    std::mt19937 rng(12345);
    Card card;
    card.loadDemoContent(512);
    size_t sent = 0;
    for (size_t i = 0; i < CNSLib::commandCount(); ++i) {
        const CNSLib::CommandDescriptor& d = CNSLib::commandTable()[i];
        EXPECT_TRUE(Card::handles(d.id)) << d.className;
        for (unsigned len = 0; len < 48; len += 3) {
            Bytes body(len);
            std::generate(body.begin(), body.end(), [&] { return uint8_t(rng()); });
            // Half of them start as the table says the body starts.
            size_t at = 0;
            for (const char* p = d.bodyPrefix; len % 2 && *p && at < body.size(); p += *p == ' ' ? 1 : 2)
                if (*p != ' ' && *p != '?')
                    body[at++] = uint8_t(std::stoi(std::string(p, 2), nullptr, 16));
                else
                    at += *p == '?';
            const uint8_t p1 = d.p1.build(uint8_t(rng())), p2 = d.p2.build(uint8_t(rng()));
            Bytes ext{d.cla, d.ins, p1, p2, 0x00, uint8_t(len >> 8), uint8_t(len)};
            Bytes shortForm{d.cla, d.ins, p1, p2, uint8_t(len)};
            ext.insert(ext.end(), body.begin(), body.end());
            ext.insert(ext.end(), {0x00, 0x00});
            shortForm.insert(shortForm.end(), body.begin(), body.end());
            for (const Bytes& cmd : {ext, shortForm, Bytes(ext.begin(), ext.end() - 3),
                                     Bytes(ext.begin(), ext.begin() + std::min<size_t>(ext.size(), 6))})
                ASSERT_GE((++sent, card.transmit(cmd)).size(), 2u) << SpacedHex(cmd);
            // Now and then the card goes back to a known place.
            if (rng() % 8 == 0) card.transmit(Hex("00A4080004 3F00 1100"));
        }
    }
    EXPECT_GT(sent, 5000u);
}

// Each command counts once for the file it acted on, by kind, refused ones included; the dump lists files touched.
TEST(CardCounters, EachCommandCountsForTheFileItActedOn)
{
    CardKit k;  // the test content
    k.card().resetCounters();
    k.card().clearCommandLog();
    Bytes data(3, 0x41);
    // The update refused for want of PIN 10 still counts for 1101; VERIFY (of no file) counts for none.
    ASSERT_EQ(std::vector<uint16_t>({k.select(0x1100), k.select(0x1101), k.sw(Factory().getCNSCardReadBinaryApdu(0, 4)),
                                     k.sw(Factory().getCNSCardReadBinaryApdu(4, 4)),
                                     k.sw(Factory().getCNSCardUpdateBinaryApdu(0, 0, data.data(), 3)), k.select(0x1102),
                                     k.sw(Factory().getCNSCardReadBinaryApdu(0, 4)), k.verify(0x10, "12345")}),
              std::vector<uint16_t>({0x9000, 0x9000, 0x9000, 0x9000, 0x6982, 0x9000, 0x6982, 0x9000}));
    EXPECT_EQ(k.card().countersText(),
              "3F00/1100 select=1 read=0 update=0 create=0 remove=0 other=0\n"
              "3F00/1100/1101 select=1 read=2 update=1 create=0 remove=0 other=0\n"
              "3F00/1100/1102 select=1 read=1 update=0 create=0 remove=0 other=0\n"
              "commands 8\n");
    EXPECT_EQ(k.card().fileCounters(0x1101), (FileCounters{1, 2, 1, 0, 0, 0}));  // found by its id
    EXPECT_EQ(k.card().fileCounters(FilePath{0x1000}), FileCounters{});  // never touched
    EXPECT_EQ(k.card().commandCount(), k.card().commandLog().size());
    k.card().resetCounters();
    EXPECT_TRUE(k.card().fileCounters().empty());
    EXPECT_EQ(k.card().commandCount(), 0u);
    // Rows "CreationDeletionAndLifeCycleAreCountedApart".
    Bytes ac = AcAll(0x00), sm(24, 0);
    ASSERT_EQ(std::vector<uint16_t>({k.select(0x1100),
                                     k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x1234, 16, 1, sm.data(), ac.data())),
                                     k.sw(Factory().getCNSCardDeactivateApdu()),
                                     k.sw(Factory().getCNSCardActivateApdu()), k.select(0x1100),
                                     k.sw(Factory().getCNSCardDeleteFileApdu(0x1234))}),
              std::vector<uint16_t>(6, 0x9000));
    EXPECT_EQ(k.card().fileCounters({0x1100, 0x1234}), (FileCounters{0, 0, 0, 1, 1, 2}));
    // Selecting the MF counts for the MF, found by its id too.
    ASSERT_EQ(k.select(0x3F00), 0x9000);
    EXPECT_EQ(k.card().fileCounters(0x3F00), (FileCounters{1, 0, 0, 0, 0, 0}));
}

// An image around a body of our own making: magic, length, body, checksum (FNV-1a).
Bytes frame(const Bytes& body)
{
    Bytes out{'Q', 'O', 'R', 'C', 'A', 'R', 'D', '1'};
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(body.size() >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : body) h = (h ^ b) * 0x100000001b3ull;
    for (int i = 7; i >= 0; --i) out.push_back(uint8_t(h >> (8 * i)));
    return out;
}

Bytes imageOfContent(const std::string& name)
{
    Card card;
    name == "demo" ? card.loadDemoContent(512) : card.loadContent(name);  // a small key keeps the test quick
    Bytes image;
    card.withState([&](CardState& s) { image = CardImage::save(s); });
    return image;
}

TEST(CardImage, EveryContentLoadsBackToTheSameBytes)
{
    for (const char* content : {"test", "demo", "blank", "personalised", "personalised-bio"}) {
        SCOPED_TRACE(content);
        const Bytes image = imageOfContent(content);
        CardState copy;
        std::string error;
        ASSERT_TRUE(CardImage::load(image, copy, error)) << error;
        EXPECT_EQ(CardImage::save(copy), image);
        // Parents and owners are wired again, not copied.
        for (const auto& c : copy.mf->children) EXPECT_EQ(c->parent, copy.mf.get());
        for (const auto& o : copy.mf->objects) EXPECT_EQ(o->owner, copy.mf.get());
    }
}

TEST(CardImage, AHolderKeepsItsSessionKeysWhileTheCardsOwnAreStored)
{
    CardState s;
    s.mf = std::make_unique<CardFile>();
    s.mf->kind = CardFile::Kind::DF;
    // A session's key and chaining in use, the card's own saved.
    s.sm.keyLen = 16, s.sm.keys[0] = Bytes(16, 0x11), s.sm.savedKeyLen = 24, s.sm.savedKeys[0] = Bytes(24, 0x22);
    s.sm.ivFromChallenge = s.sm.sessionKeys = true;
    const Bytes image = CardImage::save(s);
    std::string error;
    for (const bool inSession : {false, true}) {
        SCOPED_TRACE(inSession ? "a holder in a session takes the card's keys as its saved ones" : "a fresh holder");
        CardState holder;
        holder.sm.sessionKeys = holder.sm.ivFromChallenge = inSession;
        holder.sm.keys[0] = Bytes(16, 0x33), holder.sm.keyLen = 16;
        ASSERT_TRUE(CardImage::load(image, holder, error)) << error;
        EXPECT_EQ(holder.sm.keys[0], inSession ? Bytes(16, 0x33) : Bytes(24, 0x22));
        EXPECT_EQ(holder.sm.keyLen, inSession ? 16u : 24u);
        EXPECT_EQ(holder.sm.ivFromChallenge, inSession);  // a session chains on
        EXPECT_TRUE(!inSession || (!holder.sm.savedIvFromChallenge && holder.sm.savedKeys[0] == Bytes(24, 0x22) &&
                                   holder.sm.savedKeyLen == 24u));
    }
}

// Every damaged form of a real image is refused and leaves the state whole.
TEST(CardImage, DamagedImagesAreRefusedAndChangeNothing)
{
    const Bytes good = imageOfContent("personalised");
    const Bytes body(good.begin() + 12, good.end() - 8);  // magic and length before it, checksum after
    Card target;
    target.loadContent("blank");
    auto saved = [&] { Bytes b; target.withState([&](CardState& s) { b = CardImage::save(s); }); return b; };
    const Bytes before = saved();
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}}, {"magic only", Bytes(good.begin(), good.begin() + 8)},
        {"other magic", [&] { Bytes b = good; b[7] = '2'; return b; }()},
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"one byte more", [&] { Bytes b = good; b.push_back(0); return b; }()},
        {"a flipped bit", [&] { Bytes b = good; b[b.size() / 2] ^= 0x10; return b; }()},
        {"length too large", [&] { Bytes b = good; b[8] = 0x7F; return b; }()},
        // Checksums that agree over bodies that lie.
        {"bytes after the body", [&] { Bytes b = body; b.push_back(0); return frame(b); }()},
        {"ATreeDeeperThanAnyCardIsRefused", [] {
             CardState s;
             s.mf = std::make_unique<CardFile>();
             s.mf->kind = CardFile::Kind::DF;
             CardFile* df = s.mf.get();
             for (uint16_t i = 0; i < 40; ++i) df = df->addDF(uint16_t(0x2000 + i));
             return CardImage::save(s);
         }()},
        // Body: key length, four keys, two flags, environment (9), memory (4), the data-object count.
        {"a data-object count of four thousand million", [&] {
             Bytes b = body;
             size_t at = 1;
             for (int i = 0; i < 4; ++i)
                 at += 4 + (size_t(b[at]) << 24 | size_t(b[at + 1]) << 16 | size_t(b[at + 2]) << 8 | b[at + 3]);
             std::fill_n(b.begin() + long(at + 2 + 9 + 4), 4, 0xFF);
             return frame(b);
         }()}};
    for (size_t n = 0; n < body.size(); n += 7)
        cases.push_back({"body cut to " + std::to_string(n), frame(Bytes(body.begin(), body.begin() + long(n)))});
    for (const auto& [what, image] : cases) {
        SCOPED_TRACE(what);
        std::string error;
        bool loaded = true;
        target.withState([&](CardState& s) { loaded = CardImage::load(image, s, error); });
        EXPECT_FALSE(loaded || error.empty());
        EXPECT_EQ(saved(), before);
    }
}

uint16_t sw(Card& c, const std::string& command) { return SwOf(c.transmit(Hex(command))); }

// The test content with a linear file of variable records (1100/1200) and a small cyclic one (1100/1201).
void addRecordFiles(Card& card)
{
    card.withState([](CardState& s) {
        s.find({0x1100})->addRecordEF(0x1200, 0x04, 0, 4000, accessAll(AccessRule::always()));
        s.find({0x1100})->addRecordEF(0x1201, 0x06, 4, 40, accessAll(AccessRule::always()));
    });
}

// b sees a's writes, not a's verification; try counters are the card's (b's wrong PIN costs a's card a try); a's
// selection survives the card being read again under it. A file that is no card is refused.
TEST(SharedCard, HoldersInOneProcessShareTheCardButNotTheirSecurityStatus)
{
    TempDir dir;
    const std::string path = dir.path() + "/card.img";
    Card a, b;
    EXPECT_FALSE(a.useImage(path));  // made from a's content
    EXPECT_TRUE(b.useImage(path));   // b takes the card that is there
    const struct { Card& who; const char *command, *reply; } steps[] = {
        {a, "00A4080004 1100 1101", "9000"}, {a, "0020009008 3132333435FFFFFF", "9000"},
        {a, "00D6000003 414243", "9000"}, {b, "00A4080004 1100 1101", "9000"}, {b, "00B0000003", "414243 9000"},
        {b, "00D6000001 58", "6982"}, {b, "0020009008 3939393939FFFFFF", "63C2"}, {a, "00200090", "9000"},
        {b, "0020009008 3132333435FFFFFF", "9000"}, {a, "0020009008 3939393939FFFFFF", "63C2"},
        {b, "00D6000301 44", "9000"}, {a, "00B0000004", "41424344 9000"}};
    for (const auto& st : steps)
        EXPECT_EQ(SpacedHex(st.who.transmit(Hex(st.command))), SpacedHex(Hex(st.reply))) << st.command;
    // The card's own secure-messaging keys are shared too (TheCardsOwnSecureMessagingKeysAreSharedToo).
    a.loadSmKeys(Bytes(4 * 24, 0x42), 24);
    b.withState([&](CardState& s) { EXPECT_EQ(s.sm.keys[3], Bytes(24 * (s.sm.keyLen == 24), 0x42)); });
    std::ofstream(dir.path() + "/other") << "not a card";
    Card c;
    EXPECT_THROW(c.useImage(dir.path() + "/other"), std::runtime_error);
    EXPECT_FALSE(c.usesImage());
    EXPECT_THROW(c.useImage(dir.path() + "/no/such/dir/card.img"), std::runtime_error);
}

TEST(SharedCard, TheImageKeepsTheCardForTheNextHolder)
{
    TempDir dir;
    const std::string path = dir.path() + "/card.img";
    Bytes kept;
    {
        Card a;
        a.loadContent("personalised");
        a.useImage(path);
        ASSERT_EQ(sw(a, "00A4080002 3F00"), 0x9000);
        // A wrong SO PIN: the try counter is part of what lasts.
        ASSERT_EQ(sw(a, "0020009108 3030303030303030"), 0x63C2);
        a.withState([&](CardState& s) { kept = CardImage::save(s); });
    }
    Card next;
    next.loadContent("blank");
    EXPECT_TRUE(next.useImage(path));
    next.withState([&](CardState& s) { EXPECT_EQ(CardImage::save(s), kept); });
    EXPECT_EQ(sw(next, "00200091"), 0x63C2);
    // New content given to a card with an image goes to the image at once.
    next.loadContent("blank");
    Card third;
    EXPECT_TRUE(third.useImage(path));
    EXPECT_EQ(sw(third, "00A4080002 1100"), 0x6A82);
}

// Two processes appending to one file lose nothing, with cards of their own or the card they were forked with.
TEST(SharedCard, TwoProcessesAppendingToOneFileLoseNothing)
{
    for (const bool forked : {false, true}) {
        SCOPED_TRACE(forked ? "ProcessesForkedFromAHolderStillExcludeEachOther" : "a card each");
        TempDir dir;
        const std::string path = dir.path() + "/card.img";
        Card holder;
        addRecordFiles(holder);
        holder.useImage(path);
        ASSERT_EQ(sw(holder, "00A4080004 1100 1200"), 0x9000);
        constexpr int kEach = 60;
        auto append = [&](uint8_t who) {
            Card own;
            Card& c = forked ? holder : own;
            if (!forked && (!own.useImage(path) || sw(own, "00A4080004 1100 1200") != 0x9000)) return 98;
            int failures = 0;
            for (int i = 0; i < kEach; ++i)
                failures += SwOf(c.transmit({0x00, 0xE2, 0x00, 0x00, 0x04, who, uint8_t(i), 0x00, 0x00})) != 0x9000;
            return failures;
        };
        // B in a child, A in the child's child: both at once, each failure or throw a non-zero exit.
        EXPECT_EQ(0, InChildWithin(std::chrono::seconds(60), [&] {
                      const pid_t a = fork();
                      if (a == 0) _exit(append('A'));
                      const int b = append('B');
                      const int other = a > 0 ? ExitStatusWithin(a, std::chrono::seconds(60)) : -3;
                      return b == 0 && other == 0 ? 0 : 1;
                  }));
        // The parent's own card catches up at its next command.
        ASSERT_EQ(sw(holder, "00A4080004 1100 1200"), 0x9000);
        std::vector<Bytes> records;
        holder.withState([&](CardState& s) { records = s.find({0x1100, 0x1200})->records; });
        ASSERT_EQ(records.size(), size_t(2 * kEach));
        for (uint8_t who : {uint8_t('A'), uint8_t('B')}) {
            int next = 0;
            for (const Bytes& r : records) EXPECT_TRUE(r[0] != who || r[1] == next++);
            EXPECT_EQ(next, kEach);
        }
    }
}

TEST(SharedCard, AWriterKilledAtAnyMomentLeavesAWholeImage)
{
    TempDir dir;
    const std::string path = dir.path() + "/card.img";
    {
        Card setup;
        addRecordFiles(setup);
        setup.useImage(path);
    }
    for (int delayMs : {1, 7, 20, 50}) {
        SCOPED_TRACE(delayMs);
        const pid_t pid = fork();
        if (pid == 0) {
            Card c;
            c.useImage(path);
            c.transmit(Hex("00A4080004 1100 1201"));
            for (uint32_t i = 0;; ++i)
                c.transmit({0x00, 0xE2, 0, 0, 4, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)});
        }
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // The next holder reads the card and writes to it, within a time limit.
        EXPECT_EQ(0, InChildWithin(std::chrono::seconds(20), [&] {
                      Card c;
                      c.useImage(path);
                      if (sw(c, "00A4080004 1100 1201") != 0x9000) return 1;
                      return sw(c, "00E2000004 FFFFFFFF") == 0x9000 ? 0 : 2;
                  }));
    }
}

}  // namespace
