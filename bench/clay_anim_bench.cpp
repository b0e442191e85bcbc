// Clay animation playback: a loader with 500 node-animated meshes of 2,000 vertices, 200
// UV-animated meshes of 500 vertices (scrolls and atlases), 50 tinted meshes and 20
// vertex-animated meshes of 1,000 vertices over 300 frames, posed at a moving time:
//   - ms per animate without `playing` (every pose written into the vertices) and with it
//     (rigid and UV motion as one matrix a mesh);
//   - the node-animated meshes alone in the CPU form (1 M vertices);
//   - allocations per call after the first (operator new counted);
// beside, in the same run, a memcpy of the bytes the CPU form writes.
//
//   bench_clay_anim [CALLS]   (calls per figure, default 200)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "clay/loader_record.h"

namespace {

// Times OpaLoader::animate on synthetic data and counts the heap allocations it makes. build fills
// a loader's meshes, tracks and records directly, with no model file read. run then poses that
// loader at changing times, with or without `playing`, and memcpyMs gives the reference figure.
// The replaced operator new adds to this counter from every thread, so run takes the difference of
// two reads around its timed calls, and other work placed between those reads would be counted
// too.
std::atomic<uint64_t> g_news{0};

}  // namespace

// The default operator new[] forwards here, so array allocations are counted as well. Relaxed
// order is enough because only the total matters and no other data is published through the
// counter.
void* operator new(size_t n) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    // A request for zero bytes must still give a non-null pointer, while malloc(0) may return
    // null, so it asks for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory comes from malloc above, so both delete forms have to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNodeMeshes = 500, kNodeVerts = 2000;
constexpr int kUvMeshes = 200, kUvVerts = 500;
constexpr int kTintMeshes = 50;
constexpr int kVatMeshes = 20, kVatVerts = 1000, kVatFrames = 300;
constexpr int kTrackFrames = 120;

double ms(Clock::time_point a) {
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

// The moduli only spread the values: vertex 100 gets x = 3 * 0.01, y = 7 * 0.02 and z = 9 * 0.03.
// No indices are filled in, as this benchmark only poses vertices.
MeshData mesh(int verts) {
    MeshData m;
    m.vertexCount = uint32_t(verts);
    m.positions.resize(size_t(verts) * 3);
    m.uv0.resize(size_t(verts) * 2);
    for (int v = 0; v < verts; ++v) {
        m.positions[size_t(v) * 3] = float(v % 97) * 0.01f;
        m.positions[size_t(v) * 3 + 1] = float(v % 31) * 0.02f;
        m.positions[size_t(v) * 3 + 2] = float(v % 13) * 0.03f;
        m.uv0[size_t(v) * 2] = float(v % 17) / 17;
        m.uv0[size_t(v) * 2 + 1] = float(v % 19) / 19;
    }
    return m;
}

void build(OpaLoader& l, bool nodesOnly) {
    l.verbose = 0;
    l.animMaxFrames = kTrackFrames;
    for (int i = 0; i < kNodeMeshes; ++i) {
        OpaLoader::Node n;
        n.name = "node" + std::to_string(i);
        // A parent comes before its children in the list: node 10 is a root, and node 19 hangs
        // below nine ancestors, 18 down to 10.
        n.parent = i % 10 == 0 ? -1 : i - 1;  // chains of ten
        l.animNodes.push_back(n);
        // Tracks are found by node name, so the key has to equal the name just pushed.
        OpaLoader::NodeTracks& nt = l.nodeTracks[n.name];
        nt.translation.stride = 3;
        nt.rotation.stride = 4;
        nt.translation.frames = nt.rotation.frames = kTrackFrames;
        for (int f = 0; f < kTrackFrames; ++f) {
            const float a = float(f) * 0.05f + float(i);
            // Values lie frame after frame, three for the translation and four for the rotation,
            // matching the strides above. The rotation is a unit quaternion about y with w last,
            // since sin² + cos² of the half angle is 1.
            nt.translation.values.insert(nt.translation.values.end(),
                                         {std::sin(a), 0.1f * float(f), std::cos(a)});
            nt.rotation.values.insert(nt.rotation.values.end(),
                                      {0, std::sin(a / 2), 0, std::cos(a / 2)});
        }
        l.meshes.push_back(mesh(kNodeVerts));
        OpaLoader::AnimRec r;
        r.mesh = l.meshes.size() - 1;
        r.node = i;
        // Keeps a copy of the rest positions, because the CPU form overwrites the mesh's own
        // vertices at each pose.
        r.basePositions = l.meshes.back().positions;
        l.animRecs.push_back(std::move(r));
    }
    if (nodesOnly) return;
    for (int i = 0; i < kUvMeshes; ++i) {
        const std::string name = "uv" + std::to_string(i);
        OpaLoader::UVTrack& t = l.uvTracks[name];
        t.frames = kTrackFrames;
        for (int f = 0; f < kTrackFrames; ++f) {
            // Six values a frame form a 2 x 3 matrix whose third and sixth entries are the
            // offsets. In the atlas, frame 6 has column 6 % 4 = 2 and row 6 / 4 = 1, so the
            // offsets are 0.5 and 0.25; the pattern repeats after 16 frames.
            if (i % 2)  // a scroll
                t.values.insert(t.values.end(), {1, 0, 0.004f * float(f), 0, 1, 0});
            else  // an atlas of 4 x 4 cells
                t.values.insert(t.values.end(), {0.25f, 0, 0.25f * float(f % 4), 0, 0.25f,
                                                 0.25f * float((f / 4) % 4)});
        }
        l.meshes.push_back(mesh(kUvVerts));
        OpaLoader::UVAnimRec r;
        r.mesh = l.meshes.size() - 1;
        r.node = name;
        r.baseUv = l.meshes.back().uv0;
        l.uvAnimRecs.push_back(std::move(r));
    }
    for (int i = 0; i < kTintMeshes; ++i) {
        const std::string name = "tint" + std::to_string(i);
        OpaLoader::TintTrack& t = l.tintTracks[name];
        t.frames = kTrackFrames;
        for (int f = 0; f < kTrackFrames; ++f)
            t.values.insert(t.values.end(), {1, float(f) / kTrackFrames, 0.5f, 1});
        l.meshes.push_back(mesh(4));
        l.tintRecs.push_back({l.meshes.size() - 1, name});
    }
    // One table of 1,000 x 300 positions serves all the vertex-animated meshes. Their records hold
    // its address, so the entry must stay in vatData as long as they are used.
    OpaLoader::VatData& d = l.vatData["flag"];
    d.width = kVatVerts;
    d.height = kVatFrames;
    d.positions.resize(size_t(kVatVerts) * kVatFrames * 3);
    for (size_t k = 0; k < d.positions.size(); ++k) d.positions[k] = std::sin(float(k) * 0.001f);
    for (int i = 0; i < kVatMeshes; ++i) {
        l.meshes.push_back(mesh(kVatVerts));
        OpaLoader::VatRec r;
        r.mesh = l.meshes.size() - 1;
        r.basePositions = l.meshes.back().positions;
        // Vertex v reads column v of the table, so a mesh must not have more vertices than the
        // table is wide.
        for (int v = 0; v < kVatVerts; ++v) r.columns.push_back(v);
        r.data = &d;
        l.vatRecs.push_back(std::move(r));
    }
}

struct Figure {
    double ms = 0;
    double newsPerCall = 0;
};

// Best per-call time over `calls` calls at moving times (after one warm-up call).
Figure run(OpaLoader& l, bool playing, int calls) {
    l.playing = playing;
    // The warm-up call lets buffers grow to their size before the counter is read, so the figure
    // shows the steady state.
    l.animate(0.01f);
    Figure f;
    f.ms = 1e30;
    const uint64_t before = g_news.load();
    for (int c = 0; c < calls; ++c) {
        const auto t0 = Clock::now();
        // The time moves with each call, so a pose is not simply asked for twice.
        l.animate(0.37f + 0.0111f * float(c));
        f.ms = std::min(f.ms, ms(t0));
    }
    // The time is the best call, but allocations are averaged over all of them: 50 allocations in
    // 200 calls print as 0.25. `calls` must be at least 1, which main ensures.
    f.newsPerCall = double(g_news.load() - before) / calls;
    l.playing = 0;
    return f;
}

double memcpyMs(size_t bytes, int calls) {
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    double best = 1e30;
    for (int c = 0; c < calls; ++c) {
        // Changing one source byte for each copy and checking it afterwards, outside the timed
        // span, keeps the compiler from dropping the memcpy. `bytes` must not be zero, because it
        // is the divisor here.
        a[size_t(c) % bytes] = uint8_t(c);
        const auto t0 = Clock::now();
        std::memcpy(b.data(), a.data(), bytes);
        best = std::min(best, ms(t0));
        if (b[size_t(c) % bytes] != uint8_t(c)) std::abort();
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0 from atoi and is raised to one call.
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    OpaLoader all;
    build(all, false);
    OpaLoader nodes;
    build(nodes, true);

    const Figure nodeCpu = run(nodes, false, calls);
    const Figure cpu = run(all, false, calls);
    const Figure gpu = run(all, true, calls);

    // Three floats are 12 bytes a position, so this is 500 * 2,000 * 12 = 12.0 MB. The sum below
    // adds 0.8 MB of UVs at 8 bytes each and 0.24 MB of vertex-animated positions, 13.04 MB in
    // all; tints add nothing.
    const size_t nodeBytes = size_t(kNodeMeshes) * kNodeVerts * 12;
    const size_t allBytes =
        nodeBytes + size_t(kUvMeshes) * kUvVerts * 8 + size_t(kVatMeshes) * kVatVerts * 12;
    const double copyAll = memcpyMs(allBytes, calls);
    const double copyNodes = memcpyMs(nodeBytes, calls);

    std::printf("clay_anim: %d node meshes x %d vertices, %d UV x %d, %d tinted, %d VAT x %d "
                "vertices x %d frames; best of %d calls\n",
                kNodeMeshes, kNodeVerts, kUvMeshes, kUvVerts, kTintMeshes, kVatMeshes, kVatVerts,
                kVatFrames, calls);
    std::printf("  animate, CPU form (not playing):   %8.3f ms   allocations/call %.2f\n", cpu.ms,
                cpu.newsPerCall);
    std::printf("  animate, playing (GPU forms):      %8.3f ms   allocations/call %.2f\n", gpu.ms,
                gpu.newsPerCall);
    std::printf("  node meshes alone, CPU form (1 M): %8.3f ms   allocations/call %.2f\n",
                nodeCpu.ms, nodeCpu.newsPerCall);
    std::printf("  reference memcpy of %.1f MB (all CPU-form bytes):   %8.3f ms  (ratio %.2f)\n",
                double(allBytes) / 1e6, copyAll, cpu.ms / copyAll);
    std::printf("  reference memcpy of %.1f MB (node positions):       %8.3f ms  (ratio %.2f)\n",
                double(nodeBytes) / 1e6, copyNodes, nodeCpu.ms / copyNodes);
    return 0;
}
