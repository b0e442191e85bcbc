// Measures par::Pool::forEach on two loads, 1e6 trivial items and 1e3 items of about 50 us,
// against a plain serial loop and against starting fresh std::threads for every call with the
// pool's own thread count (its workers plus the caller, sharing indices the same way).
// Prints the median time of each and the ratios.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/par_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double medianMs(int reps, const F& run) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        run();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The reference: `helpers` fresh threads plus the caller take indices from one counter.
template <class F>
void freshThreads(unsigned helpers, uint64_t n, const F& body) {
    std::atomic<uint64_t> next{0};
    auto drain = [&] {
        for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) body(i);
    };
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (unsigned k = 0; k < helpers; ++k) threads.emplace_back(drain);
    drain();
    for (std::thread& t : threads) t.join();
}

uint64_t spin(uint64_t seed, uint64_t steps) {
    uint64_t x = seed | 1;
    for (uint64_t s = 0; s < steps; ++s) x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x;
}

// Steps of spin() that take about `us` microseconds on this machine.
uint64_t calibrate(double us) {
    uint64_t steps = 1 << 16;
    for (;;) {
        const auto t0 = Clock::now();
        volatile uint64_t sink = spin(1, steps);
        (void)sink;
        const double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (took > 2000) return static_cast<uint64_t>(static_cast<double>(steps) * us / took);
        steps *= 2;
    }
}

// `goal` is printed with "met" when `met` holds.
void report(const char* load, unsigned threads, double serial, double pool, double fresh,
            const char* goal, bool met) {
    std::printf("%s\n", load);
    std::printf("  serial loop            %10.3f ms\n", serial);
    std::printf("  par::Pool::forEach     %10.3f ms   serial/pool %.2f   goal %s: %s\n", pool,
                serial / pool, goal, met ? "met" : "missed");
    std::printf("  fresh std::thread x%-2u  %10.3f ms   fresh/pool  %.2f\n", threads, fresh,
                fresh / pool);
}

}  // namespace

int main() {
    par::Pool& pool = par::Pool::get();
    const unsigned helpers = par::Pool::workersFor(std::thread::hardware_concurrency());
    std::printf("hardware threads %u, pool workers %u (+ caller = %u threads)\n",
                std::thread::hardware_concurrency(), helpers, helpers + 1);

    {
        constexpr uint64_t kN = 1000000;
        std::vector<uint64_t> out(kN);
        uint64_t* data = out.data();
        auto body = [data](uint64_t i) { data[i] = (i * 2654435761u) ^ (i >> 3); };
        const int reps = 31;
        const double serial = medianMs(reps, [&] {
            for (uint64_t i = 0; i < kN; ++i) body(i);
        });
        const double p = medianMs(reps, [&] { pool.forEach(kN, body); });
        const double f = medianMs(reps, [&] { freshThreads(helpers, kN, body); });
        report("1e6 trivial items", helpers + 1, serial, p, f, "pool within 2x the serial loop",
               p <= 2 * serial);
    }
    {
        constexpr uint64_t kN = 1000;
        const uint64_t steps = calibrate(50);
        std::vector<uint64_t> out(kN);
        uint64_t* data = out.data();
        auto body = [data, steps](uint64_t i) { data[i] = spin(i, steps); };
        const int reps = 7;
        const double serial = medianMs(reps, [&] {
            for (uint64_t i = 0; i < kN; ++i) body(i);
        });
        const double p = medianMs(reps, [&] { pool.forEach(kN, body); });
        const double f = medianMs(reps, [&] { freshThreads(helpers, kN, body); });
        report("1e3 items of ~50 us", helpers + 1, serial, p, f, "serial/pool at least 3.9",
               serial >= 3.9 * p);
    }
    return 0;
}
