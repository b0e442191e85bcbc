/*
 * Converts WorldSettings to and from JSON and finds the settings that belong to an environment
 * file. Text passes through readSettings, which parses it and hands the value to fromValue to
 * reset, fill and clamp the target. toJson leaves out unset fields, and fromValue leaves absent
 * keys at their defaults, so the two agree on what unset means.
 */
#include "package/world_settings_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/settings_text.h"
#include "core/tinyjson.h"
#include "core/world_json.h"
#include "package/oenv_manifest.h"

namespace {

using settings_text::endsInBrace;
using settings_text::appendFixed;
using settings_text::toInt;

// Parses one JSON value of `text` (leading white space skipped) into `s` by fromValue.
bool readSettings(std::string_view text, WorldSettings& s) {
    // Catches text cut short before parsing: {"msaa": 2 ends in a digit and is refused.
    if (!endsInBrace(text)) return false;
    try {
        tinyjson::Parser p;
        p.cursor = text.data();
        p.end = text.data() + text.size();
        const tinyjson::Value v = p.parse();
        return fromValue(s, v);
    } catch (...) {
        return false;
    }
}

}  // namespace

bool fromValue(WorldSettings& s, const tinyjson::Value& v) {
    if (v.type != tinyjson::kObject) return false;
    s = WorldSettings();
    const auto present = [&v](const char* key) { return v.objectValue.find(key) != v.objectValue.end(); };
    if (present("resolution")) s.resolution = float(v["resolution"].asNumber());
    if (present("msaa")) s.msaa = toInt(v["msaa"].asNumber());
    if (present("anisotropy")) s.anisotropy = toInt(v["anisotropy"].asNumber());
    if (present("foveation")) s.foveation = float(v["foveation"].asNumber());
    if (present("frameRate")) s.frameRate = toInt(v["frameRate"].asNumber());
    if (present("tuned")) s.tuned = v["tuned"].strValue;
    // Runs after the last key, so it sees every value taken from the text.
    s.clamp();
    return true;
}

std::string toJson(const WorldSettings& s) {
    std::string out = "{";
    const auto key = [&out](const char* k) {
        // Anything beyond the opening brace means a field is already there, so a comma is due.
        if (out.size() > 1) out += ", ";
        out += '"';
        out += k;
        out += "\": ";
    };
    if (s.resolution > 0) {
        key("resolution");
        appendFixed(out, s.resolution, 2);
    }
    if (s.msaa > 0) {
        key("msaa");
        out += std::to_string(s.msaa);
    }
    if (s.anisotropy > 0) {
        key("anisotropy");
        out += std::to_string(s.anisotropy);
    }
    if (s.foveation > 0) {
        key("foveation");
        appendFixed(out, s.foveation, 3);
    }
    // Zero is a real value here, unlike in the fields above, so only a negative rate is left out.
    if (s.frameRate >= 0) {
        key("frameRate");
        out += std::to_string(s.frameRate);
    }
    if (!s.tuned.empty()) {
        key("tuned");
        out += world_detail::q(s.tuned);
    }
    out += '}';
    return out;
}

bool fromJson(WorldSettings& s, const std::string& text) {
    return readSettings(text, s);
}

WorldSettings worldSettingsFor(const std::string& path) {
    WorldSettings s;
    try {
        if (isOenvPath(path)) {
            OenvManifest m;
            // The manifest's settings are taken only after a successful read; otherwise the
            // defaults stay.
            if (oenvReadManifest(path, m)) s = m.settings;
            return s;
        }
        // The smart pointer closes the file even when growing the text throws.
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen((path + ".settings.json").c_str(), "rb"), std::fclose);
        if (!f) return s;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
        // A separate target, because fromValue fills its object key by key and an exception midway
        // would leave it half filled.
        WorldSettings read;
        if (readSettings(text, read)) s = read;
    } catch (...) {
        return WorldSettings();
    }
    return s;
}
