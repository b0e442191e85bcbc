// Distance of every clear floor to the edge of the walkable area (straight runs of edge
// treated as straight walls), inner floors, regions and which of them are kept, the edge
// band, and the final span flags.
#include <algorithm>
#include <cmath>

#include "walk/walk_analysis.h"

namespace walkgrid_detail {
namespace {

// Clear spans and their links come in through Analysis, and distances, inner marks, region numbers
// and flag bits go back into it. Edge sites are collected where links are missing, pulled onto
// fitted lines, and handed from span to span until the floors know a near site. Floors far enough
// from theirs become inner, connected inner floors become regions, and seeds and area decide which
// regions stay. The steps of clearanceAndRegions must run in their order, as later ones read what
// earlier ones stored.
constexpr int kFitSteps = 5;          // link steps within which edge sites fit one wall
constexpr float kFitReach = 3.5f;     // cells
// The square of kFitReach; change the two together, since one sizes the search window and the
// other the circle inside it.
constexpr float kFitReach2 = 12.25f;  // cells²
// The site being fitted counts too, so five neighbours are enough.
constexpr size_t kFitMinSites = 6;
constexpr double kLineRatio = 0.06;
// Largest mean squared offset from the line in cells², so about 0.45 of a cell.
constexpr double kLineSpread = 0.2;
constexpr float kUnset = 1e30f;
constexpr float kUnsetTest = 1e29f;
// Applied to squared cell distances, so a floor that no site reached ends up 10,000 cells deep
// instead of overflowing later sums.
constexpr float kBestCap = 1e8f;
constexpr float kInnerSlack = 1e-4f;
constexpr float kSiteReachY = 0.6f;  // a site seeds floors within this height
constexpr float kSiteReach = 1.0f;   // metres around a site that it seeds

// A point on the walkable edge, at the middle of a cell side or at a cell corner. Corner normals
// such as (-1, 1) are not unit length, which is enough because only the sign of their dot product
// is used.
struct Site {
    float x, z;       // cell units from the grid origin
    uint32_t span;
    int8_t nx, nz;    // side normal
    float lx, lz;     // fitted line normal, (0, 0) without a line
};

// floor(v) clamped to [lo, hi] in floating point before the conversion; NaN gives lo.
int64_t floorClamped(float v, int64_t lo, int64_t hi) {
    if (!(v == v)) return lo;
    const float f = std::floor(v);
    if (f <= float(lo)) return lo;
    if (f >= float(hi)) return hi;
    return int64_t(f);
}

// Rounds up with the same bounds and NaN rule as floorClamped: 2.5 gives 3. Callers that pass -1
// as `lo` get -1 for NaN, which leaves their loops empty.
int64_t ceilClamped(float v, int64_t lo, int64_t hi) {
    if (!(v == v)) return lo;
    const float f = std::ceil(v);
    if (f <= float(lo)) return lo;
    if (f >= float(hi)) return hi;
    return int64_t(f);
}

// Looks at the four sides of every clear span, where link 0 is -x, 1 is +z, 2 is +x and 3 is -z. A
// span in column 3, row 5 without link 0 yields a site at (3, 5.5).
std::vector<Site> edgeSites(const Analysis& a) {
    std::vector<Site> out;
    const auto& L = a.links;
    const auto missing = [&](int32_t s, int m) { return L[size_t(s)][size_t(m)] < 0; };
    for (uint32_t i = 0; i < a.cs.spans.size(); ++i) {
        if (!a.clear[i]) continue;
        const float cx = float(a.spanX[i]) + 0.5f, cz = float(a.spanZ[i]) + 0.5f;
        const auto& l = L[i];
        const auto emit = [&](float x, float z, int nx, int nz) {
            out.push_back({x, z, i, int8_t(nx), int8_t(nz), 0, 0});
        };
        // A missing link makes a side site. When both sides of a corner are linked but neither
        // neighbour links on to the diagonal cell, the corner itself is the edge; without that
        // site an inside corner would look open.
        if (l[0] < 0)
            emit(cx - 0.5f, cz, -1, 0);
        else if (l[1] >= 0 && missing(l[0], 1) && missing(l[1], 0))
            emit(cx - 0.5f, cz + 0.5f, -1, 1);
        if (l[1] < 0)
            emit(cx, cz + 0.5f, 0, 1);
        else if (l[2] >= 0 && missing(l[1], 2) && missing(l[2], 1))
            emit(cx + 0.5f, cz + 0.5f, 1, 1);
        if (l[2] < 0)
            emit(cx + 0.5f, cz, 1, 0);
        else if (l[3] >= 0 && missing(l[2], 3) && missing(l[3], 2))
            emit(cx + 0.5f, cz - 0.5f, 1, -1);
        if (l[3] < 0)
            emit(cx, cz - 0.5f, 0, -1);
        else if (l[0] >= 0 && missing(l[3], 0) && missing(l[0], 3))
            emit(cx - 0.5f, cz - 0.5f, -1, -1);
    }
    return out;
}

// Moves each site onto the straight wall its neighbours form, when they form one.
std::vector<Site> fitWalls(const Analysis& a, const std::vector<Site>& sites) {
    const int64_t W = a.width, H = a.height;
    // Sites bucketed by cell (counting sort) for the neighbourhood searches.
    const auto cellOf = [&](const Site& s) {
        // A site on the far border lies at x = W or z = H, one past the last cell, so it is
        // clamped into the last one.
        return size_t(floorClamped(s.z, 0, H - 1) * W + floorClamped(s.x, 0, W - 1));
    };
    std::vector<uint32_t> bucket(size_t(W * H) + 1, 0), order(sites.size());
    for (const Site& s : sites) ++bucket[cellOf(s) + 1];
    for (size_t k = 1; k < bucket.size(); ++k) bucket[k] += bucket[k - 1];
    {
        // A moving copy of the bucket starts, so that `bucket` still holds the ranges that the
        // searches below read.
        std::vector<uint32_t> fill(bucket.begin(), bucket.end() - 1);
        for (uint32_t k = 0; k < sites.size(); ++k) order[fill[cellOf(sites[k])]++] = k;
    }

    std::vector<Site> out = sites;
    const auto& spans = a.cs.spans;
    // Every fit reads only the unmoved sites and writes only its own copy, so chunks of sites
    // run on separate threads with the same result.
    const int32_t chunks = std::max(1, std::min(a.threads, int(sites.size() / 1024) + 1));
    parallelBands(int32_t(sites.size()), chunks, [&](int32_t first, int32_t end, int32_t) {
    // One array per chunk, never cleared between sites: each site writes its own mark, and marks
    // start at 1 so that the initial 0 matches none.
    std::vector<uint32_t> stamp(spans.size(), 0);
    std::vector<uint32_t> frontier, next;
    std::vector<float> px, pz;
    for (uint32_t si = uint32_t(first); si < uint32_t(end); ++si) {
        const Site& S = sites[si];
        const uint32_t mark = si + 1;
        // Spans within kFitSteps link steps of S's span.
        stamp[S.span] = mark;
        frontier.assign(1, S.span);
        // Breadth-first over clear spans only, so edges that are close in plan but not connected
        // nearby on foot stay out of the fit.
        for (int d = 0; d < kFitSteps && !frontier.empty(); ++d) {
            next.clear();
            for (uint32_t u : frontier)
                for (int32_t v : a.links[u])
                    if (v >= 0 && a.clear[size_t(v)] && stamp[size_t(v)] != mark) {
                        stamp[size_t(v)] = mark;
                        next.push_back(uint32_t(v));
                    }
            frontier.swap(next);
        }
        const float sHi = spans[S.span].hi;
        const int64_t x0 = floorClamped(S.x - kFitReach, 0, W - 1), x1 = floorClamped(S.x + kFitReach, 0, W - 1);
        const int64_t z0 = floorClamped(S.z - kFitReach, 0, H - 1), z1 = floorClamped(S.z + kFitReach, 0, H - 1);
        px.clear();
        pz.clear();
        for (int64_t z = z0; z <= z1; ++z)
            for (int64_t x = x0; x <= x1; ++x) {
                const size_t cell = size_t(z * W + x);
                for (uint32_t k = bucket[cell]; k < bucket[cell + 1]; ++k) {
                    const Site& T = sites[order[k]];
                    const float dx = T.x - S.x, dz = T.z - S.z;
                    if (dx * dx + dz * dz > kFitReach2) continue;
                    if (std::fabs(spans[T.span].hi - sHi) > a.step) continue;
                    if (stamp[T.span] != mark) continue;
                    // Opposite sides, such as (-1, 0) and (1, 0), never share a wall.
                    // Perpendicular ones give 0 and stay, because a slanting wall shows up as a
                    // staircase of both.
                    if (S.nx * T.nx + S.nz * T.nz < 0) continue;
                    px.push_back(T.x);
                    pz.push_back(T.z);
                }
            }
        // Skipped sites keep their place and a (0, 0) line normal, which Field::value reads as a
        // plain point.
        if (px.size() < kFitMinSites) continue;
        const double n = double(px.size());
        double mx = 0, mz = 0;
        for (size_t k = 0; k < px.size(); ++k) {
            mx += px[k];
            mz += pz[k];
        }
        mx /= n;
        mz /= n;
        double sxx = 0, szz = 0, sxz = 0;
        for (size_t k = 0; k < px.size(); ++k) {
            const double dx = px[k] - mx, dz = pz[k] - mz;
            sxx += dx * dx;
            szz += dz * dz;
            sxz += dx * dz;
        }
        const double tr = sxx + szz;
        // The eigenvalues of the 2x2 scatter matrix: l1 is the spread along the best line, l2
        // across it. Rounding can push the discriminant slightly below zero, hence the max before
        // the root.
        const double disc = std::max(0.0, tr * tr / 4 - (sxx * szz - sxz * sxz));
        const double l1 = tr / 2 + std::sqrt(disc), l2 = tr / 2 - std::sqrt(disc);
        // The first test rejects coinciding points and must precede the division. Seven sites one
        // cell apart in a row give l1 = 28 and l2 = 0 and pass.
        if (!(l1 > 1e-9 && l2 / l1 <= kLineRatio && l2 / n <= kLineSpread)) continue;
        double ex = sxz, ez = l1 - sxx;
        // For a wall exactly along x, sxz and l1 - sxx are both 0 and the eigenvector formula
        // yields no direction, so the axis with the larger spread is taken.
        if (std::fabs(ex) + std::fabs(ez) < 1e-12) {
            ex = sxx >= szz ? 1 : 0;
            ez = sxx >= szz ? 0 : 1;
        }
        const double len = std::sqrt(ex * ex + ez * ez);
        ex /= len;
        ez /= len;
        // Projects the site onto the line through the mean, so it slides only across the wall.
        const double t = (S.x - mx) * ex + (S.z - mz) * ez;
        out[si].x = float(mx + t * ex);
        out[si].z = float(mz + t * ez);
        // The sign of this normal is arbitrary; it is only used squared.
        out[si].lx = float(-ez);
        out[si].lz = float(ex);
    }
    }, a.threads);
    return out;
}

// Each span's best squared distance with the site it came from (position and line normal
// kept beside it, so the sweeps read one record per neighbour).
struct Near {
    // In squared cells, from the span's centre; kUnset until a site arrives.
    float best = kUnset;
    float x = 0, z = 0, lx = 0, lz = 0;
};

struct Field {
    const Analysis& a;
    std::vector<Near> near;

    // Squared distance from a centre to a site. When the centre is within one cell of the site
    // along its line, only the part across the line counts: an offset of (0.8, 3) with normal (0,
    // 1) gives 9, not 9.64. Farther along, the wall may have ended, so the plain distance holds.
    static float value(float cx, float cz, float tx, float tz, float lx, float lz) {
        const float dx = tx - cx, dz = tz - cz;
        const float e = dx * dx + dz * dz;
        if (lx != 0 || lz != 0) {
            const float nd = lx * dx + lz * dz;
            if (e - nd * nd <= 1) return nd * nd;
        }
        return e;
    }
    float value(uint32_t s, float tx, float tz, float lx, float lz) const {
        return value(float(a.spanX[s]) + 0.5f, float(a.spanZ[s]) + 0.5f, tx, tz, lx, lz);
    }
};

// One span's update from its neighbours: `best` is its record, `cx`, `cz` its centre.
struct Update {
    // Refers to the live array, so records stored earlier in the same pass are already seen.
    const std::vector<Near>& near;
    Near best;
    float cx, cz;
    // Takes over the neighbour's site, not its distance, and measures afresh from this centre, so
    // errors do not add up from step to step. On a tie the present site stays.
    void from(int32_t n) {
        if (n < 0) return;
        const Near& o = near[size_t(n)];
        if (o.best >= kUnsetTest) return;
        const float v = Field::value(cx, cz, o.x, o.z, o.lx, o.lz);
        if (v < best.best) best = {v, o.x, o.z, o.lx, o.lz};
    }
};

// Passes sites along links in alternating directions. Spans are numbered row by row, so going up
// through a row meets the -x neighbour first. Sites travel only over links, so an edge on an
// unlinked storey has no effect.
void sweep(Analysis& a, Field& f) {
    const auto& L = a.links;
    const auto link = [&](int32_t s, int m) { return s < 0 ? -1 : L[size_t(s)][size_t(m)]; };
    const size_t W = size_t(a.width);
    const auto& cs = a.cs.cellStart;
    auto& near = f.near;
    const auto start = [&](uint32_t s) {
        return Update{near, near[s], float(a.spanX[s]) + 0.5f, float(a.spanZ[s]) + 0.5f};
    };
    for (int round = 0; round < 2; ++round) {
        for (int32_t z = 0; z < a.height; ++z) {
            const uint32_t rs = cs[size_t(z) * W], re = cs[size_t(z + 1) * W];
            for (uint32_t s = rs; s < re; ++s) {
                if (!a.clear[s]) continue;
                const int32_t w = L[s][0], S = L[s][3], e = L[s][2];
                Update u = start(s);
                u.from(w);
                u.from(S);
                // The diagonal cells are mostly reached both ways round; a second update from
                // the same span changes nothing, so it is skipped.
                const int32_t sw = link(S, 0), ws = link(w, 3), se = link(S, 2), es = link(e, 3);
                u.from(sw);
                if (ws != sw) u.from(ws);
                u.from(se);
                if (es != se) u.from(es);
                near[s] = u.best;
            }
            // Runs back through the row so that sites found at its +x end also reach spans further
            // towards -x.
            for (uint32_t s = re; s-- > rs;)
                if (a.clear[s]) {
                    Update u = start(s);
                    u.from(L[s][2]);
                    near[s] = u.best;
                }
        }
        // The mirror image of the pass above, carrying sites from high rows to low ones.
        for (int32_t z = a.height; z-- > 0;) {
            const uint32_t rs = cs[size_t(z) * W], re = cs[size_t(z + 1) * W];
            for (uint32_t s = re; s-- > rs;) {
                if (!a.clear[s]) continue;
                const int32_t w = L[s][0], N = L[s][1], e = L[s][2];
                Update u = start(s);
                u.from(e);
                u.from(N);
                const int32_t ne = link(N, 2), en = link(e, 1), nw = link(N, 0), wn = link(w, 1);
                u.from(ne);
                if (en != ne) u.from(en);
                u.from(nw);
                if (wn != nw) u.from(wn);
                near[s] = u.best;
            }
            for (uint32_t s = rs; s < re; ++s)
                if (a.clear[s]) {
                    Update u = start(s);
                    u.from(L[s][0]);
                    near[s] = u.best;
                }
        }
    }
}

// Fills `distance` and `inner`; spans that are not clear keep 0 in both.
void measure(Analysis& a) {
    const std::vector<Site> sites = fitWalls(a, edgeSites(a));
    Field f{a, std::vector<Near>(a.cs.spans.size())};
    // A span may own several sites, and the nearest one starts its record.
    for (const Site& t : sites) {
        const float v = f.value(t.span, t.x, t.z, t.lx, t.lz);
        if (v < f.near[t.span].best) f.near[t.span] = {v, t.x, t.z, t.lx, t.lz};
    }
    sweep(a, f);

    const auto& spans = a.cs.spans;
    const int64_t W = a.width, H = a.height;
    const int64_t r = ceilClamped(a.margin / a.c, -1, std::max(W, H));
    // Compared with distances between cell centres, so the search reaches one cell beyond the
    // margin.
    const float reach2 = (a.c + a.margin) * (a.c + a.margin);
    a.distance.assign(spans.size(), 0);
    a.inner.assign(spans.size(), 0);
    for (uint32_t s = 0; s < spans.size(); ++s) {
        if (!a.clear[s]) continue;
        float d = a.c * std::sqrt(std::min(f.near[s].best, kBestCap));
        if (spans[s].flags & 0x04) {
            // An explicit floor counts as deep unless a blocker stands at body height nearby.
            bool blocked = false;
            const float hi = spans[s].hi;
            for (int64_t j = -r; j <= r && !blocked; ++j)
                for (int64_t i = -r; i <= r && !blocked; ++i) {
                    const int64_t x = a.spanX[s] + i, z = a.spanZ[s] + j;
                    if (x < 0 || z < 0 || x >= W || z >= H) continue;
                    if (float(i * i + j * j) * a.c * a.c > reach2) continue;
                    const size_t cell = size_t(z * W + x);
                    for (uint32_t q = a.cs.cellStart[cell]; q < a.cs.cellStart[cell + 1]; ++q) {
                        const CellSpan& o = spans[q];
                        // Blockers count when they overlap the height from one step below the
                        // floor to head height above it.
                        if ((o.flags & 0x02) && o.lo < hi + a.head && o.hi > hi - a.step) {
                            blocked = true;
                            break;
                        }
                    }
                }
            // Twice the margin lifts the floor over the inner test even right beside an edge.
            if (!blocked) d = std::max(d, 2 * a.margin);
        }
        a.distance[s] = d;
        // The slack keeps floors whose distance equals the margin from being lost to rounding.
        a.inner[s] = d >= a.margin - kInnerSlack;
    }
}

// Numbers the connected groups of inner floors and sums their areas. Bit 0 of regionFlag records
// that a region holds an explicit floor.
void findRegions(Analysis& a) {
    const auto& spans = a.cs.spans;
    const float cellArea = a.c * a.c;
    const int32_t count = findParts(
        a, [&](uint32_t i) { return a.inner[i] != 0; }, [](uint32_t, uint32_t) { return true; }, a.region);
    a.regionArea.assign(size_t(count), 0);
    a.regionFlag.assign(size_t(count), 0);
    for (size_t u = 0; u < spans.size(); ++u) {
        const int32_t R = a.region[u];
        if (R < 0) continue;
        a.regionArea[size_t(R)] += double(cellArea);
        if (spans[u].flags & 0x04) a.regionFlag[size_t(R)] |= 1;
    }
}

// Sets bit 1 of regionFlag on the region nearest to each site, or to the focus when there are no
// sites.
void seedRegions(Analysis& a) {
    // The fallback at the end reads element 0, so there must be at least one region.
    if (a.regionArea.empty()) return;
    std::vector<WalkSite> seeds = a.sites;
    if (seeds.empty()) seeds.push_back(a.focus);
    const int64_t W = a.width, H = a.height;
    const int64_t k = ceilClamped(kSiteReach / a.c, 0, std::max(W, H));
    const auto& spans = a.cs.spans;
    bool reached = false;
    constexpr int64_t kFar = int64_t(1) << 40;
    for (const WalkSite& site : seeds) {
        // The bound of 2^40 leaves room to add and subtract k; a site far outside or NaN then
        // simply covers no cells.
        const int64_t cx = floorClamped((site[0] - a.originX) / a.c, -kFar, kFar);
        const int64_t cz = floorClamped((site[2] - a.originZ) / a.c, -kFar, kFar);
        float bestCost = 0;
        int32_t bestRegion = -1;
        for (int64_t z = std::max<int64_t>(0, cz - k); z <= std::min(H - 1, cz + k); ++z)
            for (int64_t x = std::max<int64_t>(0, cx - k); x <= std::min(W - 1, cx + k); ++x) {
                const size_t cell = size_t(z * W + x);
                for (uint32_t q = a.cs.cellStart[cell]; q < a.cs.cellStart[cell + 1]; ++q) {
                    if (!a.inner[q]) continue;
                    const float dy = std::fabs(spans[q].hi - site[1]);
                    // Written as a negation so that a NaN height is rejected too.
                    if (!(dy <= kSiteReachY)) continue;
                    const float cost =
                        dy + std::hypot(float(x - cx) * a.c, float(z - cz) * a.c);
                    if (bestRegion < 0 || cost < bestCost) {
                        bestCost = cost;
                        bestRegion = a.region[q];
                    }
                }
            }
        if (bestRegion >= 0) {
            a.regionFlag[size_t(bestRegion)] |= 2;
            reached = true;
        }
    }
    if (!reached) {
        // When no seed touched inner floor, the largest region is kept so that the grid does not
        // end up empty; equal areas go to the lower number.
        size_t largest = 0;
        for (size_t R = 1; R < a.regionArea.size(); ++R)
            if (a.regionArea[R] > a.regionArea[largest]) largest = R;
        a.regionFlag[largest] |= 2;
    }
}

void keepAndFlag(Analysis& a) {
    for (size_t R = 0; R < a.regionArea.size(); ++R) {
        // Only regions held by an explicit floor alone need the minimum area; a seeded one has 2
        // or 3 here and stays at any size.
        if (a.regionFlag[R] == 1 && a.regionArea[R] < double(a.minFloorArea)) a.regionFlag[R] = 0;
        if (a.regionFlag[R]) {
            ++a.keptRegions;
            a.keptArea += a.regionArea[R];
        } else {
            ++a.leftOutRegions;
            a.leftOutArea += a.regionArea[R];
        }
    }
    auto& spans = a.cs.spans;
    const auto kept = [&](uint32_t s) {
        return a.region[s] >= 0 && a.regionFlag[size_t(a.region[s])] != 0;
    };
    // The edge band: clear floors within ceil(margin / c) + 1 link steps of kept inner floor.
    std::vector<uint8_t> band(spans.size(), 0);
    // With a margin of 0.25 and cells of 0.1 this is 3, and the loop below makes 4 expansions. A
    // result of -1 means no band at all.
    const int64_t steps = ceilClamped(a.margin / a.c, -1, int64_t(1) << 30);
    if (steps >= 0) {
        std::vector<uint32_t> frontier, next;
        for (uint32_t s = 0; s < spans.size(); ++s)
            if (a.inner[s] && kept(s)) frontier.push_back(s);
        for (int64_t expansions = 1;; ++expansions) {
            next.clear();
            for (uint32_t u : frontier)
                for (int32_t v : a.links[u])
                    if (v >= 0 && a.clear[size_t(v)] && !a.inner[size_t(v)] && !band[size_t(v)]) {
                        band[size_t(v)] = 1;
                        next.push_back(uint32_t(v));
                    }
            if (expansions > steps || next.empty()) break;
            frontier.swap(next);
        }
    }
    for (uint32_t s = 0; s < spans.size(); ++s) {
        // Clears bits 3, 5 and 6, which are decided here. Bit 4 survives only on inner and band
        // floors, as the last branch masks it out too.
        uint8_t f = spans[s].flags & 0x97;
        if (a.inner[s])
            f |= kept(s) ? 0x08 : 0x20;
        else if (band[s])
            f |= 0x40;
        else
            f = spans[s].flags & 0x87;
        spans[s].flags = f;
    }
}

}  // namespace

void clearanceAndRegions(Analysis& a) {
    measure(a);
    findRegions(a);
    seedRegions(a);
    keepAndFlag(a);
}

}  // namespace walkgrid_detail
