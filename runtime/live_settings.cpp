/*
 * Compares new settings with those in force and passes the differences to the hooks, skipping
 * hooks that are not set. Changes that need new GPU resources only raise restartWanted, which is
 * never cleared here, so an earlier request survives.
 */
#include "runtime/live_settings.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr float kSame = 0.001f;
constexpr int64_t kFixedResolutionHoldNs = 3000000000;

}  // namespace

float baseFoveationOf(const PerfSettings& s) { return float(s.foveationLevel); }

bool applyLiveSettings(PerfSettings& applied, const PerfSettings& next, float previousBase,
                       GovernorState& g, int64_t& holdUntil, int64_t now, bool& restartWanted,
                       const LiveSettingsHooks& hooks) {
    const float base = baseFoveationOf(next);
    // The base is compared separately because the caller supplies the previous one, which may
    // differ even when the two settings are equal.
    if (next == applied && std::fabs(base - previousBase) < kSame) return false;
    std::string line = next.toJson();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::fprintf(stderr, "[orvel-home] settings now: %s\n", line.c_str());
    // The renderer cannot change these without new GPU resources.
    if (next.msaa != applied.msaa || next.anisotropy != applied.anisotropy ||
        (next.foveation > 0) != (applied.foveation > 0))
        restartWanted = true;
    // The governor's own foveation is reset before the hook runs, so strength it had added does
    // not carry over.
    if (std::fabs(base - previousBase) > kSame || next.autoResolution != applied.autoResolution) {
        g.governorFoveation = 0;
        if (hooks.applyFoveation) hooks.applyFoveation();
    }
    // Turning automatic resolution on changes nothing at once: the governor starts from here.
    if (!next.autoResolution &&
        (applied.autoResolution || std::fabs(next.resolution - applied.resolution) > kSame)) {
        if (hooks.setEyeScale) hooks.setEyeScale(next.resolution);
        // Keeps the governors off the fixed scale just set: a change at 5 s holds them until 8 s.
        holdUntil = now + kFixedResolutionHoldNs;
    }
    if (hooks.locomotion) hooks.locomotion(next);
    if (std::fabs(next.volume - applied.volume) > kSame && hooks.volume) hooks.volume(next.volume);
    // Comes last, since the comparisons above need the old values.
    applied = next;
    return true;
}
