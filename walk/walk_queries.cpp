// Floor, clearance, sliding, head and segment queries on a walk grid.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "walk/walk_grid.h"

namespace {

// Answers point, move and segment queries against a grid whose cells hold vertical spans, without
// changing the grid. Each public method wraps the grid in a View, which checks it and turns
// positions into cell indices. fieldAt is the shared core: it blends the clearances of nearby
// cells into one smooth value, where zero or more means room to stand, and can also give floor
// height and gradient. floorAtView picks a floor with it, move steps and slides along its zero
// line, and roomAt and trace probe with it. headPush works on solid spans alone.
constexpr float kFarCell = -0.02f;           // clearance of a cell with no floor in reach
constexpr float kGrowEps = 1e-4f;            // a clearance that grows by less is flat
constexpr float kDiagonal = 1.41421f;        // length of a diagonal neighbour step, in cells
constexpr float kHeightBand = 0.02f;         // height slack of the smoothed floor and window
constexpr float kFloorPick = 0.1f;           // fallback floor: at most this far above y
constexpr uint8_t kFloorSurface = 0x29;      // floor, walk and left-out bits
constexpr float kMinMove = 1e-7f;            // shorter moves do nothing
constexpr float kSubStep = 0.4f;             // sub-step length, in cells
constexpr double kMaxSubSteps = 100000;      // a 4 km step at 0.1 m cells
constexpr float kProjectEps = 1e-4f;         // projection aims this far inside
constexpr float kMinGrad2 = 1e-6f;           // squared gradient below this is unusable
constexpr float kMinGrad = 1e-6f;
constexpr float kOvershoot2 = 1.0201f;       // a projected step may be 1 % longer
constexpr float kHeadReach = 0.6f;           // head search reaches this far
constexpr float kHeadAbove = 0.1f;           // columns up to this far above the head count
// The last ring has radius 24 * 0.025 = 0.6, which equals kHeadReach. headPush sizes its window of
// cells by kHeadReach, so a longer last ring would test points whose columns are not all in the
// window.
constexpr int kRings = 24;
constexpr float kRingStep = 0.025f;
constexpr float kTwoPi = 6.2832f;
constexpr int kMaxTraceCells = 100000;
constexpr double kNoCross = 1e-9;            // direction components this small never cross
constexpr float kStepUp = 0.1f;              // a floor this far above the entry is a step
constexpr float kProbeAbove = 0.05f;
constexpr int kMaxCandidates = 24;
// Cell indices are clamped to this far outside the grid before converting to integers.
constexpr double kCellPad = 8;

bool finite(float v) { return std::isfinite(v); }

// A checked, read-only view of a grid for one query. It holds a reference, so the grid must
// outlive it, and ok must be tested before the index methods are used: they divide by c and read
// cellStart without checking again.
struct View {
    const WalkGrid& g;
    float c = 0;
    float step = 0;
    bool ok = false;

    explicit View(const WalkGrid& grid) : g(grid) {
        c = g.params[0];
        step = g.params[1];
        // The size test comes before back(), so an empty cellStart is not read. The extra entry
        // closes the last cell's range: a 3 by 2 grid needs 7 entries.
        ok = finite(c) && c > 0 && finite(g.originX) && finite(g.originZ) && g.width > 0 &&
             g.height > 0 &&
             g.cellStart.size() == size_t(g.width) * size_t(g.height) + 1 &&
             g.cellStart.back() <= g.spans.size();
    }

    bool exists(int64_t cx, int64_t cz) const {
        return cx >= 0 && cz >= 0 && cx < g.width && cz < g.height;
    }

    // Span index range of an existing cell.
    void range(int64_t cx, int64_t cz, uint32_t& first, uint32_t& end) const {
        const size_t i = size_t(cz) * size_t(g.width) + size_t(cx);
        // The constructor checks only the last entry of cellStart, so these two bounds are checked
        // again. The end is cut to the span count, and a first beyond the end gives an empty
        // range.
        first = g.cellStart[i];
        end = std::min<uint32_t>(g.cellStart[i + 1], uint32_t(g.spans.size()));
        if (first > end) first = end;
    }

    // Index of the floor near y in the cell, or -1.
    int64_t floorNear(int64_t cx, int64_t cz, float y) const {
        if (!exists(cx, cz)) return -1;
        uint32_t first, end;
        range(cx, cz, first, end);
        int64_t best = -1;
        float bestD = 0;
        for (uint32_t i = first; i < end; ++i) {
            const WalkSpan& s = g.spans[i];
            if (!(s.flags & walkflag::kWalkable)) continue;
            const float d = std::fabs(s.hi - y);
            if (!(d <= step)) continue;
            // Equal distances go to the later span: with y = 1.25, tops at 1.0 and 1.5 are both
            // 0.25 away and the one stored second is taken.
            if (best < 0 || d <= bestD) {
                best = i;
                bestD = d;
            }
        }
        return best;
    }

    // Grid coordinate (in cells) clamped in floating point so that it converts safely.
    double cellCoord(double v, int32_t size) const {
        // NaN and infinity have no cell, so they are sent to -8, outside the grid.
        if (!std::isfinite(v)) return -kCellPad;
        return std::clamp(v, -kCellPad, double(size) + kCellPad);
    }
    int64_t cellX(float x) const {
        return int64_t(std::floor(cellCoord((double(x) - g.originX) / c, g.width)));
    }
    int64_t cellZ(float z) const {
        return int64_t(std::floor(cellCoord((double(z) - g.originZ) / c, g.height)));
    }
};

const int kDirs[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

// Floors near y of the 7x7 cells around a centre cell, looked up once each.
struct NearCache {
    // fieldAt asks for cells up to one away from the centre and cellValue looks two further, which
    // makes three. at() does not check its indices, so a wider search needs a larger kHalf.
    static constexpr int kHalf = 3;
    static constexpr int kSide = 2 * kHalf + 1;
    const View& v;
    int64_t cx0, cz0;
    float y;
    int64_t idx[kSide * kSide];

    NearCache(const View& view, int64_t cx, int64_t cz, float yy) : v(view), cx0(cx), cz0(cz), y(yy) {
        // -2 marks a cell not looked up yet, since -1 is floorNear's answer for no floor.
        std::fill(std::begin(idx), std::end(idx), -2);
    }
    int64_t at(int64_t cx, int64_t cz) {
        int64_t& slot = idx[(cz - cz0 + kHalf) * kSide + (cx - cx0 + kHalf)];
        if (slot == -2) slot = v.floorNear(cx, cz, y);
        return slot;
    }
};

// A cell with a floor near y uses its stored clearance, held in hundredths, so 37 reads as 0.37. A
// cell without one gets an estimate averaged from neighbours that have a floor. The field thus
// keeps falling beyond the floor's edge, and move finds a gradient to follow there.
float cellValue(const View& v, NearCache& near, int64_t cx, int64_t cz) {
    const int64_t own = near.at(cx, cz);
    if (own >= 0) return float(v.g.spans[size_t(own)].clearance) * 0.01f;
    float sum = 0;
    int count = 0;
    for (int d = 0; d < 8; ++d) {
        const int64_t n = near.at(cx + kDirs[d][0], cz + kDirs[d][1]);
        if (n < 0) continue;
        float k = float(v.g.spans[size_t(n)].clearance) * 0.01f;
        const int64_t n2 = near.at(cx + 2 * kDirs[d][0], cz + 2 * kDirs[d][1]);
        const float k2 = n2 >= 0 ? float(v.g.spans[size_t(n2)].clearance) * 0.01f : 0;
        // Where clearance rises from the near neighbour to the one behind it, that slope is
        // carried outward: 0.1 with 0.3 behind it gives 2 * 0.1 - 0.3 = -0.1. Otherwise clearance
        // is taken to drop by the distance walked, so 0.1 becomes 0 across a straight 0.1 cell.
        if (n2 >= 0 && k2 > k + kGrowEps)
            k = 2 * k - k2;
        else
            k -= d < 4 ? v.c : kDiagonal * v.c;
        // The cap keeps a wide floor next door from lending a floorless cell more than half a cell
        // of clearance.
        sum += std::min(0.5f * v.c, k);
        ++count;
    }
    return count ? sum / float(count) : kFarCell;
}

// Weighs the 3x3 cells around the point with quadratic B-spline weights, which keeps value and
// gradient free of jumps between cells. params[4] is taken off at the end, so callers compare the
// result with zero. heightOut receives the smoothed floor height, or y when the four surrounding
// cells have no floor near y. Both output pointers may be null.
float fieldAt(const View& v, float x, float z, float y, float* heightOut, float* gradOut) {
    // Clamping keeps far points far: every cell there lies outside and weights sum to one.
    const float u = float(v.cellCoord((double(x) - v.g.originX) / v.c, v.g.width) - 0.5);
    const float w = float(v.cellCoord((double(z) - v.g.originZ) / v.c, v.g.height) - 0.5);
    // u and w are whole numbers on cell centres, where the clearances belong: in 0.1 cells, 0.25
    // from the origin gives 2, the centre of cell 2.
    const float ixf = std::round(u), izf = std::round(w);
    const int64_t ix = int64_t(ixf), iz = int64_t(izf);
    const float fx = u - ixf, fz = w - izf;
    // On a centre (fx = 0) the weights are 0.125, 0.75 and 0.125; halfway to the next cell (fx =
    // 0.5) they are 0, 0.5 and 0.5.
    const float wx[3] = {0.5f * (0.5f - fx) * (0.5f - fx), 0.75f - fx * fx,
                         0.5f * (0.5f + fx) * (0.5f + fx)};
    const float dwx[3] = {fx - 0.5f, -2 * fx, fx + 0.5f};
    const float wz[3] = {0.5f * (0.5f - fz) * (0.5f - fz), 0.75f - fz * fz,
                         0.5f * (0.5f + fz) * (0.5f + fz)};
    const float dwz[3] = {fz - 0.5f, -2 * fz, fz + 0.5f};

    NearCache near(v, ix, iz, y);
    float s = 0, gx = 0, gz = 0;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            const float a = cellValue(v, near, ix + i - 1, iz + j - 1);
            s += wx[i] * wz[j] * a;
            gx += dwx[i] * wz[j] * a;
            gz += wx[i] * dwz[j] * a;
        }
    if (gradOut) {
        // The derivatives are per cell. Dividing by the cell size makes them per unit of length,
        // which move needs to turn missing clearance into a distance.
        gradOut[0] = gx / v.c;
        gradOut[1] = gz / v.c;
    }
    if (heightOut) {
        const float bu = std::floor(u), bw = std::floor(w);
        const float a = u - bu, b = w - bw;
        const int64_t bx = int64_t(bu), bz = int64_t(bw);
        const float cw[4] = {(1 - a) * (1 - b), a * (1 - b), (1 - a) * b, a * b};
        int64_t cs[4];
        int ref = -1;
        for (int k = 0; k < 4; ++k) {
            cs[k] = near.at(bx + (k & 1), bz + (k >> 1));
            if (cs[k] >= 0 && (ref < 0 || cw[k] > cw[ref])) ref = k;
        }
        if (ref < 0) {
            *heightOut = y;
        } else {
            const float refH = v.g.spans[size_t(cs[ref])].smoothed;
            // Floors further than this from the best-weighted one count as another level and stay
            // out of the average: with 0.1 cells the band is 0.14, so a ledge 0.3 higher does not
            // lift the result.
            const float band = 1.2f * v.c + kHeightBand;
            float sum = 0, wsum = 0;
            for (int k = 0; k < 4; ++k) {
                if (cs[k] < 0) continue;
                const float h = v.g.spans[size_t(cs[k])].smoothed;
                if (!(std::fabs(h - refH) <= band)) continue;
                // The small extra weight keeps wsum above zero: on the exact centre of a cell
                // without a floor, the other three weights are all zero.
                sum += (cw[k] + 1e-6f) * h;
                wsum += cw[k] + 1e-6f;
            }
            *heightOut = sum / wsum;
        }
    }
    return s - v.g.params[4];
}

// Tries each walkable top of the 3x3 cells that lies between y - down and y + up, highest first,
// and takes the first where fieldAt finds room. If none passes, the point's own cell decides
// without a clearance test. out is written only on success.
bool floorAtView(const View& v, float x, float z, float y, float up, float down, float& out) {
    if (!v.ok || !finite(x) || !finite(z) || !finite(y) || !finite(up) || !finite(down))
        return false;
    const float lo = y - down, hi = y + up;
    const int64_t ix = int64_t(std::round(v.cellCoord((double(x) - v.g.originX) / v.c, v.g.width) - 0.5));
    const int64_t iz = int64_t(std::round(v.cellCoord((double(z) - v.g.originZ) / v.c, v.g.height) - 0.5));
    // The highest candidates, kept sorted from highest to lowest.
    float cand[kMaxCandidates];
    int n = 0;
    for (int64_t cz = iz - 1; cz <= iz + 1; ++cz)
        for (int64_t cx = ix - 1; cx <= ix + 1; ++cx) {
            if (!v.exists(cx, cz)) continue;
            uint32_t first, end;
            v.range(cx, cz, first, end);
            for (uint32_t i = first; i < end; ++i) {
                const WalkSpan& s = v.g.spans[i];
                if (!(s.flags & walkflag::kWalkable) || !(s.hi >= lo && s.hi <= hi)) continue;
                // A full list takes a new top only if it beats the lowest one, which it replaces,
                // so the highest 24 remain.
                if (n == kMaxCandidates && !(s.hi > cand[n - 1])) continue;
                int k = n < kMaxCandidates ? n++ : n - 1;
                while (k > 0 && cand[k - 1] < s.hi) {
                    cand[k] = cand[k - 1];
                    --k;
                }
                cand[k] = s.hi;
            }
        }
    for (int k = 0; k < n; ++k) {
        float h = 0;
        if (fieldAt(v, x, z, cand[k], &h, nullptr) >= 0 && h >= lo - kHeightBand &&
            h <= hi + kHeightBand) {
            out = h;
            return true;
        }
    }
    const int64_t cx = v.cellX(x), cz = v.cellZ(z);
    if (!v.exists(cx, cz)) return false;
    uint32_t first, end;
    v.range(cx, cz, first, end);
    // The fallback reaches up by at most 0.1 even when up is larger: with y = 2 and up = 0.5, tops
    // above 2.1 are passed over.
    const float top = y + std::min(up, kFloorPick);
    for (uint32_t i = end; i > first; --i) {
        const WalkSpan& s = v.g.spans[i - 1];
        if ((s.flags & kFloorSurface) && !(s.flags & walkflag::kBlock) && s.hi >= lo && s.hi <= top) {
            out = s.hi;
            return true;
        }
    }
    return false;
}

// The head search's ring points, in search order, made once.
struct RingPoint {
    int ring;
    float x, z;
};

// The static is filled on the first call, and C++ guards that step when several threads arrive
// together. Points are grouped by rising ring, an order headPush depends on.
const std::vector<RingPoint>& ringPoints() {
    static const std::vector<RingPoint> points = [] {
        std::vector<RingPoint> out;
        for (int ring = 1; ring <= kRings; ++ring) {
            const float rho = kRingStep * float(ring);
            // Points stand about one ring step apart, with at least 8 on a ring: ring 1 would get
            // 6 and is raised to 8, ring 2 gets 12 and ring 24 gets 150.
            const int count = std::max(8, int(std::floor(kTwoPi * rho / kRingStep)));
            for (int j = 0; j < count; ++j) {
                const float a = kTwoPi * float(j) / float(count);
                out.push_back({ring, rho * std::cos(a), rho * std::sin(a)});
            }
        }
        return out;
    }();
    return points;
}

}  // namespace

float WalkGrid::field(float x, float z, float y, float* heightOut, float* gradOut) const {
    const View v(*this);
    if (!v.ok) {
        if (heightOut) *heightOut = y;
        if (gradOut) gradOut[0] = gradOut[1] = 0;
        return kFarCell - params[4];
    }
    return fieldAt(v, x, z, y, heightOut, gradOut);
}

bool WalkGrid::floorAt(float x, float z, float y, float up, float down, float& out) const {
    return floorAtView(View(*this), x, z, y, up, down, out);
}

// Splits the move into equal sub-steps and tries each in a fixed order: the full sub-step, a
// correction back inside (or the outside rule), a slide along the edge, x alone, z alone. Once a
// position has room, only positions with room are accepted. A start without room may move only
// where clearance does not fall below the best so far. y is a local copy that follows the floor
// and is not handed back.
void WalkGrid::move(float& x, float& z, float y, float dx, float dz) const {
    const View v(*this);
    if (!v.ok || !finite(x) || !finite(z) || !finite(y) || !finite(dx) || !finite(dz)) return;
    float h = 0;
    float best = fieldAt(v, x, z, y, &h, nullptr);
    if (best >= 0) y = h;
    const float len = std::hypot(dx, dz);
    if (len < kMinMove || !finite(len)) return;
    // A move of 0.25 in 0.1 cells gives 0.25 / 0.04 = 6.25, so 7 sub-steps. The clamp comes before
    // the cast because a very long move would not fit an int.
    const double want = std::ceil(double(len) / (kSubStep * double(v.c)));
    const int n = int(std::clamp(want, 1.0, kMaxSubSteps));
    const float sx = dx / float(n), sz = dz / float(n);
    const float s2 = sx * sx + sz * sz;
    const float step = v.step;

    // Each accepted sub-step passes through here, so position, floor height and best change
    // together. y must follow the floor because the next lookup searches within step of it; that
    // is how one move climbs many stairs.
    auto accept = [&](float px, float pz, float clear, float height) {
        x = px;
        z = pz;
        y = height;
        best = std::max(best, clear);
    };
    // Outside rules: a point no worse than the best clearance with a floor under it.
    auto outsideOk = [&](float px, float pz, float clear, float& height) {
        // Comparing with the best clearance, not the last one, keeps small losses from adding up
        // over many sub-steps.
        return clear >= best - kGrowEps && floorAtView(v, px, pz, y, step, step, height);
    };
    // The z-only try; false means stop.
    auto tryZ = [&]() {
        const float pz = z + sz;
        float hp = 0;
        const float sp = fieldAt(v, x, pz, y, &hp, nullptr);
        if (sp >= 0) {
            accept(x, pz, sp, hp);
            return true;
        }
        if (best >= 0) return false;
        float fh = 0;
        if (outsideOk(x, pz, sp, fh)) {
            accept(x, pz, sp, fh);
            return true;
        }
        return false;
    };
    // The x-only try and what follows it; false means stop.
    auto tryX = [&]() {
        const float px = x + sx;
        float hp = 0;
        const float sp = fieldAt(v, px, z, y, &hp, nullptr);
        if (sp >= 0) {
            accept(px, z, sp, hp);
            return true;
        }
        if (best >= 0 || sp < best - kGrowEps) return tryZ();
        float fh = 0;
        if (floorAtView(v, px, z, y, step, step, fh)) {
            accept(px, z, sp, fh);
            return true;
        }
        return tryZ();
    };

    for (int i = 0; i < n; ++i) {
        const float tx = x + sx, tz = z + sz;
        float ht = 0, gt[2] = {0, 0};
        const float st = fieldAt(v, tx, tz, y, &ht, gt);
        if (st >= 0) {
            accept(tx, tz, st, ht);
            continue;
        }
        if (best >= 0) {
            float qx = tx, qz = tz, sq = st, hq = ht, gq[2] = {gt[0], gt[1]};
            // Up to three Newton steps climb the gradient to just inside the zero line. With sq =
            // -0.03 and gradient (1, 0), f is 0.0301 and qx grows by 0.0301; with gradient (2, 0)
            // it grows by half as much.
            for (int k = 0; k < 3 && sq < 0; ++k) {
                const float g2 = gq[0] * gq[0] + gq[1] * gq[1];
                if (!(g2 >= kMinGrad2)) break;
                const float f = (kProjectEps - sq) / g2;
                qx += gq[0] * f;
                qz += gq[1] * f;
                sq = fieldAt(v, qx, qz, y, &hq, gq);
            }
            const float ox = qx - x, oz = qz - z;
            // The correction may not turn the walker back or speed it up noticeably, so the
            // corrected offset must still point along the sub-step and keep to its length.
            if (ox * sx + oz * sz > 0 && ox * ox + oz * oz <= kOvershoot2 * s2 && sq >= 0) {
                accept(qx, qz, sq, hq);
                continue;
            }
        } else {
            float fh = 0;
            if (outsideOk(tx, tz, st, fh)) {
                accept(tx, tz, st, fh);
                continue;
            }
        }
        // Slide along the edge.
        float g[2] = {gt[0], gt[1]};
        float gl = std::hypot(g[0], g[1]);
        // A flat field at the target gives no direction, so the gradient at the current position
        // is used instead.
        if (gl < kMinGrad) {
            fieldAt(v, x, z, y, nullptr, g);
            gl = std::hypot(g[0], g[1]);
        }
        bool done = false, ok = true;
        if (gl > kMinGrad) {
            const float nx = g[0] / gl, nz = g[1] / gl;
            const float k = sx * nx + sz * nz;
            // k is the part of the sub-step along the normal, negative when it heads toward less
            // clearance. Removing it leaves the part along the edge: (0.03, 0.04) with normal (0,
            // -1) has k = -0.04 and becomes (0.03, 0).
            if (k < 0) {
                const float px = x + sx - k * nx, pz = z + sz - k * nz;
                float hp = 0;
                const float sp = fieldAt(v, px, pz, y, &hp, nullptr);
                if (sp >= 0) {
                    accept(px, pz, sp, hp);
                    done = true;
                } else if (best < 0 && sp >= best - kGrowEps) {
                    float fh = 0;
                    if (floorAtView(v, px, pz, y, step, step, fh))
                        accept(px, pz, sp, fh);
                    else
                        ok = tryX();
                    // Set even when tryX has just failed, so that the call after the slide does
                    // not repeat it.
                    done = true;
                }
            }
        }
        if (!done) ok = tryX();
        // A failed sub-step changes nothing and all sub-steps are equal, so the remaining ones
        // would fail the same way.
        if (!ok) return;
    }
}

// Returns true at once if the point has room. Otherwise it looks for the nearest cell centre that
// has a floor near y and room, strictly closer than radius. x and z change only when one is found.
bool WalkGrid::roomAt(float& x, float y, float& z, float radius) const {
    const View v(*this);
    if (!v.ok || !finite(x) || !finite(y) || !finite(z) || !finite(radius)) return false;
    if (fieldAt(v, x, z, y, nullptr, nullptr) >= 0) return true;
    const double r = std::clamp(std::ceil(double(radius) / v.c), 0.0,
                                double(std::max(width, height)) + kCellPad);
    const int64_t ri = int64_t(r);
    const int64_t cx = v.cellX(x), cz = v.cellZ(z);
    float best = radius * radius;
    bool found = false;
    float bx = x, bz = z;
    const int64_t z0 = std::max<int64_t>(cz - ri, 0), z1 = std::min<int64_t>(cz + ri, height - 1);
    const int64_t x0 = std::max<int64_t>(cx - ri, 0), x1 = std::min<int64_t>(cx + ri, width - 1);
    for (int64_t j = z0; j <= z1; ++j)
        for (int64_t i = x0; i <= x1; ++i) {
            if (v.floorNear(i, j, y) < 0) continue;
            const float px = originX + (float(i) + 0.5f) * v.c;
            const float pz = originZ + (float(j) + 0.5f) * v.c;
            const float d2 = (px - x) * (px - x) + (pz - z) * (pz - z);
            // The distance is tested first because the field costs far more. best starts at the
            // squared radius and shrinks with each hit; on equal distances the earlier cell stays.
            if (!(d2 < best) || fieldAt(v, px, pz, y, nullptr, nullptr) < 0) continue;
            best = d2;
            bx = px;
            bz = pz;
            found = true;
        }
    if (found) {
        x = bx;
        z = bz;
    }
    return found;
}

// Looks for a short offset that frees a disc of the given radius from solid spans at head height.
// False leaves push at zero and covers unusable input, a head that touches nothing, and one with
// no free point on the rings.
bool WalkGrid::headPush(float x, float y, float z, float radius, float push[2]) const {
    push[0] = push[1] = 0;
    const View v(*this);
    if (!v.ok || !finite(x) || !finite(y) || !finite(z) || !finite(radius) || radius < 0)
        return false;
    const double r = std::clamp(std::ceil((double(radius) + kHeadReach) / v.c), 0.0,
                                double(std::max(width, height)) + kCellPad);
    const int64_t ri = int64_t(r);
    const int64_t cx = v.cellX(x), cz = v.cellZ(z);
    const int64_t z0 = std::max<int64_t>(cz - ri, 0), z1 = std::min<int64_t>(cz + ri, height - 1);
    const int64_t x0 = std::max<int64_t>(cx - ri, 0), x1 = std::min<int64_t>(cx + ri, width - 1);
    if (z0 > z1 || x0 > x1) return false;
    // Solid columns at head height over the searched cells, looked up on first use
    // (0 not yet, 1 solid, 2 open).
    const int64_t sw = x1 - x0 + 1, sh = z1 - z0 + 1;
    std::vector<uint8_t> state(size_t(sw * sh), 0);
    auto solidAt = [&](int64_t i, int64_t j) {
        uint8_t& st = state[size_t((j - z0) * sw + (i - x0))];
        if (st == 0) {
            st = 2;
            uint32_t first, end;
            v.range(i, j, first, end);
            for (uint32_t k = first; k < end; ++k) {
                const WalkSpan& s = spans[k];
                // Walkable spans are skipped, so a floor does not push. With y = 1.7 and radius
                // 0.2 the band is 1.5 to 1.8: a beam from 1.75 to 2.0 counts, one that starts at
                // 1.85 does not.
                if (!(s.flags & walkflag::kWalkable) && s.hi >= y - radius && s.lo <= y + kHeadAbove) {
                    st = 1;
                    break;
                }
            }
        }
        return st == 1;
    };
    const float r2 = radius * radius;
    // Whether any solid column's square lies closer than radius to (px, pz).
    auto touches = [&](float px, float pz) {
        // Clamped in floating point, so a huge radius converts safely.
        auto cell = [&](double p, int64_t lo, int64_t hi) {
            const double f = std::floor(p / v.c);
            return f < double(lo) ? lo : f > double(hi) ? hi : int64_t(f);
        };
        const int64_t i0 = cell(double(px) - radius - originX, x0, x1);
        const int64_t i1 = cell(double(px) + radius - originX, x0, x1);
        const int64_t j0 = cell(double(pz) - radius - originZ, z0, z1);
        const int64_t j1 = cell(double(pz) + radius - originZ, z0, z1);
        for (int64_t j = j0; j <= j1; ++j)
            for (int64_t i = i0; i <= i1; ++i) {
                if (!solidAt(i, j)) continue;
                const float bx = originX + float(i) * v.c, bz = originZ + float(j) * v.c;
                // Distance to the square along each axis, zero between its sides: px = 1.0 and a
                // square from 1.2 to 1.3 give 0.2.
                const float ex = std::max({bx - px, 0.0f, px - (bx + v.c)});
                const float ez = std::max({bz - pz, 0.0f, pz - (bz + v.c)});
                if (ex * ex + ez * ez < r2) return true;
            }
        return false;
    };
    if (!touches(x, z)) return false;
    const std::vector<RingPoint>& points = ringPoints();
    // next runs through the shared list once. Each pass must use up its own ring, even after a
    // hit, so that the next one starts at its first point.
    size_t next = 0;
    for (int ring = 1; ring <= kRings; ++ring) {
        bool found = false;
        float best = 0;
        for (; next < points.size() && points[next].ring == ring; ++next) {
            const float ox = points[next].x, oz = points[next].z;
            if (touches(x + ox, z + oz)) continue;
            const float d2 = ox * ox + oz * oz;
            if (!found || d2 < best) {
                best = d2;
                push[0] = ox;
                push[1] = oz;
                found = true;
            }
        }
        if (found) return true;
    }
    return false;
}

// Walks from o to o + d cell by cell and returns at the first cell with a hit: 1 for a floor, 2
// for another surface, 0 for none. t is the fraction along d, or 2 on a miss. Cells come in order
// of t, so the nearest hit in the first cell that has one is the nearest of all.
int WalkGrid::trace(const float o[3], const float d[3], float& t, float normal[3]) const {
    t = 2;
    normal[0] = 0;
    normal[1] = 1;
    normal[2] = 0;
    const View v(*this);
    for (int k = 0; k < 3; ++k)
        if (!finite(o[k]) || !finite(d[k])) return 0;
    if (!v.ok) return 0;
    // The walk runs in cell units relative to the grid's origin.
    const double gx = (double(o[0]) - originX) / v.c, gz = (double(o[2]) - originZ) / v.c;
    const double ex = double(d[0]) / v.c, ez = double(d[2]) / v.c;
    if (!std::isfinite(gx) || !std::isfinite(gz) || !std::isfinite(ex) || !std::isfinite(ez))
        return 0;
    // Far cells are out of the grid either way; the clamp only keeps the integers in range.
    constexpr double kFar = 1e15;
    int64_t cx = int64_t(std::floor(std::clamp(gx, -kFar, kFar)));
    int64_t cz = int64_t(std::floor(std::clamp(gz, -kFar, kFar)));
    const double inf = std::numeric_limits<double>::infinity();
    const bool mx = std::fabs(d[0]) > kNoCross, mz = std::fabs(d[2]) > kNoCross;
    double nextX = inf, nextZ = inf, stepX = inf, stepZ = inf;
    if (mx) {
        // Fraction of d at the first x border, then the fraction per cell: from gx = 2.3 with ex =
        // 4, the border at 3 comes at 0.7 / 4 = 0.175 and later ones every 0.25.
        nextX = ((ex > 0 ? double(cx) + 1 : double(cx)) - gx) / ex;
        stepX = 1 / std::fabs(ex);
    }
    if (mz) {
        nextZ = ((ez > 0 ? double(cz) + 1 : double(cz)) - gz) / ez;
        stepZ = 1 / std::fabs(ez);
    }
    double s0 = 0;
    int crossed = -1;  // 0 after an x crossing, 1 after a z crossing
    for (int visited = 0; visited < kMaxTraceCells; ++visited) {
        const double next = std::min(nextX, nextZ);
        const double s1 = std::min(next, 1.0);
        if (v.exists(cx, cz)) {
            const float y0 = float(o[1] + double(d[1]) * s0);
            const float y1 = float(o[1] + double(d[1]) * s1);
            const float ylo = std::min(y0, y1), yhi = std::max(y0, y1);
            uint32_t first, end;
            v.range(cx, cz, first, end);
            float best = 2;
            int result = 0;
            float n[3] = {0, 1, 0};
            for (uint32_t i = first; i < end; ++i) {
                const WalkSpan& s = spans[i];
                const bool walkable = s.flags & walkflag::kWalkable;
                if (!(s.lo <= yhi && s.hi >= ylo)) continue;
                if ((s.extra & walkcut::kAll) && !walkable) continue;
                const bool floorLike = (s.flags & kFloorSurface) && !(s.flags & walkflag::kBlock);
                float hs;
                int res;
                float hn[3] = {0, 0, 0};
                // The entry height picks the case: above the span its top is hit, below it the
                // underside, otherwise the side. In the first two the height must change within
                // the cell to meet the span, so d[1] is not zero. From height 2 with d[1] = -4, a
                // top at 1 is hit at (1 - 2) / -4 = 0.25.
                if (y0 > s.hi) {
                    hs = (s.hi - o[1]) / d[1];
                    hn[1] = 1;
                    res = floorLike ? 1 : 2;
                } else if (y0 < s.lo) {
                    hs = (s.lo - o[1]) / d[1];
                    hn[1] = -1;
                    res = 2;
                } else {
                    // crossed is still -1 in the starting cell, so a segment is not stopped at
                    // once by a span it begins in.
                    if (crossed < 0) continue;
                    hs = float(s0);
                    // Coming in just below a floor's top counts as landing on it, so a slope made
                    // of columns does not read as small walls. Entry at 1.0 against a top at 1.08
                    // is floor; against 1.2 it is a wall.
                    if (floorLike && s.hi - y0 <= kStepUp) {
                        hn[1] = 1;
                        res = 1;
                    } else {
                        res = 2;
                        if (crossed == 0)
                            hn[0] = d[0] > 0 ? -1.0f : 1.0f;
                        else
                            hn[2] = d[2] > 0 ? -1.0f : 1.0f;
                    }
                }
                if (hs < best) {
                    best = hs;
                    result = res;
                    std::copy(hn, hn + 3, n);
                }
            }
            if (result) {
                t = std::clamp(best, 0.0f, 1.0f);
                std::copy(n, n + 3, normal);
                if (result == 1) {
                    const float px = o[0] + t * d[0], py = o[1] + t * d[1], pz = o[2] + t * d[2];
                    float h0 = 0, h1 = 0, h2 = 0;
                    // The first probe starts a little above the hit and the other two look near
                    // h0, to stay on the same floor. If one lacks room, the straight-up normal is
                    // kept.
                    const bool ok = fieldAt(v, px, pz, py + kProbeAbove, &h0, nullptr) >= 0 &&
                                    fieldAt(v, px + v.c, pz, h0, &h1, nullptr) >= 0 &&
                                    fieldAt(v, px, pz + v.c, h0, &h2, nullptr) >= 0;
                    if (ok) {
                        // A rise of 0.05 in x over a 0.1 cell gives nx = -0.5, l = 1.118 and a
                        // normal of about (-0.447, 0.894, 0).
                        const float nx = -(h1 - h0) / v.c, nz = -(h2 - h0) / v.c;
                        const float l = std::sqrt(nx * nx + 1 + nz * nz);
                        normal[0] = nx / l;
                        normal[1] = 1 / l;
                        normal[2] = nz / l;
                    }
                }
                return result;
            }
        }
        if (next > 1) break;
        s0 = next;
        // A segment through a cell corner steps in z first and reaches the diagonal cell on the
        // next pass, after a stretch of zero length.
        if (nextZ <= nextX) {
            cz += ez > 0 ? 1 : -1;
            nextZ += stepZ;
            crossed = 1;
        } else {
            cx += ex > 0 ? 1 : -1;
            nextX += stepX;
            crossed = 0;
        }
    }
    return 0;
}
