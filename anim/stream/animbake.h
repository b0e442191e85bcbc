// The loader animation of Clay and glTF homes as a scene carries it: a player and a saver made
// from the loader, the animation stream the saver writes, and the loader rebuilt from a stream.
//
// A stream is one kind byte (1 Clay, 2 glTF) and that kind's body, nothing after it; the
// bodies are in clay_stream.cpp and gltf_stream.cpp. A loader is not locked: player, saver and
// save calls on one loader (or on copies of one scene, which share it) must not overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/bakeio.h"
#include "core/hsl_scene.h"

struct GltfLoader;
struct OpaLoader;

namespace animbake {

using Player = std::function<void(float, std::vector<MeshData>&)>;
using Saver = std::function<void(std::vector<uint8_t>&)>;

constexpr uint8_t kClayStream = 1;
constexpr uint8_t kGltfStream = 2;
// Mesh count that accepts every mesh index (no scene at hand).
constexpr uint64_t kAnyMeshCount = UINT64_MAX;

// A loader rebuilt from a stream: at most one of the two is set.
struct Animator {
    std::shared_ptr<OpaLoader> clay;
    std::shared_ptr<GltfLoader> gltf;
};

// The Clay body (no kind byte). saveClay never fails and does not change the loader.
// loadClay reads a body from hostile bytes: null when it does not read or a check fails; every
// mesh index is below `meshCount`. The reader is left after the last byte consumed.
void saveClay(const OpaLoader& loader, bakeio::Writer& w);
std::shared_ptr<OpaLoader> loadClay(bakeio::Reader& r, uint64_t meshCount);

// The glTF body, as the Clay one.
void saveGltf(const GltfLoader& loader, bakeio::Writer& w);
std::shared_ptr<GltfLoader> loadGltf(bakeio::Reader& r, uint64_t meshCount);

// The whole stream of `loader` into `out` (emptied first, capacity kept).
void save(const OpaLoader& loader, std::vector<uint8_t>& out);
void save(const GltfLoader& loader, std::vector<uint8_t>& out);

// Rebuilds `stream` (hostile) for a scene of `meshCount` meshes into `a` (released first).
// True only when a loader was built and the body ends exactly at the stream's end.
bool rebuild(const std::vector<uint8_t>& stream, uint64_t meshCount, Animator& a);

// The player of a loader: a call with (t, meshes) lends `meshes` (the scene's whole list, in
// scene order) to the loader, poses it at t with `playing` set and hands it back. Holds one
// share of the loader and allocates nothing itself.
Player player(std::shared_ptr<OpaLoader> loader);
Player player(std::shared_ptr<GltfLoader> loader);

// Makes `loader` the scene's animation: its player and a saver writing its stream; whatever
// the scene held is released.
void adopt(HslScene& scene, std::shared_ptr<OpaLoader> loader);
void adopt(HslScene& scene, std::shared_ptr<GltfLoader> loader);

// Rebuilds `stream` (hostile) for a scene of `meshCount` meshes and sets the scene's player to
// the rebuilt loader's and its saver to one writing back a copy of `stream`. False when the
// stream does not rebuild; the scene's player and saver are then untouched.
bool load(const std::vector<uint8_t>& stream, uint64_t meshCount, HslScene& scene);

// The meshes a stream's records drive, ascending, no repeats; empty when it does not rebuild.
std::vector<int32_t> targets(const std::vector<uint8_t>& stream);

// Plays a loader rebuilt from `stream` once at time 0 on copies of the meshes it drives and
// returns them in `posed` (ascending index); `stream` is rewritten from the played loader, so
// it carries the prepared records. False (stream unchanged, `posed` empty) when the stream
// does not rebuild for `meshes.size()` meshes. Never touches the scene's own loader.
bool startPose(std::vector<uint8_t>& stream, const std::vector<MeshData>& meshes,
               std::vector<std::pair<int32_t, MeshData>>& posed);

// startPose on the scene's own stream and meshes, the posed meshes moved into the scene. False
// with the scene unchanged when it has no saver or its stream does not rebuild.
bool toStart(HslScene& scene);

// The meshes `player` changes: it is called at 0, at four sample times (0.1 s, 0.5 s, then
// 0.37 and 0.71 of `loop`, or 3.7 s and 7.1 s without a loop) and at 0 again, and a mesh whose
// animatable state differs from its state at 0 at any sample is listed. Ascending. Leaves the
// meshes in their start pose. Fingerprints run on the process pool.
std::vector<int32_t> findAnimatedMeshes(const Player& player, std::vector<MeshData>& meshes,
                                        float loop);

}  // namespace animbake
