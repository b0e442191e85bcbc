// The frame loop of the VR session: one pass per displayed frame (events, the home hand-over
// and its upload, the once-a-second checks, the pose wait, movement, the animation clock, the
// render and the submit), with its pure helpers.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/debug_settings.h"
#include "core/hsl_scene.h"
#include "core/perf_settings.h"
#include "core/world_settings.h"
#include "platform/vr.h"
#include "runtime/governors.h"
#include "runtime/home_report/home_report.h"

class HslRenderer;
struct EnvExport;
struct HomeState;
struct Locomotion;
struct PanelDock;
struct Publisher;

// Near plane of every eye projection, in metres.
inline constexpr float kEyeNear = 0.05f;

// The column-major reverse-depth projection (infinite far plane, clip y down) of the frustum
// whose tangents SteamVR's row-major projection `m` gives, each tangent multiplied by `widen`.
void projectionFromSteamVr(const vr::Matrix44& m, float widen, float out[16]);

// projectionFromSteamVr of SteamVR's projection of `eye` (0 left, 1 right); needs vr::system().
void eyeProjection(uint32_t eye, float widen, float out[16]);

// The inverse of a rigid column-major transform: transposed rotation, translation -R^T t.
void rigidInverse(const float m[16], float out[16]);

// The foveation centre of one eye in eye-image pixels (w x h): where the tracking-space gaze
// `point` lands through `projection` when it lies at least 1 mm in front of the eye (pose
// `eyePose`, column-major, tracking space), the image centre when it lies behind, and where
// the eye looks straight ahead when `point` is null (no tracked gaze).
void gazePixel(const float eyePose[16], const float projection[16], const float* point,
               uint32_t w, uint32_t h, float out[2]);

// Moves a stored foveation centre towards `point` (60 % a frame); takes it at once when the
// centre is unset (below 0) or `reset` (the eye size changed).
void smoothGaze(float centre[2], const float point[2], bool reset);

// The per-frame upload budget in ms: 40 while nobody sees the view, else in system mode 45 %
// of the frame period (at least 1 ms), else 6.
double uploadBudgetMs(bool hidden, bool system, float displayHz);

// The shown scene's animation loop length: its loopSeconds when above 0, else 60.
float loopLengthOf(float loopSeconds);

// The scene's animation clock and the renderer's own animation time, frozen while animations
// are off. Times are seconds on the caller's steady clock.
struct AnimClock {
    double start = 0;   // when the renderer's animations started
    float pause = -1;   // the renderer's time when animations went off, -1 none
    float animTime = 0; // the scene's clock, 0 whenever a home is shown

    // The renderer's time at `now`: the seconds since `start` less every paused span.
    float rendererTime(double now, bool animationsOn);
    // Advances the scene's clock by dt (at most 0.1 s) while animations are on and wraps it by
    // the loop length.
    void advance(float dt, bool animationsOn, float loopLength);
};

// Writes report.json under `root` (its ".part" renamed over it only once the whole text was
// written and closed; otherwise the old report stays) and logs/report.txt directly. Errors
// are ignored, as the report is only advice.
void writeReportFiles(const std::filesystem::path& root, const HomeReport& report);

// What the session hands the frame loop: its objects and settings, owned by runVr.
struct FrameSession {
    HslRenderer* renderer = nullptr;
    Locomotion* locomotion = nullptr;
    PanelDock* dock = nullptr;
    HomeState* home = nullptr;
    bool system = false;
    // System mode: the export set and its link, and the Publisher when its thread runs (else
    // null: the loop publishes itself).
    EnvExport* exporter = nullptr;
    Publisher* publisher = nullptr;
    float vsyncToPhotons = 0;
    bool noExportImages = false;
    float widen = 1;           // eye frustum widening of the projections
    bool dynamicWiden = false; // system mode without a fixed OH_WIDEN
    int64_t governorHoldUntil = 0;  // steady ns
    float eyeScale = 1;                      // the eye resolution scale in force
    std::function<void(float)> setEyeScale;  // resizes the eyes (and the export images)
    float baseFoveation = 0;                 // the settings' foveation, under the governors'
    GovernorState governors;
    float displayHz = 90;
    float projection[2][16] = {};
    float eyeToHead[2][16] = {};
    PerfSettings deviceSettings;
    WorldSettings worldSettings;
    PerfSettings appliedSettings;
    std::string settingsStamp, worldSettingsStamp, debugStamp;
    DebugSettings debugSettings;
    time_t startTime = 0;
    double lastCheck = 0;        // steady seconds of the last once-a-second check
    long deviceLossFrame = -1;   // test seam: act as if the device was lost at this frame
    bool restartWanted = false;
    bool deviceLost = false;
    // The home on screen; the renderer keeps a pointer to it, so it outlives the loop.
    std::unique_ptr<HslScene> shownScene;
};

// Steady-clock seconds, the frame loop's clock.
double steadySeconds();

// The widening target for a head turning at `speed` rad/s: a bigger margin when frames come at
// half rate (`halfRate`), at least 1.03 (1.05 at half rate) and at most 1.18.
float widenTarget(float speed, bool halfRate, float displayHz);
// The next widening: up at once to a higher target, else down by 0.25 a second toward it.
float nextWiden(float widen, float target, float dt);
// The angle in radians between the rotations of two column-major poses.
float rotationAngle(const float previous[16], const float now[16]);

// Runs passes until SteamVR asks to quit or the device is lost (restartWanted then set).
void runFrameLoop(FrameSession& f);
