// Time limits for tests of locks and waits: a body that would hang makes
// the test fail instead of the test program.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace TestSupport {

// Runs body in a thread and waits at most `limit`; false when it did not
// end in time (the thread is then left running detached). An exception of
// body counts as its end.
inline bool FinishesWithin(std::chrono::milliseconds limit, std::function<void()> body)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread worker([body, done] {
        try {
            body();
        } catch (...) {
        }
        done->set_value();
    });
    if (finished.wait_for(limit) == std::future_status::ready) {
        worker.join();
        return true;
    }
    worker.detach();
    return false;
}

}  // namespace TestSupport
