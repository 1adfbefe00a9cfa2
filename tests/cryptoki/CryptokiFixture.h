// Layered fixtures over an in-process PC/SC with simulated cards: uninitialised -> initialised (a card in reader A)
// -> with test tokens -> with a session. Reader names carry the process id: suites side by side never share segments.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "cardsim/Card.h"
#include "cardsim/SimulatedPcsc.h"
#include "cryptoki/SharedMemory.h"
#include "cryptoki/Slot.h"
#include "cryptoki/TokenFactory.h"
#include "platform/IpcKey.h"
#include "platform/cryptoki.h"
#include "tests/support/RowName.h"
#include "tests/support/TestToken.h"
#include "tests/support/TimeLimit.h"

namespace CryptokiTest {

using TestSupport::Eventually;
using TestSupport::FinishesWithin;
using TestSupport::InChildWithin;

inline std::string ReaderName(char which) { return "QOR Test Reader " + std::to_string(getpid()) + " " + which; }

// Removes the segment and named locks of a reader.
inline void RemoveReaderIpc(const std::string& reader)
{
    qor_platform_detail::RemoveUsersIpc(CSharedMemory::LockName(reader), true);
    qor_platform_detail::RemoveUsersIpc("CNSTokenLOCK2" + reader, true);
    qor_platform_detail::RemoveUsersIpc(CSharedMemory::SegmentName(reader), false);
}

// Two simulated readers: A holds a card, B is empty.
class SimulatedReaders {
public:
    SimulatedReaders() { m_b.removeCard(); }
    CardSim::InProcessReader& a() { return m_a; }
    CardSim::Card& cardA() { return m_cardA; }

private:
    struct Cleanup {  // first made, last gone: once the readers are
        ~Cleanup() { RemoveReaderIpc(ReaderName('A')), RemoveReaderIpc(ReaderName('B')); }
    } m_cleanup;
    CardSim::Card m_cardA, m_cardB;
    CardSim::InProcessReader m_a{m_cardA, ReaderName('A')}, m_b{m_cardB, ReaderName('B')};
};

// Every slot starts without a token (whatever the module's default maker does); the layers below install test tokens.
class Uninitialized : public ::testing::Test {
protected:
    Uninitialized() { C_GetFunctionList(&p11), SetTokenMaker([](CSlot&) -> IToken* { return nullptr; }); }
    void TearDown() override { p11->C_Finalize(nullptr), SetTokenMaker(nullptr); }
    CK_FUNCTION_LIST* p11 = nullptr;
    SimulatedReaders readers;
};

class Initialized : public Uninitialized {
protected:
    void SetUp() override { ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK); }
};

// Initialised with test tokens: every slot with a card gets a TestToken.
class WithToken : public Initialized {
protected:
    void SetUp() override
    {
        tokens.clear();
        SetTokenMaker([](CSlot& slot) -> IToken* {
            auto* token = new TestSupport::TestToken(slot);
            std::lock_guard<std::mutex> guard(tokensMutex);
            return tokens[slot.Id()] = token;
        });
        Initialized::SetUp();
    }
    // The test token of a slot, as last made (null when it has none).
    static TestSupport::TestToken* Token(CK_SLOT_ID slot)
    {
        std::lock_guard<std::mutex> guard(tokensMutex);
        return tokens.count(slot) ? tokens[slot] : nullptr;
    }
    CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
        EXPECT_EQ(p11->C_OpenSession(0, flags, nullptr, nullptr, &handle), CKR_OK);
        return handle;
    }

private:
    static inline std::mutex tokensMutex;
    static inline std::map<CK_SLOT_ID, TestSupport::TestToken*> tokens;
};

// With a read-write session open on slot 0.
class SessionOpen : public WithToken {
protected:
    void SetUp() override { WithToken::SetUp(), h = Open(); }
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
};

}  // namespace CryptokiTest
