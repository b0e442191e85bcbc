// Draws 100 frames of a synthetic scene of 500 meshes and about 2 M triangles at 1024 x 1024
// per eye, its base colour textures streamed in first, and prints the CPU time a frame
// (recording and submit, texture uploads excluded) and the GPU time from timestamps; beside
// them, in the same run, the CPU time of a bare loop recording and submitting the same 500
// draws with one pipeline. Runs without the validation layer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bare_draws.h"
#include "render/renderer.h"
#include "shadertex/builtin_programs.h"

namespace {

constexpr int kMeshes = 500;
constexpr int kGridSide = 46;  // 45 x 45 x 2 = 4050 triangles a mesh
constexpr uint32_t kEye = 1024;
constexpr int kFrames = 100;  // the first argument may ask for fewer
constexpr int kTextures = 20;
constexpr uint32_t kTextureSide = 64;

std::shared_ptr<const TexSource> solidTexture(int index) {
    auto t = std::make_shared<TexSource>();
    t->width = t->height = kTextureSide;
    t->blockWidth = t->blockHeight = 4;
    t->levels = 1;
    const uint8_t head[8] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint16_t rgba[4] = {uint16_t(index * 3000), 40000, 20000, 0xFFFF};
    for (uint32_t i = 0; i < (kTextureSide / 4) * (kTextureSide / 4); ++i) {
        t->data.insert(t->data.end(), head, head + 8);
        const auto* c = reinterpret_cast<const uint8_t*>(rgba);
        t->data.insert(t->data.end(), c, c + 8);
    }
    return t;
}

MeshData gridMesh(int index, const std::string& program,
                  const std::shared_ptr<const TexSource>& tex) {
    MeshData m;
    m.name = "grid" + std::to_string(index);
    m.program = program;
    const int n = kGridSide;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const float fx = float(x) / (n - 1), fy = float(y) / (n - 1);
            m.positions.insert(m.positions.end(), {fx, 0.1f * float((x * 7 + y * 3) % 5), fy});
            m.uv0.insert(m.uv0.end(), {fx, fy});
        }
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            const uint32_t a = uint32_t(y * n + x), b = a + 1, c = a + uint32_t(n), d = c + 1;
            m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
        }
    m.vertexCount = uint32_t(n * n);
    m.indexCount = uint32_t(m.indices.size());
    m.translation[0] = float(index % 25) * 1.1f - 13.0f;
    m.translation[2] = -float(index / 25) * 1.1f - 2.0f;
    m.hasBaseColor = 1;
    m.baseColorSource = tex;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, kFrames) : kFrames;
    HslScene scene;
    addClayPrograms(scene);
    std::string program;
    for (const auto& [name, p] : scene.programs)
        if (name.find("skinned") == std::string::npos) {
            program = name;
            break;
        }
    std::vector<std::shared_ptr<const TexSource>> textures;
    for (int i = 0; i < kTextures; ++i) textures.push_back(solidTexture(i));
    uint64_t triangles = 0;
    for (int i = 0; i < kMeshes; ++i) {
        scene.meshes.push_back(gridMesh(i, program, textures[size_t(i % kTextures)]));
        triangles += scene.meshes.back().indices.size() / 3;
    }

    HslRenderer r;
    r.msaa = 1;
    if (!r.init(kEye, kEye)) {
        std::fprintf(stderr, "frame bench: no Vulkan device\n");
        return 1;
    }
    if (!r.load(scene)) {
        std::fprintf(stderr, "frame bench: the scene did not upload\n");
        return 1;
    }
    r.finishStreaming();
    // Eyes at (+-0.032, 6, 12) looking down -Z.
    const EyeView eyes[2] = {benchdraw::eyeAt(-0.032f, 6.0f, 12.0f),
                             benchdraw::eyeAt(0.032f, 6.0f, 12.0f)};
    // One frame to settle pipelines and the preload.
    r.render(eyes, 0);
    std::vector<double> cpu, gpu;
    uint64_t drawnTriangles = 0;
    uint32_t draws = 0;
    for (int f = 0; f < frames; ++f) {
        r.render(eyes, float(f) / 90.0f);
        cpu.push_back(r.recordMs + r.submitMs);
        if (f > 0) gpu.push_back(r.gpuFrameMs);  // read one frame late
        drawnTriangles = r.triangles;
        draws = r.draws;
    }
    r.waitFrame();

    // The bare loop: the same draws, one pipeline, no culling, sorting or statistics.
    std::vector<double> bare;
    benchdraw::BareFrame b{r, kEye, kEye};
    if (benchdraw::start(b))
        for (int f = 0; f < frames; ++f) bare.push_back(benchdraw::submit(b, false));
    benchdraw::finish(b);
    r.unload();
    r.shutdown();

    const double ours = benchdraw::median(cpu), loop = benchdraw::median(bare);
    std::printf("scene: %d meshes, %llu triangles, %u x %u per eye, %d textures streamed first\n",
                kMeshes, (unsigned long long)triangles, kEye, kEye, kTextures);
    std::printf("last frame: %u draws, %llu triangles drawn\n", draws,
                (unsigned long long)drawnTriangles);
    std::printf("frame CPU (record + submit) median %.3f ms, worst %.3f ms over %d frames\n", ours,
                cpu.empty() ? 0.0 : *std::max_element(cpu.begin(), cpu.end()), frames);
    std::printf("frame GPU from timestamps median %.2f ms (the driver's CPU time here)\n",
                benchdraw::median(gpu));
    std::printf("bare loop of the same %d draws, one pipeline: median %.3f ms; ratio %.2fx\n",
                kMeshes, loop, loop > 0 ? ours / loop : 0.0);
    return 0;
}
