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
        ++generation;
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
}

void Pool::run(uint64_t n, const Body& b) {
    std::lock_guard<std::mutex> loop(loopMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        body = &b;
        count = n;
        next.store(0, std::memory_order_relaxed);
        pending = workers.size();
        ++generation;
    }
    wake.notify_all();

    inside_ = true;
    for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) b.call(b.object, i);
    inside_ = false;

    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return pending == 0; });
    body = nullptr;
}

void Pool::work() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return generation != seen; });
        if (stop) return;
        const Body* b = body;
        const uint64_t n = count;
        lock.unlock();

        inside_ = true;
        for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) b->call(b->object, i);
        inside_ = false;

        lock.lock();
        if (--pending == 0) done.notify_one();
        seen = generation;
    }
}

}  // namespace par
