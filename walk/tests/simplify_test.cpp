// Collider simplification: what stays untouched, clustering and its cell range, the dropped
// triangles (collapsed, slivers, repeats, bad indices, non-finite vertices), compaction, and
// the once-per-world pass over mesh colliders with its log line.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "walk/simplify.h"

namespace {

using Positions = std::vector<float>;
using Indices = std::vector<uint32_t>;

// A flat n x n quad grid over [0, side]^2 at y = 0.
void grid(int n, float side, Positions& pos, Indices& idx) {
    pos.clear();
    idx.clear();
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j) pos.insert(pos.end(), {side * float(j) / float(n), 0, side * float(i) / float(n)});
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const uint32_t a = uint32_t(i * (n + 1) + j), b = a + 1, c = a + uint32_t(n + 1), d = c + 1;
            idx.insert(idx.end(), {a, c, b, b, c, d});
        }
}

double area(const Positions& p, const Indices& idx) {
    double sum = 0;
    for (size_t i = 0; i + 3 <= idx.size(); i += 3) {
        const float* a = &p[3 * idx[i]];
        const float* b = &p[3 * idx[i + 1]];
        const float* c = &p[3 * idx[i + 2]];
        const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
        const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
        sum += 0.5 * std::sqrt(std::pow(uy * vz - uz * vy, 2) + std::pow(uz * vx - ux * vz, 2) +
                               std::pow(ux * vy - uy * vx, 2));
    }
    return sum;
}

WorldCollider meshCollider(int quads) {
    WorldCollider c;
    c.kind = WorldCollider::kTriangleMesh;
    grid(quads, 1.0f, c.positions, c.indices);
    return c;
}

TEST(Simplify, LeftAloneWithoutToleranceOrTriangle) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Positions pos0;
    Indices idx0;
    grid(4, 1.0f, pos0, idx0);
    for (float t : {0.0f, -0.1f, nan}) {
        Positions pos = pos0;
        Indices idx = idx0;
        simplifySurfaceMesh(pos, idx, t);
        EXPECT_EQ(pos, pos0) << t;
        EXPECT_EQ(idx, idx0) << t;
    }
    for (size_t n : {1u, 2u}) {
        Positions pos = pos0;
        Indices idx(idx0.begin(), idx0.begin() + long(n));
        simplifySurfaceMesh(pos, idx, 10.0f);
        EXPECT_EQ(pos, pos0);
        EXPECT_EQ(idx.size(), n);
    }
    Positions two = {0, 0};
    Indices idx = {0, 0, 0};
    simplifySurfaceMesh(two, idx, 1.0f);
    EXPECT_EQ(two.size(), 2u);
    EXPECT_EQ(idx.size(), 3u);
}

TEST(Simplify, FlatSquareKeepsItsOutlineAndArea) {
    Positions pos;
    Indices idx;
    grid(100, 1.0f, pos, idx);
    simplifySurfaceMesh(pos, idx, 0.025f);
    ASSERT_FALSE(idx.empty());
    EXPECT_LE(pos.size() / 3, 41u * 41u);
    float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
    for (size_t v = 0; v < pos.size(); v += 3)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], pos[v + a]);
            hi[a] = std::max(hi[a], pos[v + a]);
        }
    for (int a : {0, 2}) {
        EXPECT_GE(lo[a], 0.0f);
        EXPECT_LE(lo[a], 0.025f);
        EXPECT_LE(hi[a], 1.0f);
        EXPECT_GE(hi[a], 0.975f);
    }
    EXPECT_EQ(lo[1], 0.0f);
    EXPECT_EQ(hi[1], 0.0f);
    EXPECT_NEAR(area(pos, idx), 1.0, 0.05);
    // Every index in range, every vertex used, no triangle over the same three vertices twice.
    std::vector<int> used(pos.size() / 3, 0);
    std::set<std::array<uint32_t, 3>> seen;
    for (size_t i = 0; i < idx.size(); i += 3) {
        std::array<uint32_t, 3> t = {idx[i], idx[i + 1], idx[i + 2]};
        for (uint32_t k : t) {
            ASSERT_LT(k, used.size());
            used[k] = 1;
        }
        std::sort(t.begin(), t.end());
        EXPECT_TRUE(seen.insert(t).second);
    }
    for (int u : used) EXPECT_EQ(u, 1);
}

TEST(Simplify, DroppedTriangles) {
    struct Case {
        const char* what;
        Positions pos;
        Indices idx;
        Indices want;  // after compaction
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"two coincident triangles, opposite winding: the first stays",
         {0, 0, 0, 1, 0, 0, 0, 0, 1}, {0, 2, 1, 0, 1, 2}, {0, 1, 2}},
        {"all three vertices in one cell", {0.1f, 0, 0.1f, 0.2f, 0, 0.1f, 0.1f, 0, 0.2f}, {0, 1, 2}, {}},
        {"a long thin sliver below 0.01 t^2",
         {0, 0, 0, 10, 0, 0, 5, 0, 0.0002f}, {0, 1, 2}, {}},
        {"an index past the vertices", {0, 0, 0, 1, 0, 0, 0, 0, 1}, {0, 1, 3, 0, 2, 1}, {0, 1, 2}},
        {"a trailing incomplete triangle", {0, 0, 0, 1, 0, 0, 0, 0, 1}, {0, 2, 1, 0, 1}, {0, 1, 2}},
        {"a NaN vertex drops its triangles", {0, 0, 0, 1, 0, 0, 0, 0, 1, nan, 0, 0}, {0, 3, 1, 0, 2, 1}, {0, 1, 2}},
        {"an infinite vertex too", {0, 0, 0, 1, 0, 0, 0, 0, 1, 0, inf, 0}, {3, 0, 1, 0, 2, 1}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Positions pos = c.pos;
        Indices idx = c.idx;
        simplifySurfaceMesh(pos, idx, 0.5f);
        EXPECT_EQ(idx, c.want);
        EXPECT_EQ(pos.size(), c.want.empty() ? 0u : 9u);
    }

    // Two coincident triangles: the first one's winding survives whichever comes first.
    Positions pos = {0, 0, 0, 1, 0, 0, 0, 0, 1};
    Indices idx = {0, 1, 2, 0, 2, 1};
    simplifySurfaceMesh(pos, idx, 0.5f);
    EXPECT_EQ(idx, (Indices{0, 1, 2}));
    EXPECT_EQ(pos, (Positions{0, 0, 0, 1, 0, 0, 0, 0, 1}));
}

TEST(Simplify, ClustersAreMeansNumberedByFirstUse) {
    // Vertices 0 and 3 share a cell (t = 1) and meet at their mean; vertex 4 is unused.
    Positions pos = {0.2f, 0, 0.2f, 5, 0, 0, 0, 0, 5, 0.4f, 0, 0.6f, 9, 9, 9};
    Indices idx = {2, 1, 3};
    simplifySurfaceMesh(pos, idx, 1.0f);
    EXPECT_EQ(idx, (Indices{0, 1, 2}));
    ASSERT_EQ(pos.size(), 9u);
    EXPECT_FLOAT_EQ(pos[0], 0);  // vertex 2 came first
    EXPECT_FLOAT_EQ(pos[5], 0);
    EXPECT_FLOAT_EQ(pos[3], 5);
    EXPECT_FLOAT_EQ(pos[6], 0.3f);
    EXPECT_FLOAT_EQ(pos[8], 0.4f);

    // Coordinates beyond the key range clamp into the outermost cells: 30,000 and 40,000 km
    // (past 2^20 cells of 1 cm) meet at their mean, so the second triangle repeats the first.
    pos = {0, 0, 0, 1, 0, 0, 3e7f, 0, 1, 4e7f, 0, 1};
    idx = {0, 1, 2, 0, 1, 3};
    simplifySurfaceMesh(pos, idx, 0.01f);
    ASSERT_EQ(idx, (Indices{0, 1, 2}));
    EXPECT_FLOAT_EQ(pos[6], 3.5e7f);
}

TEST(Simplify, WorldMeshColliders) {
    HomeWorld world;
    world.colliders.push_back(meshCollider(25));  // 25 x 25 quads: 3750 indices
    WorldCollider small;
    small.kind = WorldCollider::kTriangleMesh;
    small.positions.resize(3 * 1001);
    for (size_t i = 0; i < 1000; ++i)  // exactly 3000 indices, all tiny triangles in one cell
        small.indices.insert(small.indices.end(), {uint32_t(i), uint32_t(i + 1), uint32_t(i)});
    world.colliders.push_back(small);
    WorldCollider box;  // not a mesh: never marked
    world.colliders.push_back(box);
    WorldCollider scaled = meshCollider(25);
    for (int k = 0; k < 3; ++k) scaled.world[5 * k] = 100;  // cells of 0.00025 in its own units
    world.colliders.push_back(scaled);
    WorldCollider marked = meshCollider(25);
    marked.simplified = 1;
    world.colliders.push_back(marked);

    Positions expectPos = world.colliders[3].positions;
    Indices expectIdx = world.colliders[3].indices;
    simplifySurfaceMesh(expectPos, expectIdx, 0.00025f);

    testing::internal::CaptureStderr();
    simplifyWorldMeshes(world);
    std::string log = testing::internal::GetCapturedStderr();
    // 25 quads over 1 m are 4 cm apart: 2.5 cm cells keep every vertex.
    EXPECT_TRUE(world.colliders[0].simplified);
    EXPECT_EQ(world.colliders[0].indices.size(), 3750u);
    EXPECT_TRUE(world.colliders[1].simplified);
    EXPECT_EQ(world.colliders[1].indices.size(), 3000u);
    EXPECT_FALSE(world.colliders[2].simplified);
    EXPECT_TRUE(world.colliders[3].simplified);
    EXPECT_EQ(world.colliders[3].indices, expectIdx);
    EXPECT_EQ(world.colliders[3].positions, expectPos);
    EXPECT_EQ(world.colliders[4].indices.size(), 3750u);
    EXPECT_EQ(log, "") << "nothing removed, nothing logged";

    // 3003 indices of a dense mesh are thinned and logged; a second pass changes nothing.
    HomeWorld dense;
    WorldCollider c = meshCollider(100);  // 60,000 indices 1 cm apart
    c.indices.resize(3003);
    dense.colliders.push_back(c);
    testing::internal::CaptureStderr();
    simplifyWorldMeshes(dense);
    log = testing::internal::GetCapturedStderr();
    const size_t after = dense.colliders[0].indices.size() / 3;
    EXPECT_LT(after, 1001u);
    EXPECT_EQ(log, "[world] mesh colliders simplified: 1001 -> " + std::to_string(after) + " triangles\n");
    const HomeWorld once = dense;
    testing::internal::CaptureStderr();
    simplifyWorldMeshes(dense);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(dense.colliders[0].indices, once.colliders[0].indices);
    EXPECT_EQ(dense.colliders[0].positions, once.colliders[0].positions);
}

}  // namespace
