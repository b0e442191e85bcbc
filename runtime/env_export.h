// System mode's compositor link on the runtime side: the export set with its shared block
// (EnvExport), the once-a-frame connection upkeep, the frame admission and the paced wait on
// the display's vertical sync. The frame loop calls, each pass and in this order:
//   upkeep (connection, refused flags, visible, fade), admit (dashboard, rate, stale waits),
//   then pacedWait (or, for a skipped half-rate pass, nothing more), render into
//   `HslRenderer::targetImage`, then queueFrame (Publisher) or publishNow (no timeline).
// Everything here runs on the frame-loop thread unless said otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/envlink.h"
#include "platform/vr.h"
#include "render/renderer.h"

struct Publisher;

// One export set, its shared block and the socket to the compositor (one per VR session).
struct EnvExport {
    envlink::SharedBlock shared;  // the block's memfd and mapping
    int socketFd = -1;
    bool connected = false;
    std::vector<HslRenderer::ExportImage> images;
    uint32_t memoryTypeIndex = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t nextSlot = 0;
    uint32_t usage = 0;
    uint32_t createFlags = 0;  // tests may force a value (the refused-flags path)
    uint8_t deviceUuid[16] = {};
    uint64_t sequence = 0;
    uint32_t generation = 0;
    int64_t lastConnectTry = 0;  // steady-clock ns; 0 never
    // Log-once memory of the socket path checks.
    std::string longPathLogged;
    std::string otherUserLogged;

    EnvExport() = default;
    EnvExport(const EnvExport&) = delete;
    EnvExport& operator=(const EnvExport&) = delete;
    // Closes the socket, unmaps the block and closes its memfd; the images themselves are
    // destroyed by HslRenderer::destroyExportImages at shut-down.
    ~EnvExport();

    // Start-up: the sealed 768-byte block with its header. False (and a reason) on failure.
    bool createBlock(std::string& error);
    // Four export images from the renderer (targetImage -1 first); on success the next
    // generation, and an open connection re-announces them on the next upkeep.
    bool createImages(HslRenderer& renderer);
    // Publishes export image `slot`'s frame: sequence + 1, the slot, then the block's release
    // stores. Publisher thread, or the frame loop when there is no Publisher.
    void publish(uint32_t slot, const float matrices[2][16], const float positions[2][3]);
    // Seconds since the compositor last sampled; 1e9 when never or without a block.
    double sinceSampled() const;
    // The five descriptors of the hello: images 0..3, then the block.
    bool helloFds(int fds[envlink::kHelloFds]) const;
    // Shut-down step: closes the socket (not connected).
    void closeSocket();
};

// What one upkeep decided that the frame loop must act on.
struct UpkeepResult {
    bool restartPlain = false;  // the compositor refused our create flags: restart plainly
};
// The once-a-frame connection upkeep: the closed-peer probe, the connect-and-hello every second
// while images exist (`xdgRuntimeDir` as the environment gives it; `steadyNs` the steady clock),
// the refused flags (sets OH_EXPORT_PLAIN=1 in the environment when they hit), `visible`, and the
// fade step toward `fadeTarget` (0..1) at `displayHz`. Logs "[orvel-home] " lines.
UpkeepResult upkeep(EnvExport& ex, const char* xdgRuntimeDir, int64_t steadyNs, bool homeOnScreen,
                    bool noExportImages, float& fadeLevel, float fadeTarget, float displayHz);

// One fade step: a full fade takes 0.3 s at `displayHz`.
float fadeStep(float level, float target, float displayHz);

// The pacing values of a session (system mode).
struct Pacing {
    uint64_t lastVsyncNs = 0;        // 0 unknown
    double samplePhase = -1;         // ns after vsync the compositor samples, -1 unknown
    uint64_t lastSampledSeen = 0;
    uint64_t previousTargetNs = 0;   // 0 none
    std::vector<double> leadWindow;  // frame times in ms, at most kLeadWindow
    uint64_t leadOverwrites = 0;
    uint64_t frameSkip = 0;
    bool dashboard = false;
    int64_t lastDashboardQuery = -1;  // steady ns; -1 never
    uint64_t deadlineNs = 0;          // of the current frame, 0 none
    uint64_t lateCount = 0;
    uint64_t shownCount = 0;
    // For the frame profile, since the frame loop last took them: the gaps between the
    // publishes of the records taken, their frame times (the lead window's samples), how many
    // were late, and the paced sleeps.
    uint64_t lastPublishNs = 0;  // 0 none yet
    std::vector<double> publishGaps, publishLeads, pacedSleeps;
    uint32_t publishLate = 0;
    // Test seam: the admission's sleeps go here instead when set, so a test counts them.
    void (*admitSleep)(uint64_t ns) = nullptr;
};
constexpr size_t kLeadWindow = 240;

// Adds one frame time to the lead window (appended, then overwriting round).
void addLeadSample(Pacing& p, double ms);
// The lead in ms: 6 with no history, else the 98th-percentile frame time + 1, within
// [2, 1.9 periods].
double leadMs(const std::vector<double>& window, double periodSeconds);
// The sampling phase after one more observation `ph` (ns after vsync, within [0, Tns)): the
// first one is taken as it is; later ones move it half way toward an earlier sample and a
// twentieth of the way toward a later one.
double filterPhase(double samplePhase, double ph, double periodNs);
// One paced target: when to wake, the frame's deadline and the pose prediction in seconds.
struct PaceTarget {
    uint64_t wakeNs = 0;
    uint64_t targetNs = 0;
    uint64_t deadlineNs = 0;
    double predictionSeconds = 0;
};
// Steps 5 of the paced wait (previousTargetNs becomes the new target).
PaceTarget paceTarget(Pacing& p, uint64_t nowNs, double lead, double periodNs,
                      double vsyncToPhotons);

// What the admission decided for this pass.
struct Admission {
    bool draw = true;          // false: a skipped half-rate pass (it has slept one period)
    bool sleepInWait = true;   // false: the paced wait runs without its sleep
};
// Admission rules 1 to 5 (the dashboard query every 250 ms, the governor hold, half rate, the
// stale and unconnected waits). `loading`: a texture deadline is set or an upload is on.
// `governorHoldUntil` (steady ns) is pushed out while the dashboard stops the governors.
// `running` is read while waiting for the compositor.
Admission admit(Pacing& p, const EnvExport& ex, int64_t steadyNs, bool loading, int32_t menuRate,
                int32_t frameRate, float displayHz, int64_t& governorHoldUntil,
                const bool& running);

// Steps 1 to 8 of the paced wait: the vsync time, the Publisher's records into the lead window
// and counters, the phase, lead and target, the sleep (unless `sleep` is false), the poses
// predicted for the target (written to `poses`, kMaxTrackedDevices of them) and the slot
// (renderer.targetImage, then nextSlot). Returns frameStartNs. `publisher` may be null (no
// Publisher thread: the frame loop handles its records itself).
struct PublishRecord;
uint64_t pacedWait(Pacing& p, EnvExport& ex, Publisher* publisher, HslRenderer& renderer,
                   float displayHz, float vsyncToPhotons, bool sleep, vr::TrackedPose* poses);
// Takes one publish record into the lead window and the shown/late counts (records count only
// while the compositor samples, i.e. at most 1 s ago).
void takeRecord(Pacing& p, const EnvExport& ex, const PublishRecord& r);

// Each eye's clip-from-tracking matrix and position from the headset pose (column-major, in
// tracking space without the rig), the eye-to-head transforms and the eye projections.
void eyeMatrices(const float head[16], const float eyeToHead[2][16], const float projection[2][16],
                 float matrices[2][16], float positions[2][3]);
// After render: hands the frame in export image `slot` to the Publisher (or, with none, waits
// for the GPU and publishes it here, taking its record at once). A frame whose submit failed is
// not published and its slot is given back (nextSlot = slot). True when the frame went out or
// was queued.
bool queueFrame(EnvExport& ex, Publisher* publisher, HslRenderer& renderer, Pacing& p,
                int32_t slot, const float matrices[2][16], const float positions[2][3],
                uint64_t frameStartNs);
// The same decision for a frame whose submit result is given (the renderer-free core).
bool queueFrameResult(EnvExport& ex, Publisher* publisher, bool submitted, uint64_t serial,
                      Pacing& p, int32_t slot, const float matrices[2][16],
                      const float positions[2][3], uint64_t frameStartNs);
