/*
 * Helpers and fixture layers for the Cryptoki tests. Reader names carry the process id, and
 * RemoveReaderIpc deletes the named locks and the shared segment derived from such a name.
 * SimulatedReaders builds reader A with a card and empties reader B, and drops both readers before
 * removing their IPC. Uninitialized installs a maker that builds no token. WithToken clears a
 * mutex-guarded map of TestTokens keyed by slot id, installs a maker that fills it, and only then
 * calls C_Initialize; SessionOpen adds one session opened through Open.
 */
#include "CryptokiFixture.h"

#include <map>
#include <mutex>

#include "cryptoki/SharedMemory.h"
#include "cryptoki/Slot.h"
#include "cryptoki/TokenFactory.h"
#include "platform/IpcKey.h"

namespace CryptokiTest {

std::string ReaderName(char which)
{
    return "QOR Test Reader " + std::to_string(getpid()) + " " + which;
}

void RemoveReaderIpc(const std::string& readerName)
{
    qor_platform_detail::RemoveUsersIpc(CSharedMemory::LockName(readerName), true);
    qor_platform_detail::RemoveUsersIpc("CNSTokenLOCK2" + readerName, true);
    qor_platform_detail::RemoveUsersIpc(CSharedMemory::SegmentName(readerName), false);
}

CK_FUNCTION_LIST* Module()
{
    CK_FUNCTION_LIST* list = nullptr;
    // If the call writes nothing, the null set above is what callers get.
    C_GetFunctionList(&list);
    return list;
}

SimulatedReaders::SimulatedReaders()
{
    m_a.reset(new CardSim::InProcessReader(m_cardA, ReaderName('A')));
    m_b.reset(new CardSim::InProcessReader(m_cardB, ReaderName('B')));
    m_b->removeCard();
}

SimulatedReaders::~SimulatedReaders()
{
    // The readers go first, B then A, so no reader still holds the names that the IPC removal
    // deletes.
    m_b.reset();
    m_a.reset();
    RemoveReaderIpc(ReaderName('A'));
    RemoveReaderIpc(ReaderName('B'));
}

namespace {

IToken* NoToken(CSlot&)
{
    return nullptr;
}

}  // namespace

Uninitialized::Uninitialized()
{
    SetTokenMaker(NoToken);
}

void Uninitialized::TearDown()
{
    p11->C_Finalize(nullptr);
    SetTokenMaker(nullptr);
}

void Initialized::SetUp()
{
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
}

void Initialized::TearDown()
{
    p11->C_Finalize(nullptr);
}

namespace {

std::mutex g_tokensMutex;
std::map<CK_SLOT_ID, TestSupport::TestToken*> g_tokens;

IToken* MakeTestToken(CSlot& slot)
{
    auto* token = new TestSupport::TestToken(slot);
    std::lock_guard<std::mutex> guard(g_tokensMutex);
    // A later build for the same slot replaces the entry, so Token returns the most recent one.
    g_tokens[slot.Id()] = token;
    return token;
}

}  // namespace

void WithToken::SetUp()
{
    {
        std::lock_guard<std::mutex> guard(g_tokensMutex);
        // The map is shared by every test, so entries from the previous test go before this test's
        // C_Initialize builds new tokens.
        g_tokens.clear();
    }
    SetTokenMaker(MakeTestToken);
    Initialized::SetUp();
}

void WithToken::TearDown()
{
    Initialized::TearDown();
    SetTokenMaker(nullptr);
}

TestSupport::TestToken* WithToken::Token(CK_SLOT_ID slot)
{
    std::lock_guard<std::mutex> guard(g_tokensMutex);
    auto it = g_tokens.find(slot);
    return it == g_tokens.end() ? nullptr : it->second;
}

CK_SESSION_HANDLE WithToken::Open(CK_FLAGS flags, CK_SLOT_ID slot)
{
    // Stays CK_INVALID_HANDLE when the open fails, after the EXPECT has recorded the failure.
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    EXPECT_EQ(p11->C_OpenSession(slot, flags, nullptr, nullptr, &handle), CKR_OK);
    return handle;
}

void SessionOpen::SetUp()
{
    WithToken::SetUp();
    h = Open();
}

}  // namespace CryptokiTest
