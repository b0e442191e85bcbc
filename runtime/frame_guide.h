// The frame loop's guide: the frame's guide triangles with the comfort vignette, and the
// debug world overlay.
#pragma once

#include <vector>

#include "core/guide_vertex.h"
#include "core/home_world.h"
#include "core/perf_settings.h"
#include "locomotion/locomotion.h"

// The comfort vignette's level and the rig it last saw.
struct VignetteState {
    bool haveRig = false;
    float rig[16] = {};
    float level = 0;
};

// The frame's guide into `out` (cleared first): buildGuide of `g` from the head (translation
// of worldFromHead) at time t, with only the pointed seat markers when the seatMarkers
// setting is off; then the comfort vignette when the vignette setting is on and the rig moved
// or turned smoothly (a teleport or a snap turn gives none). Matrices column-major.
void frameGuide(const LocoGuide& g, const float worldFromHead[16], const float rig[16], float t,
                float dt, const PerfSettings& settings, VignetteState& v,
                std::vector<GuideVertex>& out);

// The debug world overlay of `world` (its walk grid when attached): empty unless `on`.
std::vector<GuideVertex> worldOverlay(const HomeWorld& world, bool on);
