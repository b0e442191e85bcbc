// One run of the HSTF readers over hostile text: the document readers (transforms, parent
// paths, world matrices, component capture, the document's own deltas applied to it, world
// components over an empty archive, the drawable-entity parser with and without deltas, the
// document read whole and streamed) and the raw text scanners. Shared by the fuzz target and
// the regression test that replays its seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "import/hstf.h"
#include "import/hstf_scene.h"
#include "import/world_components.h"

// Reads the document whole and streamed: both refuse it, or both give the same drawable
// records and index; anything else traps.
inline void hstfStreamedCheck(const uint8_t* data, size_t size, const HstfDeltas& deltas) {
    HstfDoc whole, streamed;
    bool wholeRead = true, streamedRead = true;
    try {
        readHstfDoc(std::vector<uint8_t>(data, data + size), SIZE_MAX, whole);
    } catch (const std::exception&) {
        wholeRead = false;
    }
    try {
        readHstfDoc(std::vector<uint8_t>(data, data + size), 0, streamed);
    } catch (const std::exception&) {
        streamedRead = false;
    }
    if (wholeRead != streamedRead) __builtin_trap();
    if (!wholeRead) return;
    HstfView a, b;
    const bool listed = viewHstf(whole, deltas, a);
    if (listed != viewHstf(streamed, deltas, b)) __builtin_trap();
    if (!listed) return;
    if (a.size() != b.size()) __builtin_trap();
    HstfIndex ia, ib;
    indexHstf(a, ia);
    indexHstf(b, ib);
    if (ia.byId.size() != ib.byId.size() || ia.placing != ib.placing) __builtin_trap();
    for (size_t i = 0; i < ia.byId.size(); ++i)
        if (ia.byId[i].id != ib.byId[i].id || ia.byId[i].at != ib.byId[i].at ||
            ia.byId[i].label != ib.byId[i].label || ia.byId[i].world != ib.byId[i].world)
            __builtin_trap();
    std::vector<DrawableEntity> da, db;
    parseHstf(a, ia, da, false, nullptr);
    parseHstf(b, ib, db, false, nullptr);
    if (da.size() != db.size()) __builtin_trap();
    for (size_t i = 0; i < da.size(); ++i) {
        if (da[i].name != db[i].name || da[i].parentPath != db[i].parentPath ||
            da[i].components.size() != db[i].components.size())
            __builtin_trap();
        for (size_t c = 0; c < da[i].components.size(); ++c)
            if (da[i].components[c].fields != db[i].components[c].fields) __builtin_trap();
    }
}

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
    // The same document read streamed walks as the whole tree does.
    hstfStreamedCheck(data, size, deltas);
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
