// The benchmark's viewpoints: for every scene time t the two eye views of a fixed camera, an
// orbit turning in place at the spawn point, or a walk through the home driven by the
// locomotion with injected controller input and an optional script of moves repeating every
// 8 s. Everything runs on the benchmark's thread.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/hash_mat.h"
#include "locomotion/locomotion.h"
#include "render/renderer.h"

// The scripted moves, by index.
inline constexpr const char* kMoveName[4] = {"walk", "snap", "teleport", "whip"};
inline constexpr int kMoveCount = 4;
enum BenchMove : int { kMoveWalk = 0, kMoveSnap = 1, kMoveTeleport = 2, kMoveWhip = 3 };

// Both eyes' projection: tangent 1.12 on both axes, y down, reverse depth, near 0.05 m.
void benchProjection(float out[16]);

// The column-major rotation of yaw a and pitch p (radians) at `pos` (null: the origin).
void benchHeadPose(float a, float p, const float* pos, float out[16]);

// Reads "x,y,z,yaw,pitch" (metres, degrees); true only when all five numbers read.
bool benchFixedCamera(const char* text, float cam[5]);

// The move under way at t and the heading base h (radians); without `moves` walk and 0.
struct BenchScript {
    int move = kMoveWalk;
    float h = 0;
};
BenchScript benchScriptAt(float t, bool moves);

// One frame's output: both eyes (left first), the head matrix and the move under way.
struct BenchFrame {
    EyeView eyes[2];
    float head[16];
    int move = kMoveWalk;
};

// Places both eyes 0.032 m either side of `pose` along its first column, moved further by
// `sway` along it (left towards minus).
void benchEyes(const float pose[16], float sway, BenchFrame& out);

// State kept between frames.
struct BenchViews {
    enum Mode { Fixed, Orbit, Walk } mode = Orbit;
    bool moves = false;
    float cam[5] = {0, 0, 0, 0, 0};  // the fixed camera
    float spawn[3] = {0, 0, 0};
    float yaw0 = 0;
    float prevT = 0;
    bool started = false;
    float lastRig[2] = {0, 0};
    float stuck = 0;
    double walkedM = 0;
    int32_t teleports = 0;
};

void benchFixedFrame(const BenchViews& v, BenchFrame& out);
void benchOrbitFrame(const BenchViews& v, float t, BenchFrame& out);

// The injected controller input of one walk frame (injection on).
LocoInjected benchWalkInput(int move, float t, float phase, float stuck, float headYaw);

// Takes the spawn and yaw0 from `loco`'s rig and, for the walk, sets its walking settings.
// `Loco` offers rig(float[16]) and the members Locomotion's walk uses.
template <class Loco>
void benchViewsSetup(BenchViews& v, Loco& loco) {
    float m[16];
    loco.rig(m);
    v.spawn[0] = m[12], v.spawn[1] = m[13], v.spawn[2] = m[14];
    v.yaw0 = std::atan2(m[8], m[0]);
    v.lastRig[0] = m[12], v.lastRig[1] = m[14];
    if (v.mode != BenchViews::Walk) return;
    constexpr float kWalkSpeed = 1.4f;
    constexpr float kSnap = 0.78539816f;  // 45 degrees
    loco.walkOn = true;
    loco.walkSpeed = kWalkSpeed;
    loco.slideSpeed = kWalkSpeed;
    loco.snapAngle = kSnap;
    if (v.moves) {
        loco.teleportMode = 1;
        loco.turnMode = 0;
    } else {
        loco.teleportMode = 0;
        loco.turnMode = 1;
        loco.dropAim();
    }
}

namespace bench_detail {
// Head pose in tracking space for the walk at t with heading base h.
void walkHead(float t, float h, float out[16]);
// The phase at which the teleport is let go (and counted).
inline constexpr float kTeleportRelease = 5.2f;
inline constexpr float kCyclePeriod = 8.0f;
inline constexpr float kStuckSpeed = 0.3f;
}  // namespace bench_detail

// One walk frame at t: moves the rig through `loco` with the scripted input and places the
// eyes from rig x head. Updates walked metres, stuck time and the teleport count.
template <class Loco>
void benchWalkFrame(BenchViews& v, Loco& loco, float t, BenchFrame& out) {
    using namespace bench_detail;
    const BenchScript s = benchScriptAt(t, v.moves);
    const float phase = std::fmod(t, kCyclePeriod);
    float head[16];
    walkHead(t, s.h, head);
    const float headYaw = s.h + std::sin(0.7f * t) * 0.6f;
    const float dt = v.started ? t - v.prevT : 0.0f;

    // How far the rig went since the last frame looked.
    float m[16];
    loco.rig(m);
    const float d = std::hypot(m[12] - v.lastRig[0], m[14] - v.lastRig[1]);
    v.walkedM += d;
    v.lastRig[0] = m[12], v.lastRig[1] = m[14];
    if (dt > 0 && d / dt < kStuckSpeed)
        v.stuck += dt;
    else
        v.stuck = 0;

    loco.injected = benchWalkInput(s.move, t, phase, v.stuck, headYaw);
    if (s.move == kMoveTeleport && phase >= kTeleportRelease && phase - dt < kTeleportRelease)
        ++v.teleports;
    loco.update(dt, head);
    loco.rig(m);
    mat4mul4(m, head, out.head);
    benchEyes(out.head, 0, out);
    out.move = s.move;
    v.prevT = t;
    v.started = true;
}
