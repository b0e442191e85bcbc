// The world debug geometry: the walk grid's surface (flat cells merged into strips along x)
// and outline, colliders by shape and role, points with their facing, wall spots and gravity
// zones, built once per home into the static guide overlay.
#include "locomotion/debug_geom.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

#include "core/par_pool.h"
#include "walk/walk_hash.h"

namespace debuggeom {
namespace {

using guide::C;
using guide::P;

// One full turn in radians; loop divides it by the segment count to place the points of a ring.
constexpr float kTwoPi = 6.28318531f;
// Lengths at or below this count as no direction: line and outline then take a fixed axis instead
// of normalising a vector of almost no length.
constexpr float kTiny = 1e-9f;
// The lifts keep the overlay off the floor it describes. The outline is drawn 1 cm higher than the
// surface, so the two are not coplanar where they overlap.
constexpr float kSurfaceLift = 0.06f;
constexpr float kOutlineLift = 0.07f;
constexpr float kOutlineHalf = 0.012f;
constexpr float kEdgeHalf = 0.004f;
// Serves two tests in surface: a cell is flat when its other corners lie within 2 mm of the first,
// and it joins a strip when its height lies within 2 mm of the strip's.
constexpr float kFlat = 0.002f;
constexpr float kPointLift = 0.02f;
constexpr float kWallSpotDepth = 0.01f;
constexpr int kCircle = 32;
constexpr int kSphereUpright = 24;
constexpr int kZoneRing = 64;
// A bit of WalkSpan::flags. It changes the colour of a cell and keeps such cells out of the strips
// of ordinary ones.
constexpr uint8_t kBridgedBit = 0x10;

constexpr C kSurface{0.15f, 0.85f, 0.35f, 0.32f};
constexpr C kSurfaceBridged{0.95f, 0.75f, 0.2f, 0.25f};
constexpr C kOutline{0.25f, 1.0f, 0.45f, 0.9f};
constexpr C kTrigger{0.6f, 0.6f, 1.0f, 0.45f};
constexpr C kRole4{1.0f, 0.55f, 0.25f, 0.7f};
constexpr C kRole5{0.3f, 1.0f, 0.5f, 0.7f};
constexpr C kOtherRole{0.95f, 0.95f, 0.95f, 0.55f};
// Multiplies the alpha of the role's colour, so a dense mesh stays fainter than a box of the same
// role: 0.7 becomes 0.315 for kRole4.
constexpr float kMeshEdgeAlpha = 0.45f;
constexpr C kSpawn{0.3f, 0.75f, 1.0f, 0.95f};
constexpr C kSpawnPost{0.3f, 0.75f, 1.0f, 0.57f};
constexpr C kHotspot{0.85f, 0.45f, 1.0f, 0.95f};
constexpr C kHotspotPost{0.85f, 0.45f, 1.0f, 0.57f};
constexpr C kSeat{1.0f, 0.8f, 0.25f, 0.95f};
constexpr C kSeatExitLine{1.0f, 0.8f, 0.25f, 0.475f};
constexpr C kSeatExitRing{1.0f, 0.8f, 0.25f, 0.665f};
constexpr C kWallSpot{0.4f, 0.9f, 1.0f, 0.8f};
constexpr C kGravity{1.0f, 0.35f, 0.6f, 0.6f};

// Pairs of corner numbers as box makes them, where bit 0 picks the x side, bit 1 the y side and
// bit 2 the z side. The two ends of an edge differ in one bit: the first four pairs run along x,
// the next four along y, the last four along z.
constexpr int kBoxEdges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                  {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

// The matrix is column-major with its translation in elements 12 to 14. The bottom row is ignored,
// so only affine matrices give the right point.
P apply(const float* m, P p) {
    return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12],
            m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
            m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}
P translation(const float* m) { return {m[12], m[13], m[14]}; }
float length(P v) { return std::sqrt(guide::dot(v, v)); }

// A side axis across the direction d: d x Y, or d x X when d is nearly vertical.
P sideOf(P d) {
    // The product with Y shrinks to nothing as d turns vertical. At the switch, |d.y| = 0.9, a
    // unit d still gives a length of about 0.44, enough to normalise reliably.
    const P s = guide::norm(guide::cross(d, std::fabs(d.y) < 0.9f ? P{0, 1, 0} : P{1, 0, 0}));
    return s;
}

void tri(std::vector<GuideVertex>& out, P a, P b, P c, C col) {
    const GuideVertex v[3] = {{{a.x, a.y, a.z}, {col.r, col.g, col.b, col.a}},
                              {{b.x, b.y, b.z}, {col.r, col.g, col.b, col.a}},
                              {{c.x, c.y, c.z}, {col.r, col.g, col.b, col.a}}};
    out.insert(out.end(), v, v + 3);
}

// The corners are transformed before the edges are drawn, so rotation, scale and shear in `m`
// shape the box while its lines keep their width. One box costs 12 edges of 12 vertices, 144 in
// all.
void box(std::vector<GuideVertex>& out, const float* m, const float half[3], C colour) {
    P corner[8];
    for (int i = 0; i < 8; ++i)
        corner[i] = apply(m, P{i & 1 ? half[0] : -half[0], i & 2 ? half[1] : -half[1],
                               i & 4 ? half[2] : -half[2]});
    for (const auto& e : kBoxEdges) line(out, corner[e[0]], corner[e[1]], colour, kLineWidth);
}

// A ring of `segments` line primitives around c in the plane of u and v.
void loop(std::vector<GuideVertex>& out, P c, P u, P v, float r, C colour, int segments) {
    P prev = c + u * r;
    // Runs up to and including `segments`, so the last chord ends at a full turn and closes the
    // ring on its first point.
    for (int i = 1; i <= segments; ++i) {
        const float a = kTwoPi * float(i) / float(segments);
        const P next = c + (u * std::cos(a) + v * std::sin(a)) * r;
        line(out, prev, next, colour, kLineWidth);
        prev = next;
    }
}

// Triggers are coloured too, although they block nothing. A role without a case of its own, plain
// solids included, takes the neutral colour.
C roleColour(int32_t role) {
    switch (role) {
        case WorldCollider::kTrigger: return kTrigger;
        case WorldCollider::kSolidFromTallShape: return kRole4;
        case WorldCollider::kCarried: return kRole5;
        default: return kOtherRole;
    }
}

// Checked before any cell is read: cellStart needs one entry per cell plus a closing one, and that
// last entry may not pass the end of the spans. The product is taken in size_t so that large
// dimensions do not overflow int, and the comparison with 0 also turns away a NaN cell size.
bool gridUsable(const WalkGrid& g) {
    return g.params[0] > 0 && std::isfinite(g.params[0]) && g.width > 0 && g.height > 0 &&
           g.cellStart.size() == size_t(g.width) * size_t(g.height) + 1 &&
           g.cellStart.back() <= g.spans.size();
}

// Step 2: the walkable surface, flat cells merged into strips along each row; rows
// row0..row1-1 only (rows are independent).
void surface(const WalkGrid& g, int32_t row0, int32_t row1, std::vector<GuideVertex>& out) {
    const float cell = g.params[0];
    auto range = [&](int cx, int cz, uint32_t& first, uint32_t& end) {
        walkgrid_detail::cellSpans(g, cx, cz, first, end);
    };
    // Finds the floor of a neighbouring cell that belongs with height `h`. On false neither output
    // is written, so callers must look at the result first. The parameter `out` hides the vertex
    // list of the enclosing function.
    auto matching = [&](int cx, int cz, float h, float& out, uint8_t& clearance) {
        const int64_t m = walkgrid_detail::matchingSpan(g, cx, cz, h);
        if (m < 0) return false;
        out = g.spans[size_t(m)].hi;
        clearance = g.spans[size_t(m)].clearance;
        return true;
    };
    // Matching heights of the 3 x 3 cells around a cell; a corner is the mean of the four
    // around it that match.
    struct Around {
        // Indexed [dz][dx] with the cell itself at [1][1]. An entry of `h` or `clearance` has a
        // value only where `has` is true.
        float h[3][3];
        bool has[3][3];
        uint8_t clearance[3][3];
    };
    auto around = [&](int x, int z, float hi, Around& a) {
        for (int dz = 0; dz < 3; ++dz)
            for (int dx = 0; dx < 3; ++dx)
                a.has[dz][dx] =
                    matching(x + dx - 1, z + dz - 1, hi, a.h[dz][dx], a.clearance[dz][dx]);
    };
    // `cx` and `cz` are 0 or 1 and choose one of the four 2 x 2 blocks in the neighbourhood:
    // corner (1, 0) averages the cells at x and x + 1 on rows z - 1 and z. Missing cells are left
    // out of the mean, so 1.0, 1.0 and 1.2 with a fourth missing give about 1.07.
    auto corner = [](const Around& a, int cx, int cz, float hi) {
        float sum = 0;
        int n = 0;
        for (int dz = 0; dz < 2; ++dz)
            for (int dx = 0; dx < 2; ++dx)
                if (a.has[cz + dz][cx + dx]) {
                    sum += a.h[cz + dz][cx + dx];
                    ++n;
                }
        return n ? sum / float(n) : hi;
    };
    // The field at the cell centre is a weighted mean (weights summing to one) of the 3 x 3
    // cells' clearances when all have a matching floor, so it is then surely not negative
    // when none of them lies below the field's offset.
    auto surelyInside = [&](const Around& a) {
        // A cheap sufficient test that spares a field evaluation. With an offset of 0.3,
        // clearances of 35 (0.35 after scaling) pass; a single 25 or a missing neighbour only
        // means that the field itself must decide.
        for (int dz = 0; dz < 3; ++dz)
            for (int dx = 0; dx < 3; ++dx)
                if (!a.has[dz][dx] || float(a.clearance[dz][dx]) * 0.01f < g.params[4])
                    return false;
        return true;
    };
    // A strip over columns first..last, both included. `height` stays that of its first cell, so a
    // gentle slope cannot drift: after 1.000, a cell at 1.0015 joins, but one at 1.003 starts a
    // new strip.
    struct Run {
        int first, last;
        float height;
        bool bridged;
        bool used;
    };
    // `open` holds the strips that reach the previous column, `current` those that reach this one.
    // Several can be open at once because a column may hold floors above one another.
    std::vector<Run> open, current;
    auto x0 = [&](int x) { return g.originX + cell * float(x); };
    auto drawRun = [&](const Run& r, int z) {
        const float y = r.height + kSurfaceLift;
        const float za = g.originZ + cell * float(z), zb = g.originZ + cell * float(z + 1);
        const P a{x0(r.first), y, za}, b{x0(r.last + 1), y, za}, c{x0(r.last + 1), y, zb},
            d{x0(r.first), y, zb};
        const C col = r.bridged ? kSurfaceBridged : kSurface;
        tri(out, a, b, c, col);
        tri(out, a, c, d, col);
    };
    for (int z = row0; z < row1; ++z) {
        // Strips end with their row. This is what lets gridGeometry split the grid into bands
        // without changing the result.
        open.clear();
        for (int x = 0; x < g.width; ++x) {
            current.clear();
            uint32_t first, end;
            range(x, z, first, end);
            for (uint32_t k = first; k < end; ++k) {
                const WalkSpan& s = g.spans[k];
                if (!(s.flags & walkflag::kWalkable)) continue;
                const float cx = g.originX + cell * (float(x) + 0.5f);
                const float cz = g.originZ + cell * (float(z) + 0.5f);
                Around a;
                around(x, z, s.hi, a);
                // The field is asked only when the quick test fails. Written as a negated
                // comparison, it also drops a cell whose field is NaN.
                if (!surelyInside(a) && !(g.field(cx, cz, s.hi, nullptr, nullptr) >= 0)) continue;
                const float c00 = corner(a, 0, 0, s.hi), c10 = corner(a, 1, 0, s.hi),
                            c11 = corner(a, 1, 1, s.hi), c01 = corner(a, 0, 1, s.hi);
                const bool bridged = (s.flags & kBridgedBit) != 0;
                const bool flat = std::fabs(c10 - c00) <= kFlat && std::fabs(c11 - c00) <= kFlat &&
                                  std::fabs(c01 - c00) <= kFlat;
                if (flat) {
                    bool joined = false;
                    for (Run& r : open) {
                        // A strip already taken by another floor of this same column is passed
                        // over, so two spans never extend one strip.
                        if (r.used || r.last != x - 1 || !(std::fabs(r.height - c00) <= kFlat) ||
                            r.bridged != bridged)
                            continue;
                        r.last = x;
                        // Marks the old entry as continued so that it is not drawn below; the copy
                        // in `current` starts unmarked for the next column. For flat cells 3, 4
                        // and 5 this leaves one strip, drawn at column 6 as a single quad from the
                        // left edge of 3 to the right edge of 5.
                        r.used = true;
                        current.push_back(r);
                        current.back().used = false;
                        joined = true;
                        break;
                    }
                    if (!joined) current.push_back({x, x, c00, bridged, false});
                    continue;
                }
                // A cell that is not flat is drawn alone with its own four corner heights, split
                // along the diagonal from p00 to p11.
                const float za = g.originZ + cell * float(z), zb = za + cell;
                const float xa = x0(x), xb = x0(x + 1);
                const P p00{xa, c00 + kSurfaceLift, za}, p10{xb, c10 + kSurfaceLift, za},
                    p11{xb, c11 + kSurfaceLift, zb}, p01{xa, c01 + kSurfaceLift, zb};
                const C col = bridged ? kSurfaceBridged : kSurface;
                tri(out, p00, p10, p11, col);
                tri(out, p00, p11, p01, col);
            }
            // Strips that found no continuation in this column are finished and drawn now; the
            // swap then makes this column's strips the open ones.
            for (const Run& r : open)
                if (!r.used) drawRun(r, z);
            open.swap(current);
        }
        for (const Run& r : open) drawRun(r, z);
    }
}

// Step 3: the outline of the walkable area as flat ribbons, of the blocks starting on rows
// row0..row1-1.
void outline(const WalkGrid& g, int32_t row0, int32_t row1, std::vector<GuideVertex>& out) {
    // outlineRows takes two callbacks. The first is given an empty body because only the outline
    // segments, passed to the second, are wanted.
    g.outlineRows(
        row0, row1, [](const float*, const float*, const float*, bool) {},
        [&](const float* pa, const float* pb) {
            const P a{pa[0], pa[1] + kOutlineLift, pa[2]};
            const P b{pb[0], pb[1] + kOutlineLift, pb[2]};
            const P d = b - a;
            const P flat{d.x, 0, d.z};
            // The product with Y is horizontal even for a sloping segment, so the ribbon lies
            // flat. A segment along x gets a sideways offset of 12 mm along z.
            const P s = length(flat) <= kTiny
                            ? P{0, kOutlineHalf, 0}
                            : guide::norm(guide::cross(d, P{0, 1, 0})) * kOutlineHalf;
            tri(out, a - s, b - s, b + s, kOutline);
            tri(out, a - s, b + s, a + s, kOutline);
        });
}

// Step 4, mesh colliders: each distinct edge once, `drawn` counting over the whole build.
void meshEdges(const WorldCollider& c, C colour, size_t& drawn, std::vector<GuideVertex>& out) {
    const size_t vertices = c.positions.size() / 3;
    const C col{colour.r, colour.g, colour.b, colour.a * kMeshEdgeAlpha};
    // Open addressing: a node set's allocation per edge was most of the build's time.
    walkhash::U64Map seen(std::min(c.indices.size() / 2, kMaxMeshEdges - drawn));
    // The limit is tested here and again per edge, so `drawn` never exceeds kMaxMeshEdges and the
    // subtraction that sizes the map cannot wrap. Indices left over after the last full triangle
    // are ignored.
    for (size_t t = 0; t + 2 < c.indices.size() && drawn < kMaxMeshEdges; t += 3) {
        const uint32_t tri3[3] = {c.indices[t], c.indices[t + 1], c.indices[t + 2]};
        for (int e = 0; e < 3 && drawn < kMaxMeshEdges; ++e) {
            const uint32_t i = tri3[e], j = tri3[(e + 1) % 3];
            // Ordering the ends makes both directions of an edge one key: 7 to 3 and 3 to 7 both
            // become (3, 7), so an edge shared by two triangles is drawn once.
            const uint32_t lo = std::min(i, j), hi = std::max(i, j);
            // `hi` is the larger index, so this one test covers both ends. Only this edge is
            // skipped; the triangle's other edges may still be drawn.
            if (hi >= vertices) continue;
            // lo < hi, so a key is never the map's reserved ~0.
            bool added = false;
            seen.findOrAdd((uint64_t(lo) << 32) | hi, 0, added);
            if (!added) continue;
            ++drawn;
            const P p = apply(
                c.world, P{c.positions[3 * lo], c.positions[3 * lo + 1], c.positions[3 * lo + 2]});
            const P q = apply(
                c.world, P{c.positions[3 * hi], c.positions[3 * hi + 1], c.positions[3 * hi + 2]});
            const P d = guide::norm(q - p);
            // A single ribbon 8 mm wide, not the crossed pair that `line` makes, which keeps the
            // vertex count down for meshes with thousands of edges.
            const P s = sideOf(d) * kEdgeHalf;
            guide::quad(out, p - s, col, q - s, col, q + s, col, p + s, col);
        }
    }
}

// The facing line follows the yaw convention of the walker: yaw 0 looks along -z and a quarter
// turn looks along -x. A `post` of 0 leaves the upright out, as seats do.
void point(std::vector<GuideVertex>& out, const WorldPoint& w, float ring, float facing, float post,
           C colour, C postColour) {
    const P c{w.pos[0], w.pos[1] + kPointLift, w.pos[2]};
    circle(out, c, ring, colour, kCircle);
    line(out, c, c + P{-std::sin(w.yaw), 0, -std::cos(w.yaw)} * facing, colour, kLineWidth);
    if (post > 0) line(out, c, c + P{0, post, 0}, postColour, kLineWidth);
}

// Steps 2 and 3 over bands of rows on the worker pool, each band into its own lists, joined
// in row order: the vertices of the serial build, in its order.
void gridGeometry(const WalkGrid& g, uint64_t bandRows, std::vector<GuideVertex>& out) {
    // Rounds up so that the last rows are not lost: 20 rows in bands of 8 give 3 bands, 0..7,
    // 8..15 and 16..19. `bandRows` must not be 0.
    const uint64_t bands = (uint64_t(g.height) + bandRows - 1) / bandRows;
    // Sized before the pool starts and not resized afterwards. A band writes only to its own
    // elements, so the workers need no lock.
    std::vector<std::vector<GuideVertex>> surfaces(bands), outlines(bands);
    std::vector<std::exception_ptr> failed(bands);
    par::Pool::get().forEach(
        bands,
        [&](uint64_t b) {
            const int32_t row0 = int32_t(b * bandRows);
            const int32_t row1 =
                int32_t(std::min<uint64_t>(uint64_t(g.height), (b + 1) * bandRows));
            // A failed allocation is thrown again on the caller, never out of a pool body.
            try {
                surface(g, row0, row1, surfaces[b]);
                outline(g, row0, row1, outlines[b]);
            } catch (...) {
                failed[b] = std::current_exception();
            }
        },
        1);
    // The failure of the lowest band is the one thrown, before anything is appended to `out`.
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
    size_t total = out.size();
    for (uint64_t b = 0; b < bands; ++b) total += surfaces[b].size() + outlines[b].size();
    out.reserve(total);
    // The surfaces of the whole grid come before the first outline, so the order of vertices does
    // not depend on how the rows were split.
    for (const auto& part : surfaces) out.insert(out.end(), part.begin(), part.end());
    for (const auto& part : outlines) out.insert(out.end(), part.begin(), part.end());
}

}  // namespace

void line(std::vector<GuideVertex>& out, P a, P b, C colour, float width) {
    const float half = width / 2;
    const P ab = b - a;
    // With both ends in one place there is no direction to take; the fixed one keeps NaN out of
    // the vertices.
    const P d = length(ab) <= kTiny ? P{0, 1, 0} : guide::norm(ab);
    const P s1 = sideOf(d);
    const P s2 = guide::cross(d, s1);
    // The second side is at right angles to the first, so the segment stays visible from the side
    // where one ribbon is seen edge-on.
    for (const P& s : {s1, s2}) {
        const P o = s * half;
        tri(out, a - o, b - o, b + o, colour);
        tri(out, a - o, b + o, a + o, colour);
    }
}

void circle(std::vector<GuideVertex>& out, P centre, float radius, C colour, int segments) {
    loop(out, centre, P{1, 0, 0}, P{0, 0, 1}, radius, colour, segments);
}

void build(const HomeWorld& world, const WalkGrid* grid, std::vector<GuideVertex>& out) {
    buildInBands(world, grid, kBandRows, out);
}

void buildInBands(const HomeWorld& world, const WalkGrid* grid, uint64_t bandRows,
                  std::vector<GuideVertex>& out) {
    out.clear();
    // A null or inconsistent grid costs only the surface and outline; the rest of the world is
    // still built. The lower bound of 1 keeps the band count from dividing by zero.
    if (grid && gridUsable(*grid)) gridGeometry(*grid, std::max<uint64_t>(bandRows, 1), out);
    // Shared by the mesh colliders, so the edge limit holds for the whole build and early meshes
    // may use it up.
    size_t drawn = 0;
    for (const WorldCollider& c : world.colliders) {
        const C colour = roleColour(c.role);
        switch (c.kind) {
            case WorldCollider::kBox: box(out, c.world, c.half, colour); break;
            case WorldCollider::kSphere: {
                // Only the matrix's translation is used; the radius is drawn as stored, without
                // its scale. One ring lies flat and the other stands in the plane of x and y.
                const P t = translation(c.world);
                circle(out, t, c.radius, colour, kCircle);
                loop(out, t, P{1, 0, 0}, P{0, 1, 0}, c.radius, colour, kSphereUpright);
                break;
            }
            case WorldCollider::kCapsule: {
                const P t = translation(c.world);
                // The capsule runs along the matrix's second column. That column is not
                // normalised, so its scale stretches the length but not the radius. The end rings
                // stay horizontal however the capsule leans.
                const P axis = P{c.world[4], c.world[5], c.world[6]} * (c.length / 2);
                circle(out, t + axis, c.radius, colour, kCircle);
                circle(out, t - axis, c.radius, colour, kCircle);
                line(out, t + axis, t - axis, colour, kLineWidth);
                break;
            }
            case WorldCollider::kTriangleMesh: meshEdges(c, colour, drawn, out); break;
            default: break;
        }
    }
    for (const WorldPoint& p : world.spawns) point(out, p, 0.3f, 0.48f, 1.8f, kSpawn, kSpawnPost);
    for (const WorldPoint& p : world.hotspots)
        point(out, p, 0.25f, 0.4f, 1.2f, kHotspot, kHotspotPost);
    for (const WorldPoint& s : world.seats) {
        point(out, s, 0.18f, 0.288f, 0, kSeat, kSeat);
        // An exit with no offset in x and z counts as absent, whatever its height.
        if (s.exit[0] == 0 && s.exit[2] == 0) continue;
        // The exit lies in the seat's own frame: turned by its yaw.
        const float cy = std::cos(s.yaw), sy = std::sin(s.yaw);
        const P c{s.pos[0], s.pos[1] + kPointLift, s.pos[2]};
        const P e =
            c + P{cy * s.exit[0] + sy * s.exit[2], s.exit[1], -sy * s.exit[0] + cy * s.exit[2]};
        line(out, c, e, kSeatExitLine, kLineWidth);
        circle(out, e, 0.12f, kSeatExitRing, kCircle);
    }
    for (const WorldWallSpot& w : world.wallSpots) {
        // A wall spot has no depth of its own; it is drawn as a box 2 cm thick.
        const float half[3] = {w.width / 2, w.height / 2, kWallSpotDepth};
        box(out, w.world, half, kWallSpot);
    }
    for (const WorldGravity& z : world.gravity) {
        // A spherical zone shows only its horizontal ring. Other kinds are drawn as boxes.
        if (z.kind == WorldGravity::kSphere)
            loop(out, translation(z.world), P{1, 0, 0}, P{0, 0, 1}, z.radius, kGravity, kZoneRing);
        else
            box(out, z.world, z.half, kGravity);
    }
}

}  // namespace debuggeom
