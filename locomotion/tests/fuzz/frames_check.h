// The locomotion frame step over hostile worlds and hostile frames: bytes become a small world
// (floor, boxes, spawns, seats, hotspots, gravity zones) and then frames of dt, head pose,
// sticks, triggers and hand poses, every value any float (NaN and infinities included). The
// promise: after every frame the rig and the guide are finite. Shared by the fuzz target and
// the folder's regression test.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "locomotion/locomotion.h"
#include "testing/fuzz_check.h"

namespace framesfuzz {

struct Reader {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    bool more() const { return at < n; }
    uint8_t byte() { return at < n ? p[at++] : 0; }
    // A float from four bytes; short input reads as 0.
    float real() {
        uint8_t b[4] = {byte(), byte(), byte(), byte()};
        float f;
        std::memcpy(&f, b, 4);
        return f;
    }
    // A small float: one byte as -4 .. 4 in steps of 1/32, or (byte 0xFF) a raw float.
    float small() {
        const uint8_t b = byte();
        return b == 0xFF ? real() : (float(b) - 128) / 32.0f;
    }
};

inline WorldPoint point(Reader& r) {
    WorldPoint p;
    p.name = "p";
    for (float& v : p.pos) v = r.small();
    p.yaw = r.small();
    p.exit[0] = r.small();
    p.exit[2] = r.small();
    return p;
}

inline fuzzcheck::Outcome holds(const uint8_t* data, size_t size) {
    Reader r{data, size};
    HomeWorld w;
    const float half = 1 + std::fabs(float(r.byte()) / 8);
    w.walkablePositions = {-half, 0, -half, half, 0, -half, half, 0, half, -half, 0, half};
    w.walkableIndices = {0, 2, 1, 0, 3, 2};
    const uint8_t counts = r.byte();
    for (int i = 0; i < (counts & 3); ++i) {
        WorldCollider c;
        c.kind = r.byte() % 3;
        c.role = r.byte() % 6;
        c.world[12] = r.small();
        c.world[13] = r.small();
        c.world[14] = r.small();
        for (float& h : c.half) h = r.small();
        c.radius = r.small();
        c.length = r.small();
        w.colliders.push_back(c);
    }
    for (int i = 0; i < ((counts >> 2) & 3); ++i) w.spawns.push_back(point(r));
    for (int i = 0; i < ((counts >> 4) & 3); ++i) w.seats.push_back(point(r));
    if (counts & 0x40) w.hotspots.push_back(point(r));
    if (counts & 0x80) {
        WorldGravity g;
        g.half[0] = g.half[1] = g.half[2] = 5;
        w.gravity.push_back(g);
    }
    w.fallLimit = r.small();
    Locomotion l;
    l.injected.on = true;
    l.turnMode = r.byte() & 1;
    l.teleportMode = r.byte() % 3;
    l.setWorld(w);
    for (int frame = 0; frame < 64 && r.more(); ++frame) {
        const uint8_t flags = r.byte();
        const float dt = (flags & 1) ? r.real() : 1.0f / 90.0f;
        float head[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1.6f, 0, 1};
        if (flags & 2)
            for (int i : {8, 9, 10, 12, 13, 14}) head[i] = r.small();
        l.injected.move[0] = r.small();
        l.injected.move[1] = r.small();
        l.injected.turn[0] = r.small();
        l.injected.turn[1] = r.small();
        l.injected.triggers[0] = flags & 4;
        l.injected.triggers[1] = flags & 8;
        l.injected.aimHand = flags & 16;
        l.injected.secondHand = flags & 32;
        if (flags & 64)
            for (auto& row : l.injected.aimPose)
                for (float& v : row) v = r.small();
        l.update(dt, head);
        float m[16];
        l.rig(m);
        for (float v : m)
            if (!std::isfinite(v)) return fuzzcheck::broken("rig not finite");
        for (float v : l.guide.arc)
            if (!std::isfinite(v)) return fuzzcheck::broken("arc not finite");
        if (!std::isfinite(l.floorY) || !std::isfinite(l.velocity[0]) ||
            !std::isfinite(l.velocity[1]))
            return fuzzcheck::broken("floor or velocity not finite");
    }
    return fuzzcheck::kAccepted;
}

}  // namespace framesfuzz
