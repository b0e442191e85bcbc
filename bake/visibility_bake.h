// The visibility bake: eye spots over the walkable floor and at the world's seats, spawn points
// and hotspots; for each mesh, whether it stays, loses some triangles or loses all of them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "bake/visbake_depth.h"
#include "bake/visibility_result.h"
#include "core/home_edits.h"
#include "core/home_world.h"
#include "core/hsl_scene.h"
#include "walk/walk_grid.h"

// Spots done and spots in all; called from pool threads (and the caller), at most once a percent
// and once with 0 done before the first spot.
using VisProgress = std::function<void(uint64_t done, uint64_t total)>;

struct VisibilityOptions {
    float spacing = 0.35f;   // between eye spots on open floor, metres
    float edgeReach = 0.4f;  // how far past the walkable edge an edge spot may go, metres
    float eyeHeights[4] = {0.35f, 0.9f, 1.45f, 2.0f};  // above the floor, in this order
    int32_t faceSize = 256;                            // side of each cube face in texels
    uint64_t maxSpots = 9000;                          // eye spots above which the spacing grows
    std::vector<int32_t> keepMeshes;                   // mesh indices left untouched
    VisProgress progress;                              // may be empty
};

// Decides every mesh of `scene` from eye spots on `grid` (the walk grid of `world`, the walk
// world made for the scene; may be null) and at the world's points; `edits` (may be null) names
// meshes left untouched. True when `result` holds a decision for every mesh; false, with
// `result.reason` set and nothing replaced, when it refused. Scene, world and grid may come
// from packages: non-finite values give no spot, and such a mesh is kept. Changes nothing else.
bool bakeVisibility(const HslScene& scene, const HomeWorld& world, const WalkGrid* grid,
                    const std::vector<ObjectEdit>* edits, VisibilityResult& result,
                    const VisibilityOptions& options);

namespace visbake_detail {

// The eye spots of `grid` (spacing grown until at most `options.maxSpots`, six passes at most)
// followed by those of the world's seats, spawn points and hotspots, then thinned by
// OH_VIS_SPOTS. `passes` (may be null) receives the number of grid passes made.
std::vector<std::array<float, 3>> eyeSpots(const WalkGrid* grid, const HomeWorld& world,
                                           const VisibilityOptions& options, int* passes);

// One pass of grid spots at `spacing`, appended to `out`.
void gridSpots(const WalkGrid& grid, float spacing, float edgeReach, const float (&eyes)[4],
               std::vector<std::array<float, 3>>& out);

// The class of every mesh (visbake::MeshClass before the vertex checks) and how many program
// tests were made.
std::vector<uint8_t> meshClasses(const HslScene& scene, const std::vector<ObjectEdit>* edits,
                                 const std::vector<int32_t>& keepMeshes, int* programTests);

// The order in which the spots are handed to the threads: every index of `spots` once, along a
// Z-order curve over their floor positions (x, z), so that a run of consecutive entries stands
// on one patch of floor; spots at one place keep their own order. Any finite or non-finite
// values.
std::vector<uint64_t> spotOrder(const std::vector<std::array<float, 3>>& spots);

// Runs the depth test of every spot of `es` (marks cleared by visbake::clearMarks) on the
// worker pool, runs of neighbouring spots to a thread in spotOrder; the marks are those of any
// order. `progress` (may be empty) as VisibilityOptions::progress says.
void testSpots(visbake::EyeSpotScene& es, const VisProgress& progress);

}  // namespace visbake_detail
