// Two processes on one card (the simulated card's shared image file): what
// one writes through its CNS token, the other's token reads.
#include "CnsKit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cardsim/CnsContent.h"
#include "cns/TokenInfoFile.h"
#include "tests/support/TimeLimit.h"

namespace CnsTest {
namespace {

std::string ImagePath()
{
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/qor-cns-image-%d", static_cast<int>(getpid()));
    return path;
}

// Runs fn in a child; its exit status, or -1 when it crashed or took longer
// than the limit (it is then killed).
int InChild(const std::function<int()>& fn, std::chrono::seconds limit = std::chrono::seconds(20))
{
    return TestSupport::InChildWithin(limit, fn, 2);
}

TEST(CnsTwoProcesses, ALabelWrittenByOneIsReadByTheOther)
{
    const std::string image = ImagePath();
    std::remove(image.c_str());
    {
        CardSim::Card card;
        card.loadPersonalisedContent();
        card.useImage(image);
    }
    const int rc = InChild([&] {
        CnsKit kit(CnsKit::Content::Test);
        kit.card.useImage(image);
        CCnsToken& token = kit.Build();
        CK_TOKEN_INFO info;
        token.BeginTokenTransaction(false, false);
        token.ReadTokenInfo(info);
        std::memset(info.label, ' ', 32);
        std::memcpy(info.label, "Changed by the first", 20);
        const std::string so = CardSim::CnsCard::SoPinValue;
        token.Api().VerifyPIN(BSOInCNSPathDFFID(std::vector<uint16_t>{}, CnsLayout::kSoPin),
                              reinterpret_cast<const unsigned char*>(so.data()), so.size());
        token.WriteTokenInfo(info);
        token.EndTokenTransaction(true);
        return 0;
    });
    ASSERT_EQ(0, rc);
    CnsKit kit(CnsKit::Content::Test);
    kit.card.useImage(image);
    CCnsToken& token = kit.Build();
    CK_TOKEN_INFO info;
    token.BeginTokenTransaction(false, false);
    token.ReadTokenInfo(info);
    token.EndTokenTransaction(false);
    EXPECT_EQ(0, std::memcmp(info.label, "Changed by the first", 20));
    kit.token.reset();
    kit.talker.reset();
    kit.card.detachImage();
    std::remove(image.c_str());
}

}  // namespace
}  // namespace CnsTest
