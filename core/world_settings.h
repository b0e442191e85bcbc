// An environment's own settings, laid over the headset's while it is shown. Every field has
// an unset value (its default), so a default record overrides nothing. A package keeps the
// record in its manifest; any other environment file in a side file named by its path with
// ".settings.json" appended. The JSON forms (fromValue, toJson, fromJson) and the lookup
// live in package/ (world_settings_json.h).
#pragma once

#include <string>

#include "core/perf_settings.h"

struct WorldSettings {
    float resolution = 0;  // 0.5..2.0 when set; overrides the render scale and auto resolution
    int msaa = 0;          // 1, 2 or 4 when set
    int anisotropy = 0;    // 4, 8 or 16 when set
    float foveation = 0;   // 1.0..3.0 when set; overrides the foveation level (rounded)
    int frameRate = -1;    // 0 full, 1 half when set
    std::string tuned;     // a note left by the packer's tune command; overrides nothing

    // Brings every field to a set value of its range or to its unset value: resolution and
    // foveation that are not finite or not above 0 become 0, others are limited to their
    // ranges; msaa below 1 becomes 0, 2..3 become 2, above 3 becomes 4; anisotropy below 1
    // becomes 0, 1..7 become 4, 8..15 become 8, above 15 becomes 16; frameRate below 0
    // becomes -1, above 0 becomes 1.
    void clamp();
    // The headset's settings `headset` with this record's set fields laid over them, then
    // clamped as PerfSettings::clamp does. The foveation mode is never changed.
    PerfSettings apply(PerfSettings headset) const;
    // What the record sets, for logs: e.g. "resolution 125%, 2x MSAA, half frame rate";
    // "the headset's settings" when it sets nothing but (at most) `tuned`.
    std::string describe() const;
    // resolution and foveation within 0.001 of each other, the ints equal, tuned byte-wise.
    bool operator==(const WorldSettings& o) const;
};
