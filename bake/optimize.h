// The one call through which the packer runs the visibility bake before a scene bake, and the
// options that carry its result into that bake.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bake/visibility_bake.h"
#include "bake/visibility_result.h"
#include "core/home_edits.h"
#include "core/hsl_scene.h"

struct BakeOptions {
    // The visibility result to apply, owned by the caller and outliving the scene bake; null
    // when there is none.
    const VisibilityResult* vis = nullptr;
    // The encoded walk grid to store with the baked world; empty when there is none.
    std::string walkGrid;
};

// Fills `result` and `options` for the scene bake of `scene`: makes the walk world, runs the
// visibility bake on its grid and prints one "[optimize] " line on standard error. `edits` (may
// be null) names objects the bake must leave whole; `progress` (may be empty) hears how the eye
// spots go. True when `options` now carries the result and the very walk grid the spots stood
// on; false, with `result.reason` set and `options` empty, when nothing will be left out.
// Reads OH_NO_VIS_CULL and OH_VIS_DRYRUN on every call. Caller's thread; uses the worker pool.
bool optimizeForBake(const HslScene& scene, const std::vector<ObjectEdit>* edits,
                     VisibilityResult& result, BakeOptions& options);
bool optimizeForBake(const HslScene& scene, const std::vector<ObjectEdit>* edits,
                     VisibilityResult& result, BakeOptions& options, const VisProgress& progress);

namespace optimize_detail {

// The calls optimizeForBake makes into other libraries, replaceable by tests.
struct Seams {
    std::function<HomeWorld(const HslScene&)> walkWorld;
    std::function<std::vector<int32_t>(const std::vector<uint8_t>&)> targets;
};

// The library's own calls.
Seams defaultSeams();

bool optimizeForBake(const HslScene& scene, const std::vector<ObjectEdit>* edits,
                     VisibilityResult& result, BakeOptions& options, const VisProgress& progress,
                     const Seams& seams);

}  // namespace optimize_detail
