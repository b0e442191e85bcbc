// The frame's guide with the comfort vignette, and the debug world overlay.
#include "runtime/frame_guide.h"

#include <algorithm>
#include <cmath>

#include "locomotion/debug_geom.h"
#include "locomotion/guide.h"
#include "walk/walk_grid.h"

namespace {

// Bounds on the frame time used for speeds and easing: the lower keeps the divisions by it finite,
// the upper limits how far one stalled frame can move the level.
constexpr float kMinDt = 0.0001f;
constexpr float kMaxDt = 0.05f;
constexpr float kJumpMove = 0.3f;  // larger moves in one frame are teleports
constexpr float kJumpTurn = 0.3f;  // larger turns in one frame are snap turns
constexpr float kFullMove = 1.6f;  // m/s for a full vignette
constexpr float kFullTurn = 1.4f;  // rad/s for a full vignette
constexpr float kRise = 10;
constexpr float kFall = 4;
constexpr float kShown = 0.01f;
constexpr float kGentle = 0.75f;
constexpr int kVignetteSegments = 48;
constexpr float kPi = 3.14159265f;

// Turn about the vertical axis from a column-major matrix. The sign doesn't matter, because only
// the size of a difference is used.
float yawOf(const float* m) { return std::atan2(-m[8], m[0]); }

}  // namespace

void frameGuide(const LocoGuide& g, const float worldFromHead[16], const float rig[16], float t,
                float dt, const PerfSettings& settings, VignetteState& v,
                std::vector<GuideVertex>& out) {
    out.clear();
    const float head[3] = {worldFromHead[12], worldFromHead[13], worldFromHead[14]};
    if (settings.seatMarkers != 0) {
        buildGuide(g, head, t, out);
    } else {
        // Filtered in a copy, since the caller's guide must keep its seats.
        LocoGuide pointed = g;
        pointed.seats.erase(std::remove_if(pointed.seats.begin(), pointed.seats.end(),
                                           [](const LocoSeatMarker& m) { return !m.pointedAt; }),
                            pointed.seats.end());
        buildGuide(pointed, head, t, out);
    }
    // The finite test comes first because clamp would let a NaN through and the level would stay
    // NaN.
    const float step = std::clamp(std::isfinite(dt) ? dt : kMinDt, kMinDt, kMaxDt);
    float target = 0;
    if (v.haveRig) {
        const float dx = rig[12] - v.rig[12], dy = rig[13] - v.rig[13], dz = rig[14] - v.rig[14];
        // Height counts half: 0.25 dy² is (dy / 2)².
        const float move = std::sqrt(dx * dx + dz * dz + 0.25f * dy * dy);
        float turn = std::fabs(yawOf(rig) - yawOf(v.rig));
        // Takes the short way round: yaws 3.1 and -3.1 differ by 6.2, which becomes about 0.08.
        if (turn > kPi) turn = 2 * kPi - turn;
        // A move of 0.01 m in 0.0125 s is 0.8 m/s, so a target of 0.5. A jump leaves the target at
        // 0.
        if (move < kJumpMove) target = std::clamp(move / step / kFullMove, 0.0f, 1.0f);
        if (turn < kJumpTurn)
            target = std::max(target, std::clamp(turn / step / kFullTurn, 0.0f, 1.0f));
    }
    std::copy(rig, rig + 16, v.rig);
    v.haveRig = true;
    // Closes in quickly and opens slowly, independent of the frame rate. The level is kept up even
    // while the setting is off.
    const float k = target > v.level ? kRise : kFall;
    v.level += (target - v.level) * (1 - std::exp(-step * k));
    if (settings.vignette > 0 && v.level > kShown) {
        const float s = settings.vignette == 1 ? v.level * kGentle : v.level;
        const guide::P eye{head[0], head[1], head[2]};
        const guide::P forward{-worldFromHead[8], -worldFromHead[9], -worldFromHead[10]};
        const guide::P right{worldFromHead[0], worldFromHead[1], worldFromHead[2]};
        const guide::P up{worldFromHead[4], worldFromHead[5], worldFromHead[6]};
        // At s = 1 the two sizes are 0.45 and 0.9; at 0.75 they are 0.5375 and 0.9625.
        guide::vignette(out, eye, forward, right, up, 0.8f - 0.35f * s, 1.15f - 0.25f * s,
                        std::min(s, 1.0f), kVignetteSegments);
    }
}

std::vector<GuideVertex> worldOverlay(const HomeWorld& world, bool on) {
    std::vector<GuideVertex> out;
    if (on) debuggeom::build(world, world.grid.get(), out);
    return out;
}
