// The switcher's background pass (bundles, then every package into the package cache) over
// 100 small packages that the cache already holds, beside a stat of each package: the pass's
// cost a package above the stat, which is what a pass that finds nothing to do cannot avoid.
//
//   bench_switcher_prepare [PASSES]   (default 20)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "package/oenv_writer.h"
#include "switcher/bundles.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPackages = 100;
constexpr double kGoalMs = 1.5;  // a package, above the stat

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Package `i` holds one member of 4096 + i bytes, all of value i, so the packages differ in both
// size and content: number 7 has 4103 bytes of 7. The member takes the name of the manifest's
// source, so that the source refers to data in the package.
bool writePackage(const fs::path& path, int i) {
    OenvManifest m;
    m.name = "Room " + std::to_string(i);
    OenvSource s;
    s.file = "homes/h.apk";
    m.sources.push_back(s);
    OenvMember mem;
    mem.name = s.file;
    mem.data.assign(4096 + size_t(i), uint8_t(i));
    std::string error;
    if (!oenvWrite(path.string(), m, {mem}, error, {})) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    return true;
}

// Starts the pass and polls until the worker is idle, so a caller can time the whole of it. The
// poll can add about one 50 us sleep, which over 100 packages is 0.5 us each.
void onePass() {
    prepareEnvironments();
    while (bundles_detail::workerBusy()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    // The process id keeps runs at the same time out of each other's folders.
    const fs::path dir = fs::temp_directory_path() / ("bench-switcher-" + std::to_string(getpid()));
    const fs::path envs = dir / "envs", cache = dir / "cache";
    fs::create_directories(envs);
    // Both variables must be set before the first onePass, so that the passes work on this run's
    // folders.
    setenv("ORVEL_HOME_ENVS", envs.c_str(), 1);
    setenv("ORVEL_OENV_CACHE", cache.c_str(), 1);
    std::vector<fs::path> packages;
    for (int i = 0; i < kPackages; ++i) {
        packages.push_back(envs / ("room" + std::to_string(i) + ".oenv"));
        if (!writePackage(packages.back(), i)) return 1;
    }
    const auto c0 = Clock::now();
    onePass();  // fills the cache
    const double cold = ms(c0, Clock::now());

    double pass = 1e300, stats = 1e300;
    for (int r = 0; r < passes; ++r) {
        const auto t0 = Clock::now();
        onePass();
        const auto t1 = Clock::now();
        struct stat st {};
        size_t seen = 0;
        for (const fs::path& p : packages) seen += ::stat(p.c_str(), &st) == 0;
        const auto t2 = Clock::now();
        // A failed stat would make the reference time meaningless, so all 100 must succeed.
        if (seen != packages.size()) return 1;
        pass = std::min(pass, ms(t0, t1));
        stats = std::min(stats, ms(t1, t2));
    }
    // The two bests may come from different rounds. A pass of 20 ms beside stats of 0.2 ms gives
    // 0.198 ms a package, which meets the goal.
    const double above = (pass - stats) / kPackages;
    std::printf("packages              %d\n", kPackages);
    std::printf("first pass (fills)    %.1f ms\n", cold);
    std::printf("warm pass, best of %d %.2f ms (%.3f ms a package)\n", passes, pass,
                pass / kPackages);
    std::printf("stat of each (ref)    %.3f ms (%.4f ms a package)\n", stats, stats / kPackages);
    std::printf("above the reference   %.3f ms a package (goal under %.1f): %s\n", above, kGoalMs,
                above < kGoalMs ? "met" : "missed");
    // With an error code, a failed cleanup neither throws nor changes the exit status.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
