// What a scene and its world hand the walk grid builder: the drawn meshes that count for
// walking, the world's colliders (less the invisible walls no drawn geometry backs and the
// mesh colliders that repeat a drawn mesh), and the walk sites.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/home_world.h"
#include "core/hsl_scene.h"
#include "walk/walk_build.h"

// Bakes the walk grid of `scene` and its walk world `world` (both only read) with `params`,
// filling `report` when given. Null when the builder makes no grid. Any thread; the builder
// starts its own workers.
std::shared_ptr<const WalkGrid> bakeWalkGrid(const HslScene& scene, const HomeWorld& world,
                                             const WalkParams& params, WalkReport* report);

// The scene's drawn meshes that count for walking, as sources pointing into the scene's
// arrays (valid while the scene is). With `useColliderRefs`, meshes that a collider's mesh
// reference stands for are left out. Rig-driven meshes, and in a merged scene the meshes of
// every input but the first, never count.
std::vector<WalkSource> drawnWalkSources(const HslScene& scene, const HomeWorld& world,
                                         bool useColliderRefs);

// 0: the mesh does not count for walking (sky, additive, overlay, empty, see-through effect);
// 1: it counts as solid; 2: it counts as see-through.
int walkMeshUse(const MeshData& mesh);

// The local-to-world matrix of a drawn mesh: its placement when set, else scale, then
// rotation (quaternion x, y, z, w), then translation. Column-major.
void meshMatrix(const MeshData& mesh, float out[16]);

namespace walksrc_detail {

// The drawn mesh that a collider's mesh reference stands for: the decimal number that runs
// from the first byte exactly to the first ':', when below `meshCount`; else -1 (also for a
// reference holding "#floor").
int64_t referencedMesh(const std::string& reference, size_t meshCount);

// One entry per collider of `world`: 1 marks a tall box of role 0 without a mesh reference
// whose vertical faces are less than a fifth covered by triangles of `sources`.
std::vector<uint8_t> invisibleWalls(const HomeWorld& world, const std::vector<WalkSource>& sources);

// The world-space triangle mesh of a box, sphere or capsule collider (nothing for other
// kinds).
void walkShapeMesh(const WorldCollider& collider, std::vector<float>& positions,
                   std::vector<uint32_t>& indices);

// The walk sites in the builder's order: every spawn, every hotspot, then each seat's
// stand-up point (its exit offset turned by its yaw, 0.5 m ahead when the offset is shorter
// than 5 cm, 0.45 m below the seat point).
std::vector<WalkSite> walkSites(const HomeWorld& world);

}  // namespace walksrc_detail
