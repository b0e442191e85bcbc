// The simulated SteamVR's input side: the action manifest and its handles, snapshots of every
// action at updateActionState, scripted action windows and in-process overrides, hand poses
// through the pose actions, and the eye gaze.
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "core/gcc_string_warning.h"
#include "platform/vr_sim.h"
#include "platform/vr_sim_internal.h"

namespace fs = std::filesystem;
using tinyjson::Value;

namespace vr {
namespace {

// Handles: distinct, non-zero, and sets never equal to actions.
constexpr uint64_t kSetHandleBase = 1ull << 48;
// A handle is its base plus the list index plus 1, so the first action is (2 << 48) + 1 and the
// bare base is never a handle.
constexpr uint64_t kActionHandleBase = 2ull << 48;

// Its position in InputState::actions is what its handle encodes, so the list must not be
// reordered while handles are in use.
struct ActionDef {
    std::string name;
    std::string type;
    int hand = 1;  // 0 left, 1 right: which hand script a pose action follows
};

// One instance shared by the whole input side. The entry points take simLock before touching it;
// the helpers rely on their caller holding it.
struct InputState {
    bool manifest = false;
    std::vector<std::string> sets;
    std::vector<ActionDef> actions;
    std::map<std::string, sim::ActionValue> overrides;
    bool snapped = false;
    std::vector<sim::ActionValue> snapshot;  // one per action, at the last updateActionState
};

InputState& theInput() {
    static InputState s;
    return s;
}

double num(const Value& v, double dflt) { return simdetail::simNum(v, dflt); }
bool boolean(const Value& v, bool dflt) { return simdetail::simBool(v, dflt); }
bool inWindows(const Value& windows, double t) { return simdetail::simInWindows(windows, t); }

ORVEL_STRING_COPY_BEGIN
std::string quoted(const std::string& s) { return "\"" + simdetail::simEscape(s) + "\""; }
ORVEL_STRING_COPY_END

// The action's value at script time t: the default, then every covering window in list order
// (so the last listed wins), then an in-process override.
sim::ActionValue evaluate(const ActionDef& a, double t) {
    sim::ActionValue v;
    for (const Value& w : simdetail::simConfig()["actions"].arrayValue) {
        if (w["action"].strValue != a.name) continue;
        if (!(t >= num(w["from"], 0) && t < num(w["to"], 0))) continue;  // [from, to)
        // Each field falls back to the value so far, so a window changes only what it names: with
        // x 0.5 from one window and only y 1 in a later one, the result is (0.5, 1).
        v.x = float(num(w["x"], v.x));
        v.y = float(num(w["y"], v.y));
        v.state = boolean(w["state"], v.state);
        v.active = boolean(w["active"], v.active);
        v.valid = boolean(w["valid"], v.valid);
        v.fail = boolean(w["fail"], v.fail);
    }
    const auto o = theInput().overrides.find(a.name);
    // An override replaces the whole value, windows included, rather than merging field by field.
    if (o != theInput().overrides.end()) v = o->second;
    // Runs after the override, so one that leaves hasPose false still follows the scripted hand,
    // with its own active and valid flags.
    if (a.type == "pose" && !v.hasPose) {
        v.pose = simdetail::simHandPose(a.hand, t);
        v.hasPose = true;
    }
    return v;
}

// The action of handle h, or null.
const ActionDef* actionOf(uint64_t h, size_t* index) {
    const InputState& in = theInput();
    // Accepts base + 1 up to base + size. With three actions, base + 3 gives index 2 and base + 4
    // gives null, as does any set handle.
    if (h <= kActionHandleBase || h > kActionHandleBase + in.actions.size()) return nullptr;
    *index = size_t(h - kActionHandleBase - 1);
    return &in.actions[*index];
}

// The value a read sees: the last snapshot, or the live value before the first one.
sim::ActionValue current(size_t index) {
    const InputState& in = theInput();
    // Once a snapshot exists, reads stay fixed between updates however far script time moves or
    // overrides change.
    if (in.snapped && index < in.snapshot.size()) return in.snapshot[index];
    return evaluate(in.actions[index], simdetail::simNow());
}

// Names listed in the configuration get no handle even when the manifest declares them.
bool unresolved(const std::string& name) {
    for (const Value& v : simdetail::simConfig()["errors"]["unresolvedActions"].arrayValue)
        if (v.strValue == name) return true;
    return false;
}

// A null, empty or relative path, an unreadable file and text that isn't a JSON object all give
// ManifestInvalid. On any error the previously loaded manifest stays in force.
InputError inManifest(const char* path) {
    auto lock = simdetail::simLock();
    InputState& in = theInput();
    std::string text;
    Value v;
    InputError e = InputNone;
    std::string missing;
    const std::string p = path ? path : "";
    if (p.empty() || fs::path(p).is_relative()) {
        e = ManifestInvalid;
    } else if (FILE* f = std::fopen(p.c_str(), "rb")) {
        char buf[1 << 14];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
        if (!tinyjson::tryParse(text, v) || v.type != tinyjson::kObject) e = ManifestInvalid;
    } else {
        e = ManifestInvalid;
    }
    const double scripted = num(simdetail::simConfig()["errors"]["actionManifest"], 0);
    // The scripted error applies only to a manifest that was otherwise good; a real failure keeps
    // its own code.
    if (e == InputNone && scripted != 0) e = InputError(uint32_t(scripted));
    if (e == InputNone) {
        // Drops the old sets, actions and snapshot but keeps overrides, so setAction may come
        // before the manifest is loaded. Old handles then refer to positions in the new lists.
        simdetail::resetInput(false);
        in.manifest = true;
        for (const Value& s : v["action_sets"].arrayValue)
            if (s["name"].type == tinyjson::kString) in.sets.push_back(s["name"].strValue);
        for (const Value& a : v["actions"].arrayValue) {
            if (a["name"].type != tinyjson::kString) continue;
            ActionDef d;
            d.name = a["name"].strValue;
            d.type = a["type"].strValue;
            // "left" anywhere in the full name selects hand 0; a name with neither side, such as
            // "/actions/main/in/aim", follows the right hand.
            d.hand = d.name.find("left") != std::string::npos ? 0 : 1;
            in.actions.push_back(d);
        }
        // Binding files named by the manifest must lie beside it; a missing one is noted.
        const fs::path dir = fs::path(p).parent_path();
        for (const Value& b : v["default_bindings"].arrayValue) {
            const std::string url = b["binding_url"].strValue;
            std::error_code ec;
            // A bare file name equals its own filename(); "sub/a.json" doesn't and is listed as
            // missing even if it exists. Missing bindings only go into the record and don't change
            // the result.
            const bool plain = !url.empty() && fs::path(url).filename() == fs::path(url);
            ORVEL_STRING_COPY_BEGIN
            if (!plain || !fs::is_regular_file(dir / url, ec))
                missing += (missing.empty() ? "" : ",") + quoted(url);
            ORVEL_STRING_COPY_END
        }
    }
    simdetail::simRecord("input.setActionManifestPath", e, false,
                         "{\"path\":" + quoted(p) + ",\"missingBindings\":[" + missing + "]}");
    return e;
}

// An unknown name leaves 0 in *h, which no real handle equals. If a name is declared twice, the
// later entry wins.
InputError inSetHandle(const char* name, uint64_t* h) {
    auto lock = simdetail::simLock();
    const InputState& in = theInput();
    const std::string n = name ? name : "";
    *h = 0;
    for (size_t i = 0; i < in.sets.size(); ++i)
        if (in.sets[i] == n) *h = kSetHandleBase + i + 1;
    const InputError e = *h ? InputNone : InvalidHandle;
    simdetail::simRecord("input.actionSetHandle", e, false, "{\"name\":" + quoted(n) + "}");
    return e;
}

InputError inActionHandle(const char* name, uint64_t* h) {
    auto lock = simdetail::simLock();
    const InputState& in = theInput();
    const std::string n = name ? name : "";
    *h = 0;
    if (!unresolved(n))
        for (size_t i = 0; i < in.actions.size(); ++i)
            if (in.actions[i].name == n) *h = kActionHandleBase + i + 1;
    const InputError e = *h ? InputNone : InvalidHandle;
    simdetail::simRecord("input.actionHandle", e, false, "{\"name\":" + quoted(n) + "}");
    return e;
}

// Null or empty input and any set handle out of range fail the whole call, and the earlier
// snapshot then stays. The sets are only checked: every action is sampled, whichever sets were
// passed.
InputError inUpdate(const ActiveActionSet* sets, uint32_t count) {
    auto lock = simdetail::simLock();
    InputState& in = theInput();
    InputError e = InputNone;
    if (!sets || count == 0) e = InvalidHandle;
    for (uint32_t i = 0; e == InputNone && i < count; ++i)
        if (sets[i].set <= kSetHandleBase || sets[i].set > kSetHandleBase + in.sets.size())
            e = InvalidHandle;
    if (e == InputNone) {
        // Read once, so all actions in a snapshot belong to the same moment.
        const double t = simdetail::simNow();
        in.snapshot.clear();
        for (const ActionDef& a : in.actions) in.snapshot.push_back(evaluate(a, t));
        in.snapped = true;
    }
    simdetail::simRecord("input.updateActionState", e, true);
    return e;
}

// The common part of the three reads: the action of h with the wanted type, or an error.
InputError readAction(uint64_t h, const char* type, sim::ActionValue& v) {
    size_t index = 0;
    const ActionDef* a = actionOf(h, &index);
    if (!a) return InvalidHandle;
    // The type is checked before the value, so a wrong read of a refusing action reports
    // WrongType, not InputRefused.
    if (a->type != type) return WrongType;
    v = current(index);
    return v.fail ? InputRefused : InputNone;
}

// An inactive action still succeeds but reads as (0, 0), whatever its script holds.
InputError inAnalog(uint64_t h, AnalogActionData* out, uint64_t) {
    auto lock = simdetail::simLock();
    sim::ActionValue v;
    const InputError e = readAction(h, "vector2", v);
    *out = e == InputNone ? AnalogActionData{v.active, v.active ? v.x : 0, v.active ? v.y : 0}
                          : AnalogActionData{false, 0, 0};
    simdetail::simRecord("input.analogActionData", e, true);
    return e;
}

InputError inDigital(uint64_t h, DigitalActionData* out, uint64_t) {
    auto lock = simdetail::simLock();
    sim::ActionValue v;
    const InputError e = readAction(h, "boolean", v);
    *out = e == InputNone ? DigitalActionData{v.active, v.active && v.state}
                          : DigitalActionData{false, false};
    simdetail::simRecord("input.digitalActionData", e, true);
    return e;
}

// The pose is passed on even when the action is inactive or invalid, so callers must look at the
// flags first. Only an error leaves it zeroed.
InputError inPose(uint64_t h, uint32_t, PoseActionData* out, uint64_t) {
    auto lock = simdetail::simLock();
    sim::ActionValue v;
    const InputError e = readAction(h, "pose", v);
    *out = PoseActionData{false, false, {}};
    if (e == InputNone) *out = PoseActionData{v.active, v.active && v.valid, v.pose};
    simdetail::simRecord("input.poseActionDataForNextFrame", e, true);
    return e;
}

// The scripted gaze point at t: keys interpolated linearly, end keys held.
void gazePoint(const Value& keys, double t, float out[3]) {
    const auto& ks = keys.arrayValue;
    out[0] = out[1] = 0;
    out[2] = -1;
    if (ks.empty()) return;
    // Ends at the first key later than t, which needs keys in ascending time. With keys at 0 and 2
    // and t = 0.5, hi is 1 and f below is 0.25.
    size_t hi = 0;
    while (hi < ks.size() && num(ks[hi]["t"], 0) <= t) ++hi;
    const Value& a = ks[hi == 0 ? 0 : hi - 1];
    // Before the first key or after the last, a and b are the same key, which makes f 0 and holds
    // that key's point.
    const Value& b = ks[hi < ks.size() ? hi : ks.size() - 1];
    const double ta = num(a["t"], 0), tb = num(b["t"], 0);
    const double f = (&a == &b || tb <= ta) ? 0.0 : (t - ta) / (tb - ta);
    for (size_t i = 0; i < 3; ++i) {
        const double pa = num(a["point"][i], 0), pb = num(b["point"][i], 0);
        out[i] = float(pa + (pb - pa) * f);
    }
}

// Follows the script at the current time, not the snapshot, and doesn't consult overrides. Without
// a "gaze" object the call succeeds with active false.
InputError inGaze(uint64_t h, uint32_t, GazeData* g) {
    auto lock = simdetail::simLock();
    *g = GazeData{false, false, {0, 0, 0}};
    size_t index = 0;
    const ActionDef* a = actionOf(h, &index);
    InputError e = !a ? InvalidHandle : a->type != "eyetracking" ? WrongType : InputNone;
    const Value& gaze = simdetail::simConfig()["gaze"];
    if (e == InputNone && gaze.type == tinyjson::kObject) {
        const double t = simdetail::simNow();
        g->active = true;
        // An "invalid" window clears only this flag; active stays true and the point is still
        // filled in.
        g->valid = !inWindows(gaze["invalid"], t);
        gazePoint(gaze["keys"], t, g->point);
    }
    simdetail::simRecord("input.eyeGaze", e, true);
    return e;
}

}  // namespace

namespace simdetail {

// Filled by position, so the order must match Input's members. inSetHandle and inActionHandle
// share a signature, and swapping them would still compile.
const Input kSimInput = {inManifest, inSetHandle, inActionHandle, inUpdate,
                         inAnalog,   inDigital,   inPose,         inGaze};

// Takes no lock itself; inManifest calls it with the lock held. `overrides` tells whether values
// from setAction go too.
void resetInput(bool overrides) {
    InputState& in = theInput();
    if (overrides) in.overrides.clear();
    in.manifest = false;
    in.sets.clear();
    in.actions.clear();
    in.snapped = false;
    in.snapshot.clear();
}

}  // namespace simdetail

namespace sim {

// The name isn't checked against the manifest; one that matches no action simply has no effect.
void setAction(const std::string& name, const ActionValue& value) {
    auto lock = simdetail::simLock();
    theInput().overrides[name] = value;
}

void clearAction(const std::string& name) {
    auto lock = simdetail::simLock();
    theInput().overrides.erase(name);
}

}  // namespace sim
}  // namespace vr
