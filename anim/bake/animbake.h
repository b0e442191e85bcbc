// The loader animation a baked scene carries: its stream turned back into a player and a saver.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/hsl_scene.h"

namespace animbake {

// Rebuilds the animation from `stream` (may be hostile) for a scene of `meshCount` meshes and
// sets the scene's player and saver. False when the stream cannot be rebuilt, the scene's
// player and saver untouched. No stream kind is readable yet: every stream is refused.
bool load(const std::vector<uint8_t>& stream, uint64_t meshCount, HslScene& scene);

// Stand-in until the start pose is built: refuses every stream, leaving `posed` empty.
bool startPose(std::vector<uint8_t>& stream, const std::vector<MeshData>& meshes,
               std::vector<std::pair<int32_t, MeshData>>& posed);

}  // namespace animbake
