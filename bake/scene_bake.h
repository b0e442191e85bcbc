// The scene bake: a loaded scene written as a baked scene, with the work the runtime should
// not redo on every load done first (start pose, thinned colliders, walk grid, specialised
// programs, smaller texture levels, triangles no eye sees left out).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bake/optimize.h"
#include "core/hsl_scene.h"

// Progress of a bake: the phase's name ("textures") and its count done of all; an empty name
// ends the phase, before the bake prints its line. Called from worker threads, one call at a
// time.
using BakeProgress = std::function<void(const char* phase, uint64_t done, uint64_t total)>;

// Writes the baked scene of `scene` (only read; never changed) into `out`. `options` (may be
// null) carries a visibility result and a walk grid text; a result whose flags do not number
// the scene's meshes is ignored. False only with "this home's animation can't be stored" or
// "this home's animation couldn't be stored", `out` then unchanged. Main thread; uses the
// worker pool and the texture cache (OH_NO_BAKE_MIPS, read once a process, turns levels off).
bool bakeScene(const HslScene& scene, std::vector<uint8_t>& out, std::string& error,
               const BakeOptions* options, const BakeProgress& progress = {});

namespace scenebake_detail {

// The scene the bake writes and, per mesh, the record to write.
struct Plan {
    const HslScene* baked = nullptr;  // the given scene or `copy`
    HslScene copy;                    // filled only when the start pose moved a vertex
    std::vector<const MeshData*> records;
};

// Takes the posed meshes (mesh index, start pose): when one's positions differ from the
// scene's mesh at its index, the plan bakes a copy holding every posed mesh; otherwise the
// given scene, with the posed meshes as the records of their indices. Indices outside the
// scene are ignored. The plan points into `scene` and into itself: do not move it.
void planScene(const HslScene& scene, std::vector<std::pair<int32_t, MeshData>>& posed, Plan& plan);

// The key in scene.programs of the program of `mesh`: findProgram's, else for a sky mesh the
// first key holding "skybox" in any letter case; empty when none.
std::string programOf(const HslScene& scene, const MeshData& mesh);

}  // namespace scenebake_detail
