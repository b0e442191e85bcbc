#include "package/world_settings_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/tinyjson.h"
#include "package/oenv_manifest.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool endsInBrace(std::string_view text) {
    size_t n = text.size();
    while (n > 0 && isBlank(text[n - 1])) --n;
    return n > 0 && text[n - 1] == '}';
}

// asNumber truncated toward zero, saturating at the 32-bit limits; NaN gives 0.
int toInt(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return int(d);
}

void fixed(std::string& out, float f, int decimals) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, double(f), std::chars_format::fixed, decimals);
    out.append(buf, r.ptr);
}

// Parses one JSON value of `text` (leading white space skipped) into `s` by fromValue.
bool readSettings(std::string_view text, WorldSettings& s) {
    if (!endsInBrace(text)) return false;
    try {
        tinyjson::Parser p;
        p.cursor = text.data();
        p.end = text.data() + text.size();
        const tinyjson::Value v = p.parse();
        return s.fromValue(v);
    } catch (...) {
        return false;
    }
}

}  // namespace

bool WorldSettings::fromValue(const tinyjson::Value& v) {
    if (v.type != tinyjson::kObject) return false;
    *this = WorldSettings();
    const auto present = [&v](const char* key) { return v.objectValue.find(key) != v.objectValue.end(); };
    if (present("resolution")) resolution = float(v["resolution"].asNumber());
    if (present("msaa")) msaa = toInt(v["msaa"].asNumber());
    if (present("anisotropy")) anisotropy = toInt(v["anisotropy"].asNumber());
    if (present("foveation")) foveation = float(v["foveation"].asNumber());
    if (present("frameRate")) frameRate = toInt(v["frameRate"].asNumber());
    if (present("tuned")) tuned = v["tuned"].strValue;
    clamp();
    return true;
}

std::string WorldSettings::toJson() const {
    std::string out = "{";
    const auto key = [&out](const char* k) {
        if (out.size() > 1) out += ", ";
        out += '"';
        out += k;
        out += "\": ";
    };
    if (resolution > 0) {
        key("resolution");
        fixed(out, resolution, 2);
    }
    if (msaa > 0) {
        key("msaa");
        out += std::to_string(msaa);
    }
    if (anisotropy > 0) {
        key("anisotropy");
        out += std::to_string(anisotropy);
    }
    if (foveation > 0) {
        key("foveation");
        fixed(out, foveation, 3);
    }
    if (frameRate >= 0) {
        key("frameRate");
        out += std::to_string(frameRate);
    }
    if (!tuned.empty()) {
        key("tuned");
        out += '"';
        for (char c : tuned) {
            if (static_cast<unsigned char>(c) < 0x20) continue;
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

bool WorldSettings::fromJson(const std::string& text) {
    return readSettings(text, *this);
}

WorldSettings worldSettingsFor(const std::string& path) {
    WorldSettings s;
    try {
        if (isOenvPath(path)) {
            OenvManifest m;
            if (oenvReadManifest(path, m)) s = m.settings;
            return s;
        }
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen((path + ".settings.json").c_str(), "rb"), std::fclose);
        if (!f) return s;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
        WorldSettings read;
        if (readSettings(text, read)) s = read;
    } catch (...) {
        return WorldSettings();
    }
    return s;
}
