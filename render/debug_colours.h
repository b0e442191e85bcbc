// Colours and view rules of the renderer's debug views. Pure; any thread.
#pragma once

#include <cstdint>

namespace render {

// The mesh-identity colour of mesh number `id` (a hashed hue, darkened by 0.9) with `alpha`.
void meshIdColour(uint32_t id, float alpha, float out[4]);

// The cost view's colour: grey when the cost is unknown or negative, else green at
// scaleMs / 50 or less through yellow to red at scaleMs or more; alpha 0.75.
void costColour(float cost, bool known, float scaleMs, float out[4]);

// The view that setDebugView switches to for `view` (wireframe needs non-solid fill).
int32_t wantedDebugView(int32_t view, bool wireframe);

}  // namespace render
