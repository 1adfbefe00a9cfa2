// The card model over the test content (EF 1000 of bytes 00..1F; DF 1100 "QOR-SIM-APP-01", EFs 1101, 1102 behind
// PIN 10): commands, faults, counters, its image, its security and cryptography (against vectors and OpenSSL).
#include "tests/support/CardKit.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TimeLimit.h"
#include "cardsim/CardImage.h"
#include "cardsim/CnsContent.h"
#include "cnslib/apdu/CommandTable.h"
#include "cnslib/transport/CardCommands.h"
#include <fstream>
#include <random>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

using namespace CardSim;
using namespace TestSupport;
using Codes = std::vector<long>;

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
        card.transmit(Hex("00A4000002 1000")), card.injectFault(tc.fault);
        Response r = card.process(Hex(tc.command));
        EXPECT_EQ(SpacedHex(r.bytes), SpacedHex(tc.reply ? Hex(tc.reply) : r.bytes));
        EXPECT_EQ(std::vector<size_t>({r.bytes.size(), r.delayMs, r.dropConnection}),
                  std::vector<size_t>({tc.size, tc.ms, tc.size == 0}));
        // The fault is spent (or still waiting for its INS); the dropped update left the file alone.
        const bool waiting = tc.fault.ins >= 0;
        EXPECT_EQ((std::pair<size_t, std::string>{card.pendingFaults(), SpacedHex(card.transmit(Hex("00B0000001")))}),
                  std::make_pair(size_t(waiting), std::string(waiting ? "6F 00" : "00 90 00")));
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
            size_t at = 0;  // half of them start as the table says the body starts
            for (const char* p = d.bodyPrefix; len % 2 && *p && at < body.size(); p += *p == ' ' ? 1 : 2)
                if (*p != ' ' && *p != '?')
                    body[at++] = uint8_t(std::stoi(std::string(p, 2), nullptr, 16));
                else
                    at += *p == '?';
            const uint8_t p1 = d.p1.build(uint8_t(rng())), p2 = d.p2.build(uint8_t(rng()));
            Bytes ext{d.cla, d.ins, p1, p2, 0x00, uint8_t(len >> 8), uint8_t(len)};
            Bytes shortForm{d.cla, d.ins, p1, p2, uint8_t(len)};
            ext.insert(ext.end(), body.begin(), body.end()), ext.insert(ext.end(), {0x00, 0x00});
            shortForm.insert(shortForm.end(), body.begin(), body.end());
            for (const Bytes& cmd : {ext, shortForm, Bytes(ext.begin(), ext.end() - 3),
                                     Bytes(ext.begin(), ext.begin() + std::min<size_t>(ext.size(), 6))})
                ASSERT_GE((++sent, card.transmit(cmd)).size(), 2u) << SpacedHex(cmd);
            if (rng() % 8 == 0) card.transmit(Hex("00A4080004 3F00 1100"));  // now and then back to a known place
        }
    }
    EXPECT_GT(sent, 5000u);
}
// Each command counts once for the file it acted on, by kind, refused ones included; the dump lists files touched.
TEST(CardCounters, EachCommandCountsForTheFileItActedOn)
{
    CardKit k;  // the test content
    k.card().resetCounters(), k.card().clearCommandLog();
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
    EXPECT_TRUE(k.card().fileCounters().empty() && k.card().commandCount() == 0u);
    Bytes ac = AcAll(0x00), sm(24, 0);  // rows "CreationDeletionAndLifeCycleAreCountedApart"
    ASSERT_EQ(std::vector<uint16_t>({k.select(0x1100),
                                     k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x1234, 16, 1, sm.data(), ac.data())),
                                     k.sw(Factory().getCNSCardDeactivateApdu()),
                                     k.sw(Factory().getCNSCardActivateApdu()), k.select(0x1100),
                                     k.sw(Factory().getCNSCardDeleteFileApdu(0x1234))}),
              std::vector<uint16_t>(6, 0x9000));
    EXPECT_EQ(k.card().fileCounters({0x1100, 0x1234}), (FileCounters{0, 0, 0, 1, 1, 2}));
    ASSERT_EQ(k.select(0x3F00), 0x9000);  // selecting the MF counts for the MF, found by its id too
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
Bytes imageOf(Card& c) { Bytes b; c.withState([&](CardState& s) { b = CardImage::save(s); }); return b; }
Bytes imageOfContent(const std::string& name)
{
    Card card;
    return (name == "demo" ? card.loadDemoContent(512) : card.loadContent(name)), imageOf(card);  // a small key: quick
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
        for (const auto& c : copy.mf->children) EXPECT_EQ(c->parent, copy.mf.get());  // wired again, not copied
        for (const auto& o : copy.mf->objects) EXPECT_EQ(o->owner, copy.mf.get());
    }
}
TEST(CardImage, AHolderKeepsItsSessionKeysWhileTheCardsOwnAreStored)
{
    CardState s;
    s.mf = std::make_unique<CardFile>(), s.mf->kind = CardFile::Kind::DF;
    // A session's key and chaining in use, the card's own saved.
    s.sm.keyLen = 16, s.sm.keys[0] = Bytes(16, 0x11), s.sm.savedKeyLen = 24, s.sm.savedKeys[0] = Bytes(24, 0x22);
    s.sm.ivFromChallenge = s.sm.sessionKeys = true;
    const Bytes image = CardImage::save(s);
    std::string error;
    for (const bool inSession : {false, true}) {
        SCOPED_TRACE(inSession ? "a holder in a session chains on, the card's keys its saved ones" : "a fresh holder");
        CardState holder;
        holder.sm.sessionKeys = holder.sm.ivFromChallenge = inSession;
        holder.sm.keys[0] = Bytes(16, 0x33), holder.sm.keyLen = 16;
        ASSERT_TRUE(CardImage::load(image, holder, error)) << error;
        EXPECT_EQ(std::make_tuple(holder.sm.keys[0], holder.sm.keyLen, holder.sm.ivFromChallenge),
                  std::make_tuple(inSession ? Bytes(16, 0x33) : Bytes(24, 0x22), inSession ? 16u : 24u, inSession));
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
    const Bytes before = imageOf(target);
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
             s.mf = std::make_unique<CardFile>(), s.mf->kind = CardFile::Kind::DF;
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::string error;
        bool loaded = true;
        target.withState([&](CardState& s) { loaded = CardImage::load(c.second, s, error); });
        EXPECT_FALSE(loaded || error.empty());
        EXPECT_EQ(imageOf(target), before);
    }
}
uint16_t sw(Card& c, const std::string& command) { return SwOf(c.transmit(Hex(command))); }
// The test content with a linear file of variable records (1100/1200) and a small cyclic one (1100/1201), in an image.
void addRecordFiles(Card& card, const std::string& image)
{
    card.withState([](CardState& s) {
        s.find({0x1100})->addRecordEF(0x1200, 0x04, 0, 4000, accessAll(AccessRule::always()));
        s.find({0x1100})->addRecordEF(0x1201, 0x06, 4, 40, accessAll(AccessRule::always()));
    });
    card.useImage(image);
}
// b sees a's writes, not a's verification; try counters are the card's (b's wrong PIN costs a's card a try); a's
// selection survives the card being read again under it. A file that is no card is refused.
struct SharedCard : testing::Test { TempDir dir; const std::string path = dir.path() + "/card.img"; };
TEST_F(SharedCard, HoldersInOneProcessShareTheCardButNotTheirSecurityStatus)
{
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
    a.loadSmKeys(Bytes(4 * 24, 0x42), 24);  // the card's own, shared too (TheCardsOwnSecureMessagingKeysAreSharedToo)
    b.withState([&](CardState& s) { EXPECT_EQ(s.sm.keys[3], Bytes(24 * (s.sm.keyLen == 24), 0x42)); });
    std::ofstream(dir.path() + "/other") << "not a card";
    Card c;
    EXPECT_THROW(c.useImage(dir.path() + "/other"), std::runtime_error);
    EXPECT_FALSE(c.usesImage());
    EXPECT_THROW(c.useImage(dir.path() + "/no/such/dir/card.img"), std::runtime_error);
}
TEST_F(SharedCard, TheImageKeepsTheCardForTheNextHolder)
{
    Bytes kept;
    {
        Card a;
        a.loadContent("personalised"), a.useImage(path);
        ASSERT_EQ(sw(a, "00A4080002 3F00"), 0x9000);
        ASSERT_EQ(sw(a, "0020009108 3030303030303030"), 0x63C2);  // a wrong SO PIN: its try counter lasts too
        kept = imageOf(a);
    }
    Card next;
    EXPECT_TRUE((next.loadContent("blank"), next.useImage(path)));
    EXPECT_EQ(imageOf(next), kept);
    EXPECT_EQ(sw(next, "00200091"), 0x63C2);
    next.loadContent("blank");  // new content given to a card with an image goes to the image at once
    Card third;
    EXPECT_TRUE(third.useImage(path));
    EXPECT_EQ(sw(third, "00A4080002 1100"), 0x6A82);
}
// Two processes appending to one file lose nothing, with cards of their own or the card they were forked with.
TEST_F(SharedCard, TwoProcessesAppendingToOneFileLoseNothing)
{
    for (const bool forked : {false, true}) {
        SCOPED_TRACE(forked ? "ProcessesForkedFromAHolderStillExcludeEachOther" : "a card each");
        const std::string image = path + (forked ? ".forked" : "");
        Card holder;
        addRecordFiles(holder, image);
        ASSERT_EQ(sw(holder, "00A4080004 1100 1200"), 0x9000);
        constexpr int kEach = 60;
        auto append = [&](uint8_t who) {
            Card own;
            Card& c = forked ? holder : own;
            if (!forked && (!own.useImage(image) || sw(own, "00A4080004 1100 1200") != 0x9000)) return 98;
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
        ASSERT_EQ(sw(holder, "00A4080004 1100 1200"), 0x9000);  // the parent's own card catches up at its next command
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
TEST_F(SharedCard, AWriterKilledAtAnyMomentLeavesAWholeImage)
{
    { Card setup; addRecordFiles(setup, path); }  // let go before the writers start
    for (int delayMs : {1, 7, 20, 50}) {
        SCOPED_TRACE(delayMs);
        const pid_t pid = fork();
        if (pid == 0) {
            Card c;
            c.useImage(path), c.transmit(Hex("00A4080004 1100 1201"));
            for (uint32_t i = 0;; ++i)
                c.transmit({0x00, 0xE2, 0, 0, 4, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)});
        }
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
        EXPECT_EQ(0, InChildWithin(std::chrono::seconds(20), [&] {  // the next holder reads and writes
                      Card c;
                      c.useImage(path);
                      if (sw(c, "00A4080004 1100 1201") != 0x9000) return 1;
                      return sw(c, "00E2000004 FFFFFFFF") == 0x9000 ? 0 : 2;
                  }));
    }
}
using Build = std::function<SmartPtr<CNSLib::IApdu>()>;
// The answer's data once its status word is checked.
Bytes DataOf(const CardAnswer& a) { EXPECT_EQ(a.sw, 0x9000); return a.data; }
Bytes sm16(16, 0), sm24(24, 0);
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
uint16_t createPin(CardKit& k, uint8_t ref, std::string pin, uint8_t tries, uint8_t unblockRef, Bytes ac)
{
    return k.sw(Factory().getCNSCardCreatePINApdu(ref, tries, unblockRef, reinterpret_cast<unsigned char*>(&pin[0]),
                                                  unsigned(pin.size()), 0, true, sm16.data(), ac.data()));
}
TEST(CardSecurity, PinTryCountersBlockingAndUnblocking)
{
    CardKit k;
    ASSERT_EQ(k.select(0x1100), 0x9000);
    // PIN 20 (3 tries) unblocked with PIN 21 (5 tries); PIN 11 (MF) may reset its counter without PIN 21.
    ASSERT_EQ(createPin(k, 0x21, "99999999", 0x05, 0xFF, AcAll(0)), 0x9000);
    ASSERT_EQ(createPin(k, 0x20, "1234", 0x03, 0x21, Bytes{0, 0x20, 0x11, 0, 0, 0, 0, 0, 0}), 0x9000);
    Bytes right = text("1234"), wrong = text("0000"), fresh = text("5678");
    Bytes puk = text("99999999"), badPuk = text("99999990"), mfPin = text("87654321");
    auto verify = [&](Bytes& pin, uint8_t ref = 0x20) {
        return [&pin, ref] { return Factory().getCNSCardVerifyPINApdu(ref, pin.data(), unsigned(pin.size()), true); };
    };
    auto reset = [] { return Factory().getCNSCardUnlockKeyApdu(0x20); };
    auto query = [] { return Factory().getCNSCardVerifyPINApdu(0x20, nullptr, 0, true); };
    auto unblock = [&](Bytes& code, Bytes& pin) {
        return [&] { return Factory().getCNSCardUnlockAndChangePINApdu(0x20, code.data(), 8, pin.data(), 4, true); };
    };
    const struct { const char* what; Build command; uint16_t sw; } steps[] = {
        {"tries left", query, 0x63C3}, {"wrong", verify(wrong), 0x63C2},
        {"right restores the tries", verify(right), 0x9000}, {"verified", query, 0x9000},
        {"wrong 1", verify(wrong), 0x63C2}, {"wrong 2", verify(wrong), 0x63C1}, {"wrong 3", verify(wrong), 0x63C0},
        {"blocked", verify(right), 0x6983}, {"blocked query", query, 0x6983},
        {"no change while blocked", [&] { return Factory().getCNSCardChangePINApdu(0x20, fresh.data(), 4, true); },
         0x6983},
        {"wrong unblocking PIN", unblock(badPuk, fresh), 0x63C4}, {"unblock and change", unblock(puk, fresh), 0x9000},
        {"the old PIN is gone", verify(right), 0x63C2}, {"the new PIN works", verify(fresh), 0x9000},
        {"blocked again 1", verify(wrong), 0x63C2}, {"blocked again 2", verify(wrong), 0x63C1},
        {"blocked again 3", verify(wrong), 0x63C0}, {"resetting the counter alone needs PIN 11", reset, 0x6982},
        {"PIN 11", verify(mfPin, 0x11), 0x9000}, {"reset by PIN 11", reset, 0x9000},
        {"the new PIN after the reset", verify(fresh), 0x9000}, {"no PIN 42", verify(right, 0x42), 0x6A88}};
    for (const auto& st : steps) EXPECT_EQ(k.sw(st.command()), st.sw) << st.what;
    EXPECT_EQ(k.card().state().objectAnywhere(0x21)->triesLeft, 5);
}
TEST(CardSecurity, SecurityStatusIsClearedBySeveralEvents)
{
    CardKit k;
    Bytes ref = Hex("00 00 00 10");
    auto readProtected = [&] {
        k.select(0x3F00), k.select(0x1100), k.select(0x1102);
        return k.sw(Factory().getCNSCardReadBinaryApdu(0, 4));
    };
    const struct { const char* what; std::function<void()> clear; } rows[] = {
        {"one PIN", [&] { EXPECT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(1, ref.data(), 4)), 0x9000); }},
        {"all", [&] { EXPECT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(0, nullptr, 0)), 0x9000); }},
        {"reset security status", [&] { EXPECT_EQ(k.sw(Factory().getCardOSResetSecurityStatusApdu()), 0x9000); }},
        {"warm reset", [&] { k.inProcess().reset(true, 2, 1); }},
        {"power off", [&] { k.inProcess().removeCard(), k.inProcess().insertCard(), k.inProcess().reconnect(2, 1); }}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(Codes({readProtected(), k.verify(0x10, "12345"), readProtected()}), Codes({0x6982, 0x9000, 0x9000}));
        r.clear();
        EXPECT_FALSE(k.card().state().isVerified(0x10));
        EXPECT_EQ(readProtected(), 0x6982);
    }
    ref[3] = 0x55;  // clearing one object leaves the others: Pins.ChangeAndInvalidate
    EXPECT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(1, ref.data(), 4)), 0x6A88);
}
TEST(CardSecurity, AccessConditionsPerOperation)
{
    CardKit k;
    ASSERT_EQ(createPin(k, 0x30, "1111", 3, 0xFF, AcAll(0)), 0x9000);
    // EF 4000 and record file 4001 need PIN 30 for everything; DF 4100 takes files after it; EF 4002 never updated.
    Bytes ac30 = AcAll(0x30), toDf{0, 0, 0, 0, 0, 0, 0, 0x30, 0}, never{0, 0xFF, 0, 0, 0, 0, 0, 0, 0};
    Bytes data = Hex("0102"), record = Hex("AABBCC");
    for (auto create : std::vector<Build>{
             [&] { return Factory().getCNSCardCreateRecordApdu(0x4001, 0x04, 64, 0, 1, sm24.data(), ac30.data()); },
             [&] { return Factory().getCNSCardCreateBinaryEFApdu(0x4002, 4, 1, sm24.data(), never.data()); },
             [&] { return Factory().getCNSCardCreateDFApdu(0x4100, 0, 1, nullptr, 0, sm24.data(), toDf.data()); },
             [&] { return Factory().getCNSCardCreateBinaryEFApdu(0x4000, 8, 1, sm24.data(), ac30.data()); }})
        ASSERT_EQ((k.select(0x3F00), k.sw(create())), 0x9000);
    const struct { const char* what; uint16_t file; Build op; } rows[] = {
        {"read", 0x4000, [] { return Factory().getCNSCardReadBinaryApdu(0, 2); }},
        {"update", 0x4000, [&] { return Factory().getCNSCardUpdateBinaryApdu(0, 0, data.data(), 2); }},
        {"deactivate", 0x4000, [] { return Factory().getCNSCardDeactivateApdu(); }},
        {"activate", 0x4000, [] { return Factory().getCNSCardActivateApdu(); }},
        {"manage AC", 0x4000, [&] { return Factory().getCNSCardManageACApdu(nullptr, 0, sm24.data(), ac30.data()); }},
        {"append record", 0x4001, [&] { return Factory().getCNSCardAppendRecordApdu(record.data(), 3); }},
        {"read record", 0x4001, [] { return Factory().getCNSCardReadRecordApdu(1, false, 0); }},
        {"create in the DF", 0x4100,
         [] { return Factory().getCNSCardCreateBinaryEFApdu(0x4101, 2, 1, sm24.data(), AcAll(0).data()); }},
        {"delete", 0x3F00, [] { return Factory().getCNSCardDeleteFileApdu(0x4000); }}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        k.sw(Factory().getCNSCardClearSecurityStatusApdu(0, nullptr, 0)), k.select(0x3F00), k.select(r.file);
        EXPECT_EQ(Codes({k.sw(r.op()), k.verify(0x30, "1111"), k.sw(r.op())}), Codes({0x6982, 0x9000, 0x9000}));
    }
    ASSERT_EQ((k.select(0x3F00), k.select(0x4002)), 0x9000);  // never stays never
    EXPECT_EQ(k.sw(Factory().getCNSCardUpdateBinaryApdu(0, 0, data.data(), 2)), 0x6982);
    EXPECT_EQ(k.sw(Factory().getCNSCardReadBinaryApdu(0, 2)), 0x9000);
}
TEST(CardSecurity, MemoryRunsOut)
{
    Bytes ac = AcAll(0), key16(16, 0x42);
    CardKit k;
    k.card().state().totalMemory = k.card().state().usedMemory() + 100;
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x2000, 100, 1, sm24.data(), ac.data())), 0x6502);
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x2000, 60, 1, sm24.data(), ac.data())), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateDESKeyApdu(0x05, key16.data(), 16, sm16.data(), ac.data())), 0x6502);
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateDFApdu(0x2100, 0, 1, nullptr, 0, sm24.data(), ac.data())), 0x6502);
    EXPECT_EQ(k.sw(Factory().getCNSCardPutDataApdu(0x60, key16.data(), 16)), 0x6502);
    EXPECT_EQ(k.sw(Factory().getCNSCardDeleteFileApdu(0)), 0x9000);  // deleting gives the room back
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateDESKeyApdu(0x05, key16.data(), 16, sm16.data(), ac.data())), 0x9000);
}
// Directories take files after their PIN only: a key of its reference is no PIN, the SO PIN alone opens nothing.
TEST(CnsContent, DirectoriesTakeFilesAfterTheirPinOnly)
{
    const struct { const char* name; bool keyWithPinRef, dsApp; uint8_t ref; const char* value; } rows[] = {
        {"AnObjectDirectoryTakesObjectsAfterTheUserPinOnly", false, false, CnsLayout::kUserPin, CnsCard::UserPinValue},
        {"AKeySharingThePinsReferenceDoesNotShadowThePin", true, false, CnsLayout::kUserPin, CnsCard::UserPinValue},
        {"TheSignatureApplicationTakesKeysAfterItsOwnPin", false, true, CnsLayout::kDsPin, CnsCard::DsPinValue},
        {"TheSignatureApplicationTakesKeysAfterTheUserPin", false, true, CnsLayout::kUserPin, CnsCard::UserPinValue}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const CnsLayout::Path dir =
            r.dsApp ? CnsLayout::Path{CnsLayout::kTokenDF, CnsLayout::kDsDF} : CnsLayout::ScopeDir(1);
        CardKit k;
        k.card().loadPersonalisedContent();
        k.card().withState([&](CardState& s) {
            auto key = std::make_unique<SecurityObject>();
            key->id = uint16_t(0x2000 | CnsLayout::kUserPin), key->kind = SecurityObject::Kind::RsaModulus;
            key->value = Bytes(128, 0xA5);
            if (r.keyWithPinRef) s.find(dir)->addObject(std::move(key));
        });
        auto enter = [&] { for (uint16_t f : dir) ASSERT_EQ(k.select(f), 0x9000); };
        Bytes ac = AcAll(0x00);
        auto create = [&] {
            const uint16_t fid = r.dsApp ? 0x8601 : 0x0401;
            return k.sw(Factory().getCNSCardCreateBinaryEFApdu(fid, 16, 1, sm24.data(), ac.data()));
        };
        enter();
        ASSERT_EQ(r.dsApp ? k.verify(CnsLayout::kSoPin, CnsCard::SoPinValue) : 0x9000, 0x9000);
        EXPECT_EQ(create(), 0x6982);
        if (r.dsApp) {
            ASSERT_EQ(k.openSession(), 0x9000);
            enter();
        }
        ASSERT_EQ(r.ref == CnsLayout::kDsPin ? k.verifyWrapped(r.ref, r.value) : k.verify(r.ref, r.value), 0x9000);
        EXPECT_EQ(create(), 0x9000);
    }
}
// The biometric card's finger: a wrong sample costs a try, the right one gives a ticket a later session presents.
TEST(CnsContent, TheBiometricCardsFingerGivesATicket)
{
    CardKit k;
    k.card().loadContent("personalised-bio");
    ASSERT_EQ(k.select(CnsLayout::kTokenDF), 0x9000);
    auto finger = [&](Bytes b) {
        return k.send(
            Factory().getCNSCardVerifyBiometricWithTicketApdu(CnsLayout::kBiometric, 1, b.data(), unsigned(b.size())));
    };
    EXPECT_EQ(finger(Bytes(8, 0x30)).sw, 0x63C2);
    CardAnswer issued = finger(text(CnsCard::FingerSample));
    ASSERT_EQ(Codes({issued.sw, long(issued.data.size())}), Codes({0x9000, 21}));  // a leading byte, the 20-byte ticket
    ASSERT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(0, nullptr, 0)), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardUseBiometricTicketApdu(CnsLayout::kBiometric, &issued.data[1], 20)), 0x9000);
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kBiometric));
}
// Single DES: the classic "Now is t"; the retail MAC (ISO/IEC 9797-1 algorithm 3, padding 1) of "Now is the
// time for all " under K = 0123..EF, K' = FEDC..10.
TEST(SmCrypto, PublishedVectors)
{
    const Bytes key = Hex("0123456789ABCDEF"), plain = Hex("4E6F772069732074");
    Bytes out(8), back(8);
    SmCrypto::encryptBlock(key.data(), 8, plain.data(), out.data());
    EXPECT_EQ(SpacedHex(out), "3F A4 0E 8A 98 4D 48 15");
    SmCrypto::decryptBlock(key.data(), 8, out.data(), back.data());
    EXPECT_EQ(back, plain);
    const Bytes macKey = Hex("0123456789ABCDEF FEDCBA9876543210");
    EXPECT_EQ(SpacedHex(SmCrypto::retailMac(macKey, {text("Now is the time for all ")})), "A1 C7 2E 74 EA 3F A9 B6");
}
// Every mode (and the 96 object) on both cards, the talker shortening what it wrapped; reads: EveryShortRead.
TEST(SecureMessagingRoundTrip, EveryModeThroughCardAndBack)
{
    std::vector<std::pair<uint8_t, bool>> cases = {{0x12, false}, {0x03, true}, {0x0B, true}};  // true: with 96
    for (uint8_t mode = 0x01; mode <= 0x0F; ++mode) cases.push_back({mode, false});
    for (const Personality& p : {Personality::extended(), Personality::shortOnly()}) {
        for (const auto& c : cases) {
            const uint8_t mode = c.first;
            const bool lengthObject = c.second;
            SCOPED_TRACE(p.name + ", mode " + std::to_string(mode) + (lengthObject ? " with 96" : ""));
            CardKit k(p);  // the module's talker and command frame on the card, the test keys given to both: no session
            Bytes keys = Card::testSmKeys(), data = Hex("A1A2A3");
            k.card().loadSmKeys(keys, 16), k.card().setSmEncryptReplies((mode & 0x04) != 0);
            k.talker().CNSSetSecureMessagingKeys(keys.data(), 16, 0, false), k.talker().CNSSetCnsCieMode(!lengthObject);
            unsigned short sw = 0;
            auto verify = [&](Bytes pin) {  // no PIN: the bare command, which asks for the tries
                EXPECT_EQ(0, CNSCardVerifyPIN(k.t(), mode, 0x10, pin.data(), unsigned(pin.size()), true, &(sw = 0)));
                return sw;
            };
            unsigned char out[3];
            unsigned int len = sizeof out;
            EXPECT_EQ(Codes({CNSCardSelect(k.t(), mode, 0x1000, nullptr, nullptr, &sw), sw}), Codes({0, 0x9000}));
            EXPECT_EQ(Codes({CNSCardUpdateBinary(k.t(), mode, 0, 4, data.data(), 3, &sw), sw}), Codes({0, 0x9000}));
            EXPECT_EQ(Codes({verify({}), verify(text("12345")), verify({})}), Codes({0x63C3, 0x9000, 0x9000}));
            EXPECT_EQ(Codes({CNSCardSelect(k.t(), mode, 0x4242, nullptr, nullptr, &sw), sw}), Codes({0, 0x6A82}));
            EXPECT_EQ(0, CNSCardReadBinary(k.t(), 0, 4, 3, out, &len, &sw));
            EXPECT_EQ(SpacedHex(Bytes(out, out + len)), "A1 A2 A3");
            const auto log = k.card().commandLog();  // the card saw the update wrapped and logs its plain form
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const LoggedCommand& e) {
                return e.secureMessaging && e.raw[0] == 0x0C && e.plain.size() > 1 && e.plain[1] == 0xD6;
            }));
        }
    }
}
TEST(SecureMessagingRoundTrip, CardRefusesBadCommands)
{
    Card card;
    const Bytes keys = Card::testSmKeys();
    card.loadSmKeys(keys, 16);
    HostSecureMessaging h;
    h.setKeys(keys.data(), 16, false), h.setMode(0x03);
    h.setChallenge(Hex("0102030405060708"));  // no challenge fetched: the MAC cannot be checked
    EXPECT_EQ(SpacedHex(card.transmit(h.wrap(Hex("00B00000 000004"), 2))), "69 87");
    Bytes challenge = card.transmit(Hex("0084000008"));  // a fresh challenge, one bit of the MAC flipped
    challenge.resize(8), h.setChallenge(challenge);
    Bytes bad = h.wrap(Hex("00A40000 000002 1000"), 3);
    bad.back() ^= 0x80;
    EXPECT_EQ(SpacedHex(card.transmit(bad)), "69 88");
    h.setChallenge(challenge);  // the challenge was used up by the failed attempt
    EXPECT_EQ(SpacedHex(card.transmit(h.wrap(Hex("00A40000 000002 1000"), 3))), "69 87");
    EXPECT_EQ(SpacedHex(card.transmit(Hex("0CB00000 000003 870501 0000"))), "69 88");  // a garbled object list
}
Bytes param(EVP_PKEY* key, const char* name)
{
    BIGNUM* v = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &v), 1) << name;
    Bytes out(size_t(BN_num_bytes(v)));
    return BN_bn2bin(v, out.data()), BN_free(v), out;
}
// OpenSSL's RSA: the public operation raw (recover) or PKCS#1 (verify), PKCS#1 enciphering or deciphering.
enum class Op { Recover, Verify, Encrypt, Decrypt };
Bytes rsa(EVP_PKEY* key, Op op, const Bytes& in)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
    const bool recover = op == Op::Recover || op == Op::Verify;
    auto run = recover ? EVP_PKEY_verify_recover : op == Op::Encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    auto init = recover ? EVP_PKEY_verify_recover_init
                        : op == Op::Encrypt ? EVP_PKEY_encrypt_init : EVP_PKEY_decrypt_init;
    EXPECT_EQ(init(ctx.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), op == Op::Recover ? RSA_NO_PADDING : RSA_PKCS1_PADDING);
    size_t len = 512;
    Bytes out(len);
    EXPECT_EQ(run(ctx.get(), out.data(), &len, in.data(), in.size()), 1);
    return out.resize(len), out;
}
// Key 01 (private, used after PIN 10) and 02 (its public half) in DF 1100.
TEST(RsaCard, SignDecipherEncipherAgainstOpenSsl)
{
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    EVP_PKEY* pub = key.get();
    Bytes n = param(pub, "n"), e = param(pub, "e"), d = param(pub, "d");  // the RSA parameters' OpenSSL names
    CardKit k;
    ASSERT_EQ(k.select(0x1100), 0x9000);
    Bytes priv = AcAll(0), open = AcAll(0);
    priv[8] = 0x10;  // use after PIN 10
    for (const auto& part :
         {Factory().getCNSCardCreatePrivateRSAModKeyApdu(1, 0x0F, n.data(), n.size(), sm16.data(), priv.data()),
          Factory().getCNSCardCreatePrivateRSAExpKeyApdu(1, 0x0F, d.data(), d.size(), sm16.data(), priv.data()),
          Factory().getCNSCardCreatePublicRSAModKeyApdu(2, 0x0F, n.data(), n.size(), sm16.data(), open.data()),
          Factory().getCNSCardCreatePublicRSAExpKeyApdu(2, 0x0F, e.data(), e.size(), sm16.data(), open.data())})
        ASSERT_EQ(k.sw(part), 0x9000);
    Bytes info = CardCrypto::digestInfoPrefix(4), msg = text("sign me");  // a SHA-256 DigestInfo, as a host gives it
    info.resize(info.size() + 32);
    EVP_Digest(msg.data(), msg.size(), info.data() + info.size() - 32, nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(k.sw(Factory().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size()))), 0x6985);  // no key named
    ASSERT_EQ(k.sw(Factory().getCNSCardSetSEKeyApdu(1, 0xB684)), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size()))), 0x6982);
    ASSERT_EQ(k.verify(0x10, "12345"), 0x9000);
    const Bytes sig = DataOf(k.send(Factory().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size()))));
    EXPECT_EQ(rsa(pub, Op::Verify, sig), info);
    EXPECT_EQ(k.sw(Factory().getCNSCardSelectKeyApdu(2)), 0x9000);  // the public key read back is OpenSSL's
    EXPECT_EQ(k.send(Factory().getCNSCardRsaGetKeyData(0x10, 1)).data, n);
    EXPECT_EQ(k.send(Factory().getCNSCardRsaGetKeyData(0x11, 1)).data, e);
    Bytes block(128, 0x00);  // a block as long as the modulus is signed raw
    block[1] = 0x42, block[127] = 0x17;
    EXPECT_EQ(SpacedHex(rsa(pub, Op::Recover, DataOf(k.send(Factory().getCNSCardRSASignApdu(0, block.data(), 128))))),
              SpacedHex(block));
    Bytes tooLong(120, 0x55);  // more than a block can pad
    EXPECT_EQ(k.sw(Factory().getCNSCardRSASignApdu(0, tooLong.data(), 120)), 0x6A80);
    // Deciphering what OpenSSL enciphered with the public half; a cryptogram a byte short is refused.
    ASSERT_EQ(k.sw(Factory().getCNSCardSetSEKeyApdu(1, 0xB884)), 0x9000);
    Bytes secret = text("top secret"), c = rsa(pub, Op::Encrypt, secret);
    EXPECT_EQ(DataOf(k.send(Factory().getCNSCardRSADecryptApdu(c.data(), unsigned(c.size())))), secret);
    EXPECT_EQ(k.sw(Factory().getCNSCardRSADecryptApdu(c.data(), 127)), 0x6A80);
    const Bytes enc = DataOf(k.send(Factory().getCNSCardRSAEncryptApdu(secret.data(), 10)));  // 00 and the cryptogram
    ASSERT_TRUE(enc.size() == 129u && enc[0] == 0x00);
    EXPECT_EQ(rsa(pub, Op::Decrypt, Bytes(enc.begin() + 1, enc.end())), secret);
}
// Keys of a deactivated DF sign nothing until it is activated again; its PINs still take VERIFY.
TEST(DeactivatedApplication, ItsKeysRefuseToWorkUntilActivated)
{
    CardKit k;
    k.card().loadDemoContent(512);
    ASSERT_EQ(k.select(CardSim::DemoCard::AppDF), 0x9000);
    ASSERT_EQ(k.verify(CardSim::DemoCard::UserPin, CardSim::DemoCard::UserPinValue), 0x9000);
    Bytes digest(20, 0x5A);
    auto sign = [&] { return k.sw(Factory().getCNSCardRSASignApdu(0, digest.data(), unsigned(digest.size()))); };
    ASSERT_EQ(sign(), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardDeactivateApdu()), 0x9000);
    EXPECT_EQ(sign(), 0x6985);
    EXPECT_EQ(k.verify(CardSim::DemoCard::UserPin, "00000"), 0x63C2);
    ASSERT_EQ(k.sw(Factory().getCNSCardActivateApdu()), 0x9000);
    ASSERT_EQ(k.verify(CardSim::DemoCard::UserPin, CardSim::DemoCard::UserPinValue), 0x9000);
    EXPECT_EQ(sign(), 0x9000);
}

}  // namespace
