// System mode's Publisher thread: takes rendered frames from a queue, waits for their GPU work
// and publishes them in the shared block, so the frame loop can start the next frame while the
// GPU finishes the last one. Only complete frames go out: a job whose GPU work is not reached
// when the Publisher stops, or whose device is lost, is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class HslRenderer;
struct EnvExport;

// One rendered frame waiting for its GPU work.
struct PublishJob {
    uint64_t serial = 0;  // the frame's timeline value
    int32_t slot = -1;    // export image the frame is in
    float matrices[2][16] = {};
    float positions[2][3] = {};
    uint64_t frameStartNs = 0;
    uint64_t deadlineNs = 0;  // 0 none
};

// One publish, for the lead window and the frame counts.
struct PublishRecord {
    uint64_t publishNs = 0;
    double frameMs = 0;  // frameStartNs to the publish
    bool late = false;   // deadlineNs set and before the publish
};

struct Publisher {
    // The GPU side: wait for a timeline value within a time-out, and whether the device is
    // lost. start fills both from the renderer; tests may start with their own.
    std::function<bool(uint64_t serial, uint64_t timeoutNs)> waitSerial;
    std::function<bool()> deviceLost;
    EnvExport* exporter = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable workCv;  // wakes the thread for work or stop
    std::condition_variable idleCv;  // tells waitIdle the queue has drained
    std::deque<PublishJob> queue;
    std::vector<PublishRecord> records;
    bool stop = false;
    bool busy = false;
    uint64_t dropped = 0;  // jobs never published (unreached at stop, device lost)

    Publisher() = default;
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;
    // Stops and joins a thread still running.
    ~Publisher();

    // Starts the thread on the renderer's timeline (call only when it has one).
    void start(HslRenderer& renderer, EnvExport& ex);
    // Starts the thread with the given GPU hooks.
    void startWith(std::function<bool(uint64_t, uint64_t)> wait, std::function<bool()> lost,
                   EnvExport& ex);
    bool running() const { return thread.joinable(); }
    // Queues one frame (no length limit) and wakes the thread.
    void enqueue(const PublishJob& job);
    // Moves the records out, leaving none.
    std::vector<PublishRecord> takeRecords();
    // Blocks until the queue is empty and no job is busy (true at once without a thread).
    void waitIdle();
    // Shut-down: sets stop, wakes the thread and joins it. Queued frames whose GPU work is done
    // are still published; the others are dropped. Nothing without a thread.
    void stopAndJoin();

private:
    void body();
};
