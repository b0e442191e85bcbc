// Synthetic triangle soups for the walk grid builder's tests: floors, slabs, boxes and tilted
// planes as WalkSource meshes, and small lookups into the built grid.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "walk/walk_build.h"

namespace souptest {

// Triangles gather here as flat x, y, z floats and index triples. The shape methods only append
// and return the mesh, so several shapes can be chained into one source. Soup owns the meshes,
// hands the builder views of them, and the lookups at the end read the grid that comes back.
struct Mesh {
    std::vector<float> pos;
    std::vector<uint32_t> idx;
    int32_t role = 0;
    uint8_t seeThrough = 0, cutout = 0, bounds = 1;
    int32_t id = 0;
    float maxExtent = 0;

    uint32_t vertex(float x, float y, float z) {
        pos.insert(pos.end(), {x, y, z});
        return uint32_t(pos.size() / 3 - 1);
    }
    void tri(uint32_t a, uint32_t b, uint32_t c) { idx.insert(idx.end(), {a, b, c}); }
    // A horizontal rectangle at height y.
    Mesh& quad(float x0, float z0, float x1, float z1, float y) {
        const uint32_t a = vertex(x0, y, z0), b = vertex(x1, y, z0), c = vertex(x1, y, z1),
                       d = vertex(x0, y, z1);
        // With x0 < x1 and z0 < z1 both triangles wind so that their normal, (c - a) x (b - a)
        // here, points to +y.
        tri(a, c, b);
        tri(a, d, c);
        return *this;
    }
    // A rectangle tilted about the x axis: height rises by tan(deg) per metre of z.
    Mesh& slope(float x0, float z0, float x1, float z1, float y0, float deg) {
        // y0 is the height of the z0 edge, not of the middle: at 29 degrees k is about 0.554, so a
        // slope 4.1 m long in z ends about 2.27 m above y0.
        const float k = std::tan(deg * 3.14159265f / 180.0f);
        const uint32_t a = vertex(x0, y0, z0), b = vertex(x1, y0, z0),
                       c = vertex(x1, y0 + k * (z1 - z0), z1), d = vertex(x0, y0 + k * (z1 - z0), z1);
        tri(a, c, b);
        tri(a, d, c);
        return *this;
    }
    // A closed box.
    Mesh& box(float x0, float y0, float z0, float x1, float y1, float z1) {
        // The bits of a corner's number choose its coordinates: 1 for x1, 2 for y1, 4 for z1.
        // Corner 5 is therefore (x1, y0, z1), and the face table below relies on this numbering.
        uint32_t v[8];
        for (int i = 0; i < 8; ++i)
            v[i] = vertex(i & 1 ? x1 : x0, i & 2 ? y1 : y0, i & 4 ? z1 : z0);
        // Two triangles per face, in the order z0, z1, y0, y1, x0, x1.
        const int f[12][3] = {{0, 1, 3}, {0, 3, 2}, {4, 6, 7}, {4, 7, 5}, {0, 4, 5}, {0, 5, 1},
                              {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 5, 7}, {1, 7, 3}};
        for (const auto& t : f) tri(v[t[0]], v[t[1]], v[t[2]]);
        return *this;
    }
    // An upright cylinder of `sides` faces.
    Mesh& cylinder(float cx, float cz, float r, float y0, float y1, int sides) {
        for (int i = 0; i < sides; ++i) {
            const float a0 = 6.2831853f * float(i) / float(sides), a1 = 6.2831853f * float(i + 1) / float(sides);
            const uint32_t p = vertex(cx + r * std::cos(a0), y0, cz + r * std::sin(a0));
            const uint32_t q = vertex(cx + r * std::cos(a1), y0, cz + r * std::sin(a1));
            const uint32_t s = vertex(cx + r * std::cos(a1), y1, cz + r * std::sin(a1));
            const uint32_t t = vertex(cx + r * std::cos(a0), y1, cz + r * std::sin(a0));
            tri(p, q, s);
            tri(p, s, t);
            // Each side adds one triangle of a fan that closes the top; the bottom stays open.
            // Sides share no vertices, so 16 of them give 80 vertices and 48 triangles.
            const uint32_t top = vertex(cx, y1, cz);
            tri(top, s, t);
        }
        return *this;
    }
};

struct Soup {
    // A deque, because callers keep the reference add() returns while adding further meshes; a
    // growing vector would move them and leave it dangling.
    std::deque<Mesh> meshes;
    Mesh& add(int32_t id = 0, int32_t role = 0) {
        meshes.emplace_back();
        meshes.back().id = id;
        meshes.back().role = role;
        return meshes.back();
    }
    std::vector<WalkSource> sources() const {
        std::vector<WalkSource> out;
        for (const Mesh& m : meshes) {
            WalkSource s;
            // Only pointers are stored, so the Soup must outlive the returned sources, and
            // appending to a mesh may invalidate them.
            s.positions = m.pos.data();
            s.vertexCount = m.pos.size() / 3;
            s.indices = m.idx.data();
            s.indexCount = m.idx.size();
            s.role = m.role;
            s.seeThrough = m.seeThrough;
            s.cutout = m.cutout;
            s.id = m.id;
            s.maxExtent = m.maxExtent;
            s.bounds = m.bounds;
            out.push_back(s);
        }
        return out;
    }
    std::shared_ptr<WalkGrid> build(const std::vector<WalkSite>& sites, WalkReport* report = nullptr,
                                    WalkParams params = {}, int threads = 4) const {
        return walkgrid_detail::buildWalkGrid(sources(), sites, params, report, nullptr, threads);
    }
};

// The span of the cell holding (x, z) whose top is nearest y; null outside the grid or in an
// empty cell.
inline const WalkSpan* spanAt(const WalkGrid& g, float x, float z, float y) {
    const float c = g.params[0];
    // floor, not a cast alone: a point half a cell before the origin gives -1 and is rejected
    // below, where truncation would put it in cell 0.
    const int cx = int(std::floor((x - g.originX) / c)), cz = int(std::floor((z - g.originZ) / c));
    if (cx < 0 || cz < 0 || cx >= g.width || cz >= g.height) return nullptr;
    // Cells run along x first, then z: in a grid 82 wide, column 41 of row 2 is cell 205.
    const size_t cell = size_t(cz) * size_t(g.width) + size_t(cx);
    const WalkSpan* best = nullptr;
    for (uint32_t i = g.cellStart[cell]; i < g.cellStart[cell + 1]; ++i)
        if (!best || std::fabs(g.spans[i].hi - y) < std::fabs(best->hi - y)) best = &g.spans[i];
    return best;
}

inline bool walkableAt(const WalkGrid& g, float x, float z, float y) {
    // If the nearest top is 6 cm or more from y, no other span in the cell can match. Either bit
    // of 0x48 is enough.
    const WalkSpan* s = spanAt(g, x, z, y);
    return s && std::fabs(s->hi - y) < 0.06f && (s->flags & 0x48);
}

}  // namespace souptest
