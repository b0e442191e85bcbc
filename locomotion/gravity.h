// Walking on arbitrary surfaces inside gravity zones: a collision set of triangles and balls
// filed in 2 m cubes, and a walker with its own rig axes that walks, turns, falls, teleports
// and aims against it. Main thread only; one query at a time per surface set.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/home_world.h"

namespace grav {

struct V {
    float x = 0, y = 0, z = 0;
};

inline V operator+(V a, V b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V operator-(V a, V b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V operator-(V a) { return {-a.x, -a.y, -a.z}; }
inline V operator*(V a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float dot(V a, V b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V cross(V a, V b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float len(V v);

// v / |v|, or (0, 1, 0) when |v| <= 1e-9 (or not finite).
V norm(V v);

// The zone containing p (the highest priority, the later one on a tie), or -1.
int32_t zoneAt(const std::vector<WorldGravity>& zones, V p);

struct Surfaces {
    struct Tri {
        float p0[3], p1[3], p2[3];
        float normal[3];
        float minUp = 0;  // > 0: can be stood on when the facing normal along up exceeds it
        uint8_t solid = 0;
        uint8_t allWalls = 0;
    };
    struct Ball {
        float centre[3];
        float radius = 0;
        float minUp = 0;
        uint8_t solid = 0;
    };

    std::vector<Tri> tris;
    std::vector<Ball> balls;
    std::unordered_map<uint64_t, std::vector<uint32_t>> cells;  // 2 m cubes
    std::vector<uint32_t> big;                                   // boxes over 4096 cells
    std::vector<uint32_t> visit;  // stamp of the last query that tested each triangle
    uint32_t visitStamp = 0;

    // Rebuilds the set from the world's walkable mesh and colliders (hostile values allowed:
    // bad indices, degenerate and non-finite triangles and balls are dropped).
    void build(const HomeWorld& world);

    // Nearest surface along the unit direction within maxT (finite and >= 0, else nothing).
    // Without a walkable flag only surfaces that can be stood on count. The march takes at
    // most 4096 samples.
    bool ray(V origin, V dir, float maxT, V up, bool anySurface, float& t, V& normal,
             bool* walkable = nullptr);

    // The point moved to at least radius from every wall near it.
    V pushOut(V p, float radius, V up, bool anySurface);

    // Starts a query that uses the visit stamps.
    void nextStamp();
};

}  // namespace grav

struct GravityWalker {
    grav::Surfaces surfaces;
    std::vector<WorldGravity> zones;
    float fallLimit = 30;
    float walkSpeed = 2.0f;
    uint8_t hasSpawn = 0;
    WorldPoint spawn;
    grav::V right{1, 0, 0};
    grav::V up{0, 1, 0};
    grav::V back{0, 0, 1};
    grav::V pos;
    float fallSpeed = 0;
    float fallDist = 0;
    uint8_t falling = 0;
    grav::V stickNormal;
    float stickTime = 0;
    int32_t respawns = 0;
    grav::V vel;
    float heightOffset = 0;
    float heightVel = 0;
    grav::V lastFoot;

    // Puts the rig on the spawn point (or the origin) on the surface below it.
    void reset();

    // One frame: head is the 4x4 column-major tracking-space head pose; moveX, moveY the walk
    // stick; turn a yaw in radians. dt is clamped to [0, 0.05]; a non-finite dt counts as 0.
    void update(float dt, const float head[16], float moveX, float moveY, float turn);

    // Turns the rig axes and position by angle about the unit axis through pivot.
    void rotateRig(grav::V axis, float angle, grav::V pivot);

    // Puts the head (tracking position of the pose) over target with the feet at its height;
    // in a surface-following zone the rig first turns onto the given surface normal.
    grav::V teleport(grav::V target, const float head[16], const grav::V* normal = nullptr);

    // The teleport arc from a tracking-space origin and direction: true with the landing
    // point (and its facing normal) when it ends on a walkable surface. arc, when given,
    // receives the arc points; head, when given, refuses a hand behind a surface.
    bool aim(grav::V origin, grav::V dir, grav::V& hit, grav::V* normal = nullptr,
             std::vector<grav::V>* arc = nullptr, const grav::V* head = nullptr);

    // A tracking-space point and direction in the world.
    grav::V toWorld(grav::V h) const { return pos + right * h.x + up * h.y + back * h.z; }
    grav::V dirToWorld(grav::V d) const { return right * d.x + up * d.y + back * d.z; }
};
