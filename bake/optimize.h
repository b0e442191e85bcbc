// The one call through which the packer runs the visibility bake before a scene bake, and the
// options that carry its result into that bake.
#pragma once

#include <string>
#include <vector>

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

// Fills `result` and `options` for the scene bake of `scene`; `edits` (may be null) names
// objects the bake must leave whole. True when `options` now carries a visibility result;
// false, with `result.reason` set and `options` empty, when nothing will be left out.
// The visibility bake is not built yet: always false, reason "not built yet", nothing printed.
bool optimizeForBake(const HslScene& scene, const std::vector<ObjectEdit>* edits,
                     VisibilityResult& result, BakeOptions& options);
