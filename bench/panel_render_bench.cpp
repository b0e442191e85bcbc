// One panel picture drawn on the CPU, as `orvel-switcher --render out.ppm -1 0 150` draws it
// with OH_RENDER_BENCH=300: nine cards with 640 x 360 thumbnails, a toast and the tab
// scrolled by 150 pixels (scroll bar, fades, header line). Beside it in the same run: a
// plain fill of the 4 MB canvas and a memcpy of it, the floor of any full redraw. Prints the
// median of each over batches and the goal: under 3 ms a picture on one core.
// Usage: bench_panel_render [WORK_FOLDER] (default: a fresh folder under the temp folder).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/panel_library.h"
#include "switcher/render_command.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCards = 9;
constexpr int kThumbW = 640, kThumbH = 360;
constexpr int kPictures = 300;  // pictures a batch, as OH_RENDER_BENCH=300
constexpr int kBatches = 5;
constexpr double kGoalMs = 3.0;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double msPer(Clock::time_point a, Clock::time_point b, int n) {
    return std::chrono::duration<double, std::milli>(b - a).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work =
        argc > 1 ? fs::path(argv[1])
                 : fs::temp_directory_path() / ("bench-panel-" + std::to_string(getpid()));
    makePanelLibrary(work, kCards, kThumbW, kThumbH);
    setenv("OH_RENDER_TOAST", "Switched to Home 3", 1);
    setenv("OH_RENDER_BENCH", std::to_string(kPictures).c_str(), 1);

    // The command's own figure (printed on standard error), then ours over batches.
    Panel p;
    renderOffline(p, {"-1", "0", "150"}, 0);
    size_t withPictures = 0;
    for (const Env& e : p.envs) withPictures += e.cardWidth == 384;

    std::vector<double> render, fill, copy;
    std::vector<uint8_t> other(p.canvas.pixels.size());
    for (int b = 0; b < kBatches; ++b) {
        auto t0 = Clock::now();
        for (int k = 0; k < kPictures; ++k) p.render();
        auto t1 = Clock::now();
        render.push_back(msPer(t0, t1, kPictures));

        t0 = Clock::now();
        for (int k = 0; k < kPictures; ++k) {
            p.canvas.setClip(0, 0, Canvas::kWidth, Canvas::kHeight);
            for (int32_t y = 0; y < Canvas::kHeight; ++y)
                p.canvas.fadeRow(y, 0, Canvas::kWidth, 0x111214, 1.0f);
        }
        t1 = Clock::now();
        fill.push_back(msPer(t0, t1, kPictures));

        t0 = Clock::now();
        for (int k = 0; k < kPictures; ++k) {
            std::memcpy(other.data(), p.canvas.pixels.data(), other.size());
            asm volatile("" : : "r"(other.data()) : "memory");
        }
        t1 = Clock::now();
        copy.push_back(msPer(t0, t1, kPictures));
    }
    const double r = median(render), f = median(fill), c = median(copy);
    std::printf("panel picture (%zu cards, %zu with pictures, toast, scrolled): %.3f ms\n",
                p.envs.size(), withPictures, r);
    std::printf("plain fill of the canvas:  %.3f ms  (picture / fill %.1fx)\n", f, r / f);
    std::printf("memcpy of the canvas:      %.3f ms  (picture / memcpy %.1fx)\n", c, r / c);
    std::printf("goal: under %.1f ms a picture: %s\n", kGoalMs, r < kGoalMs ? "met" : "missed");
    std::error_code ec;
    if (argc <= 1) fs::remove_all(work, ec);
    return 0;
}
