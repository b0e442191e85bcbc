/*
 * Turns the record into one line of JSON and overlays such a text back onto it. Reading parses the
 * whole text before it touches a field, so a rejected text changes nothing. Accepted fields are
 * set key by key and limited together at the end.
 */
#include "core/debug_settings.h"

#include <charconv>

#include "core/settings_text.h"
#include "core/tinyjson.h"

namespace {

using settings_text::endsInBrace;
using settings_text::toInt;

int32_t limit(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

template <class T>
void pair(std::string& out, const char* key, T v, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out += key;
    out += "\":";
    char buf[24];
    // 24 bytes hold the longest int64_t, 20 characters with its sign, so the conversion cannot run
    // out of room.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

std::string DebugSettings::toJson() const {
    std::string out = "{";
    pair(out, "view", view, true);
    pair(out, "world", world);
    pair(out, "hideSeeThrough", hideSeeThrough);
    pair(out, "hideCutout", hideCutout);
    pair(out, "hideSky", hideSky);
    pair(out, "shot", shot);
    out += "}\n";
    return out;
}

bool DebugSettings::fromJson(const std::string& text) {
    if (!endsInBrace(text)) return false;
    tinyjson::Value doc;
    if (!tinyjson::tryParse(text, doc)) return false;
    if (doc.type != tinyjson::kObject) return false;
    const auto i32 = [&doc](const char* key, int32_t& field) {
        if (doc.objectValue.count(key)) field = toInt<int32_t>(doc[key].asNumber());
    };
    i32("view", view);
    i32("world", world);
    i32("hideSeeThrough", hideSeeThrough);
    i32("hideCutout", hideCutout);
    i32("hideSky", hideSky);
    if (doc.objectValue.count("shot")) shot = toInt<int64_t>(doc["shot"].asNumber());
    // Fields whose key was absent are limited too: a view of 9 set beforehand becomes 4.
    view = limit(view, 0, 4);
    world = limit(world, 0, 1);
    hideSeeThrough = limit(hideSeeThrough, 0, 1);
    hideCutout = limit(hideCutout, 0, 1);
    hideSky = limit(hideSky, 0, 1);
    return true;
}
