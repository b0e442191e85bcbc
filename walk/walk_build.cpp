// The walk grid builder's driver: the grid's extent, triangle classification, bands of rows
// by raster cost, the phases in order, the blockers count, the crop and the output.
#include "walk/walk_build.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <new>

#include "walk/walk_analysis.h"

namespace walkgrid_detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr float kPi = 3.1415927f;
constexpr float kSiteBox = 2.0f;        // metres every site widens the bounds by
// Starting value for minima, negated for maxima, so a range that took in nothing has its minimum
// above its maximum.
constexpr float kEmpty = 1e30f;
// Compared with the length of the cross product of two edges, which is twice the triangle's area.
constexpr double kMinNormal = 1e-12;
constexpr double kMinExplicitUp = 0.5;  // explicit floors steeper than 60° are skipped
constexpr float kCropMargin = 3.0f;     // metres kept around the walkable cells
// 4,194,304 cells is a square of 2048 by 2048, or about 205 m a side with cells of 0.1 m.
constexpr double kMaxSiteCells = double(1 << 22);  // beyond this sites widen only near the focus
constexpr int kBlockerReach = 3;        // cells beyond the edge margin a blocker is looked for
// Small enough that a side plus a few cells still fits an int32_t; sums of two such values are
// taken in 64 bits.
constexpr int32_t kMaxSide = 1 << 30;
constexpr uint64_t kChunkTriangles = 1 << 16;  // sources this large are classified on threads

// A triangle that passed classification. It stores where its indices are, not its corners, so the
// sources and their world positions must stay alive until the raster is done.
struct Tri {
    uint32_t source;
    uint32_t first;  // position of its first index in the source's index array
    // Grid rows the triangle touches, both inclusive and already clamped to the grid.
    uint32_t row0, row1;
    uint8_t flags, cut;
};

// Bounds in x and z that start inside out, so the first widen sets all four sides. Code below
// tests maxX < minX to see that nothing was added.
struct Box {
    float minX = kEmpty, minZ = kEmpty, maxX = -kEmpty, maxZ = -kEmpty;
    void widen(float x0, float z0, float x1, float z1) {
        minX = std::min(minX, x0);
        minZ = std::min(minZ, z0);
        maxX = std::max(maxX, x1);
        maxZ = std::max(maxZ, z1);
    }
};

// floor / ceil clamped to [lo, hi] in floating point before converting.
int32_t floorTo(double v, int32_t lo, int32_t hi) {
    // NaN is the one value unequal to itself. It has to be caught here because it would pass both
    // comparisons below and reach the integer conversion, which is undefined for it.
    if (!(v == v)) return lo;
    const double f = std::floor(v);
    return f <= lo ? lo : f >= hi ? hi : int32_t(f);
}
int32_t ceilTo(double v, int32_t lo, int32_t hi) {
    if (!(v == v)) return lo;
    const double f = std::ceil(v);
    return f <= lo ? lo : f >= hi ? hi : int32_t(f);
}

double msSince(Clock::time_point t0, Clock::time_point t1) {
    // Counts in nanoseconds first to keep the fraction: 1,500,000 ns gives 1.5 ms.
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
}

void zeroReport(WalkReport* report) {
    // Clears what an earlier build may have left in the caller's report; a null report is allowed.
    if (report) *report = WalkReport{};
}

// Counts, for every kept floor at the edge of the kept area, the source that bounds it.
void countBlockers(const Analysis& a, WalkReport& report) {
    const auto& spans = a.cs.spans;
    // How many cells to look outward: with a margin of 0.1 m and cells of 0.1 m this is 1 + 3 = 4.
    // The upper clamp leaves room for the added reach.
    const int32_t K = ceilTo(double(a.margin) / double(a.c), -kMaxSide, kMaxSide - kBlockerReach) +
                      kBlockerReach;
    // Ordered by source id, which settles ties in the sort at the end.
    std::map<int32_t, int32_t> counts;
    uint32_t open = 0;
    for (uint32_t s = 0; s < spans.size(); ++s) {
        if (!(spans[s].flags & 0x08)) continue;
        int dir = -1;
        // Takes the first of the four directions without a kept neighbour, so a corner floor is
        // counted once, not once per open side.
        for (int m = 0; m < 4 && dir < 0; ++m) {
            const int32_t l = a.links[s][size_t(m)];
            if (l < 0 || !(spans[size_t(l)].flags & 0x08)) dir = m;
        }
        // Kept neighbours on all four sides mean the floor is not at the edge.
        if (dir < 0) continue;
        // A negative margin can leave no cells to look at; the edge then counts as open.
        if (K < 1) {
            ++open;
            continue;
        }
        const float hi = spans[s].hi;
        bool ended = false, lastBridged = false;
        for (int32_t t = 1; t <= K && !ended; ++t) {
            // Widened to 64 bits because start plus distance could pass the int32_t range when the
            // reach is large.
            const int64_t x = int64_t(a.spanX[s]) + int64_t(kDdx[dir]) * t;
            const int64_t z = int64_t(a.spanZ[s]) + int64_t(kDdz[dir]) * t;
            if (x < 0 || z < 0 || x >= a.width || z >= a.height) {
                ++open;
                ended = true;
                break;
            }
            const size_t cell = size_t(z) * size_t(a.width) + size_t(x);
            int32_t blocker = -2;  // none
            for (uint32_t q = a.cs.cellStart[cell]; q < a.cs.cellStart[cell + 1]; ++q) {
                const CellSpan& o = spans[q];
                // A span blocks when it begins below head height and its top is more than a step
                // above the floor. With the floor at 0, headroom 1.6 and step 0.4, a shelf from
                // 0.5 to 0.6 blocks and a 0.3 box doesn't. A span flagged 0x02 blocks from a step
                // below the floor upward, so that box would block with the flag.
                if (o.lo < hi + a.head &&
                    (o.hi > hi + a.step || ((o.flags & 0x02) && o.hi > hi - a.step))) {
                    blocker = o.source;
                    break;
                }
            }
            if (blocker == -2) {
                lastBridged = false;
            } else if (blocker == -1) {
                // Source -1 names no input, so the search goes on past this cell for a real source
                // behind it.
                lastBridged = true;
            } else {
                ++counts[blocker];
                ended = true;
            }
            // An empty last cell makes the edge open; a search that ends on a cell of source -1
            // adds to neither count.
            if (!ended && t == K && !lastBridged && blocker == -2) ++open;
        }
    }
    report.blockers.clear();
    for (const auto& [id, n] : counts)
        if (n) report.blockers.push_back({id, n});
    // Largest count first. The stable sort keeps ids ascending among equals: 9 for source 5 and 3
    // each for 2 and 7 gives 5, 2, 7.
    std::stable_sort(report.blockers.begin(), report.blockers.end(),
                     [](const auto& p, const auto& q) { return p.second > q.second; });
    report.openEdges = open;
}

// Runs the phases in a fixed order, each feeding the next: corners to world space and bounds,
// extent, triangle records, bands, raster, spans, floors and links, clearance and regions, crop,
// smoothing. The grid is made first with its parameters filled in, so the early returns hand back
// a valid empty grid. Large intermediates are released as soon as the last phase that reads them
// is over.
std::shared_ptr<WalkGrid> build(const std::vector<WalkSource>& sources,
                                const std::vector<WalkSite>& sitesIn, const WalkParams& params,
                                WalkReport* report, const WalkSite* focusArg, int threads) {
    const Clock::time_point start = Clock::now();
    auto grid = std::make_shared<WalkGrid>();
    std::memcpy(grid->params, &params, sizeof grid->params);
    const float c = params.cellSize;
    // Written as !(c > 0) so that NaN is refused along with zero and negative sizes; everything
    // below divides by c.
    if (!(c > 0) || !std::isfinite(c)) {
        zeroReport(report);
        return grid;
    }

    // Sites with a non-finite coordinate are dropped.
    std::vector<WalkSite> sites;
    for (const WalkSite& s : sitesIn)
        if (std::isfinite(s[0]) && std::isfinite(s[1]) && std::isfinite(s[2])) sites.push_back(s);
    // The focus is the caller's when finite, else the first finite site, else the origin. Sources
    // and bounds are limited to the range around it.
    WalkSite focus{0, 0, 0};
    if (focusArg && std::isfinite((*focusArg)[0]) && std::isfinite((*focusArg)[1]) &&
        std::isfinite((*focusArg)[2]))
        focus = *focusArg;
    else if (!sites.empty())
        focus = sites[0];
    const float R = params.range;

    // Sources in world space, and the bounds.
    struct Kept {
        std::vector<float> world;
        float minX, minZ, maxX, maxZ;
    };
    std::vector<Kept> kept(sources.size());
    // Marks the sources that pass the tests below. Later loops go by this, since a rejected source
    // may already have its positions filled in.
    std::vector<uint8_t> use(sources.size(), 0);
    Box bounds;
    for (size_t i = 0; i < sources.size(); ++i) {
        const WalkSource& src = sources[i];
        if (src.role == 3 || !src.positions || !src.indices || src.vertexCount == 0) continue;
        const float* m = src.transform;
        std::vector<float>& w = kept[i].world;
        w.resize(size_t(src.vertexCount) * 3);
        float lo[3] = {kEmpty, kEmpty, kEmpty}, hi[3] = {-kEmpty, -kEmpty, -kEmpty};
        for (uint64_t v = 0; v < src.vertexCount; ++v) {
            const float* p = src.positions + 3 * v;
            float* q = w.data() + 3 * v;
            for (int k = 0; k < 3; ++k) {
                // The matrix is stored by columns, with the translation in elements 12 to 14.
                q[k] = m[k] * p[0] + m[4 + k] * p[1] + m[8 + k] * p[2] + m[12 + k];
            }
            // A non-finite corner stays in the array so the indices still fit, but must not spoil
            // the bounds. Triangles that use it are dropped during classification.
            if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) continue;
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], q[k]);
                hi[k] = std::max(hi[k], q[k]);
            }
        }
        if (lo[0] > hi[0]) continue;  // no finite vertex
        // Measured per axis in world space, so scaling counts. A limit of zero or less means none.
        if (src.maxExtent > 0 && (hi[0] - lo[0] > src.maxExtent || hi[1] - lo[1] > src.maxExtent ||
                                  hi[2] - lo[2] > src.maxExtent))
            continue;
        // A source is left out when its box misses the focus ± range on one axis, height included.
        // One that merely touches the range is kept whole.
        bool outside = false;
        for (int k = 0; k < 3; ++k)
            outside = outside || hi[k] < focus[size_t(k)] - R || lo[k] > focus[size_t(k)] + R;
        if (outside) continue;
        use[i] = 1;
        kept[i].minX = lo[0];
        kept[i].minZ = lo[2];
        kept[i].maxX = hi[0];
        kept[i].maxZ = hi[2];
        // Clipped to the range so one huge source can't inflate the grid. A source without
        // `bounds` is still rastered, but only where the grid reaches for other reasons.
        if (src.bounds)
            bounds.widen(std::max(lo[0], focus[0] - R), std::max(lo[2], focus[2] - R),
                         std::min(hi[0], focus[0] + R), std::min(hi[2], focus[2] + R));
    }
    // Sites widen by ± 2 m; a site far enough out to make the grid huge widens it only up to
    // the focus ± (range + 2 m), as sources do.
    const auto cellsOf = [&](const Box& b) {
        if (b.maxX < b.minX) return 0.0;
        // The same origin and size rules as the extent below, counted in double because the
        // product may be far beyond an integer when a site is very distant.
        const double ox = double(c) * std::floor(b.minX / c) - c, oz = double(c) * std::floor(b.minZ / c) - c;
        return (std::ceil((b.maxX - ox) / c) + 2) * (std::ceil((b.maxZ - oz) / c) + 2);
    };
    Box withSites = bounds;
    for (const WalkSite& s : sites)
        withSites.widen(s[0] - kSiteBox, s[2] - kSiteBox, s[0] + kSiteBox, s[2] + kSiteBox);
    if (cellsOf(withSites) > kMaxSiteCells) {
        // Starts over from the sources' bounds, dropping what the distant sites added.
        withSites = bounds;
        const float reach = R + kSiteBox;
        for (const WalkSite& s : sites) {
            const float x0 = std::max(s[0] - kSiteBox, focus[0] - reach);
            const float x1 = std::min(s[0] + kSiteBox, focus[0] + reach);
            const float z0 = std::max(s[2] - kSiteBox, focus[2] - reach);
            const float z1 = std::min(s[2] + kSiteBox, focus[2] + reach);
            // A site beyond the reach gives an inverted box and adds nothing. With focus 0 and
            // range 50 the reach is 52: a site at 60 gives 58 to 52 and is dropped, one at 53 adds
            // 51 to 52.
            if (x0 <= x1 && z0 <= z1) withSites.widen(x0, z0, x1, z1);
        }
    }
    bounds = withSites;
    // No source and no site left anything to cover.
    if (bounds.maxX < bounds.minX || bounds.maxZ < bounds.minZ) {
        zeroReport(report);
        return grid;
    }

    // Extent.
    const float originX = c * std::floor(bounds.minX / c) - c;
    const float originZ = c * std::floor(bounds.minZ / c) - c;
    // Continuing with origin 0.5 and c = 0.5, a maximum of 3.1 gives 6 + 2 = 8 cells, ending at
    // 4.5. The clamp stops 2 short so that the sum stays within kMaxSide.
    const int32_t W = ceilTo((bounds.maxX - originX) / c, 0, kMaxSide - 2) + 2;
    const int32_t H = ceilTo((bounds.maxZ - originZ) / c, 0, kMaxSide - 2) + 2;
    grid->originX = originX;
    grid->originZ = originZ;
    // Slopes are compared through the cosine of the angle between the normal and straight up,
    // which saves an arc cosine per triangle.
    const float cosMax = std::cos(params.maxSlope * kPi / 180.0f);

    // Triangles.
    std::vector<Tri> tris;
    // Holds differences between rows, not costs; the extra element takes the subtraction for
    // triangles that end in the last row.
    std::vector<double> costDiff(size_t(H) + 1, 0.0);
    const float gx1 = originX + float(W) * c, gz1 = originZ + float(H) * c;
    for (size_t si = 0; si < sources.size(); ++si) {
        if (!use[si]) continue;
        const WalkSource& src = sources[si];
        const Kept& k = kept[si];
        if (k.maxX < originX || k.minX > gx1 || k.maxZ < originZ || k.minZ > gz1 || src.indexCount <= 2)
            continue;
        const float* w = k.world.data();
        const bool blocking = src.role == 2 || src.role == 4;
        const bool explicitFloor = src.role == 1 || src.role == 5;
        const uint8_t srcCut = src.cutout ? 3 : 0;
        // The triangle at index position t: false when it is skipped.
        const auto classify = [&](uint64_t t, Tri& out, double& cost) {
            const uint32_t* ix = src.indices + t;
            // Must come before the corners are read, since these indices address the world
            // positions directly.
            if (ix[0] >= src.vertexCount || ix[1] >= src.vertexCount || ix[2] >= src.vertexCount)
                return false;
            const float* p0 = w + 3 * size_t(ix[0]);
            const float* p1 = w + 3 * size_t(ix[1]);
            const float* p2 = w + 3 * size_t(ix[2]);
            bool finite = true;
            for (int q = 0; q < 3; ++q)
                finite = finite && std::isfinite(p0[q]) && std::isfinite(p1[q]) && std::isfinite(p2[q]);
            if (!finite) return false;
            const float minZ = std::min({p0[2], p1[2], p2[2]}), maxZ = std::max({p0[2], p1[2], p2[2]});
            // Clamping to -1 and H lets the range come out empty for triangles outside the grid:
            // one wholly before it gets row0 = 0 and row1 = -1, one wholly past it gets row0 = H
            // and row1 = H - 1.
            const int32_t row0 = std::max(0, floorTo((minZ - originZ) / c, -1, H));
            const int32_t row1 = std::min(H - 1, floorTo((maxZ - originZ) / c, -1, H));
            if (row0 > row1) return false;
            // Converted to double before subtracting, so small triangles far from the origin lose
            // less precision.
            const double ax = double(p1[0]) - p0[0], ay = double(p1[1]) - p0[1], az = double(p1[2]) - p0[2];
            const double bx = double(p2[0]) - p0[0], by = double(p2[1]) - p0[1], bz = double(p2[2]) - p0[2];
            const double nx = ay * bz - az * by, ny = az * bx - ax * bz, nz = ax * by - ay * bx;
            const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
            // Drops triangles without area, which also keeps the division below away from zero.
            if (len < kMinNormal) return false;
            // The absolute value makes winding irrelevant: a floor facing down counts like one
            // facing up.
            const double u = std::fabs(ny) / len;
            uint8_t flags = 0, cut = srcCut;
            // The role decides before the look of the surface: a blocking or explicit floor source
            // keeps its role even when see-through. See-through and cutout surfaces without such a
            // role are rastered with no flags, so they never become floor by slope.
            if (blocking) {
                flags = 0x02;
            } else if (explicitFloor) {
                if (u < kMinExplicitUp) return false;
                flags = 0x05;
            } else if (src.seeThrough || src.cutout) {
                flags = 0;
            } else {
                // With a maximum slope of 45° the limit is 0.707: a 40° ramp has 0.766 and gets
                // 0x01, a 50° one has 0.643 and doesn't.
                flags = u >= double(cosMax) ? 0x01 : 0x00;
                cut = 0;
            }
            out = {uint32_t(si), uint32_t(t), uint32_t(row0), uint32_t(row1), flags, cut};
            const float minX = std::min({p0[0], p1[0], p2[0]}), maxX = std::max({p0[0], p1[0], p2[0]});
            // An estimate per row: the triangle's width in cells plus 2, so even the narrowest one
            // costs something.
            cost = double(maxX - minX) / c + 2;
            return true;
        };
        // Large sources are classified in chunks on the band threads; the records keep the
        // index order (the raster's merges depend on it).
        const uint64_t count = std::min<uint64_t>(src.indexCount / 3, (uint64_t(UINT32_MAX) - 2) / 3);
        // The count is capped so that an index position fits in the record's 32 bits, which also
        // lets the count itself pass as an int32_t below.
        const int32_t chunks = threads > 1 && count >= kChunkTriangles ? threads : 1;
        // Each chunk fills its own records and costs, so the threads need no lock.
        std::vector<std::vector<Tri>> part(static_cast<size_t>(chunks));
        std::vector<std::vector<double>> partCost(static_cast<size_t>(chunks));
        parallelBands(int32_t(count), chunks, [&](int32_t t0, int32_t t1, int32_t b) {
            std::vector<Tri>& out = part[size_t(b)];
            std::vector<double>& diff = partCost[size_t(b)];
            diff.assign(size_t(H) + 1, 0.0);
            out.reserve(size_t(t1 - t0));
            Tri tri;
            double cost;
            for (int64_t t = t0; t < t1; ++t) {
                if (!classify(uint64_t(t) * 3, tri, cost)) continue;
                out.push_back(tri);
                // Adds the cost at the first row and takes it off after the last. A cost of 5 on
                // rows 2 to 4 is +5 at 2 and -5 at 5, and the running sum gives 5 on those three
                // rows, however tall the triangle is.
                diff[tri.row0] += cost;
                diff[size_t(tri.row1) + 1] -= cost;
            }
        }, threads);
        // Joined in chunk order, which restores the order a single thread would have produced.
        for (int32_t b = 0; b < chunks; ++b) {
            tris.insert(tris.end(), part[size_t(b)].begin(), part[size_t(b)].end());
            for (size_t r = 0; r <= size_t(H); ++r) costDiff[r] += partCost[size_t(b)][r];
        }
    }

    // Bands by raster cost.
    const int32_t B = bandCount(H, threads);
    // Every bound starts at H, so bands that get no cut below are empty ones at the end.
    std::vector<int32_t> bound(size_t(B) + 1, H);
    bound[0] = 0;
    {
        std::vector<double> cost(static_cast<size_t>(H));
        double run = 0, total = 0;
        for (int32_t r = 0; r < H; ++r) {
            run += costDiff[size_t(r)];
            // Adding and subtracting doubles can leave a tiny negative remainder where the cost
            // should be zero.
            cost[size_t(r)] = std::max(0.0, run);
            // One extra per row lets empty rows count and keeps the total above zero.
            total += cost[size_t(r)] + 1;
        }
        int32_t b = 0;
        double s = 0;
        for (int32_t r = 1; r <= H; ++r) {
            if (b + 1 >= B) break;
            s += cost[size_t(r - 1)] + 1;
            // Cuts once the rows so far reach the next equal share: with 4 bands and a total of
            // 400 the first cut comes at 100 or more. A row closes at most one band, and the last
            // test gives each closed band at least one row.
            if (double(b + 1) * total / B <= s && r < H && bound[size_t(b)] <= r - 1) {
                bound[size_t(b) + 1] = r;
                ++b;
            }
        }
    }
    std::vector<int32_t> bandOfRow(static_cast<size_t>(H));
    for (int32_t b = 0; b < B; ++b)
        for (int32_t r = bound[size_t(b)]; r < bound[size_t(b) + 1]; ++r) bandOfRow[size_t(r)] = b;
    std::vector<std::vector<uint32_t>> lists(static_cast<size_t>(B));
    // A triangle across a boundary is listed in each band it touches, and each band's raster is
    // set up for its own rows. Going through the triangles in order keeps the lists in that order
    // too.
    for (uint32_t t = 0; t < tris.size(); ++t)
        for (int32_t b = bandOfRow[tris[t].row0]; b <= bandOfRow[tris[t].row1]; ++b)
            lists[size_t(b)].push_back(t);
    std::vector<Raster> rasters(static_cast<size_t>(B));
    for (int32_t b = 0; b < B; ++b)
        rasters[size_t(b)].init(originX, originZ, c, W, bound[size_t(b)],
                                bound[size_t(b) + 1] - bound[size_t(b)]);

    // Raster.
    parallelBands(H, B, [&](int32_t, int32_t, int32_t b) {
        // Each call writes to its own raster and list and just reads the shared arrays, so the
        // bands can run side by side.
        Raster& r = rasters[size_t(b)];
        for (uint32_t t : lists[size_t(b)]) {
            const Tri& tri = tris[t];
            const WalkSource& src = sources[tri.source];
            const float* w = kept[tri.source].world.data();
            const uint32_t* ix = src.indices + tri.first;
            r.triangle(w + 3 * size_t(ix[0]), w + 3 * size_t(ix[1]), w + 3 * size_t(ix[2]), tri.flags,
                       src.id, tri.cut);
        }
        // Swapping with an empty vector gives the memory back at once, which clear() would not do.
        std::vector<uint32_t>().swap(lists[size_t(b)]);
    }, threads);
    const Clock::time_point rasterEnd = Clock::now();
    // Taken before the records are released, for the report at the end.
    const uint64_t triangleCount = tris.size();
    std::vector<Tri>().swap(tris);
    std::vector<Kept>().swap(kept);

    // Analysis.
    Analysis a;
    a.c = c;
    a.step = params.maxStep;
    a.head = params.headroom;
    a.margin = params.edgeMargin;
    a.seam = params.seamWidth;
    a.minFloorArea = params.minFloorArea;
    a.originX = originX;
    a.originZ = originZ;
    a.width = W;
    a.height = H;
    a.bands = B;
    a.threads = threads;
    // The rasters must outlive floorsAndLinks, which flattens them again after bridging seams;
    // they are released right after it.
    a.rasters = &rasters;
    a.bandOfRow = std::move(bandOfRow);
    a.sites = sites;
    a.focus = focus;
    flatten(rasters, a.cs);
    floorsAndLinks(a);
    std::vector<Raster>().swap(rasters);
    clearanceAndRegions(a);
    // Has to follow clearanceAndRegions, since it goes by the final flags, and precede the crop,
    // since it uses coordinates of the full grid.
    if (report) countBlockers(a, *report);

    // Crop to the walkable cells and a margin.
    int32_t x0 = W, x1 = -1, z0 = H, z1 = -1;
    // Finds the smallest rectangle of cells with a span that has 0x08 or 0x40 set; one such span
    // settles a cell.
    for (int32_t z = 0; z < H; ++z)
        for (int32_t x = 0; x < W; ++x) {
            const size_t cell = size_t(z) * size_t(W) + size_t(x);
            for (uint32_t q = a.cs.cellStart[cell]; q < a.cs.cellStart[cell + 1]; ++q)
                if (a.cs.spans[q].flags & 0x48) {
                    x0 = std::min(x0, x);
                    x1 = std::max(x1, x);
                    z0 = std::min(z0, z);
                    z1 = std::max(z1, z);
                    break;
                }
        }
    // Nothing walkable: the size stays at its default, and the single 0 is the closing entry of an
    // empty cell table.
    if (x1 < 0) {
        grid->cellStart = {0};
    } else {
        // With cells of 0.5 m the margin is 6 cells; it is cut off below where the full grid ends.
        const int32_t M = ceilTo(kCropMargin / c, 0, kMaxSide);
        x0 = std::max(0, x0 - M);
        z0 = std::max(0, z0 - M);
        // Both terms can be near 2^30, so their sum is formed in 64 bits.
        x1 = int32_t(std::min<int64_t>(W - 1, int64_t(x1) + M));
        z1 = int32_t(std::min<int64_t>(H - 1, int64_t(z1) + M));
        // Moves by whole cells, which keeps the cropped grid on the same cell lines.
        grid->originX = originX + float(x0) * c;
        grid->originZ = originZ + float(z0) * c;
        grid->width = x1 - x0 + 1;
        grid->height = z1 - z0 + 1;
        grid->cellStart.reserve(size_t(grid->width) * size_t(grid->height) + 1);
        grid->spans.reserve(a.cs.spans.size());
        for (int32_t z = z0; z <= z1; ++z)
            for (int32_t x = x0; x <= x1; ++x) {
                const size_t cell = size_t(z) * size_t(W) + size_t(x);
                // Stored before the cell's spans are added, so cell k owns the spans from
                // cellStart[k] up to cellStart[k + 1]. An empty cell repeats the same number, and
                // the entry pushed after the loops closes the last cell.
                grid->cellStart.push_back(uint32_t(grid->spans.size()));
                for (uint32_t q = a.cs.cellStart[cell]; q < a.cs.cellStart[cell + 1]; ++q) {
                    const CellSpan& s = a.cs.spans[q];
                    WalkSpan o;
                    o.lo = s.lo;
                    o.hi = s.hi;
                    o.flags = s.flags;
                    // Whole centimetres in one byte: 1.234 m becomes 123, and 2.55 m or more
                    // becomes 255.
                    o.clearance = uint8_t(std::min(255.0f, std::round(a.distance[q] * 100.0f)));
                    // Starts as the raw height; smoothHeights runs once all spans are in place.
                    o.smoothed = s.hi;
                    o.extra = s.cut;
                    grid->spans.push_back(o);
                }
            }
        grid->cellStart.push_back(uint32_t(grid->spans.size()));
    }
    grid->area = a.keptArea;
    smoothHeights(*grid, std::max(threads, 1));

    if (report) {
        report->keptArea = a.keptArea;
        report->bridgedArea = a.bridgedArea;
        report->leftOutArea = a.leftOutArea;
        report->keptRegions = a.keptRegions;
        report->leftOutRegions = a.leftOutRegions;
        report->triangles = triangleCount;
        // Counts the spans left after the crop, whereas the triangles are those that passed
        // classification, before any crop.
        report->spans = grid->spans.size();
        report->width = grid->width;
        report->height = grid->height;
        const Clock::time_point end = Clock::now();
        report->totalMs = msSince(start, end);
        // Measured from the start, so it includes transforming, classifying and banding. The
        // bridging time then runs from the raster's end to the end of seam bridging.
        report->rasterMs = msSince(start, rasterEnd);
        report->bridgeMs = msSince(start, a.bridged) - report->rasterMs;
    }
    return grid;
}

}  // namespace

int32_t bandCount(int32_t height, int threads) {
    // Gives each band at least 16 rows, once the grid has that many, and at most 4 bands per
    // thread, counting 1 to 8 threads. A height of 200 with 8 threads gives 12 bands; 1000 rows
    // with 2 threads give 8, not 62.
    const int t = std::max(1, std::min(threads, 8));
    const int32_t b = height >= 16 ? height >> 4 : 1;
    return std::min(b, 4 * t);
}

std::shared_ptr<WalkGrid> buildWalkGrid(const std::vector<WalkSource>& sources,
                                        const std::vector<WalkSite>& sites,
                                        const WalkParams& params, WalkReport* report,
                                        const WalkSite* focus, int threads) {
    try {
        return build(sources, sites, params, report, focus, threads);
    } catch (const std::bad_alloc&) {
        // Never fails: a build too large for memory gives the empty grid.
        zeroReport(report);
        // A new grid, because the one under construction was lost with the exception. It still
        // carries the parameters, like the other empty results.
        auto grid = std::make_shared<WalkGrid>();
        std::memcpy(grid->params, &params, sizeof grid->params);
        return grid;
    }
}

}  // namespace walkgrid_detail

std::shared_ptr<WalkGrid> buildWalkGrid(const std::vector<WalkSource>& sources,
                                        const std::vector<WalkSite>& sites,
                                        const WalkParams& params, WalkReport* report,
                                        const WalkSite* focus) {
    // Uses the machine's thread count; the inner function lets a caller choose the number.
    return walkgrid_detail::buildWalkGrid(sources, sites, params, report, focus,
                                          walkgrid_detail::hardwareThreads());
}
