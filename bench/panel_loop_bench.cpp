// The panel's cost against the simulated SteamVR: orvel-switcher runs without arguments for
// 10 s each with the dashboard hidden, shown and idle, and shown while a scroll keeps it
// animating; its CPU time over those 10 s is read from the child's CPU-time clock (in
// nanoseconds, all its threads), the main thread's wake-ups (its voluntary context switches)
// from /proc/<pid>/status, and the pictures are counted in the simulator's call log. Then, in
// this process, the overlay texture's upload of the 1280 x 800 canvas beside a memcpy of the
// same 4 MB.
// Goals: hidden under 0.5% of a core, idle under 1%, animating (90 pictures a second) under
// 50%; an upload under 2 ms.
//
//   bench_panel_loop [WORK_DIR [SWITCHER]]   (default: a fresh folder under the temporary
//                                             directory, and the orvel-switcher built beside)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/panel_library.h"
#include "platform/vr.h"
#include "switcher/overlay_texture.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kStartSeconds = 2.0;  // start-up (Vulkan, fonts) left out of the figures
constexpr double kMeasureSeconds = 10.0;
constexpr int kCards = 9;
constexpr int kUploads = 300;
constexpr double kScrollEvery = 0.25;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// CPU time of a process, all its threads (ended ones too), in seconds; -1 when unreadable.
// The process clock counts nanoseconds, where /proc/<pid>/stat counts whole clock ticks.
double cpuSeconds(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Voluntary context switches of a process's main thread (its sleeps); -1 when unreadable.
long long wakeUps(pid_t pid) {
    const std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
    const char* key = "\nvoluntary_ctxt_switches:";
    const size_t at = status.find(key);
    if (at == std::string::npos) return -1;
    return std::atoll(status.c_str() + at + std::strlen(key));
}

// Pictures of the panel's overlay in the call log between script times a and b.
int pictures(const fs::path& calls, double a, double b) {
    std::istringstream in(readAll(calls));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        const bool texture = line.find("\"op\":\"overlay.setTexture\"") != std::string::npos;
        const bool raw = line.find("\"op\":\"overlay.setRaw\"") != std::string::npos &&
                         line.find("\"w\":1280") != std::string::npos;
        const size_t t = line.find("\"t\":");
        if ((!texture && !raw) || t == std::string::npos) continue;
        const double when = std::atof(line.c_str() + t + 4);
        if (when >= a && when < b) ++n;
    }
    return n;
}

struct Run {
    double cpu = -1;
    long long wakes = -1;
    int pictures = 0;
};

Run runPanel(const fs::path& work, const char* switcher, const char* name,
             const std::string& extra) {
    const fs::path out = work / (std::string("sim-") + name);
    fs::remove_all(out);
    const fs::path config = work / (std::string(name) + ".json");
    const double quit = kStartSeconds + kMeasureSeconds + 0.5;
    std::ofstream(config) << "{\"out\": \"" << out.string()
                          << "\", \"capture\": {\"overlays\": \"none\"}, \"events\": [{\"t\": "
                          << quit << ", \"type\": 700}]" << extra << "}";
    setenv("ORVEL_VR_SIM", config.c_str(), 1);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        execl(switcher, switcher, static_cast<char*>(nullptr));
        _exit(127);
    }
    unsetenv("ORVEL_VR_SIM");
    Run r;
    if (pid < 0) return r;
    // Script time starts at the child's init, a little after the fork.
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(kStartSeconds));
    const double c0 = cpuSeconds(pid);
    const long long w0 = wakeUps(pid);
    std::this_thread::sleep_until(t0 +
                                  std::chrono::duration<double>(kStartSeconds + kMeasureSeconds));
    const double c1 = cpuSeconds(pid);
    const long long w1 = wakeUps(pid);
    int st = 0;
    waitpid(pid, &st, 0);
    if (c0 >= 0 && c1 >= 0) r.cpu = c1 - c0;
    if (w0 >= 0 && w1 >= 0) r.wakes = w1 - w0;
    r.pictures = pictures(out / "calls.jsonl", kStartSeconds, kStartSeconds + kMeasureSeconds);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work =
        argc > 1 ? fs::path(argv[1])
                 : fs::temp_directory_path() / ("bench-panel-loop-" + std::to_string(getpid()));
    const char* switcher = argc > 2 ? argv[2] : ORVEL_SWITCHER_EXE;
    fs::create_directories(work);
    makePanelLibrary(work, kCards, 384, 216);

    std::string scrolls;
    for (double t = 0.5; t < kStartSeconds + kMeasureSeconds; t += kScrollEvery) {
        char b[160];
        std::snprintf(b, sizeof b,
                      ", {\"t\": %.2f, \"overlay\": \"orvelhome.switcher\", \"type\": 309, "
                      "\"dy\": %d}",
                      t, int(t / kScrollEvery) % 8 < 4 ? -1 : 1);
        scrolls += b;
    }
    const struct {
        const char* name;
        std::string extra;
        double goal;  // share of one core
    } modes[] = {
        {"hidden", "", 0.005},
        {"idle", ", \"dashboard\": [{\"from\": 0, \"to\": 100}]", 0.01},
        {"animating",
         ", \"dashboard\": [{\"from\": 0, \"to\": 100}], \"overlayEvents\": [" + scrolls.substr(2) +
             "]",
         0.5},
    };
    std::printf("panel loop, %d cards, %.0f s each (after %.0f s of start-up):\n", kCards,
                kMeasureSeconds, kStartSeconds);
    for (const auto& m : modes) {
        const Run r = runPanel(work, switcher, m.name, m.extra);
        const double share = r.cpu / kMeasureSeconds;
        const double perWake = r.wakes > 0 ? r.cpu / double(r.wakes) * 1e6 : 0;
        std::printf("  %-10s CPU %6.3f%% of a core (goal < %.1f%%), %5.1f wake-ups a second of "
                    "%5.1f us, %5.1f pictures a second  %s\n",
                    m.name, share * 100, m.goal * 100, double(r.wakes) / kMeasureSeconds, perWake,
                    r.pictures / kMeasureSeconds,
                    r.cpu >= 0 && share < m.goal ? "met" : "missed");
    }

    // The upload in this process, on the default simulator (no captures).
    unsetenv("ORVEL_VR_SIM");
    vr::InitError e = 0;
    if (!vr::init(vr::AppType::Overlay, &e)) {
        std::printf("upload: no simulated SteamVR\n");
        return 1;
    }
    uint64_t overlay = 0, thumb = 0;
    vr::overlay()->createDashboardOverlay("orvelhome.switcher", "Environments", &overlay, &thumb);
    OverlayTexture tex;
    std::string error;
    if (!tex.init(1280, 800, error)) {
        std::printf("upload: Vulkan unavailable (%s)\n", error.c_str());
        vr::shutdown();
        return 1;
    }
    std::vector<uint8_t> canvas(size_t(1280) * 800 * 4), copy(canvas.size());
    for (size_t i = 0; i < canvas.size(); ++i) canvas[i] = uint8_t(i * 31);
    for (int i = 0; i < 3; ++i) tex.upload(overlay, canvas.data(), error);  // warm-up
    Clock::time_point t = Clock::now();
    for (int i = 0; i < kUploads; ++i)
        if (!tex.upload(overlay, canvas.data(), error)) {
            std::printf("upload failed: %s\n", error.c_str());
            break;
        }
    const double upload = std::chrono::duration<double>(Clock::now() - t).count() / kUploads;
    t = Clock::now();
    for (int i = 0; i < kUploads; ++i) {
        canvas[size_t(i)] ^= 1;  // keep each copy
        std::memcpy(copy.data(), canvas.data(), canvas.size());
    }
    const double mem = std::chrono::duration<double>(Clock::now() - t).count() / kUploads;
    std::printf(
        "upload of the 4 MB canvas: %.3f ms (goal < 2 ms)  %s; memcpy of it: %.3f ms "
        "(check byte %d)\n",
        upload * 1000, upload < 0.002 ? "met" : "missed", mem * 1000, int(copy[7]));
    tex.destroy();
    vr::shutdown();
    if (argc <= 1) fs::remove_all(work);
    return 0;
}
