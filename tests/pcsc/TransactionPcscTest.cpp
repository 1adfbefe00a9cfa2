// PC/SC transactions keep a card to one talker at a time, against a second
// talker of the same process and against a talker of another process, through
// the private pcscd. The contender reports each step over a pipe and every
// wait has a deadline: a talker that never gets the card fails the test, it
// never hangs it.
#include "PcscdEnvironment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cnslib/transport/QorTalk.h"
#include "tests/support/CardKit.h"
#include "tests/support/TalkerHandle.h"
#include "tests/support/TimeLimit.h"

using CardSim::Bytes;
using CardSim::SimulatedReader;
using TestSupport::TalkerHandle;

namespace {

const Bytes kGetChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};

// The contender, in a thread or a child: its own talker on the reader; after
// "go" on in, it begins a transaction, sends GET CHALLENGE and ends it. One
// byte on out a step: 'o' opened, 'b' began, 't' transmitted, 'e' ended, in
// upper case when the step failed.
void Contend(const std::string& reader, int in, int out)
{
    TalkerHandle talker(reader);
    auto report = [&](char step, bool ok) {
        const char c = ok ? step : char(step - 'a' + 'A');
        (void)!write(out, &c, 1);
    };
    report('o', QORTalkOpenReader(talker.t, 2, 1) == 0);
    char go = 0;
    if (read(in, &go, 1) != 1)
        return;
    report('b', QORTalkBeginTransaction(talker.t) == 0);
    Bytes reply;
    report('t', talker.transmit(kGetChallenge, reply) == 0 && TestSupport::SwOf(reply) == 0x9000);
    report('e', QORTalkEndTransaction(talker.t) == 0);
}

enum class Where { Thread, Process };

// Runs Contend in a thread or a child process and takes it down at the end
// of the scope without ever waiting on it for ever: closing the "go" pipe
// frees a contender still waiting for it; one that never reported its end is
// left behind (thread) or killed (process), and the test fails.
class Contender {
public:
    Contender(Where where, const std::string& reader)
    {
        if (pipe(m_to) != 0 || pipe(m_from) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        if (where == Where::Thread) {
            m_thread = std::thread(Contend, reader, m_to[0], m_from[1]);
            return;
        }
        std::fflush(nullptr);
        m_child = fork();
        if (m_child == 0) {
            Contend(reader, m_to[0], m_from[1]);
            _exit(0);
        }
        if (m_child < 0)
            ADD_FAILURE() << "fork";
    }
    ~Contender()
    {
        close(m_to[1]);
        if (m_thread.joinable() && !m_ended) {
            m_thread.detach();  // keeps its pipe ends
            ADD_FAILURE() << "the contending talker did not finish";
            return;
        }
        if (m_thread.joinable())
            m_thread.join();
        if (m_child > 0) {
            EXPECT_EQ(0, TestSupport::ExitStatusWithin(m_child, std::chrono::seconds(10)))
                << "the contending process did not finish";
        }
        for (int fd : {m_to[0], m_from[0], m_from[1]})
            close(fd);
    }
    Contender(const Contender&) = delete;
    Contender& operator=(const Contender&) = delete;

    void go() { EXPECT_EQ(1, write(m_to[1], "g", 1)); }
    // The next step reported within the limit, or 0.
    char next(int timeoutMs)
    {
        const int c = TestSupport::ReadByteWithin(m_from[0], std::chrono::milliseconds(timeoutMs));
        m_ended = m_ended || c == 'e' || c == 'E';
        return c < 0 ? 0 : char(c);
    }

private:
    int m_to[2] = {-1, -1};
    int m_from[2] = {-1, -1};
    std::thread m_thread;
    pid_t m_child = -1;
    bool m_ended = false;
};

class Transactions : public ::testing::TestWithParam<Where> {};

TEST_P(Transactions, KeepTheCardToOneTalkerUntilItEnds)
{
    SimulatedReader reader(0);
    reader.insert();
    TalkerHandle holder(reader.readerName());
    ASSERT_EQ(0u, QORTalkOpenReader(holder.t, 2, 1));
    Contender contender(GetParam(), reader.readerName());

    EXPECT_EQ('o', contender.next(10000));
    EXPECT_EQ(0u, QORTalkBeginTransaction(holder.t));
    contender.go();
    // The contender waits for the card while the holder goes on using it.
    EXPECT_EQ(0, contender.next(500)) << "the card was not kept to the holder";
    Bytes reply;
    EXPECT_EQ(0u, holder.transmit(kGetChallenge, reply));
    EXPECT_EQ(0x9000, TestSupport::SwOf(reply));
    EXPECT_EQ(0, contender.next(200)) << "the card was not kept to the holder";
    EXPECT_EQ(0u, QORTalkEndTransaction(holder.t));
    // Once it is given back the contender gets it.
    EXPECT_EQ('b', contender.next(10000));
    EXPECT_EQ('t', contender.next(10000));
    EXPECT_EQ('e', contender.next(10000));
    EXPECT_EQ(0u, QORTalkBeginTransaction(holder.t));
    EXPECT_EQ(0u, QORTalkEndTransaction(holder.t));
}

INSTANTIATE_TEST_SUITE_P(Contenders, Transactions, ::testing::Values(Where::Thread, Where::Process),
                         [](const ::testing::TestParamInfo<Where>& info) {
                             return info.param == Where::Thread ? "SecondTalkerSameProcess" : "TalkerInAnotherProcess";
                         });

}  // namespace
