/*
 * Sets up and runs the visibility bake ahead of a scene bake, then hands its result and walk grid
 * on through BakeOptions. The public overloads forward to the one in optimize_detail, which
 * reaches the walk world and the animation targets through Seams. `options` is emptied first and
 * filled only after bakeVisibility succeeds, so every false return leaves it empty.
 */
#include "bake/optimize.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "anim/stream/animbake.h"
#include "walk/walk_grid.h"
#include "walk/walk_world.h"

namespace optimize_detail {

Seams defaultSeams() {
    Seams s;
    s.walkWorld = walkWorld;
    s.targets = animbake::targets;
    return s;
}

bool optimizeForBake(const HslScene& scene, const std::vector<ObjectEdit>* edits,
                     VisibilityResult& result, BakeOptions& options, const VisProgress& progress,
                     const Seams& seams) {
    result = VisibilityResult();
    options.vis = nullptr;
    options.walkGrid.clear();
    // Only the variable's presence counts: "0" turns the bake off as well.
    if (std::getenv("OH_NO_VIS_CULL")) {
        result.reason = "turned off (OH_NO_VIS_CULL)";
        return false;
    }

    VisibilityOptions vis;
    vis.spacing = 0.35f;
    vis.edgeReach = 0.4f;
    const float eyes[4] = {0.35f, 0.9f, 1.45f, 2.0f};
    for (int k = 0; k < 4; ++k) vis.eyeHeights[k] = eyes[k];
    vis.faceSize = 256;
    vis.maxSpots = 9000;
    vis.progress = progress;

    // bakeScene refuses a player without a saver too, so the costly work is skipped early.
    if (scene.player && !scene.saver) {
        result.reason = "the home's animation can't be stored (it isn't baked)";
        return false;
    }
    if (scene.saver) {
        // This stream serves only to find the animation's targets; bakeScene saves its own.
        std::vector<uint8_t> stream;
        scene.saver(stream);
        vis.keepMeshes = seams.targets(stream);
    }

    const HomeWorld world = seams.walkWorld(scene);
    // The spots stand on the grid as it is stored (heights in steps), so that a bake of the
    // baked scene, which reads that grid back, finds the same spots and keeps what this kept.
    std::string gridText = world.grid ? encodeWalkGrid(*world.grid) : std::string();
    std::shared_ptr<const WalkGrid> stored = gridText.empty() ? nullptr : decodeWalkGrid(gridText);
    // Falls back to the unrounded grid when the text does not decode. The pointer borrows from
    // `stored` or `world`, which both outlive the call below.
    const WalkGrid* grid = stored ? stored.get() : world.grid.get();
    if (!bakeVisibility(scene, world, grid, edits, result, vis)) {
        std::fprintf(stderr, "[optimize] nothing left out: %s\n", result.reason.c_str());
        return false;
    }
    options.vis = &result;
    // The second branch dereferences world.grid, so it relies on bakeVisibility returning false
    // for a null grid.
    options.walkGrid = stored ? std::move(gridText) : encodeWalkGrid(*world.grid);

    // A dry run still passes on the result and the grid, but with no mesh flagged bakeScene writes
    // full index lists.
    if (std::getenv("OH_VIS_DRYRUN")) {
        std::fill(result.replaced.begin(), result.replaced.end(), uint8_t(0));
        result.keptTris = result.totalTris;
    }
    // Unsigned, so keptTris must not exceed totalTris. With 750 of 1000 kept, 250 are left out,
    // 25.0%.
    const uint64_t left = result.totalTris - result.keptTris;
    const double share = result.totalTris ? 100.0 * double(left) / double(result.totalTris) : 0.0;
    std::fprintf(stderr,
                 "[optimize] from %zu eye spots: %zu of %zu triangles left out (%.1f%%), %zu "
                 "meshes emptied, %zu thinned, %.1f s\n",
                 size_t(result.spots), size_t(left), size_t(result.totalTris), share,
                 size_t(result.emptied), size_t(result.thinned), result.ms / 1000.0);
    return true;
}

}  // namespace optimize_detail

bool optimizeForBake(const HslScene& scene, const std::vector<ObjectEdit>* edits,
                     VisibilityResult& result, BakeOptions& options, const VisProgress& progress) {
    return optimize_detail::optimizeForBake(scene, edits, result, options, progress,
                                            optimize_detail::defaultSeams());
}

bool optimizeForBake(const HslScene& scene, const std::vector<ObjectEdit>* edits,
                     VisibilityResult& result, BakeOptions& options) {
    return optimizeForBake(scene, edits, result, options, VisProgress());
}
