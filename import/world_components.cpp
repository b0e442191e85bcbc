/*
 * Turns the components of a scene's entities into the records of the loader's world: spawn points,
 * seats, hotspots, wall spots and colliders. The text overload parses and applies the deltas, the
 * view overload builds the index, and both end in the last overload, which walks the indexed
 * entities. Each call appends to s.loader.world and clears nothing, so several scenes can add to
 * one world, each under its own placement matrix. Colliders take the most steps: their role
 * depends on the entity's other components, then on their shape and final matrix.
 */
#include "import/world_components.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/hash_mat.h"

using tinyjson::Value;

namespace {

constexpr int32_t kBox = WorldCollider::kBox, kSphere = WorldCollider::kSphere;
constexpr int32_t kCapsule = WorldCollider::kCapsule, kMesh = WorldCollider::kTriangleMesh;
constexpr int32_t kSolid = WorldCollider::kSolid, kTrigger = WorldCollider::kTrigger;
constexpr int32_t kTallUndrawn = WorldCollider::kSolidFromTallShape;

constexpr int kWorldMatrixDepth = 16;
constexpr float kMaxColliderSpan = 200;  // metres on any axis, after placement
constexpr float kTallCollider = 2.0f;    // an undrawn collider this tall blocks the user
constexpr char kMeshClass[] = "horizon::platform_api::MeshPlatformComponent";

// Local Y onto world -X, and local Y onto world +Z (column-major).
constexpr float kCapsuleAxisX[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// A capsule is the same from both ends, so only the line its axis lies on matters and not the
// sign.
constexpr float kCapsuleAxisZ[16] = {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1};

bool has(const Value& v, std::string_view key) {
    return v.type == tinyjson::kObject && v.objectValue.find(key) != v.objectValue.end();
}

// Plain substring test, used on class names so that a namespace or a longer name around the part
// still matches.
bool contains(const std::string& s, std::string_view part) {
    return s.find(part) != std::string::npos;
}

void copyMatrix(const float* from, float* to) { std::copy(from, from + 16, to); }

bool tagged(const Value& fields, std::string_view tag) {
    const Value& tags = fields["tags"];
    if (tags.type != tinyjson::kArray) return false;
    for (const Value& t : tags.arrayValue)
        if (t.type == tinyjson::kString && t.strValue == tag) return true;
    return false;
}

// The third matrix column is local +Z, and forward is its opposite, so yaw 0 faces world -Z. A
// quarter turn about Y makes that column (1, 0, 0) and gives atan2(1, 0), about 1.57. A positive
// scale cancels out in the ratio.
WorldPoint point(const std::string& name, const float* w) {
    WorldPoint p;
    p.name = name;
    p.pos[0] = w[12];
    p.pos[1] = w[13];
    p.pos[2] = w[14];
    // Heading of the entity's forward (local -Z) axis in the world.
    p.yaw = std::atan2(w[8], w[10]);
    return p;
}

// The geometry of a mesh collider in its own space; false when none loads, or when its placed
// bounds span more than the limit on an axis.
bool colliderGeometry(const SceneAssets& s, const Value& entity, const Value& fields,
                      const float* w, WorldCollider& c) {
    // A meshAsset key wins by being present, even if it then fails to load. The convex mesh is not
    // tried in that case; the entity's own mesh components are.
    const Value& ref = has(fields, "meshAsset") ? fields["meshAsset"] : fields["convexMeshAsset"];
    bool loaded = loadMeshGeometry(s, assetKeyOf(ref), c.positions, c.indices);
    const Value& components = entity["components"];
    for (size_t i = 0; !loaded && i < components.arrayValue.size(); ++i) {
        const Value& d = components.arrayValue[i]["data"];
        if (d["class"].strValue != kMeshClass || !has(d["data"], "mesh")) continue;
        // A failed load may have left part of its data, which must not mix with the next mesh.
        c.positions.clear();
        c.indices.clear();
        loaded = loadMeshGeometry(s, assetKeyOf(d["data"]["mesh"]), c.positions, c.indices);
    }
    if (!loaded) return false;
    float lo[3], hi[3];
    std::fill(lo, lo + 3, std::numeric_limits<float>::infinity());
    std::fill(hi, hi + 3, -std::numeric_limits<float>::infinity());
    // Drops an incomplete last vertex: 10 floats count as 9.
    const size_t whole = c.positions.size() / 3 * 3;
    for (size_t i = 0; i < whole; i += 3) {
        const float x = c.positions[i], y = c.positions[i + 1], z = c.positions[i + 2];
        for (int a = 0; a < 3; ++a) {
            const float v = w[a] * x + w[4 + a] * y + w[8 + a] * z + w[12 + a];
            lo[a] = std::min(lo[a], v);
            hi[a] = std::max(hi[a], v);
        }
    }
    // A mesh reaching from -120 to 90 on one axis spans 210 and is refused. Geometry without a
    // whole vertex skips this check and is accepted.
    for (int a = 0; whole > 0 && a < 3; ++a)
        if (hi[a] - lo[a] > kMaxColliderSpan) return false;
    return true;
}

}  // namespace

// Compares the full class name, unlike the substring tests used for world components. An entity
// counts as drawn by having the component, whether or not its mesh loads.
bool SceneLoader::entityDrawn(const Value& entity) {
    const Value& components = entity["components"];
    if (components.type != tinyjson::kArray) return false;
    for (const Value& c : components.arrayValue) {
        const Value& cls = c["data"]["class"];
        if (cls.type == tinyjson::kString && cls.strValue == kMeshClass) return true;
    }
    return false;
}

// World-space height, compared with kTallCollider to find undrawn blockers. Boxes and meshes are
// measured exactly. Spheres and capsules scale their radius by the largest axis, so an uneven
// scale can make them come out taller than they are.
float SceneLoader::verticalExtent(const WorldCollider& c) {
    const float* w = c.world;
    const auto column = [w](int i) {
        return std::sqrt(w[4 * i] * w[4 * i] + w[4 * i + 1] * w[4 * i + 1] +
                         w[4 * i + 2] * w[4 * i + 2]);
    };
    const float largest = std::max({column(0), column(1), column(2)});
    switch (c.kind) {
    case kBox:
        // Each half extent counts by how far its axis points up or down. Half extents (0.5, 1,
        // 0.5) give 2 upright and 1 when tipped a quarter turn about Z.
        return 2 * (c.half[0] * std::fabs(w[1]) + c.half[1] * std::fabs(w[5]) +
                    c.half[2] * std::fabs(w[9]));
    case kSphere: return 2 * c.radius * largest;
    // The length lies between the cap centres, along local Y. Radius 0.3 and length 1.5 give 2.1
    // upright, but only 0.6 lying flat.
    case kCapsule: return 2 * c.radius * largest + c.length * std::fabs(w[5]);
    default: break;
    }
    if (c.positions.size() < 3) return 0;
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (size_t i = 0; i + 3 <= c.positions.size(); i += 3) {
        const float y = w[1] * c.positions[i] + w[5] * c.positions[i + 1] +
                        w[9] * c.positions[i + 2] + w[13];
        lo = std::min(lo, y);
        hi = std::max(hi, y);
    }
    const float range = hi - lo;
    // Also turns the negative infinity left by a loop that found no usable height into 0.
    return range > 0 ? range : 0;
}

void collectWorldComponents(const SceneAssets& s, std::string_view text, const HstfDeltas& deltas,
                            const float placement[16]) {
    Value doc;
    // Text that cannot be parsed, or a view that cannot be built, adds nothing to the world and
    // reports nothing.
    if (!tinyjson::tryParse(text, doc)) return;
    HstfView view;
    if (!viewHstf(doc, deltas, view)) return;
    collectWorldComponents(s, view, placement);
}

void collectWorldComponents(const SceneAssets& s, const HstfView& view, const float placement[16]) {
    HstfIndex index;
    indexHstf(view, index);
    collectWorldComponents(s, view, index, placement);
}

// Accepts the classes that the walk below turns into records, so a new kind of record needs its
// class in both places. PhysicsBodyPlatformComponent is left out because it only changes the role
// of a collider on the same entity.
bool hstfWorldClass(std::string_view cls) {
    const auto in = [cls](std::string_view part) { return cls.find(part) != cls.npos; };
    return in("SpawnPointPlatformComponent") || in("AvatarSittingPlatformComponent") ||
           in("LocomotionHotspotComponent") || in("WallPlacementComponent") ||
           (in("Collider") && in("PlatformComponent"));
}

void collectWorldComponents(const SceneAssets& s, const HstfView& view, const HstfIndex& index,
                            const float placement[16]) {
    HstfEntityWorldMatrix worldOf(index, placement);
    HomeWorld& world = s.loader.world;
    Value scratch;

    // Only entities with a world component give records; the others are not walked again.
    for (const HstfIndex::Entry& entry : index.byId) {
        if (!entry.world) continue;
        const std::string& id = entry.id;
        const Value& entity = view.entity(entry.at, scratch);
        // The marker counts by its presence, whatever its value.
        if (has(entity, "__removedByDelta") || entity["components"].type != tinyjson::kArray)
            continue;
        const float* w = worldOf(id, kWorldMatrixDepth);
        const std::string& name = entity["name"].strValue;
        const std::vector<Value>& components = entity["components"].arrayValue;

        // A first pass over all components, because a seat, hotspot or trigger body may be listed
        // after the collider whose role it changes.
        bool hotspot = false, seat = false, trigger = false;
        for (const Value& c : components) {
            const std::string& cls = c["data"]["class"].strValue;
            hotspot = hotspot || contains(cls, "LocomotionHotspotComponent");
            seat = seat || contains(cls, "AvatarSittingPlatformComponent");
            trigger = trigger || (contains(cls, "PhysicsBodyPlatformComponent") &&
                                  contains(c["data"]["data"]["type"].strValue, "Trigger"));
        }

        for (const Value& c : components) {
            const std::string& cls = c["data"]["class"].strValue;
            const Value& f = c["data"]["data"];
            if (contains(cls, "SpawnPointPlatformComponent")) {
                // Reading local A, plain B, then local C gives C, A, B.
                WorldPoint p = point(name, w);
                // The runtime starts at the first spawn: the last "local" one read wins.
                if (tagged(f, "local")) world.spawns.insert(world.spawns.begin(), std::move(p));
                else world.spawns.push_back(std::move(p));
            } else if (contains(cls, "AvatarSittingPlatformComponent")) {
                WorldPoint p = point(name, w);
                const Value& exit = f["playerExitPosition"];
                // The exit position is copied as written and not multiplied by the entity's
                // matrix, unlike the point's own position.
                p.exit[0] = hstfNumber(exit["x"]);
                p.exit[1] = hstfNumber(exit["y"]);
                p.exit[2] = hstfNumber(exit["z"]);
                world.seats.push_back(std::move(p));
            } else if (contains(cls, "LocomotionHotspotComponent")) {
                world.hotspots.push_back(point(name, w));
            } else if (contains(cls, "WallPlacementComponent")) {
                WorldWallSpot spot;
                spot.name = name;
                copyMatrix(w, spot.world);
                spot.width = has(f, "propMaxWidth") ? hstfNumber(f["propMaxWidth"]) : 1;
                spot.height = has(f, "propMaxHeight") ? hstfNumber(f["propMaxHeight"]) : 1;
                world.wallSpots.push_back(std::move(spot));
            } else if (contains(cls, "Collider") && contains(cls, "PlatformComponent")) {
                WorldCollider col;
                col.name = name;
                col.kind = kBox;
                // Seats, hotspots and trigger bodies make every collider on their entity a
                // trigger, so it does not block.
                col.role = (seat || hotspot || trigger) ? kTrigger : kSolid;
                copyMatrix(w, col.world);
                if (contains(cls, "ColliderBox")) {
                    const Value& he = f["halfExtents"];
                    // The x key stands for all three: without it the collider keeps its default
                    // half extents.
                    if (has(he, "x")) {
                        col.half[0] = hstfNumber(he["x"]);
                        col.half[1] = hstfNumber(he["y"]);
                        col.half[2] = hstfNumber(he["z"]);
                    }
                } else if (contains(cls, "ColliderSphere")) {
                    col.kind = kSphere;
                    if (has(f, "radius")) col.radius = hstfNumber(f["radius"]);
                } else if (contains(cls, "ColliderCapsule")) {
                    col.kind = kCapsule;
                    if (has(f, "radius")) col.radius = hstfNumber(f["radius"]);
                    if (has(f, "length")) col.length = hstfNumber(f["length"]);
                    const std::string& axis = f["axis"].strValue;
                    // Done before the height check below, which reads the capsule's axis from
                    // col.world. With an identity entity matrix and axis X, element 5 becomes 0
                    // and only the diameter counts as height.
                    if (axis == "X" || axis == "Z")
                        mat4mul4(w, axis == "X" ? kCapsuleAxisX : kCapsuleAxisZ, col.world);
                } else {
                    col.kind = kMesh;
                    // Drops only this collider; the entity's remaining components are still read.
                    if (!colliderGeometry(s, entity, f, w, col)) continue;
                }
                // Comes last because it needs the finished shape and matrix. An undrawn box with a
                // half height of 1 and no scale is exactly 2 m tall and already qualifies.
                // Triggers keep their role at any height.
                if (col.role == kSolid && !SceneLoader::entityDrawn(entity) &&
                    SceneLoader::verticalExtent(col) >= kTallCollider)
                    col.role = kTallUndrawn;
                world.colliders.push_back(std::move(col));
            }
        }
    }
}
