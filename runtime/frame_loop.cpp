/*
 * Runs the home's frame loop until SteamVR quits or a restart is wanted, either as a scene
 * application submitting to SteamVR's compositor or, in system mode, publishing frames through the
 * exporter. Each pass first brings in a loaded home, sounds and changed settings, then lets the
 * governors act, waits for the frame, and only then reads the head pose, so everything drawn
 * follows from that one pose. FrameSession holds what the session shares with the loop, LoopState
 * what lives only as long as the loop. Loader and sound threads hand their results over through
 * atomic states, and the loop joins a thread before it touches that thread's data. The fade target
 * ties the parts together: a shown home is replaced in system mode only once it has faded out.
 */
#include "runtime/frame_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "core/hash_mat.h"
#include "core/homeos.h"
#include "core/replace_file.h"
#include "core/thermal.h"
#include "locomotion/locomotion.h"
#include "locomotion/panel_dock.h"
#include "package/world_settings_json.h"
#include "render/renderer.h"
#include "runtime/edits_apply.h"
#include "runtime/env_export.h"
#include "runtime/frame_guide.h"
#include "runtime/frame_stats.h"
#include "runtime/governors.h"
#include "runtime/home_select.h"
#include "runtime/live_settings.h"
#include "runtime/sound_player.h"
#include "runtime/vr_session.h"
#include "stb_image_write.h"

namespace fs = std::filesystem;

namespace {

constexpr float kHiddenBudgetMs = 40.0f;
constexpr float kSceneBudgetMs = 6.0f;
constexpr float kSystemBudgetShare = 0.45f;
constexpr float kMinSystemBudgetMs = 1.0f;
constexpr float kMaxAnimStep = 0.1f;
constexpr float kDefaultLoop = 60.0f;
constexpr double kCheckInterval = 1.0;
constexpr float kFadedOut = 0.01f;
constexpr double kTextureWaitSeconds = 8.0;
constexpr uint64_t kLoggedSubmitFrames = 3;
constexpr uint64_t kFramesPerCountLine = 5400;
// Counted from the start of the loop, not from the moment animations were switched off.
constexpr uint64_t kPosedFramesWhilePaused = 2;
constexpr uint32_t kEyeFormatSrgb = 43;  // VK_FORMAT_R8G8B8A8_SRGB
constexpr uint32_t kEyeLayers = 2;
constexpr uint32_t kHideSky = 4, kHideCutout = 2, kHideSeeThrough = 1;
constexpr int kRgba = 4;
constexpr int32_t kCostView = 3, kOverdrawView = 4;
constexpr int kEyeTrackedFoveation = 2;
constexpr double kStaleSeconds = 1.0;  // the compositor has not sampled for this long
constexpr float kMinWiden = 1.03f, kMinHalfRateWiden = 1.05f, kMaxWiden = 1.18f;
constexpr float kWidenPerSpeed = 2.5f;
constexpr float kWidenFramesAhead = 2, kHalfRateFramesAhead = 3;
constexpr float kWidenFallPerSecond = 0.25f;
constexpr float kWidenChange = 0.002f;
constexpr float kMinTurnDt = 0.0001f;
constexpr int kHalfRate = 1;
constexpr float kMaxFoveation = 3.0f;
constexpr int64_t kLoadingHoldNs = 3000000000;
constexpr int64_t kStatsEveryNs = 2000000000;
constexpr double kNsPerSecond = 1e9, kNsPerMs = 1e6;
constexpr float kMsPerSecond = 1000.0f;
constexpr uint64_t kCostlyListed = 8;

int64_t steadyNs() { return int64_t(envlink::monotonicNs()); }

// Whether the compositor has not sampled for more than a second (system mode).
bool compositorStale(const FrameSession& f) {
    return f.system && f.exporter && f.exporter->sinceSampled() > kStaleSeconds;
}

// SteamVR's row-major 3x4 becomes a column-major 4x4: m[r][3], the translation, lands in out[12 +
// r], and the missing bottom row is filled in as 0 0 0 1.
void widen34(const vr::Matrix34& m, float out[16]) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) out[c * 4 + r] = m.m[r][c];
    out[3] = out[7] = out[11] = 0;
    out[15] = 1;
}

// One bit for each hidden kind, so they combine: sky and see-through hidden give 4 + 1 = 5.
uint32_t hideFlagsOf(const DebugSettings& d) {
    return (d.hideSky ? kHideSky : 0) | (d.hideCutout ? kHideCutout : 0) |
           (d.hideSeeThrough ? kHideSeeThrough : 0);
}

// Decides whether a rewritten debug file changes anything, so a field left out here would not take
// effect when it alone changes. The shot belongs to it because step 19 learns of a new picture
// through the stored settings.
bool sameDebug(const DebugSettings& a, const DebugSettings& b) {
    return a.view == b.view && a.world == b.world && a.hideSeeThrough == b.hideSeeThrough &&
           a.hideCutout == b.hideCutout && a.hideSky == b.hideSky && a.shot == b.shot;
}

// The debug picture of the left eye into logs/frame-<local time>.png.
void saveDebugPicture(HslRenderer& r) {
    std::vector<uint8_t> px;
    const HslRenderer::EyeImage eyes = r.eyeImage();
    // The size check matters because the PNG writer reads width * height * 4 bytes from the
    // buffer, whatever its length.
    if (!r.readback(0, px) || px.size() < size_t(eyes.width) * eyes.height * kRgba) return;
    const fs::path logs = homeos::root() / "logs";
    std::error_code ec;
    fs::create_directories(logs, ec);
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char name[64];
    // The name is exact to the second, so a second picture within the same second replaces the
    // first.
    std::strftime(name, sizeof name, "frame-%Y%m%d-%H%M%S.png", &local);
    const std::string path = (logs / name).string();
    const bool ok = stbi_write_png(path.c_str(), int(eyes.width), int(eyes.height), kRgba,
                                   px.data(), int(eyes.width) * kRgba) != 0;
    std::fprintf(stderr, "[orvel-home] debug: picture %s %s\n", path.c_str(),
                 ok ? "saved" : "couldn't be saved");
}

// The loop's own values (the session's are in FrameSession).
struct LoopState {
    // True from beginLoad until completeHandOver. The load state stays at loaded for all that
    // time, so this flag is what keeps the hand-over from starting twice.
    bool uploading = false;
    double uploadStart = 0;
    double textureDeadline = 0;  // 0 none
    // The target is what the loop wants, 0 hidden and 1 shown; the level is how far the fade has
    // got. The level starts at 0, so a home in system mode begins faded out.
    float fadeTarget = 1;
    float fadeLevel = 0;
    HomeWorld shownWorld;
    HomeReport shownReport;
    HomeSounds shownSounds;
    float loopLength = kDefaultLoop;
    AnimClock clock;
    float headPose[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The last picture request dealt with; step 19 acts when the debug settings hold another
    // value.
    int64_t lastShot = 0;
    bool rebuildOverlay = false;
    uint64_t frames = 0;
    double lastPoseTime = 0, lastAnimTime = 0;
    AudioPlayer ambience, background;
    // Smoothed foveation centres in pixels for each eye. Negative means none yet, which makes
    // smoothGaze take the first point as it is.
    float gaze[2][2] = {{-1, -1}, {-1, -1}};
    // The eye image width the centres belong to; at another width the old pixels mean a different
    // direction.
    uint32_t gazeWidth = 0;
    double guideStart = 0, lastGuideTime = 0;
    VignetteState vignette;
    Pacing pacing;
    float projectionWiden = 0;  // the widening the projections were made with
    float lastRotation[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ThermalSensors thermal;
    FrameStats stats;
    FrameProfile profile{steadyNs()};
    uint64_t gpuSeen = 0;                  // the renderer's GPU frame times already taken
    uint64_t shownSeen = 0, lateSeen = 0;  // the pacing's published counts already written
    int64_t lastFrameEnd = 0;
    bool eyeTracked = false;               // the gaze record was valid this frame
};

// The renderer's foveation: the settings' base and what the governors added, at most 3.
float applyFoveation(FrameSession& f) {
    HslRenderer& r = *f.renderer;
    const GovernorState& g = f.governors;
    // The governors' additions stay separate from the base, so each can change without knowing the
    // others. A base of 1.5 with 1 and 1 added would be 3.5 and is held at 3.
    r.setFoveationStrength(
        std::min(kMaxFoveation, f.baseFoveation + g.governorFoveation + g.thermalFoveation));
    // Read back from the renderer, so the caller gets the strength the renderer holds rather than
    // the one asked for.
    return r.foveationStrength;
}

// The hooks hold a reference to the session and must not outlive it. The session's own setEyeScale
// may be empty, and calling an empty std::function throws, hence the test inside the hook.
GovernorHooks governorHooks(FrameSession& f) {
    GovernorHooks h;
    h.applyFoveation = [&f] { return applyFoveation(f); };
    h.setEyeScale = [&f](float s) {
        if (f.setEyeScale) f.setEyeScale(s);
    };
    return h;
}

// Changed settings take effect: see applyLiveSettings.
void liveSettings(FrameSession& f, LoopState& L, const PerfSettings& next) {
    // Read before the base is replaced on the next line: applyLiveSettings is given the old base
    // as well as the new settings.
    const float previous = f.baseFoveation;
    f.baseFoveation = baseFoveationOf(next);
    const GovernorHooks g = governorHooks(f);
    LiveSettingsHooks hooks;
    hooks.applyFoveation = g.applyFoveation;
    hooks.setEyeScale = g.setEyeScale;
    hooks.locomotion = [&f](const PerfSettings& s) { applyLocomotionSettings(*f.locomotion, s); };
    // The two players get the overall volume times the home's own: 0.5 overall and 0.8 for the
    // home's ambience give 0.4. The overall value is also kept in g_volume.
    hooks.volume = [&f, &L](float v) {
        g_volume = v;
        L.ambience.volume.store(v * f.home->soundVolumes[0]);
        L.background.volume.store(v * f.home->soundVolumes[1]);
    };
    applyLiveSettings(f.appliedSettings, next, previous, f.governors, f.governorHoldUntil,
                      steadyNs(), f.restartWanted, hooks);
}

void takeWorldSettings(FrameSession& f, LoopState& L, const WorldSettings& w) {
    // Unchanged settings stop here, so rewriting the file with the same content neither logs nor
    // touches the renderer.
    if (w == f.worldSettings) return;
    f.worldSettings = w;
    std::fprintf(stderr, "[orvel-home] the world's own settings: %s\n", w.describe().c_str());
    // Applied on top of the device settings, not on top of those in force, so that nothing set by
    // the previous world is carried into this one.
    liveSettings(f, L, w.apply(f.deviceSettings));
}

// Step 7's statistics file, every 2 s.
void writeStats(FrameSession& f, LoopState& L, int64_t now) {
    HslRenderer& r = *f.renderer;
    StatsValues v;
    // The time for one frame at the display rate, for example 1000 / 90 = 11.1 ms.
    v.budgetMs = kMsPerSecond / f.displayHz;
    v.scale = f.eyeScale;
    const HslRenderer::EyeImage eyes = r.eyeImage();
    v.width = eyes.width;
    v.height = eyes.height;
    v.foveation = r.isFoveated();
    v.eyeTracking = L.eyeTracked;
    v.msaa = f.appliedSettings.msaa;
    v.draws = r.draws;
    v.triangles = r.triangles;
    v.meshes = r.gpuMeshes.size();
    v.drawn = r.drawn;
    v.texturesLoading = r.texturesPending();
    v.ramMB = homeos::ramMB();
    v.dashboard = L.pacing.dashboard;
    v.debugView = f.debugSettings.view;
    // Covers both halves of a load: the loader thread's work, and the upload that the renderer
    // does bit by bit between frames.
    v.loading = f.home->loadState.load() != kLoadIdle || L.uploading;
    v.fovStrength = r.foveationStrength;
    v.tempC = L.thermal.files.empty() ? 0 : L.thermal.hottest();
    v.widen = f.widen;
    const std::vector<std::string>& shown = f.home->shownList;
    if (f.shownScene && !shown.empty()) v.home = fs::path(shown[0]).filename().string();
    v.world = f.worldSettings.describe();
    v.listCostly = f.debugSettings.view == kCostView && f.shownScene;
    if (v.listCostly)
        for (const auto& [ms, mesh] : r.costliest(kCostlyListed)) {
            // The renderer's mesh number is checked against the scene before it is used as an
            // index; one outside the scene is listed as "?".
            const bool known = mesh >= 0 && size_t(mesh) < f.shownScene->meshes.size();
            v.costly.emplace_back(ms, known ? f.shownScene->meshes[size_t(mesh)].name : "?");
        }
    // The pacing counts from the start and is never reset here, so an interval is the difference
    // from what was already written: 900 now and 720 before give 180.
    L.stats.published = L.pacing.shownCount - L.shownSeen;
    L.stats.late = int32_t(L.pacing.lateCount - L.lateSeen);
    L.shownSeen = L.pacing.shownCount;
    L.lateSeen = L.pacing.lateCount;
    std::string text;
    // The sums are reset whether or not a text came out, so the next interval always starts at
    // this moment.
    if (statsJson(L.stats, v, double(now - L.stats.lastWrite) / kNsPerSecond, text))
        writeStatsFile(homeos::root(), text);
    L.stats.reset(now);
}

// Step 2's completion: the loaded home is shown, or its failure is recorded.
void completeHandOver(FrameSession& f, LoopState& L, bool failed) {
    HomeState& s = *f.home;
    HslRenderer& r = *f.renderer;
    L.uploading = false;
    // The load list must not be empty here. Its first entry names the home, and the side files are
    // found by adding an ending to that path.
    const std::string& first = s.loadList.front();
    const std::string editsStamp = stamp(first + ".edits.json");
    const std::string key = homeKey(s.loadList) + stamp(first + ".world.json");
    // A load that finished but left no mesh on the GPU counts as a failure too.
    const bool good = !failed && !r.gpuMeshes.empty();
    if (good) {
        const double uploadSec = steadySeconds() - L.uploadStart;
        std::fprintf(stderr, "[orvel-home] home uploaded in %.2f s while drawing\n", uploadSec);
        f.shownScene = std::move(s.loadedScene);
        L.fadeTarget = 1;
        r.requestAllTextures();
        // In system mode the home stays faded out until its textures are in, or until the deadline
        // that handOver watches. In scene mode it shows at once and the textures follow.
        if (f.system && r.texturesPending() != 0) {
            L.fadeTarget = 0;
            L.textureDeadline = steadySeconds() + kTextureWaitSeconds;
        }
        // The sounds that came with the home win over any the sound thread was still preparing.
        // The thread is joined before the flag is cleared, so it cannot raise the flag afterwards
        // and have step 3 replace the new home's sounds.
        if (s.soundThread.joinable()) s.soundThread.join();
        s.soundsReady.store(0, std::memory_order_release);
        // Played and read for the volumes and the key before the move further down empties
        // loadedSounds.
        playSounds(L.ambience, L.background, s.loadedSounds);
        s.soundVolumes[0] = s.loadedSounds.homeVolume;
        s.soundVolumes[1] = s.loadedSounds.volume;
        s.homeAmbienceOn = s.loadedSounds.homeVolume > 0;
        s.shownSoundKey =
            s.loadedSounds.backgroundPath + "|" + stamp(s.loadedSounds.backgroundPath);
        L.shownSounds = std::move(s.loadedSounds);
        L.loopLength = loopLengthOf(f.shownScene->loopSeconds);
        s.shownList = s.loadList;
        s.shownKey = key;
        s.shownEditsStamp = editsStamp;
        // The stamp is taken before the file is read. If the file changes in between, the stored
        // stamp is the older one and the next look once a second reads it again.
        f.worldSettingsStamp = stamp(first + ".settings.json");
        takeWorldSettings(f, L, worldSettingsFor(first));
        applyEdits(r, *f.shownScene, first);
        // Locomotion gets the world first, because the next line moves it away.
        f.locomotion->setWorld(s.loadedWorld);
        L.shownWorld = std::move(s.loadedWorld);
        // The reported load time includes the upload, so it has to be added before the report is
        // written and moved.
        s.loadedReport.loadSec += uploadSec;
        writeReportFiles(homeos::root(), s.loadedReport);
        if (s.loadedReport.highestLevel() > 0)
            std::fprintf(stderr,
                         "[orvel-home] report: %zu things to look at (logs/report.txt), first: "
                         "%s\n",
                         s.loadedReport.problems.size(), s.loadedReport.problems[0].what.c_str());
        L.shownReport = std::move(s.loadedReport);
        f.dock->setWorld(f.shownScene->world);
        const HomeWorld& w = f.shownScene->world;
        std::fprintf(stderr, "[orvel-home] showing %s (%zu spawns, %zu seats, %zu colliders)\n",
                     first.c_str(), w.spawns.size(), w.seats.size(), w.colliders.size());
        // The new home's animation starts at the beginning of its loop, not wherever the last
        // home's clock stood.
        L.clock.animTime = 0;
    } else {
        std::fprintf(stderr, "[orvel-home] cannot show %s: %s\n", first.c_str(),
                     failed ? s.loadError.c_str() : "nothing renderable");
        // The key contains the stamps of the side files, so a home that failed gets a different
        // key once one of them changes.
        s.lastFailedKey = key + editsStamp;
        // After a failed load the renderer was never given the new home, so the one on show stays.
        // Only an upload that ended without meshes has something to unload.
        if (!failed) r.unload();
        s.loadedScene.reset();
    }
    // Set to idle only after the loaded data has been moved out or dropped, because idle lets the
    // once-a-second look and the other waiting steps go ahead.
    s.loadState.store(kLoadIdle, std::memory_order_release);
    // Every outcome fades in again, a failure included, except a good home in system mode that
    // still waits for textures.
    if (!(good && f.system && L.textureDeadline != 0)) L.fadeTarget = 1;
}

// Step 2: hand a loaded home to the renderer and build it up a little.
void handOver(FrameSession& f, LoopState& L) {
    HomeState& s = *f.home;
    HslRenderer& r = *f.renderer;
    const bool notSampled = compositorStale(f);
    const int32_t state = s.loadState.load(std::memory_order_acquire);
    // Hidden means nobody can see a slow frame: the picture is faded out or the compositor isn't
    // sampling it. Uploads then get the large budget.
    bool hidden = f.system && (L.fadeLevel <= kFadedOut || notSampled);
    bool failed = false;
    if ((state == kLoadLoaded || state == kLoadFailed) && !L.uploading) {
        // Scene mode, or having no home on show, needs no fade. Otherwise the finished load waits,
        // pass after pass, until the old home has faded out.
        if (!f.system || !f.shownScene || L.fadeLevel <= kFadedOut) {
            // The loader is joined before its scene or error text is used.
            if (s.loader.joinable()) s.loader.join();
            if (state == kLoadLoaded) {
                r.setDynamicMeshes(s.loadedScene->animatedMeshes);
                r.beginLoad(*s.loadedScene);
                // From here until completion there is no shown scene, which is why later steps
                // test the pointer before using it.
                f.shownScene.reset();
                L.uploadStart = steadySeconds();
                L.uploading = true;
            } else {
                failed = true;
            }
        } else {
            // The budget stays small while the old home is still visible on its way out, unless
            // the compositor has stopped sampling.
            hidden = notSampled;  // still fading out
        }
    }
    r.viewHidden = hidden;
    if (L.uploading) {
        // Uploads for at most about one budget in each pass and keeps drawing in between; true
        // means the last piece is in.
        if (r.loadStep(uploadBudgetMs(hidden, f.system, f.displayHz)))
            completeHandOver(f, L, false);
    } else if (failed) {
        completeHandOver(f, L, true);
    }
    // The texture wait begins once the hand-over is complete. It ends when nothing is pending or
    // the deadline passes, and either way clears the deadline, which also ends the governors' hold
    // from this cause.
    if (L.textureDeadline != 0 && s.loadState.load() == kLoadIdle) {
        const size_t pending = r.texturesPending();
        if (pending && steadySeconds() > L.textureDeadline) {
            std::fprintf(stderr,
                         "[orvel-home] textures still loading after 8 s: showing the home "
                         "anyway\n");
            L.fadeTarget = 1;
            L.textureDeadline = 0;
        } else if (pending) {
            // Set again in every pass, because watchHome has a pointer to the same target.
            L.fadeTarget = 0;
        } else {
            L.fadeTarget = 1;
            L.textureDeadline = 0;
        }
    }
}

// Step 4: the once-a-second look at the home choice and the settings and debug files.
void onceASecond(FrameSession& f, LoopState& L) {
    HslRenderer& r = *f.renderer;
    HomeView view;
    view.renderer = &r;
    view.shown = f.shownScene.get();
    view.ambience = &L.ambience;
    view.background = &L.background;
    view.globalVolume = g_volume;
    view.system = f.system;
    view.fadeTarget = &L.fadeTarget;
    watchHome(*f.home, view);

    const fs::path root = homeos::root();
    const std::string settingsPath = (root / "settings.json").string();
    const std::string settingsNow = stamp(settingsPath);
    // The stamp is stored only after a successful parse, so a file caught half written is tried
    // again a second later. Parsing into a copy keeps the current settings intact if it fails.
    if (settingsNow != f.settingsStamp) {
        PerfSettings copy = f.deviceSettings;
        if (copy.fromJson(readText(settingsPath))) {
            f.settingsStamp = settingsNow;
            f.deviceSettings = copy;
            // The world's own settings go on top again; otherwise a device change would drop them.
            liveSettings(f, L, f.worldSettings.apply(f.deviceSettings));
        }
    }
    const std::vector<std::string>& shown = f.home->shownList;
    if (!shown.empty()) {
        const std::string worldNow = stamp(shown[0] + ".settings.json");
        if (worldNow != f.worldSettingsStamp) {
            f.worldSettingsStamp = worldNow;
            takeWorldSettings(f, L, worldSettingsFor(shown[0]));
        }
    }
    const std::string debugPath = (root / "debug.json").string();
    const std::string debugNow = stamp(debugPath);
    if (debugNow != f.debugStamp) {
        DebugSettings d;
        bool ok = true;
        std::error_code ec;
        // With no debug file the defaults stand and count as read, so deleting the file switches
        // the debug views off.
        if (fs::exists(debugPath, ec)) ok = d.fromJson(readText(debugPath));
        if (ok) {
            f.debugStamp = debugNow;
            if (!sameDebug(d, f.debugSettings)) {
                std::string line = d.toJson();
                // Trailing line ends are cut so that the log entry stays on one line.
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                    line.pop_back();
                std::fprintf(stderr, "[orvel-home] debug: %s\n", line.c_str());
                // Compared before the stored settings are replaced. The overlay itself is built
                // later, in step 6, when no home is being loaded.
                if (d.world != f.debugSettings.world) L.rebuildOverlay = true;
                r.setDebugView(d.view);
                f.debugSettings = d;
                r.hideFlags = hideFlagsOf(d);
            }
        }
    }
    // Taken after the work, so a full interval passes between the end of one look and the start of
    // the next.
    f.lastCheck = steadySeconds();
}

void submitEyes(HslRenderer& r, uint64_t frame) {
    const HslRenderer::EyeImage eyes = r.eyeImage();
    for (uint32_t eye = vr::kEyeLeft; eye <= vr::kEyeRight; ++eye) {
        // Both eyes are layers of one image, so the image handle is the same and only the array
        // index differs. The values are positional and must follow the order of the struct's
        // fields.
        const vr::VulkanTexture vt{eyes.image,  eyes.device, eyes.physical,  eyes.instance,
                                   eyes.queue,  eyes.queueFamily,            eyes.width,
                                   eyes.height, kEyeFormatSrgb, 1,           eye,
                                   kEyeLayers};
        const vr::Texture tex{&vt, vr::TextureType::Vulkan, vr::ColorSpace::Auto};
        const vr::CompositorError err =
            vr::compositor()->submit(eye, &tex, nullptr, vr::kSubmitTextureWithArrayData);
        // Logged in the first three frames only, so a lasting error doesn't write two lines in
        // every frame.
        if (err != vr::CompositorNone && frame < kLoggedSubmitFrames)
            std::fprintf(stderr, "[orvel-home] Submit(eye %d): %d\n", int(eye), int(err));
    }
}

}  // namespace

// Recovers the tangents of the frustum's four edges from SteamVR's row-major matrix and builds a
// column-major one from them. With m[0][0] = 1 and m[0][2] = 0 the edges are -1 and 1; a widen of
// 1.1 then gives out[0] = 2 / 2.2 = 0.909, a slightly wider view.
void projectionFromSteamVr(const vr::Matrix44& m, float widen, float out[16]) {
    const float left = (m.m[0][2] - 1) / m.m[0][0], right = (m.m[0][2] + 1) / m.m[0][0];
    const float top = (m.m[1][2] - 1) / m.m[1][1], bottom = (m.m[1][2] + 1) / m.m[1][1];
    std::fill(out, out + 16, 0.0f);
    // The tangents scaled by widen: the frustum's width and height grow, its offsets stay.
    out[0] = 2 / (widen * (right - left));
    out[8] = (right + left) / (right - left);
    // Negative because Vulkan's clip space has y pointing down.
    out[5] = -2 / (widen * (bottom - top));
    out[9] = -(top + bottom) / (bottom - top);
    out[11] = -1;
    // With out[10] left at 0 and w equal to the distance ahead, depth is near / distance: 1 at the
    // near plane and towards 0 far away. There is no far plane, and depth tests must treat the
    // larger value as nearer.
    out[14] = kEyeNear;
}

void eyeProjection(uint32_t eye, float widen, float out[16]) {
    constexpr float kSteamVrFar = 100.0f;
    // The far value has no effect on the result, since only the x and y terms of SteamVR's matrix
    // are read.
    projectionFromSteamVr(vr::system()->projectionMatrix(eye, kEyeNear, kSteamVrFar), widen, out);
}

// Transposes the rotation and turns the negated translation by it, which is an inverse only for a
// rotation plus a translation; scale would make it wrong. A pure move by (1, 2, 3) gives (-1, -2,
// -3). The result is built in a local array, so out may be the same array as m.
void rigidInverse(const float m[16], float out[16]) {
    float r[16] = {};
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) r[c * 4 + row] = m[row * 4 + c];
    for (int row = 0; row < 3; ++row)
        r[12 + row] = -(r[row] * m[12] + r[4 + row] * m[13] + r[8 + row] * m[14]);
    r[15] = 1;
    std::copy(r, r + 16, out);
}

// The pixel at which a point appears in one eye's image. The point and the eye pose must be in the
// same space. Without a point it is the pixel straight ahead, which is off the middle for a
// lopsided frustum: P[8] = -0.2 at width 2000 gives (0.1 + 0.5) * 2000 = 1200.
void gazePixel(const float eyePose[16], const float projection[16], const float* point,
               uint32_t w, uint32_t h, float out[2]) {
    constexpr float kInFront = -0.001f;
    const float* P = projection;
    if (!point) {
        out[0] = (-P[8] * 0.5f + 0.5f) * float(w);
        out[1] = (-P[9] * 0.5f + 0.5f) * float(h);
        return;
    }
    const float d[3] = {point[0] - eyePose[12], point[1] - eyePose[13], point[2] - eyePose[14]};
    // Column 2 of the pose points backwards, so a point ahead gives a negative product. Anything
    // less than a millimetre ahead falls back to the middle of the image, which keeps the division
    // by clip[3] away from zero.
    if (d[0] * eyePose[8] + d[1] * eyePose[9] + d[2] * eyePose[10] >= kInFront) {
        out[0] = float(w) * 0.5f;
        out[1] = float(h) * 0.5f;
        return;
    }
    float view[16];
    rigidInverse(eyePose, view);
    float v[3];
    for (int r = 0; r < 3; ++r)
        v[r] = view[r] * point[0] + view[4 + r] * point[1] + view[8 + r] * point[2] + view[12 + r];
    float clip[4];
    for (int r = 0; r < 4; ++r)
        clip[r] = P[r] * v[0] + P[4 + r] * v[1] + P[8 + r] * v[2] + P[12 + r];
    const uint32_t side[2] = {w, h};
    for (int a = 0; a < 2; ++a) {
        // A point outside the view is held at the image's edge.
        const float n = std::clamp(clip[a] / clip[3], -1.0f, 1.0f);
        out[a] = (n * 0.5f + 0.5f) * float(side[a]);
    }
}

// Moves 60 percent of the remaining way in each call: from 100 towards 200 it goes to 160, then
// 184. The first point, or one after a reset, is taken whole, so the centre doesn't slide in from
// a meaningless place.
void smoothGaze(float centre[2], const float point[2], bool reset) {
    constexpr float kFollow = 0.6f;
    if (centre[0] < 0 || centre[1] < 0 || reset) {
        centre[0] = point[0];
        centre[1] = point[1];
        return;
    }
    for (int a = 0; a < 2; ++a) centre[a] += (point[a] - centre[a]) * kFollow;
}

// Milliseconds of upload work allowed in one pass. In visible system mode it is a share of the
// frame time: at 90 Hz, 0.45 * 1000 / 90 = 5 ms, and never under 1 ms.
double uploadBudgetMs(bool hidden, bool system, float displayHz) {
    if (hidden) return kHiddenBudgetMs;
    if (!system) return kSceneBudgetMs;
    constexpr float kMsPerSecond = 1000.0f;
    return std::max(kMinSystemBudgetMs, kSystemBudgetShare * kMsPerSecond / displayHz);
}

// The frustum must cover how far the head turns before the frame is seen, which is longer at half
// rate. At 1 rad/s and 90 Hz it is 1.03 + 2.5 * 2 / 90 = 1.086, or 1.113 at half rate. The cap of
// 1.18 limits how much sharpness is given up.
float widenTarget(float speed, bool halfRate, float displayHz) {
    const float ahead = halfRate ? kHalfRateFramesAhead : kWidenFramesAhead;
    const float floor = halfRate ? kMinHalfRateWiden : kMinWiden;
    const float t = std::max(floor, kMinWiden + kWidenPerSpeed * speed * ahead / displayHz);
    return std::min(t, kMaxWiden);
}

// Widens at once, because a late margin is no use, but narrows by 0.25 a second: from 1.18 back to
// 1.03 takes 0.6 s.
float nextWiden(float widen, float target, float dt) {
    return std::max(target, widen - kWidenFallPerSecond * dt);
}

// The angle of the turn that leads from one rotation to the other; translation plays no part.
float rotationAngle(const float a[16], const float b[16]) {
    // trace(A^T B) over the 3x3 rotations: the sum of the column dot products.
    float trace = 0;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) trace += a[c * 4 + r] * b[c * 4 + r];
    // The trace is 1 + 2 cos(angle). Rounding can push the cosine just past 1 for equal rotations,
    // and acos would then return NaN, so it is clamped.
    return std::acos(std::clamp((trace - 1) / 2, -1.0f, 1.0f));
}

float loopLengthOf(float loopSeconds) { return loopSeconds > 0 ? loopSeconds : kDefaultLoop; }

// A pause of 0 or more is the frozen time; a negative one means the clock runs. With start 100,
// switching off at 110 freezes 10; switching on at 130 moves start to 120, so the time goes on
// from 10 without a jump.
float AnimClock::rendererTime(double now, bool on) {
    if (on) {
        if (pause >= 0) {
            start = now - double(pause);  // moves forward by the paused span
            pause = -1;
        }
        return float(now - start);
    }
    if (pause < 0) pause = float(now - start);
    return pause;
}

// Time stands still while animations are off. A step counts for at most 0.1 s, so a stall doesn't
// make the animation leap, and the remainder is kept at the wrap: 59.95 + 0.1 in a loop of 60
// gives 0.05.
void AnimClock::advance(float dt, bool on, float loopLength) {
    if (!on) return;
    animTime += std::min(kMaxAnimStep, dt);
    if (loopLength > 0 && animTime >= loopLength) animTime = std::fmod(animTime, loopLength);
}

void writeReportFiles(const fs::path& root, const HomeReport& report) {
    const std::string json = report.json();
    std::string error;
    replacefile::replaceWith((root / "report.json").string(), json.data(), json.size(),
                             replacefile::PartName::Shared, error);
    // The folder is made before the text report is opened, because fopen doesn't create folders.
    const fs::path logs = root / "logs";
    std::error_code ec;
    fs::create_directories(logs, ec);
    if (FILE* t = std::fopen((logs / "report.txt").c_str(), "wb")) {
        const std::string text = report.text();
        std::fwrite(text.data(), 1, text.size(), t);
        std::fclose(t);
    }
}

// Steady time is unaffected by changes to the system clock. Its zero point has no meaning, so use
// only differences.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void runFrameLoop(FrameSession& f) {
    HslRenderer& r = *f.renderer;
    LoopState L;
    // A picture request already in the debug settings at the start counts as done.
    L.lastShot = f.debugSettings.shot;
    L.projectionWiden = f.widen;
    L.clock.start = steadySeconds();
    L.lastPoseTime = L.lastAnimTime = steadySeconds();
    L.guideStart = L.lastGuideTime = steadySeconds();
    L.stats.lastWrite = L.lastFrameEnd = steadyNs();
    vr::TrackedPose poses[vr::kMaxTrackedDevices];
    bool running = true;
    while (running) {
        // 1. Events.
        vr::Event e{};
        while (vr::system()->pollNextEvent(&e)) {
            if (e.type == vr::kEventQuit) {
                vr::system()->acknowledgeQuitExiting();
                // The queue is still emptied after a quit, and the loop ends before any more work
                // is started.
                running = false;
            }
        }
        if (!running) break;
        // 2. Home hand-over and upload.
        handOver(f, L);
        // 3. New sounds.
        HomeState& s = *f.home;
        // The exchange takes the flag and clears it in one step, so each set of sounds is started
        // once. The join comes before the pending sounds are read and moved.
        if (s.soundsReady.exchange(0, std::memory_order_acq_rel)) {
            if (s.soundThread.joinable()) s.soundThread.join();
            playSounds(L.ambience, L.background, s.pendingSounds);
            L.shownSounds = std::move(s.pendingSounds);
        }
        // 4. Once a second while idle.
        if (s.loadState.load(std::memory_order_acquire) == kLoadIdle &&
            steadySeconds() - f.lastCheck > kCheckInterval)
            onceASecond(f, L);
        // A settings change that needs new GPU resources restarts the process.
        if (f.restartWanted) break;
        // 5. Governor hold while a home is coming in or a debug view costs GPU time.
        const int64_t stepNow = steadyNs();
        // Each pass with one of these conditions moves the end of the hold to 3 s from now, so the
        // governors start judging again 3 s after the last one has gone. Frame times during a load
        // or a costly debug view say nothing about the home itself.
        if (s.loadState.load(std::memory_order_acquire) != kLoadIdle || L.uploading ||
            r.texturesPending() != 0 || L.textureDeadline != 0 ||
            f.debugSettings.view == kCostView || f.debugSettings.view == kOverdrawView)
            f.governorHoldUntil = stepNow + kLoadingHoldNs;
        // 6. Debug world overlay.
        if (L.rebuildOverlay && f.shownScene && s.loadState.load() == kLoadIdle && !L.uploading) {
            // When the overlay is off the list is empty, and handing that over replaces the
            // triangles set earlier.
            const bool on = f.debugSettings.world != 0;
            const std::vector<GuideVertex> overlay = worldOverlay(f.locomotion->world, on);
            r.setStaticGuide(overlay);
            if (on)
                std::fprintf(stderr, "[orvel-home] debug: world overlay %zu triangles\n",
                             overlay.size() / 3);
            L.rebuildOverlay = false;
        }
        // 7. Governors, thermal governor and the statistics file.
        {
            GovernorInputs in;
            in.system = f.system;
            in.autoResolution = f.appliedSettings.autoResolution;
            in.displayHz = f.displayHz;
            in.frameRate = f.appliedSettings.frameRate;
            in.eyeScale = f.eyeScale;
            in.foveated = r.isFoveated();
            in.baseFoveation = f.baseFoveation;
            const GovernorHooks hooks = governorHooks(f);
            governorCheck(f.governors, f.governorHoldUntil, in, stepNow, hooks);
            thermalCheck(f.governors, L.thermal, r.isFoveated(), f.appliedSettings.tempLimit,
                         stepNow, hooks);
            if (stepNow - L.stats.lastWrite > kStatsEveryNs) writeStats(f, L, stepNow);
        }
        // 8. Wait for the frame: the compositor link's pacing, or SteamVR's pose wait.
        uint64_t frameStart = 0;
        // Stays -1 in scene mode, which has no exporter image.
        int32_t slot = -1;
        if (f.system) {
            EnvExport& ex = *f.exporter;
            const UpkeepResult u =
                upkeep(ex, std::getenv("XDG_RUNTIME_DIR"), steadyNs(), f.shownScene != nullptr,
                       f.noExportImages, L.fadeLevel, L.fadeTarget, f.displayHz);
            // Leaves the loop with a restart wanted, in the same way as a settings change does.
            if (u.restartPlain) {
                f.restartWanted = true;
                break;
            }
            const bool loading = L.textureDeadline != 0 || L.uploading;
            const Admission a = admit(L.pacing, ex, steadyNs(), loading,
                                      f.appliedSettings.menuRate, f.appliedSettings.frameRate,
                                      f.displayHz, f.governorHoldUntil, running);
            // Without a frame to draw the pass starts over, so events, loading and settings are
            // still looked after.
            if (!a.draw) continue;
            frameStart = pacedWait(L.pacing, ex, f.publisher, r, f.displayHz, f.vsyncToPhotons,
                                   a.sleepInWait, poses);
            slot = r.targetImage;
        } else {
            vr::compositor()->waitGetPoses(poses, vr::kMaxTrackedDevices, nullptr, 0);
        }
        // In scene mode the clock is read after the pose wait, so the time spent waiting isn't
        // counted as CPU time.
        const int64_t frameStartNs = frameStart ? int64_t(frameStart) : steadyNs();
        // 9. Pose and movement.
        const bool headValid = poses[0].valid;
        // Device 0 is the headset. While its pose is invalid the last good one stays in use, and
        // locomotion is told so through headValid.
        if (headValid) widen34(poses[0].deviceToTracking, L.headPose);
        f.locomotion->headValid = headValid;
        const double poseNow = steadySeconds();
        const float dt = float(poseNow - L.lastPoseTime);
        L.lastPoseTime = poseNow;
        // Movement comes first, because the rig read below is its result, and the dock and the
        // world pose both build on that rig.
        f.locomotion->update(dt, L.headPose);
        float rig[16], worldFromHead[16];
        f.locomotion->rig(rig);
        f.dock->update(rig);
        mat4mul4(rig, L.headPose, worldFromHead);
        // 10. Dynamic widening: a wider frustum while the head turns fast.
        if (f.dynamicWiden) {
            // Compares head poses without the rig, so a snap turn or smooth turning by the
            // controller doesn't widen the view.
            const float angle = rotationAngle(L.lastRotation, L.headPose);
            // The time is taken as at least one display period, so two passes close together don't
            // look like a fast turn: 0.02 rad in 2 ms at 90 Hz counts as 1.8 rad/s, not 10.
            const float speed =
                dt > kMinTurnDt ? angle / std::max(dt, 1.0f / f.displayHz) : 0.0f;
            const bool halfRate = (L.pacing.dashboard && f.appliedSettings.menuRate == 0) ||
                                  f.appliedSettings.frameRate == kHalfRate;
            f.widen = nextWiden(f.widen, widenTarget(speed, halfRate, f.displayHz), dt);
            // Measured against the widening the projections were last made with, not the previous
            // frame's, so small changes add up until they are worth a new matrix.
            if (std::fabs(f.widen - L.projectionWiden) > kWidenChange) {
                L.projectionWiden = f.widen;
                for (uint32_t eye = 0; eye < 2; ++eye)
                    eyeProjection(eye, f.widen, f.projection[eye]);
            }
            std::copy(L.headPose, L.headPose + 16, L.lastRotation);
        }
        // 11. Eye views.
        EyeView views[2];
        for (uint32_t eye = 0; eye < 2; ++eye) {
            float eyePose[16];
            mat4mul4(worldFromHead, f.eyeToHead[eye], eyePose);
            rigidInverse(eyePose, views[eye].view);
            std::copy(eyePose + 12, eyePose + 15, views[eye].position);
            std::copy(f.projection[eye], f.projection[eye] + 16, views[eye].projection);
        }
        // 12. Foveation centres, tracked by the eyes when the settings and SteamVR allow.
        L.eyeTracked = false;
        if (r.isFoveated()) {
            const HslRenderer::EyeImage eyes = r.eyeImage();
            vr::GazeData gaze{};
            // The order of the tests matters: the action is asked for only if there is one and the
            // input interface exists, and the record is looked at only after the call returned 0.
            const bool tracked = f.appliedSettings.foveation == kEyeTrackedFoveation &&
                                 f.locomotion->hasGaze && vr::input() &&
                                 vr::input()->eyeGaze(f.locomotion->gazeAction, 1, &gaze) == 0 &&
                                 gaze.active && gaze.valid;
            for (uint32_t eye = 0; eye < 2; ++eye) {
                float eyePose[16], point[2];
                // Uses the head pose without the rig, unlike step 11, since the gaze is worked out
                // in tracking space.
                mat4mul4(L.headPose, f.eyeToHead[eye], eyePose);
                gazePixel(eyePose, f.projection[eye], tracked ? gaze.point : nullptr, eyes.width,
                          eyes.height, point);
                smoothGaze(L.gaze[eye], point, eyes.width != L.gazeWidth);
                r.gazeCentres[eye][0] = L.gaze[eye][0];
                r.gazeCentres[eye][1] = L.gaze[eye][1];
            }
            // Stored after both eyes; inside the loop the right eye would miss the reset.
            L.gazeWidth = eyes.width;
            L.eyeTracked = tracked;
        }
        // 13. Animation clock.
        const bool animOn = f.appliedSettings.animations != 0;
        float time = L.clock.rendererTime(steadySeconds(), animOn);
        const double animNow = steadySeconds();
        L.clock.advance(float(animNow - L.lastAnimTime), animOn, L.loopLength);
        L.lastAnimTime = animNow;
        if (f.shownScene && f.shownScene->player && !f.shownScene->animatedMeshes.empty()) {
            // With animations off the player still runs in the first two frames, so that animated
            // meshes get a pose before they stand still.
            if (animOn || L.frames < kPosedFramesWhilePaused)
                f.shownScene->player(L.clock.animTime, f.shownScene->meshes);
            // A home with animated meshes is drawn with the looping clock, so the renderer's time
            // and the meshes' pose agree.
            time = L.clock.animTime;
        }
        // 14. Nobody hears a home nobody sees.
        if (f.system) g_audioMuted.store(compositorStale(f), std::memory_order_release);
        // 15-17. The guide and the comfort vignette.
        const double guideNow = steadySeconds();
        frameGuide(f.locomotion->guide, worldFromHead, rig, float(guideNow - L.guideStart),
                   float(guideNow - L.lastGuideTime), f.appliedSettings, L.vignette, r.guide);
        L.lastGuideTime = guideNow;
        // 18. Render.
        const int64_t renderStart = steadyNs();
        r.render(views, time);
        const int64_t renderEnd = steadyNs();
        // A deviceLossFrame of 0 or more takes the same path at that frame number, which lets the
        // restart be tried without a real loss; a negative one turns this off.
        if (r.isDeviceLost() ||
            (f.deviceLossFrame >= 0 && L.frames == uint64_t(f.deviceLossFrame))) {
            std::fprintf(stderr,
                         "[orvel-home] the GPU was reset and this process lost its device: "
                         "restarting\n");
            f.restartWanted = f.deviceLost = true;
            break;
        }
        // 19. Debug picture.
        if (f.debugSettings.shot != L.lastShot) {
            // A request from before this process started is marked as done without a picture, so a
            // restart doesn't repeat it.
            if (f.debugSettings.shot >= int64_t(f.startTime)) saveDebugPicture(r);
            L.lastShot = f.debugSettings.shot;
        }
        // 20. Hand the frame over.
        if (f.system) {
            float matrices[2][16], positions[2][3];
            // Made from the same head pose and projections as the views above, so what is
            // published matches what was drawn.
            eyeMatrices(L.headPose, f.eyeToHead, f.projection, matrices, positions);
            queueFrame(*f.exporter, f.publisher, r, L.pacing, slot, matrices, positions,
                       frameStart);
        } else {
            submitEyes(r, L.frames);
        }
        // 21. GPU time, when the renderer measured a new one.
        const bool newGpu = r.gpuFramesMeasured != L.gpuSeen;
        // GPU results may not arrive in every frame. Comparing the count keeps one measurement
        // from being added twice.
        if (newGpu) {
            L.gpuSeen = r.gpuFramesMeasured;
            f.governors.addGpu(r.gpuFrameMs);
            L.stats.gpuSum += r.gpuFrameMs;
            ++L.stats.gpuCount;
        }
        // 22. Profile and counters.
        const int64_t frameEnd = steadyNs();
        FrameProfile& p = L.profile;
        if (p.enabled) {
            p.addFrame(r, double(renderStart - frameStartNs) / kNsPerMs,
                       double(frameEnd - L.lastFrameEnd) / kNsPerMs, newGpu);
            Pacing& pc = L.pacing;
            p.publishGap.insert(p.publishGap.end(), pc.publishGaps.begin(), pc.publishGaps.end());
            p.lead.insert(p.lead.end(), pc.publishLeads.begin(), pc.publishLeads.end());
            p.pacedSleep.insert(p.pacedSleep.end(), pc.pacedSleeps.begin(), pc.pacedSleeps.end());
            p.late += pc.publishLate;
            const std::string line =
                p.report(!f.system ? "scene" : L.uploading ? "system(loading)" : "system",
                         frameEnd);
            if (!line.empty()) std::fputs(line.c_str(), stderr);
        }
        // The publish samples are the profile's alone: dropped when it is off.
        L.pacing.publishGaps.clear();
        // Cleared in every pass, or the lists would grow without end while the profile is off and
        // be added again while it is on.
        L.pacing.publishLeads.clear();
        L.pacing.pacedSleeps.clear();
        L.pacing.publishLate = 0;
        L.lastFrameEnd = frameEnd;
        ++L.stats.frames;
        // From the start of the frame to the end of rendering; handing the frame over isn't
        // included.
        L.stats.cpuSum += double(renderEnd - frameStartNs) / kNsPerMs;
        if (f.dynamicWiden) {
            L.stats.widenSum += f.widen;
            ++L.stats.widenCount;
        }
        ++L.frames;
        if (L.frames == 1) std::fprintf(stderr, "[orvel-home] first frame submitted\n");
        if (L.frames % kFramesPerCountLine == 0)
            std::fprintf(stderr, "[orvel-home] %llu frames\n", (unsigned long long)L.frames);
    }
}
