// Layered fixtures for the Cryptoki suite: the module as an application
// sees it (its function list), over an in-process PC/SC whose readers hold
// simulated cards. Uninitialised -> initialised (two readers, a card in the
// first) -> further layers in the suites.
//
// Each test process names its readers after its process id, so that the
// per-reader segments and named locks of tests running side by side never
// meet; the fixture removes them again.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "cardsim/Card.h"
#include "cardsim/SimulatedPcsc.h"
#include "platform/cryptoki.h"
#include "tests/support/TestToken.h"
#include "tests/support/TimeLimit.h"

namespace CryptokiTest {

// This process's reader names.
std::string ReaderName(char which);
// Removes the segment, named locks and key files of a reader.
void RemoveReaderIpc(const std::string& readerName);

// The module's function list, as C_GetFunctionList hands it out.
CK_FUNCTION_LIST* Module();

using TestSupport::Eventually;
using TestSupport::FinishesWithin;

// A forked child's exit code (99 when it threw, below 0 when it crashed or
// overran the limit).
inline int RunInChild(std::function<int()> fn, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    return TestSupport::InChildWithin(limit, fn, 99);
}

// Two simulated readers: A holds a card, B is empty.
class SimulatedReaders {
public:
    SimulatedReaders();
    ~SimulatedReaders();
    CardSim::InProcessReader& a() { return *m_a; }
    // The card in reader A.
    CardSim::Card& cardA() { return m_cardA; }
    CardSim::InProcessReader& b() { return *m_b; }

private:
    CardSim::Card m_cardA, m_cardB;
    std::unique_ptr<CardSim::InProcessReader> m_a, m_b;
};

// Every slot starts without a token (whatever the module's default maker
// does); the layers below install test tokens.
class Uninitialized : public ::testing::Test {
protected:
    Uninitialized();
    void TearDown() override;
    CK_FUNCTION_LIST* p11 = Module();
    SimulatedReaders readers;
};

class Initialized : public Uninitialized {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Initialised with test tokens: every slot with a card gets a TestToken.
class WithToken : public Initialized {
protected:
    void SetUp() override;
    void TearDown() override;
    // The test token of a slot, as last made (null when it has none).
    static TestSupport::TestToken* Token(CK_SLOT_ID slot);
    CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION, CK_SLOT_ID slot = 0);
};

// With a read-write session open on slot 0.
class SessionOpen : public WithToken {
protected:
    void SetUp() override;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
};

}  // namespace CryptokiTest
