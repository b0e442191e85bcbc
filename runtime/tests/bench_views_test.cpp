// The benchmark's viewpoints: fixed camera parsing, the orbit's turn, the move script's
// timetable and the walk's injected input, run against a recording stand-in of the
// locomotion that moves its rig as told.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "runtime/bench_views.h"

namespace {

constexpr float kPi = 3.14159265f;

// Records what the walk asks of it; the rig moves `step` metres along x per update.
struct RecordingLoco {
    float step = 0;
    float x = 2, z = -1;
    float yaw = 0.5f;
    bool walkOn = false;
    float walkSpeed = 0, slideSpeed = 0, snapAngle = 0;
    int32_t teleportMode = -1, turnMode = -1;
    int dropped = 0;
    LocoInjected injected;
    struct Update {
        float dt;
        LocoInjected in;
    };
    std::vector<Update> updates;

    void rig(float m[16]) const {
        benchHeadPose(yaw, 0, nullptr, m);
        m[12] = x, m[13] = 0.25f, m[14] = z;
    }
    void dropAim() { ++dropped; }
    void update(float dt, const float*) {
        updates.push_back({dt, injected});
        x += step;
    }
};

TEST(BenchViews, FixedCameraNeedsAllFiveNumbers) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {{"1,2,3,90,-10", true}, {"1,2,3,90", false}, {"", false},
                 {"1,2,x,4,5", false},   {"0,0,0,0,0", true}, {nullptr, false}};
    for (const auto& c : cases) {
        float cam[5] = {9, 9, 9, 9, 9};
        EXPECT_EQ(benchFixedCamera(c.text, cam), c.ok) << (c.text ? c.text : "null");
        if (!c.ok) {
            EXPECT_EQ(cam[0], 9.0f);
        }
    }
    float cam[5];
    ASSERT_TRUE(benchFixedCamera("1,2,3,90,-10", cam));
    BenchViews v;
    v.mode = BenchViews::Fixed;
    std::copy(cam, cam + 5, v.cam);
    BenchFrame f;
    benchFixedFrame(v, f);
    // Yaw 90 looks along -x; the head's x axis is then (0, 0, -1), so the left eye sits
    // 3.2 cm towards +z and the right one towards -z.
    EXPECT_NEAR(f.head[8], std::cos(10 * kPi / 180), 1e-5);
    EXPECT_NEAR(f.head[9], std::sin(10 * kPi / 180), 1e-5);
    EXPECT_NEAR(f.eyes[0].position[0], 1, 1e-5);
    EXPECT_NEAR(f.eyes[0].position[2], 3 + 0.032f, 1e-5);
    EXPECT_NEAR(f.eyes[1].position[2], 3 - 0.032f, 1e-5);
    EXPECT_NEAR(f.eyes[0].position[1], 2, 1e-5);
    EXPECT_EQ(f.eyes[0].projection[0], 0.8928571f);
    EXPECT_EQ(f.eyes[0].projection[5], -0.8928571f);
    EXPECT_EQ(f.eyes[0].projection[14], 0.05f);
    // The view matrix takes the eye's position to the origin.
    const float* vm = f.eyes[1].view;
    const float* p = f.eyes[1].position;
    for (int r = 0; r < 3; ++r)
        EXPECT_NEAR(vm[r] * p[0] + vm[4 + r] * p[1] + vm[8 + r] * p[2] + vm[12 + r], 0, 1e-5);
}

// Half a turn after 8 s, a whole one after 16 s; the eyes stand 1.6 m above the spawn.
TEST(BenchViews, OrbitTurnsInPlace) {
    RecordingLoco loco;
    BenchViews v;
    benchViewsSetup(v, loco);
    EXPECT_TRUE(loco.updates.empty());
    EXPECT_EQ(loco.teleportMode, -1) << "the orbit sets no walking";
    BenchFrame start, half, whole;
    benchOrbitFrame(v, 0, start);
    benchOrbitFrame(v, 8, half);
    benchOrbitFrame(v, 16, whole);
    // Look direction on the ground: minus the third column's x and z.
    auto look = [](const BenchFrame& f) { return std::atan2(-f.head[8], -f.head[10]); };
    const float turned = std::remainder(look(half) - look(start), 2 * kPi);
    EXPECT_NEAR(std::fabs(turned), kPi, 1e-4);
    EXPECT_NEAR(std::remainder(look(whole) - look(start), 2 * kPi), 0, 1e-4);
    EXPECT_EQ(start.head[12], 0.0f);
    EXPECT_EQ(start.head[14], 0.0f);
    const float mid[3] = {(start.eyes[0].position[0] + start.eyes[1].position[0]) / 2,
                          (start.eyes[0].position[1] + start.eyes[1].position[1]) / 2,
                          (start.eyes[0].position[2] + start.eyes[1].position[2]) / 2};
    EXPECT_NEAR(mid[0], 2, 1e-5);
    EXPECT_NEAR(mid[1], 0.25f + 1.6f, 1e-5);
    EXPECT_NEAR(mid[2], -1, 1e-5);
    EXPECT_NEAR(v.yaw0, 0.5f, 1e-6);
}

TEST(BenchViews, MoveTimetable) {
    const struct {
        float t;
        int move;
        float h;  // in half turns
    } cases[] = {
        {0, kMoveWalk, 0},       {3.99f, kMoveWalk, 0},     {4.05f, kMoveSnap, 0},
        {4.2f, kMoveSnap, 0},    {4.4f, kMoveTeleport, 0},  {5.3f, kMoveTeleport, 0},
        {5.7f, kMoveWhip, 0},    {6.25f, kMoveWhip, 0.5f},  {6.5f, kMoveWhip, 1},
        {6.6f, kMoveWalk, 1},    {8.5f, kMoveWalk, 1},      {14.25f, kMoveWhip, 1.5f},
        {15, kMoveWalk, 2},
    };
    for (const auto& c : cases) {
        const BenchScript s = benchScriptAt(c.t, true);
        EXPECT_EQ(s.move, c.move) << c.t;
        EXPECT_NEAR(s.h, c.h * kPi, 1e-4) << c.t;
        const BenchScript plain = benchScriptAt(c.t, false);
        EXPECT_EQ(plain.move, kMoveWalk);
        EXPECT_EQ(plain.h, 0.0f);
    }
}

TEST(BenchViews, WalkSetupWithAndWithoutMoves) {
    for (bool moves : {false, true}) {
        RecordingLoco loco;
        BenchViews v;
        v.mode = BenchViews::Walk;
        v.moves = moves;
        benchViewsSetup(v, loco);
        EXPECT_TRUE(loco.walkOn);
        EXPECT_FLOAT_EQ(loco.walkSpeed, 1.4f);
        EXPECT_FLOAT_EQ(loco.slideSpeed, 1.4f);
        EXPECT_FLOAT_EQ(loco.snapAngle, kPi / 4);
        EXPECT_EQ(loco.teleportMode, moves ? 1 : 0);
        EXPECT_EQ(loco.turnMode, moves ? 0 : 1);
        EXPECT_EQ(loco.dropped, moves ? 0 : 1);
    }
}

// One frame at each t after a frame at `before`: the injected input and teleports counted.
TEST(BenchViews, ScriptedInputAtKeyMoments) {
    const struct {
        float before, t;
        int move;
        float moveY, turnX, turnY;
        bool aim;
        int teleports;
    } cases[] = {
        {4.0f, 4.05f, kMoveSnap, 0, 1, 0, false, 0},
        {4.15f, 4.2f, kMoveSnap, 0, 0, 0, false, 0},
        {5.1f, 5.15f, kMoveTeleport, 0, 0, 1, true, 0},
        {5.15f, 5.3f, kMoveTeleport, 0, 0, 0, true, 1},
        {5.2f, 5.3f, kMoveTeleport, 0, 0, 0, true, 0},
        {6.2f, 6.25f, kMoveWhip, 0, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        RecordingLoco loco;
        loco.step = 0.1f;  // moving: never stuck
        BenchViews v;
        v.mode = BenchViews::Walk;
        v.moves = true;
        benchViewsSetup(v, loco);
        BenchFrame f;
        benchWalkFrame(v, loco, c.before, f);
        const int before = v.teleports;
        benchWalkFrame(v, loco, c.t, f);
        ASSERT_EQ(loco.updates.size(), 2u);
        const RecordingLoco::Update& u = loco.updates[1];
        EXPECT_EQ(f.move, c.move) << c.t;
        EXPECT_NEAR(u.dt, c.t - c.before, 1e-5) << c.t;
        EXPECT_TRUE(u.in.on);
        EXPECT_EQ(u.in.move[0], 0.0f) << c.t;
        EXPECT_EQ(u.in.move[1], c.moveY) << c.t;
        EXPECT_EQ(u.in.turn[0], c.turnX) << c.t;
        EXPECT_EQ(u.in.turn[1], c.turnY) << c.t;
        EXPECT_EQ(u.in.aimHand, c.aim) << c.t;
        EXPECT_EQ(v.teleports - before, c.teleports) << c.t;
        if (c.aim) {
            // Held at 1.3 m, pointing 25 degrees below the horizon.
            EXPECT_FLOAT_EQ(u.in.aimPose[1][3], 1.3f);
            EXPECT_NEAR(u.in.aimPose[1][2], std::sin(25 * kPi / 180), 1e-3);
        }
    }
}

// Walking forward; a rig that does not move for more than 0.5 s turns at full speed until
// it moves at 0.3 m/s again. The walked metres add up what the rig went.
TEST(BenchViews, StuckWalkerTurnsFullSpeed) {
    RecordingLoco loco;
    BenchViews v;
    v.mode = BenchViews::Walk;
    benchViewsSetup(v, loco);
    BenchFrame f;
    const float dt = 0.1f;
    std::vector<float> turns;
    for (int i = 0; i < 12; ++i) benchWalkFrame(v, loco, float(i) * dt, f);
    for (const auto& u : loco.updates) {
        EXPECT_EQ(u.in.move[1], 1.0f);
        turns.push_back(u.in.turn[0]);
    }
    // Stuck time at frame i is i x 0.1 s: above 0.5 from frame 6 on.
    for (int i = 0; i < 12; ++i) {
        const float t = float(i) * dt;
        const float want = i >= 6 ? 1.0f : std::sin(0.37f * t) * 0.35f;
        EXPECT_NEAR(turns[size_t(i)], want, 1e-6) << i;
    }
    EXPECT_EQ(v.walkedM, 0.0);
    // Now it moves 0.05 m a frame (0.5 m/s): no longer stuck.
    loco.step = 0.05f;
    benchWalkFrame(v, loco, 1.2f, f);  // sees no movement yet
    benchWalkFrame(v, loco, 1.3f, f);  // sees the first step
    EXPECT_NEAR(loco.updates.back().in.turn[0], std::sin(0.37f * 1.3f) * 0.35f, 1e-6);
    EXPECT_NEAR(v.walkedM, 0.05, 1e-5);
    // The head rides on the rig: the eye midpoint lies 1.6 m above the rig's height.
    EXPECT_NEAR((f.eyes[0].position[1] + f.eyes[1].position[1]) / 2, 0.25f + 1.6f, 0.01);
}

TEST(BenchViews, WalkWithoutMovesNeverTeleports) {
    RecordingLoco loco;
    loco.step = 0.2f;
    BenchViews v;
    v.mode = BenchViews::Walk;
    benchViewsSetup(v, loco);
    BenchFrame f;
    for (float t = 0; t < 17; t += 0.05f) benchWalkFrame(v, loco, t, f);
    EXPECT_EQ(v.teleports, 0);
    for (const auto& u : loco.updates) {
        EXPECT_FALSE(u.in.aimHand);
        EXPECT_EQ(u.in.move[1], 1.0f);
    }
}

}  // namespace
