/*
 * Builds a collision picture of a world and answers three queries on it: the floor height near a
 * point, the first hit along a movement segment, and whether an upright body overlaps something.
 * build must run first; it fills either a walk grid or floor and wall triangles filed by unit XZ
 * cell, and floorAt and trace choose their branch by whether grid is set. Boxes, spheres and
 * capsules go into a separate shapes list that trace and blocked consult in both modes. floorAt
 * does not read that list, so in triangle mode box tops are filed as floor triangles too. The
 * queries are const and depend on what the last build left behind.
 */
#include "locomotion/world_runtime.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Cells are one unit wide, so a triangle 400 by 400 could already need about 401 * 401 = 160801
// entries. Wider ones get a single entry under kBigCellKey instead.
constexpr float kWideTri = 400;          // wider triangles go to the big list, metres
constexpr float kMinNormal = 1e-9f;      // shorter cross products are degenerate
constexpr float kWalkableUp = 0.01f;     // walkable mesh and box tops
constexpr float kSolidUp = 0.7f;         // solid meshes: steeper is a wall
constexpr float kFloorOnlyUp = 0.5f;     // floor-only meshes
constexpr float kWallBelowUp = 0.7f;     // ny below this makes a wall
constexpr double kMinDenom = 1e-12;
constexpr float kBaryEps = 1e-4f;
constexpr double kNoCross = 1e-9;
// Bounds the cell walk in trace, so a very long delta cannot keep it looping.
constexpr int kMaxCells = 4096;
constexpr float kShapeTie = 1e-4f;       // a floor this close wins against a shape
constexpr double kMinAxis2 = 1e-12;
constexpr float kBodyRadius = 0.2f;
constexpr float kBodyHeight = 1.7f;
// Heights above the feet of the three sphere centres used by blocked: 0.35, 0.935 and 1.6. With
// radius 0.2 the lowest sphere starts 0.15 above the feet, so walls that end below that do not
// block.
constexpr float kProbes[3] = {0.35f, 0.935f, kBodyHeight - 0.1f};

bool finite3(const float* p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// floor(v) as a 32-bit cell index, clamped in floating point first.
int32_t cellIndex(float v) {
    const double f = std::floor(double(v));
    // The negated comparison also catches NaN, which fails every ordered comparison. Converting
    // NaN or an out-of-range double to int32_t would be undefined, so both limits are tested
    // before the cast.
    if (!(f >= -2147483648.0)) return INT32_MIN;
    if (f > 2147483647.0) return INT32_MAX;
    return int32_t(f);
}

int64_t keyOf(int32_t i, int32_t j) {
    // Going through uint32_t stops a negative j from sign-extending over the half that holds i.
    // For example (1, -1) becomes 0x00000001FFFFFFFF.
    return int64_t((uint64_t(uint32_t(i)) << 32) | uint64_t(uint32_t(j)));
}

void sub(const float* a, const float* b, float* out) {
    for (int k = 0; k < 3; ++k) out[k] = a[k] - b[k];
}
float dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void cross(const float* a, const float* b, float* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Applies a column-major 4x4 matrix to a point, with the translation in elements 12 to 14. The
// bottom row is ignored, so the matrix must be affine.
void transform(const float* m, float x, float y, float z, float* out) {
    out[0] = m[0] * x + m[4] * y + m[8] * z + m[12];
    out[1] = m[1] * x + m[5] * y + m[9] * z + m[13];
    out[2] = m[2] * x + m[6] * y + m[10] * z + m[14];
}

// Decides where addTriangles files a triangle. minUp is the |normal.y| a floor must exceed, and 0
// turns floors off. walls keeps the steep remainder, and allWalls extends that to any slope. solid
// is copied into the triangle and decides whether a floor also stops movement from below.
struct AddRule {
    float minUp;
    bool walls, solid, allWalls;
};

void addTriangles(WorldRuntime& rt, const std::vector<float>& pos,
                  const std::vector<uint32_t>& idx, const AddRule& rule) {
    const size_t verts = pos.size() / 3;
    for (size_t k = 0; k + 3 <= idx.size(); k += 3) {
        // A bad index drops only its own triangle; the rest of the mesh is still filed. An
        // incomplete triple at the end of idx is ignored by the loop condition.
        if (idx[k] >= verts || idx[k + 1] >= verts || idx[k + 2] >= verts) continue;
        WorldRuntime::Tri t;
        std::copy_n(&pos[size_t(idx[k]) * 3], 3, t.p0);
        std::copy_n(&pos[size_t(idx[k + 1]) * 3], 3, t.p1);
        std::copy_n(&pos[size_t(idx[k + 2]) * 3], 3, t.p2);
        // An infinite coordinate times a zero matrix entry gives NaN; such triangles go.
        if (!finite3(t.p0) || !finite3(t.p1) || !finite3(t.p2)) continue;
        float e1[3], e2[3], n[3];
        sub(t.p1, t.p0, e1);
        sub(t.p2, t.p0, e2);
        cross(e1, e2, n);
        const float len = std::sqrt(dot(n, n));
        // len is twice the triangle's area, so this rejects slivers and repeated vertices before
        // the division below. The negated test also rejects NaN.
        if (!(len >= kMinNormal) || !std::isfinite(len)) continue;
        for (int a = 0; a < 3; ++a) t.normal[a] = n[a] / len;
        t.solid = rule.solid ? 1 : 0;
        // The absolute value makes the classification independent of winding. Under the solid mesh
        // rule a 45 degree slope has ny of about 0.707 and becomes a floor, while a 50 degree
        // slope has about 0.643 and becomes a wall.
        const float ny = std::fabs(t.normal[1]);
        const bool wall = rule.walls && (rule.allWalls || ny < kWallBelowUp);
        if (rule.minUp > 0) {
            if (ny > rule.minUp)
                WorldRuntime::insert(rt.floors, rt.floorCells, t);
            else if (wall)
                WorldRuntime::insert(rt.walls, rt.wallCells, t);
        } else if (wall) {
            WorldRuntime::insert(rt.walls, rt.wallCells, t);
        }
    }
}

// Files the local +Y face of a box as two floor triangles, so that floorAt can find it. The sides
// are not filed; build keeps a solid box in shapes as well, and those cover its sides.
void addBoxTop(WorldRuntime& rt, const WorldCollider& c, bool solid) {
    const float hx = c.half[0], hy = c.half[1], hz = c.half[2];
    std::vector<float> pos(12);
    transform(c.world, -hx, hy, -hz, &pos[0]);
    transform(c.world, hx, hy, -hz, &pos[3]);
    transform(c.world, hx, hy, hz, &pos[6]);
    transform(c.world, -hx, hy, hz, &pos[9]);
    addTriangles(rt, pos, {0, 1, 2, 0, 2, 3}, {kWalkableUp, false, solid, false});
}

// Möller–Trumbore in double precision; returns the parameter or a negative value.
double segTri(const WorldRuntime::Tri& t, const float* from, const float* delta, double best) {
    double e1[3], e2[3], q[3], o[3], r[3];
    for (int k = 0; k < 3; ++k) {
        e1[k] = double(t.p1[k]) - t.p0[k];
        e2[k] = double(t.p2[k]) - t.p0[k];
        o[k] = double(from[k]) - t.p0[k];
    }
    const double d[3] = {delta[0], delta[1], delta[2]};
    q[0] = d[1] * e2[2] - d[2] * e2[1];
    q[1] = d[2] * e2[0] - d[0] * e2[2];
    q[2] = d[0] * e2[1] - d[1] * e2[0];
    const double det = e1[0] * q[0] + e1[1] * q[1] + e1[2] * q[2];
    // A determinant near zero means the segment runs parallel to the triangle's plane. Its sign is
    // not checked, so both faces can be hit.
    if (std::fabs(det) < kMinDenom) return -1;
    const double u = (o[0] * q[0] + o[1] * q[1] + o[2] * q[2]) / det;
    if (u < 0 || u > 1) return -1;
    r[0] = o[1] * e1[2] - o[2] * e1[1];
    r[1] = o[2] * e1[0] - o[0] * e1[2];
    r[2] = o[0] * e1[1] - o[1] * e1[0];
    const double v = (d[0] * r[0] + d[1] * r[1] + d[2] * r[2]) / det;
    if (v < 0 || u + v > 1) return -1;
    const double s = (e2[0] * r[0] + e2[1] * r[1] + e2[2] * r[2]) / det;
    // Only a parameter strictly below best is accepted. A triangle filed in several cells is
    // therefore harmless when tested again, and of two equal hits the first one stays.
    if (s < 0 || s > 1 || !(s < best)) return -1;
    return s;
}

// Nearest hit so far. best starts at 2, beyond the valid range 0 to 1, so the first real hit
// always replaces it. result is 0 for none, 1 for a floor and 2 for a blocking hit.
struct TraceState {
    double best = 2;
    int result = 0;
    float normal[3] = {0, 1, 0};
};

void testList(const std::vector<WorldRuntime::Tri>& tris, const std::vector<uint32_t>& list,
              bool floorList, const float* from, const float* delta, TraceState& st) {
    for (uint32_t i : list) {
        const WorldRuntime::Tri& t = tris[i];
        const double s = segTri(t, from, delta, st.best);
        if (s < 0) continue;
        float n[3] = {t.normal[0], t.normal[1], t.normal[2]};
        // Turns the normal against the movement, so its sign tells which face was struck whatever
        // the winding. For floors, an upward result then means the segment came from above.
        if (!(dot(n, delta) < 0))
            for (float& c : n) c = -c;
        int res;
        // Walls always block. A floor counts as floor from above; from below it blocks if solid,
        // and otherwise the hit is skipped without touching st, so movement passes up through it
        // and farther hits still count.
        if (!floorList)
            res = 2;
        else if (n[1] > 0)
            res = 1;
        else if (t.solid)
            res = 2;
        else
            continue;
        st.best = s;
        st.result = res;
        std::copy(n, n + 3, st.normal);
    }
}

const std::vector<uint32_t>* cellList(const WorldRuntime::CellMap& map, int64_t key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// The shape's frame: axis columns, their squared lengths and the translation.
struct Frame {
    // The axes keep their scale, so local coordinates are in the shape's own units and its half
    // extents and radius apply unscaled.
    float a[3][3];
    float len2[3];
    float t[3];
    explicit Frame(const float* m) {
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 3; ++c) a[k][c] = m[4 * k + c];
            len2[k] = dot(a[k], a[k]);
            t[k] = m[12 + k];
        }
    }
    void localPoint(const float* p, float* out) const {
        float d[3];
        sub(p, t, d);
        // Dividing by the squared length undoes both projection and scale, which inverts the
        // matrix as long as the axes are perpendicular. With axis (2, 0, 0) and offset (4, 0, 0)
        // this gives 8 / 4 = 2. A collapsed axis yields 0 instead of a division by zero.
        for (int k = 0; k < 3; ++k) out[k] = len2[k] > kMinAxis2 ? dot(d, a[k]) / len2[k] : 0;
    }
    void localDir(const float* v, float* out) const {
        for (int k = 0; k < 3; ++k) out[k] = len2[k] > kMinAxis2 ? dot(v, a[k]) / len2[k] : 0;
    }
};

// Sphere hit parameter for local start c and direction d, or a negative value.
float sphereHit(const float* c, const float* d, float radius) {
    const float a = dot(d, d);
    if (a < 1e-12f) return -1;
    const float b = dot(c, d);
    const float k = dot(c, c) - radius * radius;
    const float disc = b * b - a * k;
    // k is negative when the start is inside the sphere. That counts as no hit, so a mover that
    // already overlaps can get out.
    if (disc < 0 || k < 0) return -1;
    // The smaller root is the entry point. It is negative when the sphere lies behind the start.
    const float s = (-b - std::sqrt(disc)) / a;
    return s >= 0 ? s : -1;
}

}  // namespace

int64_t worldCellKey(float x, float z) { return keyOf(cellIndex(x), cellIndex(z)); }

// Returns the mesh vertices in world space, in the same order, so the collider's indices still
// apply. Floats left over after the last full triple stay 0, and addTriangles does not count them
// as a vertex.
std::vector<float> worldMeshPositions(const WorldCollider& c) {
    std::vector<float> out(c.positions.size(), 0.0f);
    for (size_t i = 0; i + 3 <= c.positions.size(); i += 3)
        transform(c.world, c.positions[i], c.positions[i + 1], c.positions[i + 2], &out[i]);
    return out;
}

void WorldRuntime::insert(std::vector<Tri>& tris, CellMap& cells, const Tri& tri) {
    const uint32_t index = uint32_t(tris.size());
    tris.push_back(tri);
    const float minX = std::min({tri.p0[0], tri.p1[0], tri.p2[0]});
    const float maxX = std::max({tri.p0[0], tri.p1[0], tri.p2[0]});
    const float minZ = std::min({tri.p0[2], tri.p1[2], tri.p2[2]});
    const float maxZ = std::max({tri.p0[2], tri.p1[2], tri.p2[2]});
    // Written as a negation so that an extent that overflows to infinity also lands in the big
    // list rather than in a huge loop.
    if (!(maxX - minX <= kWideTri && maxZ - minZ <= kWideTri)) {
        cells[kBigCellKey].push_back(index);
        return;
    }
    // 64-bit counters: a cell index at the edge of the 32-bit range does not wrap.
    for (int64_t i = cellIndex(minX); i <= int64_t(cellIndex(maxX)); ++i)
        for (int64_t j = cellIndex(minZ); j <= int64_t(cellIndex(maxZ)); ++j)
            cells[keyOf(int32_t(i), int32_t(j))].push_back(index);
}

// Rebuilds everything from scratch. Clearing shapes invalidates the collider pointers that trace
// has handed out, so callers must not keep them across a build.
void WorldRuntime::build(const HomeWorld& world) {
    floors.clear();
    walls.clear();
    floorCells.clear();
    wallCells.clear();
    shapes.clear();
    ready = false;
    grid = world.grid;
    // A grid already present in the world takes precedence; the encoded form is decoded only when
    // there is none.
    if (!grid && !world.walkGrid.empty()) grid = decodeWalkGrid(world.walkGrid);
    if (grid && grid->area > 0) {
        // With a usable grid the triangle lists stay empty, and only the non-mesh shapes that can
        // block are kept beside it.
        for (const WorldCollider& c : world.colliders)
            if ((c.role == WorldCollider::kSolid || c.role == 2 || c.role == 4) &&
                c.kind != WorldCollider::kTriangleMesh)
                shapes.push_back(c);
        ready = true;
        return;
    }
    // A grid without positive area must be dropped here, because floorAt and trace would otherwise
    // still query it instead of the triangles.
    grid.reset();
    if (!world.walkableIndices.empty())
        addTriangles(*this, world.walkablePositions, world.walkableIndices,
                     {kWalkableUp, false, false, false});
    for (const WorldCollider& c : world.colliders) {
        const bool solid = c.role == WorldCollider::kSolid;
        const bool floorOnly = c.role == 1 || c.role == WorldCollider::kCarried;
        const bool wallOnly = c.role == 2 || c.role == WorldCollider::kSolidFromTallShape;
        if (!solid && !floorOnly && !wallOnly) continue;
        // Meshes become triangles under a rule chosen by role: solid ones split into floors and
        // walls, floor-only ones lose their steep parts, and wall-only ones file even flat
        // triangles as walls.
        switch (c.kind) {
            case WorldCollider::kTriangleMesh: {
                const std::vector<float> pos = worldMeshPositions(c);
                if (solid)
                    addTriangles(*this, pos, c.indices, {kSolidUp, true, true, false});
                else if (floorOnly)
                    addTriangles(*this, pos, c.indices, {kFloorOnlyUp, false, false, false});
                else
                    addTriangles(*this, pos, c.indices, {0, true, true, true});
                break;
            }
            case WorldCollider::kBox:
                // A solid box is stored twice, as a shape and as a floor top. trace relies on
                // kShapeTie to settle which of the two wins.
                if (solid || wallOnly) shapes.push_back(c);
                if (solid || floorOnly) addBoxTop(*this, c, solid);
                break;
            case WorldCollider::kSphere:
            case WorldCollider::kCapsule:
                if (solid || wallOnly) shapes.push_back(c);
                break;
            default:
                break;
        }
    }
    // In triangle mode at least one floor is required; walls or shapes alone do not make the
    // runtime ready.
    ready = !floors.empty();
}

// Finds the highest floor between y - down and y + up. With y = 10, up = 0.5 and down = 2, floors
// at 9, 10.3 and 11 give 10.3. In triangle mode, out is written only when a floor is found.
bool WorldRuntime::floorAt(float x, float z, float y, float up, float down, float& out) const {
    if (!std::isfinite(x) || !std::isfinite(z) || !std::isfinite(y) || !std::isfinite(up) ||
        !std::isfinite(down))
        return false;
    if (grid) return grid->floorAt(x, z, y, up, down, out);
    float best = -1e30f;
    bool found = false;
    auto scan = [&](const std::vector<uint32_t>* list) {
        if (!list) return;
        for (uint32_t i : *list) {
            const Tri& t = floors[i];
            const double x0 = t.p0[0], z0 = t.p0[2], x1 = t.p1[0], z1 = t.p1[2];
            const double x2 = t.p2[0], z2 = t.p2[2];
            const double d = (z1 - z2) * (x0 - x2) + (x2 - x1) * (z0 - z2);
            // d is twice the signed area of the triangle seen from above. Near zero the triangle
            // is edge-on and has no single height at (x, z).
            if (std::fabs(d) < kMinDenom) continue;
            const double l0 = ((z1 - z2) * (x - x2) + (x2 - x1) * (z - z2)) / d;
            const double l1 = ((z2 - z0) * (x - x2) + (x0 - x2) * (z - z2)) / d;
            const double l2 = 1 - l0 - l1;
            // The small tolerance keeps a point on an edge shared by two triangles from falling
            // through both because of rounding.
            if (l0 < -kBaryEps || l1 < -kBaryEps || l2 < -kBaryEps) continue;
            const float h = float(l0 * t.p0[1] + l1 * t.p1[1] + l2 * t.p2[1]);
            if (h >= y - down && h <= y + up && h > best) {
                best = h;
                found = true;
            }
        }
    };
    scan(cellList(floorCells, worldCellKey(x, z)));
    scan(cellList(floorCells, kBigCellKey));
    if (found) out = best;
    return found;
}

// Follows the segment from + s * delta for s in 0 to 1 and reports the nearest hit. Without a hit,
// t stays 2 and the normal points up. hit is set only when one of the shapes wins; for triangles
// and the grid it stays null.
int WorldRuntime::trace(const float from[3], const float delta[3], float& t, float normal[3],
                        const WorldCollider** hit) const {
    if (hit) *hit = nullptr;
    t = 2;
    normal[0] = 0;
    normal[1] = 1;
    normal[2] = 0;
    if (!finite3(from) || !finite3(delta)) return 0;
    TraceState st;
    if (grid) {
        float gt = 2;
        st.result = grid->trace(from, delta, gt, st.normal);
        st.best = gt;
    } else {
        const double x0 = from[0], z0 = from[2], dx = delta[0], dz = delta[2];
        int64_t ci = cellIndex(from[0]), cj = cellIndex(from[2]);
        const int64_t ei = cellIndex(from[0] + delta[0]), ej = cellIndex(from[2] + delta[2]);
        const double inf = std::numeric_limits<double>::infinity();
        double nextX = inf, nextZ = inf, stepX = inf, stepZ = inf;
        // An axis with almost no movement keeps infinite crossing parameters, so the walk never
        // steps along it.
        if (std::fabs(dx) > kNoCross) {
            // nextX is the segment parameter at the next cell border, and stepX the distance
            // between borders. From x = 0.25 with dx = 2 the borders fall at 0.375 and then 0.875;
            // with dx = -2 the first one falls at 0.125.
            nextX = ((dx > 0 ? std::floor(x0) + 1 : std::floor(x0)) - x0) / dx;
            stepX = 1 / std::fabs(dx);
        }
        if (std::fabs(dz) > kNoCross) {
            nextZ = ((dz > 0 ? std::floor(z0) + 1 : std::floor(z0)) - z0) / dz;
            stepZ = 1 / std::fabs(dz);
        }
        // Visits the cells under the segment in order. The walk does not stop at the first hit,
        // because a triangle found in one cell may be struck farther along than one filed in a
        // later cell.
        for (int visited = 0; visited < kMaxCells; ++visited) {
            const int64_t key = keyOf(int32_t(ci), int32_t(cj));
            if (const auto* l = cellList(floorCells, key)) testList(floors, *l, true, from, delta, st);
            if (const auto* l = cellList(wallCells, key)) testList(walls, *l, false, from, delta, st);
            // The normal end of the walk. If rounding makes it miss the end cell, the checks for a
            // crossing parameter above 1 end it instead.
            if (ci == ei && cj == ej) break;
            if (nextX < nextZ) {
                if (nextX > 1) break;
                ci += dx > 0 ? 1 : -1;
                nextX += stepX;
            } else {
                if (nextZ > 1) break;
                cj += dz > 0 ? 1 : -1;
                nextZ += stepZ;
            }
            // Stepping past the 32-bit cell range means leaving every filed cell.
            if (ci < INT32_MIN || ci > INT32_MAX || cj < INT32_MIN || cj > INT32_MAX) break;
        }
        // Wide triangles are in no ordinary cell, so they are tested once, separately from the
        // walk.
        if (const auto* l = cellList(floorCells, kBigCellKey)) testList(floors, *l, true, from, delta, st);
        if (const auto* l = cellList(wallCells, kBigCellKey)) testList(walls, *l, false, from, delta, st);
    }
    for (const WorldCollider& shape : shapes) {
        float s = 0, n[3];
        if (!rayShape(shape, from, delta, s, n) || !(s <= 1)) continue;
        // Landing on a solid box hits its filed top and the shape at nearly the same parameter,
        // and the floor result must survive. With a floor at 0.5, a shape at 0.49995 loses and one
        // at 0.4998 wins. Against a wall or no hit, being nearer is enough.
        if (s < st.best - kShapeTie || (st.result != 1 && s < st.best)) {
            st.best = s;
            st.result = 2;
            std::copy(n, n + 3, st.normal);
            if (hit) *hit = &shape;
        }
    }
    t = float(st.best);
    std::copy(st.normal, st.normal + 3, normal);
    return st.result;
}

// Intersects the segment with one shape in its local frame. Start and delta go through the same
// linear map, so the parameter found there holds in world space too. A start inside the shape
// gives no hit, and sOut and normal are written only on success.
bool WorldRuntime::rayShape(const WorldCollider& shape, const float from[3],
                            const float delta[3], float& sOut, float normal[3]) {
    const Frame f(shape.world);
    float c[3], d[3];
    f.localPoint(from, c);
    f.localDir(delta, d);
    float best = -1;
    float ln[3] = {0, 0, 0};
    if (shape.kind == WorldCollider::kBox) {
        float enter = 0, exit = 1, axisEnter = 0;
        int axis = -1;
        for (int k = 0; k < 3; ++k) {
            const float h = shape.half[k];
            // Movement parallel to this pair of faces can hit only if the start already lies
            // between them.
            if (std::fabs(d[k]) < 1e-12f) {
                if (!(std::fabs(c[k]) <= h)) return false;
                continue;
            }
            float t0 = (-h - c[k]) / d[k], t1 = (h - c[k]) / d[k];
            if (t0 > t1) std::swap(t0, t1);
            // Remembers the axis whose face is entered last, since that face supplies the normal.
            // With half 1, c = -3 and d = 4, t0 is 0.5 and t1 is 1.
            if (t0 > 0 && (axis < 0 || t0 > axisEnter)) {
                axis = k;
                axisEnter = t0;
            }
            enter = std::max(enter, t0);
            exit = std::min(exit, t1);
        }
        // No axis was recorded if the start is inside or no face lies ahead. If enter exceeds
        // exit, the segment leaves one pair of faces before entering another and misses the box.
        if (axis < 0 || !(enter <= exit)) return false;
        best = enter;
        ln[axis] = d[axis] < 0 ? 1.0f : -1.0f;
    } else if (shape.kind == WorldCollider::kSphere) {
        best = sphereHit(c, d, shape.radius);
        if (best >= 0)
            for (int k = 0; k < 3; ++k) ln[k] = c[k] + best * d[k];
    } else if (shape.kind == WorldCollider::kCapsule) {
        // The capsule runs along local Y, and half reaches to the cap centres, so length does not
        // include the round ends.
        const float half = std::fabs(shape.length * 0.5f);
        // A start inside the capsule's middle is outside both cap spheres; it must not hit.
        const float ay = std::max(-half, std::min(c[1], half));
        const float inside[3] = {c[0], c[1] - ay, c[2]};
        if (dot(inside, inside) < shape.radius * shape.radius) return false;
        for (float cy : {half, -half}) {
            const float cc[3] = {c[0], c[1] - cy, c[2]};
            const float s = sphereHit(cc, d, shape.radius);
            if (s >= 0 && (best < 0 || s < best)) {
                best = s;
                for (int k = 0; k < 3; ++k) ln[k] = cc[k] + s * d[k];
            }
        }
        const float a = d[0] * d[0] + d[2] * d[2];
        // The side is an infinite cylinder around Y, solved in XZ only. Movement along the axis
        // makes a vanish and can meet just the caps.
        if (a > 1e-12f) {
            const float b = c[0] * d[0] + c[2] * d[2];
            const float k = c[0] * c[0] + c[2] * c[2] - shape.radius * shape.radius;
            const float disc = b * b - a * k;
            if (disc >= 0 && k > 0) {
                const float s = (-b - std::sqrt(disc)) / a;
                // A side hit counts only between the cap centres; beyond them the cap spheres form
                // the surface.
                if (s >= 0 && (best < 0 || s < best) && std::fabs(c[1] + s * d[1]) <= half) {
                    best = s;
                    ln[0] = c[0] + s * d[0];
                    ln[1] = 0;
                    ln[2] = c[2] + s * d[2];
                }
            }
        }
    } else {
        return false;
    }
    if (!(best >= 0) || best > 1) return false;
    float wn[3] = {0, 0, 0};
    // Normals need the inverse transpose, hence the division by the squared axis length. With axis
    // lengths 2 and 1, local (1, 1, 0) becomes (0.5, 1, 0) before normalising, which stays
    // perpendicular to the stretched surface.
    for (int k = 0; k < 3; ++k) {
        if (!(f.len2[k] > kMinAxis2)) continue;
        for (int j = 0; j < 3; ++j) wn[j] += f.a[k][j] * ln[k] / f.len2[k];
    }
    const float l = std::sqrt(dot(wn, wn));
    if (l <= 1e-9f || !std::isfinite(l)) {
        normal[0] = 0;
        normal[1] = 1;
        normal[2] = 0;
    } else {
        for (int j = 0; j < 3; ++j) normal[j] = wn[j] / l;
    }
    sOut = best;
    return true;
}

// Finds the point of the triangle nearest to p by checking which region p falls in: first the
// corners, then the edges, then the interior. Each later step relies on the earlier ones having
// returned, so the order matters.
void WorldRuntime::closest(const Tri& t, const float p[3], float out[3]) {
    const float* a = t.p0;
    const float* b = t.p1;
    const float* c = t.p2;
    float ab[3], ac[3], ap[3], bp[3], cp[3];
    sub(b, a, ab);
    sub(c, a, ac);
    sub(p, a, ap);
    auto set = [&](const float* q) { std::copy(q, q + 3, out); };
    auto mix = [&](const float* base, const float* dir, float s) {
        for (int k = 0; k < 3; ++k) out[k] = base[k] + s * dir[k];
    };
    const float d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return set(a);
    sub(p, b, bp);
    const float d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return set(b);
    sub(p, c, cp);
    const float d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return set(c);
    const float vc = d1 * d4 - d3 * d2;
    // d1 - d3 equals the squared length of ab, so the fraction lies between 0 and 1 and divides by
    // zero only if the two corners coincide.
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return mix(a, ab, d1 / (d1 - d3));
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return mix(a, ac, d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        float bc[3];
        sub(c, b, bc);
        return mix(b, bc, (d4 - d3) / ((d4 - d3) + (d5 - d6)));
    }
    // The remaining case projects onto the interior: va, vb and vc are barycentric weights that
    // the division scales to a sum of 1.
    const float denom = 1 / (va + vb + vc);
    const float v = vb * denom, w = vc * denom;
    for (int k = 0; k < 3; ++k) out[k] = a[k] + ab[k] * v + ac[k] * w;
}

// Tests three spheres stacked above the feet at (x, y, z) and adds up horizontal pushes away from
// what they touch. A triangle contributes once per probe and per cell it is filed in, so push
// gives a direction to leave by, not a distance. Its Y component stays 0.
bool WorldRuntime::blocked(float x, float y, float z, float push[3]) const {
    push[0] = push[1] = push[2] = 0;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
    constexpr float r = kBodyRadius;
    bool any = false;
    // The sphere can reach into neighbouring cells, so the lookup covers the whole square x ± r by
    // z ± r.
    const int32_t i0 = cellIndex(x - r), i1 = cellIndex(x + r);
    const int32_t j0 = cellIndex(z - r), j1 = cellIndex(z + r);
    for (float probe : kProbes) {
        const float p[3] = {x, y + probe, z};
        for (int64_t i = i0; i <= int64_t(i1); ++i)
            for (int64_t j = j0; j <= int64_t(j1); ++j) {
                const auto* list = cellList(wallCells, keyOf(int32_t(i), int32_t(j)));
                if (!list) continue;
                for (uint32_t k : *list) {
                    float cpt[3], d[3];
                    closest(walls[k], p, cpt);
                    sub(p, cpt, d);
                    if (dot(d, d) < r * r) {
                        push[0] += x - cpt[0];
                        push[2] += z - cpt[2];
                        any = true;
                    }
                }
            }
        for (const WorldCollider& s : shapes) {
            const Frame f(s.world);
            float l[3];
            f.localPoint(p, l);
            const float a0 = std::sqrt(f.len2[0]);
            // Converts the body radius to local units through the length of the first axis. With a
            // scale of 2, the radius 0.2 becomes 0.1.
            const float m = a0 > 1e-6f ? r / a0 : r;
            bool over = false;
            // The box is grown by the radius on each side, with square corners. Spheres and
            // capsules grow by adding it to their own radius.
            if (s.kind == WorldCollider::kBox) {
                over = std::fabs(l[0]) < m + s.half[0] && std::fabs(l[1]) < m + s.half[1] &&
                       std::fabs(l[2]) < m + s.half[2];
            } else if (s.kind == WorldCollider::kSphere) {
                over = dot(l, l) < (m + s.radius) * (m + s.radius);
            } else if (s.kind == WorldCollider::kCapsule) {
                const float h = std::fabs(s.length * 0.5f);
                // Subtracting the nearest point on the capsule's axis reduces the test to a sphere
                // around that point.
                l[1] -= std::max(-h, std::min(l[1], h));
                over = dot(l, l) < (m + s.radius) * (m + s.radius);
            }
            if (over) {
                // The push leads away from the shape's origin rather than its nearest surface
                // point, so it also has a direction when the probe is deep inside.
                push[0] += x - s.world[12];
                push[2] += z - s.world[14];
                any = true;
            }
        }
    }
    return any;
}
