// The loader animation a baked scene carries: its stream turned back into a player and a saver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/hsl_scene.h"

struct GltfLoader;

namespace animbake {

// The player of a glTF home loader: a call with (t, meshes) lends `meshes` (the scene's whole
// list, in scene order) to the loader, poses it at t with `playing` set and hands it back.
// Holds one share of the loader; a call must not overlap another use of the same loader.
std::function<void(float, std::vector<MeshData>&)> player(std::shared_ptr<GltfLoader> loader);

// Makes `loader` the scene's animation: the scene's player becomes its player; the saver is
// left empty (packed homes keep no glTF animation yet). Whatever the scene held is released.
void adopt(HslScene& scene, std::shared_ptr<GltfLoader> loader);

// Rebuilds the animation from `stream` (may be hostile) for a scene of `meshCount` meshes and
// sets the scene's player and saver. False when the stream cannot be rebuilt, the scene's
// player and saver untouched. No stream kind is readable yet: every stream is refused.
bool load(const std::vector<uint8_t>& stream, uint64_t meshCount, HslScene& scene);

// Stand-in until the start pose is built: refuses every stream, leaving `posed` empty.
bool startPose(std::vector<uint8_t>& stream, const std::vector<MeshData>& meshes,
               std::vector<std::pair<int32_t, MeshData>>& posed);

// Stand-in until the stream readers are built: the meshes a stream drives (ascending, no
// repeats); every stream is refused, so the list is always empty.
std::vector<int32_t> targets(const std::vector<uint8_t>& stream);

}  // namespace animbake
