// Floors a person can stand on, bridges over narrow seams, links between neighbouring
// floors, cuts across steps between distinct areas, and the removal of small pits and
// plateaus.
#include <algorithm>
#include <cmath>

#include "walk/walk_analysis.h"

namespace walkgrid_detail {
namespace {

// Turns the flattened spans into a graph of standable floors, in an order the steps depend on. A
// clear flag per span says what counts as floor; bridging adds spans and rebuilds the list, so the
// flags are computed again before the links, which store span indices, are made. Linked floors of
// nearly equal height are grouped into components, whose area, perimeter and mark then decide
// which steps lose their links and which small components stop being floor. Bridging and linking
// work in parallel bands of rows, each writing only its own list or the entries of its own cells.
constexpr int kBridgeDx[4] = {1, 0, 1, 1};  // along x, along z, the two diagonals
constexpr int kBridgeDz[4] = {0, 1, 1, -1};
constexpr float kSqrt2 = 1.41421f;
// Added before rounding down, so a quotient that lands just under a whole number, such as 2.99999,
// still counts as 3 cells.
constexpr float kRoundUp = 0.001f;
constexpr float kSameHeight = 0.05f;     // bridges and component floors this close are one
// Lets a height difference of exactly a.step pass the strict comparison in linkFloors despite
// float rounding.
constexpr float kLinkSlack = 1e-4f;
constexpr float kStepCut = 0.23f;        // steps higher than this may separate areas
constexpr double kLargeArea = 4.0;       // m²: areas this large keep their steps and ledges
constexpr double kCompact = 0.9;         // 2·area/perimeter of a room that is not thin
constexpr double kLedgeMinNeighbour = 0.08;
constexpr float kLedgeDrop = 0.12f;
constexpr int kLedgePasses = 12;

struct Add {
    uint64_t cell;  // row*width + column
    float height;
};

// The flags run parallel to a.cs.spans, so they are stale as soon as that list is rebuilt and this
// must run again.
void computeClear(Analysis& a) {
    const size_t cells = a.cs.cellStart.size() - 1;
    a.clear.assign(a.cs.spans.size(), 0);
    for (size_t cell = 0; cell < cells; ++cell) {
        const uint32_t e = a.cs.cellStart[cell + 1];
        for (uint32_t i = a.cs.cellStart[cell]; i < e; ++i) {
            const CellSpan& s = a.cs.spans[i];
            // Bit 0x01 must be set and bits 0x02 and 0x80 clear; 0x80 is the bit removeLedges
            // sets. The gap above hi must also be at least a.head.
            a.clear[i] = (s.flags & 0x83) == 0x01 && a.nextLo(i, e) - s.hi >= a.head;
        }
    }
}

// Each cell P looks back and forward along four directions for two floors within a.step of each
// other, and proposes a floor for itself at the interpolated height. Proposals are collected first
// and added afterwards, so no bridge serves as the end of another.
void bridgeSeams(Analysis& a) {
    const int32_t ra = int32_t(std::floor(std::min(a.seam / a.c + kRoundUp, 1e6f)));
    // A diagonal step is longer, so fewer cells fit the same seam: with a.seam 0.3 and a.c 0.1, ra
    // is 3 and rd is 2.
    const int32_t rd = int32_t(std::floor(std::min(a.seam / (a.c * kSqrt2) + kRoundUp, 1e6f)));
    // With no whole cell to span, the spans and the clear flags from the first computeClear stay
    // as they are.
    if (!(ra >= 1)) return;
    const int32_t W = a.width, H = a.height;
    const auto& start = a.cs.cellStart;
    const auto& spans = a.cs.spans;
    const auto clearNear = [&](size_t cell, float h) {
        for (uint32_t i = start[cell]; i < start[cell + 1]; ++i)
            if (a.clear[i] && std::fabs(spans[i].hi - h) <= a.step) return true;
        return false;
    };
    std::vector<std::vector<Add>> lists(size_t(a.bands));
    parallelBands(H, a.bands, [&](int32_t r0, int32_t r1, int32_t band) {
        std::vector<Add>& out = lists[size_t(band)];
        for (int32_t z = r0; z < r1; ++z)
            for (int32_t x = 0; x < W; ++x) {
                const size_t P = size_t(z) * size_t(W) + size_t(x);
                bool pFloor = false;
                for (uint32_t i = start[P]; i < start[P + 1]; ++i) pFloor = pFloor || a.clear[i];
                for (int d = 0; d < 4; ++d) {
                    const int dx = kBridgeDx[d], dz = kBridgeDz[d];
                    const int32_t n = d < 2 ? ra : rd;
                    for (int32_t j = 1; j <= n; ++j) {
                        const int64_t bx = int64_t(x) - int64_t(dx) * j, bz = int64_t(z) - int64_t(dz) * j;
                        if (bx < 0 || bz < 0 || bx >= W || bz >= H) break;
                        const size_t B = size_t(bz) * size_t(W) + size_t(bx);
                        for (uint32_t bi = start[B]; bi < start[B + 1]; ++bi) {
                            if (!a.clear[bi]) continue;
                            const float I = spans[bi].hi;
                            if (j == 1) {
                                // P already continues this floor, so there is no seam starting
                                // here.
                                if (pFloor && clearNear(P, I)) continue;
                            } else {
                                // Only the floor nearest to P may anchor a bridge; if a cell
                                // between has floor near the same height, that cell is the better
                                // end and is tried at its own j.
                                bool between = false;
                                for (int32_t t = 1; t < j && !between; ++t)
                                    between = clearNear(size_t(z - dz * t) * size_t(W) + size_t(x - dx * t), I);
                                if (between) continue;
                            }
                            bool found = false;
                            float Lf = 0;
                            int32_t m = 1;
                            // The seam is j + m - 1 cells wide, P included, and may not exceed n.
                            // With n = 3 and j = 2, m goes up to 2. The loop stops at the nearest
                            // match, and m keeps its distance for the interpolation.
                            for (; j + m - 1 <= n; ++m) {
                                const int64_t fx = int64_t(x) + int64_t(dx) * m, fz = int64_t(z) + int64_t(dz) * m;
                                if (fx < 0 || fz < 0 || fx >= W || fz >= H) break;
                                const size_t F = size_t(fz) * size_t(W) + size_t(fx);
                                for (uint32_t fi = start[F]; fi < start[F + 1] && !found; ++fi)
                                    if (a.clear[fi] && std::fabs(spans[fi].hi - I) <= a.step) {
                                        found = true;
                                        Lf = spans[fi].hi;
                                    }
                                if (found) break;
                            }
                            if (!found) continue;
                            // Linear between the two ends: with I = 0, Lf = 0.2, j = 1 and m = 3,
                            // P gets 0.05, and the next cell, at j = 2 and m = 2, gets 0.1.
                            const float L = I + float(j) * (Lf - I) / float(j + m);
                            if (pFloor && clearNear(P, L)) continue;
                            bool blocked = false;
                            for (uint32_t q = start[P]; q < start[P + 1] && !blocked; ++q) {
                                const CellSpan& s = spans[q];
                                // A span starting below head height blocks when it rises more than
                                // a.step over the new floor. One with bit 0x02 blocks even when it
                                // ends up to a.step below it.
                                blocked = s.lo < L + a.head &&
                                          (s.hi > L + a.step || ((s.flags & 0x02) && s.hi > L - a.step));
                            }
                            if (blocked) continue;
                            out.push_back({P, L});
                        }
                    }
                }
            }
    }, a.threads);
    std::vector<Add> all;
    size_t total = 0;
    for (const auto& l : lists) total += l.size();
    all.reserve(total);
    for (auto& l : lists) {
        all.insert(all.end(), l.begin(), l.end());
        std::vector<Add>().swap(l);
    }
    // Sorting puts the proposals of one cell side by side, whatever direction or band they came
    // from, and makes the outcome independent of how the rows were split.
    std::sort(all.begin(), all.end(), [](const Add& p, const Add& q) {
        return p.cell != q.cell ? p.cell < q.cell : p.height < q.height;
    });
    uint64_t count = 0;
    for (size_t k = 0; k < all.size(); ++k) {
        // The comparison is with the previous proposal, even a skipped one, so a chain collapses
        // to its lowest height: 0, 0.04 and 0.08 leave only 0.
        if (k > 0 && all[k - 1].cell == all[k].cell &&
            all[k].height - all[k - 1].height < kSameHeight)
            continue;
        const int32_t row = int32_t(all[k].cell / uint64_t(W));
        Raster& r = (*a.rasters)[size_t(a.bandOfRow[size_t(row)])];
        // The raster counts cells from its own first row: with W = 100 and firstRow = 16, cell
        // 1650 becomes 50. The span has no thickness, and 0x11 marks it as floor (0x01) and as a
        // bridge (0x10).
        r.add(int32_t(all[k].cell - uint64_t(W) * uint64_t(r.firstRow)), all[k].height,
              all[k].height, 0x11, -1, 0);
        ++count;
    }
    a.bridgedArea = double(count) * double(a.c) * double(a.c);
    flatten(*a.rasters, a.cs);
    computeClear(a);
    // Spans that did not come out clear after the rebuild lose the bridge bit, so 0x10 is left
    // only on usable floor.
    for (size_t i = 0; i < a.cs.spans.size(); ++i)
        if (!a.clear[i]) a.cs.spans[i].flags &= uint8_t(~0x10);
}

// Gives each clear span at most one link per direction, to the clear span of the neighbouring cell
// closest in height; -1 means none. Each side chooses for itself. spanX and spanZ are filled for
// spans that are not clear too.
void linkFloors(Analysis& a) {
    const int32_t W = a.width, H = a.height;
    const auto& start = a.cs.cellStart;
    const auto& spans = a.cs.spans;
    a.links.assign(spans.size(), {-1, -1, -1, -1});
    a.spanX.assign(spans.size(), 0);
    a.spanZ.assign(spans.size(), 0);
    parallelBands(H, a.bands, [&](int32_t r0, int32_t r1, int32_t) {
        for (int32_t z = r0; z < r1; ++z)
            for (int32_t x = 0; x < W; ++x) {
                const size_t cell = size_t(z) * size_t(W) + size_t(x);
                const uint32_t ke = start[cell + 1];
                for (uint32_t k = start[cell]; k < ke; ++k) {
                    a.spanX[k] = x;
                    a.spanZ[k] = z;
                    if (!a.clear[k]) continue;
                    const float kh = spans[k].hi, kNext = a.nextLo(k, ke);
                    for (int m = 0; m < 4; ++m) {
                        const int32_t nx = x + kDdx[m], nz = z + kDdz[m];
                        if (nx < 0 || nz < 0 || nx >= W || nz >= H) continue;
                        const size_t nc = size_t(nz) * size_t(W) + size_t(nx);
                        const uint32_t ee = start[nc + 1];
                        float best = a.step + kLinkSlack;
                        for (uint32_t e = start[nc]; e < ee; ++e) {
                            if (!a.clear[e]) continue;
                            const float d = std::fabs(spans[e].hi - kh);
                            // Head room must hold in the opening shared by both cells: floors at 0
                            // and 0.3 under limits of 2.0 and 2.5 leave 2.0 - 0.3 = 1.7, which is
                            // too little if a.head is 1.8.
                            if (d < best && std::min(kNext, a.nextLo(e, ee)) -
                                                    std::max(kh, spans[e].hi) >=
                                                a.head) {
                                a.links[k][size_t(m)] = int32_t(e);
                                best = d;
                            }
                        }
                    }
                }
            }
    }, a.threads);
}

void findComponents(Analysis& a) {
    const auto& spans = a.cs.spans;
    const float cellArea = a.c * a.c;
    // Compares two spans, not the height range of a whole component.
    const auto sameFloor = [&](uint32_t u, uint32_t l) {
        return std::fabs(spans[l].hi - spans[u].hi) <= kSameHeight;
    };
    const int32_t count = findParts(a, [&](uint32_t i) { return a.clear[i] != 0; }, sameFloor, a.component);
    a.compArea.assign(size_t(count), 0);
    a.compPerimeter.assign(size_t(count), 0);
    a.compMark.assign(size_t(count), 0);
    // Area and perimeter add equal terms, so the order of the spans does not matter.
    for (size_t u = 0; u < spans.size(); ++u) {
        const int32_t K = a.component[u];
        if (K < 0) continue;
        a.compArea[size_t(K)] += double(cellArea);
        if (spans[u].flags & 0x04) a.compMark[size_t(K)] = 1;
        // Every side without a link, or with a link to a different height, adds one cell edge. A
        // lone cell therefore counts four edges.
        for (int32_t l : a.links[u])
            if (l < 0 || !sameFloor(uint32_t(u), uint32_t(l))) a.compPerimeter[size_t(K)] += double(a.c);
    }
}

// Drops links over steps higher than kStepCut between components, unless both are large and
// compact or either is marked. The test is symmetric, so a link in the opposite direction is
// dropped in the same sweep. Components and their areas are not recomputed.
void cutSteps(Analysis& a) {
    const auto& spans = a.cs.spans;
    const double c = a.c;
    for (size_t s = 0; s < spans.size(); ++s) {
        const int32_t c1 = a.component[s];
        if (c1 < 0) continue;
        for (int m = 0; m < 4; ++m) {
            const int32_t v = a.links[s][size_t(m)];
            if (v < 0) continue;
            const int32_t c2 = a.component[size_t(v)];
            if (c2 < 0 || c2 == c1 || std::fabs(spans[size_t(v)].hi - spans[s].hi) <= kStepCut)
                continue;
            const double a1 = a.compArea[size_t(c1)], a2 = a.compArea[size_t(c2)];
            const double p1 = a.compPerimeter[size_t(c1)], p2 = a.compPerimeter[size_t(c2)];
            // A 2 m by 2 m floor just qualifies: area 4, perimeter 8, ratio 1.0. A strip of 0.8 m
            // by 10 m has area 8 but a ratio of 16 / 21.6 = 0.74, so its high steps are cut.
            const bool keep = std::min(a1, a2) >= kLargeArea &&
                              std::min(2 * a1 / std::max(p1, c), 2 * a2 / std::max(p2, c)) >= kCompact;
            if (!keep && !a.compMark[size_t(c1)] && !a.compMark[size_t(c2)])
                a.links[s][size_t(m)] = -1;
        }
    }
}

// Removes small unmarked components whose remaining neighbours all lie at least kLedgeDrop lower,
// or all at least that much higher. It runs after cutSteps, so a component that lost all its cross
// links there is not touched and stays.
void removeLedges(Analysis& a) {
    const size_t comps = a.compArea.size();
    if (comps == 0) return;
    auto& spans = a.cs.spans;
    // The links between components (they do not change from pass to pass), with both tops.
    struct Cross {
        int32_t from, to;
        float hi, toHi;
    };
    std::vector<Cross> cross;
    for (size_t s = 0; s < spans.size(); ++s) {
        const int32_t c1 = a.component[s];
        if (c1 < 0) continue;
        for (int m = 0; m < 4; ++m) {
            const int32_t v = a.links[s][size_t(m)];
            if (v < 0) continue;
            const int32_t c2 = a.component[size_t(v)];
            if (c2 < 0 || c2 == c1 || a.compArea[size_t(c2)] < kLedgeMinNeighbour) continue;
            cross.push_back({c1, c2, spans[s].hi, spans[size_t(v)].hi});
        }
    }
    std::vector<uint8_t> removed(comps, 0), touched, allBelow, allAbove;
    for (int pass = 0; pass < kLedgePasses; ++pass) {
        touched.assign(comps, 0);
        allBelow.assign(comps, 1);
        allAbove.assign(comps, 1);
        for (const Cross& x : cross) {
            // Removed components no longer count as neighbours, so one removal can expose the next
            // component in a later pass, up to kLedgePasses.
            if (removed[size_t(x.from)] || removed[size_t(x.to)]) continue;
            touched[size_t(x.from)] = 1;
            // A platform at 0.20 beside a floor at 0 keeps allBelow, since 0 is not above 0.08. At
            // 0.10 both flags fall and it stays, as does a stair tread with one neighbour below
            // and one above.
            if (x.toHi > x.hi - kLedgeDrop) allBelow[size_t(x.from)] = 0;
            if (x.toHi < x.hi + kLedgeDrop) allAbove[size_t(x.from)] = 0;
        }
        bool any = false;
        for (size_t k = 0; k < comps; ++k)
            if (!removed[k] && touched[k] && (allBelow[k] || allAbove[k]) &&
                a.compArea[k] < kLargeArea && !a.compMark[k]) {
                removed[k] = 1;
                any = true;
            }
        if (!any) break;
    }
    // The spans keep their component number, so later code must look at clear, not at the
    // component, to tell whether a floor survived.
    for (size_t s = 0; s < spans.size(); ++s) {
        const int32_t k = a.component[s];
        if (k >= 0 && removed[size_t(k)]) {
            a.clear[s] = 0;
            spans[s].flags |= 0x80;
        }
    }
    // Links are dropped by their target; a removed span may still hold links to surviving floors.
    for (auto& l : a.links)
        for (int32_t& v : l)
            if (v >= 0 && !a.clear[size_t(v)]) v = -1;
}

}  // namespace

void floorsAndLinks(Analysis& a) {
    computeClear(a);
    bridgeSeams(a);
    // Taken after the final flatten, so the time up to here includes rebuilding the spans but not
    // linking.
    a.bridged = std::chrono::steady_clock::now();
    linkFloors(a);
    findComponents(a);
    cutSteps(a);
    removeLedges(a);
}

}  // namespace walkgrid_detail
