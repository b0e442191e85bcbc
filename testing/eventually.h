// Event-driven waits for tests: poll a condition until it holds, with a limit long enough for
// a busy machine (the wait ends as soon as the condition holds).
#pragma once

#include <chrono>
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

}  // namespace testing_support
