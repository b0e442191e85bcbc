/*
 * Turns HSTF documents into a flat list of drawable entities: one document through `parseHstf`, or
 * a tree of nested templates through `HstfWalk::walk`. A document is indexed first, then its
 * entities are read component by component in id order; fog goes to the shared `g_sceneFog` under
 * its mutex and a spare sky reflection map to the caller's key. The walk caches documents, patches
 * each placement with its deltas, puts the records under the parent placement and then recurses
 * into entities with a "type" reference. Empty transforms must be repaired while records are still
 * local to their document. Limits on depth, bytes, instances and entities bound the expansion, and
 * a failure keeps what was already read.
 */
#include "import/hstf_scene.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <unordered_map>

#include "core/hash_mat.h"
#include "core/scene_fog.h"
#include "import/world_components.h"

using tinyjson::Value;

namespace {

constexpr float kSameSpot = 0.001f;  // position tolerance of the empty-transform repair
// The member that `mergeHstfDelta` leaves on an entity a delta removed. The entity stays in the
// view, so both the drawable pass and the template pass have to test for it.
constexpr char kRemovedMark[] = "__removedByDelta";
// The mesh, scene and fog travel classes are compared as whole strings, while the other component
// classes are recognised by a substring.
constexpr char kMeshClass[] = "horizon::platform_api::MeshPlatformComponent";
constexpr char kSceneClass[] = "horizon::platform_api::ScenePlatformComponent";
constexpr char kFogTravelClass[] = "horizon::hpi::FogTravelComponent";

// Tests presence only: a member whose value is null still counts, so callers that need a certain
// type check it themselves.
bool has(const Value& v, std::string_view key) {
    return v.type == tinyjson::kObject && v.objectValue.find(key) != v.objectValue.end();
}

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// Parses one JSON value after leading blanks; throws on malformed text.
Value parseText(std::string_view text) {
    size_t at = 0;
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
        ++at;
    tinyjson::Parser p{text.data() + at, text.data() + text.size(), 0};
    return p.parseValue();
}

// An asset reference read directly (a material list element): ids as strict decimal strings.
AssetKey strictRef(const Value& ref) {
    // An id that is absent keeps the key's default. One that is present but that `std::stoull`
    // cannot read throws, and as `readEntity` does not catch it, the error ends the entity list of
    // the whole document in `parseHstf`.
    AssetKey k;
    if (has(ref, "packageOrRemoteId"))
        k.packageOrRemoteId = std::stoull(ref["packageOrRemoteId"].strValue);
    if (has(ref, "ingestionId")) k.ingestionId = std::stoull(ref["ingestionId"].strValue);
    // Unlike the two ids above, the target accepts a number or a string, and any other type is
    // passed over without an error.
    const Value& t = ref["targetId"];
    if (t.type == tinyjson::kInt || t.type == tinyjson::kReal || t.type == tinyjson::kString)
        k.targetId = uint32_t(t.asInt());
    return k;
}

// One key is enough to make a transform count as set: a component with only "localScale" is not
// empty, so its mesh is left alone by `repairEmptyTransforms`.
bool transformKeys(const Value& d) {
    return has(d, "localPosition") || has(d, "localRotation") || has(d, "localRotationQuat") ||
           has(d, "localScale");
}

void readOverrides(const Value& data, DrawableEntity& e, bool verbose) {
    const Value& list = data["constantParameters"];
    if (list.type != tinyjson::kArray) return;
    // The order must match `DrawableEntity::instanceParams`, because the index of the matching
    // name is used as the index written there.
    static constexpr const char* kSlots[4] = {"atlasCellIndex", "animTrackIndex", "animRateFactor",
                                              "animTimeOffset"};
    for (const Value& p : list.arrayValue) {
        const Value& d = p["data"];
        // Only x is required; y, z and w go through `hstfNumber`, which gives 0 for anything that
        // is not a number.
        if (!has(d, "parameterName") || !has(d, "value") || !has(d["value"], "x")) continue;
        const Value& v = d["value"];
        MatOverride o;
        o.name = d["parameterName"].strValue;
        o.value[0] = hstfNumber(v["x"]);
        o.value[1] = hstfNumber(v["y"]);
        o.value[2] = hstfNumber(v["z"]);
        o.value[3] = hstfNumber(v["w"]);
        // Matches by substring and stops at the first slot found. A parameter named
        // "animRateFactor" with x = 2 sets `instanceParams[2]` to 2, and it is still appended to
        // the overrides below. A later parameter for the same slot overwrites the earlier value.
        for (int s = 0; s < 4; ++s)
            if (contains(o.name, kSlots[s])) {
                e.instanceParams[s] = o.value[0];
                break;
            }
        if (verbose)
            std::fprintf(stderr, "[HSTF]     override %s = (%.3f,%.3f,%.3f,%.3f)\n", o.name.c_str(),
                         o.value[0], o.value[1], o.value[2], o.value[3]);
        e.overrides.push_back(std::move(o));
    }
}

void readSceneFog(const Value& d) {
    // The fog is one object shared by all documents, so the lock is held for the whole update and
    // a reader taking the same mutex never sees half a colour.
    std::lock_guard<std::mutex> lock(g_sceneFogMutex);
    g_sceneFog.set = 1;
    if (has(d, "fogColor")) {
        const Value& c = d["fogColor"];
        g_sceneFog.color[0] = hstfNumber(c["r"]);
        g_sceneFog.color[1] = hstfNumber(c["g"]);
        g_sceneFog.color[2] = hstfNumber(c["b"]);
        g_sceneFog.color[3] = hstfNumber(c["a"]);
    }
    // Travel curves win over the plain start and density whichever is read first: if they came
    // earlier this test skips the plain values, and if they come later `readTravelFog` overwrites
    // them. The colour is not affected.
    if (!g_sceneFog.fromTravelCurves) {
        if (has(d, "fogStart")) g_sceneFog.start = hstfNumber(d["fogStart"]);
        if (has(d, "fogDensity")) g_sceneFog.density = hstfNumber(d["fogDensity"]);
    }
}

void readTravelFog(const Value& d) {
    std::lock_guard<std::mutex> lock(g_sceneFogMutex);
    g_sceneFog.fromTravelCurves = 1;
    // `curveLastValue` writes only when the curve has a last keyframe value, so a missing curve
    // leaves the current start or density as it is.
    curveLastValue(d, "propFogDistanceCurve", g_sceneFog.start);
    curveLastValue(d, "propFogDensityCurve", g_sceneFog.density);
}

// The drawable record of one entity, or false when it draws nothing. Throws on a bad id.
bool readEntity(const HstfIndex::Entry& entry, const Value& entity, const HstfIndex& index,
                bool verbose, AssetKey* skyReflection, DrawableEntity& e) {
    const std::string& id = entry.id;
    e.name = has(entity, "name") ? entity["name"].strValue : id;
    e.parentPath = entityParentPath(id, index);
    captureHstfComponents(entity, e);
    if (verbose) std::fprintf(stderr, "[HSTF]   Entity '%s' (id=%s)\n", e.name.c_str(), id.c_str());
    bool drawn = false;
    const Value& components = entity["components"];
    if (components.type != tinyjson::kArray) return false;
    for (const Value& c : components.arrayValue) {
        if (!has(c, "data")) continue;
        const std::string& cls = c["data"]["class"].strValue;
        const Value& d = c["data"]["data"];
        if (contains(cls, "TransformPlatformComponent")) {
            // Only the flag is taken here. The transform itself was already read into the index
            // and is copied from `entry.local` at the end.
            if (!transformKeys(d)) e.emptyTransform = 1;
        } else if (cls == kMeshClass) {
            // "mesh" is preferred when both members exist. With neither, the component is skipped
            // and an earlier mesh component's result stands.
            const char* key = has(d, "mesh") ? "mesh" : has(d, "meshAsset") ? "meshAsset" : nullptr;
            if (!key) continue;
            e.mesh = componentAssetKey(d, key);
            const Value& visible = d["isVisibleSelf"];
            // Only an explicit false hides the mesh; a missing or non-boolean "isVisibleSelf"
            // leaves it visible. This assigns rather than accumulates, so with several mesh
            // components the last one that has a mesh member decides.
            drawn =
                e.mesh.ingestionId != 0 && !(visible.type == tinyjson::kBool && !visible.boolValue);
            if (verbose && drawn)
                std::fprintf(stderr,
                             "[HSTF]     mesh: pkg=%016" PRIX64 " ing=%016" PRIX64 " tgt=%08X\n",
                             e.mesh.packageOrRemoteId, e.mesh.ingestionId, e.mesh.targetId);
        } else if (contains(cls, "MaterialPlatformComponent")) {
            const Value& list = d["materials"];
            if (list.type != tinyjson::kArray) continue;
            for (size_t i = 0; i < list.arrayValue.size(); ++i) {
                // The list order is kept, so an element's position here is its position in the
                // document's material list.
                e.materials.push_back(strictRef(list.arrayValue[i]));
                const AssetKey& m = e.materials.back();
                if (verbose)
                    std::fprintf(stderr,
                                 "[HSTF]     material[%zu]: pkg=%016" PRIX64 " ing=%016" PRIX64
                                 " tgt=%08X\n",
                                 i, m.packageOrRemoteId, m.ingestionId, m.targetId);
            }
        } else if (contains(cls, "MaterialPropertyOverrides")) {
            readOverrides(d, e, verbose);
        } else if (cls == kSceneClass && d.type == tinyjson::kObject) {
            readSceneFog(d);
        } else if (cls == kFogTravelClass && d.type == tinyjson::kObject) {
            readTravelFog(d);
        } else if (contains(cls, "SkyboxPlatformComponent")) {
            const AssetKey mesh = componentAssetKey(d, "skyboxMesh");
            // A skybox with a mesh becomes a drawable of its own and replaces any mesh read before
            // it. One without a mesh draws nothing, but may supply the scene's reflection map, and
            // only while that is still unset, so the first non-zero one is kept.
            if (mesh.ingestionId != 0) {
                e.mesh = mesh;
                e.skyColorTexture = componentAssetKey(d, "colorTexture");
                e.skyReflectionMap = componentAssetKey(d, "reflectionMap");
                e.isSkybox = 1;
                drawn = true;
                if (verbose)
                    std::fprintf(stderr,
                                 "[HSTF]     SKYBOX mesh ing=%016" PRIX64
                                 " colorTex ing=%016" PRIX64 "\n",
                                 mesh.ingestionId, e.skyColorTexture.ingestionId);
            } else if (skyReflection && skyReflection->ingestionId == 0) {
                *skyReflection = componentAssetKey(d, "reflectionMap");
            }
        }
    }
    // This is the entity's own local transform; ancestors within the document are not applied to
    // it here.
    if (drawn) e.transform = entry.local;
    return drawn;
}

// Compares axis by axis, so the tolerance is a box and not a distance. It is not transitive: x
// values 0, 0.0008 and 0.0016 match as neighbours, but the first and last do not.
bool sameSpot(const float a[3], const float b[3]) {
    for (int i = 0; i < 3; ++i)
        if (std::fabs(a[i] - b[i]) > kSameSpot) return false;
    return true;
}

// Cells of kSameSpot a side: two positions on the same spot lie in the same or neighbouring
// cells on each axis. From 2^24 on, floats are further apart than the tolerance, so a value
// only meets its equal: its own cell, with no neighbours.
constexpr float kExactFrom = 16777216.0f;
// Offset that keeps exact cells apart from ordinary ones. Below 2^24 a cell number is at most
// about 1.7e10 in size, far under 2^40 (about 1.1e12), so the two ranges cannot meet.
constexpr int64_t kExactCells = int64_t(1) << 40;
constexpr float kWindowSlack = 1.01f;

// Three integers used as a map key in two ways: as cell numbers from `spotCell`, and in
// `commonSpot` also as the raw bits of a position.
struct SpotCell {
    int64_t k[3];
    bool operator==(const SpotCell& o) const {
        return k[0] == o.k[0] && k[1] == o.k[1] && k[2] == o.k[2];
    }
};
struct SpotCellHash {
    // Hashing the raw bytes agrees with `operator==` because the struct is three 64-bit integers
    // with no padding between them.
    size_t operator()(const SpotCell& c) const { return size_t(fnv1a64(c.k, sizeof c.k)); }
};

int64_t spotCell(float v, bool& exact) {
    exact = !(std::fabs(v) < kExactFrom);
    // Floor, not truncation, keeps cells equally wide across zero: 0.0005 falls in cell 0 and
    // -0.0005 in cell -1, whereas a plain cast would put both in cell 0 and make it twice as wide.
    if (!exact) return int64_t(std::floor(double(v) / double(kSameSpot)));
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return kExactCells + int64_t(bits);
}

// The position more than half the placed meshes share (the first such in `placed` order) and
// how many share it (null and 0 when there is none: nothing else is used), as the pairwise count finds it (the meshes of one cell count as one spot, which can
// differ from the pairwise test by a rounding step at a cell's edge), in time linear in the meshes
// for all but crowds of distinct positions within a few millimetres. Equal positions are counted
// once with their multiplicity; positions with a non-finite coordinate lie on no spot (a NaN would
// otherwise match every mesh and become the group).
const float* commonSpot(const std::vector<const DrawableEntity*>& placed, int& best) {
    const size_t meshes = placed.size();
    struct Spot {
        const float* at;
        int count;
    };
    std::vector<Spot> spots;  // distinct finite positions, in order of first appearance
    std::unordered_map<SpotCell, uint32_t, SpotCellHash> exact;  // bits -> spot
    struct Cell {
        std::vector<uint32_t> spots;
        int total = 0;  // meshes in the cell: all on the same spot as each other
    };
    std::unordered_map<SpotCell, Cell, SpotCellHash> cells;
    std::vector<SpotCell> cellOf;  // by spot
    for (const DrawableEntity* p : placed) {
        const float* at = p->transform.position;
        // A skipped mesh still counts in `meshes`, so it raises the number a spot needs for a
        // majority.
        if (!std::isfinite(at[0]) || !std::isfinite(at[1]) || !std::isfinite(at[2])) continue;
        SpotCell bits;
        for (int i = 0; i < 3; ++i) {
            uint32_t b;
            const float v = at[i] + 0.0f;  // -0 and +0 are one position
            std::memcpy(&b, &v, sizeof b);
            bits.k[i] = int64_t(b);
        }
        // The second argument is the index the spot gets if it is new. For a position seen before,
        // the stored index comes back and only the counts below change.
        const auto [it, fresh] = exact.try_emplace(bits, uint32_t(spots.size()));
        if (fresh) {
            spots.push_back({at, 0});
            SpotCell c;
            bool ex;
            for (int i = 0; i < 3; ++i) c.k[i] = spotCell(at[i], ex);
            cellOf.push_back(c);
            // Each distinct position is listed once in its cell, while `total` counts every mesh
            // there, so repeated positions add nothing to the later neighbour scan.
            cells[c].spots.push_back(it->second);
        }
        ++spots[it->second].count;
        ++cells[cellOf[it->second]].total;
    }
    best = 0;
    const float* group = nullptr;
    // Only a spot shared by more than half the meshes changes anything, and no spot has more
    // meshes than lie within the tolerance of its x: a sorted sweep over x skips the others
    // without touching the cells (the window is widened a little, so rounding keeps it a bound).
    std::vector<std::pair<float, int>> xs;
    xs.reserve(spots.size());
    for (const Spot& s : spots) xs.emplace_back(s.at[0], s.count);
    std::sort(xs.begin(), xs.end());
    // Running totals: `upTo[i]` is the number of meshes in the first i entries. Counts 3, 1, 4
    // give 0, 3, 4, 8, and the difference of two entries is the number of meshes between them.
    std::vector<int64_t> upTo(xs.size() + 1, 0);
    for (size_t i = 0; i < xs.size(); ++i) upTo[i + 1] = upTo[i] + xs[i].second;
    const float reach = kSameSpot * kWindowSlack;
    const auto below = [&](float x) {
        // Pairing x with the smallest count lands before every entry with that x, and `above` with
        // the largest count lands after them, so both ends of the window are included.
        return size_t(std::lower_bound(xs.begin(), xs.end(), std::pair<float, int>(x, INT32_MIN)) -
                      xs.begin());
    };
    const auto above = [&](float x) {
        return size_t(std::upper_bound(xs.begin(), xs.end(), std::pair<float, int>(x, INT32_MAX)) -
                      xs.begin());
    };
    for (const Spot& s : spots) {
        const int64_t window = upTo[above(s.at[0] + reach)] - upTo[below(s.at[0] - reach)];
        // With 10 meshes, a window of 5 is skipped (2 * 5 <= 10) and one of 6 goes on to the cell
        // count. The window looks at x alone, so a spot that passes can still end up with fewer
        // meshes than a majority.
        if (2 * window <= int64_t(meshes)) continue;
        bool ex[3];
        SpotCell own;
        for (int i = 0; i < 3; ++i) own.k[i] = spotCell(s.at[i], ex[i]);
        int count = cells[own].total;
        // On an axis with an exact cell the loop runs for offset 0 only; on the others it covers
        // -1 to 1, so at most 26 neighbours are looked up.
        for (int dx = ex[0] ? 0 : -1; dx <= (ex[0] ? 0 : 1); ++dx)
            for (int dy = ex[1] ? 0 : -1; dy <= (ex[1] ? 0 : 1); ++dy)
                for (int dz = ex[2] ? 0 : -1; dz <= (ex[2] ? 0 : 1); ++dz) {
                    if (dx == 0 && dy == 0 && dz == 0) continue;  // counted whole above
                    const SpotCell c{{own.k[0] + dx, own.k[1] + dy, own.k[2] + dz}};
                    const auto found = cells.find(c);
                    if (found == cells.end()) continue;
                    // Neighbouring cells are only candidates: their positions can be almost two
                    // cells away, so each is tested against the tolerance before its meshes are
                    // added.
                    for (uint32_t q : found->second.spots)
                        if (sameSpot(s.at, spots[q].at)) count += spots[q].count;
                }
        // The strict comparison keeps the earliest spot when two have the same count, which makes
        // the result depend on the order of `placed`.
        if (count > best) {
            best = count;
            group = s.at;
        }
    }
    return group;
}

// Meshes whose transform component was empty take the position most of the file's placed meshes
// share, when more than half of them share one away from the origin.
void repairEmptyTransforms(const SceneAssets& s, std::vector<DrawableEntity>& local) {
    // Nothing to repair, nothing to count.
    if (std::none_of(local.begin(), local.end(), [](const DrawableEntity& e) {
            return e.emptyTransform && e.mesh.ingestionId != 0;
        }))
        return;
    std::vector<const DrawableEntity*> placed;
    for (const DrawableEntity& e : local)
        if (e.mesh.ingestionId != 0 && !e.emptyTransform) placed.push_back(&e);
    const int n = int(placed.size());
    int best = 0;
    const float* group = commonSpot(placed, best);
    // The majority is tested here because `commonSpot` may return a smaller group: of 10 meshes, 5
    // on one spot are not enough and 6 are. The `best <= 1` test is needed for a single placed
    // mesh, which would otherwise be a majority of its own (1 < 2).
    if (!group || best <= 1 || n >= 2 * best) return;
    if (std::fabs(group[0]) <= kSameSpot && std::fabs(group[1]) <= kSameSpot &&
        std::fabs(group[2]) <= kSameSpot)
        return;
    const float at[3] = {group[0], group[1], group[2]};
    int fixed = 0;
    for (DrawableEntity& e : local) {
        if (!e.emptyTransform || e.mesh.ingestionId == 0) continue;
        // Only the position is taken over; rotation and scale stay as they were read.
        for (int i = 0; i < 3; ++i) e.transform.position[i] = at[i];
        ++fixed;
    }
    if (fixed)
        s.loader.log(
            "  empty-transform mesh(es) inherited level group offset (%.2f,%.2f,%.2f) "
            "[%d/%d siblings]: %d fixed",
            at[0], at[1], at[2], best, n, fixed);
}

// Whether a document writes state of the whole scene as it is read (the fog, the scene's
// reflection map), so that reading it again is not the same as copying what it gave.
bool sceneWide(const HstfView& view) {
    Value scratch;
    for (size_t i = 0; i < view.size(); ++i)
        for (const Value& c : view.entity(i, scratch)["components"].arrayValue) {
            const std::string& cls = c["data"]["class"].strValue;
            if (cls == kSceneClass || cls == kFogTravelClass ||
                contains(cls, "SkyboxPlatformComponent"))
                return true;
        }
    return false;
}

}  // namespace

// Expects a unit quaternion. The first cross product is computed before anything is written, so
// `out` may be the same array as `v`. A quarter turn about Z, (0, 0, 0.7071, 0.7071), takes (1, 0,
// 0) to (0, 1, 0).
void rotateByQuaternion(const float q[4], const float v[3], float out[3]) {
    // v' = v + 2w (u x v) + 2 u x (u x v), u = (x, y, z)
    const float ux = q[0], uy = q[1], uz = q[2], w = q[3];
    const float cx = uy * v[2] - uz * v[1], cy = uz * v[0] - ux * v[2], cz = ux * v[1] - uy * v[0];
    out[0] = v[0] + 2 * (w * cx + uy * cz - uz * cy);
    out[1] = v[1] + 2 * (w * cy + uz * cx - ux * cz);
    out[2] = v[2] + 2 * (w * cz + ux * cy - uy * cx);
}

// Applies the child first, then the parent's scale, rotation and position. With a parent at (10,
// 0, 0), scale 2 and a quarter turn about Z, a child at (1, 0, 0) is scaled to (2, 0, 0), turned
// to (0, 2, 0) and ends at (10, 2, 0). Scales multiply per axis, so the shear that a rotated child
// under uneven scale would get is not represented.
Transform composeTransform(const Transform& parent, const Transform& child) {
    Transform t;
    const float scaled[3] = {parent.scale[0] * child.position[0],
                             parent.scale[1] * child.position[1],
                             parent.scale[2] * child.position[2]};
    float moved[3];
    rotateByQuaternion(parent.rotation, scaled, moved);
    for (int i = 0; i < 3; ++i) t.position[i] = parent.position[i] + moved[i];
    const float* a = parent.rotation;
    const float* b = child.rotation;
    // Quaternion product parent * child; swapping the operands would apply the parent's rotation
    // first. The result is not normalised again.
    t.rotation[0] = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
    t.rotation[1] = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
    t.rotation[2] = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
    t.rotation[3] = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
    for (int i = 0; i < 3; ++i) t.scale[i] = parent.scale[i] * child.scale[i];
    return t;
}

void parseHstf(std::string_view text, std::vector<DrawableEntity>& out, bool verbose,
               const HstfDeltas* deltas, AssetKey* skyReflection) {
    Value doc;
    try {
        doc = parseText(text);
    } catch (const std::exception& ex) {
        if (verbose) std::fprintf(stderr, "[HSTF] PARSE EXCEPTION: %s\n", ex.what());
        return;
    }
    if (!has(doc, "entities")) {
        if (verbose) std::fprintf(stderr, "[HSTF] ERROR: missing 'entities' array in JSON\n");
        return;
    }
    HstfView view;
    if (!viewHstf(doc, deltas ? *deltas : HstfDeltas(), view)) {
        if (verbose) std::fprintf(stderr, "[HSTF] ERROR: 'entities' is not an array\n");
        return;
    }
    parseHstf(view, out, verbose, skyReflection);
}

void parseHstf(const HstfView& view, std::vector<DrawableEntity>& out, bool verbose,
               AssetKey* skyReflection) {
    HstfIndex index;
    indexHstf(view, index);
    parseHstf(view, index, out, verbose, skyReflection);
}

void parseHstf(const HstfView& view, const HstfIndex& index, std::vector<DrawableEntity>& out,
               bool verbose, AssetKey* skyReflection) {
    // The catch is around the whole loop: an entity that throws ends the list, and those appended
    // before it stay in `out`, which is never cleared here.
    try {
        if (verbose) std::fprintf(stderr, "[HSTF] Parsing %zu entities...\n", index.byId.size());
        Value scratch;
        // Records come out in byte order of their ids, not in document order, and entities without
        // an id do not appear, as the index leaves them out.
        for (const HstfIndex::Entry& entry : index.byId) {
            const Value& entity = view.entity(entry.at, scratch);
            if (has(entity, kRemovedMark)) continue;
            DrawableEntity e;
            if (readEntity(entry, entity, index, verbose, skyReflection, e))
                out.push_back(std::move(e));
        }
        if (verbose) std::fprintf(stderr, "[HSTF] Found %zu drawable entities\n", out.size());
    } catch (const std::exception& ex) {
        if (verbose) std::fprintf(stderr, "[HSTF] PARSE EXCEPTION: %s\n", ex.what());
    }
}

const HstfDoc* HstfWalk::document(const std::string& path) {
    if (const auto found = docs.find(path); found != docs.end()) return found->second.get();
    // The empty slot is made before anything can fail, so a document that is missing, over the cap
    // or malformed is remembered as null, and later placements neither read it nor report it
    // again.
    std::unique_ptr<HstfDoc>& slot = docs[path];
    std::vector<uint8_t> bytes = readSceneAsset(assets, path);
    if (bytes.empty()) {
        note(path + " is missing or empty");
        return nullptr;
    }
    // Written as a subtraction so that the sum cannot overflow. `bytesParsed` grows only after
    // this test passes, so it stays at or below the cap and the difference does not wrap.
    if (bytes.size() > kHstfParsedBytesCap - bytesParsed) {
        note(path + ": template documents exceed " + std::to_string(kHstfParsedBytesCap >> 20) +
             " MiB");
        assets.loader.log("  HSTF documents capped at %zu bytes: %s not parsed",
                          size_t(kHstfParsedBytesCap), path.c_str());
        return nullptr;
    }
    bytesParsed += bytes.size();
    ++parses;
    auto doc = std::make_unique<HstfDoc>();
    try {
        readHstfDoc(std::move(bytes), residentBytes, *doc);
    } catch (const std::exception& ex) {
        note(path + " does not parse (" + ex.what() + ")");
        return nullptr;
    }
    // A streamed document has no tree to look into, so the flag recorded by `readHstfDoc` answers
    // for it.
    const bool listed = doc->streamed ? doc->entitiesArray
                                      : has(doc->tree, "entities") &&
                                            doc->tree["entities"].type == tinyjson::kArray;
    if (!listed) note(path + " has no entities array");
    // The document sits behind a pointer, so views into it stay valid while nested walks add more
    // entries to `docs`.
    slot = std::move(doc);
    return slot.get();
}

void HstfWalk::note(const std::string& why) {
    // Keeps the first problem only; later ones do not replace it.
    if (problem.empty()) problem = why;
}

void HstfWalk::walk(const std::string& path, int depth, const Transform& parent,
                    const float parentMatrix[16], const HstfDeltas& deltas,
                    const std::string& prefix) {
    // `active` holds the documents on the current chain of placements, so a template that contains
    // itself, directly or through others, stops here. The same document may still be placed again
    // side by side, since its path is erased when its walk ends.
    if (depth <= 0 || active.count(path)) return;
    if (entities.size() >= kHstfEntityCap || instances + 1 > kHstfInstanceCap) {
        if (entities.size() < kHstfEntityCap) ++instances;
        if (!capLogged) {
            capLogged = true;
            note("template expansion capped (" + std::to_string(entities.size()) + " entities, " +
                 std::to_string(instances) + " instances)");
            assets.loader.log("  HSTF template expansion capped (%zu entities, %zu instances)",
                              entities.size(), size_t(instances));
        }
        return;
    }
    ++instances;
    const bool again = expanded.count(path) != 0;
    if (again)
        assets.loader.log("  RE-INSTANCE template (was previously deduped → gap): %s",
                          path.c_str());
    active.insert(path);
    expanded.insert(path);
    assets.loader.log("  [d=%d] %s", depth, path.c_str());

    const HstfDoc* doc = document(path);
    HstfView view;
    if (!doc || !viewHstf(*doc, deltas, view)) {
        active.erase(path);
        return;
    }
    HstfIndex fresh;
    // Points at this call's own index or at the one kept in `reused`. The latter is held through a
    // pointer, so it does not move while nested walks add entries for other paths.
    const HstfIndex* indexed = &fresh;
    std::vector<DrawableEntity> local;
    // Reuse starts at the second placement, which fills the slot; the third and later ones copy
    // from it. It needs an empty delta list because the kept index and records describe the
    // unpatched document. A document with scene-wide state keeps only its index and is read anew
    // each time.
    if (again && deltas.empty() && !doc->streamed) {
        std::unique_ptr<Reuse>& slot = reused[path];
        if (!slot) {
            slot = std::make_unique<Reuse>();
            indexHstf(view, slot->index);
            slot->records = !sceneWide(view);
            if (slot->records) parseHstf(view, slot->index, slot->drawn, false, &skyReflection);
        }
        indexed = &slot->index;
        if (slot->records)
            local = slot->drawn;
        else
            parseHstf(view, *indexed, local, false, &skyReflection);
    } else {
        indexHstf(view, fresh);
        parseHstf(view, fresh, local, false, &skyReflection);
    }
    const HstfIndex& index = *indexed;
    collectWorldComponents(assets, view, index, parentMatrix);
    // Must come before the loop below, which moves the transforms out of the document's own space;
    // after that, positions could no longer be compared with the document's origin.
    repairEmptyTransforms(assets, local);

    // `entities` is below the cap here, as tested on entry, so the difference is positive. With
    // room for 3 more, a document of 5 records keeps its first 3.
    local.resize(std::min(local.size(), kHstfEntityCap - entities.size()));
    for (DrawableEntity& e : local) {
        float trs[16];
        hstfTransformMatrix(e.transform, trs);
        // The matrix needs the still local transform, so it is computed before `e.transform` is
        // overwritten below. It can hold shear that the composed transform cannot express.
        mat4mul4(parentMatrix, trs, e.worldMatrix);
        e.hasWorldMatrix = 1;
        e.transform = composeTransform(parent, e.transform);
        // With prefix "Lobby/Lamp", a record whose path is "Base" gets "Lobby/Lamp/Base", and one
        // without ancestors gets "Lobby/Lamp".
        if (!prefix.empty())
            e.parentPath = e.parentPath.empty() ? prefix : prefix + "/" + e.parentPath;
    }
    // The first document's records become the list; later ones are moved to its end.
    if (entities.empty())
        entities = std::move(local);
    else
        entities.insert(entities.end(), std::make_move_iterator(local.begin()),
                        std::make_move_iterator(local.end()));
    // Gives the storage back before the recursion below; otherwise each level of nesting would
    // hold its emptied list until it returned.
    local = std::vector<DrawableEntity>();

    try {
        Value scratch;
        // Depth first: each template is expanded completely before the next one in this document.
        // Nested calls use their own `scratch`, so `entity` stays valid across them.
        for (const size_t at : index.placing) {
            const Value& entity = view.entity(at, scratch);
            if (has(entity, kRemovedMark)) continue;
            AssetKey ref;
            try {
                ref = componentAssetKey(entity, "type");
            } catch (const std::exception&) {
                continue;  // this reference only
            }
            if (ref.ingestionId == 0) continue;
            const std::optional<std::string> target = assetPathFor(assets, ref);
            if (!target) {
                assets.loader.log("    type ref unresolved: ing=%016" PRIX64 " tgt=%08X",
                                  ref.ingestionId, ref.targetId);
                continue;
            }
            const Transform t = parseHstfEntityTransform(entity);
            float trs[16], m[16];
            hstfTransformMatrix(t, trs);
            mat4mul4(parentMatrix, trs, m);
            HstfDeltas child;
            // The placing entity's own deltas go first and the inherited ones after them. Deltas
            // apply in list order, so where both set the same component, the outer placement has
            // the last word.
            const Value& own = entity["deltas"];
            if (own.type == tinyjson::kArray)
                for (const Value& d : own.arrayValue)
                    if (has(d, "sourceId"))
                        child.emplace_back(hstfGuid13(d["sourceId"].strValue), d);
            child.insert(child.end(), deltas.begin(), deltas.end());
            std::string name = has(entity, "name") ? entity["name"].strValue : std::string();
            // Without a name the label is the last part of the target path: "a/b/room" gives
            // "room".
            if (name.empty()) {
                const size_t slash = target->rfind('/');
                name = slash == std::string::npos ? *target : target->substr(slash + 1);
            }
            const std::string id = has(entity, "id") ? entity["id"].strValue : std::string();
            const std::string above = entityParentPath(id, index);
            if (!above.empty()) name = above + "/" + name;
            // The transform and the matrix travel down side by side, both built from the same
            // local placement. `child` lives until this call returns, as the nested view needs its
            // deltas to outlive it.
            walk(*target, depth - 1, composeTransform(parent, t), m, child,
                 prefix.empty() ? name : prefix + "/" + name);
        }
    } catch (const std::exception&) {
        // A malformed document ends its reference scan; what was expanded stays.
    }
    active.erase(path);
}
