// The shader variant bake: per program, a vertex stage with an invariant position output,
// an alpha-only fragment stage for the cut-out depth prepass, and one specialised fragment
// stage per distinct material key of the meshes drawn with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/hsl_scene.h"
#include "core/mesh_data.h"
#include "shadertex/material_blocks.h"
#include "shadertex/spv_fold.h"

namespace shaderbake {

// The variant key of one material: FNV-1a (the project's start value) over the float mode
// (4 bytes, little-endian), then for each (set, binding) of `blockPairs` in order the set,
// the binding and the byte count n that `fetch` answers (each 4 bytes, little-endian; n is 0
// when it answers false), the n bytes, and, when it supplies a constness test, one byte per
// position (1 constant, 0 not). The renderer computes the same key to find a baked variant.
uint64_t variantKey(int32_t floatsMode, const std::vector<std::pair<uint32_t, uint32_t>>& blockPairs,
                    const spvspec::FetchFn& fetch);

// Rewrites, for every program in `programs`: `invariantVertex`, `alphaOnlyFragment`,
// `prepared` (1) and `variants` (one per distinct key among the meshes whose program, as
// `programOf` names it, is that program; a name not in the map means none). `ambient`
// points to three floats (the scene's ambient colour), scaled by 1.8 unless
// `ambientFromProbes`. `sceneSize` and `lightSize` are the byte sizes of the set-0 and set-1
// buffers whose constant images the keys hash. Stages may be hostile: malformed ones get no
// variants. Single-threaded; the same inputs always give the same result.
void bakePrograms(const std::vector<MeshData>& meshes, const std::function<std::string(const MeshData&)>& programOf,
                  const float* ambient, bool ambientFromProbes, std::map<std::string, ShaderProgramSrc>& programs,
                  uint32_t sceneSize, uint32_t lightSize);

// `words` (may be hostile) with Invariant added after every BuiltIn Position decoration (on
// a variable or a block member); an unchanged copy for a module that is not SPIR-V or does
// not walk cleanly.
std::vector<uint32_t> invariantPosition(const std::vector<uint32_t>& words);

// The fragment module `words` (may be hostile) rewritten to store the colour output's alpha
// in all four components; empty when the module is malformed, has no 4-component Location-0
// output, or writes that output through an access chain.
std::vector<uint32_t> alphaOnly(const std::vector<uint32_t>& words);

// True when `text` contains `needle` (zero-terminated, must not be null).
bool contains(const std::string& text, const char* needle);

}  // namespace shaderbake
