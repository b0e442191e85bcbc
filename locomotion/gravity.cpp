/*
 * Moves a player rig through a world where up can change from place to place: it turns collision
 * shapes into triangles and balls, answers rays and push-outs against them, and walks, teleports
 * and aims by those answers. Surfaces::build must run before the queries, which find nearby
 * triangles through a hash of 2 m cells and mark them with a shared stamp, so one Surfaces cannot
 * serve two threads at once. GravityWalker keeps its position and three axes between frames;
 * update turns the rig first, then moves it sideways, then settles its height, as later steps use
 * the axes left by earlier ones.
 */
#include "locomotion/gravity.h"

#include <algorithm>
#include <cmath>

namespace grav {
namespace {

constexpr float kCellScale = 0.5f;        // 2 m cubes
// Bounds the cell lists one triangle can fill. Those in `big` skip the hash and are tested by each
// query instead.
constexpr int64_t kMaxTriCells = 4096;    // larger triangles go to `big`
// 21 bits for each axis, 63 in all, so three indices fit one 64-bit key.
constexpr uint64_t kKeyMask = 0x1FFFFF;
// Samples lie one metre apart, so this also bounds the distance over which a ray looks into the
// cells.
constexpr int kMaxSamples = 4096;         // ray march cap
// Compared with the length of the cross product of two edges, which is twice the triangle's area.
constexpr float kMinNormal = 1e-9f;
constexpr double kMinDet = 1e-9;
constexpr float kWallUp = 0.7f;           // steeper surfaces are walls

bool finite(V v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
V load(const float* p) { return {p[0], p[1], p[2]}; }
void store(V v, float* p) {
    p[0] = v.x;
    p[1] = v.y;
    p[2] = v.z;
}

// floor(v * 0.5) as a cell index, clamped in floating point first.
int32_t cellOf(float v) {
    // Rounds down, not towards zero, so cells do not double up around the origin: 3.9 gives 1 and
    // -0.5 gives -1. NaN fails the comparison below and takes the lowest index.
    const double f = std::floor(double(v) * kCellScale);
    if (!(f >= -2147483648.0)) return INT32_MIN;
    if (f > 2147483647.0) return INT32_MAX;
    return int32_t(f);
}

// Masking makes cells 2^21 apart share a key. That only adds candidates to a list, since the
// queries still test the geometry itself.
uint64_t cellKey(int64_t i, int64_t j, int64_t k) {
    return ((uint64_t(i) & kKeyMask) << 42) | ((uint64_t(j) & kKeyMask) << 21) |
           (uint64_t(k) & kKeyMask);
}

V transform(const float* m, float x, float y, float z) {
    return {m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
            m[2] * x + m[6] * y + m[10] * z + m[14]};
}

// `minUp` is the least cosine between normal and up at which a surface can be stood on, with 0
// meaning never. `solid` surfaces push the body out, and `allWalls` makes them do so even where
// they lie level.
struct Rule {
    float minUp;
    bool solid, allWalls;
};

// A minimum of 0.7 allows slopes up to about 45 degrees and 0.5 up to 60. The default is neither
// walkable nor solid, yet it still stops a ray that asks for the walkable flag.
Rule ruleFor(int32_t role) {
    switch (role) {
        case WorldCollider::kSolid: return {0.7f, true, false};
        case 1:
        case WorldCollider::kCarried: return {0.5f, false, false};
        case 2:
        case WorldCollider::kSolidFromTallShape: return {0, true, true};
        default: return {0, false, false};
    }
}

void addTri(Surfaces& s, V a, V b, V c, const Rule& r) {
    if (!finite(a) || !finite(b) || !finite(c)) return;
    const V n = cross(b - a, c - a);
    const float l = len(n);
    // Drops triangles without area, which have no normal. The negated comparison also catches NaN,
    // and the second test a product that overflowed.
    if (!(l >= kMinNormal) || !std::isfinite(l)) return;
    Surfaces::Tri t;
    store(a, t.p0);
    store(b, t.p1);
    store(c, t.p2);
    store(n * (1 / l), t.normal);
    t.minUp = r.minUp;
    t.solid = r.solid;
    t.allWalls = r.allWalls;
    const uint32_t index = uint32_t(s.tris.size());
    s.tris.push_back(t);
    // The indices are widened to 64 bits before subtracting, because cellOf can return both ends
    // of the 32-bit range.
    const int64_t i0 = cellOf(std::min({a.x, b.x, c.x})), i1 = cellOf(std::max({a.x, b.x, c.x}));
    const int64_t j0 = cellOf(std::min({a.y, b.y, c.y})), j1 = cellOf(std::max({a.y, b.y, c.y}));
    const int64_t k0 = cellOf(std::min({a.z, b.z, c.z})), k1 = cellOf(std::max({a.z, b.z, c.z}));
    // Counted in 64 bits: three spans of up to 2^32 cells would overflow anything smaller
    // only if multiplied unchecked, so each factor is tested against the limit first.
    const int64_t ni = i1 - i0 + 1, nj = j1 - j0 + 1, nk = k1 - k0 + 1;
    if (ni > kMaxTriCells || nj > kMaxTriCells || nk > kMaxTriCells ||
        ni * nj * nk > kMaxTriCells) {
        s.big.push_back(index);
        return;
    }
    // The triangle is entered in each cell its bounding box touches: one lying level over 0..3 m
    // in x and z goes into four. Queries therefore meet it repeatedly and rely on the visit
    // stamps.
    for (int64_t i = i0; i <= i1; ++i)
        for (int64_t j = j0; j <= j1; ++j)
            for (int64_t k = k0; k <= k1; ++k) s.cells[cellKey(i, j, k)].push_back(index);
}

void addMesh(Surfaces& s, const std::vector<float>& pos, const std::vector<uint32_t>& idx,
             const Rule& r) {
    const size_t verts = pos.size() / 3;
    // An incomplete last triple is ignored, and a triangle with an index out of range is dropped
    // whole.
    for (size_t k = 0; k + 3 <= idx.size(); k += 3) {
        if (idx[k] >= verts || idx[k + 1] >= verts || idx[k + 2] >= verts) continue;
        addTri(s, load(&pos[size_t(idx[k]) * 3]), load(&pos[size_t(idx[k + 1]) * 3]),
               load(&pos[size_t(idx[k + 2]) * 3]), r);
    }
}

void addBall(Surfaces& s, V c, float radius, const Rule& r) {
    // A radius whose square overflows would turn every ray and push-out test into NaN.
    if (!finite(c) || !std::isfinite(radius) || !std::isfinite(radius * radius)) return;
    Surfaces::Ball b;
    store(c, b.centre);
    b.radius = radius;
    // `allWalls` is not carried over to balls; pushOut treats them by `solid` and `minUp` alone.
    b.minUp = r.minUp;
    b.solid = r.solid;
    s.balls.push_back(b);
}

// Closest point of a triangle to p by its Voronoi regions.
V closestOnTri(const Surfaces::Tri& t, V p) {
    // Corners are ruled out first, then edges, then the inside is left. For a = (0,0,0), b =
    // (1,0,0), c = (0,0,1) and p = (0.5,2,-1), no corner claims p; vc is -1 with d1 = 0.5 and d3 =
    // -0.5, so the edge from a to b gives (0.5,0,0).
    const V a = load(t.p0), b = load(t.p1), c = load(t.p2);
    const V ab = b - a, ac = c - a, ap = p - a;
    const float d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return a;
    const V bp = p - b;
    const float d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const V cp = p - c;
    const float d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    // Reached only when p lies over the inside. The sum would vanish for a triangle without area,
    // and addTri has kept those out.
    const float denom = 1 / (va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}

// `t` starts as the ray's length and shrinks with each hit, so it is both the best distance so far
// and the limit for the remaining tests.
struct RayHit {
    float t;
    V normal;
    bool walkable = false;
    bool any = false;
};

void testTri(const Surfaces::Tri& tri, V o, V dir, V up, bool anySurface, bool wantFlag,
             RayHit& h) {
    V n = load(tri.normal);
    // The normal is turned against the ray, so triangles work from both sides and their winding
    // does not matter.
    if (!(dot(n, dir) < 0)) n = -n;
    const bool walk = anySurface ? tri.minUp > 0 : (tri.minUp > 0 && dot(n, up) > tri.minUp);
    // Without the flag, surfaces that cannot be walked on are transparent to the ray. With it they
    // stop the ray and are reported as not walkable.
    if (!wantFlag && !walk) return;
    // Boxes that miss the segment's box cannot be hit; most triangles stop here.
    const float o3[3] = {o.x, o.y, o.z}, d3[3] = {dir.x, dir.y, dir.z};
    for (int k = 0; k < 3; ++k) {
        // The segment ends at the nearest hit so far, so this rejects more triangles as hits come
        // closer.
        const float e = o3[k] + d3[k] * h.t;
        const float lo = std::min(o3[k], e), hi = std::max(o3[k], e);
        if (std::min({tri.p0[k], tri.p1[k], tri.p2[k]}) > hi ||
            std::max({tri.p0[k], tri.p1[k], tri.p2[k]}) < lo)
            return;
    }
    // From here on in double: the differences of large, close coordinates would lose too much in
    // float. The test solves for the distance `s` and for the weights `u` and `v` of the second
    // and third corner.
    const double e1[3] = {double(tri.p1[0]) - tri.p0[0], double(tri.p1[1]) - tri.p0[1],
                          double(tri.p1[2]) - tri.p0[2]};
    const double e2[3] = {double(tri.p2[0]) - tri.p0[0], double(tri.p2[1]) - tri.p0[1],
                          double(tri.p2[2]) - tri.p0[2]};
    const double d[3] = {dir.x, dir.y, dir.z};
    const double q[3] = {d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2],
                         d[0] * e2[1] - d[1] * e2[0]};
    const double det = e1[0] * q[0] + e1[1] * q[1] + e1[2] * q[2];
    // A determinant near zero means the ray runs along the triangle's plane, where the divisions
    // below would blow up.
    if (std::fabs(det) < kMinDet) return;
    const double s0[3] = {double(o.x) - tri.p0[0], double(o.y) - tri.p0[1],
                          double(o.z) - tri.p0[2]};
    const double u = (s0[0] * q[0] + s0[1] * q[1] + s0[2] * q[2]) / det;
    if (u < 0 || u > 1) return;
    const double r[3] = {s0[1] * e1[2] - s0[2] * e1[1], s0[2] * e1[0] - s0[0] * e1[2],
                         s0[0] * e1[1] - s0[1] * e1[0]};
    const double v = (d[0] * r[0] + d[1] * r[1] + d[2] * r[2]) / det;
    if (v < 0 || u + v > 1) return;
    const double s = (e2[0] * r[0] + e2[1] * r[1] + e2[2] * r[2]) / det;
    if (s < 0 || s > h.t) return;
    h.t = float(s);
    h.normal = n;
    h.walkable = walk;
    h.any = true;
}

}  // namespace

float len(V v) { return std::sqrt(dot(v, v)); }

// Zero, NaN and infinite lengths give +Y, so callers always get a usable direction but must test
// the length themselves if the difference matters.
V norm(V v) {
    const float l = len(v);
    if (!(l > 1e-9f) || !std::isfinite(l)) return {0, 1, 0};
    return v * (1 / l);
}

// Returns the index of the containing zone with the highest priority, or -1 for none. On equal
// priority the later zone wins.
int32_t zoneAt(const std::vector<WorldGravity>& zones, V p) {
    int32_t found = -1;
    for (size_t i = 0; i < zones.size(); ++i) {
        const WorldGravity& z = zones[i];
        const V d = p - V{z.world[12], z.world[13], z.world[14]};
        bool inside;
        if (z.kind == WorldGravity::kSphere) {
            inside = len(d) <= z.radius;
        } else {
            inside = true;
            for (int k = 0; k < 3 && inside; ++k) {
                // The matrix columns are the box's axes and may carry scale. Dividing by the
                // length gives the distance along the axis, compared with the scaled half size:
                // scale 2 and half 1.5 reach 3 m. An axis of almost no length makes the box
                // contain nothing.
                const V a = load(&z.world[4 * k]);
                const float la = len(a);
                inside = la > 1e-6f && std::fabs(dot(d, a) / la) <= la * z.half[k];
            }
        }
        if (inside && (found < 0 || z.priority >= zones[size_t(found)].priority))
            found = int32_t(i);
    }
    return found;
}

void Surfaces::nextStamp() {
    // An unsigned stamp wraps after 2^32 queries; clearing keeps every triangle testable.
    if (++visitStamp == 0) {
        std::fill(visit.begin(), visit.end(), 0u);
        visitStamp = 1;
    }
}

void Surfaces::build(const HomeWorld& world) {
    tris.clear();
    balls.clear();
    cells.clear();
    big.clear();
    // This mesh goes in with its positions as they are, without a matrix. It can be stood on at
    // nearly any slope but pushes nobody out.
    addMesh(*this, world.walkablePositions, world.walkableIndices, {0.01f, false, false});
    for (const WorldCollider& c : world.colliders) {
        if (c.role == WorldCollider::kTrigger) continue;
        const Rule r = ruleFor(c.role);
        const V t{c.world[12], c.world[13], c.world[14]};
        switch (c.kind) {
            case WorldCollider::kTriangleMesh: {
                // Positions are brought into world space once here, so queries need no matrices.
                // Floats left over after the last full vertex stay zero and addMesh does not count
                // them.
                std::vector<float> pos(c.positions.size(), 0.0f);
                for (size_t i = 0; i + 3 <= pos.size(); i += 3)
                    store(transform(c.world, c.positions[i], c.positions[i + 1],
                                    c.positions[i + 2]),
                          &pos[i]);
                addMesh(*this, pos, c.indices, r);
                break;
            }
            case WorldCollider::kSphere:
                addBall(*this, t, c.radius, r);
                break;
            case WorldCollider::kCapsule: {
                // A capsule becomes three balls, at its middle and both ends of its axis. The axis
                // column keeps its scale: a length of 2 without scale puts the end balls 1 m from
                // the middle.
                const V a1 = load(&c.world[4]) * (c.length * 0.5f);
                addBall(*this, t - a1, c.radius, r);
                addBall(*this, t, c.radius, r);
                addBall(*this, t + a1, c.radius, r);
                break;
            }
            case WorldCollider::kBox: {
                V q[8];
                for (int n = 0; n < 8; ++n)
                    q[n] = transform(c.world, n & 1 ? c.half[0] : -c.half[0],
                                     n & 2 ? c.half[1] : -c.half[1],
                                     n & 4 ? c.half[2] : -c.half[2]);
                static const int kFaces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1},
                                                 {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
                // The corners of a face are listed in order around it, so the triangles 0-1-2 and
                // 0-2-3 cover it without overlap.
                for (const auto& f : kFaces) {
                    addTri(*this, q[f[0]], q[f[1]], q[f[2]], r);
                    addTri(*this, q[f[0]], q[f[2]], q[f[3]], r);
                }
                break;
            }
            default:
                break;
        }
    }
    // One stamp per triangle, so this has to follow the last addTri.
    visit.assign(tris.size(), 0u);
}

bool Surfaces::ray(V o, V dir, float maxT, V up, bool anySurface, float& t, V& normal,
                   bool* walkable) {
    // `dir` must have unit length: the samples and the ball formula both take `t` as metres along
    // it. On a false return `t`, `normal` and `walkable` are left untouched.
    if (!std::isfinite(maxT) || maxT < 0 || !finite(o) || !finite(dir) || !finite(up))
        return false;
    RayHit h;
    h.t = maxT;
    const bool wantFlag = walkable != nullptr;
    nextStamp();
    if (visit.size() != tris.size()) visit.assign(tris.size(), 0u);
    // The extra metre lets the last sample land on the end of the ray: for 1.05 the samples lie at
    // 0, 1 and 1.05. The 3 x 3 x 3 cells around a sample reach at least 2 m from it, so steps of 1
    // m leave no gap.
    for (int k = 0; k < kMaxSamples && float(k) <= maxT + 1; ++k) {
        // Cells along the ray up to here have been searched, so triangles met further on cannot be
        // nearer than this hit.
        if (h.any && h.t < float(k)) break;
        const V s = o + dir * std::min(maxT, float(k));
        const int64_t ci = cellOf(s.x), cj = cellOf(s.y), ck = cellOf(s.z);
        for (int64_t i = ci - 1; i <= ci + 1; ++i)
            for (int64_t j = cj - 1; j <= cj + 1; ++j)
                for (int64_t kk = ck - 1; kk <= ck + 1; ++kk) {
                    auto it = cells.find(cellKey(i, j, kk));
                    if (it == cells.end()) continue;
                    for (uint32_t index : it->second) {
                        // A triangle is listed in several cells and neighbourhoods overlap; the
                        // stamp makes it tested once per ray.
                        if (visit[index] == visitStamp) continue;
                        visit[index] = visitStamp;
                        testTri(tris[index], o, dir, up, anySurface, wantFlag, h);
                    }
                }
    }
    for (uint32_t index : big) testTri(tris[index], o, dir, up, anySurface, wantFlag, h);
    for (const Ball& b : balls) {
        const V oc = o - load(b.centre);
        const float bb = dot(dir, oc);
        const float disc = bb * bb - (dot(oc, oc) - b.radius * b.radius);
        if (!(disc >= 0)) continue;
        // Only the nearer crossing counts. A ray starting inside a ball has it behind the origin
        // and passes out without a hit.
        const float s = -bb - std::sqrt(disc);
        if (!(s >= 0 && s <= h.t)) continue;
        const V n = norm(o + dir * s - load(b.centre));
        const bool walk = b.minUp > 0 && (anySurface || b.minUp < dot(n, up));
        if (!wantFlag && !walk) continue;
        h.t = s;
        h.normal = n;
        h.walkable = walk;
        h.any = true;
    }
    if (!h.any) return false;
    t = h.t;
    normal = h.normal;
    if (walkable) *walkable = h.walkable;
    return true;
}

V Surfaces::pushOut(V p, float radius, V up, bool anySurface) {
    if (!finite(p) || !std::isfinite(radius)) return p;
    if (visit.size() != tris.size()) visit.assign(tris.size(), 0u);
    // Non-solid triangles never push. With `anySurface` the walkable ones are footing and do not
    // push either; otherwise those within about 45 degrees of level are left to the ground probe,
    // unless `allWalls` is set.
    auto rule = [&](const Tri& tri) {
        if (!tri.solid) return;
        if (anySurface ? tri.minUp > 0
                       : (!tri.allWalls && std::fabs(dot(load(tri.normal), up)) >= kWallUp))
            return;
        const V c = closestOnTri(tri, p);
        const float l = len(p - c);
        // Moves p straight away from the closest point until it is `radius` off: at 0.1 m with a
        // radius of 0.25 it shifts by 0.15. A point lying on the triangle has no direction to go
        // and stays.
        if (radius > l && l > 1e-6f) p = c + (p - c) * (radius / l);
    };
    // Leaving one wall can press p into another, so the triangles get a second pass from the new
    // position, with a fresh stamp so that they are tested again.
    for (int pass = 0; pass < 2; ++pass) {
        nextStamp();
        const int64_t ci = cellOf(p.x), cj = cellOf(p.y), ck = cellOf(p.z);
        for (int64_t i = ci - 1; i <= ci + 1; ++i)
            for (int64_t j = cj - 1; j <= cj + 1; ++j)
                for (int64_t k = ck - 1; k <= ck + 1; ++k) {
                    auto it = cells.find(cellKey(i, j, k));
                    if (it == cells.end()) continue;
                    for (uint32_t index : it->second) {
                        if (visit[index] == visitStamp) continue;
                        visit[index] = visitStamp;
                        rule(tris[index]);
                    }
                }
        for (uint32_t index : big) rule(tris[index]);
    }
    for (const Ball& b : balls) {
        if (!b.solid || (anySurface && b.minUp > 0)) continue;
        const V c = load(b.centre);
        const float dist = len(p - c);
        if (dist < radius + b.radius && dist > 1e-6f)
            p = c + (p - c) * ((radius + b.radius) / dist);
    }
    return p;
}

}  // namespace grav

using grav::V;

namespace {

// A longer frame is cut to this, so a stall cannot carry the player far in one step; at the
// highest fall speed a step is 2.75 m.
constexpr float kMaxDt = 0.05f;
constexpr float kSurfaceRate = 4.0f;   // rad/s turning onto a surface in surface mode
constexpr float kZoneRate = 2.5f;
constexpr float kMinAlign = 0.001f;
// Outlasts a quarter turn at kSurfaceRate, about 0.39 s, so the rig can finish turning onto a wall
// before the floor below it counts again.
constexpr float kStickTime = 0.6f;
constexpr float kSteepWall = 0.7f;    // walls steeper than this start an alignment
constexpr float kBodyRadius = 0.25f;
constexpr float kBodyCentre = 0.9f;
// Starting the probe above the foot finds ground up to 0.45 m higher, as on a step; with
// kGroundReach it also finds ground up to 0.6 m lower.
constexpr float kProbeAbove = 0.45f;
constexpr float kGroundReach = 1.05f;
constexpr float kGravity = 9.8f;
constexpr float kMaxFall = 55;
constexpr float kOmegaUp = 22.222221f;    // 2 / 0.09 s
constexpr float kOmegaDown = 18.181818f;  // 2 / 0.11 s
constexpr float kArcSpeed = 7;
constexpr float kArcDt = 0.03f;
constexpr int kArcSteps = 90;

V headPos(const float* head) { return {head[12], head[13], head[14]}; }

// Turns v about a unit axis; `c` and `s` are the cosine and sine of the angle, so a caller turning
// several vectors computes them once.
V rodrigues(V v, V axis, float c, float s) {
    return v * c + grav::cross(axis, v) * s + axis * (grav::dot(axis, v) * (1 - c));
}

// Rounding can take the dot product of two unit vectors just past 1, where acos gives NaN. A NaN
// input comes out as 1, hence an angle of 0.
float clamp1(float v) { return std::max(-1.0f, std::min(1.0f, v)); }

// The up of a zone at a point, or `fallback` for kinds that leave up unchanged.
V zoneUp(const WorldGravity& z, V p, V fallback) {
    // Kind 0 has one up everywhere, the matrix's second column. In a sphere up points away from
    // the centre, except very close to it, where no direction is reliable.
    if (z.kind == 0) return grav::norm({z.world[4], z.world[5], z.world[6]});
    if (z.kind == WorldGravity::kSphere) {
        const V d = p - V{z.world[12], z.world[13], z.world[14]};
        return grav::len(d) > kMinAlign ? grav::norm(d) : fallback;
    }
    return fallback;
}

}  // namespace

void GravityWalker::reset() {
    const V start = hasSpawn ? V{spawn.pos[0], spawn.pos[1], spawn.pos[2]} : V{};
    const int32_t zi = grav::zoneAt(zones, start);
    up = {0, 1, 0};
    if (zi >= 0 && (zones[size_t(zi)].kind == 0 || zones[size_t(zi)].kind == WorldGravity::kSphere))
        up = zoneUp(zones[size_t(zi)], start, {0, 1, 0});
    const float yaw = hasSpawn ? spawn.yaw : 0;
    const V f0{-std::sin(yaw), 0, -std::cos(yaw)};
    // The spawn's facing is flattened onto the plane across up. If it points along up nothing
    // remains, and an arbitrary direction in that plane takes its place.
    V f = f0 - up * grav::dot(f0, up);
    if (grav::len(f) < kMinAlign)
        f = std::fabs(up.x) < 0.9f ? grav::cross(up, {1, 0, 0}) : grav::cross(up, {0, 0, 1});
    const float fl = grav::len(f);
    back = fl > 1e-9f ? f * (-1 / fl) : V{0, -1, 0};
    // The two products leave right, up and back at right angles to one another: for up +Y and back
    // +Z, right is +X.
    right = grav::norm(grav::cross(up, back));
    back = grav::cross(right, up);
    const bool anySurface = zi >= 0 && zones[size_t(zi)].kind == 2;
    float t = 0;
    V n;
    // Looks for ground from 1.5 m above the spawn to 4.5 m below it. Without any, the rig starts
    // at the spawn itself.
    const V from = start + up * 1.5f;
    pos = surfaces.ray(from, -up, 6, up, anySurface, t, n) ? from - up * t : start;
    fallSpeed = fallDist = 0;
    falling = 0;
    stickNormal = {};
    stickTime = 0;
    vel = {};
    heightOffset = heightVel = 0;
    lastFoot = pos;
}

void GravityWalker::rotateRig(V axis, float angle, V pivot) {
    const float c = std::cos(angle), s = std::sin(angle);
    // Rounding would slowly skew the axes over many small turns. Up is renormalised first, right
    // is then made perpendicular to it, and back follows from both.
    up = grav::norm(rodrigues(up, axis, c, s));
    V r = rodrigues(right, axis, c, s);
    right = grav::norm(r - up * grav::dot(r, up));
    back = grav::cross(right, up);
    // The pivot is the one point that keeps its place, so callers choose what must not move: the
    // head or the foot.
    pos = pivot + rodrigues(pos - pivot, axis, c, s);
}

V GravityWalker::teleport(V target, const float head[16], const V* normal) {
    const V h = headPos(head);
    const int32_t zi = grav::zoneAt(zones, target);
    // The normal matters only in zones of kind 2; elsewhere the rig keeps its up and only moves.
    if (normal && zi >= 0 && zones[size_t(zi)].kind == 2) {
        const V n = grav::norm(*normal);
        const float a = std::acos(clamp1(grav::dot(n, up)));
        if (a > kMinAlign) {
            const V c = grav::cross(up, n);
            // When the new up is exactly opposite, the cross product vanishes and any axis across
            // up will do.
            const V axis = grav::len(c) < 1e-5f ? right : grav::norm(c);
            rotateRig(axis, a, pos + right * h.x + back * h.z);
        }
        stickTime = 0;
    }
    // Puts the spot under the head, not the rig's origin, on the target. With unturned axes,
    // target (5,0,2) and a head at (0.3,1.6,-0.1) give (4.7,0,2.1). It must follow the rotation,
    // since it uses the new right and back.
    pos = target - right * h.x - back * h.z;
    fallSpeed = fallDist = 0;
    falling = 0;
    vel = {};
    heightOffset = heightVel = 0;
    // Without this the next update would take the jump for walking and follow any height
    // difference at once.
    lastFoot = target;
    return pos;
}

void GravityWalker::update(float dt, const float head[16], float moveX, float moveY, float turn) {
    // A non-finite or negative dt counts as 0: nothing moves by it and nothing divides by it.
    if (!std::isfinite(dt)) dt = 0;
    dt = std::max(0.0f, std::min(dt, kMaxDt));
    if (!std::isfinite(moveX)) moveX = 0;
    if (!std::isfinite(moveY)) moveY = 0;
    if (!std::isfinite(turn)) turn = 0;
    const V h = headPos(head);
    V hw = toWorld(h);
    // Turning about the head leaves `hw` valid, so it is not computed again.
    if (turn != 0) rotateRig(up, turn, hw);

    const int32_t zi = grav::zoneAt(zones, hw);
    const bool surfaceMode = zi >= 0 && zones[size_t(zi)].kind == 2;
    V target{0, 1, 0};
    if (surfaceMode) {
        float t = 0;
        V n;
        const bool hit = surfaces.ray(hw, -up, h.y + 1, up, true, t, n);
        // After meeting a wall its normal holds as the goal for a while. Otherwise the floor still
        // under the head would turn the rig back.
        if (stickTime > 0) {
            target = stickNormal;
            stickTime -= dt;
        } else {
            // With no surface below, the rig keeps its present up. Outside zones the goal stays
            // +Y, so leaving one turns the player upright again.
            target = hit ? n : up;
        }
    } else if (zi >= 0) {
        target = zoneUp(zones[size_t(zi)], hw, up);
    }
    const float a = std::acos(clamp1(grav::dot(target, up)));
    if (a > kMinAlign) {
        const V c = grav::cross(up, target);
        const V axis = grav::len(c) < 1e-5f ? right : grav::norm(c);
        // The turn per frame is limited, to 0.2 rad in surface mode at the longest dt, and never
        // passes the goal. It pivots on the spot below the head, so the feet stay while the head
        // swings; `hw` is then stale and is taken again.
        rotateRig(axis, std::min((surfaceMode ? kSurfaceRate : kZoneRate) * dt, a), hw - up * h.y);
        hw = toWorld(h);
    }

    V wanted;
    if (moveX != 0 || moveY != 0) {
        V f = dirToWorld({-head[8], -head[9], -head[10]});
        // Walking follows the gaze with its part along up removed, so looking down does not slow
        // the player. Looking straight along up leaves no heading.
        f = f - up * grav::dot(f, up);
        if (grav::len(f) > 1e-4f) {
            f = grav::norm(f);
            wanted = (f * moveY + grav::cross(f, up) * moveX) * walkSpeed;
        }
    }
    // The rig may have turned since the last frame, so what now points along up is removed from
    // the kept velocity.
    V v = vel - up * grav::dot(vel, up);
    const float e = grav::len(wanted - v);
    if (e >= 1e-6f) {
        const float tc = grav::dot(v, v) < grav::dot(wanted, wanted) ? 0.15f : 0.12f;
        // Full speed is reached in 0.15 s and lost in 0.12 s. At a walk speed of 3 and a dt of
        // 0.01, speeding up adds 0.2 m/s per frame; the minimum keeps it from overshooting.
        v = v + (wanted - v) * (std::min(e, walkSpeed / tc * dt) / e);
    } else {
        v = wanted;
    }
    vel = v;

    if (grav::len(vel) > 1e-5f) {
        const V step = vel * dt;
        const V foot = hw - up * h.y;
        if (surfaceMode) {
            float t = 0;
            V n;
            // Feels ahead from 0.3 m above the foot, a little beyond this step. A hit steep
            // against the present up becomes the surface to turn onto.
            if (surfaces.ray(foot + up * 0.3f, grav::norm(step), grav::len(step) + 0.35f, up, true,
                             t, n) &&
                std::fabs(grav::dot(n, up)) < kSteepWall) {
                stickNormal = n;
                stickTime = kStickTime;
            }
        }
        const V centre = foot + up * kBodyCentre;
        const V p = surfaces.pushOut(centre + step, kBodyRadius, up, surfaceMode);
        V move = p - centre;
        // Only the sideways part of the push is kept; the height belongs to the ground probe
        // below.
        move = move - up * grav::dot(move, up);
        pos = pos + move;
        // With dt 0 the velocity keeps its value rather than dividing by zero.
        if (dt > 0) vel = move * (1 / dt);
        hw = hw + move;
    }

    const V foot = hw - up * h.y;
    const V prev = lastFoot;
    lastFoot = foot;
    const V probe = foot + up * kProbeAbove;
    float t = 0;
    V n;
    if (!falling && surfaces.ray(probe, -up, kGroundReach, up, surfaceMode, t, n)) {
        // Positive when the ground is above the foot: a hit at 0.35 gives 0.1 to rise, one at 0.5
        // gives -0.05.
        float gap = kProbeAbove - t;
        V lateral = foot - prev;
        lateral = lateral - up * grav::dot(lateral, up);
        // The part of the gap that the smoothing left from earlier frames does not explain.
        // Standing still it is near 0, and the smoothing simply goes on.
        const float d = gap - heightOffset;
        // A height change that fits the distance walked is a slope and is followed at once; a
        // larger one is a step and is smoothed. After 0.05 m of walking the limit is 0.064, so a
        // rise of 0.03 is direct and one of 0.2 is eased.
        if (1.2f * grav::len(lateral) + 0.004f >= std::fabs(d)) {
            pos = pos + up * d;
            gap = heightOffset;
        }
        const float omega = gap > 0 ? kOmegaUp : kOmegaDown;
        const float x = omega * dt;
        // Approximates exp(-x) for a critically damped spring, which stays stable at long frames.
        // From rest, a gap of 0.2 with a dt of 0.01 leaves about 0.196, so the first frame lifts
        // the rig by only 4 mm.
        const float ex = 1 / (1 + x + 0.48f * x * x + 0.235f * x * x * x);
        const float tmp = (heightVel + omega * gap) * dt;
        const float rest = (gap + tmp) * ex;
        float applied;
        // True when the remainder has changed sign or reached zero: the spring went past the
        // ground, so the whole gap is closed and the spring stops.
        if ((-gap > 0) == (rest > 0)) {
            applied = gap;
            heightOffset = heightVel = 0;
        } else {
            applied = gap - rest;
            heightOffset = rest;
            heightVel = (heightVel - omega * tmp) * ex;
        }
        pos = pos + up * applied;
        fallSpeed = fallDist = 0;
        return;
    }
    heightOffset = heightVel = 0;
    // While this is set the long ground reach above is not used, so a falling player lands only
    // when a step of the fall really meets a surface.
    falling = 1;
    fallSpeed = std::min(fallSpeed + kGravity * dt, kMaxFall);
    // The reach covers this frame's whole fall, so even a fast fall cannot pass through a floor
    // between two frames.
    if (surfaces.ray(probe, -up, fallSpeed * dt + kProbeAbove, up, surfaceMode, t, n)) {
        falling = 0;
        fallSpeed = fallDist = 0;
        pos = pos + up * (kProbeAbove - t);
        return;
    }
    fallDist += fallSpeed * dt;
    pos = pos - up * (fallSpeed * dt);
    // Falling beyond the limit puts the player back at the spawn; `respawns` lets a caller notice
    // it.
    if (fallDist > fallLimit) {
        ++respawns;
        reset();
    }
}

// `origin`, `dir` and `head` are in the rig's space, while `hit`, `normal` and the arc points come
// out in the world's. `hit` and `normal` are written only when the result is true.
bool GravityWalker::aim(V origin, V dir, V& hit, V* normal, std::vector<V>* arc, const V* head) {
    V o = toWorld(origin);
    if (arc) {
        arc->clear();
        arc->push_back(o);
    }
    // One sum catches a bad value in any coordinate, since infinity and NaN both survive the
    // addition.
    if (!std::isfinite(o.x + o.y + o.z)) return false;
    const int32_t zi = grav::zoneAt(zones, o);
    const bool anySurface = zi >= 0 && zones[size_t(zi)].kind == 2;
    float t = 0;
    V n;
    bool walk = false;
    if (head) {
        const V hd = toWorld(*head);
        const float dist = grav::len(o - hd);
        // A surface between head and hand ends the aim, so a hand pushed through a wall cannot
        // pick a spot behind it. Passing the flag makes unwalkable surfaces count too.
        if (dist > 1e-4f && surfaces.ray(hd, (o - hd) * (1 / dist), dist, up, anySurface, t, n, &walk))
            return false;
    }
    V v = dirToWorld(dir) * kArcSpeed;
    // Half of g dt squared, about 4.4 mm per step. With the speed lowered after each step, the
    // points lie exactly on the parabola whatever the step length.
    const V drop = up * (0.5f * kGravity * kArcDt * kArcDt);
    const V dv = up * (kGravity * kArcDt);
    for (int i = 0; i < kArcSteps; ++i) {
        const V step = v * kArcDt - drop;
        const float l = grav::len(step);
        // The arc is tested as a chain of short rays, one per step, and the first surface met ends
        // it. An unwalkable one still closes the drawn arc but gives no target.
        if (l > 1e-6f && surfaces.ray(o, step * (1 / l), l, up, anySurface, t, n, &walk)) {
            const V p = o + step * (t / l);
            if (arc) arc->push_back(p);
            if (!walk) return false;
            hit = p;
            if (normal) *normal = n;
            return true;
        }
        o = o + step;
        if (arc) arc->push_back(o);
        v = v - dv;
    }
    // Nothing was met in 90 steps, 2.7 s of flight; the arc still holds the full path for drawing.
    return false;
}
