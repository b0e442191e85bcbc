// Materials and textures of HSL homes: binding a MATL material to a mesh (program, constants,
// blend class, textures by role and by sampler-name hash) and the per-load texture loaders
// with their caches. Texture data stays compressed ASTC wherever it can; only sky cubes, LDR
// lightmaps and data that is not plain ASTC are decoded. Archive contents are outside input.
// One `HslTextures` per load, used by that load's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mesh_data.h"
#include "core/tex_source.h"
#include "import/matl.h"
#include "import/rendtxtr.h"
#include "import/scene_assets.h"

// One cached texture: decoded RGBA8 pixels and/or its compressed sources.
struct DecodedTex {
    uint8_t ok = 0;
    std::vector<uint8_t> pixels;  // RGBA8; empty when the texture stays compressed
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;              // the record's format code (none is read: 0)
    std::vector<uint8_t> cubePixels;  // six RGBA8 faces, face after face
    uint32_t cubeSize = 0;            // face side, 0 when no cube
    std::shared_ptr<const TexSource> source;
    std::shared_ptr<const TexSource> cubeSource;  // 6 layers
};

// One cached HDR texture; neither `half` nor `source` marks one that did not load.
struct HdrEntry {
    std::shared_ptr<const std::vector<uint16_t>> half;  // RGBA16F, 4 halves a texel
    std::shared_ptr<const TexSource> source;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Largest decoded output a single decode may produce (bytes).
inline constexpr uint64_t kMaxDecodeBytes = 1ull << 30;
inline constexpr uint32_t kLdrTexelBytes = 4;
inline constexpr uint32_t kHdrTexelBytes = 16;  // HDR decodes hold floats on the way

// True when decoding `layers` images of w x h texels at `texelBytes` a texel stays within
// kMaxDecodeBytes; checked before every decode, since overcommit hides a failed allocation.
bool decodeFits(uint32_t w, uint32_t h, uint32_t layers, uint32_t texelBytes);

// The per-load texture state of one HSL load.
struct HslTextures {
    const SceneAssets& assets;
    std::map<std::string, std::shared_ptr<DecodedTex>> decoded;  // path [+ "#hdr"] [+ "#src"]
    std::map<std::string, HdrEntry> hdr;                         // path [+ "#raw"]

    explicit HslTextures(const SceneAssets& a) : assets(a) {}

    // The texture at `path`, cached by path and flags (a failure is cached too); never null.
    // Problems go to the loader's skipped list.
    std::shared_ptr<DecodedTex> loadTexture(const std::string& path, bool hdr, bool sky,
                                            bool keepSource);
    // The HDR texture at `path` (raw: RGBA16F data taken as it is), cached.
    HdrEntry& loadHdrTexture(const std::string& path, bool raw);
    // Binds the base colour (and a sky texture's cube) of the key to the mesh; false when
    // the key is not in the manifest or the texture does not load.
    bool loadBaseTexture(const AssetKey& key, MeshData& mesh);
    // The pixels (and the source when `source` is given) of the key's texture.
    bool loadTextureByKey(const AssetKey& key, std::vector<uint8_t>& pixels, uint32_t& width,
                          uint32_t& height, std::shared_ptr<const TexSource>* source);
};

// The compressed HDR source of a texture's data (bytes hostile, `info` from
// parseRendtxtrHeader): the full mip chain when the data holds it exactly, else level 0; null
// when the data is raw half floats or RGBA8, shorter than level 0 or outside `bytes`.
std::shared_ptr<const TexSource> hdrAstcSource(const std::vector<uint8_t>& bytes,
                                               const RendtxtrInfo& info);

// Binds the material to the mesh: shader program and its blend class, constants, textures by
// role and by sampler hash. True when the base colour texture was bound.
bool applyMaterial(HslTextures& t, const MatlmatlInfo& mat, MeshData& mesh);

// The header record the loader starts every texture read from: an 8 x 8 footprint, one face,
// no data size (the reader settles them).
RendtxtrInfo textureHeaderStart();

// The archive path of the key under package 0 first, then under its own package.
std::optional<std::string> pathPackageZeroFirst(const SceneAssets& s, const AssetKey& key);

// murmur3_x86_32 (seed 0) of a name; the sampler-name table's role of a hash (-1 none).
uint32_t nameHash(const std::string& name);
int32_t samplerRole(uint32_t hash);
