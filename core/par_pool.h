// The process-wide worker pool: parallel loops over 0..n-1 in which the caller works too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace par {

// One loop at a time runs on the pool; a second caller waits for the first loop to end.
// A loop body that calls forEach again runs its inner loop serially on its own thread, so
// nesting never waits for the pool. Callers use get() and forEach() only.
class Pool {
public:
    // Workers for a machine reporting `hardwareThreads`: min(h - 2, 6) when h > 2, else 0.
    static unsigned workersFor(unsigned hardwareThreads);

    // The process-wide pool, built on first use with the standard library's hardware thread
    // count and destroyed at program exit. Thread-safe.
    static Pool& get();

    // Starts workersFor(hardwareThreads) workers. Programs use get(); tests build their own
    // pools with chosen counts.
    explicit Pool(unsigned hardwareThreads);
    // Stops and joins the workers; no loop may be running.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Calls body(i) once for every i in 0..n-1, in no fixed order and on up to
    // workers.size() + 1 threads at once (the caller among them); returns when every call
    // has returned. body(i) must be safe to run concurrently with itself and must not throw.
    // Threads take indices in runs of `grain` consecutive ones (0: chosen from n and the
    // thread count, so that trivial bodies cost about a serial loop), one run after another
    // on the same thread in index order. Runs serially in index order on the caller when
    // the whole loop is one run, the pool has no workers, or the caller is itself inside a
    // loop body. Nothing is allocated or copied per loop.
    template <class F>
    void forEach(uint64_t n, const F& body, uint64_t grain = 0) {
        if (n == 0) return;
        if (grain == 0) grain = grainFor(n, workers.size() + 1);
        if (grain >= n || n > kMaxParallelIndices || workers.empty() || inside_) {
            for (uint64_t i = 0; i < n; ++i) body(i);
            return;
        }
        const Body b{&body, [](const void* o, uint64_t begin, uint64_t end) {
                         const F& f = *static_cast<const F*>(o);
                         for (uint64_t i = begin; i < end; ++i) f(i);
                     }};
        run(n, grain, b);
    }

    // The run length forEach picks for n indices on `threads` threads: about kRunsPerThread
    // runs a thread (enough to even out uneven bodies), at least 1.
    static uint64_t grainFor(uint64_t n, uint64_t threads);
    static constexpr uint64_t kRunsPerThread = 8;
    // Larger loops run serially: `next` may pass n by a run a thread and must not wrap.
    static constexpr uint64_t kMaxParallelIndices = uint64_t(1) << 60;

private:
    friend struct PoolTestSeam;  // tests read the worker count

    // The current loop's body as the workers see it: the caller's function object and a
    // thunk for its type that calls it on the indices begin..end-1. Lives on the caller's
    // stack for the length of the loop.
    struct Body {
        const void* object;
        void (*call)(const void* object, uint64_t begin, uint64_t end);
    };

    // The parallel case of forEach: posts the loop, takes part, closes it and waits for the
    // workers that joined it.
    void run(uint64_t n, uint64_t grain, const Body& b);
    // Takes runs of `grain` indices from `next` until none is left, calling b on each.
    void drain(const Body& b, uint64_t n, uint64_t grain);
    // A worker thread's life.
    void work();

    std::vector<std::thread> workers;
    std::mutex mutex;               // guards the loop state below
    std::mutex loopMutex;           // held by a forEach caller for its whole loop
    std::condition_variable wake;   // a loop (or the stop) was posted
    std::condition_variable done;   // the last worker left the loop
    const Body* body = nullptr;     // null between loops and once the caller closed its loop
    uint64_t count = 0;             // indices of the current loop
    uint64_t grain = 1;             // indices a thread takes at once in the current loop
    uint64_t pending = 0;           // workers that joined the current loop and are still in it
    std::atomic<uint64_t> next{0};  // next index to hand out
    uint64_t generation = 0;        // bumped for every posted loop and for the stop
    bool stop = false;

    // True while this thread runs loop bodies of a pool (a worker, or a caller taking part).
    static inline thread_local bool inside_ = false;
};

}  // namespace par
