/*
 * Runs the dashboard panel as a single loop around one Panel record. Start-up connects to VR,
 * creates the overlay and fills the record from disk; each pass then supervises the runtime,
 * drains events, polls files, advances animations and either draws or sleeps. Events and polls
 * change the record and mark it dirty, render turns it into canvas pixels, and these reach the
 * overlay through a Vulkan texture or, once that has failed, as raw pixels. Signals and quit
 * events only set a flag that is tested between passes, so the shut-down steps at the end still
 * run.
 */
#include "switcher/panel_loop.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/homeos.h"
#include "platform/envlink.h"
#include "platform/vr.h"
#include "switcher/current_env.h"
#include "switcher/debug_info.h"
#include "switcher/env_watcher.h"
#include "switcher/overlay_texture.h"
#include "switcher/panel.h"
#include "switcher/pointer_input.h"
#include "switcher/supervisor.h"
#include "switcher/thumbs.h"

// Atomic because a signal handler writes it while the loop reads it.
std::atomic<int32_t> g_quit{0};

namespace {

using Clock = std::chrono::steady_clock;

// The supervisor's time: the platform's monotonic nanoseconds, as the runtime's loop uses.
int64_t steadyNs() { return int64_t(envlink::monotonicNs()); }

constexpr const char* kOverlayKey = "orvelhome.switcher";
constexpr const char* kOverlayName = "Environments";
constexpr float kWidthMeters = 2.4f;
constexpr auto kPollEvery = std::chrono::seconds(2);
// Caps the animation step: after a stall of 2 s the scroll and hover steps still advance by only
// 0.1 s instead of jumping.
constexpr double kMaxDt = 0.1;
constexpr double kFrameInterval = 1.0 / 90;  // at most 90 pictures a second
constexpr double kConfirmOpening = 0.3;      // the confirmation's opening animation
// Sleeps of 16 ms while hidden, 8 ms when nothing moves and 2 ms while animating; they also bound
// how long input waits for the next pass.
constexpr long kHiddenSleepNs = 16000000;
constexpr long kIdleSleepNs = 8000000;
constexpr long kBusySleepNs = 2000000;
constexpr int32_t kSettingsTab = 1, kDebugTab = 2;
// Must match the card step, padding and column count in panel_actions.cpp, which sets the same
// content height after a deletion.
constexpr float kCardStepY = 324, kCardsPad = 24;
constexpr size_t kColumns = 3;
constexpr uint32_t kPixelBytes = 4;

// Icon geometry: the orange rectangle, its window and the window's diagonal 4y > 3x + 32.
constexpr int kFrameX0 = 11, kFrameX1 = 53, kFrameY0 = 15, kFrameY1 = 49;
// Bounds are inclusive, which leaves an orange border 6 pixels wide on all four sides.
constexpr int kWindowX0 = 17, kWindowX1 = 47, kWindowY0 = 21, kWindowY1 = 43;
constexpr uint8_t kOrange[4] = {240, 148, 58, 255};

// Does nothing but an atomic store, since little else is allowed inside a signal handler.
void onSignal(int) { g_quit.store(1); }

void installHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the sleeps resume with the remaining time themselves
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Sleeps `ns`, going on with the remaining time after a signal.
void sleepNs(long ns) {
    // `ns` must stay below one second, because nanosleep rejects a larger nanosecond field. A
    // signal does not cut the sleep short, so a quit is noticed after at most 16 ms.
    timespec req{0, ns}, rem{};
    while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}

// Monotonic seconds, the time base of Panel::now and its deadlines; setting the wall clock does
// not disturb toasts or animations.
double seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Includes `shot`, unlike the comparison behind the debug chips, so a counter changed in the file
// is taken over too.
bool sameDebug(const DebugSettings& a, const DebugSettings& b) {
    return a.view == b.view && a.world == b.world && a.hideSeeThrough == b.hideSeeThrough &&
           a.hideCutout == b.hideCutout && a.hideSky == b.hideSky && a.shot == b.shot;
}

// The file poll: the library, the settings, the statistics line, the debug views and, while
// the Debug tab shows, the runtime's reports. True when the picture is out of date.
bool pollFiles(Panel& p, std::string& signature) {
    bool dirty = false;
    if (watchEnvironments(p, signature)) {
        const size_t n = p.envs.size();
        // 4 environments make (4 + 2) / 3 = 2 rows and a height of 2 x 324 + 24 = 672.
        p.scroll[0].content = n ? kCardStepY * float((n + kColumns - 1) / kColumns) + kCardsPad : 0;
        dirty = true;
    }
    PerfSettings perf;
    // Parsed into a separate object, so a file that cannot be parsed leaves the panel's settings
    // as they are.
    if (perf.fromJson(readText(homeos::root() / "settings.json")) && !(perf == p.perf)) {
        p.perf = perf;
        // The new values are stored whichever tab shows, but a picture is owed only if they are on
        // screen.
        dirty |= p.tab == kSettingsTab;
    }
    std::string stats = statsLine();
    if (stats != p.statsText) {
        p.statsText = std::move(stats);
        dirty |= p.tab == kSettingsTab;
    }
    const std::string text = readText(homeos::root() / "debug.json");
    DebugSettings debug;
    bool read = true;
    if (text.empty())
        debug.shot = p.debug.shot;  // the runtime deleted it: views off, the counter kept
    else
        read = debug.fromJson(text);
    // After a failed parse the old views stay; an empty text counts as read and resets them.
    if (read && !sameDebug(debug, p.debug)) {
        p.debug = debug;
        dirty |= p.tab == kDebugTab;
    }
    // Other tabs skip this read; clicking the Debug tab fetches the reports itself.
    if (p.tab == kDebugTab) {
        DebugInfo info = readDebugInfo();
        if (!(info == p.debugInfo)) {
            p.debugInfo = std::move(info);
            dirty = true;
        }
    }
    return dirty;
}

}  // namespace

std::vector<uint8_t> panelIcon() {
    using panel_loop::kIconSize;
    // All zero means fully transparent, so pixels that the loop skips stay see-through.
    std::vector<uint8_t> px(size_t(kIconSize) * kIconSize * 4, 0);
    for (int y = kFrameY0; y <= kFrameY1; ++y)
        for (int x = kFrameX0; x <= kFrameX1; ++x) {
            // The diagonal leaves the window's upper right orange: at x = 17 the limit is 83, so y
            // = 21 (84) is already open, while at x = 47 it is 173 and even y = 43 (172) stays
            // filled.
            const bool window = x >= kWindowX0 && x <= kWindowX1 && y >= kWindowY0 &&
                                y <= kWindowY1 && 4 * y > 3 * x + 32;
            if (window) continue;
            std::copy(kOrange, kOrange + 4, &px[(size_t(y) * kIconSize + size_t(x)) * 4]);
        }
    return px;
}

// Returns 1 when VR or the overlay cannot be set up and 0 after a normal quit.
int runPanel() {
    // Start-up.
    installHandlers();
    vr::InitError initError = 0;
    if (!vr::init(vr::AppType::Overlay, &initError)) {
        std::fprintf(stderr, "[orvel-switcher] VR_Init: %s\n",
                     vr::initErrorText(initError).c_str());
        return 1;
    }
    const vr::Overlay* ov = vr::overlay();
    uint64_t overlay = 0, thumbnail = 0;
    const vr::OverlayError created =
        ov ? ov->createDashboardOverlay(kOverlayKey, kOverlayName, &overlay, &thumbnail)
           : vr::OverlayNone;
    // With no interface `created` holds the no-error value, so the null pointer needs its own
    // test. From here on a failure must also close the VR connection.
    if (!ov || created != vr::OverlayNone) {
        std::fprintf(stderr, "[orvel-switcher] CreateDashboardOverlay: %s\n",
                     ov ? ov->errorName(created) : "no overlay interface");
        vr::shutdown();
        return 1;
    }
    ov->setWidthInMeters(overlay, kWidthMeters);
    ov->setInputMethod(overlay, vr::OverlayInputMethod::Mouse);
    // Scales pointer positions to canvas pixels, the units of the hit rectangles.
    ov->setMouseScale(overlay, float(Canvas::kWidth), float(Canvas::kHeight));
    const std::vector<uint8_t> icon = panelIcon();
    ov->setRaw(thumbnail, icon.data(), panel_loop::kIconSize, panel_loop::kIconSize, kPixelBytes);

    Panel p;
    p.loadFonts();
    std::string signature;
    // The first call fills the library and the signature, so later polls report only changes.
    watchEnvironments(p, signature);
    p.perf.fromJson(readText(homeos::root() / "settings.json"));
    p.debug.fromJson(readText(homeos::root() / "debug.json"));

    Supervisor supervisor;
    chooseHostingMode(supervisor, steadyNs());

    OverlayTexture texture;
    std::string error;
    bool textureOk = texture.init(Canvas::kWidth, Canvas::kHeight, error);
    if (textureOk)
        std::fprintf(stderr, "[orvel-switcher] panel texture: Vulkan, %d images (%s)\n",
                     OverlayTexture::kSlots,
                     OverlayTexture::format() == VK_FORMAT_R8G8B8A8_SRGB ? "sRGB" : "UNORM");
    else
        std::fprintf(stderr,
                     "[orvel-switcher] panel texture: Vulkan unavailable (%s), using "
                     "SetOverlayRaw\n",
                     error.c_str());
    ov->setFlag(overlay, vr::OverlayFlag::SmoothScrollEvents, true);
    ov->setFlag(overlay, vr::OverlayFlag::DiscreteScrollEvents, true);
    ScrollSettings scroll = readScrollSettings(p);
    // Missing thumbnails are made by our own --thumbs in the background, reaped when it ends.
    int32_t thumbs = startThumbnails(homeos::selfPath().string());

    int64_t lastSupervise = steadyNs();
    Clock::time_point lastPoll = Clock::now();
    // A last render at 0 lets the first picture through the frame limit.
    double lastFrame = seconds(), lastRender = 0;
    bool dirty = true, wasVisible = false;

    while (!g_quit.load()) {
        // 1. Supervision, at once on a restart request.
        const int64_t passStart = steadyNs();
        // The status is compared around the step, so a supervision pass that changes nothing costs
        // no redraw.
        if (supervisionDue(p, lastSupervise, passStart)) {
            const int32_t status = p.homeStatus;
            supervisionStep(supervisor, p, passStart);
            if (p.homeStatus != status) dirty = true;
            lastSupervise = passStart;
        }
        if (thumbs > 0 && reapThumbnails(thumbs)) thumbs = 0;
        // 2. Events; a quit still lets this pass finish.
        p.now = seconds();
        vr::Event e{};
        while (ov->pollNextOverlayEvent(overlay, &e)) {
            if (e.type == vr::kEventQuit)
                g_quit.store(1);
            else if (handlePointerEvent(p, scroll, e, seconds()))
                dirty = true;
        }
        // Quit can also arrive on the system queue, which is drained for that alone.
        if (const vr::System* sys = vr::system())
            while (sys->pollNextEvent(&e))
                if (e.type == vr::kEventQuit) g_quit.store(1);
        // 3. The file poll.
        const Clock::time_point pollNow = Clock::now();
        if (pollNow - lastPoll > kPollEvery) {
            lastPoll = pollNow;
            if (pollFiles(p, signature)) dirty = true;
        }
        // 4. The frame step.
        const bool visible = ov->isDashboardVisible();
        showSupervision(supervisor, visible);
        const double f = seconds();
        p.now = f;
        const float dt = float(std::min(f - lastFrame, kMaxDt));
        lastFrame = f;
        bool moving = scrollStep(p, dt);
        if (visible && !wasVisible) dirty = true;
        // `|=` does not short-circuit, so the hover step runs even while the panel scrolls.
        moving |= cardHoverStep(p, dt);
        if (!p.switchingKey.empty()) {
            // Set before the key is cleared, so the pass that ends the spin still asks for a
            // picture without it.
            moving = true;
            if (p.switchUntil <= f) p.switchingKey.clear();
        }
        const bool toast = !p.toast.empty();
        if (toast && p.toastUntil <= f) p.toast.clear();  // this pass still wants a picture
        const bool opening = !p.confirmKey.empty() && f - p.confirmSince < kConfirmOpening;
        // 5. Pacing and drawing.
        if (!visible) {
            // `dirty` is left alone while hidden, so changes made meanwhile are drawn when the
            // dashboard returns.
            sleepNs(kHiddenSleepNs);
        } else if (!dirty && !moving && !toast && !opening) {
            sleepNs(kIdleSleepNs);
        } else if (f - lastRender < kFrameInterval) {
            // The picture is owed: an animation whose last step falls in this pass would
            // otherwise never be drawn at rest.
            dirty = true;
            sleepNs(kBusySleepNs);
        } else {
            p.render();
            const uint8_t* pixels = p.canvas.pixels.data();
            // A failed upload falls through to the raw path below in the same pass, so this
            // picture is not lost; the texture is not tried again.
            if (textureOk && !texture.upload(overlay, pixels, error)) {
                std::fprintf(stderr,
                             "[orvel-switcher] panel texture: %s; using SetOverlayRaw from now "
                             "on\n",
                             error.c_str());
                textureOk = false;
            }
            if (!textureOk)
                ov->setRaw(overlay, pixels, Canvas::kWidth, Canvas::kHeight, kPixelBytes);
            // Uses the time taken before drawing, so render time counts towards the 11.1 ms frame
            // interval.
            lastRender = f;
            // Drawing settles the debt unless render itself asks for another picture.
            dirty = p.wantsRedraw;
            sleepNs(moving || toast || opening || p.wantsRedraw ? kBusySleepNs : kIdleSleepNs);
        }
        // 6.
        wasVisible = visible;
    }

    // Shut-down.
    stopSupervision(supervisor);
    // VR closes before the texture is destroyed, so the overlay goes while its images still exist.
    vr::shutdown();
    texture.destroy();
    return 0;
}
