/*
 * Writes a HomeWorld as JSON text and reads such text back through tinyjson. On the way out, small
 * writers append to one string in a fixed key order and leave out some fields, such as hidden or
 * mesh, when they are unset. On the way in, readWorld resets the record and fills it from the
 * parsed tree, where absent or wrongly typed keys give zeros, empty values or the record's
 * defaults instead of errors. A walkable surface found in the text is turned into one more
 * collider at the end.
 */
#include "core/world_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/settings_text.h"

namespace {

using tinyjson::Value;

// "%.5g" of the value as double, '.' whatever the locale; non-finite values as 0.
void num(std::string& out, float f) {
    const double d = f;
    if (!std::isfinite(d)) {
        out.push_back('0');
        return;
    }
    char buf[32];
    // Five significant digits keep the text short at the cost of exactness: 0.1f is written as 0.1
    // and 1234567 as 1.2346e+06, so a value can change slightly on its way through the text.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 5);
    out.append(buf, r.ptr);
}

template <class T>
void integer(std::string& out, T v) {
    // Enough for the longest 64-bit integer, which takes 20 characters with its sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void nums(std::string& out, const float* v, size_t n) {
    out.push_back('[');
    for (size_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        num(out, v[i]);
    }
    out.push_back(']');
}

void indexList(std::string& out, const std::vector<uint32_t>& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        integer(out, v[i]);
    }
    out.push_back(']');
}

// The number rule: a JSON number as float, anything else 0.
float numberOf(const Value& v) { return float(v.asNumber()); }

// The integer rule: truncated toward zero, saturating at the 32-bit limits; NaN and
// non-numbers give 0.
int32_t intOf(const Value& v) { return settings_text::toInt(v.asNumber()); }

uint32_t indexOf(const Value& v) {
    const double d = v.asNumber();
    // Written as a negated comparison because every comparison with NaN is false. The two tests
    // also keep the cast below in range: -3 gives 0, 2.9 gives 2.
    if (!(d > 0)) return 0;  // negative, zero, NaN and non-numbers
    if (d >= 4294967295.0) return UINT32_MAX;
    return uint32_t(d);
}

// Accepts nothing but a JSON true; the number 1 and the string "true" both count as false.
bool flag(const Value& v) { return v.type == tinyjson::kBool && v.boolValue; }

void readFloats(const Value& v, float* dst, size_t n) {
    if (v.type != tinyjson::kArray) return;
    // Copies no more than the destination holds and no more than the text offers. With n = 3,
    // "[1,2]" sets two floats and leaves the third at the value it had, while extra elements are
    // ignored.
    const size_t m = v.arrayValue.size() < n ? v.arrayValue.size() : n;
    for (size_t i = 0; i < m; ++i) dst[i] = numberOf(v.arrayValue[i]);
}

void readFloatList(const Value& v, std::vector<float>& dst) {
    // An absent key arrives here as the null value, so a missing list leaves dst as it is.
    if (v.type != tinyjson::kArray) return;
    dst.reserve(v.arrayValue.size());
    for (const Value& e : v.arrayValue) dst.push_back(numberOf(e));
}

void readIndexList(const Value& v, std::vector<uint32_t>& dst) {
    if (v.type != tinyjson::kArray) return;
    dst.reserve(v.arrayValue.size());
    for (const Value& e : v.arrayValue) dst.push_back(indexOf(e));
}

void collider(std::string& out, const WorldCollider& c) {
    out += "{\"name\":";
    out += world_detail::q(c.name);
    out += ",\"kind\":";
    integer(out, c.kind);
    out += ",\"role\":";
    integer(out, c.role);
    // Repeats what role already says; readCollider looks at this key only when role is absent.
    out += c.role == WorldCollider::kTrigger ? ",\"trigger\":true" : ",\"trigger\":false";
    // Written only when true, since flag reads an absent key as false.
    if (c.hidden) out += ",\"hidden\":true";
    if (c.placed) out += ",\"placed\":true";
    if (!c.mesh.empty()) {
        out += ",\"mesh\":";
        out += world_detail::q(c.mesh);
    }
    out += ",\"world\":";
    nums(out, c.world, 16);
    out += ",\"half\":";
    nums(out, c.half, 3);
    out += ",\"radius\":";
    num(out, c.radius);
    out += ",\"length\":";
    num(out, c.length);
    if (!c.boxes.empty()) {
        out += ",\"boxes\":";
        nums(out, c.boxes.data(), c.boxes.size());
    }
    // Geometry is written for triangle meshes only, whereas readCollider takes these lists for a
    // collider of any kind.
    if (c.kind == WorldCollider::kTriangleMesh) {
        out += ",\"positions\":";
        nums(out, c.positions.data(), c.positions.size());
        out += ",\"indices\":";
        indexList(out, c.indices);
    }
    out.push_back('}');
}

void wallSpot(std::string& out, const WorldWallSpot& w) {
    out += "{\"name\":";
    out += world_detail::q(w.name);
    out += ",\"world\":";
    nums(out, w.world, 16);
    out += ",\"width\":";
    num(out, w.width);
    out += ",\"height\":";
    num(out, w.height);
    if (w.hidden) out += ",\"hidden\":true";
    out.push_back('}');
}

void gravityZone(std::string& out, const WorldGravity& g) {
    out += "{\"name\":";
    out += world_detail::q(g.name);
    out += ",\"kind\":";
    integer(out, g.kind);
    out += ",\"world\":";
    nums(out, g.world, 16);
    out += ",\"half\":";
    nums(out, g.half, 3);
    out += ",\"radius\":";
    num(out, g.radius);
    out += ",\"priority\":";
    integer(out, g.priority);
    if (g.hidden) out += ",\"hidden\":true";
    out.push_back('}');
}

// Puts commas between the items only; the caller writes the surrounding brackets.
template <class T, class F>
void list(std::string& out, const std::vector<T>& items, F write) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        write(out, items[i]);
    }
}

void readPoints(const Value& v, std::vector<WorldPoint>& dst) {
    if (v.type != tinyjson::kArray) return;
    dst.reserve(v.arrayValue.size());
    for (const Value& e : v.arrayValue) dst.push_back(world_detail::readPoint(e));
}

WorldCollider readCollider(const Value& e) {
    WorldCollider c;  // the record's defaults are the reader's starting values
    c.name = e["name"].strValue;
    c.kind = intOf(e["kind"]);
    // Tests for the key itself because intOf would turn an absent role into 0, indistinguishable
    // from a written 0. Without the key, the trigger flag decides.
    if (e.objectValue.count("role") == 0)
        c.role = flag(e["trigger"]) ? WorldCollider::kTrigger : WorldCollider::kSolid;
    else
        c.role = intOf(e["role"]);
    // Any number that is not one of the known roles becomes solid, so later code meets only these
    // four values.
    if (c.role != WorldCollider::kTrigger && c.role != WorldCollider::kSolidFromTallShape &&
        c.role != WorldCollider::kCarried)
        c.role = WorldCollider::kSolid;
    c.hidden = flag(e["hidden"]);
    c.placed = flag(e["placed"]);
    c.mesh = e["mesh"].strValue;
    readFloats(e["world"], c.world, 16);
    readFloats(e["half"], c.half, 3);
    c.radius = numberOf(e["radius"]);
    c.length = numberOf(e["length"]);
    readFloatList(e["boxes"], c.boxes);
    readFloatList(e["positions"], c.positions);
    readIndexList(e["indices"], c.indices);
    return c;
}

void readWorld(const Value& doc, HomeWorld& w) {
    // Starts from the defaults so that nothing of a world previously held in w survives where the
    // text lacks a key.
    w = HomeWorld();
    w.origin = doc["origin"].strValue;
    readPoints(doc["spawns"], w.spawns);
    readPoints(doc["seats"], w.seats);
    readPoints(doc["hotspots"], w.hotspots);
    const Value& colliders = doc["colliders"];
    if (colliders.type == tinyjson::kArray) {
        // One element per record: the parsed tree already bounds the size. Room for the
        // walkable-area collider too, so a long list is never moved to add it.
        w.colliders.reserve(colliders.arrayValue.size() + 1);
        for (const Value& e : colliders.arrayValue) w.colliders.push_back(readCollider(e));
    }
    const Value& walkable = doc["walkable"];
    // Works without a check for "walkable": a lookup in the null value gives null again, and both
    // lists then stay empty.
    readFloatList(walkable["positions"], w.walkablePositions);
    readIndexList(walkable["indices"], w.walkableIndices);
    const Value& spots = doc["wallSpots"];
    if (spots.type == tinyjson::kArray) w.wallSpots.reserve(spots.arrayValue.size());
    if (spots.type == tinyjson::kArray)
        for (const Value& e : spots.arrayValue) {
            WorldWallSpot s;
            s.name = e["name"].strValue;
            readFloats(e["world"], s.world, 16);
            s.width = numberOf(e["width"]);
            s.height = numberOf(e["height"]);
            s.hidden = flag(e["hidden"]);
            w.wallSpots.push_back(std::move(s));
        }
    const Value& gravity = doc["gravity"];
    if (gravity.type == tinyjson::kArray) w.gravity.reserve(gravity.arrayValue.size());
    if (gravity.type == tinyjson::kArray)
        for (const Value& e : gravity.arrayValue) {
            WorldGravity g;
            g.name = e["name"].strValue;
            g.kind = intOf(e["kind"]);
            readFloats(e["world"], g.world, 16);
            readFloats(e["half"], g.half, 3);
            g.radius = numberOf(e["radius"]);
            g.priority = intOf(e["priority"]);
            g.hidden = flag(e["hidden"]);
            w.gravity.push_back(std::move(g));
        }
    w.walkGrid = doc["walkGrid"].strValue;
    // Tests for the key first, because numberOf would give 0 for an absent one and overwrite the
    // record's default limit.
    if (doc.objectValue.count("fallLimit")) w.fallLimit = numberOf(doc["fallLimit"]);
    // Moves the surface into the collider list and empties the walkable lists. When this world is
    // written again, the surface goes out under "colliders" with an empty "walkable", so reading
    // that text does not add it a second time. Positions without indices form no triangles and
    // stay where they are.
    if (!w.walkableIndices.empty()) {
        WorldCollider c;
        c.name = "Walkable area";
        c.kind = WorldCollider::kTriangleMesh;
        c.positions = std::move(w.walkablePositions);
        c.indices = std::move(w.walkableIndices);
        w.walkablePositions.clear();
        w.walkableIndices.clear();
        w.colliders.push_back(std::move(c));
    }
}

}  // namespace

namespace world_detail {

// Quotes a string for the output: a"b becomes "a\"b". Control bytes, line breaks included, are
// dropped and not escaped, so a name containing them comes back shorter.
std::string q(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char c : s) {
        // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would
        // be negative, compare below 0x20 and be lost.
        if (static_cast<unsigned char>(c) < 0x20) continue;
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

void point(std::string& out, const WorldPoint& p) {
    out += "{\"name\":";
    out += q(p.name);
    out += ",\"pos\":";
    nums(out, p.pos, 3);
    out += ",\"yaw\":";
    num(out, p.yaw);
    out += ",\"exit\":";
    nums(out, p.exit, 3);
    if (p.hidden) out += ",\"hidden\":true";
    out.push_back('}');
}

// Counterpart of point: its keys must match the ones written there, since a misspelt key would
// read as zero or empty without an error.
WorldPoint readPoint(const tinyjson::Value& v) {
    WorldPoint p;
    p.name = v["name"].strValue;
    readFloats(v["pos"], p.pos, 3);
    p.yaw = numberOf(v["yaw"]);
    readFloats(v["exit"], p.exit, 3);
    p.hidden = flag(v["hidden"]);
    return p;
}

}  // namespace world_detail

std::string worldToJson(const HomeWorld& w) {
    std::string out;
    out += "{\"format\":\"oenv-world\",\"version\":3,\"fallLimit\":";
    num(out, w.fallLimit);
    out += ",\"origin\":";
    out += world_detail::q(w.origin);
    out += ",\n\"spawns\":[";
    list(out, w.spawns, world_detail::point);
    out += "],\n\"seats\":[";
    list(out, w.seats, world_detail::point);
    out += "],\n\"hotspots\":[";
    list(out, w.hotspots, world_detail::point);
    out += "],\n\"colliders\":[";
    // Has its own loop instead of list so that each collider starts on a new line.
    for (size_t i = 0; i < w.colliders.size(); ++i) {
        out += i ? ",\n" : "\n";
        collider(out, w.colliders[i]);
    }
    out += "],\n\"walkable\":{\"positions\":";
    nums(out, w.walkablePositions.data(), w.walkablePositions.size());
    out += ",\"indices\":";
    indexList(out, w.walkableIndices);
    out += "},\n\"wallSpots\":[";
    list(out, w.wallSpots, wallSpot);
    out += "],\n\"gravity\":[";
    list(out, w.gravity, gravityZone);
    out.push_back(']');
    // Left out when empty; the reader gets the same empty string from the absent key.
    if (!w.walkGrid.empty()) {
        out += ",\n\"walkGrid\":";
        out += world_detail::q(w.walkGrid);
    }
    out += "}\n";
    return out;
}

bool worldFromJson(const std::string& text, HomeWorld& out) {
    try {
        tinyjson::Parser p;
        p.cursor = text.data();
        p.end = text.data() + text.size();
        // Uses the lenient parser, so text after the closing brace is ignored.
        const Value doc = p.parse();
        const Value& format = doc["format"];
        // The format name is the only gate; the version number is not looked at. Since out is
        // first touched by readWorld, text that does not parse or names another format leaves it
        // as it was.
        if (format.type != tinyjson::kString || format.strValue != "oenv-world") return false;
        readWorld(doc, out);
        return true;
    } catch (...) {
        return false;
    }
}
