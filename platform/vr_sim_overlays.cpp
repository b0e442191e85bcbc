// The simulated SteamVR's overlays: the program's own (handles 2^32 + n in creation order) and
// the foreign panels a script describes (handle g * 2^32 + i, transforms as step keys), their
// events, pictures with optional captures, and their part of the summary.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/vr_sim_internal.h"

namespace fs = std::filesystem;
using tinyjson::Value;

namespace vr::detail {
namespace {

// Poll results of these two event types depend on the overlay's flags; nextOverlayEvent drops them
// while the matching flag is off.
constexpr uint32_t kEventDiscreteScroll = 305;
constexpr uint32_t kEventSmoothScroll = 309;
// Width of a foreign overlay whose script entry gives no number for it.
constexpr float kDefaultWidth = 1.0f;

// The transform stays a plain identity when a foreign overlay has no keys or its current key's
// matrix is malformed.
Matrix34 identity() {
    Matrix34 m{};
    m.m[0][0] = m.m[1][1] = m.m[2][2] = 1;
    return m;
}

// How many of a foreign overlay's keys are due at script time t (0 before the first).
size_t keysDue(const OverlayState& o, double t) {
    // Counts due keys wherever they stand in the list, and settle uses the count as a position, so
    // a script has to list its keys by ascending time. With keys at 0, 2 and 5 s, time 3 gives 2,
    // which makes the second key current. A key without a time counts as due from 0.
    size_t n = 0;
    for (const Value& k : o.script["keys"].arrayValue)
        if (num(k["t"], 0) <= t) ++n;
    return n;
}

// Brings a foreign overlay to script time: its current step key, width, type, origin and
// visibility, except what the program wrote since the key now due (a write holds until the
// next key).
void settle(const Sim& s, OverlayState& o) {
    // The program's own overlays have no script, so their fields stay exactly as last written.
    if (!o.foreign) return;
    const double t = scriptTime(s);
    const size_t due = keysDue(o, t);
    // One due count serves all three holds, so they end together. If the program moves a panel at
    // 3 s with keys at 0, 2 and 5 s, heldAt is 2; at 5 s the count becomes 3 and the script takes
    // over again. An overlay with no further key keeps the program's write until the next init.
    if (due != o.heldAt) o.heldTransform = o.heldWidth = o.heldVisible = false;
    const Value& sc = o.script;
    if (!o.heldTransform) {
        const auto& keys = sc["keys"].arrayValue;
        o.transform = identity();
        if (!keys.empty()) {
            // Before the first key is due the overlay already stands where that key puts it, and
            // the check avoids an index of -1.
            const Value& m = keys[due == 0 ? 0 : due - 1]["m"];
            // The matrix is twelve numbers row by row, so entry 7 lands in row 1, column 3. With
            // another length the identity set above remains.
            if (m.arrayValue.size() == 12)
                for (size_t i = 0; i < 12; ++i) o.transform.m[i / 4][i % 4] = float(num(m[i], 0));
        }
        // Type and origin belong to the transform's hold, because a program's transform write
        // replaces all three at once.
        o.transformType = uint32_t(num(sc["transformType"], 0));
        o.origin = uint32_t(num(sc["origin"], kUniverseStanding));
    }
    if (!o.heldWidth) o.width = float(num(sc["width"], kDefaultWidth));
    if (!o.heldVisible) {
        // An array is read as time windows, so visibility can change between keys; another kind of
        // value is a fixed boolean, and a missing one means visible.
        const Value& v = sc["visible"];
        o.visible = v.type == tinyjson::kArray ? inWindows(v, t) : boolean(v, true);
    }
}

// Marks a program's write to a foreign overlay as holding until its next key.
void hold(const Sim& s, OverlayState& o, bool& which) {
    if (!o.foreign) return;
    // The count is taken only for the first hold since the last key; later writes share it. This
    // relies on settle having run first, as findOverlay does, so that flags from an earlier key
    // are already cleared. `which` must be one of this overlay's own three flags.
    if (!o.heldTransform && !o.heldWidth && !o.heldVisible) o.heldAt = keysDue(o, scriptTime(s));
    which = true;
}

// Settling on lookup is what keeps foreign overlays current: nothing updates them in the
// background. The caller must hold the lock, and the pointer is good only while it is held, since
// a new init clears the map.
OverlayState* findOverlay(Sim& s, uint64_t h) {
    auto it = s.overlays.find(h);
    if (it == s.overlays.end()) return nullptr;
    settle(s, it->second);
    return &it->second;
}

// Covers the program's own overlays, the script's foreign ones, and keys the script merely
// declares taken without describing an overlay for them.
bool keyInUse(const Sim& s, const std::string& key) {
    for (const auto& [h, o] : s.overlays)
        if (o.key == key) return true;
    for (const Value& k : s.cfg["overlay"]["keysInUse"].arrayValue)
        if (k.type == tinyjson::kString && k.strValue == key) return true;
    return false;
}

// The next own handle, passing over any a foreign overlay of the script holds.
uint64_t newOverlay(Sim& s, const std::string& key, uint32_t transformType) {
    // The counter moves on even when a handle is taken. If the script holds group 1, index 0, the
    // first own overlay gets 2^32 + 1.
    uint64_t h = kOverlayGroup + s.nextOverlay++;
    while (s.overlays.count(h)) h = kOverlayGroup + s.nextOverlay++;
    OverlayState o;
    o.key = key;
    o.transformType = transformType;
    s.overlays[h] = o;
    return h;
}

// An error set in the script wins over the argument checks. The null check must come before
// keyInUse, which builds a string from the key. On failure the handle stays 0, and the call is
// still recorded with its error.
OverlayError ovCreate(const char* key, const char* name, uint64_t* handle) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    *handle = 0;
    OverlayError e = OverlayError(uint32_t(num(s.cfg["errors"]["createOverlay"], 0)));
    if (e == OverlayNone && (!key || !name)) e = InvalidParameter;
    if (e == OverlayNone && keyInUse(s, key)) e = KeyInUse;
    if (e == OverlayNone) *handle = newOverlay(s, key, 0);
    record(s, "overlay.createOverlay", e, false,
           "{\"key\":\"" + jsonEscape(key ? key : "") + "\",\"handle\":" + std::to_string(*handle) +
               "}");
    return e;
}

OverlayError ovCreateDashboard(const char* key, const char* name, uint64_t* main, uint64_t* thumb) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    *main = *thumb = 0;
    OverlayError e = OverlayError(uint32_t(num(s.cfg["errors"]["createDashboardOverlay"], 0)));
    if (e == OverlayNone && (!key || !name)) e = InvalidParameter;
    // Both keys are tested before either overlay is made, so a clash on the thumbnail's key leaves
    // no main overlay behind.
    if (e == OverlayNone && (keyInUse(s, key) || keyInUse(s, std::string(key) + ".thumb")))
        e = KeyInUse;
    if (e == OverlayNone) {
        *main = newOverlay(s, key, 0);
        *thumb = newOverlay(s, std::string(key) + ".thumb", kDashboardThumbType);
    }
    record(s, "overlay.createDashboardOverlay", e, false,
           "{\"key\":\"" + jsonEscape(key ? key : "") + "\",\"main\":" + std::to_string(*main) +
               ",\"thumb\":" + std::to_string(*thumb) + "}");
    return e;
}

const char* overlayErrorName(OverlayError e) {
    // Holds the text for codes without a name, one buffer per thread. The returned pointer is
    // overwritten by the next unnamed code on the same thread, so callers should copy the text if
    // they keep it.
    static thread_local char other[24];
    switch (e) {
        case OverlayNone: return "None";
        case KeyInUse: return "KeyInUse";
        case UnknownOverlay: return "UnknownOverlay";
        case InvalidParameter: return "InvalidParameter";
        case OverlayRefused: return "Refused";
    }
    std::snprintf(other, sizeof other, "Error%u", uint32_t(e));
    return other;
}

std::string handleArgs(uint64_t h) { return "{\"handle\":" + std::to_string(h) + "}"; }

// Runs `fn` on the overlay under the lock, recording the call; UnknownOverlay when missing.
template <class F>
OverlayError withOverlay(uint64_t h, const char* op, bool counted, F&& fn) {
    // The mutex is not recursive and is held while `fn` runs, so `fn` must not call anything that
    // locks it again. The record comes after `fn` to carry its result, and an unknown handle is
    // recorded too.
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    OverlayState* o = findOverlay(s, h);
    const OverlayError e = o ? fn(s, *o) : UnknownOverlay;
    record(s, op, e, counted, handleArgs(h));
    return e;
}

OverlayError ovSetWidth(uint64_t h, float w) {
    return withOverlay(h, "overlay.setWidthInMeters", false, [&](Sim& s, OverlayState& o) {
        // The hold has to be set along with the write; without it the next lookup would settle the
        // script's width back over this one.
        hold(s, o, o.heldWidth);
        o.width = w;
        return OverlayNone;
    });
}
OverlayError ovWidth(uint64_t h, float* w) {
    return withOverlay(h, "overlay.widthInMeters", false, [&](Sim&, OverlayState& o) {
        *w = o.width;
        return OverlayNone;
    });
}
OverlayError ovInputMethod(uint64_t h, OverlayInputMethod m) {
    return withOverlay(h, "overlay.setInputMethod", false, [&](Sim&, OverlayState& o) {
        o.inputMethod = uint32_t(m);
        return OverlayNone;
    });
}
OverlayError ovMouseScale(uint64_t h, float w, float hgt) {
    return withOverlay(h, "overlay.setMouseScale", false, [&](Sim&, OverlayState& o) {
        o.mouseScale[0] = w;
        o.mouseScale[1] = hgt;
        return OverlayNone;
    });
}
OverlayError ovSetFlag(uint64_t h, OverlayFlag flag, bool on) {
    return withOverlay(h, "overlay.setFlag", false, [&](Sim&, OverlayState& o) {
        // The flag's value is used as a bit mask, so the other flags keep their state. The scroll
        // bits are read again at each poll by nextOverlayEvent.
        o.flags = on ? (o.flags | uint32_t(flag)) : (o.flags & ~uint32_t(flag));
        return OverlayNone;
    });
}

// Where a picture of overlay `key` is captured: empty when the script asks for none.
fs::path picturePath(const Sim& s, const std::string& key, uint32_t index) {
    const std::string mode = str(s.cfg["capture"]["overlays"], "none");
    const fs::path dir = processDir(s);
    // Without an output folder nothing is captured, whatever the mode says. Modes other than
    // \"last\" and \"every\" count as none.
    if (dir.empty() || (mode != "last" && mode != "every")) return {};
    // One file per key in this mode, so a later picture replaces the earlier one; the other mode
    // puts the picture's index in the name and keeps them all.
    if (mode == "last") return dir / ("overlay-" + fileSafe(key) + ".png");
    return dir / ("overlay-" + fileSafe(key) + "-" + std::to_string(index) + ".png");
}

// Counts a picture accepted by overlay `o`: the events scripted after it start their time.
// Returns its index (from 0).
uint32_t acceptPicture(Sim& s, OverlayState& o) {
    const uint32_t index = o.pictures++;
    // A new picture restarts the count of empty polls, so events with a quiet condition wait for
    // the program to come to rest again.
    o.quietPolls = 0;
    for (ScriptedOverlayEvent& ev : s.overlayEvents)
        if (ev.key == o.key && ev.picture == int64_t(index)) ev.from = scriptTime(s);
    return index;
}

void reportCapture(const fs::path& path, const std::string& error) {
    std::fprintf(stderr, "simulated SteamVR: capture %s: %s\n", path.c_str(), error.c_str());
}

OverlayError ovSetRaw(uint64_t h, const void* buf, uint32_t w, uint32_t hgt, uint32_t bpp) {
    Sim& s = theSim();
    std::unique_lock<std::mutex> lock(s.mutex);
    // The scripted panels can be drawn on as well: the lookup makes no difference between own and
    // foreign overlays.
    OverlayState* o = findOverlay(s, h);
    OverlayError e = o ? OverlayNone : UnknownOverlay;
    if (o && (!buf || w == 0 || hgt == 0 || bpp != 4)) e = InvalidParameter;
    uint64_t sum = 0;
    fs::path png;
    bool replace = false;
    if (e == OverlayNone) {
        // Widening before the multiplication keeps the byte count from wrapping at 32 bits. The
        // buffer must hold w * h * 4 bytes with no padding between rows.
        sum = fnv1a64(static_cast<const uint8_t*>(buf), size_t(w) * hgt * bpp);
        o->lastChecksum = sum;
        o->lastWidth = w;
        o->lastHeight = hgt;
        // acceptPicture runs as an argument here, so the picture is counted and its events start
        // their time even when no capture is wanted.
        png = picturePath(s, o->key, acceptPicture(s, *o));
        replace = str(s.cfg["capture"]["overlays"], "") == "last";
    }
    // Large enough for the longest values: about 52 fixed characters, 20 digits of handle, three
    // numbers of 10 digits and 16 hex digits make some 118.
    char args[160];
    std::snprintf(
        args, sizeof args,
        "{\"handle\":%llu,\"buffer\":{\"w\":%u,\"h\":%u,\"bpp\":%u,\"fnv1a64\":\"%016llx\"}}",
        (unsigned long long)h, w, hgt, bpp, (unsigned long long)sum);
    record(s, "overlay.setRaw", e, false, args);
    // Encoding and writing the file can be slow, so other calls may go on meanwhile. From here the
    // code uses only the path, the arguments and the caller's buffer, and no longer touches the
    // overlay. A failed capture goes to stderr and leaves the call's result unchanged.
    lock.unlock();
    std::string error;
    if (!png.empty() && !writePng(png, w, hgt, static_cast<const uint8_t*>(buf), replace, error))
        reportCapture(png, error);
    return e;
}

OverlayError ovSetTexture(uint64_t h, const Texture* t) {
    Sim& s = theSim();
    std::unique_lock<std::mutex> lock(s.mutex);
    OverlayState* o = findOverlay(s, h);
    OverlayError e = o ? OverlayNone : UnknownOverlay;
    if (o) {
        // The checks accept only a complete, single-sampled Vulkan image in one of the two known
        // formats with automatic colour space. A null texture ends as InvalidParameter.
        const VulkanTexture* v = t ? t->vulkan : nullptr;
        if (!v || t->type != TextureType::Vulkan || t->colorSpace != ColorSpace::Auto ||
            !v->image || !v->device || !v->physicalDevice || !v->instance || !v->queue ||
            v->width == 0 || v->height == 0 ||
            (v->format != kUnormFormat && v->format != kSrgbFormat) || v->sampleCount != 1)
            e = InvalidParameter;
    }
    // errors.overlayTextureFrom n: the n-th call (from 1) and every later one are refused.
    const uint64_t call = ++s.textureCalls;
    // Calls that failed for another reason count too, but keep their own error. With 3, the first
    // two calls pass this test and the third is refused, even if the first was invalid. Zero or a
    // missing value turns the refusal off.
    const int64_t from = int64_t(num(s.cfg["errors"]["overlayTextureFrom"], 0));
    if (e == OverlayNone && from > 0 && call >= uint64_t(from)) e = OverlayRefused;
    fs::path png;
    std::string key;
    bool replace = false;
    if (e == OverlayNone) {
        o->lastWidth = t->vulkan->width;
        o->lastHeight = t->vulkan->height;
        o->lastChecksum = 0;  // known only when the picture is read back
        // Copied because the overlay may be gone once the lock is released; the key is needed
        // again after the read-back.
        key = o->key;
        png = picturePath(s, key, acceptPicture(s, *o));
        replace = str(s.cfg["capture"]["overlays"], "") == "last";
    }
    record(s, "overlay.setTexture", e, false,
           "{\"handle\":" + std::to_string(h) + ",\"texture\":" + textureArgs(t) + "}");
    if (png.empty()) return e;
    // The read-back waits for the GPU: never under the lock.
    lock.unlock();
    // The description is copied, but the Vulkan objects behind it remain the caller's and must
    // stay valid until the read-back returns.
    const VulkanTexture v = *t->vulkan;
    std::vector<uint8_t> rgba;
    std::string error;
    if (!readImage(v, 0, rgba, error) ||
        !writePng(png, v.width, v.height, rgba.data(), replace, error)) {
        reportCapture(png, error);
        return e;
    }
    lock.lock();
    // The overlay is looked up afresh, since a new init may have replaced the map during the wait.
    // Comparing the key avoids giving the checksum to a different overlay that now has the same
    // handle.
    if (OverlayState* again = findOverlay(s, h); again && again->key == key)
        again->lastChecksum = fnv1a64(rgba.data(), rgba.size());
    return e;
}

// The next event for overlay `o` that is due: scripted ones in list order, then queued ones.
// Scroll events reach it only while their flag is on; others are dropped.
bool nextOverlayEvent(Sim& s, const OverlayState& o, Event* e) {
    auto admitted = [&](const Event& ev) {
        if (ev.type == kEventSmoothScroll)
            return (o.flags & uint32_t(OverlayFlag::SmoothScrollEvents)) != 0;
        if (ev.type == kEventDiscreteScroll)
            return (o.flags & uint32_t(OverlayFlag::DiscreteScrollEvents)) != 0;
        return true;
    };
    const double t = scriptTime(s);
    for (ScriptedOverlayEvent& ev : s.overlayEvents) {
        if (ev.delivered || ev.key != o.key) continue;
        // With picture 2 and `at` 0.5, an overlay that accepts its third picture at 3.0 s gets the
        // event from 3.5 s on. A picture of -1 passes the first test at once. With quiet 3, three
        // polls must come back empty and the fourth delivers.
        if (int64_t(o.pictures) <= ev.picture || t < ev.from + ev.at || o.quietPolls < ev.quiet)
            continue;
        // Marked before the flag test, so a scroll event that came due while its flag was off is
        // lost and does not appear when the flag is turned on later.
        ev.delivered = true;
        if (!admitted(ev.e)) continue;
        *e = ev.e;
        return true;
    }
    auto& q = s.queuedOverlay[o.key];
    // Queued events have no time: they are ready as soon as no scripted one is. Those the flags
    // reject are removed on the way to the first admitted one.
    while (!q.empty()) {
        const Event ev = q.front();
        q.pop_front();
        if (!admitted(ev)) continue;
        *e = ev;
        return true;
    }
    return false;
}

bool ovPollEvent(uint64_t h, Event* e) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    OverlayState* o = findOverlay(s, h);
    const bool got = o && nextOverlayEvent(s, *o, e);
    // Updated after the search, so this poll does not count towards its own quiet condition. A
    // delivered event resets the count, which means two events with quiet 3 are each preceded by
    // three empty polls.
    if (o) o->quietPolls = got ? 0 : o->quietPolls + 1;
    // Empty polls are marked as counted queries, which keeps a program's polling loop from filling
    // the call log; a poll that delivers is logged with the event's type.
    record(s, "overlay.pollNextOverlayEvent", got ? e->type : 0, !got, handleArgs(h));
    return got;
}
bool ovDashboardVisible() {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    record(s, "overlay.isDashboardVisible", 0, true);
    // Either source is enough: the simulator's own dashboard flag or a window of the script that
    // contains the present time.
    return s.dashboard || inWindows(s.cfg["dashboard"], scriptTime(s));
}
OverlayError ovShow(uint64_t h) {
    return withOverlay(h, "overlay.show", false, [](Sim& s, OverlayState& o) {
        // Showing a foreign panel overrides its script, windows included, until its next key is
        // due.
        hold(s, o, o.heldVisible);
        o.visible = true;
        return OverlayNone;
    });
}
OverlayError ovHide(uint64_t h) {
    return withOverlay(h, "overlay.hide", false, [](Sim& s, OverlayState& o) {
        hold(s, o, o.heldVisible);
        o.visible = false;
        return OverlayNone;
    });
}
OverlayError ovSetTransform(uint64_t h, uint32_t origin, const Matrix34* m) {
    return withOverlay(h, "overlay.setTransformAbsolute", false, [&](Sim& s, OverlayState& o) {
        // Tested before the hold, so a refused call does not suspend the script's movement.
        if (!m) return InvalidParameter;
        hold(s, o, o.heldTransform);
        o.origin = origin;
        o.transform = *m;
        // Type 0 goes with an absolute transform, so an overlay that had another type, such as a
        // dashboard thumbnail, loses it here.
        o.transformType = 0;
        return OverlayNone;
    });
}
OverlayError ovTransform(uint64_t h, uint32_t* origin, Matrix34* m) {
    // Gives the stored transform whatever the overlay's type is; ovTransformType tells which type
    // applies.
    return withOverlay(h, "overlay.transformAbsolute", true, [&](Sim&, OverlayState& o) {
        *origin = o.origin;
        *m = o.transform;
        return OverlayNone;
    });
}
OverlayError ovTransformType(uint64_t h, uint32_t* type) {
    return withOverlay(h, "overlay.transformType", true, [&](Sim&, OverlayState& o) {
        *type = o.transformType;
        return OverlayNone;
    });
}
bool ovIsVisible(uint64_t h) {
    // Stays false for an unknown handle, because withOverlay then skips the function; the error
    // itself is not passed on.
    bool v = false;
    withOverlay(h, "overlay.isVisible", true, [&](Sim&, OverlayState& o) {
        v = o.visible;
        return OverlayNone;
    });
    return v;
}
// The dock probes 262,144 handles every 2 s: a map lookup, counted but never kept or logged.
uint32_t ovKey(uint64_t h, char* buf, uint32_t size, OverlayError* err) {
    Sim& s = theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.counts["overlay.overlayKey"]++;
    // Looked up directly instead of through findOverlay: the key does not change with script time,
    // so settling would be wasted work.
    auto it = s.overlays.find(h);
    const OverlayState* o = it == s.overlays.end() ? nullptr : &it->second;
    if (err) *err = o ? OverlayNone : UnknownOverlay;
    if (!o) {
        if (buf && size) buf[0] = '\0';
        return 0;
    }
    return copyString(o->key, buf, size);
}

}  // namespace

// Filled by position, so the order here must follow the order of the members of Overlay.
const Overlay kOverlay = {
    ovCreate,      ovCreateDashboard,  overlayErrorName, ovSetWidth, ovWidth,
    ovInputMethod, ovMouseScale,       ovSetFlag,        ovSetRaw,   ovSetTexture,
    ovPollEvent,   ovDashboardVisible, ovShow,           ovHide,     ovSetTransform,
    ovTransform,   ovTransformType,    ovIsVisible,      ovKey};

void loadOverlays(Sim& s) {
    s.overlays.clear();
    // Own handles start again at 2^32 with each init, so a handle from an earlier connection may
    // name a different overlay now.
    s.nextOverlay = 0;
    s.textureCalls = 0;
    for (const Value& entry : s.cfg["overlays"].arrayValue) {
        // Group 2 with index 5 gives 2 * 2^32 + 5 = 8589934597. Group 1 is where the program's own
        // handles live, and newOverlay steps around entries placed there.
        const uint64_t h =
            (uint64_t(num(entry["group"], 0)) << 32) + uint64_t(uint32_t(num(entry["index"], 0)));
        // The first entry of a handle wins.
        if (s.overlays.count(h)) continue;
        OverlayState o;
        o.key = str(entry["key"], "");
        o.foreign = true;
        o.script = entry;
        // Fills in the fields for the current script time before the overlay is stored, so they do
        // not start at the struct's defaults.
        settle(s, o);
        s.overlays[h] = std::move(o);
    }
    s.overlayEvents.clear();
    for (const Value& v : s.cfg["overlayEvents"].arrayValue) {
        ScriptedOverlayEvent ev;
        ev.key = str(v["overlay"], "");
        ev.at = num(v["t"], 0);
        // A picture index past any count the overlay can reach is never due.
        const double picture = num(v["picture"], -1);
        // The cap also keeps the conversion to an integer in range for huge numbers. A negative or
        // missing index becomes -1, which makes `at` plain script time.
        ev.picture = picture >= 0 ? int64_t(std::min(picture, double(UINT32_MAX))) : -1;
        const double quiet = num(v["quiet"], 0);
        // Fractions are cut off, so 2.7 asks for two empty polls, and 0.5 for none.
        ev.quiet = quiet > 0 ? uint64_t(std::min(quiet, double(UINT32_MAX))) : 0;
        ev.e.type = uint32_t(num(v["type"], 0));
        ev.e.mouseX = float(num(v["x"], 0));
        ev.e.mouseY = float(num(v["y"], 0));
        ev.e.button = uint32_t(num(v["button"], 0));
        ev.e.scrollDy = float(num(v["dy"], 0));
        ev.e.viewportScale = float(num(v["viewport"], 0));
        s.overlayEvents.push_back(ev);
    }
}

std::string overlaySummary(Sim& s) {
    std::string o = "[";
    for (auto& [h, ov] : s.overlays) {
        // Without this, a foreign overlay nobody looked up lately would be reported as it was
        // then. The function takes no lock, so the caller must hold it. The map's order lists
        // overlays by ascending handle.
        settle(s, ov);
        if (o.size() > 1) o += ',';
        char b[512];
        std::snprintf(b, sizeof b,
                      "{\"handle\":%llu,\"key\":\"%s\",\"foreign\":%s,\"width\":%.3f,"
                      "\"visible\":%s,\"flags\":%u,\"inputMethod\":%u,\"mouseScale\":[%g,%g],"
                      "\"pictures\":%u,\"lastChecksum\":\"%016llx\"}",
                      (unsigned long long)h, jsonEscape(ov.key).c_str(),
                      ov.foreign ? "true" : "false", ov.width, ov.visible ? "true" : "false",
                      ov.flags, ov.inputMethod, ov.mouseScale[0], ov.mouseScale[1], ov.pictures,
                      (unsigned long long)ov.lastChecksum);
        o += b;
    }
    return o + "]";
}

}  // namespace vr::detail

namespace vr::sim {

// Lets a test look at an overlay without leaving a record in the call log. The result is a copy
// and stays valid after the lock is released. If foreign overlays share a key, the one with the
// lowest handle is returned; an unknown key gives nullopt.
std::optional<OverlayInfo> overlay(const std::string& key) {
    detail::Sim& s = detail::theSim();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& [h, o] : s.overlays) {
        if (o.key != key) continue;
        // Brings width, visibility and transform to the present script time before they are
        // copied.
        detail::settle(s, o);
        OverlayInfo i;
        i.handle = h;
        i.key = o.key;
        i.foreign = o.foreign;
        i.width = o.width;
        i.visible = o.visible;
        i.transformType = o.transformType;
        i.origin = o.origin;
        i.transform = o.transform;
        i.inputMethod = o.inputMethod;
        i.mouseScale[0] = o.mouseScale[0];
        i.mouseScale[1] = o.mouseScale[1];
        i.flags = o.flags;
        i.pictures = o.pictures;
        i.lastChecksum = o.lastChecksum;
        i.lastWidth = o.lastWidth;
        i.lastHeight = o.lastHeight;
        return i;
    }
    return std::nullopt;
}

}  // namespace vr::sim
