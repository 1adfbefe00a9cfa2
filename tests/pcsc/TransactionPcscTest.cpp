// PC/SC transactions keep a card to one talker at a time, against a second
// talker of the same process and against a talker of another process. Every
// wait has a deadline: a talker that never gets the card fails the test, it
// never hangs it.
#include "PcscdEnvironment.h"

#include <gtest/gtest.h>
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

class Transactions : public ::testing::TestWithParam<Where> {};

TEST_P(Transactions, KeepTheCardToOneTalkerUntilItEnds)
{
    SimulatedReader reader(0);
    reader.insert();
    TalkerHandle holder(reader.readerName());
    ASSERT_EQ(0u, QORTalkOpenReader(holder.t, 2, 1));
    int to[2], from[2];
    ASSERT_EQ(0, pipe(to));
    ASSERT_EQ(0, pipe(from));
    std::thread thread;
    pid_t child = -1;
    std::fflush(nullptr);
    if (GetParam() == Where::Thread)
        thread = std::thread(Contend, reader.readerName(), to[0], from[1]);
    else if ((child = fork()) == 0) {
        Contend(reader.readerName(), to[0], from[1]);
        _exit(0);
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
    Bytes reply;
    EXPECT_EQ(0u, holder.transmit(kGetChallenge, reply));
    EXPECT_EQ(0x9000, TestSupport::SwOf(reply));
    EXPECT_EQ(0, next(200)) << "the card was not kept to the holder";
    EXPECT_EQ(0u, QORTalkEndTransaction(holder.t));
    // Once it is given back the contender gets it.
    EXPECT_EQ('b', next(10000));
    EXPECT_EQ('t', next(10000));
    EXPECT_EQ('e', next(10000));
    EXPECT_EQ(0u, QORTalkBeginTransaction(holder.t));
    EXPECT_EQ(0u, QORTalkEndTransaction(holder.t));

    // Taken down without waiting for ever: closing "go" frees a contender
    // still waiting for it; a thread that never ended is left behind (it
    // keeps its pipe ends), a process is killed.
    close(to[1]);
    if (thread.joinable() && last != 'e') {
        thread.detach();
        FAIL() << "the contending talker did not finish";
    }
    if (thread.joinable())
        thread.join();
    if (child > 0) {
        EXPECT_EQ(0, TestSupport::ExitStatusWithin(child, std::chrono::seconds(10)));
    }
    for (int fd : {to[0], from[0], from[1]})
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Contenders, Transactions, ::testing::Values(Where::Thread, Where::Process),
                         [](const ::testing::TestParamInfo<Where>& info) {
                             return info.param == Where::Thread ? "SecondTalkerSameProcess" : "TalkerInAnotherProcess";
                         });

}  // namespace
