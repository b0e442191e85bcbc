// Builds the walk grid of a synthetic home: a 60 m terrain of 0.25 m quads, a two-storey house
// with walls, doors and stairs, 400 tables and 80 spheres (324,000 triangles), spawn inside the
// house. Times buildWalkGrid on 1 and 8 threads against Recast on the same triangles up to its
// regions (cells 0.1 x 0.01 m, climb 0.4 m, height 1.6 m, 30 degrees). Prints medians.
#include <Recast.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/walk_home.h"
#include "walk/walk_build.h"

namespace {

using Clock = std::chrono::steady_clock;

using benchhome::Mesh;
using benchhome::home;

struct RecastTimes {
    double totalMs = 0, rasterMs = 0;
    int regions = 0;
};

// Runs Recast's stages in their required order on one thread. Copying the indices to the int type
// it takes happens before the clock starts, and freeing the heightfields after it stops.
RecastTimes recast(const Mesh& m) {
    rcContext ctx(false);
    const int nv = int(m.pos.size() / 3), nt = int(m.idx.size() / 3);
    std::vector<int> tris(m.idx.begin(), m.idx.end());
    const auto t0 = Clock::now();
    float bmin[3], bmax[3];
    rcCalcBounds(m.pos.data(), nv, bmin, bmax);
    const float cs = 0.1f, ch = 0.01f;
    int w = 0, h = 0;
    rcCalcGridSize(bmin, bmax, cs, &w, &h);
    rcHeightfield* hf = rcAllocHeightfield();
    rcCreateHeightfield(&ctx, *hf, w, h, bmin, bmax, cs, ch);
    // Must start at zero, the unwalkable area: the marking call writes the triangles within the
    // slope limit and leaves steeper ones untouched.
    std::vector<unsigned char> areas(size_t(nt), 0);
    rcMarkWalkableTriangles(&ctx, 30.0f, m.pos.data(), nv, tris.data(), nt, areas.data());
    // Metres become whole cells of 0.01 m, climb rounded down and height up so that rounding
    // cannot loosen either limit: 40 and 160 cells here.
    const int climb = int(std::floor(0.4f / ch)), height = int(std::ceil(1.6f / ch));
    rcRasterizeTriangles(&ctx, m.pos.data(), nv, tris.data(), areas.data(), nt, *hf, climb);
    const auto t1 = Clock::now();
    // The filters change the walkable marks on the spans, and the compact heightfield copies those
    // marks, so they must run before it is built.
    rcFilterLowHangingWalkableObstacles(&ctx, climb, *hf);
    rcFilterLedgeSpans(&ctx, height, climb, *hf);
    rcFilterWalkableLowHeightSpans(&ctx, height, *hf);
    rcCompactHeightfield* chf = rcAllocCompactHeightfield();
    rcBuildCompactHeightfield(&ctx, height, climb, *hf, *chf);
    // Erodes by one cell, 0.1 m. The distance field must follow the erosion and precede the
    // regions, which are grown from it.
    rcErodeWalkableArea(&ctx, 1, *chf);
    rcBuildDistanceField(&ctx, *chf);
    // No border; the 8 and 20 are cell counts, so at 0.01 m2 a cell regions under 0.08 m2 may be
    // dropped and those under 0.2 m2 merged.
    rcBuildRegions(&ctx, *chf, 0, 8, 20);
    const auto t2 = Clock::now();
    RecastTimes out;
    out.rasterMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    out.totalMs = std::chrono::duration<double, std::milli>(t2 - t0).count();
    out.regions = chf->maxRegions;
    rcFreeCompactHeightfield(chf);
    rcFreeHeightField(hf);
    return out;
}

}  // namespace

int main() {
    const Mesh m = home();
    // Holds bare pointers into m, so the mesh must outlive the builds and stay unchanged. The
    // first count is of vertices, the second of indices, not triangles.
    WalkSource src;
    src.positions = m.pos.data();
    src.vertexCount = m.pos.size() / 3;
    src.indices = m.idx.data();
    src.indexCount = m.idx.size();
    src.bounds = 1;
    const std::vector<WalkSource> sources = {src};
    const std::vector<WalkSite> sites = {{-3.0f, 0.0f, 0.0f}};
    const double tris = double(m.idx.size() / 3);
    std::printf("synthetic home: %.0f triangles, spawn inside the house\n", tris);

    // The three builds take turns, so a load that comes and goes on the machine falls on each.
    const int reps = 7;
    const int threadCounts[2] = {1, 8};
    std::vector<double> recastTimes;
    RecastTimes rc;
    std::vector<WalkReport> reports[2];
    std::string texts[2];
    for (int r = 0; r < reps; ++r) {
        // rc keeps the last repetition, so the raster time and region count printed for Recast
        // belong to that run, while the total is the median.
        rc = recast(m);
        recastTimes.push_back(rc.totalMs);
        for (int k = 0; k < 2; ++k) {
            WalkReport rep;
            auto g = walkgrid_detail::buildWalkGrid(sources, sites, WalkParams{}, &rep, nullptr, threadCounts[k]);
            reports[k].push_back(rep);
            // Encoded once per thread count, from the first grid. The time shown comes from the
            // report, already filled in by then, so encoding does not add to it.
            if (texts[k].empty()) texts[k] = encodeWalkGrid(*g);
        }
    }
    std::sort(recastTimes.begin(), recastTimes.end());
    const double recastMs = recastTimes[recastTimes.size() / 2];
    // Triangles per millisecond over 1000 is millions a second: 324,000 in 100 ms gives 3.24.
    std::printf("Recast up to regions    totalMs %8.1f  (raster %.1f)  %.2f Mtri/s  regions %d\n", recastMs,
                rc.rasterMs, tris / recastMs / 1000.0, rc.regions);
    for (int k = 0; k < 2; ++k) {
        // Whole reports are sorted, not bare times, so the raster and bridge times printed come
        // from the same run as the median total.
        std::sort(reports[k].begin(), reports[k].end(),
                  [](const WalkReport& a, const WalkReport& b) { return a.totalMs < b.totalMs; });
        const WalkReport& r = reports[k][reports[k].size() / 2];
        std::printf("buildWalkGrid %d thread%s  totalMs %8.1f  rasterMs %.1f  bridgeMs %.1f  %.2f Mtri/s"
                    "  ours/recast %.2f\n",
                    threadCounts[k], threadCounts[k] == 1 ? " " : "s", r.totalMs, r.rasterMs, r.bridgeMs,
                    tris / r.totalMs / 1000.0, r.totalMs / recastMs);
        // The text's length and hash let the grids of the two thread counts be compared by eye;
        // nothing here checks that they match.
        std::printf("    grid %d x %d, %llu spans, kept %.1f m2 in %d regions, bridged %.2f m2, text %zu"
                    " chars (hash %016zx)\n",
                    r.width, r.height, static_cast<unsigned long long>(r.spans), r.keptArea, r.keptRegions,
                    r.bridgedArea, texts[k].size(), std::hash<std::string>()(texts[k]));
    }
    return 0;
}
