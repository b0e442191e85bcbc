// The scene side of HSTF documents: drawable entities with their meshes, materials, overrides
// and skybox references, the scene fog, and the walk of a home's template hierarchy that
// places every drawable entity in world space.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "import/hstf.h"
#include "import/scene_assets.h"

// Appends one record per drawable entity of the HSTF text (outside input) to `out`, entities
// in id order, after patching the document with `deltas` (may be null). Fog components write
// g_sceneFog under its mutex. The first skybox component without a skybox mesh fills
// `skyReflection` (may be null) while its ingestion id is 0. A malformed text or id ends the
// parse quietly, keeping the records appended before; `verbose` writes "[HSTF] " lines.
void parseHstf(std::string_view text, std::vector<DrawableEntity>& out, bool verbose,
               const HstfDeltas* deltas, AssetKey* skyReflection);

// Most drawable records one load collects, and most template expansions it starts.
inline constexpr size_t kHstfEntityCap = 200000;
inline constexpr uint64_t kHstfInstanceCap = 100000;
// Nesting budget of the top document (the top document included).
inline constexpr int kHstfTopDepth = 6;

// The expansion of one home's HSTF hierarchy: documents read through the archive, drawable
// records placed in world space, world components collected per document. One load, one thread.
struct HstfWalk {
    const SceneAssets& assets;
    std::vector<DrawableEntity> entities;  // in walk order
    std::set<std::string> active;          // documents on the current chain
    std::set<std::string> expanded;        // documents expanded at least once
    uint64_t instances = 0;
    bool capLogged = false;
    AssetKey skyReflection;

    explicit HstfWalk(const SceneAssets& s) : assets(s) {}
    // Expands the document at archive path `path` (depth budget, placement of its parent as a
    // transform and as a matrix, deltas from its placement, instance-name prefix).
    void walk(const std::string& path, int depth, const Transform& parent,
              const float parentMatrix[16], const HstfDeltas& deltas, const std::string& prefix);
};

// `v` turned by the unit quaternion `q` (x, y, z, w).
void rotateByQuaternion(const float q[4], const float v[3], float out[3]);
// parent ∘ child: the child's transform placed under its parent's.
Transform composeTransform(const Transform& parent, const Transform& child);
