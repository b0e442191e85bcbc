// The visibility bake on a 20 x 20 x 3 m room with 8,000 boxes (the room of bench_visdepth), its
// eye spots on the walk grid that walkWorld makes for it: spots, passes, seconds, triangle-spots
// a second on the pool and the share left out; beside it, in the same run, the depth tests alone
// over the same spots and the depth test on bench_visdepth's 224 spots at eye height, both on
// the same pool. Usage: bench_visbake [runs (default 1) [spot cap (default 9000) [reference
// (default 1; 0 skips the slow reference run, for profiling)]]]; with several runs each figure
// is the fastest run's.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bake/tests/visbake_reference.h"
#include "bake/visbake_depth.h"
#include "bake/visibility_bake.h"
#include "core/par_pool.h"
#include "walk/walk_world.h"

namespace {

using Clock = std::chrono::steady_clock;
using Spot = std::array<float, 3>;

constexpr float kRoomX = 20, kRoomY = 3, kRoomZ = 20;  // y is up
constexpr int kBoxes = 8000;
constexpr int kBoxesPerMesh = 100;
constexpr int kSpotsX = 14, kSpotsZ = 16;  // bench_visdepth's 224 spots
constexpr float kEye = 1.6f;

struct Rng {
    uint64_t state;
    float uniform(float lo, float hi) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return lo + (hi - lo) * static_cast<float>(state >> 40) / 16777216.0f;
    }
};

void addBox(MeshData& m, const float lo[3], const float hi[3]) {
    const uint32_t base = static_cast<uint32_t>(m.positions.size() / 3);
    for (int k = 0; k < 8; ++k) {
        m.positions.push_back((k & 1) ? hi[0] : lo[0]);
        m.positions.push_back((k & 2) ? hi[1] : lo[1]);
        m.positions.push_back((k & 4) ? hi[2] : lo[2]);
    }
    static const int quads[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1},
                                    {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
    for (const auto& q : quads)
        for (const int v : {q[0], q[1], q[2], q[0], q[2], q[3]})
            m.indices.push_back(base + static_cast<uint32_t>(v));
    m.indexCount = static_cast<uint32_t>(m.indices.size());
}

// The same room and boxes as bench_visdepth (same generator and seed), as meshes of 100 boxes.
HslScene makeRoom() {
    HslScene s;
    ShaderProgramSrc p;
    p.vertex = {0x07230203u, 0x00010000u, 0, 1, 0};
    p.fragment = p.vertex;
    s.programs["opaque"] = p;
    MeshData room;
    room.name = "room";
    room.program = "opaque";
    const float t = 0.1f;
    const float slabs[6][6] = {
        {-t, -t, -t, kRoomX + t, 0, kRoomZ + t},
        {-t, kRoomY, -t, kRoomX + t, kRoomY + t, kRoomZ + t},
        {-t, 0, -t, 0, kRoomY, kRoomZ + t},
        {kRoomX, 0, -t, kRoomX + t, kRoomY, kRoomZ + t},
        {0, 0, -t, kRoomX, kRoomY, 0},
        {0, 0, kRoomZ, kRoomX, kRoomY, kRoomZ + t},
    };
    for (const auto& b : slabs) addBox(room, b, b + 3);
    s.meshes.push_back(room);
    Rng rng{2024};
    for (int i = 0; i < kBoxes; ++i) {
        if (i % kBoxesPerMesh == 0) {
            MeshData m;
            m.name = "boxes " + std::to_string(i / kBoxesPerMesh);
            m.program = "opaque";
            s.meshes.push_back(m);
        }
        const float size[3] = {rng.uniform(0.05f, 0.6f), rng.uniform(0.05f, 0.6f),
                               rng.uniform(0.05f, 0.6f)};
        const float lo[3] = {rng.uniform(0, kRoomX - size[0]), rng.uniform(0, kRoomY - size[1]),
                             rng.uniform(0, kRoomZ - size[2])};
        const float hi[3] = {lo[0] + size[0], lo[1] + size[1], lo[2] + size[2]};
        addBox(s.meshes.back(), lo, hi);
    }
    return s;
}

// The depth tests alone: every triangle solid, in world space as the meshes are placed.
visbake::EyeSpotScene depthScene(const HslScene& s, std::vector<Spot> spots) {
    visbake::EyeSpotScene e;
    e.faceSize = 256;
    for (size_t k = 0; k < s.meshes.size(); ++k) {
        const MeshData& m = s.meshes[k];
        for (size_t i = 0; i + 2 < m.indices.size(); i += 3) {
            visbake::Tri t{};
            for (int v = 0; v < 3; ++v)
                for (int a = 0; a < 3; ++a) t.v[3 * v + a] = m.positions[3 * m.indices[i + v] + a];
            t.mesh = static_cast<int32_t>(k);
            t.first = static_cast<int32_t>(i);
            e.tris.push_back(t);
        }
    }
    e.classes.assign(s.meshes.size(), visbake::kClassSolid);
    e.boxes.assign(s.meshes.size(), {});
    e.spots = std::move(spots);
    return e;
}

double runDepth(visbake::EyeSpotScene& e) {
    visbake::clearMarks(e);
    const auto t0 = Clock::now();
    par::Pool::get().forEach(e.spots.size(), [&e](uint64_t i) { visbake::testEyeSpot(e, i); });
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The depth tests of the reference (every triangle drawn and queried) over the same spots;
// false when its marks differ from `fast`'s.
double runReference(visbake::EyeSpotScene& e, const visbake::EyeSpotScene& fast, bool& same) {
    visbake::clearMarks(e);
    const auto t0 = Clock::now();
    par::Pool::get().forEach(e.spots.size(),
                             [&e](uint64_t i) { visbake_reference::testEyeSpot(e, i); });
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    same = true;
    for (size_t i = 0; i < e.triSeen.size(); ++i)
        same = same && e.triSeen[i].load() == fast.triSeen[i].load();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    unsetenv("OH_VIS_SPOTS");
    const HslScene scene = makeRoom();
    const auto w0 = Clock::now();
    const HomeWorld world = walkWorld(scene);
    const double walkSeconds = std::chrono::duration<double>(Clock::now() - w0).count();
    if (!world.grid) {
        std::fprintf(stderr, "bench_visbake: the walk world has no grid\n");
        return 1;
    }
    VisibilityOptions options;  // the packer's values
    if (argc > 2) options.maxSpots = std::strtoull(argv[2], nullptr, 10);  // a quicker run
    const bool withReference = argc > 3 ? std::atoi(argv[3]) != 0 : true;
    int passes = 0;
    const std::vector<Spot> spots =
        visbake_detail::eyeSpots(world.grid.get(), world, options, &passes);
    visbake::EyeSpotScene alone = depthScene(scene, spots);
    visbake::EyeSpotScene reference = depthScene(scene, spots);
    std::vector<Spot> eyes;
    for (int x = 0; x < kSpotsX; ++x)
        for (int z = 0; z < kSpotsZ; ++z)
            eyes.push_back({(static_cast<float>(x) + 0.5f) * kRoomX / kSpotsX, kEye,
                            (static_cast<float>(z) + 0.5f) * kRoomZ / kSpotsZ});
    visbake::EyeSpotScene room224 = depthScene(scene, eyes);
    const double tris = static_cast<double>(alone.tris.size());
    std::printf(
        "room %gx%gx%g m, %d boxes in %zu meshes, %.0f triangles; walk grid %dx%d "
        "(%.1f s), %zu spots after %d passes; pool of %u threads\n",
        kRoomX, kRoomZ, kRoomY, kBoxes, scene.meshes.size(), tris, world.grid->width,
        world.grid->height, walkSeconds, spots.size(), passes,
        par::Pool::workersFor(std::thread::hardware_concurrency()) + 1);

    double bake = 0, depth = 0, depth224 = 0;
    VisibilityResult r;
    for (int k = 0; k < runs; ++k) {
        // The depth tests alone first, so that neither side gets the warmed-up machine.
        const double d = runDepth(alone);
        if (!bakeVisibility(scene, world, world.grid.get(), nullptr, r, options)) {
            std::fprintf(stderr, "bench_visbake: bake refused: %s\n", r.reason.c_str());
            return 1;
        }
        const double b = r.ms / 1000.0;
        const double d224 = runDepth(room224);
        if (k == 0 || b < bake) bake = b;
        if (k == 0 || d < depth) depth = d;
        if (k == 0 || d224 < depth224) depth224 = d224;
    }
    if (runs > 1) std::printf("fastest of %d runs\n", runs);
    const double work = tris * static_cast<double>(r.spots);
    const double rateBake = work / bake / 1e6;
    const double rate224 = tris * static_cast<double>(eyes.size()) / depth224 / 1e6;
    const double left =
        r.totalTris ? 100.0 * double(r.totalTris - r.keptTris) / double(r.totalTris) : 0;
    std::printf(
        "visibility bake:        %8.2f s, %llu spots, %7.2f M triangle-spots/s, %.1f%% "
        "left out (%llu emptied, %llu thinned)\n",
        bake, static_cast<unsigned long long>(r.spots), rateBake, left,
        static_cast<unsigned long long>(r.emptied), static_cast<unsigned long long>(r.thinned));
    std::printf("depth tests alone:      %8.2f s, same spots, %7.2f M triangle-spots/s\n", depth,
                work / depth / 1e6);
    std::printf(
        "depth test, 224 spots:  %8.2f s, %7.2f M triangle-spots/s (bench_visdepth's room)\n",
        depth224, rate224);
    std::printf("bake over depth tests: +%.1f%% (goal < 5%%)\n", (bake / depth - 1) * 100);
    std::printf("bake rate / 224-spot rate: %.2fx (goal >= 0.95x)\n", rateBake / rate224);
    if (!withReference) return 0;
    bool same = false;
    const double refDepth = runReference(reference, alone, same);  // once: it is the slow one
    std::printf("reference depth tests:  %8.2f s, same spots, %7.2f M triangle-spots/s, %s marks\n",
                refDepth, work / refDepth / 1e6, same ? "same" : "DIFFERENT");
    const double speedup = refDepth / bake;
    std::printf(
        "bake / reference depth tests: %.2fx the triangle-spots a second (goal >= 6x): %s\n",
        speedup, speedup >= 6 && same ? "met" : "missed");
    return 0;
}
