/*
 * Turns the runtime's two JSON files into lines of text for display. Each file is read whole,
 * parsed into a value and then picked apart by small typed getters, which replace a field of the
 * wrong type with zero, false or empty text. Groups of lines appear only when their leading field
 * is present. Parse errors travel as exceptions and stop at readDebugInfo and statsLine, so
 * callers see missing text rather than a failure.
 */
#include "switcher/debug_info.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/homeos.h"
#include "core/tinyjson.h"
#include "switcher/current_env.h"

namespace {

constexpr size_t kLineBuffer = 256;     // a line of readDebugInfo is cut to fit this buffer
constexpr size_t kSummaryBuffer = 240;  // statsLine's buffer
constexpr float kSlowMargin = 1.03f;    // a frame over budget by more than this is too slow
constexpr double kMillion = 1000000.0;
constexpr double kPercent = 100.0;

// The text parsed after leading white space; throws on malformed text.
tinyjson::Value parsed(const std::string& text) {
    // The parser works through pointers into the text, so the text must outlive this call.
    // Whatever follows the first value is not looked at here.
    tinyjson::Parser p;
    p.cursor = text.data();
    p.end = text.data() + text.size();
    while (p.cursor < p.end &&
           (*p.cursor == ' ' || *p.cursor == '\t' || *p.cursor == '\r' || *p.cursor == '\n'))
        ++p.cursor;
    p.depth = 0;
    return p.parseValue();
}

bool has(const tinyjson::Value& o, const char* key) {
    return o.objectValue.find(key) != o.objectValue.end();
}

// A number field: real or integer, anything else 0.
double num(const tinyjson::Value& o, const char* key) {
    const tinyjson::Value& v = o[key];
    return v.type == tinyjson::kInt || v.type == tinyjson::kReal ? v.asNumber() : 0.0;
}

// A number field shown as an integer: reals truncated toward zero, cut to 32 bits.
int integer(const tinyjson::Value& o, const char* key) {
    const tinyjson::Value& v = o[key];
    if (v.type != tinyjson::kInt && v.type != tinyjson::kReal) return 0;
    // The clamp comes before the conversion to int: 3000000000 is shown as 2147483647 instead of
    // wrapping to a negative number.
    return int(std::clamp<int64_t>(v.asInt(), INT32_MIN, INT32_MAX));
}

bool flag(const tinyjson::Value& o, const char* key) {
    const tinyjson::Value& v = o[key];
    return v.type == tinyjson::kBool && v.boolValue;
}

// Returns a reference into the parsed value, or to a static empty string, so it stays valid only
// as long as that value does.
const std::string& text(const tinyjson::Value& o, const char* key) {
    static const std::string kNone;
    const tinyjson::Value& v = o[key];
    return v.type == tinyjson::kString ? v.strValue : kNone;
}

// printf into a buffer of `size` bytes: longer results are cut there.
__attribute__((format(printf, 2, 3))) std::string formatted(size_t size, const char* f, ...) {
    std::string out(size, '\0');
    va_list a;
    va_start(a, f);
    const int n = std::vsnprintf(out.data(), size, f, a);
    va_end(a);
    // vsnprintf returns the length the full text would have had, so a 300-byte result in a
    // 256-byte buffer is resized to 255, leaving out the terminator. A negative return is a
    // formatting error and gives an empty string.
    out.resize(n < 0 ? 0 : std::min(size_t(n), size - 1));
    return out;
}

// With a budget of 11.1 ms the limit is about 11.43 ms: 11.4 passes, 11.5 is too slow.
bool tooSlow(const tinyjson::Value& s) {
    return num(s, "gpuMs") > double(float(num(s, "budgetMs")) * kSlowMargin);
}

// Without a budget nothing is shown, not even the costly meshes. Lines are appended in a fixed
// order, but a missing group moves the later ones up, so a line's position does not tell its kind.
void readStats(const tinyjson::Value& s, DebugInfo& out) {
    if (s.type != tinyjson::kObject || !has(s, "budgetMs")) return;
    if (has(s, "gpuMs")) {
        std::string line = formatted(kLineBuffer, "GPU %.1f ms of %.1f a frame%s", num(s, "gpuMs"),
                                     num(s, "budgetMs"), tooSlow(s) ? " (too slow)" : "");
        // The first line becomes the start of a longer one; formatted builds its result in a new
        // string, so passing the old text while assigning to it is sound.
        if (has(s, "cpuMs"))
            line =
                formatted(kLineBuffer, "%s  \xC2\xB7  CPU %.1f ms  \xC2\xB7  %.0f frames a second",
                          line.c_str(), num(s, "cpuMs"), num(s, "fps"));
        out.nowLines.push_back(line);
    }
    if (has(s, "draws")) {
        out.nowLines.push_back(
            formatted(kLineBuffer,
                      "%d draws, %.2f M triangles  \xC2\xB7  %d of %d meshes in view  \xC2\xB7  "
                      "%d x %d per eye (%.0f%%)",
                      integer(s, "draws"), num(s, "triangles") / kMillion, integer(s, "drawn"),
                      integer(s, "meshes"), integer(s, "width"), integer(s, "height"),
                      num(s, "scale") * kPercent));
        static const char* const kLevels[4] = {"off", "gentle", "medium", "strong"};
        // The clamp keeps the index inside the table for any number in the file: 7 reads as
        // "strong" and -1 as "off".
        const char* level = has(s, "foveationLevel")
                                ? kLevels[std::clamp(integer(s, "foveationLevel"), 0, 3)]
                                : "?";
        out.nowLines.push_back(formatted(
            kLineBuffer,
            "Memory %.0f MB  \xC2\xB7  %d textures still loading  \xC2\xB7  foveation %s%s%s",
            num(s, "ramMB"), integer(s, "texturesLoading"), level,
            flag(s, "loading") ? "  \xC2\xB7  loading an environment" : "",
            flag(s, "dashboard") ? "  \xC2\xB7  Steam menu open" : ""));
    }
    if (has(s, "costly") && s["costly"].type == tinyjson::kArray)
        for (const tinyjson::Value& e : s["costly"].arrayValue)
            out.costlyLines.push_back(
                formatted(kLineBuffer, "%6.3f ms  %s", num(e, "ms"), text(e, "name").c_str()));
}

// The "meshes" field decides whether there is a report at all; without it the problems are skipped
// too.
void readReport(const tinyjson::Value& r, DebugInfo& out) {
    if (r.type != tinyjson::kObject || !has(r, "meshes")) return;
    out.report = text(r, "name") + "\n" +
                 formatted(kLineBuffer,
                           "%s  \xC2\xB7  %d meshes, %.2f M triangles, %d see-through  \xC2\xB7  "
                           "%.0f MB of textures  \xC2\xB7  loaded in %.1f s",
                           text(r, "format").c_str(), integer(r, "meshes"),
                           num(r, "triangles") / kMillion, integer(r, "seeThrough"),
                           num(r, "textureMB") + num(r, "decodedMB"), num(r, "loadSec"));
    if (r["problems"].type == tinyjson::kArray)
        for (const tinyjson::Value& p : r["problems"].arrayValue)
            out.problems.push_back({integer(p, "level"), text(p, "what")});
}

}  // namespace

DebugInfo readDebugInfo() {
    DebugInfo out;
    try {
        readStats(parsed(readText(homeos::root() / "stats.json")), out);
    } catch (...) {
        // malformed statistics: what was gathered stays, the report is still read
    }
    // A separate try, so that broken statistics can't hide the report. Parsing finishes before
    // readReport starts, so malformed text leaves the report and problems empty.
    try {
        readReport(parsed(readText(homeos::root() / "report.json")), out);
    } catch (...) {}
    return out;
}

std::string statsLine() {
    try {
        const tinyjson::Value s = parsed(readText(homeos::root() / "stats.json"));
        if (s.type != tinyjson::kObject || !has(s, "gpuMs")) return {};
        const float gpu = float(num(s, "gpuMs")), budget = float(num(s, "budgetMs"));
        // Eye tracking counts only while foveation is on: no foveation gives "not used" whatever
        // the eyeTracking flag says.
        const char* eyes = !flag(s, "foveation")    ? "not used"
                           : flag(s, "eyeTracking") ? "on"
                                                    : "waiting for your eyes";
        return formatted(kSummaryBuffer,
                         "%s%.1f of %.1f ms a frame, %d x %d per eye (%.0f%%), eye tracking %s",
                         budget * kSlowMargin < gpu ? "Too slow, lower Resolution: " : "",
                         double(gpu), double(budget), integer(s, "width"), integer(s, "height"),
                         num(s, "scale") * kPercent, eyes);
    } catch (...) {
        return {};
    }
}
