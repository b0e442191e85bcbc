#include "bake/visbake_depth.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bake/visbake_lanes.h"

namespace visbake {

namespace {

using lanes::absOf;
using lanes::F4;
using lanes::I4;
using lanes::kLanes;
using lanes::maxOf;
using lanes::minOf;
using lanes::splat;

constexpr int kFaces = 6;
constexpr float kNear = 0.02f;          // near distance of every face, metres
constexpr float kMinArea = 1e-6f;       // twice the texel area below which nothing is drawn
constexpr float kDepthScale = 0.9999f;  // depth bias of the queries: nearer counts as seen
constexpr float kDepthOffset = 0.0001f;
constexpr int kMaxLevelSpan = 2;  // a query reads at most 3 x 3 texels of its level
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint32_t kClusterTris = 64;  // triangles a cluster, at most
constexpr int kMortonBits = 10;        // per axis of a cluster's sort key
constexpr int kCoords = 9;             // floats of a triangle's three vertices
// EyeSpotScene::clusterLanes: groups of kLanes triangles, each coordinate's lanes together.
constexpr size_t kGroupFloats = kCoords * kLanes;
static_assert(kClusterTris % kLanes == 0, "a cluster holds whole groups");
// A cluster's query rectangle reaches this many texels past its projected corners, one more
// than a triangle's: a vertex projected in floating point may land a fraction of a texel
// outside the projection of the box around it.
constexpr float kClusterReach = 2.0f;
// The bound on a triangle's query rectangle from its reach: relative rounding counted for the
// coordinates and the projection, texels added for the floors and the widening, and the
// largest bound kept.
constexpr double kReachRounding = 1e-5;
constexpr double kReachTexels = 4.0;
constexpr double kReachLimit = 1 << 24;
// The whole-cluster test of coverHidesCluster: float's unit roundoff, and the multiples of it
// counted for an edge of a vertex rounded relative to the spot, for leastDet's evaluation (seven
// roundings of six terms), a texel coordinate (per unit of |u / d| and alone, in half-faces),
// the area (four roundings, with room) and the plane's value at a texel centre; kDoubleSlack
// covers the double arithmetic of the test.
constexpr double kFloatUnit = 1.0 / 16777216.0;
constexpr double kDetEdgeRounding = 2.01;
constexpr double kDetRounding = 48;
constexpr double kTexelSlopeRounding = 3.01;
constexpr double kTexelRounding = 1.01;
constexpr double kAreaRounding = 32;
constexpr double kPlaneAreaRounding = 17;
constexpr double kPlaneRounding = 290;
constexpr double kExtentSlack = 1.0;  // texels added to reachExtent's bound
constexpr double kDoubleSlack = 1e-9;
constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr int kMaxRangeReads = 100;  // texels a finer query of a cluster or group may read
constexpr int kTileShift = 3;  // tiles of 8 x 8 texels
constexpr int kTile = 1 << kTileShift;
constexpr int kMaxTilesAcross = 64;  // tiles a triangle may span in a row for the culling
// A bound on the rounding of a drawn depth, z = (zx * px) + ((zy * py) + zc) in floats: at
// most a few units of float rounding of |zx px| + |zy py| + |zc|; eight are counted.
constexpr double kDepthRounding = 8.0 / 16777216.0;
constexpr double kDepthTiny = 1e-30;  // covers products that round below the normal range
// The same bound for four triangles at once in float: the drawing rounds by at most three
// units of |zx px| + |zy py| + |zc| and the bound's own sums by a few more; sixteen are counted.
constexpr float kBoundRounding = 16.0f / 16777216.0f;
constexpr float kBoundTiny = 1e-30f;
// centreless's bounds: 48 units of rounding counted as 56, the area's rounding (seven units of
// the range's diagonal squared) as 8, and a ten-thousandth of a texel more.
constexpr float kCentreRounding = 56;
constexpr float kCentreAreaRounding = 8;
constexpr float kCentreSlack = 1e-4f;

size_t laneGroups(size_t tris) { return (tris + kLanes - 1) / kLanes; }
// The first min(n, kLanes) lanes of a group.
int laneMask(uint32_t n) { return n >= kLanes ? (1 << kLanes) - 1 : (1 << n) - 1; }

// A point in one face's frame: depth along the face's axis and the two face coordinates.
struct FacePoint {
    float u, v, d;
};

// A point mapped to texel coordinates, with its inverse depth.
struct Texel {
    float x, y, iz;
};

// The farthest inverse depth drawn so far in each kTile x kTile texel tile of one face (0
// where anything is undrawn), recomputed on demand once a draw has touched the tile.
struct FaceTiles {
    int32_t across = 0;          // tiles a row
    std::vector<float> minZ;     // one a tile, row-major
    std::vector<uint8_t> stale;  // one a tile: minZ must be recomputed before use
};

// A cluster's box relative to the spot being tested.
struct SpotBox {
    float lo[3], hi[3];
};

// The calling thread's buffers, kept between calls and released when the thread ends.
struct ThreadBuffers {
    std::array<FaceDepth, kFaces> faces;
    std::array<FaceTiles, kFaces> tiles;
    std::vector<std::pair<float, uint32_t>> order;  // clusters nearest first, for this spot
    std::vector<float> rows;                        // the row pass of the 3 x 3 maximum
    std::vector<uint8_t> inside;  // a cluster: bit f when it is not wholly outside face f
    std::vector<uint8_t> within;  // a cluster: bit f when it lies wholly inside face f
    std::vector<SpotBox> spotBoxes;  // a cluster: its box relative to the spot
    std::vector<float> leastDets;    // a cluster: leastDet for this spot, NaN until needed
    std::array<std::vector<uint32_t>, kFaces> drawOrder;  // a face: its clusters, nearest first
};

ThreadBuffers& threadBuffers() {
    static thread_local ThreadBuffers buffers;
    return buffers;
}

FacePoint toFace(const float* p, int face) {
    const int a = face / 2;
    const float d = (face & 1) ? -p[a] : p[a];
    return {p[(a + 1) % 3], p[(a + 2) % 3], d};
}

// Clips a triangle to d >= kNear; returns the vertex count (0, 3 or 4).
int clipNear(const FacePoint (&in)[3], FacePoint (&out)[4]) {
    int n = 0;
    for (int k = 0; k < 3; ++k) {
        const FacePoint& a = in[k];
        const FacePoint& b = in[(k + 1) % 3];
        const bool aIn = a.d >= kNear;
        const bool bIn = b.d >= kNear;
        if (aIn) out[n++] = a;
        if (aIn != bIn) {
            const float t = (kNear - a.d) / (b.d - a.d);
            out[n++] = {a.u + t * (b.u - a.u), a.v + t * (b.v - a.v), kNear};
        }
    }
    return n;
}

Texel toTexel(const FacePoint& p, float half) {
    const float s = half / p.d;
    return {p.u * s + half, p.v * s + half, 1.0f / p.d};
}

// A texel range bound in floating point, clamped to [-1, size + 1] before it becomes an
// integer (positions come from packages; a NaN lands on the low bound).
int texelBound(float x, int size) {
    return static_cast<int>(std::max(-1.0f, std::min(x, static_cast<float>(size + 1))));
}

// The weights and the depth plane of a triangle in texel coordinates, for one triangle (T is
// float) or for lanes of triangles (T is lanes::F4): the same operations either way, so that a
// lane holds the bits of the scalar values.
template <class T>
struct Plane {
    T area;                                // twice the signed area
    T ax, ay, ac, bx, by, bc, cx, cy, cc;  // each weight is gx * x + gy * y + c, over the area
    T zx, zy, zc;                          // the inverse depth, likewise
    T minX, maxX, minY, maxY;              // the vertices' range
};

// The plane through vertices (x[k], y[k]) with inverse depths iz[k].
template <class T>
Plane<T> makePlane(const T (&x)[3], const T (&y)[3], const T (&iz)[3]) {
    Plane<T> p;
    p.area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    const T inv = 1.0f / p.area;
    auto edge = [&](int i, int j, T& gx, T& gy, T& c0) {  // the edge from vertex i to j
        gx = -(y[j] - y[i]) * inv;
        gy = (x[j] - x[i]) * inv;
        c0 = -(gx * x[i] + gy * y[i]);
    };
    edge(1, 2, p.ax, p.ay, p.ac);  // weight of vertex 0
    edge(2, 0, p.bx, p.by, p.bc);  // weight of vertex 1
    edge(0, 1, p.cx, p.cy, p.cc);  // weight of vertex 2
    p.zx = p.ax * iz[0] + p.bx * iz[1] + p.cx * iz[2];
    p.zy = p.ay * iz[0] + p.by * iz[1] + p.cy * iz[2];
    p.zc = p.ac * iz[0] + p.bc * iz[1] + p.cc * iz[2];
    p.minX = minOf(minOf(x[0], x[1]), x[2]);
    p.maxX = maxOf(maxOf(x[0], x[1]), x[2]);
    p.minY = minOf(minOf(y[0], y[1]), y[2]);
    p.maxY = maxOf(maxOf(y[0], y[1]), y[2]);
    return p;
}

Plane<float> lane(const Plane<F4>& v, int i) {
    return {v.area[i], v.ax[i],   v.ay[i],   v.ac[i],   v.bx[i],  v.by[i],
            v.bc[i],   v.cx[i],   v.cy[i],   v.cc[i],   v.zx[i],  v.zy[i],
            v.zc[i],   v.minX[i], v.maxX[i], v.minY[i], v.maxY[i]};
}

// Up to kTile consecutive rows of a triangle: its weights and inverse depth on each row's
// centre line at x = 0, and the columns each row may cover: those whose centres can pass all
// three weights (rowSpans; the full test of each texel still decides). An empty row has
// xe < xs.
struct RowSpans {
    float wa0[kTile], wb0[kTile], wc0[kTile], z0[kTile];
    int32_t xs[kTile], xe[kTile];
};

// Weight slopes that bound a row's columns (rowLimits): their products with a texel centre stay
// in float's normal range and -1 / g rounds once.
constexpr float kNarrowSlopeMin = 0x1p-60f;
constexpr float kNarrowSlopeMax = 0x1p60f;

// rowSpans's margin in texels for a face of `size` texels: eight units of float rounding of
// the largest coordinate, where five would do.
float narrowMargin(int size) { return static_cast<float>(8.0 * kFloatUnit * (size + 2.0)); }

// For each of a plane's three weights, -1 / g (g its column slope ax, bx or cx) where the weight
// bounds a row's columns from below (lo: g from kNarrowSlopeMin to kNarrowSlopeMax) or from
// above (hi: the same negated), NaN where it does not; one triangle (T float) or lanes of them.
template <class T>
struct RowLimits {
    T lo[3], hi[3];
};

template <class T>
RowLimits<T> rowLimits(const Plane<T>& p) {
    RowLimits<T> l;
    const T g[3] = {p.ax, p.bx, p.cx};
    const T none = T{} + std::numeric_limits<float>::quiet_NaN();
    for (int k = 0; k < 3; ++k) {
        const T ninv = -1.0f / g[k];
        l.lo[k] = lanes::select((g[k] >= kNarrowSlopeMin) & (g[k] <= kNarrowSlopeMax), ninv, none);
        l.hi[k] =
            lanes::select((g[k] <= -kNarrowSlopeMin) & (g[k] >= -kNarrowSlopeMax), ninv, none);
    }
    return l;
}

RowLimits<float> lane(const RowLimits<F4>& v, int i) {
    return {{v.lo[0][i], v.lo[1][i], v.lo[2][i]}, {v.hi[0][i], v.hi[1][i], v.hi[2][i]}};
}

// Rows ya to ya + count - 1 (count at most kTile) of plane p between columns xa and xb
// (0 <= xa, xb < size), each narrowed to the columns x whose centres px = x + 0.5 can pass all
// three weights' tests fl(fl(g px) + r) >= 0, r the weight's row term. A test holds just when
// fl(g px) >= -r, and fl(g px) is monotonic in px and within u |g| size of g px, so a passing
// centre lies past -r / g less u size. For a slope in `limits`, r * (-1 / g) gives -r / g within
// 2u of its magnitude (at most size + 2 where it matters: the clamp decides beyond), and the
// half texel's addition rounds by u (size + 2) more: narrowMargin covers all three. A NaN
// (no limit, or a row term that is not a number) narrows nothing; a zero slope passes or
// fails the row whole.
[[gnu::always_inline]] inline void rowSpans(const Plane<float>& p, const RowLimits<float>& limits,
                                            int ya, int count, int xa, int xb, int size,
                                            RowSpans& out) {
    const float s = static_cast<float>(size), margin = narrowMargin(size);
    const float shiftLo = -0.5f - margin, shiftHi = margin - 0.5f;
    const bool flat = (p.ax == 0.0f) | (p.bx == 0.0f) | (p.cx == 0.0f);
    for (int k = 0; k < count; k += kLanes) {
        const I4 y = splat(ya + k) + I4{0, 1, 2, 3};
        const F4 py = __builtin_convertvector(y, F4) + 0.5f;
        const F4 r[3] = {p.ay * py + p.ac, p.by * py + p.bc, p.cy * py + p.cc};
        F4 lo = splat(static_cast<float>(xa)), hi = splat(static_cast<float>(xb));
        for (int w = 0; w < 3; ++w) {
            lo = maxOf(lo, r[w] * limits.lo[w] + shiftLo);
            hi = minOf(hi, r[w] * limits.hi[w] + shiftHi);
        }
        if (flat) {
            const float g[3] = {p.ax, p.bx, p.cx};
            for (int w = 0; w < 3; ++w)
                if (g[w] == 0.0f) hi = lanes::select(r[w] < 0.0f, splat(-1.0f), hi);
        }
        lanes::store(out.wa0 + k, r[0]);
        lanes::store(out.wb0 + k, r[1]);
        lanes::store(out.wc0 + k, r[2]);
        lanes::store(out.z0 + k, p.zy * py + p.zc);
        lanes::store(out.xs + k, lanes::clampedCeil(lo, -1.0f, s + 1));
        lanes::store(out.xe + k, lanes::clampedFloor(hi, -1.0f, s + 1));
    }
}

// Draws columns xs to xe of row `row` (of `size` texels) for the centre line whose weights and
// inverse depth at x = 0 are wa0, wb0, wc0 and z0: a covered centre keeps the larger of its
// inverse depth and the plane's. True when a texel changed.
bool drawSpan(float* row, int size, int xs, int xe, const Plane<float>& p, float wa0, float wb0,
              float wc0, float z0) {
    // Local copies: the stores to `row` could otherwise reach the plane's floats.
    const F4 ax = splat(p.ax), bx = splat(p.bx), cx = splat(p.cx), zx = splat(p.zx);
    int x = xs;
    I4 raised = splat(0);  // lanes where a texel grew
    for (; x <= xe && x + kLanes <= size; x += kLanes) {
        const I4 col = splat(x) + I4{0, 1, 2, 3};
        const F4 px = __builtin_convertvector(col, F4) + 0.5f;
        const F4 wa = ax * px + wa0, wb = bx * px + wb0, wc = cx * px + wc0;
        const F4 z = zx * px + z0;
        const I4 inside = (wa >= 0.0f) & (wb >= 0.0f) & (wc >= 0.0f) & (col <= xe);
        const F4 cur = lanes::load(row + x);
        const I4 grows = inside & (cur < z);
        raised |= grows;
        lanes::store(row + x, lanes::select(grows, z, cur));
    }
    bool changed = lanes::bits(raised) != 0;
    for (; x <= xe; ++x) {
        const float px = static_cast<float>(x) + 0.5f;
        const float wa = p.ax * px + wa0, wb = p.bx * px + wb0, wc = p.cx * px + wc0;
        const float z = p.zx * px + z0;
        const bool grows = (wa >= 0.0f) & (wb >= 0.0f) & (wc >= 0.0f) & (row[x] < z);
        changed |= grows;
        row[x] = grows ? z : row[x];
    }
    return changed;
}

// Recomputes the farthest inverse depth of tile (tx, ty), number t.
void refreshTile(FaceTiles& tiles, int tx, int ty, size_t t, const FaceDepth& f) {
    const int x0 = tx << kTileShift, x1 = std::min(x0 + kTile, f.size);
    const int y0 = ty << kTileShift, y1 = std::min(y0 + kTile, f.size);
    float m = kInf;
    if (x1 - x0 == kTile) {
        // Drawn values are never NaN, so the minima may be taken in any order.
        static_assert(kTile % kLanes == 0, "a tile row is whole vectors");
        F4 lo = splat(kInf);
        for (int y = y0; y < y1; ++y) {
            const float* row =
                f.depth.data() + static_cast<size_t>(y) * static_cast<size_t>(f.size) + x0;
            for (int k = 0; k < kTile; k += kLanes) lo = minOf(lo, lanes::load(row + k));
        }
        m = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
    } else {
        for (int y = y0; y < y1; ++y) {
            const float* row =
                f.depth.data() + static_cast<size_t>(y) * static_cast<size_t>(f.size);
            for (int x = x0; x < x1; ++x) m = std::min(m, row[x]);
        }
    }
    tiles.minZ[t] = m;
    tiles.stale[t] = 0;
}

// Draws one triangle of plane `p`: covered texel centres keep the largest inverse depth (the
// nearest depth), both windings alike. A tile whose farthest drawn inverse depth is no less
// than a bound on every depth this triangle could write there is passed over: the maximum
// would keep every texel of it as it is. The plane's area passes kMinArea and x0 to x1, y0 to
// y1 is its texel range (drawTexels's), not empty.
void drawPlane(const Plane<float>& p, const RowLimits<float>& limits, int x0, int x1, int y0,
               int y1, FaceDepth& f, FaceTiles& tiles) {
    const int size = f.size;
    const bool tiled = std::isfinite(p.ax) && std::isfinite(p.bx) && std::isfinite(p.cx) &&
                       std::isfinite(p.ay) && std::isfinite(p.by) && std::isfinite(p.cy) &&
                       std::isfinite(p.ac) && std::isfinite(p.bc) && std::isfinite(p.cc) &&
                       std::isfinite(p.zx) && std::isfinite(p.zy) && std::isfinite(p.zc) &&
                       tiles.across > 0;
    RowSpans rows;
    // Draws rows [ya, yb] (at most kTile, `rows` made from ya) between columns xa and xb and
    // marks stale the tiles of the columns of the rows it changed: a tile no texel of which
    // changed keeps an exact minimum.
    auto drawRows = [&](int ya, int yb, int xa, int xb) {
        int lo = xb + 1, hi = xa - 1;  // the columns of the changed rows
        for (int y = ya; y <= yb; ++y) {
            const int k = y - ya;
            const int xs = std::max(xa, rows.xs[k]), xe = std::min(xb, rows.xe[k]);
            if (xs > xe) continue;
            if (!drawSpan(f.depth.data() + static_cast<size_t>(y) * static_cast<size_t>(size),
                          size, xs, xe, p, rows.wa0[k], rows.wb0[k], rows.wc0[k], rows.z0[k]))
                continue;
            lo = std::min(lo, xs);
            hi = std::max(hi, xe);
        }
        if (lo > hi || tiles.across <= 0) return;
        uint8_t* stale = tiles.stale.data() +
                         static_cast<size_t>(ya >> kTileShift) * static_cast<size_t>(tiles.across);
        for (int tx = lo >> kTileShift; tx <= hi >> kTileShift; ++tx) stale[tx] = 1;
    };
    if (!tiled) {
        for (int ya = y0; ya <= y1; ya = (ya & ~(kTile - 1)) + kTile) {
            const int yb = std::min(y1, (ya | (kTile - 1)));
            rowSpans(p, limits, ya, yb - ya + 1, x0, x1, size, rows);
            drawRows(ya, yb, x0, x1);
        }
        return;
    }
    // The plane is linear and separable, so over a tile's rectangle of texel centres its
    // largest value is that of zx px at one end column plus that of zy py at one end row plus
    // zc (each exact in double), and |zx px| + |zy py| + |zc| is at most the sum of the same
    // column and row maxima of the magnitudes.
    const double dzx = p.zx, dzy = p.zy, dzc = p.zc;
    const int tx0 = x0 >> kTileShift, tx1 = x1 >> kTileShift;
    double colMost[kMaxTilesAcross], colSize[kMaxTilesAcross];
    const bool columnsFit = tx1 - tx0 < kMaxTilesAcross;
    for (int tx = tx0; columnsFit && tx <= tx1; ++tx) {
        const double pa = std::max(x0, tx << kTileShift) + 0.5;
        const double pb = std::min(x1, (tx << kTileShift) + kTile - 1) + 0.5;
        colMost[tx - tx0] = std::max(dzx * pa, dzx * pb);
        colSize[tx - tx0] = std::max(std::fabs(dzx * pa), std::fabs(dzx * pb));
    }
    for (int ty = y0 >> kTileShift; ty <= y1 >> kTileShift; ++ty) {
        const int ya = std::max(y0, ty << kTileShift);
        const int yb = std::min(y1, (ty << kTileShift) + kTile - 1);
        const double rowMost = std::max(dzy * (ya + 0.5), dzy * (yb + 0.5)) + dzc;
        const double rowSize =
            std::max(std::fabs(dzy * (ya + 0.5)), std::fabs(dzy * (yb + 0.5))) + std::fabs(dzc);
        // Runs of tiles that are not hidden are drawn a row at a time across the run.
        bool rowsMade = false;
        int run = -1;  // first tile of the current run
        for (int tx = tx0; tx <= tx1 + 1; ++tx) {
            bool hidden = tx > tx1;
            if (!hidden && columnsFit) {
                const size_t t = static_cast<size_t>(ty) * static_cast<size_t>(tiles.across) +
                                 static_cast<size_t>(tx);
                const double bound = colMost[tx - tx0] + rowMost +
                                     kDepthRounding * (colSize[tx - tx0] + rowSize) + kDepthTiny;
                // A stale minimum is still a lower bound (depths only grow): try it first.
                hidden = bound <= double(tiles.minZ[t]);
                if (!hidden && tiles.stale[t]) {
                    refreshTile(tiles, tx, ty, t, f);
                    hidden = bound <= double(tiles.minZ[t]);
                }
            }
            if (!hidden) {
                if (run < 0) run = tx;
                continue;
            }
            if (run < 0) continue;
            if (!rowsMade) {
                rowSpans(p, limits, ya, yb - ya + 1, x0, x1, size, rows);
                rowsMade = true;
            }
            drawRows(ya, yb, std::max(x0, run << kTileShift), std::min(x1, (tx << kTileShift) - 1));
            run = -1;
        }
    }
}

// Draws the triangle of vertices a, b, c in texel coordinates.
void drawTexels(const Texel& a, const Texel& b, const Texel& c, FaceDepth& f, FaceTiles& tiles) {
    const float x[3] = {a.x, b.x, c.x}, y[3] = {a.y, b.y, c.y}, iz[3] = {a.iz, b.iz, c.iz};
    const Plane<float> p = makePlane(x, y, iz);
    if (!(std::fabs(p.area) >= kMinArea)) return;
    const int size = f.size;
    const int x0 = std::max(texelBound(std::floor(p.minX), size), 0);
    const int x1 = std::min(texelBound(std::ceil(p.maxX), size), size - 1);
    const int y0 = std::max(texelBound(std::floor(p.minY), size), 0);
    const int y1 = std::min(texelBound(std::ceil(p.maxY), size), size - 1);
    if (x1 < x0 || y1 < y0) return;
    drawPlane(p, rowLimits(p), x0, x1, y0, y1, f, tiles);
}

void prepareFace(FaceDepth& f, int size) {
    f.size = size;
    f.levels = 0;
    if (size >= 1) {
        f.levels = 1;
        while ((size >> f.levels) >= 1) ++f.levels;
    }
    const size_t texels = size >= 1 ? static_cast<size_t>(size) * static_cast<size_t>(size) : 0;
    f.depth.resize(texels);
    // Drawing keeps inverse depths (0 for nothing drawn); they become depths afterwards.
    std::fill(f.depth.begin(), f.depth.end(), 0.0f);
    f.pyramid.resize(static_cast<size_t>(f.levels));
    for (int k = 0; k < f.levels; ++k) {
        const size_t n = static_cast<size_t>(size >> k);
        f.pyramid[static_cast<size_t>(k)].resize(n * n);
    }
}

// Turns the drawn inverse depths into depths and builds the max-pyramid.
void buildPyramid(FaceDepth& f, std::vector<float>& rows) {
    const int n = f.size;
    if (n < 1) return;
    // A row at a time, while it is in the core's cache: its inverse depths become depths and
    // their maxima with the row's neighbours are taken; once the row below has had its turn,
    // the column pass gives the row's level 0 (the largest depth of the 3 x 3 texels around
    // each, cut at the edges). Depths are never NaN: the order of the maxima does not matter.
    // `rows` keeps the row pass of three rows, row y at y % kRing.
    constexpr int kRing = 3;
    rows.resize(static_cast<size_t>(kRing) * static_cast<size_t>(n));
    auto ringRow = [&](int y) {
        return rows.data() + static_cast<size_t>(y % kRing) * static_cast<size_t>(n);
    };
    auto rowPass = [&](int y) {
        float* in = f.depth.data() + static_cast<size_t>(y) * static_cast<size_t>(n);
        int x = 0;
        for (; x + kLanes <= n; x += kLanes) {
            const F4 z = lanes::load(in + x);
            const I4 drawn = z > 0.0f;
            // Runs of undrawn texels are common (the sky): they need no division.
            lanes::store(in + x, lanes::bits(drawn) ? lanes::select(drawn, 1.0f / z, splat(kInf))
                                                    : splat(kInf));
        }
        for (; x < n; ++x) in[x] = in[x] > 0.0f ? 1.0f / in[x] : kInf;
        float* out = ringRow(y);
        out[0] = n > 1 ? std::max(in[0], in[1]) : in[0];
        x = 1;
        for (; x + kLanes < n; x += kLanes)
            lanes::store(out + x, maxOf(maxOf(lanes::load(in + x - 1), lanes::load(in + x)),
                                        lanes::load(in + x + 1)));
        for (; x + 1 < n; ++x) out[x] = std::max(std::max(in[x - 1], in[x]), in[x + 1]);
        if (n > 1) out[n - 1] = std::max(in[n - 2], in[n - 1]);
    };
    std::vector<float>& l0 = f.pyramid[0];
    rowPass(0);
    for (int y = 0; y < n; ++y) {
        if (y + 1 < n) rowPass(y + 1);
        const float* mid = ringRow(y);
        const float* up = y > 0 ? ringRow(y - 1) : mid;
        const float* down = y + 1 < n ? ringRow(y + 1) : mid;
        float* out = l0.data() + static_cast<size_t>(y) * static_cast<size_t>(n);
        int x = 0;
        for (; x + kLanes <= n; x += kLanes)
            lanes::store(out + x, maxOf(maxOf(lanes::load(up + x), lanes::load(mid + x)),
                                        lanes::load(down + x)));
        for (; x < n; ++x) out[x] = std::max({up[x], mid[x], down[x]});
    }

    // Level k: the largest of the 2 x 2 texels below. When the level below has an odd side,
    // its last row and column also go into the last row and column here, so that every
    // texel a query clamps onto is covered.
    for (int k = 1; k < f.levels; ++k) {
        const std::vector<float>& lo = f.pyramid[static_cast<size_t>(k - 1)];
        std::vector<float>& hi = f.pyramid[static_cast<size_t>(k)];
        const int pn = n >> (k - 1);
        const int hn = n >> k;
        for (int y = 0; y < hn; ++y) {
            const float* r0 = lo.data() + static_cast<size_t>(2 * y) * static_cast<size_t>(pn);
            const float* r1 = r0 + pn;
            float* out = hi.data() + static_cast<size_t>(y) * static_cast<size_t>(hn);
            int x = 0;
            for (; x + kLanes <= hn; x += kLanes) {
                // Two rows' maxima over eight columns, then those of the column pairs.
                const F4 a = maxOf(lanes::load(r0 + 2 * x), lanes::load(r1 + 2 * x));
                const F4 b =
                    maxOf(lanes::load(r0 + 2 * x + kLanes), lanes::load(r1 + 2 * x + kLanes));
                lanes::store(out + x, maxOf(__builtin_shufflevector(a, b, 0, 2, 4, 6),
                                            __builtin_shufflevector(a, b, 1, 3, 5, 7)));
            }
            for (; x < hn; ++x)
                out[x] = std::max(std::max(r0[2 * x], r0[2 * x + 1]),
                                  std::max(r1[2 * x], r1[2 * x + 1]));
        }
        if (pn & 1) {
            for (int py = 0; py < pn; ++py) {
                const int y = std::min(py >> 1, hn - 1);
                float& out = hi[static_cast<size_t>(y) * static_cast<size_t>(hn) +
                                static_cast<size_t>(hn - 1)];
                out = std::max(out, lo[static_cast<size_t>(py) * static_cast<size_t>(pn) +
                                       static_cast<size_t>(pn - 1)]);
            }
            for (int px = 0; px < pn; ++px) {
                const int x = std::min(px >> 1, hn - 1);
                float& out = hi[static_cast<size_t>(hn - 1) * static_cast<size_t>(hn) +
                                static_cast<size_t>(x)];
                out = std::max(out, lo[static_cast<size_t>(pn - 1) * static_cast<size_t>(pn) +
                                       static_cast<size_t>(px)]);
            }
        }
    }
}

// The pyramid level a query of texel rectangle [x0, x1] x [y0, y1] reads: the finest at which
// it spans at most kMaxLevelSpan + 1 texels each way, else the last; 0 with a single level.
int queryLevel(const FaceDepth& f, int x0, int x1, int y0, int y1) {
    if (f.levels <= 1) return 0;
    // Below level w - 2, with w the bit width of the longer side's extent, that side still
    // spans at least four texels, so the search starts there.
    const unsigned extent = static_cast<unsigned>(std::max(x1 - x0, y1 - y0));
    const int width = extent ? 32 - __builtin_clz(extent) : 0;
    for (int k = std::max(0, width - 2); k < f.levels - 1; ++k)
        if ((x1 >> k) - (x0 >> k) <= kMaxLevelSpan && (y1 >> k) - (y0 >> k) <= kMaxLevelSpan)
            return k;
    return f.levels - 1;
}

// True when a texel of level j in columns cx0 to cx1 and rows cy0 to cy1 (already cut at the
// level's side) lies deeper than `nearest`, with the query's bias.
bool levelSees(const FaceDepth& f, int j, int cx0, int cx1, int cy0, int cy1, float nearest) {
    const int n = f.size >> j;
    const float* level = f.pyramid[static_cast<size_t>(j)].data();
    const float biased = nearest * kDepthScale - kDepthOffset;
    for (int y = cy0; y <= cy1; ++y)
        for (int x = cx0; x <= cx1; ++x)
            if (biased <
                level[static_cast<size_t>(y) * static_cast<size_t>(n) + static_cast<size_t>(x)])
                return true;
    return false;
}

// The query of one triangle or box on rectangle [x0, x1] x [y0, y1] of level-0 texels (within
// the face): the columns x0 >> j to min(x1 >> j, n - 1) and likewise the rows of its level.
bool rectSeesTexels(const FaceDepth& f, int x0, int x1, int y0, int y1, float nearest) {
    if (x1 < x0 || y1 < y0) return false;
    const int j = queryLevel(f, x0, x1, y0, y1);
    const int n = f.size >> j;
    return levelSees(f, j, x0 >> j, std::min(x1 >> j, n - 1), y0 >> j, std::min(y1 >> j, n - 1),
                     nearest);
}

// False only when no query of a rectangle inside [x0, x1] x [y0, y1] (within the face) of a
// triangle no nearer than `nearest` sees anything, when those rectangles' extents x1 - x0 and
// y1 - y0 are at most `extent` (any when it is negative). Such a query reads a level no coarser
// than this rectangle's, nor than floor(log2(extent)), at which an extent spans at most two
// texels' steps; this reads the finest of those within kMaxRangeReads texels, and every texel
// the query reads feeds one read here.
bool rectMaySee(const FaceDepth& f, int x0, int x1, int y0, int y1, float nearest, int extent) {
    if (x1 < x0 || y1 < y0) return false;
    const int coarse = queryLevel(f, x0, x1, y0, y1);
    int j = coarse;
    if (extent >= 0) {
        j = std::min(extent ? 31 - __builtin_clz(static_cast<unsigned>(extent)) : 0, coarse);
        auto reads = [&](int k) {
            const int n = f.size >> k;
            return (std::min(x1 >> k, n - 1) - std::min(x0 >> k, n - 1) + 1) *
                   (std::min(y1 >> k, n - 1) - std::min(y0 >> k, n - 1) + 1);
        };
        while (j < coarse && reads(j) > kMaxRangeReads) ++j;
    }
    // The start is clamped as the end is: a finer texel always feeds the coarse texel at
    // min(x >> k, side - 1), so this reads every texel any inner query reaches.
    const int n = f.size >> j;
    return levelSees(f, j, std::min(x0 >> j, n - 1), std::min(x1 >> j, n - 1),
                     std::min(y0 >> j, n - 1), std::min(y1 >> j, n - 1), nearest);
}

// True when the query rectangle of points mapped to texel coordinates (`count` of them),
// widened by a texel, reaches a pyramid texel deeper than `nearest` (with the bias).
bool rectSees(const Texel* t, int count, float nearest, const FaceDepth& f) {
    float minX = t[0].x, maxX = t[0].x, minY = t[0].y, maxY = t[0].y;
    for (int k = 1; k < count; ++k) {
        minX = std::min(minX, t[k].x);
        maxX = std::max(maxX, t[k].x);
        minY = std::min(minY, t[k].y);
        maxY = std::max(maxY, t[k].y);
    }
    const int size = f.size;
    const int x0 = std::max(texelBound(std::floor(minX) - 1.0f, size), 0);
    const int x1 = std::min(texelBound(std::floor(maxX) + 1.0f, size), size - 1);
    const int y0 = std::max(texelBound(std::floor(minY) - 1.0f, size), 0);
    const int y1 = std::min(texelBound(std::floor(maxY) + 1.0f, size), size - 1);
    return rectSeesTexels(f, x0, x1, y0, y1, nearest);
}

bool faceSeesBox(const float (&corner)[8][3], int face, const FaceDepth& f) {
    FacePoint q[8];
    for (int k = 0; k < 8; ++k) q[k] = toFace(corner[k], face);
    bool allBehind = true, uLo = true, uHi = true, vLo = true, vHi = true, anyBehind = false;
    for (const FacePoint& p : q) {
        allBehind = allBehind && p.d < kNear;
        anyBehind = anyBehind || p.d < kNear;
        uLo = uLo && p.u < -p.d;
        uHi = uHi && p.u > p.d;
        vLo = vLo && p.v < -p.d;
        vHi = vHi && p.v > p.d;
    }
    if (allBehind || uLo || uHi || vLo || vHi) return false;
    if (anyBehind) return true;
    const float half = static_cast<float>(f.size) * 0.5f;
    Texel t[8];
    float nearest = q[0].d;
    for (int k = 0; k < 8; ++k) {
        t[k] = toTexel(q[k], half);
        nearest = std::min(nearest, q[k].d);
    }
    return rectSees(t, 8, nearest, f);
}

// A cluster's box relative to the spot, as ranges of one face's coordinates. Rounding is
// monotonic, so every vertex of the cluster, taken relative to the spot, lies in these ranges.
struct FaceRange {
    float u0, u1, v0, v1, d0, d1;
};

FaceRange faceRange(const float (&lo)[3], const float (&hi)[3], int face) {
    const int a = face / 2;
    const int ua = (a + 1) % 3, va = (a + 2) % 3;
    FaceRange r{lo[ua], hi[ua], lo[va], hi[va], lo[a], hi[a]};
    if (face & 1) r = {lo[ua], hi[ua], lo[va], hi[va], -hi[a], -lo[a]};
    return r;
}

// True when every point of the range lies outside the same one of the face's five planes, so
// that every triangle inside it fails outsideOnePlane's test.
bool rangeOutside(const FaceRange& r) {
    return (r.d1 < kNear) | (r.u1 < -r.d1) | (r.u0 > r.d1) | (r.v1 < -r.d1) | (r.v0 > r.d1);
}

// True when a cluster's `reach` is finite: every coordinate of its vertices is a number.
bool finiteReach(const float (&reach)[3]) {
    return std::isfinite(reach[0]) && std::isfinite(reach[1]) && std::isfinite(reach[2]);
}

// True when every point of the range lies in front of the near plane and inside the face's
// four side planes, so that every vertex of a cluster inside it, all of whose coordinates are
// numbers (finite `reach`), is in front and outside none of the face's planes.
bool rangeWithin(const FaceRange& r, const float (&reach)[3]) {
    return finiteReach(reach) &&
           (r.d0 >= kNear) & (r.u0 >= -r.d0) & (r.u1 <= r.d0) & (r.v0 >= -r.d0) & (r.v1 <= r.d0);
}

// The texel coordinates' range of the projections of a face range's eight corners.
struct TexelRange {
    float minX, maxX, minY, maxY;
};

// The range of range r's corners projected by toTexel (r in front of the near plane); false
// when a bound is not finite.
bool projectRange(const FaceRange& r, float half, TexelRange& out) {
    out = {kInf, -kInf, kInf, -kInf};
    for (int k = 0; k < 8; ++k) {
        const Texel t =
            toTexel({(k & 1) ? r.u1 : r.u0, (k & 2) ? r.v1 : r.v0, (k & 4) ? r.d1 : r.d0}, half);
        out.minX = std::min(out.minX, t.x);
        out.maxX = std::max(out.maxX, t.x);
        out.minY = std::min(out.minY, t.y);
        out.maxY = std::max(out.maxY, t.y);
    }
    return std::isfinite(out.minX) && std::isfinite(out.maxX) && std::isfinite(out.minY) &&
           std::isfinite(out.maxY);
}

// A cluster's box relative to spot s.
void relativeBox(const TriCluster& cl, const std::array<float, 3>& s, float (&lo)[3],
                 float (&hi)[3]) {
    for (int a = 0; a < 3; ++a) {
        lo[a] = cl.lo[a] - s[static_cast<size_t>(a)];
        hi[a] = cl.hi[a] - s[static_cast<size_t>(a)];
    }
}

// For a range in front of the near plane whose triangles each reach at most ru, rv and rd along
// its axes: a bound on the extent of any one's projected vertices, each way, in a face of
// `half` texels each way (rounding included; NaN or infinite when none is found). Two vertices
// give |u_i / d_i - u_j / d_j| <= (|u_i - u_j| + |u_j / d_j| |d_i - d_j|) / d_i with
// d_i >= d0; a thousandth of a texel would cover the rounding.
double reachExtent(const FaceRange& r, float ru, float rv, float rd, float half) {
    const double d0 = r.d0;
    const double mu = std::max(std::fabs(double(r.u0)), std::fabs(double(r.u1)));
    const double mv = std::max(std::fabs(double(r.v0)), std::fabs(double(r.v1)));
    // The vertices relative to the spot are rounded once each, by far less than this.
    const double rounding = kReachRounding * (mu + mv + std::fabs(double(r.d1)));
    const double du = ru + rounding, dv = rv + rounding, dd = rd + rounding;
    const double bx = half * (du + mu / d0 * dd) / d0, by = half * (dv + mv / d0 * dd) / d0;
    const double projected = kReachRounding * half * (1 + std::max(mu, mv) / d0);
    return std::max(bx, by) + projected;
}

// The same for the extent x1 - x0 and y1 - y0 of any of their query rectangles (rectSees's), or
// -1 when none is found: the floors of both ends and the texel added each side count 3 more,
// and a texel more is counted.
int reachBound(const FaceRange& r, float ru, float rv, float rd, float half) {
    const double bound = reachExtent(r, ru, rv, rd, half) + kReachTexels;
    return bound < kReachLimit ? static_cast<int>(bound) : -1;
}

// False only when face `f` certainly sees no triangle inside the range (not wholly outside the
// face): the range is in front of the near plane and the pyramid hides the rectangle of its
// projected corners, widened past any triangle's rectangle inside it, at a level no finer than
// a triangle's query would read: the rectangle's own level, or a finer one when `reach` (a
// triangle's longest extent along each world axis) shows that every triangle's rectangle is
// small. Triangles crossing the near plane, or values too large to project, are left to the
// triangles' own test.
bool rangeMaySee(const FaceRange& r, const float (&reach)[3], int face, const FaceDepth& f) {
    if (!(r.d0 >= kNear)) return true;
    const float half = static_cast<float>(f.size) * 0.5f;
    TexelRange t;
    if (!projectRange(r, half, t) || !std::isfinite(r.d0)) return true;
    const int size = f.size;
    const int x0 = std::max(texelBound(std::floor(t.minX) - kClusterReach, size), 0);
    const int x1 = std::min(texelBound(std::floor(t.maxX) + kClusterReach, size), size - 1);
    const int y0 = std::max(texelBound(std::floor(t.minY) - kClusterReach, size), 0);
    const int y1 = std::min(texelBound(std::floor(t.maxY) + kClusterReach, size), size - 1);
    const int a = face / 2;
    return rectMaySee(f, x0, x1, y0, y1, r.d0,
                      reachBound(r, reach[(a + 1) % 3], reach[(a + 2) % 3], reach[a], half));
}

// Spreads the low kMortonBits bits of x to every third bit.
uint32_t spreadBits(uint32_t x) {
    x &= (1u << kMortonBits) - 1;
    x = (x | (x << 16)) & 0x030000FFu;
    x = (x | (x << 8)) & 0x0300F00Fu;
    x = (x | (x << 4)) & 0x030C30C3u;
    x = (x | (x << 2)) & 0x09249249u;
    return x;
}

// Groups the triangles into clusters of kClusterTris along a Morton curve of their centres.
void buildClusters(EyeSpotScene& scene) {
    const size_t n = scene.tris.size();
    scene.clusters.clear();
    scene.clusterTris.clear();
    scene.clusterCopy.clear();
    scene.clusterLanes.clear();
    if (n == 0 || n > UINT32_MAX) {
        scene.clusterDone = std::vector<std::atomic<uint8_t>>(0);
        scene.groupMarks = std::vector<std::atomic<uint8_t>>(0);
        return;
    }
    // Centres in double: three vertices near the float range must not overflow.
    std::vector<std::array<double, 3>> centre(n);
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (size_t i = 0; i < n; ++i) {
        const float* v = scene.tris[i].v;
        for (int a = 0; a < 3; ++a) {
            const double c = (double(v[a]) + double(v[3 + a]) + double(v[6 + a])) / 3.0;
            centre[i][static_cast<size_t>(a)] = c;
            if (c < lo[a]) lo[a] = c;
            if (c > hi[a]) hi[a] = c;
        }
    }
    const double cells = double((1u << kMortonBits) - 1);
    std::vector<std::pair<uint32_t, uint32_t>> keyed(n);  // (key, triangle)
    for (size_t i = 0; i < n; ++i) {
        uint32_t key = 0;
        for (int a = 0; a < 3; ++a) {
            const double extent = hi[a] - lo[a];
            double q =
                extent > 0 ? (centre[i][static_cast<size_t>(a)] - lo[a]) / extent * cells : 0;
            if (!(q >= 0)) q = 0;  // not finite: the first cell
            q = std::min(q, cells);
            key |= spreadBits(static_cast<uint32_t>(q)) << a;
        }
        keyed[i] = {key, static_cast<uint32_t>(i)};
    }
    std::sort(keyed.begin(), keyed.end());
    scene.clusterTris.resize(n);
    scene.clusterCopy.resize(n);
    for (size_t i = 0; i < n; ++i) {
        scene.clusterTris[i] = keyed[i].second;
        scene.clusterCopy[i] = scene.tris[keyed[i].second];
    }
    for (size_t first = 0; first < n; first += kClusterTris) {
        TriCluster c{{kInf, kInf, kInf},
                     {-kInf, -kInf, -kInf},
                     static_cast<uint32_t>(first),
                     static_cast<uint32_t>(std::min<size_t>(kClusterTris, n - first)),
                     {0, 0, 0}};
        for (uint32_t k = 0; k < c.count; ++k) {
            const float* v = scene.clusterCopy[first + k].v;
            for (int p = 0; p < 3; ++p)
                for (int a = 0; a < 3; ++a) {
                    c.lo[a] = std::min(c.lo[a], v[3 * p + a]);
                    c.hi[a] = std::max(c.hi[a], v[3 * p + a]);
                }
            for (int a = 0; a < 3; ++a) {
                const double e = double(std::max({v[a], v[3 + a], v[6 + a]})) -
                                 double(std::min({v[a], v[3 + a], v[6 + a]}));
                const bool number = !std::isnan(v[a]) && !std::isnan(v[3 + a]) &&
                                    !std::isnan(v[6 + a]) && !std::isnan(e);
                c.reach[a] = std::max(
                    c.reach[a], number ? std::nextafter(static_cast<float>(e), kInf) : kInf);
            }
        }
        scene.clusters.push_back(c);
    }
    // Lanes past the last triangle stay 0; the tests leave them out.
    scene.clusterLanes.assign(laneGroups(n) * kGroupFloats, 0.0f);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < kCoords; ++c)
            scene.clusterLanes[(i / kLanes) * kGroupFloats + static_cast<size_t>(c * kLanes) +
                               i % kLanes] = scene.clusterCopy[i].v[c];
    scene.clusterDone = std::vector<std::atomic<uint8_t>>(scene.clusters.size());
    scene.groupMarks = std::vector<std::atomic<uint8_t>>(laneGroups(n));
}

// The vertices of a group of kLanes triangles (EyeSpotScene::clusterLanes) relative to the
// spot, in one face's frame, as toFace and relative give them one by one.
struct LaneFace {
    F4 u[3], v[3], d[3];
    I4 outside;  // every vertex outside the same one of the face's five planes
    I4 front;    // every vertex at or beyond the near plane
};

// `within` when every vertex is known to lie inside the face and in front of its near plane
// (rangeWithin): the tests' answers are known then.
template <int face, bool within = false>
[[gnu::always_inline]] inline LaneFace laneFaceOf(const float* group,
                                                  const std::array<float, 3>& s) {
    constexpr int a = face / 2, ua = (a + 1) % 3, va = (a + 2) % 3;
    LaneFace q;
    I4 near = splat(-1), uLo = near, uHi = near, vLo = near, vHi = near;
    q.front = near;
    for (int k = 0; k < 3; ++k) {
        auto coord = [&](int axis) {
            return lanes::load(group + (3 * k + axis) * kLanes) - s[static_cast<size_t>(axis)];
        };
        const F4 d = coord(a);
        q.d[k] = (face & 1) ? -d : d;
        q.u[k] = coord(ua);
        q.v[k] = coord(va);
        if (within) continue;
        near &= q.d[k] < kNear;
        uLo &= q.u[k] < -q.d[k];
        uHi &= q.u[k] > q.d[k];
        vLo &= q.v[k] < -q.d[k];
        vHi &= q.v[k] > q.d[k];
        q.front &= q.d[k] >= kNear;
    }
    q.outside = within ? splat(0) : near | uLo | uHi | vLo | vHi;
    return q;
}

// `within` for a group of a cluster that rangeWithin has found inside the face.
template <bool within = false>
LaneFace laneFace(const float* group, const std::array<float, 3>& s, int face) {
    switch (face) {  // each face's axes known at compile time
        case 0: return laneFaceOf<0, within>(group, s);
        case 1: return laneFaceOf<1, within>(group, s);
        case 2: return laneFaceOf<2, within>(group, s);
        case 3: return laneFaceOf<3, within>(group, s);
        case 4: return laneFaceOf<4, within>(group, s);
        default: return laneFaceOf<5, within>(group, s);
    }
}

// One lane's vertices in the face's frame.
void laneVertices(const LaneFace& q, int i, FacePoint (&out)[3]) {
    for (int k = 0; k < 3; ++k) out[k] = {q.u[k][i], q.v[k][i], q.d[k][i]};
}

// An upper bound on the inverse depth that lanes of planes `p` draw at texel centres of columns
// x0 to x1 and rows y0 to y1: the plane's largest value over the rectangle's corners, plus the
// rounding of both its drawing and this bound; NaN when the plane is not finite.
F4 planeBound(const Plane<F4>& p, I4 x0, I4 x1, I4 y0, I4 y1) {
    const F4 ca = p.zx * (__builtin_convertvector(x0, F4) + 0.5f);
    const F4 cb = p.zx * (__builtin_convertvector(x1, F4) + 0.5f);
    const F4 ra = p.zy * (__builtin_convertvector(y0, F4) + 0.5f);
    const F4 rb = p.zy * (__builtin_convertvector(y1, F4) + 0.5f);
    const F4 most = maxOf(ca, cb) + maxOf(ra, rb) + p.zc;
    const F4 magnitude = maxOf(absOf(ca), absOf(cb)) + maxOf(absOf(ra), absOf(rb)) + absOf(p.zc);
    return most + magnitude * kBoundRounding + kBoundTiny;
}

// True when every tile over columns x0 to x1 and rows y0 to y1 holds inverse depths of at
// least `bound` (a stale minimum is a lower bound: depths only grow).
bool tilesHide(const FaceTiles& tiles, int x0, int x1, int y0, int y1, float bound) {
    for (int ty = y0 >> kTileShift; ty <= y1 >> kTileShift; ++ty) {
        const float* row =
            tiles.minZ.data() + static_cast<size_t>(ty) * static_cast<size_t>(tiles.across);
        for (int tx = x0 >> kTileShift; tx <= x1 >> kTileShift; ++tx)
            if (!(bound <= row[tx])) return false;
    }
    return true;
}

// Tiles a small triangle's texel range may span each way for drawSmall.
constexpr int kSmallTiles = 3;
// Texels a small triangle's range may span each way for drawSmall.
constexpr int kSmallSpan = 16;

// True when drawSmall can draw texel range [x0, x1] x [y0, y1] of a face of `size` texels:
// short enough each way and whole vectors inside each row.
bool fitsSmall(int x0, int x1, int y0, int y1, int size) {
    return x1 - x0 < kSmallSpan && y1 - y0 < kSmallSpan && (x1 | (kLanes - 1)) < size;
}

// drawPlane for a small texel range (fitsSmall), with `bound` planeBound's over the range: a
// tile of the range that hides the bound (its stale minimum recomputed when needed) keeps its
// texels. In each row of tiles, the texel centres from the first tile not hidden to the last
// take the full test, in whole vectors aligned in the row (a hidden tile between them keeps
// its texels through the test), and the tiles whose texels changed are marked stale.
void drawSmall(const Plane<float>& p, int x0, int x1, int y0, int y1, float bound, FaceDepth& f,
               FaceTiles& tiles) {
    const int size = f.size;
    const int tx0 = x0 >> kTileShift, tx1 = x1 >> kTileShift;
    const int ty0 = y0 >> kTileShift, ty1 = y1 >> kTileShift;
    // The columns to draw in each row of tiles: from the first tile not hidden to the last
    // (empty when lo > hi). A tile's stale minimum is tried first: depths only grow.
    int lo[kSmallTiles], hi[kSmallTiles];
    bool any = false;
    for (int ty = ty0; ty <= ty1; ++ty) {
        int& l = lo[ty - ty0];
        int& h = hi[ty - ty0];
        l = x1 + 1;
        h = x0 - 1;
        for (int tx = tx0; tx <= tx1; ++tx) {
            const size_t t = static_cast<size_t>(ty) * static_cast<size_t>(tiles.across) +
                             static_cast<size_t>(tx);
            if (bound <= tiles.minZ[t]) continue;
            if (tiles.stale[t]) refreshTile(tiles, tx, ty, t, f);
            if (bound <= tiles.minZ[t]) continue;
            l = std::min(l, std::max(x0, tx << kTileShift));
            h = std::max(h, std::min(x1, (tx << kTileShift) + kTile - 1));
        }
        any = any || l <= h;
    }
    if (!any) return;
    // The column terms of the weights and the depth, the same for every row: a texel's
    // g * px + (row term) is the same operation as in drawSpan.
    constexpr int kMaxVectors = kSmallSpan / kLanes + 1;
    const int xa0 = x0 & ~(kLanes - 1);
    const int columns = ((x1 - xa0) >> 2) + 1;
    F4 ga[kMaxVectors], gb[kMaxVectors], gc[kMaxVectors], gz[kMaxVectors];
    for (int k = 0; k < columns; ++k) {
        const F4 px = __builtin_convertvector(splat(xa0 + k * kLanes) + I4{0, 1, 2, 3}, F4) + 0.5f;
        ga[k] = p.ax * px;
        gb[k] = p.bx * px;
        gc[k] = p.cx * px;
        gz[k] = p.zx * px;
    }
    // Local copies: the stores to the rows could otherwise reach the plane's floats.
    const float ay = p.ay, by = p.by, cy = p.cy, zy = p.zy;
    const float ac = p.ac, bc = p.bc, cc = p.cc, zc = p.zc;
    int changed[kSmallTiles][kSmallTiles] = {};  // lane bits of the texels grown, a tile
    float* depth = f.depth.data();
    for (int y = y0; y <= y1; ++y) {
        const int r = (y >> kTileShift) - ty0;
        if (lo[r] > hi[r]) continue;
        const int xa = lo[r] & ~(kLanes - 1);
        const int vectors = ((hi[r] - xa) >> 2) + 1;
        const I4 first = splat(lo[r]), last = splat(hi[r]);
        const float py = static_cast<float>(y) + 0.5f;
        const F4 wa0 = splat(ay * py + ac), wb0 = splat(by * py + bc), wc0 = splat(cy * py + cc);
        const F4 z0 = splat(zy * py + zc);
        float* row = depth + static_cast<size_t>(y) * static_cast<size_t>(size);
        int* tileBits = changed[r];
        for (int k = 0, c = (xa - xa0) >> 2; k < vectors; ++k, ++c) {
            const int x = xa + k * kLanes;
            const I4 col = splat(x) + I4{0, 1, 2, 3};
            const F4 wa = ga[c] + wa0, wb = gb[c] + wb0, wc = gc[c] + wc0;
            const F4 z = gz[c] + z0;
            const F4 cur = lanes::load(row + x);
            const I4 grows = (wa >= 0.0f) & (wb >= 0.0f) & (wc >= 0.0f) & (col >= first) &
                             (col <= last) & (cur < z);
            const int grown = lanes::bits(grows);
            if (!grown) continue;  // the usual case: nothing to store
            lanes::store(row + x, lanes::select(grows, z, cur));
            tileBits[(x >> kTileShift) - tx0] |= grown;
        }
    }
    for (int ty = ty0; ty <= ty1; ++ty) {
        uint8_t* stale =
            tiles.stale.data() + static_cast<size_t>(ty) * static_cast<size_t>(tiles.across);
        for (int tx = tx0; tx <= tx1; ++tx)
            stale[tx] = static_cast<uint8_t>(stale[tx] | (changed[ty - ty0][tx - tx0] != 0));
    }
}

// The lanes of `lanesIn` whose tiles over columns x0 to x1 and rows y0 to y1 all hold inverse
// depths of at least `bound` (tilesHide lane by lane).
int hiddenLanes(const FaceTiles& tiles, int lanesIn, I4 x0, I4 x1, I4 y0, I4 y1, F4 bound) {
    const I4 tx0 = x0 >> kTileShift, tx1 = x1 >> kTileShift;
    const I4 ty0 = y0 >> kTileShift, ty1 = y1 >> kTileShift;
    // The usual case, at most 2 x 2 tiles, for all lanes at once; other lanes read tile 0.
    const int few = lanesIn & lanes::bits((tx1 - tx0 <= 1) & (ty1 - ty0 <= 1));
    const I4 use = lanes::maskOf(few);
    const I4 across = splat(tiles.across);
    const I4 r0 = lanes::select(use, ty0 * across, splat(0));
    const I4 r1 = lanes::select(use, ty1 * across, splat(0));
    const I4 c0 = lanes::select(use, tx0, splat(0)), c1 = lanes::select(use, tx1, splat(0));
    const I4 i00 = r0 + c0, i01 = r0 + c1, i10 = r1 + c0, i11 = r1 + c1;
    const float* m = tiles.minZ.data();
    const F4 m00{m[i00[0]], m[i00[1]], m[i00[2]], m[i00[3]]};
    const F4 m01{m[i01[0]], m[i01[1]], m[i01[2]], m[i01[3]]};
    const F4 m10{m[i10[0]], m[i10[1]], m[i10[2]], m[i10[3]]};
    const F4 m11{m[i11[0]], m[i11[1]], m[i11[2]], m[i11[3]]};
    int hidden =
        few & lanes::bits((bound <= m00) & (bound <= m01) & (bound <= m10) & (bound <= m11));
    for (int rest = lanesIn & ~few; rest; rest &= rest - 1) {
        const int i = __builtin_ctz(static_cast<unsigned>(rest));
        if (tilesHide(tiles, x0[i], x1[i], y0[i], y1[i], bound[i])) hidden |= 1 << i;
    }
    return hidden;
}

// Cache lines of the next cluster's lanes asked for a group drawn: a cluster's groups span
// kGroupFloats floats each, a little over two lines.
constexpr size_t kCacheLine = 64;
constexpr int kAheadLines = 3;
// Clusters ahead whose records are asked for: the draw visits them nearest first.
constexpr size_t kAheadClusters = 2;

// Most tiles a cluster's cover reads; a cluster nearer than that is left to its lanes' tests.
constexpr int kCoverTiles = 64;

// A texel rectangle of one face and a lower bound on the inverse depths of every tile it
// reaches, taken before a cluster is drawn: a lane whose texel range lies inside the rectangle
// and whose bound is no more than `minZ` is hidden (depths only grow). `valid` is false when
// there is none.
struct ClusterCover {
    bool valid = false;
    I4 x0, x1, y0, y1;
    F4 minZ;
};

// The cover of the projection of range r (any rectangle would be sound: each lane checks that
// its own range lies inside), or none when r reaches behind the near plane, does not project
// to finite texel coordinates, or reaches more than kCoverTiles tiles.
ClusterCover clusterCover(const FaceRange& r, const FaceDepth& f, const FaceTiles& tiles) {
    ClusterCover c;
    if (!(r.d0 >= kNear)) return c;
    TexelRange t;
    if (!projectRange(r, static_cast<float>(f.size) * 0.5f, t)) return c;
    const int size = f.size;
    const int x0 = std::max(texelBound(std::floor(t.minX) - 1.0f, size), 0);
    const int x1 = std::min(texelBound(std::ceil(t.maxX) + 1.0f, size), size - 1);
    const int y0 = std::max(texelBound(std::floor(t.minY) - 1.0f, size), 0);
    const int y1 = std::min(texelBound(std::ceil(t.maxY) + 1.0f, size), size - 1);
    if (x1 < x0 || y1 < y0) return c;
    const int tx0 = x0 >> kTileShift, tx1 = x1 >> kTileShift;
    const int ty0 = y0 >> kTileShift, ty1 = y1 >> kTileShift;
    if ((tx1 - tx0 + 1) * (ty1 - ty0 + 1) > kCoverTiles) return c;
    float m = kInf;
    for (int ty = ty0; ty <= ty1; ++ty) {
        const float* row =
            tiles.minZ.data() + static_cast<size_t>(ty) * static_cast<size_t>(tiles.across);
        for (int tx = tx0; tx <= tx1; ++tx) m = std::min(m, row[tx]);
    }
    c = {true, splat(x0), splat(x1), splat(y0), splat(y1), splat(m)};
    return c;
}

// The least of four lanes.
template <class T>
auto lowest(T v) {
    v = minOf(v, __builtin_shufflevector(v, v, 2, 3, 0, 1));
    v = minOf(v, __builtin_shufflevector(v, v, 1, 0, 3, 2));
    return v[0];
}

// The least |det(V0, V1, V2)| of a cluster's triangles, V their vertices relative to spot s as
// laneFace rounds them, evaluated in float (0 for one that overflows). A face's frame permutes
// the axes evenly and negates one at most, so this is the same in every face.
float leastDet(const EyeSpotScene& scene, const TriCluster& cl, const std::array<float, 3>& s) {
    F4 least = splat(kInf);
    for (uint32_t k = cl.first; k < cl.first + cl.count; k += kLanes) {
        const float* group = scene.clusterLanes.data() + (k / kLanes) * kGroupFloats;
        F4 v[3][3];
        for (int p = 0; p < 3; ++p)
            for (int a = 0; a < 3; ++a)
                v[p][a] = lanes::load(group + (3 * p + a) * kLanes) - s[static_cast<size_t>(a)];
        F4 e1[3], e2[3];
        for (int a = 0; a < 3; ++a) {
            e1[a] = v[1][a] - v[0][a];
            e2[a] = v[2][a] - v[0][a];
        }
        const F4 det = v[0][0] * (e1[1] * e2[2] - e1[2] * e2[1]) +
                       v[0][1] * (e1[2] * e2[0] - e1[0] * e2[2]) +
                       v[0][2] * (e1[0] * e2[1] - e1[1] * e2[0]);
        const F4 magnitude = absOf(det);
        const I4 used = lanes::maskOf(laneMask(cl.first + cl.count - k));
        // Not finite (NaN fails the comparison): no bound.
        const F4 bounded = lanes::select(magnitude <= kFloatMax, magnitude, splat(0.0f));
        least = minOf(least, lanes::select(used, bounded, splat(kInf)));
    }
    return lowest(least);
}

// True when no triangle of a cluster of face range r can raise a texel under a cover of minimum
// `coverMinZ`, so that the cluster need not be drawn there; r lies in front of the near plane,
// as that of a valid cover does. Its vertices' inverse depths are at most iz = 1 / r.d0, and its
// triangles' texel ranges lie in the projection of r's corners (rounding is monotonic), inside
// the cover. A drawn texel passes all three weights, and where it does, the plane's float value
// is at most iz (1 + eps) with eps = 2u + u (17 R^2 + 290 R X) / A: u the float unit, R a bound
// on a triangle's texel extent, X on the magnitude of a vertex's or texel centre's texel
// coordinate, A on twice the triangle's projected area from below, here half^2 |det V| / d1^3
// less the rounding of the texel coordinates and of leastDet. Each factor counts the rounding of
// the area, the weights and the plane's coefficients with room to spare.
bool coverHidesCluster(const FaceRange& r, const SpotBox& box, const TriCluster& cl,
                       float leastDet, int face, int size, float coverMinZ) {
    if (!finiteReach(cl.reach)) return false;  // a vertex that is not a number
    const double iz = 1.0f / r.d0;  // the same division as the vertices' (monotonic)
    const double half = static_cast<double>(size) * 0.5;
    const int a = face / 2;
    const double extent = reachExtent(r, cl.reach[(a + 1) % 3], cl.reach[(a + 2) % 3],
                                      cl.reach[a], static_cast<float>(half)) +
                          kExtentSlack;
    if (!(extent < kReachLimit)) return false;
    // The largest coordinate of a vertex relative to the spot, and of an edge.
    double most = 0;
    for (int k = 0; k < 3; ++k)
        most = std::max({most, std::fabs(double(box.lo[k])), std::fabs(double(box.hi[k]))});
    const double edge = std::max({double(cl.reach[0]), double(cl.reach[1]), double(cl.reach[2])}) +
                        kDetEdgeRounding * kFloatUnit * most;
    const double det = double(leastDet) - kDetRounding * kFloatUnit * most * edge * edge;
    // The largest |u / d| and |v / d| of a vertex: 1 inside the face, more past its sides.
    const double slope =
        std::max({std::fabs(double(r.u0)), std::fabs(double(r.u1)), std::fabs(double(r.v0)),
                  std::fabs(double(r.v1))}) /
        double(r.d0);
    // A vertex's texel coordinate's rounding, and the largest texel coordinate drawn from.
    const double texel = half * kFloatUnit * (kTexelSlopeRounding * slope + kTexelRounding);
    const double coordinate = std::max(double(size), half * (1 + slope) + texel) + 1;
    const double d1 = r.d1;
    const double area = half * half * det / (d1 * d1 * d1) * (1 - kDoubleSlack) -
                        8 * texel * (extent + 2 * texel);
    if (!(area >= kMinArea) || !(area >= kAreaRounding * kFloatUnit * extent * extent))
        return false;
    const double eps = 2 * kFloatUnit +
                       kFloatUnit *
                           (kPlaneAreaRounding * extent * extent +
                            kPlaneRounding * extent * coordinate) / area +
                       kDoubleSlack;
    return iz * (1 + eps) <= double(coverMinZ);
}

// Draws the lanes of `mask` of a group, each clipped to the near plane first.
void drawClipped(const LaneFace& q, int mask, float half, FaceDepth& f, FaceTiles& tiles) {
    for (int i = 0; i < kLanes; ++i) {
        if (!(mask & (1 << i))) continue;
        FacePoint v[3], c[4];
        laneVertices(q, i, v);
        const int n = clipNear(v, c);
        if (n < 3) continue;
        Texel t[4];
        for (int k = 0; k < n; ++k) t[k] = toTexel(c[k], half);
        drawTexels(t[0], t[1], t[2], f, tiles);
        if (n == 4) drawTexels(t[0], t[2], t[3], f, tiles);
    }
}

// The lanes of planes `p` (in a face of `size` texels) whose weights cannot all pass at any
// texel centre, found from the vertices' range alone. A weight's float test passes only within
// 24u X of its edge's exact line (X the largest coordinate of a vertex or a centre, u float's
// unit), so every passing centre lies in the triangle grown by that much from each edge: its
// corners move by 24u X / sin(a / 2) at most, a the narrowest angle, whose sine is at least
// A / L^2 (A twice the area, L^2 the range's squared diagonal). A lane with no centre column or
// no centre row within D = 48u X L^2 / A of its range covers nothing. Counted with room: the
// rounding of the area and of these bounds.
int centreless(const Plane<F4>& p, int size) {
    const float u = static_cast<float>(kFloatUnit);
    const F4 wx = p.maxX - p.minX, wy = p.maxY - p.minY;
    const F4 len2 = (wx * wx + wy * wy) * (1.0f + 8 * u);
    const F4 area = absOf(p.area) * (1.0f - 4 * u) - kCentreAreaRounding * u * len2;
    const F4 coord =
        maxOf(maxOf(maxOf(absOf(p.minX), absOf(p.maxX)), maxOf(absOf(p.minY), absOf(p.maxY))),
              splat(static_cast<float>(size)));
    const F4 reach = kCentreRounding * u * coord * (len2 / area) + kCentreSlack;
    const float s = static_cast<float>(size);
    const I4 cx0 = lanes::clampedCeil(p.minX - 0.5f - reach, -1.0f, s + 1);
    const I4 cx1 = lanes::clampedFloor(p.maxX - 0.5f + reach, -1.0f, s + 1);
    const I4 cy0 = lanes::clampedCeil(p.minY - 0.5f - reach, -1.0f, s + 1);
    const I4 cy1 = lanes::clampedFloor(p.maxY - 0.5f + reach, -1.0f, s + 1);
    // A NaN or an area too small to trust gives no answer (NaN fails the comparison).
    return lanes::bits((area > 0.0f) & (reach < s) & ((cx0 > cx1) | (cy0 > cy1)));
}

// Draws the lanes of `mask` of a group in face `face` (of buffers f and tiles), passing over
// those the cluster's cover hides.
void drawGroup(const LaneFace& q, int mask, float half, const ClusterCover& cover, FaceDepth& f,
               FaceTiles& tiles) {
    const int front = mask & lanes::bits(q.front);  // no clipping needed
    if (front) {
        F4 x[3], y[3], iz[3];
        for (int k = 0; k < 3; ++k) {
            const F4 s = half / q.d[k];
            x[k] = q.u[k] * s + half;
            y[k] = q.v[k] * s + half;
            iz[k] = 1.0f / q.d[k];
        }
        const Plane<F4> p = makePlane(x, y, iz);
        // drawPlane's texel range, and a bound on the inverse depths it could write there.
        const float size = static_cast<float>(f.size);
        const I4 x0 = maxOf(lanes::clampedFloor(p.minX, -1, size + 1), splat(0));
        const I4 x1 = minOf(lanes::clampedCeil(p.maxX, -1, size + 1), splat(f.size - 1));
        const I4 y0 = maxOf(lanes::clampedFloor(p.minY, -1, size + 1), splat(0));
        const I4 y1 = minOf(lanes::clampedCeil(p.maxY, -1, size + 1), splat(f.size - 1));
        int drawn = front & lanes::bits((p.area >= kMinArea) | (p.area <= -kMinArea)) &
                    lanes::bits((x0 <= x1) & (y0 <= y1));
        // Only a lane less than a texel across either way can miss every centre.
        if (drawn & lanes::bits((p.maxX - p.minX < 1.0f) | (p.maxY - p.minY < 1.0f)))
            drawn &= ~centreless(p, f.size);
        if (!drawn) {
            drawClipped(q, mask & ~front, half, f, tiles);
            return;
        }
        const F4 bound = planeBound(p, x0, x1, y0, y1);
        if (cover.valid)
            drawn &= ~lanes::bits((x0 >= cover.x0) & (x1 <= cover.x1) & (y0 >= cover.y0) &
                                  (y1 <= cover.y1) & (bound <= cover.minZ));
        const int open0 = drawn ? drawn & ~hiddenLanes(tiles, drawn, x0, x1, y0, y1, bound) : 0;
        RowLimits<F4> limits;
        bool limited = false;  // `limits` made: only drawPlane needs them
        for (int open = open0; open; open &= open - 1) {
            const int i = __builtin_ctz(static_cast<unsigned>(open));
            if (fitsSmall(x0[i], x1[i], y0[i], y1[i], f.size)) {
                drawSmall(lane(p, i), x0[i], x1[i], y0[i], y1[i], bound[i], f, tiles);
                continue;
            }
            if (!limited) limits = rowLimits(p);
            limited = true;
            drawPlane(lane(p, i), lane(limits, i), x0[i], x1[i], y0[i], y1[i], f, tiles);
        }
    }
    drawClipped(q, mask & ~front, half, f, tiles);
}

// The lanes of `mask` of a group that face f sees, of those that cross its near plane.
int queryClipped(const LaneFace& q, int mask, float half, const FaceDepth& f) {
    int seen = 0;
    for (int i = 0; i < kLanes; ++i) {
        if (!(mask & (1 << i))) continue;
        FacePoint v[3], c[4];
        laneVertices(q, i, v);
        const int n = clipNear(v, c);
        Texel t[4];
        for (int k = 0; k < n; ++k) t[k] = toTexel(c[k], half);
        if (n > 0 && rectSees(t, n, kNear, f)) seen |= 1 << i;
    }
    return seen;
}

// The lanes of `mask` of a group that face f sees.
int queryGroup(const LaneFace& q, int mask, float half, const FaceDepth& f) {
    int seen = 0;
    const int front = mask & lanes::bits(q.front);  // no clipping needed
    if (front) {
        F4 x[3], y[3];
        for (int k = 0; k < 3; ++k) {
            const F4 s = half / q.d[k];
            x[k] = q.u[k] * s + half;
            y[k] = q.v[k] * s + half;
        }
        // rectSees's rectangle, lane by lane.
        const float size = static_cast<float>(f.size);
        const I4 x0 =
            maxOf(lanes::clampedFloor(minOf(minOf(x[0], x[1]), x[2]), 0, size + 2) - 1, splat(0));
        const I4 x1 = minOf(lanes::clampedFloor(maxOf(maxOf(x[0], x[1]), x[2]), -2, size) + 1,
                            splat(f.size - 1));
        const I4 y0 =
            maxOf(lanes::clampedFloor(minOf(minOf(y[0], y[1]), y[2]), 0, size + 2) - 1, splat(0));
        const I4 y1 = minOf(lanes::clampedFloor(maxOf(maxOf(y[0], y[1]), y[2]), -2, size) + 1,
                            splat(f.size - 1));
        const F4 nearest = minOf(minOf(q.d[0], q.d[1]), q.d[2]);
        // One query of the rectangle around the lanes' rectangles first: it fails for most
        // groups, and when it does no lane's own query can see anything (front lanes have a
        // nearest depth that is a number).
        const I4 on = lanes::maskOf(front);
        const int ux0 = lowest(lanes::select(on, x0, splat(f.size)));
        const int ux1 = -lowest(lanes::select(on, -x1, splat(1)));
        const int uy0 = lowest(lanes::select(on, y0, splat(f.size)));
        const int uy1 = -lowest(lanes::select(on, -y1, splat(1)));
        const int extent = -lowest(lanes::select(on, -maxOf(x1 - x0, y1 - y0), splat(0)));
        if (!rectMaySee(f, ux0, ux1, uy0, uy1, lowest(lanes::select(on, nearest, splat(kInf))),
                        extent))
            return mask & ~front ? queryClipped(q, mask & ~front, half, f) : 0;
        for (int i = 0; i < kLanes; ++i)
            if ((front & (1 << i)) && rectSeesTexels(f, x0[i], x1[i], y0[i], y1[i], nearest[i]))
                seen |= 1 << i;
    }
    return mask & ~front ? seen | queryClipped(q, mask & ~front, half, f) : seen;
}

// The lanes of `open` of a group that face `face` (of buffers f) sees.
template <int face>
int queryFaceOf(const float* group, const std::array<float, 3>& s, int open, float half,
                const FaceDepth& f) {
    const LaneFace q = laneFaceOf<face>(group, s);
    const int mask = open & lanes::bits(~q.outside);
    return mask ? queryGroup(q, mask, half, f) : 0;
}

int queryFace(const float* group, const std::array<float, 3>& s, int face, int open, float half,
              const FaceDepth& f) {
    switch (face) {  // each face's axes known at compile time
        case 0: return queryFaceOf<0>(group, s, open, half, f);
        case 1: return queryFaceOf<1>(group, s, open, half, f);
        case 2: return queryFaceOf<2>(group, s, open, half, f);
        case 3: return queryFaceOf<3>(group, s, open, half, f);
        case 4: return queryFaceOf<4>(group, s, open, half, f);
        default: return queryFaceOf<5>(group, s, open, half, f);
    }
}

}  // namespace

void clearMarks(EyeSpotScene& scene) {
    scene.triSeen = std::vector<std::atomic<uint8_t>>(scene.tris.size());
    scene.meshSeen = std::vector<std::atomic<uint8_t>>(scene.classes.size());
    buildClusters(scene);
}

const std::array<FaceDepth, 6>& threadFaces() { return threadBuffers().faces; }

int clusterQueryExtentBound(const TriCluster& cluster, const std::array<float, 3>& spot, int face,
                            int32_t faceSize) {
    float lo[3], hi[3];
    relativeBox(cluster, spot, lo, hi);
    const FaceRange r = faceRange(lo, hi, face);
    if (!(r.d0 >= kNear)) return -1;
    const int a = face / 2;
    return reachBound(r, cluster.reach[(a + 1) % 3], cluster.reach[(a + 2) % 3], cluster.reach[a],
                      static_cast<float>(faceSize) * 0.5f);
}

void testEyeSpot(EyeSpotScene& scene, uint64_t spot) {
    const size_t meshes = scene.classes.size();
    const size_t clusterCount = scene.clusters.size();
    if (spot >= scene.spots.size() || scene.triSeen.size() != scene.tris.size() ||
        scene.meshSeen.size() != meshes || scene.boxes.size() < meshes ||
        scene.clusterTris.size() != scene.tris.size() ||
        scene.clusterCopy.size() != scene.tris.size() || scene.clusterDone.size() != clusterCount ||
        scene.clusterLanes.size() != laneGroups(scene.tris.size()) * kGroupFloats ||
        scene.groupMarks.size() != laneGroups(scene.tris.size()))
        return;
    const std::array<float, 3>& s = scene.spots[spot];
    ThreadBuffers& buffers = threadBuffers();
    std::array<FaceDepth, kFaces>& faces = buffers.faces;
    for (FaceDepth& f : faces) prepareFace(f, scene.faceSize);
    for (FaceTiles& t : buffers.tiles) {
        t.across = scene.faceSize >= 1 ? (scene.faceSize + kTile - 1) >> kTileShift : 0;
        const size_t n = static_cast<size_t>(t.across) * static_cast<size_t>(t.across);
        t.minZ.assign(n, 0.0f);
        t.stale.assign(n, 0);
    }
    const float half = static_cast<float>(scene.faceSize) * 0.5f;

    // Which faces each cluster's box reaches; a cluster wholly outside a face has every one of
    // its triangles outside it, so it is neither drawn nor queried there. Nearest clusters are
    // drawn first, so that the tiles they fill pass over what lies behind them.
    buffers.inside.resize(clusterCount);
    buffers.within.resize(clusterCount);
    buffers.spotBoxes.resize(clusterCount);
    buffers.leastDets.assign(clusterCount, std::numeric_limits<float>::quiet_NaN());
    buffers.order.resize(clusterCount);
    for (size_t c = 0; c < clusterCount; ++c) {
        SpotBox& box = buffers.spotBoxes[c];
        relativeBox(scene.clusters[c], s, box.lo, box.hi);
        uint8_t bits = 0, whole = 0;
        for (int face = 0; face < kFaces; ++face) {
            const FaceRange r = faceRange(box.lo, box.hi, face);
            if (!rangeOutside(r)) bits = uint8_t(bits | (1u << face));
            if (rangeWithin(r, scene.clusters[c].reach)) whole = uint8_t(whole | (1u << face));
        }
        buffers.inside[c] = bits;
        buffers.within[c] = whole;
        float d2 = 0;
        for (int a = 0; a < 3; ++a) {
            // cl.lo - s and s - cl.hi, exactly
            const float gap = std::max({box.lo[a], -box.hi[a], 0.0f});
            d2 += gap * gap;
        }
        buffers.order[c] = {d2, static_cast<uint32_t>(c)};
    }
    std::sort(buffers.order.begin(), buffers.order.end());
    for (std::vector<uint32_t>& list : buffers.drawOrder) {
        list.clear();
        list.reserve(clusterCount);  // so that no later spot allocates
    }
    for (const auto& entry : buffers.order)
        for (int face = 0; face < kFaces; ++face)
            if (buffers.inside[entry.second] & (1u << face))
                buffers.drawOrder[static_cast<size_t>(face)].push_back(entry.second);

    // Draw the occluders into every face they reach, one face at a time so that the face
    // being drawn stays in the core's cache.
    if (scene.faceSize >= 1) {
        for (int face = 0; face < kFaces; ++face) {
            FaceDepth& f = faces[static_cast<size_t>(face)];
            FaceTiles& tiles = buffers.tiles[static_cast<size_t>(face)];
            const std::vector<uint32_t>& list = buffers.drawOrder[static_cast<size_t>(face)];
            for (size_t n = 0; n < list.size(); ++n) {
                const TriCluster& cl = scene.clusters[list[n]];
                if (n + kAheadClusters < list.size()) {  // what the cluster after next reads first
                    const uint32_t later = list[n + kAheadClusters];
                    __builtin_prefetch(&scene.clusters[later]);
                    __builtin_prefetch(&buffers.spotBoxes[later]);
                }
                // The next cluster's lanes are asked for a few lines a group, ahead of their use:
                // clusters are visited nearest first, not in memory order.
                const char* ahead = nullptr;
                const char* aheadEnd = nullptr;
                if (n + 1 < list.size()) {
                    const TriCluster& next = scene.clusters[list[n + 1]];
                    ahead = reinterpret_cast<const char*>(scene.clusterLanes.data() +
                                                          (next.first / kLanes) * kGroupFloats);
                    aheadEnd = ahead + laneGroups(next.count) * kGroupFloats * sizeof(float);
                }
                const SpotBox& box = buffers.spotBoxes[list[n]];
                const FaceRange range = faceRange(box.lo, box.hi, face);
                const ClusterCover cover = clusterCover(range, f, tiles);
                const bool whole = buffers.within[list[n]] & (1u << face);
                // A cluster behind its cover is passed over whole when its triangles are far
                // from edge-on: then none can draw nearer than its box.
                if (cover.valid && double(1.0f / range.d0) < double(cover.minZ[0])) {
                    float& det = buffers.leastDets[list[n]];
                    if (std::isnan(det)) det = leastDet(scene, cl, s);
                    if (coverHidesCluster(range, box, cl, det, face, f.size, cover.minZ[0]))
                        continue;
                }
                for (uint32_t k = cl.first; k < cl.first + cl.count; k += kLanes) {
                    for (int line = 0; line < kAheadLines && ahead < aheadEnd; ++line) {
                        __builtin_prefetch(ahead);
                        ahead += kCacheLine;
                    }
                    const float* group = scene.clusterLanes.data() + (k / kLanes) * kGroupFloats;
                    const LaneFace q =
                        whole ? laneFace<true>(group, s, face) : laneFace(group, s, face);
                    const int mask = lanes::bits(~q.outside) & laneMask(cl.first + cl.count - k);
                    if (mask) drawGroup(q, mask, half, cover, f, tiles);
                }
            }
            buildPyramid(f, buffers.rows);
        }
    }

    // Query the triangles no spot has seen yet, a cluster at a time: a cluster whose every
    // triangle is marked, or that no face can see, is passed over.
    for (size_t c = 0; c < clusterCount; ++c) {
        if (scene.clusterDone[c].load(std::memory_order_relaxed)) continue;
        const TriCluster& cl = scene.clusters[c];
        uint8_t bits = scene.faceSize >= 1 ? buffers.inside[c] : 0;
        if (bits) {
            const SpotBox& box = buffers.spotBoxes[c];
            for (int face = 0; face < kFaces; ++face)
                if ((bits & (1u << face)) &&
                    !rangeMaySee(faceRange(box.lo, box.hi, face), cl.reach, face,
                                 faces[static_cast<size_t>(face)]))
                    bits = uint8_t(bits & ~(1u << face));
        }
        bool allSeen = true;
        for (uint32_t k = cl.first; k < cl.first + cl.count; k += kLanes) {
            const size_t g = k / kLanes;
            const int open = laneMask(cl.first + cl.count - k) &  // lanes not marked yet
                             ~scene.groupMarks[g].load(std::memory_order_relaxed);
            if (!open) continue;
            const float* group = scene.clusterLanes.data() + g * kGroupFloats;
            int seen = 0;
            for (int face = 0; face < kFaces && (open & ~seen); ++face)
                if (bits & (1u << face))
                    seen |= queryFace(group, s, face, open & ~seen, half,
                                      faces[static_cast<size_t>(face)]);
            if (seen) {
                for (int i = 0; i < kLanes; ++i)
                    if (seen & (1 << i))
                        scene.triSeen[scene.clusterTris[k + static_cast<uint32_t>(i)]].store(
                            1, std::memory_order_relaxed);
                scene.groupMarks[g].fetch_or(static_cast<uint8_t>(seen), std::memory_order_relaxed);
            }
            if (open & ~seen) allSeen = false;
        }
        if (allSeen) scene.clusterDone[c].store(1, std::memory_order_relaxed);
    }

    // Query the boxes of the whole meshes.
    for (size_t m = 0; m < meshes; ++m) {
        if (scene.classes[m] != kClassWhole || scene.meshSeen[m].load(std::memory_order_relaxed))
            continue;
        const std::array<float, 6>& b = scene.boxes[m];
        if (s[0] >= b[0] && s[0] <= b[3] && s[1] >= b[1] && s[1] <= b[4] && s[2] >= b[2] &&
            s[2] <= b[5]) {
            scene.meshSeen[m].store(1, std::memory_order_relaxed);
            continue;
        }
        float corner[8][3];
        for (int k = 0; k < 8; ++k) {
            corner[k][0] = ((k & 1) ? b[3] : b[0]) - s[0];
            corner[k][1] = ((k & 2) ? b[4] : b[1]) - s[1];
            corner[k][2] = ((k & 4) ? b[5] : b[2]) - s[2];
        }
        for (int face = 0; face < kFaces; ++face) {
            if (faceSeesBox(corner, face, faces[static_cast<size_t>(face)])) {
                scene.meshSeen[m].store(1, std::memory_order_relaxed);
                break;
            }
        }
    }
}

}  // namespace visbake
