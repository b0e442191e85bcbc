/*
 * Turns a package description into JSON text and back, and reads size-limited members out of the
 * zip archive that holds it. On the way in, oenvReadManifest opens the archive, checks its layout,
 * fetches the text through readMember and hands it to oenvParseManifest with the archive's entry
 * count, which bounds both a scan made before parsing and the lists kept afterwards. Paths from
 * the text are stored only after passing safeMember, so the thumbnail lookup that follows uses a
 * checked name. On the way out, manifestJson builds the text by hand in a fixed member order.
 */
#include "package/oenv_manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "core/tinyjson.h"
#include "package/world_settings_json.h"

namespace {

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The string of a JSON value, or "" when it is not a string.
const std::string& str(const tinyjson::Value& v) {
    // Static because the function returns a reference, which must outlive the call. In the other
    // case the reference points into `v` and lasts only as long as it does.
    static const std::string kEmpty;
    return v.type == tinyjson::kString ? v.strValue : kEmpty;
}

bool has(const tinyjson::Value& obj, const char* key) {
    return obj.objectValue.find(key) != obj.objectValue.end();
}

// A frame rate of 0 counts as set and only a negative one as unset, unlike the other numbers,
// where 0 means unset.
bool anySetting(const WorldSettings& s) {
    return s.resolution > 0 || s.msaa > 0 || s.anisotropy > 0 || s.foveation > 0 ||
           s.frameRate >= 0 || !s.tuned.empty();
}

}  // namespace

namespace oenv_detail {

std::string quote(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (char c : bytes) {
        // Where char is signed, bytes from 0x80 up would compare as negative, fall below 0x20 and
        // be escaped as control bytes.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(u));
            out += buf;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

bool safeMember(std::string_view name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    if (name.find(':') != std::string_view::npos) return false;
    size_t start = 0;
    // Runs one step past the last byte so that the final component is tested too: in "a/.." the
    // separator at 1 moves `start` to 2, and the step at 4 compares "..". A name such as "a..b"
    // passes, since only whole components count.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (name.substr(start, i - start) == "..") return false;
            start = i + 1;
        }
    }
    return true;
}

std::string manifestJson(const OenvManifest& m) {
    std::vector<std::string> members;
    // `value` must already be JSON text, so strings go through quote first while numbers, arrays
    // and the settings object go in as they are.
    const auto member = [&members](const char* key, const std::string& value) {
        members.push_back("  " + quote(key) + ": " + value);
    };
    const auto pair = [](const char* key, const std::string& value) {
        return quote(key) + ": " + quote(value);
    };
    const auto array = [](const std::vector<std::string>& elements) {
        std::string s = "[\n";
        for (size_t i = 0; i < elements.size(); ++i) {
            s += "    { " + elements[i] + " }";
            s += i + 1 < elements.size() ? ",\n" : "\n";
        }
        return s + "  ]";
    };
    member("format", quote("oenv"));
    member("version", "1");
    member("name", quote(m.name));
    std::vector<std::string> elements;
    for (const OenvSource& s : m.sources)
        elements.push_back(pair("file", s.file) + ", " + pair("role", s.role) + ", " +
                           pair("format", s.format) + ", " + pair("package", s.package) + ", " +
                           pair("version", s.version));
    member("sources", array(elements));
    elements.clear();
    for (const std::string& f : m.models) elements.push_back(pair("file", f));
    member("models", array(elements));
    // Empty paths are left out altogether; the parser leaves the field of an absent key empty, so
    // the round trip agrees.
    if (!m.edits.empty()) member("edits", quote(m.edits));
    if (!m.thumbnail.empty()) member("thumbnail", quote(m.thumbnail));
    if (!m.scene.empty()) member("scene", quote(m.scene));
    if (!m.world.empty()) member("world", quote(m.world));
    if (anySetting(m.settings)) member("settings", toJson(m.settings));

    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
        out += members[i];
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    out += "}\n";
    return out;
}

std::vector<uint8_t> readMember(zipio::Reader& zip, std::string_view name, uint64_t cap) {
    zipio::Entry e;
    if (!zipio::find(zip, name, e, zipio::Case::Ignore)) return {};
    // The sizes in the entry are tested before any output is read; a member of exactly `cap` bytes
    // is still accepted. An empty member gives the same result as a failure, so callers can't tell
    // them apart.
    if (e.size > cap || e.compSize > cap) return {};
    std::vector<uint8_t> out;
    std::string err;
    if (!zipio::readToMemory(zip, e.index, out, cap, err)) return {};
    return out;
}

}  // namespace oenv_detail

bool oenvParseManifest(std::string_view text, OenvManifest& m) {
    return oenvParseManifest(text, m, UINT64_MAX);
}

bool oenvParseManifest(std::string_view text, OenvManifest& m, uint64_t entries) {
    // Must come before the parse, which builds the whole value tree in memory. UINT64_MAX stands
    // for no bound and skips the scan.
    if (entries != UINT64_MAX &&
        !oenv_detail::jsonValuesWithin(text, oenv_detail::manifestValueLimit(entries)))
        return false;
    try {
        tinyjson::Parser p;
        p.cursor = text.data();
        p.end = text.data() + text.size();
        const tinyjson::Value doc = p.parse();
        if (doc.type != tinyjson::kObject) return false;
        const tinyjson::Value& format = doc["format"];
        if (format.type != tinyjson::kString || format.strValue != "oenv") return false;

        // Reset only after the format check, so that the refusals above leave the caller's `m` as
        // it was.
        m = OenvManifest();
        m.name = str(doc["name"]);
        const tinyjson::Value& sources = doc["sources"];
        if (sources.type == tinyjson::kArray) {
            for (const tinyjson::Value& s : sources.arrayValue) {
                OenvSource src{str(s["file"]), str(s["role"]), str(s["format"]), str(s["package"]),
                               str(s["version"])};
                // An unsafe or missing file name drops this source alone and uses up none of the
                // `entries` places. Sources beyond the bound are dropped without failing the
                // parse.
                if (m.sources.size() < entries && oenv_detail::safeMember(src.file))
                    m.sources.push_back(std::move(src));
            }
        }
        const tinyjson::Value& models = doc["models"];
        if (models.type == tinyjson::kArray) {
            for (const tinyjson::Value& md : models.arrayValue) {
                const std::string& f = str(md["file"]);
                if (m.models.size() < entries && oenv_detail::safeMember(f)) m.models.push_back(f);
            }
        }
        // A value that is unsafe or not a string leaves the field empty, as the reset made it, and
        // the parse goes on.
        const auto path = [&](const char* key, std::string& field) {
            if (!has(doc, key)) return;
            const std::string& v = str(doc[key]);
            if (oenv_detail::safeMember(v)) field = v;
        };
        path("edits", m.edits);
        path("thumbnail", m.thumbnail);
        path("scene", m.scene);
        path("world", m.world);
        const tinyjson::Value& settings = doc["settings"];
        if (settings.type == tinyjson::kObject) fromValue(m.settings, settings);
        // Edits, a thumbnail or a world file alone are not enough for true, although `m` has been
        // filled by then.
        return !m.sources.empty() || !m.models.empty() || !m.scene.empty();
    } catch (...) {
        return false;
    }
}

bool oenvReadManifest(const std::string& path, OenvManifest& m, std::vector<uint8_t>* thumbnail) {
    zipio::Reader zip;
    zip.methods = zipio::Methods::StoredOrDeflated;
    std::string err;
    if (!zipio::openFile(zip, path, err) || !zipio::checkLayout(zip, err)) return false;
    const std::vector<uint8_t> text = oenv_detail::readMember(zip, "oenv.json", kOenvManifestCap);
    // readMember reports a missing, oversized or damaged member as empty, so this one test covers
    // them all.
    if (text.empty()) return false;
    if (!oenvParseManifest(
            std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), m,
            zipio::entryCount(zip)))
        return false;
    // Reached only after a successful parse, so a failed call leaves the caller's vector alone.
    if (thumbnail && !m.thumbnail.empty())
        *thumbnail = oenv_detail::readMember(zip, m.thumbnail, kOenvManifestCap);
    return true;
}

bool isOenvPath(std::string_view path) {
    // The length test refuses a bare ".oenv", which is exactly 5 bytes, while "a.oenv" passes.
    return path.size() > 5 && (endsWith(path, ".oenv") || endsWith(path, ".OENV"));
}

bool isOenvBundlePath(std::string_view path) {
    return path.size() > 8 && (endsWith(path, ".obundle") || endsWith(path, ".OBUNDLE"));
}

namespace oenv_detail {

// Each value is either the outermost one or follows an opening bracket or a comma, so the count is
// never too low: {"a":[1,2]} gives 1 + 2 brackets + 1 comma = 4. Empty brackets count one too
// many.
bool jsonValuesWithin(std::string_view text, uint64_t limit) {
    uint64_t values = 1;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string. A backslash at the
            // very end only takes `i` past the size, which ends the loop.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ',' || c == '[' || c == '{') {
            if (++values > limit) return false;
        }
    }
    // Matters when `limit` is 0, since the count starts at 1 and the loop may never raise it.
    return values <= limit;
}

// A source element takes six values (its object, four commas, the comma after it), a model
// fewer; the top level and the settings take a few dozen.
constexpr uint64_t kValuesPerListed = 16;
constexpr uint64_t kValuesBesideLists = 256;

uint64_t manifestValueLimit(uint64_t entries) {
    // Dividing first tests for overflow without causing it, and a bound too large to represent
    // becomes UINT64_MAX. Ten entries allow 10 * 16 + 256 = 416 values.
    return entries > (UINT64_MAX - kValuesBesideLists) / kValuesPerListed
               ? UINT64_MAX
               : entries * kValuesPerListed + kValuesBesideLists;
}

}  // namespace oenv_detail
