// The walk grid's queries on grids built cell by cell.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "walk/tests/cell_grid.h"
#include "walk/tests/soup.h"
#include "walk/walk_grid.h"
#include "testing/cpu_time.h"

using gridtest::CellGrid;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A 4 m square room at y = 0 (cells 0..39), nothing around it.
WalkGrid room(float fieldOffset = 0) {
    CellGrid g(40, 40);
    g.floor(0, 0, 39, 39, 0);
    g.clearances();
    return g.finish(fieldOffset);
}

// A 6 m room with four 0.4 m pillars (solid columns, no floor on top that can be reached).
WalkGrid pillarRoom() {
    CellGrid g(60, 60);
    for (int j = 0; j < 60; ++j)
        for (int i = 0; i < 60; ++i) {
            const bool pillar = ((i >= 14 && i < 18) || (i >= 40 && i < 44)) &&
                                ((j >= 14 && j < 18) || (j >= 40 && j < 44));
            if (pillar)
                g.column(i, j, i, j, -0.1f, 2.5f);
            else
                g.floor(i, j, i, j, 0);
        }
    g.clearances();
    return g.finish();
}

TEST(WalkField, InsideEdgeAndFar) {
    const WalkGrid g = room(0.05f);
    // Deep inside: the stored clearance (metres) minus the offset.
    const float centre = g.field(2.0f, 2.0f, 0, nullptr, nullptr);
    const WalkSpan& mid = g.spans[g.cellStart[20 * 40 + 20]];
    EXPECT_NEAR(centre, mid.clearance * 0.01f - 0.05f, 0.02f);
    // One cell beyond the edge: negative.
    EXPECT_LT(g.field(4.15f, 2.0f, 0, nullptr, nullptr), 0);
    EXPECT_LT(g.field(-0.15f, 2.0f, 0, nullptr, nullptr), 0);
    // Far from any floor, or at a height with no floor in reach.
    EXPECT_FLOAT_EQ(g.field(40, 40, 0, nullptr, nullptr), -0.02f - 0.05f);
    EXPECT_FLOAT_EQ(g.field(2, 2, 5, nullptr, nullptr), -0.02f - 0.05f);
    // Height and gradient outputs: flat floor, gradient points inward near the x edge.
    float h = 1, grad[2];
    EXPECT_GT(g.field(3.8f, 2.0f, 0.1f, &h, grad), 0);
    EXPECT_NEAR(h, 0, 1e-5);
    EXPECT_LT(grad[0], 0);
    EXPECT_NEAR(grad[1], 0, 1e-3);
    // No floor near y: the height is y itself.
    g.field(2, 2, 5, &h, nullptr);
    EXPECT_EQ(h, 5);
}

TEST(WalkField, BalconyOverRoomAnswersForTheFloorNearY) {
    CellGrid c(40, 40);
    c.floor(0, 0, 39, 39, 0);
    c.floor(0, 0, 9, 39, 2.5f);  // a 1 m balcony along x = 0 .. 1
    c.clearances();
    const WalkGrid g = c.finish();
    float h = 0;
    // Near the balcony's inner edge: for the room it is deep inside, for the balcony near edge.
    const float low = g.field(0.85f, 2, 0, &h, nullptr);
    EXPECT_NEAR(h, 0, 1e-4);
    const float high = g.field(0.85f, 2, 2.5f, &h, nullptr);
    EXPECT_NEAR(h, 2.5f, 1e-4);
    EXPECT_GT(low, 0.5f);
    EXPECT_LT(high, 0.2f);
    // Past the balcony's edge only the room answers.
    EXPECT_LT(g.field(1.5f, 2, 2.5f, nullptr, nullptr), 0);
    EXPECT_GT(g.field(1.5f, 2, 0, nullptr, nullptr), 0);
}

TEST(WalkFloorAt, StairsStackedFloorsAndFallback) {
    // Stairs along x: treads of 0.15 m rising every 0.5 m, 2 m wide.
    CellGrid c(40, 20);
    for (int i = 0; i < 40; ++i) c.floor(i, 0, i, 19, 0.15f * float(i / 5));
    c.clearances(0.4f);
    const WalkGrid g = c.finish();
    struct Case {
        float x, y, up, down, want;
        bool found;
    };
    const Case cases[] = {
        {0.25f, 0.0f, 0.5f, 1.0f, 0.0f, true},    // bottom tread
        {1.25f, 0.3f, 0.5f, 1.0f, 0.3f, true},    // third tread, from its own height
        {1.25f, 0.0f, 0.5f, 1.0f, 0.3f, true},    // from below: the highest in the window
        {3.25f, 0.0f, 0.5f, 1.0f, 0.0f, false},   // treads at 0.9 are out of the window
        {3.25f, 1.2f, 0.5f, 1.0f, 0.9f, true},
    };
    for (const Case& k : cases) {
        float out = -7;
        const bool found = g.floorAt(k.x, 1.0f, k.y, k.up, k.down, out);
        EXPECT_EQ(found, k.found) << k.x << " " << k.y;
        if (found && k.found) {
            EXPECT_NEAR(out, k.want, 0.03f) << k.x << " " << k.y;
        }
    }

    // A room under an isolated walkable cell with no clearance: that cell's field is negative,
    // so the room's floor answers.
    CellGrid s(20, 20);
    s.floor(0, 0, 19, 19, 0);
    s.clearances();
    s.span(10, 10, 0.3f, 0.35f, gridtest::kWalkFloor, 0);
    const WalkGrid sg = s.finish();
    float out = -1;
    ASSERT_TRUE(sg.floorAt(1.05f, 1.05f, 0.1f, 0.5f, 1.0f, out));
    EXPECT_NEAR(out, 0, 0.01f);

    // Fallback: no walkable span, only floor-surface spans of the containing cell.
    struct Fallback {
        uint8_t flags;
        float hi;
        bool found;
    };
    const Fallback fb[] = {
        {walkflag::kFloor, 0.05f, true},
        {walkflag::kLeftOut, 0.05f, true},
        {walkflag::kFloor, 0.15f, false},                       // more than 0.1 above y
        {walkflag::kFloor | walkflag::kBlock, 0.05f, false},    // blocking source
        {walkflag::kMark, 0.05f, false},                        // not a floor surface
        {walkflag::kFloor, -1.5f, false},                       // below the window
    };
    for (const Fallback& f : fb) {
        CellGrid one(3, 3);
        one.span(1, 1, -0.2f, f.hi, f.flags);
        const WalkGrid og = one.finish();
        float o = -9;
        EXPECT_EQ(og.floorAt(0.15f, 0.15f, 0, 0.5f, 1.0f, o), f.found) << int(f.flags) << " " << f.hi;
        if (f.found) {
            EXPECT_EQ(o, f.hi);
        }
    }
}

TEST(WalkFloorAt, ManyStackedSpansKeepTheHighest) {
    // A hostile grid: 30 walkable spans stacked in each of 3x3 cells, all inside the window.
    CellGrid c(3, 3);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 30; ++k)
                c.span(i, j, 0.01f * float(k), 0.01f * float(k) + 0.005f, gridtest::kWalkFloor, 200);
    const WalkGrid g = c.finish(0, false);
    float out = 0;
    ASSERT_TRUE(g.floorAt(0.15f, 0.15f, 0, 1.0f, 1.0f, out));
    EXPECT_NEAR(out, 0.295f, 1e-4);
}

TEST(WalkMove, SlideCornerSubStepsAndComingBackIn) {
    const WalkGrid g = room();
    // 45 degrees into the x = 4 wall: slides along it.
    {
        float x = 3.7f, z = 1.0f;
        for (int i = 0; i < 20; ++i) g.move(x, z, 0, 0.05f, 0.05f);
        EXPECT_GE(g.field(x, z, 0, nullptr, nullptr), 0);
        EXPECT_GT(x, 3.8f);
        EXPECT_LT(x, 4.0f);
        EXPECT_GT(z, 1.6f);  // most of the 1 m along z was kept
    }
    // Into the corner: stops there.
    {
        float x = 3.5f, z = 3.5f;
        for (int i = 0; i < 20; ++i) g.move(x, z, 0, 0.05f, 0.05f);
        const float px = x, pz = z;
        g.move(x, z, 0, 0.05f, 0.05f);
        EXPECT_NEAR(x, px, 1e-3);
        EXPECT_NEAR(z, pz, 1e-3);
        EXPECT_GE(g.field(x, z, 0, nullptr, nullptr), 0);
    }
    // A 1 m step with 0.1 m cells takes 0.04 m sub-steps: a one-cell trench stops it,
    // where one whole step would land beyond it.
    {
        CellGrid c(40, 10);
        c.floor(0, 0, 19, 9, 0);
        c.floor(21, 0, 39, 9, 0);
        c.clearances();
        const WalkGrid tg = c.finish();
        float x = 1.6f, z = 0.5f;
        tg.move(x, z, 0, 1.0f, 0);
        EXPECT_LT(x, 2.0f);
        EXPECT_GT(x, 1.8f);
    }
    // Outside: back in is allowed, further out is not.
    {
        CellGrid c(40, 40);
        c.floor(0, 0, 39, 39, 0);
        c.clearances();
        // An edge band with floor but no clearance: walkable spans at clearance 0 outside.
        for (int j = 0; j < 40; ++j) c.at(39, j)[0].clearance = 0;
        const WalkGrid og = c.finish(0.06f);
        float x = 3.97f, z = 2.0f;
        const float start = og.field(x, z, 0, nullptr, nullptr);
        ASSERT_LT(start, 0);
        og.move(x, z, 0, 0.05f, 0);  // further out
        EXPECT_GE(og.field(x, z, 0, nullptr, nullptr), start - 1e-4f);
        og.move(x, z, 0, -0.3f, 0);  // back in
        EXPECT_GE(og.field(x, z, 0, nullptr, nullptr), 0);
        EXPECT_LT(x, 3.8f);
    }
}

TEST(WalkMove, RandomWalksInsideStayInside) {
    const WalkGrid g = pillarRoom();
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> pos(0.3f, 5.7f), ang(0, 6.2831853f), len(0, 0.3f);
    int walks = 0;
    while (walks < 150) {
        float x = pos(rng), z = pos(rng);
        if (g.field(x, z, 0, nullptr, nullptr) < 0) continue;
        ++walks;
        for (int i = 0; i < 60; ++i) {
            const float a = ang(rng), l = len(rng);
            g.move(x, z, 0, l * std::cos(a), l * std::sin(a));
            ASSERT_GE(g.field(x, z, 0, nullptr, nullptr), 0) << walks << " " << i;
        }
    }
}

TEST(WalkRoomAt, InsideNearAndNone) {
    const WalkGrid g = room();
    float x = 2, z = 2;
    EXPECT_TRUE(g.roomAt(x, 0, z, 0.6f));
    EXPECT_EQ(x, 2);
    EXPECT_EQ(z, 2);
    x = 4.1f;
    z = 2.02f;
    ASSERT_TRUE(g.roomAt(x, 0, z, 0.6f));
    EXPECT_GE(g.field(x, z, 0, nullptr, nullptr), 0);
    EXPECT_LT(std::hypot(x - 4.1f, z - 2.02f), 0.6f);
    x = 6;
    z = 2;
    EXPECT_FALSE(g.roomAt(x, 0, z, 0.6f));
    EXPECT_EQ(x, 6);
    EXPECT_FALSE(g.roomAt(x = 2, 3.0f, z = 2, 0.6f));  // no floor near that height
}

TEST(WalkHeadPush, RingsAndLimits) {
    // Floor with a 0.1 m wall at x = 2.0 .. 2.1, and a 1.6 m thick block at x = 3 .. 4.6.
    CellGrid c(60, 40);
    c.floor(0, 0, 59, 39, 0);
    c.column(20, 0, 20, 39, 0, 2.5f);
    c.column(30, 0, 45, 39, 0, 2.5f);
    c.column(5, 0, 5, 39, 0, 0.5f);  // a low wall well below the head
    const WalkGrid g = c.finish();
    struct Case {
        float x, y;
        bool found;
        float minPush, maxPush;
    };
    const Case cases[] = {
        {2.05f, 1.6f, true, 0.2f, 0.2251f},   // inside the thin wall: out by 0.2 m
        {2.2f, 1.6f, true, 0.05f, 0.0751f},   // 0.1 m from it: 0.05 m more
        {3.8f, 1.6f, false, 0, 0},            // deep in the block: nothing within 0.6 m
        {1.0f, 1.6f, false, 0, 0},            // nothing near
        {0.55f, 1.6f, false, 0, 0},           // the low wall is below the head
    };
    for (const Case& k : cases) {
        float push[2] = {9, 9};
        EXPECT_EQ(g.headPush(k.x, k.y, 2.0f, 0.15f, push), k.found) << k.x;
        const float p = std::hypot(push[0], push[1]);
        if (k.found) {
            EXPECT_GE(p, k.minPush - 1e-4f) << k.x;
            EXPECT_LE(p, k.maxPush) << k.x;
            EXPECT_NEAR(push[1], 0, 0.03f) << k.x;
            // Found on a ring: a whole number of 2.5 cm steps out.
            EXPECT_NEAR(p / 0.025f, std::round(p / 0.025f), 1e-3) << k.x;
        } else {
            EXPECT_EQ(p, 0) << k.x;
        }
    }
}

TEST(WalkTrace, FloorWallFoliageFirstCell) {
    CellGrid c(40, 40);
    c.floor(0, 0, 39, 39, 0);
    c.clearances();
    c.column(20, 0, 20, 39, 0, 2.5f);                      // wall at x = 2.0 .. 2.1
    c.column(10, 0, 10, 39, 0, 2.5f, walkcut::kAll);       // foliage at x = 1.0 .. 1.1
    const WalkGrid g = c.finish();
    struct Case {
        float o[3], d[3];
        int result;
        float t;
        float n[3];
    };
    const Case cases[] = {
        {{0.55f, 1, 0.55f}, {0.4f, -2, 0}, 1, 0.5f, {0, 1, 0}},      // falls onto the floor
        {{1.55f, 1, 2.05f}, {1, 0, 0}, 2, 0.45f, {-1, 0, 0}},        // into the wall
        {{2.55f, 1, 2.05f}, {-1, 0, 0}, 2, 0.45f, {1, 0, 0}},        // from the other side
        {{1.55f, 1, 2.05f}, {0, 0, 1}, 0, 2, {0, 1, 0}},             // along z, nothing
        {{0.55f, 1, 2.05f}, {0.9f, 0, 0}, 0, 2, {0, 1, 0}},          // through the foliage
        {{2.05f, 1, 2.05f}, {0.4f, 0, 0}, 0, 2, {0, 1, 0}},          // starts inside the wall
        {{2.05f, 3, 2.05f}, {0, -2, 0}, 1, 0.25f, {0, 1, 0}},        // onto the wall's top
        {{2.05f, 1, 2.05f}, {-1.0f, -2, 0}, 1, 0.5f, {0, 1, 0}},     // out of it onto floor
    };
    for (const Case& k : cases) {
        float t = -1, n[3] = {9, 9, 9};
        EXPECT_EQ(g.trace(k.o, k.d, t, n), k.result) << k.o[0] << " " << k.d[0];
        EXPECT_NEAR(t, k.t, 1e-4) << k.o[0] << " " << k.d[0];
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(n[a], k.n[a], 1e-4) << k.o[0];
    }
    // A step: a floor-like span at most 0.1 m above the entry height is a landing.
    CellGrid s(20, 3);
    s.floor(0, 0, 19, 2, 0);
    for (int i = 10; i < 20; ++i) s.at(i, 1)[0].hi = 0.08f;
    const WalkGrid sg = s.finish();
    const float o[3] = {0.55f, 0.02f, 0.15f}, d[3] = {1, 0, 0};
    float t, n[3];
    EXPECT_EQ(sg.trace(o, d, t, n), 1);
    EXPECT_NEAR(t, 0.45f, 1e-4);
}

// Brute force: the first parameter at which the segment enters any span's box, ignoring boxes
// that hold the start and cut-out spans that are not walkable.
float bruteTrace(const WalkGrid& g, const float o[3], const float d[3]) {
    float best = 2;
    const float c = g.params[0];
    for (int j = 0; j < g.height; ++j)
        for (int i = 0; i < g.width; ++i)
            for (uint32_t k = g.cellStart[size_t(j * g.width + i)];
                 k < g.cellStart[size_t(j * g.width + i) + 1]; ++k) {
                const WalkSpan& s = g.spans[k];
                if ((s.extra & walkcut::kAll) && !(s.flags & walkflag::kWalkable)) continue;
                const float lo[3] = {g.originX + float(i) * c, s.lo, g.originZ + float(j) * c};
                const float hi[3] = {lo[0] + c, s.hi, lo[2] + c};
                bool inside = true;
                for (int a = 0; a < 3; ++a) inside &= o[a] >= lo[a] && o[a] <= hi[a];
                if (inside) continue;
                float t0 = 0, t1 = 1;
                bool miss = false;
                for (int a = 0; a < 3 && !miss; ++a) {
                    if (std::fabs(d[a]) < 1e-9f) {
                        miss = o[a] < lo[a] || o[a] > hi[a];
                        continue;
                    }
                    float e = (lo[a] - o[a]) / d[a], x = (hi[a] - o[a]) / d[a];
                    if (e > x) std::swap(e, x);
                    t0 = std::max(t0, e);
                    t1 = std::min(t1, x);
                }
                if (!miss && t0 <= t1) best = std::min(best, t0);
            }
    return best;
}

TEST(WalkTrace, AgreesWithBruteForce) {
    const WalkGrid g = pillarRoom();
    std::mt19937 rng(777);
    std::uniform_real_distribution<float> p(-0.5f, 6.5f), h(0.05f, 3.0f), dd(-3, 3);
    int hits = 0;
    for (int i = 0; i < 3000; ++i) {
        const float o[3] = {p(rng), h(rng), p(rng)};
        const float d[3] = {dd(rng), dd(rng) * 0.5f, dd(rng)};
        float t, n[3];
        const int r = g.trace(o, d, t, n);
        const float want = bruteTrace(g, o, d);
        if (want > 1) {
            EXPECT_EQ(r, 0) << i;
        } else {
            ++hits;
            EXPECT_NE(r, 0) << i;
            EXPECT_NEAR(t, want, 1e-4) << i;
        }
    }
    EXPECT_GT(hits, 300);
}

TEST(WalkFloorAt, BuiltRoomWithFurnitureGivesTheFloorEverywhere) {
    souptest::Soup soup;
    souptest::Mesh& m = soup.add(1);
    m.quad(0, 0, 6, 6, 0);
    m.box(-0.2f, 0, -0.2f, 0, 2.5f, 6.2f).box(6, 0, -0.2f, 6.2f, 2.5f, 6.2f);
    m.box(0, 0, -0.2f, 6, 2.5f, 0).box(0, 0, 6, 6, 2.5f, 6.2f);
    m.box(1, 0, 1, 2.2f, 0.75f, 1.8f);          // a table
    m.box(3.5f, 0, 3.5f, 4.0f, 0.45f, 4.0f);    // a stool
    m.cylinder(4.5f, 1.5f, 0.3f, 0, 1.2f, 12);  // a lamp
    const std::shared_ptr<WalkGrid> g = soup.build({{3, 0, 3}});
    ASSERT_TRUE(g);
    int checked = 0;
    for (int j = 0; j < g->height; ++j)
        for (int i = 0; i < g->width; ++i)
            for (uint32_t k = g->cellStart[size_t(j * g->width + i)];
                 k < g->cellStart[size_t(j * g->width + i) + 1]; ++k) {
                const WalkSpan& s = g->spans[k];
                if (!(s.flags & walkflag::kWalkable) || std::fabs(s.hi) > 0.05f) continue;
                const float x = g->originX + (float(i) + 0.5f) * g->params[0];
                const float z = g->originZ + (float(j) + 0.5f) * g->params[0];
                float out = -9;
                ASSERT_TRUE(g->floorAt(x, z, 0, 0.5f, 1.0f, out)) << x << " " << z;
                EXPECT_NEAR(out, 0, 0.03f) << x << " " << z;
                ++checked;
            }
    EXPECT_GT(checked, 2000);
}

TEST(WalkQueries, HostileNumbers) {
    const WalkGrid g = pillarRoom();
    const float bad[] = {kNaN, kInf, -kInf, 1e30f, -1e30f};
    for (float b : bad) {
        float h = 0, grad[2];
        const float s = g.field(b, 1, 0, &h, grad);
        EXPECT_TRUE(std::isnan(s) || s < 0) << b;
        float out = 0;
        EXPECT_FALSE(g.floorAt(b, 1, 0, 0.5f, 1, out)) << b;
        EXPECT_FALSE(g.floorAt(1, 1, b, 0.5f, 1, out)) << b;
        float x = 1, z = 1;
        g.move(x, z, 0, b, 0.1f);
        EXPECT_TRUE(std::isfinite(x) && std::isfinite(z)) << b;
        if (!std::isfinite(b)) {
            EXPECT_EQ(x, 1) << b;  // a non-finite step does nothing
            EXPECT_EQ(z, 1) << b;
        }
        EXPECT_GE(g.field(x, z, 0, nullptr, nullptr), 0) << b;
        float bx = b, bz = 1;
        g.move(bx, bz, 0, 0.1f, 0.1f);
        float rx = b, rz = 1;
        EXPECT_FALSE(g.roomAt(rx, 0, rz, 0.6f)) << b;
        float push[2];
        EXPECT_FALSE(g.headPush(b, 1.6f, 1, 0.15f, push)) << b;
        const float o1[3] = {b, 1, 1}, d1[3] = {1, 0, 0};
        const float o2[3] = {1, 1, 1}, d2[3] = {b, -1, b};
        float t, n[3];
        const testing_support::CpuTimer start;  // work, not wall time
        EXPECT_EQ(g.trace(o1, d1, t, n), 0) << b;
        const int r = g.trace(o2, d2, t, n);
        if (!std::isfinite(b)) {
            EXPECT_EQ(r, 0) << b;
        }
        EXPECT_LT(start.seconds(), 2.0) << b;
    }
    // A 4 km step is split into 100,000 sub-steps at most; it still finishes.
    float x = 1, z = 1;
    const testing_support::CpuTimer start;  // work, not wall time
    g.move(x, z, 0, 1e30f, 1e30f);
    EXPECT_LT(start.seconds(), 5.0);
    EXPECT_GE(g.field(x, z, 0, nullptr, nullptr), 0);
    // Hostile parameters and placements, as a damaged grid text may carry them.
    struct Damage {
        int param;  // -1: the origin instead
        float value;
    };
    const Damage damage[] = {{1, kNaN}, {1, kInf}, {1, -1}, {4, kNaN}, {4, 1e30f},
                             {0, 1e30f}, {0, 0.01f}, {-1, 3e38f}, {-1, -3e38f}};
    for (const Damage& k : damage) {
        WalkGrid h = g;
        if (k.param < 0)
            h.originX = h.originZ = k.value;
        else
            h.params[k.param] = k.value;
        float fx = 1, fz = 1, out = 0, push[2], t, n[3];
        h.field(1, 1, 0, &out, push);
        h.floorAt(1, 1, 0, 0.5f, 1, out);
        h.move(fx, fz, 0, 0.3f, 0.2f);
        EXPECT_TRUE(std::isfinite(fx) && std::isfinite(fz)) << k.param << " " << k.value;
        h.roomAt(fx, 0, fz, 0.6f);
        h.headPush(1, 1.6f, 1, 0.15f, push);
        const float o[3] = {0.5f, 1, 0.5f}, d[3] = {3, -2, 2};
        const int r = h.trace(o, d, t, n);
        EXPECT_TRUE(r == 0 || (t >= 0 && t <= 1)) << k.param << " " << k.value;
    }
    // An inconsistent hand-made grid answers nothing rather than reading out of bounds.
    WalkGrid broken = g;
    broken.cellStart.pop_back();
    float out = 0;
    EXPECT_FALSE(broken.floorAt(1, 1, 0, 0.5f, 1, out));
}

}  // namespace
