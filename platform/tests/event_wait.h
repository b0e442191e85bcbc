// Waits of the tests that end as soon as their event comes, with a time-out generous enough
// for a machine busy with other work: nothing here measures how long the event took.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace eventwait {

// The least time-out of a wait for an event (seconds).
inline constexpr double kEventSeconds = 30;
inline constexpr auto kPoll = std::chrono::milliseconds(5);

// Polls `ready` until it returns true (true) or `seconds` passed (false).
template <class Ready>
bool pollUntil(Ready ready, double seconds = kEventSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// Runs `work` (a copyable callable returning a value) on a thread of its own; true with its
// result in `out` once it returns, false when it is still running after `seconds` (it is then
// left running, detached: give it only what it owns).
template <class Work, class Result>
bool endsWithin(Work work, Result& out, double seconds = kEventSeconds) {
    auto done = std::make_shared<std::promise<Result>>();
    std::future<Result> result = done->get_future();
    std::thread([done, work]() mutable { done->set_value(work()); }).detach();
    if (result.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready)
        return false;
    out = result.get();
    return true;
}

}  // namespace eventwait
