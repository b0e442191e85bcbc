/*
 * Runs one VR session from start to exit, as a scene app or, in system mode, as an overlay app
 * that also exports its frames. runVr first asks the VR runtime for its Vulkan needs through a
 * throw-away instance, then lays the world's settings over the device's, starts the renderer and
 * fills one FrameSession with pointers to its own locals for the frame loop. Those locals must
 * outlive the loop, and the home must be joined before the renderer goes. A wanted restart
 * replaces the process after the teardown, with OH_RESTARTED set to tell the next run to keep the
 * log and the debug settings.
 */
#include "runtime/vr_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/debug_settings.h"
#include "core/homeos.h"
#include "core/perf_settings.h"
#include "core/world_settings.h"
#include "locomotion/locomotion.h"
#include "locomotion/panel_dock.h"
#include "package/world_settings_json.h"
#include "platform/vr.h"
#include "render/renderer.h"
#include "runtime/frame_loop.h"
#include "runtime/env_export.h"
#include "runtime/home_select.h"
#include "runtime/publisher.h"
#include "runtime/system_link.h"

namespace fs = std::filesystem;

// Stays at 1 until runVr sets it from the applied settings, which happens before the first home
// check hands it on in the HomeView.
float g_volume = 1.0f;

namespace {

constexpr float kMinDisplayHz = 30.0f;
constexpr float kMaxDisplayHz = 500.0f;
constexpr float kFallbackDisplayHz = 90.0f;
constexpr uint32_t kMinEyeSide = 256;
constexpr float kEyeRounding = 0.125f;  // eye sides are multiples of 8
constexpr float kDefaultWiden = 1.12f;
constexpr float kMinSnapDegrees = 5, kMaxSnapDegrees = 180;
constexpr float kDegToRad = 0.01745329f;
constexpr float kMinWalkSpeed = 0.1f, kMaxWalkSpeed = 10.0f;
// Bits that are or-ed into renderer.hideFlags: hiding the sky and the cutouts together gives 4 + 2
// = 6.
constexpr uint32_t kHideSky = 4, kHideCutout = 2, kHideSeeThrough = 1;
constexpr unsigned kDeviceLossRestartDelaySeconds = 2;
constexpr float kMaxFoveation = 3.0f;
constexpr int64_t kStartGovernorHoldNs = 4'000'000'000;

// System mode's starting widening: OH_WIDEN when above 0, else 1.12.
float startWiden() {
    // Unset, unreadable, zero and negative values all fall back to the default, because strtod
    // gives 0 for text that is no number.
    const char* v = std::getenv("OH_WIDEN");
    const double w = v ? std::strtod(v, nullptr) : 0.0;
    return w > 0 ? float(w) : kDefaultWiden;
}

// Points standard error at logs/orvel-home.log, appending after a restart.
void redirectLog(bool restarted) {
    // A terminal keeps its output; only a redirected standard error goes to the log file.
    if (isatty(STDERR_FILENO)) return;
    const fs::path logs = homeos::root() / "logs";
    std::error_code ec;
    fs::create_directories(logs, ec);
    // A fresh start empties the log. A restarted run appends, so the messages that led to the
    // restart survive.
    const int fd = ::open((logs / "orvel-home.log").c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC | (restarted ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return;
    std::fflush(stderr);
    // dup2's copy doesn't inherit O_CLOEXEC, so standard error stays open across an exec while the
    // descriptor opened here would not.
    const bool ok = ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    // Line buffering puts each finished line in the file at once, so the log can be followed while
    // the session runs.
    if (ok) std::setvbuf(stderr, nullptr, _IOLBF, 0);
}

// The throw-away instance that only finds SteamVR's device and its extensions.
bool probeDevice(const std::vector<std::string>& instanceExtensions, bool system,
                 std::vector<std::string>& deviceExtensions) {
    // These pointers reach into instanceExtensions' strings, which must stay unchanged until
    // vkCreateInstance returns.
    std::vector<const char*> names;
    for (const std::string& e : instanceExtensions) names.push_back(e.c_str());
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = uint32_t(names.size());
    ci.ppEnabledExtensionNames = names.data();
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&ci, nullptr, &instance) != VK_SUCCESS) return false;
    // The device extensions can be asked for only with a physical device, and that needs an
    // instance. The renderer needs the list before its own init, hence this short-lived instance.
    const VkPhysicalDevice dev = pickVrDevice(instance);
    deviceExtensions = split(vr::queryString([dev](char* buf, uint32_t size) {
        return vr::compositor()->vulkanDeviceExtensionsRequired(dev, buf, size);
    }));
    if (system) appendExportExtensions(deviceExtensions);
    vkDestroyInstance(instance, nullptr);
    return true;
}

// A file's text when it exists; `exists` tells a missing file from an empty one.
bool fileExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A missing file is written with the defaults. A file that doesn't parse is left alone, so a
// typing mistake doesn't cost the user the other settings. If the new file can't be opened for
// writing, the run goes on with the defaults in memory.
void settleDeviceSettings(PerfSettings& device) {
    const fs::path path = homeos::root() / "settings.json";
    device = PerfSettings();
    if (fileExists(path)) {
        if (!device.fromJson(readText(path.string()))) {
            // Drops whatever the failed parse had already set, so no mix of read and default
            // values is used.
            device = PerfSettings();
            std::fprintf(stderr,
                         "[orvel-home] settings.json unreadable: defaults for now (the "
                         "file is left as it is)\n");
        }
        return;
    }
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        const std::string text = device.toJson();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// A frameRate of 0 counts as set and only a negative one means unset, while the other members
// count from above 0. The result only decides whether the settings are logged.
bool worldSetsAnything(const WorldSettings& w) {
    return w.resolution > 0 || w.msaa > 0 || w.anisotropy > 0 || w.foveation > 0 ||
           w.frameRate >= 0;
}

// Rounds to the nearest multiple of 8, then applies the lower limit. 1852 at scale 1 gives 231.5,
// rounded to 232, so 1856; 300 at scale 0.5 gives 18.75, rounded to 19, so 152, which is raised to
// 256.
uint32_t eyeSide(uint32_t recommended, float scale) {
    const uint32_t side = 8u * uint32_t(lroundf(float(recommended) * scale * kEyeRounding));
    return side < kMinEyeSide ? kMinEyeSide : side;
}

// Row-major 3x4 widened to a column-major 4x4 with last row 0, 0, 0, 1.
void widenTransform(const vr::Matrix34& m, float out[16]) {
    // Element (r, c) goes to out[c * 4 + r], so the translation in column 3 lands in out[12] to
    // out[14].
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) out[c * 4 + r] = m.m[r][c];
    out[3] = out[7] = out[11] = 0;
    out[15] = 1;
}

// The frame (test seam) at which a first run acts as if the renderer lost its device.
long injectedDeviceLossFrame() {
    const char* v = std::getenv("OH_TEST_DEVICE_LOSS_FRAME");
    // -1 means no injected loss. A restarted run gets it too; otherwise each new process would
    // lose its device again and restart without end.
    if (!v || !*v || std::getenv("OH_RESTARTED")) return -1;
    return std::strtol(v, nullptr, 10);
}

void sleepFully(unsigned seconds) {
    struct timespec left {
        time_t(seconds), 0
    };
    // A signal ends nanosleep early and leaves the remaining time in `left`, so the next round
    // sleeps only the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

}  // namespace

// Clamps what the settings file may hold: a snap angle of 0 becomes 5 degrees (about 0.087 rad),
// and a speed of 50 becomes 10. Walking and sliding share one speed.
void applyLocomotionSettings(Locomotion& loc, const PerfSettings& s) {
    loc.turnMode = s.turn;
    loc.snapAngle =
        std::fmin(std::fmax(float(s.snapAngle), kMinSnapDegrees), kMaxSnapDegrees) * kDegToRad;
    loc.walkOn = s.walk != 0;
    loc.teleportMode = s.teleport;
    loc.walkSpeed = loc.slideSpeed = std::fmin(std::fmax(s.moveSpeed, kMinWalkSpeed), kMaxWalkSpeed);
    // With teleport switched off in the middle of aiming, the arc must be dropped here.
    if (s.teleport == 0 && loc.aiming) loc.dropAim();
}

// Adds the two extensions for sharing image memory by file descriptor, skipping those already
// listed, so calling it twice adds no duplicates. It must run before the renderer creates its
// device from the list.
void appendExportExtensions(std::vector<std::string>& extensions) {
    for (const char* want : {"VK_KHR_external_memory", "VK_KHR_external_memory_fd"}) {
        bool have = false;
        for (const std::string& e : extensions) have = have || e == want;
        if (!have) extensions.push_back(want);
    }
}

// Splits at any run of white space, so an empty or blank text gives an empty list and no empty
// names.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Returns an empty text for a missing file as well as an empty one; callers that must tell them
// apart check existence first. Trailing white space is cut off.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// Returns VK_NULL_HANDLE when there is no VR system. A physical device handle belongs to its
// instance, so the one found by the probe can't be reused: the renderer gets this function and
// asks again with its own instance.
VkPhysicalDevice pickVrDevice(VkInstance instance) {
    VkPhysicalDevice dev = VK_NULL_HANDLE;
    if (vr::system()) vr::system()->outputDevice(&dev, vr::TextureType::Vulkan, instance);
    return dev;
}

int runVr(const std::vector<std::string>& homes, bool system) {
    const bool restarted = std::getenv("OH_RESTARTED") != nullptr;
    redirectLog(restarted);

    vr::InitError initError = 0;
    if (!vr::init(system ? vr::AppType::Overlay : vr::AppType::Scene, &initError)) {
        std::fprintf(stderr, "[orvel-home] VR_Init: %s\n", vr::initErrorText(initError).c_str());
        return 1;
    }
    if (!system) vr::compositor()->setTrackingSpace(vr::kUniverseStanding);

    HslRenderer renderer;
    EnvExport ex;
    Publisher publisher;
    renderer.instanceExtensions = split(vr::queryString([](char* buf, uint32_t size) {
        return vr::compositor()->vulkanInstanceExtensionsRequired(buf, size);
    }));
    renderer.pickDevice = pickVrDevice;
    uint32_t recommendedW = 0, recommendedH = 0;
    vr::system()->recommendedRenderSize(&recommendedW, &recommendedH);
    if (!probeDevice(renderer.instanceExtensions, system, renderer.deviceExtensions)) {
        std::fprintf(stderr, "[orvel-home] no Vulkan instance\n");
        vr::shutdown();
        return 1;
    }
    const fs::path root = homeos::root();
    renderer.pipelineCachePath = (root / "pipelines.bin").string();

    PerfSettings deviceSettings;
    settleDeviceSettings(deviceSettings);

    // No home selection yet: the command line's homes or none.
    const std::vector<std::string> homeList = homes;
    const WorldSettings worldSettings =
        homeList.empty() ? WorldSettings() : worldSettingsFor(homeList.front());
    // The world's values go over a copy; the device's own settings are kept apart in the session.
    const PerfSettings applied = worldSettings.apply(deviceSettings);
    if (worldSetsAnything(worldSettings))
        std::fprintf(stderr, "[orvel-home] the world's own settings: %s\n",
                     worldSettings.describe().c_str());
    g_volume = applied.volume;

    DebugSettings debugSettings;
    const fs::path debugPath = root / "debug.json";
    // Debug settings last across a restart but not across a fresh start, which deletes their file.
    if (restarted) {
        debugSettings.fromJson(readText(debugPath.string()));
    } else {
        std::error_code ec;
        fs::remove(debugPath, ec);
    }
    const std::string debugStamp = stamp(debugPath.string());
    const time_t startTime = std::time(nullptr);

    renderer.msaa = uint32_t(applied.msaa);
    renderer.anisotropy = float(applied.anisotropy);
    renderer.foveationWanted = applied.foveation > 0;
    // Only the variable's presence counts here and in the next line: even an empty value switches
    // the feature off.
    renderer.systemMode = system && !std::getenv("OH_EXPORT_COPY");
    renderer.directExport = !std::getenv("OH_EXPORT_PLAIN");
    renderer.recordEarly = system;

    // Automatic resolution starts at full scale, and setEyeScale below can change it during the
    // loop.
    const float eyeScale = applied.autoResolution ? 1.0f : applied.resolution;
    if (!renderer.init(eyeSide(recommendedW, eyeScale), eyeSide(recommendedH, eyeScale))) {
        vr::shutdown();
        return 1;
    }
    if (system && !startSystemLink(renderer, ex)) {
        vr::shutdown();
        renderer.shutdown();
        return 1;
    }

    const float baseFoveation = float(deviceSettings.foveationLevel);
    const float governorFoveation = 0, thermalFoveation = 0;
    renderer.setFoveationStrength(
        std::fmin(kMaxFoveation, baseFoveation + governorFoveation + thermalFoveation));
    renderer.hideFlags = (debugSettings.hideSky ? kHideSky : 0) |
                         (debugSettings.hideCutout ? kHideCutout : 0) |
                         (debugSettings.hideSeeThrough ? kHideSeeThrough : 0);
    renderer.setDebugView(debugSettings.view);

    float displayHz = vr::system()->floatDeviceProperty(0, vr::kPropDisplayFrequency, nullptr);
    // Written as a negated range test so that NaN, like the 0 of an unknown rate, also ends in the
    // 90 Hz fallback.
    if (!(displayHz >= kMinDisplayHz && displayHz <= kMaxDisplayHz)) displayHz = kFallbackDisplayHz;
    const HslRenderer::EyeImage eyes = renderer.eyeImage();
    const char* fovWord = !renderer.isFoveated()   ? "off"
                          : applied.foveation == 2 ? "eye tracked"
                                                   : "fixed";
    std::fprintf(stderr,
                 "[orvel-home] settings: resolution %s (%ux%u per eye), %dx MSAA, %dx filtering, "
                 "foveation %s, %.0f Hz display\n",
                 applied.autoResolution ? "auto" : "fixed", eyes.width, eyes.height, applied.msaa,
                 applied.anisotropy, fovWord, double(displayHz));

    Locomotion locomotion;
    PanelDock dock;
    if (!locomotion.init(root / "input"))
        std::fprintf(stderr,
                     "[orvel-home] controller input unavailable: walking and teleport are off\n");
    applyLocomotionSettings(locomotion, applied);
    // The marker overlay is used only when the renderer has no guide pipeline; otherwise an
    // existing overlay is hidden.
    locomotion.markerOverlay = !renderer.hasGuidePipeline();
    if (!locomotion.markerOverlay && locomotion.markerHandle && vr::overlay())
        vr::overlay()->hide(locomotion.markerHandle);

    FrameSession f;
    const char* fixedWiden = std::getenv("OH_WIDEN");
    f.widen = system ? startWiden() : 1.0f;  // scene mode never widens
    // A positive OH_WIDEN pins the widening: 1.2 stays 1.2, while unset or 0 starts at 1.12 and
    // lets it change. The projections below use f.widen, so it must be set before them.
    f.dynamicWiden = system && !(fixedWiden && std::strtod(fixedWiden, nullptr) > 0);
    for (uint32_t eye = vr::kEyeLeft; eye <= vr::kEyeRight; ++eye) {
        eyeProjection(eye, f.widen, f.projection[eye]);
        widenTransform(vr::system()->eyeToHeadTransform(eye), f.eyeToHead[eye]);
    }
    const float vsyncToPhotons =
        vr::system()->floatDeviceProperty(0, vr::kPropSecondsFromVsyncToPhotons, nullptr);
    f.vsyncToPhotons = vsyncToPhotons;

    HomeState home;
    home.noPaths = homes.empty();
    home.homePaths = homes;
    f.renderer = &renderer;
    f.locomotion = &locomotion;
    f.dock = &dock;
    f.home = &home;
    f.system = system;
    f.displayHz = displayHz;
    f.deviceSettings = deviceSettings;
    f.worldSettings = worldSettings;
    f.appliedSettings = applied;
    f.settingsStamp = stamp((root / "settings.json").string());
    f.debugStamp = debugStamp;
    f.debugSettings = debugSettings;
    f.startTime = startTime;
    f.deviceLossFrame = injectedDeviceLossFrame();
    // Gives the governors a hold time that ends four seconds from now, on the monotonic clock.
    f.governorHoldUntil = int64_t(envlink::monotonicNs()) + kStartGovernorHoldNs;
    f.eyeScale = eyeScale;
    f.baseFoveation = baseFoveation;
    f.governors = GovernorState(int64_t(envlink::monotonicNs()));
    // Captures locals by reference, so it may be called only while runVr is still on the stack.
    f.setEyeScale = [&f, &renderer, &ex, &publisher, recommendedW, recommendedH, system](float s) {
        setEyeScale(s, f.eyeScale, recommendedW, recommendedH, eyeSide, renderer, system, ex,
                    publisher, f.noExportImages);
    };
    if (system) {
        f.exporter = &ex;
        // A publisher that doesn't start is not fatal: the session then goes on without
        // f.publisher being set here.
        if (startPublisher(renderer, ex, publisher)) f.publisher = &publisher;
    }

    // The first home check.
    HomeView view;
    view.renderer = &renderer;
    view.globalVolume = g_volume;
    view.system = system;
    watchHome(home, view);
    if (home.loadState.load() == kLoadIdle)
        std::fprintf(stderr, "[orvel-home] no home to show yet: put one in %s\n",
                     homeos::envs().c_str());
    f.lastCheck = steadySeconds();

    runFrameLoop(f);
    const bool restartWanted = f.restartWanted, deviceLost = f.deviceLost;
    // The home was given a pointer to the renderer, so its work must have ended before the
    // renderer shuts down.
    home.join();
    stopPublisher(publisher);

    dock.stop();
    vr::shutdown();
    if (system) closeSystemLink(renderer, ex);
    renderer.shutdown();
    if (restartWanted) {
        // A lost device gets two seconds before the new process tries the GPU again; a restart for
        // settings goes at once.
        if (deviceLost) sleepFully(kDeviceLossRestartDelaySeconds);
        std::fprintf(stderr, "[orvel-home] restarting %s\n",
                     deviceLost ? "with a new GPU device" : "with the new settings");
        // Replacing the process discards unwritten stdio buffers, so the message must be flushed
        // first.
        std::fflush(stderr);
        setenv("OH_RESTARTED", "1", 1);
        homeos::restartSelf();
    }
    return 0;
}
