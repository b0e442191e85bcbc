// One check per reader of outside bytes in core/, shared by the libFuzzer targets beside this
// file and by the regression test that replays kept inputs (core/tests/fuzz_regress_test.cpp).
// Each takes any bytes [data, data + size) (data may be null when size is 0), feeds them to the
// reader and checks what the reader promises for hostile input; it returns the reader's answer
// (accepted or refused) when every promise held, else a broken outcome naming the first one
// broken (testing/fuzz_check.h). Memory faults, leaks and undefined
// behaviour are left to the sanitizers. Not thread-safe only in that tinyjson's scratch value is
// per thread; distinct threads may run checks at once.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/debug_settings.h"
#include "core/home_edits.h"
#include "core/perf_settings.h"
#include "core/tinyjson.h"
#include "core/world_json.h"
#include "testing/fuzz_check.h"

namespace fuzzcheck {

// Largest written text the checks read back (the fuzz runs' own input limit).
constexpr size_t kRoundTripLimit = size_t(1) << 20;
// Largest input whose parsed trees the tinyjson check also copies and moves.
constexpr size_t kCopyLimit = size_t(1) << 16;

namespace detail {

inline std::string bytes(const uint8_t* data, size_t size) {
    return size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
}

// Walks a parsed tree: kinds are known codes, members of other kinds stay empty, nesting stays
// within the parser's limit, and the lookups answer without fault.
inline std::string tree(const tinyjson::Value& v, int depth) {
    using namespace tinyjson;
    if (v.type < kNull || v.type > kObject) return "unknown kind code";
    if (depth > kMaxDepth) return "tree nested beyond the limit";
    if (v.type != kBool && v.boolValue) return "boolValue set on a value that is no bool";
    if (v.type != kString && !v.strValue.empty())
        return "strValue set on a value that is no string";
    if (v.type != kArray && !v.arrayValue.empty()) return "elements on a value that is no array";
    if (v.type != kObject && !v.objectValue.empty()) return "members on a value that is no object";
    if (v.type != kInt && v.type != kReal && v.intValue != 0)
        return "intValue set on a value that is no number";
    (void)v.asInt();
    (void)v.asNumber();
    if (v["a"].type != kNull && v.objectValue.count("a") == 0)
        return "lookup by key found a missing key";
    if (v[size_t(0)].type != kNull && v.arrayValue.empty())
        return "lookup by index found a missing element";
    for (const Value& e : v.arrayValue) {
        std::string err = tree(e, depth + 1);
        if (!err.empty()) return err;
    }
    for (const auto& m : v.objectValue) {
        std::string err = tree(m.second, depth + 1);
        if (!err.empty()) return err;
    }
    return {};
}

// A lower bound of the size of worldToJson(w), found without writing it.
inline size_t worldTextAtLeast(const HomeWorld& w) {
    size_t n = 200 + w.origin.size() + w.walkGrid.size();
    n += 60 * (w.spawns.size() + w.seats.size() + w.hotspots.size());
    n += 80 * (w.wallSpots.size() + w.gravity.size());
    n += 2 * (w.walkablePositions.size() + w.walkableIndices.size());
    for (const WorldCollider& c : w.colliders)
        n += 120 + c.name.size() + c.mesh.size() +
             2 * (c.boxes.size() + c.positions.size() + c.indices.size());
    return n;
}

inline bool unitRange(float f) { return f >= 0.0f && f <= 1.0f; }

}  // namespace detail

// tinyjson::Parser over exactly the given bytes (no terminating zero). Parses values one after
// the other until the text ends or a parse throws; every parse either succeeds (depth back to
// 0, cursor advanced and within the text, a well-formed tree that copies and moves, the copy
// only for inputs up to kCopyLimit bytes) or throws a
// runtime_error with one of the reader's four messages. Accepted when the first value parses.
inline Outcome tinyjsonInput(const uint8_t* data, size_t size) {
    const char* text = size ? reinterpret_cast<const char*>(data) : "";
    tinyjson::Parser p;
    p.cursor = text;
    p.end = text + size;
    p.depth = 0;
    bool ok = false;
    bool first = true;
    while (p.cursor < p.end || first) {
        const char* before = p.cursor;
        try {
            tinyjson::Value v = first ? p.parse() : p.parseValue();
            if (p.depth != 0) return broken("depth not back to 0 after a parse");
            if (p.cursor <= before || p.cursor > p.end)
                return broken("cursor not advanced within the text");
            std::string err = detail::tree(v, 0);
            if (!err.empty()) return broken(err);
            if (size <= kCopyLimit) {  // the copy of a big tree would only slow the run
                tinyjson::Value copy = v;
                tinyjson::Value moved = std::move(copy);
                if (!copy.strValue.empty() || !copy.arrayValue.empty() || !copy.objectValue.empty())
                    return broken("moved-from value not left empty");
                if (moved.type != v.type || moved.arrayValue.size() != v.arrayValue.size() ||
                    moved.objectValue.size() != v.objectValue.size() ||
                    moved.strValue != v.strValue)
                    return broken("copy differs from the original");
            }
            if (first) ok = true;
        } catch (const std::runtime_error& e) {
            const std::string_view m = e.what();
            if (m != "Expected number" && m != "Expected bool" && m != "Expected null" &&
                m != "JSON nested too deep")
                return broken("unexpected parse message: " + std::string(m));
            break;
        }
        first = false;
    }
    return acceptedIf(ok);
}

// worldFromJson: a refused text leaves the world untouched; an accepted one gives a world whose
// roles are 0, 3, 4 or 5 and whose older walkable indices became a collider, and whose text
// reads back, reaching a fixed point after one more round (the first write may still carry a
// negative zero, which reads back as zero), when that text is at most kRoundTripLimit bytes.
inline Outcome worldJsonInput(const uint8_t* data, size_t size) {
    HomeWorld w;
    w.origin = "untouched";
    w.fallLimit = 7;
    w.spawns.resize(1);
    const std::string before = worldToJson(w);
    const bool ok = worldFromJson(detail::bytes(data, size), w);
    if (!ok)
        return worldToJson(w) == before ? Outcome(kRefused)
                                        : broken("refused text changed the world");
    if (!w.walkableIndices.empty()) return broken("walkable indices left after the read");
    for (const WorldCollider& c : w.colliders) {
        if (c.role != WorldCollider::kSolid && c.role != WorldCollider::kTrigger &&
            c.role != WorldCollider::kSolidFromTallShape && c.role != WorldCollider::kCarried)
            return broken("collider role out of range");
        if (c.simplified) return broken("collider read as simplified");
    }
    if (w.grid) return broken("grid attached by the read");
    // A byte of input can stand for a record that writes a hundred times as much text; the
    // round trip is checked where that text stays within the inputs' own size limit.
    if (detail::worldTextAtLeast(w) > kRoundTripLimit) return kAccepted;
    const std::string t1 = worldToJson(w);
    HomeWorld w2, w3;
    if (!worldFromJson(t1, w2)) return broken("written world does not read back");
    const std::string t2 = worldToJson(w2);
    if (!worldFromJson(t2, w3)) return broken("rewritten world does not read back");
    if (worldToJson(w3) != t2) return broken("world text not stable after a round trip");
    return acceptedIf(ok);
}

// PerfSettings::fromJson: refused text leaves the record untouched; accepted text leaves every
// field in range, and the record's text reads back into a default record as the same text.
inline Outcome perfSettingsInput(const uint8_t* data, size_t size) {
    PerfSettings s;
    const bool ok = s.fromJson(detail::bytes(data, size));
    const PerfSettings d;
    if (!ok)
        return s == d && s.toJson() == d.toJson() ? Outcome(kRefused)
                                                  : broken("refused text changed the settings");
    if (!(s.resolution >= 0.5f && s.resolution <= 2.0f)) return broken("resolution out of range");
    if (s.msaa != 1 && s.msaa != 2 && s.msaa != 4) return broken("msaa out of range");
    if (s.anisotropy != 4 && s.anisotropy != 8 && s.anisotropy != 16)
        return broken("anisotropy out of range");
    if (s.foveation < 0 || s.foveation > 2 || s.foveationLevel < 1 || s.foveationLevel > 3)
        return broken("foveation out of range");
    if (s.walk < 0 || s.walk > 1 || s.teleport < 0 || s.teleport > 2 || s.turn < 0 || s.turn > 1)
        return broken("locomotion field out of range");
    if (s.snapAngle != 30 && s.snapAngle != 45 && s.snapAngle != 90)
        return broken("snapAngle out of range");
    if (!(s.moveSpeed >= 0.5f && s.moveSpeed <= 4.0f)) return broken("moveSpeed out of range");
    if (s.vignette < 0 || s.vignette > 2 || s.seatMarkers < 0 || s.seatMarkers > 1)
        return broken("comfort field out of range");
    if (!detail::unitRange(s.volume)) return broken("volume out of range");
    if (s.animations < 0 || s.animations > 1 || s.menuRate < 0 || s.menuRate > 1 ||
        s.frameRate < 0 || s.frameRate > 1)
        return broken("rate field out of range");
    if (s.tempLimit != 0 && (s.tempLimit < 70 || s.tempLimit > 95))
        return broken("tempLimit out of range");
    const std::string t1 = s.toJson();
    PerfSettings back;
    if (!back.fromJson(t1)) return broken("written settings do not read back");
    if (back.toJson() != t1) return broken("settings text not stable after a round trip");
    return acceptedIf(ok);
}

// DebugSettings::fromJson: as the settings check, with its own ranges.
inline Outcome debugSettingsInput(const uint8_t* data, size_t size) {
    DebugSettings s;
    s.shot = 42;
    const bool ok = s.fromJson(detail::bytes(data, size));
    DebugSettings d;
    d.shot = 42;
    if (!ok)
        return s.toJson() == d.toJson() ? Outcome(kRefused)
                                        : broken("refused text changed the debug settings");
    if (s.view < 0 || s.view > 4) return broken("view out of range");
    for (int32_t f : {s.world, s.hideSeeThrough, s.hideCutout, s.hideSky})
        if (f < 0 || f > 1) return broken("flag out of range");
    const std::string t1 = s.toJson();
    DebugSettings back;
    if (!back.fromJson(t1)) return broken("written debug settings do not read back");
    if (back.toJson() != t1) return broken("debug text not stable after a round trip");
    return acceptedIf(ok);
}

// parseHomeEdits over exactly the given bytes, then each Reader operation alone from the start:
// volumes stay in 0..1, matrices finite, and every cursor stays within the text.
inline Outcome homeEditsInput(const uint8_t* data, size_t size) {
    const char* text = size ? reinterpret_cast<const char*>(data) : "";
    HomeEdits e;
    const bool ok = parseHomeEdits(std::string_view(text, size), e);
    if (!detail::unitRange(e.volume) || !detail::unitRange(e.homeVolume))
        return broken("volume out of range");
    for (const ObjectEdit& o : e.objects)
        for (int i = 0; i < 16; ++i)
            if (!std::isfinite(o.pivot[i]) || !std::isfinite(o.world[i]))
                return broken("matrix element not finite");
    using home_edits_detail::Reader;
    const auto within = [&](const Reader& r) { return r.p >= text && r.p <= text + size; };
    Reader r;
    r.p = text;
    r.end = text + size;
    std::string s;
    (void)r.str(s);
    if (!within(r)) return broken("str left the text");
    r.p = text;
    double d = 0;
    (void)r.num(d);
    if (!within(r)) return broken("num left the text");
    r.p = text;
    float m[16];
    (void)r.floats(m, 16);
    if (!within(r)) return broken("floats left the text");
    r.p = text;
    (void)r.skip(0);
    if (!within(r)) return broken("skip left the text");
    return acceptedIf(ok);
}

}  // namespace fuzzcheck
