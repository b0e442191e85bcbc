/*
 * Publishes finished frames from a thread of its own, so the code that queues them need not wait
 * for the GPU. Jobs are handled in queue order: wait for the frame's serial, publish its slot,
 * record the timing. One mutex guards the queue, the records and the stop and busy flags, and it
 * is released during the GPU wait and the publishing.
 */
#include "runtime/publisher.h"

#include "platform/envlink.h"
#include "render/renderer.h"
#include "runtime/env_export.h"

namespace {

constexpr uint64_t kGpuWaitSliceNs = 100000000;  // stop is checked between slices
constexpr double kNsPerMs = 1e6;

}  // namespace

Publisher::~Publisher() { stopAndJoin(); }

// The thread keeps plain pointers to both arguments, so they must outlive it; call stopAndJoin
// before destroying either.
void Publisher::start(HslRenderer& renderer, EnvExport& ex) {
    HslRenderer* r = &renderer;
    startWith([r](uint64_t serial, uint64_t timeoutNs) { return r->waitFrameSerial(serial, timeoutNs); },
              [r]() { return r->isDeviceLost(); }, ex);
}

// A second call while the thread exists does nothing. The fields are set before the thread starts,
// so it sees them without locking, and resetting stop allows a restart after stopAndJoin.
void Publisher::startWith(std::function<bool(uint64_t, uint64_t)> wait,
                          std::function<bool()> lost, EnvExport& ex) {
    if (thread.joinable()) return;
    waitSerial = std::move(wait);
    deviceLost = std::move(lost);
    exporter = &ex;
    stop = false;
    thread = std::thread([this] { body(); });
}

void Publisher::enqueue(const PublishJob& job) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(job);
    }
    workCv.notify_one();
}

std::vector<PublishRecord> Publisher::takeRecords() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<PublishRecord> out;
    out.swap(records);
    return out;
}

// Returns at once when no thread was started, as nothing would ever empty the queue.
void Publisher::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!thread.joinable()) return;
    idleCv.wait(lock, [this] { return queue.empty() && !busy; });
}

// The lock is released before the join, because the thread needs it to finish.
void Publisher::stopAndJoin() {
    if (!thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    workCv.notify_all();
    thread.join();
}

void Publisher::body() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        workCv.wait(lock, [this] { return stop || !queue.empty(); });
        // Woken with an empty queue means stop. Jobs still queued at stop are gone through first,
        // and those whose GPU work is done are still published.
        if (queue.empty()) break;
        // Copied because the lock is about to be released; the entry stays at the front until the
        // job is finished.
        const PublishJob job = queue.front();
        busy = true;
        lock.unlock();

        // Wait for the frame's GPU work in slices; a lost device never reaches it, and at stop
        // a frame not yet done is dropped rather than published half drawn.
        bool done = false;
        for (;;) {
            if (deviceLost && deviceLost()) break;
            if (waitSerial(job.serial, kGpuWaitSliceNs)) {
                done = true;
                break;
            }
            std::lock_guard<std::mutex> check(mutex);
            // Tested only after a wait that did not succeed, so a completed frame goes out even
            // during a stop.
            if (stop) break;
        }
        // Asked again because the device may have been lost during the wait. A job with a negative
        // slot is not published but still gets a record.
        if (done && deviceLost && deviceLost()) done = false;
        if (done && job.slot >= 0)
            exporter->publish(uint32_t(job.slot), job.matrices, job.positions);
        const uint64_t now = envlink::monotonicNs();

        lock.lock();
        queue.pop_front();
        if (done) {
            PublishRecord rec;
            rec.publishNs = now;
            rec.frameMs = double(now - job.frameStartNs) / kNsPerMs;
            rec.late = job.deadlineNs != 0 && job.deadlineNs < now;
            records.push_back(rec);
        } else {
            // Counts this job, already popped, and then those behind it: one failed with two
            // waiting adds 3.
            ++dropped;
            // Later frames have later timeline values: none of them can be complete either.
            dropped += queue.size();
            queue.clear();
        }
        busy = false;
        if (queue.empty()) idleCv.notify_all();
    }
    busy = false;
    idleCv.notify_all();
}
