#include "walk/world_simplify.h"

namespace {
constexpr int32_t kMeshCollider = 3;
}

// Stand-in until the walk builder's surface simplification arrives: colliders are marked
// simplified and keep their triangles.
void simplifyWorldMeshes(HomeWorld& world) {
    for (WorldCollider& c : world.colliders)
        if (c.kind == kMeshCollider && !c.simplified) c.simplified = 1;
}
