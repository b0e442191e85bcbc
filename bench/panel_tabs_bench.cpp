// The panel's Settings and Debug tabs drawn on the CPU, as `orvel-switcher --render out.ppm
// -1 1` and `-1 2` draw them with OH_RENDER_BENCH=300: the Settings tab with a statistics
// summary, the Debug tab with the GPU cost view (20 costly meshes) and a report of 10
// problems. Beside them in the same run: the Environments tab of nine cards with 640 x 360
// thumbnails. Prints the median of each over batches and the goal: each tab under 4 ms a
// picture on one core.
// Usage: bench_panel_tabs [WORK_FOLDER] (default: a fresh folder under the temp folder).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/panel_library.h"
#include "core/gcc_string_warning.h"
#include "switcher/render_command.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCards = 9;
constexpr int kThumbW = 640, kThumbH = 360;
constexpr int kCostly = 20, kProblems = 10;
constexpr int kPictures = 300;  // pictures a batch, as OH_RENDER_BENCH=300
constexpr int kBatches = 5;
constexpr double kGoalMs = 4.0;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median time of one picture of `p` over batches.
double timed(Panel& p) {
    std::vector<double> ms;
    for (int b = 0; b < kBatches; ++b) {
        const auto t0 = Clock::now();
        for (int k = 0; k < kPictures; ++k) p.render();
        const auto t1 = Clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / kPictures);
    }
    return median(ms);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work =
        argc > 1 ? fs::path(argv[1])
                 : fs::temp_directory_path() / ("bench-tabs-" + std::to_string(getpid()));
    const fs::path root = makePanelLibrary(work, kCards, kThumbW, kThumbH);
    std::string stats =
        R"({"budgetMs":11.1,"gpuMs":9.4,"cpuMs":3.1,"fps":90,"draws":412,"triangles":1850000,)"
        R"("drawn":300,"meshes":520,"width":1832,"height":1920,"scale":1.1,"foveationLevel":2,)"
        R"("ramMB":812,"texturesLoading":0,"foveation":true,"eyeTracking":true,"costly":[)";
    ORVEL_STRING_COPY_BEGIN
    for (int i = 0; i < kCostly; ++i)
        stats += (i ? "," : "") + std::string(R"({"ms":)") + std::to_string(0.9 - i * 0.04) +
                 R"(,"name":"Mesh )" + std::to_string(i) + R"( of the great hall"})";
    ORVEL_STRING_COPY_END
    stats += "]}";
    std::string report =
        R"({"name":"Great Hall","format":"OBSB","meshes":520,"triangles":1850000,)"
        R"("seeThrough":12,"textureMB":210,"decodedMB":96,"loadSec":3.4,"problems":[)";
    ORVEL_STRING_COPY_BEGIN
    for (int i = 0; i < kProblems; ++i)
        report += (i ? "," : "") + std::string(R"({"level":)") + std::to_string(i % 3) +
                  R"(,"what":"Texture )" + std::to_string(i) +
                  R"( is larger than the headset can hold at full quality"})";
    ORVEL_STRING_COPY_END
    report += "]}";
    std::ofstream(root / "stats.json") << stats;
    std::ofstream(root / "report.json") << report;
    std::ofstream(root / "debug.json") << R"({"view":3})";
    setenv("OH_RENDER_BENCH", std::to_string(kPictures).c_str(), 1);

    // The command's own figure for each tab (printed on standard error), then ours.
    Panel cards, settings, debug;
    renderOffline(cards, {"-1", "0"}, 0);
    renderOffline(settings, {"-1", "1"}, 0);
    renderOffline(debug, {"-1", "2"}, 0);
    const double c = timed(cards), s = timed(settings), d = timed(debug);
    std::printf("Environments tab (%zu cards):              %.3f ms\n", cards.envs.size(), c);
    std::printf("Settings tab (17 rows in groups):          %.3f ms  (%.2fx the cards)\n", s,
                s / c);
    std::printf("Debug tab (GPU cost, %zu costly, %zu problems): %.3f ms  (%.2fx the cards)\n",
                debug.debugInfo.costlyLines.size(), debug.debugInfo.problems.size(), d, d / c);
    std::printf("goal: each tab under %.1f ms a picture: %s\n", kGoalMs,
                s < kGoalMs && d < kGoalMs ? "met" : "missed");
    std::error_code ec;
    if (argc <= 1) fs::remove_all(work, ec);
    return 0;
}
