// Per-call cost of the walking queries on the synthetic home of the walk benchmark: walk grid
// move / floorAt / headPush / trace, a 90-step teleport arc through the world runtime, the
// triangle-mode runtime, and gravity walking. Beside them Detour (bench only) on a navmesh of
// the same mesh: moveAlongSurface + getPolyHeight on the same circle walk, and raycast of the
// same 3 m segments. Prints medians of several rounds.
#include <DetourNavMesh.h>
#include <DetourNavMeshBuilder.h>
#include <DetourNavMeshQuery.h>
#include <Recast.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "bench/walk_home.h"
#include "locomotion/gravity.h"
#include "locomotion/world_runtime.h"
#include "walk/walk_build.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr float kPi2 = 6.2831853f;

// Median over rounds of the time per call in microseconds.
double perCall(int calls, const std::function<void(int)>& body) {
    // Each round runs the body with i from 0 to calls - 1 again, so a body that depends on i
    // repeats its inputs while whatever it captured by reference carries over. The loop is timed
    // as a whole and divided by calls, which keeps the clock reads out of the per-call figure.
    std::vector<double> t;
    for (int r = 0; r < kRounds; ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) body(i);
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
    }
    std::sort(t.begin(), t.end());
    // With five rounds this is t[2] after sorting, so up to two rounds disturbed by other load do
    // not move the result.
    return t[t.size() / 2];
}

// A start point and a full displacement, not a unit direction: the end is o + d.
struct Segment {
    float o[3], d[3];
};

// 3 m segments starting 1 m above the ground in and around the house (where a user walks and
// aims in one sitting), nearly horizontal.
std::vector<Segment> segments(int n) {
    // The fixed seed gives repeated runs of one build the same segments, so their figures can be
    // compared.
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> p(-9, 9), a(0, kPi2), dy(-0.3f, 0.1f);
    std::vector<Segment> out;
    for (int i = 0; i < n; ++i) {
        Segment s;
        s.o[0] = p(rng);
        s.o[2] = p(rng);
        // The ground height depends on x and z, so both have to be drawn before y.
        s.o[1] = benchhome::terrainY(s.o[0], s.o[2]) + 1.0f;
        const float ang = a(rng);
        // The horizontal length is exactly 3; the drop of up to 0.3 lengthens the segment to at
        // most about 3.015 m.
        s.d[0] = 3 * std::cos(ang);
        s.d[1] = dy(rng);
        s.d[2] = 3 * std::sin(ang);
        out.push_back(s);
    }
    return out;
}

// A null query means that no navmesh data could be made; main tests this before it times or prints
// any Detour figure.
struct Detour {
    dtNavMesh* mesh = nullptr;
    dtNavMeshQuery* query = nullptr;
    int polys = 0;
    float cs = 0;
};

// Recast to Detour: one tile over the whole home.
Detour buildDetour(const benchhome::Mesh& m, float cs) {
    Detour out;
    out.cs = cs;
    rcContext ctx(false);
    const int nv = int(m.pos.size() / 3), nt = int(m.idx.size() / 3);
    // Recast takes its triangle indices as int, hence the copy.
    std::vector<int> tris(m.idx.begin(), m.idx.end());
    float bmin[3], bmax[3];
    rcCalcBounds(m.pos.data(), nv, bmin, bmax);
    const float ch = 0.05f;
    int w = 0, h = 0;
    rcCalcGridSize(bmin, bmax, cs, &w, &h);
    rcHeightfield* hf = rcAllocHeightfield();
    rcCreateHeightfield(&ctx, *hf, w, h, bmin, bmax, cs, ch);
    // Zero is Recast's null area, so triangles steeper than the 30 degrees below stay unwalkable.
    std::vector<unsigned char> areas(size_t(nt), 0);
    rcMarkWalkableTriangles(&ctx, 30.0f, m.pos.data(), nv, tris.data(), nt, areas.data());
    // Metres become whole voxels, rounded to the strict side: 0.4 / 0.05 gives a climb of 8, and
    // 1.6 / 0.05 a height of 32.
    const int climb = int(std::floor(0.4f / ch)), height = int(std::ceil(1.6f / ch));
    rcRasterizeTriangles(&ctx, m.pos.data(), nv, tris.data(), areas.data(), nt, *hf, climb);
    // This filter can turn spans walkable again, so it runs before the two that take walkability
    // away.
    rcFilterLowHangingWalkableObstacles(&ctx, climb, *hf);
    rcFilterLedgeSpans(&ctx, height, climb, *hf);
    rcFilterWalkableLowHeightSpans(&ctx, height, *hf);
    rcCompactHeightfield* chf = rcAllocCompactHeightfield();
    rcBuildCompactHeightfield(&ctx, height, climb, *hf, *chf);
    // Erosion by one cell matches the walkableRadius of cs given to Detour below.
    rcErodeWalkableArea(&ctx, 1, *chf);
    // The watershed regions on the next line are grown from this distance field, so it has to
    // exist first.
    rcBuildDistanceField(&ctx, *chf);
    rcBuildRegions(&ctx, *chf, 0, 8, 20);
    rcContourSet* cset = rcAllocContourSet();
    rcBuildContours(&ctx, *chf, 1.3f, 12, *cset);
    rcPolyMesh* pm = rcAllocPolyMesh();
    rcBuildPolyMesh(&ctx, *cset, 6, *pm);
    rcPolyMeshDetail* dm = rcAllocPolyMeshDetail();
    // Heights are sampled every six cells (1.2 m at 0.2 m cells) and kept within one voxel height;
    // getPolyHeight later reads this detail mesh.
    rcBuildPolyMeshDetail(&ctx, *pm, *chf, cs * 6, ch, *dm);
    // The default dtQueryFilter rejects polygons whose flags are all zero, so each polygon gets
    // one bit set.
    std::vector<unsigned short> flags(size_t(pm->npolys), 1);
    for (int i = 0; i < pm->npolys; ++i)
        if (pm->areas[i] == RC_WALKABLE_AREA) pm->areas[i] = 0;
    // Zeroing leaves the tile at position 0, 0 and the off-mesh connections empty.
    dtNavMeshCreateParams p = {};
    p.verts = pm->verts;
    p.vertCount = pm->nverts;
    p.polys = pm->polys;
    p.polyAreas = pm->areas;
    p.polyFlags = flags.data();
    p.polyCount = pm->npolys;
    p.nvp = pm->nvp;
    p.detailMeshes = dm->meshes;
    p.detailVerts = dm->verts;
    p.detailVertsCount = dm->nverts;
    p.detailTris = dm->tris;
    p.detailTriCount = dm->ntris;
    p.walkableHeight = 1.6f;
    p.walkableRadius = cs;
    p.walkableClimb = 0.4f;
    rcVcopy(p.bmin, pm->bmin);
    rcVcopy(p.bmax, pm->bmax);
    p.cs = cs;
    p.ch = ch;
    p.buildBvTree = true;
    out.polys = pm->npolys;
    unsigned char* data = nullptr;
    int size = 0;
    // Detour indexes vertices with 16 bits. A mesh with too many leaves mesh and query null, and
    // main then tries again with larger cells.
    if (pm->nverts < 0xffff && dtCreateNavMeshData(&p, &data, &size)) {
        out.mesh = dtAllocNavMesh();
        // DT_TILE_FREE_DATA hands the buffer to the navmesh, so it must not be freed here.
        out.mesh->init(data, size, DT_TILE_FREE_DATA);
        out.query = dtAllocNavMeshQuery();
        out.query->init(out.mesh, 2048);
    }
    // The navmesh data holds its own copy of these arrays, and the polygon count was taken above,
    // so the Recast stages can go.
    rcFreePolyMeshDetail(dm);
    rcFreePolyMesh(pm);
    rcFreeContourSet(cset);
    rcFreeCompactHeightfield(chf);
    rcFreeHeightField(hf);
    return out;
}

}  // namespace

int main() {
    const benchhome::Mesh m = benchhome::home();
    // The source points into m, which therefore has to outlive the grid build. indexCount counts
    // indices, three per triangle.
    WalkSource src;
    src.positions = m.pos.data();
    src.vertexCount = m.pos.size() / 3;
    src.indices = m.idx.data();
    src.indexCount = m.idx.size();
    src.bounds = 1;
    const std::shared_ptr<WalkGrid> grid = buildWalkGrid({src}, {{-3.0f, 0.0f, 0.0f}}, WalkParams{});
    std::printf("synthetic home: %zu triangles, grid %d x %d, %zu spans, area %.0f m2\n",
                m.idx.size() / 3, grid->width, grid->height, grid->spans.size(), grid->area);

    // Walking a circle of 1.5 m radius inside the house at 2 m/s, 90 Hz.
    const float cx = -3.5f, cz = 0.0f, radius = 1.5f, step = 2.0f / 90.0f;
    const int walkCalls = 100000;
    float wx = cx + radius, wz = cz, wy = 0;
    const double moveUs = perCall(walkCalls, [&](int i) {
        // The displacement is the circle's tangent at angle a. At i = 0 the walker stands at cx +
        // radius and moves straight along +z.
        const float a = float(i) * step / radius;
        const float dx = -std::sin(a) * step, dz = std::cos(a) * step;
        grid->move(wx, wz, wy, dx, dz);
    });
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> house(-5.5f, 5.5f), houseZ(-4, 4);
    // The points are drawn before the timing so that the random generator is not measured. 4096 is
    // a power of two, which lets i & 4095 wrap the index cheaply.
    std::vector<std::array<float, 2>> pts(4096);
    for (auto& p : pts) p = {house(rng), houseZ(rng)};
    // Results are summed here and printed at the end, so the optimizer cannot drop the calls as
    // unused.
    double sink = 0;
    const double floorUs = perCall(200000, [&](int i) {
        float h = 0;
        const auto& p = pts[size_t(i) & 4095];
        if (grid->floorAt(p[0], p[1], 0.0f, 0.5f, 1.0f, h)) sink += h;
    });
    const double headUs = perCall(100000, [&](int i) {
        float push[2];
        const auto& p = pts[size_t(i) & 4095];
        if (grid->headPush(p[0], 1.6f, p[1], 0.15f, push)) sink += push[0];
    });
    const std::vector<Segment> segs = segments(4096);
    const double traceUs = perCall(200000, [&](int i) {
        const Segment& s = segs[size_t(i) & 4095];
        float t, n[3];
        sink += float(grid->trace(s.o, s.d, t, n)) + t;
    });

    // The world runtime in grid mode with the house's walls as two solid boxes, and the arc.
    HomeWorld gw;
    gw.grid = grid;
    // Elements 12 to 14 are the translation. push_back copies the crate, so the later change to x
    // = -4 leaves the first box at x = 2.
    WorldCollider crate;
    crate.world[12] = 2;
    crate.world[13] = 0.5f;
    crate.world[14] = 0;
    gw.colliders.push_back(crate);
    crate.world[12] = -4;
    gw.colliders.push_back(crate);
    WorldRuntime gr;
    gr.build(gw);
    int arcSegments = 0;
    const double arcUs = perCall(20000, [&](int i) {
        // The aim goes round through 256 headings, so the arcs end at different obstacles.
        const float a = float(i & 255) * kPi2 / 256;
        float p[3] = {-3.0f, 1.2f, 0.0f};
        // The factors 0.8 and 0.6 form a unit vector, so the launch speed is 7 at about 37 degrees
        // upward.
        float v[3] = {7 * 0.8f * std::cos(a), 7 * 0.6f, 7 * 0.8f * std::sin(a)};
        for (int k = 0; k < 90; ++k) {
            // A step lasts 0.03 s. With gravity 9.8 the fall within a step is 0.5 * 9.8 * 0.03 *
            // 0.03 = 0.00441 and the speed loss 0.294, so the points lie on the true parabola. The
            // first step rises 4.2 * 0.03 - 0.00441 = 0.12159.
            const float d[3] = {v[0] * 0.03f, v[1] * 0.03f - 0.00441f, v[2] * 0.03f};
            float t, n[3];
            // Counted before the trace, so the segment that hits is included.
            ++arcSegments;
            if (gr.trace(p, d, t, n)) break;
            for (int c = 0; c < 3; ++c) p[c] += d[c];
            v[1] -= 0.294f;
        }
    });

    // Triangle mode: the home as the walkable mesh and as a solid mesh collider.
    HomeWorld tw;
    tw.walkablePositions = m.pos;
    tw.walkableIndices = m.idx;
    WorldCollider solid;
    solid.kind = WorldCollider::kTriangleMesh;
    solid.positions = m.pos;
    solid.indices = m.idx;
    tw.colliders.push_back(solid);
    WorldRuntime tr;
    // This build is timed once, unlike the medians elsewhere.
    const auto b0 = Clock::now();
    tr.build(tw);
    const double triBuildMs = std::chrono::duration<double, std::milli>(Clock::now() - b0).count();
    const double blockedUs = perCall(100000, [&](int i) {
        float push[3];
        const auto& p = pts[size_t(i) & 4095];
        if (tr.blocked(p[0], 0, p[1], push)) sink += push[0];
    });
    const double triFloorUs = perCall(100000, [&](int i) {
        float h = 0;
        const auto& p = pts[size_t(i) & 4095];
        if (tr.floorAt(p[0], p[1], 0.0f, 0.5f, 1.0f, h)) sink += h;
    });

    // Gravity: the same world in a box zone.
    tw.gravity.push_back(WorldGravity{});
    tw.gravity.back().half[0] = tw.gravity.back().half[1] = tw.gravity.back().half[2] = 40;
    GravityWalker gwk;
    std::vector<double> buildMs;
    // The surfaces left by the last round are the ones the walker uses below.
    for (int r = 0; r < kRounds; ++r) {
        const auto t0 = Clock::now();
        gwk.surfaces.build(tw);
        buildMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(buildMs.begin(), buildMs.end());
    gwk.zones = tw.gravity;
    gwk.hasSpawn = 1;
    gwk.spawn.pos[0] = -3;
    gwk.reset();
    // Column-major identity rotation with the head 1.6 m up.
    const float head[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1.6f, 0, 1};
    const double gravUs = perCall(20000, [&](int) { gwk.update(1.0f / 90, head, 0, 1, 0.01f); });

    // Detour on the same mesh.
    Detour dt = buildDetour(m, 0.2f);
    // A failed first build left the mesh null as well, so overwriting dt loses nothing.
    if (!dt.query) dt = buildDetour(m, 0.3f);
    double dtMoveUs = 0, dtRayUs = 0;
    if (dt.query) {
        dtQueryFilter filter;
        // Half extents of the search box. The 2 in y reaches the ground from segment origins that
        // start 1 m above it.
        const float ext[3] = {1, 2, 1};
        float start[3] = {cx + radius, 0, cz}, pos[3];
        dtPolyRef ref = 0;
        // The start is snapped onto the navmesh; ref and pos then carry the walk from call to
        // call.
        dt.query->findNearestPoly(start, ext, &filter, &ref, pos);
        dtPolyRef visited[16];
        int nvis = 0;
        dtMoveUs = perCall(walkCalls, [&](int i) {
            const float a = float(i) * step / radius;
            const float end[3] = {pos[0] - std::sin(a) * step, pos[1], pos[2] + std::cos(a) * step};
            float res[3];
            dt.query->moveAlongSurface(ref, pos, end, &filter, res, visited, &nvis, 16);
            // The last visited polygon is the one that holds the end point, so it becomes the
            // start of the next move.
            if (nvis > 0) ref = visited[nvis - 1];
            // moveAlongSurface does not put its result on the detailed surface, so the height is
            // looked up separately; if that fails, h keeps the result's own y.
            float h = res[1];
            dt.query->getPolyHeight(ref, res, &h);
            pos[0] = res[0];
            pos[1] = h;
            pos[2] = res[2];
        });
        // Start polygons found once, outside the timing, as a caller keeps them.
        std::vector<dtPolyRef> refs(segs.size());
        std::vector<std::array<float, 3>> starts(segs.size());
        for (size_t i = 0; i < segs.size(); ++i)
            dt.query->findNearestPoly(segs[i].o, ext, &filter, &refs[i], starts[i].data());
        dtRayUs = perCall(200000, [&](int i) {
            const size_t k = size_t(i) & 4095;
            // A zero ref means that no polygon lay within the search box.
            if (!refs[k]) return;
            const float* s = starts[k].data();
            // The displacement is applied to the snapped start, so the ray keeps its direction and
            // length.
            const float end[3] = {s[0] + segs[k].d[0], s[1] + segs[k].d[1], s[2] + segs[k].d[2]};
            float t, n[3];
            dtPolyRef path[16];
            int np = 0;
            dt.query->raycast(refs[k], s, end, &filter, &t, n, path, &np, 16);
            // Detour sets t to FLT_MAX when no wall is hit, so the checksum can be huge; a double
            // has room for the sum.
            sink += t;
        });
    }

    std::printf("walk grid (us per call)   move %.3f  floorAt %.3f  headPush %.3f  trace 3 m %.3f\n",
                moveUs, floorUs, headUs, traceUs);
    // Without a query both Detour times are still 0, and the ratios below would divide by them.
    if (dt.query) {
        std::printf("Detour (cell %.1f m, %d polys)  moveAlongSurface+getPolyHeight %.3f  raycast 3 m %.3f\n",
                    dt.cs, dt.polys, dtMoveUs, dtRayUs);
        std::printf("ours/Detour               move %.2f  trace %.2f  (goal: within 5)\n",
                    moveUs / dtMoveUs, traceUs / dtRayUs);
    } else {
        std::printf("Detour: navmesh build failed; no reference figures\n");
    }
    // One call of each query plus one whole arc; the single 3 m trace is not part of the sum.
    const double frameUs = moveUs + floorUs + headUs + arcUs;
    // arcSegments ran through all rounds, so it is divided by rounds times calls.
    std::printf("teleport arc (90 steps, %.1f segments on average) through WorldRuntime::trace %.2f us\n",
                double(arcSegments) / (kRounds * 20000.0), arcUs);
    std::printf("one frame: move + floorAt + headPush + arc = %.2f us (goal: under 100)\n", frameUs);
    std::printf("triangle mode (build %.0f ms, %zu floors, %zu walls)  blocked %.3f  floorAt %.3f us\n",
                triBuildMs, tr.floors.size(), tr.walls.size(), blockedUs, triFloorUs);
    std::printf("gravity  Surfaces::build %.1f ms (%zu triangles)  GravityWalker::update %.3f us\n",
                buildMs[buildMs.size() / 2], gwk.surfaces.tris.size(), gravUs);
    std::printf("(checksum %g)\n", double(sink));
    return 0;
}
