// The eye-spot depth test as it was before clusters: every occluder drawn into every face and
// every unmarked triangle queried, kept as the reference the marks of the faster test are
// compared with (tests and bench_visbake).
#include "bake/tests/visbake_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace visbake_reference {

using visbake::EyeSpotScene;
using visbake::FaceDepth;
using visbake::kClassWhole;
using visbake::Tri;

namespace {

constexpr int kFaces = 6;
constexpr float kNear = 0.02f;          // near distance of every face, metres
constexpr float kMinArea = 1e-6f;       // twice the texel area below which nothing is drawn
constexpr float kDepthScale = 0.9999f;  // depth bias of the queries: nearer counts as seen
constexpr float kDepthOffset = 0.0001f;
constexpr int kMaxLevelSpan = 2;  // a query reads at most 3 x 3 texels of its level
constexpr float kInf = std::numeric_limits<float>::infinity();

// A point in one face's frame: depth along the face's axis and the two face coordinates.
struct FacePoint {
    float u, v, d;
};

// A point mapped to texel coordinates, with its inverse depth.
struct Texel {
    float x, y, iz;
};

// The calling thread's buffers, kept between calls and released when the thread ends.
struct ThreadBuffers {
    std::array<FaceDepth, kFaces> faces;
    std::vector<float> rows;  // the row pass of the 3 x 3 maximum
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
void drawTriangle(const Texel& a, const Texel& b, const Texel& c, FaceDepth& f) {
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
    for (int y = y0; y <= y1; ++y) {
        const float py = static_cast<float>(y) + 0.5f;
        const float wa0 = ay * py + ac, wb0 = by * py + bc, wc0 = cy * py + cc;
        const float z0 = zy * py + zc;
        int xs = x0, xe = x1;
        if (narrow) {
            rowSpan(ax, an, wa0, size, xs, xe);
            rowSpan(bx, bn, wb0, size, xs, xe);
            rowSpan(cx, cn, wc0, size, xs, xe);
        }
        float* row = f.depth.data() + static_cast<size_t>(y) * static_cast<size_t>(size);
        for (int x = xs; x <= xe; ++x) {
            const float px = static_cast<float>(x) + 0.5f;
            const float wa = ax * px + wa0, wb = bx * px + wb0, wc = cx * px + wc0;
            const float z = zx * px + z0;
            const bool inside = (wa >= 0.0f) & (wb >= 0.0f) & (wc >= 0.0f);
            row[x] = inside ? std::max(row[x], z) : row[x];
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

void relative(const float* v, const std::array<float, 3>& s, float (&p)[3][3]) {
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) p[k][a] = v[3 * k + a] - s[static_cast<size_t>(a)];
}

}  // namespace

const std::array<FaceDepth, 6>& threadFaces() { return threadBuffers().faces; }

void testEyeSpot(EyeSpotScene& scene, uint64_t spot) {
    const size_t meshes = scene.classes.size();
    if (spot >= scene.spots.size() || scene.triSeen.size() != scene.tris.size() ||
        scene.meshSeen.size() != meshes || scene.boxes.size() < meshes)
        return;
    const std::array<float, 3>& s = scene.spots[spot];
    ThreadBuffers& buffers = threadBuffers();
    std::array<FaceDepth, kFaces>& faces = buffers.faces;
    for (FaceDepth& f : faces) prepareFace(f, scene.faceSize);
    const float half = static_cast<float>(scene.faceSize) * 0.5f;

    // Draw the occluders into every face they reach, one face at a time so that the face
    // being drawn stays in the core's cache.
    if (scene.faceSize >= 1) {
        for (int face = 0; face < kFaces; ++face) {
            FaceDepth& f = faces[static_cast<size_t>(face)];
            for (const Tri& tri : scene.tris) {
                float p[3][3];
                relative(tri.v, s, p);
                const FacePoint q[3] = {toFace(p[0], face), toFace(p[1], face), toFace(p[2], face)};
                if (outsideOnePlane(q)) continue;
                FacePoint c[4];
                const int n = clipNear(q, c);
                if (n < 3) continue;
                Texel t[4];
                for (int k = 0; k < n; ++k) t[k] = toTexel(c[k], half);
                drawTriangle(t[0], t[1], t[2], f);
                if (n == 4) drawTriangle(t[0], t[2], t[3], f);
            }
            buildPyramid(f, buffers.rows);
        }
    }

    // Query the triangles no spot has seen yet.
    for (size_t i = 0; i < scene.tris.size(); ++i) {
        if (scene.triSeen[i].load(std::memory_order_relaxed)) continue;
        float p[3][3];
        relative(scene.tris[i].v, s, p);
        for (int face = 0; face < kFaces; ++face) {
            if (faceSeesTri(p, face, faces[static_cast<size_t>(face)])) {
                scene.triSeen[i].store(1, std::memory_order_relaxed);
                break;
            }
        }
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

}  // namespace visbake_reference
