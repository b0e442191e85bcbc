// Small drawn meshes for the walk world's tests: horizontal and upright rectangles.
#pragma once

#include "core/mesh_data.h"

namespace scenetest {

// A horizontal rectangle at height y, facing up.
inline MeshData quadMesh(float x0, float z0, float x1, float z1, float y, const char* name = "floor") {
    MeshData m;
    m.name = name;
    m.positions = {x0, y, z0, x1, y, z0, x1, y, z1, x0, y, z1};
    m.indices = {0, 2, 1, 0, 3, 2};
    return m;
}

// An upright rectangle in the plane x = const.
inline MeshData wallMesh(float x, float z0, float z1, float y0, float y1) {
    MeshData m;
    m.name = "wall";
    m.positions = {x, y0, z0, x, y0, z1, x, y1, z1, x, y1, z0};
    m.indices = {0, 1, 2, 0, 2, 3};
    return m;
}

}  // namespace scenetest
