// The card image: every content survives a round trip byte for byte, a
// damaged or hostile image is refused without touching the card's state. One
// card for several holders through its image file: holders in one process and
// in forked ones (under a time limit) see each other's writes and try
// counters, keep their own selection and security status, never lose a
// write, and a holder killed mid-work leaves an image the next one reads.
#include "tests/support/CardKit.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TimeLimit.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"

#include <fstream>
#include <string>

using CardSim::Bytes;
using CardSim::Card;
using CardSim::CardState;
namespace CardImage = CardSim::CardImage;

using namespace TestSupport;

namespace {

uint64_t fnv1a(const uint8_t* p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// An image around a body of our own making: magic, length, body, checksum.
Bytes frame(const Bytes& body)
{
    Bytes out{'Q', 'O', 'R', 'C', 'A', 'R', 'D', '1'};
    for (int i = 3; i >= 0; --i)
        out.push_back(uint8_t(body.size() >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    const uint64_t h = fnv1a(body.data(), body.size());
    for (int i = 7; i >= 0; --i)
        out.push_back(uint8_t(h >> (8 * i)));
    return out;
}

Bytes bodyOf(const Bytes& image)
{
    return Bytes(image.begin() + 12, image.end() - 8);
}

Bytes imageOfContent(const std::string& name)
{
    Card card;
    if (name == "demo")
        card.loadDemoContent(512);  // a small key keeps the test quick
    else
        card.loadContent(name);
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
        for (const auto& c : copy.mf->children)
            EXPECT_EQ(c->parent, copy.mf.get());
        for (const auto& o : copy.mf->objects)
            EXPECT_EQ(o->owner, copy.mf.get());
    }
}

TEST(CardImage, AHolderKeepsItsSessionKeysWhileTheCardsOwnAreStored)
{
    CardState s;
    s.mf = std::make_unique<CardSim::CardFile>();
    s.mf->kind = CardSim::CardFile::Kind::DF;
    // A session's key and chaining in use, the card's own saved.
    s.sm.keyLen = 16;
    s.sm.keys[0] = Bytes(16, 0x11);
    s.sm.savedKeyLen = 24;
    s.sm.savedKeys[0] = Bytes(24, 0x22);
    s.sm.ivFromChallenge = s.sm.sessionKeys = true;
    const Bytes image = CardImage::save(s);
    std::string error;
    for (const bool inSession : {false, true}) {
        SCOPED_TRACE(inSession ? "a holder in a session takes the card's keys as its saved ones" : "a fresh holder");
        CardState holder;
        holder.sm.sessionKeys = holder.sm.ivFromChallenge = inSession;
        holder.sm.keys[0] = Bytes(16, 0x33);
        holder.sm.keyLen = 16;
        ASSERT_TRUE(CardImage::load(image, holder, error)) << error;
        EXPECT_EQ(holder.sm.keys[0], inSession ? Bytes(16, 0x33) : Bytes(24, 0x22));
        EXPECT_EQ(holder.sm.keyLen, inSession ? 16u : 24u);
        EXPECT_EQ(holder.sm.ivFromChallenge, inSession);  // a session chains on
        if (inSession) {
            EXPECT_FALSE(holder.sm.savedIvFromChallenge);
            EXPECT_EQ(holder.sm.savedKeys[0], Bytes(24, 0x22));
            EXPECT_EQ(holder.sm.savedKeyLen, 24u);
        }
    }
}

// Every damaged form of a real image is refused and leaves the state whole.
TEST(CardImage, DamagedImagesAreRefusedAndChangeNothing)
{
    const Bytes good = imageOfContent("personalised");
    const Bytes body = bodyOf(good);
    Card target;
    target.loadContent("blank");
    Bytes before;
    target.withState([&](CardState& s) { before = CardImage::save(s); });

    struct Case {
        std::string what;
        Bytes image;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"magic only", Bytes(good.begin(), good.begin() + 8)},
        {"other magic", [&] { Bytes b = good; b[7] = '2'; return b; }()},
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"one byte more", [&] { Bytes b = good; b.push_back(0); return b; }()},
        {"a flipped bit", [&] { Bytes b = good; b[b.size() / 2] ^= 0x10; return b; }()},
        {"length too large", [&] { Bytes b = good; b[8] = 0x7F; return b; }()},
        // Checksums that agree over bodies that lie.
        {"bytes after the body", [&] { Bytes b = body; b.push_back(0); return frame(b); }()},
        {"a data-object count of four thousand million",
         [&] {
             // Body: key length, four keys, two flags, environment (9),
             // memory (4), then the data-object count.
             Bytes b = body;
             size_t at = 1;
             for (int i = 0; i < 4; ++i) {
                 const size_t n = size_t(b[at]) << 24 | size_t(b[at + 1]) << 16 |
                                  size_t(b[at + 2]) << 8 | b[at + 3];
                 at += 4 + n;
             }
             at += 2 + 9 + 4;
             for (int i = 0; i < 4; ++i)
                 b[at + size_t(i)] = 0xFF;
             return frame(b);
         }()},
    };
    for (size_t n = 0; n < body.size(); n += 7)
        cases.push_back({"body cut to " + std::to_string(n), frame(Bytes(body.begin(), body.begin() + long(n)))});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        bool loaded = true;
        target.withState([&](CardState& s) { loaded = CardImage::load(c.image, s, error); });
        EXPECT_FALSE(loaded);
        EXPECT_FALSE(error.empty());
        Bytes after;
        target.withState([&](CardState& s) { after = CardImage::save(s); });
        EXPECT_EQ(after, before);
    }
}

TEST(CardImage, ATreeDeeperThanAnyCardIsRefused)
{
    CardState s;
    s.mf = std::make_unique<CardSim::CardFile>();
    s.mf->kind = CardSim::CardFile::Kind::DF;
    CardSim::CardFile* df = s.mf.get();
    for (uint16_t i = 0; i < 40; ++i)
        df = df->addDF(uint16_t(0x2000 + i));
    CardState back;
    std::string error;
    EXPECT_FALSE(CardImage::load(CardImage::save(s), back, error));
    EXPECT_NE(error.find("deep"), std::string::npos) << error;
}

// Runs each body in a child of its own, all at once; each child's exit
// status is its body's result (an exception: 99, past the limit: -1).
std::vector<int> runChildren(const std::vector<std::function<int()>>& bodies, std::chrono::milliseconds limit)
{
    std::vector<pid_t> pids;
    for (const auto& body : bodies) {
        const pid_t pid = fork();
        if (pid == 0) {
            int rc = 99;
            try {
                rc = body();
            } catch (...) {
            }
            _exit(rc);
        }
        pids.push_back(pid);
    }
    std::vector<int> status;
    for (pid_t pid : pids)
        status.push_back(pid > 0 ? ExitStatusWithin(pid, limit) : -3);
    return status;
}

uint16_t sw(Card& c, const std::string& command)
{
    return SwOf(c.transmit(Hex(command)));
}

const char kVerifyPin10[] = "0020009008 3132333435FFFFFF";
const char kSelect1101[] = "00A4080004 1100 1101";

// The test content with a linear file of variable records (1100/1200) and
// a small cyclic one (1100/1201), both open to everyone.
void addRecordFiles(Card& card)
{
    card.withState([](CardState& s) {
        CardSim::CardFile* app = s.find({0x1100});
        app->addRecordEF(0x1200, 0x04, 0, 4000, CardSim::accessAll(CardSim::AccessRule::always()));
        app->addRecordEF(0x1201, 0x06, 4, 40, CardSim::accessAll(CardSim::AccessRule::always()));
    });
}

TEST(SharedCard, HoldersInOneProcessShareTheCardButNotTheirSecurityStatus)
{
    TempDir dir;
    const std::string path = dir.path() + "/card.img";
    Card a, b;
    EXPECT_FALSE(a.useImage(path));  // made from a's content
    EXPECT_TRUE(b.useImage(path));   // b takes the card that is there

    ASSERT_EQ(sw(a, kSelect1101), 0x9000);
    ASSERT_EQ(sw(a, kVerifyPin10), 0x9000);
    ASSERT_EQ(sw(a, "00D6000003 414243"), 0x9000);

    ASSERT_EQ(sw(b, kSelect1101), 0x9000);
    EXPECT_EQ(SpacedHex(b.transmit(Hex("00B0000003"))), SpacedHex(Hex("414243 9000")));
    // b has verified nothing: the card's status is each holder's own.
    EXPECT_EQ(sw(b, "00D6000001 58"), 0x6982);

    // Try counters are the card's: b's wrong PIN costs a's card a try.
    EXPECT_EQ(sw(b, "0020009008 3939393939FFFFFF"), 0x63C2);
    EXPECT_EQ(sw(a, "00200090"), 0x9000);  // a is still verified
    ASSERT_EQ(sw(b, kVerifyPin10), 0x9000);
    EXPECT_EQ(sw(a, "0020009008 3939393939FFFFFF"), 0x63C2);
    ASSERT_EQ(sw(b, "00D6000301 44"), 0x9000);

    // a's selection survived the card being read again under it.
    EXPECT_EQ(SpacedHex(a.transmit(Hex("00B0000004"))), SpacedHex(Hex("41424344 9000")));
    // The card's own secure-messaging keys are shared too (TheCardsOwnSecureMessagingKeysAreSharedToo).
    a.loadSmKeys(Bytes(4 * 24, 0x42), 24);
    b.withState([&](CardState& s) {
        EXPECT_EQ(s.sm.keyLen, 24u);
        EXPECT_EQ(s.sm.keys[3], Bytes(24, 0x42));
    });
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
        a.withState([&](CardState& s) { kept = CardSim::CardImage::save(s); });
    }
    Card next;
    next.loadContent("blank");
    EXPECT_TRUE(next.useImage(path));
    Bytes now;
    next.withState([&](CardState& s) { now = CardSim::CardImage::save(s); });
    EXPECT_EQ(now, kept);
    EXPECT_EQ(sw(next, "00200091"), 0x63C2);

    // New content given to a card with an image goes to the image at once.
    next.loadContent("blank");
    Card third;
    EXPECT_TRUE(third.useImage(path));
    EXPECT_EQ(sw(third, "00A4080002 1100"), 0x6A82);
}

TEST(SharedCard, AFileThatIsNoCardIsRefused)
{
    TempDir dir;
    std::ofstream(dir.path() + "/other") << "not a card";
    Card c;
    EXPECT_THROW(c.useImage(dir.path() + "/other"), std::runtime_error);
    EXPECT_FALSE(c.usesImage());
    EXPECT_THROW(c.useImage(dir.path() + "/no/such/dir/card.img"), std::runtime_error);
}

// Two processes appending to one record file lose nothing and keep their
// order: each with a card of its own on the image, or both with the card of
// the holder they were forked from (each must still take the image's lock).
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
        auto appender = [&](uint8_t who) {
            return [&, who]() {
                Card own;
                Card& c = forked ? holder : own;
                if (!forked && (!own.useImage(path) || sw(own, "00A4080004 1100 1200") != 0x9000))
                    return 98;
                int failures = 0;
                for (int i = 0; i < kEach; ++i) {
                    Bytes apdu = Hex("00E2000004");
                    apdu.insert(apdu.end(), {who, uint8_t(i), 0x00, 0x00});
                    failures += SwOf(c.transmit(apdu)) != 0x9000;
                }
                return failures;
            };
        };
        EXPECT_EQ(runChildren({appender('A'), appender('B')}, std::chrono::seconds(60)), (std::vector<int>{0, 0}));
        // The parent's own card catches up at its next command.
        ASSERT_EQ(sw(holder, "00A4080004 1100 1200"), 0x9000);
        std::vector<Bytes> records;
        holder.withState([&](CardState& s) { records = s.find({0x1100, 0x1200})->records; });
        ASSERT_EQ(records.size(), size_t(2 * kEach));
        for (uint8_t who : {uint8_t('A'), uint8_t('B')}) {
            int next = 0;
            for (const Bytes& r : records)
                EXPECT_TRUE(r[0] != who || r[1] == next++);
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
                c.transmit(Hex("00E2000004 " + SpacedHex({uint8_t(i >> 24), uint8_t(i >> 16),
                                                         uint8_t(i >> 8), uint8_t(i)})));
        }
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // The next holder reads the card and writes to it, within a time limit.
        const int next = InChildWithin(std::chrono::seconds(20), [&] {
            Card c;
            c.useImage(path);
            if (sw(c, "00A4080004 1100 1201") != 0x9000)
                return 1;
            return sw(c, "00E2000004 FFFFFFFF") == 0x9000 ? 0 : 2;
        });
        EXPECT_EQ(next, 0);
    }
}

}  // namespace
