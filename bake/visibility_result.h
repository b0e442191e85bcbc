// What the visibility bake hands the scene bake. Only the member the world writer reads is
// here so far; the visibility bake adds the rest.
#pragma once

#include <cstdint>
#include <vector>

struct VisibilityResult {
    // Per mesh: 1 when the bake dropped triangles, so the stored mesh carries fewer than its
    // own index list.
    std::vector<uint8_t> replaced;
};
