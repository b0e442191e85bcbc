// The renderer's dynamic-mesh update per frame: 200 meshes of 2,025 vertices whose positions
// change every frame (collect and apply passes) and 20 rig groups of 256 joints sampled into
// skinning blocks (updateAnimations), with heap allocations per frame after the first; beside
// it, in the same run, a plain copy of the same vertex bytes into the mapped buffers. No
// frames are drawn: only the CPU work of the update is measured.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "render/renderer.h"
#include "shadertex/builtin_programs.h"

namespace {

// Builds a scene of moving grids and jointed rigs, loads it into the renderer and times three
// renderer calls in each frame of a loop. The replaced operator new below adds to g_news, and the
// loop takes the difference of two readings around the renderer calls as a frame's allocations.
// Times are gathered per phase and reduced to medians, whose sum is held against kGoalMs. The copy
// reference runs last because it takes its bytes from the vertex buffers the loop has filled.
std::atomic<uint64_t> g_news{0};

}  // namespace

// Replaces the global operator new, so allocations made inside the renderer count as well as those
// made here. malloc(0) may return null, which would look like a failure, so a request for zero
// bytes asks for one. Relaxed order is enough because the counter guards no other data.
void* operator new(size_t n) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both forms must stay paired with the malloc above; the size passed to the second is not needed
// by free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMeshes = 200;
constexpr int kGridSide = 45;  // 2,025 vertices a mesh
constexpr int kRigs = 20;
constexpr int kJoints = 256;
constexpr int kClipFrames = 30;
constexpr int kFrames = 200;  // the first argument may ask for fewer
constexpr uint32_t kEye = 64;
constexpr double kGoalMs = 3;

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

MeshData grid(const std::string& name, const std::string& program, float x) {
    MeshData m;
    m.name = name;
    m.program = program;
    const int n = kGridSide;
    for (int v = 0; v < n; ++v)
        for (int u = 0; u < n; ++u) {
            const float fu = float(u) / (n - 1), fv = float(v) / (n - 1);
            // Height cycles through 0, 0.1 and 0.2 along rows and columns, so the surface is not
            // flat; rows advance towards negative z.
            m.positions.insert(m.positions.end(), {x + fu, 0.1f * float((u + v) % 3), -fv});
            m.uv0.insert(m.uv0.end(), {fu, fv});
        }
    for (int v = 0; v + 1 < n; ++v)
        for (int u = 0; u + 1 < n; ++u) {
            // Vertices are stored row by row, so c is one row past a. For u = v = 0 the corners
            // are 0, 1, 45 and 46, giving triangles 0,45,1 and 1,45,46; a mesh has 44 x 44 x 6 =
            // 11,616 indices.
            const uint32_t a = uint32_t(v * n + u), b = a + 1, c = a + uint32_t(n), d = c + 1;
            m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
        }
    m.vertexCount = uint32_t(n * n);
    m.indexCount = uint32_t(m.indices.size());
    return m;
}

// Makes one group that drives a single mesh, given by its index in the scene. The joints form one
// unbranched chain, so a parent always comes before its child.
HslAnimGroup rig(int32_t mesh) {
    HslAnimGroup g;
    g.skeleton.joints.resize(kJoints);
    g.skeleton.bind.assign(size_t(kJoints) * 16, 0);
    g.skeleton.inverseBind.assign(size_t(kJoints) * 16, 0);
    for (int j = 0; j < kJoints; ++j) {
        g.skeleton.joints[size_t(j)].parent = j == 0 ? -1 : j - 1;
        g.skeleton.joints[size_t(j)].translation[1] = 0.05f;
        // The matrices were filled with zeros, so setting the four diagonal elements makes each an
        // identity.
        for (float* m : {&g.skeleton.bind[size_t(j) * 16], &g.skeleton.inverseBind[size_t(j) * 16]})
            m[0] = m[5] = m[10] = m[15] = 1;
    }
    g.clip.joints = kJoints;
    g.clip.frames = kClipFrames;
    g.clip.rate = 30;
    for (int f = 0; f < kClipFrames; ++f)
        for (int j = 0; j < kJoints; ++j) {
            const float a = 0.01f * float(f + j);
            // Four values per joint, all joints of a frame together. The squares of cosine and
            // sine sum to 1, so each set has unit length.
            g.clip.tracks.insert(g.clip.tracks.end(), {std::cos(a), 0, std::sin(a), 0});
        }
    g.meshes = {mesh};
    return g;
}

// Takes the vector by value, so sorting leaves the caller's samples in order. An even count yields
// the upper of the two middle values: index 100 of 200.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // At least two frames are needed: the first is not counted and the average divides by frames -
    // 1. Text that is not a number becomes 0 and so 2.
    const int frames = argc > 1 ? std::clamp(std::atoi(argv[1]), 2, kFrames) : kFrames;
    HslScene scene;
    addClayPrograms(scene);
    std::string plain, skinned;
    for (const auto& [name, p] : scene.programs)
        (name.find("skinned") == std::string::npos ? plain : skinned) = name;
    if (plain.empty() || skinned.empty()) {
        std::fprintf(stderr, "dynamic bench: no plain and skinned built-in programs\n");
        return 1;
    }
    std::vector<int32_t> dynamic;
    for (int i = 0; i < kMeshes; ++i) {
        scene.meshes.push_back(grid("dyn" + std::to_string(i), plain, float(i % 20)));
        dynamic.push_back(i);
    }
    for (int i = 0; i < kRigs; ++i) {
        MeshData m = grid("rigged" + std::to_string(i), skinned, float(i));
        m.hasSkinData = 1;
        m.skinned = 1;
        scene.meshes.push_back(m);
        // The rigged meshes follow the dynamic ones, so rig 0 drives mesh 200, the one just
        // pushed.
        scene.animGroups.push_back(rig(kMeshes + i));
    }

    HslRenderer r;
    r.msaa = 1;
    if (!r.init(kEye, kEye)) {
        std::fprintf(stderr, "dynamic bench: no Vulkan device\n");
        return 1;
    }
    r.setDynamicMeshes(dynamic);
    if (!r.load(scene)) {
        std::fprintf(stderr, "dynamic bench: the scene did not upload\n");
        r.shutdown();
        return 1;
    }
    r.waitFrame();

    std::vector<double> collect, apply, anim, copy;
    uint64_t allocations = 0;
    for (int f = 0; f < frames; ++f) {
        // The player moves every dynamic mesh: positions in place and a new revision.
        const float lift = 0.001f * float(f % 7);
        for (int i = 0; i < kMeshes; ++i) {
            MeshData& m = scene.meshes[size_t(i)];
            // Only y changes, and lift is 0 whenever f is a multiple of 7, so the revision rises
            // even in frames where the values stay the same.
            for (size_t k = 1; k < m.positions.size(); k += 3) m.positions[k] += lift;
            ++m.positionsRevision;
        }
        // Read after the positions are moved, so the difference covers the renderer calls alone.
        const uint64_t before = g_news.load();
        const auto t0 = Clock::now();
        r.refreshDynamicMeshes(true, false);
        const auto t1 = Clock::now();
        r.refreshDynamicMeshes(false, true);
        const auto t2 = Clock::now();
        r.updateAnimations(float(f) / 72.0f);
        const auto t3 = Clock::now();
        if (f > 0) {
            // The counter is read before the push_backs, so growth of the sample vectors never
            // enters the total.
            allocations += g_news.load() - before;
            collect.push_back(ms(t0, t1));
            apply.push_back(ms(t1, t2));
            anim.push_back(ms(t2, t3));
        }
    }
    // The reference: the same bytes copied as they are into every mapped vertex buffer.
    std::vector<std::vector<uint8_t>> bytes;
    // The filter must match the one in the copy loop, since bytes[k] is paired with its buffer by
    // order alone.
    for (const HslRenderer::GpuMesh& g : r.gpuMeshes)
        if (g.dynamic && g.vertexBuffer.mapped)
            bytes.emplace_back(
                static_cast<const uint8_t*>(g.vertexBuffer.mapped),
                static_cast<const uint8_t*>(g.vertexBuffer.mapped) + g.vertexBuffer.size);
    for (int f = 0; f < frames; ++f) {
        const auto t0 = Clock::now();
        size_t k = 0;
        for (HslRenderer::GpuMesh& g : r.gpuMeshes)
            if (g.dynamic && g.vertexBuffer.mapped) {
                std::memcpy(g.vertexBuffer.mapped, bytes[k].data(), bytes[k].size());
                ++k;
            }
        copy.push_back(ms(t0, Clock::now()));
    }
    size_t vertexBytes = 0;
    for (const auto& b : bytes) vertexBytes += b.size();
    // A sum of three medians, which may differ from the median of whole frames.
    const double ours = median(collect) + median(apply) + median(anim);
    std::printf(
        "dynamic meshes: %d x %d vertices moving (%.1f MB of vertices), %d rigs of %d "
        "joints, %d frames\n",
        kMeshes, kGridSide * kGridSide, double(vertexBytes) / (1024.0 * 1024.0), kRigs, kJoints,
        frames);
    std::printf(
        "  ours:      collect %.3f ms + apply %.3f ms + updateAnimations %.3f ms = "
        "%.3f ms a frame (median); %.2f allocations a frame after the first\n",
        median(collect), median(apply), median(anim), ours,
        double(allocations) / double(frames - 1));
    std::printf("  reference: plain copy of the same vertex bytes %.3f ms a frame (median)\n",
                median(copy));
    // A single allocation in any counted frame misses the goal, however fast the update was.
    const bool met = ours < kGoalMs && allocations == 0;
    std::printf("  goal under %.0f ms a frame with no allocation (%u hardware threads): %s\n",
                kGoalMs, std::thread::hardware_concurrency(), met ? "met" : "missed");
    std::printf("  examined %u, rebuilt %u in the last frame\n", r.dynExamined, r.dynRebuilt);
    r.shutdown();
    return 0;
}
