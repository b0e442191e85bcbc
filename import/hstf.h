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
#include <unordered_map>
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

// What every reader of one placement needs of each entity, kept small: the entities that have
// an id, in byte order of their ids (the last of a repeated id wins), each with its place in
// the view, its label (its "name" when it has that member, as text, else its id), its local
// transform and whether it carries a world component (spawn, seat, hotspot, wall spot,
// collider); the parent map; and the view places, in order, of the entities that place a
// template (a "type" member).
struct HstfIndex {
    struct Entry {
        std::string id;
        size_t at = 0;
        std::string label;
        Transform local;
        bool world = false;  // has a world component
    };
    std::vector<Entry> byId;
    HstfParentMap parents;
    std::vector<size_t> placing;  // view places of entities with a "type" member, in order

    // The entry of `id`, or null.
    const Entry* find(std::string_view id) const;
};

// Ancestor labels of `id` from an index, as entityParentPath gives them from the entity map.
std::string entityParentPath(const std::string& id, const HstfIndex& index);

// World matrices of one document's entities: local TRS under the parent chain (at most `depth`
// levels, then the document's placement), remembered per id. Returned pointers live as long as
// this object. An unknown id gives the placement. One thread. Over an entity map, or over an
// index (whose local transforms it uses).
struct HstfEntityWorldMatrix {
    const HstfEntityMap* entities = nullptr;
    const HstfIndex* index = nullptr;
    const HstfParentMap& parents;
    std::array<float, 16> placement;
    std::unordered_map<std::string, std::array<float, 16>> memo;

    HstfEntityWorldMatrix(const HstfEntityMap& e, const HstfParentMap& p, const float parent[16]);
    HstfEntityWorldMatrix(const HstfIndex& i, const float parent[16]);
    const float* operator()(const std::string& id, int depth);
};

// Builds the entity map (the last of a repeated id wins) and the parent map (the last link for
// a child wins) of a document; false when it has no "entities" array.
bool hstfEntityMaps(const tinyjson::Value& document, HstfEntityMap& entities,
                    HstfParentMap& parents);

// A document as the walk keeps it between its placements: the whole tree, or, for a text
// above the resident limit, the text itself with the byte offset of each element of its
// "entities" array, parsed again whenever a placement walks it, so that a document of many
// entities never holds all their trees at once. Not copyable (views point into it).
struct HstfDoc {
    tinyjson::Value tree;           // the resident form
    bool streamed = false;          // the streamed form below holds the document
    std::vector<uint8_t> text;      // streamed: the document's bytes
    std::vector<size_t> starts;     // streamed: where each element of "entities" begins
    bool entitiesArray = false;     // streamed: "entities" is an array
    tinyjson::Value relationships;  // streamed: the "relationships" member

    HstfDoc() = default;
    HstfDoc(const HstfDoc&) = delete;
    HstfDoc& operator=(const HstfDoc&) = delete;
};

// Texts above this many bytes are kept streamed.
inline constexpr size_t kHstfResidentBytes = size_t(8) << 20;

// Reads the document `bytes` (outside text, leading blanks allowed) into `doc`: resident when
// it has at most `residentLimit` bytes or is no object, else streamed. Throws what the whole
// parse would throw (std::runtime_error on malformed text, std::bad_alloc); every element is
// parsed once here, so that the later parses of a streamed document cannot fail.
void readHstfDoc(std::vector<uint8_t> bytes, size_t residentLimit, HstfDoc& doc);

// One placement's view of a parsed document that stays untouched, so that one tree serves
// every placement: `entities` lists the "entities" array in order, each element the entity
// itself when no delta names it, else a copy patched as applyHstfDeltas would patch it (held
// in `patched`; a deque, so the pointers stay valid as it grows). Over a streamed document the
// elements are parsed (and patched) one at a time by `entity`. Not copyable: the pointers
// refer into this object and into the document, which must outlive it.
struct HstfView {
    const tinyjson::Value* document = nullptr;  // resident tree; null over a streamed document
    const HstfDoc* stream = nullptr;            // streamed document
    std::vector<const tinyjson::Value*> entities;
    std::deque<tinyjson::Value> patched;
    std::unordered_map<std::string_view, std::vector<const tinyjson::Value*>> deltasByKey;

    HstfView() = default;
    HstfView(const HstfView&) = delete;
    HstfView& operator=(const HstfView&) = delete;

    size_t size() const { return stream ? stream->starts.size() : entities.size(); }
    // Element `i` (below size()): resident, or parsed into `scratch` and patched; the
    // reference lives until the next call with the same scratch.
    const tinyjson::Value& entity(size_t i, tinyjson::Value& scratch) const;
    // The document's "relationships" member (null when the view has no document).
    const tinyjson::Value& relationships() const;
};

// Fills `view` over `document` patched by `deltas`; false (view without entities) when the
// document has no "entities" array. Copies only the entities some delta names. The deltas
// must outlive the view.
bool viewHstf(const tinyjson::Value& document, const HstfDeltas& deltas, HstfView& view);
bool viewHstf(const HstfDoc& document, const HstfDeltas& deltas, HstfView& view);
// hstfEntityMaps over a resident view: its entities and its document's "relationships".
void hstfEntityMaps(const HstfView& view, HstfEntityMap& entities, HstfParentMap& parents);
// Fills the index of a view (one pass over its entities).
void indexHstf(const HstfView& view, HstfIndex& index);
