// The guide geometry: the teleport arc with its landing marker, the seat markers and the seat
// pointer, as triangles of GuideVertex (three vertices a triangle, no indices).
#pragma once

#include <vector>

#include "core/guide_vertex.h"
#include "locomotion/locomotion.h"

// Appends the guide's triangles for `g` seen from `head` (world x, y, z) at time t (seconds,
// only for animation) to out; never clears it. This build draws nothing yet.
void buildGuide(const LocoGuide& g, const float head[3], float t, std::vector<GuideVertex>& out);
