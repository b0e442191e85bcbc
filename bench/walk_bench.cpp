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

#include "walk/walk_build.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Mesh {
    std::vector<float> pos;
    std::vector<uint32_t> idx;

    uint32_t v(float x, float y, float z) {
        pos.insert(pos.end(), {x, y, z});
        return uint32_t(pos.size() / 3 - 1);
    }
    void tri(uint32_t a, uint32_t b, uint32_t c) { idx.insert(idx.end(), {a, b, c}); }
    void box(float x0, float y0, float z0, float x1, float y1, float z1) {
        uint32_t c[8];
        for (int i = 0; i < 8; ++i) c[i] = v(i & 1 ? x1 : x0, i & 2 ? y1 : y0, i & 4 ? z1 : z0);
        const int f[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                              {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
        for (const auto& t : f) tri(c[t[0]], c[t[1]], c[t[2]]);
    }
    void sphere(float cx, float cy, float cz, float r, int seg, int rings) {
        const uint32_t base = uint32_t(pos.size() / 3);
        for (int i = 0; i <= rings; ++i) {
            const float t = 3.1415927f * float(i) / float(rings);
            for (int j = 0; j < seg; ++j) {
                const float p = 6.2831853f * float(j) / float(seg);
                v(cx + r * std::sin(t) * std::cos(p), cy + r * std::cos(t), cz + r * std::sin(t) * std::sin(p));
            }
        }
        for (int i = 0; i < rings; ++i)
            for (int j = 0; j < seg; ++j) {
                const uint32_t a = base + uint32_t(i * seg + j), b = base + uint32_t(i * seg + (j + 1) % seg);
                tri(a, a + uint32_t(seg), b);
                tri(b, a + uint32_t(seg), b + uint32_t(seg));
            }
    }
};

float terrainY(float x, float z) { return 0.25f * std::sin(x * 0.21f) * std::cos(z * 0.17f) - 0.3f; }

Mesh home() {
    Mesh m;
    // Terrain: 240 x 240 quads of 0.25 m.
    const int n = 240;
    const float step = 0.25f, x0 = -30.0f;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j) {
            const float x = x0 + step * float(j), z = x0 + step * float(i);
            m.v(x, terrainY(x, z), z);
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const uint32_t a = uint32_t(i * (n + 1) + j), b = a + 1, c = a + uint32_t(n + 1), d = c + 1;
            m.tri(a, c, b);
            m.tri(b, c, d);
        }
    // House: 12 x 9 m, floors at 0 and 3 m, 0.2 m walls with a door each storey, stairs.
    m.box(-6, -0.2f, -4.5f, 6, 0, 4.5f);
    m.box(-6, 2.8f, -4.5f, 2, 3.0f, 4.5f);  // upper floor, open over the stairs
    m.box(3.5f, 2.8f, -4.5f, 6, 3.0f, 4.5f);
    m.box(2, 2.8f, 1.5f, 3.5f, 3.0f, 4.5f);
    for (float y0 : {0.0f, 3.0f}) {
        const float y1 = y0 + 2.8f;
        m.box(-6.2f, y0, -4.7f, 6.2f, y1, -4.5f);
        m.box(-6.2f, y0, 4.5f, -1.0f, y1, 4.7f);  // door gap -1 .. 0
        m.box(0.0f, y0, 4.5f, 6.2f, y1, 4.7f);
        m.box(-6.2f, y0, -4.5f, -6.0f, y1, 4.5f);
        m.box(6.0f, y0, -4.5f, 6.2f, y1, 4.5f);
        m.box(-1.0f, y0, -4.5f, -0.8f, y1, 1.0f);  // inner wall
    }
    for (int s = 0; s < 16; ++s)  // 16 steps of 0.1875 m up to the upper floor
        m.box(2.0f, 0, -4.5f + 0.375f * float(s) * 0.5f + 0.0f, 3.5f, 0.1875f * float(s + 1),
              -4.5f + 0.1875f * float(s + 1) * 2.0f);
    // 400 tables (top and four legs) in rows outside the house.
    int tables = 0;
    for (int i = 0; i < 22; ++i)
        for (int j = 0; j < 22 && tables < 400; ++j) {
            const float x = -28.6f + 2.6f * float(j), z = -28.6f + 2.6f * float(i);
            if (std::fabs(x) < 8 && std::fabs(z) < 6.5f) continue;
            ++tables;
            const float y = terrainY(x, z) + 0.05f;
            m.box(x, y + 0.72f, z, x + 1.2f, y + 0.76f, z + 0.8f);
            for (float lx : {0.05f, 1.1f})
                for (float lz : {0.05f, 0.7f}) m.box(x + lx, y - 0.1f, z + lz, x + lx + 0.05f, y + 0.72f, z + lz + 0.05f);
        }
    // 80 spheres of 0.6 m.
    for (int k = 0; k < 80; ++k) {
        const float a = 0.7853982f * float(k) * 0.37f, r = 10.0f + 0.22f * float(k);
        const float x = r * std::cos(a), z = r * std::sin(a);
        m.sphere(x, terrainY(x, z) + 0.5f, z, 0.6f, 48, 24);
    }
    return m;
}

struct RecastTimes {
    double totalMs = 0, rasterMs = 0;
    int regions = 0;
};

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
    std::vector<unsigned char> areas(size_t(nt), 0);
    rcMarkWalkableTriangles(&ctx, 30.0f, m.pos.data(), nv, tris.data(), nt, areas.data());
    const int climb = int(std::floor(0.4f / ch)), height = int(std::ceil(1.6f / ch));
    rcRasterizeTriangles(&ctx, m.pos.data(), nv, tris.data(), areas.data(), nt, *hf, climb);
    const auto t1 = Clock::now();
    rcFilterLowHangingWalkableObstacles(&ctx, climb, *hf);
    rcFilterLedgeSpans(&ctx, height, climb, *hf);
    rcFilterWalkableLowHeightSpans(&ctx, height, *hf);
    rcCompactHeightfield* chf = rcAllocCompactHeightfield();
    rcBuildCompactHeightfield(&ctx, height, climb, *hf, *chf);
    rcErodeWalkableArea(&ctx, 1, *chf);
    rcBuildDistanceField(&ctx, *chf);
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
        rc = recast(m);
        recastTimes.push_back(rc.totalMs);
        for (int k = 0; k < 2; ++k) {
            WalkReport rep;
            auto g = walkgrid_detail::buildWalkGrid(sources, sites, WalkParams{}, &rep, nullptr, threadCounts[k]);
            reports[k].push_back(rep);
            if (texts[k].empty()) texts[k] = encodeWalkGrid(*g);
        }
    }
    std::sort(recastTimes.begin(), recastTimes.end());
    const double recastMs = recastTimes[recastTimes.size() / 2];
    std::printf("Recast up to regions    totalMs %8.1f  (raster %.1f)  %.2f Mtri/s  regions %d\n", recastMs,
                rc.rasterMs, tris / recastMs / 1000.0, rc.regions);
    for (int k = 0; k < 2; ++k) {
        std::sort(reports[k].begin(), reports[k].end(),
                  [](const WalkReport& a, const WalkReport& b) { return a.totalMs < b.totalMs; });
        const WalkReport& r = reports[k][reports[k].size() / 2];
        std::printf("buildWalkGrid %d thread%s  totalMs %8.1f  rasterMs %.1f  bridgeMs %.1f  %.2f Mtri/s"
                    "  ours/recast %.2f\n",
                    threadCounts[k], threadCounts[k] == 1 ? " " : "s", r.totalMs, r.rasterMs, r.bridgeMs,
                    tris / r.totalMs / 1000.0, r.totalMs / recastMs);
        std::printf("    grid %d x %d, %llu spans, kept %.1f m2 in %d regions, bridged %.2f m2, text %zu"
                    " chars (hash %016zx)\n",
                    r.width, r.height, static_cast<unsigned long long>(r.spans), r.keptArea, r.keptRegions,
                    r.bridgedArea, texts[k].size(), std::hash<std::string>()(texts[k]));
    }
    return 0;
}
