// The world runtime's floor, segment and body queries on worlds built in code.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "locomotion/world_runtime.h"
#include "walk/tests/cell_grid.h"
#include "testing/cpu_time.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

WorldCollider box(float cx, float cy, float cz, float hx, float hy, float hz, int role = 0) {
    WorldCollider c;
    c.kind = WorldCollider::kBox;
    c.role = role;
    c.world[12] = cx;
    c.world[13] = cy;
    c.world[14] = cz;
    c.half[0] = hx;
    c.half[1] = hy;
    c.half[2] = hz;
    return c;
}

WorldCollider ball(int kind, float cx, float cy, float cz, float r, float length = 0, int role = 0) {
    WorldCollider c;
    c.kind = kind;
    c.role = role;
    c.world[12] = cx;
    c.world[13] = cy;
    c.world[14] = cz;
    c.radius = r;
    c.length = length;
    return c;
}

// A mesh collider from triangles given as nine floats each.
WorldCollider mesh(std::initializer_list<std::array<float, 9>> tris, int role) {
    WorldCollider c;
    c.kind = WorldCollider::kTriangleMesh;
    c.role = role;
    for (const auto& t : tris) {
        for (float v : t) c.positions.push_back(v);
        const uint32_t b = uint32_t(c.indices.size());
        c.indices.insert(c.indices.end(), {b, b + 1, b + 2});
    }
    return c;
}

// A floor quad over [x0, x1] x [z0, z1] at y, as two triangles.
void floorQuad(std::vector<float>& pos, std::vector<uint32_t>& idx, float x0, float z0, float x1,
               float z1, float y) {
    const uint32_t b = uint32_t(pos.size() / 3);
    pos.insert(pos.end(), {x0, y, z0, x1, y, z0, x1, y, z1, x0, y, z1});
    idx.insert(idx.end(), {b, b + 2, b + 1, b, b + 3, b + 2});
}

const std::array<float, 9> kFlat = {0, 0, 0, 0, 0, 1, 1, 0, 0};      // 1 m, facing up
const std::array<float, 9> kUpright = {3, 0, 0, 3, 2, 0, 3, 0, 1};   // in the plane x = 3

std::shared_ptr<const WalkGrid> gridOf(double area) {
    gridtest::CellGrid c(40, 40);
    c.floor(0, 0, 39, 39, 0);
    c.clearances();
    auto g = std::make_shared<WalkGrid>(c.finish());
    g->area = area;
    return g;
}

TEST(WorldRuntime, GridModeAndZeroAreaFallback) {
    HomeWorld w;
    floorQuad(w.walkablePositions, w.walkableIndices, -5, -5, 5, 5, 0);
    w.colliders.push_back(mesh({kFlat, kUpright}, 0));
    w.colliders.push_back(box(2, 1, 2, 0.5f, 0.5f, 0.5f, 0));
    w.colliders.push_back(box(3, 1, 3, 0.5f, 0.5f, 0.5f, 2));
    w.colliders.push_back(box(1, 1, 1, 0.5f, 0.5f, 0.5f, 3));
    WorldRuntime rt;

    w.grid = gridOf(16);
    rt.build(w);
    EXPECT_TRUE(rt.ready);
    EXPECT_TRUE(rt.grid);
    EXPECT_TRUE(rt.floors.empty());  // the role-0 mesh gives nothing in grid mode
    EXPECT_TRUE(rt.walls.empty());
    ASSERT_EQ(rt.shapes.size(), 2u);  // the role-0 and role-2 boxes
    const float from[3] = {2, 1, 0.5f}, delta[3] = {0, 0, 2};
    float t, n[3];
    const WorldCollider* hit = nullptr;
    EXPECT_EQ(rt.trace(from, delta, t, n, &hit), 2);
    EXPECT_NEAR(t, 0.5f, 1e-5);
    EXPECT_EQ(hit, &rt.shapes[0]);
    EXPECT_NEAR(n[2], -1, 1e-5);

    // Zero area: exactly as without a grid.
    w.grid = gridOf(0);
    rt.build(w);
    EXPECT_FALSE(rt.grid);
    EXPECT_TRUE(rt.ready);
    const size_t floorsWithZero = rt.floors.size();
    w.grid.reset();
    rt.build(w);
    EXPECT_EQ(rt.floors.size(), floorsWithZero);
    // ...and ready depends on the floor triangles.
    w.walkableIndices.clear();
    w.colliders.clear();
    w.grid = gridOf(0);
    rt.build(w);
    EXPECT_FALSE(rt.ready);

    // An unreadable grid text: triangle mode too.
    w.grid.reset();
    w.walkGrid = "not a grid";
    floorQuad(w.walkablePositions, w.walkableIndices, -5, -5, 5, 5, 0);
    rt.build(w);
    EXPECT_FALSE(rt.grid);
    EXPECT_TRUE(rt.ready);
}

TEST(WorldRuntime, GridModeQueriesGoToTheGrid) {
    HomeWorld w;
    w.grid = gridOf(16);
    w.colliders.push_back(box(1, 0.25f, 1, 0.2f, 0.25f, 0.2f, 2));
    w.colliders.push_back(box(3, 0.00005f - 0.5f, 3, 0.2f, 0.5f, 0.2f, 0));  // just under the floor
    WorldRuntime rt;
    rt.build(w);
    float out = -1;
    ASSERT_TRUE(rt.floorAt(2, 2, 0.2f, 0.5f, 1, out));
    EXPECT_NEAR(out, 0, 1e-4);
    EXPECT_FALSE(rt.floorAt(9, 9, 0, 0.5f, 1, out));
    struct Case {
        float from[3], delta[3];
        int result;
        float t;
    };
    const Case cases[] = {
        {{2.05f, 1, 2.05f}, {0, -2, 0}, 1, 0.5f},   // the grid's floor
        {{1.0f, 1, 1.0f}, {0, -2, 0}, 2, 0.25f},    // the box on it
        {{3.0f, 1, 3.0f}, {0, -2, 0}, 1, 0.5f},     // a box top within the tie: the floor
        {{9.0f, 1, 9.0f}, {0, -2, 0}, 0, 2},        // off the grid
    };
    for (const Case& k : cases) {
        float t, n[3];
        EXPECT_EQ(rt.trace(k.from, k.delta, t, n), k.result) << k.from[0];
        EXPECT_NEAR(t, k.t, 1e-4) << k.from[0];
    }
}

TEST(WorldRuntime, RoleAndKindTable) {
    struct Case {
        int role, kind;
        size_t floors, walls, shapes;
    };
    const Case cases[] = {
        {0, 3, 1, 1, 0}, {0, 0, 2, 0, 1}, {0, 1, 0, 0, 1}, {0, 2, 0, 0, 1},
        {1, 3, 1, 0, 0}, {1, 0, 2, 0, 0}, {1, 1, 0, 0, 0}, {1, 2, 0, 0, 0},
        {5, 3, 1, 0, 0}, {5, 0, 2, 0, 0}, {5, 1, 0, 0, 0}, {5, 2, 0, 0, 0},
        {2, 3, 0, 2, 0}, {2, 0, 0, 0, 1}, {2, 1, 0, 0, 1}, {2, 2, 0, 0, 1},
        {4, 3, 0, 2, 0}, {4, 0, 0, 0, 1}, {4, 1, 0, 0, 1}, {4, 2, 0, 0, 1},
        {3, 3, 0, 0, 0}, {3, 0, 0, 0, 0}, {3, 1, 0, 0, 0}, {3, 2, 0, 0, 0},
        {7, 3, 0, 0, 0}, {7, 0, 0, 0, 0}, {7, 1, 0, 0, 0}, {-1, 0, 0, 0, 0},
        {0, 9, 0, 0, 0},
    };
    for (const Case& k : cases) {
        HomeWorld w;
        WorldCollider c = k.kind == 3 ? mesh({kFlat, kUpright}, k.role)
                                      : ball(k.kind, 0, 0, 0, 0.5f, 1.0f, k.role);
        c.kind = k.kind;
        w.colliders.push_back(c);
        WorldRuntime rt;
        rt.build(w);
        EXPECT_EQ(rt.floors.size(), k.floors) << k.role << "/" << k.kind;
        EXPECT_EQ(rt.walls.size(), k.walls) << k.role << "/" << k.kind;
        EXPECT_EQ(rt.shapes.size(), k.shapes) << k.role << "/" << k.kind;
        for (const WorldRuntime::Tri& t : rt.floors) EXPECT_EQ(t.solid, k.role == 0 ? 1u : 0u);
    }
}

TEST(WorldRuntime, NormalYOfExactlyPointSevenIsNeitherFloorNorWall) {
    // Search a triangle in a plane through the z axis whose computed |normal.y| is 0.7f.
    const float x = 0.7f;
    float y = std::sqrt(0.51f);
    bool found = false;
    for (int i = 0; i < 4000 && !found; ++i) {
        const float ny = x / std::sqrt(y * y + x * x);
        if (ny == 0.7f) {
            found = true;
            break;
        }
        y = std::nextafter(y, ny > 0.7f ? 1.0f : 0.0f);
    }
    ASSERT_TRUE(found);
    // e1 = (0, 0, 1), e2 = (x, y, 0): n = (-y, x, 0).
    const std::array<float, 9> tri = {0, 0, 0, 0, 0, 1, x, y, 0};
    struct Case {
        int role;
        size_t floors, walls;
    };
    for (const Case& k : {Case{0, 0, 0}, Case{1, 1, 0}, Case{2, 0, 1}}) {
        HomeWorld w;
        w.colliders.push_back(mesh({tri}, k.role));
        WorldRuntime rt;
        rt.build(w);
        ASSERT_EQ(rt.floors.size() + rt.walls.size() <= 1, true);
        if (!rt.floors.empty()) {
            EXPECT_EQ(std::fabs(rt.floors[0].normal[1]), 0.7f);
        }
        EXPECT_EQ(rt.floors.size(), k.floors) << k.role;
        EXPECT_EQ(rt.walls.size(), k.walls) << k.role;
    }
}

TEST(WorldRuntime, SegmentsUpThroughFloors) {
    struct Case {
        const char* what;
        int result;
    };
    for (int which = 0; which < 3; ++which) {
        HomeWorld w;
        const std::array<float, 9> high = {0, 1, 0, 0, 1, 2, 2, 1, 0};
        if (which == 0) {
            w.walkablePositions.assign(high.begin(), high.end());
            w.walkableIndices = {0, 1, 2};
        } else {
            w.colliders.push_back(mesh({high}, which == 1 ? 1 : 0));
        }
        WorldRuntime rt;
        rt.build(w);
        const float from[3] = {0.3f, 0, 0.3f}, up[3] = {0, 2, 0}, down[3] = {0, -2, 0};
        const float above[3] = {0.3f, 2, 0.3f};
        float t, n[3];
        // Up through: non-solid floors pass, a solid one is a wall facing down.
        EXPECT_EQ(rt.trace(from, up, t, n), which == 2 ? 2 : 0) << which;
        if (which == 2) {
            EXPECT_NEAR(t, 0.5f, 1e-5);
            EXPECT_NEAR(n[1], -1, 1e-5);
        } else {
            EXPECT_EQ(t, 2);
        }
        // Down onto: a floor, facing up.
        EXPECT_EQ(rt.trace(above, down, t, n), 1) << which;
        EXPECT_NEAR(t, 0.5f, 1e-5);
        EXPECT_NEAR(n[1], 1, 1e-5);
    }
    // A role-0 box's top blocks from below as well (the box itself is hit first).
    HomeWorld w;
    w.colliders.push_back(box(0, 0.5f, 0, 1, 0.5f, 1, 0));
    WorldRuntime rt;
    rt.build(w);
    const float from[3] = {0.2f, -1, 0.2f}, up[3] = {0, 4, 0};
    float t, n[3];
    EXPECT_EQ(rt.trace(from, up, t, n), 2);
    EXPECT_NEAR(t, 0.25f, 1e-5);
}

TEST(WorldRuntime, ShapesHitFromOutsideOnly) {
    HomeWorld w;
    w.colliders.push_back(box(0, 0, 0, 0.5f, 0.5f, 0.5f, 2));
    w.colliders.push_back(ball(WorldCollider::kSphere, 5, 0, 0, 0.5f, 0, 2));
    w.colliders.push_back(ball(WorldCollider::kCapsule, 10, 0, 0, 0.5f, 2, 2));
    WorldRuntime rt;
    rt.build(w);
    struct Case {
        float from[3], delta[3];
        int result;
        float t;
        float n[3];
    };
    const Case cases[] = {
        {{-2, 0, 0}, {4, 0, 0}, 2, 0.375f, {-1, 0, 0}},     // box from -x
        {{0, 2, 0}, {0, -4, 0}, 2, 0.375f, {0, 1, 0}},      // box from above
        {{0, 0, 0}, {4, 0, 0}, 0, 2, {0, 1, 0}},            // inside the box
        {{3, 0, 0}, {4, 0, 0}, 2, 0.375f, {-1, 0, 0}},      // sphere
        {{5, 0, 0}, {1, 0, 0}, 0, 2, {0, 1, 0}},            // inside the sphere
        {{10, 3, 0}, {0, -4, 0}, 2, 0.375f, {0, 1, 0}},     // capsule's upper cap
        {{8, 0.5f, 0}, {4, 0, 0}, 2, 0.375f, {-1, 0, 0}},   // capsule's side
        {{10, 0, 0}, {0, 3, 0}, 0, 2, {0, 1, 0}},           // inside the capsule
        {{-2, 2, 0}, {4, 0, 0}, 0, 2, {0, 1, 0}},           // misses everything
    };
    for (const Case& k : cases) {
        float t, n[3];
        const WorldCollider* hit = &w.colliders[0];
        EXPECT_EQ(rt.trace(k.from, k.delta, t, n, &hit), k.result) << k.from[0] << " " << k.from[1];
        EXPECT_NEAR(t, k.t, 1e-5) << k.from[0];
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(n[a], k.n[a], 1e-4) << k.from[0];
        EXPECT_EQ(hit != nullptr, k.result == 2);
    }
    // A scaled box: sizes are local, the normal is the world one.
    HomeWorld s;
    WorldCollider b = box(0, 0, 0, 0.5f, 0.5f, 0.5f, 2);
    b.world[0] = 2;
    s.colliders.push_back(b);
    rt.build(s);
    const float from[3] = {-3, 0, 0}, delta[3] = {4, 0, 0};
    float t, n[3];
    EXPECT_EQ(rt.trace(from, delta, t, n), 2);
    EXPECT_NEAR(t, 0.5f, 1e-5);
    EXPECT_NEAR(n[0], -1, 1e-5);
}

TEST(WorldRuntime, FloorWinsANearTieAgainstAShape) {
    struct Case {
        float boxTop;
        int result;
    };
    for (const Case& k : {Case{0.00005f, 1}, Case{0.01f, 2}, Case{-0.01f, 1}}) {
        HomeWorld w;
        floorQuad(w.walkablePositions, w.walkableIndices, -5, -5, 5, 5, 0);
        w.colliders.push_back(box(0, k.boxTop - 0.5f, 0, 0.5f, 0.5f, 0.5f, 2));
        WorldRuntime rt;
        rt.build(w);
        const float from[3] = {0.1f, 1, 0.1f}, delta[3] = {0, -2, 0};
        float t, n[3];
        EXPECT_EQ(rt.trace(from, delta, t, n), k.result) << k.boxTop;
    }
}

TEST(WorldRuntime, FloorAtWindow) {
    HomeWorld w;
    floorQuad(w.walkablePositions, w.walkableIndices, 0, 0, 4, 4, 0);
    floorQuad(w.walkablePositions, w.walkableIndices, 1, 1, 3, 3, 0.3f);
    WorldRuntime rt;
    rt.build(w);
    struct Case {
        float x, y, up, down;
        bool found;
        float want;
    };
    const Case cases[] = {
        {2, 0, 0.5f, 1, true, 0.3f},     // both inside: the higher
        {2, 0, 0.3f, 1, true, 0.3f},     // exactly at y + up
        {2, 0, 0.29f, 1, true, 0},       // the upper one just out
        {2, 0.3f, 0, 0.3f, true, 0.3f},
        {0.5f, 0.3f, 0, 0.3f, true, 0},  // exactly at y - down
        {0.5f, 0.3f, 0, 0.29f, false, 0},
        {5, 0, 1, 1, false, 0},          // off the floor
    };
    for (const Case& k : cases) {
        float out = -7;
        EXPECT_EQ(rt.floorAt(k.x, k.x, k.y, k.up, k.down, out), k.found) << k.x << " " << k.up;
        EXPECT_FLOAT_EQ(out, k.found ? k.want : -7) << k.x << " " << k.up;
    }
}

TEST(WorldRuntime, BlockedSumsPushes) {
    // Two walls meeting near the body: each contributes at each of the three probe heights.
    HomeWorld w;
    w.colliders.push_back(mesh({{0.65f, -1, -3, 0.65f, 6, -3, 0.65f, -1, 6}}, 2));
    w.colliders.push_back(mesh({{-3, -1, 0.65f, 6, -1, 0.65f, -3, 6, 0.65f}}, 2));
    WorldRuntime rt;
    rt.build(w);
    ASSERT_EQ(rt.walls.size(), 2u);
    float push[3];
    EXPECT_TRUE(rt.blocked(0.5f, 0, 0.5f, push));
    EXPECT_NEAR(push[0], -0.45f, 1e-4);
    EXPECT_NEAR(push[1], 0, 0);
    EXPECT_NEAR(push[2], -0.45f, 1e-4);
    EXPECT_FALSE(rt.blocked(0.3f, 0, 0.3f, push));
    EXPECT_EQ(push[0], 0);

    // Inside a box: away from its origin, once per probe.
    HomeWorld b;
    b.colliders.push_back(box(2, 1, 3, 0.5f, 1, 0.5f, 2));
    rt.build(b);
    EXPECT_TRUE(rt.blocked(2.1f, 0, 3, push));
    EXPECT_NEAR(push[0], 0.3f, 1e-4);
    EXPECT_NEAR(push[2], 0, 1e-6);
    // A sphere and a capsule touch within the body radius.
    HomeWorld s;
    s.colliders.push_back(ball(WorldCollider::kSphere, 0, 0.935f, 0, 0.3f, 0, 0));
    s.colliders.push_back(ball(WorldCollider::kCapsule, 5, 1, 0, 0.1f, 1, 0));
    rt.build(s);
    EXPECT_TRUE(rt.blocked(0.45f, 0, 0, push));
    EXPECT_FALSE(rt.blocked(0.55f, 0, 0, push));
    EXPECT_TRUE(rt.blocked(5.25f, 0, 0, push));
    EXPECT_FALSE(rt.blocked(5.35f, 0, 0, push));
}

TEST(WorldRuntime, WideWallStopsSegmentsButNotBodies) {
    HomeWorld w;
    w.colliders.push_back(mesh({{-300, -1, 1, 300, -1, 1, 0, 5, 1}}, 2));
    WorldRuntime rt;
    rt.build(w);
    ASSERT_EQ(rt.walls.size(), 1u);
    ASSERT_TRUE(rt.wallCells.count(kBigCellKey));
    const float from[3] = {0.5f, 1, 0}, delta[3] = {0, 0, 2};
    float t, n[3];
    EXPECT_EQ(rt.trace(from, delta, t, n), 2);
    EXPECT_NEAR(t, 0.5f, 1e-5);
    EXPECT_NEAR(n[2], -1, 1e-5);
    float push[3];
    EXPECT_FALSE(rt.blocked(0.5f, 0, 0.9f, push));
}

TEST(WorldRuntime, ThinWallsOnCellBoundaries) {
    // A zero-thickness wall in the plane x = 1 (a cell boundary), two triangles sharing the
    // diagonal from (1, 0, 0) to (1, 2, 2).
    HomeWorld w;
    w.colliders.push_back(mesh({{1, 0, 0, 1, 0, 2, 1, 2, 2}, {1, 0, 0, 1, 2, 2, 1, 2, 0}}, 2));
    WorldRuntime rt;
    rt.build(w);
    struct Case {
        float from[3], delta[3];
        float t;
    };
    const Case cases[] = {
        {{0.5f, 0.5f, 1.5f}, {1, 0, 0}, 0.5f},     // across the boundary
        {{1.5f, 0.5f, 1.5f}, {-1, 0, 0}, 0.5f},    // the other way
        {{0.5f, 1, 1}, {1, 0, 0}, 0.5f},           // through the shared edge
        {{0.5f, 1.5f, 1.5f}, {1, 0, 0}, 0.5f},     // through the shared edge
        {{0.5f, 0.5f, 0.25f}, {0.5f, 0, 0}, 1},    // ending exactly on it
        {{1.5f, 0.5f, 0.25f}, {-0.5f, 0, 0}, 1},   // ending on it from the other side
        {{0.25f, 1, 0.25f}, {1.5f, 0, 1.5f}, 0.5f} // diagonally through a cell corner
    };
    for (const Case& k : cases) {
        float t, n[3];
        EXPECT_EQ(rt.trace(k.from, k.delta, t, n), 2) << k.from[0] << " " << k.from[2];
        EXPECT_NEAR(t, k.t, 1e-5) << k.from[0] << " " << k.from[2];
        EXPECT_NEAR(n[0], k.delta[0] > 0 ? -1 : 1, 1e-5);
    }
}

TEST(WorldRuntime, HostileNumbers) {
    HomeWorld w;
    floorQuad(w.walkablePositions, w.walkableIndices, -5, -5, 5, 5, 0);
    // Non-finite and huge vertices: dropped or filed without overflowing the cell counters.
    w.walkablePositions.insert(w.walkablePositions.end(),
                               {kInf, 0, 0, 1, 0, 0, 0, 0, 1, 1e30f, 0, 1e30f, 1e30f, 0, 1e30f + 1e24f,
                                1e30f + 1e24f, 0, 1e30f, 2.1474836e9f, 0, 0, 2.1474836e9f + 300, 0, 0,
                                2.1474836e9f, 0, 300});
    w.walkableIndices.insert(w.walkableIndices.end(), {4, 5, 6, 7, 8, 9, 10, 11, 12});
    WorldCollider m = mesh({kUpright}, 0);
    m.world[0] = kInf;  // infinity times zero: NaN coordinates
    w.colliders.push_back(m);
    WorldRuntime rt;
    const testing_support::CpuTimer start;  // work, not wall time
    rt.build(w);
    EXPECT_TRUE(rt.walls.empty());
    for (const WorldRuntime::Tri& t : rt.floors)
        for (int a = 0; a < 3; ++a) EXPECT_TRUE(std::isfinite(t.p0[a] + t.p1[a] + t.p2[a]));

    auto check = [&](const WorldRuntime& r, const char* mode) {
        const float bad[] = {kNaN, kInf, -kInf, 1e30f, -1e30f};
        for (float b : bad) {
            float out = -7, push[3], t, n[3];
            EXPECT_FALSE(r.floorAt(b, 0, 0, 1, 1, out)) << mode << b;
            EXPECT_FALSE(r.floorAt(0, 0, b, 1, 1, out)) << mode << b;
            EXPECT_EQ(out, -7);
            EXPECT_FALSE(r.blocked(b, 0, 0, push)) << mode << b;
            const float o1[3] = {b, 1, 0}, d1[3] = {1, -2, 0};
            const float o2[3] = {0, 1, 0}, d2[3] = {b, -2, b};
            const int r1 = r.trace(o1, d1, t, n);
            EXPECT_TRUE(r1 == 0 || std::isfinite(b)) << mode << b;
            const int r2 = r.trace(o2, d2, t, n);
            EXPECT_TRUE(r2 == 0 || std::isfinite(b)) << mode << b;
            EXPECT_TRUE(t >= 0 && t <= 2) << mode << b;
        }
    };
    check(rt, "triangles ");
    w.grid = gridOf(16);
    rt.build(w);
    check(rt, "grid ");
    EXPECT_LT(start.seconds(), 5.0);
}

}  // namespace
