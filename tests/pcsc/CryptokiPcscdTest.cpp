// The built module, loaded as a client loads it, against the private pcscd.
#include "PcscdEnvironment.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "cnslib/transport/QorTalk.h"
#include "cryptoki/SharedMemory.h"
#include "platform/cryptoki.h"
#include "tests/support/TimeLimit.h"

using CardSim::SimulatedReader;
using TestSupport::Eventually;
using TestSupport::ExitStatusWithin;
using TestSupport::ReadByteWithin;

namespace {

// The module loaded and initialised; ready when both went well.
struct LoadedModule {
    LoadedModule()
    {
        auto get = reinterpret_cast<CK_C_GetFunctionList>(handle ? dlsym(handle.get(), "C_GetFunctionList") : nullptr);
        ready = get != nullptr && get(&list) == CKR_OK && list->C_Initialize(nullptr) == CKR_OK;
    }
    CK_FUNCTION_LIST* operator->() const { return list; }
    std::unique_ptr<void, int (*)(void*)> handle{dlopen(QOR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL), &dlclose};
    CK_FUNCTION_LIST* list = nullptr;
    bool ready = false;
};

bool HasCard(const LoadedModule& p11, CK_SLOT_ID slot)
{
    CK_SLOT_INFO info;
    return p11->C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
}

// The slot of the next event, 99 when the wait failed.
CK_SLOT_ID NextEvent(const LoadedModule& p11)
{
    CK_SLOT_ID slot = 99;
    auto result = std::async(std::launch::async, [&] { return p11->C_WaitForSlotEvent(0, &slot, nullptr); });
    if (result.wait_for(std::chrono::seconds(15)) != std::future_status::ready)
        return p11->C_Finalize(nullptr), 99;  // ends the wait
    return result.get() == CKR_OK ? slot : 99;
}

// A child with the module ready, finalised after body; exits with body's answer, 1 when not ready.
pid_t ModuleChild(const std::function<int(LoadedModule&)>& body)
{
    const pid_t child = fork();
    if (child != 0) return child;
    LoadedModule p11;
    const int rc = p11.ready ? body(p11) : 1;
    p11->C_Finalize(nullptr);
    _exit(rc);
}

unsigned long EventCount(CSharedMemory& segment) { return segment.GetPCSCInfo() & CSharedMemory::kEventCounterMask; }

TEST(CryptokiPcscd, SlotsAreTheReadersAndFollowTheCard)
{
    LoadedModule p11;
    ASSERT_TRUE(p11.ready);
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(HasCard(p11, 0));
    {
        SimulatedReader reader(0);
        reader.insert();
        EXPECT_TRUE(Eventually([&] { return HasCard(p11, 0); }));
        EXPECT_EQ(NextEvent(p11), 0u);
        // The card has a token once the module recognises it, or none.
        CK_TOKEN_INFO info;
        const CK_RV tokenInfo = p11->C_GetTokenInfo(0, &info);
        EXPECT_TRUE(tokenInfo == CKR_OK || tokenInfo == CKR_TOKEN_NOT_RECOGNIZED) << std::hex << tokenInfo;
        EXPECT_EQ(p11->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
        reader.remove();
        EXPECT_TRUE(Eventually([&] { return !HasCard(p11, 0); }));
        EXPECT_EQ(NextEvent(p11), 0u);
    }
    // Both listeners are mid-wait on pcscd: C_Finalize wakes them.
    auto finalized = std::async(std::launch::async, [&] { return p11->C_Finalize(nullptr); });
    ASSERT_EQ(finalized.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(finalized.get(), CKR_OK);
}

// The children stay initialised until the count is read: were one to finalise early, the other could
// take the counting lock over before its own listener had seen the insertion, and count it again.
TEST(CryptokiPcscd, TwoProcessesCountOneEventOnce)
{
    CSharedMemory segment(CardSim::PcscdFixture::readerName(0));
    const unsigned long before = EventCount(segment);
    int toParent[2], toChildren[2];
    ASSERT_EQ(pipe(toParent) + pipe(toChildren), 0);
    pid_t children[2];
    for (pid_t& child : children) {
        child = ModuleChild([&](LoadedModule& p11) {
            close(toChildren[1]);  // the parent's close then ends the pipe
            if (write(toParent[1], "r", 1) != 1) return 2;
            const bool seen = NextEvent(p11) == 0 && HasCard(p11, 0);
            if (write(toParent[1], seen ? "y" : "n", 1) != 1) return 2;
            return ReadByteWithin(toChildren[0], std::chrono::seconds(60)), seen ? 0 : 3;  // until the count is read
        });
        ASSERT_GE(child, 0);
    }
    auto read2 = [&] { return std::string{char(ReadByteWithin(toParent[0], std::chrono::seconds(30))),
                                          char(ReadByteWithin(toParent[0], std::chrono::seconds(30)))}; };
    EXPECT_EQ(read2(), "rr");
    SimulatedReader reader(0);
    reader.insert();
    EXPECT_EQ(read2(), "yy");
    EXPECT_EQ(EventCount(segment) - before, 1u);
    close(toChildren[1]);
    for (pid_t child : children) EXPECT_EQ(ExitStatusWithin(child, std::chrono::seconds(30)), 0);
    EXPECT_EQ(EventCount(segment) - before, 1u);
    for (int fd : {toParent[0], toParent[1], toChildren[0]}) close(fd);
}

// Another program connecting to the card changes the reader's state only.
TEST(CryptokiPcscd, ConnectingToTheCardIsNoCardEvent)
{
    SimulatedReader reader(0);
    reader.insert();
    LoadedModule p11;
    ASSERT_TRUE(p11.ready);
    ASSERT_TRUE(HasCard(p11, 0));
    CSharedMemory segment(reader.readerName());
    const unsigned long before = EventCount(segment);
    std::string name = reader.readerName();
    void* talker = nullptr;
    ASSERT_EQ(QORTalkCreateTalker(&name[0], &talker), 0u);
    EXPECT_EQ(QORTalkOpenReader(talker, 1, 0), 0u);  // exclusive: the state flags change
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(QORTalkCloseReader(talker), 0u);
    QORTalkDestroyTalker(talker);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CK_SLOT_ID slot = 9;
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(EventCount(segment), before);
    EXPECT_TRUE(HasCard(p11, 0));
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
}

// After C_InitToken in one process, another sees the segment's init-token version move and rebuilds.
TEST(CryptokiPcscd, AnotherProcessRebuildsItsTokenAfterInitToken)
{
    SimulatedReader reader(0);
    reader.card().loadBlankContent();
    reader.insert();
    CSharedMemory segment(reader.readerName());
    const std::uint8_t versionBefore = segment.GetInitTokenVersion();
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready) + pipe(done), 0);
    auto tokenIs = [](LoadedModule& p11, const char* label) {
        return Eventually([&] {
            CK_TOKEN_INFO info;
            return p11->C_GetTokenInfo(0, &info) == CKR_OK &&
                   (label == nullptr || ((info.flags & CKF_TOKEN_INITIALIZED) &&
                                         std::string(reinterpret_cast<char*>(info.label), 10) == label));
        }, std::chrono::seconds(30));  // generous for a loaded machine: the condition ends it at once
    };
    const pid_t child = ModuleChild([&](LoadedModule& p11) {
        CK_TOKEN_INFO info;
        char one = 1;
        if (!tokenIs(p11, nullptr) || p11->C_GetTokenInfo(0, &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED))
            return 2;
        return write(ready[1], &one, 1) != 1 || read(done[0], &one, 1) != 1 ? 3 : tokenIs(p11, "Rebuilt 01") ? 0 : 4;
    });
    ASSERT_GE(child, 0);
    ASSERT_EQ(ReadByteWithin(ready[0], std::chrono::seconds(30)), 1);
    {
        LoadedModule p11;
        ASSERT_TRUE(p11.ready);
        ASSERT_TRUE(tokenIs(p11, nullptr));
        std::string label = "Rebuilt 01" + std::string(22, ' ');
        CK_UTF8CHAR so[] = "12345678";
        EXPECT_EQ(p11->C_InitToken(0, so, 8, reinterpret_cast<CK_UTF8CHAR_PTR>(&label[0])), CKR_OK);
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    }
    EXPECT_EQ(std::uint8_t(versionBefore + 1), segment.GetInitTokenVersion());
    ASSERT_EQ(write(done[1], "d", 1), 1);
    EXPECT_EQ(ExitStatusWithin(child, std::chrono::seconds(60)), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

}  // namespace
