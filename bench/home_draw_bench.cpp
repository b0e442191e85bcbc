// The home of bench_home_switch (206 grid objects, 199,408 triangles) drawn alone by the
// renderer at 256 x 256 per eye from the default viewpoint, outside the runtime: the first
// frame (the driver's first draw with each pipeline, where a software driver compiles its
// shaders), then the GPU time a frame; beside them, in the same run, a bare loop submitting
// the same visible draws with one pipeline and waiting for each. What the home's frames cost
// the driver, against the figures the switch prints after its load.
//
//   bench_home_draw [OBJECTS]   (default 206)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bare_draws.h"
#include "gltf/model_reader.h"
#include "import/hsl_scene.h"
#include "runtime/tests/grid_home.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kObjects = 206;
constexpr uint32_t kEye = 256;
constexpr int kFrames = 40;
constexpr float kEyeHeight = 1.6f;  // the simulated headset's standing height
constexpr float kHalfIpd = 0.032f;
constexpr float kHz = 60;

}  // namespace

int main(int argc, char** argv) {
    // The bench is not beside the other programs: the load finds the model reader by name.
    setenv(modelreader::kProgramVariable, ORVEL_MODEL_READER_PROGRAM, 0);
    const int objects = argc > 1 ? std::max(1, std::atoi(argv[1])) : kObjects;
    const fs::path dir =
        fs::temp_directory_path() / ("orvel-bench-home-draw-" + std::to_string(getpid()));
    std::error_code ec;
    fs::create_directories(dir);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    std::string error;
    HslScene scene;
    if (!gridhome::writeGridPackage(dir / "home.oenv", objects, error) ||
        !loadHslScene({(dir / "home.oenv").string()}, scene, error)) {
        std::fprintf(stderr, "bench_home_draw: %s\n", error.c_str());
        fs::remove_all(dir, ec);
        return 1;
    }
    HslRenderer r;
    r.msaa = 1;
    if (!r.init(kEye, kEye) || !r.load(scene)) {
        std::fprintf(stderr, "bench_home_draw: no Vulkan device, or the home did not upload\n");
        fs::remove_all(dir, ec);
        return 1;
    }
    r.finishStreaming();
    const EyeView eyes[2] = {benchdraw::eyeAt(-kHalfIpd, kEyeHeight, 0),
                             benchdraw::eyeAt(kHalfIpd, kEyeHeight, 0)};
    auto t0 = Clock::now();
    r.render(eyes, 0);
    r.waitFrame();
    const double first = benchdraw::msSince(t0);
    // The renderer's frames and the bare ones alternate, so both see the same machine load.
    std::vector<double> wall, gpu, cpu, bare;
    benchdraw::BareFrame b{r, kEye, kEye};
    const bool bareOk = benchdraw::start(b);
    for (int f = 0; f < kFrames; ++f) {
        t0 = Clock::now();
        r.render(eyes, float(f) / kHz);
        r.waitFrame();
        wall.push_back(benchdraw::msSince(t0));
        cpu.push_back(r.recordMs + r.submitMs);
        if (f > 0) gpu.push_back(r.gpuFrameMs);  // read one frame late
        if (!bareOk) continue;
        benchdraw::submit(b, true);
        bare.push_back(benchdraw::wait(b));
    }
    const uint32_t draws = r.draws;
    const uint64_t drawn = r.triangles;
    benchdraw::finish(b);
    size_t visible = 0;
    for (const HslRenderer::GpuMesh& g : r.gpuMeshes) visible += g.visible;
    r.unload();
    r.shutdown();
    fs::remove_all(dir, ec);

    const double period = 1000.0 / kHz;
    std::printf("home of %d grid objects, %u x %u per eye, x1 MSAA, drawn alone, %d frames\n",
                objects, kEye, kEye, kFrames);
    std::printf("  %u draws, %llu triangles drawn a frame\n", draws, (unsigned long long)drawn);
    std::printf("  first frame            %7.1f ms (%.1f periods at %.0f Hz)\n", first,
                first / period, kHz);
    std::printf(
        "  a frame, median        %7.1f ms (%.1f periods); GPU %.1f ms, CPU record + "
        "submit %.2f ms\n",
        benchdraw::median(wall), benchdraw::median(wall) / period, benchdraw::median(gpu),
        benchdraw::median(cpu));
    std::printf("  bare loop, the same %zu visible draws, submit to fence: median %.1f ms\n",
                visible, benchdraw::median(bare));
    return 0;
}
