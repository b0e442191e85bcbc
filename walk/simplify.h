// Thinning of dense collision meshes by vertex clustering on a regular grid, and the one pass
// over a world's mesh colliders that applies it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/home_world.h"

// Reduces the triangle mesh (x, y, z floats a vertex; three indices a triangle) in place:
// vertices meet in grid cells of edge `tolerance` (the mesh's own units) at their mean, and
// the triangles that collapse, become slivers or repeat another are dropped. Untouched when
// the tolerance is not above 0 or there are fewer than three indices or floats. Out-of-range
// indices and vertices with a non-finite coordinate drop their triangles. Never fails.
void simplifySurfaceMesh(std::vector<float>& positions, std::vector<uint32_t>& indices,
                         float tolerance);

// Marks every mesh collider of `world` not yet marked simplified and thins those with more
// than 3000 indices to 2.5 cm cells in world space; logs the triangle totals when triangles
// went. A second call changes nothing. Cannot fail.
void simplifyWorldMeshes(HomeWorld& world);
