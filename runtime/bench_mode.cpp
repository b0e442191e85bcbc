/*
 * Renders a loaded home without a display, times each frame and prints one result line. runBench
 * settles the settings in layers (saved file, world, environment variables), parses the scene,
 * starts the renderer and uploads to it; a failed parse, init or load ends the run with 1. The
 * frame loop then picks a view, plays the animation, renders and adds its timings to a BenchResult
 * and a BenchCounts. A lost device leaves the loop early, yet the results are still written. The
 * helpers above runBench read the environment or print optional reports, and the renderer must
 * stay alive until the last of them has run.
 */
#include "runtime/bench_mode.h"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/cache_base.h"
#include "core/homeos.h"
#include "core/world_settings.h"
#include "import/hsl_scene.h"
#include "locomotion/locomotion.h"
#include "package/world_settings_json.h"
#include "platform/envlink.h"
#include "render/renderer.h"
#include "runtime/bench_stats.h"
#include "runtime/bench_views.h"
#include "runtime/edits_apply.h"
#include "runtime/frame_stats.h"
#include "runtime/snapshot.h"
#include "runtime/vr_session.h"
#include "walk/walk_world.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kExportSlots = 4;
// With OH_BENCH_FRAMES set, frame n shows scene time n / 120 s, so frame 60 is at 0.5 s however
// long the frames took.
constexpr double kFixedRate = 120;  // scene time a frame with a fixed frame count
constexpr double kNsPerS = 1e9;
constexpr double kMsPerNs = 1e-6;
constexpr float kDefaultLoop = 60;
constexpr float kRadToDeg = 57.2957795f;
constexpr size_t kCostliest = 15;
// OH_BENCH_COST selects this debug view, and the cost report at the end is printed when it is in
// force.
constexpr int32_t kCostView = 3;
constexpr long kKiBPerMiB = 1024;
constexpr size_t kRgba = 4;

const char* env(const char* name) { return std::getenv(name); }
bool isSet(const char* name) { return env(name) != nullptr; }
// The fallback serves an unset variable only; a set one without leading digits reads as 0, as
// strtol returns.
long envLong(const char* name, long fallback) {
    const char* v = env(name);
    return v ? std::strtol(v, nullptr, 10) : fallback;
}

// The frame-loop statics: read once, the first time the loop needs them.
struct Statics {
    long fixedFrames = 0;
    bool walk = false, moves = false, noAnim = false, noExport = false, overlap = false,
         early = false;
    long slots = kExportSlots;
};
// The function-local static reads the environment on the first call and keeps it, so variables
// changed later have no effect on the loop.
const Statics& statics() {
    static const Statics s = [] {
        Statics r;
        r.fixedFrames = envLong("OH_BENCH_FRAMES", 0);
        r.walk = isSet("OH_BENCH_WALK");
        // OH_BENCH_MOVES counts only together with OH_BENCH_WALK.
        r.moves = r.walk && isSet("OH_BENCH_MOVES");
        r.noAnim = isSet("OH_BENCH_NOANIM");
        // Zero and negative values become 1, because the loop takes the slot number modulo a count
        // derived from this one.
        r.slots = std::max(1L, envLong("OH_BENCH_SLOTS", long(kExportSlots)));
        r.noExport = isSet("OH_BENCH_NOEXPORT");
        r.overlap = isSet("OH_BENCH_OVERLAP");
        r.early = isSet("OH_BENCH_EARLY");
        return r;
    }();
    return s;
}

// A frame rate of 0 counts as set, while the other fields need a value above 0. The result decides
// only whether the world's settings are logged.
bool worldSetsAnything(const WorldSettings& w) {
    return w.resolution > 0 || w.msaa > 0 || w.anisotropy > 0 || w.foveation > 0 ||
           w.frameRate >= 0;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Prints the blended, cutout and animated meshes with their triangle count and extent; plain
// opaque, still meshes are skipped.
void listMeshes(const HslRenderer& r, const HslScene& scene) {
    for (const HslRenderer::GpuMesh& g : r.gpuMeshes) {
        // A GPU mesh may carry an index that is negative or past the scene's list, so it is
        // checked before use.
        if (g.meshIndex < 0 || size_t(g.meshIndex) >= scene.meshes.size()) continue;
        const MeshData& m = scene.meshes[size_t(g.meshIndex)];
        const bool animated = g.dynamic != 0;
        const bool cut = m.cutout || m.alphaMask;
        if (g.blend == 0 && !cut && !animated) continue;
        // The bounds start inverted, so the first vertex replaces both ends. The loop below stops
        // before an incomplete last triple.
        float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
        for (size_t i = 0; i + 3 <= m.positions.size(); i += 3)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], m.positions[i + size_t(a)]);
                hi[a] = std::max(hi[a], m.positions[i + size_t(a)]);
            }
        std::fprintf(stderr, "list: %-60s %s%s%s%s %7zu tris  %.1f x %.1f x %.1f  [%s]\n",
                     m.name.c_str(), g.blend == 1 ? "blend " : g.blend == 2 ? "add " : "",
                     animated ? "anim " : "", cut ? "cutout " : "", "", m.indices.size() / 3,
                     double(hi[0] - lo[0]), double(hi[1] - lo[1]), double(hi[2] - lo[2]),
                     m.program.c_str());
    }
}

// The total adds the positive entries of meshCost, while the lines after it cover at most 15
// meshes, so they need not add up to it.
void costReport(const HslRenderer& r, const HslScene& scene) {
    double all = 0;
    for (float c : r.meshCost)
        if (c > 0) all += c;
    std::fprintf(stderr, "cost: %.2f ms in all draws\n", all);
    for (const auto& [ms, index] : r.costliest(kCostliest)) {
        if (index < 0 || size_t(index) >= scene.meshes.size()) continue;
        const MeshData& m = scene.meshes[size_t(index)];
        std::fprintf(stderr, "cost: %6.3f ms  %-60s %s%s %zu tris  [%s]\n", double(ms),
                     m.name.c_str(), m.blend || m.additive ? "blend " : "",
                     m.cutout ? "cutout " : "", m.indices.size() / 3, m.program.c_str());
    }
}

// Writes the eye image as a binary PPM. It waits first, because with OH_BENCH_OVERLAP the loop can
// end with a frame still in progress. A failed readback, a short buffer or a file that does not
// open leaves no picture and no message.
void writeShot(HslRenderer& r, const char* path) {
    r.waitFrame();
    std::vector<uint8_t> px;
    const HslRenderer::EyeImage eye = r.eyeImage();
    if (!r.readback(0, px) || px.size() < size_t(eye.width) * eye.height * kRgba) return;
    FILE* f = std::fopen(path, "wb");
    if (!f) return;
    std::fprintf(f, "P6\n%u %u\n255\n", eye.width, eye.height);
    // Pixels are four bytes apart in the buffer, but PPM takes three, so the fourth is dropped.
    for (size_t i = 0; i < size_t(eye.width) * eye.height; ++i) std::fwrite(&px[i * kRgba], 1, 3, f);
    std::fclose(f);
}

}  // namespace

std::string benchPipelineCachePath() {
    if (const char* p = env("OH_BENCH_PIPELINES")) return p;
    const std::string base = homeos::cacheBase();
    if (base.empty()) return "";
    std::error_code ec;
    // The error code overload keeps a failed creation from throwing; the path is returned either
    // way.
    fs::create_directories(fs::path(base) / "orvel-home", ec);
    return base + "/orvel-home/bench-pipelines.bin";
}

// `homes` must not be empty, since its first entry names the world settings, the edits and the
// result. The order of the numbered steps matters: each one uses what the earlier ones settled.
int runBench(const std::vector<std::string>& homes, double seconds, uint32_t width,
             uint32_t height, float hz, bool unpaced) {
    // 1. Settings: the headset's, the world's, then the variables.
    PerfSettings settings;
    const std::string settingsText = readText((homeos::root() / "settings.json").string());
    // Whatever a failed parse left behind is replaced by the defaults.
    if (!settings.fromJson(settingsText)) settings = PerfSettings();
    const WorldSettings world = isSet("OH_BENCH_NOWORLD") ? WorldSettings()
                                                          : worldSettingsFor(homes.front());
    // The strength is a float kept apart from the integer level. Later sources win: with a saved
    // level of 2 it starts at 2.0, OH_BENCH_FOVLEVEL=3 makes it 3.0, and OH_BENCH_FOVSTRENGTH=1.5
    // then makes it 1.5. A world value above 0 replaces the saved level at the start.
    float strength = world.foveation > 0 ? world.foveation : float(settings.foveationLevel);
    settings = world.apply(settings);
    if (worldSetsAnything(world))
        std::fprintf(stderr, "[orvel-home] bench: the world's own settings: %s\n",
                     world.describe().c_str());
    if (isSet("OH_BENCH_MSAA")) settings.msaa = int(envLong("OH_BENCH_MSAA", settings.msaa));
    if (isSet("OH_BENCH_FOV")) settings.foveation = int(envLong("OH_BENCH_FOV", 0));
    if (isSet("OH_BENCH_FOVLEVEL")) {
        settings.foveationLevel = int(envLong("OH_BENCH_FOVLEVEL", 0));
        strength = float(settings.foveationLevel);
    }
    if (const char* s = env("OH_BENCH_FOVSTRENGTH")) strength = float(std::strtod(s, nullptr));
    if (isSet("OH_BENCH_ANISO"))
        settings.anisotropy = int(envLong("OH_BENCH_ANISO", settings.anisotropy));
    // Clamping comes after the variables, so that their values are limited as well.
    settings.clamp();

    // 2. Eye size from the statistics file when --size was not given.
    if (width == 0 || height == 0) {
        const char* scaleVar = env("OH_BENCH_SCALE");
        const double scale = scaleVar ? std::strtod(scaleVar, nullptr) : 0;
        // The scale goes in by pointer so that an unset variable differs from a scale of 0. Both
        // sides are recomputed even when just one of them was 0.
        benchEyeSize(readText((homeos::root() / "stats.json").string()), settings,
                     world.resolution, scaleVar ? &scale : nullptr, width, height);
    }

    // 3. Load.
    HslScene scene;
    std::string error;
    const auto parse0 = std::chrono::steady_clock::now();
    if (!loadHslScene(homes, scene, error)) {
        std::fprintf(stderr, "[orvel-home] %s\n", error.c_str());
        return 1;
    }
    const double parseS = secondsSince(parse0);

    // 4. Renderer, set up as system mode sets it.
    HslRenderer r;
    r.msaa = uint32_t(settings.msaa);
    r.anisotropy = float(settings.anisotropy);
    r.foveationWanted = settings.foveation > 0;
    r.deviceExtensions = {"VK_KHR_external_memory", "VK_KHR_external_memory_fd"};
    r.systemMode = !isSet("OH_BENCH_COPY");
    r.directExport = !isSet("OH_EXPORT_PLAIN");
    r.pipelineCachePath = benchPipelineCachePath();
    if (!r.init(width, height)) {
        r.shutdown();
        return 1;
    }
    r.setFoveationStrength(strength);
    r.setDynamicMeshes(scene.animatedMeshes);
    int32_t debugView = 0;
    if (isSet("OH_BENCH_COST")) debugView = kCostView;
    // OH_BENCH_VIEW is read last and overrides OH_BENCH_COST; setting it to 0 also turns the cost
    // report off.
    if (isSet("OH_BENCH_VIEW")) debugView = int32_t(envLong("OH_BENCH_VIEW", 0));
    if (debugView != 0) r.setDebugView(debugView);
    r.hideFlags = uint32_t(envLong("OH_BENCH_HIDE", 0));

    // 5. Upload.
    const auto upload0 = std::chrono::steady_clock::now();
    if (!r.load(scene)) {
        std::fprintf(stderr, "[orvel-home] nothing renderable\n");
        r.shutdown();
        return 1;
    }
    // The preload lies between the two clock readings, so it raises the reported upload time. The
    // edits below fall outside it.
    if (isSet("OH_BENCH_PRELOAD")) {
        r.requestAllTextures();
        r.finishStreaming();
    }
    const double uploadS = secondsSince(upload0);
    applyEdits(r, scene, homes.front());

    // 6, 7. Hidden names and the mesh list.
    if (const char* parts = env("OH_BENCH_HIDENAME")) {
        // This runs after applyEdits, so a name match hides a mesh whatever the edits left in
        // `shown`.
        for (HslRenderer::GpuMesh& g : r.gpuMeshes)
            if (g.meshIndex >= 0 && size_t(g.meshIndex) < scene.meshes.size() &&
                benchHiddenByName(scene.meshes[size_t(g.meshIndex)].name, parts))
                g.shown = 0;
    }
    if (isSet("OH_BENCH_LIST")) listMeshes(r, scene);

    // 8. Export images.
    std::vector<HslRenderer::ExportImage> images;
    uint32_t memoryType = 0;
    uint8_t uuid[16] = {};
    const bool exporting = r.createExportImages(kExportSlots, images, memoryType, uuid);
    // The log and the result take the eye size from the renderer, not from the requested width and
    // height.
    const HslRenderer::EyeImage eye = r.eyeImage();
    std::fprintf(stderr,
                 "[orvel-home] bench: %ux%u per eye, %dx MSAA, %dx filtering, foveation %s "
                 "(level %d), %s%.0f Hz, %zu animated meshes\n",
                 eye.width, eye.height, settings.msaa, settings.anisotropy,
                 r.isFoveated() ? "on" : "off", settings.foveationLevel,
                 unpaced ? "unpaced, display " : "paced to ", double(hz),
                 scene.animatedMeshes.size());
    std::fprintf(stderr, "[orvel-home] bench: load %.2f s parse + %.2f s upload (%zu meshes)\n",
                 parseS, uploadS, r.gpuMeshes.size());

    // 9. Viewpoints.
    const Statics& st = statics();
    BenchViews views;
    Locomotion loco;
    loco.setWorld(walkWorld(scene));
    // A readable OH_BENCH_CAM wins over OH_BENCH_WALK; without either the mode keeps its initial
    // value.
    if (benchFixedCamera(env("OH_BENCH_CAM"), views.cam))
        views.mode = BenchViews::Fixed;
    else if (st.walk)
        views.mode = BenchViews::Walk;
    views.moves = st.moves;
    benchViewsSetup(views, loco);

    // The loop.
    const char* lossVar = env("OH_TEST_DEVICE_LOSS_FRAME");
    // -1 matches no frame. A value of 0 or more makes the loop treat that frame as a device loss.
    const long lossFrame = lossVar ? std::strtol(lossVar, nullptr, 10) : -1;
    // `hz` must be above 0, since the period is its reciprocal. At 72 Hz it is 13.889 ms, or
    // 13888888 whole nanoseconds.
    const double periodS = 1.0 / double(hz);
    const double periodMs = periodS * 1e3;
    const uint64_t periodNs = uint64_t(periodS * kNsPerS);
    const uint64_t S = envlink::monotonicNs();
    // The deadline starts at S, so the first frame does not wait. gpuSeen starts at the current
    // counter, so earlier GPU measurements do not pass for new ones.
    uint64_t deadline = S, prevEnd = 0, gpuSeen = r.gpuFramesMeasured;
    uint32_t n = 0, slot = 0;
    BenchResult res;
    BenchCounts counts;
    std::vector<BenchView> measured;
    // Always on in the benchmark.
    FrameProfile profile(true, int64_t(S));
    // The slots cannot exceed the images made: OH_BENCH_SLOTS=8 with 4 images gives 4.
    const long exportSlots = std::min<long>(st.slots, long(images.size()));
    while (st.fixedFrames > 0 ? n < uint64_t(st.fixedFrames)
                              : double(envlink::monotonicNs() - S) / kNsPerS < seconds) {
        if (!unpaced) {
            envlink::sleepUntilNs(deadline);
            deadline += periodNs;
            const uint64_t now = envlink::monotonicNs();
            // This limits the backlog after a slow frame. With a 10 ms period, a deadline of 10
            // and a frame that ended at 35, the next deadline would be 20; it becomes 35, so the
            // missed periods are not made up in a burst.
            if (deadline < now) deadline = now;
        }
        // F is taken after the sleep, so pacing does not count towards the make time.
        const uint64_t F = envlink::monotonicNs();
        const float t = st.fixedFrames > 0 ? float(n / kFixedRate) : float(double(F - S) / kNsPerS);
        BenchFrame frame;
        if (views.mode == BenchViews::Fixed)
            benchFixedFrame(views, frame);
        else if (views.mode == BenchViews::Walk)
            benchWalkFrame(views, loco, t, frame);
        else
            benchOrbitFrame(views, t, frame);

        float renderTime = t;
        double animMs = 0;
        if (scene.player && !scene.animatedMeshes.empty() && !st.noAnim) {
            const float loop = scene.loopSeconds > 0 ? scene.loopSeconds : kDefaultLoop;
            // The animation time wraps at the loop length: t = 130 with a 60 s loop gives 10. The
            // renderer gets the same wrapped time, which keeps both in step.
            const float ta = std::fmod(t, loop);
            const uint64_t a0 = envlink::monotonicNs();
            scene.player(ta, scene.meshes);
            animMs = double(envlink::monotonicNs() - a0) * kMsPerNs;
            renderTime = ta;
        }
        // The slots go round as 0, 1, 2, 3, 0 with four images. -1 means no export image, and
        // `slot` then stays put.
        r.targetImage = exporting && !st.noExport ? int32_t(slot++ % uint32_t(exportSlots)) : -1;
        r.recordEarly = st.early;
        const uint64_t R0 = envlink::monotonicNs();
        r.render(frame.eyes, renderTime);
        // With this wait the make time includes the rest of the GPU's work; with OH_BENCH_OVERLAP
        // it ends when render returns.
        if (!st.overlap) r.waitFrame();
        // The lost frame adds no sample and is not counted in n. Leaving by break still reaches
        // the results, and the run returns 0.
        if (r.isDeviceLost() || (lossFrame >= 0 && n == uint64_t(lossFrame))) {
            std::fprintf(stderr, "[orvel-home] bench: device lost (a GPU reset) after %u frames\n",
                         n);
            break;
        }
        const uint64_t E = envlink::monotonicNs();
        const double make = double(E - F) * kMsPerNs;
        res.make.samples.push_back(make);
        res.cpu.samples.push_back(animMs + r.frameMs);
        // The first frame has no predecessor, so this window holds one sample fewer than `make`.
        if (prevEnd) res.gap.samples.push_back(double(E - prevEnd) * kMsPerNs);
        // gpuFrameMs keeps its value between measurements; the changed counter shows a fresh one
        // and prevents counting the same time twice.
        const bool newGpu = r.gpuFramesMeasured != gpuSeen;
        profile.addFrame(r, double(R0 - F) * kMsPerNs,
                         prevEnd ? double(E - prevEnd) * kMsPerNs : 0.0, newGpu);
        const std::string profileLine = profile.report("bench", int64_t(E));
        if (!profileLine.empty()) std::fputs(profileLine.c_str(), stderr);
        prevEnd = E;
        // Frames 0 to 2 are left out, as they are from the spikes and move statistics.
        if (newGpu && n > 2) {
            res.gpu.samples.push_back(r.gpuFrameMs);
            const float* h = frame.head;
            // Undoes benchHeadPose: elements 8 to 10 hold sin(a)cos(p), -sin(p) and cos(a)cos(p),
            // so atan2 gives the yaw and asin the pitch. The clamp guards asin against rounding
            // just past 1.
            measured.push_back({r.gpuFrameMs, h[12], h[13], h[14],
                                std::atan2(h[8], h[10]) * kRadToDeg,
                                std::asin(std::clamp(-h[9], -1.0f, 1.0f)) * kRadToDeg});
        }
        gpuSeen = r.gpuFramesMeasured;
        benchCountFrame(counts, n, make, periodMs, t, frame.move, r.recordedEarly);
        ++n;
    }

    // Results.
    const double elapsedS = double(envlink::monotonicNs() - S) / kNsPerS;
    res.home = fs::path(homes.front()).filename().string();
    res.width = eye.width;
    res.height = eye.height;
    res.msaa = settings.msaa;
    res.foveation = r.isFoveated();
    res.fovStrength = r.foveationStrength;
    res.frames = n;
    res.fps = elapsedS > 0 ? n / elapsedS : 0;
    res.overBudget = counts.overBudget;
    res.hitches = counts.hitches;
    res.parseS = parseS;
    res.uploadS = uploadS;
    res.draws = uint32_t(r.drawn);
    res.early = counts.early;
    res.walkedM = views.walkedM;
    struct rusage ru {};
    // Read before the screenshot, whose pixel buffer would otherwise count towards the peak. Linux
    // gives ru_maxrss in KiB.
    getrusage(RUSAGE_SELF, &ru);
    res.peakRamMB = ru.ru_maxrss / kKiBPerMiB;
    res.worst = benchWorstText(measured);
    if (st.moves) res.moves = benchMovesText(counts.moves, views.teleports);
    res.spikes = benchSpikesText(counts.spikes);
    if (const char* shot = env("OH_BENCH_SHOT")) writeShot(r, shot);
    // One write: the packer reads standard output and standard error merged.
    const std::string line = benchResultLine(res);
    std::fflush(stderr);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    for (const auto& [name, value] : r.perfCounterAverages())
        std::fprintf(stderr, "perf: %14.0f  %s\n", value, name.c_str());
    if (debugView == kCostView) costReport(r, scene);
    // The export images go before the renderer that made them is shut down.
    r.destroyExportImages(images);
    r.shutdown();
    return 0;
}
