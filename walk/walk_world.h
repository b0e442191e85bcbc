// The walk world of a loaded scene: its world copy with big mesh colliders thinned and a walk
// grid attached, taken from the world itself, from the walk cache shared by every program
// that bakes walk grids, or baked now and cached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/home_world.h"
#include "core/hsl_scene.h"

// The world to walk in: a copy of scene.world with its mesh colliders simplified and `grid`
// attached when one could be had. Never fails (without geometry the world has no grid);
// cache errors never reach the caller. Logs one "[walk] " line on where the grid came from.
// Any thread; reads OH_NO_WALK_CACHE once a process.
HomeWorld walkWorld(const HslScene& scene);

// The walk cache folder: the cache base + "/orvel-home/walk", or "" when there is no cache
// base. Creates nothing.
std::string walkCacheDir();

// `world` with the scene's geometry colliders appended when it has gravity zones and no
// collider of role 0, 2 or 4.
HomeWorld finishWalkWorld(const HslScene& scene, HomeWorld world);

// One world-space mesh collider (role 0) per drawn opaque mesh of the scene, thinned to
// 2.5 cm; meshes whose world box is longer than 200 m along an axis give none.
std::vector<WorldCollider> geometryColliders(const HslScene& scene);

namespace walkworld_detail {

// Most ".owg" files the cache keeps.
constexpr size_t kMaxCacheFiles = 300;

// The cache key of `scene` with its simplified world copy `world`: FNV-1a over the build
// stamp, every input's path, size and time, and the world's JSON text.
uint64_t walkCacheKey(const HslScene& scene, const HomeWorld& world);

// The cache file name of a key: 16 lower-case hex digits + ".owg".
std::string walkCacheName(uint64_t key);

// Deletes the oldest ".owg" files of `dir` (by modification time, then path) until at most
// `keep` remain; touches nothing else. Errors are ignored.
void pruneWalkCache(const std::string& dir, size_t keep = kMaxCacheFiles);

// Writes `text` as the cache file `path` through a per-writer working file and one rename;
// a failed write or close removes the working file and renames nothing. False on failure.
bool writeWalkCache(const std::string& path, const std::string& text);

}  // namespace walkworld_detail
