// What the visibility bake hands the scene bake: per mesh, the triangles it keeps, and the
// counts it reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct VisibilityResult {
    // Per mesh: for a replaced mesh the index triples it keeps, in the mesh's own order
    // (possibly none); empty for the others.
    std::vector<std::vector<uint32_t>> keptIndices;
    // Per mesh: 1 when `keptIndices` takes the place of the mesh's own indices.
    std::vector<uint8_t> replaced;
    uint64_t spots = 0;      // eye spots used
    uint64_t totalTris = 0;  // triangles of all meshes
    uint64_t keptTris = 0;   // triangles left after the bake
    uint64_t emptied = 0;    // meshes left with no triangle
    uint64_t thinned = 0;    // meshes that lost some but not all triangles
    double ms = 0;           // duration of the bake
    std::string reason;      // why nothing was left out; empty on success
};
