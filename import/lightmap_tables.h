// Override lightmaps of HSL homes found by mesh name, and the decoded-lightmap cache record of
// one lightmap binding pass. The tables point into the loaders' own tables, which must outlive
// them; they live for one binding call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mesh_data.h"
#include "core/tex_source.h"
#include "import/scene_loader.h"

// Override lightmaps and their coordinate transforms by lower-cased entity name.
struct LightmapNameTables {
    std::map<std::string, const std::vector<uint8_t>*> lightmaps;
    std::map<std::string, const std::array<float, 4>*> transforms;
};

// Adds the non-empty override lightmaps of `from` under the names their entity keys have in
// `own`'s entity names, else in `other`'s (null when the home loads alone); keys named in
// neither are skipped. A name already present is replaced: the last writer wins.
void collectOverrideLightmaps(const SceneLoader& own, const SceneLoader* other,
                              const SceneLoader& from, LightmapNameTables& tables);

// One decoded lightmap of the cache: RGBA16F texels or compressed HDR blocks; both empty
// records a lightmap that failed to decode. Destruction releases `source`, then `half`.
struct Decoded {
    std::shared_ptr<const std::vector<uint16_t>> half;
    std::shared_ptr<const TexSource> source;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Decoded lightmaps of one binding call by (byte count, content hash) of their record bytes.
using LightmapDecodeCache = std::map<std::pair<uint64_t, uint64_t>, Decoded>;

// The content key of lightmap record bytes: their count and the 64-bit FNV-1a (from
// kFnvStart) of at most about 8192 bytes sampled at a fixed step.
std::pair<uint64_t, uint64_t> lightmapContentKey(const std::vector<uint8_t>& bytes);

// Binds the lightmap record `bytes` (hostile) to the mesh, decoded once per `cache`: kept as
// compressed HDR blocks where it can, else decoded to half floats. `uvScaleOffset` (scale u, v,
// offset u, v) may be null. False, with the mesh untouched, when nothing decodes.
bool applyLightmap(MeshData& mesh, const std::vector<uint8_t>& bytes, const float* uvScaleOffset,
                   LightmapDecodeCache& cache);
