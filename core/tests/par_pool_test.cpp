/*
 * Tests a thread pool whose forEach runs a body once for each index below n and returns when the
 * loop is done. The tests count visits per index in atomics, and record thread ids and index order
 * to see where the work ran. They cover the number of workers, the size of the runs handed to
 * threads, nested loops, several callers at once and quick shutdown. Unsynchronised containers
 * appear only where a loop stays on one thread or each index owns its own slot.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/par_pool.h"

namespace par {
// The test seam: what a test may read of a pool's state.
struct PoolTestSeam {
    static size_t workers(const Pool& p) { return p.workers.size(); }
};
}  // namespace par

namespace {

// The pool keeps two hardware threads free and stops at six workers: 7 gives 5, while 8 and 64
// both give 6. Counts below two, including the 0 that hardware_concurrency may return, must give 0
// and not wrap around in unsigned arithmetic.
TEST(ParPool, WorkerCountFollowsHardwareThreads) {
    const struct {
        unsigned hardware;
        unsigned workers;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 2}, {7, 5}, {8, 6}, {9, 6}, {64, 6}};
    for (const auto& c : cases) {
        EXPECT_EQ(par::Pool::workersFor(c.hardware), c.workers) << "hardware " << c.hardware;
        par::Pool pool(c.hardware);
        EXPECT_EQ(par::PoolTestSeam::workers(pool), c.workers) << "hardware " << c.hardware;
    }
    par::Pool& shared = par::Pool::get();
    EXPECT_EQ(&shared, &par::Pool::get());
    EXPECT_EQ(par::PoolTestSeam::workers(shared),
              par::Pool::workersFor(std::thread::hardware_concurrency()));
}

TEST(ParPool, SmallAndWorkerlessLoopsRunSeriallyOnTheCaller) {
    // busy has six workers and idle has none. The body below appends without a lock, which is
    // valid only because loops of at most one index, and loops on a pool without workers, stay on
    // the caller.
    par::Pool busy(8), idle(2);
    std::vector<uint64_t> order;
    std::set<std::thread::id> threads;
    auto record = [&](uint64_t i) {
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
    };

    busy.forEach(0, record);
    idle.forEach(0, record);
    EXPECT_TRUE(order.empty());

    busy.forEach(1, record);
    EXPECT_EQ(order, std::vector<uint64_t>{0});

    order.clear();
    idle.forEach(100, record);
    std::vector<uint64_t> want(100);
    for (uint64_t i = 0; i < want.size(); ++i) want[i] = i;
    EXPECT_EQ(order, want);
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ParPool, EveryIndexRunsExactlyOnce) {
    par::Pool pool(8);
    // One long loop, then many short ones back to back (every worker must see each loop).
    const struct {
        uint64_t n;
        int loops;
    } cases[] = {{200000, 1}, {7, 2000}, {2, 2000}, {1000, 200}};
    for (const auto& c : cases) {
        // The counters start at zero and the vector is never resized, as atomics can be neither
        // copied nor moved.
        std::vector<std::atomic<uint32_t>> hits(c.n);
        std::set<std::thread::id> threads;
        std::mutex m;
        for (int l = 0; l < c.loops; ++l)
            pool.forEach(c.n, [&](uint64_t i) {
                // Relaxed order is enough, because the counters are read only after forEach has
                // returned and the increments themselves are atomic.
                hits[i].fetch_add(1, std::memory_order_relaxed);
                // Only one index in 64 takes the lock, so that the mutex does not force the
                // threads into single file.
                if (i % 64 == 0) {
                    std::lock_guard<std::mutex> lock(m);
                    threads.insert(std::this_thread::get_id());
                }
            });
        uint64_t wrong = 0;
        for (uint64_t i = 0; i < c.n; ++i)
            if (hits[i].load() != static_cast<uint32_t>(c.loops)) ++wrong;
        EXPECT_EQ(wrong, 0u) << "n " << c.n << " loops " << c.loops;
        // This is an upper bound: a worker may arrive after the others have taken the indices, so
        // fewer threads than the six workers plus the caller may show up.
        EXPECT_LE(threads.size(), par::PoolTestSeam::workers(pool) + 1);
    }
}

TEST(ParPool, RunsOfAnyGrainCoverEveryIndexOnce) {
    par::Pool pool(8);
    const uint64_t sizes[] = {0, 1, 2, 7, 1000, 100003};
    for (uint64_t n : sizes) {
        // The grains include 0, which lets the pool choose, n - 1, which leaves a last run of one
        // index, and UINT64_MAX, to which nothing can be added without wrapping.
        const uint64_t grains[] = {0, 1, 3, 64, n > 1 ? n - 1 : 1, n, n + 5, UINT64_MAX};
        for (uint64_t grain : grains) {
            std::vector<std::atomic<uint32_t>> hits(n);
            // Within one run a thread sees consecutive indices: count the breaks of each
            // thread's sequence that do not fall on a run boundary.
            std::atomic<uint64_t> breaks{0};
            // The 7 stands for the six workers of this pool plus the caller. It has to match what
            // the pool uses for a grain of 0, or the run boundaries assumed below would be wrong.
            const uint64_t g = grain ? grain : par::Pool::grainFor(n, 7);
            pool.forEach(
                n,
                [&](uint64_t i) {
                    // The variable survives from one loop to the next, so it may hold an index of
                    // an earlier loop. That does no harm, as it is compared only inside a run:
                    // with g = 3, index 3 may follow anything but index 4 must follow 3. Index 0
                    // always starts a run, so i - 1 is not evaluated for it.
                    thread_local uint64_t last = UINT64_MAX;
                    if (i % g != 0 && last != i - 1) ++breaks;
                    last = i;
                    hits[i].fetch_add(1, std::memory_order_relaxed);
                },
                grain);
            uint64_t wrong = 0;
            for (uint64_t i = 0; i < n; ++i)
                if (hits[i].load() != 1u) ++wrong;
            EXPECT_EQ(wrong, 0u) << "n " << n << " grain " << grain;
            EXPECT_EQ(breaks.load(), 0u) << "n " << n << " grain " << grain;
        }
    }
    // A loop that is one run stays on the caller, in order.
    std::vector<uint64_t> order;
    pool.forEach(
        50, [&](uint64_t i) { order.push_back(i); }, 50);
    ASSERT_EQ(order.size(), 50u);
    for (uint64_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

// The grain is n divided by eight runs per thread, rounded down and at least 1: 1000 / (7 * 8)
// gives 17, and 55 / 56 gives 0 and is raised to 1. Zero threads count as one, so 100 / 8 gives
// 12.
TEST(ParPool, GrainGivesEachThreadSeveralRuns) {
    const struct {
        uint64_t n, threads, grain;
    } cases[] = {{0, 7, 1},     {1, 7, 1},           {55, 7, 1},   {56, 7, 1},
                 {1000, 7, 17}, {1000000, 7, 17857}, {100, 0, 12}, {100, 1, 12}};
    for (const auto& c : cases)
        EXPECT_EQ(par::Pool::grainFor(c.n, c.threads), c.grain) << c.n << " on " << c.threads;
}

// A loop started from inside a loop body must run serially on the thread that started it, whether
// that is a worker or the caller.
TEST(ParPool, NestedLoopsRunInOrderOnTheirOwnThread) {
    par::Pool pool(8);
    constexpr uint64_t kOuter = 64, kInner = 50;
    struct Slot {
        std::vector<uint64_t> order;
        bool sameThread = true;
    };
    std::vector<Slot> slots(kOuter);
    pool.forEach(kOuter, [&](uint64_t o) {
        const std::thread::id me = std::this_thread::get_id();
        // Each outer index writes only to its own slot, and the slots exist before the loop
        // starts, so no lock is needed.
        Slot& s = slots[o];
        pool.forEach(kInner, [&](uint64_t i) {
            s.order.push_back(i);
            if (std::this_thread::get_id() != me) s.sameThread = false;
        });
    });
    std::vector<uint64_t> want(kInner);
    for (uint64_t i = 0; i < kInner; ++i) want[i] = i;
    for (uint64_t o = 0; o < kOuter; ++o) {
        EXPECT_EQ(slots[o].order, want) << "outer " << o;
        EXPECT_TRUE(slots[o].sameThread) << "outer " << o;
    }
    // The caller left its loop: a later loop runs in parallel again.
    std::atomic<uint64_t> sum{0};
    pool.forEach(1000, [&](uint64_t i) { sum += i; });
    EXPECT_EQ(sum.load(), 999u * 1000u / 2u);
}

// forEach may be called from several threads at once, but the loops must not mix. running[c] is
// non-zero while a body of caller c is executing, so seeing another caller's count above zero
// shows an overlap.
TEST(ParPool, ConcurrentCallersRunOneLoopAfterTheOther) {
    par::Pool pool(8);
    constexpr int kCallers = 3;
    constexpr uint64_t kN = 3000;
    std::atomic<int> running[kCallers] = {};
    std::atomic<bool> overlap{false};
    std::vector<std::vector<std::atomic<uint32_t>>> hits;
    for (int c = 0; c < kCallers; ++c) hits.emplace_back(kN);

    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 5; ++round)
                pool.forEach(kN, [&](uint64_t i) {
                    // The increment comes before the look at the others. If two callers' bodies
                    // reach the check together, at least one of them sees the other.
                    running[c].fetch_add(1);
                    for (int o = 0; o < kCallers; ++o)
                        if (o != c && running[o].load() != 0) overlap = true;
                    hits[c][i].fetch_add(1);
                    running[c].fetch_sub(1);
                });
        });
    for (std::thread& t : callers) t.join();
    EXPECT_FALSE(overlap.load());
    for (int c = 0; c < kCallers; ++c) {
        uint64_t wrong = 0;
        for (uint64_t i = 0; i < kN; ++i)
            if (hits[c][i].load() != 5u) ++wrong;
        EXPECT_EQ(wrong, 0u) << "caller " << c;
    }
}

TEST(ParPool, ShortLivedPoolsShutDown) {
    // Pools stopped before their workers ever waited, and right after a loop.
    for (int k = 0; k < 50; ++k) {
        par::Pool pool(5);
        // Odd rounds destroy the pool just after a loop, even rounds just after its construction,
        // when workers may not have started waiting yet.
        if (k % 2) {
            std::atomic<uint64_t> count{0};
            pool.forEach(100, [&](uint64_t) { ++count; });
            EXPECT_EQ(count.load(), 100u);
        }
    }
    // A body given as a std::function works as well as a lambda.
    par::Pool pool(4);
    std::atomic<uint64_t> sum{0};
    const std::function<void(uint64_t)> body = [&](uint64_t i) { sum += i + 1; };
    pool.forEach(10, body);
    EXPECT_EQ(sum.load(), 55u);
}

}  // namespace
