// What an HSL load gathers before it builds meshes: fallback materials and unreferenced
// textures for meshes whose own materials do not bind, the lightmap tables and the
// material-override deltas that the lightmap binding applies after the load. Archive contents
// are outside input; nothing here is fatal or reaches the load report.
#pragma once

#include <cstdint>
#include <vector>

#include "import/asmh.h"
#include "import/hsl_textures.h"
#include "import/scene_assets.h"

// One fallback material, with its main texture's base level when it was decoded.
struct MatEntry {
    AssetKey material;
    AssetKey texture;
    uint64_t shaderIngestionId = 0;
    uint32_t shaderTargetId = 0;
    uint8_t blend = 0;
    std::vector<uint8_t> pixels;  // RGBA8
    uint32_t width = 1;
    uint32_t height = 1;
    uint8_t decoded = 0;
};

// One texture that no material names, decoded to RGBA8.
struct UnrefTex {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The manifest's materials (and, when asked, its unreferenced textures, largest first) in the
// manifest's iteration order, package-0 copies left out; textures are decoded only when
// `allEntitiesNoMat` (materials) or OH_UNREF_TEX / QMB_SKYIBL (unreferenced textures) say so.
void gatherFallbacks(const SceneAssets& s, bool allEntitiesNoMat, std::vector<MatEntry>& mats,
                     std::vector<UnrefTex>& unref);

// Fills the loader's lightmap cache, entity names, override lightmaps and their UV transforms
// from the manifest and the archive's lightmap, template and scene texts; logs the scene's clip
// planes.
void gatherLightmapTables(const SceneAssets& s);

// Fills the loader's constant, texture and lightmap override tables from the archive's HSTF
// delta texts; texture overrides are loaded through `t`.
void gatherOverrideDeltas(const SceneAssets& s, HslTextures& t);
