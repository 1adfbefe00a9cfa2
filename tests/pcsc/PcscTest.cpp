// What only a real PC/SC shows: the qor-cardsim runner, the built module loaded as clients do, the talker's exports.
#include "PcscdEnvironment.h"
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <cstdio>
#include "cardsim/Card.h"
#include "cnslib/transport/CardCommands.h"
#include "cnslib/transport/PcscApi.h"
#include "cnslib/transport/QorTalk.h"
#include "cryptoki/SharedMemory.h"
#include "platform/cryptoki.h"
#include "tests/support/CardKit.h"
#include "tests/support/EnvScope.h"
#include "tests/support/PrivatePcscd.h"
#include "tests/support/RowName.h"
#include "tests/support/TalkerHandle.h"
#include "tests/support/TimeLimit.h"
using CardSim::Bytes;
using CardSim::SimulatedReader;
using TestSupport::Eventually;
using TestSupport::ExitStatusWithin;
using TestSupport::ReadByteWithin;
using TestSupport::SwOf;
using Talker = TestSupport::TalkerHandle;
using U = std::vector<unsigned>;
namespace {
struct Inserted : SimulatedReader { explicit Inserted(int slot) : SimulatedReader(slot) { insert(); } };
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
    p11->C_Finalize(nullptr), _exit(rc);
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
        CK_TOKEN_INFO info;  // the card has a token once the module recognises it, or none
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
// Children stay initialised until the count is read, lest one take the counting lock and count the insertion again.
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
    Inserted reader(0);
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
    Inserted reader(0);
    LoadedModule p11;
    ASSERT_TRUE(p11.ready && HasCard(p11, 0));
    CSharedMemory segment(reader.readerName());
    const unsigned long before = EventCount(segment);
    {
        Talker talker(reader.readerName());
        EXPECT_EQ(QORTalkOpenReader(talker.t, 1, 0), 0u);  // exclusive: the state flags change
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(QORTalkCloseReader(talker.t), 0u);
    }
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
    reader.card().loadBlankContent(), reader.insert();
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
        ASSERT_TRUE(p11.ready && tokenIs(p11, nullptr));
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
// GET CHALLENGE through t: the talker's code, or the card's status word when it went through.
unsigned Challenge(Talker& t) { Bytes r; unsigned rc = t.transmit({0, 0x84, 0, 0, 8}, r); return rc ? rc : SwOf(r); }
// pcsc-lite underneath, counting the reconnects that succeed (the talker reconnects only on a reset).
int g_reconnects = 0;
LONG SeenReconnect(SCARDHANDLE c, DWORD s, DWORD p, DWORD i, LPDWORD ap)
{
    const LONG rv = CNSLib::DefaultPcscFunctions().Reconnect(c, s, p, i, ap);
    return g_reconnects += rv == LONG(SCARD_S_SUCCESS), rv;
}
TEST(TalkerPcsc, TransactionsRecoverFromAResetByAnotherClient)
{
    Inserted reader(0);
    Talker first(reader.readerName()), second(reader.readerName());
    for (Talker* t : {&first, &second}) ASSERT_EQ(0u, QORTalkOpenReader(t->t, 2, 1));
    ASSERT_EQ(0u, QORTalkBeginTransaction(first.t));
    EXPECT_EQ((U{Challenge(first), QORTalkEndTransaction(first.t)}), (U{0x9000, 0}));
    ASSERT_EQ(0u, QORTalkResetReader(second.t, 1, 0, 1));
    CNSLib::PcscFunctions noted = CNSLib::DefaultPcscFunctions();
    noted.Reconnect = SeenReconnect, g_reconnects = 0;
    CNSLib::ScopedPcscFunctions scope(noted);
    EXPECT_EQ(0u, QORTalkBeginTransaction(first.t));
    EXPECT_LT(0, g_reconnects) << "the other client's reset was not seen";
    EXPECT_EQ((U{Challenge(first), QORTalkEndTransaction(first.t)}), (U{0x9000, 0}));
    EXPECT_EQ(33u, QORTalkEndTransaction(first.t));  // nothing left to end
}
TEST(TalkerPcsc, CardRemovalAndInsertionAreEvents)
{
    Inserted reader(0);
    Talker talker(reader.readerName());
    ASSERT_EQ(0u, QORTalkOpenReader(talker.t, 2, 1));
    unsigned int event = 7;
    unsigned long counter = 0;
    auto wait = [&](unsigned ms) {  // the answer and the event: 14 is a wait that timed out
        const unsigned rc = QORTalkWaitForCardEvent(talker.t, &event, ms, &counter);
        return rc * 10 + event;
    };
    EXPECT_EQ(1u, wait(1000));
    event = 7;
    EXPECT_EQ(141u, wait(50));
    const unsigned long before = counter;
    reader.remove();
    EXPECT_EQ(0u, wait(10000));
    EXPECT_NE(before, counter);
    EXPECT_EQ(18u, Challenge(talker));
    EXPECT_EQ(0u, QORTalkCloseReader(talker.t));  // a removed card still closes
    reader.insert();
    const unsigned rc = QORTalkWaitForCardEventAndGetPCSCEventCounter(talker.t, &event, 10000, &counter);
    EXPECT_EQ(std::make_tuple(rc, event, counter & 0xFFFF), std::make_tuple(0u, 1u, 0ul));
    ASSERT_EQ(0u, QORTalkOpenReader(talker.t, 2, 1));
    EXPECT_EQ(0x9000u, Challenge(talker));
}
// The last plain test of the program: the readers listed, the daemon stopped and started again.
TEST(TalkerPcsc, ServiceDownIs42AndAFreshContextFollowsItsReturn)
{
    unsigned int size = 0;
    ASSERT_EQ(0u, QORTalkListReaders(nullptr, &size));
    std::vector<char> buf(size);
    unsigned int len = size;
    ASSERT_EQ(0u, QORTalkListReaders(buf.data(), &len));
    EXPECT_EQ(size - 1, len);
    const std::string all(buf.data(), len);
    for (int i : {0, 1}) EXPECT_NE(std::string::npos, all.find(CardSim::PcscdFixture::readerName(i) + '\0')) << i;
    EXPECT_EQ((std::pair<unsigned, unsigned>{QORTalkListReaders(buf.data(), &(len = size - 1)), len}),
              std::make_pair(4u, size));  // one byte short: 4 and the size needed
    const std::string name = CardSim::PcscdFixture::readerName(0);
    Talker talker(name), connected(name), idle(name);
    unsigned int event = 7;
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(talker.t, &event, 1000, nullptr));
    ASSERT_NE(0, talker.pcsc()->getCardContext());
    Inserted reader(0);
    ASSERT_EQ(0u, QORTalkOpenReader(connected.t, 2, 1));
    ASSERT_EQ(0u, QORTalkWaitForCardEvent(idle.t, &event, 1000, nullptr));  // a context, no connection
    TestSupport::RequirePrivatePcscd().stop(), event = 7;
    const unsigned rc = QORTalkWaitForCardEvent(talker.t, &event, 1000, nullptr);
    EXPECT_EQ(std::make_tuple(rc, event, talker.pcsc()->getCardContext()), std::make_tuple(42u, 7u, 0l));
    // Still down: the same answer at once, never a "no event" to loop on.
    EXPECT_EQ(42u, QORTalkWaitForCardEvent(talker.t, &event, 1000, nullptr));
    TestSupport::RequirePrivatePcscd().start();
    EXPECT_EQ(0u, QORTalkWaitForCardEvent(talker.t, &event, 1000, nullptr));
    EXPECT_EQ(0u, event);  // no card in the reader
    EXPECT_NE(0, talker.pcsc()->getCardContext());
    reader.insert();  // handles of the stopped daemon: a connection closes as gone, a context gives way to a new one
    EXPECT_EQ(0u, QORTalkCloseReader(connected.t));
    for (Talker* t : {&connected, &idle}) EXPECT_EQ(0u, QORTalkOpenReader(t->t, 2, 1));
}
// After "go" on in, a transaction around GET CHALLENGE; on out a byte a step (o, b, t, e), upper case if it failed.
void Contend(const std::string& reader, int in, int out)
{
    Talker talker(reader);
    auto report = [&](char s, bool ok) { const char c = ok ? s : char(s - 'a' + 'A'); (void)!write(out, &c, 1); };
    report('o', QORTalkOpenReader(talker.t, 2, 1) == 0);
    char go = 0;
    if (read(in, &go, 1) != 1) return;
    report('b', QORTalkBeginTransaction(talker.t) == 0), report('t', Challenge(talker) == 0x9000);
    report('e', QORTalkEndTransaction(talker.t) == 0);
}
struct Contender { const char* name; bool inAnotherProcess; };
class Transactions : public ::testing::TestWithParam<Contender> {};
// Every wait has a deadline: a talker that never gets the card fails the test, never hangs it.
TEST_P(Transactions, KeepTheCardToOneTalkerUntilItEnds)
{
    Inserted reader(0);
    Talker holder(reader.readerName());
    ASSERT_EQ(0u, QORTalkOpenReader(holder.t, 2, 1));
    int to[2], from[2];
    ASSERT_EQ(0, pipe(to) + pipe(from));
    std::thread thread;
    pid_t child = -1;
    std::fflush(nullptr);
    if (!GetParam().inAnotherProcess) {
        thread = std::thread(Contend, reader.readerName(), to[0], from[1]);
    } else if ((child = fork()) == 0) {
        Contend(reader.readerName(), to[0], from[1]), _exit(0);
    }
    char last = 0;
    auto next = [&](int ms) {
        const int c = TestSupport::ReadByteWithin(from[0], std::chrono::milliseconds(ms));
        return last = c < 0 ? 0 : char(c);
    };
    EXPECT_EQ('o', next(10000));
    EXPECT_EQ(0u, QORTalkBeginTransaction(holder.t));
    EXPECT_EQ(1, write(to[1], "g", 1));
    // The contender waits for the card while the holder goes on using it.
    EXPECT_EQ(0, next(500)) << "the card was not kept to the holder";
    EXPECT_EQ(0x9000u, Challenge(holder));
    EXPECT_EQ(0, next(200)) << "the card was not kept to the holder";
    EXPECT_EQ(0u, QORTalkEndTransaction(holder.t));
    for (char step : {'b', 't', 'e'}) EXPECT_EQ(step, next(10000));
    EXPECT_EQ((U{QORTalkBeginTransaction(holder.t), QORTalkEndTransaction(holder.t)}), U(2, 0u));
    // Closing "go" frees a waiting contender; a thread that never ended is left behind with its pipe ends.
    close(to[1]);
    if (thread.joinable() && last != 'e') {
        thread.detach();
        FAIL() << "the contending talker did not finish";
    }
    if (thread.joinable()) thread.join();
    EXPECT_TRUE(child < 0 || TestSupport::ExitStatusWithin(child, std::chrono::seconds(10)) == 0);
    for (int fd : {to[0], from[0], from[1]}) close(fd);
}
INSTANTIATE_TEST_SUITE_P(Contenders, Transactions, ::testing::Values(Contender{"SecondTalkerSameProcess", false},
                         Contender{"TalkerInAnotherProcess", true}), TestSupport::RowName());
struct CardKind { const char* name; int slot; CardSim::Personality (*personality)(); bool shortOnly; };
class CardCommandsPcsc : public ::testing::TestWithParam<CardKind> {};
// Short reads into a buffer of their size: on the short card a protected Le past 255 goes as 00, yet n bytes come.
TEST_P(CardCommandsPcsc, ShortReadsFitTheirBufferUnderSecureMessaging)
{
    const Bytes content = TestSupport::Pattern(512, 1);
    const auto always = CardSim::AccessRule::always();
    TestSupport::CardKit k(GetParam().personality(), [&](CardSim::Card& card) {
        card.withState([&](CardSim::CardState& s) { s.mf->addEF(0x1200, content, always, always); });
    }, TestSupport::Road::Pcscd, GetParam().slot);
    ASSERT_EQ(GetParam().shortOnly, k.talker().IsUsingShortApdus());
    ASSERT_NO_THROW(k.api().StartSecureMessaging());  // the keys come from a session the card API opens, as in use
    unsigned short sw = 0;
    ASSERT_EQ(0, CNSCardSelect(k.t(), 0, 0x1200, nullptr, nullptr, &sw));
    ASSERT_EQ(0x9000, sw);
    for (unsigned char m : {0x07, 0x0C, 0x0F}) {  // a session's READ BINARY reply comes enciphered
        k.card().setSmEncryptReplies((m & 0x04) != 0);
        for (unsigned short n : {1, 9, 240, 245, 246, 250, 255}) {
            SCOPED_TRACE("mode " + std::to_string(m) + ", " + std::to_string(n) + " bytes");
            std::vector<unsigned char> out(n);
            unsigned int length = n;
            ASSERT_EQ(0, CNSCardReadBinary(k.t(), m, 3, n, out.data(), &length, &(sw = 0)));
            EXPECT_EQ(0x9000, sw);
            EXPECT_EQ(Bytes(content.begin() + 3, content.begin() + 3 + n), Bytes(out.begin(), out.begin() + length));
        }
    }
}
INSTANTIATE_TEST_SUITE_P(Cards, CardCommandsPcsc,
                         ::testing::Values(CardKind{"Extended", 0, &CardSim::Personality::extended, false},
                                           CardKind{"ShortOnly", 1, &CardSim::Personality::shortOnly, true}),
                         TestSupport::RowName());
}  // namespace
