// Event-driven waits for tests: poll a condition until it holds, or wait for work to return,
// with a limit long enough for a busy machine (the wait ends as soon as the event comes;
// nothing here measures how long it took).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace testing_support {

// How long a test waits for a child, a file or a picture at most.
inline constexpr std::chrono::seconds kEventWait{30};

// Polls `done` every 5 ms until it holds, at most `limit`; its last value.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = kEventWait) {
    constexpr std::chrono::milliseconds kPoll{5};
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

// Runs `work` (a copyable callable returning a value) on a thread of its own; true with its
// result in `out` once it returns, false when it is still running after `limit` (it is then
// left running, detached: give it only what it owns).
template <class Work, class Result>
bool endsWithin(Work work, Result& out, std::chrono::milliseconds limit = kEventWait) {
    auto done = std::make_shared<std::promise<Result>>();
    std::future<Result> result = done->get_future();
    std::thread([done, work]() mutable { done->set_value(work()); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) return false;
    out = result.get();
    return true;
}

}  // namespace testing_support
