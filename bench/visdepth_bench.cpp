// The eye-spot depth cube on a 20 x 20 x 3 m room with 8,000 boxes (and the room's six wall
// slabs), 224 eye spots on a grid at eye height: milliseconds a spot and triangle-spots a
// second on one thread and on seven (six workers and the caller), beside Embree 3 on one
// thread casting one ray through every texel centre of the same six 256 x 256 faces a spot
// on the same triangles (scene built once, not timed).
// Usage: bench_visdepth [runs (default 1) [embree spots (default all)]]; with several runs
// each figure is the fastest run's, for a machine that other work shares.
#include <embree3/rtcore.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bake/visbake_depth.h"
#include "core/par_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
using visbake::EyeSpotScene;
using visbake::Tri;

constexpr float kRoomX = 20, kRoomY = 3, kRoomZ = 20;  // y is up
constexpr int kBoxes = 8000;
constexpr int kSpotsX = 14, kSpotsZ = 16;  // 224 spots
constexpr float kEye = 1.6f;
constexpr int kFaceSize = 256;
constexpr float kNear = 0.02f;

// A 64-bit linear congruential generator. The low bits of such a generator repeat quickly, so
// uniform() takes the top 24, which a float holds exactly, and divides by 2^24 for a fraction from
// 0 to just below 1.
struct Rng {
    uint64_t state;
    float uniform(float lo, float hi) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return lo + (hi - lo) * static_cast<float>(state >> 40) / 16777216.0f;
    }
};

// The twelve triangles of an axis-aligned box.
void addBox(std::vector<Tri>& tris, const float lo[3], const float hi[3], int32_t mesh) {
    // The bits of k choose the low or high side on x, y and z: corner 5 (binary 101) is high x,
    // low y, high z.
    auto corner = [&](int k, float* p) {
        p[0] = (k & 1) ? hi[0] : lo[0];
        p[1] = (k & 2) ? hi[1] : lo[1];
        p[2] = (k & 4) ? hi[2] : lo[2];
    };
    // Corners run around the rim of each face, so cutting from the first to the third gives two
    // triangles of the same winding. By the right-hand rule the normals of all six faces point
    // into the box; a reordered row would flip its face.
    static const int quads[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1},
                                    {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
    for (const auto& q : quads) {
        const int order[2][3] = {{q[0], q[1], q[2]}, {q[0], q[2], q[3]}};
        for (const auto& o : order) {
            Tri t{};
            for (int v = 0; v < 3; ++v) corner(o[v], t.v + 3 * v);
            t.mesh = mesh;
            // Index of the triangle's first corner, three per triangle, so it must be taken before
            // the push: the third triangle gets 6.
            t.first = static_cast<int32_t>(tris.size() * 3);
            tris.push_back(t);
        }
    }
}

// Builds the same scene on each call: 8,006 boxes of twelve triangles, 96,072 in all, with the
// slabs as mesh 0 and the loose boxes as mesh 1.
EyeSpotScene makeRoom() {
    EyeSpotScene s;
    s.faceSize = kFaceSize;
    const float t = 0.1f;  // wall thickness
    // Each row is the low corner followed by the high corner, which is why addBox gets b and b +
    // 3. The inner faces lie exactly on the room's bounds.
    const float slabs[6][6] = {
        {-t, -t, -t, kRoomX + t, 0, kRoomZ + t},               // floor
        {-t, kRoomY, -t, kRoomX + t, kRoomY + t, kRoomZ + t},  // ceiling
        {-t, 0, -t, 0, kRoomY, kRoomZ + t},                    // walls
        {kRoomX, 0, -t, kRoomX + t, kRoomY, kRoomZ + t},
        {0, 0, -t, kRoomX, kRoomY, 0},
        {0, 0, kRoomZ, kRoomX, kRoomY, kRoomZ + t},
    };
    for (const auto& b : slabs) addBox(s.tris, b, b + 3, 0);
    // The fixed seed and the left-to-right evaluation of braced lists keep the draws in one order.
    // Adding or moving a draw changes the boxes that follow and makes timings incomparable with
    // earlier ones.
    Rng rng{2024};
    for (int i = 0; i < kBoxes; ++i) {
        const float size[3] = {rng.uniform(0.05f, 0.6f), rng.uniform(0.05f, 0.6f),
                               rng.uniform(0.05f, 0.6f)};
        // The range for the low corner is shortened by the box's size, so the box stays within the
        // room up to rounding. Boxes may overlap one another.
        float lo[3] = {rng.uniform(0, kRoomX - size[0]), rng.uniform(0, kRoomY - size[1]),
                       rng.uniform(0, kRoomZ - size[2])};
        const float hi[3] = {lo[0] + size[0], lo[1] + size[1], lo[2] + size[2]};
        addBox(s.tris, lo, hi, 1);
    }
    // Two entries, matching the mesh numbers 0 and 1 passed to addBox; a third mesh number needs a
    // third entry in both lists.
    s.classes = {visbake::kClassSolid, visbake::kClassSolid};
    s.boxes = {{}, {}};
    for (int x = 0; x < kSpotsX; ++x)
        for (int z = 0; z < kSpotsZ; ++z)
            s.spots.push_back({(static_cast<float>(x) + 0.5f) * kRoomX / kSpotsX, kEye,
                               (static_cast<float>(z) + 0.5f) * kRoomZ / kSpotsZ});
    return s;
}

// The goals are also spelled out as text in main's printf formats, so a change here must be made
// there too.
constexpr double kGoalRatio = 0.1;    // of Embree's time a spot
constexpr double kGoalScaling = 5.5;  // from one thread to seven

struct Run {
    double seconds = 0;
    size_t seen = 0;
};

// Pool construction and the clearing of marks stay outside the timing. Clearing also keeps an
// earlier run's marks out of this run's sum. The clock is read straight after forEach, which
// relies on that call returning once the spots are done.
Run runOurs(EyeSpotScene& s, unsigned hardware) {
    par::Pool pool(hardware);
    visbake::clearMarks(s);
    // The first spot of each thread allocates its face buffers; the timing includes it.
    const auto t0 = Clock::now();
    pool.forEach(s.spots.size(), [&s](uint64_t i) { visbake::testEyeSpot(s, i); });
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const auto& m : s.triSeen) r.seen += m.load();
    return r;
}

// Embree: one rtcIntersect1 a texel centre of the six faces of each of `spots` spots.
double runEmbree(const EyeSpotScene& s, size_t spots, uint64_t& hits) {
    RTCDevice device = rtcNewDevice(nullptr);
    RTCScene scene = rtcNewScene(device);
    RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    // Corners are not shared: triangle i owns vertices 3i to 3i + 2, so the index buffer simply
    // counts up and both sides work on the same triangle list.
    auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(
        geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), 3 * s.tris.size()));
    auto* idx = static_cast<unsigned*>(rtcSetNewGeometryBuffer(
        geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), s.tris.size()));
    for (size_t i = 0; i < s.tris.size(); ++i) {
        for (int k = 0; k < 9; ++k) v[9 * i + k] = s.tris[i].v[k];
        for (int k = 0; k < 3; ++k) idx[3 * i + k] = static_cast<unsigned>(3 * i + k);
    }
    rtcCommitGeometry(geom);
    rtcAttachGeometry(scene, geom);
    // The scene keeps its own reference after the attach, so the local one can go. The scene
    // commit that follows builds the acceleration structure, before the clock starts.
    rtcReleaseGeometry(geom);
    rtcCommitScene(scene);

    const float half = kFaceSize / 2.0f;
    hits = 0;
    const auto t0 = Clock::now();
    for (size_t sp = 0; sp < spots; ++sp) {
        const auto& o = s.spots[sp];
        for (int face = 0; face < 6; ++face) {
            // Faces go +x, -x, +y, -y, +z, -z. Face 3 gives axis 1 and sign -1, so x then runs
            // along z and y along x.
            const int a = face / 2;
            const float sign = (face & 1) ? -1.0f : 1.0f;
            for (int y = 0; y < kFaceSize; ++y) {
                for (int x = 0; x < kFaceSize; ++x) {
                    float dir[3];
                    dir[a] = sign;
                    // Maps texel centres into -1..1: with half = 128, texel 0 gives -0.996 and
                    // texel 255 gives +0.996.
                    dir[(a + 1) % 3] = (static_cast<float>(x) + 0.5f) / half - 1.0f;
                    dir[(a + 2) % 3] = (static_cast<float>(y) + 0.5f) / half - 1.0f;
                    RTCIntersectContext ctx;
                    rtcInitIntersectContext(&ctx);
                    RTCRayHit rh{};
                    rh.ray.org_x = o[0];
                    rh.ray.org_y = o[1];
                    rh.ray.org_z = o[2];
                    rh.ray.dir_x = dir[0];
                    rh.ray.dir_y = dir[1];
                    rh.ray.dir_z = dir[2];
                    // The direction is not normalised and its main component is ±1, so ray
                    // distances count depth along the face's axis. The limit is thus a near plane,
                    // not a sphere around the eye.
                    rh.ray.tnear = kNear;
                    rh.ray.tfar = INFINITY;
                    rh.ray.mask = 0xFFFFFFFFu;
                    // A miss leaves this field as it was, so it must be set to invalid before the
                    // call for the hit test below to work.
                    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                    rtcIntersect1(scene, &ctx, &rh);
                    hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
                }
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    EyeSpotScene s = makeRoom();
    const size_t tris = s.tris.size(), spots = s.spots.size();
    // atoi yields 0 for text that is not a number, and the lower bound turns that into one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    size_t embreeSpots = spots;
    if (argc > 2)
        embreeSpots = std::min(spots, static_cast<size_t>(std::strtoul(argv[2], nullptr, 10)));
    // At least one spot, since the time a spot is divided by this count.
    if (embreeSpots == 0) embreeSpots = 1;
    std::printf("room %gx%gx%g m, %d boxes, %zu triangles, %zu spots, faces %d^2\n", kRoomX, kRoomZ,
                kRoomY, kBoxes, tris, spots, kFaceSize);

    Run one, seven;
    double embree = 0;
    uint64_t hits = 0;
    for (int r = 0; r < runs; ++r) {
        const Run a = runOurs(s, 1);
        // The argument is a hardware count, not the number of threads at work: 8 gives the run
        // reported as seven threads.
        const Run b = runOurs(s, 8);
        const double e = runEmbree(s, embreeSpots, hits);
        // The r == 0 test is needed because the stored times start at 0, which no run could beat.
        // The seen count travels with the run kept, while hits comes from the last Embree run.
        if (r == 0 || a.seconds < one.seconds) one = a;
        if (r == 0 || b.seconds < seven.seconds) seven = b;
        if (r == 0 || e < embree) embree = e;
    }
    if (runs > 1) std::printf("fastest of %d runs\n", runs);

    const double oneMs = one.seconds * 1e3 / static_cast<double>(spots);
    const double sevenMs = seven.seconds * 1e3 / static_cast<double>(spots);
    const double embreeMs = embree * 1e3 / static_cast<double>(embreeSpots);
    // Each spot is charged with the whole triangle list: 96,072 x 224 is about 21.5 million, so a
    // run of one second prints 21.52 M.
    const double work = static_cast<double>(tris) * static_cast<double>(spots);
    std::printf("depth cube, 1 thread:   %8.2f ms a spot, %6.2f M triangle-spots/s (%zu seen)\n",
                oneMs, work / one.seconds / 1e6, one.seen);
    std::printf("depth cube, 7 threads:  %8.2f ms a spot, %6.2f M triangle-spots/s (%zu seen)\n",
                sevenMs, work / seven.seconds / 1e6, seven.seen);
    std::printf("Embree 3, 1 thread:     %8.2f ms a spot (%zu spots, %llu hits)\n", embreeMs,
                embreeSpots, static_cast<unsigned long long>(hits));
    const double ratio = oneMs / embreeMs, scaling = one.seconds / seven.seconds;
    std::printf("ours / Embree a spot (1 thread): %.2fx (goal <= 0.1x): %s\n", ratio,
                ratio <= kGoalRatio ? "met" : "missed");
    std::printf("1 -> 7 threads: %.2fx (goal >= 5.5x): %s\n", scaling,
                scaling >= kGoalScaling ? "met" : "missed");
    // The exit code reports whether both thread counts saw the same number of triangles; a missed
    // goal does not change it.
    return one.seen == seven.seen ? 0 : 1;
}
