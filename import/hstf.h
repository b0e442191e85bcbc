// Readers of HSTF scene descriptions: the JSON documents of a Meta home that list its entities,
// their components and parent links. Every input here is outside data: wrong types and missing
// members fall back to defaults, nothing logs, and only `componentAssetKey` throws. Documents
// and entities are `tinyjson::Value` trees; none of these functions keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mesh_data.h"
#include "core/tinyjson.h"
#include "import/asmh.h"
#include "import/mat_override.h"

// The local placement of an entity; rotation is a quaternion x, y, z, w.
struct Transform {
    float position[3] = {0, 0, 0};
    float rotation[4] = {0, 0, 0, 1};
    float scale[3] = {1, 1, 1};
};

// One drawable entity of an HSTF document, as the scene parser hands it to the loader.
struct DrawableEntity {
    std::string name;        // "name", else the id
    std::string parentPath;  // ancestors' names joined by '/', root-most first
    Transform transform;
    std::vector<EnvComponent> components;
    AssetKey mesh;
    std::vector<AssetKey> materials;
    float worldMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    uint8_t hasWorldMatrix = 0;
    uint8_t emptyTransform = 0;  // the transform component set none of its four keys
    float instanceParams[4] = {-1, -1, -1, -1};  // atlas cell, track, rate, time offset
    std::vector<MatOverride> overrides;
    AssetKey skyColorTexture;
    uint8_t isSkybox = 0;
    AssetKey skyReflectionMap;
};

// A placement's deltas: (13-character entity key, one delta object), applied in order.
using HstfDeltas = std::vector<std::pair<std::string, tinyjson::Value>>;

// Entities of one document by id, and child id -> parent id from "RelationChildOf" links.
using HstfEntityMap = std::map<std::string, const tinyjson::Value*>;
using HstfParentMap = std::map<std::string, std::string>;

// The HSTF number rule: a real or an integer gives its value, anything else 0.
inline float hstfNumber(const tinyjson::Value& v) { return float(v.asNumber()); }

// Euler angles in radians (about X, Y, Z) to the quaternion qY.qX.qZ, written x, y, z, w to
// `out`; not normalised again.
void hstfEulerToQuat(float x, float y, float z, float out[4]);

// The local transform of one entity object from its transform components (later ones
// overwrite earlier ones); the default transform when it has none.
Transform parseHstfEntityTransform(const tinyjson::Value& entity);

// The column-major TRS matrix (translation in elements 12 to 14) of a transform.
void hstfTransformMatrix(const Transform& t, float out[16]);

// The first 13 characters of the id's last '/'-separated segment (fewer when shorter).
std::string hstfGuid13(std::string_view id);

// Ancestor labels of `id` joined by '/', root-most first; at most 64 ancestors, so a cycle of
// parent links ends. A label is the ancestor's "name" (empty when not a string) when the
// entity map holds it, else its id.
std::string entityParentPath(const std::string& id, const HstfEntityMap& entities,
                             const HstfParentMap& parents);

// The last keyframe value of the curve `data[key]`, written to `out` only when every step of
// data[key].data.keyframes[last].data.value exists.
void curveLastValue(const tinyjson::Value& data, std::string_view key, float& out);

// Asset references. `componentAssetKey` reads `data[key]` (all zero when missing) and throws
// std::invalid_argument / std::out_of_range ("stoull") when a present package or ingestion id
// is not a decimal string or exceeds 64 bits. `assetKeyOf` reads the reference itself and stops
// at the first such error, keeping what it read. `overrideTextureKey` never fails: every id is
// read leniently.
AssetKey componentAssetKey(const tinyjson::Value& data, std::string_view key);
AssetKey assetKeyOf(const tinyjson::Value& ref);
AssetKey overrideTextureKey(const tinyjson::Value& ref);

// Appends one record per component of the entity that has "data", in array order, with its
// class, short name, version and flattened fields. With QMB_COMPDUMP set, one "[COMP] " line
// a component.
void captureHstfComponents(const tinyjson::Value& entity, DrawableEntity& drawable);

// Appends the (path, text) pairs of `value` under `prefix` at nesting level `depth`; nothing
// deeper than level 8.
void flattenHstfJson(const tinyjson::Value& value, const std::string& prefix,
                     std::vector<std::pair<std::string, std::string>>& out, int depth);

// Patches the document's entities with the deltas whose key is the entity's 13-character key,
// in list order. An empty list leaves the document untouched.
void applyHstfDeltas(tinyjson::Value& document, const HstfDeltas& deltas);

// Patches one entity with one delta: null components mark it "__removedByDelta"; components
// merge into the first of the same class (their fields replaced whole) or are appended.
void mergeHstfDelta(tinyjson::Value& entity, const tinyjson::Value& delta);

// World matrices of one document's entities: local TRS under the parent chain (at most `depth`
// levels, then the document's placement), remembered per id. Returned pointers live as long as
// this object. An unknown id gives the placement. One thread.
struct HstfEntityWorldMatrix {
    const HstfEntityMap& entities;
    const HstfParentMap& parents;
    std::array<float, 16> placement;
    std::map<std::string, std::array<float, 16>> memo;

    HstfEntityWorldMatrix(const HstfEntityMap& e, const HstfParentMap& p, const float parent[16]);
    const float* operator()(const std::string& id, int depth);
};

// Builds the entity map (the last of a repeated id wins) and the parent map (the last link for
// a child wins) of a document; false when it has no "entities" array.
bool hstfEntityMaps(const tinyjson::Value& document, HstfEntityMap& entities,
                    HstfParentMap& parents);

// One placement's view of a parsed document that stays untouched, so that one tree serves
// every placement: `entities` lists the "entities" array in order, each element the entity
// itself when no delta names it, else a copy patched as applyHstfDeltas would patch it (held
// in `patched`; a deque, so the pointers stay valid as it grows). Not copyable: the pointers
// refer into this object and into `document`, which must outlive it.
struct HstfView {
    const tinyjson::Value* document = nullptr;
    std::vector<const tinyjson::Value*> entities;
    std::deque<tinyjson::Value> patched;

    HstfView() = default;
    HstfView(const HstfView&) = delete;
    HstfView& operator=(const HstfView&) = delete;
};

// Fills `view` over `document` patched by `deltas`; false (view without entities) when the
// document has no "entities" array. Copies only the entities some delta names.
bool viewHstf(const tinyjson::Value& document, const HstfDeltas& deltas, HstfView& view);
// hstfEntityMaps over a view: its entities and its document's "relationships".
void hstfEntityMaps(const HstfView& view, HstfEntityMap& entities, HstfParentMap& parents);
