// Floor, segment and body queries over one home's world for locomotion. With a walk grid that
// has walkable area the floor and segment queries go to the grid and only the world's solid
// shapes are kept beside it; otherwise floor and wall triangles from the world's walkable mesh
// and colliders are filed in a hash of 1 m cells over the horizontal plane.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/home_world.h"
#include "walk/walk_grid.h"

struct WorldRuntime {
    struct Tri {
        float p0[3], p1[3], p2[3];
        float normal[3];  // (p1 - p0) x (p2 - p0), unit
        uint32_t solid = 0;
    };
    using CellMap = std::unordered_map<int64_t, std::vector<uint32_t>>;

    std::vector<Tri> floors;
    std::vector<Tri> walls;
    CellMap floorCells;
    CellMap wallCells;
    std::vector<WorldCollider> shapes;  // solid boxes, spheres and capsules
    std::shared_ptr<const WalkGrid> grid;
    bool ready = false;

    // Rebuilds every member from the world (which need not outlive this; the grid is shared).
    // The world may come from a hostile file: bad indices, degenerate and non-finite
    // triangles are dropped, an unreadable grid text falls back to triangle mode.
    void build(const HomeWorld& world);

    // The highest floor at (x, z) with height in [y - down, y + up]; writes out only on true.
    bool floorAt(float x, float z, float y, float up, float down, float& out) const;

    // First surface met by the segment from -> from + delta: 0 none, 1 floor, 2 wall or shape.
    // t gets the hit's parameter in [0, 1] (2 when nothing is hit in triangle mode); normal
    // faces the start. hit, when given, is set to the shape hit or null.
    int trace(const float from[3], const float delta[3], float& t, float normal[3],
              const WorldCollider** hit = nullptr) const;

    // Whether a standing body (radius 0.2 m, height 1.7 m) with its feet at (x, y, z) touches a
    // wall; push gets the summed horizontal push-out offsets (push[1] stays 0).
    bool blocked(float x, float y, float z, float push[3]) const;

    // Where a teleport arc's hit lands: the landing rules for a hit of kind (1 floor, 2 wall
    // or shape) at p with the facing normal n and the shape hit (or null), against the world's
    // seats. True with the spot, the seat (-1 none) and the spot's up direction.
    bool landingFor(const HomeWorld& world, int kind, const float p[3], const float n[3],
                    const WorldCollider* hit, float spot[3], int32_t& seat, float up[3]) const;
    // Whether a user can stand near (x, y, z): moved out of walls (no grid) or to the nearest
    // walkable cell centre within radius (grid), with head room; true with the spot.
    bool standingSpot(float x, float y, float z, float radius, float spot[3]) const;
    // The standing spot of a seat: 0.45 m below it, or the floor found under it.
    void seatStanding(const WorldPoint& seat, float out[3]) const;
    // The seat whose centre (0.1 m above its point) is nearest to p within 0.65 m, or -1.
    static int32_t seatNear(const HomeWorld& world, const float p[3]);

    // Appends a triangle to the array and files its index in the map's cells.
    static void insert(std::vector<Tri>& tris, CellMap& cells, const Tri& tri);
    // The segment against one box, sphere or capsule; s and normal are set on true.
    static bool rayShape(const WorldCollider& shape, const float from[3], const float delta[3],
                         float& s, float normal[3]);
    // The point of the triangle nearest to p.
    static void closest(const Tri& tri, const float p[3], float out[3]);
};

// The collider's mesh positions mapped by its world matrix (same length; a trailing partial
// triple stays 0).
std::vector<float> worldMeshPositions(const WorldCollider& collider);

// The cell key of the 1 m cell holding (x, z); the big list has kBigCellKey.
int64_t worldCellKey(float x, float z);
constexpr int64_t kBigCellKey = INT64_MIN;
