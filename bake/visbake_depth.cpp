#include "bake/visbake_depth.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace visbake {

namespace {

constexpr int kFaces = 6;
constexpr float kNear = 0.02f;          // near distance of every face, metres
constexpr float kMinArea = 1e-6f;       // twice the texel area below which nothing is drawn
constexpr float kDepthScale = 0.9999f;  // depth bias of the queries: nearer counts as seen
constexpr float kDepthOffset = 0.0001f;
constexpr int kMaxLevelSpan = 2;  // a query reads at most 3 x 3 texels of its level
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint32_t kClusterTris = 64;  // triangles a cluster, at most
constexpr int kMortonBits = 10;        // per axis of a cluster's sort key
// A cluster's query rectangle reaches this many texels past its projected corners, one more
// than a triangle's: a vertex projected in floating point may land a fraction of a texel
// outside the projection of the box around it.
constexpr float kClusterReach = 2.0f;
constexpr int kTileShift = 3;  // tiles of 8 x 8 texels
constexpr int kTile = 1 << kTileShift;
constexpr int kMaxTilesAcross = 64;  // tiles a triangle may span in a row for the culling
// A bound on the rounding of a drawn depth, z = (zx * px) + ((zy * py) + zc) in floats: at
// most a few units of float rounding of |zx px| + |zy py| + |zc|; eight are counted.
constexpr double kDepthRounding = 8.0 / 16777216.0;
constexpr double kDepthTiny = 1e-30;  // covers products that round below the normal range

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

// The calling thread's buffers, kept between calls and released when the thread ends.
struct ThreadBuffers {
    std::array<FaceDepth, kFaces> faces;
    std::array<FaceTiles, kFaces> tiles;
    std::vector<std::pair<float, uint32_t>> order;  // clusters nearest first, for this spot
    std::vector<float> rows;                        // the row pass of the 3 x 3 maximum
    std::vector<uint8_t> inside;  // a cluster: bit f when it is not wholly outside face f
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

// True when every point lies outside the same one of the face's five planes.
template <int N>
bool outsideOnePlane(const FacePoint (&q)[N]) {
    bool near = true, uLo = true, uHi = true, vLo = true, vHi = true;
    for (const FacePoint& p : q) {  // branch-free: every point is looked at anyway
        near &= p.d < kNear;
        uLo &= p.u < -p.d;
        uHi &= p.u > p.d;
        vLo &= p.v < -p.d;
        vHi &= p.v > p.d;
    }
    return near | uLo | uHi | vLo | vHi;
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

// Narrows [xs, xe] to the texels of one row whose centres x + 0.5 may give the weight
// g * (x + 0.5) + r >= 0 (finite g and r, ninv = -1 / g), with a margin of one texel for
// rounding.
inline void rowSpan(float g, float ninv, float r, int size, int& xs, int& xe) {
    if (g > 0.0f) {
        xs = std::max(xs, texelBound(std::floor(r * ninv - 0.5f), size) - 1);
    } else if (g < 0.0f) {
        xe = std::min(xe, texelBound(std::ceil(r * ninv - 0.5f), size) + 1);
    } else if (r < 0.0f) {
        xe = xs - 1;
    }
}

// Draws one triangle in texel coordinates: covered texel centres keep the largest inverse
// depth (the nearest depth), both windings alike.
void refreshTile(FaceTiles& tiles, size_t t, const FaceDepth& f) {
    const int tx = static_cast<int>(t % static_cast<size_t>(tiles.across));
    const int ty = static_cast<int>(t / static_cast<size_t>(tiles.across));
    const int x0 = tx << kTileShift, x1 = std::min(x0 + kTile, f.size);
    const int y0 = ty << kTileShift, y1 = std::min(y0 + kTile, f.size);
    float m = kInf;
    if (x1 - x0 == kTile) {
        float lanes[kTile];  // one a column, so that the loop runs on vector lanes
        for (float& l : lanes) l = kInf;
        for (int y = y0; y < y1; ++y) {
            const float* row =
                f.depth.data() + static_cast<size_t>(y) * static_cast<size_t>(f.size) + x0;
            for (int k = 0; k < kTile; ++k) lanes[k] = std::min(lanes[k], row[k]);
        }
        for (const float l : lanes) m = std::min(m, l);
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

// Draws one triangle in texel coordinates: covered texel centres keep the largest inverse
// depth (the nearest depth), both windings alike. A tile whose farthest drawn inverse depth
// is no less than a bound on every depth this triangle could write there is passed over: the
// maximum would keep every texel of it as it is.
void drawTriangle(const Texel& a, const Texel& b, const Texel& c, FaceDepth& f, FaceTiles& tiles) {
    const float area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
    if (!(std::fabs(area) >= kMinArea)) return;
    const int size = f.size;
    const int x0 = std::max(texelBound(std::floor(std::min({a.x, b.x, c.x})), size), 0);
    const int x1 = std::min(texelBound(std::ceil(std::max({a.x, b.x, c.x})), size), size - 1);
    const int y0 = std::max(texelBound(std::floor(std::min({a.y, b.y, c.y})), size), 0);
    const int y1 = std::min(texelBound(std::ceil(std::max({a.y, b.y, c.y})), size), size - 1);
    if (x1 < x0 || y1 < y0) return;

    // Each weight is a linear function of the texel centre, already divided by the area:
    // w = gx * x + gy * y + c.
    const float inv = 1.0f / area;
    auto edge = [inv](const Texel& p, const Texel& q, float& gx, float& gy, float& c0) {
        gx = -(q.y - p.y) * inv;
        gy = (q.x - p.x) * inv;
        c0 = -(gx * p.x + gy * p.y);
    };
    float ax, ay, ac, bx, by, bc, cx, cy, cc;
    edge(b, c, ax, ay, ac);  // weight of a
    edge(c, a, bx, by, bc);  // weight of b
    edge(a, b, cx, cy, cc);  // weight of c
    const float zx = ax * a.iz + bx * b.iz + cx * c.iz;
    const float zy = ay * a.iz + by * b.iz + cy * c.iz;
    const float zc = ac * a.iz + bc * b.iz + cc * c.iz;
    // Rows are narrowed to the texels whose centres can pass all three weights, one texel
    // wider each side than the edges say; the full test below still decides each texel.
    const bool narrow = std::isfinite(ax) && std::isfinite(bx) && std::isfinite(cx) &&
                        std::isfinite(ay) && std::isfinite(by) && std::isfinite(cy) &&
                        std::isfinite(ac) && std::isfinite(bc) && std::isfinite(cc);
    auto negInverse = [](float g) { return g != 0.0f ? -1.0f / g : 0.0f; };
    const float an = negInverse(ax), bn = negInverse(bx), cn = negInverse(cx);
    // Draws rows [ya, yb] between columns xa and xb; true when a texel was visited.
    auto drawRows = [&](int ya, int yb, int xa, int xb) {
        bool visited = false;
        for (int y = ya; y <= yb; ++y) {
            const float py = static_cast<float>(y) + 0.5f;
            const float wa0 = ay * py + ac, wb0 = by * py + bc, wc0 = cy * py + cc;
            const float z0 = zy * py + zc;
            int xs = xa, xe = xb;
            if (narrow) {
                rowSpan(ax, an, wa0, size, xs, xe);
                rowSpan(bx, bn, wb0, size, xs, xe);
                rowSpan(cx, cn, wc0, size, xs, xe);
            }
            float* row = f.depth.data() + static_cast<size_t>(y) * static_cast<size_t>(size);
            visited |= xs <= xe;
            for (int x = xs; x <= xe; ++x) {
                const float px = static_cast<float>(x) + 0.5f;
                const float wa = ax * px + wa0, wb = bx * px + wb0, wc = cx * px + wc0;
                const float z = zx * px + z0;
                const bool inside = (wa >= 0.0f) & (wb >= 0.0f) & (wc >= 0.0f);
                row[x] = inside ? std::max(row[x], z) : row[x];
            }
        }
        return visited;
    };
    const bool tiled =
        narrow && std::isfinite(zx) && std::isfinite(zy) && std::isfinite(zc) && tiles.across > 0;
    if (!tiled) {
        drawRows(y0, y1, x0, x1);
        for (int ty = y0 >> kTileShift; tiles.across > 0 && ty <= y1 >> kTileShift; ++ty)
            for (int tx = x0 >> kTileShift; tx <= x1 >> kTileShift; ++tx)
                tiles.stale[static_cast<size_t>(ty) * static_cast<size_t>(tiles.across) +
                            static_cast<size_t>(tx)] = 1;
        return;
    }
    // The plane is linear and separable, so over a tile's rectangle of texel centres its
    // largest value is that of zx px at one end column plus that of zy py at one end row plus
    // zc (each exact in double), and |zx px| + |zy py| + |zc| is at most the sum of the same
    // column and row maxima of the magnitudes.
    const double dzx = zx, dzy = zy, dzc = zc;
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
        for (int tx = tx0; tx <= tx1; ++tx) {
            const int xa = std::max(x0, tx << kTileShift);
            const int xb = std::min(x1, (tx << kTileShift) + kTile - 1);
            const size_t t = static_cast<size_t>(ty) * static_cast<size_t>(tiles.across) +
                             static_cast<size_t>(tx);
            if (columnsFit) {
                const double bound = colMost[tx - tx0] + rowMost +
                                     kDepthRounding * (colSize[tx - tx0] + rowSize) + kDepthTiny;
                // A stale minimum is still a lower bound (depths only grow): try it first.
                bool hidden = bound <= double(tiles.minZ[t]);
                if (!hidden && tiles.stale[t]) {
                    refreshTile(tiles, t, f);
                    hidden = bound <= double(tiles.minZ[t]);
                }
                if (hidden) continue;
            }
            if (drawRows(ya, yb, xa, xb)) tiles.stale[t] = 1;
        }
    }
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
    for (float& z : f.depth) z = z > 0.0f ? 1.0f / z : kInf;

    // Level 0: the largest depth of the 3 x 3 texels around each, cut at the edges; taken
    // as a row pass and then a column pass.
    rows.resize(f.depth.size());
    for (int y = 0; y < n; ++y) {
        const float* in = f.depth.data() + static_cast<size_t>(y) * static_cast<size_t>(n);
        float* out = rows.data() + static_cast<size_t>(y) * static_cast<size_t>(n);
        for (int x = 0; x < n; ++x) {
            float m = in[x];
            if (x > 0) m = std::max(m, in[x - 1]);
            if (x + 1 < n) m = std::max(m, in[x + 1]);
            out[x] = m;
        }
    }
    std::vector<float>& l0 = f.pyramid[0];
    for (int y = 0; y < n; ++y) {
        const float* mid = rows.data() + static_cast<size_t>(y) * static_cast<size_t>(n);
        const float* up = y > 0 ? mid - n : mid;
        const float* down = y + 1 < n ? mid + n : mid;
        float* out = l0.data() + static_cast<size_t>(y) * static_cast<size_t>(n);
        for (int x = 0; x < n; ++x) out[x] = std::max({up[x], mid[x], down[x]});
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
            for (int x = 0; x < hn; ++x)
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
    if (x1 < x0 || y1 < y0) return false;

    int j = 0;
    if (f.levels > 1) {
        j = f.levels - 1;
        for (int k = 0; k < f.levels - 1; ++k) {
            if ((x1 >> k) - (x0 >> k) <= kMaxLevelSpan && (y1 >> k) - (y0 >> k) <= kMaxLevelSpan) {
                j = k;
                break;
            }
        }
    }
    const int n = size >> j;
    const std::vector<float>& level = f.pyramid[static_cast<size_t>(j)];
    const float biased = nearest * kDepthScale - kDepthOffset;
    const int cx1 = std::min(x1 >> j, n - 1);
    const int cy1 = std::min(y1 >> j, n - 1);
    for (int y = y0 >> j; y <= cy1; ++y)
        for (int x = x0 >> j; x <= cx1; ++x)
            if (biased <
                level[static_cast<size_t>(y) * static_cast<size_t>(n) + static_cast<size_t>(x)])
                return true;
    return false;
}

// True when face `f` (number `face`) sees the triangle of vertices `p` (relative to the spot).
bool faceSeesTri(const float (&p)[3][3], int face, const FaceDepth& f) {
    const FacePoint q[3] = {toFace(p[0], face), toFace(p[1], face), toFace(p[2], face)};
    if (outsideOnePlane(q)) return false;
    const float half = static_cast<float>(f.size) * 0.5f;
    Texel t[4];
    if (q[0].d >= kNear && q[1].d >= kNear && q[2].d >= kNear) {
        for (int k = 0; k < 3; ++k) t[k] = toTexel(q[k], half);
        return rectSees(t, 3, std::min({q[0].d, q[1].d, q[2].d}), f);
    }
    FacePoint c[4];
    const int n = clipNear(q, c);
    for (int k = 0; k < n; ++k) t[k] = toTexel(c[k], half);
    return n > 0 && rectSees(t, n, kNear, f);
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

// False only when face `f` certainly sees no triangle inside the range (not wholly outside the
// face): the range is in front of the near plane and the pyramid hides the rectangle of its
// projected corners, widened past any triangle's rectangle inside it, at a level no finer than
// a triangle's query would read. Triangles crossing the near plane, or values too large to
// project, are left to the triangles' own test.
bool rangeMaySee(const FaceRange& r, const FaceDepth& f) {
    if (!(r.d0 >= kNear)) return true;
    const float half = static_cast<float>(f.size) * 0.5f;
    float minX = kInf, maxX = -kInf, minY = kInf, maxY = -kInf;
    for (int k = 0; k < 8; ++k) {
        const Texel t =
            toTexel({(k & 1) ? r.u1 : r.u0, (k & 2) ? r.v1 : r.v0, (k & 4) ? r.d1 : r.d0}, half);
        minX = std::min(minX, t.x);
        maxX = std::max(maxX, t.x);
        minY = std::min(minY, t.y);
        maxY = std::max(maxY, t.y);
    }
    if (!std::isfinite(minX) || !std::isfinite(maxX) || !std::isfinite(minY) ||
        !std::isfinite(maxY) || !std::isfinite(r.d0))
        return true;
    const int size = f.size;
    const int x0 = std::max(texelBound(std::floor(minX) - kClusterReach, size), 0);
    const int x1 = std::min(texelBound(std::floor(maxX) + kClusterReach, size), size - 1);
    const int y0 = std::max(texelBound(std::floor(minY) - kClusterReach, size), 0);
    const int y1 = std::min(texelBound(std::floor(maxY) + kClusterReach, size), size - 1);
    if (x1 < x0 || y1 < y0) return false;
    int j = 0;
    if (f.levels > 1) {
        j = f.levels - 1;
        for (int k = 0; k < f.levels - 1; ++k) {
            if ((x1 >> k) - (x0 >> k) <= kMaxLevelSpan && (y1 >> k) - (y0 >> k) <= kMaxLevelSpan) {
                j = k;
                break;
            }
        }
    }
    // The start is clamped as the end is: a finer texel always feeds the coarse texel at
    // min(x >> k, side - 1), so this reads every texel any inner triangle's query reaches.
    const int n = size >> j;
    const std::vector<float>& level = f.pyramid[static_cast<size_t>(j)];
    const float biased = r.d0 * kDepthScale - kDepthOffset;
    const int cx0 = std::min(x0 >> j, n - 1), cx1 = std::min(x1 >> j, n - 1);
    const int cy0 = std::min(y0 >> j, n - 1), cy1 = std::min(y1 >> j, n - 1);
    for (int y = cy0; y <= cy1; ++y)
        for (int x = cx0; x <= cx1; ++x)
            if (biased <
                level[static_cast<size_t>(y) * static_cast<size_t>(n) + static_cast<size_t>(x)])
                return true;
    return false;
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
    if (n == 0 || n > UINT32_MAX) {
        scene.clusterDone = std::vector<std::atomic<uint8_t>>(0);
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
                     static_cast<uint32_t>(std::min<size_t>(kClusterTris, n - first))};
        for (uint32_t k = 0; k < c.count; ++k) {
            const float* v = scene.clusterCopy[first + k].v;
            for (int p = 0; p < 3; ++p)
                for (int a = 0; a < 3; ++a) {
                    c.lo[a] = std::min(c.lo[a], v[3 * p + a]);
                    c.hi[a] = std::max(c.hi[a], v[3 * p + a]);
                }
        }
        scene.clusters.push_back(c);
    }
    scene.clusterDone = std::vector<std::atomic<uint8_t>>(scene.clusters.size());
}

void relative(const float* v, const std::array<float, 3>& s, float (&p)[3][3]) {
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) p[k][a] = v[3 * k + a] - s[static_cast<size_t>(a)];
}

}  // namespace

void clearMarks(EyeSpotScene& scene) {
    scene.triSeen = std::vector<std::atomic<uint8_t>>(scene.tris.size());
    scene.meshSeen = std::vector<std::atomic<uint8_t>>(scene.classes.size());
    buildClusters(scene);
}

const std::array<FaceDepth, 6>& threadFaces() { return threadBuffers().faces; }

void testEyeSpot(EyeSpotScene& scene, uint64_t spot) {
    const size_t meshes = scene.classes.size();
    const size_t clusterCount = scene.clusters.size();
    if (spot >= scene.spots.size() || scene.triSeen.size() != scene.tris.size() ||
        scene.meshSeen.size() != meshes || scene.boxes.size() < meshes ||
        scene.clusterTris.size() != scene.tris.size() ||
        scene.clusterCopy.size() != scene.tris.size() || scene.clusterDone.size() != clusterCount)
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
    // its triangles outside it, so it is neither drawn nor queried there.
    buffers.inside.resize(clusterCount);
    for (size_t c = 0; c < clusterCount; ++c) {
        const TriCluster& cl = scene.clusters[c];
        float lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = cl.lo[a] - s[static_cast<size_t>(a)];
            hi[a] = cl.hi[a] - s[static_cast<size_t>(a)];
        }
        uint8_t bits = 0;
        for (int face = 0; face < kFaces; ++face)
            if (!rangeOutside(faceRange(lo, hi, face))) bits = uint8_t(bits | (1u << face));
        buffers.inside[c] = bits;
    }
    // Nearest clusters first, so that the tiles they fill pass over what lies behind them.
    buffers.order.resize(clusterCount);
    for (size_t c = 0; c < clusterCount; ++c) {
        const TriCluster& cl = scene.clusters[c];
        float d2 = 0;
        for (int a = 0; a < 3; ++a) {
            const float p = s[static_cast<size_t>(a)];
            const float gap = std::max({cl.lo[a] - p, p - cl.hi[a], 0.0f});
            d2 += gap * gap;
        }
        buffers.order[c] = {d2, static_cast<uint32_t>(c)};
    }
    std::sort(buffers.order.begin(), buffers.order.end());

    // Draw the occluders into every face they reach, one face at a time so that the face
    // being drawn stays in the core's cache.
    if (scene.faceSize >= 1) {
        for (int face = 0; face < kFaces; ++face) {
            FaceDepth& f = faces[static_cast<size_t>(face)];
            FaceTiles& tiles = buffers.tiles[static_cast<size_t>(face)];
            for (const auto& [distance, c] : buffers.order) {
                if (!(buffers.inside[c] & (1u << face))) continue;
                const TriCluster& cl = scene.clusters[c];
                for (uint32_t k = cl.first; k < cl.first + cl.count; ++k) {
                    float p[3][3];
                    relative(scene.clusterCopy[k].v, s, p);
                    const FacePoint q[3] = {toFace(p[0], face), toFace(p[1], face),
                                            toFace(p[2], face)};
                    if (outsideOnePlane(q)) continue;
                    FacePoint cp[4];
                    const int n = clipNear(q, cp);
                    if (n < 3) continue;
                    Texel t[4];
                    for (int v = 0; v < n; ++v) t[v] = toTexel(cp[v], half);
                    drawTriangle(t[0], t[1], t[2], f, tiles);
                    if (n == 4) drawTriangle(t[0], t[2], t[3], f, tiles);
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
            float lo[3], hi[3];
            for (int a = 0; a < 3; ++a) {
                lo[a] = cl.lo[a] - s[static_cast<size_t>(a)];
                hi[a] = cl.hi[a] - s[static_cast<size_t>(a)];
            }
            for (int face = 0; face < kFaces; ++face)
                if ((bits & (1u << face)) &&
                    !rangeMaySee(faceRange(lo, hi, face), faces[static_cast<size_t>(face)]))
                    bits = uint8_t(bits & ~(1u << face));
        }
        bool allSeen = true;
        for (uint32_t k = cl.first; k < cl.first + cl.count; ++k) {
            std::atomic<uint8_t>& mark = scene.triSeen[scene.clusterTris[k]];
            if (mark.load(std::memory_order_relaxed)) continue;
            bool seen = false;
            if (bits) {
                float p[3][3];
                relative(scene.clusterCopy[k].v, s, p);
                for (int face = 0; face < kFaces && !seen; ++face)
                    seen = (bits & (1u << face)) &&
                           faceSeesTri(p, face, faces[static_cast<size_t>(face)]);
            }
            if (seen)
                mark.store(1, std::memory_order_relaxed);
            else
                allSeen = false;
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
