// orvel-switcher run without arguments against the simulated SteamVR (ORVEL_VR_SIM): its
// start-up calls and exit statuses, the pictures SteamVR receives compared with --render of the
// same state, the pacing of pictures, files changed by other programs while it runs, and the
// fall-back to raw pixels.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "core/hash_mat.h"
#include "core/tinyjson.h"
#include "switcher/panel.h"
#include "switcher/panel_loop.h"
#include "switcher/render_command.h"
#include "switcher/tests/panel_pictures.h"
#include "switcher/tests/run_program.h"
#include "switcher/tests/switcher_fixture.h"
#include "testing/eventually.h"
#include "testing/png_reader.h"

namespace {

// The simulator checksums pictures with the published FNV-1a-64 offset basis.
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;

using namespace switcher_test;
using Clock = std::chrono::steady_clock;

constexpr size_t kPpmHeader = 16;  // "P6\n1280 800\n255\n"
constexpr const char* kKey = "orvelhome.switcher";

// A started child: its id and where its output goes.
struct Child {
    pid_t pid = -1;
    fs::path out, err;
};

// Whether child `pid` ends within 30 s, however busy the machine (polled; not reaped).
bool endsSoon(pid_t pid) {
    return testing_support::eventually([pid] {
        siginfo_t info{};
        return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    });
}

size_t differing(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    size_t n = 0;
    int x0 = 1280, y0 = 800, x1 = -1, y1 = -1;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            ++n;
            const int x = int(i / 3 % 1280), y = int(i / 3 / 1280);
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    if (n) std::fprintf(stderr, "differing pixels in x %d..%d, y %d..%d\n", x0, x1, y0, y1);
    return n;
}

struct Sim : Scratch {
    fs::path simOut = dir / "sim";
    fs::path config = dir / "sim.json";
    std::map<std::string, std::optional<std::string>> env;
    Sim() {
        writePackage(envs / "alpha.oenv", "Alpha Room", 1);
        writePackage(envs / "beta.oenv", "Beta Room", 1);
        writePackage(envs / "gamma.oenv", "Gamma Room", 1);
        env = {{"HOME", dir.path.string()},
               {"ORVEL_HOME_ROOT", std::nullopt},
               {"ORVEL_HOME_ENVS", std::nullopt},
               {"ORVEL_OENV_CACHE", cache.string()},
               {"ORVEL_VR_SIM", config.string()},
               {"OH_SWITCHER_SRGB", std::nullopt},
               // The loader unloads the software GPU driver with the panel's instance, so the
               // leak checker of a sanitizer build could not tell the driver's blocks from ours.
               {"LSAN_OPTIONS", "detect_leaks=0"}};
        for (const char* v :
             {"OH_SCROLL_SMOOTH", "OH_SCROLL_CAP", "OH_SCROLL_DISCRETE", "OH_SCROLL_FLING_GAIN",
              "OH_SCROLL_FLING_MAX", "OH_SCROLL_FLING_DECAY"})
            env[v] = std::nullopt;
    }
    // Writes the simulator's configuration: `body` are extra members after "out".
    void configure(const std::string& body) const {
        file(config,
             "{\"out\": \"" + simOut.string() + "\"" + (body.empty() ? "" : ", ") + body + "}");
    }
    Ran run(const std::string& body) const {
        configure(body);
        return runProgram(ORVEL_SWITCHER_BIN, {}, env);
    }
    Child start(const std::string& body) const {
        configure(body);
        Child c;
        c.out = dir / "child.out";
        c.err = dir / "child.err";
        c.pid = startProgram(ORVEL_SWITCHER_BIN, {}, env, c.out.string(), c.err.string());
        return c;
    }
    // Waits until the panel has connected and created its overlay; that moment on the steady
    // clock (at or after script time 0).
    Clock::time_point started() const {
        testing_support::eventually([&] {
            return testing_support::readText(simOut / "calls.jsonl")
                       .find("overlay.createDashboardOverlay") != std::string::npos;
        });
        return Clock::now();
    }
    // Waits until the panel has drawn its first picture and `after` more seconds of script time
    // have passed (counted with `t0` from started()); the script time then, or a little less.
    double settled(Clock::time_point t0, double after) const {
        testing_support::eventually([&] { return !pictureTimes().empty(); });
        const std::vector<double> pictures = pictureTimes();
        const double first = pictures.empty() ? 0 : pictures[0];
        const Clock::time_point at = t0 + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(first + after));
        std::this_thread::sleep_until(std::max(at, Clock::now() + std::chrono::milliseconds(200)));
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }
    static Ran finish(const Child& c) {
        Ran r;
        int st = 0;
        if (waitpid(c.pid, &st, 0) == c.pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
        r.out = testing_support::readText(c.out);
        r.err = testing_support::readText(c.err);
        return r;
    }
    // The per-process folder of the run's panel.
    fs::path processDir() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(simOut, ec))
            if (e.path().filename().string().rfind("orvel-switcher.", 0) == 0) return e.path();
        return {};
    }
    std::vector<tinyjson::Value> calls() const {
        std::vector<tinyjson::Value> v;
        std::istringstream in(testing_support::readText(simOut / "calls.jsonl"));
        for (std::string line; std::getline(in, line);) {
            tinyjson::Value j;
            if (tinyjson::tryParse(line, j)) v.push_back(std::move(j));
        }
        return v;
    }
    tinyjson::Value summary() const {
        tinyjson::Value j;
        tinyjson::tryParse(testing_support::readText(processDir() / "summary.json"), j);
        return j;
    }
    // Script times at which the panel's overlay was handed events of `type`, in order.
    std::vector<double> deliveries(int type) const {
        std::vector<double> t;
        const int64_t main = mainHandle();
        for (const tinyjson::Value& c : calls())
            if (c["op"].strValue == "overlay.pollNextOverlayEvent" &&
                c["result"].asInt() == type && c["args"]["handle"].asInt() == main)
                t.push_back(c["t"].asNumber());
        return t;
    }
    // The pictures the panel's overlay received: script times of setRaw and setTexture.
    std::vector<double> pictureTimes() const {
        std::vector<double> t;
        for (const tinyjson::Value& c : calls()) {
            const std::string op = c["op"].strValue;
            if ((op == "overlay.setRaw" || op == "overlay.setTexture") &&
                c["result"].asInt() == 0 && c["args"]["handle"].asInt() == mainHandle())
                t.push_back(c["t"].asNumber());
        }
        return t;
    }
    int64_t mainHandle() const {
        for (const tinyjson::Value& c : calls())
            if (c["op"].strValue == "overlay.createDashboardOverlay")
                return c["args"]["main"].asInt();
        return -1;
    }
    // RGB of capture n of the panel's overlay; empty when missing.
    std::string capture(int n) const {
        int w = 0, h = 0;
        const std::vector<uint8_t> px = testing_support::readPngRgba(
            processDir() / ("overlay-orvelhome.switcher-" + std::to_string(n) + ".png"), w, h);
        std::string rgb;
        for (size_t i = 0; i + 3 < px.size(); i += 4)
            rgb.append(px.begin() + long(i), px.begin() + long(i) + 3);
        return rgb;
    }
    int captures() const {
        int n = 0;
        while (
            fs::exists(processDir() / ("overlay-orvelhome.switcher-" + std::to_string(n) + ".png")))
            ++n;
        return n;
    }
    // RGB of `--render` with `words` after the output file, in this data root.
    // `home` is the runtime state drawn: the panel starts as running, and its first supervision
    // step (after 0.5 s) finds no runtime in this scratch root.
    std::string rendered(const std::vector<std::string>& words,
                         int32_t home = panel::kNotRunning) const {
        const fs::path ppm = dir / "render.ppm";
        std::vector<std::string> args{"--render", ppm.string()};
        args.insert(args.end(), words.begin(), words.end());
        auto e = env;
        e.erase("ORVEL_VR_SIM");
        e["OH_RENDER_HOME"] = std::to_string(home);
        runProgram(ORVEL_SWITCHER_BIN, args, e);
        const std::string b = testing_support::readText(ppm);
        return b.size() > kPpmHeader ? b.substr(kPpmHeader) : "";
    }
    // `--render` with `words` in both runtime states a live panel may show here: the supervisor
    // counts any orvel-home on the machine without arguments as the home app (one that other
    // tests run is briefly seen so as it ends).
    struct Either {
        std::string notRunning, running;
        // Pixels in which `picture` differs from the closer of the two.
        size_t unlike(const std::string& picture) const {
            const size_t off = differing(picture, notRunning);
            return off ? std::min(off, differing(picture, running)) : 0;
        }
    };
    Either renderedEither(const std::vector<std::string>& words) const {
        return {rendered(words), rendered(words, panel::kRunning)};
    }
    // The hit rectangle of `id` in the panel as --render draws it here.
    Panel::Hot hot(int32_t id, int32_t tab = 0) const {
        Panel p;
        renderOffline(p, {"-1", std::to_string(tab)}, 0);
        const Panel::Hot* h = panel_pictures::hotOf(p, id);
        return h ? *h : Panel::Hot{};
    }
};

// When a scripted overlay event is due: at script time `t`, or with `picture` n (from 0), `t`
// seconds after the panel's overlay accepted its picture n, however long the start took; with
// `quiet` k, also not before the panel polled k times in a row without an event or a picture.
struct When {
    double t = 0;
    int picture = -1;
    int quiet = 0;
    When(double at, int afterPicture = -1, int quietPolls = 0)
        : t(at), picture(afterPicture), quiet(quietPolls) {}
    When later(double dt) const { return {t + dt, picture, quiet}; }
};

// A drawing panel polls at most a few times between two pictures (it owes one after at most
// 1/90 s and polls every 2 ms meanwhile): this many empty polls mean it is at rest, however
// slowly it draws.
constexpr int kRestPolls = 30;

// Counted from the panel's first picture.
When afterFirst(double t) { return {t, 0}; }
// As afterFirst, and once the panel is at rest after the events before it.
When atRestAfter(double t) { return {t, 0, kRestPolls}; }

// A scripted overlay event, the position in canvas pixels (y from the top).
std::string event(When w, int type, float x = 0, float canvasY = 0) {
    char b[240];
    std::snprintf(
        b, sizeof b,
        R"({"picture": %d, "t": %.3f, "quiet": %d, "overlay": "orvelhome.switcher", "type": %d, "x": %.1f, "y": %.1f, "button": 1})",
        w.picture, w.t, w.quiet, type, double(x), double(800 - canvasY));
    return b;
}
std::string click(When w, float x, float y) {
    return event(w, 301, x, y) + ", " + event(w.later(0.05), 302, x, y);
}

// A click at (x, y) 1 s after the first picture, followed by a focus leave.
std::string tabClick(const Panel::Hot& h) {
    return click(afterFirst(1), (h.x0 + h.x1) / 2, (h.y0 + h.y1) / 2) + ", " +
           event(afterFirst(1.2), 304);
}

#define NEED_PROGRAM_FONTS() NEED_FONTS()

TEST(PanelIcon, FrameAndHalfFilledWindow) {
    const std::vector<uint8_t> icon = panelIcon();
    ASSERT_EQ(icon.size(), 64u * 64 * 4);
    const struct {
        int x, y;
        bool orange;
    } cases[] = {
        {0, 0, false},   {11, 15, true},  {53, 49, true},  {10, 15, false},
        {54, 49, false}, {11, 50, false}, {16, 30, true},  {48, 30, true},
        {30, 20, true},  {30, 44, true},  {17, 21, false},  // window corner: 4y = 84 > 3x + 32 = 83
        {47, 21, true},                                     // upper-right of the window is filled
        {17, 43, false}, {47, 43, true},  {32, 32, true},  {32, 33, false},
    };
    for (const auto& c : cases) {
        const uint8_t* p = &icon[(size_t(c.y) * 64 + size_t(c.x)) * 4];
        const std::vector<uint8_t> got(p, p + 4);
        const std::vector<uint8_t> orange = {240, 148, 58, 255}, clear = {0, 0, 0, 0};
        EXPECT_EQ(got, c.orange ? orange : clear) << c.x << "," << c.y;
    }
}

TEST(PanelProgram, LinksNoVulkanLoader) {
    // The dynamic section's needed libraries, from the ELF file itself.
    const std::string elf = testing_support::readText(ORVEL_SWITCHER_BIN);
    ASSERT_GT(elf.size(), 64u);
    ASSERT_EQ(elf.substr(0, 4),
              "\x7f"
              "ELF");
    ASSERT_EQ(elf[4], 2) << "64-bit";
    auto u16 = [&](size_t o) {
        return uint64_t(uint8_t(elf[o])) | uint64_t(uint8_t(elf[o + 1])) << 8;
    };
    auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
    auto u64 = [&](size_t o) { return u32(o) | u32(o + 4) << 32; };
    const uint64_t shoff = u64(0x28), shentsize = u16(0x3a), shnum = u16(0x3c);
    std::vector<std::string> needed;
    for (uint64_t i = 0; i < shnum; ++i) {
        const size_t sh = size_t(shoff + i * shentsize);
        if (u32(sh + 4) != 6) continue;  // SHT_DYNAMIC
        const size_t strtab = size_t(shoff + u32(sh + 40) * shentsize);
        const uint64_t strOff = u64(strtab + 24);
        const uint64_t off = u64(sh + 24), size = u64(sh + 32);
        for (uint64_t d = off; d + 16 <= off + size; d += 16) {
            if (u64(size_t(d)) == 1)  // DT_NEEDED
                needed.push_back(std::string(elf.c_str() + strOff + u64(size_t(d + 8))));
        }
    }
    ASSERT_FALSE(needed.empty());
    for (const std::string& n : needed) EXPECT_EQ(n.find("vulkan"), std::string::npos) << n;
}

TEST(PanelProgram, StartsUpAsTheDashboardOverlay) {
    NEED_PROGRAM_FONTS();
    Sim sim;
    const Ran r =
        sim.run(R"("dashboard": [{"from": 0, "to": 100}], "events": [{"t": 1.5, "type": 700}])");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[orvel-switcher] panel texture: Vulkan, 3 images (UNORM)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[orvel-switcher] scrolling: smooth x200 (cap 300 px), discrete 162 px a "
                         "notch, fling gain 1.00 max 12000 decay 2.20\n"),
              std::string::npos)
        << r.err;
    const tinyjson::Value s = sim.summary();
    EXPECT_EQ(s["appType"].strValue, "Overlay");
    bool main = false, thumb = false;
    const std::vector<uint8_t> icon = panelIcon();
    char sum[17];
    std::snprintf(sum, sizeof sum, "%016llx",
                  (unsigned long long)fnv1a64(icon.data(), icon.size(), kFnvBasis));
    for (const tinyjson::Value& o : s["overlays"].arrayValue) {
        if (o["key"].strValue == kKey) {
            main = true;
            EXPECT_NEAR(o["width"].asNumber(), 2.4, 1e-6);
            EXPECT_EQ(o["inputMethod"].asInt(), 1) << "mouse";
            EXPECT_EQ(o["mouseScale"][0].asNumber(), 1280);
            EXPECT_EQ(o["mouseScale"][1].asNumber(), 800);
            EXPECT_EQ(o["flags"].asInt(), 3) << "smooth and discrete scroll events";
            EXPECT_GE(o["pictures"].asInt(), 1);
        } else if (o["key"].strValue == std::string(kKey) + ".thumb") {
            thumb = true;
            EXPECT_EQ(o["pictures"].asInt(), 1);
            EXPECT_EQ(o["lastChecksum"].strValue, sum) << "the icon";
        }
    }
    EXPECT_TRUE(main && thumb);
    // The start-up calls in order.
    std::vector<std::string> ops;
    for (const tinyjson::Value& c : sim.calls()) {
        const std::string op = c["op"].strValue;
        if (op.rfind("overlay.set", 0) == 0 || op == "overlay.createDashboardOverlay")
            ops.push_back(op);
    }
    const std::vector<std::string> want = {"overlay.createDashboardOverlay",
                                           "overlay.setWidthInMeters",
                                           "overlay.setInputMethod",
                                           "overlay.setMouseScale",
                                           "overlay.setRaw",
                                           "overlay.setFlag",
                                           "overlay.setFlag",
                                           "overlay.setTexture"};
    ASSERT_GE(ops.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + long(want.size())), want);
}

TEST(PanelProgram, ExitStatuses) {
    const struct {
        const char* body;
        int status;
        const char* line;  // in standard error
    } cases[] = {
        {R"("events": [{"t": 0.5, "type": 700}])", 0, "[orvel-switcher] panel texture: "},
        {R"("events": [{"t": 0.2, "type": 1}, {"t": 0.5, "type": 700}])", 0, "scrolling"},
        {R"("overlayEvents": [{"t": 0.5, "overlay": "orvelhome.switcher", "type": 700}])", 0,
         "scrolling"},
        {R"("errors": {"createDashboardOverlay": 1})", 1,
         "[orvel-switcher] CreateDashboardOverlay: KeyInUse\n"},
        {R"("overlay": {"keysInUse": ["orvelhome.switcher"]})", 1,
         "[orvel-switcher] CreateDashboardOverlay: KeyInUse\n"},
        {R"("init": {"error": 1, "text": "no SteamVR here"})", 1,
         "[orvel-switcher] VR_Init: no SteamVR here\n"},
    };
    for (const auto& c : cases) {
        Sim sim;
        const Ran r = sim.run(c.body);
        EXPECT_EQ(r.status, c.status) << c.body << "\n" << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.body << "\n" << r.err;
    }
    // A missing configuration is refused like SteamVR not running.
    Sim sim;
    auto env = sim.env;
    env["ORVEL_VR_SIM"] = (sim.dir / "missing.json").string();
    const Ran r = runProgram(ORVEL_SWITCHER_BIN, {}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("[orvel-switcher] VR_Init: ", 0), 0u) << r.err;
}

TEST(PanelProgram, EndsOnSigtermDuringItsSleeps) {
    for (const char* body : {"", R"("dashboard": [{"from": 0, "to": 100}])"}) {
        Sim sim;
        const Child c = sim.start(body);
        std::this_thread::sleep_until(sim.started() + std::chrono::milliseconds(300));
        kill(c.pid, SIGTERM);
        // Nothing else ends this panel (no quit event): it ends on the signal or not at all.
        if (!endsSoon(c.pid)) {
            kill(c.pid, SIGKILL);
            ADD_FAILURE() << "the panel did not end on SIGTERM: " << body;
        }
        const Ran r = Sim::finish(c);
        EXPECT_EQ(r.status, 0) << body << "\n" << r.err;
        EXPECT_TRUE(fs::exists(sim.processDir() / "summary.json")) << "shut down through OpenVR";
    }
}

TEST(PanelProgram, PicturesAreWhatRenderDraws) {
    NEED_PROGRAM_FONTS();
    Sim sim;
    const Panel::Hot card = sim.hot(panel::kCardId + 1);
    ASSERT_GT(card.x1, card.x0);
    const float cx = (card.x0 + card.x1) / 2, cy = (card.y0 + card.y1) / 2;
    // Drawn before the click chooses the card.
    const std::string first = sim.rendered({}, panel::kRunning);
    const Sim::Either hovered = sim.renderedEither({"1"});
    // Opening at 0.3 s; the pointer on card 2 1 s after the first picture (however late a slow
    // start draws it), clicked once the hover is at rest, the end once the spinner has stopped.
    const Ran r =
        sim.run(R"("capture": {"overlays": "every"}, "dashboard": [{"from": 0.3, "to": 100}],
        "overlayEvents": [)" +
                event(afterFirst(1), 300, cx, cy) + ", " + click(atRestAfter(1), cx, cy) + ", " +
                event(atRestAfter(1), 700) + "]");
    ASSERT_EQ(r.status, 0) << r.err;
    const int n = sim.captures();
    ASSERT_GE(n, 3);
    EXPECT_EQ(differing(sim.capture(0), first), 0u) << "the first picture";
    // The last picture before the click has the card fully hovered, as --render HOT draws it.
    const std::vector<double> times = sim.pictureTimes(), pressed = sim.deliveries(301);
    ASSERT_EQ(int(times.size()), n);
    ASSERT_EQ(pressed.size(), 1u);
    int beforeClick = -1;
    for (int i = 0; i < n; ++i)
        if (times[size_t(i)] < pressed[0]) beforeClick = i;
    ASSERT_GT(beforeClick, 0);
    EXPECT_EQ(hovered.unlike(sim.capture(beforeClick)), 0u);
    // The click chose the card; the spinner turns in the pictures after it.
    EXPECT_EQ(testing_support::readText(sim.root / "current"), "beta.oenv\n");
    ASSERT_GT(n, beforeClick + 3);
    EXPECT_GT(differing(sim.capture(beforeClick + 2), sim.capture(beforeClick)), 0u);
    EXPECT_GT(differing(sim.capture(beforeClick + 3), sim.capture(beforeClick + 2)), 0u);
}

TEST(PanelProgram, DragMovesTheCards) {
    NEED_PROGRAM_FONTS();
    Sim sim;
    // Pressed on empty space below the cards, pulled 11 + 60 px down: a rubber band of 21 px.
    // Each step once the panel is at rest, from 1.5 s after the first picture (however late a
    // slow start draws it); the end once the offset has sprung back.
    const float x = 640, y = 600;
    const When step = atRestAfter(1.5);
    const Ran r =
        sim.run(R"("capture": {"overlays": "every"}, "dashboard": [{"from": 0, "to": 100}],
        "overlayEvents": [)" +
                event(step, 301, x, y) + ", " + event(step, 300, x, y + 11) + ", " +
                event(step, 300, x, y + 71) + ", " + event(step, 302, x, y + 71) + ", " +
                event(step, 700) + "]");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> times = sim.pictureTimes(), pressed = sim.deliveries(301),
                              moves = sim.deliveries(300), released = sim.deliveries(302);
    ASSERT_EQ(pressed.size(), 1u);
    ASSERT_EQ(moves.size(), 2u);
    ASSERT_EQ(released.size(), 1u);
    // The last picture of the pull, before the release.
    int during = -1;
    for (size_t i = 0; i < times.size(); ++i)
        if (times[i] > moves[1] && times[i] < released[0]) during = int(i);
    ASSERT_GT(during, 0);
    // The picture at rest before the press, once supervision has drawn the runtime's state.
    int rest = -1;
    for (size_t i = 0; i < times.size(); ++i)
        if (times[i] < pressed[0]) rest = int(i);
    ASSERT_GT(rest, 0);
    const std::string base = sim.capture(rest), moved = sim.capture(during);
    ASSERT_EQ(base.size(), moved.size());
    // Rows of the first card row, 21 px lower.
    const size_t row = 1280 * 3;
    size_t same = 0, rows = 0;
    for (size_t yy = 160; yy < 400; ++yy, ++rows)
        same += base.compare(yy * row, row, moved, (yy + 21) * row, row) == 0;
    EXPECT_EQ(same, rows) << "the cards moved down by 21 px";
    EXPECT_NE(differing(base, moved), 0u);
    // After the release the offset springs back.
    EXPECT_EQ(differing(sim.capture(int(times.size()) - 1), base), 0u);
}

TEST(PanelProgram, PacesItsPictures) {
    NEED_PROGRAM_FONTS();
    Sim sim;
    sim.file(sim.root / "current", "beta.oenv\n");
    const Panel::Hot card = sim.hot(panel::kCardId + 1);
    const float cx = (card.x0 + card.x1) / 2, cy = card.y0 + 4;
    // Hidden to 1 s, shown to 7 s (a toast from 4 s), hidden again to 9 s.
    const Ran r = sim.run(R"("capture": {"overlays": "none"}, "dashboard": [{"from": 1, "to": 7}],
        "events": [{"t": 9, "type": 700}], "overlayEvents": [)" +
                          click(4, cx, cy) + ", " + event(4.2, 304) + "]");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> t = sim.pictureTimes();
    auto count = [&](double from, double to) {
        return std::count_if(t.begin(), t.end(), [&](double x) { return x >= from && x < to; });
    };
    // Counts that hold however slowly the panel draws: the simulator's script times are the
    // steady clock, so a picture begun while shown may land a little after the dashboard
    // closed, and a starved panel draws fewer pictures a second, never more.
    EXPECT_EQ(count(0, 1), 0) << "hidden";
    // Opened once, then idle; on a slow start the first supervision step (which finds no
    // runtime here) comes after the opening and draws that state once more.
    EXPECT_GE(count(1, 4), 1) << "opened";
    EXPECT_LE(count(1, 4), 2) << "then idle";
    EXPECT_GE(count(4, 7), 3) << "the toast fades: redrawn without further input";
    for (double from = 4; from < 7; from += 0.1)
        EXPECT_LE(count(from, from + 1), 91) << "at most 90 a second from " << from;
    EXPECT_LE(count(7, 10), 1) << "hidden again: at most the picture begun before";
    const tinyjson::Value s = sim.summary();
    for (const tinyjson::Value& o : s["overlays"].arrayValue)
        if (o["key"].strValue == kKey) {
            EXPECT_EQ(o["pictures"].asInt(), int64_t(t.size()));
        }
}

TEST(PanelProgram, FilesOtherProgramsChangeShow) {
    NEED_PROGRAM_FONTS();
    {
        // A new package and a choice made elsewhere, on the Environments tab.
        Sim sim;
        const Child c =
            sim.start(R"("capture": {"overlays": "every"}, "dashboard": [{"from": 0, "to": 100}],
            "overlayEvents": [)" +
                      event(afterFirst(9), 700) + "]");
        const double changed = sim.settled(sim.started(), 0.8);
        writePackage(sim.envs / "delta.oenv", "Delta Room", 1);
        auto env = sim.env;
        env.erase("ORVEL_VR_SIM");
        EXPECT_EQ(runProgram(ORVEL_SWITCHER_BIN, {"--set", "2"}, env).status, 0);
        const Ran r = Sim::finish(c);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<double> t = sim.pictureTimes();
        ASSERT_GE(t.size(), 2u);
        EXPECT_GT(t.back(), changed) << "seen by the 2-s poll";
        EXPECT_EQ(sim.renderedEither({}).unlike(sim.capture(int(t.size()) - 1)), 0u);
    }
    {
        // New settings on the Settings tab.
        Sim sim;
        const Panel::Hot tab = sim.hot(panel::kTabId + 1);
        const Child c = sim.start(
            R"("capture": {"overlays": "every"}, "dashboard": [{"from": 0, "to": 100}],
            "overlayEvents": [)" +
            tabClick(tab) + ", " + event(afterFirst(8), 700) + "]");
        const double changed = sim.settled(sim.started(), 2);
        PerfSettings p;
        p.msaa = 2;
        p.walk = 0;
        sim.file(sim.root / "settings.json", p.toJson());
        const Ran r = Sim::finish(c);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<double> t = sim.pictureTimes();
        ASSERT_GE(t.size(), 2u);
        EXPECT_EQ(sim.renderedEither({"-1", "1"}).unlike(sim.capture(int(t.size()) - 1)), 0u);
        EXPECT_GT(t.back(), changed);
    }
    {
        // debug.json deleted (as the runtime does at a fresh start) on the Debug tab.
        Sim sim;
        DebugSettings d;
        d.view = 2;
        d.hideSky = 1;
        d.shot = 12345;
        sim.file(sim.root / "debug.json", d.toJson());
        const Panel::Hot tab = sim.hot(panel::kTabId + 2);
        const Panel::Hot wire = sim.hot(15 * panel::kChipsPerRow + 1, 2);
        ASSERT_GT(wire.x1, wire.x0);
        const Child c = sim.start(
            R"("capture": {"overlays": "every"}, "dashboard": [{"from": 0, "to": 100}],
            "overlayEvents": [)" +
            tabClick(tab) + ", " +
            click(afterFirst(7), (wire.x0 + wire.x1) / 2, (wire.y0 + wire.y1) / 2) + ", " +
            event(afterFirst(7.2), 304) + ", " + event(afterFirst(9), 700) + "]");
        const double changed = sim.settled(sim.started(), 2);
        fs::remove(sim.root / "debug.json");
        const Sim::Either off = sim.renderedEither({"-1", "2"});
        const Ran r = Sim::finish(c);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<double> t = sim.pictureTimes(), pressed = sim.deliveries(301);
        ASSERT_EQ(pressed.size(), 2u) << "the tab and the chip";
        int last = -1;
        for (size_t i = 0; i < t.size(); ++i)
            if (t[i] < pressed[1]) last = int(i);
        ASSERT_GT(last, 0);
        ASSERT_GT(t[size_t(last)], changed) << "a picture between the deletion and the click";
        EXPECT_EQ(off.unlike(sim.capture(last)), 0u) << "the views are off";
        DebugSettings after;
        ASSERT_TRUE(after.fromJson(testing_support::readText(sim.root / "debug.json")));
        EXPECT_EQ(after.view, 1) << "the chip clicked";
        EXPECT_EQ(after.hideSky, 0);
        EXPECT_EQ(after.shot, 12345) << "the picture counter was kept";
    }
}

TEST(PanelProgram, RefusedTextureFallsBackToRawForGood) {
    NEED_PROGRAM_FONTS();
    Sim sim;
    const Panel::Hot card = sim.hot(panel::kCardId);
    const float cx = (card.x0 + card.x1) / 2, cy = (card.y0 + card.y1) / 2;
    const Ran r =
        sim.run(R"("errors": {"overlayTextureFrom": 3}, "dashboard": [{"from": 0, "to": 100}],
        "overlayEvents": [)" +
                click(afterFirst(2), cx, cy) + ", " + event(afterFirst(4), 700) + "]");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[orvel-switcher] panel texture: SetOverlayTexture: Refused; using "
                         "SetOverlayRaw from now on\n"),
              std::string::npos)
        << r.err;
    std::vector<std::pair<std::string, int64_t>> ops;
    const int64_t main = sim.mainHandle();
    for (const tinyjson::Value& c : sim.calls()) {
        const std::string op = c["op"].strValue;
        if ((op == "overlay.setRaw" || op == "overlay.setTexture") &&
            c["args"]["handle"].asInt() == main)
            ops.emplace_back(op, c["result"].asInt());
    }
    ASSERT_GE(ops.size(), 6u);
    EXPECT_EQ(ops[0], std::make_pair(std::string("overlay.setTexture"), int64_t(0)));
    EXPECT_EQ(ops[1], std::make_pair(std::string("overlay.setTexture"), int64_t(0)));
    EXPECT_EQ(ops[2], std::make_pair(std::string("overlay.setTexture"), int64_t(4)));
    for (size_t i = 3; i < ops.size(); ++i)
        EXPECT_EQ(ops[i], std::make_pair(std::string("overlay.setRaw"), int64_t(0))) << i;
}

}  // namespace
