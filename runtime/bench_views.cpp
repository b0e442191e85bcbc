/*
 * Produces the camera for each benchmark frame, and the scripted controller input for walking. The
 * fixed and orbit frames build a head pose from yaw and pitch, then benchEyes derives both eyes'
 * projection, view and position from it. For walking, benchScriptAt maps time to a move and
 * heading, and benchWalkInput turns a move into stick and hand input. Matrices are column-major,
 * with the translation in elements 12 to 14.
 */
#include "runtime/bench_views.h"

#include <algorithm>
#include <cstdio>

#include "runtime/frame_loop.h"

namespace {

constexpr float kFocal = 0.8928571f;  // 1 / 1.12
constexpr float kNear = 0.05f;
constexpr float kHalfIpd = 0.032f;
constexpr float kEyeHeight = 1.6f;
constexpr float kDegToRad = 0.01745329f;
constexpr float kTwoPi = 6.28318531f;
constexpr float kPi = 3.14159265f;
constexpr float kOrbitTurnsPerSecond = 0.0625f;

}  // namespace

// Depth is the near distance over the distance ahead: 1 at 0.05 m, 0.01 at 5 m and towards 0 far
// away, so nearer means larger. The negative element 5 flips y.
void benchProjection(float out[16]) {
    std::fill(out, out + 16, 0.0f);
    out[0] = kFocal;
    out[5] = -kFocal;
    out[11] = -1;
    out[14] = kNear;
}

// At zero angles the view is along -z; positive `a` turns left and positive `p` looks up. A null
// `pos` leaves the translation at 0.
void benchHeadPose(float a, float p, const float* pos, float out[16]) {
    const float ca = std::cos(a), sa = std::sin(a), cp = std::cos(p), sp = std::sin(p);
    const float m[16] = {ca,      0,   -sa,     0, sa * sp, cp, ca * sp, 0,
                         sa * cp, -sp, ca * cp, 0, 0,       0,  0,       1};
    std::copy(m, m + 16, out);
    if (pos) out[12] = pos[0], out[13] = pos[1], out[14] = pos[2];
}

bool benchFixedCamera(const char* text, float cam[5]) {
    if (!text) return false;
    float c[5];
    // Parsing into a local array leaves `cam` untouched unless all five numbers are read.
    if (std::sscanf(text, "%f,%f,%f,%f,%f", &c[0], &c[1], &c[2], &c[3], &c[4]) != 5) return false;
    std::copy(c, c + 5, cam);
    return true;
}

BenchScript benchScriptAt(float t, bool moves) {
    BenchScript s;
    if (!moves) return s;
    const float phase = std::fmod(t, bench_detail::kCyclePeriod);
    const float cycle = std::floor(t / bench_detail::kCyclePeriod);
    // Each cycle starts half a turn further on than the last.
    s.h = cycle * kPi;
    if (phase < 4.0f) {
        s.move = kMoveWalk;
    } else if (phase < 4.4f) {
        s.move = kMoveSnap;
    } else if (phase < 5.6f) {
        s.move = kMoveTeleport;
    } else if (phase < 6.6f) {
        s.move = kMoveWhip;
        // The turn eases from phase 6.0 to 6.5: at 6.25, k is 0.5 and the eased value 0.5, a
        // quarter turn. Before 6.0 the heading holds still.
        const float k = std::clamp((phase - 6.0f) * 2.0f, 0.0f, 1.0f);
        s.h = (cycle + k * k * (3 - 2 * k)) * kPi;
    } else {
        s.move = kMoveWalk;
        // Equals (cycle + 1) half turns, where the whip ended, so the heading does not jump.
        s.h = std::floor(t / bench_detail::kCyclePeriod + 1) * kPi;
    }
    return s;
}

void benchEyes(const float pose[16], float sway, BenchFrame& out) {
    for (int e = 0; e < 2; ++e) {
        const float shift = sway + (e == 0 ? -kHalfIpd : kHalfIpd);
        float eye[16];
        std::copy(pose, pose + 16, eye);
        // Moves the eye along the head's right axis, the first column, so the eyes stay 6.4 cm
        // apart and sway shifts both.
        for (int r = 0; r < 3; ++r) eye[12 + r] += shift * pose[r];
        EyeView& v = out.eyes[e];
        benchProjection(v.projection);
        rigidInverse(eye, v.view);
        v.position[0] = eye[12], v.position[1] = eye[13], v.position[2] = eye[14];
    }
}

void benchFixedFrame(const BenchViews& v, BenchFrame& out) {
    benchHeadPose(v.cam[3] * kDegToRad, v.cam[4] * kDegToRad, v.cam, out.head);
    benchEyes(out.head, 0, out);
    out.move = kMoveWalk;
}

void benchOrbitFrame(const BenchViews& v, float t, BenchFrame& out) {
    // One full turn takes 16 seconds.
    const float a = v.yaw0 + t * kTwoPi * kOrbitTurnsPerSecond;
    const float p = std::sin(0.9f * t) * 0.25f;
    const float at[3] = {v.spawn[0], v.spawn[1] + kEyeHeight, v.spawn[2]};
    float pose[16];
    benchHeadPose(a, p, at, pose);
    benchEyes(pose, std::sin(0.7f * t) * 0.1f, out);
    // The head matrix keeps the rotation only.
    benchHeadPose(a, p, nullptr, out.head);
    out.move = kMoveWalk;
}

LocoInjected benchWalkInput(int move, float t, float phase, float stuck, float headYaw) {
    LocoInjected in;
    in.on = true;
    switch (move) {
        case kMoveWalk:
            in.move[1] = 1;
            // When stuck, a full turn replaces the gentle weave to get away from the obstacle.
            in.turn[0] = stuck > 0.5f ? 1.0f : std::sin(0.37f * t) * 0.35f;
            break;
        case kMoveSnap:
            // The stick is let go after 0.1 s of the snap phase, which makes it a flick rather
            // than a held turn.
            in.turn[0] = phase < 4.1f ? 1.0f : 0.0f;
            break;
        case kMoveTeleport: {
            in.aimHand = true;
            // The stick is held to aim, then released at kTeleportRelease while the hand pose is
            // still supplied.
            in.turn[1] = phase < bench_detail::kTeleportRelease ? 1.0f : 0.0f;
            const float c = std::cos(headYaw), s = std::sin(headYaw);
            // Held at 1.3 m along the look direction, 25 degrees below the horizon.
            const float pose[3][4] = {{c, 0.42231706f * s, 0.9064482f * s, 0.15f},
                                      {0, -0.9064482f, 0.42231706f, 1.3f},
                                      {-s, 0.42231706f * c, 0.9064482f * c, 0}};
            std::copy(&pose[0][0], &pose[0][0] + 12, &in.aimPose[0][0]);
            break;
        }
        default: break;
    }
    return in;
}

namespace bench_detail {
void walkHead(float t, float h, float out[16]) {
    const float at[3] = {0, kEyeHeight, 0};
    // The gaze swings up to 0.6 rad either side of heading `h`, at a fixed eye height.
    benchHeadPose(h + std::sin(0.7f * t) * 0.6f, std::sin(1.1f * t) * 0.2f, at, out);
}
}  // namespace bench_detail
