// Reading a baked scene: the stream a package carries in place of its homes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/hsl_scene.h"

// The version of the baked scene format this build reads and writes.
inline constexpr uint32_t kBakedSceneVersion = 13;
// The oldest version it still reads.
inline constexpr uint32_t kOldestBakedSceneVersion = 2;

// Reads the `size` baked bytes at `data` (outside input) into `scene`. False with "not a baked
// scene" (no "OSCN" magic) or "baked scene from a different Orvel Studio version", the scene
// untouched; or "baked scene is truncated or damaged", the scene reset to a default one.
bool unbakeScene(const uint8_t* data, size_t size, HslScene& scene, std::string& error);
