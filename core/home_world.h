// The world description of an environment: where the user starts, sits and teleports,
// what they bump into, where panels dock, gravity zones, the fall limit and the walk grid.
//
// Plain value records; copies are deep except for the attached walk grid, which is shared.
// Positions and lengths in metres, matrices 4x4 column-major (translation in 12..14),
// angles in radians.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The decoded walk grid; built, encoded and queried by the walk world builder.
struct WalkGrid;

struct WorldPoint {
    std::string name;
    float pos[3] = {0, 0, 0};
    float yaw = 0;              // facing is (-sin yaw, 0, -cos yaw)
    float exit[3] = {0, 0, 0};  // seats: where the user stands up
    uint8_t hidden = 0;
};

struct WorldCollider {
    // Kinds.
    static constexpr int32_t kBox = 0;
    static constexpr int32_t kSphere = 1;
    static constexpr int32_t kCapsule = 2;
    static constexpr int32_t kTriangleMesh = 3;
    // Roles (1 and 2 are not roles; a reader makes them kSolid).
    static constexpr int32_t kSolid = 0;
    static constexpr int32_t kTrigger = 3;
    static constexpr int32_t kSolidFromTallShape = 4;  // from a tall shape on an undrawn entity
    static constexpr int32_t kCarried = 5;

    std::string name;
    int32_t kind = kBox;
    int32_t role = kSolid;
    uint8_t simplified = 0;  // already reduced by the walk builder; not in the JSON form
    float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float half[3] = {0.5f, 0.5f, 0.5f};
    float radius = 0.5f;
    float length = 0;               // capsule: between cap centres along local Y
    std::vector<float> positions;   // kTriangleMesh, 3 a vertex
    std::vector<uint32_t> indices;  // kTriangleMesh
    std::string mesh;               // "<mesh index>:<free text>"
    uint8_t hidden = 0;
    uint8_t placed = 0;
    std::vector<float> boxes;
};

struct WorldWallSpot {
    std::string name;
    float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float width = 0;
    float height = 0;
    uint8_t hidden = 0;
};

struct WorldGravity {
    std::string name;
    static constexpr int32_t kSphere = 1;  // a sphere around the translation; any other kind a box

    int32_t kind = 0;
    float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float half[3] = {5, 5, 5};
    float radius = 30;
    int32_t priority = 0;  // highest containing zone wins; later in the list on a tie
    uint8_t hidden = 0;
};

struct HomeWorld {
    std::vector<WorldPoint> spawns;
    std::vector<WorldPoint> seats;
    std::vector<WorldPoint> hotspots;
    std::vector<WorldCollider> colliders;
    std::vector<float> walkablePositions;  // older walkable-area form, 3 a vertex
    std::vector<uint32_t> walkableIndices;
    std::vector<WorldWallSpot> wallSpots;
    std::vector<WorldGravity> gravity;
    float fallLimit = 30;                  // locomotion uses 30 when this is 1 or less
    std::string origin;                    // "meta" when HSL homes brought world content
    std::string walkGrid;                  // encoded walk grid text
    std::shared_ptr<const WalkGrid> grid;  // decoded grid; never stored

    // True when nothing but walkablePositions, fallLimit, origin or grid is set.
    bool empty() const {
        return spawns.empty() && seats.empty() && hotspots.empty() && colliders.empty() &&
               walkableIndices.empty() && wallSpots.empty() && gravity.empty() && walkGrid.empty();
    }
};
