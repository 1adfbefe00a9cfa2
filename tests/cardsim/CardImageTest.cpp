// The card image: every content survives a round trip byte for byte, and a
// damaged or hostile image is refused without touching the card's state.
#include "tests/support/CardKit.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"

#include <gtest/gtest.h>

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

}  // namespace
