/*
 * Runs a loop by posting it under a mutex and letting the caller and any woken workers claim runs
 * of indices from one atomic counter. A worker joins by raising the pending count under that same
 * mutex, so once the caller clears the body pointer no thread can enter late, and the caller waits
 * only for those already in.
 */
#include "core/par_pool.h"

#include <algorithm>

namespace par {

unsigned Pool::workersFor(unsigned hardwareThreads) {
    return hardwareThreads > 2 ? std::min(hardwareThreads - 2, 6u) : 0u;
}

Pool& Pool::get() {
    static Pool pool(std::thread::hardware_concurrency());
    return pool;
}

Pool::Pool(unsigned hardwareThreads) {
    const unsigned n = workersFor(hardwareThreads);
    workers.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { work(); });
}

Pool::~Pool() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        // The workers' wait tests only the generation, so setting the stop flag alone would leave
        // them asleep and the joins would hang.
        ++generation;
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
}

uint64_t Pool::grainFor(uint64_t n, uint64_t threads) {
    // 1000 indices on 7 threads give 1000 / 56 = 17 a run; 10 indices would give 0, hence the
    // floor of 1.
    const uint64_t runs = std::max<uint64_t>(threads, 1) * kRunsPerThread;
    return std::max<uint64_t>(n / runs, 1);
}

void Pool::drain(const Body& b, uint64_t n, uint64_t g) {
    // With n = 100 and g = 30 the last run is cut to 90..99.
    for (uint64_t i; (i = next.fetch_add(g, std::memory_order_relaxed)) < n;)
        b.call(b.object, i, std::min(n - i, g) + i);
}

void Pool::run(uint64_t n, uint64_t g, const Body& b) {
    std::lock_guard<std::mutex> loop(loopMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        body = &b;
        count = n;
        grain = g;
        next.store(0, std::memory_order_relaxed);
        pending = 0;
        ++generation;
    }
    wake.notify_all();

    inside_ = true;
    drain(b, n, g);
    inside_ = false;

    // Every index is handed out: workers not yet awake stay out of this loop, so a loop of
    // cheap bodies never waits for a thread the scheduler has not run yet.
    std::unique_lock<std::mutex> lock(mutex);
    body = nullptr;
    // Returning while a worker is still inside would leave it calling through a dead pointer.
    done.wait(lock, [this] { return pending == 0; });
}

void Pool::work() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return generation != seen; });
        if (stop) return;
        seen = generation;
        const Body* b = body;
        if (b == nullptr) continue;  // woke after the caller closed the loop
        const uint64_t n = count, g = grain;
        ++pending;
        lock.unlock();

        inside_ = true;
        drain(*b, n, g);
        inside_ = false;

        lock.lock();
        if (--pending == 0) done.notify_one();
    }
}

}  // namespace par
