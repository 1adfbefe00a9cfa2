// Time limits for tests of locks and waits: a body that would hang fails the test, not the test program.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

// Runs body in a thread for at most `limit`; false when it did not end (left detached). A throw counts as its end.
inline bool FinishesWithin(std::chrono::milliseconds limit, std::function<void()> body)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread worker([body, done] {
        try { body(); } catch (...) {}
        done->set_value();
    });
    const bool ended = finished.wait_for(limit) == std::future_status::ready;
    ended ? worker.join() : worker.detach();
    return ended;
}

// A child's exit code within `limit`: -1 when still running then (it is killed), -2 when a signal ended it.
inline int ExitStatusWithin(pid_t child, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return kill(child, SIGKILL), waitpid(child, &status, 0), -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Runs body in a forked child; its exit code as ExitStatusWithin answers (a throw exits with `onThrow`).
template <class Body>
int InChildWithin(std::chrono::milliseconds limit, Body body, int onThrow = 2)
{
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int rc = onThrow;
        try { rc = body(); } catch (...) {}
        _exit(rc);
    }
    return ExitStatusWithin(pid, limit);
}

// Polls cond every 10 ms until it holds or `limit` has passed; whether it held.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One byte from fd within `limit`; -1 on timeout, end of file or error.
inline int ReadByteWithin(int fd, std::chrono::milliseconds limit)
{
    pollfd p = {fd, POLLIN, 0};
    unsigned char byte = 0;
    return poll(&p, 1, static_cast<int>(limit.count())) == 1 && read(fd, &byte, 1) == 1 ? byte : -1;
}

}  // namespace TestSupport
