// Triangles of (almost) no area, left out of a mesh's index buffer before upload. They draw
// nothing, yet a near-collinear one can cost a software rasteriser minutes for a single view
// (lavapipe at some viewport sizes): leaving them out keeps the picture and the frame time.
#pragma once

#include <cstdint>
#include <vector>

namespace render {

// A triangle counts as a sliver when its width (twice its area over its longest edge) is at
// most this fraction of its longest edge: far below a pixel at any distance it is seen from.
constexpr double kSliverWidth = 1e-6;

// When some whole triangle of `indices` is a sliver of the positions `xyz` (3 floats a vertex,
// `n` vertices; every index below n): `out` = the indices without those triangles (a trailing
// partial triangle dropped too), `dropped` = how many, and true. Otherwise false and `out`
// untouched. Positions may be any floats (not finite ones are never slivers).
bool dropSlivers(const std::vector<uint32_t>& indices, const std::vector<float>& xyz, uint32_t n,
                 std::vector<uint32_t>& out, uint32_t& dropped);

}  // namespace render
