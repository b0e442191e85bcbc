// The small helpers one HSL home's load shares: reading assets from its scene archive, finding
// an asset's path, the largest streamed version of a texture, the skybox reflection cube, a
// rig's asset from captured components, texture roles, fallback colours, lightmap stems and
// the raw JSON text scanners. Archive contents and texts are outside input. A `SceneAssets`
// touches only its own loader and archive: one loader thread each, no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mesh_data.h"
#include "import/asmh.h"
#include "import/scene_loader.h"
#include "package/zip_io.h"

// Streamed texture versions: archive entry names by the folder of the base texture.
using StreamedTextures = std::map<std::string, std::vector<std::string>>;

// What the helpers of one load capture: the loader being filled, its open scene archive, the
// home's asset manifest and its streamed textures. All must outlive the helpers' calls.
struct SceneAssets {
    SceneLoader& loader;
    zipio::Reader& archive;
    const AssetManifest& manifest;
    const StreamedTextures& streamed;
};

// Entries whose name holds "/__tex_sub_targets__" and after it "/stream", keyed by the text
// before "/__tex_sub_targets__" less a leading "content/", in archive order.
StreamedTextures collectStreamedTextures(const zipio::Reader& archive);

// The bytes of "content/" + path, else of path (names matched without regard to case, read
// within the scene archive limits); empty with a verbose "MISSING" or "EXTRACT FAILED" line.
std::vector<uint8_t> readSceneAsset(const SceneAssets& s, const std::string& path);

// The archive path of the key, else of the key with package 0; none when neither is mapped.
std::optional<std::string> assetPathFor(const SceneAssets& s, const AssetKey& key);

// The asset's bytes, replaced by the largest streamed version (strictly more texels) unless
// OH_BASE_TEXTURES is set or the path has no folder.
std::vector<uint8_t> textureBytes(const SceneAssets& s, const std::string& path);

// Binds the reflection cube of the key to the mesh as compressed HDR blocks (6 layers) with the
// levels the data holds whole; leaves the mesh untouched on any failure.
void loadSkyboxReflection(const SceneAssets& s, const AssetKey& key, MeshData& mesh);

// The archive path (less a leading "content/") of the asset named by the mesh's
// "AnimatorPlatformComponent" fields at the three paths; empty when the ingestion id is
// missing or 0, or the key is not mapped.
std::string animatorAssetPath(const SceneAssets& s, const MeshData& mesh,
                              std::string_view ingestionPath, std::string_view packagePath,
                              std::string_view targetPath);

// Decodes the mesh asset of the key into positions (3 a vertex, the mesh's own space) and
// triangle indices; true only when the record decodes.
bool loadMeshGeometry(const SceneAssets& s, const AssetKey& key, std::vector<float>& positions,
                      std::vector<uint32_t>& indices);

// Texture roles by path.
enum : int32_t {
    kTextureUnusable = -1,
    kTextureBaseColor = 0,
    kTextureNormal = 1,
    kTextureOrm = 2,
    kTextureEmissive = 3,
    kTextureLightmap = 4,
};
int32_t textureRoleFromPath(std::string_view path);

// A colour for a mesh drawn without texture, from the 32-bit FNV-1a of its name: one channel
// 255, one 60, one in 100..199; R in the lowest byte, then G, then B.
uint32_t fallbackColorFor(std::string_view name);

// The lower-case name stem of an "_lmhdr" lightmap path ("t_", "_shell..." and the prefixes
// "sm_", "merged_", "lbg_", "inst_" removed); empty when the path has no "_lmhdr".
std::string lightmapStem(std::string_view path);

// Raw scanners over a captured text (plain substring searches; a key is searched with its
// quotes). `jsonNumberAfter`/`From`: the number after the first colon after the key, 0 when
// either is missing. `jsonStringAfter`: the text between the two quotes after a colon found
// from pos + len; returns the closing quote's position, or -1 with `out` unchanged.
// `jsonVec2After`: the key found from `start` and beginning at or before `limit`, then the
// numbers after the quoted words x and y; false with x and y unchanged.
float jsonNumberAfter(std::string_view text, std::string_view key);
float jsonNumberAfterFrom(std::string_view text, size_t start, std::string_view key);
long jsonStringAfter(std::string_view text, size_t pos, size_t len, std::string& out);
bool jsonVec2After(std::string_view text, size_t start, size_t limit, std::string_view key,
                   float& x, float& y);
