// Uploads a synthetic scene of 500 meshes and about 2 M triangles (four built-in programs)
// with loadStep(6) and no frames in between, and prints the overrun of the 6 ms budget over
// the steps that make no program (worst and 95th percentile), the program-making steps on
// their own and the total time; beside them, the time of one plain buffer copy upload of the
// same vertex and index bytes in the same run. Runs without the validation layer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "render/renderer.h"
#include "shadertex/builtin_programs.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMeshes = 500;
constexpr int kGridSide = 46;  // vertices a side: 45 x 45 x 2 = 4050 triangles a mesh
constexpr double kBudgetMs = 6.0;

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

MeshData gridMesh(int index, const std::string& program) {
    MeshData m;
    m.name = "grid" + std::to_string(index);
    m.program = program;
    const int n = kGridSide;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const float fx = float(x) / (n - 1), fy = float(y) / (n - 1);
            m.positions.insert(m.positions.end(), {fx, 0.1f * float((x * 7 + y * 3) % 5), fy});
            m.uv0.insert(m.uv0.end(), {fx, fy});
            m.colors.insert(m.colors.end(), {200, 180, 160, 255});
        }
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            const uint32_t a = uint32_t(y * n + x), b = a + 1, c = a + uint32_t(n), d = c + 1;
            m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
        }
    m.vertexCount = uint32_t(n * n);
    m.indexCount = uint32_t(m.indices.size());
    m.translation[0] = float(index % 25) * 1.1f;
    m.translation[2] = float(index / 25) * 1.1f;
    return m;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
    HslScene scene;
    addClayPrograms(scene);
    std::vector<std::string> names;
    for (const auto& [name, p] : scene.programs) names.push_back(name);
    uint64_t triangles = 0;
    for (int i = 0; i < kMeshes; ++i) {
        const std::string& program = names[size_t(i) % names.size()];
        scene.meshes.push_back(gridMesh(i, program));
        if (program.find("skinned") != std::string::npos) {
            scene.meshes.back().jointIndices.assign(size_t(kGridSide) * kGridSide * 4, 0);
            scene.meshes.back().jointWeights.assign(size_t(kGridSide) * kGridSide * 4, 255);
        }
        triangles += scene.meshes.back().indices.size() / 3;
    }

    HslRenderer r;
    r.msaa = 4;
    if (!r.init(64, 64)) {
        std::fprintf(stderr, "upload bench: no Vulkan device\n");
        return 1;
    }
    std::vector<double> plainSteps, programSteps;
    const auto start = Clock::now();
    r.beginLoad(scene);
    for (bool done = false; !done;) {
        const size_t programsBefore = r.programs.size();
        const auto t0 = Clock::now();
        done = r.loadStep(kBudgetMs);
        const double took = ms(t0, Clock::now());
        (r.programs.size() > programsBefore ? programSteps : plainSteps).push_back(took);
    }
    const double totalMs = ms(start, Clock::now());

    uint64_t bytes = 0;
    for (const HslRenderer::GpuMesh& g : r.gpuMeshes)
        bytes += g.vertexBuffer.size + g.indexBuffer.size;
    const size_t uploaded = r.gpuMeshes.size();
    r.unload();

    // The reference: the same bytes in one staging copy and one vkCmdCopyBuffer.
    std::vector<uint8_t> blob(bytes, 0x5a);
    const auto c0 = Clock::now();
    HslRenderer::Buffer plain =
        r.createDeviceBuffer(blob.data(), bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    const double copyMs = ms(c0, Clock::now());
    const bool copied = plain.buffer != VK_NULL_HANDLE;
    r.destroy(plain);
    r.shutdown();

    auto overrun = [](std::vector<double> v) {
        for (double& t : v) t = std::max(0.0, t - kBudgetMs);
        return v;
    };
    const std::vector<double> over = overrun(plainSteps), overProgram = overrun(programSteps);
    std::printf("scene: %zu meshes uploaded, %llu triangles, %.1f MB of vertices and indices\n",
                uploaded, (unsigned long long)triangles, double(bytes) / 1e6);
    std::printf("steps without a new program: %zu, overrun of %.0f ms worst %.2f ms, p95 %.2f ms\n",
                plainSteps.size(), kBudgetMs, percentile(over, 1.0), percentile(over, 0.95));
    std::printf("steps making a program: %zu, overrun worst %.2f ms, step times",
                programSteps.size(), percentile(overProgram, 1.0));
    for (double t : programSteps) std::printf(" %.1f", t);
    std::printf(" ms\n");
    std::printf("total upload %.0f ms; plain copy of the same bytes %.0f ms%s; ratio %.2fx\n",
                totalMs, copyMs, copied ? "" : " (failed)", copyMs > 0 ? totalMs / copyMs : 0.0);
    return 0;
}
