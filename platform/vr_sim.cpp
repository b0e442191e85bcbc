// The simulated SteamVR: answers every call of the layer from a JSON script (ORVEL_VR_SIM or
// vr::sim::configure), keeps settings and the application registry in a state file shared
// between processes, and logs calls and a summary under the script's "out" folder.
#include "platform/vr_sim_internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "core/homeos.h"
#include "core/tinyjson.h"

namespace fs = std::filesystem;
using tinyjson::Value;

namespace vr {
namespace detail {

// Built on first use and shared by the whole process. The functions in the interface tables take
// s.mutex before they touch it, while helpers such as record() and scriptTime() expect the caller
// to hold it already. The mutex is not recursive, so calling a table function with the lock held
// would deadlock.
Sim& theSim() {
    static Sim s;
    return s;
}

// Booleans count as 1 or 0. A value of another type, such as a string or a null, yields dflt,
// which is how optional script keys get their defaults.
double num(const Value& v, double dflt) {
    if (v.type == tinyjson::kInt || v.type == tinyjson::kReal) return v.asNumber();
    if (v.type == tinyjson::kBool) return v.boolValue ? 1 : 0;
    return dflt;
}

// Numbers are accepted too: 0 is false and anything else, even 0.5, is true.
bool boolean(const Value& v, bool dflt) {
    if (v.type == tinyjson::kBool) return v.boolValue;
    if (v.type == tinyjson::kInt || v.type == tinyjson::kReal) return v.asNumber() != 0;
    return dflt;
}

// Numbers are not converted to text; a value that is not a string gives dflt.
std::string str(const Value& v, const char* dflt) {
    return v.type == tinyjson::kString ? v.strValue : std::string(dflt);
}

std::string jsonEscape(const std::string& s) {
    std::string o;
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass through unchanged. As
    // signed chars they would be negative and fall into the control character branch.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += char(c);
        }
    }
    return o;
}

namespace {

// The whole file; false when it cannot be read.
bool readWhole(const fs::path& p, std::string& out) {
    // A failed open leaves out as it was, while a read error part way leaves it holding what had
    // been read, so callers use the text only after a true result.
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return false;
    out.clear();
    char buf[1 << 14];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells the two apart.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

// The simulated time in seconds, from one of three sources: a clock file that another program can
// drive, the frame count of a scene application, or the real time since init(). The clock file
// wins and is read again on each call. Its last good value is kept in clockSeconds.
double scriptTime(const Sim& s) {
    if (!s.clockFile.empty()) {
        std::string text;
        // A file caught half written, or not yet written, leaves the clock where it was.
        if (readWhole(s.clockFile, text)) {
            char* end = nullptr;
            const double t = std::strtod(text.c_str(), &end);
            // strtod returns 0 for text without a number, so the end pointer is checked as well;
            // otherwise an empty file would set the clock back to zero.
            if (end != text.c_str() && std::isfinite(t) && t >= 0) s.clockSeconds = t;
        }
        return s.clockSeconds;
    }
    // Limited to scene applications because compWaitGetPoses advances the frame for no other type.
    // At 90 Hz, frame 45 is 0.5 s.
    if (s.type == AppType::Scene && boolean(s.cfg["pacing"]["frameClock"], false))
        return double(s.frame) / num(s.cfg["display"]["hz"], kDefaultHz);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
}

// An empty path means that no output is wanted, and callers test for it before writing. A relative
// folder is taken from the script's own folder, not from the working directory.
fs::path outDir(const Sim& s) {
    const Value& out = s.cfg["out"];
    if (out.type != tinyjson::kString || out.strValue.empty()) return {};
    fs::path p = out.strValue;
    return p.is_relative() ? s.cfgDir / p : p;
}

// The process id in the name keeps two running copies of one program from writing over each
// other's summary and captures.
fs::path processDir(const Sim& s) {
    const fs::path out = outDir(s);
    if (out.empty()) return {};
    return out / (s.progName + "." + std::to_string(getpid()));
}

// Records a call; logged to calls.jsonl unless it is a counted query (and logQueries is off).
void record(Sim& s, const char* op, int64_t result, bool counted, const std::string& args) {
    // Counted before the filters below, so the totals in the summary also include calls that are
    // neither kept nor logged.
    s.counts[op]++;
    // A long run (the runtime at 90 Hz for hours) must not grow without bound: past the cap
    // calls are still counted and logged, no longer kept.
    if (s.calls.size() < sim::kMaxKeptCalls) s.calls.push_back({op, result, s.frame, args});
    if (counted && !boolean(s.cfg["logQueries"], false)) return;
    const fs::path out = outDir(s);
    if (out.empty()) return;
    char head[256];
    // args is pasted into the line as it stands, so callers must pass valid JSON with its strings
    // already escaped. seq advances here and not for calls that returned earlier, so it numbers
    // log lines rather than calls. Before a connection there is no start time to measure from,
    // hence the 0.0.
    std::snprintf(head, sizeof head,
                  "{\"pid\":%d,\"prog\":\"%s\",\"seq\":%llu,\"t\":%.6f,"
                  "\"frame\":%llu,\"op\":\"%s\",\"args\":",
                  int(getpid()), jsonEscape(s.progName).c_str(), (unsigned long long)s.seq++,
                  s.connected ? scriptTime(s) : 0.0, (unsigned long long)s.frame, op);
    const std::string line = head + args + ",\"result\":" + std::to_string(result) + "}\n";
    std::error_code ec;
    fs::create_directories(out, ec);
    // O_APPEND makes the kernel place the write at the current end of the file, even if another
    // process has just extended it.
    const int fd =
        ::open((out / "calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write on an O_APPEND descriptor keeps lines of several processes whole.
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

// The windows are half open: with from 2 and to 3, the time 2.0 is inside and 3.0 is outside, so
// adjoining windows do not overlap. A value that is not an array has no windows and gives false.
bool inWindows(const Value& windows, double t) {
    for (const Value& w : windows.arrayValue)
        if (t >= num(w["from"], 0) && t < num(w["to"], 0)) return true;
    return false;
}

// Returns the size needed including the terminator, whether or not the text was copied, so a
// caller can ask with a null buffer first. Text that does not fit is not cut short: "abc" needs 4,
// so a buffer of 3 receives an empty string and the result is still 4.
uint32_t copyString(const std::string& text, char* buf, uint32_t size) {
    const uint32_t n = uint32_t(text.size() + 1);
    if (buf && size >= n)
        std::memcpy(buf, text.c_str(), n);
    else if (buf && size > 0)
        buf[0] = '\0';
    return n;
}

// 64-bit FNV-1a: xor the byte in, then multiply, with the product wrapping modulo 2^64. Swapping
// the two steps would give FNV-1 and other hashes. For n of 0 the result is the start value.
uint64_t fnv1a64(const uint8_t* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Describes a submitted texture as JSON for the call log. It also handles a null texture and a
// missing Vulkan part, because compSubmit logs rejected submits too.
std::string textureArgs(const Texture* t) {
    if (!t) return "null";
    char b[512];
    if (!t->vulkan) {
        std::snprintf(b, sizeof b, "{\"type\":%u,\"colorSpace\":%u,\"vulkan\":null}",
                      uint32_t(t->type), uint32_t(t->colorSpace));
        return b;
    }
    const VulkanTexture& v = *t->vulkan;
    // Handles are written as hex strings, since many JSON readers hold numbers as doubles and
    // would lose digits above 2^53.
    auto hex = [](const void* h) { return (unsigned long long)reinterpret_cast<uintptr_t>(h); };
    std::snprintf(b, sizeof b,
                  "{\"type\":%u,\"colorSpace\":%u,\"image\":\"0x%llx\",\"device\":\"0x%llx\","
                  "\"physicalDevice\":\"0x%llx\",\"instance\":\"0x%llx\",\"queue\":\"0x%llx\","
                  "\"queueFamily\":%u,\"width\":%u,\"height\":%u,\"format\":%u,"
                  "\"sampleCount\":%u,\"arrayIndex\":%u,\"arraySize\":%u}",
                  uint32_t(t->type), uint32_t(t->colorSpace), hex(v.image), hex(v.device),
                  hex(v.physicalDevice), hex(v.instance), hex(v.queue), v.queueFamily, v.width,
                  v.height, v.format, v.sampleCount, v.arrayIndex, v.arraySize);
    return b;
}

}  // namespace detail

namespace {

using namespace detail;

// Used for both width and height when the script gives no size.
constexpr uint32_t kDefaultRecommended = 1920;
constexpr double kDefaultVsyncToPhotons = 0.011;
constexpr double kDefaultIpd = 0.064;
// Returned by init() when the script cannot be read or is not a JSON object.
constexpr InitError kBadConfigError = 1;
// Both eyes share one array texture, one layer each, and compSubmit expects the layer index to
// equal the eye.
constexpr uint32_t kEyeArraySize = 2;
// Extension names are separated by single spaces in one string.
constexpr const char* kDefaultInstanceExtensions =
    "VK_KHR_external_memory_capabilities VK_KHR_get_physical_device_properties2";
constexpr const char* kDefaultDeviceExtensions =
    "VK_KHR_external_memory VK_KHR_dedicated_allocation";

// Writes a value and its children without spaces or line breaks. A type not listed in the switch
// becomes null.
void writeJson(std::string& o, const Value& v) {
    switch (v.type) {
        case tinyjson::kBool: o += v.boolValue ? "true" : "false"; break;
        case tinyjson::kInt: o += std::to_string(v.intValue); break;
        case tinyjson::kReal: {
            char b[40];
            // Nine significant digits are enough to bring a float back exactly: 0.1f is written as
            // 0.100000001. A real of 2.0 comes out as 2, which num() and boolean() accept just as
            // well as a real.
            std::snprintf(b, sizeof b, "%.9g", v.realValue);
            o += b;
            break;
        }
        case tinyjson::kString: o += '"' + jsonEscape(v.strValue) + '"'; break;
        case tinyjson::kArray: {
            o += '[';
            for (size_t i = 0; i < v.arrayValue.size(); ++i) {
                if (i) o += ',';
                writeJson(o, v.arrayValue[i]);
            }
            o += ']';
            break;
        }
        case tinyjson::kObject: {
            o += '{';
            bool first = true;
            for (const auto& [k, m] : v.objectValue) {
                if (!first) o += ',';
                first = false;
                o += '"' + jsonEscape(k) + "\":";
                writeJson(o, m);
            }
            o += '}';
            break;
        }
        default: o += "null";
    }
}

// ---- Shared state file.

fs::path statePathOf(const Sim& s) {
    // The script's "state" path comes first, then state.json in the output folder. With neither,
    // the path is empty and the state lives in memory only. Processes share settings and
    // applications by resolving to the same file.
    const Value& st = s.cfg["state"];
    if (st.type == tinyjson::kString && !st.strValue.empty()) {
        fs::path p = st.strValue;
        return p.is_relative() ? s.cfgDir / p : p;
    }
    const fs::path out = outDir(s);
    return out.empty() ? fs::path() : out / "state.json";
}

// Builds the starting state from the script. init() calls loadState() right after it, and an
// existing state file replaces this result as a whole, so the script's settings count only as long
// as no such file has been written.
void seedState(Sim& s) {
    s.state = Value();
    s.state.type = tinyjson::kObject;
    Value settings = s.cfg["settings"];
    if (settings.type != tinyjson::kObject) {
        settings = Value();
        settings.type = tinyjson::kObject;
    }
    // Creates the section if the script has none; the type is set separately because a new entry
    // does not start as an object.
    Value& steam = settings.objectValue["steamvr"];
    if (steam.type != tinyjson::kObject) steam.type = tinyjson::kObject;
    auto seed = [&](const char* k, Value v) {
        // Adds a default only where the script is silent, so a scripted value wins.
        if (!steam.objectValue.count(k)) steam.objectValue[k] = std::move(v);
    };
    Value t;
    t.type = tinyjson::kBool;
    t.boolValue = true;
    Value f = t;
    f.boolValue = false;
    Value zero;
    zero.type = tinyjson::kInt;
    seed("enableHomeApp", t);
    seed("environmentMode", zero);
    seed("globalActionSetPriority", f);
    s.state.objectValue["settings"] = settings;
    // The script's entries are taken over as they are, so they must use the names of the state,
    // such as "key" and "binaryPath", and not the manifest names that appAdd translates.
    Value apps = s.cfg["applications"];
    if (apps.type != tinyjson::kArray) {
        apps = Value();
        apps.type = tinyjson::kArray;
    }
    s.state.objectValue["applications"] = apps;
}

bool mtimeOf(const fs::path& p, struct timespec& t) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    t = st.st_mtim;
    return true;
}

// On any failure the state in memory stays. The modification time is taken before the read: if the
// file is replaced in between, the older time is remembered and the next refreshState() reads
// again. Taken afterwards, it could hide that change.
void loadState(Sim& s) {
    struct timespec t {};
    std::string text;
    if (s.statePath.empty() || !mtimeOf(s.statePath, t) || !readWhole(s.statePath, text)) return;
    Value v;
    if (!tinyjson::tryParse(text, v) || v.type != tinyjson::kObject) return;
    s.state = std::move(v);
    s.stateMtime = t;
}

// Re-reads the state file when another process changed it.
void refreshState(Sim& s) {
    struct timespec t {};
    if (s.statePath.empty() || !mtimeOf(s.statePath, t)) return;
    // Tests for a different time rather than a newer one, so a file put back with an older time is
    // picked up too.
    if (t.tv_sec != s.stateMtime.tv_sec || t.tv_nsec != s.stateMtime.tv_nsec) loadState(s);
}

// Writes the whole state to a side file and renames it over the real one. Readers take no lock,
// and the rename lets them see either the old file or the new one in full. Without a state path
// this does nothing.
void saveState(Sim& s) {
    if (s.statePath.empty()) return;
    std::error_code ec;
    fs::create_directories(s.statePath.parent_path(), ec);
    // The lock sits on a file of its own because the rename swaps the state file for a new one,
    // and a lock on the old one would no longer hold back the next writer. It also stops two
    // writers from filling the same .part file.
    const std::string lockPath = s.statePath.string() + ".lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    std::string text;
    writeJson(text, s.state);
    text += '\n';
    const std::string part = s.statePath.string() + ".part";
    if (FILE* f = std::fopen(part.c_str(), "wb")) {
        const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // fclose flushes the last buffered bytes and can fail as well, so the old file is replaced
        // only when both the write and the close succeeded.
        if (std::fclose(f) == 0 && ok) std::rename(part.c_str(), s.statePath.c_str());
    }
    // Remembers the time of our own write, so the next refreshState() does not read back what is
    // already in memory. This happens before the lock is released, so another writer using the
    // lock cannot slip in first.
    mtimeOf(s.statePath, s.stateMtime);
    if (lock >= 0) {
        ::flock(lock, LOCK_UN);
        ::close(lock);
    }
}

// ---- Summary.

void writeSummary(Sim& s) {
    const fs::path dir = processDir(s);
    if (dir.empty()) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    const char* types[] = {"", "Scene", "Overlay", "Utility"};
    std::string o = "{\"appType\":\"";
    // A type value above 3 selects the empty name instead of reading past the array.
    o += types[uint32_t(s.type) <= 3 ? uint32_t(s.type) : 0];
    o += "\",\"appKey\":\"" + jsonEscape(s.appKey) + "\",\"counts\":{";
    bool first = true;
    for (const auto& [k, n] : s.counts) {
        if (!first) o += ',';
        first = false;
        o += '"' + k + "\":" + std::to_string(n);
    }
    o += "},\"frames\":" + std::to_string(s.frame);
    o += ",\"submits\":{\"left\":" + std::to_string(s.submits[0]) +
         ",\"right\":" + std::to_string(s.submits[1]) + "}";
    o += ",\"submitErrors\":" + std::to_string(s.submitErrors);
    o += std::string(",\"quitAcknowledged\":") + (s.quitAcknowledged ? "true" : "false");
    o += std::string(",\"trackingSpaceSet\":") + (s.trackingSpaceSet ? "true" : "false");
    o += ",\"overlays\":" + overlaySummary(s);
    // s.fades already holds JSON objects joined by commas, so it needs only the brackets.
    o += ",\"fades\":[" + s.fades + "]";
    o += ",\"instanceExtensions\":\"" +
         jsonEscape(str(s.cfg["vulkan"]["instanceExtensions"], kDefaultInstanceExtensions)) + "\"";
    o += ",\"deviceExtensions\":\"" +
         jsonEscape(str(s.cfg["vulkan"]["deviceExtensions"], kDefaultDeviceExtensions)) + "\"";
    o += ",\"outputDevice\":" + std::to_string(s.outputDeviceIndex) + "}\n";
    if (FILE* f = std::fopen((dir / "summary.json").c_str(), "wb")) {
        std::fwrite(o.data(), 1, o.size(), f);
        std::fclose(f);
    }
}

// Set by init() and cleared by shutdown(), under the lock, so the exit handler writes a summary
// just for a program that ends while still connected.
bool g_summaryPending = false;
void summaryAtExit() {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.connected && g_summaryPending) writeSummary(s);
}

// ---- Configuration.

bool loadConfig(Sim& s, std::string& error) {
    std::string text;
    fs::path path;
    if (s.configured) {
        text = *s.configured;
    } else {
        const char* env = std::getenv("ORVEL_VR_SIM");
        if (!env || !*env) {
            text = "{}";
        } else {
            path = env;
            if (!readWhole(path, text)) {
                error = "simulated SteamVR: " + path.string() + ": cannot be read";
                return false;
            }
        }
    }
    Value v;
    if (!tinyjson::tryParse(text, v) || v.type != tinyjson::kObject) {
        error =
            "simulated SteamVR: " + (path.empty() ? std::string("configuration") : path.string()) +
            ": not a JSON object";
        return false;
    }
    // Made absolute first, because a bare file name has an empty parent path. Text from
    // configure() has no folder, so its relative paths start at the working directory.
    s.cfgDir = path.empty() ? fs::current_path() : fs::absolute(path).parent_path();
    // A program's own keys replace the top-level ones.
    const Value& own = v["programs"][s.progName];
    // Top-level keys are replaced whole and not merged: if a program has its own "display" with
    // just "hz", the shared "display" with its "recommended" size is gone for that program.
    for (const auto& [k, m] : own.objectValue) v.objectValue[k] = m;
    s.cfg = std::move(v);
    return true;
}

// Runs on each new connection and starts with undelivered events, so a program that reconnects
// receives the scripted events again.
void loadEvents(Sim& s) {
    s.events.clear();
    for (const Value& e : s.cfg["events"].arrayValue) {
        ScriptedEvent ev;
        // A "frame" key decides the kind, even if "t" is present too. "at" then holds a frame
        // number instead of seconds.
        ev.byFrame = e["frame"].type != tinyjson::kNull;
        ev.at = ev.byFrame ? num(e["frame"], 0) : num(e["t"], 0);
        ev.e.type = uint32_t(num(e["type"], 0));
        s.events.push_back(ev);
    }
}

// Converts a script's [x, y, z] and yaw/pitch/roll (degrees) to a row-major 3x4,
// R = Ry(yaw) Rx(pitch) Rz(roll).
Matrix34 poseMatrix(const double pos[3], const double ypr[3]) {
    constexpr double kDeg = 3.14159265358979323846 / 180.0;
    // With a yaw of 90, cy is 0 and sy is 1, so the forward direction (0, 0, -1) becomes (-1, 0,
    // 0): positive yaw turns to the left.
    const double cy = std::cos(ypr[0] * kDeg), sy = std::sin(ypr[0] * kDeg);
    const double cp = std::cos(ypr[1] * kDeg), sp = std::sin(ypr[1] * kDeg);
    const double cr = std::cos(ypr[2] * kDeg), sr = std::sin(ypr[2] * kDeg);
    const double ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const double rx[3][3] = {{1, 0, 0}, {0, cp, -sp}, {0, sp, cp}};
    const double rz[3][3] = {{cr, -sr, 0}, {sr, cr, 0}, {0, 0, 1}};
    // a is Ry times Rx and r is a times Rz. A vector is therefore rolled first, then pitched, then
    // yawed; another order gives another pose as soon as two angles are not zero.
    double a[3][3] = {}, r[3][3] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) a[i][j] += ry[i][k] * rx[k][j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * rz[k][j];
    Matrix34 m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m.m[i][j] = float(r[i][j]);
        m.m[i][3] = float(pos[i]);
    }
    return m;
}

// A pose script's value at time t: keys interpolated linearly, end keys held.
Matrix34 scriptedPose(const Value& keys, double t, const double dfltPos[3]) {
    const double zero[3] = {0, 0, 0};
    if (keys.arrayValue.empty()) return poseMatrix(dfltPos, zero);
    auto read = [](const Value& k, double pos[3], double ypr[3]) {
        for (int i = 0; i < 3; ++i) {
            pos[i] = num(k["pos"][size_t(i)], 0);
            ypr[i] = num(k["ypr"][size_t(i)], 0);
        }
    };
    auto explicitM = [](const Value& k, Matrix34& m) {
        // An explicit matrix counts only with exactly 12 numbers, row by row: index 7 goes to row
        // 1, column 3.
        if (k["m"].arrayValue.size() != 12) return false;
        for (int i = 0; i < 12; ++i) m.m[i / 4][i % 4] = float(num(k["m"][size_t(i)], 0));
        return true;
    };
    const auto& ks = keys.arrayValue;
    // hi becomes the first key after t, and a and b the keys around t. With keys at 0 and 2 and t
    // at 0.5, hi is 1 and f is 0.25. Before the first key or from the last one on, a and b are the
    // same key, which holds that pose.
    size_t hi = 0;
    while (hi < ks.size() && num(ks[hi]["t"], 0) <= t) ++hi;
    const Value& a = ks[hi == 0 ? 0 : hi - 1];
    const Value& b = ks[hi < ks.size() ? hi : ks.size() - 1];
    Matrix34 m{};
    // A matrix is returned as it is while its key is held; between two keys the pose comes from
    // "pos" and "ypr".
    if (explicitM(a, m) && (&a == &b || hi == 0 || hi == ks.size())) return m;
    double pa[3], ya[3], pb[3], yb[3];
    read(a, pa, ya);
    read(b, pb, yb);
    const double ta = num(a["t"], 0), tb = num(b["t"], 0);
    // The tb <= ta test avoids a division by zero for keys with equal times.
    const double f =
        (&a == &b || tb <= ta || hi == 0 || hi == ks.size()) ? 0.0 : (t - ta) / (tb - ta);
    double p[3], y[3];
    for (int i = 0; i < 3; ++i) {
        p[i] = pa[i] + (pb[i] - pa[i]) * f;
        // Angles are blended as plain numbers, not along the shorter way round: from 170 to 190
        // the yaw passes 180, while from 170 to -170 it turns back through 0.
        y[i] = ya[i] + (yb[i] - ya[i]) * f;
    }
    return poseMatrix(p, y);
}

// Slot 0 is the head, 1 the left hand and 2 the right hand; further slots stay invalid. The array
// is cleared first, so the caller's old contents do not survive.
void fillPoses(Sim& s, double t, TrackedPose* poses, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) poses[i] = TrackedPose{false, {}};
    if (count == 0) return;
    const double headPos[3] = {0, 1.6, 0};
    // A pose from setHeadPose() replaces both the scripted keys and the "invalid" windows,
    // whatever the time is.
    if (s.headOverride) {
        poses[0] = {s.headValid, s.head};
    } else {
        poses[0].deviceToTracking = scriptedPose(s.cfg["head"]["keys"], t, headPos);
        // Inside an "invalid" window the pose is still computed; only its flag is false.
        poses[0].valid = !inWindows(s.cfg["head"]["invalid"], t);
    }
    const double hand[2][3] = {{-0.2, 1.2, -0.3}, {0.2, 1.2, -0.3}};
    const char* names[2] = {"left", "right"};
    // h + 1 < count keeps short arrays in bounds: with a count of 2 just the left hand is filled.
    for (uint32_t h = 0; h < 2 && h + 1 < count; ++h) {
        poses[h + 1].deviceToTracking = scriptedPose(s.cfg["hands"][names[h]]["keys"], t, hand[h]);
        poses[h + 1].valid = true;
    }
}

// ---- System.

void sysRecommended(uint32_t* w, uint32_t* h) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Value& r = s.cfg["display"]["recommended"];
    *w = uint32_t(num(r[size_t(0)], kDefaultRecommended));
    *h = uint32_t(num(r[size_t(1)], kDefaultRecommended));
    record(s, "system.recommendedRenderSize", 0);
}

// Lists the instance's physical devices through the loader opened at run time.
void sysOutputDevice(VkPhysicalDevice* dev, TextureType, VkInstance instance) {
    Sim& s = theSim();
    int64_t index = 0;
    {
        // The index is copied under the lock, which is then released, so other threads are not
        // held up by the loader and driver calls below.
        std::lock_guard<std::mutex> lock(s.mutex);
        index = int64_t(num(s.cfg["vulkan"]["outputDevice"], 0));
    }
    *dev = VK_NULL_HANDLE;
    // A negative index skips the loader, which lets a script simulate a system that finds no
    // device. Otherwise dlopen adds a reference to the library, and the dlclose below drops just
    // that one.
    void* lib = index >= 0 ? ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (lib && instance) {
        auto gipa =
            reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
        auto enumerate = gipa ? reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
                                    gipa(instance, "vkEnumeratePhysicalDevices"))
                              : nullptr;
        uint32_t n = 0;
        // The usual two calls: the first asks for the count, the second fills the list. The second
        // accepts results from 0 up because VK_INCOMPLETE is positive and still delivers n valid
        // entries; the index is then checked against the updated n.
        if (enumerate && enumerate(instance, &n, nullptr) == VK_SUCCESS && n > 0) {
            std::vector<VkPhysicalDevice> devs(n);
            if (enumerate(instance, &n, devs.data()) >= 0 && uint64_t(index) < n)
                *dev = devs[size_t(index)];
        }
    }
    if (lib) ::dlclose(lib);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.outputDeviceIndex = int32_t(index);
    // The log shows -1 when no device was found, while outputDeviceIndex, which goes into the
    // summary, keeps the index the script asked for.
    record(s, "system.outputDevice", *dev ? index : -1);
}

float sysFloatProperty(uint32_t device, uint32_t prop, PropertyError* err) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    float v = 0;
    PropertyError e = PropertyNone;
    // Device 0 is the headset and the only one with properties here. An unknown device or property
    // returns 0 and sets the error, if the caller passed a place for it.
    if (device != 0)
        e = UnknownProperty;
    else if (prop == kPropDisplayFrequency)
        v = float(num(s.cfg["display"]["hz"], kDefaultHz));
    else if (prop == kPropSecondsFromVsyncToPhotons)
        v = float(num(s.cfg["display"]["vsyncToPhotons"], kDefaultVsyncToPhotons));
    else
        e = UnknownProperty;
    if (err) *err = e;
    record(s, "system.floatDeviceProperty", e);
    return v;
}

Matrix44 sysProjection(uint32_t eye, float nearZ, float farZ) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Value& tan = s.cfg["eyes"]["tangents"][eye == kEyeLeft ? "left" : "right"];
    // The tangents are listed as left, right, top, bottom. The defaults of -1 and 1 give a
    // symmetric view of 90 degrees each way; with left -1.2 and right 1, m[0][0] is 2 / 2.2 and
    // m[0][2] is -0.2 / 2.2, which shifts the centre.
    const double l = num(tan[size_t(0)], -1), r = num(tan[size_t(1)], 1);
    const double t = num(tan[size_t(2)], -1), b = num(tan[size_t(3)], 1);
    Matrix44 m{};
    m.m[0][0] = float(2 / (r - l));
    m.m[0][2] = float((r + l) / (r - l));
    m.m[1][1] = float(2 / (b - t));
    m.m[1][2] = float((b + t) / (b - t));
    // Maps depth to the range 0 to 1: after division by w, which is -z, a point at -nearZ gives 0
    // and one at -farZ gives 1.
    m.m[2][2] = -farZ / (farZ - nearZ);
    m.m[2][3] = -farZ * nearZ / (farZ - nearZ);
    m.m[3][2] = -1;
    record(s, "system.projectionMatrix", 0);
    return m;
}

Matrix34 sysEyeToHead(uint32_t eye) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Half the eye distance to each side: the default of 0.064 puts the left eye at x = -0.032 and
    // the right one at 0.032. The eyes are not rotated.
    const float half = float(num(s.cfg["eyes"]["ipd"], kDefaultIpd) / 2);
    Matrix34 m{};
    m.m[0][0] = m.m[1][1] = m.m[2][2] = 1;
    m.m[0][3] = eye == kEyeLeft ? -half : half;
    record(s, "system.eyeToHeadTransform", 0);
    return m;
}

// Hands out one event per call, so callers poll until it returns false. Scripted events that are
// due come first, in the order of the script and not by time; events from queueEvent() follow.
bool sysPollNextEvent(Event* e) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    const double t = scriptTime(s);
    for (ScriptedEvent& ev : s.events) {
        if (ev.delivered) continue;
        if (ev.byFrame ? double(s.frame) >= ev.at : t >= ev.at) {
            // Marked rather than erased, so an event is delivered once per connection and the list
            // keeps its order.
            ev.delivered = true;
            *e = ev.e;
            record(s, "system.pollNextEvent", e->type);
            return true;
        }
    }
    if (!s.queued.empty()) {
        *e = s.queued.front();
        s.queued.pop_front();
        record(s, "system.pollNextEvent", e->type);
        return true;
    }
    // An empty poll is recorded as a counted query, which keeps polling loops out of the log by
    // default.
    record(s, "system.pollNextEvent", 0, true);
    return false;
}

void sysAckQuit() {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.quitAcknowledged = true;
    record(s, "system.acknowledgeQuitExiting", 0);
}

bool sysTimeSinceVsync(float* seconds, uint64_t* frame) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    record(s, "system.timeSinceLastVsync", 0, true);
    // With "vsync" set to false the call fails and leaves both outputs untouched.
    if (!boolean(s.cfg["display"]["vsync"], true)) return false;
    const double period = 1.0 / num(s.cfg["display"]["hz"], kDefaultHz);
    const double t = scriptTime(s) - num(s.cfg["display"]["vsyncPhaseMs"], 0) / 1000.0;
    // n is the number of whole periods passed. At 100 Hz and t = 0.025, n is 2 and 0.005 s have
    // gone by since the last vsync.
    const double n = std::floor(t / period);
    if (seconds) *seconds = float(t - n * period);
    // A phase larger than the elapsed time makes n negative; it is clamped because a negative
    // double cannot be converted to an unsigned type.
    if (frame) *frame = uint64_t(n < 0 ? 0 : n);
    return true;
}

void sysTrackingPose(uint32_t, float predicted, TrackedPose* poses, uint32_t count) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The prediction is simply added to the script time, so the result is exactly the pose the
    // script will have then.
    fillPoses(s, scriptTime(s) + predicted, poses, count);
    char args[64];
    std::snprintf(args, sizeof args, "{\"predicted\":%.6f}", predicted);
    record(s, "system.deviceToAbsoluteTrackingPose", 0, true, args);
}

// Filled by position: the order here must follow the order of the members in System.
const System kSystem = {sysRecommended, sysOutputDevice,   sysFloatProperty,
                        sysProjection,  sysEyeToHead,      sysPollNextEvent,
                        sysAckQuit,     sysTimeSinceVsync, sysTrackingPose};

// ---- Compositor.

void compSetTrackingSpace(uint32_t universe) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only noted for the summary and the log; the scripted poses are the same in any tracking
    // space.
    s.trackingSpaceSet = true;
    record(s, "compositor.setTrackingSpace", 0, false,
           "{\"universe\":" + std::to_string(universe) + "}");
}

uint32_t compInstanceExtensions(char* buf, uint32_t size) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    record(s, "compositor.vulkanInstanceExtensionsRequired", 0);
    return copyString(str(s.cfg["vulkan"]["instanceExtensions"], kDefaultInstanceExtensions), buf,
                      size);
}

uint32_t compDeviceExtensions(VkPhysicalDevice, char* buf, uint32_t size) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    record(s, "compositor.vulkanDeviceExtensionsRequired", 0);
    return copyString(str(s.cfg["vulkan"]["deviceExtensions"], kDefaultDeviceExtensions), buf,
                      size);
}

CompositorError compWaitGetPoses(TrackedPose* render, uint32_t renderCount, TrackedPose* game,
                                 uint32_t gameCount) {
    Sim& s = theSim();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Other application types get invalid poses at once, without a wait, and the frame count does
    // not move.
    if (s.type != AppType::Scene) {
        for (uint32_t i = 0; i < renderCount; ++i) render[i] = TrackedPose{false, {}};
        record(s, "compositor.waitGetPoses", NotSceneApplication, true);
        return NotSceneApplication;
    }
    // With the frame clock, time moves with the frame count and not with the wall clock, so a
    // sleep would not bring the next vsync nearer.
    if (boolean(s.cfg["pacing"]["paced"], true) && !boolean(s.cfg["pacing"]["frameClock"], false)) {
        // Sleeps to the next vsync without holding the lock.
        const double period = 1.0 / num(s.cfg["display"]["hz"], kDefaultHz);
        const double t = scriptTime(s);
        // At 100 Hz and t = 0.025 the wait is 0.005 s. Exactly on a vsync it is a whole period,
        // never zero, so a fast caller cannot get two frames out of one vsync.
        const double wait = (std::floor(t / period) + 1) * period - t;
        lock.unlock();
        ::usleep(useconds_t(wait * 1e6));
        lock.lock();
    }
    // Advanced before the time is read, because under the frame clock scriptTime() depends on it
    // and the poses must belong to the new frame.
    ++s.frame;
    const double t = scriptTime(s);
    fillPoses(s, t, render, renderCount);
    if (game) fillPoses(s, t, game, gameCount);
    // Submits after this call belong to the frame it returned.
    --s.frame;
    // record() stamps s.frame, so it is lowered for this one entry. The first wait is logged as
    // frame 0 and leaves s.frame at 1, from which compSubmit subtracts one to get 0 again.
    record(s, "compositor.waitGetPoses", 0, true);
    ++s.frame;
    return CompositorNone;
}

// True when the script asks for captures of `frame`'s submits.
bool captureFrame(const Sim& s, uint64_t frame) {
    const Value& c = s.cfg["capture"];
    for (const Value& f : c["submitFrames"].arrayValue)
        if (num(f, -1) >= 0 && uint64_t(num(f, -1)) == frame) return true;
    const int64_t every = int64_t(num(c["submitEvery"], 0));
    // A "submitEvery" of 30 captures frames 0, 30, 60 and so on. The test for more than 0 also
    // prevents a modulo by zero when the key is absent.
    return every > 0 && frame % uint64_t(every) == 0;
}

// Checks the submit, applies scripted errors, counts and logs it, and may save the image as a PNG.
// Nothing is shown anywhere.
CompositorError compSubmit(uint32_t eye, const Texture* tex, const void*, uint32_t flags) {
    Sim& s = theSim();
    std::unique_lock<std::mutex> lock(s.mutex);
    // s.frame is one ahead of the frame being drawn; a submit before the first wait counts as
    // frame 0.
    const uint64_t frame = s.frame == 0 ? 0 : s.frame - 1;
    CompositorError e = CompositorNone;
    if (s.type != AppType::Scene) {
        e = NotSceneApplication;
    } else if (eye > kEyeRight || !tex || !tex->vulkan || tex->type != TextureType::Vulkan ||
               tex->colorSpace != ColorSpace::Auto || flags != kSubmitTextureWithArrayData) {
        e = InvalidTexture;
    } else {
        const VulkanTexture& v = *tex->vulkan;
        // Accepts one layout only: complete handles, a size above zero, the sRGB format, one
        // sample, and a two-layer array in which the left eye is layer 0 and the right eye layer
        // 1.
        if (!v.image || !v.device || !v.physicalDevice || !v.instance || !v.queue || v.width == 0 ||
            v.height == 0 || v.format != kSrgbFormat || v.sampleCount != 1 || v.arrayIndex != eye ||
            v.arraySize != kEyeArraySize)
            e = InvalidTexture;
    }
    // A scripted error replaces success only, so it cannot hide a real mistake in the texture. A
    // row must match both frame and eye, and the first one that sets an error wins.
    for (const Value& row : s.cfg["errors"]["submit"].arrayValue)
        if (e == CompositorNone && uint64_t(num(row["frame"], -1)) == frame &&
            uint32_t(num(row["eye"], -1)) == eye)
            e = CompositorError(uint32_t(num(row["error"], 0)));
    // The eye is tested again before it indexes the two counters. Rejected submits go to
    // submitErrors alone.
    if (e == CompositorNone && eye <= kEyeRight)
        ++s.submits[eye];
    else
        ++s.submitErrors;
    char args[96];
    // This "frame" is the one being submitted, one less than the "frame" at the head of the same
    // log line once a wait has happened.
    std::snprintf(args, sizeof args, "{\"eye\":%u,\"frame\":%llu,\"flags\":%u,\"texture\":", eye,
                  (unsigned long long)frame, flags);
    record(s, "compositor.submit", e, false, args + textureArgs(tex) + "}");
    const fs::path dir = processDir(s);
    if (e != CompositorNone || dir.empty() || !captureFrame(s, frame)) return e;
    // The read-back waits for the GPU: never under the lock.
    lock.unlock();
    const VulkanTexture v = *tex->vulkan;
    std::vector<uint8_t> rgba;
    std::string error;
    const fs::path png =
        dir / ("submit-" + std::to_string(frame) + (eye == kEyeLeft ? "-left.png" : "-right.png"));
    // A failed capture is reported on stderr and does not change the result, so the application
    // behaves the same with captures on or off.
    if (!readImage(v, v.arrayIndex, rgba, error) ||
        !writePng(png, v.width, v.height, rgba.data(), false, error))
        std::fprintf(stderr, "simulated SteamVR: capture %s: %s\n", png.c_str(), error.c_str());
    return e;
}

void compFade(float seconds, float r, float g, float b, float a, bool) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    char f[160];
    std::snprintf(f, sizeof f,
                  "{\"t\":%.4f,\"frame\":%llu,\"seconds\":%.3f,\"rgba\":[%g,%g,%g,%g]}",
                  scriptTime(s), (unsigned long long)s.frame, seconds, r, g, b, a);
    // Entries are joined by commas here and wrapped in brackets by writeSummary().
    if (!s.fades.empty()) s.fades += ',';
    s.fades += f;
    record(s, "compositor.fadeToColor", 0, false, f);
}

const Compositor kCompositor = {compSetTrackingSpace, compInstanceExtensions,
                                compDeviceExtensions, compWaitGetPoses,
                                compSubmit,           compFade};


// ---- Applications.

Value* findApp(Sim& s, const std::string& key) {
    for (Value& a : s.state.objectValue["applications"].arrayValue)
        if (a["key"].strValue == key) return &a;
    return nullptr;
}

AppError appAdd(const char* absPath, bool) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Reads the other processes' latest changes before editing, because saveState() writes the
    // whole state and a stale copy would undo them.
    refreshState(s);
    std::string text;
    Value v;
    // A scripted error comes first; then the file isn't even opened.
    AppError e = AppError(uint32_t(num(s.cfg["errors"]["addManifest"], 0)));
    if (e == AppNone && (!absPath || !readWhole(absPath, text))) e = ManifestNotFound;
    if (e == AppNone && (!tinyjson::tryParse(text, v) || v["applications"].arrayValue.empty()))
        e = AppManifestInvalid;
    if (e == AppNone) {
        Value& apps = s.state.objectValue["applications"];
        // An entry just created has no type yet, and writeJson() goes by the type: without this
        // line the list would be saved as null.
        apps.type = tinyjson::kArray;
        for (const Value& a : v["applications"].arrayValue) {
            const std::string key = str(a["app_key"], "");
            // An application without a key is skipped, and the call still succeeds for the rest of
            // the manifest.
            if (key.empty()) continue;
            Value entry;
            entry.type = tinyjson::kObject;
            auto put = [&](const char* k, const std::string& val) {
                Value sv;
                sv.type = tinyjson::kString;
                sv.strValue = val;
                entry.objectValue[k] = sv;
            };
            put("key", key);
            put("binaryPath", str(a["binary_path_linux"], ""));
            put("arguments", str(a["arguments"], ""));
            // Kept exactly as passed. appRemove compares it as text, so the same file under
            // another spelling of the path would not match.
            put("manifest", absPath);
            for (const char* flag : {"is_dashboard_overlay", "is_hidden"}) {
                Value b;
                b.type = tinyjson::kBool;
                b.boolValue = boolean(a[flag], false);
                entry.objectValue[flag] = b;
            }
            // Adding a known key replaces its entry in full, so loading a manifest twice makes no
            // duplicates.
            if (Value* old = findApp(s, key))
                *old = entry;
            else
                apps.arrayValue.push_back(entry);
        }
        saveState(s);
    }
    record(s, "applications.addManifest", e, false,
           "{\"path\":\"" + jsonEscape(absPath ? absPath : "") + "\"}");
    return e;
}

AppError appRemove(const char* absPath) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    refreshState(s);
    AppError e = AppError(uint32_t(num(s.cfg["errors"]["removeManifest"], 0)));
    if (e == AppNone) {
        auto& apps = s.state.objectValue["applications"].arrayValue;
        const size_t before = apps.size();
        // Removes every application that came from this manifest. A null path matches none and so
        // ends as NotRegistered, as does a path never added; the file is saved only if something
        // was removed.
        std::erase_if(apps,
                      [&](const Value& a) { return absPath && a["manifest"].strValue == absPath; });
        if (apps.size() == before)
            e = NotRegistered;
        else
            saveState(s);
    }
    record(s, "applications.removeManifest", e);
    return e;
}

bool appInstalled(const char* key) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    refreshState(s);
    const bool found = key && findApp(s, key);
    record(s, "applications.isInstalled", found);
    return found;
}

uint32_t appProperty(const char* key, AppProperty, char* buf, uint32_t size, AppError* err) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    refreshState(s);
    Value* a = key ? findApp(s, key) : nullptr;
    if (err) *err = a ? AppNone : UnknownApplication;
    record(s, "applications.propertyString", a ? AppNone : UnknownApplication);
    // For an unknown application this copies an empty string and returns 1, the size of its
    // terminator; the error output tells the cases apart.
    return copyString(a ? (*a)["binaryPath"].strValue : std::string(), buf, size);
}

int32_t appSceneState() {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    record(s, "applications.sceneApplicationState", 0);
    return int32_t(num(s.cfg["sceneApplicationState"], 0));
}

// Starts no process: it checks that the key is registered and logs the request, so a launch shows
// up in the log only.
AppError appLaunch(const char* key) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    refreshState(s);
    AppError e = AppError(uint32_t(num(s.cfg["errors"]["launch"], 0)));
    if (e == AppNone && !(key && findApp(s, key))) e = UnknownApplication;
    record(s, "applications.launch", e, false, "{\"key\":\"" + jsonEscape(key ? key : "") + "\"}");
    return e;
}

AppError appAutoLaunch(const char* key, bool on) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    refreshState(s);
    AppError e = AppError(uint32_t(num(s.cfg["errors"]["autoLaunch"], 0)));
    Value* a = key ? findApp(s, key) : nullptr;
    if (e == AppNone && !a) e = UnknownApplication;
    // e is still AppNone only if the application was found, so a is not null here.
    if (e == AppNone) {
        Value b;
        b.type = tinyjson::kBool;
        b.boolValue = on;
        a->objectValue["autoLaunch"] = b;
        saveState(s);
    }
    record(s, "applications.setAutoLaunch", e);
    return e;
}

const char* appErrorName(AppError e) {
    // Holds the text for codes without a name. The pointer stays valid until the same thread asks
    // for another such code; the named ones are literals and last for good.
    static thread_local char other[24];
    switch (e) {
        case AppNone: return "None";
        case ManifestNotFound: return "ManifestNotFound";
        case AppManifestInvalid: return "ManifestInvalid";
        case UnknownApplication: return "UnknownApplication";
        case NotRegistered: return "NotRegistered";
        case AppRefused: return "Refused";
    }
    std::snprintf(other, sizeof other, "Error%u", uint32_t(e));
    return other;
}

const Applications kApplications = {appAdd,        appRemove, appInstalled,  appProperty,
                                    appSceneState, appLaunch, appAutoLaunch, appErrorName};

// ---- Settings.

bool refused(Sim& s, const char* section, const char* key) {
    // Scripts name a refused setting as section and key with a slash, such as
    // "steamvr/enableHomeApp".
    const std::string name = std::string(section) + "/" + key;
    for (const Value& r : s.cfg["errors"]["refuseSettings"].arrayValue)
        if (r.strValue == name) return true;
    return false;
}

// Null means unset, and a stored JSON null counts as unset too. The pointer leads into s.state, so
// it must be used before the lock is released or the state is loaded again.
const Value* setting(Sim& s, const char* section, const char* key) {
    refreshState(s);
    const Value& v = s.state["settings"][section][key];
    return v.type == tinyjson::kNull ? nullptr : &v;
}

// Common path of the four setters: refresh, check for a scripted refusal, change the value, save,
// log. A refused setting changes neither memory nor the file.
SettingsError store(const char* op, const char* section, const char* key, Value v) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    refreshState(s);
    SettingsError e = refused(s, section, key) ? SettingsRefused : SettingsNone;
    if (e == SettingsNone) {
        Value& settings = s.state.objectValue["settings"];
        // The types are set for the same reason as in appAdd: a section created by the lookup
        // would otherwise be saved as null.
        settings.type = tinyjson::kObject;
        Value& sec = settings.objectValue[section];
        sec.type = tinyjson::kObject;
        sec.objectValue[key] = std::move(v);
        saveState(s);
    }
    record(s, op, e, false, "{\"key\":\"" + jsonEscape(std::string(section) + "/" + key) + "\"}");
    return e;
}

bool setGetBool(const char* section, const char* key, SettingsError* err) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Value* v = setting(s, section, key);
    if (err) *err = v ? SettingsNone : Unset;
    // The log tells whether the setting was found, not what its value is.
    record(s, "settings.getBool", v ? 0 : int64_t(Unset));
    // The stored type need not be a boolean: an integer 1 set through setSetInt reads back as
    // true.
    return v && boolean(*v, false);
}
int32_t setGetInt(const char* section, const char* key, SettingsError* err) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Value* v = setting(s, section, key);
    if (err) *err = v ? SettingsNone : Unset;
    record(s, "settings.getInt32", v ? 0 : int64_t(Unset));
    // An unset key gives 0, so a caller that must tell it from a stored 0 needs err. A real is cut
    // towards zero: 2.7 becomes 2.
    return v ? int32_t(num(*v, 0)) : 0;
}
SettingsError setSetBool(const char* section, const char* key, bool b) {
    Value v;
    v.type = tinyjson::kBool;
    v.boolValue = b;
    return store("settings.setBool", section, key, v);
}
SettingsError setSetInt(const char* section, const char* key, int32_t i) {
    Value v;
    v.type = tinyjson::kInt;
    v.intValue = i;
    return store("settings.setInt32", section, key, v);
}
SettingsError setSetFloat(const char* section, const char* key, float f) {
    Value v;
    v.type = tinyjson::kReal;
    v.realValue = f;
    return store("settings.setFloat", section, key, v);
}
SettingsError setSetString(const char* section, const char* key, const char* text) {
    Value v;
    v.type = tinyjson::kString;
    // A null text is stored as an empty string, which counts as set and not as unset.
    v.strValue = text ? text : "";
    return store("settings.setString", section, key, v);
}

const Settings kSettings = {setGetBool, setSetBool,  setGetInt,
                            setSetInt,  setSetFloat, setSetString};

// Null without a connection, or when the script turns the interface off, for example with "input":
// false under "interfaces". The tables themselves are constants, so a pointer handed out earlier
// stays valid after shutdown().
template <class T>
const T* table(const T* t, const char* name) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.connected) return nullptr;
    return boolean(s.cfg["interfaces"][name], true) ? t : nullptr;
}

}  // namespace

namespace simdetail {

// The helpers below do not lock by themselves, so a caller takes this lock first and holds it
// across them, including for as long as it uses the reference from simConfig().
std::unique_lock<std::mutex> simLock() { return std::unique_lock<std::mutex>(theSim().mutex); }
const Value& simConfig() { return theSim().cfg; }
fs::path simConfigDir() { return theSim().cfgDir; }
double simNow() { return theSim().connected ? scriptTime(theSim()) : 0.0; }
void simRecord(const char* op, int64_t result, bool counted, const std::string& args) {
    record(theSim(), op, result, counted, args);
}
// The fallback positions match those in fillPoses(), so a hand without keys has the same place in
// both. Any hand other than 0 is the right one.
Matrix34 simHandPose(int hand, double t) {
    const double dflt[2][3] = {{-0.2, 1.2, -0.3}, {0.2, 1.2, -0.3}};
    const char* names[2] = {"left", "right"};
    const int h = hand == 0 ? 0 : 1;
    return scriptedPose(theSim().cfg["hands"][names[h]]["keys"], t, dflt[h]);
}
std::string simEscape(const std::string& s) { return jsonEscape(s); }
double simNum(const Value& v, double dflt) { return num(v, dflt); }
bool simBool(const Value& v, bool dflt) { return boolean(v, dflt); }
bool simInWindows(const Value& windows, double t) { return inWindows(windows, t); }

}  // namespace simdetail

bool init(AppType type, InitError* err) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    *err = 0;
    // A second init() succeeds without doing anything; the type of the first one stays in force.
    if (s.connected) return true;
    // Needed before loadConfig(), which looks up the program's own keys by this name.
    s.progName = homeos::selfPath().filename().string();
    std::string error;
    if (!loadConfig(s, error)) {
        *err = kBadConfigError;
        // Builds a small configuration that holds just the error text, so initErrorText() finds it
        // in the same place as a scripted text.
        s.cfg = Value();
        s.cfg.type = tinyjson::kObject;
        Value t;
        t.type = tinyjson::kString;
        t.strValue = error;
        s.cfg.objectValue["init"].type = tinyjson::kObject;
        s.cfg.objectValue["init"].objectValue["text"] = t;
        return false;
    }
    // A scripted refusal leaves the loaded configuration in place, so initErrorText() can return
    // the script's own "text".
    const InitError scripted = InitError(num(s.cfg["init"]["error"], 0));
    if (scripted != 0) {
        *err = scripted;
        return false;
    }
    s.connected = true;
    s.type = type;
    s.start = std::chrono::steady_clock::now();
    const std::string clock = str(s.cfg["pacing"]["clockFile"], "");
    s.clockFile = clock.empty() ? fs::path() : fs::path(clock).is_relative() ? s.cfgDir / clock : fs::path(clock);
    s.clockSeconds = 0;
    // Counters start afresh with each connection. The kept calls and the queued events do not:
    // reset() clears those, so events may be queued before init().
    s.frame = 0;
    s.submits[0] = s.submits[1] = 0;
    s.submitErrors = 0;
    s.quitAcknowledged = s.trackingSpaceSet = false;
    s.fades.clear();
    s.counts.clear();
    // Runs with the mutex held, as does loadOverlays() below, so neither may take simLock().
    simdetail::resetInput(false);
    const char* key = std::getenv("STEAMVR_APPKEY");
    s.appKey = key ? key : "";
    loadEvents(s);
    loadOverlays(s);
    // The order matters: loadState() needs the path, and it must come after seedState() so that an
    // existing file replaces the seeded values.
    s.statePath = statePathOf(s);
    seedState(s);
    loadState(s);
    ++s.token;
    // The handler is registered once per process, however often the program connects. By then
    // theSim() has been built, so at exit the handler runs before the Sim is destroyed.
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(summaryAtExit);
    }
    g_summaryPending = true;
    const char* types[] = {"", "Scene", "Overlay", "Utility"};
    record(s, "init", 0, false,
           std::string("{\"type\":\"") + types[uint32_t(type) <= 3 ? uint32_t(type) : 0] + "\"}");
    return true;
}

std::string initErrorText(InitError err) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Covers both a script that could not be loaded and a refusal that the script explains itself.
    const std::string text = str(s.cfg["init"]["text"], "");
    if (!text.empty()) return text;
    return "simulated SteamVR refused the connection (error " + std::to_string(err) + ")";
}

void shutdown() {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.connected) return;
    // Recorded before the summary is written, so the counts include this call, and before
    // connected is cleared, so the log line gets a real time. A second shutdown() returns above
    // and writes nothing.
    record(s, "shutdown", 0);
    writeSummary(s);
    g_summaryPending = false;
    s.connected = false;
    ++s.token;
}

const System* system() { return table(&kSystem, "system"); }
const Compositor* compositor() { return table(&kCompositor, "compositor"); }
const Overlay* overlay() { return table(&kOverlay, "overlay"); }
const Input* input() { return table(&simdetail::kSimInput, "input"); }
const Applications* applications() { return table(&kApplications, "applications"); }
const Settings* settings() { return table(&kSettings, "settings"); }

// Changes on each successful connection and on each shutdown, so a caller can compare it with a
// remembered value to see that interfaces it holds belong to an earlier connection.
uint32_t initToken() {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.token;
}

const char* backendName() { return "simulated"; }

namespace sim {

// Checks and stores the text; it takes effect at the next init() that connects, not in a running
// session. Invalid text leaves the previous configuration in place.
bool configure(const std::string& json, std::string* error) {
    Value v;
    if (!tinyjson::tryParse(json, v) || v.type != tinyjson::kObject) {
        if (error) *error = "not a JSON object";
        return false;
    }
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.configured = json;
    return true;
}

void reset() {
    // Must come before the lock, since shutdown() takes the same mutex, and before the
    // configuration is cleared, since the summary still needs its output folder.
    vr::shutdown();
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The next init() turns to the environment variable again.
    s.configured.reset();
    s.cfg = Value();
    s.calls.clear();
    s.queued.clear();
    s.queuedOverlay.clear();
    s.overlayEvents.clear();
    s.overlays.clear();
    s.dashboard = false;
    s.headOverride = false;
    s.state = Value();
    simdetail::resetInput(true);
}

void queueEvent(const Event& e) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Delivered first in, first out by sysPollNextEvent, after the scripted events that are due,
    // and without regard to the time.
    s.queued.push_back(e);
}

void queueOverlayEvent(const std::string& key, const Event& e) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.queuedOverlay[key].push_back(e);
}

void setDashboardVisible(bool visible) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.dashboard = visible;
}

void setHeadPose(const Matrix34& m, bool valid) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Stays in force until reset(), even across a new connection; there is no way back to the
    // scripted head before that.
    s.headOverride = true;
    s.head = m;
    s.headValid = valid;
}

std::vector<CallRecord> calls() {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Returns a copy, so the caller can go through it without the lock. The list covers earlier
    // connections too, up to kMaxKeptCalls entries.
    return s.calls;
}

uint32_t submits(uint32_t eye) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Accepted submits since the last init(); an eye outside the range gives 0.
    return eye <= kEyeRight ? s.submits[eye] : 0;
}

uint64_t frames() {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The number of completed waits since init(), so the frame now being drawn has the index one
    // below it.
    return s.frame;
}

}  // namespace sim
}  // namespace vr
