// Skeletal rigs of HSL homes: finds each rig's skeleton and clip in the scene archive, pairs
// the rig with the loaded meshes it drives (by the meshes' animator references, their paths or
// their joint palettes), remaps their joint indices onto the skeleton and records rig groups;
// meshes that no rig drives lose their skinning. Archive contents are outside input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/hsl_scene.h"
#include "import/scene_assets.h"

// The blob readers the rig pass uses; the animation library's by default.
struct RigReaders {
    bool (*skeleton)(const uint8_t* data, size_t size, RendSkel& out);
    bool (*clip)(const uint8_t* data, size_t size, int32_t skeletonJoints, RendClip& out);
};
RigReaders defaultRigReaders();
// The readers every load uses; tests replace them (set before a load, restored after).
extern RigReaders g_rigReaders;

// Runs the rig pass over the loader's meshes and the archive of `s`, filling `animGroups`.
void pairRigs(const SceneAssets& s, const RigReaders& readers);
