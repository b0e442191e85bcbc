/*
 * Passes rendered eye images to the compositor through a socket and a shared memory block, and
 * times each frame to be ready when the compositor samples. In each pass upkeep maintains the
 * connection, visibility and fade, admit decides whether to draw, pacedWait sleeps and picks poses
 * and an image slot, and queueFrame hands the result on. EnvExport holds the link state and Pacing
 * the timing history. The sampling time read from the block and the records of earlier publishes
 * shape the next target. Without a running Publisher, publishing and record keeping happen on the
 * calling thread.
 */
#include "runtime/env_export.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>

#include <unistd.h>

#include "core/hash_mat.h"
#include "runtime/publisher.h"

namespace {

constexpr uint32_t kExportImages = 4;
constexpr int64_t kConnectEveryNs = 999999999;  // a try only when more than this has passed
constexpr double kFadeSeconds = 0.3;
constexpr double kFadeScale = 1000.0;
constexpr double kNsPerSecond = 1e9;
constexpr double kNsPerMs = 1e6;
constexpr double kStaleSeconds = 1.0;
constexpr double kNoHistoryLeadMs = 6.0;
constexpr double kLeadPercentile = 0.98;
constexpr double kLeadMarginMs = 1.0;
constexpr double kMinLeadMs = 2.0;
constexpr double kMaxLeadPeriods = 1.9;
constexpr double kEarlierGain = 0.5;
constexpr double kLaterGain = 0.05;
constexpr int64_t kDashboardEveryNs = 250000000;
constexpr int64_t kDashboardHoldNs = 2000000000;
constexpr int kCompositorWaits = 20;
constexpr uint64_t kCompositorWaitNs = 50000000;
constexpr uint64_t kUnconnectedSleepNs = 100000000;

void sleepFor(uint64_t ns) { envlink::sleepUntilNs(envlink::monotonicNs() + ns); }

void admitSleep(const Pacing& p, uint64_t ns) {
    if (p.admitSleep)
        p.admitSleep(ns);
    else
        sleepFor(ns);
}

// The inverse of a rigid column-major transform (rotation and translation only).
void rigidInverse(const float m[16], float out[16]) {
    // Transposing inverts a pure rotation; with scale or shear in m the result would be wrong.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[c * 4 + r] = m[r * 4 + c];
    // Reads the transposed rotation from out, so the loop above must run first.
    for (int r = 0; r < 3; ++r)
        out[12 + r] = -(out[r] * m[12] + out[4 + r] * m[13] + out[8 + r] * m[14]);
    out[3] = out[7] = out[11] = 0;
    out[15] = 1;
}

}  // namespace

EnvExport::~EnvExport() {
    closeSocket();
    shared.close();
    images.clear();
}

// Resetting the descriptor makes a repeated call harmless. lastConnectTry is kept, so a reconnect
// still waits out the running interval.
void EnvExport::closeSocket() {
    if (socketFd >= 0) close(socketFd);
    socketFd = -1;
    connected = false;
}

bool EnvExport::createBlock(std::string& error) { return shared.create(error); }

// Create flags the hello claims beyond the images' own (test seam: the software driver makes
// no image with the subsampled flag, so a run cannot reach the compositor's refusal of it
// otherwise). Never after the plain restart, whose images must carry no such flag.
namespace {
uint32_t forcedCreateFlags() {
    const char* v = std::getenv("OH_TEST_EXPORT_FLAGS");
    if (!v || !*v || std::getenv("OH_EXPORT_PLAIN")) return 0;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal; text that is no number gives
    // 0, which adds no flags.
    return uint32_t(std::strtoul(v, nullptr, 0));
}
}  // namespace

bool EnvExport::createImages(HslRenderer& renderer) {
    renderer.targetImage = -1;
    if (!renderer.createExportImages(kExportImages, images, memoryTypeIndex, deviceUuid))
        return false;
    usage = renderer.exportUsage();
    createFlags = renderer.exportCreateFlags() | forcedCreateFlags();
    const HslRenderer::EyeImage eye = renderer.eyeImage();
    width = eye.width;
    height = eye.height;
    ++generation;
    // The socket stays open. Clearing connected and the time of the last try lets the next upkeep
    // announce the new images over it without waiting out the interval.
    if (connected) {
        connected = false;
        lastConnectTry = 0;
    }
    return true;
}

void EnvExport::publish(uint32_t slot, const float matrices[2][16], const float positions[2][3]) {
    if (!shared.block) return;
    ++sequence;
    envlink::publishSlot(*shared.block, slot, sequence, generation, matrices, positions,
                         envlink::monotonicNs());
}

double EnvExport::sinceSampled() const {
    // 1e9 is far above the one-second stale limit, so admit and takeRecord treat a missing block
    // like a compositor that has stopped sampling.
    if (!shared.block) return 1e9;
    return envlink::sinceSampled(*shared.block, envlink::monotonicNs());
}

bool EnvExport::helloFds(int fds[envlink::kHelloFds]) const {
    // An incomplete set is refused before fds is written; upkeep then closes the socket and tries
    // again later.
    if (images.size() != kExportImages || shared.fd < 0) return false;
    for (uint32_t i = 0; i < kExportImages; ++i) fds[i] = images[i].fd;
    fds[kExportImages] = shared.fd;
    return true;
}

float fadeStep(float level, float target, float displayHz) {
    // At 90 Hz the step is (1/90) / 0.3, about 0.037, so going from 0 to 1 takes about 27 passes.
    // The min and max stop the last step at the target.
    const float step = float((1.0 / double(displayHz)) / kFadeSeconds);
    return target > level ? std::min(target, level + step) : std::max(target, level - step);
}

UpkeepResult upkeep(EnvExport& ex, const char* xdgRuntimeDir, int64_t steadyNs, bool homeOnScreen,
                    bool noExportImages, float& fadeLevel, float fadeTarget, float displayHz) {
    UpkeepResult result;
    // 1. The closed-peer probe.
    if (ex.socketFd >= 0 && envlink::peerGone(ex.socketFd)) {
        std::fprintf(stderr, "[orvel-home] the compositor went away: reconnecting\n");
        ex.closeSocket();
    }
    // 2. Connect and announce, once a second while images exist.
    if (!ex.connected && steadyNs - ex.lastConnectTry > kConnectEveryNs && !ex.images.empty()) {
        // Stamped before the attempt, so a failed try also waits out the interval instead of
        // repeating every frame.
        ex.lastConnectTry = steadyNs;
        // After createImages has replaced the images the socket is still open, and only the hello
        // has to be sent again.
        bool open = ex.socketFd >= 0;
        if (!open) {
            const std::string path = envlink::socketPath(xdgRuntimeDir, uint32_t(geteuid()));
            if (!envlink::fitsSunPath(path)) {
                // Remembering the path keeps the retries from logging the same message each
                // second; a different path is logged anew.
                if (ex.longPathLogged != path)
                    std::fprintf(stderr, "[orvel-home] compositor socket path too long: %s\n",
                                 path.c_str());
                ex.longPathLogged = path;
            } else {
                uint32_t peerUid = 0;
                const envlink::ConnectResult c =
                    envlink::connectTo(path, uint32_t(geteuid()), ex.socketFd, peerUid);
                if (c == envlink::ConnectResult::OtherUser) {
                    // The key includes the uid, so a change of owner on the same path is reported
                    // again.
                    const std::string key = path + "/" + std::to_string(peerUid);
                    if (ex.otherUserLogged != key)
                        std::fprintf(stderr,
                                     "[orvel-home] the compositor socket %s belongs to uid %u, "
                                     "not this user: no frames sent\n",
                                     path.c_str(), peerUid);
                    ex.otherUserLogged = key;
                }
                open = c == envlink::ConnectResult::Connected;
            }
        }
        if (open) {
            int fds[envlink::kHelloFds];
            uint64_t sizes[envlink::kSlots] = {};
            for (uint32_t i = 0; i < envlink::kSlots && i < ex.images.size(); ++i)
                sizes[i] = ex.images[i].size;
            const envlink::EnvExportHello hello =
                envlink::makeHello(ex.width, ex.height, ex.memoryTypeIndex, sizes, ex.deviceUuid,
                                   ex.generation, ex.usage, ex.createFlags);
            if (ex.helloFds(fds) && envlink::sendHello(ex.socketFd, hello, fds)) {
                ex.connected = true;
                std::fprintf(stderr,
                             "[orvel-home] connected to the compositor: Orvel Home is the "
                             "environment (%ux%u per eye)\n",
                             ex.width, ex.height);
            } else {
                ex.closeSocket();
            }
        }
    }
    // The fade level does not advance either while there is no block to store it in.
    if (!ex.shared.block) return result;
    envlink::EnvExportBlock& b = *ex.shared.block;
    // 3. Create flags the compositor cannot import.
    const uint32_t refused = envlink::loadRejected(b) & ex.createFlags;
    // Masked with the current createFlags, so a refusal of flags these images do not carry causes
    // no restart.
    if (refused != 0) {
        std::fprintf(stderr,
                     "[orvel-home] the compositor can't read the frames with flags 0x%x: "
                     "restarting with plain ones\n",
                     refused);
        // Kept in the process environment, where forcedCreateFlags sees it and returns 0 from then
        // on.
        setenv("OH_EXPORT_PLAIN", "1", 1);
        result.restartPlain = true;
    }
    // 4, 5. Visibility and fade.
    envlink::storeVisible(b, homeOnScreen && !noExportImages);
    fadeLevel = fadeStep(fadeLevel, fadeTarget, displayHz);
    // Stored in whole thousandths with the rest cut off: a level of 0.5 becomes 500.
    envlink::storeFade(b, uint32_t(double(fadeLevel) * kFadeScale));
    return result;
}

void addLeadSample(Pacing& p, double ms) {
    if (p.leadWindow.size() < kLeadWindow) {
        p.leadWindow.push_back(ms);
    } else {
        // Counting starts once the window is full, so sample 241 replaces index 0, the oldest.
        // Time order is lost, which does not matter to the percentile in leadMs.
        p.leadWindow[size_t(p.leadOverwrites % kLeadWindow)] = ms;
        ++p.leadOverwrites;
    }
}

double leadMs(const std::vector<double>& window, double periodSeconds) {
    if (window.empty()) return kNoHistoryLeadMs;
    // Works on a copy because nth_element reorders its input, and the window's order decides which
    // sample is overwritten next.
    std::vector<double> v = window;
    const size_t n = v.size();
    // With 240 samples k is floor(235.2) = 235, so the four slowest frames do not set the lead;
    // with one sample k is 0.
    const size_t k = std::min(n - 1, size_t(std::floor(double(n) * kLeadPercentile)));
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
    // If the chosen frame time is 9 ms the lead is 10 ms. The upper limit is applied last; at 90
    // Hz it is about 21.1 ms.
    return std::min(kMaxLeadPeriods * periodSeconds * 1000.0, std::max(kMinLeadMs, v[k] + kLeadMarginMs));
}

double filterPhase(double samplePhase, double ph, double periodNs) {
    if (samplePhase < 0) return ph;
    double d = ph - samplePhase;
    // Takes the shorter way round the period. With a 10 ms period, a phase of 2 and an observation
    // of 9, d goes from 7 to -3, counts as earlier, is halved to -1.5 and gives a phase of 0.5.
    if (d > periodNs / 2) d -= periodNs;
    if (d < -periodNs / 2) d += periodNs;
    d *= d < 0 ? kEarlierGain : kLaterGain;
    // Adding a period before fmod keeps a phase that moved below zero within the period.
    return std::fmod(samplePhase + d + periodNs, periodNs);
}

PaceTarget paceTarget(Pacing& p, uint64_t nowNs, double lead, double periodNs,
                      double vsyncToPhotons) {
    PaceTarget t;
    // The loops below advance by this value, so periodNs must be at least 1 or they would not end.
    const uint64_t tns = uint64_t(periodNs);
    if (p.samplePhase < 0 || p.lastVsyncNs == 0) {
        // With no sampling phase to aim at, frames are simply spaced a period apart, or start now
        // when that time has passed.
        t.targetNs = std::max(p.previousTargetNs + tns, nowNs);
        t.wakeNs = t.targetNs;
        t.deadlineNs = t.targetNs + tns;
        t.predictionSeconds = 2 * periodNs / kNsPerSecond + vsyncToPhotons;
    } else {
        const uint64_t leadNs = uint64_t(lead * kNsPerMs);
        // Example in ms: period 10, vsync at 100, phase 3, now 108, lead 6. The sample at 103
        // moves on to 113, still before 114, then to 123, so the wake time is 117.
        uint64_t at = p.lastVsyncNs + uint64_t(p.samplePhase);
        while (nowNs + leadNs > at) at += tns;
        // Keeps two frames from aiming at the same sample. Half a period of slack, not a whole
        // one, lets the phase drift a little earlier without skipping a sample.
        if (p.previousTargetNs != 0)
            while (p.previousTargetNs + tns / 2 > at) at += tns;
        t.targetNs = at;
        t.deadlineNs = at;
        t.wakeNs = at > leadNs ? at - leadNs : 0;
        // Adds three spans: from waking to the compositor's sample, from there to the next vsync,
        // and from vsync to light on the display.
        t.predictionSeconds = double(at - std::min(t.wakeNs, at)) / kNsPerSecond +
                              (periodNs - p.samplePhase) / kNsPerSecond + vsyncToPhotons;
    }
    p.previousTargetNs = t.targetNs;
    return t;
}

Admission admit(Pacing& p, const EnvExport& ex, int64_t steadyNs, bool loading, int32_t menuRate,
                int32_t frameRate, float displayHz, int64_t& governorHoldUntil,
                const bool& running) {
    Admission a;
    // 1, 2. The dashboard, asked at most every 250 ms.
    if (p.lastDashboardQuery < 0 || steadyNs - p.lastDashboardQuery > kDashboardEveryNs) {
        p.lastDashboardQuery = steadyNs;
        p.dashboard = vr::overlay() && vr::overlay()->isDashboardVisible &&
                      vr::overlay()->isDashboardVisible();
    }
    const bool menuHalf = p.dashboard && menuRate == 0;
    // Renewed on each such pass, so the hold runs out two seconds after the last one.
    if (menuHalf) governorHoldUntil = steadyNs + kDashboardHoldNs;
    const bool stale = ex.sinceSampled() > kStaleSeconds;
    const uint64_t periodNs = uint64_t(kNsPerSecond / double(displayHz));
    if (ex.connected && !stale) {
        // 3, 5. Half rate: every odd pass sleeps a period and draws nothing.
        if (menuHalf || frameRate == 1) {
            ++p.frameSkip;
            // The count rises before the test, so the first half-rate pass is skipped and the
            // second is drawn.
            if (p.frameSkip % 2 == 1) {
                admitSleep(p, periodNs);
                a.draw = false;
            }
        }
        return a;
    }
    // 4. Stale or not connected: no paced sleep; unless loading, wait for the compositor.
    a.sleepInWait = false;
    // While loading, the pass goes on undelayed, so a missing compositor does not slow the
    // uploads.
    if (loading) return a;
    if (ex.connected) {
        // Waits at most 20 times 50 ms, one second in all, and stops early when sampling resumes
        // or running turns false. The pass still draws afterwards.
        for (int i = 0; i < kCompositorWaits && running; ++i) {
            if (ex.sinceSampled() <= kStaleSeconds) break;
            admitSleep(p, kCompositorWaitNs);
        }
    } else {
        admitSleep(p, kUnconnectedSleepNs);
    }
    return a;
}

void takeRecord(Pacing& p, const EnvExport& ex, const PublishRecord& r) {
    // Times taken while nobody samples are dropped, so they do not distort the lead.
    if (ex.sinceSampled() > kStaleSeconds) return;
    addLeadSample(p, r.frameMs);
    if (r.late) ++p.lateCount;
    ++p.shownCount;
    // The first record has no predecessor, and the order check keeps the unsigned subtraction from
    // wrapping round.
    if (p.lastPublishNs != 0 && r.publishNs > p.lastPublishNs)
        p.publishGaps.push_back(double(r.publishNs - p.lastPublishNs) / kNsPerMs);
    p.lastPublishNs = r.publishNs;
    p.publishLeads.push_back(r.frameMs);
    if (r.late) ++p.publishLate;
}

uint64_t pacedWait(Pacing& p, EnvExport& ex, Publisher* publisher, HslRenderer& renderer,
                   float displayHz, float vsyncToPhotons, bool sleep, vr::TrackedPose* poses) {
    const double periodS = 1.0 / double(displayHz);
    const double periodNs = periodS * kNsPerSecond;
    // 1. The last vertical sync.
    float since = 0;
    uint64_t frameCounter = 0;
    if (vr::system() && vr::system()->timeSinceLastVsync(&since, &frameCounter) && since >= 0 &&
        since < 1) {
        // When the query fails or gives an implausible age, the earlier vsync time stays in use.
        p.lastVsyncNs = envlink::monotonicNs() - uint64_t(double(since) * kNsPerSecond);
    }
    // 2. The Publisher's records.
    if (publisher)
        for (const PublishRecord& r : publisher->takeRecords()) takeRecord(p, ex, r);
    // 3. The sampling phase.
    const uint64_t sampled =
        ex.shared.block ? std::atomic_ref<uint64_t>(ex.shared.block->sampledNs)
                              .load(std::memory_order_acquire)
                        : 0;
    if (p.lastVsyncNs != 0 && sampled != 0 && sampled != p.lastSampledSeen) {
        // Each sampling time feeds the filter once; repeats would pull the phase towards one
        // observation again and again.
        p.lastSampledSeen = sampled;
        // The signed cast handles a sample older than the vsync: 3 ms before it with a 10 ms
        // period gives -3, which the next line turns into 7.
        double ph = std::fmod(double(int64_t(sampled - p.lastVsyncNs)), periodNs);
        if (ph < 0) ph += periodNs;
        p.samplePhase = filterPhase(p.samplePhase, ph, periodNs);
    }
    // 4, 5. Lead and target.
    const double lead = leadMs(p.leadWindow, periodS);
    const PaceTarget t = paceTarget(p, envlink::monotonicNs(), lead, periodNs, vsyncToPhotons);
    p.deadlineNs = t.deadlineNs;
    // 6. Sleep.
    if (sleep) {
        const uint64_t before = envlink::monotonicNs();
        envlink::sleepUntilNs(t.wakeNs);
        // Records the planned sleep, not the measured one, and nothing when the wake time had
        // already passed.
        if (t.wakeNs > before) p.pacedSleeps.push_back(double(t.wakeNs - before) / kNsPerMs);
    }
    // 7. Poses predicted for the target.
    const uint64_t frameStart = envlink::monotonicNs();
    double prediction = t.predictionSeconds;
    // Waking late leaves less time until display, so the overrun is taken off the prediction, down
    // to zero at the least.
    if (frameStart > t.wakeNs)
        prediction = std::max(0.0, prediction - double(frameStart - t.wakeNs) / kNsPerSecond);
    if (poses && vr::system())
        vr::system()->deviceToAbsoluteTrackingPose(vr::kUniverseStanding, float(prediction), poses,
                                                   vr::kMaxTrackedDevices);
    // 8. The export image of this frame.
    renderer.targetImage = int32_t(ex.nextSlot);
    // Advances before the frame is drawn; queueFrameResult sets it back if the submit fails.
    ex.nextSlot = (ex.nextSlot + 1) % envlink::kSlots;
    return frameStart;
}

void eyeMatrices(const float head[16], const float eyeToHead[2][16], const float projection[2][16],
                 float matrices[2][16], float positions[2][3]) {
    for (int e = 0; e < 2; ++e) {
        float eye[16], view[16];
        // The eye's pose in tracking space is head times eye-to-head; its inverse is the view
        // matrix, and its last column gives the eye position.
        mat4mul4(head, eyeToHead[e], eye);
        rigidInverse(eye, view);
        mat4mul4(projection[e], view, matrices[e]);
        for (int k = 0; k < 3; ++k) positions[e][k] = eye[12 + k];
    }
}

bool queueFrameResult(EnvExport& ex, Publisher* publisher, bool submitted, uint64_t serial,
                      Pacing& p, int32_t slot, const float matrices[2][16],
                      const float positions[2][3], uint64_t frameStartNs) {
    if (slot < 0 || slot >= int32_t(envlink::kSlots)) return false;
    if (!submitted) {
        // Nothing was drawn into this slot: it goes to the next frame instead.
        ex.nextSlot = uint32_t(slot);
        return false;
    }
    if (publisher && publisher->running()) {
        PublishJob job;
        job.serial = serial;
        job.slot = slot;
        // The matrices are copied into the job, so the caller may reuse its arrays while the job
        // is queued.
        std::memcpy(job.matrices, matrices, sizeof job.matrices);
        std::memcpy(job.positions, positions, sizeof job.positions);
        job.frameStartNs = frameStartNs;
        job.deadlineNs = p.deadlineNs;
        publisher->enqueue(job);
        return true;
    }
    ex.publish(uint32_t(slot), matrices, positions);
    const uint64_t now = envlink::monotonicNs();
    PublishRecord r;
    r.publishNs = now;
    r.frameMs = double(now - frameStartNs) / kNsPerMs;
    // A deadline of 0 means none was set, and such a frame does not count as late.
    r.late = p.deadlineNs != 0 && p.deadlineNs < now;
    takeRecord(p, ex, r);
    return true;
}

bool queueFrame(EnvExport& ex, Publisher* publisher, HslRenderer& renderer, Pacing& p,
                int32_t slot, const float matrices[2][16], const float positions[2][3],
                uint64_t frameStartNs) {
    const bool submitted = renderer.lastFrameSubmitted() && !renderer.isDeviceLost();
    // Without a running Publisher the frame is published right below, so the GPU must finish first
    // or the compositor could read a half-drawn image.
    if (submitted && !(publisher && publisher->running())) renderer.waitFrame();
    return queueFrameResult(ex, publisher, submitted, renderer.frameSerialNow(), p, slot,
                            matrices, positions, frameStartNs);
}
