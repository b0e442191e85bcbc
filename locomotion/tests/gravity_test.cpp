// Gravity zones, the surface set and the gravity walker on worlds built in code.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "locomotion/gravity.h"
#include "testing/cpu_time.h"

using grav::V;

namespace {

// Works upwards from single queries to whole walks. The helpers fill a HomeWorld, whose colliders
// and walkable triangles become grav::Surfaces; rays and pushes are asked of that directly, while
// setWorld gives it with the zones and a spawn to a GravityWalker, which then runs through update
// frame by frame. Expected numbers come from plain geometry and the motion formulas, so a changed
// speed, limit or rate in the walker shows up here. Surfaces keeps its visit marks and stamp
// between rays, so successive rays on one object share state.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kHead[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1.6f, 0, 1};

// Only the translation in elements 12 to 14 is set; the axes keep their defaults. The half extents
// bound a box and the radius a sphere: the sphere zone at x = 20 with half 1 and radius 3 still
// holds x = 23.
WorldGravity zone(int kind, V at, float half, int priority = 0, float radius = 30) {
    WorldGravity z;
    z.kind = kind;
    z.world[12] = at.x;
    z.world[13] = at.y;
    z.world[14] = at.z;
    z.half[0] = z.half[1] = z.half[2] = half;
    z.radius = radius;
    z.priority = priority;
    return z;
}

// Takes base before the new corners go in, so quads can share the lists: with 4 vertices present
// the triangles are 4 5 6 and 4 6 7. The corners must go round the edge, because both triangles
// share the diagonal from a to c.
void quad(std::vector<float>& pos, std::vector<uint32_t>& idx, V a, V b, V c, V d) {
    const uint32_t base = uint32_t(pos.size() / 3);
    for (V v : {a, b, c, d}) pos.insert(pos.end(), {v.x, v.y, v.z});
    idx.insert(idx.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
}

void floorAt(HomeWorld& w, float y, float size = 20) {
    // The cross product of the first two edges points down here, while for wall it points to +z.
    // The ray test expects +y and +z, so the winding does not decide the reported normal.
    quad(w.walkablePositions, w.walkableIndices, {-size, y, -size}, {size, y, -size},
         {size, y, size}, {-size, y, size});
}

// A wall in the plane z = zw facing +z, as a mesh collider of the given role.
WorldCollider wall(float zw, int role) {
    WorldCollider c;
    c.kind = WorldCollider::kTriangleMesh;
    c.role = role;
    quad(c.positions, c.indices, {-20, -1, zw}, {20, -1, zw}, {20, 10, zw}, {-20, 10, zw});
    return c;
}

WorldCollider sphere(V at, float r, int role) {
    WorldCollider c;
    c.kind = WorldCollider::kSphere;
    c.role = role;
    c.world[12] = at.x;
    c.world[13] = at.y;
    c.world[14] = at.z;
    c.radius = r;
    return c;
}

void setWorld(GravityWalker& g, const HomeWorld& w, V spawn, float yaw = 0) {
    g.surfaces.build(w);
    g.zones = w.gravity;
    g.hasSpawn = 1;
    g.spawn.pos[0] = spawn.x;
    g.spawn.pos[1] = spawn.y;
    g.spawn.pos[2] = spawn.z;
    g.spawn.yaw = yaw;
    g.reset();
}

TEST(GravityZones, PriorityEdgesAndZeroAxis) {
    std::vector<WorldGravity> zones = {
        zone(0, {0, 0, 0}, 5),                        // 0
        zone(0, {0, 0, 0}, 2),                        // 1: equal priority, later: wins
        zone(WorldGravity::kSphere, {20, 0, 0}, 1, 0, 3),  // 2
        zone(0, {40, 0, 0}, 5),                       // 3: zero y axis
        zone(0, {60, 0, 0}, 5, 5),                    // 4
        zone(2, {60, 0, 0}, 5, 1),                    // 5: later but lower priority
    };
    // An axis of no length leaves the box without a usable frame, so it must hold no point, not
    // even its own centre at x = 40.
    zones[3].world[5] = 0;
    struct Case {
        V p;
        int want;
    };
    // x = 4 is past zone 1's half of 2 and falls back to zone 0. A point on the face at 5 is
    // inside, 5.01 is not, and 23 is the centre 20 plus the radius 3. At 60 the earlier zone wins
    // with priority 5 against 1, so list order decides only between equal priorities.
    const Case cases[] = {
        {{0, 0, 0}, 1}, {{4, 0, 0}, 0}, {{5, 0, 0}, 0}, {{5.01f, 0, 0}, -1},
        {{23, 0, 0}, 2}, {{23.01f, 0, 0}, -1}, {{40, 0, 0}, -1}, {{60, 0, 0}, 4},
        {{kNaN, 0, 0}, -1}, {{kInf, 0, 0}, -1},
    };
    for (const Case& k : cases) EXPECT_EQ(grav::zoneAt(zones, k.p), k.want) << k.p.x;
    // A rotated, scaled box zone: its axes and half extents in world units.
    WorldGravity r = zone(0, {0, 0, 0}, 1);
    r.world[0] = 0;
    r.world[1] = 2;  // x axis along world y, twice as long
    // The zone's y axis now lies along world -x with length 1, so the limit there is 1 m, against
    // 2 m along world y.
    r.world[4] = -1;
    r.world[5] = 0;
    EXPECT_EQ(grav::zoneAt({r}, {0, 1.9f, 0}), 0);  // 2 m along a 2 m axis of half 1
    EXPECT_EQ(grav::zoneAt({r}, {0, 2.1f, 0}), -1);
    EXPECT_EQ(grav::zoneAt({r}, {0.9f, 0, 0}), 0);
    EXPECT_EQ(grav::zoneAt({r}, {1.1f, 0, 0}), -1);
    EXPECT_EQ(grav::norm({0, 0, 0}).y, 1);
    EXPECT_EQ(grav::norm({kNaN, 0, 0}).y, 1);
}

TEST(GravitySurfaces, BuildShapes) {
    HomeWorld w;
    WorldCollider s = sphere({1, 2, 3}, 1, 0);
    for (int k : {0, 5, 10}) s.world[k] = 3;  // a scaled matrix: the radius stays 1
    w.colliders.push_back(s);
    WorldCollider cap = sphere({0, 0, 0}, 0.5f, 1);
    cap.kind = WorldCollider::kCapsule;
    cap.length = 2;
    cap.world[5] = 2;  // y axis twice as long: caps at +-2
    w.colliders.push_back(cap);
    WorldCollider box = sphere({0, 0, 0}, 1, 2);
    box.kind = WorldCollider::kBox;
    w.colliders.push_back(box);
    WorldCollider trigger = box;
    trigger.role = 3;
    w.colliders.push_back(trigger);
    WorldCollider broken = wall(0, 0);
    // The triple 99, 0, 1 points past the wall's four corners, so it has to be dropped and not
    // read out of range.
    broken.indices.push_back(99);
    broken.indices.push_back(0);
    broken.indices.push_back(1);
    broken.positions[3] = kInf;  // drops the first triangle
    w.colliders.push_back(broken);
    grav::Surfaces g;
    g.build(w);
    ASSERT_EQ(g.balls.size(), 4u);
    EXPECT_EQ(g.balls[0].radius, 1);
    EXPECT_EQ(g.balls[0].solid, 1);
    EXPECT_EQ(g.balls[0].minUp, 0.7f);
    EXPECT_EQ(g.balls[1].centre[1], -2);
    EXPECT_EQ(g.balls[2].centre[1], 0);
    EXPECT_EQ(g.balls[3].centre[1], 2);
    EXPECT_EQ(g.balls[1].solid, 0);
    EXPECT_EQ(g.tris.size(), 12u + 1u);  // the box, and the wall's surviving triangle
    // The box went in before the wall mesh, so triangle 0 is one of its faces. The role 3 copy of
    // the box adds none, hence 12 and not 24 above.
    EXPECT_EQ(g.tris[0].allWalls, 1);
    EXPECT_EQ(g.visit.size(), g.tris.size());
    // A huge triangle goes to the big list.
    HomeWorld h;
    floorAt(h, 0, 500);
    g.build(h);
    EXPECT_EQ(g.big.size(), 2u);
}

TEST(GravitySurfaces, BallsWhoseSquareOverflowsAreDropped) {
    HomeWorld w;
    // The square of 1.7e38 is beyond the float range and becomes infinity, which would spoil later
    // distance sums. None of the capsule's balls may remain, only the plain one of radius 2.
    WorldCollider huge = sphere({0, 0, 1}, 1.7e38f, 0);
    huge.kind = WorldCollider::kCapsule;
    w.colliders.push_back(huge);
    w.colliders.push_back(sphere({0, 0, 0}, 2, 0));
    grav::Surfaces g;
    g.build(w);
    ASSERT_EQ(g.balls.size(), 1u);
    EXPECT_EQ(g.balls[0].radius, 2);
    grav::V p = g.pushOut({0, 3, 0}, 0.3f, {0, 1, 0}, true);
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
}

TEST(GravitySurfaces, RayLimitsAndStamps) {
    HomeWorld w;
    floorAt(w, 0);
    w.colliders.push_back(wall(-3, 2));
    grav::Surfaces g;
    g.build(w);
    float t = 0;
    V n;
    ASSERT_TRUE(g.ray({0, 2, 0}, {0, -1, 0}, 5, {0, 1, 0}, false, t, n));
    EXPECT_NEAR(t, 2, 1e-5);
    EXPECT_NEAR(n.y, 1, 1e-5);
    EXPECT_FALSE(g.ray({0, 2, 0}, {0, -1, 0}, 1.5f, {0, 1, 0}, false, t, n));
    // The wall cannot be stood on: skipped without a flag, reported with one.
    EXPECT_FALSE(g.ray({0, 1, 0}, {0, 0, -1}, 5, {0, 1, 0}, false, t, n));
    bool walk = true;
    ASSERT_TRUE(g.ray({0, 1, 0}, {0, 0, -1}, 5, {0, 1, 0}, false, t, n, &walk));
    EXPECT_FALSE(walk);
    EXPECT_NEAR(t, 3, 1e-5);
    EXPECT_NEAR(n.z, 1, 1e-5);
    // maxT must be finite and not negative; a huge one stops after its 4096 samples.
    for (float bad : {kNaN, kInf, -kInf, -1.0f})
        EXPECT_FALSE(g.ray({0, 2, 0}, {0, -1, 0}, bad, {0, 1, 0}, false, t, n)) << bad;
    const testing_support::CpuTimer start;  // work, not wall time
    EXPECT_FALSE(g.ray({0, 2, 0}, {0, 1, 0}, 1e12f, {0, 1, 0}, false, t, n));
    EXPECT_LT(start.seconds(), 1.0);
    for (float bad : {kNaN, kInf, 1e30f}) {
        EXPECT_FALSE(g.ray({bad, 2, 0}, {0, -1, 0}, 5, {0, 1, 0}, false, t, n));
        // For 1e30 the second operand is false, so either answer passes and the call only has to
        // return; NaN and infinity must miss.
        EXPECT_FALSE(g.ray({0, 2, 0}, {bad, -1, 0}, 5, {0, 1, 0}, false, t, n) && bad != 1e30f);
    }
    // The stamp wraps: the visit marks are cleared, so every triangle is still tested.
    g.visitStamp = UINT32_MAX;
    std::fill(g.visit.begin(), g.visit.end(), 0u);
    EXPECT_TRUE(g.ray({0, 2, 0}, {0, -1, 0}, 5, {0, 1, 0}, false, t, n));
    EXPECT_EQ(g.visitStamp, 1u);
    // pushOut: a wall of role 2 pushes in both modes; non-finite points stay as they are.
    const V p = g.pushOut({0, 1, -2.9f}, 0.25f, {0, 1, 0}, false);
    EXPECT_NEAR(p.z, -2.75f, 1e-5);
    EXPECT_NEAR(g.pushOut({0, 1, -2.9f}, 0.25f, {0, 1, 0}, true).z, -2.75f, 1e-5);
    EXPECT_TRUE(std::isnan(g.pushOut({kNaN, 1, 0}, 0.25f, {0, 1, 0}, false).x));
}

TEST(GravityWalker, WalksRoundAPlanet) {
    HomeWorld w;
    w.colliders.push_back(sphere({0, 0, 0}, 10, 0));
    w.gravity.push_back(zone(WorldGravity::kSphere, {0, 0, 0}, 1, 0, 30));
    GravityWalker g;
    setWorld(g, w, {0, 10.5f, 0});
    EXPECT_NEAR(g.pos.y, 10, 1e-4);
    EXPECT_NEAR(g.up.y, 1, 1e-5);
    // Ten seconds of forward stick. The respawn check sits inside the loop so that a fall is
    // caught in its own frame and not hidden by the return to the spawn.
    for (int i = 0; i < 600; ++i) {
        g.update(1.0f / 60, kHead, 0, 1, 0);
        ASSERT_EQ(g.respawns, 0);
    }
    const float r = grav::len(g.pos);
    EXPECT_NEAR(r, 10, 0.1f);
    EXPECT_GT(grav::dot(g.up, grav::norm(g.pos)), 0.98f);
    // pos.y / r is the cosine of the angle walked from the top, about 20 / 10 = 2 radians. The
    // clamp keeps rounding from handing acos a value past 1, which would give NaN.
    const float angle = std::acos(std::max(-1.0f, std::min(1.0f, g.pos.y / r)));
    EXPECT_GT(angle, 1.5f);  // 20 m walked on a 10 m planet
    EXPECT_NEAR(grav::dot(g.right, g.up), 0, 1e-4);
    EXPECT_NEAR(grav::dot(g.back, g.up), 0, 1e-4);
}

TEST(GravityWalker, AlignsOntoAWallOverPointSixSeconds) {
    HomeWorld w;
    floorAt(w, 0);
    w.colliders.push_back(wall(-3, 0));
    w.gravity.push_back(zone(2, {0, 0, 0}, 50));
    GravityWalker g;
    setWorld(g, w, {0, 0, 0});
    const float dt = 1.0f / 90;
    int frames = 0;
    // The cap of 400 frames makes a walker that does not attach fail at the assertion below
    // instead of looping for ever.
    while (g.stickTime <= 0 && frames < 400) {
        g.update(dt, kHead, 0, 1, 0);
        ++frames;
    }
    ASSERT_GT(g.stickTime, 0);
    EXPECT_NEAR(g.stickNormal.z, 1, 1e-4);
    EXPECT_GT(g.pos.z, -3);  // the wall did not push, nor was it crossed
    // The stick stays forward during the turn. up.z goes from 0 on the floor to 1 on the wall, so
    // a snap within these 18 frames would break the upper bound of 0.97.
    for (int i = 0; i < 18; ++i) g.update(dt, kHead, 0, 1, 0);  // 0.2 s: partly turned
    const float partway = g.up.z;
    EXPECT_GT(partway, 0.3f);
    EXPECT_LT(partway, 0.97f);
    for (int i = 0; i < 36; ++i) g.update(dt, kHead, 0, 1, 0);  // 0.6 s: on the wall
    EXPECT_GT(g.up.z, 0.99f);
    EXPECT_NEAR(g.pos.z, -3, 0.01f);
    for (int i = 0; i < 30; ++i) g.update(dt, kHead, 0, 1, 0);
    EXPECT_LE(g.stickTime, 0);
    EXPECT_GT(g.pos.y, 0.5f);  // walking up the wall
}

TEST(GravityWalker, StepsAreSmoothedAndSlopesFollowedAtOnce) {
    struct Case {
        float from, to;
        bool slope;
        float omega;
    };
    const Case cases[] = {
        {0, 0.3f, false, 2 / 0.09f},
        {0.3f, 0, false, 2 / 0.11f},
        {0, 0.3f, true, 0},
        {0.3f, 0, true, 0},
    };
    for (const Case& k : cases) {
        HomeWorld a, b;
        floorAt(a, k.from);
        floorAt(b, k.to);
        GravityWalker g;
        setWorld(g, a, {0, k.from, 0});
        ASSERT_NEAR(g.pos.y, k.from, 1e-5);
        g.surfaces.build(b);  // the floor moves under the standing walker
        // Moving lastFoot 0.3 m to the side turns the 0.3 m height change into a rise over run of
        // 1, a slope, which is followed in one frame. With the foot unmoved the same change is a
        // step and gets smoothed.
        if (k.slope) g.lastFoot = g.pos - V{0.3f, 0, 0};
        const float dt = 0.02f;
        g.update(dt, kHead, 0, 0, 0);
        const float gap = k.to - k.from;
        if (k.slope) {
            EXPECT_NEAR(g.pos.y, k.to, 1e-5);
        } else {
            // One critically damped step from rest. For the step up x = 22.2 * 0.02 = 0.444 and e
            // = 0.641, so 0.3 * 1.444 * 0.641 = 0.278 m is left and the walker has risen about
            // 0.022 m.
            const float x = k.omega * dt;
            const float e = 1 / (1 + x + 0.48f * x * x + 0.235f * x * x * x);
            const float rest = (gap + k.omega * gap * dt) * e;
            EXPECT_NEAR(g.pos.y, k.from + gap - rest, 1e-4) << k.to;
            EXPECT_GT(std::fabs(g.pos.y - k.from), 0.005f);
            EXPECT_LT(std::fabs(g.pos.y - k.from), 0.05f);
        }
        for (int i = 0; i < 50; ++i) g.update(dt, kHead, 0, 0, 0);
        EXPECT_NEAR(g.pos.y, k.to, 2e-3) << k.to;
    }
}

TEST(GravityWalker, FallCapRespawnAndDt) {
    HomeWorld empty;
    GravityWalker g;
    setWorld(g, empty, {0, 10, 0});
    // A huge limit keeps the fall from ending in a respawn. Fifteen seconds at 9.8 would reach
    // 147, so exactly 55 shows the cap.
    g.fallLimit = 1e9f;
    for (int i = 0; i < 300; ++i) {
        g.update(0.05f, kHead, 0, 0, 0);
        ASSERT_LE(g.fallSpeed, 55);
    }
    EXPECT_EQ(g.fallSpeed, 55);
    EXPECT_EQ(g.respawns, 0);

    GravityWalker r;
    setWorld(r, empty, {0, 10, 0});
    int frames = 0;
    while (r.respawns == 0 && frames < 1000) {
        r.update(0.05f, kHead, 0, 0, 0);
        ++frames;
    }
    EXPECT_EQ(r.respawns, 1);
    // Falling the default limit of 30 m takes sqrt(60 / 9.8) = 2.47 s, about 50 frames; the
    // tolerance is three frames.
    EXPECT_NEAR(frames * 0.05f, std::sqrt(2 * 30 / 9.8f), 0.15f);
    EXPECT_EQ(r.pos.y, 10);
    EXPECT_EQ(r.fallDist, 0);

    // dt: clamped to 0.05; 0, negative and non-finite values count as 0.
    GravityWalker d;
    setWorld(d, empty, {0, 10, 0});
    d.update(1.0f, kHead, 0, 0, 0);
    EXPECT_NEAR(d.fallSpeed, 9.8f * 0.05f, 1e-5);
    HomeWorld floor;
    floorAt(floor, 0);
    for (float bad : {0.0f, -1.0f, kNaN, kInf, -kInf}) {
        GravityWalker s;
        setWorld(s, floor, {0, 0, 0});
        s.vel = {1, 0, 0};
        s.update(bad, kHead, 0, 0, 0);
        EXPECT_EQ(s.vel.x, 1) << bad;
        EXPECT_TRUE(std::isfinite(s.pos.x + s.pos.y + s.pos.z)) << bad;
        EXPECT_NEAR(s.pos.x, 0, 1e-6) << bad;
        // Now the time step is good and the sticks are not. The sum below is finite only if each
        // term is, so one check covers position and up.
        s.update(1.0f / 90, kHead, kNaN, kInf, kNaN);
        EXPECT_TRUE(std::isfinite(s.pos.x + s.pos.y + s.pos.z + s.up.x)) << bad;
    }
}

TEST(GravityWalker, AimLimits) {
    struct Case {
        const char* what;
        int setup;  // 0 floor, 1 nothing, 2 wall of role 2, 3 hand behind a wall,
                    // 4 ball of role 2, 5 ball of role 0
        V origin, dir;
        bool result;
    };
    const Case cases[] = {
        {"floor", 0, {0, 1, 0}, {0, 0, -1}, true},
        {"sky", 1, {0, 1, 0}, {0, 1, 0}, false},
        {"wall", 2, {0, 1, 0}, {0, 0, -1}, false},
        {"hand behind a wall", 3, {0, 1, -1}, {0, 0, -1}, false},
        {"wall-only ball", 4, {0, 3, -5}, {0, -1, 0}, false},
        {"solid ball", 5, {0, 3, -5}, {0, -1, 0}, true},
    };
    for (const Case& k : cases) {
        HomeWorld w;
        if (k.setup == 0 || k.setup == 3) floorAt(w, -2);
        if (k.setup == 2) w.colliders.push_back(wall(-3, 2));
        // This wall stands between the head at z = 0 and the hand at z = -1, so the aim must fail
        // although a floor lies ahead.
        if (k.setup == 3) w.colliders.push_back(wall(-0.5f, 2));
        if (k.setup == 4) w.colliders.push_back(sphere({0, 0, -5}, 1, 2));
        if (k.setup == 5) w.colliders.push_back(sphere({0, 0, -5}, 1, 0));
        GravityWalker g;
        setWorld(g, w, {0, 0, 0});
        g.pos = {0, 0, 0};
        const V head{0, 1.6f, 0};
        V hit, n;
        std::vector<V> arc;
        EXPECT_EQ(g.aim(k.origin, k.dir, hit, &n, &arc, &head), k.result) << k.what;
        // The arc is filled from the hand onwards even when aim returns false; a refused wall
        // still ends it, at z = -3.
        ASSERT_FALSE(arc.empty()) << k.what;
        EXPECT_NEAR(arc[0].y, k.origin.y, 1e-6) << k.what;
        if (k.setup == 1) {
            EXPECT_EQ(arc.size(), 91u);
        }
        if (k.setup == 2) {
            EXPECT_NEAR(arc.back().z, -3, 1e-4);
        }
        if (k.result) {
            EXPECT_NEAR(n.y, 1, 1e-3) << k.what;
            EXPECT_NEAR(hit.x, arc.back().x, 1e-6);
        }
    }
    GravityWalker g;
    V hit;
    EXPECT_FALSE(g.aim({kNaN, 1, 0}, {0, 0, -1}, hit));
    EXPECT_FALSE(g.aim({0, 1, 0}, {kInf, 0, -1}, hit));
}

TEST(GravityWalker, TeleportOntoAWallInASurfaceZone) {
    HomeWorld w;
    floorAt(w, 0);
    w.colliders.push_back(wall(-3, 0));
    w.gravity.push_back(zone(2, {0, 0, 0}, 50));
    GravityWalker g;
    setWorld(g, w, {0, 0, 0});
    const float head[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.2f, 1.6f, 0.1f, 1};
    const V n{0, 0, 1};
    const V p = g.teleport({0, 1, -3}, head, &n);
    EXPECT_NEAR(g.up.z, 1, 1e-4);
    // The head's floor point lands on the target.
    const V foot = p + g.right * 0.2f + g.back * 0.1f;
    EXPECT_NEAR(foot.x, 0, 1e-4);
    EXPECT_NEAR(foot.y, 1, 1e-4);
    EXPECT_NEAR(foot.z, -3, 1e-4);
    // update judges steps and slopes against lastFoot, so it has to move to the target along with
    // the rig.
    EXPECT_EQ(g.lastFoot.z, -3);
    // Outside a surface zone the rig keeps its up.
    GravityWalker f;
    HomeWorld plain;
    floorAt(plain, 0);
    setWorld(f, plain, {0, 0, 0});
    f.teleport({1, 0, 1}, head, &n);
    EXPECT_NEAR(f.up.y, 1, 1e-6);
}

}  // namespace
