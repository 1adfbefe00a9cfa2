// The qor-cardsim runner: the next run serves the card a run left, counters are written, its status is its command's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "cardsim/Card.h"
#include "tests/support/EnvScope.h"

namespace {

int RunCardsim(const std::string& args)
{
    const std::string runner = std::string(QOR_TEST_BINARY_DIR) + "/cardsim/qor-cardsim";
    const int st = std::system(("timeout 60 " + runner + " --pcscd " + args + " 2>/dev/null").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool HoldsTokenApplication(const std::string& image)
{
    CardSim::Card card;
    card.loadContent("blank");
    bool found = false;
    card.useImage(image) && (card.withState([&](CardSim::CardState& s) { found = s.find({0x1100}) != nullptr; }), true);
    return found;
}

TEST(CardsimRunner, TheNextRunServesTheCardThePreviousOneLeft)
{
    TestSupport::TempDir dir;
    const std::string image = dir.path() + "/card.img", counts = dir.path() + "/counts.txt";
    ASSERT_EQ(RunCardsim("--content personalised --image " + image + " --counts " + counts + " -- true"), 0);
    EXPECT_TRUE(HoldsTokenApplication(image));
    EXPECT_EQ(std::system(("grep -q 'commands ' " + counts).c_str()), 0) << "no counters written";
    // A blank card asked for, but the image holds a card already: that one.
    ASSERT_EQ(RunCardsim("--content blank --image " + image + " -- true"), 0);
    EXPECT_TRUE(HoldsTokenApplication(image));
    EXPECT_EQ(RunCardsim("--content blank --image " + image + " -- false"), 1);
    EXPECT_EQ(RunCardsim("--content no-such-content -- true"), 2);
}

}  // namespace
