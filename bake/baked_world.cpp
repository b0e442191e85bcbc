/*
 * Turns a HomeWorld into the world section of a baked stream and back. writeWorld and readWorld
 * walk the same rows in the same order, so a change to one needs its match in the other. The
 * writer knows one layout, the newest, while the reader picks rows by the stream's version.
 * Collider triangles that equal a drawn mesh byte for byte go out as that mesh's index, and the
 * reader leaves such colliders without geometry and lists them in `pairs`.
 */
#include "bake/baked_world.h"

#include <cstring>

namespace bake {

namespace {

// First versions of the items older sections lack.
constexpr uint32_t kRoleFrom = 4;
constexpr uint32_t kMeshIndexFrom = 5;
constexpr uint32_t kGravityFrom = 6;
constexpr uint32_t kWalkGridFrom = 11;

// Least stored bytes of one entry of each checked list.
constexpr size_t kColliderBytes = 93;
// The figures are lower bounds: 64 bytes of transform, 8 of width and height and 4 for an empty
// name give 76 here. They have to hold for the oldest layout too, which is why the 93 above counts
// one byte for a collider's role and not four.
constexpr size_t kWallSpotBytes = 76;
constexpr size_t kGravityBytes = 92;

void writePoints(bakeio::Writer& w, const std::vector<WorldPoint>& points) {
    w.u32(uint32_t(points.size()));
    for (const WorldPoint& p : points) {
        w.str(p.name);
        w.fa(p.pos, 3);
        w.f32(p.yaw);
        w.fa(p.exit, 3);
    }
}

// The count is not checked against the bytes left, so the list grows only as points arrive.
void readPoints(bakeio::Reader& r, std::vector<WorldPoint>& points) {
    const uint32_t n = r.u32();
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        WorldPoint p;
        p.name = r.str();
        r.fa(p.pos, 3);
        p.yaw = r.f32();
        r.fa(p.exit, 3);
        // A point cut off partway is dropped, so the list holds whole points even after a failure.
        if (!r.failed) points.push_back(std::move(p));
    }
}

// Compares bits, not float values: 0.0 and -0.0 differ here, so a match gives the collider back
// exactly. The sizes are compared first to keep memcmp inside both arrays, and empty arrays skip
// it because their data pointer may be null.
template <class T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The mesh whose geometry the collider repeats, or -1 to store the collider's own.
int32_t meshIndexFor(const WorldCollider& c, const std::vector<MeshData>& meshes,
                     const std::vector<uint8_t>* replaced) {
    // Without the empty test, a collider with no positions could match a mesh that has none.
    if (c.kind != WorldCollider::kTriangleMesh || c.positions.empty()) return -1;
    for (size_t i = 0; i < meshes.size(); ++i) {
        if (!sameBytes(meshes[i].positions, c.positions) || !sameBytes(meshes[i].indices, c.indices))
            continue;
        // A thinned mesh no longer carries the collider's triangles; no later match is tried.
        if (replaced && i < replaced->size() && (*replaced)[i]) return -1;
        return int32_t(i);
    }
    return -1;
}

}  // namespace

void writeWorld(bakeio::Writer& w, const HomeWorld& world, const std::vector<MeshData>& meshes,
                const std::vector<uint8_t>* replaced, const std::string& walkGrid) {
    w.str(world.origin);
    writePoints(w, world.spawns);
    writePoints(w, world.seats);
    writePoints(w, world.hotspots);
    w.u32(uint32_t(world.colliders.size()));
    for (const WorldCollider& c : world.colliders) {
        w.str(c.name);
        w.u32(uint32_t(c.kind));
        w.u32(uint32_t(c.role));
        w.fa(c.world, 16);
        w.fa(c.half, 3);
        w.f32(c.radius);
        w.f32(c.length);
        const int32_t mesh = meshIndexFor(c, meshes, replaced);
        // A negative number tells the reader that both arrays follow. A collider equal to mesh 3
        // stores just the 3.
        w.i32(mesh);
        if (mesh < 0) {
            w.vec(c.positions);
            w.vec(c.indices);
        }
        w.str(c.mesh);
    }
    // Both arrays are empty in a world fresh from readWorld, which moves them into a collider, so
    // storing that world again does not add the area twice.
    w.vec(world.walkablePositions);
    w.vec(world.walkableIndices);
    w.u32(uint32_t(world.wallSpots.size()));
    for (const WorldWallSpot& s : world.wallSpots) {
        w.str(s.name);
        w.fa(s.world, 16);
        w.f32(s.width);
        w.f32(s.height);
    }
    w.u32(uint32_t(world.gravity.size()));
    for (const WorldGravity& g : world.gravity) {
        w.str(g.name);
        w.u32(uint32_t(g.kind));
        w.fa(g.world, 16);
        w.fa(g.half, 3);
        w.f32(g.radius);
        w.i32(g.priority);
    }
    w.f32(world.fallLimit);
    w.str(walkGrid);
}

void readWorld(bakeio::Reader& r, HomeWorld& world, uint32_t version, ColliderPairs& pairs) {
    // Starting from defaults gives rows that an old version lacks their value. `pairs` is not
    // cleared.
    world = HomeWorld();
    world.origin = r.str();
    readPoints(r, world.spawns);
    readPoints(r, world.seats);
    readPoints(r, world.hotspots);
    world.colliders.resize(r.count(kColliderBytes));
    for (size_t i = 0; i < world.colliders.size() && !r.failed; ++i) {
        WorldCollider& c = world.colliders[i];
        c.name = r.str();
        c.kind = int32_t(r.u32());
        // Before version 4 the role is a single byte: nonzero means trigger, zero solid.
        if (version >= kRoleFrom)
            c.role = int32_t(r.u32());
        else
            c.role = r.u8() ? WorldCollider::kTrigger : WorldCollider::kSolid;
        r.fa(c.world, 16);
        r.fa(c.half, 3);
        c.radius = r.f32();
        c.length = r.f32();
        // Versions before 5 have no index row; -1 sends them to the inline geometry, as a stored
        // -1 does.
        const int32_t mesh = version >= kMeshIndexFrom ? r.i32() : -1;
        if (mesh >= 0) {
            pairs.emplace_back(uint64_t(i), mesh);
        } else {
            c.positions = r.vec<float>();
            c.indices = r.vec<uint32_t>();
        }
        if (version >= kRoleFrom) c.mesh = r.str();
    }
    world.walkablePositions = r.vec<float>();
    world.walkableIndices = r.vec<uint32_t>();
    world.wallSpots.resize(r.count(kWallSpotBytes));
    for (WorldWallSpot& s : world.wallSpots) {
        if (r.failed) break;
        s.name = r.str();
        r.fa(s.world, 16);
        s.width = r.f32();
        s.height = r.f32();
    }
    if (version >= kGravityFrom) {
        world.gravity.resize(r.count(kGravityBytes));
        for (WorldGravity& g : world.gravity) {
            if (r.failed) break;
            g.name = r.str();
            g.kind = int32_t(r.u32());
            r.fa(g.world, 16);
            r.fa(g.half, 3);
            g.radius = r.f32();
            g.priority = r.i32();
        }
        world.fallLimit = r.f32();
    }
    if (version >= kWalkGridFrom) {
        world.walkGrid = r.str();
        // Mesh colliders were simplified before they were stored.
        for (WorldCollider& c : world.colliders)
            c.simplified = c.kind == WorldCollider::kTriangleMesh ? 1 : 0;
    }
    // Added after the loop above, so it keeps the default `simplified`, and behind the stored
    // colliders, so the positions in `pairs` stay right.
    if (!world.walkableIndices.empty()) {
        WorldCollider c;
        c.name = "Walkable area";
        c.kind = WorldCollider::kTriangleMesh;
        c.role = WorldCollider::kSolid;
        c.positions = std::move(world.walkablePositions);
        c.indices = std::move(world.walkableIndices);
        // A moved-from vector has an unspecified value, so both are emptied explicitly.
        world.walkablePositions.clear();
        world.walkableIndices.clear();
        world.colliders.push_back(std::move(c));
    }
}

}  // namespace bake
