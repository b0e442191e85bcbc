// One run of the HSTF readers over hostile text: the document readers (transforms, parent
// paths, world matrices, component capture, the document's own deltas applied to it, world
// components over an empty archive, the drawable-entity parser with and without deltas) and the raw text scanners. Shared by the fuzz target and
// the regression test that replays its seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "import/hstf.h"
#include "import/hstf_scene.h"
#include "import/world_components.h"

inline void hstfFuzzCheck(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"farClippingPlane", "x", "lightmapUvScale"}) {
        (void)jsonNumberAfter(text, key);
        (void)jsonNumberAfterFrom(text, size / 2, key);
        float x = 0, y = 0;
        (void)jsonVec2After(text, size / 3, size / 2, key, x, y);
        std::string out;
        (void)jsonStringAfter(text, size / 4, 3, out);
    }
    std::vector<DrawableEntity> drawn;
    AssetKey sky;
    parseHstf(text, drawn, true, nullptr, &sky);
    tinyjson::Value doc;
    if (!tinyjson::tryParse(text, doc)) return;
    HstfDeltas deltas;
    for (const tinyjson::Value& d : doc["deltas"].arrayValue)
        deltas.emplace_back(hstfGuid13(d["sourceId"].strValue), d);
    drawn.clear();
    parseHstf(text, drawn, false, &deltas, nullptr);
    tinyjson::Value patched = doc;
    applyHstfDeltas(patched, deltas);
    HstfEntityMap entities;
    HstfParentMap parents;
    hstfEntityMaps(patched, entities, parents);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    HstfEntityWorldMatrix world(entities, parents, identity);
    for (const auto& [id, entity] : entities) {
        DrawableEntity d;
        d.parentPath = entityParentPath(id, entities, parents);
        d.transform = parseHstfEntityTransform(*entity);
        captureHstfComponents(*entity, d);
        (void)world(id, 16);
        for (const tinyjson::Value& c : (*entity)["components"].arrayValue) {
            try {
                (void)componentAssetKey(c["data"]["data"], "mesh");
            } catch (const std::exception&) {
            }
            (void)assetKeyOf(c["data"]["data"]["meshAsset"]);
            (void)overrideTextureKey(c["data"]["data"]["texture"]);
            float v = 0;
            curveLastValue(c["data"]["data"], "propFogDistanceCurve", v);
        }
    }
    // An empty archive: the 22-byte end record alone.
    static const uint8_t kEmptyZip[22] = {0x50, 0x4b, 0x05, 0x06};
    SceneLoader loader;
    zipio::Reader archive;
    std::string error;
    if (!zipio::openMemory(archive, kEmptyZip, sizeof kEmptyZip, error)) __builtin_trap();
    const AssetManifest manifest;
    const StreamedTextures streamed;
    const SceneAssets assets{loader, archive, manifest, streamed};
    collectWorldComponents(assets, text, deltas, identity);
    for (const WorldCollider& c : loader.world.colliders) (void)SceneLoader::verticalExtent(c);
}
