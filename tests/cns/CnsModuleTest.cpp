// The module over a CNS card, as a client sees it in one long-lived
// process: the slot's token is the CNS token, its public objects are listed
// with their attributes, and an object that another process writes through
// its own token on the same reader shows in the next listing.
#include "WriteKit.h"
#include "CnsObjects.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

#include "platform/cryptoki.h"
#include "tests/support/TimeLimit.h"

namespace CnsTest {
namespace {

std::set<std::string> Labels(CK_SESSION_HANDLE session)
{
    std::set<std::string> labels;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE match = {CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(CKR_OK, C_FindObjectsInit(session, &match, 1));
    CK_OBJECT_HANDLE found[64];
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, C_FindObjects(session, found, 64, &n));
    C_FindObjectsFinal(session);
    for (CK_ULONG i = 0; i < n; ++i) {
        char label[64] = {};
        char application[16] = {};
        CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, label, sizeof label - 1}, {CKA_APPLICATION, application, sizeof application}};
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, found[i], tmpl, 2));
        EXPECT_EQ(std::string("qor"), std::string(application, tmpl[1].ulValueLen));
        labels.insert(std::string(label, tmpl[0].ulValueLen));
    }
    return labels;
}

TEST(CnsModule, AnotherProcesssObjectShowsInTheNextListing)
{
    const std::string image = "/tmp/qor-cns-module-" + std::to_string(getpid());
    const std::string reader = "QOR CNS Module " + std::to_string(getpid());
    std::remove(image.c_str());
    CardSim::Card card;
    card.loadPersonalisedContent();
    card.useImage(image);
    TokenKit::Setup setup;
    setup.image = image;
    {
        TokenKit writer(setup);
        PutPublicObjects(*writer.token, 2);
    }
    std::unique_ptr<CardSim::InProcessReader> inReader(new CardSim::InProcessReader(card, reader));
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, &slot, &count));
    ASSERT_EQ(1u, count);
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(slot, &info));
    EXPECT_EQ(0, std::memcmp(info.serialNumber, CardSim::CnsCard::SerialNumber, 8));
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(CKR_OK, C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
    EXPECT_EQ((std::set<std::string>{ObjectLabel(0), ObjectLabel(1)}), Labels(session));

    // Another process writes through its own token, naming the module's reader.
    EXPECT_EQ(0, TestSupport::InChildWithin(std::chrono::seconds(20), [&] {
        setup.reader = reader;
        TokenKit other(setup);
        PutPublicObjects(*other.token, 1, {}, 2);
        return 0;
    }));
    EXPECT_EQ((std::set<std::string>{ObjectLabel(0), ObjectLabel(1), ObjectLabel(2)}), Labels(session));
    C_CloseSession(session);
    C_Finalize(nullptr);
    inReader.reset();
    card.detachImage();
    std::remove(image.c_str());
}

}  // namespace
}  // namespace CnsTest
