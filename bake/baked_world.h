// The world of a baked scene in binary form. A mesh collider whose triangles are exactly a
// drawn mesh's is stored as that mesh's index; the reader hands such colliders back as
// (collider, mesh) pairs for the scene reader to fill once the meshes are read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/bakeio.h"
#include "core/home_world.h"
#include "core/mesh_data.h"

namespace bake {

// (collider position, mesh index) of each collider stored by mesh index, in collider order.
using ColliderPairs = std::vector<std::pair<uint64_t, int32_t>>;

// Appends the section in the newest form, `walkGrid` in place of the world's own grid text.
// `replaced` (per mesh, may be null) marks meshes stored with fewer triangles than their own
// list: colliders equal to them keep their own geometry. Never fails.
void writeWorld(bakeio::Writer& w, const HomeWorld& world, const std::vector<MeshData>& meshes,
                const std::vector<uint8_t>* replaced, const std::string& walkGrid);

// Replaces `world` with the section of stream version `version` (3..13) and appends the
// collider pairs; their indices are not checked here. An older walkable mesh becomes a
// "Walkable area" collider at the end. Reports only through the reader's flag.
void readWorld(bakeio::Reader& r, HomeWorld& world, uint32_t version, ColliderPairs& pairs);

}  // namespace bake
