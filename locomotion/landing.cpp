// Where a teleport lands: the landing rules for an arc's hit, the standing test around a spot
// and the seats' standing spots.
#include <cmath>

#include "locomotion/world_runtime.h"

namespace {

// Both tests for a seat, this distance and the sphere the arc and pointer enter in locomotion.cpp,
// measure from a point 0.1 m above the seat's position, so a change here belongs there too.
constexpr float kSeatCentreRaise = 0.1f;
constexpr float kNearSeat2 = 0.4225f;  // 0.65 m squared
constexpr float kSeatDrop = 0.45f;
constexpr float kSeatFloorBelow = 2.0f;
constexpr float kSeatFloorAbove = 0.2f;
constexpr float kWallOut = 0.3f;
constexpr float kUnderside = -0.7f;
constexpr float kFlatNormal = 1e-4f;
constexpr float kStandRadius = 0.3f;
constexpr float kWideStandRadius = 0.6f;
constexpr float kFloorNear = 0.05f;
constexpr float kHeadRoom = 1.2f;
constexpr float kHeadRoomStart = 0.05f;
constexpr float kFloorBand = 0.1f;
constexpr int kPushRounds = 3;
constexpr float kTinyPush = 1e-6f;
constexpr uint8_t kWalkableBits = 0x48;

float dist2(const float* a, float x, float y, float z) {
    const float dx = a[0] - x, dy = a[1] - y, dz = a[2] - z;
    return dx * dx + dy * dy + dz * dz;
}

}  // namespace

// Returns the index of the nearest seat, or -1. A seat at exactly 0.65 m is left out by the strict
// comparison, and of two equally near seats the earlier one wins.
int32_t WorldRuntime::seatNear(const HomeWorld& world, const float p[3]) {
    int32_t best = -1;
    float bestD = kNearSeat2;
    for (size_t i = 0; i < world.seats.size(); ++i) {
        const WorldPoint& s = world.seats[i];
        const float d = dist2(p, s.pos[0], s.pos[1] + kSeatCentreRaise, s.pos[2]);
        if (d < bestD) {
            bestD = d;
            best = int32_t(i);
        }
    }
    return best;
}

// The fallback height is written first and replaced when a floor is found, so out is filled either
// way: a seat at 0.45 m with no floor around it gives 0.
void WorldRuntime::seatStanding(const WorldPoint& seat, float out[3]) const {
    out[0] = seat.pos[0];
    out[1] = seat.pos[1] - kSeatDrop;
    out[2] = seat.pos[2];
    float f;
    if (floorAt(seat.pos[0], seat.pos[2], seat.pos[1], kSeatFloorAbove, kSeatFloorBelow, f))
        out[1] = f;
}

bool WorldRuntime::standingSpot(float x, float y, float z, float radius, float spot[3]) const {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
    if (!grid) {
        float push[3];
        int rounds = 0;
        while (blocked(x, y, z, push)) {
            // Each push moves a third of the radius, so three pushes stay within it (0.1 m each
            // for 0.3); still being blocked after the third refuses the spot.
            if (rounds == kPushRounds) return false;
            const float h = std::hypot(push[0], push[2]);
            if (!(h >= kTinyPush)) return false;
            x += push[0] / h * radius / 3;
            z += push[2] / h * radius / 3;
            float f;
            // A push must not carry the spot over an edge: the new place needs floor within 0.1 m
            // of the height asked for.
            if (!floorAt(x, z, y, kFloorBand, kFloorBand, f)) return false;
            ++rounds;
        }
    } else {
        const WalkGrid& g = *grid;
        const float here = g.field(x, z, y, nullptr, nullptr);
        // The negated comparison also sends a NaN field to the search for a nearby cell.
        if (!(here >= 0)) {
            const float cell = g.params[0];
            const float step = g.params[1];
            if (!(cell > 0)) return false;
            const int r = int(std::ceil(radius / cell));
            const double fx = std::floor((double(x) - g.originX) / cell);
            const double fz = std::floor((double(z) - g.originZ) / cell);
            // A non-finite number has no defined integer conversion, so it is refused before the
            // casts.
            if (!std::isfinite(fx) || !std::isfinite(fz)) return false;
            const int64_t cx = int64_t(fx), cz = int64_t(fz);
            const int64_t x0 = std::max<int64_t>(cx - r, 0), x1 = std::min<int64_t>(cx + r, g.width - 1);
            const int64_t z0 = std::max<int64_t>(cz - r, 0), z1 = std::min<int64_t>(cz + r, g.height - 1);
            // Cell c owns the spans from cellStart[c] up to cellStart[c + 1], hence the one extra
            // entry. With any other table size the loop is skipped and the spot refused.
            const bool cellsOk = g.cellStart.size() == size_t(g.width) * size_t(g.height) + 1;
            float best = radius * radius;
            bool found = false;
            float bx = x, bz = z;
            for (int64_t j = z0; cellsOk && j <= z1; ++j) {
                for (int64_t i = x0; i <= x1; ++i) {
                    const size_t c = size_t(j) * size_t(g.width) + size_t(i);
                    const uint32_t first = g.cellStart[c], end = g.cellStart[c + 1];
                    bool walkable = false;
                    for (uint32_t k = first; k < end && k < g.spans.size(); ++k) {
                        const WalkSpan& s = g.spans[k];
                        if ((s.flags & kWalkableBits) && std::fabs(s.hi - y) <= step) walkable = true;
                    }
                    if (!walkable) continue;
                    const float px = g.originX + (float(i) + 0.5f) * cell;
                    const float pz = g.originZ + (float(j) + 0.5f) * cell;
                    const float d = (px - x) * (px - x) + (pz - z) * (pz - z);
                    // The distance is compared first, so the field is queried just for cells
                    // nearer than the best so far.
                    if (!(d < best) || !(g.field(px, pz, y, nullptr, nullptr) >= 0)) continue;
                    best = d;
                    bx = px;
                    bz = pz;
                    found = true;
                }
            }
            if (!found) return false;
            x = bx;
            z = bz;
        }
    }
    float h = y;
    float f;
    if (floorAt(x, z, y, kFloorBand, kFloorBand, f)) h = f;
    const float from[3] = {x, h + kHeadRoomStart, z};
    const float up[3] = {0, kHeadRoom, 0};
    float t, n[3];
    // The trace runs from 0.05 m to 1.25 m above the floor; a kind 2 hit in that stretch means a
    // body does not fit.
    if (trace(from, up, t, n) == 2) return false;
    spot[0] = x;
    spot[1] = h;
    spot[2] = z;
    return true;
}

// Kind 2 tries a seat first and then the floor beside or below the hit; kind 1 takes the hit point
// itself or the floor under it. Any other kind is refused.
bool WorldRuntime::landingFor(const HomeWorld& world, int kind, const float p[3],
                              const float n[3], const WorldCollider* hit, float spot[3],
                              int32_t& seat, float up[3]) const {
    seat = -1;
    up[0] = 0;
    up[1] = 1;
    up[2] = 0;
    if (kind == 2) {
        int32_t s = seatNear(world, p);
        // A hit far out on a large collider can miss the seat's 0.65 m range, so the collider's
        // own position is tried next.
        if (s < 0 && hit) s = seatNear(world, hit->world + 12);
        if (s >= 0) {
            seat = s;
            seatStanding(world.seats[size_t(s)], spot);
            return true;
        }
        float sx = p[0], sz = p[2], f;
        if (n[1] < kUnderside) {
            if (!floorAt(sx, sz, p[1] - kFloorBand, 0, 3, f)) return false;
        } else {
            const float h = std::hypot(n[0], n[2]);
            // A normal without a horizontal part gives no direction to step away in, so the top of
            // such an obstacle is refused.
            if (!(h >= kFlatNormal)) return false;
            sx += kWallOut * n[0] / h;
            sz += kWallOut * n[2] / h;
            if (!floorAt(sx, sz, p[1], 0, 3, f)) return false;
        }
        return standingSpot(sx, f, sz, kStandRadius, spot);
    }
    if (kind == 1) {
        bool ok = standingSpot(p[0], p[1], p[2], kStandRadius, spot);
        if (!ok) {
            float f;
            // The second try starts 0.2 m under the hit, looks up to 2 m down and doubles the
            // search radius to 0.6 m.
            if (!floorAt(p[0], p[2], p[1] - 0.2f, 0, 2, f)) return false;
            ok = standingSpot(p[0], f, p[2], kWideStandRadius, spot);
        }
        if (!ok) return false;
        // The surface normal tilts the marker just when the spot kept the hit's height within 0.05
        // m; otherwise it belongs to another surface and up stays vertical.
        if (std::fabs(spot[1] - p[1]) <= kFloorNear)
            for (int i = 0; i < 3; ++i) up[i] = n[i];
        return true;
    }
    return false;
}
