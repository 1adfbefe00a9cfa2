// The qor-cardsim runner with an image file: the card a run leaves behind
// is the one the next run serves, whatever content that run names; the
// counters file is written when the run ends. Each run has its own private
// pcscd and is bounded in time.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cardsim/Card.h"

namespace {

const std::string kRunner = std::string(QOR_TEST_BINARY_DIR) + "/cardsim/qor-cardsim";

int run(const std::string& args)
{
    const int st = std::system(("timeout 60 " + kRunner + " " + args + " 2>/dev/null").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool holdsTokenApplication(const std::string& image)
{
    CardSim::Card card;
    card.loadContent("blank");
    if (!card.useImage(image))
        return false;
    bool found = false;
    card.withState([&](CardSim::CardState& s) { found = s.find({0x1100}) != nullptr; });
    return found;
}

TEST(CardsimRunner, TheNextRunServesTheCardThePreviousOneLeft)
{
    char dir[] = "/tmp/qor-runner-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string image = std::string(dir) + "/card.img";
    const std::string counts = std::string(dir) + "/counts.txt";

    ASSERT_EQ(run("--pcscd --content personalised --image " + image + " --counts " + counts +
                  " -- true"),
              0);
    EXPECT_TRUE(holdsTokenApplication(image));
    std::ifstream in(counts);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("commands "), std::string::npos) << text.str();

    // A blank card asked for, but the image already holds a card: that one.
    ASSERT_EQ(run("--pcscd --content blank --image " + image + " -- true"), 0);
    EXPECT_TRUE(holdsTokenApplication(image));
    // The command's status is the run's.
    EXPECT_EQ(run("--pcscd --content blank --image " + image + " -- false"), 1);
    EXPECT_EQ(run("--pcscd --content no-such-content -- true"), 2);
    std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
