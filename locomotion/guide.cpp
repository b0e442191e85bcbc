// The guide geometry: soft rings, discs, chevrons and lines, and the frame's guide made of
// them (seat markers, the seat pointer, the teleport arc and its landing marker).
#include "locomotion/guide.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace guide {
namespace {

constexpr float kTwoPi = 6.28318531f;
constexpr float kTiny = 1e-9f;
constexpr int kRingSegments = 64;
constexpr int kDiscTriangles = 48;
constexpr int kDotTriangles = 16;
constexpr float kUpLimit = 0.9f;  // |up.y| from which the landing plane starts from X

constexpr C kArc{0.3f, 0.78f, 1.0f, 1.0f};
constexpr C kMiss{1.0f, 0.32f, 0.26f, 1.0f};
constexpr C kSeat{1.0f, 0.78f, 0.42f, 1.0f};
constexpr C kLanding{0.86f, 0.97f, 1.0f, 1.0f};
constexpr C kSeatPointed{1.0f, 0.831f, 0.549f, 0.8f};
constexpr C kPointerDot{1.0f, 0.95f, 0.85f, 0.9f};

constexpr float kAppearTime = 0.12f;
constexpr float kPulseHz = 1.1f;
constexpr float kMarkerLift = 0.08f;
constexpr float kMarkerScale = 0.6f;
constexpr float kArcStep = 0.03f;
constexpr float kArcTail = 1e-4f;
constexpr float kFadeInLength = 0.35f;
constexpr float kWaveSpeed = 1.4f;
constexpr float kWaveSpacing = 0.22f;
constexpr float kLandingLift = 0.012f;
constexpr float kLandingRadius = 0.26f;
constexpr float kArcGlowAlpha = 0.28f;
constexpr int kBackrestPoints = 17;
constexpr float kBackrestSpan = 1.1f;
constexpr int kPointerPoints = 25;
constexpr size_t kTriangleVertices = 3;
constexpr size_t kQuadVertices = 2 * kTriangleVertices;
constexpr size_t kSegmentVertices = 2 * kQuadVertices;  // two quads a soft segment

C withAlpha(C c, float a) { return {c.r, c.g, c.b, a}; }
float smooth(float x) { return x * x * (3 - 2 * x); }
float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }
P unitOr(P v, P fallback) {
    const float l = std::sqrt(dot(v, v));
    return l > kTiny ? v * (1 / l) : fallback;
}

// Four float lanes (GCC vector extensions: SSE2 on x86-64, NEON on AArch64). Each lane does
// the IEEE operations of the scalar P arithmetic in the same order, so positions made in
// lanes are bit for bit the scalar ones.
using F4 = float __attribute__((vector_size(16)));
F4 lanes(P p) { return F4{p.x, p.y, p.z, 0}; }
F4 lanes(C c) { return F4{c.r, c.g, c.b, c.a}; }
F4 splat(float x) { return F4{x, x, x, x}; }
// (a[i], a[j], b[k], b[l]): one shufps on SSE.
template <int i, int j, int k, int l>
F4 pick(F4 a, F4 b) {
    return __builtin_shufflevector(a, b, i, j, 4 + k, 4 + l);
}
// smooth and clamp01 lane by lane, with the same operations (std::clamp's answer included).
F4 smooth(F4 x) { return x * x * (splat(3) - splat(2) * x); }
F4 clamp01(F4 x) {
    const F4 lo = splat(0), hi = splat(1);
    return x < lo ? lo : (hi < x ? hi : x);
}

// Four colours, r, g, b and a apart.
struct Colours {
    F4 r, g, b, a;
};

// A vertex held in registers: its position in lanes 0..2 and its colour.
struct V {
    F4 pos, colour;
};

// Four lanes stored at any float's address.
using F4Store = float __attribute__((vector_size(16), aligned(4)));
static_assert(offsetof(GuideVertex, color) == 3 * sizeof(float) && sizeof(GuideVertex) == 28);
// Four lanes to and from any float's address.
inline void store4(float* p, F4 v) { *reinterpret_cast<F4Store*>(p) = v; }
inline F4 load4(const float* p) { return *reinterpret_cast<const F4Store*>(p); }
// A vertex as two 16-byte stores: the position lanes, then the colour over their fourth lane.
inline void put(GuideVertex* w, const V& v) {
    store4(w->pos, v.pos);
    store4(w->color, v.colour);
}

// cos and sin of 2 pi k / n for k = 0 .. n, computed once for the segment counts in use, each
// in all four lanes.
struct Circle {
    std::vector<F4> c, s;
    explicit Circle(int n) : c(size_t(n) + 1), s(size_t(n) + 1) {
        for (int k = 0; k <= n; ++k) {
            const double a = 2 * 3.14159265358979323846 * double(k) / double(n);
            c[size_t(k)] = splat(float(std::cos(a)));
            s[size_t(k)] = splat(float(std::sin(a)));
        }
    }
};
const Circle& circleOf(int n) {
    static const Circle c16(16), c48(48), c64(64);
    if (n == 16) return c16;
    if (n == 48) return c48;
    if (n == 64) return c64;
    thread_local Circle other(1);
    if (other.c.size() != size_t(n) + 1) other = Circle(n);
    return other;
}

// Vertices are made in a small per-thread staging block that stays in the first-level cache
// and appended to the caller's list a block at a time by the library's bulk copy: no
// per-vertex capacity checks, and no vertex is stored twice into memory the caller sees
// (growing the list by resize would store every vertex once more, as zero).
constexpr size_t kStageVertices = 512;  // 14 KiB
struct Sink {
    std::vector<GuideVertex>& buf;
    GuideVertex* stage;
    size_t n = 0;
    // k vertices to fill, k <= kStageVertices (a shape takes a segment at a time).
    GuideVertex* take(size_t k) {
        if (n + k > kStageVertices) flush();
        GuideVertex* p = stage + n;
        n += k;
        return p;
    }
    // How many groups of `unit` vertices fit in the block now (at least one: it flushes when
    // not even one does); taking that many at once saves a check for each.
    size_t fits(size_t unit) {
        if (n + unit > kStageVertices) flush();
        return (kStageVertices - n) / unit;
    }
    void flush() {
        buf.insert(buf.end(), stage, stage + n);
        n = 0;
    }
};

template <class F>
void emitInto(std::vector<GuideVertex>& out, F&& fill) {
    thread_local GuideVertex stage[kStageVertices];
    Sink sink{out, stage};
    fill(sink);
    sink.flush();
}

// The quad (a, b, c, d) as the two triangles (a, b, c) and (a, c, d) into w[0..6).
inline void quadAt(GuideVertex* w, const V& a, const V& b, const V& c, const V& d) {
    put(w + 0, a);
    put(w + 1, b);
    put(w + 2, c);
    put(w + 3, a);
    put(w + 4, c);
    put(w + 5, d);
}

// Two bands sharing the edge (a1, b1): the quads (a0, b0, b1, a1) and (a1, b1, b2, a2) as
// four triangles into w[0..12).
inline void twoBandsAt(GuideVertex* w, const V& a0, const V& b0, const V& b1, const V& a1,
                       const V& b2, const V& a2) {
    quadAt(w, a0, b0, b1, a1);
    quadAt(w + kQuadVertices, a1, b1, b2, a2);
}

void quad(Sink& out, P a, C ca, P b, C cb, P c, C cc, P d, C cd) {
    quadAt(out.take(kQuadVertices), V{lanes(a), lanes(ca)}, V{lanes(b), lanes(cb)},
           V{lanes(c), lanes(cc)}, V{lanes(d), lanes(cd)});
}

void ring(Sink& out, P centre, P u, P v, float r0, float r1, C colour, int segments) {
    if (segments < 1) return;
    const float m = (r0 + r1) / 2;
    const F4 lit = lanes(colour), clear = lanes(withAlpha(colour, 0));
    const F4 c4 = lanes(centre), u4 = lanes(u), v4 = lanes(v);
    const F4 rIn = splat(r0), rMid = splat(m), rOut = splat(r1);
    const Circle& circle = circleOf(segments);
    // Each direction's three vertices are made once and serve both segments beside it.
    V in0{c4 + u4 * rIn, clear}, mid0{c4 + u4 * rMid, lit}, out0{c4 + u4 * rOut, clear};
    for (size_t k = 1; k <= size_t(segments);) {
        const size_t count = std::min(size_t(segments) + 1 - k, out.fits(kSegmentVertices));
        GuideVertex* w = out.take(count * kSegmentVertices);
        for (const size_t end = k + count; k < end; ++k, w += kSegmentVertices) {
            const F4 d1 = u4 * circle.c[k] + v4 * circle.s[k];
            const V in1{c4 + d1 * rIn, clear}, mid1{c4 + d1 * rMid, lit},
                out1{c4 + d1 * rOut, clear};
            twoBandsAt(w, in0, in1, mid1, mid0, out1, out0);
            in0 = in1;
            mid0 = mid1;
            out0 = out1;
        }
    }
}

void vignette(Sink& out, P eye, P forward, P right, P up, float inner, float outer, float alpha,
              int segments) {
    if (segments < 1) return;
    constexpr float kPlane = 0.25f;
    const F4 c4 = lanes(eye + forward * kPlane), r4 = lanes(right), u4 = lanes(up);
    const F4 ri = splat(inner * kPlane), ro = splat(outer * kPlane);
    const F4 clear{0, 0, 0, 0}, dark{0, 0, 0, alpha};
    const Circle& circle = circleOf(segments);
    V in0{c4 + r4 * ri, clear}, out0{c4 + r4 * ro, dark};
    for (size_t k = 1; k <= size_t(segments);) {
        const size_t count = std::min(size_t(segments) + 1 - k, out.fits(kQuadVertices));
        GuideVertex* w = out.take(count * kQuadVertices);
        for (const size_t end = k + count; k < end; ++k, w += kQuadVertices) {
            const F4 d1 = r4 * circle.c[k] + u4 * circle.s[k];
            const V in1{c4 + d1 * ri, clear}, out1{c4 + d1 * ro, dark};
            quadAt(w, in0, in1, out1, out0);
            in0 = in1;
            out0 = out1;
        }
    }
}

// One point of a soft line: the point in its colour between its two edge vertices, offset
// by -o and +o, at alpha 0.
struct LinePoint {
    V minus, centre, plus;
};
// c with its alpha lane 0 (withAlpha(c, 0) in lanes).
inline F4 clearOf(F4 c) {
    using I4 = int __attribute__((vector_size(16)));
    return F4(I4(c) & I4{-1, -1, -1, 0});
}
inline LinePoint linePoint(F4 p4, F4 c, F4 o4) {
    const F4 clear = clearOf(c);
    return {{p4 - o4, clear}, {p4, c}, {p4 + o4, clear}};
}
inline LinePoint linePoint(P p, C c, P o) { return linePoint(lanes(p), lanes(c), lanes(o)); }

// Two soft bands of one line from `a` to `b`, the colour's alpha on the centre line and 0 on
// the edges.
inline void softSegmentAt(GuideVertex* w, const LinePoint& a, const LinePoint& b) {
    twoBandsAt(w, a.minus, b.minus, b.centre, a.centre, b.plus, a.plus);
}

F4 sqrtLanes(F4 x) {
#if defined(__SSE2__)
    return __builtin_ia32_sqrtps(x);
#else
    return F4{std::sqrt(x[0]), std::sqrt(x[1]), std::sqrt(x[2]), std::sqrt(x[3])};
#endif
}

// unitOr of the vectors (x, y, z) of four lanes, with the fallback (0, 1, 0).
void unitOrUp(F4& x, F4& y, F4& z) {
    const F4 l = sqrtLanes(x * x + y * y + z * z);
    const F4 inv = splat(1) / l;
    const auto keep = l > splat(kTiny);
    x = keep ? x * inv : splat(0);
    y = keep ? y * inv : splat(1);
    z = keep ? z * inv : splat(0);
}

// A soft line's points made ready for its vertices, everything in lanes so that no vertex
// is put together from single floats: per point its position, side axis, distance along
// the line and that distance over the line's length; `colour` is the caller's to fill.
// Arrays are padded to whole blocks of four (lanes past the last point are not drawn).
struct LineLanes {
    std::vector<F4> point, side, colour;
    std::vector<float> along, frac;
    // x, y and z of the points apart, one place on: [0] is P0 again (the point before the
    // first), and the last point repeats to the end.
    std::vector<float> xs, ys, zs;
    size_t n = 0;
};


// (x[l], y[l], z[l], w[l]) for the four lanes l.
inline void transpose4(F4 x, F4 y, F4 z, F4 w, F4* out) {
    const F4 xy01 = __builtin_shufflevector(x, y, 0, 4, 1, 5);
    const F4 xy23 = __builtin_shufflevector(x, y, 2, 6, 3, 7);
    const F4 zw01 = __builtin_shufflevector(z, w, 0, 4, 1, 5);
    const F4 zw23 = __builtin_shufflevector(z, w, 2, 6, 3, 7);
    out[0] = pick<0, 1, 0, 1>(xy01, zw01);
    out[1] = pick<2, 3, 2, 3>(xy01, zw01);
    out[2] = pick<0, 1, 0, 1>(xy23, zw23);
    out[3] = pick<2, 3, 2, 3>(xy23, zw23);
}
// (x[l], y[l], z[l], 0) for the four lanes l.
inline void transpose3(F4 x, F4 y, F4 z, F4* out) { transpose4(x, y, z, splat(0), out); }

// Sizes `line` for n points (n >= 1), to be written at xs[i + 1], ys[i + 1] and zs[i + 1].
void sizeLine(LineLanes& line, size_t n) {
    const size_t padded = (n + 3) / 4 * 4;
    line.n = n;
    line.point.resize(padded);
    line.side.resize(padded);
    line.colour.resize(padded);
    line.along.resize(padded);
    line.frac.resize(padded);
    for (std::vector<float>* v : {&line.xs, &line.ys, &line.zs}) v->resize(padded + 2);
}

// The lanes of the n points written into `line` (sizeLine first) seen from `eye`. The side
// axis of point i is the scalar unit(tangent x (eye - P[i])) with tangent unit(P[i + 1] -
// P[i - 1]), four points at a time in the same arithmetic; all are worked out before any
// vertex, so that the blocks' square roots and divisions overlap one another.
void lineLanes(LineLanes& line, P eye) {
    const size_t n = line.n, padded = line.along.size();
    float* xs = line.xs.data();
    float* ys = line.ys.data();
    float* zs = line.zs.data();
    xs[0] = xs[1];
    ys[0] = ys[1];
    zs[0] = zs[1];
    for (size_t i = n + 1; i < padded + 2; ++i) {
        xs[i] = xs[n];
        ys[i] = ys[n];
        zs[i] = zs[n];
    }
    // Segment lengths four at a time (lane of point i: |P[i] - P[i - 1]|), summed in order.
    for (size_t i0 = 0; i0 < padded; i0 += 4) {
        const F4 dx = load4(xs + i0 + 1) - load4(xs + i0), dy = load4(ys + i0 + 1) - load4(ys + i0),
                 dz = load4(zs + i0 + 1) - load4(zs + i0);
        store4(&line.along[i0], sqrtLanes(dx * dx + dy * dy + dz * dz));
    }
    float run = 0;
    line.along[0] = 0;
    for (size_t i = 1; i < n; ++i) line.along[i] = run += line.along[i];
    for (size_t i = n; i < padded; ++i) line.along[i] = 0;
    const F4 len = splat(std::max(run, 1e-4f));
    const F4 ex = splat(eye.x), ey = splat(eye.y), ez = splat(eye.z);
    for (size_t i0 = 0; i0 < padded; i0 += 4) {
        const F4 bx = load4(xs + i0), by = load4(ys + i0), bz = load4(zs + i0);
        const F4 px = load4(xs + i0 + 1), py = load4(ys + i0 + 1), pz = load4(zs + i0 + 1);
        F4 tx = load4(xs + i0 + 2) - bx, ty = load4(ys + i0 + 2) - by, tz = load4(zs + i0 + 2) - bz;
        unitOrUp(tx, ty, tz);
        const F4 vx = ex - px, vy = ey - py, vz = ez - pz;
        F4 sx = ty * vz - tz * vy, sy = tz * vx - tx * vz, sz = tx * vy - ty * vx;
        unitOrUp(sx, sy, sz);
        transpose3(sx, sy, sz, &line.side[i0]);
        transpose3(px, py, pz, &line.point[i0]);
        store4(&line.frac[i0], load4(&line.along[i0]) / len);
    }
}

// The lanes of pts[0..n) (n >= 2) seen from `eye`.
void lineLanes(const P* pts, size_t n, P eye, LineLanes& line) {
    sizeLine(line, n);
    for (size_t i = 0; i < n; ++i) {
        line.xs[i + 1] = pts[i].x;
        line.ys[i + 1] = pts[i].y;
        line.zs[i + 1] = pts[i].z;
    }
    lineLanes(line, eye);
}

// The soft line of `line` with colours[i] at point i and half-width width(s, f).
template <class Width>
void emitLine(Sink& out, const LineLanes& line, const F4* colours, Width width) {
    auto at = [&](size_t i) {
        return linePoint(line.point[i], colours[i],
                         line.side[i] * splat(width(line.along[i], line.frac[i])));
    };
    LinePoint prev = at(0);
    for (size_t i = 1; i < line.n;) {
        const size_t count = std::min(line.n - i, out.fits(kSegmentVertices));
        GuideVertex* w = out.take(count * kSegmentVertices);
        for (const size_t end = i + count; i < end; ++i, w += kSegmentVertices) {
            const LinePoint cur = at(i);
            softSegmentAt(w, prev, cur);
            prev = cur;
        }
    }
}

// The soft line of `ribbon` over points[0..n) with inline rules.
template <class Width, class Colour>
void softLine(Sink& out, const P* pts, size_t n, P eye, Width width, Colour colour) {
    if (n < 2) return;
    thread_local LineLanes line;
    lineLanes(pts, n, eye, line);
    for (size_t i = 0; i < n; ++i) line.colour[i] = lanes(colour(line.along[i], line.frac[i]));
    emitLine(out, line, line.colour.data(), width);
}

// A filled disc of `triangles` fanning from `centre` (colour `inner`) to the rim (`outer`).
void disc(Sink& out, P centre, P u, P v, float r, C inner, C outer, int triangles) {
    const Circle& circle = circleOf(triangles);
    const F4 c4 = lanes(centre), u4 = lanes(u), v4 = lanes(v), r4 = splat(r), rim = lanes(outer);
    const V mid{c4, lanes(inner)};
    V prev{c4 + u4 * r4, rim};
    for (size_t k = 1; k <= size_t(triangles);) {
        const size_t count = std::min(size_t(triangles) + 1 - k, out.fits(kTriangleVertices));
        GuideVertex* w = out.take(count * kTriangleVertices);
        for (const size_t end = k + count; k < end; ++k, w += kTriangleVertices) {
            const V next{c4 + (u4 * circle.c[k] + v4 * circle.s[k]) * r4, rim};
            put(w + 0, mid);
            put(w + 1, prev);
            put(w + 2, next);
            prev = next;
        }
    }
}

// One chevron arm from `tip` to `end` in the plane with normal n.
void arm(Sink& out, P tip, P end, P n, float width, C colour) {
    const P a = end - tip;
    const P o = unitOr(cross(n, a), P{0, 1, 0}) * (width / 2);
    softSegmentAt(out.take(kSegmentVertices), linePoint(tip, colour, o), linePoint(end, colour, o));
}

void chevron(Sink& out, P tip, P dir, P side, float length, float width, C colour) {
    const P base = tip - dir * length;
    const P n = cross(dir, side);
    arm(out, tip, base - side * length, n, width, colour);
    arm(out, tip, base + side * length, n, width, colour);
}

// In-plane axes of the plane perpendicular to the unit n: u from Y x n, or X x n when n is
// nearly vertical, and n x u.
void planeAxes(P n, P& u, P& v) {
    const P base = std::fabs(n.y) >= kUpLimit ? P{1, 0, 0} : P{0, 1, 0};
    u = unitOr(cross(base, n), P{1, 0, 0});
    v = cross(n, u);
}

// The backrest arc's angles are the same for every marker: their sines and cosines are
// worked out once.
struct BackrestAngles {
    float sin[kBackrestPoints], cos[kBackrestPoints], lift[kBackrestPoints];
    BackrestAngles() {
        for (int i = 0; i < kBackrestPoints; ++i) {
            const float a =
                -kBackrestSpan + 2 * kBackrestSpan * float(i) / float(kBackrestPoints - 1);
            sin[i] = std::sin(a);
            cos[i] = std::cos(a);
            lift[i] = std::cos(0.9f * a);
        }
    }
};
const BackrestAngles& backrestAngles() {
    static const BackrestAngles angles;
    return angles;
}

void seatMarker(Sink& out, const LocoSeatMarker& m, P head, float pulse) {
    const P centre{m.position[0], m.position[1] + kMarkerLift, m.position[2]};
    const P right{std::cos(m.yaw), 0, -std::sin(m.yaw)};
    const P fwd{-std::sin(m.yaw), 0, -std::cos(m.yaw)};
    const float k = m.pointedAt ? kMarkerScale * (1 + 0.05f * pulse) : kMarkerScale;
    const C colour = m.pointedAt ? withAlpha(kSeatPointed, 0.8f + 0.2f * pulse)
                                 : withAlpha(kSeat, 0.38f * m.fade);
    const float ri = 0.2f * k, ro = 0.235f * k;
    ring(out, centre, right, fwd, ri, ro, colour, kRingSegments);
    if (m.pointedAt)
        disc(out, centre, right, fwd, ri, withAlpha(kSeat, 0.16f), withAlpha(kSeat, 0.05f),
             kDiscTriangles);
    const BackrestAngles& angles = backrestAngles();
    P back[kBackrestPoints];
    for (int i = 0; i < kBackrestPoints; ++i)
        back[i] = centre + right * (ro * angles.sin[i]) - fwd * (ro * angles.cos[i]) +
                  P{0, ri * angles.lift[i], 0};
    softLine(
        out, back, kBackrestPoints, head, [](float, float) { return 0.012f; },
        [&](float, float) { return colour; });
    chevron(out, centre + fwd * (0.34f * k), fwd, right, 0.07f * k, 0.022f * k, colour);
    if (m.pointedAt) {
        // Faces the head; straight below the head the marker's own right axis serves.
        const P side = unitOr(P{head.z - m.position[2], 0, m.position[0] - head.x}, right);
        chevron(out, centre + P{0, 0.45f + 0.03f * pulse, 0}, P{0, -1, 0}, side, 0.06f, 0.02f,
                colour);
    }
}

void pointer(Sink& out, const LocoGuide& g, P head) {
    const P from{g.pointerFrom[0], g.pointerFrom[1], g.pointerFrom[2]};
    const P to{g.pointerTo[0], g.pointerTo[1], g.pointerTo[2]};
    P pts[kPointerPoints];
    for (int i = 0; i < kPointerPoints; ++i)
        pts[i] = from + (to - from) * (float(i) / float(kPointerPoints - 1));
    softLine(
        out, pts, kPointerPoints, head, [](float, float f) { return 0.003f + 0.002f * f; },
        [](float, float f) {
            return withAlpha(kSeat, 0.85f * smooth(clamp01(f / kFadeInLength)));
        });
    const P n = norm(head - to);
    P u, v;
    planeAxes(n, u, v);
    disc(out, to, u, v, 0.018f, kPointerDot, withAlpha(kSeat, 0), kDotTriangles);
}

// The arc resampled every kArcStep from its first point, plus its end when it lies beyond
// the last sample, as the points of `line` (sizeLine); false when a point is not finite.
bool resample(const std::vector<float>& arc, LineLanes& line) {
    const size_t n = arc.size() / 3;
    auto at = [&](size_t i) { return P{arc[3 * i], arc[3 * i + 1], arc[3 * i + 2]}; };
    // lengths[i]: the segment from point i - 1 to point i, kept for the sampling below.
    thread_local std::vector<double> lengths;
    lengths.assign(std::max<size_t>(n, 2), 0);
    double total = 0;
    for (size_t i = 1; i < n; ++i) {
        const P d = at(i) - at(i - 1);
        lengths[i] = std::sqrt(double(dot(d, d)));
        total += lengths[i];
    }
    // A point that is not finite makes a length and so the total not finite (n >= 2: every
    // point is in a segment).
    if (!std::isfinite(total)) return false;
    // Samples are counted, not summed, so a long arc never stalls on float rounding.
    const size_t samples = size_t(std::floor(total / kArcStep)) + 1;
    const bool tail = total - double(samples - 1) * kArcStep > kArcTail;
    sizeLine(line, samples + tail);
    float* xs = line.xs.data() + 1;
    float* ys = line.ys.data() + 1;
    float* zs = line.zs.data() + 1;
    size_t seg = 1;
    double segStart = 0, segLen = lengths[1], segEnd = segStart + segLen;
    P a = at(0), ab = at(1) - a;  // the current segment's start and its step to its end
    for (size_t k = 0; k < samples; ++k) {
        const double s = double(k) * kArcStep;
        if (s > segEnd && seg + 1 < n) {
            while (seg + 1 < n && s > segEnd) {
                segStart = segEnd;
                ++seg;
                segLen = lengths[seg];
                segEnd = segStart + segLen;
            }
            a = at(seg - 1);
            ab = at(seg) - a;
        }
        const double f = segLen > 0 ? std::clamp((s - segStart) / segLen, 0.0, 1.0) : 0.0;
        const P p = a + ab * float(f);
        xs[k] = p.x;
        ys[k] = p.y;
        zs[k] = p.z;
    }
    if (tail) {
        const P end = at(n - 1);
        xs[samples] = end.x;
        ys[samples] = end.y;
        zs[samples] = end.z;
    }
    return true;
}

// The frame's guide: seat markers, the pointer, then the arc with its landing marker.
void buildInto(Sink& out, const LocoGuide& g, const float* head, float t) {
    const P eye{head[0], head[1], head[2]};
    const float appear = smooth(clamp01(g.aimTime / kAppearTime));
    const float pulse = 0.5f + 0.5f * std::sin(kTwoPi * kPulseHz * t);

    for (const LocoSeatMarker& m : g.seats) seatMarker(out, m, eye, pulse);
    if (g.pointerShown) pointer(out, g, eye);

    if (!g.arcShown || g.arc.size() / 3 < 2) return;
    thread_local LineLanes line;
    if (!resample(g.arc, line)) return;
    const C end = g.seat >= 0 ? kSeat : kLanding;
    const bool valid = g.lands;
    lineLanes(line, eye);
    const size_t n = line.n, padded = line.colour.size();
    // The wave's cosines first, in a loop of their own: no lanes live across the calls.
    thread_local std::vector<float> waves;
    waves.assign(padded, 1);
    if (valid)
        for (size_t i = 0; i < n; ++i)
            waves[i] = std::cos((line.along[i] - kWaveSpeed * t) * kTwoPi / kWaveSpacing);
    // The colour rule four points at a time, every lane with the scalar rule's operations; the
    // glow's colours are the same with their alpha times the glow's.
    thread_local std::vector<F4> glow;
    glow.resize(padded);
    const F4 glowTint{1, 1, 1, kArcGlowAlpha};
    for (size_t i0 = 0; i0 < n; i0 += 4) {
        const F4 s = load4(&line.along[i0]), f = load4(&line.frac[i0]);
        const F4 fadeIn = smooth(clamp01(s / splat(kFadeInLength)));
        Colours c;
        if (!valid) {
            const F4 a = splat(appear) * fadeIn * splat(0.55f) *
                         (splat(1) - splat(0.6f) * smooth(clamp01((f - splat(0.7f)) / splat(0.3f))));
            c = Colours{splat(kMiss.r), splat(kMiss.g), splat(kMiss.b), a};
        } else {
            const F4 wave = load4(&waves[i0]);
            const F4 band =
                smooth(clamp01((splat(0.5f) * wave + splat(0.5f) - splat(0.25f)) * splat(2)));
            const F4 mix = smooth(clamp01((f - splat(0.2f)) / splat(0.8f)));
            auto towardsEnd = [&](float from, float to) {
                return splat(from) + splat(to - from) * mix;
            };
            c = Colours{towardsEnd(kArc.r, end.r), towardsEnd(kArc.g, end.g),
                        towardsEnd(kArc.b, end.b),
                        towardsEnd(kArc.a, end.a) * (splat(appear) * fadeIn * splat(0.95f) *
                                                     (splat(0.4f) + splat(0.6f) * band))};
        }
        transpose4(c.r, c.g, c.b, c.a, &line.colour[i0]);
        for (size_t l = 0; l < 4; ++l) glow[i0 + l] = line.colour[i0 + l] * glowTint;
    }
    // A wide faint band, then the bright core line.
    emitLine(out, line, glow.data(), [](float, float f) { return 0.03f + 0.012f * f; });
    emitLine(out, line, line.colour.data(), [](float, float f) { return 0.009f + 0.004f * f; });

    if (!valid) return;
    const P up = norm(P{g.up[0], g.up[1], g.up[2]});
    const P target{g.landing[0], g.landing[1], g.landing[2]};
    const P c = target + up * kLandingLift;
    P u, v;
    planeAxes(up, u, v);
    const float r = kLandingRadius * (1 + 0.035f * pulse);
    ring(out, c, u, v, r - 0.022f, r + 0.022f, withAlpha(end, appear * 0.9f * end.a),
         kRingSegments);
    disc(out, c, u, v, r - 0.02f, withAlpha(end, end.a * appear * 0.2f),
         withAlpha(kArc, appear * 0.08f), kDiscTriangles);
    const float p = t - std::floor(t);
    const float pr = r + 0.1f * p;
    ring(out, c, u, v, pr - 0.012f, pr + 0.012f, withAlpha(end, end.a * appear * (1 - p) * 0.5f),
         kRingSegments);
    const P first{g.arc[0], g.arc[1], g.arc[2]};
    P d = target - first;
    d = d - up * dot(d, up);
    if (dot(d, d) > 1e-6f) {
        const P dir = d * (1 / std::sqrt(dot(d, d)));
        chevron(out, c + dir * (r - 0.06f), dir, cross(up, dir), 0.08f, 0.026f,
                withAlpha(end, appear * 0.85f * end.a));
    }
}

}  // namespace

P norm(P v) {
    const float l = std::sqrt(dot(v, v));
    return l <= kTiny ? P{0, 1, 0} : v * (1 / l);
}

void quad(std::vector<GuideVertex>& out, P a, C ca, P b, C cb, P c, C cc, P d, C cd) {
    emitInto(out, [&](Sink& sink) { quad(sink, a, ca, b, cb, c, cc, d, cd); });
}

void ring(std::vector<GuideVertex>& out, P centre, P u, P v, float r0, float r1, C colour,
          int segments) {
    emitInto(out, [&](Sink& sink) { ring(sink, centre, u, v, r0, r1, colour, segments); });
}

void chevron(std::vector<GuideVertex>& out, P tip, P dir, P side, float length, float width,
             C colour) {
    emitInto(out, [&](Sink& sink) { chevron(sink, tip, dir, side, length, width, colour); });
}

void ribbon(std::vector<GuideVertex>& out, const std::vector<P>& points, P eye,
            const WidthRule& widthRule, const ColourRule& colourRule) {
    emitInto(out, [&](Sink& sink) {
        softLine(sink, points.data(), points.size(), eye, widthRule, colourRule);
    });
}

void vignette(std::vector<GuideVertex>& out, P eye, P forward, P right, P up, float inner,
              float outer, float alpha, int segments) {
    emitInto(out, [&](Sink& sink) {
        vignette(sink, eye, forward, right, up, inner, outer, alpha, segments);
    });
}

}  // namespace guide

void buildGuide(const LocoGuide& g, const float head[3], float t, std::vector<GuideVertex>& out) {
    guide::emitInto(out, [&](guide::Sink& sink) { guide::buildInto(sink, g, head, t); });
}
