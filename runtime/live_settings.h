// Changed settings taking effect while a home is shown: what can change in place does (the
// foveation, the eye resolution, locomotion, the volume); what needs new GPU resources asks
// for a restart of the process.
#pragma once

#include <cstdint>
#include <functional>

#include "core/perf_settings.h"
#include "runtime/governors.h"

// The base foveation strength of a set of settings.
float baseFoveationOf(const PerfSettings& s);

struct LiveSettingsHooks {
    std::function<float()> applyFoveation;  // as GovernorHooks::applyFoveation
    std::function<void(float)> setEyeScale;
    std::function<void(const PerfSettings&)> locomotion;  // turn, snap, walk, teleport, speed
    std::function<void(float)> volume;  // the new device-wide volume, for both players
};

// Applies `next` over `applied` (the settings in force; `next` becomes them). `previousBase`
// is the base foveation before the change that led here. Does nothing when nothing changed;
// else logs "settings now", and sets `restartWanted` for msaa, anisotropy or foveation on/off.
// A fixed resolution holds the governors 3 s from `now` (steady ns). True when applied.
bool applyLiveSettings(PerfSettings& applied, const PerfSettings& next, float previousBase,
                       GovernorState& g, int64_t& holdUntil, int64_t now, bool& restartWanted,
                       const LiveSettingsHooks& hooks);
