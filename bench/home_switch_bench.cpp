// Switching homes in a running orvel-home (scene mode, simulated SteamVR paced at 60 Hz,
// 256 x 256 eyes, x1 MSAA): a small package is shown first, then the bench writes `current`
// naming a package of about 200 k triangles and follows the log with its own clock. It prints
// the time from the choice to "loading", from "loading" to "showing", the upload seconds the
// runtime logs and, from the simulator's call log, the late submits during the load; beside
// them the time of a plain loadHslScene of the same package in this process. Goals: the first
// frame of the new home within 1.5 s of the choice plus the plain load time (the choice is
// polled once a second); during the load no submit more than 2 frame periods after the last.
// The switch is made twice: first to the package's objects placed behind the viewpoint (what
// the load and upload cost alone, since nothing of the new home is drawn), then to the same
// objects in view (where the frames also draw what has been uploaded so far).
//
//   bench_home_switch [DATA_DIR]   (default: a fresh folder under the temporary directory)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gltf/model_reader.h"
#include "import/hsl_scene.h"
#include "runtime/tests/grid_home.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBigObjects = 206;  // 206 x 968 = 199,408 triangles
constexpr int kSmallObjects = 2;
constexpr int kHz = 60;
constexpr double kPollSeconds = 0.002;
constexpr double kWaitSeconds = 120;
constexpr double kSettleSeconds = 2.0;
constexpr double kChoicePollSeconds = 1.0;
constexpr double kGoalSlackSeconds = 1.5;
constexpr double kLateFramePeriods = 2.0;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
    return bool(out);
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Waits until the log holds `what`; the seconds since t0 then, or -1 after the wait.
double waitFor(const fs::path& log, const std::string& what, Clock::time_point t0) {
    const auto end = Clock::now() + std::chrono::duration<double>(kWaitSeconds);
    while (Clock::now() < end) {
        if (readAll(log).find(what) != std::string::npos) return since(t0);
        std::this_thread::sleep_for(std::chrono::duration<double>(kPollSeconds));
    }
    return -1;
}

// Script times of the left-eye submits in the simulator's call log.
std::vector<double> submitTimes(const fs::path& calls) {
    std::vector<double> t;
    const std::string text = readAll(calls);
    size_t at = 0;
    while ((at = text.find("\"op\":\"compositor.submit\"", at)) != std::string::npos) {
        const size_t line = text.rfind('\n', at);
        const size_t next = text.find('\n', at);
        const size_t tAt = text.find("\"t\":", line == std::string::npos ? 0 : line);
        const size_t eye = text.find("\"eye\":0", at);
        if (tAt != std::string::npos && eye != std::string::npos && eye < next)
            t.push_back(std::strtod(text.c_str() + tAt + 4, nullptr));
        at = next == std::string::npos ? text.size() : next;
    }
    return t;
}

double lastSubmit(const fs::path& calls) {
    const std::vector<double> t = submitTimes(calls);
    return t.empty() ? 0 : t.back();
}

// Within [from, to]: the number of submits more than 2 periods after the one before, the
// longest gap in periods and the number of submits.
void lateFrames(const std::vector<double>& t, double from, double to, int& late, double& worst,
                int& count) {
    late = 0, worst = 0, count = 0;
    const double period = 1.0 / kHz;
    for (size_t i = 1; i < t.size(); ++i) {
        if (t[i] < from || t[i] > to) continue;
        ++count;
        const double gap = (t[i] - t[i - 1]) / period;
        worst = gap > worst ? gap : worst;
        late += gap > kLateFramePeriods;
    }
}

// The figures of one switch.
struct Switch {
    double loading = -1, showing = -1, upload = -1;
    int late = 0, count = 0, lateBefore = 0, countBefore = 0, lateAfter = 0, countAfter = 0;
    double worst = 0, worstBefore = 0, worstAfter = 0;
};

// Writes `current` naming `name` (in `envs`), waits for the runtime to show it and settles;
// false when it is not shown in time.
bool switchTo(const fs::path& root, const fs::path& envs, const fs::path& calls,
              const std::string& name, Switch& s) {
    const fs::path log = root / "logs" / "orvel-home.log";
    const std::string path = (envs / name).string();
    const auto choice = Clock::now();
    writeText(root / "current", name + "\n");
    s.loading = waitFor(log, "[orvel-home] loading " + path, choice);
    const double fromScript = lastSubmit(calls);
    s.showing = s.loading >= 0 ? waitFor(log, "[orvel-home] showing " + path, choice) : -1;
    const double toScript = lastSubmit(calls);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
    if (s.showing < 0) return false;
    const std::string text = readAll(log);
    const size_t up = text.rfind("[orvel-home] home uploaded in ");
    s.upload = up == std::string::npos ? -1 : std::strtod(text.c_str() + up + 30, nullptr);
    const std::vector<double> times = submitTimes(calls);
    lateFrames(times, fromScript, toScript, s.late, s.worst, s.count);
    lateFrames(times, fromScript - kSettleSeconds, fromScript, s.lateBefore, s.worstBefore,
               s.countBefore);
    lateFrames(times, toScript, toScript + kSettleSeconds, s.lateAfter, s.worstAfter,
               s.countAfter);
    return true;
}

void print(const char* what, const Switch& s, double plain) {
    const double goal = kGoalSlackSeconds + plain;
    std::printf("%s\n", what);
    std::printf("  choice -> loading      %6.3f s (the choice is polled every %.0f s)\n",
                s.loading, kChoicePollSeconds);
    std::printf("  loading -> showing     %6.3f s (upload logged %.3f s)\n",
                s.showing - s.loading, s.upload);
    std::printf("  choice -> showing      %6.3f s, goal %.3f s: %s\n", s.showing, goal,
                s.showing <= goal ? "met" : "missed");
    std::printf("  during the load: %d submits, %d more than %.0f periods late, longest gap %.2f "
                "periods (%s)\n",
                s.count, s.late, kLateFramePeriods, s.worst, s.late == 0 ? "met" : "missed");
    std::printf("  before the load (old home): %d submits, %d late, longest gap %.2f periods\n",
                s.countBefore, s.lateBefore, s.worstBefore);
    std::printf("  after the load (the new home drawn whole): %d submits in %.0f s, %d late, "
                "longest gap %.2f periods\n",
                s.countAfter, kSettleSeconds, s.lateAfter, s.worstAfter);
}

}  // namespace

int main(int argc, char** argv) {
    // The bench is not beside the other programs: the plain load finds the model reader by
    // name (orvel-home, started below, finds its own beside it).
    setenv(modelreader::kProgramVariable, ORVEL_MODEL_READER_PROGRAM, 0);
    const fs::path dir = argc > 1 ? fs::path(argv[1])
                                  : fs::temp_directory_path() /
                                        ("orvel-bench-switch-" + std::to_string(getpid()));
    const fs::path root = dir / "root", envs = dir / "envs", out = dir / "sim";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(root);
    fs::create_directories(envs);
    std::string error;
    if (!gridhome::writeGridPackage(envs / "a.oenv", kSmallObjects, error) ||
        !gridhome::writeGridPackage(envs / "b.oenv", kBigObjects, error) ||
        !gridhome::writeGridPackage(envs / "behind.oenv", kBigObjects, error, true)) {
        std::fprintf(stderr, "bench_home_switch: %s\n", error.c_str());
        return 1;
    }
    const std::string big = (envs / "b.oenv").string();

    // The plain load, with its own extraction cache so the runtime's load extracts too.
    setenv("XDG_CACHE_HOME", (dir / "plain-cache").c_str(), 1);
    const auto p0 = Clock::now();
    {
        HslScene scene;
        if (!loadHslScene({big}, scene, error)) {
            std::fprintf(stderr, "bench_home_switch: %s\n", error.c_str());
            return 1;
        }
    }
    const double plain = since(p0);

    writeText(dir / "sim.json", R"({"out": ")" + out.string() +
                                    R"(", "display": {"recommended": [256, 256], "hz": )" +
                                    std::to_string(kHz) +
                                    R"(}, "pacing": {"paced": true, "frameClock": false}})");
    writeText(root / "settings.json", R"({"msaa":1})");
    const fs::path log = root / "logs" / "orvel-home.log";
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("ORVEL_HOME_ROOT", root.c_str(), 1);
        setenv("ORVEL_HOME_ENVS", envs.c_str(), 1);
        setenv("ORVEL_VR_SIM", (dir / "sim.json").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir / "run-cache").c_str(), 1);
        unsetenv("OH_SYSTEM");
        unsetenv("OH_RESTARTED");
        if (!freopen((dir / "stderr.txt").c_str(), "w", stderr)) _exit(126);
        execl(ORVEL_HOME_EXE, "orvel-home", nullptr);
        _exit(127);
    }
    const auto t0 = Clock::now();
    const fs::path calls = out / "calls.jsonl";
    Switch hidden, shown;
    bool ok = waitFor(log, "[orvel-home] showing " + (envs / "a.oenv").string(), t0) >= 0;
    std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
    ok = ok && switchTo(root, envs, calls, "behind.oenv", hidden) &&
         switchTo(root, envs, calls, "b.oenv", shown);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!ok) {
        std::fprintf(stderr, "bench_home_switch: the runtime did not show every home; log:\n%s",
                     readAll(log).c_str());
        return 1;
    }
    std::printf("home switch, %d triangles, %d Hz, 256x256 eyes, x1 MSAA\n",
                kBigObjects * gridhome::kTrianglesPerObject, kHz);
    std::printf("  plain loadHslScene     %6.3f s (reference, same package, this run)\n", plain);
    print("to the objects behind the viewpoint (load and upload alone):", hidden, plain);
    print("to the objects in view (frames also draw the meshes uploaded so far):", shown, plain);
    if (argc <= 1) fs::remove_all(dir, ec);
    return 0;
}
