// Fragment-density-map arithmetic of the eye targets: the density of each map texel around a
// gaze centre, its packing into the map's format, the key that tells when the map must be
// rewritten, and the shift of a centred map in offset mode. Pure; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include <vulkan/vulkan.h>

namespace render {

inline constexpr float kMaxFoveationStrength = 3.0f;
inline constexpr float kStrengthSteps = 32.0f;  // strengths are kept in steps of 1/32
inline constexpr uint32_t kMinDensityTexel = 32;
inline constexpr uint64_t kNoDensityKey = ~uint64_t(0);

// round(clamp(s, 0, 3) x 32) / 32.
float roundFoveationStrength(float s);

// Gaze centre on one axis in density texels: a negative `gaze` means the middle of the eye.
int32_t densityCentre(float gaze, uint32_t eyeSide, uint32_t densityTexel);

// (y1 & 0xFFF) | (x1 & 0xFFF) << 12 | (y0 & 0xFFF) << 24 | (x0 & 0xFFF) << 36 |
// round(strength x 32) << 48.
uint64_t densityKeyFor(const int32_t x[2], const int32_t y[2], float strength);

// Fills 2 x mapWidth x mapHeight floats row by row: the (horizontal, vertical) density of each
// texel for a centre (cx, cy) in texels. Distances are scaled by the eye width on both axes.
void densityPairs(float strength, float cx, float cy, uint32_t densityTexel, uint32_t eyeWidth,
                  uint32_t mapWidth, uint32_t mapHeight, std::vector<float>& out);

// Bytes of one map texel in `format` (R8G8_UNORM 2, R16G16_SFLOAT 4, R32G32_SFLOAT 8).
uint32_t densityTexelBytes(VkFormat format);

// Appends `texels` texels packed in `format` from the pairs; stops early when they run out.
void packDensityPairs(VkFormat format, const std::vector<float>& pairs, uint32_t texels,
                      std::vector<uint8_t>& out);

// Offset of a centred map on one axis for a gaze position (negative: the middle of the eye):
// g x round((c - densityTexel x mapSide / 2) / g).
int32_t densityOffset(float gaze, uint32_t eyeSide, uint32_t densityTexel, uint32_t mapSide,
                      uint32_t granularity);

// Texels of the density map along one eye side: ceil(eyeSide x (1 + k) / densityTexel) with
// k = 1 in offset mode (the map covers twice the eye so that it can slide), else 0.
constexpr uint32_t densityMapSide(uint32_t eyeSide, uint32_t densityTexel, bool offsets) {
    const uint64_t span = uint64_t(eyeSide) * (offsets ? 2 : 1);
    return uint32_t((span + densityTexel - 1) / densityTexel);
}

// Whether the scene is drawn into a subsampled source and filtered by the smooth pass: only
// when foveated, not blocky, and the pass's pipeline could be made. Decided before any
// target is made, so a missing pipeline never leaves the final image unwritten.
constexpr bool smoothFoveationFor(bool foveated, bool blocky, bool fovPipelineMade) {
    return foveated && !blocky && fovPipelineMade;
}

}  // namespace render
